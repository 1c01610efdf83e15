#pragma once
// An object of a class registered for the user alone, made as Windows' COM makes it: the DLL that
// HKEY_CURRENT_USER\Software\Classes\CLSID\{id}\InprocServer32 names, its class factory, the
// object. Wine's COM looks only at the machine's class keys, so tests of a registration for the
// user take this way. The DLL stays loaded until FreeLibrary(Module).
#include <windows.h>
#include <objbase.h>

#include <string>

struct TUserClassObject {
    HRESULT Result = E_FAIL;
    HMODULE Module = nullptr;
};

inline TUserClassObject CreateUserClassObject(REFCLSID classId, REFIID iid, void** object)
{
    *object = nullptr;
    wchar_t id[40] = {};
    StringFromGUID2(classId, id, 40);
    const std::wstring key = std::wstring(L"Software\\Classes\\CLSID\\") + id + L"\\InprocServer32";
    wchar_t path[MAX_PATH * 2] = {};
    DWORD size = sizeof path;
    TUserClassObject made;
    if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, path, &size) != ERROR_SUCCESS) {
        made.Result = REGDB_E_CLASSNOTREG;
        return made;
    }
    made.Module = LoadLibraryW(path);
    if (made.Module == nullptr)
        return made;
    using TGetClassObject = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
    const auto getClassObject =
        reinterpret_cast<TGetClassObject>(reinterpret_cast<void*>(GetProcAddress(made.Module, "DllGetClassObject")));
    if (getClassObject == nullptr)
        return made;
    IClassFactory* factory = nullptr;
    made.Result = getClassObject(classId, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(made.Result))
        return made;
    made.Result = factory->CreateInstance(nullptr, iid, object);
    factory->Release();
    return made;
}
