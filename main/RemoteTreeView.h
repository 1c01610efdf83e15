#pragma once
// How the main window shows the tree of remote files: one owner-data list row per visible node,
// indented by level, with the shell's icons and a "[+]"/"[-]" glyph that expands or collapses.
// The model keeps expansion and selection; this class carries them between model and list.
#include "gui/Controls.h"
#include "main/RemoteTree.h"

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

class TRemoteTreeView {
public:
    // `font` is the list's font (read at each glyph click: it changes with the DPI).
    TRemoteTreeView(TRemoteTree& tree, TListView& list, std::function<HFONT()> font);
    TRemoteTreeView(const TRemoteTreeView&) = delete;
    TRemoteTreeView& operator=(const TRemoteTreeView&) = delete;

    // Hooks the list's and the model's events; the list must exist.
    void Attach();
    // Where the tree's popup menu opens for the keyboard: below the focused or first selected row.
    POINT KeyboardMenuPoint(int offset) const;

private:
    const TRemoteTree::TNode* NodeAtRow(int row) const;
    std::wstring RowText(int row) const;
    int RowImage(int row) const;
    void ShowRows();
    void ShowSelection();
    void TakeSelection();
    bool Key(WORD key);
    void Click(int row, POINT at);

    TRemoteTree& tree_;
    TListView& list_;
    std::function<HFONT()> font_;
    bool showingSelection_ = false;
};
