// The program itself under Wine: started as users start it, handed file lists from this process
// the way the Explorer extension hands them, uploading to a real FTP server.
#include "tests/win/ProgramFixture.h"

#include <gtest/gtest.h>

namespace {

using namespace program_fixture;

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

} // namespace
