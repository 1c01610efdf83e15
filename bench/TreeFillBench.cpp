// Not a test: how long the main window takes to fill and show a tree of 20,000 nodes, as a
// refresh of a large site makes it (one update bracket, then one layout and paint). Run under
// Wine: prints the milliseconds. With "--show SECONDS" the window stays up to be looked at.
#include "main/FmMain.h"

#include <commctrl.h>

#include <chrono>
#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv)
{
    INITCOMMONCONTROLSEX classes{sizeof classes, ICC_WIN95_CLASSES | ICC_LISTVIEW_CLASSES};
    InitCommonControlsEx(&classes);
    TfrmTervanixMain window(L"https://tervanix.example/");
    window.Show();
    UpdateWindow(window.Handle());

    constexpr int kPartitions = 10, kFolders = 20, kFiles = 99;
    const auto start = std::chrono::steady_clock::now();
    window.Tree.BeginUpdate();
    const TNodeId server = window.Tree.AddNode(0, L"Большой сайт", vtRoot);
    int nodes = 1;
    for (int p = 0; p < kPartitions; ++p) {
        const TNodeId part = window.Tree.AddNode(server, L"Раздел " + std::to_wstring(p) + L" (/www/part" +
                                                             std::to_wstring(p) + L")", vtPart);
        ++nodes;
        for (int f = 0; f < kFolders; ++f) {
            const TNodeId folder = window.Tree.AddNode(part, L"папка " + std::to_wstring(f), vtFolder);
            ++nodes;
            for (int i = 0; i < kFiles; ++i, ++nodes)
                window.Tree.AddNode(folder, L"снимок-" + std::to_wstring(i) + (i % 3 ? L".jpg" : L".html"), vtFile);
            if (p == 0)
                window.Tree.Expand(folder, true);
        }
        if (p == 0)
            window.Tree.Expand(part, true);
    }
    window.Tree.Expand(server, true);
    window.Tree.EndUpdate();
    UpdateWindow(window.vstFileList.Handle());
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::printf("tree-fill: %d nodes, %zu rows shown, filled and painted in %lld ms\n", nodes,
                window.Tree.Rows().size(), static_cast<long long>(took.count()));

    if (argc == 3 && std::wcscmp(argv[1], L"--show") == 0) {
        SetTimer(nullptr, 0, static_cast<UINT>(_wtoi(argv[2]) * 1000), nullptr);
        MSG message;
        while (GetMessageW(&message, nullptr, 0, 0) > 0 && message.message != WM_TIMER)
            DispatchMessageW(&message);
    }
    return 0;
}
