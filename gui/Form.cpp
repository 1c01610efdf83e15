/*
 * Gives top-level windows one message path with an error boundary around it. WindowProc ties the
 * window to its TForm at WM_NCCREATE and passes messages to Dispatch, which offers them first to
 * the control they came from, then to the DPI handling, then to the derived HandleMessage, and at
 * last to the defaults for closing and hiding. What none of these handles goes to DefWindowProcW.
 * CreateForm also enters the window in the message pump's list of forms, and the destructor takes
 * it out. Sizes are given for 96 DPI and scaled by dpi_.
 */
#include "gui/Form.h"

#include "gui/Controls.h"
#include "gui/MessagePump.h"
#include "platform/Text.h"

#include <exception>

namespace {
constexpr UINT kWmDpiChanged = 0x02E0;  // WM_DPICHANGED, newer than the headers we target
}

std::wstring ErrorText(const std::exception& error) { return Utf8ToWideLenient(error.what()); }

int ShowMessageBox(HWND owner, const std::wstring& text, const std::wstring& caption, UINT flags)
{
    return MessageBoxW(owner, text.c_str(), caption.c_str(), flags);
}

int DpiOf(HWND window)
{
    // Windows 10 and later know each window's DPI; older ones and Wine's fallback the screen's.
    using TGetDpiForWindow = UINT(WINAPI*)(HWND);
    static const auto getDpiForWindow = reinterpret_cast<TGetDpiForWindow>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
    if (window != nullptr && getDpiForWindow != nullptr) {
        if (const UINT dpi = getDpiForWindow(window))
            return static_cast<int>(dpi);
    }
    const HDC screen = GetDC(nullptr);
    const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
    ReleaseDC(nullptr, screen);
    return dpi > 0 ? dpi : kDesignDpi;
}

TFont::TFont(const wchar_t* face, int height) : face_(face), height_(height) { SetDpi(kDesignDpi); }

void TFont::SetDpi(int dpi)
{
    LOGFONTW description{};
    // MulDiv keeps the sign: height -12 at 144 DPI becomes -18.
    description.lfHeight = ScaleForDpi(height_, dpi);
    description.lfCharSet = RUSSIAN_CHARSET;
    lstrcpynW(description.lfFaceName, face_.c_str(), LF_FACESIZE);
    const HFONT fresh = CreateFontIndirectW(&description);
    // Controls still hold the old handle after this; ApplyFont has to give them the new one.
    if (font_ != nullptr)
        DeleteObject(font_);
    font_ = fresh;
}

// Clears the user data before DestroyWindow: the derived part is already gone, and the messages
// sent during destruction must go to DefWindowProcW instead of its HandleMessage.
TForm::~TForm()
{
    if (window_ != nullptr) {
        UnregisterForm(window_);
        SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
        DestroyWindow(window_);
    }
}

HINSTANCE TForm::Instance() const { return GetModuleHandleW(nullptr); }

void TForm::CreateForm(const wchar_t* className, const std::wstring& caption, DWORD style, int width, int height,
                       HWND owner)
{
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = WindowProc;
    windowClass.hInstance = Instance();
    windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    windowClass.lpszClassName = className;
    windowClass.hIcon = LoadIconW(Instance(), MAKEINTRESOURCEW(1));
    // A class name already registered makes this fail, and CreateWindowExW then uses the existing
    // class.
    RegisterClassExW(&windowClass);

    dpi_ = DpiOf(nullptr);
    // The frame is added around the scaled client area: a width of 400 at 144 DPI gives 600 pixels
    // of client area.
    RECT frame{0, 0, Scale(width), Scale(height)};
    AdjustWindowRectEx(&frame, style, FALSE, 0);
    const int outerWidth = frame.right - frame.left, outerHeight = frame.bottom - frame.top;
    const int left = (GetSystemMetrics(SM_CXSCREEN) - outerWidth) / 2;
    const int top = (GetSystemMetrics(SM_CYSCREEN) - outerHeight) / 2;
    // WindowProc sets window_ while this call runs, so the result is not stored. HandleMessage is
    // reached already from here, before the derived class can have created controls in the window.
    CreateWindowExW(0, className, caption.c_str(), style, left, top, outerWidth, outerHeight, owner, nullptr,
                    Instance(), this);
    if (window_ == nullptr)
        throw std::runtime_error("Не удалось создать окно");
    RegisterForm(window_);
    const int dpi = DpiOf(window_);
    if (dpi != dpi_) {  // opened on a screen of another DPI than the primary one
        // DpiChanged is not called here, so fonts and layout must be made from Dpi() after
        // CreateForm returns.
        dpi_ = dpi;
        RECT scaled{0, 0, Scale(width), Scale(height)};
        AdjustWindowRectEx(&scaled, style, FALSE, 0);
        SetWindowPos(window_, nullptr, 0, 0, scaled.right - scaled.left, scaled.bottom - scaled.top,
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
}

namespace {
BOOL CALLBACK SetFontOf(HWND child, LPARAM font)
{
    SendMessageW(child, WM_SETFONT, static_cast<WPARAM>(font), TRUE);
    return TRUE;
}
} // namespace

void TForm::ApplyFont(HFONT font) { EnumChildWindows(window_, SetFontOf, reinterpret_cast<LPARAM>(font)); }

void TForm::Show()
{
    ShowWindow(window_, SW_SHOW);
}

void TForm::BringToFront()
{
    // SW_RESTORE only for a minimized window: it would also bring a maximized one back to normal
    // size.
    ShowWindow(window_, IsIconic(window_) ? SW_RESTORE : SW_SHOW);
    SetWindowPos(window_, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
    SetForegroundWindow(window_);
    const HWND focus = GetFocus();
    if (focus == nullptr || GetAncestor(focus, GA_ROOT) != window_) {
        if (const HWND first = GetNextDlgTabItem(window_, nullptr, FALSE))
            SetFocus(first);
        else
            SetFocus(window_);
    }
}

void TForm::Hide()
{
    ShowWindow(window_, SW_HIDE);
}

LRESULT CALLBACK TForm::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_NCCREATE) {
        auto* form = static_cast<TForm*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
        form->window_ = window;
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(form));
    }
    auto* form = reinterpret_cast<TForm*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    // Messages that come before WM_NCCREATE, such as WM_GETMINMAXINFO, and those after the
    // destructor has cleared the data have no form.
    if (form == nullptr)
        return DefWindowProcW(window, message, wParam, lParam);
    return form->Dispatch(message, wParam, lParam);
}

// A control's notification goes back to the control's own wrapper: no form forwards by hand.
bool TForm::ReflectToControl(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result)
{
    // lParam is 0 for menu and accelerator commands, which go on to HandleMessage.
    if (message == WM_COMMAND && lParam != 0) {
        TControl* control = TControl::FromHandle(reinterpret_cast<HWND>(lParam));
        if (control != nullptr && control->OnCommand(HIWORD(wParam))) {
            result = 0;
            return true;
        }
    } else if (message == WM_NOTIFY && lParam != 0) {
        auto& header = *reinterpret_cast<NMHDR*>(lParam);
        TControl* control = TControl::FromHandle(header.hwndFrom);
        return control != nullptr && control->OnNotify(header, result);
    }
    return false;
}

void TForm::ReportFailure(HWND window, const std::wstring& text)
{
    const HWND root = GetAncestor(window, GA_ROOT);
    // Our forms keep themselves in their window's user data, set at WM_NCCREATE.
    const auto* form = root != nullptr ? reinterpret_cast<const TForm*>(GetWindowLongPtrW(root, GWLP_USERDATA)) : nullptr;
    ShowMessageBox(root, text, form != nullptr ? form->BoxCaption : std::wstring(L"Tervanix Shell"), MB_OK | MB_ICONERROR);
}

LRESULT TForm::Dispatch(UINT message, WPARAM wParam, LPARAM lParam)
{
    LRESULT result = 0;
    bool handled = false;
    // When a handler throws, `handled` is still false and DefWindowProcW gets the message.
    Guarded(window_, [&] {
        if (ReflectToControl(message, wParam, lParam, result)) {
            handled = true;
            return;
        }
        if (message == kWmDpiChanged) {
            dpi_ = HIWORD(wParam);
            // dpi_ is set first because Dpi() and Scale() read it; the resize comes last, so its
            // WM_SIZE arrives after DpiChanged has run.
            DpiChanged();
            const RECT& suggested = *reinterpret_cast<const RECT*>(lParam);
            SetWindowPos(window_, nullptr, suggested.left, suggested.top, suggested.right - suggested.left,
                         suggested.bottom - suggested.top, SWP_NOZORDER | SWP_NOACTIVATE);
            handled = true;
            return;
        }
        if (HandleMessage(message, wParam, lParam, result)) {
            handled = true;
            return;
        }
        // Comes after HandleMessage, so a form that wants another end handles WM_CLOSE itself.
        if (message == WM_CLOSE) {
            Hide();
            result = 0;
            handled = true;
            return;
        }
        if (message == WM_SHOWWINDOW && wParam == FALSE)
            FormHide();
    });
    return handled ? result : DefWindowProcW(window_, message, wParam, lParam);
}
