#include "gui/Form.h"

#include "gui/Controls.h"
#include "gui/MessagePump.h"
#include "platform/Text.h"

#include <exception>

std::wstring ErrorText(const std::exception& error) { return Utf8ToWideLenient(error.what()); }

int ShowMessageBox(HWND owner, const std::wstring& text, const std::wstring& caption, UINT flags)
{
    return MessageBoxW(owner, text.c_str(), caption.c_str(), flags);
}

TFont::TFont(const wchar_t* face, int height)
{
    LOGFONTW description{};
    description.lfHeight = height;
    description.lfCharSet = RUSSIAN_CHARSET;
    lstrcpynW(description.lfFaceName, face, LF_FACESIZE);
    font_ = CreateFontIndirectW(&description);
}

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
    RegisterClassExW(&windowClass);

    RECT frame{0, 0, width, height};
    AdjustWindowRectEx(&frame, style, FALSE, 0);
    const int outerWidth = frame.right - frame.left, outerHeight = frame.bottom - frame.top;
    const int left = (GetSystemMetrics(SM_CXSCREEN) - outerWidth) / 2;
    const int top = (GetSystemMetrics(SM_CYSCREEN) - outerHeight) / 2;
    CreateWindowExW(0, className, caption.c_str(), style, left, top, outerWidth, outerHeight, owner, nullptr,
                    Instance(), this);
    if (window_ == nullptr)
        throw std::runtime_error("Не удалось создать окно");
    RegisterForm(window_);
}

void TForm::Show()
{
    ShowWindow(window_, SW_SHOW);
}

void TForm::BringToFront()
{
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
    if (form == nullptr)
        return DefWindowProcW(window, message, wParam, lParam);
    return form->Dispatch(message, wParam, lParam);
}

// A control's notification goes back to the control's own wrapper: no form forwards by hand.
bool TForm::ReflectToControl(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result)
{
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

LRESULT TForm::Dispatch(UINT message, WPARAM wParam, LPARAM lParam)
{
    // The error boundary: what a handler throws is reported, and the program goes on.
    try {
        LRESULT result = 0;
        if (ReflectToControl(message, wParam, lParam, result))
            return result;
        if (HandleMessage(message, wParam, lParam, result))
            return result;
        if (message == WM_CLOSE) {
            Hide();
            return 0;
        }
        if (message == WM_SHOWWINDOW && wParam == FALSE)
            FormHide();
    } catch (const std::exception& error) {
        ShowMessageBox(window_, ErrorText(error), BoxCaption, MB_OK | MB_ICONERROR);
    } catch (...) {
        ShowMessageBox(window_, L"Неизвестная ошибка", BoxCaption, MB_OK | MB_ICONERROR);
    }
    return DefWindowProcW(window_, message, wParam, lParam);
}
