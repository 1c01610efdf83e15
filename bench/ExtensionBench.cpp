// Not a test: what every context menu of files costs Explorer's thread. The full cycle Explorer
// goes through (create the object through COM, give it the selection, ask for its entries,
// release it) with a store of 20 servers of 10 partitions each, as the median of many cycles,
// and its ratio to the 5 ms that a menu may take. Run under Wine after the DLL is registered
// (regsvr32); the store of the current user is replaced for the run and removed afterwards.
#include "platform/ComPtr.h"
#include "platform/Registry.h"
#include "store/TervanixDB.h"

#include <shlobj.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

const CLSID kExtension = {0x4656ac20, 0xe230, 0x43d0, {0xab, 0x86, 0xaf, 0xe0, 0xcf, 0x41, 0x20, 0xe7}};

void SaveLargeStore(const std::wstring& appPath)
{
    TServerList store;
    store.Initialize();
    store.AppPath = appPath;
    for (int s = 0; s < 20; ++s) {
        store.NewHost();
        TServerRec& server = *store.GetHost(s);
        server.Caption = L"Сайт номер " + std::to_wstring(s + 1);
        server.Host = L"ftp" + std::to_wstring(s) + L".example.org";
        server.Username = L"user";
        server.Password = L"secret password";
        server.IsDefault = s == 0;
        for (int p = 0; p < 10; ++p) {
            server.NewPartition();
            TPartRec& part = *server.GetPartition(p);
            part.Caption = L"Раздел " + std::to_wstring(p);
            part.WorkDir = L"/www/part" + std::to_wstring(p);
            part.ExtList = L"jpg gif png html htm css js";
        }
    }
    store.SaveList();
}

// The shell's data object for one file, as Explorer passes it.
TComPtr<IDataObject> SelectionOf(const std::wstring& path)
{
    PIDLIST_ABSOLUTE id = nullptr;
    if (FAILED(SHParseDisplayName(path.c_str(), nullptr, &id, 0, nullptr)))
        return {};
    TComPtr<IShellFolder> parent;
    PCUITEMID_CHILD child = nullptr;
    TComPtr<IDataObject> data;
    if (SUCCEEDED(SHBindToParent(id, IID_IShellFolder, parent.PutVoid(), &child)))
        parent->GetUIObjectOf(nullptr, 1, &child, IID_IDataObject, nullptr, data.PutVoid());
    CoTaskMemFree(id);
    return data;
}

bool OneMenu(IDataObject* selection)
{
    TComPtr<IShellExtInit> init;
    if (FAILED(CoCreateInstance(kExtension, nullptr, CLSCTX_INPROC_SERVER, IID_IShellExtInit, init.PutVoid())))
        return false;
    if (FAILED(init->Initialize(nullptr, selection, nullptr)))
        return false;
    TComPtr<IContextMenu> menu;
    if (FAILED(init->QueryInterface(IID_IContextMenu, menu.PutVoid())))
        return false;
    HMENU host = CreatePopupMenu();
    const HRESULT result = menu->QueryContextMenu(host, 0, 1, 0x7FFF, CMF_NORMAL);
    menu.Reset();
    init.Reset();
    const int entries = GetMenuItemCount(host);
    DestroyMenu(host);
    return SUCCEEDED(result) && HRESULT_CODE(result) == 24 && entries == 2;
}

// One registry query on an open key: the unit that the store's load is made of (one key per
// server), and under Wine a round trip to its server whose cost depends on the machine.
double RegistryQueryMicroseconds()
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, TServerList::kStoreKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return 0;
    constexpr int kQueries = 500;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kQueries; ++i) {
        wchar_t data[300];
        DWORD size = sizeof data;
        RegQueryValueExW(key, L"AppPath", nullptr, nullptr, reinterpret_cast<BYTE*>(data), &size);
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    RegCloseKey(key);
    return std::chrono::duration<double, std::micro>(elapsed).count() / kQueries;
}

// The part of a cycle that reads the store, as the menu reads it: the median of `cycles` loads.
double MenuLoadMilliseconds(int cycles)
{
    std::vector<double> times;
    for (int i = 0; i < cycles; ++i) {
        const auto start = std::chrono::steady_clock::now();
        TServerList store;
        store.LoadList(TServerList::kStoreKey, TServerList::TLoadScope::Menu);
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc < 2) {
        std::fwprintf(stderr, L"usage: extensionbench FILE-TO-SELECT [CYCLES]\n");
        return 2;
    }
    const int cycles = argc > 2 ? std::max(1, _wtoi(argv[2])) : 300;
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    SaveLargeStore(self);  // an icon that loads, as the program's own would
    int status = 0;
    {
        const auto selection = SelectionOf(argv[1]);
        if (!selection || !OneMenu(selection.Get())) {
            std::fwprintf(stderr, L"extensionbench: no menu (is the DLL registered, does the file exist?)\n");
            status = 1;
        } else {
            std::vector<double> times;
            for (int i = 0; i < cycles; ++i) {
                const auto start = std::chrono::steady_clock::now();
                OneMenu(selection.Get());
                times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            }
            std::sort(times.begin(), times.end());
            const double median = times[times.size() / 2];
            std::printf("context menu cycle, 20 servers x 10 partitions: median %.2f ms over %d cycles "
                        "(p90 %.2f ms); ratio to the 5 ms target %.2f\n",
                        median, cycles, times[times.size() * 9 / 10], median / 5.0);
            std::printf("of it the store's load for the menu: median %.2f ms\n", MenuLoadMilliseconds(cycles));
            std::printf("one registry query here: %.1f us\n", RegistryQueryMicroseconds());
        }
    }
    TRegKey::DeleteTree(TServerList::kStoreKey);
    CoUninitialize();
    return status;
}
