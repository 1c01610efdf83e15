#pragma once
// What the file commands of the tree compute from a file's node: its path below the partition,
// its public link, its remote path, and whether its name may become a local file name.
#include "main/RemoteTree.h"
#include "platform/File.h"

#include <string>
#include <vector>

// "docs/a.txt": the folders from the one below the partition down to the file, and its name.
std::wstring PathBelowPartition(const TRemoteTree::TNode& file);
// The same with the names' bytes as the server listed them, for commands.
std::string RawPathBelowPartition(const TRemoteTree::TNode& file);

// SiteURL + "/" + WorkDir + "/" + path, each "/" only where the part before has none; nothing
// is escaped.
std::wstring PublicLink(const TRemoteTree::TNode& file);
// "SiteRoot/WorkDir/path": as the log shows it, and as the server is sent it.
std::wstring RemotePath(const TRemoteTree::TNode& file);
std::string RawRemotePath(const TRemoteTree::TNode& file);

// Links of the selected file nodes (others are passed over), joined by CR LF.
std::wstring JoinedLinks(const TRemoteTree& tree, const std::vector<TNodeId>& selected);

