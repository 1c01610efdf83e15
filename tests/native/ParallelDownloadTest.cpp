// Files fetched over several connections at once, as the tree's download spreads them: every
// file comes whole, also from servers that take two connections per client.
#include "remote/ConnectionLimits.h"
#include "main/ParallelTransfers.h"
#include "platform/Text.h"
#include "tests/support/FtpTestHelpers.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

class ParallelDownload : public ::testing::TestWithParam<std::pair<fixture::TServer, std::string>> {};

std::string FileName(std::size_t index)
{
    return std::string("f").append(std::to_string(index)).append(".bin");
}

std::string ServerName(const ::testing::TestParamInfo<ParallelDownload::ParamType>& info)
{
    const char* names[] = {"pyftpdlib", "vsftpd", "pureftpd"};
    return names[info.index];
}

TEST_P(ParallelDownload, EveryFileComesWholeAndRefusedConnectionsLeaveTheWorkToTheOthers)
{
    const auto& [server, ftpHome] = GetParam();
    const fixture::TLimitedServers limited;
    const std::string name = fixture::Unique("parallel-download");
    const auto disk = fixture::FreshFolder(fixture::Home(server), name);
    constexpr int kFiles = 10;
    for (int i = 0; i < kFiles; ++i)
        fixture::WriteFile(disk / FileName(i), fixture::RandomBytes(30000 + i, 500 + i));
    TFtpClient clients[4];
    std::vector<TFtpClient*> pointers;
    for (TFtpClient& client : clients) {
        fixture::Configure(client, server);
        pointers.push_back(&client);
    }
    clients[0].Connect();
    std::vector<std::string> received(kFiles);
    std::vector<std::wstring> said;
    RunOverConnections(
        pointers, kFiles,
        [&](TFtpClient& client, std::size_t index, bool, const TSay& say) {
            std::ostringstream out;
            client.GetRaw(std::string(ftpHome).append(name).append("/").append(FileName(index)), out);
            received[index] = out.str();
            say(L"f" + std::to_wstring(index));
            return false;
        },
        [&](const std::wstring& line) { said.push_back(line); });

    for (int i = 0; i < kFiles; ++i) {
        const auto expected = fixture::RandomBytes(30000 + i, 500 + i);
        EXPECT_EQ(received[i], std::string(expected.begin(), expected.end())) << i;
    }
    EXPECT_EQ(said.size(), static_cast<std::size_t>(kFiles)) << "every line reaches the calling thread";
    if (std::string(server.Home) != "alice") {
        EXPECT_LE(ConnectionsAllowed(ConnectionTarget(clients[0]), 8), 2);
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, ParallelDownload,
                         ::testing::Values(std::make_pair(fixture::kMain, std::string("/")),
                                           std::make_pair(fixture::kVsftpdLimited, std::string("/pub/")),
                                           std::make_pair(fixture::kPureFtpdLimited, std::string("/"))),
                         ServerName);

} // namespace
