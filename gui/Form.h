#pragma once
// The form base: a top-level window whose messages go to named handlers. An exception that
// escapes a handler is shown in a message box with its text, and the program goes on. Closing a
// form only hides it, unless the form says otherwise.
#include <windows.h>

#include <stdexcept>
#include <string>

// Text of an exception for the user (exceptions carry UTF-8).
std::wstring ErrorText(const std::exception& error);
// A message box owned by `owner`; returns the button pressed.
int ShowMessageBox(HWND owner, const std::wstring& text, const std::wstring& caption, UINT flags);

// Sizes in this program are given for 96 dots per inch and scaled to the window's.
constexpr int kDesignDpi = 96;
inline int ScaleForDpi(int pixels, int dpi) { return MulDiv(pixels, dpi, kDesignDpi); }
// The window's dots per inch; before there is a window, the screen's.
int DpiOf(HWND window);

// A font face at a height given for 96 DPI, made for the DPI it is told.
class TFont {
public:
    TFont(const wchar_t* face, int height);
    ~TFont() { DeleteObject(font_); }
    TFont(const TFont&) = delete;
    TFont& operator=(const TFont&) = delete;
    HFONT Handle() const { return font_; }
    // Makes the font anew for `dpi`; the old handle is gone afterwards.
    void SetDpi(int dpi);

private:
    std::wstring face_;
    int height_;
    HFONT font_ = nullptr;
};

class TForm {
public:
    virtual ~TForm();
    TForm(const TForm&) = delete;
    TForm& operator=(const TForm&) = delete;

    HWND Handle() const { return window_; }
    void Show();
    void Hide();
    // Shows the form restored, above the others, with the focus on its first field.
    void BringToFront();
    bool Visible() const { return IsWindowVisible(window_) != FALSE; }
    // The error boundary of every handler, the form's and its controls': runs `handler` and
    // reports what it throws in a box of the form that `window` belongs to; the program goes on.
    // False when it threw.
    template <class Handler>
    static bool Guarded(HWND window, Handler&& handler)
    {
        try {
            handler();
            return true;
        } catch (const std::exception& error) {
            ReportFailure(window, ErrorText(error));
        } catch (...) {
            ReportFailure(window, L"Неизвестная ошибка");
        }
        return false;
    }

protected:
    TForm() = default;
    // Creates the window with a client area of `width` × `height`, centred on the screen.
    void CreateForm(const wchar_t* className, const std::wstring& caption, DWORD style, int width, int height,
                    HWND owner = nullptr);
    int Dpi() const { return dpi_; }
    int Scale(int pixels) const { return ScaleForDpi(pixels, dpi_); }
    // The window moved to a screen of another DPI (already in Dpi()): fonts and layout follow.
    virtual void DpiChanged() {}
    // Gives every control of the form `font`.
    void ApplyFont(HFONT font);
    // Called for every message; return true when handled (then `result` is the answer).
    virtual bool HandleMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) = 0;
    virtual void FormHide() {}
    HINSTANCE Instance() const;

    std::wstring BoxCaption = L"Tervanix Shell";  // caption of this form's message boxes

private:
    static void ReportFailure(HWND window, const std::wstring& text);
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT Dispatch(UINT message, WPARAM wParam, LPARAM lParam);
    bool ReflectToControl(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result);

    HWND window_ = nullptr;
    int dpi_ = kDesignDpi;
};
