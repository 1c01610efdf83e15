/*
 * Builds remote trees in memory and checks the rows, ids, selection and change reports they give,
 * then fills one from a live FTP listing. Nodes are addressed by the ids that AddNode returns,
 * with 0 standing both for the top level as a parent and for "no node" as a result. Rows holds
 * only what expanded parents reveal, so the tests expand nodes before they compare rows. The last
 * test joins the pieces: files on the server's disk, a server and partition record, a connected
 * client, and ListPartition, which writes nodes into the tree and passes errors to a callback.
 */
#include "main/PartitionListing.h"
#include "main/RemoteTree.h"
#include "tests/support/FtpTestHelpers.h"

#include "platform/Text.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// Each row is indented by two spaces per level, so a single comparison checks order, depth and
// visibility together: a level 2 node "a.jpg" comes out with four spaces before it.
std::vector<std::wstring> RowTexts(const TRemoteTree& tree)
{
    std::vector<std::wstring> texts;
    for (const auto* node : tree.Rows())
        texts.push_back(std::wstring(static_cast<size_t>(node->Level) * 2, L' ') + node->Data->Text);
    return texts;
}

TEST(RemoteTree, NodesAreAppendedNeverMergedAndIdsNeverComeBack)
{
    TRemoteTree tree;
    const TNodeId server = tree.AddNode(0, L"Сайт", vtRoot);
    const TNodeId part = tree.AddNode(server, L"Картинки (/img)", vtPart);
    const TNodeId a = tree.AddNode(part, L"a.jpg", vtFile);
    const TNodeId again = tree.AddNode(part, L"a.jpg", vtFile);
    EXPECT_NE(a, again);
    tree.Expand(server, true);
    tree.Expand(part, true);
    EXPECT_EQ(RowTexts(tree), (std::vector<std::wstring>{L"Сайт", L"  Картинки (/img)", L"    a.jpg", L"    a.jpg"}));

    tree.Remove(part);
    EXPECT_EQ(tree.Find(part), nullptr);
    EXPECT_EQ(tree.Find(a), nullptr) << "a removed node's children go with it";
    EXPECT_EQ(tree.AddNode(a, L"orphan", vtFile), 0u) << "nothing is added under a node that is gone";
    const TNodeId fresh = tree.AddNode(server, L"Тексты (/txt)", vtPart);
    // The id in `again` was the last one given out before the removal, so a greater value shows
    // that freed ids are not recycled. A caller that still holds an old id therefore finds nothing
    // rather than a different node.
    EXPECT_GT(fresh, again) << "ids are never used twice";
    tree.Clear();
    EXPECT_TRUE(tree.Empty());
    EXPECT_EQ(tree.Find(server), nullptr);
}

TEST(RemoteTree, CollapsingHidesChildrenAndDropsTheirSelection)
{
    TRemoteTree tree;
    const TNodeId server = tree.AddNode(0, L"S", vtRoot);
    const TNodeId part = tree.AddNode(server, L"P", vtPart);
    const TNodeId folder = tree.AddNode(part, L"F", vtFolder);
    const TNodeId deep = tree.AddNode(folder, L"deep.txt", vtFile);
    const TNodeId top = tree.AddNode(part, L"top.txt", vtFile);
    for (TNodeId id : {server, part, folder})
        tree.Expand(id, true);
    // All three parents are open, so the rows are S, P, F, deep.txt, top.txt.
    EXPECT_EQ(tree.Rows().size(), 5u);
    tree.Select(top, true);
    tree.Select(deep, true);
    tree.Select(server, true);
    EXPECT_EQ(tree.SelectedNodes(), (std::vector<TNodeId>{server, deep, top})) << "tree order, not the order chosen";

    tree.Expand(folder, false);
    EXPECT_EQ(tree.RowOf(deep), -1);
    EXPECT_EQ(tree.SelectedNodes(), (std::vector<TNodeId>{server, top})) << "a hidden node is not acted on";
    tree.Expand(folder, true);
    // Rows count from 0: S is 0, P is 1, F is 2, so the node shown again is 3. Opening the folder
    // brings back the row but not the selection it lost when it was hidden.
    EXPECT_EQ(tree.RowOf(deep), 3);
    EXPECT_FALSE(tree.Find(deep)->Selected);
}

TEST(RemoteTree, AnUpdateBracketReportsOnceAtItsEnd)
{
    TRemoteTree tree;
    int changes = 0;
    tree.OnChanged = [&] { ++changes; };
    tree.BeginUpdate();
    for (int i = 0; i < 100; ++i)
        tree.AddNode(0, L"S" + std::to_wstring(i), vtRoot);
    tree.Clear();
    tree.AddNode(0, L"last", vtRoot);
    EXPECT_EQ(changes, 0);
    tree.EndUpdate();
    // 102 changes were made inside the bracket (100 adds, a clear, one more add), and they are
    // reported together. Outside a bracket a single add reports at once, which takes the count to
    // 2.
    EXPECT_EQ(changes, 1);
    tree.AddNode(0, L"after", vtRoot);
    EXPECT_EQ(changes, 2);
}

TEST(RemoteTree, GetPartitionNodeMatchesAPrefixUnderTheFirstServerOfThatCaption)
{
    TRemoteTree tree;
    const TNodeId first = tree.AddNode(0, L"www", vtRoot);
    const TNodeId img2 = tree.AddNode(first, L"img2 (/www/i2)", vtPart);
    tree.AddNode(first, L"img (/www/i)", vtPart);
    const TNodeId second = tree.AddNode(0, L"www", vtRoot);
    tree.AddNode(second, L"docs (/www/d)", vtPart);
    // Both captions begin with "img"; the node added first wins, even though the later one has
    // exactly that name before its path.
    EXPECT_EQ(tree.GetPartitionNode(L"www", L"img"), img2);
    EXPECT_EQ(tree.GetPartitionNode(L"www", L""), 0u);
    EXPECT_EQ(tree.GetPartitionNode(L"www", L"docs"), 0u) << "only the first server of a caption is searched";
    EXPECT_EQ(tree.GetPartitionNode(L"WWW", L"img"), 0u) << "captions are compared case-sensitively";
}

TEST(RemoteTree, PartitionCaptions)
{
    TServerRec server;
    TPartRec images;
    images.Caption = L"Images";
    images.WorkDir = L"img";
    server.SiteRoot = L"";
    EXPECT_EQ(PartitionNodeCaption(server, images), L"Images (/img)");
    // The root's own trailing slash stays beside the joining one, so the caption can show a
    // doubled slash.
    server.SiteRoot = L"/www/";
    images.WorkDir = L"";
    EXPECT_EQ(PartitionNodeCaption(server, images), L"Images (/www//)");
}

TEST(RemoteTree, APartitionIsListedIntoNodesThatKnowTheirServerPartitionAndBytes)
{
    const std::string name = fixture::Unique("tree-part");
    const fs::path disk = fixture::FreshFolder(fixture::Home(fixture::kMain), name);
    fs::create_directories(disk / "img" / "2024");
    fixture::WriteFile(disk / "img" / "logo.png", {'p'});
    fixture::WriteFile(disk / "img" / "2024" / "trip.jpg", {'j'});

    TServerList store;
    store.Initialize();
    store.NewHost();
    PServerRec server = store.GetHost(0);
    server->SiteRoot = L"/" + fixture::Wide(name);
    server->NewPartition();
    PPartRec images = server->GetPartition(0);
    images->WorkDir = L"img";
    server->NewPartition();
    PPartRec missing = server->GetPartition(1);
    missing->WorkDir = L"no such folder";

    TRemoteClient client;
    fixture::Configure(client, fixture::kMain);
    client.Connect();
    TRemoteTree tree;
    const TNodeId root = tree.AddNode(0, L"S", vtRoot);
    const TNodeId part = tree.AddNode(root, L"P", vtPart);
    std::vector<std::wstring> failures;
    // Both listings share this list. It has to be empty after the first, so that the single entry
    // found later can only come from the second.
    const auto failed = [&](const std::wstring& text) { failures.push_back(text); };
    ListPartition({&client}, tree, part, server, images, failed);
    EXPECT_TRUE(failures.empty());
    const auto& children = tree.Find(part)->Children;
    ASSERT_EQ(children.size(), 2u);
    // The server may list the two entries in either order, so they are told apart by type. The
    // size check above must stop the test first, or these indexes could run past the end.
    const auto* folder = children[0]->Data->nType == vtFolder ? children[0].get() : children[1].get();
    const auto* file = children[0]->Data->nType == vtFile ? children[0].get() : children[1].get();
    EXPECT_EQ(folder->Data->Text, L"2024");
    EXPECT_EQ(file->Data->RawName, "logo.png");
    EXPECT_EQ(file->Data->Server, server);
    EXPECT_EQ(file->Data->Partition, images);
    ASSERT_EQ(folder->Children.size(), 1u);
    EXPECT_EQ(folder->Children[0]->Data->Text, L"trip.jpg");
    // Levels count from 0 at the server: S is 0, P is 1, 2024 is 2, trip.jpg is 3.
    EXPECT_EQ(folder->Children[0]->Level, 3);

    const TNodeId other = tree.AddNode(root, L"Q", vtPart);
    ListPartition({&client}, tree, other, server, missing, failed);
    // The user reads which folder is missing from the tree, and why.
    ASSERT_EQ(failures.size(), 1u);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the reason that follows is checked separately.
    EXPECT_EQ(failures[0].rfind(L"Папка «/" + fixture::Wide(name) + L"/no such folder» не показана: ", 0), 0u)
        << WideToUtf8(failures[0]);
    EXPECT_NE(failures[0].find(L"No such directory"), std::wstring::npos) << WideToUtf8(failures[0]);  // the server's words
    EXPECT_TRUE(tree.Find(other)->Children.empty());
}

} // namespace
