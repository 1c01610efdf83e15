// The main window's log, in a real window under Wine.
#include "gui/MessagePump.h"
#include "main/FileActions.h"
#include "main/FmMain.h"
#include "operations/Downloads.h"
#include "tests/support/UploadFixture.h"
#include "upload/FmShowUpload.h"
#include "platform/Text.h"
#include "settings/CertificateTrust.h"
#include "settings/FmSettings.h"
#include "tests/support/FtpFixture.h"
#include "tests/support/MessageBoxes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>

namespace {

// Copies the whole text of the log control through the window text API, so a test sees what the
// control itself holds and not what WriteLog was given. An empty log gives an empty string.
std::wstring LogText(HWND log)
{
    // GetWindowTextW counts the terminator as part of the buffer it is given, hence one character
    // more than the reported length. It returns the number of characters copied without the
    // terminator, and the resize cuts the string to that.
    std::wstring text(static_cast<size_t>(GetWindowTextLengthW(log)) + 1, L'\0');
    text.resize(static_cast<size_t>(GetWindowTextW(log, text.data(), static_cast<int>(text.size()))));
    return text;
}

TEST(MainWindow, WriteLogAppendsStampedLines)
{
    TfrmTervanixMain window(L"https://tervanix.example/");
    window.WriteLog(L"Получение списка файлов");
    window.WriteLog(L"Файл \"a b.jpg\" загружен");
    const std::wstring text = LogText(window.reLog.Handle());
    // regex_match has to cover the whole text, so a line break after the last line would fail the
    // test. The pattern takes a lone \r as well as \r\n between the two lines.
    const std::wregex line(LR"(\[\d\d:\d\d:\d\d\] Получение списка файлов\r\n?\[\d\d:\d\d:\d\d\] Файл "a b\.jpg" загружен)");
    EXPECT_TRUE(std::regex_match(text, line)) << ::testing::PrintToString(text);
    EXPECT_NE(GetWindowLongPtrW(window.reLog.Handle(), GWL_STYLE) & ES_READONLY, 0);
}

// Collects the first column of the rows the list shows at the moment; children of a collapsed node
// are not among them. The text carries the [+] or [-] marker but not the depth, which a test has
// to read from Tree.Rows().
std::vector<std::wstring> Rows(const TfrmTervanixMain& window)
{
    std::vector<std::wstring> rows;
    for (int row = 0; row < window.vstFileList.ItemCount(); ++row)
        rows.push_back(window.vstFileList.CellText(row, 0));
    return rows;
}

// Splits the log at \r and \n alike and takes the time stamp off, so tests can compare lines
// without knowing when they were written.
std::vector<std::wstring> LogLines(HWND log)
{
    std::vector<std::wstring> lines;
    const std::wstring text = LogText(log);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find_first_of(L"\r\n", pos);
        if (end == std::wstring::npos)
            end = text.size();
        // The stamp "[hh:mm:ss] " is 11 characters long. For "[12:34:56] abc" pos is 0 and end is
        // 14, so substr(11, 3) gives "abc". The empty piece between \r and \n is no longer than 11
        // and is skipped, as is a line with a stamp and nothing after it.
        if (end > pos + 11)
            lines.push_back(text.substr(pos + 11, end - pos - 11));  // without "[hh:mm:ss] "
        // Steps over one break character. After the last line without a break, end is the text's
        // size, so pos lands past it and the loop ends.
        pos = end + 1;
    }
    return lines;
}

// Appends a record to the global ServerList and returns a pointer to it; the list stays the owner.
// The login is the main test server's, so a test for another server has to change Username, and
// Password where it matters, before the window connects.
PServerRec AddServer(const std::wstring& caption, const std::wstring& host, const std::wstring& siteRoot)
{
    ServerList.NewHost();
    PServerRec server = ServerList.GetHost(ServerList.HostCount() - 1);
    server->Caption = caption;
    server->Host = host;
    server->Username = fixture::kMain.Username;
    server->Password = fixture::kMain.Password;
    server->SiteRoot = siteRoot;
    return server;
}

// Appends a partition and fills it in through the last index, which makes the order of the calls
// the order of the partitions. WorkDir is relative to the server's SiteRoot.
void AddPartition(PServerRec server, const std::wstring& caption, const std::wstring& workDir)
{
    server->NewPartition();
    server->GetPartition(server->PartitionCount() - 1)->Caption = caption;
    server->GetPartition(server->PartitionCount() - 1)->WorkDir = workDir;
}

// Gives each test the global ServerList between Initialize and Finalize. A window made as a local
// of the test body is destroyed before TearDown runs, so its tree, whose nodes point to records,
// does not outlive them.
struct MainWindowTree : ::testing::Test {
    void SetUp() override { ServerList.Initialize(); }
    void TearDown() override { ServerList.Finalize(); }
};

// The markers are four characters wide so that names line up. kLeaf stands before a node with
// nothing below it, which includes a server without partitions and a folder that could not be
// listed.
const std::wstring kOpen = L"[-] ", kClosed = L"[+] ", kLeaf = L"    ";

TEST_F(MainWindowTree, RefreshListsEveryServerPartitionFolderAndFile)
{
    const std::string name = fixture::Unique("tree-window");
    const auto disk = fixture::FreshFolder(fixture::Home(fixture::kMain), name);
    std::filesystem::create_directories(disk / "img" / "2024");
    fixture::WriteFile(disk / "img" / "a.jpg", {'a'});
    fixture::WriteFile(disk / "img" / "2024" / "b.jpg", {'b'});
    fixture::WriteFile(disk / "index.html", {'i'});
    const std::wstring root = L"/" + fixture::Wide(name);

    // The first root gets a trailing slash and the second server's root is nothing but a slash, to
    // see what the refresh makes of both.
    PServerRec site = AddServer(L"Сайт", fixture::kMain.Host, root + L"/");
    // The path shown is SiteRoot, a slash and WorkDir. "img" gives root/img, the empty WorkDir
    // gives the root with a slash after it, and "missing" names a folder that does not exist on
    // the server.
    AddPartition(site, L"Картинки", L"img");
    AddPartition(site, L"Корень", L"");
    AddPartition(site, L"Нет такой", L"missing");
    AddServer(L"Без разделов", fixture::kMain.Host, L"/");

    TfrmTervanixMain window(L"https://tervanix.example/");
    window.RefreshFileList();
    EXPECT_EQ(site->SiteRoot, root) << "one trailing slash goes, in the store itself";
    // The root "/" loses its one slash and becomes empty, so a path built from it does not begin
    // with two slashes.
    EXPECT_EQ(ServerList.GetHost(1)->SiteRoot, L"");
    // After a refresh the server with partitions is open and its partitions are closed, so the
    // files below them are listed in the tree but take no rows yet.
    EXPECT_EQ(Rows(window), (std::vector<std::wstring>{
                                kOpen + L"Сайт", kClosed + L"Картинки (" + root + L"/img)",
                                kClosed + L"Корень (" + root + L"/)", kLeaf + L"Нет такой (" + root + L"/missing)",
                                kLeaf + L"Без разделов"}));
    // A folder that cannot be listed costs one log line with the server's answer. The walk still
    // goes on to the next server and writes its closing line once, at the very end.
    EXPECT_EQ(LogLines(window.reLog.Handle()),
              (std::vector<std::wstring>{L"Соединение с сервером \"Сайт\"", L"Получение списка файлов из раздела \"Картинки\"",
                                         L"Получение списка файлов из раздела \"Корень\"",
                                         L"Получение списка файлов из раздела \"Нет такой\"",
                                         L"Папка «/" + Utf8ToWide(name) + L"/missing» не показана: Не удалось получить список "
                                         L"файлов: 501 No such directory.",
                                         L"Соединение с сервером \"Без разделов\"",
                                         L"Получение списка файлов завершено"}));
    EXPECT_TRUE(window.IdFTP1.Connected()) << "kept open for the next operation";

    // Expanding a partition shows its folders and files, indented one level deeper.
    const TNodeId images = window.Tree.GetPartitionNode(L"Сайт", L"Картинки");
    // 0 is the id of no node. The test has to stop here, because the id is used below to look up a
    // node that is then dereferenced.
    ASSERT_NE(images, 0u);
    window.Tree.Expand(images, true);
    const auto rows = Rows(window);
    // Five rows before, plus the two children of the partition at row 1, make seven. The children
    // take rows 2 and 3; "b.jpg" stays hidden inside the closed "2024".
    ASSERT_EQ(rows.size(), 7u);
    EXPECT_EQ(window.Tree.Rows()[2]->Level, 2);
    const std::vector<std::wstring> children(rows.begin() + 2, rows.begin() + 4);
    // The order is the one in which the server lists the folder, and that is not fixed, so both
    // orders pass.
    EXPECT_TRUE((children == std::vector<std::wstring>{kClosed + L"2024", kLeaf + L"a.jpg"}) ||
                (children == std::vector<std::wstring>{kLeaf + L"a.jpg", kClosed + L"2024"}))
        << ::testing::PrintToString(children);

    // A stored file joins its partition's node, a second time if the name is there already.
    window.FilesStored({{site, 0, L"a.jpg"}});
    // The listing gave two children, "2024" and "a.jpg". The stored "a.jpg" is not merged with the
    // one already there, so the count is 3, and the new node is the last.
    EXPECT_EQ(window.Tree.Find(images)->Children.size(), 3u);
    EXPECT_EQ(window.Tree.Find(images)->Children.back()->Data->Server, site);

    // Before the settings window removes a record, no node may keep referring to it.
    EXPECT_TRUE(window.ReleaseStoreRecords());
    EXPECT_EQ(window.vstFileList.ItemCount(), 0);
}

// The model keeps the selection by node: rows that move under it do not carry it along.
TEST_F(MainWindowTree, TheSelectionStaysWithItsNodesWhenRowsMove)
{
    TfrmTervanixMain window(L"https://tervanix.example/");
    auto& tree = window.Tree;
    const TNodeId server = tree.AddNode(0, L"S", vtRoot);
    const TNodeId a = tree.AddNode(server, L"A", vtPart);
    tree.AddNode(a, L"a1", vtFile);
    tree.AddNode(a, L"a2", vtFile);
    const TNodeId b = tree.AddNode(server, L"B", vtPart);
    // With "S" open and "A" still closed the rows are S, A, B, so "B" is row 2. The files of "A"
    // exist in the tree but have no rows.
    tree.Expand(server, true);
    window.vstFileList.Select(2);  // as a click on "B" selects it
    EXPECT_EQ(tree.SelectedNodes(), (std::vector<TNodeId>{b}));

    tree.Expand(a, true);  // "B" moves down two rows
    EXPECT_EQ(tree.SelectedNodes(), (std::vector<TNodeId>{b}));
    // Opening "A" puts "a1" and "a2" at rows 2 and 3 and moves "B" to row 4. The list's selected
    // rows have to follow the node; a selection kept by row number would now point at "a1".
    EXPECT_EQ(window.vstFileList.SelectedRows(), (std::vector<int>{4}));
    tree.Expand(a, false);
    EXPECT_EQ(window.vstFileList.SelectedRows(), (std::vector<int>{2}));
}

TEST_F(MainWindowTree, AServerOutOfReachEndsTheRefreshWithItsError)
{
    AddServer(L"Первый", fixture::kMain.Host, L"/");
    AddServer(L"Недоступный", fixture::kNobodyHost, L"/");
    AddServer(L"Третий", fixture::kMain.Host, L"/");
    TfrmTervanixMain window(L"https://tervanix.example/");
    // The error of a server that cannot be reached leaves RefreshFileList as an exception, unlike
    // a folder that fails to list, which is merely logged.
    EXPECT_THROW(window.RefreshFileList(), ERemoteError);
    // The node of the failed server stays in the tree, and the third server is never reached, so
    // it has no node at all.
    EXPECT_EQ(Rows(window), (std::vector<std::wstring>{kLeaf + L"Первый", kLeaf + L"Недоступный"}));
    EXPECT_FALSE(window.Tree.Roots()[1]->Expanded);
    const auto lines = LogLines(window.reLog.Handle());
    // The closing line must be missing, since the walk did not come to its end. The connection is
    // not kept either.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), L"Получение списка файлов завершено"), 0);
    EXPECT_FALSE(window.IdFTP1.Connected());
}

// The connection of one operation serves the next while it still answers; one that the server
// closed while it was idle is opened anew without a word.
TEST_F(MainWindowTree, TheNextOperationUsesTheKeptConnectionOrOpensOneSilently)
{
    // Refreshes twice in a window of its own and returns how many connections the server saw
    // meanwhile. The window is new on each call, so no connection is left over from an earlier
    // one. Inside, it also checks that the partition has children after each refresh and that no
    // folder was reported as not shown.
    const auto refreshTwice = [](PServerRec server) {
        TfrmTervanixMain window(L"https://tervanix.example/");
        // The server's count runs on across tests, so only the difference between before and after
        // means anything.
        const std::size_t before = fixture::ConnectionCount(server->Host.c_str());
        for (int i = 0; i < 2; ++i) {
            window.RefreshFileList();
            // The node is looked up anew after each refresh, because the refresh fills the tree
            // again and an id from the last round may no longer exist.
            const TNodeId part = window.Tree.GetPartitionNode(server->Caption, L"Файлы");
            EXPECT_TRUE(part != 0 && !window.Tree.Find(part)->Children.empty()) << "refresh " << i;
        }
        const auto lines = LogLines(window.reLog.Handle());
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::wstring& line) { return line.find(L"не показана") != std::wstring::npos; }),
                  0)
            << ::testing::PrintToString(lines);
        return fixture::ConnectionCount(server->Host.c_str()) - before;
    };
    const std::string name = fixture::Unique("kept-tree");
    const auto disk = fixture::FreshFolder(fixture::Home(fixture::kMain), name);
    std::filesystem::create_directories(disk / "files");
    fixture::WriteFile(disk / "files" / "a.txt", {'a'});
    PServerRec site = AddServer(L"Сайт", fixture::kMain.Host, L"/" + fixture::Wide(name));
    // With one connection allowed, a second one in the count can only come from the kept
    // connection not being used.
    site->Connections = 1;
    AddPartition(site, L"Файлы", L"files");
    EXPECT_EQ(refreshTwice(site), 1u) << "the second refresh opened a connection of its own";

    // Leaves the next refresh with one server to visit. The pointer site belongs to the cleared
    // list and is not used from here on.
    ServerList.Clear();
    PServerRec idle = AddServer(L"Закрывает", fixture::kScriptedHost, L"/site");
    idle->Username = L"idleclose";  // hangs up after every listing
    idle->Connections = 1;
    AddPartition(idle, L"Файлы", L"files");
    // The returned count is left alone here, as the server's hanging up makes new connections
    // necessary. What matters are the checks inside refreshTwice: the files are there both times
    // and no folder is reported as missing.
    refreshTwice(idle);
}

// The server hangs up at its second listing: that folder goes to the connection opened anew, and
// every partition is listed.
TEST_F(MainWindowTree, ALostConnectionIsOpenedAnewAndListsTheRemainingPartitions)
{
    PServerRec site = AddServer(L"Обрыв", fixture::kScriptedHost, L"/site");
    site->Username = L"droplist";
    site->Connections = 1;  // the first connection itself, opened anew, takes the folder
    // The caption serves as the WorkDir too, which is why the rows below read "Первый
    // (/site/Первый)".
    for (const wchar_t* caption : {L"Первый", L"Второй", L"Третий"})
        AddPartition(site, caption, caption);
    TfrmTervanixMain window(L"https://tervanix.example/");
    window.RefreshFileList();
    EXPECT_EQ(Rows(window), (std::vector<std::wstring>{kOpen + L"Обрыв", kClosed + L"Первый (/site/Первый)",
                                                       kClosed + L"Второй (/site/Второй)", kClosed + L"Третий (/site/Третий)"}));
    // The second folder is asked for twice, yet the log names it once, and there is no second line
    // about connecting: the user sees nothing of the lost connection.
    EXPECT_EQ(LogLines(window.reLog.Handle()),
              (std::vector<std::wstring>{L"Соединение с сервером \"Обрыв\"", L"Получение списка файлов из раздела \"Первый\"",
                                         L"Получение списка файлов из раздела \"Второй\"",
                                         L"Получение списка файлов из раздела \"Третий\"",
                                         L"Получение списка файлов завершено"}));
}

// Puts together by hand the result that UploadEnded takes, so a test can play the end of an upload
// without running one. Empty links mean that the balloon has nothing to copy.
TUploadSummary Summary(bool failed, const std::wstring& balloon, const std::vector<std::wstring>& lines,
                       const std::wstring& links)
{
    TUploadSummary summary;
    summary.Failed = failed;
    summary.Balloon = balloon;
    summary.LogLines = lines;
    summary.Links = links;
    return summary;
}

// Declared here because the next test needs them before their definitions further down.
std::wstring ClipboardText();
void SetClipboardText(const std::wstring& text);

TEST_F(MainWindowTree, TheEndOfAnUploadIsLoggedAndItsBalloonCopiesTheLinks)
{
    TfrmTervanixMain window(L"https://tervanix.example/");
    // The window starts hidden, so that the checks below can tell whether a click brought it back.
    ShowWindow(window.Handle(), SW_HIDE);
    const std::wstring links = L"http://example.org/img/a.jpg\r\nhttp://example.org/img/b.jpg";
    window.UploadEnded(Summary(false, L"Загружено файлов: 2", {L"Загружено файлов на сервер \"Сайт\": 2"}, links));
    // A known text goes in first. If the links are found afterwards, it was the click that put
    // them there and not UploadEnded.
    SetClipboardText(L"before");
    // Plays the tray icon's callback: wParam is the icon's id and lParam the event. SendMessageW
    // returns when the handler is done, so the clipboard can be read straight away.
    SendMessageW(window.Handle(), kTrayMessage, 1, NIN_BALLOONUSERCLICK);
    EXPECT_EQ(ClipboardText(), links);
    EXPECT_FALSE(IsWindowVisible(window.Handle())) << "a click on a success balloon copies, nothing more";

    // A failure's balloon has nothing to copy: its click restores the window, as the first
    // balloon's does.
    window.UploadEnded(Summary(true, L"Не удалось загрузить файл \"c.jpg\" на сервер \"Сайт\": 553 Нет места",
                               {L"Не удалось загрузить файл \"c.jpg\" на сервер \"Сайт\": 553 Нет места",
                                L"Не загружено файлов: 3"},
                               L""));
    // Overwrites the links of the first upload. Were they still kept for this balloon, the click
    // would put them back and "mine" would be gone.
    SetClipboardText(L"mine");
    SendMessageW(window.Handle(), kTrayMessage, 1, NIN_BALLOONUSERCLICK);
    EXPECT_EQ(ClipboardText(), L"mine");
    EXPECT_TRUE(IsWindowVisible(window.Handle()));
    // The balloon texts are not logged by themselves; the lines come from LogLines. The line about
    // copied links appears once, for the first click, since the second click copied nothing.
    EXPECT_EQ(LogLines(window.reLog.Handle()),
              (std::vector<std::wstring>{L"Загружено файлов на сервер \"Сайт\": 2",
                                         L"Ссылки на загруженные файлы скопированы в буфер обмена",
                                         L"Не удалось загрузить файл \"c.jpg\" на сервер \"Сайт\": 553 Нет места",
                                         L"Не загружено файлов: 3"}));
}

// Runs a callable when the message loop of this thread gets to it: posted before a long
// operation, it runs inside the operation's first log line.
class TPostedCall {
public:
    explicit TPostedCall(std::function<void()> call) : call_(std::move(call))
    {
        // A window class can be registered once per process under one name, so the registration
        // sits in a static that runs with the first object; later objects reuse its atom.
        static const ATOM windowClass = [] {
            WNDCLASSW wc{};
            // A window procedure has to be a plain function pointer, so the lambda captures
            // nothing and finds its object through the window's user data.
            wc.lpfnWndProc = [](HWND window, UINT message, WPARAM wParam, LPARAM lParam) CALLBACK -> LRESULT {
                // The messages sent while the window is being created arrive before the user data
                // is set. They go to DefWindowProcW, so the pointer is read for WM_APP alone,
                // which is posted after it is set.
                if (message == WM_APP) {
                    auto* self = reinterpret_cast<TPostedCall*>(GetWindowLongPtrW(window, GWLP_USERDATA));
                    self->call_();
                    self->ran_ = true;
                    return 0;
                }
                return DefWindowProcW(window, message, wParam, lParam);
            };
            wc.lpszClassName = L"TervanixTestPostedCall";
            return RegisterClassW(&wc);
        }();
        // A child of HWND_MESSAGE is never shown and gets no broadcasts, but posted messages reach
        // it through any loop of this thread that takes messages for all windows.
        window_ = CreateWindowExW(0, MAKEINTATOM(windowClass), L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
        // The window keeps the address of this object, so the object must stay where it was built
        // until its destructor has run.
        SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        PostMessageW(window_, WM_APP, 0, 0);
    }
    // Destroying the window also discards a message still waiting for it. A call that never got
    // its turn can then not reach an object, or captured locals, that no longer exist.
    ~TPostedCall() { DestroyWindow(window_); }
    bool Ran() const { return ran_; }

private:
    std::function<void()> call_;
    HWND window_ = nullptr;
    // Set after the call has returned, so Ran() is still false while the call itself is running.
    bool ran_ = false;
};

TEST_F(MainWindowTree, WhileAWalkRunsItsCommandsWaitAndRecordsStay)
{
    const std::string name = fixture::Unique("tree-busy");
    const auto disk = fixture::FreshFolder(fixture::Home(fixture::kMain), name);
    std::filesystem::create_directories(disk / "files");
    fixture::WriteFile(disk / "files" / "a.txt", {'a'});
    PServerRec site = AddServer(L"Сайт", fixture::kMain.Host, L"/" + fixture::Wide(name));
    AddPartition(site, L"Файлы", L"files");
    TfrmTervanixMain window(L"https://tervanix.example/");
    // Reads the item's state from the menu anew at each use, because the test compares it before,
    // during and after the walk.
    const auto refreshState = [&] { return GetMenuState(GetMenu(window.Handle()), kMiRefreshList, MF_BYCOMMAND); };
    EXPECT_EQ(refreshState() & MF_GRAYED, 0u);

    // During a refresh: the refresh command is greyed, a second refresh does nothing, and the
    // settings window may not remove a record that the walk holds.
    bool busy = false, greyed = false;
    // -1 is no possible row count, so it would show that the posted call never ran.
    int rowsSeen = -1;
    // Has to exist before the refresh starts: ReleaseStoreRecords, called in the middle of it,
    // opens a message box that would otherwise wait for a user.
    TMessageBoxAnswerer ok(L"Tervanix", IDOK);
    {
        // The constructor only posts the call. It runs when the refresh below handles messages, at
        // its first log line, so the lambda sees the window in the middle of a walk.
        TPostedCall during([&] {
            busy = window.TreeBusy();
            greyed = (refreshState() & MF_GRAYED) != 0;
            window.RefreshFileList();  // refused: one operation at a time
            rowsSeen = static_cast<int>(window.Tree.Rows().size());
            // False means that the records are still in use and must not be removed. The box whose
            // text is checked below comes from this call.
            EXPECT_FALSE(window.ReleaseStoreRecords());
        });
        window.RefreshFileList();
        EXPECT_TRUE(during.Ran());
    }
    EXPECT_TRUE(busy);
    EXPECT_TRUE(greyed);
    // One row is the server's own node. It also shows that the nested refresh neither cleared the
    // tree nor added to it.
    EXPECT_EQ(rowsSeen, 1) << "the refresh had only begun";
    EXPECT_EQ(ok.Texts(), (std::vector<std::wstring>{L"Идёт получение списка файлов. Удалите запись после его окончания."}));
    EXPECT_EQ(refreshState() & MF_GRAYED, 0u) << "the command is back when the walk is over";
    EXPECT_FALSE(window.TreeBusy());
    const auto lines = LogLines(window.reLog.Handle());
    // One closing line for two calls of RefreshFileList: the nested call returned without a walk
    // of its own.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), L"Получение списка файлов завершено"), 1);

    // Del pressed during a download asks nothing and deletes nothing.
    const TNodeId part = window.Tree.GetPartitionNode(L"Сайт", L"Файлы");
    window.Tree.Select(window.Tree.Find(part)->Children[0]->Id, true);
    window.DownloadDirectory = [&] { return fixture::Wide(fixture::FreshFolder(fixture::Root() / "local", name)); };
    SetForegroundWindow(window.Handle());
    SetFocus(window.vstFileList.Handle());
    {
        // Idle, the key asks (declined here): the way the key takes is open.
        TMessageBoxAnswerer no(L"Tervanix Shell", IDNO);
        PostMessageW(window.vstFileList.Handle(), WM_KEYDOWN, VK_DELETE, 0);
        // Delivers the posted key and comes back once the question has been answered. This proves
        // that Del reaches the delete command, without which the silence during the download would
        // prove nothing.
        PumpPending();
        EXPECT_EQ(no.Texts(), (std::vector<std::wstring>{L"Подтверждаете удаление выбранных файлов?"}));
    }
    // The answer is yes on purpose: if the question did come up during the download, the file
    // would really be deleted and the checks below would notice.
    TMessageBoxAnswerer yes(L"Tervanix Shell", IDYES);
    PostMessageW(window.vstFileList.Handle(), WM_KEYDOWN, VK_DELETE, 0);  // taken at the first log line
    window.miDownloadClick();
    MSG left;
    // Looks without removing. A key still in the queue would mean that it was never handled during
    // the download, and the checks after this would pass for the wrong reason.
    EXPECT_FALSE(PeekMessageW(&left, window.vstFileList.Handle(), WM_KEYDOWN, WM_KEYDOWN, PM_NOREMOVE))
        << "the key waited for the download's end";
    EXPECT_TRUE(yes.Texts().empty()) << ::testing::PrintToString(yes.Texts());
    EXPECT_TRUE(std::filesystem::exists(disk / "files" / "a.txt"));
    EXPECT_EQ(window.Tree.Find(part)->Children.size(), 1u);
}

TEST_F(MainWindowTree, AnEmptyStoreAsksAndKeepsTheTree)
{
    TfrmTervanixMain window(L"https://tervanix.example/");
    // A node put in by hand, so there is something to lose if the refresh cleared the tree before
    // looking at the store.
    window.Tree.AddNode(0, L"старый", vtRoot);
    TMessageBoxAnswerer no(L"Tervanix Shell", IDNO);
    // With no servers the refresh asks first, and the answer no ends it before the tree is
    // touched.
    window.RefreshFileList();
    EXPECT_EQ(no.Texts(), (std::vector<std::wstring>{L"Список серверов пуст. Желаете добавить что-нибудь?"}));
    EXPECT_EQ(Rows(window), (std::vector<std::wstring>{kLeaf + L"старый"}));
}

// Returns a copy of the clipboard's Unicode text, or an empty string if there is none. A clipboard
// that cannot be opened gives a text of its own, so a failed comparison shows the cause.
std::wstring ClipboardText()
{
    std::wstring text;
    if (!OpenClipboard(nullptr))
        return L"<no clipboard>";
    if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
        // The text is copied while the memory is locked, as the pointer is not valid after that.
        // The handle belongs to the clipboard and is not freed here.
        text = static_cast<const wchar_t*>(GlobalLock(data));
        GlobalUnlock(data);
    }
    CloseClipboard();
    return text;
}

// Returns nothing because ASSERT_TRUE can only be used in a function returning void.
void SetClipboardText(const std::wstring& text)
{
    ASSERT_TRUE(OpenClipboard(nullptr));
    EmptyClipboard();
    // The clipboard needs movable memory, and the size includes the terminator: "mine" takes 5
    // characters, 10 bytes with Windows' two-byte wchar_t.
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, (text.size() + 1) * sizeof(wchar_t));
    std::memcpy(GlobalLock(memory), text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    GlobalUnlock(memory);
    // From here on the system owns the memory, so it must be neither freed nor written to by this
    // function.
    SetClipboardData(CF_UNICODETEXT, memory);
    CloseClipboard();
}

// The node of a file or folder by its path below the partition node.
TNodeId NodeAt(const TRemoteTree& tree, TNodeId parent, const std::vector<std::wstring>& names)
{
    // Goes down one level per name, taking the first child whose text is exactly equal, case
    // included. No names at all give back the node it started from.
    for (const auto& name : names) {
        const auto* node = tree.Find(parent);
        if (node == nullptr)
            return 0;
        // Cleared before the search, so that a last name which is not found gives 0 and not the id
        // of the folder searched.
        parent = 0;
        for (const auto& child : node->Children) {
            if (child->Data->Text == name) {
                parent = child->Id;
                break;
            }
        }
    }
    return parent;
}

// A server with one partition that holds "a.txt" and "docs/b.txt", already listed in a window
// whose connection is kept open. Tests change files on disk behind the server through Disk and
// look for downloads below Local.
struct MainWindowFiles : MainWindowTree {
    std::filesystem::path Disk, Local;
    PServerRec Site = nullptr;
    std::unique_ptr<TfrmTervanixMain> Window;
    // The id of the partition node. A refresh fills the tree anew, so a test that refreshes has to
    // look it up again before it calls Select.
    TNodeId Part = 0;

    void SetUp() override
    {
        // The store has to be initialized before AddServer below can put a record into it.
        MainWindowTree::SetUp();
        const std::string name = fixture::Unique(::testing::UnitTest::GetInstance()->current_test_info()->name());
        Disk = fixture::FreshFolder(fixture::Home(fixture::kMain), name);
        Local = fixture::FreshFolder(fixture::Root() / "local", name);
        std::filesystem::create_directories(Disk / "files" / "docs");
        fixture::WriteFile(Disk / "files" / "a.txt", {'a'});
        fixture::WriteFile(Disk / "files" / "docs" / "b.txt", {'b', 'b'});
        Site = AddServer(L"Сайт", fixture::kMain.Host, L"/" + fixture::Wide(name));
        Site->SiteURL = L"http://example.org";
        AddPartition(Site, L"Файлы", L"files");
        Window = std::make_unique<TfrmTervanixMain>(L"https://tervanix.example/");
        // "new folder" is not created here; a download has to make it. The function is called by
        // the window when it needs the directory, so it captures the fixture and not a path.
        Window->DownloadDirectory = [this] { return fixture::Wide(Local / "new folder"); };
        Window->RefreshFileList();
        Part = Window->Tree.GetPartitionNode(L"Сайт", L"Файлы");
    }
    void TearDown() override
    {
        // The window goes before the store is finalized, because its nodes still point to the
        // records.
        Window.reset();
        MainWindowTree::TearDown();
    }
    // Replaces the selection with the nodes at the given paths below the partition. Further nodes,
    // such as those of another server, have to be selected after this call, which starts by
    // clearing everything. A missing path fails the test and leaves the rest unselected.
    void Select(const std::vector<std::vector<std::wstring>>& paths)
    {
        Window->Tree.ClearSelection();
        for (const auto& path : paths) {
            const TNodeId id = NodeAt(Window->Tree, Part, path);
            ASSERT_NE(id, 0u) << ::testing::PrintToString(path);
            Window->Tree.Select(id, true);
        }
    }
    std::vector<std::wstring> Log() { return LogLines(Window->reLog.Handle()); }
};

TEST_F(MainWindowFiles, CopyLinksPutsTheSelectedFilesLinksOnTheClipboard)
{
    SetClipboardText(L"before");
    Select({{L"docs"}});
    Window->miCopyLinksClick();
    EXPECT_EQ(ClipboardText(), L"before") << "folders only: the clipboard keeps its text";
    // A folder and a file inside it are selected together. The folder gives no link and does not
    // bring its file in a second time, so two links are expected for three nodes.
    Select({{L"docs"}, {L"a.txt"}, {L"docs", L"b.txt"}});
    const auto linesBefore = Log().size();
    // A link is SiteURL, the partition's WorkDir and the path below the partition, joined with
    // slashes. The links are separated by \r\n, with none after the last.
    Window->miCopyLinksClick();
    // In tree order, which is the server's listing order: "docs" may come before "a.txt".
    const std::wstring a = L"http://example.org/files/a.txt", b = L"http://example.org/files/docs/b.txt";
    const bool docsFirst = Window->Tree.Find(Part)->Children[0]->Data->Text == L"docs";
    EXPECT_EQ(ClipboardText(), docsFirst ? b + L"\r\n" + a : a + L"\r\n" + b);
    EXPECT_EQ(Log().size(), linesBefore) << "copying logs nothing";
}

TEST_F(MainWindowFiles, DownloadFetchesIntoTheDirectoryItCreates)
{
    Select({{L"a.txt"}, {L"docs", L"b.txt"}});
    // Remembers where the log of the refresh ends, so that only the lines of the download are
    // compared.
    const auto start = Log().size();
    Window->miDownloadClick();
    const auto folder = Local / "new folder";
    EXPECT_EQ(fixture::ReadFile(folder / "a.txt"), (std::vector<char>{'a'}));
    // "b.txt" comes from "docs" on the server but lands directly in the target folder: the
    // download does not rebuild the folders.
    EXPECT_EQ(fixture::ReadFile(folder / "b.txt"), (std::vector<char>{'b', 'b'}));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 2) << "nothing else, no leftovers";
    auto log = Log();
    log.erase(log.begin(), log.begin() + static_cast<long>(start));
    // The refresh's connection still serves: no new one.
    ASSERT_EQ(log.size(), 3u) << ::testing::PrintToString(log);
    EXPECT_EQ(log.back(), L"Получение файлов завершено");
    // The closing line stays out of the sort, since its place at the end is part of what is
    // checked.
    std::sort(log.begin(), log.end() - 1);  // in the order the connections began them
    EXPECT_EQ(log[0], L"Получение файла \"a.txt\"");
    EXPECT_EQ(log[1], L"Получение файла \"b.txt\"");
    EXPECT_TRUE(Window->IdFTP1.Connected()) << "kept open for the next operation";
}

// Two files that Windows takes for one name: the second is refused, naming both, and the first
// stays as it came.
TEST_F(MainWindowFiles, NamesThatWindowsTakesForOneNeverReplaceEachOther)
{
    fixture::WriteFile(Disk / "files" / "Same.txt", {'1'});
    fixture::WriteFile(Disk / "files" / "docs" / "same.txt", {'2'});
    // The two files were written after the refresh in SetUp, so the tree does not know them until
    // it is filled again, and the partition's id has to be read again with it.
    Window->RefreshFileList();
    Part = Window->Tree.GetPartitionNode(L"Сайт", L"Файлы");
    Select({{L"Same.txt"}, {L"docs", L"same.txt"}});
    Window->miDownloadClick();
    const auto folder = Local / "new folder";
    ASSERT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
    const auto log = Log();
    // rfind with position 0 looks at the start of the line alone, so this finds the first line
    // that begins with the given words.
    const auto refused = std::find_if(log.begin(), log.end(), [](const std::wstring& line) {
        return line.rfind(L"Не удалось скачать файл ", 0) == 0;
    });
    ASSERT_NE(refused, log.end()) << ::testing::PrintToString(log);
    // The reason is on the line after the failure and is read through refused[1], so that line has
    // to exist.
    ASSERT_NE(refused + 1, log.end());
    // In tree order: "docs" may come before "Same.txt"; the first one met is fetched.
    const bool docsFirst = Window->Tree.Find(Part)->Children[0]->Data->Text == L"docs";
    const std::wstring first = docsFirst ? L"same.txt" : L"Same.txt", second = docsFirst ? L"Same.txt" : L"same.txt";
    EXPECT_EQ(*refused, L"Не удалось скачать файл \"" + second + L"\"");
    EXPECT_EQ(refused[1], L"Причина: в Windows это то же имя, что у файла \"" + first + L"\" этой же загрузки");
    // Either spelling opens the one file there is, because Windows ignores case. Its content tells
    // which of the two came: '2' is the one from "docs".
    EXPECT_EQ(fixture::ReadFile(folder / "same.txt"), (std::vector<char>{docsFirst ? '2' : '1'}));
}

// Many files over the server's four connections at once: each lands byte for byte under its own
// (Cyrillic) name, the log names each one, and nothing is left beside them.
TEST_F(MainWindowFiles, ManyFilesComeOverSeveralConnectionsAtOnce)
{
    std::vector<std::wstring> names;
    for (int i = 0; i < 12; ++i) {
        names.push_back(L"отчёт " + std::to_wstring(i) + L".bin");
        // The sizes run from 50000 to 95089 bytes and each file has its own seed, so a file cut
        // short, or stored under another's name, cannot pass the comparison.
        fixture::WriteFile(Disk / "files" / fixture::Path(names.back()), fixture::RandomBytes(50000 + i * 4099, 400 + i));
    }
    Window->RefreshFileList();
    Part = Window->Tree.GetPartitionNode(L"Сайт", L"Файлы");
    std::vector<std::vector<std::wstring>> paths;
    for (const auto& name : names)
        paths.push_back({name});
    Select(paths);
    const std::size_t before = fixture::ConnectionCount(fixture::kMain.Host);
    const auto start = Log().size();
    Window->miDownloadClick();

    // The refresh's connection is already in the count taken before, so four at once add three.
    EXPECT_EQ(fixture::ConnectionCount(fixture::kMain.Host), before + 3)
        << "four connections at once: the refresh's and three more";
    const auto folder = Local / "new folder";
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(fixture::ReadFile(folder / fixture::Path(names[i])), fixture::RandomBytes(50000 + i * 4099, 400 + i));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 12) << "no temporary file is left";
    auto log = Log();
    log.erase(log.begin(), log.begin() + static_cast<long>(start));
    // Twelve files and the closing line. There is no line for the three extra connections.
    ASSERT_EQ(log.size(), 13u) << ::testing::PrintToString(log);
    EXPECT_EQ(log.back(), L"Получение файлов завершено");
    std::sort(log.begin(), log.end() - 1);
    std::vector<std::wstring> expected;
    for (const auto& name : names)
        expected.push_back(L"Получение файла \"" + name + L"\"");
    // Both lists are sorted as text, which puts "10" before "2" in either, so the order in which
    // the connections took the files does not matter.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(std::vector<std::wstring>(log.begin(), log.end() - 1), expected);
}

// A Unix server may list names that Windows reads as paths, devices or other names.
TEST_F(MainWindowTree, DownloadNeverWritesANameFromTheServerThatIsNoPlainFileName)
{
    PServerRec unsafe = AddServer(L"Опасные имена", fixture::kScriptedHost, L"/site");
    unsafe->Username = L"unsafe";
    AddPartition(unsafe, L"Файлы", L"files");
    const auto local = fixture::FreshFolder(fixture::Root() / "local", fixture::Unique("unsafe-names"));
    TfrmTervanixMain window(L"https://tervanix.example/");
    // The target is a folder inside the fresh one, which leaves room to see whether a file was
    // written beside it.
    window.DownloadDirectory = [&] { return fixture::Wide(local / "in"); };
    window.RefreshFileList();
    const TNodeId part = window.Tree.GetPartitionNode(L"Опасные имена", L"Файлы");
    // "ok.txt" and three names that must be refused. The tree shows them all as the server sent
    // them; the check of names comes with the download.
    ASSERT_EQ(window.Tree.Find(part)->Children.size(), 4u);
    for (const auto& child : window.Tree.Find(part)->Children)
        window.Tree.Select(child->Id, true);
    window.miDownloadClick();
    EXPECT_EQ(fixture::ReadFile(local / "in" / "ok.txt"), (std::vector<char>{'o', 'k', '\n'}));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(local / "in"), {}), 1);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(local), {}), 1) << "nothing beside the folder";
    const auto log = LogLines(window.reLog.Handle());
    // CON is a device on Windows, the second name would climb two folders up as a path, and
    // Windows drops a dot at the end of a name, so "trail." would be stored as "trail". Each
    // refusal is logged under the name as the server gave it.
    for (const wchar_t* name : {L"CON", L"..\\..\\evil.txt", L"trail."})
        EXPECT_NE(std::find(log.begin(), log.end(), L"Не удалось скачать файл \"" + std::wstring(name) + L"\""), log.end())
            << ::testing::PrintToString(std::wstring(name));
}

// A server that hangs up one of the four connections at its sixth file: that file comes over
// another connection, the lost one takes no more, and every file arrives.
TEST_F(MainWindowTree, ALostConnectionGivesItsFileToAnother)
{
    PServerRec server = AddServer(L"Обрыв", fixture::kScriptedHost, L"/site");
    // The scripted server takes its behaviour from the user name. The number of connections stays
    // at the default, so there are others to take over the file.
    server->Username = fixture::DropOnceUser("download");
    AddPartition(server, L"Файлы", L"files");
    const auto local = fixture::FreshFolder(fixture::Root() / "local", fixture::Unique("lost-connection"));
    TfrmTervanixMain window(L"https://tervanix.example/");
    window.DownloadDirectory = [&] { return fixture::Wide(local); };
    window.RefreshFileList();
    const TNodeId part = window.Tree.GetPartitionNode(L"Обрыв", L"Файлы");
    ASSERT_NE(part, 0u);
    ASSERT_EQ(window.Tree.Find(part)->Children.size(), 40u);
    for (const auto& child : window.Tree.Find(part)->Children)
        window.Tree.Select(child->Id, true);
    window.miDownloadClick();
    for (int i = 0; i < 40; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "f%02d.txt", i);
        std::string expected;
        for (int k = 0; k < 100; ++k)
            expected += "file " + std::string(name + 1, 2) + "\n";
        const auto got = fixture::ReadFile(local / name);
        EXPECT_EQ(std::string(got.begin(), got.end()), expected) << name;
    }
    const auto log = LogLines(window.reLog.Handle());
    const auto count = [&](const std::wstring& start) {
        return std::count_if(log.begin(), log.end(), [&](const std::wstring& line) { return line.rfind(start, 0) == 0; });
    };
    // The lost connection is logged once and does not count as a failed file, as the same file
    // arrives over another connection.
    EXPECT_EQ(count(L"Соединение с сервером разорвано при получении файла "), 1) << ::testing::PrintToString(log);
    EXPECT_EQ(count(L"Не удалось скачать файл "), 0) << ::testing::PrintToString(log);
}

// The same server hanging up the connection at its sixth delete: the connection is opened anew and
// that file deleted on it; every node goes.
TEST_F(MainWindowTree, ADeleteWhoseConnectionIsLostIsAskedAgainOnANewOne)
{
    PServerRec server = AddServer(L"Обрыв", fixture::kScriptedHost, L"/site");
    server->Username = fixture::DropOnceUser("delete");
    // With a single connection no other can take the file over, so the delete has to open this one
    // again.
    server->Connections = 1;
    AddPartition(server, L"Файлы", L"files");
    TfrmTervanixMain window(L"https://tervanix.example/");
    window.RefreshFileList();
    const TNodeId part = window.Tree.GetPartitionNode(L"Обрыв", L"Файлы");
    ASSERT_NE(part, 0u);
    // Eight files, so that the sixth delete, where the server hangs up, has others before and
    // after it.
    for (std::size_t i = 0; i < 8; ++i)
        window.Tree.Select(window.Tree.Find(part)->Children[i]->Id, true);
    {
        TMessageBoxAnswerer yes(L"Tervanix Shell", IDYES);
        window.miRemoveClick();
    }
    // The server lists 40 files and 8 were deleted. If the file of the lost connection had been
    // given up, its node would still be there and the count would be 33.
    EXPECT_EQ(window.Tree.Find(part)->Children.size(), 32u);
    const auto log = LogLines(window.reLog.Handle());
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::wstring& line) { return line.rfind(L"Не удалось удалить", 0) == 0; }),
              0)
        << ::testing::PrintToString(log);
    EXPECT_NE(std::find(log.begin(), log.end(), L"Удаление файлов завершено"), log.end());
}

TEST_F(MainWindowFiles, AFailedDownloadLeavesTheUsersFileAlone)
{
    const auto folder = Local / "new folder";
    std::filesystem::create_directories(folder);
    // Both names are taken locally before the download: one by a file whose download will fail,
    // the other by one whose download will succeed.
    fixture::WriteFile(folder / "a.txt", {'m', 'i', 'n', 'e'});
    fixture::WriteFile(folder / "b.txt", {'o', 'l', 'd'});
    std::filesystem::remove(Disk / "files" / "a.txt");  // gone from the server since the refresh
    Select({{L"a.txt"}, {L"docs", L"b.txt"}});
    Window->miDownloadClick();
    // This holds only if the download leaves the target untouched until the new content has come.
    // Opening the user's file for writing at the start would already have emptied it.
    EXPECT_EQ(fixture::ReadFile(folder / "a.txt"), (std::vector<char>{'m', 'i', 'n', 'e'}));
    EXPECT_EQ(fixture::ReadFile(folder / "b.txt"), (std::vector<char>{'b', 'b'})) << "a good one replaces the old";
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 2) << "no temporary file is left";
    const auto log = Log();
    EXPECT_NE(std::find(log.begin(), log.end(), L"Не удалось скачать файл \"a.txt\""), log.end());
}

// A server file whose name is the short (8.3) name of another local file would replace that
// file: it is refused, and the user's file stays as it was.
TEST_F(MainWindowFiles, ADownloadNeverReplacesAFileReachedByItsShortName)
{
    const auto folder = Local / "new folder";
    std::filesystem::create_directories(folder);
    fixture::WriteFile(folder / "Annual report 2024.txt", {'m', 'i', 'n', 'e'});
    wchar_t shortPath[MAX_PATH] = {};
    const std::wstring longPath = (folder / L"Annual report 2024.txt").wstring();
    ASSERT_GT(GetShortPathNameW(longPath.c_str(), shortPath, MAX_PATH), 0u) << GetLastError() << " " << ::testing::PrintToString(longPath);
    const std::wstring shortName = std::filesystem::path(shortPath).filename().wstring();
    // GetShortPathNameW gives the long name back where the file system keeps no short one. The two
    // names would then be equal and the test would have nothing to show.
    ASSERT_NE(shortName, L"Annual report 2024.txt") << "this file system gives no short names";
    // The short name is a plain file name by itself, so the refusal expected below has to come
    // from the check of the target and not from the check of names.
    ASSERT_TRUE(IsSafeLocalFileName(shortName)) << ::testing::PrintToString(shortName);
    // DownloadTargetProblem gives the reason for a refusal, or an empty string if the file may be
    // written. It takes the folder with a backslash at its end.
    EXPECT_NE(DownloadTargetProblem(fixture::Wide(folder) + L"\\", shortName), L"");
    EXPECT_EQ(DownloadTargetProblem(fixture::Wide(folder) + L"\\", L"ANNUAL REPORT 2024.TXT"), L"")
        << "the file's own name in another case is that file";

    fixture::WriteFile(Disk / "files" / fixture::Path(shortName), {'s', 'e', 'r', 'v', 'e', 'r'});
    Window->RefreshFileList();
    Part = Window->Tree.GetPartitionNode(L"Сайт", L"Файлы");
    Select({{shortName}, {L"a.txt"}});
    Window->miDownloadClick();
    EXPECT_EQ(fixture::ReadFile(folder / "Annual report 2024.txt"), (std::vector<char>{'m', 'i', 'n', 'e'}));
    EXPECT_EQ(fixture::ReadFile(folder / "a.txt"), (std::vector<char>{'a'})) << "the other file still comes";
    // The user's report and "a.txt". One refused file does not stop the others.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 2) << "nothing else, no leftovers";
    const auto log = Log();
    const auto failed = std::find(log.begin(), log.end(), L"Не удалось скачать файл \"" + shortName + L"\"");
    ASSERT_NE(failed, log.end());
    ASSERT_NE(failed + 1, log.end());
    // The reason names the file that would have been replaced by its long name, which is the one
    // the user knows.
    EXPECT_NE(failed[1].find(L"Annual report 2024.txt"), std::wstring::npos) << ::testing::PrintToString(failed[1]);
}

TEST_F(MainWindowFiles, DeleteAsksFirstAndRemovesWhatTheServerDeleted)
{
    Select({{L"a.txt"}, {L"docs", L"b.txt"}});
    {
        TMessageBoxAnswerer no(L"Tervanix Shell", IDNO);
        Window->miRemoveClick();
        EXPECT_EQ(no.Texts(), (std::vector<std::wstring>{L"Подтверждаете удаление выбранных файлов?"}));
    }
    EXPECT_TRUE(std::filesystem::exists(Disk / "files" / "a.txt")) << "declined: nothing happens";

    // Removed behind the window's back: the node is still in the tree, and the server will answer
    // the delete with an error.
    std::filesystem::remove(Disk / "files" / "docs" / "b.txt");  // its delete will fail
    // Taken before the delete, so that the same node can be looked up afterwards by its id.
    const TNodeId b = NodeAt(Window->Tree, Part, {L"docs", L"b.txt"});
    const auto start = Log().size();
    {
        TMessageBoxAnswerer yes(L"Tervanix Shell", IDYES);
        Window->miRemoveClick();
    }
    EXPECT_FALSE(std::filesystem::exists(Disk / "files" / "a.txt"));
    EXPECT_EQ(NodeAt(Window->Tree, Part, {L"a.txt"}), 0u) << "a deleted file's node goes";
    ASSERT_NE(Window->Tree.Find(b), nullptr);
    EXPECT_TRUE(Window->Tree.Find(b)->Selected) << "a failed delete leaves its node selected";
    const std::wstring root = Site->SiteRoot;
    auto log = Log();
    log.erase(log.begin(), log.begin() + static_cast<long>(start));
    // The wording after the code depends on the server, so lines with code 550 are brought to one
    // form before the comparison. A different code would stay as it is and fail.
    for (auto& line : log) {
        if (line.rfind(L"Причина: 550 ", 0) == 0)
            line = L"Причина: 550 …";  // the server's own words follow its code
    }
    const std::wstring deleteA = L"Удаление файла \"" + root + L"/files/a.txt\"";
    const std::vector<std::wstring> forB = {L"Удаление файла \"" + root + L"/files/docs/b.txt\"",
                                            L"Не удалось удалить файл \"" + root + L"/files/docs/b.txt\"",
                                            L"Причина: 550 …"};
    std::vector<std::wstring> expected;  // the refresh's connection still serves: no new one
    const bool docsFirst = Window->Tree.Find(Part)->Children[0]->Data->Text == L"docs";
    // The deletes run in tree order, so the line for "a.txt" stands before or after the three
    // lines for "b.txt", depending on how the server listed the folder. The closing line comes
    // last even though one delete failed.
    if (!docsFirst)
        expected.push_back(deleteA);
    expected.insert(expected.end(), forB.begin(), forB.end());
    if (docsFirst)
        expected.push_back(deleteA);
    expected.push_back(L"Удаление файлов завершено");
    EXPECT_EQ(log, expected);
}

TEST_F(MainWindowFiles, FilesOfTwoServersTakeOneConnectionEach)
{
    // The same files through the main server's twin without MLSD: another host, so another server.
    PServerRec second = AddServer(L"Второй", fixture::kPlainList.Host, Site->SiteRoot);
    AddPartition(second, L"Файлы", L"files");
    Window->RefreshFileList();
    Part = Window->Tree.GetPartitionNode(L"Сайт", L"Файлы");
    const TNodeId otherPart = Window->Tree.Roots()[1]->Children[0]->Id;
    Select({{L"a.txt"}, {L"docs", L"b.txt"}});
    // Added to the selection that Select made, so this has to come second.
    Window->Tree.Select(NodeAt(Window->Tree, otherPart, {L"a.txt"}), true);
    const auto start = Log().size();
    Window->miDownloadClick();
    const auto log = Log();
    const std::vector<std::wstring> lines(log.begin() + static_cast<long>(start), log.end());
    // Three files are fetched, but the log has one connecting line for each of the two servers:
    // the two files of the first one share its line.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.rfind(L"Соединение с сервером", 0) == 0; }), 2)
        << ::testing::PrintToString(lines);
}

// ---- Hand-overs ---------------------------------------------------------------------------

// A hand-over as the extension sends it, from this thread: the window procedure runs at once.
LRESULT HandOver(HWND window, int command, const std::vector<std::wstring>& files)
{
    std::string payload = BuildFileList(files);
    COPYDATASTRUCT data{};
    // The cast through 32 bits keeps -1 as 0xFFFFFFFF instead of spreading its sign over the 64
    // bits of dwData.
    data.dwData = static_cast<ULONG_PTR>(static_cast<std::uint32_t>(command));
    data.cbData = static_cast<DWORD>(payload.size());
    data.lpData = payload.data();
    // The payload lives only as long as this call, so the receiver has to copy the list before it
    // answers.
    return SendMessageW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data));
}

// Two lists that arrive before the first one's command is handled (a second Explorer window,
// the main thread busy) each go with their own command: never mixed, never replaced.
TEST_F(MainWindowTree, TwoHandOversBackToBackKeepTheirOwnListsAndServers)
{
    fixture::TUploadSite first("handover-first", {{L"Всё", L"all", L"*"}});
    first.Server->Host = fixture::kSlowHost;  // the first upload still runs when the second comes
    fixture::TUploadSite second("handover-second", {{L"Всё", L"all", L"*"}});
    // The store gets copies of the records, so the two sites keep their own. The first site
    // becomes index 0, the command of the first hand-over.
    ServerList.List.push_back(std::make_unique<TServerRec>(*first.Server));
    ServerList.List.push_back(std::make_unique<TServerRec>(*second.Server));

    TUiCall ui;
    TfrmTervanixMain window(L"https://tervanix.example/");
    // Declared after the window and destroyed before it, because its callback refers to the
    // window.
    TfrmShowUpload upload(ui, L"https://tervanix.example/");
    // The global pointer leads to a local object, so it is set back to nullptr below before that
    // object goes.
    frmShowUpload = &upload;
    upload.OnUploadEnded = [&](const TUploadSummary& summary) { window.UploadEnded(summary); };
    TMessageBoxAnswerer ok(L"Tervanix Shell", IDOK);

    EXPECT_EQ(HandOver(window.Handle(), 0, {first.File(L"one.bin", 96 << 10, 1)}), TRUE);
    EXPECT_EQ(HandOver(window.Handle(), -1, {second.File(L"two.bin", 100, 2)}), TRUE);
    EXPECT_FALSE(UploadRunning()) << "a hand-over is answered before anything starts";
    // Waits for the start first, then for the upload's end and the box together. The box belongs
    // to the second list, which was turned down while the first was still being uploaded.
    PumpUntil([&] { return UploadRunning(); });
    PumpUntil([&] { return !UploadRunning() && !ok.Texts().empty(); });
    frmShowUpload = nullptr;

    EXPECT_EQ(fixture::ReadFile(first.Remote / "all" / "one.bin"), fixture::RandomBytes(96 << 10, 1));
    EXPECT_FALSE(std::filesystem::exists(first.Remote / "all" / "two.bin")) << "the second list went to the first server";
    // The second list was refused, not queued, so its file is on neither server.
    EXPECT_FALSE(std::filesystem::exists(second.Remote / "all" / "two.bin")) << "a list was taken during an upload";
    EXPECT_EQ(ok.Texts(), (std::vector<std::wstring>{
                              L"Дождитесь полной загрузки предыдущих файлов, прежде чем загружать новые."}));
    const auto lines = LogLines(window.reLog.Handle());
    EXPECT_NE(std::find(lines.begin(), lines.end(), L"Загружено файлов на сервер \"Тестовый сайт\": 1 (проверено по размеру)"), lines.end())
        << ::testing::PrintToString(lines);
}

TEST_F(MainWindowTree, OnceTheProgramEndsHandOversAreRefused)
{
    TfrmTervanixMain window(L"https://tervanix.example/");
    // Something to lose: if the refused hand-over were still unpacked, this list would be
    // replaced.
    window.PendingFiles = {L"C:\\kept.txt"};
    window.BeginExit();
    EXPECT_EQ(HandOver(window.Handle(), 1, {L"C:\\new.txt"}), FALSE);
    MSG message;
    // An accepted hand-over posts its command to the window. Looking without removing shows that
    // the refused one left nothing in the queue.
    EXPECT_FALSE(PeekMessageW(&message, window.Handle(), WM_USER, WM_USER, PM_NOREMOVE)) << "a command was posted";
    EXPECT_EQ(window.PendingFiles, (std::vector<std::wstring>{L"C:\\kept.txt"}));
}

} // namespace

// The tree, download and delete of an SFTP server: folders and files as the server lists them,
// files fetched whole, a delete that removes the file; the host key the
// user trusted before is not asked about.
TEST_F(MainWindowTree, AnSftpServerIsListedDownloadedFromAndDeletedFrom)
{
    const std::string name = fixture::Unique("tree-sftp");
    const auto disk = fixture::FreshFolder(fixture::Home(fixture::kSftp), name);
    const auto local = fixture::FreshFolder(fixture::Root() / "local", name);
    std::filesystem::create_directories(disk / "files" / "docs");
    fixture::WriteFile(disk / "files" / fixture::Path(L"отчёт.txt"), fixture::RandomBytes(300000, 3));
    fixture::WriteFile(disk / "files" / "docs" / "b.txt", {'b', 'b'});
    // The same folder has two names here: on disk it lies in the server's home folder, and to the
    // client it is below /site.
    PServerRec site = AddServer(L"SFTP", fixture::kSftp.Host, L"/site/" + fixture::Wide(name));
    site->Username = fixture::kSftp.Username;
    site->Password = fixture::kSftp.Password;
    site->Protocol = TProtocol::Sftp;
    site->Port = fixture::kSftpPort;
    site->SiteURL = L"http://example.org";
    // With the host's fingerprint already in the record, the connection must not ask about the
    // key.
    site->TrustedHostKeys = {Utf8ToWide(fixture::SshHostFingerprint())};
    AddPartition(site, L"Файлы", L"files");

    // Would decline the question about the host key and note its text. A question that should not
    // come up then fails the test instead of leaving a box waiting for an answer.
    TMessageBoxAnswerer none(kHostKeyBoxCaption, IDNO);
    TfrmTervanixMain window(L"https://tervanix.example/");
    window.DownloadDirectory = [&] { return fixture::Wide(local); };
    window.RefreshFileList();
    const TNodeId part = window.Tree.GetPartitionNode(L"SFTP", L"Файлы");
    ASSERT_NE(part, 0u) << ::testing::PrintToString(LogLines(window.reLog.Handle()));
    std::vector<std::wstring> names;
    for (const auto& child : window.Tree.Find(part)->Children)
        names.push_back(child->Data->Text);
    // Sorted before the comparison, as the server's listing order is not fixed.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::wstring>{L"docs", L"отчёт.txt"}));
    const TNodeId report = NodeAt(window.Tree, part, {L"отчёт.txt"});
    const TNodeId b = NodeAt(window.Tree, part, {L"docs", L"b.txt"});
    ASSERT_NE(b, 0u);

    window.Tree.Select(report, true);
    window.Tree.Select(b, true);
    window.miDownloadClick();
    EXPECT_EQ(fixture::ReadFile(local / fixture::Path(L"отчёт.txt")), fixture::RandomBytes(300000, 3));
    EXPECT_EQ(fixture::ReadFile(local / "b.txt"), (std::vector<char>{'b', 'b'}));

    {
        TMessageBoxAnswerer yes(L"Tervanix Shell", IDYES);
        // Nothing was selected anew since the download: it leaves the selection alone, and the
        // delete works on the same two files.
        window.miRemoveClick();
    }
    EXPECT_FALSE(std::filesystem::exists(disk / "files" / fixture::Path(L"отчёт.txt")));
    EXPECT_FALSE(std::filesystem::exists(disk / "files" / "docs" / "b.txt"));
    EXPECT_EQ(NodeAt(window.Tree, part, {L"отчёт.txt"}), 0u);
    EXPECT_TRUE(none.Texts().empty()) << "a trusted key is not asked about";
    const auto log = LogLines(window.reLog.Handle());
    EXPECT_NE(std::find(log.begin(), log.end(), L"Удаление файлов завершено"), log.end()) << ::testing::PrintToString(log);
}
