#include "extension/SendFileList.h"

#include "platform/Handle.h"
#include "store/TervanixDB.h"

#include <windows.h>
#include <shellapi.h>

#include <cstdint>

namespace {

// A program that starts cold (first start after logging on, a slow disk, a busy machine) may need
// seconds to create its window: wait for it while the started process lives, within a bound.
constexpr DWORD kStartWaitMs = 15000;
constexpr DWORD kStartPollMs = 50;
// How long the program may take to take a list.
constexpr UINT kReplyWaitMs = 5000;

HWND StartAndFind(const std::wstring& appPath)
{
    SHELLEXECUTEINFOW start{};
    start.cbSize = sizeof start;
    start.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
    start.lpFile = appPath.c_str();
    start.nShow = SW_HIDE;
    if (!ShellExecuteExW(&start))
        return nullptr;
    const TKernelHandle process(start.hProcess);
    HWND receiver = nullptr;
    const ULONGLONG deadline = GetTickCount64() + kStartWaitMs;
    for (;;) {
        receiver = FindWindowW(kMainWindowClass, nullptr);
        if (receiver != nullptr || GetTickCount64() >= deadline)
            break;
        if (process) {
            if (WaitForSingleObject(process.Get(), kStartPollMs) == WAIT_OBJECT_0)
                break;  // it ended without a window
        } else {
            Sleep(kStartPollMs);
        }
    }
    return receiver != nullptr ? receiver : FindWindowW(kMainWindowClass, nullptr);
}

} // namespace

bool SendFileList(int command, const std::vector<std::wstring>& files, const std::wstring& appPath)
{
    HWND receiver = FindWindowW(kMainWindowClass, nullptr);
    if (receiver == nullptr && !appPath.empty())
        receiver = StartAndFind(appPath);
    if (receiver == nullptr)
        return false;

    std::string payload;
    COPYDATASTRUCT data{};
    data.dwData = static_cast<ULONG_PTR>(CommandWord(command));
    if (DecodeCommand(command).CarriesList()) {
        payload = BuildFileList(files);
        data.cbData = static_cast<DWORD>(payload.size());
        data.lpData = payload.data();
    }
    // The program answers at once; one that does not within the bound is hung or busy beyond
    // waiting for, and the caller (Explorer's window, for one) is not held any longer.
    DWORD_PTR taken = FALSE;
    if (SendMessageTimeoutW(receiver, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), SMTO_ABORTIFHUNG,
                            kReplyWaitMs, &taken) == 0)
        return false;
    return taken != FALSE;
}
