// FTP over TLS (OpenSSL inside the program) against the fixture's TLS servers: transfers with
// each, certificates that fail the check, data connections that end or show another certificate
// than they should, and servers that never make the connection secure.
#include "tests/support/FtpsFixture.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

namespace {

using namespace fixture_tls;
using fixture::Configure;
using fixture::ErrorOf;

// The two kinds of FTP over TLS never meet in the clear: an implicit client at an explicit server
// fails in the handshake, an explicit client (what a program that does not know implicit TLS
// makes of such a server) at an implicit one waits for a greeting that never comes. Neither logs in.
// A server addressed by its IPv6 literal (as typed, with or without brackets) is checked against
// the addresses its certificate names, and no name goes in the handshake's SNI: a certificate that
// names ::1 passes without a question.
TEST_F(FtpsTest, AnIpv6LiteralIsCheckedAgainstTheCertificatesAddresses)
{
    for (const wchar_t* host : {L"::1", L"[::1]"}) {
        SCOPED_TRACE(WideToUtf8(host));
        TRemoteClient client;
        client.Host = host;
        client.Port = 2123;
        client.Username = L"alice";
        client.Password = L"wonderland";
        client.Protocol = TProtocol::FtpTls;
        client.OnCertificateProblem = [this](const TCertificateProblem& problem) {
            Problems.push_back(problem);
            return false;
        };
        client.Connect();
        client.List();
        EXPECT_TRUE(client.Connected());
        EXPECT_TRUE(Problems.empty()) << Problems.front().Reason;
    }
}

TEST_F(FtpsTest, ExplicitAndImplicitTlsNeverFallBackToTheClear)
{
    const struct {
        const fixture::TServer* Server;
        TProtocol Protocol;
        std::uint16_t Port;
    } cases[] = {{&kTlsVsftpd, TProtocol::FtpImplicitTls, 21}, {&kTlsImplicit, TProtocol::FtpTls, 990}};
    for (const auto& c : cases) {
        SCOPED_TRACE(WideToUtf8(c.Server->Host));
        TRemoteClient client;
        ConfigureTls(client, *c.Server, true);
        client.Protocol = c.Protocol;
        client.Port = c.Port;
        client.ReadTimeoutMs = 2000;
        EXPECT_FALSE(ErrorOf([&] { client.Connect(); }).empty());
        EXPECT_FALSE(client.Connected());
    }
}

TEST_F(FtpsTest, CertificatesThatFailTheCheckAreAskedAboutAndOnlyAcceptedWhenTheAnswerIsYes)
{
    const struct {
        const fixture::TServer* Server;
        const char* Certificate;
        const char* Reason;
    } cases[] = {
        {&kSelfSigned, "selfsigned", "самоподписанный"},
        {&kUnknownCa, "unknownca", "неизвестным центром сертификации"},
        {&kWrongName, "wrongname", "сертификат выдан не для «127.0.0.19»"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Certificate);
        Problems.clear();
        TRemoteClient refusing;
        ConfigureTls(refusing, *c.Server, false);
        const std::string error = ErrorOf([&] { refusing.Connect(); });
        EXPECT_NE(error.find("отклонён"), std::string::npos) << error;
        EXPECT_NE(error.find(c.Reason), std::string::npos) << error;
        EXPECT_FALSE(refusing.Connected());
        ASSERT_EQ(Problems.size(), 1u);
        EXPECT_EQ(Problems[0].Host, WideToUtf8(c.Server->Host));
        EXPECT_NE(Problems[0].Reason.find(c.Reason), std::string::npos) << Problems[0].Reason;
        EXPECT_EQ(Problems[0].Fingerprint, FingerprintOf(c.Certificate));
        EXPECT_EQ(Problems[0].Subject, c.Certificate);
        EXPECT_FALSE(Problems[0].ValidUntil.empty());

        // Accepted: the session works, and its data connections, which show the same
        // certificate, are not asked about again.
        Problems.clear();
        TRemoteClient accepting;
        ConfigureTls(accepting, *c.Server, true);
        accepting.Connect();
        accepting.ChangeDir(L"/fixed");
        accepting.List();
        std::ostringstream readme;
        accepting.Get(L"readme.txt", readme);
        EXPECT_EQ(readme.str(), "fixture\n");
        accepting.Disconnect();
        EXPECT_EQ(Problems.size(), 1u);
    }
}

// A data connection that ends without close_notify may have been cut by anybody on the way: the
// download is not whole, even though the server's reply says the transfer went well.
TEST_F(FtpsTest, ADownloadWithoutCloseNotifyIsNotWhole)
{
    const std::string folder = fixture::Unique("ftps-rude");
    const fs::path remote = fixture::FreshFolder(fixture::Home(kTlsRude), folder);
    fixture::WriteFile(remote / "cut.txt", {'c', 'u', 't'});
    TRemoteClient client;
    ConfigureTls(client, kTlsRude);
    client.Connect();
    client.ChangeDir(Utf8ToWide("/" + folder));
    std::ostringstream received;
    const std::string error = ErrorOf([&] { client.Get(L"cut.txt", received); });
    EXPECT_NE(error.find("не завершил защищённую передачу"), std::string::npos) << error;
}

// The control connection's certificate passes; its data connections show another one, which the
// user was never asked about: no transfer goes through it, and the user is not asked either.
TEST_F(FtpsTest, ADataConnectionWithAnotherCertificateIsRefused)
{
    TRemoteClient client;
    ConfigureTls(client, kTlsSwapped, true);
    client.Connect();
    const std::string error = ErrorOf([&] { client.List(); });
    EXPECT_NE(error.find("Не удалось защитить канал данных"), std::string::npos) << error;
    EXPECT_NE(error.find("отклонён"), std::string::npos) << error;
    EXPECT_TRUE(Problems.empty()) << "the data connection's certificate is judged against the control connection's only";
}

// A server that refuses the transfer on the control connection while the data connection's
// handshake waits, and never answers that handshake: its refusal ends the wait at once (not the
// read time-out, 30 s here), in the server's words, and the session goes on.
TEST_F(FtpsTest, ARefusalOnTheControlConnectionEndsTheDataHandshakesWait)
{
    TRemoteClient client;
    ConfigureTls(client, kTlsStalled);
    client.ReadTimeoutMs = 30000;
    client.Connect();
    for (const bool listing : {true, false}) {
        SCOPED_TRACE(listing ? "a listing" : "a download");
        const auto start = std::chrono::steady_clock::now();
        std::ostringstream received;
        const std::string error = ErrorOf([&] { listing ? client.List() : (void)client.Get(L"fixed/readme.txt", received); });
        EXPECT_NE(error.find("425 Unable to build data connection"), std::string::npos) << error;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "waited for the handshake";
    }
    EXPECT_TRUE(client.Connected());
    client.ChangeDir(L"/fixed");  // still in step
}

// A server of the test's own on a loopback address: greets, answers AUTH as told, keeps
// everything the client sends.
class TFakeServer {
public:
    TFakeServer(const char* address, std::string authAnswer) : answer_(std::move(authAnswer))
    {
#ifdef _WIN32
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
#endif
        listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        int on = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(21);
        inet_pton(AF_INET, address, &at.sin_addr);
        if (bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(listener_, 1) != 0)
            throw std::runtime_error("the fake server cannot listen");
        thread_ = std::thread([this] { Serve(); });
    }
    ~TFakeServer()
    {
        CloseSocket(listener_);
        thread_.join();
    }
    // Everything received, once the client has closed.
    std::string Received()
    {
        thread_.join();
        thread_ = std::thread([] {});
        return received_;
    }

private:
#ifdef _WIN32
    using TRawSocket = SOCKET;
    static void CloseSocket(TRawSocket socket) { closesocket(socket); }
#else
    using TRawSocket = int;
    static void CloseSocket(TRawSocket socket)
    {
        shutdown(socket, SHUT_RDWR);  // wakes an accept() that waits
        close(socket);
    }
#endif

    void Serve()
    {
        const TRawSocket client = accept(listener_, nullptr, nullptr);
        if (client == static_cast<TRawSocket>(-1))
            return;
        const std::string greeting = "220 fake\r\n";
        send(client, greeting.data(), static_cast<int>(greeting.size()), 0);
#ifdef _WIN32
        DWORD timeout = 5000;
#else
        timeval timeout{5, 0};
#endif
        setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
        char buffer[4096];
        bool answered = false;
        for (;;) {
            const auto got = recv(client, buffer, sizeof buffer, 0);
            if (got <= 0)
                break;
            received_.append(buffer, static_cast<std::size_t>(got));
            if (!answered && received_.find("\r\n") != std::string::npos) {
                send(client, answer_.data(), static_cast<int>(answer_.size()), 0);
                answered = true;
            }
        }
        CloseSocket(client);
    }

    std::string answer_;
    TRawSocket listener_ = static_cast<TRawSocket>(-1);
    std::thread thread_;
    std::string received_;
};

TEST_F(FtpsTest, NoLoginIsSentWhenTheServerDoesNotMakeTheConnectionSecure)
{
    const struct {
        const char* Answer;
        const char* Error;
    } cases[] = {
        {"500 AUTH not understood\r\n", "не поддерживает FTP через TLS"},
        {"502 Command not implemented\r\n", "не поддерживает FTP через TLS"},
        // Agrees, then speaks plain FTP instead of TLS.
        {"234 Go ahead\r\n230 Logged in\r\n", "лишние данные"},
        {"234 Go ahead\r\n", "защищённого соединения"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Answer);
        std::string received;
        std::string error;
        {
            TFakeServer server("127.0.0.21", c.Answer);
            TRemoteClient client;
            ConfigureTls(client, kTlsMain, true);
            client.Host = L"127.0.0.21";
            client.ReadTimeoutMs = 3000;
            error = ErrorOf([&] { client.Connect(); });
            EXPECT_FALSE(client.Connected());
            received = server.Received();
        }
        EXPECT_NE(error.find(c.Error), std::string::npos) << error;
        EXPECT_EQ(received.rfind("AUTH TLS\r\n", 0), 0u) << received;
        EXPECT_EQ(received.find("USER"), std::string::npos) << received;
        EXPECT_EQ(received.find("wonderland"), std::string::npos) << received;
    }
}

TEST_F(FtpsTest, AServerThatDiesMidTransferFailsTheTransfer)
{
    const std::vector<char> bytes = fixture::RandomBytes(4u << 20, 11);
    const fs::path local = fixture::FreshFolder(fixture::Root(), fixture::Unique("ftps-killer")) / "large.bin";
    fixture::WriteFile(local, bytes);
    const std::string folder = fixture::Unique("ftps-killer");
    const fs::path remote = fixture::FreshFolder(fixture::Home(kTlsKiller), folder);
    fixture::WriteFile(remote / "large.bin", bytes);

    {
        TRemoteClient client;
        ConfigureTls(client, kTlsKiller);
        client.Connect();
        client.ChangeDir(Utf8ToWide("/" + folder));
        std::ostringstream got;
        EXPECT_FALSE(ErrorOf([&] { client.Get(L"large.bin", got); }).empty());
        EXPECT_LT(got.str().size(), bytes.size());
        EXPECT_FALSE(client.Connected());
    }
    {
        TRemoteClient client;
        ConfigureTls(client, kTlsKiller);
        client.Connect();
        client.ChangeDir(Utf8ToWide("/" + folder));
        fs::remove(remote / "large.bin");
        EXPECT_FALSE(ErrorOf([&] { client.Put(fixture::Wide(local)); }).empty());
        EXPECT_FALSE(client.Connected());
    }
    EXPECT_TRUE(Problems.empty());
}

} // namespace
