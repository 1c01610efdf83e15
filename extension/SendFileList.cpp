#include "extension/SendFileList.h"

#include "store/TervanixDB.h"

#include <windows.h>
#include <shellapi.h>

#include <cstdint>

bool SendFileList(int command, const std::vector<std::wstring>& files, const std::wstring& appPath)
{
    HWND receiver = FindWindowW(kMainWindowClass, nullptr);
    if (receiver == nullptr && !appPath.empty()) {
        ShellExecuteW(nullptr, nullptr, appPath.c_str(), nullptr, nullptr, SW_HIDE);
        Sleep(200);
        receiver = FindWindowW(kMainWindowClass, nullptr);
    }
    if (receiver == nullptr)
        return false;

    std::string payload;
    COPYDATASTRUCT data{};
    // The code's 32 bits, zero-extended in a 64-bit build; the receiver reads them signed.
    data.dwData = static_cast<ULONG_PTR>(static_cast<std::uint32_t>(command));
    if (command != 3) {
        payload = BuildFileList(files);
        data.cbData = static_cast<DWORD>(payload.size());
        data.lpData = payload.data();
    }
    SendMessageW(receiver, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data));
    return true;
}
