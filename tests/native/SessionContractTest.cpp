// What every session does, whatever its protocol and server: plain FTP (pyftpdlib, vsftpd, a LIST
// only server, ProFTPD, pure-ftpd), FTP over TLS explicit (the same servers with TLS) and implicit
// (vsftpd on port 990), and SFTP (OpenSSH). Each case stores, lists, fetches, enters folders and
// deletes, compared with the disk, and the server's refusals come back with its reason and leave
// the session usable.
#include "tests/support/FtpsFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using fixture::Entries;
using fixture::ErrorOf;
using fixture::Has;

struct TContractCase {
    const char* Name;
    const fixture::TServer* Server;
    TProtocol Protocol;
    std::uint16_t Port;
    // Where the test's folders go, from the login folder (vsftpd's anonymous user writes below
    // "pub"), and the same on the fixture's disk below the server's home.
    const char* Below;
    // What the server's refusal of a missing file and a missing folder says.
    const char* NoSuchFile;
    const char* NoSuchFolder;
    // How the fixture's link "fixed/shortcut" is listed: as the file it points to (MLSD describes
    // the target), as another kind (LIST, SFTP), or unchecked (the server's home has no "fixed").
    enum class TLink { AsFile, AsOther, Unchecked } Link;
};

const TContractCase kCases[] = {
    {"ftp_pyftpdlib", &fixture::kMain, TProtocol::Ftp, 21, "", ": 550", ": 550", TContractCase::TLink::AsFile},
    {"ftp_vsftpd", &fixture::kVsftpd, TProtocol::Ftp, 21, "pub/", ": 550", ": 550", TContractCase::TLink::AsOther},
    {"ftp_list_only", &fixture::kPlainList, TProtocol::Ftp, 21, "", ": 550", ": 550", TContractCase::TLink::AsOther},
    {"ftp_proftpd", &fixture::kProftpd, TProtocol::Ftp, 21, "", ": 550", ": 550", TContractCase::TLink::AsOther},
    {"ftp_pureftpd", &fixture::kPureFtpd, TProtocol::Ftp, 21, "", ": 550", ": 550", TContractCase::TLink::AsOther},
    {"ftps_pyftpdlib", &fixture_tls::kTlsMain, TProtocol::FtpTls, 21, "", ": 550", ": 550", TContractCase::TLink::AsFile},
    {"ftps_vsftpd", &fixture_tls::kTlsVsftpd, TProtocol::FtpTls, 21, "pub/", ": 550", ": 550", TContractCase::TLink::AsOther},
    {"ftps_proftpd", &fixture_tls::kTlsProftpd, TProtocol::FtpTls, 21, "", ": 550", ": 550", TContractCase::TLink::AsOther},
    {"ftps_pureftpd", &fixture_tls::kTlsPureFtpd, TProtocol::FtpTls, 21, "", ": 550", ": 550", TContractCase::TLink::AsOther},
    {"ftps_implicit_vsftpd", &fixture_tls::kTlsImplicit, TProtocol::FtpImplicitTls, 990, "pub/", ": 550", ": 550", TContractCase::TLink::Unchecked},
    {"sftp_openssh", &fixture::kSftp, TProtocol::Sftp, fixture::kSftpPort, "", "нет такого файла или папки",
     "такой папки нет", TContractCase::TLink::AsOther},
};

class SessionContract : public ::testing::TestWithParam<TContractCase> {
protected:
    // The TLS servers' certificates come from the fixture's CA: trusted while the suite runs.
    static void SetUpTestSuite() { ca_ = std::make_unique<fixture_tls::TTrustedTestCa>(); }
    static void TearDownTestSuite() { ca_.reset(); }

    // A client of the case that asks about no certificate and trusts the fixture's host key alone,
    // and records what it was asked.
    void Configure(TRemoteClient& client)
    {
        const TContractCase& c = GetParam();
        fixture::Configure(client, *c.Server);
        client.Protocol = c.Protocol;
        client.Port = c.Port;
        client.OnCertificateProblem = [this](const TCertificateProblem& problem) {
            Asked.push_back("certificate: " + problem.Reason);
            return false;
        };
        client.OnHostKey = [this](const THostKey& key) {
            Asked.push_back("host key " + key.Type);
            return key.Fingerprint == fixture::SshHostFingerprint();
        };
    }

    // The folder below the case's home on the disk, and as the client reaches it from its login folder.
    fs::path Disk(const std::string& folder) const { return fixture::Home(*GetParam().Server) / GetParam().Below / folder; }
    std::wstring FromHome(const std::string& folder) const { return Utf8ToWide(std::string(GetParam().Below) + folder); }

    std::vector<std::string> Asked;

private:
    static inline std::unique_ptr<fixture_tls::TTrustedTestCa> ca_;
};

TEST_P(SessionContract, StoresListsFetchesEntersAndDeletesAsTheDiskShows)
{
    const std::string folder = fixture::Unique(std::string("contract-") + GetParam().Name);
    const fs::path disk = fixture::FreshFolder(Disk(""), folder);
    const fs::path local = fixture::FreshFolder(fixture::Root() / "local", folder);
    const std::wstring photos = L"Папка с фото";
    fs::create_directory(disk / fixture::Path(photos));
    fixture::WriteFile(disk / fixture::Path(photos) / "inner.txt", {'x'});
    fixture::WriteFile(disk / "existing.txt", {'o', 'l', 'd'});

    // Several send buffers and TLS records, the last one not full.
    const std::vector<char> big = fixture::RandomBytes((3u << 20) + 12345, 7);
    const std::vector<char> fresh = {'n', 'e', 'w', '!'};
    const std::wstring spaced = L"my holiday photo.jpg";
    const std::wstring cyrillic = L"Отчёт 2024.txt";
    fixture::WriteFile(local / "big.bin", big);
    fixture::WriteFile(local / "empty.dat", {});
    fixture::WriteFile(local / fixture::Path(spaced), {'s'});
    fixture::WriteFile(local / fixture::Path(cyrillic), {'c', 'y'});
    fixture::WriteFile(local / "existing.txt", fresh);

    TRemoteClient client;
    Configure(client);
    client.Connect();
    client.ChangeDirFromHome(FromHome(folder));
    for (const auto* name : {L"big.bin", L"empty.dat", L"existing.txt"})
        client.Put(fixture::Wide(local / name));
    client.Put(fixture::Wide(local / fixture::Path(spaced)));
    client.Put(fixture::Wide(local / fixture::Path(cyrillic)));
    EXPECT_EQ(fixture::ReadFile(disk / "big.bin"), big);
    ASSERT_TRUE(fs::exists(disk / "empty.dat"));
    EXPECT_EQ(fs::file_size(disk / "empty.dat"), 0u);
    EXPECT_EQ(fixture::ReadFile(disk / "existing.txt"), fresh) << "the existing file is replaced";
    EXPECT_EQ(fixture::ReadFile(disk / fixture::Path(spaced)), std::vector<char>{'s'});
    EXPECT_EQ(fixture::ReadFile(disk / fixture::Path(cyrillic)), (std::vector<char>{'c', 'y'}));

    client.List();
    using TEntries = std::vector<std::pair<std::wstring, TRemoteItemType>>;
    const TEntries expected = {{L"big.bin", TRemoteItemType::File},     {L"empty.dat", TRemoteItemType::File},
                               {L"existing.txt", TRemoteItemType::File}, {spaced, TRemoteItemType::File},
                               {cyrillic, TRemoteItemType::File},       {photos, TRemoteItemType::Directory}};
    TEntries sorted = expected;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(Entries(client.DirectoryListing()), sorted);

    std::ostringstream fetched, empty, named;
    client.Get(L"big.bin", fetched);
    EXPECT_TRUE(fetched.str() == std::string(big.begin(), big.end())) << fetched.str().size() << " bytes came";
    client.Get(L"empty.dat", empty);
    EXPECT_TRUE(empty.str().empty());
    client.Get(cyrillic, named);
    EXPECT_EQ(named.str(), "cy");

    client.ChangeDir(photos);
    client.List();
    EXPECT_EQ(Entries(client.DirectoryListing()), (TEntries{{L"inner.txt", TRemoteItemType::File}}));
    client.ChangeDirUp();
    client.Delete(cyrillic);
    EXPECT_FALSE(fs::exists(disk / fixture::Path(cyrillic)));
    client.List();
    EXPECT_EQ(client.DirectoryListing().size(), expected.size() - 1);

    if (GetParam().Link != TContractCase::TLink::Unchecked) {
        client.ChangeDirFromHome(FromHome("fixed"));
        client.List();
        const TRemoteItemType link =
            GetParam().Link == TContractCase::TLink::AsFile ? TRemoteItemType::File : TRemoteItemType::Other;
        EXPECT_EQ(Entries(client.DirectoryListing()),
                  (TEntries{{L"readme.txt", TRemoteItemType::File}, {L"shortcut", link}}));
    }
    client.Disconnect();
    EXPECT_FALSE(client.Connected());
    const std::vector<std::string> asked =
        GetParam().Protocol == TProtocol::Sftp ? std::vector<std::string>{"host key ssh-ed25519"} : std::vector<std::string>{};
    EXPECT_EQ(Asked, asked) << "a certificate of the trusted CA for the address is asked about by nobody";
}

TEST_P(SessionContract, RefusalsCarryTheServersReasonAndKeepTheSession)
{
    TRemoteClient client;
    Configure(client);
    client.Connect();
    if (*GetParam().Below != '\0')
        client.ChangeDirFromHome(FromHome(""));

    const std::string folder = ErrorOf([&] { client.ChangeDir(L"no-such-folder"); });
    EXPECT_TRUE(Has(folder, GetParam().NoSuchFolder)) << folder;
    EXPECT_TRUE(client.Connected());
    std::ostringstream sink;
    const std::string file = ErrorOf([&] { client.Get(L"no-such-file.bin", sink); });
    EXPECT_TRUE(Has(file, "Не удалось получить файл") && Has(file, GetParam().NoSuchFile)) << file;
    const std::string removal = ErrorOf([&] { client.Delete(L"no-such-file.bin"); });
    EXPECT_TRUE(Has(removal, "Не удалось удалить файл")) << removal;
    const std::string local = ErrorOf([&] { client.Put(L"/no/such/local/file.txt"); });
    EXPECT_TRUE(Has(local, "Не удалось открыть файл")) << local;
    EXPECT_TRUE(client.Connected());
    client.List();  // still in step with the server
    client.Disconnect();
}

INSTANTIATE_TEST_SUITE_P(Protocols, SessionContract, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TContractCase>& info) { return std::string(info.param.Name); });

} // namespace
