// Shows the settings window with a small store for a few seconds, to look at it (screenshots).
// Not a test: run it under Wine with a display.
#include "settings/FmSettings.h"

#include <windows.h>

int wmain()
{
    TSettingsPlace place{L"C:\\Tervanix\\Tervanix.exe", L"C:\\windows\\temp\\tervanix-preview.ini",
                         L"Software\\TervanixPreview"};
    RegDeleteTreeW(HKEY_CURRENT_USER, place.RegistryKey.c_str());
    TfrmSettings window(place);
    window.sbAddServerClick();
    ServerList.GetHost(0)->Caption = L"Мой сайт";
    ServerList.GetHost(0)->Host = L"ftp.example.org";
    ServerList.GetHost(0)->UseTls = true;
    window.sbAddServerClick();
    ServerList.GetHost(1)->Caption = L"Запасной";
    window.lvServerList.ClearSelection();
    window.lvServerList.Select(0);
    window.sbAddRuleClick();
    ServerList.GetHost(0)->GetPartition(0)->Caption = L"Картинки";
    ServerList.GetHost(0)->GetPartition(0)->ExtList = L"jpg,png,gif";
    window.sbAddRuleClick();
    ServerList.GetHost(0)->GetPartition(1)->Caption = L".htaccess";
    ServerList.GetHost(0)->GetPartition(1)->IsException = true;
    window.lvPartList.ClearSelection();
    window.lvPartList.Select(0);
    window.Show();
    SetForegroundWindow(window.Handle());
    SetTimer(nullptr, 0, 8000, nullptr);
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0 && message.message != WM_TIMER) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    RegDeleteTreeW(HKEY_CURRENT_USER, place.RegistryKey.c_str());
    return 0;
}
