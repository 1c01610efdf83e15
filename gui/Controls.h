#pragma once
// Thin wrappers over the standard controls the windows use. Each is a child window of a form;
// the form hands each control's notifications (WM_COMMAND, WM_NOTIFY) back to its wrapper, and
// events reach the handler the owner assigns.
#include <windows.h>
#include <commctrl.h>

#include <functional>
#include <string>
#include <vector>

class TControl {
public:
    TControl() = default;
    virtual ~TControl();
    TControl(const TControl&) = delete;
    TControl& operator=(const TControl&) = delete;

    HWND Handle() const { return window_; }
    void SetBounds(int left, int top, int width, int height);
    RECT Bounds() const;  // in the parent's client coordinates
    std::wstring Text() const;
    void SetEnabled(bool enabled) { EnableWindow(window_, enabled ? TRUE : FALSE); }
    bool Enabled() const { return IsWindowEnabled(window_) != FALSE; }

    // The wrapper of a control window, if it has one.
    static TControl* FromHandle(HWND window);
    // A notification the control sent to its parent; true when handled.
    virtual bool OnCommand(WORD /*code*/) { return false; }
    virtual bool OnNotify(NMHDR& /*header*/, LRESULT& /*result*/) { return false; }

protected:
    void Create(HWND parent, const wchar_t* className, const std::wstring& text, DWORD style, HFONT font,
                DWORD exStyle = 0);
    // Routes the control's own messages through OnSubclassed.
    void Subclass();
    virtual void OnSubclassed(UINT /*message*/) {}

    HWND window_ = nullptr;

private:
    bool subclassed_ = false;
    static LRESULT CALLBACK SubclassProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR id,
                                         DWORD_PTR data);
};

class TLabel : public TControl {
public:
    std::function<void()> OnClick;
    void Create(HWND parent, const std::wstring& text, HFONT font, bool clickable = false);
    // Sets the text; an auto-sized label takes the width and height its text needs.
    void SetText(const std::wstring& text);
    bool AutoSize = false;
    bool OnCommand(WORD code) override;
    int TextWidth() const;
};

class TProgressBar : public TControl {
public:
    void Create(HWND parent, int maximum);
    void SetPosition(int position);
    int Position() const;
};

class TEdit : public TControl {
public:
    std::function<void()> OnKeyUp;
    void Create(HWND parent, HFONT font, bool password = false);
    void SetText(const std::wstring& text);

private:
    void OnSubclassed(UINT message) override;
};

class TCheckBox : public TControl {
public:
    std::function<void()> OnMouseUp;
    // Every change by the user, with the mouse or the keyboard.
    std::function<void()> OnClick;
    void Create(HWND parent, const std::wstring& text, HFONT font);
    bool Checked() const;
    void SetChecked(bool checked);
    bool OnCommand(WORD code) override;

private:
    void OnSubclassed(UINT message) override;
};

// A drop-down list to choose one of fixed entries.
class TComboBox : public TControl {
public:
    // The user chose another entry (mouse or keyboard).
    std::function<void()> OnChange;
    void Create(HWND parent, HFONT font, const std::vector<std::wstring>& items);
    int Selected() const;  // -1 when none
    void Select(int index);
    bool OnCommand(WORD code) override;
};

class TButton : public TControl {
public:
    std::function<void()> OnClick;
    void Create(HWND parent, const std::wstring& text, HFONT font, bool flat = false);
    bool OnCommand(WORD code) override;
};

// Report-style list with owner data: it knows its item count and asks for each cell's text.
class TListView : public TControl {
public:
    std::function<std::wstring(int row, int column)> OnGetText;
    std::function<void()> OnSelectionChanged;
    // Optional: a row's image in the small image list and its indentation (in image widths).
    std::function<int(int row)> OnGetImage;
    std::function<int(int row)> OnGetIndent;
    std::function<void(int row)> OnDoubleClick;
    // A click on a row, with the point in the list's client coordinates.
    std::function<void(int row, POINT at)> OnClick;
    // A key pressed on the list; true when it was taken.
    std::function<bool(WORD key)> OnKeyDown;

    void Create(HWND parent, HFONT font, const std::vector<std::pair<std::wstring, int>>& columns);
    void SetItemCount(int count);
    int ItemCount() const;
    int FirstSelected() const;  // -1 when none
    std::vector<int> SelectedRows() const;
    void ClearSelection();
    void Select(int row);
    void Repaint();
    void SetColumnWidth(int column, int width);
    void SetSmallImages(HIMAGELIST images);
    bool IsSelected(int row) const;
    std::wstring CellText(int row, int column) const;  // what the list shows
    bool OnNotify(NMHDR& header, LRESULT& result) override;

private:
    std::wstring buffer_;  // keeps the text handed to the control alive
};
