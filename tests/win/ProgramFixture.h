#pragma once
// The program itself under Wine, as its tests start it: the program's path, waits, what its
// windows show, the fixture that stores the servers and starts the program, the keyboard and the
// mouse, and the extension's registration.
#include "extension/SendFileList.h"
#include "main/FmMain.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "settings/CertificateTrust.h"
#include "tests/support/MessageBoxes.h"
#include "tests/support/UploadFixture.h"
#include "tests/support/UserClass.h"
#include <gtest/gtest.h>
#include <windows.h>
#include <shlobj.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <functional>
#include <string>
#include <vector>

namespace program_fixture {

namespace fs = std::filesystem;

inline std::wstring ProgramPath()
{
    std::string path = std::string("Z:") + TERVANIX_EXE_UNIX;
    std::replace(path.begin(), path.end(), '/', '\\');
    return std::wstring(path.begin(), path.end());
}

inline bool WaitFor(const std::function<bool()>& condition, int milliseconds = 20000)
{
    for (int waited = 0; waited < milliseconds; waited += 50) {
        if (condition())
            return true;
        Sleep(50);
    }
    return condition();
}

// Waits for a process to end while serving this thread's messages.
inline DWORD WaitForExit(HANDLE process, DWORD milliseconds)
{
    const auto deadline = GetTickCount64() + milliseconds;
    for (;;) {
        const auto now = GetTickCount64();
        const DWORD left = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
        const DWORD result = MsgWaitForMultipleObjects(1, &process, FALSE, left, QS_ALLINPUT);
        if (result != WAIT_OBJECT_0 + 1)
            return result;
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&message);
    }
}

inline bool Shown(const wchar_t* windowClass)
{
    HWND window = FindWindowW(windowClass, nullptr);
    return window != nullptr && IsWindowVisible(window);
}

inline std::vector<std::wstring> ChildTexts(HWND window)
{
    std::vector<std::wstring> texts;
    EnumChildWindows(window, [](HWND child, LPARAM out) CALLBACK -> BOOL {
        wchar_t text[256] = {};
        GetWindowTextW(child, text, 256);
        reinterpret_cast<std::vector<std::wstring>*>(out)->push_back(text);
        return TRUE;
    }, reinterpret_cast<LPARAM>(&texts));
    return texts;
}

inline bool ShowsText(const wchar_t* windowClass, const std::wstring& text)
{
    const auto texts = ChildTexts(FindWindowW(windowClass, nullptr));
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// Everything the upload window's labels show while the test runs. The uploads it watches go to
// the slow server, which answers every stored file 0.4 s late: each file's text stays that long.
class TLabelWatcher {
public:
    TLabelWatcher()
    {
        thread_ = std::thread([this] {
            while (!stop_) {
                if (HWND window = FindWindowW(L"TfrmShowUpload", nullptr)) {
                    EnumChildWindows(window, Record, reinterpret_cast<LPARAM>(this));
                }
                Sleep(20);
            }
        });
    }
    ~TLabelWatcher()
    {
        stop_ = true;
        thread_.join();
    }
    std::set<std::wstring> Seen()
    {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    static BOOL CALLBACK Record(HWND child, LPARAM self)
    {
        wchar_t text[256] = {};
        GetWindowTextW(child, text, 256);
        auto* watcher = reinterpret_cast<TLabelWatcher*>(self);
        std::lock_guard lock(watcher->mutex_);
        watcher->seen_.insert(text);
        return TRUE;
    }
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::set<std::wstring> seen_;
    std::thread thread_;
};

struct ProgramTest : ::testing::Test {
    PROCESS_INFORMATION Process{};

    void TearDown() override
    {
        if (Process.hProcess != nullptr) {
            if (WaitForSingleObject(Process.hProcess, 0) == WAIT_TIMEOUT)
                TerminateProcess(Process.hProcess, 1);
            CloseHandle(Process.hProcess);
            CloseHandle(Process.hThread);
        }
        TRegKey::DeleteTree(TServerList::kStoreKey);
    }

    // Stores the site's servers as the program's own and starts the program.
    void StartWith(TServerList& store)
    {
        store.AppPath = ProgramPath();
        store.SaveList();
        Start();
    }

    void Start()
    {
        std::wstring commandLine = L"\"" + ProgramPath() + L"\"";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        ASSERT_TRUE(CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                   &startup, &Process));
        ASSERT_TRUE(WaitFor([] { return FindWindowW(kMainWindowClass, nullptr) != nullptr; }));
    }
};

inline std::wstring ProgramLog()
{
    HWND log = FindWindowExW(FindWindowW(kMainWindowClass, nullptr), nullptr, L"RICHEDIT50W", nullptr);
    std::wstring text(1 << 16, L'\0');
    text.resize(static_cast<size_t>(SendMessageW(log, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()))));
    return text;
}

// Real input, as a user gives it: the desktop turns it into the messages the program gets.
inline void MouseClick(int x, int y, DWORD down, DWORD up)
{
    const int width = GetSystemMetrics(SM_CXSCREEN), height = GetSystemMetrics(SM_CYSCREEN);
    INPUT input[3] = {};
    for (auto& one : input) {
        one.type = INPUT_MOUSE;
        one.mi.dx = x * 65535 / (width - 1);
        one.mi.dy = y * 65535 / (height - 1);
    }
    input[0].mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
    input[1].mi.dwFlags = down | MOUSEEVENTF_ABSOLUTE;
    input[2].mi.dwFlags = up | MOUSEEVENTF_ABSOLUTE;
    SendInput(3, input, sizeof(INPUT));
}

inline void PressKey(WORD key)
{
    INPUT input[2] = {};
    input[0].type = input[1].type = INPUT_KEYBOARD;
    input[0].ki.wVk = input[1].ki.wVk = key;
    input[1].ki.dwFlags = KEYEVENTF_KEYUP;
    SendInput(2, input, sizeof(INPUT));
}

// The popup menu that a process shows, if any.
inline HWND PopupMenuOf(DWORD processId)
{
    struct TSearch {
        DWORD Process;
        HWND Found;
    } search{processId, nullptr};
    EnumWindows([](HWND window, LPARAM data) CALLBACK -> BOOL {
        auto& s = *reinterpret_cast<TSearch*>(data);
        wchar_t name[16] = {};
        GetClassNameW(window, name, 16);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        if (owner == s.Process && std::wstring(name) == L"#32768" && IsWindowVisible(window)) {
            s.Found = window;
            return FALSE;
        }
        return TRUE;
    }, reinterpret_cast<LPARAM>(&search));
    return search.Found;
}

inline HWND ChildWithText(HWND parent, const std::wstring& text)
{
    struct TSearch {
        std::wstring Text;
        HWND Found;
    } search{text, nullptr};
    EnumChildWindows(parent, [](HWND child, LPARAM data) CALLBACK -> BOOL {
        auto& s = *reinterpret_cast<TSearch*>(data);
        wchar_t buffer[256] = {};
        GetWindowTextW(child, buffer, 256);
        if (s.Text == buffer) {
            s.Found = child;
            return FALSE;
        }
        return TRUE;
    }, reinterpret_cast<LPARAM>(&search));
    return search.Found;
}

inline std::vector<std::wstring> StoredCaptions()
{
    TServerList stored;
    stored.Initialize();
    stored.LoadList();
    std::vector<std::wstring> captions;
    for (int i = 0; i < stored.HostCount(); ++i)
        captions.push_back(stored.GetHost(i)->Caption);
    return captions;
}

// --- The extension installer ----------------------------------------------------------------------

inline const std::wstring kExtensionClassKey = L"CLSID\\{4656AC20-E230-43D0-AB86-AFE0CF4120E7}";

// The DLL that the user's own registration names (lower-cased), empty when there is none.
inline std::wstring RegisteredExtension()
{
    wchar_t path[1024] = {};
    DWORD size = sizeof path;
    if (RegGetValueW(HKEY_CURRENT_USER, (L"Software\\Classes\\" + kExtensionClassKey + L"\\InprocServer32").c_str(),
                     nullptr, RRF_RT_REG_SZ, nullptr, path, &size) != ERROR_SUCCESS)
        return {};
    std::wstring lower = path;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](wchar_t c) { return static_cast<wchar_t>(towlower(c)); });
    return lower;
}

inline bool MachineRegistrationExists()
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, (L"SOFTWARE\\Classes\\" + kExtensionClassKey).c_str(), 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

inline void ForgetExtensionRegistration()
{
    for (const HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
        const std::wstring classes = root == HKEY_CURRENT_USER ? L"Software\\Classes\\" : L"SOFTWARE\\Classes\\";
        for (const auto* key : {L"CLSID\\{4656AC20-E230-43D0-AB86-AFE0CF4120E7}", L"Tervanix.Extension.RU.64.TFTPContextMenu",
                                L"Tervanix.Extension.RU.32.TFTPContextMenu",
                                L"*\\ShellEx\\ContextMenuHandlers\\{4656AC20-E230-43D0-AB86-AFE0CF4120E7}"})
            RegDeleteTreeW(root, (classes + key).c_str());
    }
}

// What an earlier version left: the class registered for the whole machine, its DLL in a folder
// of some user.
inline void PlantMachineRegistration()
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (L"SOFTWARE\\Classes\\" + kExtensionClassKey + L"\\InprocServer32").c_str(),
                              0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const std::wstring old = L"C:\\users\\Public\\Tervanix\\Tervanix.Extension.RU.64.dll";
    RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(old.c_str()),
                   static_cast<DWORD>((old.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
}

} // namespace program_fixture
