// The main window's log, in a real window under Wine.
#include "main/FmMain.h"
#include "platform/Text.h"
#include "settings/FmSettings.h"
#include "tests/support/FtpFixture.h"
#include "tests/support/MessageBoxes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

namespace {

std::wstring LogText(HWND log)
{
    std::wstring text(static_cast<size_t>(GetWindowTextLengthW(log)) + 1, L'\0');
    text.resize(static_cast<size_t>(GetWindowTextW(log, text.data(), static_cast<int>(text.size()))));
    return text;
}

TEST(MainWindow, WriteLogAppendsStampedLines)
{
    TfrmTervanixMain window(L"https://tervanix.example/");
    window.WriteLog(L"Получение списка файлов");
    window.WriteLog(L"Файл \"a b.jpg\" загружен");
    const std::wstring text = LogText(window.reLog);
    const std::wregex line(LR"(\[\d\d:\d\d:\d\d\] Получение списка файлов\r\n?\[\d\d:\d\d:\d\d\] Файл "a b\.jpg" загружен)");
    EXPECT_TRUE(std::regex_match(text, line)) << ::testing::PrintToString(text);
    EXPECT_NE(GetWindowLongPtrW(window.reLog, GWL_STYLE) & ES_READONLY, 0);
}

std::vector<std::wstring> Rows(const TfrmTervanixMain& window)
{
    std::vector<std::wstring> rows;
    for (int row = 0; row < window.vstFileList.ItemCount(); ++row)
        rows.push_back(window.vstFileList.CellText(row, 0));
    return rows;
}

std::vector<std::wstring> LogLines(HWND log)
{
    std::vector<std::wstring> lines;
    const std::wstring text = LogText(log);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find_first_of(L"\r\n", pos);
        if (end == std::wstring::npos)
            end = text.size();
        if (end > pos + 11)
            lines.push_back(text.substr(pos + 11, end - pos - 11));  // without "[hh:mm:ss] "
        pos = end + 1;
    }
    return lines;
}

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

void AddPartition(PServerRec server, const std::wstring& caption, const std::wstring& workDir)
{
    server->NewPartition();
    server->GetPartition(server->PartitionCount() - 1)->Caption = caption;
    server->GetPartition(server->PartitionCount() - 1)->WorkDir = workDir;
}

struct MainWindowTree : ::testing::Test {
    void SetUp() override { ServerList.Initialize(); }
    void TearDown() override { ServerList.Finalize(); }
};

const std::wstring kOpen = L"\u25BE  ", kClosed = L"\u25B8  ", kLeaf = L"   ";

TEST_F(MainWindowTree, RefreshListsEveryServerPartitionFolderAndFile)
{
    const std::string name = fixture::Unique("tree-window");
    const auto disk = fixture::FreshFolder(fixture::Home(fixture::kMain), name);
    std::filesystem::create_directories(disk / "img" / "2024");
    fixture::WriteFile(disk / "img" / "a.jpg", {'a'});
    fixture::WriteFile(disk / "img" / "2024" / "b.jpg", {'b'});
    fixture::WriteFile(disk / "index.html", {'i'});
    const std::wstring root = L"/" + fixture::Wide(name);

    PServerRec site = AddServer(L"Сайт", fixture::kMain.Host, root + L"/");
    AddPartition(site, L"Картинки", L"img");
    AddPartition(site, L"Корень", L"");
    AddPartition(site, L"Нет такой", L"missing");
    AddServer(L"Без разделов", fixture::kMain.Host, L"/");

    TfrmTervanixMain window(L"https://tervanix.example/");
    window.RefreshFileList();
    EXPECT_EQ(site->SiteRoot, root) << "one trailing slash goes, in the store itself";
    EXPECT_EQ(ServerList.GetHost(1)->SiteRoot, L"");
    EXPECT_EQ(Rows(window), (std::vector<std::wstring>{
                                kOpen + L"Сайт", kClosed + L"Картинки (" + root + L"/img)",
                                kClosed + L"Корень (" + root + L"/)", kLeaf + L"Нет такой (" + root + L"/missing)",
                                kLeaf + L"Без разделов"}));
    EXPECT_EQ(LogLines(window.reLog),
              (std::vector<std::wstring>{L"Соединение с сервером \"Сайт\"", L"Получение списка файлов из раздела \"Картинки\"",
                                         L"Получение списка файлов из раздела \"Корень\"",
                                         L"Получение списка файлов из раздела \"Нет такой\"",
                                         L"Не удалось получить список файлов", L"Соединение с сервером \"Без разделов\"",
                                         L"Получение списка файлов завершено"}));
    EXPECT_FALSE(window.IdFTP1.Connected());

    // Expanding a partition shows its folders and files, indented one level deeper.
    const TNodeId images = window.Tree.GetPartitionNode(L"Сайт", L"Картинки");
    ASSERT_NE(images, 0u);
    window.Tree.Expand(images, true);
    const auto rows = Rows(window);
    ASSERT_EQ(rows.size(), 7u);
    EXPECT_EQ(window.Tree.Rows()[2]->Level, 2);
    const std::vector<std::wstring> children(rows.begin() + 2, rows.begin() + 4);
    EXPECT_TRUE((children == std::vector<std::wstring>{kClosed + L"2024", kLeaf + L"a.jpg"}) ||
                (children == std::vector<std::wstring>{kLeaf + L"a.jpg", kClosed + L"2024"}))
        << ::testing::PrintToString(children);

    // A stored file joins its partition's node, a second time if the name is there already.
    window.FileStored(site, 0, L"a.jpg");
    EXPECT_EQ(window.Tree.Find(images)->Children.size(), 3u);
    EXPECT_EQ(window.Tree.Find(images)->Children.back()->Data->Server, site);

    // Before the settings window removes a record, no node may keep referring to it.
    EXPECT_TRUE(window.ReleaseStoreRecords());
    EXPECT_EQ(window.vstFileList.ItemCount(), 0);
}

TEST_F(MainWindowTree, AServerOutOfReachEndsTheRefreshWithItsError)
{
    AddServer(L"Первый", fixture::kMain.Host, L"/");
    AddServer(L"Недоступный", fixture::kNobodyHost, L"/");
    AddServer(L"Третий", fixture::kMain.Host, L"/");
    TfrmTervanixMain window(L"https://tervanix.example/");
    EXPECT_THROW(window.RefreshFileList(), EFtpError);
    EXPECT_EQ(Rows(window), (std::vector<std::wstring>{kLeaf + L"Первый", kLeaf + L"Недоступный"}));
    EXPECT_FALSE(window.Tree.Roots()[1]->Expanded);
    const auto lines = LogLines(window.reLog);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), L"Получение списка файлов завершено"), 0);
    EXPECT_FALSE(window.IdFTP1.Connected());
}

TEST_F(MainWindowTree, AnEmptyStoreAsksAndKeepsTheTree)
{
    TfrmTervanixMain window(L"https://tervanix.example/");
    window.Tree.AddNode(0, L"старый", vtRoot);
    TMessageBoxAnswerer no(L"Tervanix Shell", IDNO);
    window.RefreshFileList();
    EXPECT_EQ(no.Texts(), (std::vector<std::wstring>{L"Список серверов пуст. Желаете добавить что-нибудь?"}));
    EXPECT_EQ(Rows(window), (std::vector<std::wstring>{kLeaf + L"старый"}));
}

} // namespace
