/*
 * Exercises the list of servers and their partitions: index bounds, the default mark, copying, and
 * the choice of a partition for a file. The last two tests cover two halves of one path: LowExt
 * turns a file path into a lower-case key, and GetByExt picks the partition for that key. Match
 * joins the rule table to GetByExt by building a throwaway server and reporting the index chosen.
 */
#include "store/TervanixDB.h"

#include <gtest/gtest.h>

namespace {

TEST(Store, IndexesOutOfRangeGiveNilAndRemoveNothing)
{
    TServerList list;
    list.Initialize();
    EXPECT_EQ(list.GetHost(0), nullptr);
    EXPECT_EQ(list.GetDefault(), nullptr);
    list.NewHost();
    list.NewHost();
    PServerRec server = list.GetHost(0);
    EXPECT_EQ(list.GetHost(-1), nullptr);
    EXPECT_EQ(list.GetHost(2), nullptr);
    // The pointer in server is used again below, so these calls must leave both records in place.
    list.RemoveHost(-1);
    list.RemoveHost(2);
    EXPECT_EQ(list.HostCount(), 2);

    for (const wchar_t* caption : {L"A", L"B", L"C"}) {
        server->NewPartition();
        server->GetPartition(server->PartitionCount() - 1)->Caption = caption;
    }
    EXPECT_EQ(server->GetPartition(-1), nullptr);
    EXPECT_EQ(server->GetPartition(3), nullptr);
    server->RemovePartition(3);
    server->RemovePartition(-1);
    server->RemovePartition(1);
    ASSERT_EQ(server->PartitionCount(), 2);
    EXPECT_EQ(server->GetPartition(1)->Caption, L"C");
    list.Finalize();
    EXPECT_EQ(list.HostCount(), 0);
}

TEST(Store, DefaultMarkFollowsTheRules)
{
    TServerList list;
    list.Initialize();
    list.CheckDefaultExists();  // empty: nothing to mark
    list.NewHost();
    EXPECT_TRUE(list.GetHost(0)->IsDefault) << "the first server becomes the default";
    list.NewHost();
    EXPECT_FALSE(list.GetHost(1)->IsDefault);
    list.NewHost();

    // The two servers left move down to indexes 0 and 1, both unmarked, so the next NewHost lands
    // at index 2.
    list.RemoveHost(0);
    EXPECT_EQ(list.GetDefault(), nullptr) << "removing the default moves the mark nowhere";
    list.NewHost();
    EXPECT_EQ(list.GetDefault(), list.GetHost(2)) << "a new server takes the free mark";

    list.GetHost(0)->IsDefault = true;
    EXPECT_EQ(list.GetDefault(), list.GetHost(0)) << "with two marks the first wins";
    // Indexes 0 and 2 are both marked here; unless both are cleared, GetDefault would fall through
    // to index 2.
    list.Unselect();
    EXPECT_EQ(list.GetDefault(), nullptr);
    list.CheckDefaultExists();
    EXPECT_TRUE(list.GetHost(0)->IsDefault);
    EXPECT_FALSE(list.GetHost(1)->IsDefault);
    EXPECT_FALSE(list.GetHost(2)->IsDefault);
}

TEST(Store, CopyOfAServerOwnsItsOwnPartitions)
{
    TServerRec server;
    server.Caption = L"Site";
    server.NewPartition();
    server.GetPartition(0)->ExtList = L"jpg";
    TServerRec copy(server);
    // With a shared record the copy would now show png, or a removed partition.
    server.GetPartition(0)->ExtList = L"png";
    server.RemovePartition(0);
    ASSERT_EQ(copy.PartitionCount(), 1);
    EXPECT_EQ(copy.GetPartition(0)->ExtList, L"jpg");
    EXPECT_EQ(copy.Caption, L"Site");
}

TEST(Store, MatchKeyOfAFile)
{
    // The key is what follows the last dot of the file name, or the whole name if it has no dot.
    // Dots in folders don't count, and a drive prefix is dropped.
    const std::pair<const wchar_t*, const wchar_t*> cases[] = {
        {L"C:\\Site\\Logo.PNG", L"png"}, {L"backup.tar.gz", L"gz"}, {L"C:\\web\\.htaccess", L"htaccess"},
        {L"D:Makefile", L"makefile"}, {L"C:\\x\\name.", L""}, {L"C:\\dotted.dir\\README", L"readme"},
        {L"\u0424\u041e\u0422\u041e.\u0416\u041f\u0413", L"\u0436\u043f\u0433"}};
    for (const auto& [path, key] : cases)
        EXPECT_EQ(LowExt(path), key) << path;
}

struct TRule {
    const wchar_t* ExtList;
    bool IsException;
    const wchar_t* ExceptionFilename;
};

// Index of the partition that takes `key`, -1 for nil.
int Match(const std::vector<TRule>& rules, const std::wstring& key)
{
    TServerRec server;
    for (const auto& rule : rules) {
        server.NewPartition();
        PPartRec part = server.GetPartition(server.PartitionCount() - 1);
        part->ExtList = rule.ExtList;
        part->IsException = rule.IsException;
        part->ExceptionFilename = rule.ExceptionFilename;
    }
    const PPartRec found = server.GetByExt(key);
    // Compared by address, since two rules may hold equal text; nil equals no partition and ends
    // in -1.
    for (int i = 0; i < server.PartitionCount(); ++i) {
        if (server.GetPartition(i) == found)
            return i;
    }
    return -1;
}

TEST(Store, PartitionMatching)
{
    const TRule jpgPng{L"jpg,png", false, L""}, star{L"*", false, L""}, gif{L"gif", false, L""};
    const TRule jpg{L"jpg", false, L""}, zip{L"zip", false, L""}, html{L"html", false, L""};
    const TRule makefile{L"", true, L"Makefile"}, txt{L"txt", false, L""}, txtException{L"", true, L"txt"};
    const TRule starException{L"*", true, L"Makefile"}, upperJpg{L"JPG", false, L""}, png{L"png", false, L""};
    const TRule empty{L"", false, L""}, robots{L"", true, L"robots.txt"};
    // A key matches a list that contains it, so php finds php5, but case counts: jpg misses JPG.
    // An exception compares its file name with the whole key. A match wins even after a star;
    // without one the last star takes the file ({star, star} gives 1), else the first partition.
    // An empty key or an empty server gives nil.
    struct TCase {
        std::vector<TRule> Rules;
        const wchar_t* Key;
        int Expected;
    } cases[] = {
        {{jpgPng, star, gif}, L"gif", 2},
        {{jpgPng, star, gif}, L"doc", 1},
        {{jpgPng, star, gif}, L"png", 0},
        {{jpg, zip}, L"doc", 0},
        {{star, star}, L"doc", 1},
        {{makefile, html}, L"makefile", 0},
        {{makefile, html}, L"htm", 1},
        {{makefile, html}, L"txt", 0},
        {{txt, txtException}, L"txt", 0},
        {{txtException, txt}, L"txt", 0},
        {{html, starException}, L"doc", 1},
        {{html, starException}, L"makefile", 1},
        {{upperJpg}, L"jpg", 0},
        {{png, upperJpg}, L"jpg", 0},
        {{gif, upperJpg}, L"jpg", 0},
        {{empty, gif}, L"doc", 0},
        {{empty, gif}, L"gif", 1},
        {{gif, robots}, L"txt", 0},
        {{gif, {L"php5", false, L""}}, L"php", 1},
        {{}, L"jpg", -1},
        {{jpg, star}, L"", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Match(c.Rules, c.Key), c.Expected) << "key \"" << std::string(c.Key, c.Key + wcslen(c.Key)) << "\"";
}

} // namespace
