#pragma once
// Runs a callable on the main thread while the calling thread waits: a message-only window of
// the main thread receives it by SendMessage, which is served even while the main thread sits
// in a message box or pumps messages itself.
#include <windows.h>

#include <functional>

class TUiCall {
public:
    TUiCall();  // on the main thread
    ~TUiCall();
    TUiCall(const TUiCall&) = delete;
    TUiCall& operator=(const TUiCall&) = delete;

    // From any thread; on the main thread the callable runs at once. An exception thrown by the
    // callable comes back to the caller.
    void Run(const std::function<void()>& action) const;

private:
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    HWND window_ = nullptr;
    DWORD threadId_ = 0;
};
