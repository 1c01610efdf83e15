// The program end to end, for the benchmark (run under Wine):
//   programbench store PROGRAM_PATH HOST USER PASSWORD SITE_ROOT
//       makes the store one server at HOST whose one partition takes every file into SITE_ROOT
//   programbench send FOLDER
//       hands the folder's files to the running program as the Explorer extension does, and
//       returns when its upload has ended (the upload window has shown and hidden again)
#include "extension/SendFileList.h"
#include "store/TervanixDB.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

int SaveStore(wchar_t** argv)
{
    TServerList store;
    store.Initialize();
    store.AppPath = argv[2];
    store.NewHost();
    TServerRec& server = *store.GetHost(0);
    server.Caption = L"bench";
    server.Host = argv[3];
    server.Username = argv[4];
    server.Password = argv[5];
    server.SiteRoot = argv[6];
    server.IsDefault = true;
    server.NewPartition();
    server.GetPartition(0)->Caption = L"all";
    server.GetPartition(0)->ExtList = L"*";
    store.SaveList();
    return 0;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        // Not more often: each look asks Wine's server, which the program needs too.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool UploadWindowShown()
{
    const HWND window = FindWindowW(L"TfrmShowUpload", nullptr);
    return window != nullptr && IsWindowVisible(window);
}

int Send(const wchar_t* folder)
{
    std::vector<std::wstring> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.is_regular_file())
            files.push_back(std::filesystem::absolute(entry.path()).wstring());
    std::sort(files.begin(), files.end());
    if (!SendFileList(1, files, L"")) {
        std::fputs("programbench: the program did not take the list\n", stderr);
        return 1;
    }
    if (!WaitFor(UploadWindowShown, std::chrono::seconds(30)) ||
        !WaitFor([] { return !UploadWindowShown(); }, std::chrono::seconds(600))) {
        std::fputs("programbench: the upload did not start or did not end\n", stderr);
        return 1;
    }
    return 0;
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    const std::wstring mode = argc > 1 ? argv[1] : L"";
    if (mode == L"store" && argc == 7)
        return SaveStore(argv);
    if (mode == L"send" && argc == 3)
        return Send(argv[2]);
    std::fputs("usage: programbench store PROGRAM HOST USER PASSWORD SITE_ROOT | send FOLDER\n", stderr);
    return 2;
}
