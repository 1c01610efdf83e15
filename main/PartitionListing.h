#pragma once
// The refresh's listing of a partition into the tree, by the walk over the server's connections.
#include "main/RemoteTree.h"
#include "remote/RemoteClient.h"

#include <functional>
#include <string>
#include <vector>

// The refresh's walk of one partition: folders and files as nodes below `partNode`, each with
// its server, partition and raw name; a directory that fails is reported through `onFailure`,
// a walk stopped by its bound on entries through `onLimit`. The first client is connected; the
// others serve as further connections at once (see TRemoteWalk).
void ListPartition(const std::vector<TRemoteClient*>& clients, TRemoteTree& tree, TNodeId partNode, PServerRec server,
                   PPartRec partition, const std::function<void(const std::wstring& failure)>& onFailure,
                   const std::function<void()>& onLimit = {});
