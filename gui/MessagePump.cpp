#include "gui/MessagePump.h"

#include <algorithm>
#include <vector>

namespace {

struct TAccelerators {
    HWND Target = nullptr;
    HWND Scope = nullptr;
    HACCEL Table = nullptr;
};

TAccelerators accelerators;     // main thread only
std::vector<HWND> forms;        // main thread only

bool FocusWithin(HWND scope)
{
    const HWND focus = GetFocus();
    return focus != nullptr && (focus == scope || IsChild(scope, focus));
}

HWND FormOf(HWND window)
{
    const HWND root = window != nullptr ? GetAncestor(window, GA_ROOT) : nullptr;
    return std::find(forms.begin(), forms.end(), root) != forms.end() ? root : nullptr;
}

} // namespace

void SetAccelerators(HWND target, HWND scope, HACCEL table) { accelerators = {target, scope, table}; }

void RegisterForm(HWND form) { forms.push_back(form); }

void UnregisterForm(HWND form) { forms.erase(std::remove(forms.begin(), forms.end(), form), forms.end()); }

void DispatchOne(MSG& message)
{
    // Shortcuts work only while the focus is in Scope; elsewhere the keys go to the focused
    // control.
    if (accelerators.Table != nullptr && FocusWithin(accelerators.Scope) &&
        TranslateAcceleratorW(accelerators.Target, accelerators.Table, &message))
        return;
    if (const HWND form = FormOf(message.hwnd); form != nullptr && IsDialogMessageW(form, &message))
        return;
    TranslateMessage(&message);
    DispatchMessageW(&message);
}

int RunMessageLoop()
{
    MSG message;
    BOOL got;
    while ((got = GetMessageW(&message, nullptr, 0, 0)) > 0)
        DispatchOne(message);
    // GetMessageW returns -1 on an error, which ends the loop with code 1.
    return got == 0 ? static_cast<int>(message.wParam) : 1;
}

void PumpPending()
{
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (message.message == WM_QUIT) {
            PostQuitMessage(static_cast<int>(message.wParam));
            return;
        }
        DispatchOne(message);
    }
}

void PumpUntil(const std::function<bool()>& done, DWORD pollMs)
{
    bool quit = false;
    int quitCode = 0;
    MSG message;
    while (!done()) {
        // Wakes at least every pollMs to ask done() again; MWMO_INPUTAVAILABLE also reports input
        // that is queued but already seen.
        MsgWaitForMultipleObjectsEx(0, nullptr, pollMs, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        while (!done() && PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            if (message.message == WM_QUIT) {
                // Held until done() is true: posted back here, it would be fetched again at once.
                quit = true;
                quitCode = static_cast<int>(message.wParam);
                continue;
            }
            DispatchOne(message);
        }
    }
    if (quit)
        PostQuitMessage(quitCode);
}

void ServeSentUntil(const std::function<bool()>& done, DWORD pollMs)
{
    while (!done()) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, pollMs, QS_SENDMESSAGE);
        MSG message;
        PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);  // runs what was sent
    }
}
