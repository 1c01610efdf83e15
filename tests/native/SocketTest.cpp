// The socket layer's waits, against the fixture's scripted server (tests/ftpd/faulty.py).
#include "platform/Socket.h"
#include "platform/Text.h"
#include "tests/support/FtpFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

TSocket ConnectToScripted() { return TSocket::Connect(WideToUtf8(fixture::kScriptedHost), 21, 5000); }

// Reads until a whole line has come, waiting at most `timeoutMs` for each piece.
std::string ReadLine(TSocket& socket, int timeoutMs)
{
    std::string line;
    char buffer[512];
    while (line.find("\r\n") == std::string::npos) {
        const std::size_t got = socket.Receive(buffer, sizeof buffer, timeoutMs);
        if (got == 0)
            break;
        line.append(buffer, got);
    }
    return line;
}

} // namespace

// An answer that arrives while a large send waits for room is not lost to that wait: once the send
// is over, the wait for it ends at once. (The server answers, then reads nothing for a second.)
TEST(Socket, AnAnswerThatCameWhileASendWaitedIsReadAfterwards)
{
    TSocket socket = ConnectToScripted();
    EXPECT_EQ(ReadLine(socket, 5000).substr(0, 4), "220 ");
    const std::string user = "USER deaf\r\n";
    socket.SendAll(user.data(), user.size(), 5000);
    // Far more than the two sides' buffers hold, so that the send waits until the server reads.
    const std::vector<char> bulk(48u << 20, 'x');
    socket.SendAll(bulk.data(), bulk.size(), 20000);
    ASSERT_NO_THROW(socket.WaitReadable(1000)) << "the answer that came during the send was lost";
    char buffer[256];
    const std::optional<std::size_t> got = socket.ReceiveWaiting(buffer, sizeof buffer);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(std::string(buffer, *got).substr(0, 4), "331 ");
}

// A wait for data ends when its time is up, and when another thread aborts the socket.
TEST(Socket, AWaitEndsAtItsTimeOutOrWhenAborted)
{
    TSocket socket = ConnectToScripted();
    EXPECT_EQ(ReadLine(socket, 5000).substr(0, 4), "220 ");
    EXPECT_THROW(socket.WaitReadable(300), ESocketTimeout);
    std::thread aborter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        socket.Abort();
    });
    char buffer[64];
    bool ended = false;
    try {
        ended = socket.Receive(buffer, sizeof buffer, 10000) == 0;
    } catch (const ESocketTimeout&) {
        ended = false;
    } catch (const ESocketError&) {
        ended = true;
    }
    aborter.join();
    EXPECT_TRUE(ended) << "the read ends without data, long before its time-out";
}

// A host's addresses are tried in turn, in their order: the first that answers is connected to,
// one that refuses is passed over at once, and an IPv6 literal is read with or without brackets.
TEST(Socket, ConnectsToTheFirstOfTheAddressesThatAnswers)
{
    std::vector<TNetAddress> addresses = TNetAddress::Resolve("[::1]");
    ASSERT_EQ(addresses.size(), 1u);
    EXPECT_TRUE(addresses.front().IsIpv6());
    EXPECT_EQ(addresses.front().Text(), "[::1]");
    EXPECT_EQ(TNetAddress::Resolve("::1").front().Text(), "[::1]");
    const std::vector<TNetAddress> scripted = TNetAddress::Resolve(WideToUtf8(fixture::kScriptedHost));
    addresses.insert(addresses.end(), scripted.begin(), scripted.end());
    TSocket socket = TSocket::Connect(addresses, 21, 5000);
    // [::1]:21 is the fixture's IPv6 FTP server: with it first, it answers.
    EXPECT_TRUE(socket.PeerAddress().IsIpv6());
    std::reverse(addresses.begin(), addresses.end());
    TSocket second = TSocket::Connect(addresses, 21, 5000);
    EXPECT_EQ(second.PeerAddress().Text(), WideToUtf8(fixture::kScriptedHost));
    const std::vector<TNetAddress> nobodyFirst = {TNetAddress::Resolve(WideToUtf8(fixture::kNobodyHost)).front(),
                                                  scripted.front()};
    TSocket third = TSocket::Connect(nobodyFirst, 21, 5000);
    EXPECT_EQ(third.PeerAddress().Text(), WideToUtf8(fixture::kScriptedHost)) << "the refused address was not passed over";
    EXPECT_THROW(TSocket::Connect(std::vector<TNetAddress>{nobodyFirst.front()}, 21, 5000), ESocketError);
}
