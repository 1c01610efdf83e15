// Files fetched over several connections at once by the tree's download: every file comes whole,
// also from servers that take two connections per client.
#include "operations/Downloads.h"
#include "remote/ConnectionLimits.h"
#include "remote/SessionScheduler.h"
#include "platform/Text.h"
#include "tests/support/FtpTestHelpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace {

class ParallelDownload : public ::testing::TestWithParam<std::pair<fixture::TServer, std::string>> {};

std::string FileName(std::size_t index)
{
    return std::string("f").append(std::to_string(index)).append(".bin");
}

std::string Joined(const std::vector<std::wstring>& lines)
{
    std::string text;
    for (const std::wstring& line : lines)
        text += WideToUtf8(line) + "\n";
    return text;
}

std::string ServerName(const ::testing::TestParamInfo<ParallelDownload::ParamType>& info)
{
    // Picked by position, so the order has to match the values given to INSTANTIATE_TEST_SUITE_P
    // below.
    const char* names[] = {"pyftpdlib", "vsftpd", "pureftpd"};
    return names[info.index];
}

// The tree's download itself: every file comes whole into the folder (a file of the same name
// there is replaced), each is told once, and of two names that Windows takes for one the second is
// refused with the reason, the first one's file left as it came.
TEST_P(ParallelDownload, EveryFileComesWholeAndRefusedConnectionsLeaveTheWorkToTheOthers)
{
    const auto& [server, ftpHome] = GetParam();
    const fixture::TLimitedServers limited;
    const std::string name = fixture::Unique("parallel-download");
    const auto disk = fixture::FreshFolder(fixture::Home(server), name);
    const auto local = fixture::FreshFolder(fixture::Root(), name + "-local");
    constexpr int kFiles = 10;
    std::vector<TDownloadFile> files;
    for (int i = 0; i < kFiles; ++i) {
        fixture::WriteFile(disk / FileName(i), fixture::RandomBytes(30000 + i, 500 + i));
        files.push_back({Utf8ToWide(FileName(i)), std::string(ftpHome).append(name).append("/").append(FileName(i)),
                         Utf8ToWide(FileName(i))});
    }
    fixture::WriteFile(local / FileName(3), fixture::RandomBytes(10, 1));  // the user's older copy
    files.push_back({L"F1.BIN", std::string(ftpHome).append(name).append("/").append(FileName(2)), L"F1.BIN"});
    TRemoteClient clients[4];
    std::vector<TRemoteClient*> pointers;
    for (TRemoteClient& client : clients) {
        fixture::Configure(client, server);
        pointers.push_back(&client);
    }
    clients[0].Connect();
    std::vector<std::wstring> log;
    DownloadFiles(pointers, files, fixture::Wide(local) + L"/", [&](const std::wstring& line) { log.push_back(line); });

    for (int i = 0; i < kFiles; ++i) {
        EXPECT_EQ(fixture::ReadFile(local / FileName(i)), fixture::RandomBytes(30000 + i, 500 + i)) << i;
        EXPECT_EQ(std::count(log.begin(), log.end(), L"Получение файла " + Utf8ToWide(FileName(i))), 1) << i;
    }
    const std::vector<std::wstring> refusal = {L"Не удалось скачать файл F1.BIN",
                                               L"Причина: в Windows это то же имя, что у файла \"f1.bin\" этой же загрузки"};
    EXPECT_NE(std::search(log.begin(), log.end(), refusal.begin(), refusal.end()), log.end()) << Joined(log);
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::wstring& line) { return line.find(L"Не удалось") == 0; }), 1)
        << Joined(log);
    std::size_t inFolder = 0;
    for (const auto& entry : std::filesystem::directory_iterator(local))
        inFolder += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(inFolder, static_cast<std::size_t>(kFiles)) << "no temporary file is left";
    if (std::string(server.Home) != "alice") {
        EXPECT_LE(ConnectionsAllowed(ConnectionTarget(clients[0]), 8), 2);
    }
}

// A server that hangs up one connection at its sixth file: that file goes to another connection
// (or, with one connection, to the first one opened anew), the lost one takes no more, and every
// file comes whole; nothing fails.
TEST(SessionScheduler, ALostConnectionGivesItsItemToAnotherOnce)
{
    for (const int connections : {4, 1}) {
        SCOPED_TRACE(connections);
        TRemoteClient clients[4];
        std::vector<TRemoteClient*> pointers;
        const std::wstring user = fixture::DropOnceUser("scheduler");
        for (TRemoteClient& client : clients) {
            client.Host = fixture::kScriptedHost;
            client.Username = user;
            client.Password = L"x";
            pointers.push_back(&client);
        }
        clients[0].Connect();
        constexpr std::size_t kFiles = 40;
        std::vector<std::string> received(kFiles);
        std::vector<std::size_t> givenBack, failed;
        TSessionScheduler scheduler(pointers, connections);
        for (std::size_t i = 0; i < kFiles; ++i)
            scheduler.Add(i);
        TSessionScheduler::TSchedule schedule;
        schedule.Work = [&](TSessionScheduler::TLane& lane, TSessionScheduler::TItem item) {
            char name[16];
            std::snprintf(name, sizeof name, "f%02zu.txt", item.Id);
            std::ostringstream out;
            lane.Client.GetRaw(name, out);
            received[item.Id] = out.str();
        };
        schedule.Failed = [&](TSessionScheduler::TItem item, const std::exception&) { failed.push_back(item.Id); };
        schedule.GivenBack = [&](TSessionScheduler::TItem item, const std::exception&) { givenBack.push_back(item.Id); };
        scheduler.Run(schedule);

        EXPECT_TRUE(failed.empty()) << ::testing::PrintToString(failed);
        EXPECT_EQ(givenBack.size(), 1u);
        for (std::size_t i = 0; i < kFiles; ++i) {
            char number[8];
            std::snprintf(number, sizeof number, "%02zu", i);
            std::string expected;
            for (int k = 0; k < 100; ++k)
                expected += "file " + std::string(number) + "\n";
            EXPECT_EQ(received[i], expected) << i;
        }
    }
}

// One session lists and fetches in a row, as the tree's refresh and download do: its first
// transfer finds out how the server takes a command sent with a transfer's, the ones after it go
// by that (vsftpd gets the next data port with the command), and every listing and every file,
// a large one among them, is what the disk holds.
TEST(SessionSeries, ListingsAndFilesInARowAreTheDisks)
{
    const fixture::TServer servers[] = {fixture::kMain, fixture::kPlainList, fixture::kVsftpd,
                                        fixture::kProftpd, fixture::kProftpdList, fixture::kPureFtpd};
    const auto small = fixture::RandomBytes(1000, 7);
    const auto large = fixture::RandomBytes(6u << 20, 8);
    for (const fixture::TServer& server : servers) {
        SCOPED_TRACE(WideToUtf8(server.Host));
        const std::string name = fixture::Unique("series");
        const auto disk = fixture::FreshFolder(fixture::Home(server), name);
        fixture::WriteFile(disk / "small.txt", small);
        fixture::WriteFile(disk / "large.bin", large);
        TRemoteClient client;
        fixture::Configure(client, server);
        client.Connect();
        client.ChangeDir(Utf8ToWide("/" + name));
        for (int round = 0; round < 2; ++round) {
            client.List();
            std::vector<std::string> names;
            for (const auto& item : client.DirectoryListing())
                names.push_back(item.RawName);
            std::sort(names.begin(), names.end());
            EXPECT_EQ(names, (std::vector<std::string>{"large.bin", "small.txt"})) << round;
            for (const auto& [file, bytes] : {std::pair{L"small.txt", &small}, std::pair{L"large.bin", &large}}) {
                std::ostringstream fetched;
                client.Get(file, fetched);
                EXPECT_TRUE(fetched.str() == std::string(bytes->begin(), bytes->end())) << WideToUtf8(file) << " " << round;
            }
        }
        EXPECT_TRUE(client.Connected());
        client.Disconnect();
    }
}

// Each server comes with the FTP path that leads to its home folder, ending in a slash because the
// test appends the folder name directly.
INSTANTIATE_TEST_SUITE_P(Servers, ParallelDownload,
                         ::testing::Values(std::make_pair(fixture::kMain, std::string("/")),
                                           std::make_pair(fixture::kVsftpdLimited, std::string("/pub/")),
                                           std::make_pair(fixture::kPureFtpdLimited, std::string("/"))),
                         ServerName);

} // namespace
