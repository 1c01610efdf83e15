#pragma once
// The program's icon in the notification area, with its balloons. Its messages go to the owner
// window as `callbackMessage`.
#include <windows.h>
#include <shellapi.h>

#include <string>

class TTrayIcon {
public:
    TTrayIcon() = default;
    ~TTrayIcon();
    TTrayIcon(const TTrayIcon&) = delete;
    TTrayIcon& operator=(const TTrayIcon&) = delete;

    void Create(HWND owner, UINT callbackMessage, HICON icon, const std::wstring& tip);
    // Adds the icon again: after Explorer restarted ("TaskbarCreated") it is gone.
    void Restore();
    // `icon`: NIIF_INFO, NIIF_WARNING or NIIF_ERROR.
    void ShowBalloon(const std::wstring& title, const std::wstring& text, DWORD icon);

private:
    NOTIFYICONDATAW data_{};
    bool added_ = false;
};
