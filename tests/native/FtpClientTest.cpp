#include "remote/RemoteClient.h"
#include "remote/ftp/FtpSession.h"
#include "remote/ftp/FtpReply.h"
#include "platform/Socket.h"
#include "platform/Text.h"
#include "tests/support/FtpTestHelpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

namespace fs = std::filesystem;

namespace {

using fixture::Configure;

using fixture::ErrorOf;


// Remote folders are created on the server's disk and entered by path below its home.
std::wstring RemoteDir(const fixture::TServer& server, const std::string& folder)
{
    // In the vsftpd home the tests work below "pub". RemoteDisk makes the same choice for the
    // disk, so the two must change together: folder "x" is "/pub/x" to the client and home/pub/x
    // on the disk.
    const std::string base = std::string(server.Home) == "vsftpd" ? "/pub/" : "/";
    // Widened byte by byte, which is right for ASCII folder names only.
    return std::wstring(base.begin(), base.end()) + std::wstring(folder.begin(), folder.end());
}

fs::path RemoteDisk(const fixture::TServer& server, const std::string& folder)
{
    const auto home = fixture::Home(server);
    return std::string(server.Home) == "vsftpd" ? home / "pub" / folder : home / folder;
}

TRemoteEntry Entry(const std::wstring& name, TRemoteItemType type) { return {name, type, WideToUtf8(name), {}, {}}; }

TRemoteListing Sorted(TRemoteListing listing)
{
    std::sort(listing.begin(), listing.end(),
              [](const auto& a, const auto& b) { return a.FileName < b.FileName; });
    return listing;
}


TEST(FtpClient, LogsInToBothDialectsAndDisconnects)
{
    for (const auto* server : {&fixture::kMain, &fixture::kVsftpd, &fixture::kPlainList}) {
        SCOPED_TRACE(std::string(server->Home));
        TRemoteClient client;
        Configure(client, *server);
        EXPECT_FALSE(client.Connected());
        client.Connect();
        EXPECT_TRUE(client.Connected());
        client.Disconnect();
        EXPECT_FALSE(client.Connected());
        client.Disconnect();  // a second time does nothing
    }
}

TEST(FtpClient, FailedLoginReportsServerTextAndLeavesClientDisconnected)
{
    TRemoteClient client;
    Configure(client, fixture::kMain);
    client.Password = L"wrong";
    try {
        client.Connect();
        FAIL() << "login with a wrong password succeeded";
    } catch (const ERemoteError& e) {
        EXPECT_EQ(e.ReplyCode(), 530);
        EXPECT_NE(std::string(e.what()).find("Не удалось войти на сервер: 530"), std::string::npos) << e.what();
        EXPECT_EQ(std::string(e.what()).find("wrong"), std::string::npos) << "the password leaked";
    }
    EXPECT_FALSE(client.Connected());
}

TEST(FtpClient, RefusedAndSilentServersFailInTime)
{
    TRemoteClient refused;
    Configure(refused, fixture::kMain);
    refused.Host = fixture::kNobodyHost;
    EXPECT_NE(ErrorOf([&] { refused.Connect(); }).find("Не удалось подключиться к 127.0.0.7:21"), std::string::npos);
    EXPECT_FALSE(refused.Connected());

    TRemoteClient silent;
    Configure(silent, fixture::kMain);
    silent.Host = fixture::kSilentHost;
    silent.ReadTimeoutMs = 500;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NE(ErrorOf([&] { silent.Connect(); }).find("Сервер не отвечает"), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(silent.Connected());
}

// Each TEST_P of this class runs once for every server in the Dialects list further down.
class FtpClientOperations : public ::testing::TestWithParam<fixture::TServer> {};

// A series goes out with each file's check and rename riding on the next file's commands, and the
// next data port asked while a transfer ends; servers answer that in their own ways (in order,
// with a refusal during the transfer, or with the port and a transfer cut short). Twice on one
// session, then fetched back: every file whole, told stored in order, none left under a
// temporary name.
TEST_P(FtpClientOperations, SeriesArriveWholeAndInOrderWhateverTheServerAnswersAhead)
{
    const auto& server = GetParam();
    const std::string folder = fixture::Unique(std::string("series-") + server.Home + "-" + std::to_string(server.Host[8]));
    const fs::path disk = fixture::FreshFolder(RemoteDisk(server, ""), folder);
    const fs::path local = fixture::FreshFolder(fixture::Root() / "local", folder);
    fixture::WriteFile(disk / "f03.bin", {'o', 'l', 'd'});

    TRemoteClient client;
    Configure(client, server);
    int checked = 0;
    client.OnChecked = [&](TStoredCheck check) { checked += check != TStoredCheck::None ? 1 : 0; };
    client.Connect();
    client.ChangeDir(RemoteDir(server, folder));
    std::vector<std::wstring> names;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<std::wstring> paths;
        std::map<std::string, std::vector<char>> contents;
        for (int i = 0; i < 12; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "f%02d.bin", i);
            // Empty, small, and one past what goes out with its command.
            const std::size_t size = i == 0 ? 0 : i == 7 ? TFtpSession::kSentAhead + 4321 : static_cast<std::size_t>(i) * 997;
            contents[name] = fixture::RandomBytes(size, static_cast<unsigned>(round * 100 + i));
            fixture::WriteFile(local / name, contents[name]);
            paths.push_back(fixture::Wide(local / name));
        }
        std::size_t handed = 1;
        std::vector<std::wstring> stored;
        checked = 0;
        client.PutSeries(
            paths.front(),
            [&]() -> std::optional<std::wstring> {
                if (handed == paths.size())
                    return std::nullopt;
                return paths[handed++];
            },
            [&](const std::wstring& path) { stored.push_back(path); });
        EXPECT_EQ(stored, paths);
        EXPECT_EQ(checked, 12);
        std::set<std::string> onDisk;
        for (const auto& entry : fs::directory_iterator(disk))
            onDisk.insert(entry.path().filename().string());
        std::set<std::string> expected;
        for (const auto& [name, data] : contents) {
            expected.insert(name);
            EXPECT_EQ(fixture::ReadFile(disk / name), data) << name;
            std::ostringstream fetched;
            client.Get(fixture::Wide(fs::path(name)), fetched);
            EXPECT_EQ(fetched.str(), std::string(data.begin(), data.end())) << name;
        }
        EXPECT_EQ(onDisk, expected) << "only the published files are left";
    }
    EXPECT_TRUE(client.Connected());
    client.Disconnect();
}

INSTANTIATE_TEST_SUITE_P(Dialects, FtpClientOperations,
                         ::testing::Values(fixture::kMain, fixture::kVsftpd, fixture::kPlainList,
                                           fixture::kProftpd, fixture::kPureFtpd),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names and wants them unique. The index tells apart servers with the
                             // same Home, and hyphens are replaced: a Home of "pure-ftpd" at index
                             // 4 would give "pure_ftpd4".
                             std::string name = std::string(info.param.Home) + std::to_string(info.index);
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// Twisted's server reads no command after PASV until the data connection it offered arrives (and
// after 10 s refuses before the held command's answer), and takes our half-closed data connection
// for a transfer's end (LIST 503, RETR 426 with no data). Every operation comes out right all the
// same, on one connection, compared with the disk: a port asked ahead and then not used is let go,
// and the session stops half-closing and does the transfer again. Twice: the first transfer after
// the one that showed how the server reads commands is a listing, then a download.
TEST(FtpClient, AServerThatHoldsCommandsForItsDataConnectionServesEveryOperation)
{
    const fixture::TServer& server = fixture::kTwisted;
    for (const bool listFirst : {true, false}) {
        SCOPED_TRACE(listFirst ? "a listing first" : "a download first");
        const std::string folder = fixture::Unique(listFirst ? "holds-list" : "holds-get");
        const fs::path disk = fixture::FreshFolder(fixture::Home(server), folder);
        const fs::path local = fixture::FreshFolder(fixture::Root() / "local", folder);
        fs::create_directory(disk / "sub");
        fixture::WriteFile(disk / "sub" / "inner.txt", {'i', 'n'});
        const std::vector<char> page = fixture::RandomBytes(100000, 3);
        fixture::WriteFile(disk / "page.html", page);

        TRemoteClient client;
        Configure(client, server);
        client.Connect();
        client.ChangeDir(Utf8ToWide("/" + folder));  // the login asked a port ahead
        client.List();  // the NOOP with it shows that the server reads commands after a transfer
        ASSERT_EQ(client.DirectoryListing().size(), 2u);
        const auto fetch = [&](const wchar_t* name) {
            std::ostringstream fetched;
            client.Get(name, fetched);
            return fetched.str();
        };
        if (listFirst) {
            client.List();
            EXPECT_EQ(Sorted(client.DirectoryListing()),
                      (TRemoteListing{Entry(L"page.html", TRemoteItemType::File), Entry(L"sub", TRemoteItemType::Directory)}));
        }
        EXPECT_EQ(fetch(L"page.html"), std::string(page.begin(), page.end()));
        client.ChangeDir(L"sub");
        EXPECT_EQ(fetch(L"inner.txt"), "in");
        client.ChangeDirUp();
        client.List();
        EXPECT_EQ(client.DirectoryListing().size(), 2u);

        std::vector<std::wstring> paths;
        for (const char* name : {"one.txt", "two.txt", "page.html"}) {
            fixture::WriteFile(local / name, {name[0], name[1]});
            paths.push_back(fixture::Wide(local / name));
        }
        std::size_t handed = 1;
        client.PutSeries(
            paths.front(), [&]() -> std::optional<std::wstring> {
                return handed < paths.size() ? std::optional(paths[handed++]) : std::nullopt;
            },
            [](const std::wstring&) {});
        client.Delete(L"one.txt");
        client.MakeDirFromHome(Utf8ToWide("/" + folder + "/made"));
        EXPECT_FALSE(fs::exists(disk / "one.txt"));
        EXPECT_EQ(fixture::ReadFile(disk / "two.txt"), std::vector<char>({'t', 'w'}));
        EXPECT_EQ(fixture::ReadFile(disk / "page.html"), std::vector<char>({'p', 'a'}));
        EXPECT_TRUE(fs::is_directory(disk / "made"));
        std::set<std::string> onDisk;
        for (const auto& entry : fs::directory_iterator(disk))
            onDisk.insert(entry.path().filename().string());
        EXPECT_EQ(onDisk, (std::set<std::string>{"made", "page.html", "sub", "two.txt"})) << "no temporary left";
        EXPECT_TRUE(client.Connected());
        client.Disconnect();
    }
}

TEST(FtpClient, ArgumentsWithLineBreaksAreRefusedBeforeSending)
{
    const fs::path disk = fixture::FreshFolder(fixture::Home(fixture::kMain), fixture::Unique("crlf"));
    const fs::path local = fixture::FreshFolder(fixture::Root() / "local", fixture::Unique("crlf"));
    TRemoteClient client;
    Configure(client, fixture::kMain);
    client.Connect();
    client.ChangeDir(L"/" + fixture::Wide(fixture::Unique("crlf")));
    for (const std::wstring& bad : std::vector<std::wstring>{L"evil\r\nDELE victim.txt", L"evil\nname", std::wstring(L"nul\0x", 5)}) {
        EXPECT_NE(ErrorOf([&] { client.ChangeDir(bad); }).find("недопустимые символы"), std::string::npos);
        EXPECT_NE(ErrorOf([&] { client.Delete(bad); }).find("недопустимые символы"), std::string::npos);
        std::ostringstream sink;
        EXPECT_NE(ErrorOf([&] { client.Get(bad, sink); }).find("недопустимые символы"), std::string::npos);
    }
    fixture::WriteFile(disk / "victim.txt", {'v'});
#ifndef _WIN32  // Windows file names cannot hold a line break at all
    fixture::WriteFile(local / "two\r\nlines.txt", {'x'});
    EXPECT_NE(ErrorOf([&] { client.Put(fixture::Wide(local / "two\r\nlines.txt")); }).find("недопустимые символы"),
              std::string::npos);
#endif
    EXPECT_TRUE(client.Connected());
    client.List();
    EXPECT_EQ(client.DirectoryListing(), (TRemoteListing{Entry(L"victim.txt", TRemoteItemType::File)}));

    TRemoteClient login;
    Configure(login, fixture::kMain);
    login.Username = L"alice\r\nDELE /" + fixture::Wide(fixture::Unique("crlf")) + L"/victim.txt";
    EXPECT_NE(ErrorOf([&] { login.Connect(); }).find("недопустимые символы"), std::string::npos);
    EXPECT_TRUE(fs::exists(disk / "victim.txt"));
}

struct TEvent {
    char Kind;  // 'b' begin, 'w' work, 'e' end
    TWorkMode Mode;
    // The total size for 'b', the bytes done so far for 'w', and -1 for 'e', whose callback brings
    // no number.
    std::int64_t Count;
};


void CheckShape(const std::vector<TEvent>& events, TWorkMode mode, std::int64_t size)
{
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front().Kind, 'b');
    EXPECT_EQ(events.front().Count, size);
    EXPECT_EQ(events.back().Kind, 'e');
    std::int64_t last = 0;
    for (size_t i = 1; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i].Kind, 'w');
        EXPECT_GT(events[i].Count, last) << "progress must grow with every report";
        last = events[i].Count;
    }
    EXPECT_EQ(last, size);
    for (const auto& event : events)
        EXPECT_EQ(event.Mode, mode);
    // One report per buffer at most, not one per network packet.
    EXPECT_LE(events.size(), static_cast<size_t>(size) / TFtpSession::kTransferBuffer + 3);
}

TEST(FtpClient, ProgressEventsFrameEachTransfer)
{
    const fs::path local = fixture::FreshFolder(fixture::Root() / "local", fixture::Unique("progress"));
    fixture::FreshFolder(fixture::Home(fixture::kMain), fixture::Unique("progress"));
    const std::int64_t size = (3 << 20) + 12345;
    fixture::WriteFile(local / "p.bin", fixture::RandomBytes(static_cast<size_t>(size), 3));

    TRemoteClient client;
    Configure(client, fixture::kMain);
    std::vector<TEvent> events;
    client.OnWorkBegin = [&](TWorkMode m, std::int64_t n) { events.push_back({'b', m, n}); };
    client.OnWork = [&](TWorkMode m, std::int64_t n) { events.push_back({'w', m, n}); };
    client.OnWorkEnd = [&](TWorkMode m) { events.push_back({'e', m, -1}); };
    client.Connect();
    client.ChangeDir(L"/" + fixture::Wide(fixture::Unique("progress")));
    EXPECT_TRUE(events.empty()) << "commands are not transfers";

    client.Put(fixture::Wide(local / "p.bin"));
    CheckShape(events, TWorkMode::Write, size);
    events.clear();
    std::ostringstream sink;
    client.Get(L"p.bin", sink);
    CheckShape(events, TWorkMode::Read, size);
    events.clear();
    client.List();
    EXPECT_TRUE(events.empty());
    std::ostringstream none;
    EXPECT_THROW(client.Get(L"missing.bin", none), ERemoteError);
    EXPECT_TRUE(events.empty()) << "a refused transfer never began";
}

TEST(FtpClient, ServerKilledMidTransferIsAFailureAndADisconnection)
{
    const fs::path local = fixture::FreshFolder(fixture::Root() / "local", fixture::Unique("killed"));
    fixture::WriteFile(local / "upload.bin", fixture::RandomBytes(8 << 20, 11));
    fixture::WriteFile(fixture::Home(fixture::kKiller) / "download.bin", fixture::RandomBytes(8 << 20, 12));

    TRemoteClient uploader;
    Configure(uploader, fixture::kKiller);
    int ends = 0;
    uploader.OnWorkEnd = [&](TWorkMode) { ++ends; };
    uploader.Connect();
    EXPECT_THROW(uploader.Put(fixture::Wide(local / "upload.bin")), ERemoteError);
    EXPECT_FALSE(uploader.Connected());
    EXPECT_EQ(ends, 1) << "the end event follows a failed transfer too";

    TRemoteClient downloader;
    Configure(downloader, fixture::kKiller);
    downloader.Connect();
    std::ostringstream sink;
    EXPECT_THROW(downloader.Get(L"download.bin", sink), ERemoteError);
    EXPECT_FALSE(downloader.Connected());
    EXPECT_LT(sink.str().size(), static_cast<size_t>(8 << 20));
}

// A temporary file that a lost connection left on the server is told as there, and the server's
// next connection removes it even from a client that only remembers it (as the program's next run
// does), and says so; the published file stays as it was.
TEST(FtpClient, ATemporaryFileLeftOnTheServerIsRemovedByALaterRunsNextConnection)
{
    const std::string folder = fixture::Unique("left-behind");
    const fs::path disk = fixture::FreshFolder(fixture::Home(fixture::kKiller), folder);
    const fs::path local = fixture::FreshFolder(fixture::Root() / "local", folder);
    const std::vector<char> published = fixture::RandomBytes(70000, 61);
    fixture::WriteFile(disk / "page.html", published);
    fixture::WriteFile(local / "page.html", fixture::RandomBytes(3 << 20, 62));
    const std::wstring once = L"." + fixture::OnceName("once", "left-behind");  // the server dies at 1 MiB, once
    std::set<std::string> kept;  // what the program keeps between runs
    const auto keeping = [&](TRemoteClient& client) {
        Configure(client, fixture::kKiller);
        client.Username += once;
        client.OnTemporaryFile = [&](const std::string& path, bool onServer) {
            if (onServer)
                kept.insert(path);
            else
                kept.erase(path);
        };
        client.RememberedLeftBehind = [&] { return std::vector<std::string>(kept.begin(), kept.end()); };
    };
    const auto temporaries = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(disk)) {
            if (IsTemporaryName(entry.path().filename().string()))
                names.push_back(entry.path().filename().string());
        }
        return names;
    };
    {
        TRemoteClient first;
        keeping(first);
        first.Connect();
        first.ChangeDir(fixture::Wide(folder));
        EXPECT_THROW(first.Put(fixture::Wide(local / "page.html")), ERemoteError);
        EXPECT_FALSE(first.Connected());
    }  // the program ends
    const std::vector<std::string> left = temporaries();
    ASSERT_EQ(left.size(), 1u);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(*kept.begin(), "/" + folder + "/" + left.front());

    TRemoteClient next;
    keeping(next);
    std::vector<std::wstring> notices;
    next.OnNotice = [&](const std::wstring& text) { notices.push_back(text); };
    next.Connect();
    EXPECT_TRUE(temporaries().empty());
    EXPECT_TRUE(kept.empty());
    EXPECT_EQ(fixture::ReadFile(disk / "page.html"), published);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find(L"удалены временные файлы, оставшиеся от прерванной загрузки: 1"), std::wstring::npos)
        << WideToUtf8(notices[0]);

    // A run that remembers a file put in place since removes nothing and says nothing.
    kept.insert("/" + folder + "/.tervanix-00000000.part");
    notices.clear();
    next.Connect();
    EXPECT_TRUE(kept.empty());
    EXPECT_TRUE(notices.empty());
}

// A published file is replaced whole or not at all: a connection that dies in the middle of the
// new one leaves the old one as it was (unless the server's setting says to store files directly,
// as before); a server that renames nothing gets the file under its name, and the user hears of
// that once.
TEST(FtpClient, APublishedFileIsReplacedWholeOrNotAtAll)
{
    const fs::path local = fixture::FreshFolder(fixture::Root() / "local", fixture::Unique("replace-whole"));
    fixture::WriteFile(local / "page.html", fixture::RandomBytes(3 << 20, 21));
    const std::vector<char> published = fixture::RandomBytes(70000, 22);
    for (const bool whole : {true, false}) {
        SCOPED_TRACE(whole);
        const fs::path disk = fixture::FreshFolder(fixture::Home(fixture::kKiller), fixture::Unique("replace-whole"));
        fixture::WriteFile(disk / "page.html", published);
        TRemoteClient client;
        Configure(client, fixture::kKiller);
        client.ReplaceWhole = whole;
        client.Connect();
        client.ChangeDir(fixture::Wide(fixture::Unique("replace-whole")));
        EXPECT_THROW(client.Put(fixture::Wide(local / "page.html")), ERemoteError);  // the server dies at 1 MiB
        if (whole)
            EXPECT_EQ(fixture::ReadFile(disk / "page.html"), published) << "the published file was touched";
        else
            EXPECT_NE(fixture::ReadFile(disk / "page.html"), published) << "stored directly, as the setting says";
    }

    std::vector<std::wstring> notices;
    TRemoteClient refused;
    refused.Host = fixture::kScriptedHost;
    refused.Username = L"norename";
    refused.Password = L"x";
    refused.OnNotice = [&](const std::wstring& text) { notices.push_back(text); };
    int checks = 0;  // one for each file stored, however it got there
    refused.OnChecked = [&](TStoredCheck) { ++checks; };
    refused.Connect();
    fixture::WriteFile(local / "small.txt", {'s'});
    for (int i = 0; i < 2; ++i)
        refused.Put(fixture::Wide(local / "small.txt"));
    EXPECT_EQ(checks, 2);
    refused.List();
    std::vector<std::string> names;
    for (const auto& entry : refused.DirectoryListing())
        names.push_back(entry.RawName);
    EXPECT_NE(std::find(names.begin(), names.end(), "small.txt"), names.end());
    EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& name) {
                  return IsTemporaryName(name);
              }),
              0) << "a temporary file was left";
    EXPECT_EQ(notices.size(), 1u);
}

// What a session's server holds: each name with its content.
std::map<std::string, std::string> Held(TRemoteClient& client)
{
    std::map<std::string, std::string> held;
    client.List();
    for (const auto& entry : client.DirectoryListing()) {
        std::ostringstream content;
        client.GetRaw(entry.RawName, content);
        held[entry.RawName] = content.str();
    }
    return held;
}

// A published file is never removed before the new one has its name. Where the server refuses the
// rename over it, the refusal's reason is found out first: a server that renames onto free names
// only (IIS) gets the old file moved aside, the new one renamed in and the old one removed, and
// the old one renamed back when the new one cannot take its place; a server that refuses the name
// itself (a name policy on "*.php") keeps its page, and the user reads why.
TEST(FtpClient, APublishedFileIsNeverRemovedBeforeTheNewOneHasItsName)
{
    const fs::path local = fixture::FreshFolder(fixture::Root() / "local", fixture::Unique("never-removed"));
    fixture::WriteFile(local / "page.php", {'n', 'e', 'w', '\n'});
    const struct {
        const char* Fault;
        const char* Holds;     // page.php afterwards
        const char* Refusal;   // in the failure, none where the file is put in place
        const char* Also;      // ... and this
    } cases[] = {
        {"nooverwrite", "new\n", nullptr, nullptr},
        {"phppolicy", "old page\n", "553 Forbidden filename", "прежний файл остался как был"},
        {"swapfails", "old page\n", "450 Target busy", "прежний файл остался как был"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Fault);
        TRemoteClient client;
        client.Host = fixture::kScriptedHost;
        client.Username = fixture::OnceName(c.Fault, "never-removed");
        client.Password = L"x";
        std::vector<std::wstring> notices;
        client.OnNotice = [&](const std::wstring& text) { notices.push_back(text); };
        client.Connect();
        for (int round = 0; round < 2; ++round) {  // the second time with what the session learned
            SCOPED_TRACE(round);
            try {
                client.Put(fixture::Wide(local / "page.php"));
                EXPECT_EQ(c.Refusal, nullptr) << "a file that could not take its place was reported as stored";
            } catch (const ERemoteError& error) {
                ASSERT_NE(c.Refusal, nullptr) << error.what();
                const std::string text = error.what();
                EXPECT_NE(text.find("Не удалось заменить файл \"page.php\""), std::string::npos) << text;
                EXPECT_NE(text.find(c.Refusal), std::string::npos) << text;
                EXPECT_NE(text.find(c.Also), std::string::npos) << text;
            }
            EXPECT_EQ(Held(client), (std::map<std::string, std::string>{{"page.php", c.Holds}}));
        }
        EXPECT_TRUE(notices.empty()) << "the server renames files";
        client.Disconnect();
    }
}

// A session that breaks off while the old file is moved aside leaves it there, never removed, and
// the user reads under which name.
TEST(FtpClient, AnOldFileMovedAsideWhenTheConnectionWentIsNamed)
{
    const fs::path local = fixture::FreshFolder(fixture::Root() / "local", fixture::Unique("moved-aside"));
    fixture::WriteFile(local / "page.php", {'n', 'e', 'w', '\n'});
    TRemoteClient client;
    client.Host = fixture::kScriptedHost;
    client.Username = fixture::OnceName("swapdrop", "moved-aside");
    client.Password = L"x";
    client.Connect();
    std::string text;
    try {
        client.Put(fixture::Wide(local / "page.php"));
        ADD_FAILURE() << "stored over a connection that went";
    } catch (const ERemoteError& error) {
        text = error.what();
    }
    client.Connect();  // the next session removes what the one before left, but no old file
    const std::map<std::string, std::string> held = Held(client);
    std::string aside;
    for (const auto& [name, content] : held) {
        EXPECT_FALSE(IsTemporaryName(name)) << name << " was left";
        if (content == "old page\n")
            aside = name;
    }
    ASSERT_FALSE(aside.empty()) << "the old file is gone";
    EXPECT_NE(text.find("прежний файл \"page.php\" остался на сервере под именем \"" + aside + "\""), std::string::npos)
        << text;
}

// Servers on IPv6 serve every operation: the data connections are asked for with EPSV (pure-ftpd
// refuses PASV there) and go to the control connection's peer; the address is taken as typed,
// with or without brackets.
TEST(FtpClient, IPv6ServersServeEveryOperation)
{
    const fs::path local = fixture::FreshFolder(fixture::Root() / "local", fixture::Unique("ipv6"));
    fixture::WriteFile(local / "page.html", fixture::RandomBytes(200000, 71));
    const struct {
        const wchar_t* Host;
        std::uint16_t Port;
        const wchar_t* User;
        const wchar_t* Password;
        const char* Home;
        const wchar_t* Folder;
    } servers[] = {{L"::1", 21, L"alice", L"wonderland", "alice", L""},
                   {L"[::1]", 2121, L"anonymous", L"test@example.org", "vsftpd-v6", L"pub/"},
                   {L"::1", 2122, L"alice", L"wonderland", "pure-ftpd-v6", L""}};
    for (const auto& c : servers) {
        SCOPED_TRACE(c.Home);
        const std::string folder = fixture::Unique("ipv6");
        const fs::path disk = fixture::FreshFolder(fixture::Root() / c.Home / fixture::Path(c.Folder), folder);
        TRemoteClient client;
        client.Host = c.Host;
        client.Port = c.Port;
        client.Username = c.User;
        client.Password = c.Password;
        client.Connect();
        client.ChangeDir(c.Folder + fixture::Wide(folder));
        client.Put(fixture::Wide(local / "page.html"));
        EXPECT_EQ(fixture::ReadFile(disk / "page.html"), fixture::RandomBytes(200000, 71));
        client.List();
        ASSERT_EQ(client.DirectoryListing().size(), 1u);
        EXPECT_EQ(client.DirectoryListing().front().FileName, L"page.html");
        std::ostringstream fetched;
        client.Get(L"page.html", fetched);
        EXPECT_EQ(fetched.str().size(), 200000u);
        client.Delete(L"page.html");
        EXPECT_FALSE(fs::exists(disk / "page.html"));
    }
}

// A download broken off by a lost connection goes on where it stopped (REST), on a connection
// opened anew, where the file is still the one the first try saw (its size and time); where it
// changed meanwhile, or is shorter now than what came, it comes whole from its start: never the
// start of one version and the rest of another.
TEST(FtpClient, ABrokenOffDownloadGoesOnOnlyFromTheSameVersion)
{
    const std::string folder = fixture::Unique("resume");
    const fs::path disk = fixture::FreshFolder(fixture::Home(fixture::kKiller), folder);
    for (const bool changed : {false, true}) {
        SCOPED_TRACE(changed);
        const std::vector<char> content = fixture::RandomBytes(3 << 20, 51);
        fixture::WriteFile(disk / "big.bin", content);
        fs::last_write_time(disk / "big.bin", fs::file_time_type::clock::now() - std::chrono::hours(1));
        TRemoteClient client;
        Configure(client, fixture::kKiller);
        client.Username += L"." + fixture::OnceName("once", "resume");  // the server dies at 1 MiB, once
        std::vector<std::int64_t> progress;
        client.OnWork = [&](TWorkMode, std::int64_t done) { progress.push_back(done); };
        client.Connect();
        std::stringstream received;
        TRemoteVersion version;
        EXPECT_THROW(client.GetRaw("/" + folder + "/big.bin", received, 0, &version), ERemoteError);
        EXPECT_FALSE(client.Connected());
        const std::int64_t had = static_cast<std::int64_t>(received.str().size());
        ASSERT_GT(had, 0);
        ASSERT_LT(had, static_cast<std::int64_t>(content.size()));

        std::vector<char> now = content;
        if (changed) {
            now = fixture::RandomBytes(3 << 20, 52);  // the same size, another time
            fixture::WriteFile(disk / "big.bin", now);
        }
        client.Connect();
        progress.clear();
        received.seekp(had);
        EXPECT_EQ(client.GetRaw("/" + folder + "/big.bin", received, had, &version), static_cast<std::int64_t>(now.size()));
        EXPECT_TRUE(received.str() == std::string(now.begin(), now.end())) << "two versions spliced";
        ASSERT_FALSE(progress.empty());
        if (changed)
            EXPECT_LT(progress.front(), had) << "the changed file went on from the old one's bytes";
        else
            EXPECT_GT(progress.front(), had) << "the file came again from its start";
        EXPECT_EQ(progress.back(), static_cast<std::int64_t>(now.size()));

        // More came before than the file holds now: it comes whole, over what was there.
        std::stringstream longer(std::string((4 << 20), 'x'));
        longer.seekp(4 << 20);
        EXPECT_EQ(client.GetRaw("/" + folder + "/big.bin", longer, 4 << 20, &version), static_cast<std::int64_t>(now.size()));
        EXPECT_TRUE(longer.str().substr(0, now.size()) == std::string(now.begin(), now.end()));
    }
}

// What arrived is checked before it is published: by the server's own digest where it computes
// one (ProFTPD's mod_digest: SHA-256, chosen over its default SHA-1), else by the size it tells.
// A digest that differs is the file's failure, and nothing is published.
TEST(FtpClient, WhatArrivedIsCheckedByTheServersDigestOrSize)
{
    const fs::path local = fixture::FreshFolder(fixture::Root() / "local", fixture::Unique("checked"));
    fixture::WriteFile(local / "page.html", fixture::RandomBytes(300000, 31));
    const struct {
        const fixture::TServer* Server;
        const wchar_t* Folder;
        TStoredCheck Check;
    } servers[] = {{&fixture::kMain, L"", TStoredCheck::Size},
                   {&fixture::kProftpd, L"", TStoredCheck::Sha256},
                   {&fixture::kPureFtpd, L"", TStoredCheck::Size},
                   {&fixture::kVsftpd, L"pub/", TStoredCheck::Size}};
    for (const auto& c : servers) {
        SCOPED_TRACE(::testing::PrintToString(*c.Server));
        const std::string folder = fixture::Unique("checked");
        const fs::path disk = fixture::FreshFolder(fixture::Home(*c.Server) / fixture::Path(c.Folder), folder);
        TRemoteClient client;
        Configure(client, *c.Server);
        std::vector<TStoredCheck> checks;
        client.OnChecked = [&](TStoredCheck check) { checks.push_back(check); };
        client.Connect();
        client.ChangeDir(c.Folder + fixture::Wide(folder));
        client.Put(fixture::Wide(local / "page.html"));
        EXPECT_EQ(checks, std::vector<TStoredCheck>{c.Check});
        EXPECT_EQ(fixture::ReadFile(disk / "page.html"), fixture::RandomBytes(300000, 31));
    }

    // A server that tells no features (FEAT refused) but has SIZE is found out by its answer.
    TRemoteClient silent;
    silent.Host = fixture::kScriptedHost;
    silent.Username = L"nofeat";
    silent.Password = L"x";
    std::vector<TStoredCheck> told;
    silent.OnChecked = [&](TStoredCheck check) { told.push_back(check); };
    silent.Connect();
    silent.Put(fixture::Wide(local / "page.html"));
    silent.Put(fixture::Wide(local / "page.html"));
    EXPECT_EQ(told, (std::vector<TStoredCheck>{TStoredCheck::Size, TStoredCheck::Size}));

    TRemoteClient lying;
    lying.Host = fixture::kScriptedHost;
    lying.Username = L"baddigest";
    lying.Password = L"x";
    lying.Connect();
    try {
        lying.Put(fixture::Wide(local / "page.html"));
        ADD_FAILURE() << "a file whose digest differs was taken";
    } catch (const ERemoteError& error) {
        EXPECT_NE(std::string(error.what()).find("файл на сервере не совпадает с отправленным (SHA-256 на сервере 0000"),
                  std::string::npos)
            << error.what();
    }
    lying.List();
    for (const auto& entry : lying.DirectoryListing())
        EXPECT_TRUE(entry.RawName != "page.html" && !IsTemporaryName(entry.RawName))
            << entry.RawName;
}

} // namespace

namespace listing {

// What the fixture's "listing" folder of a home holds, read back from its disk: raw name, kind,
// size of a file.
struct TTruth {
    TRemoteItemType Type;
    std::uint64_t Size;
};

std::map<std::string, TTruth> Truth(const std::string& home)
{
    std::string file = "listing-" + home + ".tsv";
    std::replace(file.begin(), file.end(), '/', '-');
    const std::vector<char> bytes = fixture::ReadFile(fixture::Root() / file);
    std::istringstream lines(std::string(bytes.begin(), bytes.end()));
    std::map<std::string, TTruth> truth;
    for (std::string line; std::getline(lines, line);) {
        const auto tab = line.find('\t');
        const char kind = line.at(tab + 1);
        const TRemoteItemType type = kind == 'd' ? TRemoteItemType::Directory : kind == 'f' ? TRemoteItemType::File : TRemoteItemType::Other;
        truth[line.substr(0, tab)] = {type, std::stoull(line.substr(tab + 3))};
    }
    return truth;
}

void ExpectListingIsTheDisk(const TRemoteListing& listing, const std::string& home)
{
    const auto truth = Truth(home);
    ASSERT_GT(truth.size(), 15u) << "the fixture made no listing tree for " << home;
    std::set<std::string> seen;
    for (const auto& item : listing) {
        SCOPED_TRACE("listed \"" + item.RawName + "\"");
        EXPECT_TRUE(seen.insert(item.RawName).second) << "listed twice";
        const auto found = truth.find(item.RawName);
        ASSERT_NE(found, truth.end()) << "a name that is not on the disk";
        EXPECT_EQ(item.ItemType, found->second.Type);
        if (item.ItemType == TRemoteItemType::File) {
            ASSERT_TRUE(item.Size.has_value());
            EXPECT_EQ(*item.Size, found->second.Size);
        }
    }
    for (const auto& [name, _] : truth)
        EXPECT_TRUE(seen.count(name)) << "\"" << name << "\" is on the disk but was not listed";
}

// One reply read off a control connection.
TFtpReply Reply(TSocket& control, TFtpReplyParser& parser)
{
    // Replies the parser already holds are handed out before the socket is read again. One Receive
    // may bring two of them, such as the 150 and the 226 around a short listing, and reading first
    // would then wait for data that has already come.
    for (;;) {
        if (auto reply = parser.Pop())
            return *reply;
        char buffer[4096];
        const std::size_t got = control.Receive(buffer, sizeof buffer, 5000);
        if (got == 0)
            throw std::runtime_error("the server closed the connection");
        parser.Feed(std::string_view(buffer, got));
    }
}

// Waits for one reply only. A command that is answered twice, such as LIST, needs a further call
// of Reply for the second, or the next command would be given the wrong answer.
TFtpReply Send(TSocket& control, TFtpReplyParser& parser, const std::string& line)
{
    const std::string command = line + "\r\n";
    control.SendAll(command.data(), command.size(), 5000);
    return Reply(control, parser);
}

// "LIST" in `folder`, spoken by hand: servers that offer MLSD are listed so as well.
std::string ListByHand(const fixture::TServer& server, const std::string& folder)
{
    const std::string host = WideToUtf8(server.Host);
    TSocket control = TSocket::Connect(host, 21, 5000);
    TFtpReplyParser parser;
    // The server speaks first: its greeting has to be taken before USER is sent, or each later
    // code would be compared with the reply before it.
    EXPECT_EQ(Reply(control, parser).Code, 220);
    EXPECT_EQ(Send(control, parser, "USER " + WideToUtf8(server.Username)).Code, 331);
    EXPECT_EQ(Send(control, parser, "PASS " + WideToUtf8(server.Password)).Code, 230);
    EXPECT_EQ(Send(control, parser, "CWD " + folder).Code, 250);
    const TFtpReply passive = Send(control, parser, "PASV");
    EXPECT_EQ(passive.Code, 227);
    const std::string& text = passive.Lines.at(0);
    unsigned h1, h2, h3, h4, p1, p2;
    // Reading starts behind the bracket. Without one, find gives npos, npos + 1 is 0, and the scan
    // starts at the beginning of the text, where a plain sentence does not yield six numbers and
    // the error is thrown.
    if (std::sscanf(text.c_str() + text.find('(') + 1, "%u,%u,%u,%u,%u,%u", &h1, &h2, &h3, &h4, &p1, &p2) != 6)
        throw std::runtime_error("no address in " + text);
    // Of the six numbers only the last two are used, as the data connection goes to the control
    // connection's host. They are the high and low byte of the port: 195,80 gives 195 * 256 + 80 =
    // 50000. The connection is opened before LIST is sent, because a server may hold back its
    // first reply until it is there.
    TSocket data = TSocket::Connect(host, static_cast<std::uint16_t>(p1 * 256 + p2), 5000);
    // Divided by 100 so that both 125 and 150, the two usual replies before a transfer, are
    // accepted.
    EXPECT_EQ(Send(control, parser, "LIST").Code / 100, 1);
    std::string listing;
    char buffer[65536];
    // The end of the data is the server closing this connection, seen as 0 bytes received. The
    // closing 226 is then read from the control connection.
    while (const std::size_t got = data.Receive(buffer, sizeof buffer, 5000))
        listing.append(buffer, got);
    EXPECT_EQ(Reply(control, parser).Code, 226);
    return listing;
}

// Servers that list with LIST, as they are packaged, over a tree of names, owners, dates and
// sizes of every kind: each entry is the disk's, with its kind and size.
TEST(FtpListingFromServers, EveryNameKindAndSizeIsTheDisks)
{
    for (const auto& [server, home, folder] : {std::tuple(fixture::kVsftpd, "vsftpd/pub", "/pub/listing"),
                                              std::tuple(fixture::kProftpdList, "proftpd-list", "/listing")}) {
        SCOPED_TRACE(home);
        TRemoteClient client;
        Configure(client, server);
        client.Connect();
        client.ListAt(folder);
        ExpectListingIsTheDisk(client.DirectoryListing(), home);
        client.Disconnect();
    }
    // pure-ftpd lists by MLSD wherever it can: its LIST is asked for by hand.
    SCOPED_TRACE("pure-ftpd");
    const std::string data = ListByHand(fixture::kPureFtpd, "/listing");
    const TParsedListing parsed = ParseListing(data, false);
    EXPECT_EQ(parsed.ReadableLines, parsed.Lines) << data;
    ExpectListingIsTheDisk(parsed.Items, "pure-ftpd");
}

} // namespace listing

namespace names {

#ifndef _WIN32  // names that are not UTF-8 are made on the disk natively only
// pure-ftpd as packaged announces UTF-8 whatever its files hold: a Windows-1251 name beside a UTF-8
// one is shown as what it is, and fetched by its own bytes.
TEST(FtpClientNames, AutoDecidesEachNameByItself)
{
    const std::string cp1251 = "\xce\xf2\xf7\xb8\xf2 2024.txt";  // "Отчёт 2024.txt" in Windows-1251
    const fs::path disk = fixture::FreshFolder(fixture::Home(fixture::kPureFtpd), fixture::Unique("code-pages"));
    fixture::WriteFile(disk / cp1251, {'o', 'l', 'd'});
    fixture::WriteFile(disk / u8"Новый.txt", {'n', 'e', 'w'});

    TRemoteClient client;
    Configure(client, fixture::kPureFtpd);
    client.Connect();
    client.ListAt("/" + disk.filename().string());
    std::map<std::wstring, std::string> shown;
    for (const auto& item : client.DirectoryListing())
        shown[item.FileName] = item.RawName;
    EXPECT_EQ(shown, (std::map<std::wstring, std::string>{{L"Отчёт 2024.txt", cp1251}, {L"Новый.txt", "Новый.txt"}}));
    std::ostringstream content;
    client.GetRaw("/" + disk.filename().string() + "/" + shown[L"Отчёт 2024.txt"], content);
    EXPECT_EQ(content.str(), "old");
}
#endif

// A name that the server's encoding cannot carry is that file's failure, not a name of "?" that a
// second such file would overwrite.
TEST(FtpClientNames, ANameTheEncodingCannotCarryIsRefused)
{
    const fs::path disk = fixture::FreshFolder(fixture::Home(fixture::kProftpd), fixture::Unique("uncarried"));
    const fs::path local = fixture::FreshFolder(fixture::Root() / "local", fixture::Unique("uncarried"));
    fixture::WriteFile(local / fixture::Path(L"日本.txt"), {'j'});
    fixture::WriteFile(local / fixture::Path(L"Отчёт.txt"), {'r'});

    TRemoteClient client;
    Configure(client, fixture::kProftpd);
    client.NameEncoding = TNameEncoding::Windows1251;
    client.Connect();
    client.ChangeDir(L"/" + fixture::Wide(disk.filename()));
    const std::string error = ErrorOf([&] { client.Put(fixture::Wide(local / fixture::Path(L"日本.txt"))); });
    EXPECT_NE(error.find("Windows-1251"), std::string::npos) << error;
    EXPECT_NE(error.find("日本.txt"), std::string::npos) << error;
    client.Put(fixture::Wide(local / fixture::Path(L"Отчёт.txt")));
    // What the folder holds, by the server's bytes (Windows would show the disk's names otherwise).
    client.List();
    std::vector<std::string> held;
    for (const auto& item : client.DirectoryListing())
        held.push_back(item.RawName);
    EXPECT_EQ(held, std::vector<std::string>{"\xce\xf2\xf7\xb8\xf2.txt"});
}

} // namespace names
