/*
 * Builds small remote trees in memory and checks what is derived from a node: its public link, its
 * remote path as text and as raw bytes, and the joined links of a selection. The nodes refer to
 * the site's server and partition records, so a test can change a record and ask the same nodes
 * again. The last test needs no tree: it sorts names into those that may become local files and
 * those that may not.
 */
#include "main/FileActions.h"

#include <gtest/gtest.h>

namespace {

// Keep a TSite where it was made: Add hands the addresses of Server and Partition to the tree, and
// a copy's nodes would still refer to the first object's records.
struct TSite {
    TServerRec Server;
    TPartRec Partition;
    TRemoteTree Tree;
    TNodeId Part = 0;

    TSite(const std::wstring& url, const std::wstring& root, const std::wstring& workDir)
    {
        Server.SiteURL = url;
        Server.SiteRoot = root;
        Partition.WorkDir = workDir;
        // These two nodes get neither records nor a raw name; only the nodes made by Add have
        // them.
        const TNodeId server = Tree.AddNode(0, L"S", vtRoot);
        Part = Tree.AddNode(server, L"P", vtPart);
    }
    TNodeId Add(TNodeId parent, const std::wstring& name, TVNodeType type, const std::string& raw = {})
    {
        // Without raw bytes the name is narrowed character by character, which is right for ASCII
        // only; other names need raw given.
        return Tree.AddNode(parent, name, type, &Server, &Partition, raw.empty() ? std::string(name.begin(), name.end()) : raw);
    }
};

TEST(FileActions, LinksAndRemotePathsOfFilesAtAnyDepth)
{
    TSite site(L"http://example.org", L"/www", L"files");
    const TNodeId docs = site.Add(site.Part, L"docs", vtFolder);
    const TNodeId a = site.Add(docs, L"a.txt", vtFile);
    const TNodeId deep = site.Add(site.Add(docs, L"x", vtFolder), L"y z.txt", vtFile);
    const TNodeId top = site.Add(site.Part, L"top.html", vtFile);
    const auto& tree = site.Tree;
    EXPECT_EQ(PublicLink(*tree.Find(a)), L"http://example.org/files/docs/a.txt");
    EXPECT_EQ(RemotePath(*tree.Find(a)), L"/www/files/docs/a.txt");
    EXPECT_EQ(RawRemotePath(*tree.Find(deep)), "/www/files/docs/x/y z.txt");
    EXPECT_EQ(PublicLink(*tree.Find(top)), L"http://example.org/files/top.html");

    // Slashes already there are not doubled; empty parts add none.
    site.Server.SiteURL = L"http://example.org/";
    site.Partition.WorkDir = L"";
    EXPECT_EQ(PublicLink(*tree.Find(a)), L"http://example.org/docs/a.txt");
    // The remote path, unlike the link, keeps a slash on both sides of the empty WorkDir.
    EXPECT_EQ(RemotePath(*tree.Find(a)), L"/www//docs/a.txt");
    site.Server.SiteURL = L"";
    site.Partition.WorkDir = L"img/";
    EXPECT_EQ(PublicLink(*tree.Find(top)), L"img/top.html");

    // Links of the selection: files only, in tree order, joined by CR LF with none at the end.
    site.Server.SiteURL = L"http://e.org";
    site.Partition.WorkDir = L"f";
    EXPECT_EQ(JoinedLinks(tree, {site.Part, docs, a, top}), L"http://e.org/f/docs/a.txt\r\nhttp://e.org/f/top.html");
    EXPECT_EQ(JoinedLinks(tree, {site.Part, docs}), L"");
}

TEST(FileActions, CommandsSendTheBytesTheServerListed)
{
    TSite site(L"http://example.org/", L"/www", L"files");
    const TNodeId folder = site.Add(site.Part, L"caf\ufffd", vtFolder, "caf\xe9");
    // U+FFFD stands in the shown names for bytes that are not UTF-8. The shown path therefore
    // cannot be turned back into the server's name, while the raw one keeps 0xE9 and 0xFF.
    const TNodeId file = site.Add(folder, L"dup\ufffd", vtFile, "dup\xff");
    EXPECT_EQ(RawRemotePath(*site.Tree.Find(file)), "/www/files/caf\xe9/dup\xff");
    EXPECT_EQ(RemotePath(*site.Tree.Find(file)), L"/www/files/caf\ufffd/dup\ufffd");
}

TEST(FileActions, NamesThatMayBecomeLocalFiles)
{
    // The near misses matter here: "con2.txt" and "com10" only begin like device names, and "a..b"
    // holds dots without ending in one.
    for (const wchar_t* good : {L"report.pdf", L"Отчёт 2024.txt", L".htaccess", L"a..b", L"con2.txt", L"com10"})
        EXPECT_TRUE(IsSafeLocalFileName(good)) << ::testing::PrintToString(std::wstring(good));
    // Device names are refused in upper or lower case, with an extension, with a space before it
    // and with superscript digits. Direction marks are refused because they change the order
    // shown: after U+202E, "gpj.exe" reads as "exe.jpg".
    for (const wchar_t* bad : {L"", L".", L"..", L"..\\..\\evil.exe", L"C:\\x", L"a:b", L"dir/x", L"CON", L"con.txt",
                               L"Nul", L"COM1", L"lpt9.log", L"aux .txt", L"name.", L"name ", L"tab\there", L"q?.txt",
                               L"pipe|x", L"star*", L"COM\u00B9", L"lpt\u00B2.txt", L"Com\u00B3", L"CONIN$",
                               L"conout$.log", L"CLOCK$", L"invoice\u202Egpj.exe", L"a\u200Eb", L"a\u200Fb",
                               L"a\u202Ab", L"a\u2066b", L"a\u2069b", L"a\u061Cb", L"line\u2028break",
                               L"para\u2029break"})
        EXPECT_FALSE(IsSafeLocalFileName(bad)) << ::testing::PrintToString(std::wstring(bad));
}

} // namespace
