#include "main/PartitionListing.h"

#include "operations/RemoteWalk.h"
#include "platform/Text.h"

void ListPartition(const std::vector<TRemoteClient*>& clients, TRemoteTree& tree, TNodeId partNode, PServerRec server,
                   PPartRec partition, const std::function<void(const std::wstring& failure)>& onFailure,
                   const std::function<void()>& onLimit)
{
    TRemoteWalk walk(clients);
    walk.OnEntry = [&](TNodeId parent, const TRemoteEntry& entry) {
        if (parent == 0)
            return TNodeId{0};  // its folder's node is gone (the tree was cleared meanwhile)
        const TVNodeType type = entry.ItemType == TRemoteItemType::Directory ? vtFolder : vtFile;
        return tree.AddNode(parent, entry.FileName, type, server, partition, entry.RawName);
    };
    walk.OnFailure = [&](const std::wstring& folder, const std::exception& error) {
        onFailure(L"Папка «" + folder + L"» не показана: " + Utf8ToWideLenient(error.what()));
    };
    walk.OnLimit = onLimit;
    walk.ListDirectory(WideToUtf8(PartitionFolder(*server, *partition)), partNode);
}
