#pragma once
// The base of the shell-extension layer's COM objects: the DLL's count of live objects and locks,
// the guard that keeps every exception inside the DLL, IPersist and IObjectWithSite, the one
// class factory, and the registration.
#include "platform/ComPtr.h"

#include <windows.h>
#include <ocidl.h>

#include <new>
#include <optional>
#include <string>
#include <vector>

namespace decModule {
// Objects, the factory's references and LockServer(TRUE) each hold the DLL; changed only by
// interlocked calls, since hosts call from several threads.
void Lock();
void Unlock();
bool CanUnload();
HINSTANCE Instance();
void SetInstance(HINSTANCE instance);
}

// Runs a COM method's body: an exception never unwinds into the host (on x86 it could not pass
// through the host's frames anyway); it becomes a failure result.
template <class TBody>
HRESULT ComTry(TBody&& body) noexcept
{
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

enum class TdecRegistrationType { rtDefault, rtGlobal, rtPerUser };

// How the COM server registers: as DllRegisterServer does (the class's own scope, rtDefault meaning
// the machine), for the calling user alone (below HKEY_CURRENT_USER\Software\Classes, no rights
// needed), or, to clear what an earlier version left, below HKEY_LOCAL_MACHINE\SOFTWARE\Classes
// exactly (never the user's own keys that HKEY_CLASSES_ROOT also shows).
enum class TdecServerMode { Normal, PerUser, Machine };
// DllInstall's command line: "user", "machine", or none for Normal; nothing for anything else.
std::optional<TdecServerMode> ServerModeOf(const wchar_t* commandLine);

class TdecShellBaseExtension : public IPersist, public IObjectWithSite {
public:
    TdecShellBaseExtension();
    virtual ~TdecShellBaseExtension();
    TdecShellBaseExtension(const TdecShellBaseExtension&) = delete;
    TdecShellBaseExtension& operator=(const TdecShellBaseExtension&) = delete;

    // Runs once after construction, before the host sees the object.
    virtual void Initialize();

    // What the class is. A class that registers must name its identifier.
    virtual CLSID ClassId() const;
    virtual std::wstring ClassName() const { return L"TdecShellBaseExtension"; }
    virtual std::wstring Description() const { return ClassName(); }
    virtual std::wstring ThreadingModel() const { return L"Apartment"; }
    virtual void GetFileTypes(std::vector<std::wstring>& types) const { (void)types; }
    // The file types trimmed, empty ones dropped.
    std::vector<std::wstring> FileTypes() const;
    // Whether the class can be registered at all.
    virtual bool RegistrationCheck() const;

    // Forgets what the host gave.
    virtual void Reset() {}

    bool MayChangeDefaultMenu = false;
    TdecRegistrationType RegistrationType = TdecRegistrationType::rtDefault;
    bool RegistrationOnly = false;
    bool DisableProcessIsolation = false;
    bool DisableLowILProcessIsolation = false;

    // IPersist
    HRESULT STDMETHODCALLTYPE GetClassID(CLSID* classId) override;
    // IObjectWithSite
    HRESULT STDMETHODCALLTYPE SetSite(IUnknown* site) override;
    HRESULT STDMETHODCALLTYPE GetSite(REFIID iid, void** site) override;

protected:
    // The IUnknown of the final class is written with these.
    ULONG AddRefObject();
    ULONG ReleaseObject();
    // This object's interface for `iid`, or nullptr; a class adds its own and asks its base.
    virtual void* FindInterface(REFIID iid);

private:
    LONG references_ = 1;
    TComPtr<IUnknown> site_;
};

// The class factory: makes the objects of one class for the host, and writes and removes that
// class's registration. A single static instance lives as long as the DLL.
class TdecShellExtensionFactory final : public IClassFactory {
public:
    using TCreate = TdecShellBaseExtension* (*)();
    TdecShellExtensionFactory(REFCLSID classId, TCreate create) : classId_(classId), create_(create) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** object) override;
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override;

    const CLSID& ClassId() const { return classId_; }
    // Writes (register) or removes the class's registration; E_FAIL when a write fails, and what
    // was written before stays.
    HRESULT UpdateRegistry(bool registering, TdecServerMode mode = TdecServerMode::Normal);

private:
    CLSID classId_;
    TCreate create_;
};

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case.
std::wstring ClassIdText(REFCLSID id);
