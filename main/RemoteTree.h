#pragma once
// The tree of what the servers hold: servers, their partitions, folders and files. Each node owns
// its children and its record, and has an id that is never used again, so that code which pumps
// messages between two steps holds ids and looks them up again (a node may be gone meanwhile).
// The window shows the visible rows; the model keeps expansion and selection.
#include "store/TervanixDB.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

// A node's id: never used again, 0 for none.
using TNodeId = std::uint64_t;

enum TVNodeType : std::uint8_t { vtRoot, vtPart, vtFolder, vtFile };

struct TNodeTextData {
    TVNodeType nType = vtRoot;
    std::wstring Text;                // the caption; for folders and files the name as listed
    PServerRec Server = nullptr;      // set for folders and files; not owned
    PPartRec Partition = nullptr;     // set for folders and files; not owned
    std::string RawName;              // folders and files: the name's bytes as the server sent them
};

class TRemoteTree {
public:
    struct TNode {
        TNodeId Id = 0;
        TNode* Parent = nullptr;  // none for a server node
        int Level = 0;
        bool Expanded = false;
        bool Selected = false;
        std::unique_ptr<TNodeTextData> Data;
        std::vector<std::unique_ptr<TNode>> Children;
    };

    // Called when what the rows show has changed (not inside an update bracket).
    std::function<void()> OnChanged;

    // Appends a node as the last child of `parent` (0: a new server at the end); never merges.
    // Returns the new node's id. A parent that is gone gives 0 and adds nothing.
    TNodeId AddNode(TNodeId parent, const std::wstring& text, TVNodeType type, PServerRec server = nullptr,
                    PPartRec partition = nullptr, const std::string& rawName = {});
    TNode* Find(TNodeId id) const;
    // Removes a node with everything below it, and their records.
    void Remove(TNodeId id);
    void Clear();
    bool Empty() const { return roots_.empty(); }
    const std::vector<std::unique_ptr<TNode>>& Roots() const { return roots_; }

    // The first server node of that caption; among its children the first whose caption begins
    // with `partitionCaption`. Later servers of the same caption are not searched. Empty
    // captions find nothing.
    TNodeId GetPartitionNode(const std::wstring& serverCaption, const std::wstring& partitionCaption) const;

    void Expand(TNodeId id, bool expanded);
    // Collapsing hides the descendants: those that were selected lose their selection.
    void Toggle(TNodeId id);

    void Select(TNodeId id, bool selected);
    void ClearSelection();
    // The selected nodes in tree order (depth first, children in order).
    std::vector<TNodeId> SelectedNodes() const;

    // The nodes the window shows, one per row: every server, and the children of expanded nodes.
    const std::vector<TNode*>& Rows() const;
    int RowOf(TNodeId id) const;  // -1 when not shown

    // Changes between the two calls reach OnChanged once, at the end.
    void BeginUpdate() { ++updates_; }
    void EndUpdate();

private:
    void Changed();
    void Forget(TNode& node);  // drops it and its descendants from the index
    void DeselectBelow(TNode& node);

    std::vector<std::unique_ptr<TNode>> roots_;
    std::unordered_map<TNodeId, TNode*> index_;
    TNodeId nextId_ = 1;
    int updates_ = 0;
    bool pending_ = false;
    mutable bool rowsValid_ = false;
    mutable std::vector<TNode*> rows_;
};

// "Caption (SiteRoot/WorkDir)", the caption of a partition's node.
std::wstring PartitionNodeCaption(const TServerRec& server, const TPartRec& partition);
