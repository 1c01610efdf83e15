// SFTP (libssh2 inside the program) against the fixture's OpenSSH sshd: the client's operations,
// the three ways to log in, the host key's check, a connection cut in a transfer, and uploads over
// several sessions at once.
#include "remote/RemoteClient.h"
#include "remote/sftp/SftpSession.h"
#include "platform/Text.h"
#include "store/TervanixDB.h"
#include "tests/support/FtpTestHelpers.h"
#include "tests/support/MainThreadReports.h"
#include "tests/support/UploadFixture.h"
#include "upload/UploadWorker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

using fixture::Entries;
using fixture::ErrorOf;
using fixture::Has;

std::string HostFingerprint() { return fixture::SshHostFingerprint(); }

// A client for an sshd user that trusts the fixture's host key, and records the keys it was shown.
struct TSftpClient : TRemoteClient {
    std::vector<THostKey> Shown;

    explicit TSftpClient(const fixture::TServer& server)
    {
        fixture::Configure(*this, server);
        Protocol = TProtocol::Sftp;
        Port = fixture::kSftpPort;
        OnHostKey = [this](const THostKey& key) {
            Shown.push_back(key);
            return key.Fingerprint == HostFingerprint();
        };
    }
};

} // namespace

// Every operation the program uses, with a Cyrillic name and a file larger than one buffer; the
// server's refusals come back in Russian and leave the session usable.
TEST(Sftp, EveryOperationWorksAndRefusalsKeepTheSession)
{
    const fs::path remote = fixture::FreshFolder(fixture::Home(fixture::kSftp), fixture::Unique("sftp-ops"));
    fs::create_directory(remote / "inner");
    const fs::path local = fixture::FreshFolder(fixture::Root() / "local", fixture::Unique("sftp-ops"));
    const std::vector<char> content = fixture::RandomBytes(3 << 20, 5);
    fixture::WriteFile(local / fixture::Path(L"Отчёт за год.bin"), content);

    TSftpClient client(fixture::kSftp);
    std::int64_t begun = -1, last = 0;
    int ended = 0;
    client.OnWorkBegin = [&](TWorkMode, std::int64_t total) { begun = total; };
    client.OnWork = [&](TWorkMode, std::int64_t done) { last = done; };
    client.OnWorkEnd = [&](TWorkMode) { ++ended; };
    client.Connect();
    ASSERT_EQ(client.Shown.size(), 1u);
    EXPECT_EQ(client.Shown[0].Type, "ssh-ed25519");
    EXPECT_EQ(client.Shown[0].Host, "127.0.0.40");
    EXPECT_EQ(client.Shown[0].Port, fixture::kSftpPort);
    EXPECT_TRUE(client.Connected());
    EXPECT_TRUE(client.Alive());

    // The login folder is "/site"; relative paths start there.
    client.ListAt("fixed");
    EXPECT_EQ(Entries(client.DirectoryListing()),
              (std::vector<std::pair<std::wstring, TRemoteItemType>>{{L"readme.txt", TRemoteItemType::File},
                                                                   {L"shortcut", TRemoteItemType::Other}}))
        << "a link is shown as what it is, not followed";
    const auto readme = std::find_if(client.DirectoryListing().begin(), client.DirectoryListing().end(),
                                     [](const TRemoteEntry& item) { return item.RawName == "readme.txt"; });
    ASSERT_NE(readme, client.DirectoryListing().end());
    EXPECT_EQ(readme->Size, std::optional<std::uint64_t>(8));
    // Names with control characters (a line break, TAB, DEL, NEL) are left out.
    client.ListAt("controls");
    EXPECT_EQ(Entries(client.DirectoryListing()),
              (std::vector<std::pair<std::wstring, TRemoteItemType>>{{L"ok.txt", TRemoteItemType::File}}));
    client.ChangeDirFromHome(fixture::Wide(remote.filename()));
    client.Put(fixture::Wide(local / fixture::Path(L"Отчёт за год.bin")));
    EXPECT_EQ(begun, 3 << 20);
    EXPECT_EQ(last, 3 << 20);
    EXPECT_EQ(fixture::ReadFile(remote / fixture::Path(L"Отчёт за год.bin")), content);
    client.List();
    EXPECT_EQ(Entries(client.DirectoryListing()),
              (std::vector<std::pair<std::wstring, TRemoteItemType>>{{L"inner", TRemoteItemType::Directory},
                                                                   {L"Отчёт за год.bin", TRemoteItemType::File}}));
    EXPECT_EQ(client.DirectoryId("."), "");

    std::ostringstream fetched;
    begun = -1;
    client.Get(L"Отчёт за год.bin", fetched);
    EXPECT_EQ(fetched.str(), std::string(content.begin(), content.end()));
    EXPECT_EQ(begun, 3 << 20);
    EXPECT_EQ(ended, 2);

    // The server's refusals: the session goes on.
    std::ostringstream none;
    EXPECT_TRUE(Has(ErrorOf([&] { client.Get(L"нет такого.txt", none); }), "нет такого файла или папки"));
    EXPECT_TRUE(Has(ErrorOf([&] { client.ChangeDir(L"nowhere"); }), "такой папки нет"));
    EXPECT_TRUE(Has(ErrorOf([&] { client.ChangeDir(L"/etc"); }), "такой папки нет")) << "the chroot holds";
    EXPECT_TRUE(client.Connected());
    client.ChangeDir(L"inner");
    client.ChangeDirUp();
    client.Delete(L"Отчёт за год.bin");
    EXPECT_FALSE(fs::exists(remote / fixture::Path(L"Отчёт за год.bin")));
    EXPECT_TRUE(Has(ErrorOf([&] { client.Delete(L"Отчёт за год.bin"); }), "Не удалось удалить файл"));
    client.List();
    EXPECT_EQ(client.DirectoryListing().size(), 1u);

    client.Disconnect();
    EXPECT_FALSE(client.Connected());
    EXPECT_FALSE(client.Alive());
}

// The failed logins that sshd logged for `user`.
std::size_t FailedLogins(const std::string& user)
{
    const std::vector<char> log = fixture::ReadFile(fixture::Root() / "ssh" / "sshd.log");
    std::istringstream lines(std::string(log.begin(), log.end()));
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line);)
        count += line.find("Failed ") != std::string::npos && line.find(" for " + user + " ") != std::string::npos;
    return count;
}

// A server that takes the password or keyboard-interactive: a wrong password is refused once, not
// tried again as a keyboard answer; the right one logs in.
TEST(Sftp, AWrongPasswordCostsOneFailedLogin)
{
    const std::size_t before = FailedLogins("sftpboth");
    TSftpClient wrong(fixture::kSftpEither);
    wrong.Password = L"wrong";
    const std::string error = ErrorOf([&] { wrong.Connect(); });
    EXPECT_TRUE(Has(error, "неверное имя пользователя или пароль")) << error;
    // sshd writes its log line a moment after it answered.
    for (int i = 0; i < 50 && FailedLogins("sftpboth") == before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(FailedLogins("sftpboth"), before + 1);

    TSftpClient right(fixture::kSftpEither);
    right.Connect();
    EXPECT_TRUE(right.Connected());
}

// The password, a key with its passphrase and keyboard-interactive log in; a wrong password, a
// wrong passphrase, a key the server does not know and a missing key file each say what is wrong.
TEST(Sftp, EachWayToLogInWorksAndEachWrongOneSaysWhy)
{
    const std::wstring key = fixture::Wide(fixture::Root() / "ssh" / "sftpkey");
    const std::wstring hostKey = fixture::Wide(fixture::Root() / "ssh" / "host_ed25519");  // not a user's key
    const auto ppk = [](const wchar_t* name) { return fixture::Wide(fixture::Root() / "ssh" / name); };
    struct TCase {
        const char* Name;
        fixture::TServer Server;
        std::wstring Password;
        std::wstring KeyFile;
        const char* Error;  // nullptr: logs in
    };
    const TCase cases[] = {
        {"password", fixture::kSftp, L"wonderland", L"", nullptr},
        {"key with passphrase", fixture::kSftpKey, L"looking glass", key, nullptr},
        {"PuTTY key, Ed25519", fixture::kSftpKey, L"looking glass", ppk(L"sftpkey.ppk"), nullptr},
        {"PuTTY key of version 3", fixture::kSftpKey, L"looking glass", ppk(L"sftpkey-v3.ppk"), nullptr},
        {"PuTTY key, ECDSA", fixture::kSftpKey, L"looking glass", ppk(L"sftpkey-ecdsa.ppk"), nullptr},
        // RSA keys sign with SHA-2: this OpenSSH refuses SHA-1 signatures, as all since 8.8 do.
        {"RSA key, OpenSSH's format", fixture::kSftpKey, L"looking glass", ppk(L"sftpkey-rsa"), nullptr},
        {"PuTTY key, RSA", fixture::kSftpKey, L"looking glass", ppk(L"sftpkey-rsa.ppk"), nullptr},
        {"PuTTY key, wrong passphrase", fixture::kSftpKey, L"wrong", ppk(L"sftpkey.ppk"), "Неверная фраза-пароль файла ключа PuTTY"},
        {"keyboard-interactive", fixture::kSftpKeyboard, L"wonderland", L"", nullptr},
        {"wrong password", fixture::kSftp, L"wrong", L"", "неверное имя пользователя или пароль"},
        {"wrong keyboard answer", fixture::kSftpKeyboard, L"wrong", L"", "неверное имя пользователя или пароль"},
        {"wrong passphrase", fixture::kSftpKey, L"wrong", key, "фраза-пароль"},
        {"a key the server does not know", fixture::kSftpKey, L"", hostKey, "Сервер не принял ключ"},
        {"missing key file", fixture::kSftpKey, L"", L"Z:\\nowhere\\id_ed25519", "Не удалось прочитать файл ключа"},
        {"password for a key-only user", fixture::kSftpKey, L"looking glass", L"", "не принимает вход по паролю"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TSftpClient client(c.Server);
        client.Password = c.Password;
        client.KeyFile = c.KeyFile;
        if (c.Error == nullptr) {
            client.Connect();
            client.ListAt(".");
            EXPECT_FALSE(client.DirectoryListing().empty());
        } else {
            const std::string error = ErrorOf([&] { client.Connect(); });
            EXPECT_TRUE(Has(error, c.Error)) << error;
            EXPECT_FALSE(client.Connected());
        }
    }
}

// The host key goes to the judge on every connection: a refusal ends the connection before any
// login, and without a judge no key is taken.
TEST(Sftp, NoConnectionGoesOnWithAKeyTheJudgeRefuses)
{
    TSftpClient refused(fixture::kSftp);
    refused.OnHostKey = [&](const THostKey& key) {
        refused.Shown.push_back(key);
        return false;
    };
    const std::string error = ErrorOf([&] { refused.Connect(); });
    EXPECT_TRUE(Has(error, "не принят")) << error;
    EXPECT_TRUE(Has(error, HostFingerprint())) << error;
    EXPECT_EQ(refused.Shown.size(), 1u);
    EXPECT_FALSE(refused.Connected());

    TSftpClient unjudged(fixture::kSftp);
    unjudged.OnHostKey = nullptr;
    EXPECT_TRUE(Has(ErrorOf([&] { unjudged.Connect(); }), "не принят"));
}

// A server that takes the connection and then says nothing is given up after the read time-out,
// with the reason.
TEST(Sftp, ASilentServerIsGivenUpAfterTheTimeOut)
{
    TRemoteClient client;
    client.Host = fixture::kSilentHost;
    client.Port = 21;
    client.Username = L"nobody";
    client.Password = L"none";
    client.Protocol = TProtocol::Sftp;
    client.ReadTimeoutMs = 300;
    client.OnHostKey = [](const THostKey&) { return true; };
    const std::string error = ErrorOf([&] { client.Connect(); });
    EXPECT_TRUE(Has(error, "Не удалось установить SSH-соединение")) << error;
    EXPECT_TRUE(Has(error, "сервер не ответил вовремя")) << error;
    EXPECT_FALSE(client.Connected());
}

// A connection cut in the middle of a transfer fails it with a reason, leaves the client
// disconnected, and the next connection works.
TEST(Sftp, AConnectionCutInATransferFailsItAndTheNextOneWorks)
{
    const fs::path remote = fixture::FreshFolder(fixture::Home(fixture::kSftpCutting), fixture::Unique("sftp-cut"));
    const fs::path local = fixture::FreshFolder(fixture::Root() / "local", fixture::Unique("sftp-cut"));
    fixture::WriteFile(local / "big.bin", fixture::RandomBytes(8 << 20, 9));
    fixture::WriteFile(remote / "other.bin", fixture::RandomBytes(8 << 20, 10));

    TSftpClient client(fixture::kSftpCutting);
    client.Connect();
    client.ChangeDirFromHome(fixture::Wide(remote.filename()));
    std::string error = ErrorOf([&] { client.Put(fixture::Wide(local / "big.bin")); });
    EXPECT_TRUE(Has(error, "Не удалось сохранить файл")) << error;
    EXPECT_TRUE(Has(error, "соединение с сервером разорвано")) << error;
    EXPECT_FALSE(client.Connected());

    client.Connect();
    client.ChangeDirFromHome(fixture::Wide(remote.filename()));
    std::ostringstream fetched;
    error = ErrorOf([&] { client.Get(L"other.bin", fetched); });
    EXPECT_TRUE(Has(error, "Не удалось получить файл")) << error;
    EXPECT_FALSE(client.Connected());
    EXPECT_LT(fetched.str().size(), std::size_t{8 << 20});
}

// A server that renames nothing gets the file under its name directly (the published file is
// replaced, never lost), the user hears of it once, and the files after it, one by one or in a
// series, go there directly; no temporary file is left.
TEST(Sftp, AServerThatRenamesNothingGetsFilesUnderTheirNames)
{
    const fs::path remote = fixture::FreshFolder(fixture::Home(fixture::kSftpNoRename), fixture::Unique("sftp-norename"));
    const fs::path local = fixture::FreshFolder(fixture::Root() / "local", fixture::Unique("sftp-norename"));
    fixture::WriteFile(remote / "page.html", fixture::RandomBytes(5000, 91));
    fixture::WriteFile(local / "page.html", fixture::RandomBytes(3000, 92));
    std::vector<std::wstring> series;
    for (int i = 0; i < 3; ++i) {
        const std::wstring name = L"s" + std::to_wstring(i) + L".txt";
        fixture::WriteFile(local / fixture::Path(name), fixture::RandomBytes(100, 93 + i));
        series.push_back(fixture::Wide(local / fixture::Path(name)));
    }
    TSftpClient client(fixture::kSftpNoRename);
    std::vector<std::wstring> notices;
    client.OnNotice = [&](const std::wstring& text) { notices.push_back(text); };
    client.Connect();
    client.ChangeDirFromHome(fixture::Wide(remote.filename()));
    client.Put(fixture::Wide(local / "page.html"));
    EXPECT_EQ(fixture::ReadFile(remote / "page.html"), fixture::RandomBytes(3000, 92));
    std::size_t next = 1;
    std::vector<std::wstring> stored;
    client.PutSeries(series.front(), [&]() -> std::optional<std::wstring> {
        return next < series.size() ? std::optional<std::wstring>(series[next++]) : std::nullopt;
    }, [&](const std::wstring& path) { stored.push_back(path); });
    EXPECT_EQ(stored, series);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(fixture::ReadFile(remote / ("s" + std::to_string(i) + ".txt")), fixture::RandomBytes(100, 93 + i));
    EXPECT_EQ(notices, std::vector<std::wstring>{kRenamesRefused});
    for (const auto& entry : fs::directory_iterator(remote))
        EXPECT_FALSE(IsTemporaryName(entry.path().filename().string())) << "left behind";
}

// SFTP over IPv6: the same server on [::1], every operation.
TEST(Sftp, AnIPv6AddressServesEveryOperation)
{
    const fs::path remote = fixture::FreshFolder(fixture::Home(fixture::kSftp), fixture::Unique("sftp-ipv6"));
    const fs::path local = fixture::FreshFolder(fixture::Root() / "local", fixture::Unique("sftp-ipv6"));
    fixture::WriteFile(local / "page.html", fixture::RandomBytes(100000, 81));
    for (const wchar_t* host : {L"::1", L"[::1]"}) {
        TSftpClient client(fixture::kSftp);
        client.Host = host;
        client.Connect();
        client.ChangeDirFromHome(fixture::Wide(remote.filename()));
        client.Put(fixture::Wide(local / "page.html"));
        EXPECT_EQ(fixture::ReadFile(remote / "page.html"), fixture::RandomBytes(100000, 81));
        client.List();
        ASSERT_EQ(client.DirectoryListing().size(), 1u);
        std::ostringstream fetched;
        client.Get(L"page.html", fetched);
        EXPECT_EQ(fetched.str().size(), 100000u);
        client.Delete(L"page.html");
        EXPECT_FALSE(fs::exists(remote / "page.html"));
    }
}

// A download that a cut connection broke off goes on, over the next connection, from the byte
// where it stopped (every connection of the relay carries 2 MiB at most: the rest fits), where the
// file is still the one the first try saw; changed meanwhile, it comes whole.
TEST(Sftp, ABrokenOffDownloadGoesOnOnlyFromTheSameVersion)
{
    const fs::path remote = fixture::FreshFolder(fixture::Home(fixture::kSftpCutting), fixture::Unique("sftp-resume"));
    for (const bool changed : {false, true}) {
        SCOPED_TRACE(changed);
        const std::vector<char> content = fixture::RandomBytes(3 << 20, 61);
        fixture::WriteFile(remote / "big.bin", content);
        fs::last_write_time(remote / "big.bin", fs::file_time_type::clock::now() - std::chrono::hours(1));

        TSftpClient client(fixture::kSftpCutting);
        std::vector<std::int64_t> progress;
        client.OnWork = [&](TWorkMode, std::int64_t done) { progress.push_back(done); };
        client.Connect();
        client.ChangeDirFromHome(fixture::Wide(remote.filename()));
        std::stringstream fetched;
        TRemoteVersion version;
        EXPECT_FALSE(ErrorOf([&] { client.GetRaw("big.bin", fetched, 0, &version); }).empty());
        const auto had = static_cast<std::int64_t>(fetched.str().size());
        ASSERT_GT(had, 0);
        ASSERT_LT(had, static_cast<std::int64_t>(content.size()));

        std::vector<char> now = content;
        if (changed) {
            now = fixture::RandomBytes(3 << 20, 62);  // the same size, another time
            fixture::WriteFile(remote / "big.bin", now);
        }
        client.Connect();
        client.ChangeDirFromHome(fixture::Wide(remote.filename()));
        progress.clear();
        fetched.seekp(had);
        // The changed file comes from its start, and is cut again at the relay's 2 MiB: the try
        // after that goes on with the new version.
        std::int64_t size = -1;
        std::string failure;
        try {
            size = client.GetRaw("big.bin", fetched, had, &version);
        } catch (const ERemoteError& error) {
            failure = error.what();
        }
        ASSERT_FALSE(progress.empty());
        if (changed) {
            EXPECT_LT(progress.front(), had) << "the changed file went on from the old one's bytes";
            ASSERT_FALSE(failure.empty());
            const auto again = static_cast<std::int64_t>(fetched.tellp());
            client.Connect();
            client.ChangeDirFromHome(fixture::Wide(remote.filename()));
            fetched.seekp(again);
            size = client.GetRaw("big.bin", fetched, again, &version);
        } else {
            EXPECT_GT(progress.front(), had) << "the file came again from its start";
        }
        EXPECT_EQ(size, static_cast<std::int64_t>(now.size()));
        EXPECT_TRUE(fetched.str().substr(0, now.size()) == std::string(now.begin(), now.end())) << "two versions spliced";
    }
}

namespace {

// A series of local files handed to PutSeries, and what it reported.
struct TSeries {
    std::vector<std::wstring> Paths;
    std::vector<std::wstring> Stored;
    std::vector<std::pair<std::int64_t, std::int64_t>> Work;  // per file begun: total, last done
    int Ended = 0;

    void Put(TRemoteClient& client)
    {
        client.OnWorkBegin = [this](TWorkMode, std::int64_t total) { Work.emplace_back(total, 0); };
        client.OnWork = [this](TWorkMode, std::int64_t done) { Work.back().second = done; };
        client.OnWorkEnd = [this](TWorkMode) { ++Ended; };
        std::size_t handed = 1;
        client.PutSeries(
            Paths.front(),
            [&]() -> std::optional<std::wstring> {
                if (handed == Paths.size())
                    return std::nullopt;
                return Paths[handed++];
            },
            [this](const std::wstring& path) { Stored.push_back(path); });
    }
};

// "f<i>.bin", the files of the series below.
std::string FileName(std::size_t i)
{
    std::string name = "f";
    name += std::to_string(i);
    return name += ".bin";
}

} // namespace

// Files of every size go up one after another over one session: empty, under one request, over
// several requests, over the size sent beside the next file, and larger than the transfer buffer.
TEST(Sftp, ASeriesStoresEveryFileWholeAndTellsItsProgress)
{
    const fs::path remote = fixture::FreshFolder(fixture::Home(fixture::kSftp), fixture::Unique("sftp-series"));
    const fs::path local = fixture::FreshFolder(fixture::Root() / "local", fixture::Unique("sftp-series"));
    const std::size_t sizes[] = {4096, 0, 1, 100000, TSftpSession::kSmallFile, TSftpSession::kSmallFile + 1,
                                 4096, 5u << 20, 17, 30000, 30001, 4096};
    TSeries series;
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        const fs::path path = local / fixture::Path(L"файл " + std::to_wstring(i) + L".bin");
        fixture::WriteFile(path, fixture::RandomBytes(sizes[i], static_cast<std::uint32_t>(60 + i)));
        series.Paths.push_back(fixture::Wide(path));
    }
    TSftpClient client(fixture::kSftp);
    client.Connect();
    client.ChangeDirFromHome(fixture::Wide(remote.filename()));
    series.Put(client);

    EXPECT_EQ(series.Stored, series.Paths);
    ASSERT_EQ(series.Work.size(), std::size(sizes));
    EXPECT_EQ(series.Ended, static_cast<int>(std::size(sizes)));
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        SCOPED_TRACE(sizes[i]);
        EXPECT_EQ(fixture::ReadFile(remote / fixture::Path(L"файл " + std::to_wstring(i) + L".bin")),
                  fixture::RandomBytes(sizes[i], static_cast<std::uint32_t>(60 + i)));
        EXPECT_EQ(series.Work[i], std::make_pair(static_cast<std::int64_t>(sizes[i]), static_cast<std::int64_t>(sizes[i])));
    }
    // The session goes on.
    client.List();
    EXPECT_EQ(client.DirectoryListing().size(), std::size(sizes));
}

// A server that allows a connection one session channel refuses the lanes beyond the first: the
// series goes on over that one, small and large files alike, and the session stays usable.
TEST(Sftp, ASeriesGoesOnOverOneChannelWhereTheServerRefusesMore)
{
    const fs::path remote = fixture::FreshFolder(fixture::Home(fixture::kSftpOneChannel), fixture::Unique("sftp-one"));
    const fs::path local = fixture::FreshFolder(fixture::Root() / "local", fixture::Unique("sftp-one"));
    TSeries series;
    const std::size_t count = 24;
    auto size = [](std::size_t i) { return i == 10 ? TSftpSession::kSmallFile + 1 : 3000 + i; };
    for (std::size_t i = 0; i < count; ++i) {
        fixture::WriteFile(local / FileName(i), fixture::RandomBytes(size(i), static_cast<std::uint32_t>(20 + i)));
        series.Paths.push_back(fixture::Wide(local / FileName(i)));
    }
    TSftpClient client(fixture::kSftpOneChannel);
    client.Connect();
    client.ChangeDirFromHome(fixture::Wide(remote.filename()));
    series.Put(client);

    EXPECT_EQ(series.Stored, series.Paths);
    for (std::size_t i = 0; i < count; ++i)
        EXPECT_EQ(fixture::ReadFile(remote / FileName(i)), fixture::RandomBytes(size(i), static_cast<std::uint32_t>(20 + i))) << i;
    client.List();
    EXPECT_EQ(client.DirectoryListing().size(), count);
}

// The first file that fails ends a series: a local file that cannot be read, a name the server
// refuses (a folder of that name is there) and a connection cut midway are each told with the
// failed file's path; the files before it are stored whole and told in order, those that other
// lanes had under way beside it are finished, none after them is begun.
// A published file is replaced whole or not at all: over it on a server that renames over no
// existing file (OpenSSH), and not when the connection is cut in the middle of the new one.
// OpenSSH replaces the published file in one step (its "posix-rename"); a server without it,
// whose renames go onto free names only, has the old file moved aside and removed; a connection
// cut in the transfer leaves the published file as it was.
TEST(Sftp, APublishedFileIsReplacedWholeOrNotAtAll)
{
    const fs::path local = fixture::FreshFolder(fixture::Root() / "local", fixture::Unique("sftp-replace"));
    const std::vector<char> published = fixture::RandomBytes(70000, 31);
    const struct {
        const fixture::TServer* Server;
        std::size_t Size;
        bool Replaced;
    } cases[] = {{&fixture::kSftp, 5000, true}, {&fixture::kSftpNoPosixRename, 5000, true},
                 {&fixture::kSftpCutting, 3u << 20, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(WideToUtf8(c.Server->Host));
        const fs::path remote = fixture::FreshFolder(fixture::Home(*c.Server), fixture::Unique("sftp-replace"));
        fixture::WriteFile(remote / "page.html", published);
        const std::vector<char> fresh = fixture::RandomBytes(c.Size, 32);
        fixture::WriteFile(local / "page.html", fresh);
        TSftpClient client(*c.Server);
        client.Connect();
        client.ChangeDirFromHome(fixture::Wide(remote.filename()));
        if (c.Replaced) {
            client.Put(fixture::Wide(local / "page.html"));
            EXPECT_EQ(fixture::ReadFile(remote / "page.html"), fresh);
            for (const auto& entry : fs::directory_iterator(remote))
                EXPECT_EQ(entry.path().filename(), "page.html") << "left behind";
        } else {
            EXPECT_THROW(client.Put(fixture::Wide(local / "page.html")), ERemoteError);
            EXPECT_EQ(fixture::ReadFile(remote / "page.html"), published) << "the published file was touched";
        }
    }
}

TEST(Sftp, ASeriesEndsAtItsFirstFailureAndNamesTheFile)
{
    const fs::path local = fixture::FreshFolder(fixture::Root() / "local", fixture::Unique("sftp-series-fail"));
    struct TCase {
        const char* What;
        const fixture::TServer* Server;
        std::size_t Size;     // of each file
        std::size_t Failing;  // the file that fails
        const char* Reason;
    };
    const TCase cases[] = {
        {"missing local file", &fixture::kSftp, 4096, 3, "Не удалось открыть"},
        {"refused by the server", &fixture::kSftp, 4096, 3, "Не удалось сохранить файл"},
        {"connection cut", &fixture::kSftpCutting, 200000, 0, "соединение с сервером разорвано"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.What);
        const fs::path remote = fixture::FreshFolder(fixture::Home(*c.Server), fixture::Unique("sftp-series-fail"));
        TSeries series;
        const int count = 12;
        for (int i = 0; i < count; ++i) {
            const fs::path path = local / FileName(i);
            fixture::WriteFile(path, fixture::RandomBytes(c.Size, 80 + i));
            series.Paths.push_back(fixture::Wide(path));
        }
        if (std::string(c.What) == "missing local file")
            fs::remove(local / "f3.bin");
        if (std::string(c.What) == "refused by the server")
            fs::create_directory(remote / "f3.bin");

        TSftpClient client(*c.Server);
        client.Connect();
        client.ChangeDirFromHome(fixture::Wide(remote.filename()));
        std::wstring failed;
        std::string error;
        try {
            series.Put(client);
        } catch (const ERemoteFileError& e) {
            failed = e.LocalPath();
            error = e.what();
        }
        EXPECT_TRUE(Has(error, c.Reason)) << error;
        // Every file before the failed one is stored and told; so are those that the lanes had
        // under way beside it, at most two a lane; none is begun after it.
        const auto failing = static_cast<std::size_t>(
            std::find(series.Paths.begin(), series.Paths.end(), failed) - series.Paths.begin());
        ASSERT_LT(failing, series.Paths.size()) << "the failed file is named";
        if (c.Failing > 0) {
            EXPECT_EQ(failing, c.Failing);
            EXPECT_TRUE(client.Connected()) << "a refused file leaves the session usable";
        } else {
            EXPECT_GT(failing, 0u);
            EXPECT_FALSE(client.Connected());
        }
        ASSERT_GE(series.Stored.size(), failing);
        EXPECT_TRUE(std::equal(series.Paths.begin(), series.Paths.begin() + static_cast<std::ptrdiff_t>(failing),
                               series.Stored.begin()))
            << "told in order";
        EXPECT_LT(series.Stored.size(), failing + TSftpSession::kLanes * TSftpSession::kFilesPerLane);
        EXPECT_EQ(series.Ended, static_cast<int>(series.Work.size())) << "every file begun is ended";
        std::size_t leftBehind = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const fs::path path = remote / FileName(i);
            const bool told = std::find(series.Stored.begin(), series.Stored.end(), series.Paths[i]) != series.Stored.end();
            if (i < failing) {
                EXPECT_TRUE(told) << i;
            } else if (i == failing) {
                EXPECT_FALSE(told);
            } else if (c.Failing > 0) {
                EXPECT_EQ(told, fs::is_regular_file(path)) << "a file under way beside a refused one is stored and told " << i;
            }
            if (told) {
                EXPECT_EQ(fixture::ReadFile(path), fixture::RandomBytes(c.Size, static_cast<std::uint32_t>(80 + i))) << i;
            } else if (i != failing && fs::exists(path)) {
                ++leftBehind;  // under way in another lane when the connection went
            }
        }
        if (c.Failing > 0) {
            EXPECT_FALSE(fs::is_regular_file(remote / "f3.bin"));
            EXPECT_EQ(leftBehind, 0u);
        } else {
            EXPECT_LT(leftBehind, TSftpSession::kLanes * TSftpSession::kFilesPerLane);
        }
    }
}

// An upload to an SFTP server goes by partition. A near server takes it over one session: it is
// done before a second one could have paid for its key exchange and login. A distant one gets
// further sessions, however long the user took to answer about the key on the first; a key asked
// about on the first session and trusted is not asked about again on the others.
TEST(Sftp, UploadsGoByPartitionOverOneSessionNearAndSeveralFarAway)
{
    const struct {
        const fixture::TServer* Server;
        int Files;
        std::size_t Size;
    } cases[] = {{&fixture::kSftp, 12, 200000}, {&fixture::kSftpDistant, 80, 20000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(WideToUtf8(c.Server->Host));
        // The folder of "Всё" is missing two levels deep: it is made.
        fixture::TUploadSite site("sftp-upload", {{L"Картинки", L"img", L"jpg"}, {L"Всё", L"!docs/2024", L"*"}},
                                  *c.Server, L"/site");
        site.Server->Protocol = TProtocol::Sftp;
        site.Server->Port = fixture::kSftpPort;
        std::vector<std::wstring> files;
        auto name = [](int i) { return L"фото " + std::to_wstring(i) + (i % 2 ? L".jpg" : L".txt"); };
        for (int i = 0; i < c.Files; ++i)
            files.push_back(site.File(name(i), c.Size + i, 40 + i));
        TRemoteClient clients[4];
        std::vector<TRemoteClient*> connections{&clients[0], &clients[1], &clients[2], &clients[3]};
        TMainThreadReports reports;
        int asked = 0, sessions = 0;
        reports.OnTrustHostKey = [&](PServerRec server, const THostKey& key) {
            ++sessions;
            // As the program's judge does: a key trusted meanwhile passes without a word.
            if (server->TrustsHostKey(Utf8ToWide(key.Fingerprint)))
                return true;
            ++asked;
            if (c.Server == &fixture::kSftpDistant)
                std::this_thread::sleep_for(std::chrono::seconds(3));  // the user reads the question
            server->TrustedHostKeys.push_back(Utf8ToWide(key.Fingerprint));
            return key.Fingerprint == HostFingerprint();
        };
        ASSERT_TRUE(StartUpload(site.Server, files, connections, reports));
        reports.Serve({});
        ASSERT_TRUE(reports.Summary);
        EXPECT_FALSE(reports.Summary->Failed) << WideToUtf8(reports.Summary->Balloon);
        const std::wstring made = L"Создана папка \"" + site.Server->SiteRoot;
        EXPECT_EQ(std::vector<std::wstring>(reports.Summary->LogLines.begin(), reports.Summary->LogLines.begin() + 2),
                  (std::vector<std::wstring>{made + L"/docs\" на сервере \"Тестовый сайт\"",
                                             made + L"/docs/2024\" на сервере \"Тестовый сайт\""}));
        EXPECT_EQ(asked, 1);
        if (c.Server == &fixture::kSftp) {
            EXPECT_EQ(sessions, 1);
        } else {
            EXPECT_EQ(sessions, 4);
        }
        for (int i = 0; i < c.Files; ++i) {
            EXPECT_EQ(fixture::ReadFile(site.Remote / (i % 2 ? "img" : "docs/2024") / fixture::Path(name(i))),
                      fixture::RandomBytes(c.Size + i, 40 + i))
                << WideToUtf8(name(i));
        }
        for (TRemoteClient& client : clients)
            client.Disconnect();
    }
}

// A server that trickles its key exchange a byte at a time is given up within the opening's one
// deadline, not after every byte's own wait.
TEST(Sftp, ATricklingServerIsGivenUpWithinTheOpeningsDeadline)
{
    TSftpClient client(fixture::kSftpTrickling);
    client.ConnectTimeoutMs = 2000;
    client.ReadTimeoutMs = 3000;
    const auto start = std::chrono::steady_clock::now();
    const std::string error = ErrorOf([&] { client.Connect(); });
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(Has(error, "не ответил вовремя")) << error;
    EXPECT_LT(took, std::chrono::seconds(12)) << "the whole opening has one deadline (5 s here)";
    EXPECT_FALSE(client.Connected());
}

// Two records for one server and login, the first trusting its host key, the second none: the
// connection kept from an upload to the first is not used for the second, whose own question
// comes first (answered "no" here: nothing goes).
TEST(Sftp, AKeptConnectionServesOnlyARecordThatTrustsItsKey)
{
    fixture::TUploadSite trusting("sftp-kept-trust", {{L"Всё", L"docs", L"*"}}, fixture::kSftp, L"/site");
    trusting.Server->Protocol = TProtocol::Sftp;
    trusting.Server->Port = fixture::kSftpPort;
    trusting.Server->TrustedHostKeys = {Utf8ToWide(HostFingerprint())};
    TRemoteClient client;
    std::vector<PServerRec> asked;
    TMainThreadReports reports;
    reports.OnTrustHostKey = [&](PServerRec server, const THostKey&) {
        asked.push_back(server);
        return false;
    };
    ASSERT_TRUE(StartUpload(trusting.Server, {trusting.File(L"a.txt")}, client, reports));
    reports.Serve({});
    ASSERT_TRUE(reports.Summary);
    EXPECT_FALSE(reports.Summary->Failed) << WideToUtf8(reports.Summary->Balloon);
    ASSERT_TRUE(client.Connected()) << "kept for the next upload";
    EXPECT_TRUE(asked.empty());

    const TServerRec& first = *trusting.Server;
    trusting.Store.NewHost();
    PServerRec untrusting = trusting.Store.GetHost(1);
    untrusting->Caption = L"Тот же сервер";
    untrusting->Host = first.Host;
    untrusting->Username = first.Username;
    untrusting->Password = first.Password;
    untrusting->SiteRoot = first.SiteRoot;
    untrusting->Protocol = TProtocol::Sftp;
    untrusting->Port = fixture::kSftpPort;
    untrusting->NewPartition();
    untrusting->GetPartition(0)->Caption = L"Всё";
    untrusting->GetPartition(0)->WorkDir = L"docs";
    untrusting->GetPartition(0)->ExtList = L"*";
    TMainThreadReports second;
    second.OnTrustHostKey = reports.OnTrustHostKey;
    ASSERT_TRUE(StartUpload(untrusting, {trusting.File(L"b.txt")}, client, second));
    second.Serve({});
    ASSERT_TRUE(second.Summary);
    EXPECT_TRUE(second.Summary->Failed);
    EXPECT_EQ(asked, std::vector<PServerRec>{untrusting});
    EXPECT_FALSE(fs::exists(trusting.Remote / "docs" / "b.txt"));
    client.Disconnect();
}

// Abort breaks off whatever the session waits for: a download under way, and a connection whose
// host key is being judged (the user cancelled the upload meanwhile).
TEST(Sftp, AbortBreaksOffATransferAndAConnectionBeingJudged)
{
    const fs::path remote = fixture::FreshFolder(fixture::Home(fixture::kSftp), fixture::Unique("sftp-abort"));
    fixture::WriteFile(remote / "big.bin", fixture::RandomBytes(32 << 20, 11));
    TSftpClient client(fixture::kSftp);
    client.Connect();
    client.ChangeDirFromHome(fixture::Wide(remote.filename()));
    client.OnWork = [&](TWorkMode, std::int64_t done) {
        if (done > 0)
            client.Abort();
    };
    std::ostringstream fetched;
    EXPECT_EQ(ErrorOf([&] { client.Get(L"big.bin", fetched); }), "Операция прервана");
    EXPECT_FALSE(client.Connected());
    EXPECT_LT(fetched.str().size(), std::size_t{32 << 20});

    TSftpClient judged(fixture::kSftp);
    judged.OnHostKey = [&](const THostKey&) {
        judged.Abort();
        return true;
    };
    EXPECT_EQ(ErrorOf([&] { judged.Connect(); }), "Операция прервана");
    EXPECT_FALSE(judged.Connected());
}
