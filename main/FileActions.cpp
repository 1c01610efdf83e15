#include "main/FileActions.h"

#include "platform/Text.h"

#include <algorithm>
#include <array>

namespace {

// From the folder just below the partition (level 2) down to `file`.
std::vector<const TRemoteTree::TNode*> Chain(const TRemoteTree::TNode& file)
{
    std::vector<const TRemoteTree::TNode*> chain;
    // The walk goes upwards and stops at level 1, the partition, whose name is no part of the
    // path. For a file at level 3 it collects the file, then its folder, and the reversal below
    // puts the folder first.
    for (const auto* node = &file; node != nullptr && node->Level >= 2; node = node->Parent)
        chain.push_back(node);
    std::reverse(chain.begin(), chain.end());
    return chain;
}

} // namespace

std::wstring PathBelowPartition(const TRemoteTree::TNode& file)
{
    std::wstring path;
    for (const auto* node : Chain(file)) {
        if (!path.empty())
            path += L'/';
        path += node->Data->Text;
    }
    return path;
}

std::string RawPathBelowPartition(const TRemoteTree::TNode& file)
{
    std::string path;
    for (const auto* node : Chain(file)) {
        if (!path.empty())
            path += '/';
        path += node->Data->RawName;
    }
    return path;
}

std::wstring PublicLink(const TRemoteTree::TNode& file)
{
    return PublicFileLink(file.Data->Server->SiteURL, file.Data->Partition->WorkDir, PathBelowPartition(file));
}

std::wstring RemotePath(const TRemoteTree::TNode& file)
{
    return PartitionPath(*file.Data->Server, *file.Data->Partition, PathBelowPartition(file));
}

std::string RawRemotePath(const TRemoteTree::TNode& file)
{
    return WideToUtf8(PartitionPath(*file.Data->Server, *file.Data->Partition, L"")) + RawPathBelowPartition(file);
}

std::wstring JoinedLinks(const TRemoteTree& tree, const std::vector<TNodeId>& selected)
{
    std::wstring text;
    for (const TNodeId id : selected) {
        const auto* node = tree.Find(id);
        // An id that is no longer in the tree is passed over like a folder, and adds no empty
        // line.
        if (node == nullptr || node->Level < 2 || node->Data->nType != vtFile)
            continue;
        if (!text.empty())
            text += L"\r\n";
        text += PublicLink(*node);
    }
    return text;
}

