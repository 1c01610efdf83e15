// Seeds the store of a fresh Wine prefix with the local demo server of scripts/run, so that a
// newcomer's first start can upload at once. Leaves an existing store alone.
//   demo_store PROGRAM_PATH
#include "platform/Registry.h"
#include "store/TervanixDB.h"

#include <cstdio>

namespace {

void AddPartition(TServerRec& server, const wchar_t* caption, const wchar_t* workDir, const wchar_t* extensions,
                  const wchar_t* exceptionFile = nullptr)
{
    server.NewPartition();
    TPartRec& part = *server.List.back();
    part.Caption = caption;
    part.WorkDir = workDir;
    part.ExtList = extensions;
    if (exceptionFile != nullptr) {
        part.IsException = true;
        part.ExceptionFilename = exceptionFile;
    }
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc != 2) {
        std::fputs("usage: demo_store PROGRAM_PATH\n", stderr);
        return 2;
    }
    if (TRegKey::Exists(TServerList::kStoreKey))
        return 0;
    TServerList store;
    store.Initialize();
    store.AppPath = argv[1];
    store.NewHost();
    TServerRec& demo = *store.GetHost(0);
    demo.Caption = L"Демо";
    demo.Host = L"127.0.0.10";
    demo.Username = L"demo";
    demo.Password = L"demo";
    demo.SiteRoot = L"";
    demo.SiteURL = L"http://127.0.0.10/";
    demo.IsDefault = true;
    AddPartition(demo, L"Картинки", L"img", L"jpg,jpeg,png,gif,svg");
    AddPartition(demo, L"Настройки сайта", L"", L"", L".htaccess");
    AddPartition(demo, L"Всё остальное", L"files", L"*");
    store.SaveList();
    std::fputs("demo_store: the demo server \"Демо\" is stored\n", stdout);
    return 0;
}
