// tervanix-send: hands a command and a list of paths to the running program, starting it when
// it is not running, the way the Explorer extension does. For scripts and "Send To" shortcuts.
//   tervanix-send 1 FILE...      upload to the default server
//   tervanix-send -N FILE...     upload to the server at position N (0 for the first)
//   tervanix-send 3              open the settings window
#include "extension/SendFileList.h"
#include "store/TervanixDB.h"

#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

int wmain(int argc, wchar_t** argv)
{
    if (argc < 2) {
        std::fwprintf(stderr, L"usage: tervanix-send COMMAND [PATH...]\n");
        return 2;
    }
    wchar_t* end = nullptr;
    const long command = std::wcstol(argv[1], &end, 10);
    if (end == argv[1] || *end != L'\0' || command > 3 || command < -1000000) {
        std::fwprintf(stderr, L"tervanix-send: bad command\n");
        return 2;
    }
    std::vector<std::wstring> files;
    for (int i = 2; i < argc; ++i) {
        // Full paths, as the extension sends them.
        wchar_t full[32768];
        const DWORD length = GetFullPathNameW(argv[i], 32768, full, nullptr);
        files.emplace_back(length > 0 && length < 32768 ? full : argv[i]);
    }
    TServerList store;
    store.Initialize();
    store.LoadList();
    if (!SendFileList(static_cast<int>(command), files, store.AppPath)) {
        std::fwprintf(stderr, L"tervanix-send: the program is not running and could not be started\n");
        return 1;
    }
    return 0;
}
