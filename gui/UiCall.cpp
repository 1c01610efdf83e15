/*
 * Carries a callable to the thread that built the object and brings its outcome back. Run keeps
 * the call record on its own stack and sends its address to a hidden window, where WindowProc runs
 * the action; SendMessageW returns only afterwards, so the record outlives its use.
 */
#include "gui/UiCall.h"

#include <exception>
#include <stdexcept>

namespace {

constexpr UINT kRunMessage = WM_APP + 1;
constexpr wchar_t kClassName[] = L"TervanixUiCall";

struct TCall {
    const std::function<void()>* Action;
    std::exception_ptr Error;
};

} // namespace

LRESULT CALLBACK TUiCall::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message != kRunMessage)
        return DefWindowProcW(window, message, wParam, lParam);
    auto* call = reinterpret_cast<TCall*>(lParam);
    // An exception must not leave a window procedure through the system's code, so it is stored in
    // the record and Run throws it again on the calling side.
    try {
        (*call->Action)();
    } catch (...) {
        call->Error = std::current_exception();
    }
    return 0;
}

TUiCall::TUiCall() : threadId_(GetCurrentThreadId())
{
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = WindowProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = kClassName;
    RegisterClassW(&windowClass);  // fails harmlessly when already registered
    window_ = CreateWindowExW(0, kClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                              windowClass.hInstance, nullptr);
    if (window_ == nullptr)
        throw std::runtime_error("Не удалось создать служебное окно");
}

// DestroyWindow works only on the thread that created the window, so the object must be destroyed
// where it was built.
TUiCall::~TUiCall() { DestroyWindow(window_); }

void TUiCall::Run(const std::function<void()>& action) const
{
    if (GetCurrentThreadId() == threadId_) {
        action();
        return;
    }
    TCall call{&action, nullptr};
    SendMessageW(window_, kRunMessage, 0, reinterpret_cast<LPARAM>(&call));
    if (call.Error)
        std::rethrow_exception(call.Error);
}
