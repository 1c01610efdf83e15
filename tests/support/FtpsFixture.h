#pragma once
// FTP over TLS against the fixture's TLS servers (pyftpdlib, vsftpd, ProFTPD, pure-ftpd), whose
// certificates come from a test CA that the suites trust while they run (on Windows in the
// prefix's user Root store, elsewhere beside the system's roots), from a CA nobody trusts, for
// another name, or from nobody at all.
#include "platform/CertificateCheck.h"
#include "platform/Text.h"
#include "remote/RemoteClient.h"
#include "tests/support/FtpTestHelpers.h"

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>
#endif

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace fixture_tls {

namespace fs = std::filesystem;
using fixture::Configure;

inline const fixture::TServer kTlsMain{L"127.0.0.15", L"alice", L"wonderland", "alice"};
inline const fixture::TServer kTlsVsftpd{L"127.0.0.16", L"anonymous", L"test@example.org", "vsftpd-tls"};
inline const fixture::TServer kSelfSigned{L"127.0.0.17", L"alice", L"wonderland", "alice"};
inline const fixture::TServer kUnknownCa{L"127.0.0.18", L"alice", L"wonderland", "alice"};
inline const fixture::TServer kWrongName{L"127.0.0.19", L"alice", L"wonderland", "alice"};
inline const fixture::TServer kTlsKiller{L"127.0.0.20", L"victim", L"victim", "victim"};
inline const fixture::TServer kTlsRude{L"127.0.0.22", L"alice", L"wonderland", "alice"};
inline const fixture::TServer kTlsSwapped{L"127.0.0.27", L"alice", L"wonderland", "alice"};
inline const fixture::TServer kTlsStalled{L"127.0.0.28", L"alice", L"wonderland", "alice"};
inline const fixture::TServer kTlsProftpd{L"127.0.0.24", L"alice", L"wonderland", "proftpd-tls"};
inline const fixture::TServer kTlsPureFtpd{L"127.0.0.26", L"alice", L"wonderland", "pure-ftpd-tls"};
// Implicit FTP over TLS: TLS from the first byte, on port 990.
inline const fixture::TServer kTlsImplicit{L"127.0.0.34", L"anonymous", L"test@example.org", "vsftpd-implicit"};

inline std::string ReadText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The fingerprint of a fixture certificate, as openssl computed it.
inline std::string FingerprintOf(const char* certificate)
{
    return ReadText(fixture::Root() / "tls" / (std::string(certificate) + ".fingerprint"));
}

#ifdef _WIN32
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
#else
// The fixture's test CA trusted beside the system's roots while the suite runs.
class TTrustedTestCa {
public:
    TTrustedTestCa()
    {
        if (!AddTrustedRoots((fixture::Root() / "tls" / "ca.pem").string()))
            throw std::runtime_error("the test CA was not added");
    }
    ~TTrustedTestCa() { ForgetAddedRoots(); }
};
#endif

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

inline std::unique_ptr<TTrustedTestCa> FtpsTest::ca_;


} // namespace fixture_tls
