/*
 * Wraps Win32 child windows in objects that turn window messages into calls of handlers the owner
 * assigns. Creation stores the wrapper's address as a property of the window, and FromHandle reads
 * it back, which is how a form finds the wrapper for a WM_COMMAND or WM_NOTIFY. Edits and check
 * boxes are also subclassed, so that messages sent to the control itself reach OnSubclassed.
 * Create has to run before the other calls, since they work on window_. The list view is given
 * only a row count and asks OnGetText when it needs a cell.
 */
#include "gui/Controls.h"

#include "gui/Form.h"

#include <stdexcept>

namespace {
constexpr wchar_t kWrapperProperty[] = L"TervanixControl";
}

TControl* TControl::FromHandle(HWND window)
{
    return window != nullptr ? static_cast<TControl*>(GetPropW(window, kWrapperProperty)) : nullptr;
}

// Starts the control at 10 by 10 pixels in the parent's corner; SetBounds gives it its place. The
// property is set only after CreateWindowExW returns, so FromHandle finds no wrapper for messages
// sent during creation.
void TControl::Create(HWND parent, const wchar_t* className, const std::wstring& text, DWORD style, HFONT font,
                      DWORD exStyle)
{
    window_ = CreateWindowExW(exStyle, className, text.c_str(), WS_CHILD | WS_VISIBLE | style, 0, 0, 10, 10, parent,
                              nullptr, GetModuleHandleW(nullptr), nullptr);
    if (window_ == nullptr)
        throw std::runtime_error("Не удалось создать элемент окна");
    SetPropW(window_, kWrapperProperty, this);
    if (font != nullptr)
        SendMessageW(window_, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
}

void TControl::SetBounds(int left, int top, int width, int height)
{
    MoveWindow(window_, left, top, width, height, TRUE);
}

RECT TControl::Bounds() const
{
    RECT bounds;
    GetWindowRect(window_, &bounds);
    // Converts from screen to parent coordinates by treating the RECT as two points, its corners:
    // with the parent's client origin at (100, 50), left 130 and top 70 become 30 and 20.
    MapWindowPoints(nullptr, GetParent(window_), reinterpret_cast<POINT*>(&bounds), 2);
    return bounds;
}

// The window outlives this object while its form destroys it: no message may reach us after.
TControl::~TControl()
{
    if (!IsWindow(window_))
        return;
    RemovePropW(window_, kWrapperProperty);
    if (subclassed_)
        RemoveWindowSubclass(window_, SubclassProc, 1);
}

void TControl::Subclass()
{
    // The procedure and id 1 together name the subclass, so RemoveWindowSubclass must be given the
    // same pair.
    subclassed_ = SetWindowSubclass(window_, SubclassProc, 1, reinterpret_cast<DWORD_PTR>(this)) != FALSE;
}

LRESULT CALLBACK TControl::SubclassProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR,
                                        DWORD_PTR data)
{
    // The control handles the message first (a check box toggles on the button's release), then
    // its owner hears of it.
    const LRESULT result = DefSubclassProc(window, message, wParam, lParam);
    auto* control = reinterpret_cast<TControl*>(data);
    // The last message a window gets: the subclass has to come off now, and OnSubclassed is not
    // told.
    if (message == WM_NCDESTROY) {
        RemoveWindowSubclass(window, SubclassProc, 1);
        control->subclassed_ = false;
    } else {
        // Under the form's error boundary: nothing a handler throws may leave a Win32 callback.
        TForm::Guarded(window, [&] { control->OnSubclassed(message); });
    }
    return result;
}

void TLabel::Create(HWND parent, const std::wstring& text, HFONT font, bool clickable)
{
    TControl::Create(parent, L"STATIC", text, SS_LEFT | SS_NOPREFIX | (clickable ? SS_NOTIFY : 0), font);
}

int TLabel::TextWidth() const
{
    const std::wstring text = Text();
    HDC dc = GetDC(window_);
    // A new DC measures with the system font, so the label's own font is selected first, and the
    // old one put back before the DC is released.
    const HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(window_, WM_GETFONT, 0, 0)));
    SIZE size{0, 0};
    GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
    SelectObject(dc, old);
    ReleaseDC(window_, dc);
    return size.cx;
}

void TLabel::SetText(const std::wstring& text)
{
    SetWindowTextW(window_, text.c_str());
    if (AutoSize) {
        const RECT bounds = Bounds();
        // Only the width follows the text; position and height stay. A text 40 pixels wide gives a
        // label of 41.
        SetBounds(bounds.left, bounds.top, TextWidth() + 1, bounds.bottom - bounds.top);
    }
}

// Takes the click even without a handler, so the form's HandleMessage does not see it.
bool TLabel::OnCommand(WORD code)
{
    if (code != STN_CLICKED)
        return false;
    if (OnClick)
        OnClick();
    return true;
}

void TProgressBar::Create(HWND parent, int maximum)
{
    TControl::Create(parent, PROGRESS_CLASSW, L"", 0, nullptr);
    SendMessageW(window_, PBM_SETRANGE32, 0, maximum);
}

void TProgressBar::SetPosition(int position) { SendMessageW(window_, PBM_SETPOS, static_cast<WPARAM>(position), 0); }

int TProgressBar::Position() const { return static_cast<int>(SendMessageW(window_, PBM_GETPOS, 0, 0)); }

void TEdit::Create(HWND parent, HFONT font, bool password)
{
    TControl::Create(parent, L"EDIT", L"", WS_TABSTOP | ES_AUTOHSCROLL | (password ? ES_PASSWORD : 0), font,
                     WS_EX_CLIENTEDGE);
    Subclass();
}

std::wstring TControl::Text() const
{
    // GetWindowTextW counts the terminator in its limit: for 5 characters the buffer is 6, 5 are
    // copied and resize drops the rest.
    std::wstring text(static_cast<size_t>(GetWindowTextLengthW(window_)) + 1, L'\0');
    text.resize(static_cast<size_t>(GetWindowTextW(window_, text.data(), static_cast<int>(text.size()))));
    return text;
}

void TEdit::SetText(const std::wstring& text) { SetWindowTextW(window_, text.c_str()); }

void TEdit::OnSubclassed(UINT message)
{
    // Runs after the edit has processed the key, so Text() already holds a typed character. A
    // paste with the mouse or a SetText does not come here.
    if (message == WM_KEYUP && OnKeyUp)
        OnKeyUp();
}

void TCheckBox::Create(HWND parent, const std::wstring& text, HFONT font)
{
    TControl::Create(parent, L"BUTTON", text, WS_TABSTOP | BS_AUTOCHECKBOX, font);
    Subclass();
}

bool TCheckBox::Checked() const { return SendMessageW(window_, BM_GETCHECK, 0, 0) == BST_CHECKED; }

void TCheckBox::SetChecked(bool checked)
{
    // BM_SETCHECK sends no BN_CLICKED, so setting the box from code does not run OnClick.
    SendMessageW(window_, BM_SETCHECK, checked ? BST_CHECKED : BST_UNCHECKED, 0);
}

bool TCheckBox::OnCommand(WORD code)
{
    // Without a handler the click is left to the form's HandleMessage, unlike in TLabel and
    // TButton.
    if (code != BN_CLICKED || !OnClick)
        return false;
    OnClick();
    return true;
}

void TCheckBox::OnSubclassed(UINT message)
{
    if (message == WM_LBUTTONUP && OnMouseUp)
        OnMouseUp();
}

void TComboBox::Create(HWND parent, HFONT font, const std::vector<std::wstring>& items)
{
    TControl::Create(parent, L"COMBOBOX", L"", WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST, font);
    for (const auto& item : items)
        SendMessageW(window_, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(item.c_str()));
}

int TComboBox::Selected() const { return static_cast<int>(SendMessageW(window_, CB_GETCURSEL, 0, 0)); }

// CB_SETCURSEL sends no CBN_SELCHANGE, so OnChange stays quiet; -1 clears the choice.
void TComboBox::Select(int index) { SendMessageW(window_, CB_SETCURSEL, static_cast<WPARAM>(index), 0); }

bool TComboBox::OnCommand(WORD code)
{
    if (code != CBN_SELCHANGE || !OnChange)
        return false;
    OnChange();
    return true;
}

void TButton::Create(HWND parent, const std::wstring& text, HFONT font, bool flat)
{
    TControl::Create(parent, L"BUTTON", text, WS_TABSTOP | BS_PUSHBUTTON | (flat ? BS_FLAT : 0), font);
}

bool TButton::OnCommand(WORD code)
{
    if (code != BN_CLICKED)
        return false;
    if (OnClick)
        OnClick();
    return true;
}

void TListView::Create(HWND parent, HFONT font, const std::vector<std::pair<std::wstring, int>>& columns)
{
    static const bool registered = [] {
        INITCOMMONCONTROLSEX classes{sizeof classes, ICC_LISTVIEW_CLASSES};
        return InitCommonControlsEx(&classes) != FALSE;
    }();
    (void)registered;
    TControl::Create(parent, WC_LISTVIEWW, L"",
                     WS_TABSTOP | LVS_REPORT | LVS_OWNERDATA | LVS_SHOWSELALWAYS, font, WS_EX_CLIENTEDGE);
    ListView_SetExtendedListViewStyle(window_, LVS_EX_FULLROWSELECT | LVS_EX_DOUBLEBUFFER);
    for (size_t i = 0; i < columns.size(); ++i) {
        LVCOLUMNW column{};
        column.mask = LVCF_TEXT | LVCF_WIDTH;
        column.pszText = const_cast<wchar_t*>(columns[i].first.c_str());
        column.cx = columns[i].second;
        ListView_InsertColumn(window_, static_cast<int>(i), &column);
    }
}

void TListView::SetItemCount(int count) { ListView_SetItemCountEx(window_, count, LVSICF_NOSCROLL); }

int TListView::ItemCount() const { return ListView_GetItemCount(window_); }

int TListView::FirstSelected() const { return ListView_GetNextItem(window_, -1, LVNI_SELECTED); }

std::vector<int> TListView::SelectedRows() const
{
    std::vector<int> rows;
    // Each search starts after the given row, so -1 includes row 0. With rows 2 and 5 selected it
    // goes -1, 2, 5, -1 and returns {2, 5}, in ascending order.
    for (int row = FirstSelected(); row >= 0; row = ListView_GetNextItem(window_, row, LVNI_SELECTED))
        rows.push_back(row);
    return rows;
}

void TListView::ClearSelection() { ListView_SetItemState(window_, -1, 0, LVIS_SELECTED | LVIS_FOCUSED); }

// Adds the row to the selection: the list allows several, so call ClearSelection first to leave
// just this one.
void TListView::Select(int row)
{
    ListView_SetItemState(window_, row, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
    ListView_EnsureVisible(window_, row, FALSE);
}

void TListView::Repaint() { InvalidateRect(window_, nullptr, TRUE); }

void TListView::SetColumnWidth(int column, int width) { ListView_SetColumnWidth(window_, column, width); }

void TListView::SetSmallImages(HIMAGELIST images) { ListView_SetImageList(window_, images, LVSIL_SMALL); }

bool TListView::IsSelected(int row) const
{
    return (ListView_GetItemState(window_, row, LVIS_SELECTED) & LVIS_SELECTED) != 0;
}

std::wstring TListView::CellText(int row, int column) const
{
    return OnGetText ? OnGetText(row, column) : std::wstring();
}

bool TListView::OnNotify(NMHDR& header, LRESULT& result)
{
    const auto lParam = reinterpret_cast<LPARAM>(&header);
    result = 0;
    switch (header.code) {
    case LVN_GETDISPINFOW: {
        auto* info = reinterpret_cast<NMLVDISPINFOW*>(lParam);
        if ((info->item.mask & LVIF_TEXT) && info->item.cchTextMax > 0) {
            buffer_ = CellText(info->item.iItem, info->item.iSubItem);
            // Copies into the control's buffer, cutting the text to cchTextMax - 1 characters and
            // a terminator: a limit of 260 leaves 259.
            lstrcpynW(info->item.pszText, buffer_.c_str(), info->item.cchTextMax);
        }
        if ((info->item.mask & LVIF_IMAGE) && OnGetImage)
            info->item.iImage = OnGetImage(info->item.iItem);
        if ((info->item.mask & LVIF_INDENT) && OnGetIndent)
            info->item.iIndent = OnGetIndent(info->item.iItem);
        return true;
    }
    case NM_CLICK: {
        const auto* activate = reinterpret_cast<const NMITEMACTIVATE*>(lParam);
        // iItem is -1 for a click beside the rows.
        if (activate->iItem >= 0 && OnClick)
            OnClick(activate->iItem, activate->ptAction);
        return true;
    }
    case NM_DBLCLK: {
        const auto* activate = reinterpret_cast<const NMITEMACTIVATE*>(lParam);
        if (activate->iItem >= 0 && OnDoubleClick)
            OnDoubleClick(activate->iItem);
        return true;
    }
    case LVN_KEYDOWN: {
        const auto* key = reinterpret_cast<const NMLVKEYDOWN*>(lParam);
        // Answering 1 keeps the key out of the list's incremental search.
        if (OnKeyDown && OnKeyDown(key->wVKey))
            result = 1;
        return true;
    }
    case LVN_ITEMCHANGED: {
        const auto* change = reinterpret_cast<const NMLISTVIEW*>(lParam);
        // The exclusive or leaves only the bits that changed: moving the focus alone (0 to
        // LVIS_FOCUSED) is not a selection change, gaining LVIS_SELECTED is.
        if ((change->uChanged & LVIF_STATE) &&
            ((change->uOldState ^ change->uNewState) & LVIS_SELECTED) && OnSelectionChanged)
            OnSelectionChanged();
        return true;
    }
    // An owner-data list reports a range of rows, such as a Shift selection, in one notification
    // instead of one per row.
    case LVN_ODSTATECHANGED:
        if (OnSelectionChanged)
            OnSelectionChanged();
        return true;
    default:
        return false;
    }
}
