// Uploads over several connections at once: every file lands once, the bar runs over the whole
// job, servers that take fewer connections still get everything, and a lost connection is told.
#include "remote/ConnectionLimits.h"
#include "remote/SessionScheduler.h"
#include "platform/File.h"
#include "platform/Text.h"
#include "tests/support/MainThreadReports.h"
#include "tests/support/UploadFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

namespace fs = std::filesystem;

namespace {

using Strings = std::vector<std::wstring>;

// Four clients, as the upload window has them.
struct TClients {
    TRemoteClient Each[4];
    std::vector<TRemoteClient*> Pointers() { return {&Each[0], &Each[1], &Each[2], &Each[3]}; }
};

// Uploads `files` to the site over the four clients, serving the reports until the end.
void UploadOverFour(const fixture::TUploadSite& site, const Strings& files, TClients& clients,
                    TMainThreadReports& reports)
{
    ASSERT_TRUE(StartUpload(site.Server, files, clients.Pointers(), reports));
    reports.Serve();
    ASSERT_TRUE(reports.Summary);
}

// The bar's moves: 0 first, then rising to 100 by the whole job's bytes, at most once per percent.
void ExpectWholeJobProgress(const std::vector<int>& moves)
{
    SCOPED_TRACE(::testing::PrintToString(moves));
    ASSERT_GE(moves.size(), 2u);
    EXPECT_EQ(moves.front(), 0);
    EXPECT_EQ(moves.back(), 100);
    EXPECT_LE(moves.size(), 101u);
    for (size_t i = 1; i < moves.size(); ++i)
        EXPECT_GT(moves[i], moves[i - 1]);
}

TEST(ParallelUpload, TheBarShowsTheWholeJobsBytes)
{
    fixture::TUploadSite site("upload-progress", {{L"Всё", L"all", L"*"}});
    const Strings files = {site.File(L"big.bin", 6 << 20, 4), site.File(L"small.bin", 1000, 5)};
    TRemoteClient client;
    TMainThreadReports reports;
    ASSERT_TRUE(StartUpload(site.Server, files, client, reports));
    reports.Serve();
    ExpectWholeJobProgress(reports.Progress);
    EXPECT_LT(reports.Progress.size(), 100u + 2u) << "one bar for the job, not one per file";
}

// Several connections at once: every file lands byte for byte in its partition's folder, the tree
// hears of each once, the labels number every file, the bar runs once over the job; the first
// connection stays open for the next hand-over, the others close.
TEST(ParallelUpload, ParallelConnectionsStoreEveryFileOnce)
{
    fixture::TUploadSite site("upload-parallel", {{L"Картинки", L"img", L"jpg"}, {L"Тексты", L"docs/тексты", L"txt"},
                                                  {L"Прочее", L"misc", L"*"}});
    Strings files;
    std::set<std::wstring> expected;
    for (int i = 0; i < 24; ++i) {
        const wchar_t* ext[] = {L".jpg", L".txt", L".bin"};
        const std::wstring name = L"файл " + std::to_wstring(i) + ext[i % 3];
        files.push_back(site.File(name, i == 0 ? 3 << 20 : 1000 + i * 97, 100 + i));
        expected.insert(name);
    }
    site.Server->Username = fixture::TaggedUser(fixture::kMain, "parallel");
    const std::size_t before = fixture::LoginCount(fixture::kMain.Host, site.Server->Username);
    TClients clients;
    TMainThreadReports reports;
    UploadOverFour(site, files, clients, reports);
    ASSERT_TRUE(reports.Summary);
    EXPECT_FALSE(reports.Summary->Failed) << WideToUtf8(reports.Summary->Balloon);
    EXPECT_EQ(fixture::LoginCount(fixture::kMain.Host, site.Server->Username), before + 4) << "four connections at once";
    const fs::path folders[] = {site.Remote / "img", site.Remote / fixture::Path(L"docs/тексты"), site.Remote / "misc"};
    for (int i = 0; i < 24; ++i) {
        const fs::path file = folders[i % 3] / fixture::Path(ExtractFileName(files[i]));
        EXPECT_EQ(fixture::ReadFile(file), fixture::RandomBytes(i == 0 ? 3 << 20 : 1000 + i * 97, 100 + i))
            << WideToUtf8(files[i]);
    }
    std::multiset<std::wstring> stored;
    for (const auto& [server, part, name] : reports.Stored) {
        stored.insert(name);
        EXPECT_EQ(server->GetByExt(LowExt(name)), part) << WideToUtf8(name);
    }
    EXPECT_EQ(stored, std::multiset<std::wstring>(expected.begin(), expected.end()));
    std::set<std::wstring> numbers;
    for (const auto& label : reports.Files)
        numbers.insert(label.substr(0, label.find(L' ')));
    EXPECT_EQ(numbers.size(), 24u);
    EXPECT_EQ(numbers.count(L"[24/24]"), 1u);
    ExpectWholeJobProgress(reports.Progress);
    EXPECT_TRUE(clients.Each[0].Connected());
    for (int i = 1; i < 4; ++i)
        EXPECT_FALSE(clients.Each[i].Connected()) << i;
}

// Servers that take two connections per client: the further connections they refuse fail no
// file, and the server is asked for no more than it took.
class UploadToALimitedServer : public ::testing::TestWithParam<std::pair<fixture::TServer, std::wstring>> {};

TEST_P(UploadToALimitedServer, GetsEveryFileAndIsAskedForNoMoreConnections)
{
    const auto& [server, homePath] = GetParam();
    const fixture::TLimitedServers limited;
    fixture::TUploadSite site(std::string("upload-limited-") + server.Home, {{L"Всё", L"all", L"*"}}, server, homePath);
    Strings files;
    for (int i = 0; i < 12; ++i)
        files.push_back(site.File(L"ф" + std::to_wstring(i) + L".bin", 20000, 200 + i));
    TClients clients;
    TMainThreadReports reports;
    UploadOverFour(site, files, clients, reports);
    ASSERT_TRUE(reports.Summary);
    EXPECT_FALSE(reports.Summary->Failed) << WideToUtf8(reports.Summary->Balloon);
    EXPECT_EQ(reports.Stored.size(), 12u);
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(fixture::ReadFile(site.Remote / "all" / fixture::Path(L"ф" + std::to_wstring(i) + L".bin")),
                  fixture::RandomBytes(20000, 200 + i));
    EXPECT_LE(ConnectionsAllowed(ConnectionTarget(clients.Each[0]), 8), 2);
}

INSTANTIATE_TEST_SUITE_P(Servers, UploadToALimitedServer,
                         ::testing::Values(std::make_pair(fixture::kVsftpdLimited, std::wstring(L"/pub")),
                                           std::make_pair(fixture::kPureFtpdLimited, std::wstring())),
                         [](const auto& info) { return info.index == 0 ? std::string("vsftpd") : std::string("pureftpd"); });

// A server process that dies in the middle of one connection's file: the upload ends with that
// file named and the reason, the others finish what they began, the count of files that did not go
// is right, and every connection is closed.
TEST(ParallelUpload, AConnectionLostInTheMiddleOfAParallelUploadIsReported)
{
    fixture::TUploadSite site("upload-parallel-lost", {{L"Всё", L"all", L"*"}}, fixture::kKiller);
    Strings files = {site.File(L"big.bin", 3 << 20, 300)};
    for (int i = 0; i < 8; ++i)
        files.push_back(site.File(L"small" + std::to_wstring(i) + L".bin", 2000, 301 + i));
    TClients clients;
    TMainThreadReports reports;
    UploadOverFour(site, files, clients, reports);
    ASSERT_TRUE(reports.Summary);
    EXPECT_TRUE(reports.Summary->Failed);
    const std::wstring head = L"Не удалось загрузить файл \"big.bin\" на сервер \"Тестовый сайт\": ";
    EXPECT_EQ(reports.Summary->Balloon.rfind(head, 0), 0u) << WideToUtf8(reports.Summary->Balloon);
    EXPECT_GT(reports.Summary->Balloon.size(), head.size() + 5) << "the reason is missing";
    // The file was tried on connections opened anew before it failed, each try in the log.
    const Strings& lines = reports.Summary->LogLines;
    const std::wstring notStored = L"Не загружено файлов: " + std::to_wstring(9 - reports.Stored.size()) + L" (";
    const auto found = std::find_if(lines.begin(), lines.end(),
                                    [&](const std::wstring& line) { return line.rfind(notStored, 0) == 0; });
    ASSERT_NE(found, lines.end()) << ::testing::PrintToString(lines);
    EXPECT_NE(found->find(L"\"big.bin\""), std::wstring::npos) << WideToUtf8(*found);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::wstring& line) { return line.find(L"разорвано при загрузке файла \"big.bin\"") != std::wstring::npos; }),
              TSessionScheduler::kMaxRetries);
    for (const auto& [server, part, name] : reports.Stored) {
        EXPECT_NE(name, L"big.bin");
        const int seed = 301 + std::stoi(name.substr(5));
        EXPECT_EQ(fixture::ReadFile(site.Remote / "all" / fixture::Path(name)), fixture::RandomBytes(2000, seed));
    }
    for (const TRemoteClient& client : clients.Each)
        EXPECT_FALSE(client.Connected());
}

} // namespace

namespace {

// Once no work is left, connections still logging in are abandoned, not waited for: with logins
// of 3 s the upload ends right after the first connection has stored everything, and the next
// upload runs over the same clients. An abandoned connection is no refusal by the server.
TEST(ParallelUpload, AnUploadThatIsDoneDoesNotWaitForConnectionsStillOpening)
{
    fixture::TUploadSite site("upload-slow-login", {{L"Всё", L"!all", L"*"}});
    site.Server->Host = fixture::kScriptedHost;
    site.Server->Username = L"slowlogin";
    Strings files;
    for (int i = 0; i < 8; ++i)
        files.push_back(site.File(L"f" + std::to_wstring(i) + L".bin", 500, 700 + i));
    TClients clients;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        TMainThreadReports reports;
        const auto start = std::chrono::steady_clock::now();
        UploadOverFour(site, files, clients, reports);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_FALSE(reports.Summary->Failed) << ::testing::PrintToString(reports.Summary->LogLines);
        EXPECT_EQ(reports.Stored.size(), files.size());
        // One login (3 s) and the files; waiting for the other logins would take over 5 s more.
        EXPECT_LT(took, std::chrono::milliseconds(round == 0 ? 5500 : 2500)) << "waited for the further logins";
        EXPECT_EQ(ConnectionsAllowed(ConnectionTarget(clients.Each[0]), 4), 4) << "remembered as a refusal";
        for (const auto& client : clients.Each)
            EXPECT_FALSE(client.Aborted()) << "an abandoned client takes the next upload";
    }
}

} // namespace

namespace {

// A server that hangs up one of the four connections at its sixth file: the files that connection
// had are stored by the others, each once, and the upload succeeds.
TEST(ParallelUpload, ALostConnectionGivesItsFilesToTheOthers)
{
    fixture::TUploadSite site("upload-lost", {{L"Всё", L"!all", L"*"}});
    site.Server->Host = fixture::kScriptedHost;
    site.Server->Username = fixture::DropOnceUser("upload");
    Strings files;
    std::multiset<std::wstring> expected;
    for (int i = 0; i < 24; ++i) {
        files.push_back(site.File(L"f" + std::to_wstring(i) + L".bin", 3000, 900 + i));
        expected.insert(L"f" + std::to_wstring(i) + L".bin");
    }
    TClients clients;
    TMainThreadReports reports;
    UploadOverFour(site, files, clients, reports);
    EXPECT_FALSE(reports.Summary->Failed) << ::testing::PrintToString(reports.Summary->LogLines);
    std::multiset<std::wstring> stored;
    for (const auto& [server, part, name] : reports.Stored)
        stored.insert(name);
    EXPECT_EQ(stored, expected);
}

// Only the server's refusal of a further connection is remembered as its limit: a connection it
// refused is, a time-out, an abort or a certificate refused by us is not.
TEST(ConnectionLimits, OnlyTheServersRefusalIsRemembered)
{
    const struct {
        const char* Name;
        const wchar_t* Host;
        std::uint16_t Port;
        bool Tls;
        bool Abort;
        bool Remembered;
    } cases[] = {
        {"refused", L"127.0.0.2", 9, false, false, true},              // nobody listens there
        {"timed out", fixture::kSilentHost, 21, false, false, false},  // accepts, never greets
        {"aborted", fixture::kSilentHost, 21, false, true, false},
        {"certificate refused", L"127.0.0.17", 21, true, false, false},  // self-signed, judged "no"
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TRemoteClient first, further;
        for (TRemoteClient* client : {&first, &further}) {
            client->Host = c.Host;
            client->Port = c.Port;
            client->Username = Utf8ToWide(std::string("limits-") + c.Name);
            client->Password = L"wonderland";
            client->Protocol = c.Tls ? TProtocol::FtpTls : TProtocol::Ftp;
            client->ConnectTimeoutMs = 2000;
            client->ReadTimeoutMs = 1000;
            client->OnCertificateProblem = [](const TCertificateProblem&) { return false; };
        }
        {
            TConnectionTally tally(first);
            std::thread aborter;
            if (c.Abort)
                aborter = std::thread([&] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                    further.Abort();
                });
            EXPECT_FALSE(tally.OpenFurther(further));
            if (aborter.joinable())
                aborter.join();
        }
        EXPECT_EQ(ConnectionsAllowed(ConnectionTarget(first), 4), c.Remembered ? 1 : 4);
    }
}

} // namespace
