#include "main/RemoteTree.h"

#include "platform/Text.h"

#include <algorithm>

TNodeId TRemoteTree::AddNode(TNodeId parent, const std::wstring& text, TVNodeType type, PServerRec server,
                             PPartRec partition, const std::string& rawName)
{
    TNode* owner = nullptr;
    // Parent 0 skips the lookup and leaves owner null, which puts the node among the roots at
    // level 0.
    if (parent != 0 && (owner = Find(parent)) == nullptr)
        return 0;
    auto node = std::make_unique<TNode>();
    node->Id = nextId_++;
    node->Parent = owner;
    node->Level = owner != nullptr ? owner->Level + 1 : 0;
    node->Data = std::make_unique<TNodeTextData>(TNodeTextData{type, text, server, partition, rawName});
    index_[node->Id] = node.get();
    const TNodeId id = node->Id;
    (owner != nullptr ? owner->Children : roots_).push_back(std::move(node));
    // Under a collapsed parent the new node has no row, so the cached rows stay valid.
    if (owner == nullptr || owner->Expanded)
        Changed();
    return id;
}

TRemoteTree::TNode* TRemoteTree::Find(TNodeId id) const
{
    const auto found = index_.find(id);
    return found != index_.end() ? found->second : nullptr;
}

void TRemoteTree::Forget(TNode& node)
{
    for (auto& child : node.Children)
        Forget(*child);
    index_.erase(node.Id);
}

void TRemoteTree::Remove(TNodeId id)
{
    TNode* node = Find(id);
    if (node == nullptr)
        return;
    // The index goes first, while the subtree is alive to be walked; the erase below destroys it,
    // and node dangles from then on.
    Forget(*node);
    auto& siblings = node->Parent != nullptr ? node->Parent->Children : roots_;
    siblings.erase(std::find_if(siblings.begin(), siblings.end(), [&](const auto& n) { return n.get() == node; }));
    Changed();
}

void TRemoteTree::Clear()
{
    roots_.clear();
    index_.clear();
    // nextId_ is not reset, so an id held from before the clear finds nothing instead of a newer
    // node.
    Changed();
}

TNodeId TRemoteTree::GetPartitionNode(const std::wstring& serverCaption, const std::wstring& partitionCaption) const
{
    for (const auto& server : roots_) {
        if (server->Data->Text != serverCaption)
            continue;
        if (partitionCaption.empty())
            return 0;
        for (const auto& part : server->Children) {
            // A prefix is enough because node captions carry the path too: "Data" finds "Data
            // (/srv/data)".
            if (part->Data->Text.compare(0, partitionCaption.size(), partitionCaption) == 0)
                return part->Id;
        }
        return 0;  // only the first server of that caption is searched
    }
    return 0;
}

void TRemoteTree::DeselectBelow(TNode& node)
{
    for (auto& child : node.Children) {
        child->Selected = false;
        DeselectBelow(*child);
    }
}

void TRemoteTree::Expand(TNodeId id, bool expanded)
{
    TNode* node = Find(id);
    if (node == nullptr || node->Expanded == expanded)
        return;
    node->Expanded = expanded;
    if (!expanded)
        DeselectBelow(*node);  // what the user cannot see is not acted on
    Changed();
}

void TRemoteTree::Toggle(TNodeId id)
{
    if (const TNode* node = Find(id))
        Expand(id, !node->Expanded);
}

void TRemoteTree::Select(TNodeId id, bool selected)
{
    // Selection alters no rows, so OnChanged is not called here.
    if (TNode* node = Find(id))
        node->Selected = selected;
}

void TRemoteTree::ClearSelection()
{
    for (auto& [id, node] : index_)
        node->Selected = false;
}

std::vector<TNodeId> TRemoteTree::SelectedNodes() const
{
    std::vector<TNodeId> selected;
    const std::function<void(const std::vector<std::unique_ptr<TNode>>&)> walk = [&](const auto& nodes) {
        for (const auto& node : nodes) {
            if (node->Selected)
                selected.push_back(node->Id);
            walk(node->Children);
        }
    };
    walk(roots_);
    return selected;
}

const std::vector<TRemoteTree::TNode*>& TRemoteTree::Rows() const
{
    // Rebuilt only on the first call after a change; the pointers are good until their nodes are
    // removed.
    if (!rowsValid_) {
        rows_.clear();
        const std::function<void(const std::vector<std::unique_ptr<TNode>>&)> walk = [&](const auto& nodes) {
            for (const auto& node : nodes) {
                rows_.push_back(node.get());
                if (node->Expanded)
                    walk(node->Children);
            }
        };
        walk(roots_);
        rowsValid_ = true;
    }
    return rows_;
}

int TRemoteTree::RowOf(TNodeId id) const
{
    const auto& rows = Rows();
    const auto found = std::find_if(rows.begin(), rows.end(), [&](const TNode* n) { return n->Id == id; });
    return found != rows.end() ? static_cast<int>(found - rows.begin()) : -1;
}

void TRemoteTree::Changed()
{
    // Done even inside an update bracket, so that Rows never returns pointers to removed nodes.
    rowsValid_ = false;
    if (updates_ > 0) {
        pending_ = true;
        return;
    }
    if (OnChanged)
        OnChanged();
}

void TRemoteTree::EndUpdate()
{
    // Brackets nest: with updates_ at 2 the first call only lowers it to 1. An unmatched call does
    // nothing.
    if (updates_ > 0 && --updates_ == 0 && pending_) {
        pending_ = false;
        Changed();
    }
}

std::wstring PartitionNodeCaption(const TServerRec& server, const TPartRec& partition)
{
    return partition.Caption + L" (" + PartitionFolder(server, partition) + L")";
}

