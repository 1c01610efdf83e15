#include "main/RemoteTreeView.h"

#include <commctrl.h>
#include <shellapi.h>

TRemoteTreeView::TRemoteTreeView(TRemoteTree& tree, TListView& list, std::function<HFONT()> font)
    : tree_(tree), list_(list), font_(std::move(font))
{
}

void TRemoteTreeView::Attach()
{
    SHFILEINFOW info{};
    const auto systemImages = reinterpret_cast<HIMAGELIST>(
        SHGetFileInfoW(L"folder", FILE_ATTRIBUTE_DIRECTORY, &info, sizeof info,
                       SHGFI_USEFILEATTRIBUTES | SHGFI_SYSICONINDEX | SHGFI_SMALLICON));
    list_.SetSmallImages(systemImages);  // the shell's own list: shared, never destroyed here
    list_.OnGetText = [this](int row, int) { return RowText(row); };
    list_.OnGetImage = [this](int row) { return RowImage(row); };
    // The list may ask for rows the tree no longer has while a refresh lets messages through.
    list_.OnGetIndent = [this](int row) {
        const auto* node = NodeAtRow(row);
        return node != nullptr ? node->Level : 0;
    };
    list_.OnSelectionChanged = [this] { TakeSelection(); };
    list_.OnDoubleClick = [this](int row) {
        if (const auto* node = NodeAtRow(row))
            tree_.Toggle(node->Id);
    };
    list_.OnKeyDown = [this](WORD key) { return Key(key); };
    list_.OnClick = [this](int row, POINT at) { Click(row, at); };
    tree_.OnChanged = [this] { ShowRows(); };
}

const TRemoteTree::TNode* TRemoteTreeView::NodeAtRow(int row) const
{
    const auto& rows = tree_.Rows();
    return row >= 0 && static_cast<size_t>(row) < rows.size() ? rows[static_cast<size_t>(row)] : nullptr;
}

std::wstring TRemoteTreeView::RowText(int row) const
{
    const auto* node = NodeAtRow(row);
    if (node == nullptr)
        return L"";
    // Plain characters: every font of the system has them.
    const wchar_t* glyph = node->Children.empty() ? L"    " : node->Expanded ? L"[-] " : L"[+] ";
    return glyph + node->Data->Text;
}

int TRemoteTreeView::RowImage(int row) const
{
    const auto* node = NodeAtRow(row);
    if (node == nullptr)
        return 0;
    const TNodeTextData& data = *node->Data;
    SHFILEINFOW info{};
    const UINT flags = SHGFI_USEFILEATTRIBUTES | SHGFI_SYSICONINDEX | SHGFI_SMALLICON;
    switch (data.nType) {
    case vtRoot:
        SHGetFileInfoW(L"C:\\", FILE_ATTRIBUTE_DIRECTORY, &info, sizeof info, SHGFI_SYSICONINDEX | SHGFI_SMALLICON);
        break;
    case vtPart:
        SHGetFileInfoW(L"part", FILE_ATTRIBUTE_DIRECTORY, &info, sizeof info, flags | SHGFI_OPENICON);
        break;
    case vtFolder:
        SHGetFileInfoW(L"folder", FILE_ATTRIBUTE_DIRECTORY, &info, sizeof info, flags);
        break;
    case vtFile:
        // By the name's extension only: the name is the server's, no local file is looked at.
        SHGetFileInfoW(data.Text.c_str(), FILE_ATTRIBUTE_NORMAL, &info, sizeof info, flags);
        break;
    }
    return info.iIcon;
}

void TRemoteTreeView::ShowRows()
{
    // The list's own selection still counts the old rows: what it reports while it takes the
    // new count must not reach the model.
    showingSelection_ = true;
    list_.SetItemCount(static_cast<int>(tree_.Rows().size()));
    showingSelection_ = false;
    ShowSelection();
    list_.Repaint();
}

// The model keeps the selection; the list shows it row by row.
void TRemoteTreeView::ShowSelection()
{
    showingSelection_ = true;
    list_.ClearSelection();
    const auto& rows = tree_.Rows();
    for (size_t row = 0; row < rows.size(); ++row) {
        if (rows[row]->Selected)
            ListView_SetItemState(list_.Handle(), static_cast<int>(row), LVIS_SELECTED, LVIS_SELECTED);
    }
    showingSelection_ = false;
}

void TRemoteTreeView::TakeSelection()
{
    if (showingSelection_)
        return;
    const auto& rows = tree_.Rows();
    for (size_t row = 0; row < rows.size(); ++row)
        rows[row]->Selected = list_.IsSelected(static_cast<int>(row));
}

// A click on the expand/collapse glyph at the start of the row's text toggles the node.
void TRemoteTreeView::Click(int row, POINT at)
{
    const auto* node = NodeAtRow(row);
    if (node == nullptr || node->Children.empty())
        return;
    RECT label{};
    if (!ListView_GetItemRect(list_.Handle(), row, &label, LVIR_LABEL))
        return;
    const HDC dc = GetDC(list_.Handle());
    const HGDIOBJ old = SelectObject(dc, font_());
    SIZE glyph{};
    GetTextExtentPoint32W(dc, L"[+]", 3, &glyph);
    SIZE blank{};
    GetTextExtentPoint32W(dc, L" ", 1, &blank);
    SelectObject(dc, old);
    ReleaseDC(list_.Handle(), dc);
    if (at.x >= label.left && at.x < label.left + glyph.cx + blank.cx)
        tree_.Toggle(node->Id);
}

bool TRemoteTreeView::Key(WORD key)
{
    const auto* node = NodeAtRow(ListView_GetNextItem(list_.Handle(), -1, LVNI_FOCUSED));
    if (node == nullptr)
        return false;
    switch (key) {
    case VK_RIGHT:
    case VK_ADD:
    case VK_OEM_PLUS:
        tree_.Expand(node->Id, true);
        return true;
    case VK_LEFT:
    case VK_SUBTRACT:
    case VK_OEM_MINUS:
        tree_.Expand(node->Id, false);
        return true;
    default:
        return false;
    }
}

POINT TRemoteTreeView::KeyboardMenuPoint(int offset) const
{
    int row = ListView_GetNextItem(list_.Handle(), -1, LVNI_FOCUSED);
    if (row < 0)
        row = list_.FirstSelected();
    POINT at{};
    RECT bounds{};
    if (row >= 0 && ListView_GetItemRect(list_.Handle(), row, &bounds, LVIR_LABEL))
        at = {bounds.left + offset, bounds.bottom};
    ClientToScreen(list_.Handle(), &at);
    return at;
}
