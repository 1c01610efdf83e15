#include "platform/Text.h"
#include "upload/OpenedAhead.h"
#include "tests/support/MainThreadReports.h"
#include "tests/support/UploadFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Strings = std::vector<std::wstring>;

void RunUpload(PServerRec server, const Strings& files, TRemoteClient& client, TMainThreadReports& reports,
               const std::function<void()>& between = {})
{
    ASSERT_TRUE(StartUpload(server, files, client, reports));
    EXPECT_TRUE(UploadBusy);
    reports.Serve(between);
    EXPECT_FALSE(UploadBusy);
    EXPECT_FALSE(UploadRunning());
}

// Over one connection the files go in group order, and the labels tell each step.
TEST(UploadWorker, GroupsByPartitionAndReportsEveryStep)
{
    fixture::TUploadSite site("upload-groups", {{L"Картинки", L"img", L"jpg,png"}, {L"Тексты", L"docs/txt", L"txt"}});
    fs::create_directory(site.Local / "folder.jpg");
    Strings files = {site.File(L"a.jpg", 700000, 1), fixture::Wide(site.Local / "folder.jpg"),
                     site.File(L"b.txt", 10, 2), fixture::Wide(site.Local / "missing.jpg"),
                     site.File(L"c.jpg", 20, 3)};
    std::error_code linkError;  // a link to nothing is skipped like a missing file
    fs::create_symlink(site.Local / "gone.jpg", site.Local / "dangling.jpg", linkError);
    if (!linkError)
        files.insert(files.begin() + 2, fixture::Wide(site.Local / "dangling.jpg"));
    site.Server->SiteURL = L"https://example.org/";
    TRemoteClient client;
    TMainThreadReports reports;
    RunUpload(site.Server, files, client, reports);

    EXPECT_EQ(reports.States, (Strings{L"Подключение к хосту", L"Загрузка файлов"}));
    EXPECT_EQ(reports.Servers, (Strings{L"127.0.0.2 (Тестовый сайт)"}));
    EXPECT_EQ(reports.Parts, (Strings{L"Картинки", L"Тексты"}));
    EXPECT_EQ(reports.Files, (Strings{L"[1/3] a.jpg", L"[2/3] c.jpg", L"[3/3] b.txt"}));
    EXPECT_EQ(fixture::ReadFile(site.Remote / "img" / "a.jpg"), fixture::RandomBytes(700000, 1));
    EXPECT_EQ(fixture::ReadFile(site.Remote / "img" / "c.jpg"), fixture::RandomBytes(20, 3));
    EXPECT_EQ(fixture::ReadFile(site.Remote / "docs" / "txt" / "b.txt"), fixture::RandomBytes(10, 2));
    EXPECT_FALSE(fs::exists(site.Remote / "img" / "folder.jpg"));
    EXPECT_FALSE(fs::exists(site.Remote / "img" / "dangling.jpg"));

    ASSERT_EQ(reports.Stored.size(), 3u);
    const PPartRec images = site.Server->GetPartition(0);
    EXPECT_EQ(reports.Stored[0], std::make_tuple(site.Server, images, std::wstring(L"a.jpg")));
    EXPECT_EQ(reports.Stored[1], std::make_tuple(site.Server, images, std::wstring(L"c.jpg")));
    EXPECT_EQ(reports.Stored[2], std::make_tuple(site.Server, site.Server->GetPartition(1), std::wstring(L"b.txt")));
    for (const auto& id : reports.ReportThreads)
        EXPECT_EQ(id, std::this_thread::get_id()) << "a report ran off the main thread";
    EXPECT_FALSE(reports.BusyAtDone) << "the worker clears the busy flag before it hands the job back";
    EXPECT_TRUE(client.Connected()) << "a successful upload keeps its connection for the next hand-over";

    // The end is told: a count for the balloon, a line for the log, the links for the clipboard.
    ASSERT_TRUE(reports.Summary);
    EXPECT_FALSE(reports.Summary->Failed);
    EXPECT_EQ(reports.Summary->Balloon, L"Загружено файлов: 3");
    const std::wstring skipped = L"Пропущено файлов (не найдены или не подходят ни к одному разделу): " +
                                 std::to_wstring(files.size() - 3);
    EXPECT_EQ(reports.Summary->LogLines,
              (Strings{L"Загружено файлов на сервер \"Тестовый сайт\": 3 (проверено по размеру)", skipped}));
    EXPECT_EQ(reports.Summary->Links, L"https://example.org/img/a.jpg\r\nhttps://example.org/img/c.jpg\r\n"
                                      L"https://example.org/docs/txt/b.txt");
}

// A site root without a leading slash is taken from the login folder for every partition, not
// from the folder of the partition before.
TEST(UploadWorker, ARelativeSiteRootServesEveryPartition)
{
    fixture::TUploadSite site("upload-relative", {{L"Картинки", L"img", L"jpg"}, {L"Тексты", L"txt", L"txt"}});
    site.Server->SiteRoot = site.Server->SiteRoot.substr(1);
    TRemoteClient client;
    TMainThreadReports reports;
    RunUpload(site.Server, {site.File(L"a.jpg", 10, 1), site.File(L"b.txt", 20, 2)}, client, reports);
    ASSERT_TRUE(reports.Summary);
    EXPECT_FALSE(reports.Summary->Failed) << WideToUtf8(reports.Summary->Balloon);
    EXPECT_EQ(fixture::ReadFile(site.Remote / "img" / "a.jpg"), fixture::RandomBytes(10, 1));
    EXPECT_EQ(fixture::ReadFile(site.Remote / "txt" / "b.txt"), fixture::RandomBytes(20, 2));
}

// A server on a port of its own: the upload goes there, and without the port it finds nobody.
TEST(UploadWorker, AServerOnAnotherPortIsReachedThere)
{
    fixture::TUploadSite site("upload-port", {{L"Всё", L"all", L"*"}}, fixture::kPureFtpdOnAnotherPort);
    site.Server->Port = fixture::kAnotherPort;
    TRemoteClient client;
    TMainThreadReports reports;
    RunUpload(site.Server, {site.File(L"файл.txt", 100, 7)}, client, reports);
    ASSERT_TRUE(reports.Summary);
    EXPECT_FALSE(reports.Summary->Failed) << WideToUtf8(reports.Summary->Balloon);
    EXPECT_EQ(fixture::ReadFile(site.Remote / "all" / fixture::Path(L"файл.txt")), fixture::RandomBytes(100, 7));

    site.Server->Port = 0;  // the default, 21: nobody listens there
    TRemoteClient fresh;
    TMainThreadReports refused;
    RunUpload(site.Server, {site.File(L"другой.txt", 100, 8)}, fresh, refused);
    ASSERT_TRUE(refused.Summary);
    EXPECT_TRUE(refused.Summary->Failed);
    EXPECT_EQ(refused.Summary->Balloon.rfind(L"Не удалось подключиться к серверу", 0), 0u)
        << WideToUtf8(refused.Summary->Balloon);
}

// The connection of an upload serves the next one to the same server; one that the server closed
// while it was idle is opened anew without a word; another server or user gets a connection of
// its own.
TEST(UploadWorker, TheNextUploadUsesTheKeptConnectionOrOpensOneSilently)
{
    fixture::TUploadSite site("upload-kept", {{L"A", L"img", L"*"}});
    site.Server->Username = fixture::TaggedUser(fixture::kMain, "kept");
    const std::size_t before = fixture::LoginCount(fixture::kMain.Host, site.Server->Username);
    TRemoteClient client;
    for (const wchar_t* name : {L"one.txt", L"two.txt"}) {
        TMainThreadReports reports;
        RunUpload(site.Server, {site.File(name, 10, 1)}, client, reports);
        ASSERT_TRUE(reports.Summary);
        EXPECT_FALSE(reports.Summary->Failed) << WideToUtf8(reports.Summary->Balloon);
    }
    EXPECT_TRUE(fs::exists(site.Remote / "img" / "two.txt"));
    EXPECT_EQ(fixture::LoginCount(fixture::kMain.Host, site.Server->Username), before + 1);

    fixture::TUploadSite scripted("upload-idle", {{L"A", L"img", L"*"}});
    scripted.Server->Host = fixture::kScriptedHost;
    scripted.Server->Username = L"idleclose";  // hangs up after every stored file
    scripted.Server->SiteRoot = L"";
    for (const wchar_t* name : {L"one.txt", L"two.txt"}) {
        TMainThreadReports reports;
        RunUpload(scripted.Server, {scripted.File(name, 10, 1)}, client, reports);
        ASSERT_TRUE(reports.Summary);
        EXPECT_FALSE(reports.Summary->Failed) << WideToUtf8(reports.Summary->Balloon);
        EXPECT_EQ(reports.Stored.size(), 1u);
    }

    TMainThreadReports back;
    RunUpload(site.Server, {site.File(L"three.txt", 10, 1)}, client, back);
    EXPECT_TRUE(fs::exists(site.Remote / "img" / "three.txt")) << "the kept connection to the other server was not used";
}

TEST(UploadWorker, ProgressRuleRoundsHalvesToEvenAndNeverPassesTheTotal)
{
    TUploadProgress tenths(1000);
    EXPECT_EQ(tenths.Advance(300), 30);
    EXPECT_EQ(tenths.Advance(300), 60);
    EXPECT_EQ(tenths.Advance(0), std::nullopt);
    EXPECT_EQ(tenths.Advance(400), 100);
    EXPECT_EQ(tenths.Advance(50), std::nullopt) << "a file that grew meanwhile";

    TUploadProgress eighths(8);
    EXPECT_EQ(eighths.Advance(1), 12);  // 12.5
    EXPECT_EQ(eighths.Advance(2), 38);  // 37.5
    TUploadProgress fine(256);
    EXPECT_EQ(fine.Advance(1), std::nullopt) << "0.4 % rounds to 0";
    TUploadProgress empty(0);
    EXPECT_EQ(empty.Advance(10), std::nullopt) << "nothing to measure by";
}

// Connections advance the one bar at once: the positions shown only ever rise, each once.
TEST(UploadWorker, ProgressFromSeveralThreadsIsShownInRisingOrder)
{
    constexpr int kThreads = 4;
    constexpr int kSteps = 20000;
    TUploadProgress progress(kThreads * kSteps);
    std::vector<int> shown;  // appended under the progress's own lock
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kSteps; ++i)
                progress.Advance(1, [&](int position) { shown.push_back(position); });
        });
    for (auto& thread : threads)
        thread.join();
    ASSERT_EQ(shown.size(), 100u);
    for (std::size_t i = 0; i < shown.size(); ++i)
        EXPECT_EQ(shown[i], static_cast<int>(i) + 1);
}

// The pace that decides whether further SFTP sessions would pay: the work left, judged by files
// and by bytes, whichever says longer.
TEST(UploadWorker, WorkLeftGoesByTheSlowerOfFilesAndBytes)
{
    using namespace std::chrono_literals;
    const struct {
        std::size_t FilesDone, FilesLeft;
        std::int64_t BytesDone, BytesLeft;
        double Seconds;  // for two seconds of work done
    } cases[] = {
        {100, 300, 4000, 12000, 6},      // small files: both say three times as long
        {10, 10, 1000, 9000, 18},        // the big files are still to come
        {90, 30, 9000, 1000, 2.0 / 3},   // nearly all bytes, yet many small files left
        {0, 4, 500, 1500, 6},            // the first big file half way: by bytes
        {4, 0, 4096, 0, 0},              // nothing left
        {4, 0, 4096, -10, 0},            // files that shrank meanwhile count nothing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Seconds);
        EXPECT_DOUBLE_EQ(EstimateWorkLeft(2s, c.FilesDone, c.FilesLeft, c.BytesDone, c.BytesLeft).count(), c.Seconds);
    }
    EXPECT_EQ(EstimateWorkLeft(2s, 0, 5, 0, 100), std::chrono::duration<double>::max()) << "no pace yet";
}

// The files opened ahead of a connection are handed out once each, by path, and read as they are;
// one that could not be opened is not handed out, so that its uploader opens it and tells why.
TEST(UploadWorker, FilesOpenedAheadAreHandedOutOnceEach)
{
    const fs::path folder = fixture::FreshFolder(fs::temp_directory_path(), fixture::Unique("opened-ahead"));
    const std::wstring first = fixture::Wide(folder / "first.txt");
    const std::wstring missing = fixture::Wide(folder / "missing.txt");
    const std::wstring last = fixture::Wide(folder / "last.txt");
    fixture::WriteFile(folder / "first.txt", {'o', 'n', 'e'});
    fixture::WriteFile(folder / "last.txt", {'t', 'w', 'o'});

    TOpenedAhead opened({first, missing, last});
    // Files are opened in order: once the last is there, the opener is done.
    std::unique_ptr<TReadOnlyFile> lastFile;
    for (int i = 0; i < 500 && !lastFile; ++i) {
        lastFile = opened.Take(last);
        if (!lastFile)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(lastFile) << "the last file was never opened";
    EXPECT_EQ(opened.Take(last), nullptr) << "handed out twice";
    EXPECT_EQ(opened.Take(missing), nullptr);
    std::unique_ptr<TReadOnlyFile> firstFile = opened.Take(first);
    ASSERT_TRUE(firstFile);
    char buffer[8] = {};
    EXPECT_EQ(firstFile->Size(), 3);
    EXPECT_EQ(std::string(buffer, firstFile->Read(buffer, sizeof buffer)), "one");
    EXPECT_EQ(opened.Take(fixture::Wide(folder / "never-named.txt")), nullptr);
    firstFile.reset();
    lastFile.reset();
    fs::remove_all(folder);
}

TEST(UploadWorker, ServerWithoutPartitionsWarnsAndNeverConnects)
{
    fixture::TUploadSite site("upload-nopart", {});
    const Strings files = {site.File(L"a.jpg")};
    TRemoteClient client;
    TMainThreadReports reports;
    RunUpload(site.Server, files, client, reports);
    EXPECT_TRUE(reports.BusyAtDone) << "an upload that never began leaves the flag to the end handler";
    EXPECT_FALSE(reports.Summary) << "the warning box has told the user";
    EXPECT_EQ(reports.Warnings, (Strings{L"У хоста \"Тестовый сайт\" отсутствуют разделы"}));
    EXPECT_TRUE(reports.States.empty());
    EXPECT_TRUE(client.Host.empty()) << "the client was set up for a connection";
    EXPECT_FALSE(client.Connected());
}

// A partition's folder that is missing is made, with every folder above it below the site root,
// each told once in the log, on every kind of server; a site root that does not exist stays the
// upload's failure, and nothing is made for it.
TEST(UploadWorker, MissingFoldersAreMadeButAMissingSiteRootFails)
{
    const fixture::TLimitedServers limited;  // vsftpd below is one of them
    const struct {
        const fixture::TServer* Server;
        const wchar_t* HomePath;
    } servers[] = {{&fixture::kMain, L""}, {&fixture::kPureFtpd, L""}, {&fixture::kProftpd, L""},
                   {&fixture::kVsftpdLimited, L"/pub"}};
    for (const auto& c : servers) {
        SCOPED_TRACE(c.Server->Home);
        fixture::TUploadSite site("upload-mkd", {{L"A", L"img", L"jpg"}, {L"B", L"!new/2024", L"txt"}, {L"C", L"!new/zips", L"zip"}},
                                  *c.Server, c.HomePath);
        const Strings files = {site.File(L"a.jpg"), site.File(L"b.txt"), site.File(L"c.zip")};
        TRemoteClient client;
        TMainThreadReports reports;
        RunUpload(site.Server, files, client, reports);
        ASSERT_TRUE(reports.Summary);
        EXPECT_FALSE(reports.Summary->Failed) << ::testing::PrintToString(reports.Summary->LogLines);
        EXPECT_EQ(fixture::ReadFile(site.Remote / "new" / "2024" / "b.txt"), fixture::RandomBytes(16, 1));
        EXPECT_TRUE(fs::exists(site.Remote / "new" / "zips" / "c.zip"));
        const std::wstring root = site.Server->SiteRoot;
        const auto made = [&](const std::wstring& path) {
            return L"Создана папка \"" + root + path + L"\" на сервере \"Тестовый сайт\"";
        };
        ASSERT_EQ(reports.Summary->LogLines.size(), 4u) << ::testing::PrintToString(reports.Summary->LogLines);
        EXPECT_EQ(Strings(reports.Summary->LogLines.begin(), reports.Summary->LogLines.begin() + 3),
                  (Strings{made(L"/new"), made(L"/new/2024"), made(L"/new/zips")}));
        EXPECT_EQ(reports.Summary->LogLines[3].rfind(L"Загружено файлов на сервер \"Тестовый сайт\": 3 (проверено по ", 0), 0u)
            << WideToUtf8(reports.Summary->LogLines[3]);

        // The site root itself is the user's setting: missing, it is the failure, and made it is not.
        site.Server->SiteRoot = root + L"/absent";
        TMainThreadReports missing;
        RunUpload(site.Server, {site.File(L"d.jpg")}, client, missing);
        ASSERT_TRUE(missing.Summary);
        EXPECT_TRUE(missing.Summary->Failed);
        const std::wstring where = L"Не удалось перейти в папку \"" + root + L"/absent\" на сервере \"Тестовый сайт\": ";
        EXPECT_EQ(missing.Summary->LogLines.at(0).rfind(where, 0), 0u) << ::testing::PrintToString(missing.Summary->LogLines);
        EXPECT_FALSE(fs::exists(site.Remote / "absent"));
    }
}

// A folder that the server refuses to make is told as such, in the server's words, not as a
// folder that could not be entered (a file has the folder's name).
TEST(UploadWorker, AFolderTheServerRefusesToMakeIsToldAsSuch)
{
    fixture::TUploadSite site("upload-nomkd", {{L"A", L"!taken", L"*"}});
    fixture::WriteFile(site.Remote / "taken", {'f'});
    TRemoteClient client;
    TMainThreadReports reports;
    RunUpload(site.Server, {site.File(L"a.txt")}, client, reports);
    ASSERT_TRUE(reports.Summary);
    EXPECT_TRUE(reports.Summary->Failed);
    const std::wstring told = L"Не удалось создать папку \"" + site.Server->SiteRoot + L"/taken\" на сервере \"Тестовый сайт\": ";
    ASSERT_FALSE(reports.Summary->LogLines.empty());
    EXPECT_EQ(reports.Summary->LogLines.at(0).rfind(told, 0), 0u) << ::testing::PrintToString(reports.Summary->LogLines);
    EXPECT_NE(reports.Summary->LogLines.at(0).find(L"550"), std::wstring::npos) << "the server's answer is missing";
    EXPECT_TRUE(fs::is_regular_file(site.Remote / "taken"));
}

// A stored password that could not be decrypted is never sent as an empty one: the upload says
// which server needs its password and logs in nowhere.
TEST(UploadWorker, AnUnreadablePasswordConnectsNowhere)
{
    fixture::TUploadSite site("upload-unreadable", {{L"A", L"img", L"*"}});
    site.Server->Username = fixture::TaggedUser(fixture::kMain, "unreadable");
    site.Server->Password.clear();
    site.Server->UnreadablePassword = {1, 2, 3};
    const std::size_t before = fixture::LoginCount(fixture::kMain.Host, site.Server->Username);
    TRemoteClient client;
    TMainThreadReports reports;
    RunUpload(site.Server, {site.File(L"a.jpg")}, client, reports);
    ASSERT_TRUE(reports.Summary);
    EXPECT_TRUE(reports.Summary->Failed);
    EXPECT_EQ(reports.Summary->Balloon, std::wstring(L"Не удалось подключиться к серверу \"Тестовый сайт\": ") +
                                            kUnreadablePasswordReason);
    EXPECT_EQ(reports.Summary->LogLines.back(), L"Не загружено файлов: 1 (\"a.jpg\")");
    EXPECT_EQ(fixture::LoginCount(fixture::kMain.Host, site.Server->Username), before);
    EXPECT_FALSE(client.Connected());
}

// The failure line names the files that did not go: up to ten, then how many more.
TEST(UploadWorker, TheFilesNotStoredAreNamed)
{
    EXPECT_EQ(NotStoredLine(0, {}), L"Не загружено файлов: 0");
    EXPECT_EQ(NotStoredLine(1, {L"a b.txt"}), L"Не загружено файлов: 1 (\"a b.txt\")");
    std::vector<std::wstring> many;
    for (int i = 1; i <= 13; ++i)
        many.push_back(std::to_wstring(i) + L".txt");
    EXPECT_EQ(NotStoredLine(13, many), L"Не загружено файлов: 13 (\"1.txt\", \"2.txt\", \"3.txt\", \"4.txt\", "
                                       L"\"5.txt\", \"6.txt\", \"7.txt\", \"8.txt\", \"9.txt\", \"10.txt\" и ещё 3)");
}

TEST(UploadWorker, WrongPasswordEndsWithTheServersAnswer)
{
    fixture::TUploadSite site("upload-password", {{L"A", L"img", L"*"}});
    site.Server->Password = L"not the password";
    const Strings files = {site.File(L"a.jpg")};
    TRemoteClient client;
    TMainThreadReports reports;
    RunUpload(site.Server, files, client, reports);
    EXPECT_EQ(reports.States, (Strings{L"Подключение к хосту"}));
    EXPECT_TRUE(reports.Files.empty());
    EXPECT_TRUE(fs::is_empty(site.Remote / "img"));
    ASSERT_TRUE(reports.Summary);
    EXPECT_TRUE(reports.Summary->Failed);
    EXPECT_EQ(reports.Summary->Balloon.rfind(L"Не удалось подключиться к серверу \"Тестовый сайт\": 530 ", 0), 0u)
        << ::testing::PrintToString(reports.Summary->Balloon);
    EXPECT_EQ(reports.Summary->LogLines.back(), L"Не загружено файлов: 1 (\"a.jpg\")");
}

// Servers that fail a transfer in the ways real ones do: each failure names the file, the server
// and the reason, and the files after it are counted as not uploaded.
TEST(UploadWorker, AFailedTransferIsReportedWithTheFileAndTheReason)
{
    const struct {
        const wchar_t* Fault;
        const wchar_t* Reason;  // how the reason begins; empty: any text but a reply of the server
        const wchar_t* NotStored;
    } cases[] = {{L"nostor", L"553 Could not create file.", L"Не загружено файлов: 2 (\"a.bin\", \"b.bin\")"},
                 {L"nodata", L"", L"Не загружено файлов: 2 (\"a.bin\", \"b.bin\")"},
                 // Lost in the middle of the large file on every try: the small one goes meanwhile.
                 {L"dropmid", L"", L"Не загружено файлов: 1 (\"a.bin\")"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::wstring(c.Fault)));
        fixture::TUploadSite site(std::string("upload-fault-") + WideToUtf8(c.Fault), {{L"Всё", L"!all", L"*"}});
        site.Server->Host = fixture::kScriptedHost;
        site.Server->Username = c.Fault;
        const Strings files = {site.File(L"a.bin", 1 << 20, 11), site.File(L"b.bin", 100, 12)};
        TRemoteClient client;
        TMainThreadReports reports;
        RunUpload(site.Server, files, client, reports);
        ASSERT_TRUE(reports.Summary);
        EXPECT_TRUE(reports.Summary->Failed);
        const std::wstring head = L"Не удалось загрузить файл \"a.bin\" на сервер \"Тестовый сайт\": ";
        const std::wstring& line = reports.Summary->Balloon;
        ASSERT_EQ(line.rfind(head, 0), 0u) << ::testing::PrintToString(line);
        const std::wstring reason = line.substr(head.size());
        if (*c.Reason != L'\0')
            EXPECT_EQ(reason, c.Reason);
        else
            EXPECT_GT(reason.size(), 5u) << "the reason is missing";
        const Strings& lines = reports.Summary->LogLines;
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.NotStored), lines.end()) << ::testing::PrintToString(lines);
        EXPECT_FALSE(client.Connected());
    }
}

// The temporary files of an upload's folder.
std::vector<std::string> TemporaryFiles(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (IsTemporaryName(entry.path().filename().string()))
            names.push_back(entry.path().filename().string());
    }
    return names;
}

// A connection lost in the middle of a file costs a retry, not the upload: the file goes again
// over a connection opened anew, after a pause, and the published one stays whole and old until
// the new one is complete. Lost on every try, the file fails after the last one, the published
// file is still the old one, and no temporary file is left on the server.
TEST(UploadWorker, ALostConnectionIsOpenedAgainAndTheFileSentAgain)
{
    const std::vector<char> published = fixture::RandomBytes(70000, 41);
    const struct {
        bool DiesOnce;
        int Retries;
        bool Failed;
    } cases[] = {{true, 1, false}, {false, 2, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.DiesOnce);
        fixture::TUploadSite site("upload-retry", {{L"Всё", L"all", L"*"}}, fixture::kKiller);
        if (c.DiesOnce)
            site.Server->Username = std::wstring(fixture::kKiller.Username) + L"." + fixture::OnceName("once", "retry");
        fixture::WriteFile(site.Remote / "all" / "page.html", published);
        const Strings files = {site.File(L"page.html", 3 << 20, 42)};  // the server dies at 1 MiB
        TRemoteClient client;
        TMainThreadReports reports;
        RunUpload(site.Server, files, client, reports);
        ASSERT_TRUE(reports.Summary);
        EXPECT_EQ(reports.Summary->Failed, c.Failed) << ::testing::PrintToString(reports.Summary->LogLines);
        EXPECT_EQ(fixture::ReadFile(site.Remote / "all" / "page.html"),
                  c.Failed ? published : fixture::RandomBytes(3 << 20, 42));
        EXPECT_EQ(TemporaryFiles(site.Remote / "all"), std::vector<std::string>{});
        const Strings& lines = reports.Summary->LogLines;
        const auto retries = std::count_if(lines.begin(), lines.end(), [](const std::wstring& line) {
            return line.rfind(L"Соединение с сервером \"Тестовый сайт\" разорвано при загрузке файла \"page.html\"", 0) == 0;
        });
        EXPECT_EQ(retries, c.Retries) << ::testing::PrintToString(lines);
        EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                               [](const std::wstring& line) { return line.find(L": попытка 2 из 3 через 1 с") != std::wstring::npos; }),
                  lines.end())
            << ::testing::PrintToString(lines);
    }
}

TEST(UploadWorker, SecondUploadIsRefusedWhileOneRuns)
{
    fixture::TUploadSite site("upload-second", {{L"A", L"img", L"*"}});
    const Strings files = {site.File(L"one.bin", 4 << 20, 6), site.File(L"two.bin", 4 << 20, 7)};
    const Strings intruder = {site.File(L"intruder.bin")};
    TRemoteClient client;
    TMainThreadReports reports;
    int refusals = 0;
    RunUpload(site.Server, files, client, reports, [&] {
        TMainThreadReports other;
        if (!StartUpload(site.Server, intruder, client, other))
            ++refusals;
    });
    EXPECT_GT(refusals, 2);
    EXPECT_EQ(reports.Files, (Strings{L"[1/2] one.bin", L"[2/2] two.bin"}));
    EXPECT_EQ(fixture::ReadFile(site.Remote / "img" / "two.bin"), fixture::RandomBytes(4 << 20, 7));
    EXPECT_FALSE(fs::exists(site.Remote / "img" / "intruder.bin"));
}

TEST(UploadWorker, ExistingRemoteFileIsReplaced)
{
    fixture::TUploadSite site("upload-replace", {{L"A", L"img", L"*"}});
    fixture::WriteFile(site.Remote / "img" / "page.html", fixture::RandomBytes(5000, 8));
    const Strings files = {site.File(L"page.html", 300, 9)};
    TRemoteClient client;
    TMainThreadReports reports;
    RunUpload(site.Server, files, client, reports);
    EXPECT_EQ(fixture::ReadFile(site.Remote / "img" / "page.html"), fixture::RandomBytes(300, 9));
}

TEST(UploadWorker, NoServerOrNoFilesEndsAtOnceAndTheNextUploadRuns)
{
    fixture::TUploadSite site("upload-nothing", {{L"A", L"img", L"*"}});
    const Strings files = {site.File(L"a.jpg")};
    TRemoteClient client;
    for (const auto& [server, list] : {std::pair<PServerRec, Strings>{nullptr, files}, {site.Server, Strings{}}}) {
        TMainThreadReports reports;
        RunUpload(server, list, client, reports);
        EXPECT_TRUE(reports.States.empty());
        EXPECT_TRUE(reports.Warnings.empty());
        if (list.empty()) {
            EXPECT_FALSE(reports.Summary) << "nothing was asked: nothing to tell";
        } else {
            ASSERT_TRUE(reports.Summary) << "files for a server that is gone are not dropped in silence";
            EXPECT_TRUE(reports.Summary->Failed);
            EXPECT_EQ(reports.Summary->LogLines.back(), L"Не загружено файлов: 1 (\"a.jpg\")");
        }
    }
    TMainThreadReports reports;
    RunUpload(site.Server, files, client, reports);
    EXPECT_TRUE(fs::exists(site.Remote / "img" / "a.jpg"));
}

} // namespace
