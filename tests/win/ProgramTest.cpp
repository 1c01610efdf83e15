// The program itself under Wine: started as users start it, handed file lists from this process
// the way the Explorer extension hands them, uploading to a real FTP server.
#include "extension/SendFileList.h"
#include "main/FmMain.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "settings/CertificateTrust.h"
#include "tests/support/MessageBoxes.h"
#include "tests/support/UploadFixture.h"
#include "tests/support/UserClass.h"

#include <gtest/gtest.h>

#include <shlobj.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

namespace fs = std::filesystem;

namespace {

std::wstring ProgramPath()
{
    std::string path = std::string("Z:") + TERVANIX_EXE_UNIX;
    std::replace(path.begin(), path.end(), '/', '\\');
    return std::wstring(path.begin(), path.end());
}

bool WaitFor(const std::function<bool()>& condition, int milliseconds = 20000)
{
    for (int waited = 0; waited < milliseconds; waited += 50) {
        if (condition())
            return true;
        Sleep(50);
    }
    return condition();
}

// Waits for a process to end while serving this thread's messages.
DWORD WaitForExit(HANDLE process, DWORD milliseconds)
{
    const auto deadline = GetTickCount64() + milliseconds;
    for (;;) {
        const auto now = GetTickCount64();
        const DWORD left = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
        const DWORD result = MsgWaitForMultipleObjects(1, &process, FALSE, left, QS_ALLINPUT);
        if (result != WAIT_OBJECT_0 + 1)
            return result;
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&message);
    }
}

bool Shown(const wchar_t* windowClass)
{
    HWND window = FindWindowW(windowClass, nullptr);
    return window != nullptr && IsWindowVisible(window);
}

std::vector<std::wstring> ChildTexts(HWND window)
{
    std::vector<std::wstring> texts;
    EnumChildWindows(window, [](HWND child, LPARAM out) CALLBACK -> BOOL {
        wchar_t text[256] = {};
        GetWindowTextW(child, text, 256);
        reinterpret_cast<std::vector<std::wstring>*>(out)->push_back(text);
        return TRUE;
    }, reinterpret_cast<LPARAM>(&texts));
    return texts;
}

bool ShowsText(const wchar_t* windowClass, const std::wstring& text)
{
    const auto texts = ChildTexts(FindWindowW(windowClass, nullptr));
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// Everything the upload window's labels show while the test runs. The uploads it watches go to
// the slow server, which answers every stored file 0.4 s late: each file's text stays that long.
class TLabelWatcher {
public:
    TLabelWatcher()
    {
        thread_ = std::thread([this] {
            while (!stop_) {
                if (HWND window = FindWindowW(L"TfrmShowUpload", nullptr)) {
                    EnumChildWindows(window, Record, reinterpret_cast<LPARAM>(this));
                }
                Sleep(20);
            }
        });
    }
    ~TLabelWatcher()
    {
        stop_ = true;
        thread_.join();
    }
    std::set<std::wstring> Seen()
    {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    static BOOL CALLBACK Record(HWND child, LPARAM self)
    {
        wchar_t text[256] = {};
        GetWindowTextW(child, text, 256);
        auto* watcher = reinterpret_cast<TLabelWatcher*>(self);
        std::lock_guard lock(watcher->mutex_);
        watcher->seen_.insert(text);
        return TRUE;
    }
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::set<std::wstring> seen_;
    std::thread thread_;
};

struct ProgramTest : ::testing::Test {
    PROCESS_INFORMATION Process{};

    void TearDown() override
    {
        if (Process.hProcess != nullptr) {
            if (WaitForSingleObject(Process.hProcess, 0) == WAIT_TIMEOUT)
                TerminateProcess(Process.hProcess, 1);
            CloseHandle(Process.hProcess);
            CloseHandle(Process.hThread);
        }
        TRegKey::DeleteTree(TServerList::kStoreKey);
    }

    // Stores the site's servers as the program's own and starts the program.
    void StartWith(TServerList& store)
    {
        store.AppPath = ProgramPath();
        store.SaveList();
        Start();
    }

    void Start()
    {
        std::wstring commandLine = L"\"" + ProgramPath() + L"\"";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        ASSERT_TRUE(CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                   &startup, &Process));
        ASSERT_TRUE(WaitFor([] { return FindWindowW(kMainWindowClass, nullptr) != nullptr; }));
    }
};

// The setup asks a running program to end with a registered message: it ends as "Выход" does.
TEST_F(ProgramTest, TheRegisteredExitMessageEndsTheProgramAsExitDoes)
{
    fixture::TUploadSite site("e2e-exit", {{L"Всё", L"all", L"*"}});
    StartWith(site.Store);
    const UINT exitMessage = RegisterWindowMessageW(kExitMessageName);
    ASSERT_NE(exitMessage, 0u);
    PostMessageW(FindWindowW(kMainWindowClass, nullptr), exitMessage, 0, 0);
    ASSERT_EQ(WaitForExit(Process.hProcess, 15000), WAIT_OBJECT_0);
    DWORD exitCode = 99;
    GetExitCodeProcess(Process.hProcess, &exitCode);
    EXPECT_EQ(exitCode, 0u);
    EXPECT_EQ(FindWindowW(kMainWindowClass, nullptr), nullptr);
}

TEST_F(ProgramTest, HandOversUploadToTheirServersAndCommandsDoWhatTheySay)
{
    fixture::TUploadSite first("e2e-first", {{L"Картинки", L"img", L"jpg"}, {L"Тексты", L"txt", L"txt"}});
    first.Server->Host = fixture::kSlowHost;
    // One connection, so that the files start one after another and each one's label is shown
    // (over several, files that start together share one update of the labels).
    first.Server->Connections = 1;
    fixture::TUploadSite second("e2e-second", {{L"Всё", L"all", L"*"}});
    // One store with both servers, as the program will load it.
    first.Store.List.push_back(std::make_unique<TServerRec>(*second.Server));
    first.Store.GetHost(1)->IsDefault = false;
    StartWith(first.Store);
    EXPECT_FALSE(Shown(L"TfrmSettings")) << "a saved store: the settings wait to be asked for";

    TLabelWatcher labels;
    ASSERT_TRUE(SendFileList(1, {first.File(L"a.jpg"), first.File(L"b.txt"), first.File(L"c.jpg")}, L""));
    ASSERT_TRUE(WaitFor([&] { return fs::exists(first.Remote / "txt" / "b.txt") && !Shown(L"TfrmShowUpload"); }));
    EXPECT_TRUE(fs::exists(first.Remote / "img" / "a.jpg"));
    EXPECT_TRUE(fs::exists(first.Remote / "img" / "c.jpg"));
    const auto seen = labels.Seen();
    for (const wchar_t* text : {L"[1/3] a.jpg", L"[2/3] c.jpg", L"[3/3] b.txt", L"Картинки", L"Тексты"})
        EXPECT_TRUE(seen.count(text)) << "the upload window never showed " << ::testing::PrintToString(std::wstring(text));
    HWND uploadWindow = FindWindowW(L"TfrmShowUpload", nullptr);
    ASSERT_NE(uploadWindow, nullptr);
    const auto texts = ChildTexts(uploadWindow);
    const auto dashes = std::count(texts.begin(), texts.end(), L"\u2014");
    EXPECT_EQ(dashes, 4) << "all four value labels read \"\u2014\" after the upload";

    // Command -1: the second server.
    ASSERT_TRUE(SendFileList(-1, {first.File(L"d.png")}, L""));
    ASSERT_TRUE(WaitFor([&] { return fs::exists(second.Remote / "all" / "d.png") && !Shown(L"TfrmShowUpload"); }));

    // A hand-over during an upload is answered at once, then refused with a warning; its list
    // is not uploaded.
    ASSERT_TRUE(SendFileList(1, {first.File(L"big.jpg", 160 << 10, 9)}, L""));
    ASSERT_TRUE(WaitFor([] { return Shown(L"TfrmShowUpload"); }));
    {
        TMessageBoxAnswerer ok(L"Tervanix Shell", IDOK);
        ASSERT_TRUE(SendFileList(1, {first.File(L"late.jpg")}, L""));
        ASSERT_TRUE(WaitFor([&] { return !ok.Texts().empty(); }));
        EXPECT_EQ(ok.Texts(), (std::vector<std::wstring>{
                                  L"Дождитесь полной загрузки предыдущих файлов, прежде чем загружать новые."}));
    }
    ASSERT_TRUE(WaitFor([&] { return !Shown(L"TfrmShowUpload"); }));
    EXPECT_EQ(fs::file_size(first.Remote / "img" / "big.jpg"), static_cast<std::uintmax_t>(160 << 10));
    // The refused list never replaced the pending one: the command alone uploads big.jpg again.
    fs::remove(first.Remote / "img" / "big.jpg");
    HWND mainWindow = FindWindowW(kMainWindowClass, nullptr);
    PostMessageW(mainWindow, WM_USER, reinterpret_cast<WPARAM>(mainWindow), 1);
    ASSERT_TRUE(WaitFor([&] { return fs::exists(first.Remote / "img" / "big.jpg") && !Shown(L"TfrmShowUpload"); }));
    EXPECT_FALSE(fs::exists(first.Remote / "img" / "late.jpg"));

    // Text that is not UTF-8 is reported, and the next hand-over is taken as usual.
    {
        TMessageBoxAnswerer ok(L"Tervanix Shell", IDOK);
        char bad[] = "\xEF\xBB\xBF" "C:\\" "\xD0";
        COPYDATASTRUCT data{1, sizeof bad - 1, bad};
        SendMessageW(mainWindow, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data));
        ASSERT_TRUE(WaitFor([&] { return !ok.Texts().empty(); }));
        ASSERT_EQ(ok.Texts().size(), 1u);
        EXPECT_NE(ok.Texts()[0].find(L"UTF-8"), std::wstring::npos);
    }
    ASSERT_TRUE(SendFileList(1, {first.File(L"after.jpg")}, L""));
    ASSERT_TRUE(WaitFor([&] { return fs::exists(first.Remote / "img" / "after.jpg"); }));

    // Commands 2 and 4 are ignored, and so is a WM_USER that does not carry the window's handle.
    // Minimising, posted after them, is handled after them: once the window is gone they have
    // been handled, and an upload they started would still be running (the slow server answers
    // every file 0.4 s late).
    ASSERT_TRUE(WaitFor([&] { return !Shown(L"TfrmShowUpload"); }));
    ASSERT_TRUE(IsWindowVisible(mainWindow));
    ASSERT_TRUE(SendFileList(2, {first.File(L"two.jpg")}, L""));
    ASSERT_TRUE(SendFileList(4, {first.File(L"four.jpg")}, L""));
    PostMessageW(mainWindow, WM_USER, 0, 1);
    PostMessageW(mainWindow, WM_SYSCOMMAND, SC_MINIMIZE, 0);
    ASSERT_TRUE(WaitFor([&] { return !IsWindowVisible(mainWindow); }));
    EXPECT_FALSE(Shown(L"TfrmShowUpload")) << "an upload started";
    EXPECT_FALSE(fs::exists(first.Remote / "img" / "two.jpg"));
    EXPECT_FALSE(fs::exists(first.Remote / "img" / "four.jpg"));

    // Minimising hides the main window (above); so does closing. Command 3 brings it back with
    // the settings window in front of it.
    ShowWindow(mainWindow, SW_RESTORE);
    SendMessageW(mainWindow, WM_CLOSE, 0, 0);
    EXPECT_FALSE(IsWindowVisible(mainWindow));
    ASSERT_TRUE(SendFileList(3, {}, L""));
    EXPECT_TRUE(WaitFor([&] { return IsWindowVisible(mainWindow) && Shown(L"TfrmSettings"); }));
    EXPECT_TRUE(WaitFor([] { return GetForegroundWindow() == FindWindowW(L"TfrmSettings", nullptr); }))
        << "the settings window is not in front";

    // Asked for again while open (and behind the main window), it comes to the front once more.
    SetForegroundWindow(mainWindow);
    ASSERT_TRUE(WaitFor([&] { return GetForegroundWindow() == mainWindow; }));
    PostMessageW(mainWindow, WM_COMMAND, kMiSettings, 0);
    EXPECT_TRUE(WaitFor([] { return GetForegroundWindow() == FindWindowW(L"TfrmSettings", nullptr); }));

    // "Выход" ends the program.
    PostMessageW(mainWindow, WM_COMMAND, kMiExit, 0);
    EXPECT_EQ(WaitForExit(Process.hProcess, 15000), WAIT_OBJECT_0);
}

// The sender (Explorer) never waits for the user: a hand-over that comes while the program shows
// a box is answered at once, and its list is dealt with afterwards.
TEST_F(ProgramTest, AHandOverWhileABoxIsOpenIsAnsweredAtOnce)
{
    fixture::TUploadSite site("e2e-box", {{L"Всё", L"all", L"*"}});
    site.Server->Host = fixture::kSlowHost;
    StartWith(site.Store);
    ASSERT_TRUE(SendFileList(1, {site.File(L"big.bin", 256 << 10, 3)}, L""));
    ASSERT_TRUE(WaitFor([] { return Shown(L"TfrmShowUpload"); }));
    ASSERT_TRUE(SendFileList(1, {site.File(L"second.bin")}, L""));
    ASSERT_TRUE(WaitFor([] { return IsWindowVisible(FindWindowW(L"#32770", L"Tervanix Shell")); }));

    // Taken (a sender that waited for the box would give up after its bound and say false),
    // and the box is still there for the user.
    EXPECT_TRUE(SendFileList(1, {site.File(L"third.bin")}, L""));
    EXPECT_TRUE(IsWindowVisible(FindWindowW(L"#32770", L"Tervanix Shell"))) << "the sender waited for the box";

    // Both lists came during the upload: each is refused with its warning once it is looked at.
    TMessageBoxAnswerer ok(L"Tervanix Shell", IDOK);
    ASSERT_TRUE(WaitFor([&] { return ok.Texts().size() == 2 && !Shown(L"TfrmShowUpload"); }));
    EXPECT_EQ(fs::file_size(site.Remote / "all" / "big.bin"), static_cast<std::uintmax_t>(256 << 10));
    EXPECT_FALSE(fs::exists(site.Remote / "all" / "second.bin"));
    EXPECT_FALSE(fs::exists(site.Remote / "all" / "third.bin"));
    ASSERT_TRUE(SendFileList(1, {site.File(L"later.bin")}, L""));
    EXPECT_TRUE(WaitFor([&] { return fs::exists(site.Remote / "all" / "later.bin"); }));
}

std::wstring ProgramLog()
{
    HWND log = FindWindowExW(FindWindowW(kMainWindowClass, nullptr), nullptr, L"RICHEDIT50W", nullptr);
    std::wstring text(1 << 16, L'\0');
    text.resize(static_cast<size_t>(SendMessageW(log, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()))));
    return text;
}

// Uploads that fail as real servers make them fail: the user reads what failed, where and why.
TEST_F(ProgramTest, EveryUploadEndsWithItsOutcomeInTheLog)
{
    fixture::TUploadSite site("e2e-outcome", {{L"Всё", L"all", L"*"}});
    site.Server->Caption = L"Рабочий";
    const struct {
        const wchar_t* Fault;
        const wchar_t* Reason;
    } faults[] = {{L"nostor", L": 553 Could not create file."}, {L"nodata", L": "}, {L"dropmid", L": "}};
    for (const auto& fault : faults) {
        auto server = std::make_unique<TServerRec>(*site.Server);
        server->Caption = fault.Fault;
        server->Host = fixture::kScriptedHost;
        server->Username = fault.Fault;
        server->IsDefault = false;
        site.Store.List.push_back(std::move(server));
    }
    StartWith(site.Store);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(::testing::PrintToString(std::wstring(faults[i].Fault)));
        const std::wstring name = std::wstring(L"f-") + faults[i].Fault + L".bin";
        ASSERT_TRUE(SendFileList(-(i + 1), {site.File(name, 1 << 20, 5), site.File(L"next.bin")}, L""));
        const std::wstring failure = L"Не удалось загрузить файл \"" + name + L"\" на сервер \"" + faults[i].Fault +
                                     L"\"" + faults[i].Reason;
        ASSERT_TRUE(WaitFor([&] { return ProgramLog().find(failure) != std::wstring::npos; }))
            << ::testing::PrintToString(ProgramLog());
        EXPECT_TRUE(WaitFor([&] { return ProgramLog().find(L"Не загружено файлов: 2") != std::wstring::npos; }));
        ASSERT_TRUE(WaitFor([] { return !Shown(L"TfrmShowUpload"); }));
    }
    ASSERT_TRUE(SendFileList(0, {site.File(L"good.bin")}, L""));
    EXPECT_TRUE(WaitFor([] { return ProgramLog().find(L"Загружено файлов на сервер \"Рабочий\": 1") != std::wstring::npos; }))
        << ::testing::PrintToString(ProgramLog());
    EXPECT_TRUE(fs::exists(site.Remote / "all" / "good.bin"));
}

TEST_F(ProgramTest, ConsoleToolHandsOverLikeTheExtension)
{
    fixture::TUploadSite site("e2e-tool", {{L"Всё", L"all", L"*"}});
    StartWith(site.Store);
    const std::wstring file = site.File(L"from tool.txt");
    std::string tool = std::string("Z:") + TERVANIX_SEND_UNIX;
    std::replace(tool.begin(), tool.end(), '/', '\\');
    std::wstring commandLine = L"\"" + std::wstring(tool.begin(), tool.end()) + L"\" 0 \"" + file + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION sender{};
    ASSERT_TRUE(CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                               &sender));
    EXPECT_EQ(WaitForSingleObject(sender.hProcess, 15000), WAIT_OBJECT_0);
    DWORD exitCode = 99;
    GetExitCodeProcess(sender.hProcess, &exitCode);
    CloseHandle(sender.hProcess);
    CloseHandle(sender.hThread);
    EXPECT_EQ(exitCode, 0u);
    EXPECT_TRUE(WaitFor([&] { return fs::exists(site.Remote / "all" / "from tool.txt"); }));
    PostMessageW(FindWindowW(kMainWindowClass, nullptr), WM_COMMAND, kMiExit, 0);
    EXPECT_EQ(WaitForExit(Process.hProcess, 15000), WAIT_OBJECT_0);
}

// The program end to end over IPv6: a hand-over to a server named by its IPv6 address.
TEST_F(ProgramTest, AHandOverGoesToAServerOnIpv6)
{
    fixture::TUploadSite site("e2e-ipv6", {{L"Всё", L"all", L"*"}});
    site.Server->Host = L"::1";
    StartWith(site.Store);
    ASSERT_TRUE(SendFileList(0, {site.File(L"over ipv6.txt", 3000, 9)}, L""));
    EXPECT_TRUE(WaitFor([&] { return fs::exists(site.Remote / "all" / fixture::Path(L"over ipv6.txt")); }))
        << ::testing::PrintToString(ProgramLog());
    EXPECT_TRUE(WaitFor([] { return ProgramLog().find(L"Загружено файлов на сервер \"Тестовый сайт\": 1") != std::wstring::npos; }))
        << ::testing::PrintToString(ProgramLog());
    PostMessageW(FindWindowW(kMainWindowClass, nullptr), WM_COMMAND, kMiExit, 0);
    EXPECT_EQ(WaitForExit(Process.hProcess, 15000), WAIT_OBJECT_0);
}

// A server with FTP over TLS whose certificate is self-signed: the refresh (main thread) asks with
// the main window as owner, the upload (worker) with the upload window as owner; a yes is saved
// with the server and not asked again.
TEST_F(ProgramTest, AnUntrustedCertificateIsAskedAboutOnceInTheWindowAtWork)
{
    fixture::TUploadSite site("e2e-tls", {{L"Всё", L"all", L"*"}});
    site.Server->Host = L"127.0.0.17";
    site.Server->Protocol = TProtocol::FtpTls;
    StartWith(site.Store);
    HWND mainWindow = FindWindowW(kMainWindowClass, nullptr);
    std::ifstream fingerprintFile(fixture::Root() / "tls" / "selfsigned.fingerprint");
    std::string fingerprint;
    std::getline(fingerprintFile, fingerprint);
    ASSERT_EQ(fingerprint.size(), 95u);

    {
        TMessageBoxAnswerer no(kCertificateBoxCaption, IDNO);
        TMessageBoxAnswerer error(L"Tervanix Shell", IDOK);
        PostMessageW(mainWindow, WM_COMMAND, kMiRefreshList, 0);
        ASSERT_TRUE(WaitFor([&] { return !error.Texts().empty(); }));
        ASSERT_EQ(no.Texts().size(), 1u);
        EXPECT_EQ(no.Owners()[0], mainWindow);
        EXPECT_NE(error.Texts()[0].find(L"отклонён"), std::wstring::npos) << WideToUtf8(error.Texts()[0]);
    }
    {
        TMessageBoxAnswerer yes(kCertificateBoxCaption, IDYES);
        ASSERT_TRUE(SendFileList(1, {site.File(L"secure.txt")}, L""));
        ASSERT_TRUE(WaitFor([&] { return fs::exists(site.Remote / "all" / "secure.txt") && !Shown(L"TfrmShowUpload"); }));
        ASSERT_EQ(yes.Texts().size(), 1u);
        EXPECT_NE(yes.Texts()[0].find(Utf8ToWide(fingerprint.substr(0, 47))), std::wstring::npos);
        EXPECT_EQ(yes.Owners()[0], FindWindowW(L"TfrmShowUpload", nullptr));
    }
    TServerList stored;
    stored.Initialize();
    stored.LoadList();
    ASSERT_EQ(stored.HostCount(), 1);
    EXPECT_EQ(stored.GetHost(0)->TrustedCertificates,
              std::vector<std::wstring>{stored.GetHost(0)->Host + L":21=" + Utf8ToWide(fingerprint)});
    {
        TMessageBoxAnswerer no(kCertificateBoxCaption, IDNO);
        ASSERT_TRUE(SendFileList(1, {site.File(L"again.txt")}, L""));
        ASSERT_TRUE(WaitFor([&] { return fs::exists(site.Remote / "all" / "again.txt") && !Shown(L"TfrmShowUpload"); }));
        EXPECT_TRUE(no.Texts().empty());
    }
    EXPECT_EQ(fixture::ReadFile(site.Remote / "all" / "secure.txt"), fixture::ReadFile(site.Local / "secure.txt"));
    PostMessageW(mainWindow, WM_COMMAND, kMiExit, 0);
    EXPECT_EQ(WaitForExit(Process.hProcess, 15000), WAIT_OBJECT_0);
}

// An SFTP server end to end: the refresh asks about its unknown host key with the main window as
// owner and a yes is saved; files handed over then go up without a question, each into its
// partition, and the refresh lists them.
TEST_F(ProgramTest, AnSftpServerIsAskedAboutOnceThenTakesUploads)
{
    fixture::TUploadSite site("e2e-sftp", {{L"Картинки", L"img", L"jpg"}, {L"Всё", L"all", L"*"}}, fixture::kSftp,
                              L"/site");
    site.Server->Protocol = TProtocol::Sftp;
    site.Server->Port = fixture::kSftpPort;
    StartWith(site.Store);
    HWND mainWindow = FindWindowW(kMainWindowClass, nullptr);
    const std::string fingerprint = fixture::SshHostFingerprint();
    {
        TMessageBoxAnswerer yes(kHostKeyBoxCaption, IDYES);
        PostMessageW(mainWindow, WM_COMMAND, kMiRefreshList, 0);
        ASSERT_TRUE(WaitFor([&] { return !yes.Texts().empty(); }));
        EXPECT_EQ(yes.Owners()[0], mainWindow);
        EXPECT_NE(yes.Texts()[0].find(Utf8ToWide(fingerprint)), std::wstring::npos) << WideToUtf8(yes.Texts()[0]);
    }
    std::vector<std::wstring> trusted;
    ASSERT_TRUE(WaitFor([&] {
        TServerList stored;
        stored.Initialize();
        stored.LoadList();
        trusted = stored.HostCount() == 1 ? stored.GetHost(0)->TrustedHostKeys : std::vector<std::wstring>{};
        return !trusted.empty();
    }));
    EXPECT_EQ(trusted, std::vector<std::wstring>{Utf8ToWide(fingerprint)});
    {
        TMessageBoxAnswerer none(kHostKeyBoxCaption, IDNO);
        const std::vector<std::wstring> files = {site.File(L"Фото.jpg", 2 << 20, 31), site.File(L"b.txt", 10, 32),
                                                 site.File(L"c.txt", 20, 33)};
        ASSERT_TRUE(SendFileList(1, files, L""));
        ASSERT_TRUE(WaitFor([&] { return fs::exists(site.Remote / "all" / "c.txt") && !Shown(L"TfrmShowUpload"); }))
            << WideToUtf8(ProgramLog());
        EXPECT_TRUE(none.Texts().empty());
    }
    EXPECT_EQ(fixture::ReadFile(site.Remote / "img" / fixture::Path(L"Фото.jpg")), fixture::RandomBytes(2 << 20, 31));
    EXPECT_EQ(fixture::ReadFile(site.Remote / "all" / "b.txt"), fixture::RandomBytes(10, 32));
    EXPECT_TRUE(WaitFor([] { return ProgramLog().find(L"Загружено файлов на сервер \"Тестовый сайт\": 3") != std::wstring::npos; }))
        << WideToUtf8(ProgramLog());
    PostMessageW(mainWindow, WM_COMMAND, kMiExit, 0);
    EXPECT_EQ(WaitForExit(Process.hProcess, 15000), WAIT_OBJECT_0);
}

// The program end to end against vsftpd and ProFTPD with their packaged TLS defaults, which take
// a data connection only when it resumes the control connection's TLS session: the upload of
// several files (several data connections, a Cyrillic name among them) and the tree's listing go
// through.
TEST_F(ProgramTest, UploadsAndListsOverTlsOnServersAsPackaged)
{
    struct TCase {
        const char* Name;
        const wchar_t* Host;
        const wchar_t* Username;
        const wchar_t* Password;
        const char* Home;
        const wchar_t* SiteRoot;  // below the home
    };
    for (const TCase& c : {TCase{"vsftpd", L"127.0.0.16", L"anonymous", L"test@example.org", "vsftpd-tls", L"/pub"},
                           TCase{"proftpd", L"127.0.0.24", L"alice", L"wonderland", "proftpd-tls", L""}}) {
        SCOPED_TRACE(c.Name);
        const std::string folder = fixture::Unique(std::string("e2e-tls-") + c.Name);
        const fs::path remote = fixture::FreshFolder(fixture::Root() / c.Home / fixture::Path(c.SiteRoot).relative_path(), folder);
        fixture::TUploadSite site(std::string("e2e-tls-local-") + c.Name, {{L"Всё", L"!all", L"*"}});
        site.Server->Host = c.Host;
        site.Server->Username = c.Username;
        site.Server->Password = c.Password;
        site.Server->SiteRoot = c.SiteRoot;
        site.Server->GetPartition(0)->WorkDir = fixture::Wide(folder);
        site.Server->Protocol = TProtocol::FtpTls;
        StartWith(site.Store);
        TMessageBoxAnswerer yes(kCertificateBoxCaption, IDYES);  // the test CA is nobody's root here
        const std::vector<std::wstring> files = {site.File(L"Отчёт 2024.txt", 3 << 20, 21), site.File(L"b.txt", 10, 22),
                                                 site.File(L"c.txt", 20, 23)};
        ASSERT_TRUE(SendFileList(1, files, L""));
        ASSERT_TRUE(WaitFor([&] { return fs::exists(remote / "c.txt") && !Shown(L"TfrmShowUpload"); }))
            << ::testing::PrintToString(ProgramLog());
        EXPECT_EQ(fixture::ReadFile(remote / fixture::Path(L"Отчёт 2024.txt")), fixture::RandomBytes(3 << 20, 21));
        EXPECT_EQ(fixture::ReadFile(remote / "b.txt"), fixture::RandomBytes(10, 22));
        EXPECT_TRUE(WaitFor([] { return ProgramLog().find(L"Загружено файлов на сервер \"Тестовый сайт\": 3") != std::wstring::npos; }))
            << WideToUtf8(ProgramLog());
        // Each connection's files under their temporary names are its own: none is taken for one
        // an earlier run left (and removed under the upload's feet), so every rename goes through,
        // and every file is checked once.
        for (const wchar_t* never : {L"удалены временные файлы", L"не разрешает переименовывать", L"не проверено"})
            EXPECT_EQ(ProgramLog().find(never), std::wstring::npos) << WideToUtf8(ProgramLog());

        HWND mainWindow = FindWindowW(kMainWindowClass, nullptr);
        PostMessageW(mainWindow, WM_COMMAND, kMiRefreshList, 0);
        EXPECT_TRUE(WaitFor([] { return ProgramLog().find(L"Получение списка файлов завершено") != std::wstring::npos; }));
        EXPECT_EQ(ProgramLog().find(L"не показана"), std::wstring::npos) << ::testing::PrintToString(ProgramLog());
        PostMessageW(mainWindow, WM_COMMAND, kMiExit, 0);
        EXPECT_EQ(WaitForExit(Process.hProcess, 15000), WAIT_OBJECT_0);
        CloseHandle(Process.hProcess);
        CloseHandle(Process.hThread);
        Process = {};
    }
}

// "Выход" during an upload breaks it off and ends the program within about two seconds, also
// while the upload is still connecting, and a second "Выход" during the wait changes nothing.
TEST_F(ProgramTest, ExitDuringAnUploadEndsSoonAndCleanly)
{
    struct TCase {
        const char* Name;
        const wchar_t* Host;
        const wchar_t* Shows;  // the label that proves the upload is under way
    };
    for (const TCase& c : {TCase{"transferring", fixture::kSlowHost, L"[1/1] huge.bin"},
                           TCase{"connecting", fixture::kNeverAcceptsHost, L"Подключение к хосту"}}) {
        SCOPED_TRACE(c.Name);
        fixture::TUploadSite site(std::string("e2e-exit-") + c.Name, {{L"Всё", L"all", L"*"}});
        site.Server->Host = c.Host;
        const bool transferring = c.Host == fixture::kSlowHost;
        StartWith(site.Store);
        ASSERT_TRUE(SendFileList(1, {site.File(L"huge.bin", 4 << 20, 3)}, L""));
        ASSERT_TRUE(WaitFor([&] { return Shown(L"TfrmShowUpload") && ShowsText(L"TfrmShowUpload", c.Shows); }));
        // The file under way goes to its temporary name beside the published one.
        const auto underWay = [&] {
            for (const auto& entry : fs::directory_iterator(site.Remote / "all")) {
                const std::string name = entry.path().filename().string();
                if (IsTemporaryName(name))
                    return true;
            }
            return false;
        };
        if (transferring) {
            ASSERT_TRUE(WaitFor(underWay));
        }

        HWND mainWindow = FindWindowW(kMainWindowClass, nullptr);
        const auto start = std::chrono::steady_clock::now();
        PostMessageW(mainWindow, WM_COMMAND, kMiExit, 0);
        PostMessageW(mainWindow, WM_COMMAND, kMiExit, 0);
        EXPECT_EQ(WaitForExit(Process.hProcess, 15000), WAIT_OBJECT_0);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
        DWORD exitCode = 99;
        GetExitCodeProcess(Process.hProcess, &exitCode);
        EXPECT_EQ(exitCode, 0u) << "a clean exit, not a crash";
        if (transferring) {
            EXPECT_FALSE(fs::exists(site.Remote / "all" / "huge.bin")) << "the upload had ended before the exit, "
                                                                          "or a half-sent file was published";
        }
        CloseHandle(Process.hProcess);
        CloseHandle(Process.hThread);
        Process = {};
    }
}

// Real input, as a user gives it: the desktop turns it into the messages the program gets.
void MouseClick(int x, int y, DWORD down, DWORD up)
{
    const int width = GetSystemMetrics(SM_CXSCREEN), height = GetSystemMetrics(SM_CYSCREEN);
    INPUT input[3] = {};
    for (auto& one : input) {
        one.type = INPUT_MOUSE;
        one.mi.dx = x * 65535 / (width - 1);
        one.mi.dy = y * 65535 / (height - 1);
    }
    input[0].mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
    input[1].mi.dwFlags = down | MOUSEEVENTF_ABSOLUTE;
    input[2].mi.dwFlags = up | MOUSEEVENTF_ABSOLUTE;
    SendInput(3, input, sizeof(INPUT));
}

void PressKey(WORD key)
{
    INPUT input[2] = {};
    input[0].type = input[1].type = INPUT_KEYBOARD;
    input[0].ki.wVk = input[1].ki.wVk = key;
    input[1].ki.dwFlags = KEYEVENTF_KEYUP;
    SendInput(2, input, sizeof(INPUT));
}

// The popup menu that a process shows, if any.
HWND PopupMenuOf(DWORD processId)
{
    struct TSearch {
        DWORD Process;
        HWND Found;
    } search{processId, nullptr};
    EnumWindows([](HWND window, LPARAM data) CALLBACK -> BOOL {
        auto& s = *reinterpret_cast<TSearch*>(data);
        wchar_t name[16] = {};
        GetClassNameW(window, name, 16);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        if (owner == s.Process && std::wstring(name) == L"#32768" && IsWindowVisible(window)) {
            s.Found = window;
            return FALSE;
        }
        return TRUE;
    }, reinterpret_cast<LPARAM>(&search));
    return search.Found;
}

// The icon in the notification area of Wine's desktop (scripts/wine-desktop): a right click on
// it opens its menu, whose "Развернуть" brings the hidden window back and whose "Выход" ends the
// program.
TEST_F(ProgramTest, TrayIconMenuRestoresAndExits)
{
    fixture::TUploadSite site("e2e-tray", {{L"Всё", L"all", L"*"}});
    StartWith(site.Store);
    HWND mainWindow = FindWindowW(kMainWindowClass, nullptr);
    SendMessageW(mainWindow, WM_CLOSE, 0, 0);
    ASSERT_FALSE(IsWindowVisible(mainWindow));

    HWND tray = FindWindowW(L"Shell_TrayWnd", nullptr);
    ASSERT_NE(tray, nullptr) << "no notification area: is the virtual desktop set up?";
    RECT taskbar;
    GetWindowRect(tray, &taskbar);
    const auto openMenu = [&] {
        // The program's is the only icon: the last one, at the right end of the taskbar.
        MouseClick(taskbar.right - 9, (taskbar.top + taskbar.bottom) / 2, MOUSEEVENTF_RIGHTDOWN, MOUSEEVENTF_RIGHTUP);
        return WaitFor([&] { return PopupMenuOf(Process.dwProcessId) != nullptr; }, 5000);
    };

    ASSERT_TRUE(openMenu()) << "no icon of the program answered in the notification area";
    PressKey(VK_DOWN);  // "Развернуть"
    PressKey(VK_RETURN);
    EXPECT_TRUE(WaitFor([&] { return IsWindowVisible(mainWindow); }));
    EXPECT_TRUE(WaitFor([&] { return PopupMenuOf(Process.dwProcessId) == nullptr; }));

    ASSERT_TRUE(openMenu());
    PressKey(VK_DOWN);
    PressKey(VK_DOWN);  // past the separator: "Выход"
    PressKey(VK_RETURN);
    EXPECT_EQ(WaitForExit(Process.hProcess, 15000), WAIT_OBJECT_0);
}

HWND ChildWithText(HWND parent, const std::wstring& text)
{
    struct TSearch {
        std::wstring Text;
        HWND Found;
    } search{text, nullptr};
    EnumChildWindows(parent, [](HWND child, LPARAM data) CALLBACK -> BOOL {
        auto& s = *reinterpret_cast<TSearch*>(data);
        wchar_t buffer[256] = {};
        GetWindowTextW(child, buffer, 256);
        if (s.Text == buffer) {
            s.Found = child;
            return FALSE;
        }
        return TRUE;
    }, reinterpret_cast<LPARAM>(&search));
    return search.Found;
}

std::vector<std::wstring> StoredCaptions()
{
    TServerList stored;
    stored.Initialize();
    stored.LoadList();
    std::vector<std::wstring> captions;
    for (int i = 0; i < stored.HostCount(); ++i)
        captions.push_back(stored.GetHost(i)->Caption);
    return captions;
}

// Edits in an open settings window reach the registry and the INI file at "Выход" and at the end
// of the Windows session, as if the window had been hidden.
TEST_F(ProgramTest, WhatTheUserTypedSurvivesExitAndSessionEnd)
{
    std::string ini = TERVANIX_EXE_UNIX;
    ini = ini.substr(0, ini.find_last_of('/') + 1) + "tervanix.ini";
    const fs::path iniPath = fixture::Path(std::wstring(L"Z:") + std::wstring(ini.begin(), ini.end()));
    const bool hadIni = fs::exists(iniPath);
    const std::vector<char> oldIni = hadIni ? fixture::ReadFile(iniPath) : std::vector<char>{};

    for (const bool sessionEnd : {false, true}) {
        SCOPED_TRACE(sessionEnd ? "session end" : "exit");
        fixture::TUploadSite site("e2e-typed", {{L"Всё", L"all", L"*"}});
        StartWith(site.Store);
        ASSERT_TRUE(SendFileList(3, {}, L""));
        ASSERT_TRUE(WaitFor([] { return Shown(L"TfrmSettings"); }));
        HWND settings = FindWindowW(L"TfrmSettings", nullptr);
        HWND add = ChildWithText(settings, L"Добавить сервер");
        ASSERT_NE(add, nullptr);
        SendMessageW(add, BM_CLICK, 0, 0);
        HWND downloadDir = FindWindowExW(settings, nullptr, L"Edit", nullptr);  // the first field
        ASSERT_NE(downloadDir, nullptr);
        const std::wstring typed = sessionEnd ? L"C:\\Сессия\\" : L"C:\\Выход\\";
        SendMessageW(downloadDir, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(typed.c_str()));

        HWND mainWindow = FindWindowW(kMainWindowClass, nullptr);
        if (sessionEnd) {
            SendMessageW(mainWindow, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF);
            SendMessageW(mainWindow, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);  // saved when it returns
        } else {
            PostMessageW(mainWindow, WM_COMMAND, kMiExit, 0);
            ASSERT_EQ(WaitForExit(Process.hProcess, 15000), WAIT_OBJECT_0);
        }
        EXPECT_EQ(StoredCaptions(), (std::vector<std::wstring>{L"Тестовый сайт", L""}));
        const auto written = fixture::ReadFile(iniPath);
        const std::string utf8 = WideToUtf8(typed);
        EXPECT_NE(std::search(written.begin(), written.end(), utf8.begin(), utf8.end()), written.end())
            << "the download directory was not written";
        if (sessionEnd) {
            PostMessageW(mainWindow, WM_COMMAND, kMiExit, 0);
            ASSERT_EQ(WaitForExit(Process.hProcess, 15000), WAIT_OBJECT_0);
        }
        CloseHandle(Process.hProcess);
        CloseHandle(Process.hThread);
        Process = {};
    }
    if (hadIni)
        fixture::WriteFile(iniPath, oldIni);
    else
        fs::remove(iniPath);
}

// --- The extension installer ----------------------------------------------------------------------

const std::wstring kExtensionClassKey = L"CLSID\\{4656AC20-E230-43D0-AB86-AFE0CF4120E7}";

// The DLL that the user's own registration names (lower-cased), empty when there is none.
std::wstring RegisteredExtension()
{
    wchar_t path[1024] = {};
    DWORD size = sizeof path;
    if (RegGetValueW(HKEY_CURRENT_USER, (L"Software\\Classes\\" + kExtensionClassKey + L"\\InprocServer32").c_str(),
                     nullptr, RRF_RT_REG_SZ, nullptr, path, &size) != ERROR_SUCCESS)
        return {};
    std::wstring lower = path;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](wchar_t c) { return static_cast<wchar_t>(towlower(c)); });
    return lower;
}

bool MachineRegistrationExists()
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, (L"SOFTWARE\\Classes\\" + kExtensionClassKey).c_str(), 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

void ForgetExtensionRegistration()
{
    for (const HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
        const std::wstring classes = root == HKEY_CURRENT_USER ? L"Software\\Classes\\" : L"SOFTWARE\\Classes\\";
        for (const auto* key : {L"CLSID\\{4656AC20-E230-43D0-AB86-AFE0CF4120E7}", L"Tervanix.Extension.RU.64.TFTPContextMenu",
                                L"Tervanix.Extension.RU.32.TFTPContextMenu",
                                L"*\\ShellEx\\ContextMenuHandlers\\{4656AC20-E230-43D0-AB86-AFE0CF4120E7}"})
            RegDeleteTreeW(root, (classes + key).c_str());
    }
}

// What an earlier version left: the class registered for the whole machine, its DLL in a folder
// of some user.
void PlantMachineRegistration()
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (L"SOFTWARE\\Classes\\" + kExtensionClassKey + L"\\InprocServer32").c_str(),
                              0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const std::wstring old = L"C:\\users\\Public\\Tervanix\\Tervanix.Extension.RU.64.dll";
    RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(old.c_str()),
                   static_cast<DWORD>((old.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
}

// "Установить расширение" and "Удалить расширение" in the real settings window, with the real
// regsvr32 (no /s: it reports on its own; any box it shows is answered). The x64 program installs
// the 64-bit build; the x86 one, on the 32-bit Windows of its prefix, the 32-bit build. Both
// register for the user alone; a registration for the whole machine is named and, once the user
// agrees, removed.
TEST_F(ProgramTest, TheSettingsWindowInstallsAndRemovesTheExtension)
{
    wchar_t appData[MAX_PATH] = {};
    ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, appData), S_OK);
    const fs::path folder = fs::path(appData) / L"Tervanix";
    const fs::path dll = folder / (sizeof(void*) == 8 ? L"Tervanix.Extension.RU.64.dll" : L"Tervanix.Extension.RU.32.dll");
    std::wstring expected = dll.wstring();
    std::transform(expected.begin(), expected.end(), expected.begin(), [](wchar_t c) { return static_cast<wchar_t>(towlower(c)); });
    ForgetExtensionRegistration();
    fs::remove_all(folder);
    TMessageBoxAnswerer regsvr32(L"RegSvr32", IDOK);

    fixture::TUploadSite site("e2e-install", {{L"Всё", L"all", L"*"}});
    StartWith(site.Store);
    ASSERT_TRUE(SendFileList(3, {}, L""));
    ASSERT_TRUE(WaitFor([] { return Shown(L"TfrmSettings"); }));
    HWND settings = FindWindowW(L"TfrmSettings", nullptr);
    HWND install = ChildWithText(settings, L"Установить расширение");
    HWND remove = ChildWithText(settings, L"Удалить расширение");
    ASSERT_NE(install, nullptr);
    ASSERT_NE(remove, nullptr);

    // Nothing installed: removal does nothing.
    SendMessageW(remove, BM_CLICK, 0, 0);
    Sleep(1000);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(RegisteredExtension(), L"");

    // Installed: the build of this Windows unpacked into the folder (made on the way), registered
    // by regsvr32 for the user; what an earlier version registered for the machine is named and,
    // with the user's yes, removed.
    PlantMachineRegistration();
    {
        TMessageBoxAnswerer yes(L"Tervanix Shell", IDYES);
        SendMessageW(install, BM_CLICK, 0, 0);
        ASSERT_TRUE(WaitFor([&] { return RegisteredExtension() == expected; }));
        EXPECT_TRUE(WaitFor([] { return !MachineRegistrationExists(); }));
        ASSERT_EQ(yes.Texts().size(), 1u);
        EXPECT_NE(yes.Texts()[0].find(L"C:\\users\\Public\\Tervanix\\Tervanix.Extension.RU.64.dll"), std::wstring::npos)
            << ::testing::PrintToString(yes.Texts()[0]);
    }
    std::string built = TERVANIX_EXTENSION_UNIX;
    EXPECT_EQ(fixture::ReadFile(dll), fixture::ReadFile(fixture::Path(L"Z:" + std::wstring(built.begin(), built.end()))));

    // It answers from the user's class keys; this process now holds the installed DLL loaded.
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    const CLSID extension = {0x4656ac20, 0xe230, 0x43d0, {0xab, 0x86, 0xaf, 0xe0, 0xcf, 0x41, 0x20, 0xe7}};
    IContextMenu* menu = nullptr;
    const TUserClassObject made = CreateUserClassObject(extension, IID_IContextMenu, reinterpret_cast<void**>(&menu));
    ASSERT_EQ(made.Result, S_OK);
    ASSERT_NE(GetModuleHandleW(dll.c_str()), nullptr);

    // Installed again while loaded: unpacked and registered again; a "no" keeps the machine's
    // registration, and asks nothing more.
    ForgetExtensionRegistration();
    PlantMachineRegistration();
    {
        TMessageBoxAnswerer no(L"Tervanix Shell", IDNO);
        SendMessageW(install, BM_CLICK, 0, 0);
        EXPECT_TRUE(WaitFor([&] { return RegisteredExtension() == expected; }));
        EXPECT_EQ(no.Texts().size(), 1u);
    }
    EXPECT_TRUE(MachineRegistrationExists());
    ForgetExtensionRegistration();
    SendMessageW(install, BM_CLICK, 0, 0);
    EXPECT_TRUE(WaitFor([&] { return RegisteredExtension() == expected; }));
    EXPECT_TRUE(fs::exists(dll));
    bool movedAside = false;
    for (const auto& entry : fs::directory_iterator(folder))
        movedAside = movedAside || entry.path().extension() == L".old";
    // A loaded DLL cannot be replaced in place: the installer must have moved it aside.
    EXPECT_TRUE(movedAside) << "the loaded DLL was not moved aside";
    menu->Release();
    FreeLibrary(made.Module);
    CoUninitialize();

    // A later installation clears what an earlier one had to move aside.
    ForgetExtensionRegistration();
    SendMessageW(install, BM_CLICK, 0, 0);
    EXPECT_TRUE(WaitFor([&] { return RegisteredExtension() == expected; }));  // its regsvr32 is done
    EXPECT_TRUE(WaitFor([&] {
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (entry.path().extension() == L".old" || entry.path().extension() == L".new")
                return false;
        }
        return true;
    }));

    // Removal unregisters and leaves the file.
    SendMessageW(remove, BM_CLICK, 0, 0);
    EXPECT_TRUE(WaitFor([] { return RegisteredExtension().empty(); }));
    EXPECT_TRUE(fs::exists(dll));

    PostMessageW(FindWindowW(kMainWindowClass, nullptr), WM_COMMAND, kMiExit, 0);
    EXPECT_EQ(WaitForExit(Process.hProcess, 15000), WAIT_OBJECT_0);
    fs::remove_all(folder);
}

} // namespace
