// FTP over TLS (OpenSSL inside the program) against the fixture's TLS servers (pyftpdlib and vsftpd),
// whose certificates come from a test CA that this suite trusts in the prefix's user Root store,
// from a CA nobody trusts, for another name, or from nobody at all.
#include "remote/RemoteClient.h"
#include "platform/Text.h"
#include "settings/CertificateTrust.h"
#include "tests/support/FtpTestHelpers.h"
#include "tests/support/MessageBoxes.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

using fixture::Configure;
using fixture::ErrorOf;

const fixture::TServer kTlsMain{L"127.0.0.15", L"alice", L"wonderland", "alice"};
const fixture::TServer kTlsVsftpd{L"127.0.0.16", L"anonymous", L"test@example.org", "vsftpd-tls"};
const fixture::TServer kSelfSigned{L"127.0.0.17", L"alice", L"wonderland", "alice"};
const fixture::TServer kUnknownCa{L"127.0.0.18", L"alice", L"wonderland", "alice"};
const fixture::TServer kWrongName{L"127.0.0.19", L"alice", L"wonderland", "alice"};
const fixture::TServer kTlsKiller{L"127.0.0.20", L"victim", L"victim", "victim"};
const fixture::TServer kTlsRude{L"127.0.0.22", L"alice", L"wonderland", "alice"};
const fixture::TServer kTlsSwapped{L"127.0.0.27", L"alice", L"wonderland", "alice"};
const fixture::TServer kTlsStalled{L"127.0.0.28", L"alice", L"wonderland", "alice"};
const fixture::TServer kTlsProftpd{L"127.0.0.24", L"alice", L"wonderland", "proftpd-tls"};
const fixture::TServer kTlsPureFtpd{L"127.0.0.26", L"alice", L"wonderland", "pure-ftpd-tls"};
// Implicit FTP over TLS: TLS from the first byte, on port 990.
const fixture::TServer kTlsImplicit{L"127.0.0.34", L"anonymous", L"test@example.org", "vsftpd-implicit"};

std::string ReadText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The fingerprint of a fixture certificate, as openssl computed it.
std::string FingerprintOf(const char* certificate)
{
    return ReadText(fixture::Root() / "tls" / (std::string(certificate) + ".fingerprint"));
}

// Remote folders: vsftpd's anonymous user writes below "pub".
bool IsVsftpd(const fixture::TServer& server) { return std::string(server.Home).rfind("vsftpd", 0) == 0; }
std::wstring RemoteDir(const fixture::TServer& server, const std::string& folder)
{
    return Utf8ToWide((IsVsftpd(server) ? "/pub/" : "/") + folder);
}
fs::path RemoteDisk(const fixture::TServer& server)
{
    return IsVsftpd(server) ? fixture::Home(server) / "pub" : fixture::Home(server);
}

// The fixture's test CA in the current user's Root store while the suite runs. Removing it
// through the API leaves it in place under Wine; its registry key goes instead.
class TTrustedTestCa {
public:
    TTrustedTestCa()
    {
        const std::string der = ReadText(fixture::Root() / "tls" / "ca.der");
        HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
        if (store == nullptr)
            throw std::runtime_error("no Root store");
        PCCERT_CONTEXT added = nullptr;
        const BOOL ok = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING,
                                                         reinterpret_cast<const BYTE*>(der.data()),
                                                         static_cast<DWORD>(der.size()),
                                                         CERT_STORE_ADD_REPLACE_EXISTING, &added);
        BYTE sha1[20] = {};
        DWORD size = sizeof sha1;
        if (ok)
            CertGetCertificateContextProperty(added, CERT_SHA1_HASH_PROP_ID, sha1, &size);
        if (added != nullptr)
            CertFreeCertificateContext(added);
        CertCloseStore(store, 0);
        if (!ok)
            throw std::runtime_error("the test CA was not added");
        static const wchar_t kDigits[] = L"0123456789ABCDEF";
        key_ = L"Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\";
        for (BYTE byte : sha1) {
            key_ += kDigits[byte >> 4];
            key_ += kDigits[byte & 15];
        }
    }
    ~TTrustedTestCa() { RegDeleteTreeW(HKEY_CURRENT_USER, key_.c_str()); RegDeleteKeyW(HKEY_CURRENT_USER, key_.c_str()); }

private:
    std::wstring key_;
};

class FtpsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ca_ = std::make_unique<TTrustedTestCa>(); }
    static void TearDownTestSuite() { ca_.reset(); }

    // A TLS client that records every question about a certificate and answers `accept`.
    void ConfigureTls(TRemoteClient& client, const fixture::TServer& server, bool accept = false)
    {
        Configure(client, server);
        client.Protocol = &server == &kTlsImplicit ? TProtocol::FtpImplicitTls : TProtocol::FtpTls;
        if (&server == &kTlsImplicit)
            client.Port = 990;
        client.OnCertificateProblem = [this, accept](const TCertificateProblem& problem) {
            Problems.push_back(problem);
            return accept;
        };
    }

    std::vector<TCertificateProblem> Problems;

private:
    static std::unique_ptr<TTrustedTestCa> ca_;
};

std::unique_ptr<TTrustedTestCa> FtpsTest::ca_;

class FtpsTransferTest : public FtpsTest, public ::testing::WithParamInterface<const fixture::TServer*> {};

TEST_P(FtpsTransferTest, ListsUploadsDownloadsAndDeletesOverTls)
{
    const fixture::TServer& server = *GetParam();
    const std::string folder = fixture::Unique("ftps");
    const fs::path remote = fixture::FreshFolder(RemoteDisk(server), folder);
    // Several send batches and a last record that is not full.
    const std::vector<char> bytes = fixture::RandomBytes((3u << 20) + 12345, 7);
    const std::wstring name = L"\u041e\u0442\u0447\u0451\u0442 2024.bin";  // "Отчёт 2024.bin"
    // A folder of each server's own: the servers' cases may run side by side.
    std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(test.begin(), test.end(), '/', '-');
    const fs::path local = fixture::FreshFolder(fixture::Root(), fixture::Unique("ftps-local-" + test)) / name;
    fixture::WriteFile(local, bytes);
    fixture::WriteFile(remote / "small.txt", {'o', 'k', '\n'});

    TRemoteClient client;
    ConfigureTls(client, server);
    client.Connect();
    client.ChangeDir(RemoteDir(server, folder));
    // More data connections than tickets: ProFTPD gives two on the control connection and none on
    // data connections, and it refuses every data connection that resumes nothing.
    for (int upload = 0; upload < 4; ++upload)
        client.Put(fixture::Wide(local));
    EXPECT_EQ(fixture::ReadFile(remote / fixture::Path(name)), bytes);

    client.List();
    std::vector<std::wstring> names;
    for (const auto& item : client.DirectoryListing())
        names.push_back(item.FileName);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::wstring>{L"small.txt", name}));

    std::ostringstream big, small;
    client.Get(name, big);
    client.Get(L"small.txt", small);
    EXPECT_TRUE(big.str() == std::string(bytes.begin(), bytes.end())) << big.str().size() << " bytes came back";
    EXPECT_EQ(small.str(), "ok\n");

    client.Delete(name);
    EXPECT_FALSE(fs::exists(remote / fixture::Path(name)));
    client.Disconnect();
    EXPECT_FALSE(client.Connected());
    EXPECT_TRUE(Problems.empty()) << "a certificate from the trusted CA for the address needs no question";
}

// vsftpd and ProFTPD as packaged refuse every data connection that does not resume the control
// connection's TLS session: every transfer above resumes it.
std::string ServerName(const ::testing::TestParamInfo<const fixture::TServer*>& info)
{
    const std::string home = info.param->Home;
    if (home == "alice")
        return "pyftpdlib";
    if (home == "vsftpd-implicit")
        return "vsftpd_implicit";
    return home == "pure-ftpd-tls" ? "pure_ftpd" : home.substr(0, home.find('-'));
}
INSTANTIATE_TEST_SUITE_P(Servers, FtpsTransferTest, ::testing::Values(&kTlsMain, &kTlsVsftpd, &kTlsProftpd, &kTlsPureFtpd, &kTlsImplicit),
                         ServerName);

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

// A certificate's names come from the server: a line break or a direction mark in them must not
// make the question show a line of the server's making.
TEST(CertificateQuestion, ShowsTheCertificatesNamesAsPlainText)
{
    TServerRec server;
    server.Caption = L"Мой сайт";
    TCertificateProblem problem;
    problem.Host = "127.0.0.17";
    problem.Reason = "сертификат самоподписанный";
    problem.Subject = "CN=evil\nОтпечаток SHA-256:\r\nAA:BB";
    problem.Issuer = "CN=\xE2\x80\xAEtxt.exe";  // U+202E turns the rest around
    problem.ValidUntil = "01.01.2030";
    problem.Fingerprint = "AA";
    const std::wstring text = CertificateQuestion(server, problem);
    EXPECT_NE(text.find(L"Кому выдан: CN=evil Отпечаток SHA-256:  AA:BB\n"), std::wstring::npos) << WideToUtf8(text);
    EXPECT_NE(text.find(L"Кем выдан: CN=txt.exe\n"), std::wstring::npos) << WideToUtf8(text);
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

TEST_F(FtpsTest, TheUserIsAskedOnceAndATrustedCertificateIsAcceptedUntilItChanges)
{
    TServerRec server;
    server.Caption = L"Мой сайт";
    server.Host = kSelfSigned.Host;
    server.Username = kSelfSigned.Username;
    server.Password = kSelfSigned.Password;
    server.Protocol = TProtocol::FtpTls;
    int saves = 0;
    const auto connect = [&] {
        TRemoteClient client;
        Configure(client, kSelfSigned);
        client.Host = server.Host;
        client.Protocol = TProtocol::FtpTls;
        client.OnCertificateProblem = [&](const TCertificateProblem& problem) {
            return JudgeCertificate(nullptr, server, problem, [&] { ++saves; });
        };
        client.Connect();
        client.List();
        client.Disconnect();
    };
    const std::wstring fingerprint = Utf8ToWide(FingerprintOf("selfsigned"));

    {
        TMessageBoxAnswerer no(kCertificateBoxCaption, IDNO);
        EXPECT_NE(ErrorOf(connect).find("отклонён"), std::string::npos);
        const auto texts = no.Texts();
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_NE(texts[0].find(L"«Мой сайт» (127.0.0.17)"), std::wstring::npos) << WideToUtf8(texts[0]);
        EXPECT_NE(texts[0].find(L"самоподписанный"), std::wstring::npos);
        // The fingerprint in two lines of sixteen bytes.
        EXPECT_NE(texts[0].find(fingerprint.substr(0, 47) + L"\n" + fingerprint.substr(48)), std::wstring::npos)
            << WideToUtf8(texts[0]);
        EXPECT_TRUE(server.TrustedCertificates.empty());
        EXPECT_EQ(saves, 0);
    }
    {
        TMessageBoxAnswerer yes(kCertificateBoxCaption, IDYES);
        connect();
        EXPECT_EQ(yes.Texts().size(), 1u);
        EXPECT_EQ(server.TrustedCertificates, std::vector<std::wstring>{L"127.0.0.17:21=" + fingerprint});
        EXPECT_EQ(saves, 1);
    }
    {
        TMessageBoxAnswerer no(kCertificateBoxCaption, IDNO);
        connect();
        EXPECT_TRUE(no.Texts().empty()) << "a trusted certificate is not asked about again";
        EXPECT_EQ(saves, 1);

        // Another certificate for the same server record asks again.
        server.Host = kUnknownCa.Host;
        EXPECT_NE(ErrorOf(connect).find("отклонён"), std::string::npos);
        EXPECT_EQ(no.Texts().size(), 1u);
        EXPECT_EQ(server.TrustedCertificates, std::vector<std::wstring>{L"127.0.0.17:21=" + fingerprint});
    }
    {
        // The trusted certificate shown by another host (the same certificate served under a new
        // address the user typed) is asked about again: the trust was given to the first host.
        TMessageBoxAnswerer no(kCertificateBoxCaption, IDNO);
        server.TrustedCertificates = {L"127.0.0.99:21=" + fingerprint};
        server.Host = kSelfSigned.Host;
        EXPECT_NE(ErrorOf(connect).find("отклонён"), std::string::npos);
        EXPECT_EQ(no.Texts().size(), 1u);
    }
}

// A server of the test's own on a loopback address: greets, answers AUTH as told, keeps
// everything the client sends.
class TFakeServer {
public:
    TFakeServer(const char* address, std::string authAnswer) : answer_(std::move(authAnswer))
    {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
        listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        BOOL on = TRUE;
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
        closesocket(listener_);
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
    void Serve()
    {
        const SOCKET client = accept(listener_, nullptr, nullptr);
        if (client == INVALID_SOCKET)
            return;
        const std::string greeting = "220 fake\r\n";
        send(client, greeting.data(), static_cast<int>(greeting.size()), 0);
        DWORD timeout = 5000;
        setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
        char buffer[4096];
        bool answered = false;
        for (;;) {
            const int got = recv(client, buffer, sizeof buffer, 0);
            if (got <= 0)
                break;
            received_.append(buffer, static_cast<std::size_t>(got));
            if (!answered && received_.find("\r\n") != std::string::npos) {
                send(client, answer_.data(), static_cast<int>(answer_.size()), 0);
                answered = true;
            }
        }
        closesocket(client);
    }

    std::string answer_;
    SOCKET listener_ = INVALID_SOCKET;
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
