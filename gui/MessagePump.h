#pragma once
// The one way the program takes and dispatches messages, in every loop: the main window's
// accelerators while their scope has the focus, then the dialog keys (Tab, Shift+Tab, arrows
// between buttons) of the form the message is for, then the usual translation and dispatch.
#include <windows.h>

#include <functional>

// `table` turns keys into WM_COMMAND for `target` while the focus is on `scope` (the tree's
// shortcuts act on the tree only). Null to stop.
void SetAccelerators(HWND target, HWND scope, HACCEL table);
// Forms whose messages get the dialog keys.
void RegisterForm(HWND form);
void UnregisterForm(HWND form);

void DispatchOne(MSG& message);
// Runs until WM_QUIT; returns its code.
int RunMessageLoop();
// Serves what is waiting and returns. A WM_QUIT met here is posted again for the loop above.
void PumpPending();
// Serves messages until `done()` holds, looking at least every `pollMs` (for conditions that no
// message announces). A WM_QUIT met here does not end the wait; it is posted again afterwards.
void PumpUntil(const std::function<bool()>& done, DWORD pollMs = 50);
// Serves only what other threads send this one (a question, a report handed to this thread) until
// `done()` holds; posted messages and input wait. For a window that ends work of another thread
// while it closes.
void ServeSentUntil(const std::function<bool()>& done, DWORD pollMs = 20);
