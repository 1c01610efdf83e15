// FTP over TLS with the user's answers: the question about a certificate that fails the check, and
// what the user trusted for a server.
#include "settings/CertificateTrust.h"
#include "tests/support/FtpsFixture.h"
#include "tests/support/MessageBoxes.h"

#include <gtest/gtest.h>

namespace {

using namespace fixture_tls;
using fixture::ErrorOf;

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

} // namespace
