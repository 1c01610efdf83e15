/*
 * Keeps one notification-area icon described by a single stored structure, so that it can be added
 * again unchanged and is removed on destruction. Create must come first: it fills in what the
 * others use.
 */
#include "gui/TrayIcon.h"

TTrayIcon::~TTrayIcon()
{
    if (added_)
        Shell_NotifyIconW(NIM_DELETE, &data_);
}

void TTrayIcon::Create(HWND owner, UINT callbackMessage, HICON icon, const std::wstring& tip)
{
    data_.cbSize = sizeof data_;
    data_.hWnd = owner;
    data_.uID = 1;
    data_.uFlags = NIF_ICON | NIF_MESSAGE | NIF_TIP;
    data_.uCallbackMessage = callbackMessage;
    data_.hIcon = icon;
    lstrcpynW(data_.szTip, tip.c_str(), ARRAYSIZE(data_.szTip));
    Restore();
}

void TTrayIcon::Restore()
{
    // A failed repeat leaves added_ true, so the destructor still tries the removal.
    added_ = Shell_NotifyIconW(NIM_ADD, &data_) != FALSE || added_;
}

void TTrayIcon::ShowBalloon(const std::wstring& title, const std::wstring& text, DWORD icon)
{
    // A copy, so the balloon's flags and text stay out of the data that Restore adds again.
    NOTIFYICONDATAW balloon = data_;
    balloon.uFlags = NIF_INFO;
    balloon.dwInfoFlags = icon;
    lstrcpynW(balloon.szInfoTitle, title.c_str(), ARRAYSIZE(balloon.szInfoTitle));
    lstrcpynW(balloon.szInfo, text.c_str(), ARRAYSIZE(balloon.szInfo));
    Shell_NotifyIconW(NIM_MODIFY, &balloon);
}
