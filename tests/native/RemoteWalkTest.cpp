#include "operations/RemoteWalk.h"
#include "platform/Text.h"
#include "tests/support/FtpTestHelpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>

namespace fs = std::filesystem;

namespace {

struct TWalkResult {
    std::vector<std::string> Paths;  // "folder/", "folder/file", sorted
    std::vector<std::string> Failures;
    int Limits = 0;
};

// Over `connections` connections at once: the first opened here, the others by the walk.
TWalkResult Walk(const fixture::TServer& server, const std::string& path, std::size_t maxEntries = TRemoteWalk::kMaxEntries,
                 int connections = 1, const std::wstring& user = {})
{
    std::vector<std::unique_ptr<TRemoteClient>> owned;
    std::vector<TRemoteClient*> clients;
    for (int i = 0; i < connections; ++i) {
        clients.push_back(owned.emplace_back(std::make_unique<TRemoteClient>()).get());
        fixture::Configure(*clients.back(), server);
        if (!user.empty())
            clients.back()->Username = user;
    }
    TRemoteClient& client = *clients.front();
    client.Connect();
    TWalkResult result;
    std::map<TWalkNode, std::string> pathOf{{0, ""}};
    TRemoteWalk walk(clients);
    walk.OnEntry = [&](TWalkNode parent, const TRemoteEntry& entry) {
        const TWalkNode id = pathOf.size();
        const bool folder = entry.ItemType == TRemoteItemType::Directory;
        pathOf[id] = pathOf.at(parent) + entry.RawName + (folder ? "/" : "");
        result.Paths.push_back(pathOf[id]);
        return id;
    };
    walk.OnFailure = [&](const std::wstring&, const std::exception& e) { result.Failures.push_back(e.what()); };
    walk.OnLimit = [&] { ++result.Limits; };
    walk.MaxEntries = maxEntries;
    walk.ListDirectory(path, 0);
    std::sort(result.Paths.begin(), result.Paths.end());
    EXPECT_TRUE(client.Connected());
    return result;
}

std::string RemoteRoot(const fixture::TServer& server) { return std::string(server.Home) == "vsftpd" ? "/pub/" : "/"; }

fs::path DiskRoot(const fixture::TServer& server)
{
    return std::string(server.Home) == "vsftpd" ? fixture::Home(server) / "pub" : fixture::Home(server);
}

// Several connections list the folders at once: the tree is the one a single connection shows, also
// on a server that takes two connections per client (the walk goes on over those it took), and on
// one that holds every command after PASV until its data connection arrives.
TEST(RemoteWalk, SeveralConnectionsShowTheTreeThatOneShows)
{
    const struct {
        const fixture::TServer& Server;
        const char* FtpHome;
    } servers[] = {{fixture::kMain, "/"}, {fixture::kVsftpdLimited, "/pub/"}, {fixture::kPureFtpdLimited, "/"},
                   {fixture::kTwisted, "/"}};
    const fixture::TLimitedServers limited;
    // On the main server, which other tests use beside it, the walk counts logins of its own name.
    const std::wstring tagged = fixture::TaggedUser(fixture::kMain, "walk");
    for (const auto& [server, ftpHome] : servers) {
        SCOPED_TRACE(server.Home);
        const std::string name = fixture::Unique("walk-parallel");
        const fs::path disk = fixture::FreshFolder(fixture::Home(server), name);
        std::vector<std::string> expected;
        for (int top = 0; top < 6; ++top) {
            // Twisted takes names for Latin-1: its own files only round-trip in ASCII.
            const bool ascii = &server == &fixture::kTwisted;
            const std::string folder = (ascii ? "folder " : "папка ") + std::to_string(top) + "/";
            expected.push_back(folder);
            for (int sub = 0; sub < 3; ++sub) {
                const std::string inner = folder + "sub" + std::to_string(sub) + "/";
                fs::create_directories(disk / fixture::Path(Utf8ToWide(inner)));
                expected.push_back(inner);
                for (int file = 0; file < 4; ++file) {
                    const std::string path = inner + "f" + std::to_string(file) + ".txt";
                    fixture::WriteFile(disk / fixture::Path(Utf8ToWide(path)), {'x'});
                    expected.push_back(path);
                }
            }
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(Walk(server, ftpHome + name).Paths, expected);
        const bool main = &server == &fixture::kMain;
        const std::size_t before = main ? fixture::LoginCount(server.Host, tagged) : 0;
        const TWalkResult result = Walk(server, ftpHome + name, TRemoteWalk::kMaxEntries, 4, main ? tagged : std::wstring());
        EXPECT_EQ(result.Paths, expected);
        EXPECT_TRUE(result.Failures.empty()) << ::testing::PrintToString(result.Failures);
        if (main) {
            EXPECT_EQ(fixture::LoginCount(server.Host, tagged), before + 4) << "four connections at once";
        }
    }
}

// A server that hangs up at a connection's second listing, with two connections that have listed
// once each: the folder that the lost connections dropped is listed on a connection opened anew
// (whose first listing it is), and the walk sees no failure.
TEST(RemoteWalk, AFolderLostConnectionsDroppedIsListedOnOneOpenedAnew)
{
    TRemoteClient first, second;
    for (TRemoteClient* client : {&first, &second}) {
        client->Host = fixture::kScriptedHost;
        client->Username = L"droplist";
        client->Password = L"any";
        client->Connect();
        client->List();
    }
    TRemoteWalk walk({&first, &second});
    int failures = 0;
    int entries = 0;
    walk.OnEntry = [&](TWalkNode, const TRemoteEntry&) {
        ++entries;
        return TWalkNode(1);
    };
    walk.OnFailure = [&](const std::wstring&, const std::exception&) { ++failures; };
    walk.ListDirectory("/", 1);
    EXPECT_EQ(failures, 0);
    EXPECT_GT(entries, 0) << "the folder was not listed";
    EXPECT_TRUE(first.Connected() || second.Connected()) << "no connection was opened anew";
}

TEST(RemoteWalk, EntersEveryFolderAndShowsFoldersAndFilesOnly)
{
    for (const auto* server : {&fixture::kMain, &fixture::kVsftpd, &fixture::kPlainList}) {
        SCOPED_TRACE(std::string(server->Home) + std::to_string(server->Host[8]));
        const std::string name = fixture::Unique("walk-" + std::to_string(server->Host[8]));
        const fs::path disk = fixture::FreshFolder(DiskRoot(*server), name);
        fs::create_directories(disk / u8"Фото 2024" / "deeper" / "empty");
        fixture::WriteFile(disk / u8"Фото 2024" / "inner.txt", {'i'});
        fixture::WriteFile(disk / u8"Фото 2024" / "deeper" / "deep.txt", {'d'});
        fixture::WriteFile(disk / "top file.html", {'t'});
#ifndef _WIN32
        fs::create_symlink("top file.html", disk / "link.html");
        const bool linked = true;
#else
        const bool linked = false;  // Wine's links are not the server's
#endif

        const TWalkResult result = Walk(*server, RemoteRoot(*server) + name);
        const std::string photos = "\xd0\xa4\xd0\xbe\xd1\x82\xd0\xbe 2024/";
        const bool mlsd = server == &fixture::kMain;  // MLSD describes what a link points to
        std::vector<std::string> expected = {"top file.html", photos, photos + "deeper/", photos + "deeper/deep.txt",
                                             photos + "deeper/empty/", photos + "inner.txt"};
        if (mlsd && linked)
            expected.push_back("link.html");
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(result.Paths, expected);
        EXPECT_TRUE(result.Failures.empty());
    }
}

// The tree's refresh walks every partition of a server on one connection, each from a path that
// may be relative to the login folder: the second walk starts from there, not from wherever the
// first one ended.
TEST(RemoteWalk, WalksOnOneConnectionStartFromTheLoginFolder)
{
    for (const auto* server : {&fixture::kMain, &fixture::kVsftpd, &fixture::kPlainList}) {
        SCOPED_TRACE(std::string(server->Home) + std::to_string(server->Host[8]));
        const std::string name = fixture::Unique("walk-relative-" + std::to_string(server->Host[8]));
        const fs::path disk = fixture::FreshFolder(DiskRoot(*server), name);
        fs::create_directories(disk / "a" / "inner");
        fixture::WriteFile(disk / "a" / "inner" / "one.txt", {'1'});
        fs::create_directories(disk / "b");
        fixture::WriteFile(disk / "b" / "two.txt", {'2'});

        TRemoteClient client;
        fixture::Configure(client, *server);
        client.Connect();
        const std::string relative = RemoteRoot(*server).substr(1) + name;
        std::vector<std::string> seen, failures;
        for (const char* partition : {"/a", "/b"}) {
            TRemoteWalk walk(client);
            walk.OnEntry = [&](TWalkNode, const TRemoteEntry& entry) {
                seen.push_back(entry.RawName);
                return TWalkNode{1};
            };
            walk.OnFailure = [&](const std::wstring&, const std::exception& e) { failures.push_back(e.what()); };
            walk.ListDirectory(relative + partition, 1);
        }
        EXPECT_EQ(seen, (std::vector<std::string>{"inner", "one.txt", "two.txt"}));
        EXPECT_TRUE(failures.empty()) << failures.front();
    }
}

#ifndef _WIN32  // permissions and links of the servers' own disk are made natively

// Links back up the tree, on a server that shows them as folders (MLSD describes what a link
// points to) and on servers that mark them: none is shown or followed, and two of them cost no
// more than one (they would make the walk grow exponentially).
TEST(RemoteWalk, LinksToFoldersAreNeitherShownNorFollowed)
{
    for (const auto* server : {&fixture::kMain, &fixture::kVsftpd, &fixture::kPlainList}) {
        SCOPED_TRACE(std::string(server->Home) + std::to_string(server->Host[8]));
        const std::string name = fixture::Unique("walk-links-" + std::to_string(server->Host[8]));
        const fs::path disk = fixture::FreshFolder(DiskRoot(*server), name);
        fs::create_directories(disk / "a" / "b");
        fixture::WriteFile(disk / "a" / "f.txt", {'f'});
        fixture::WriteFile(disk / "a" / "b" / "g.txt", {'g'});
        fs::create_directory_symlink("..", disk / "a" / "up");
        fs::create_directory_symlink("../..", disk / "a" / "b" / "top");
        fs::create_directory_symlink(".", disk / "a" / "b" / "self");

        const TWalkResult result = Walk(*server, RemoteRoot(*server) + name);
        EXPECT_EQ(result.Paths, (std::vector<std::string>{"a/", "a/b/", "a/b/g.txt", "a/f.txt"}));
        EXPECT_TRUE(result.Failures.empty()) << ::testing::PrintToString(result.Failures);
    }
}

TEST(RemoteWalk, AWalkStopsAtItsBoundOnEntriesAndSaysSo)
{
    const std::string name = fixture::Unique("walk-bound");
    const fs::path disk = fixture::FreshFolder(fixture::Home(fixture::kMain), name);
    for (const char* folder : {"a", "b", "c"}) {
        fs::create_directories(disk / folder);
        for (const char* file : {"1", "2", "3"})
            fixture::WriteFile(disk / folder / file, {'x'});
    }
    const TWalkResult result = Walk(fixture::kMain, "/" + name, 5);
    EXPECT_EQ(result.Paths.size(), 5u);
    EXPECT_EQ(result.Limits, 1);
    EXPECT_TRUE(result.Failures.empty());
}

TEST(RemoteWalk, AFolderThatCannotBeEnteredIsOneFailureAndTheWalkGoesOn)
{
    // vsftpd serves as an unprivileged user, so a folder without permissions is closed to it.
    const std::string name = fixture::Unique("walk-locked");
    const fs::path disk = fixture::FreshFolder(DiskRoot(fixture::kVsftpd), name);
    fs::create_directories(disk / "a locked");
    fs::create_directories(disk / "b open");
    fixture::WriteFile(disk / "b open" / "after.txt", {'a'});
    fs::permissions(disk / "a locked", fs::perms::none);

    const TWalkResult result = Walk(fixture::kVsftpd, "/pub/" + name);
    fs::permissions(disk / "a locked", fs::perms::owner_all);
    EXPECT_EQ(result.Paths, (std::vector<std::string>{"a locked/", "b open/", "b open/after.txt"}));
    ASSERT_EQ(result.Failures.size(), 1u);
    EXPECT_NE(result.Failures[0].find("550"), std::string::npos) << result.Failures[0];

    const TWalkResult missing = Walk(fixture::kVsftpd, "/pub/" + name + "/no such folder");
    EXPECT_TRUE(missing.Paths.empty());
    EXPECT_EQ(missing.Failures.size(), 1u);
}

#endif

// A server that shows a link to a folder above as a folder leads a walk down for ever; the walk
// stops at its depth limit, with one failure, wherever the chain ends.
TEST(RemoteWalk, AVeryDeepTreeEndsAtTheDepthLimit)
{
    const std::string name = fixture::Unique("walk-deep");
    fs::path deepest = fixture::FreshFolder(fixture::Home(fixture::kMain), name);
    for (int level = 0; level < TRemoteWalk::kMaxDepth + 5; ++level)
        deepest /= "d";
    fs::create_directories(deepest);

    const TWalkResult result = Walk(fixture::kMain, "/" + name);
    EXPECT_EQ(result.Paths.size(), static_cast<size_t>(TRemoteWalk::kMaxDepth + 1));
    ASSERT_EQ(result.Failures.size(), 1u);
    EXPECT_NE(result.Failures[0].find("вложенность"), std::string::npos);
}

} // namespace
