/*
 * Gives shell extensions their COM lifetime, creates them on request and carries out their
 * registration. Extension objects, factory references and server locks share one module counter,
 * which tells whether the DLL may unload. The factory makes an object through create_ and
 * initializes it before use, both for a client and for registry work. For the latter InfoOf
 * questions the object, RootsFor picks the registry roots, and the prepared steps run in order.
 * SetInstance must have been called by then, since the DLL's path is found through that handle.
 */
#include "extension/decShellBaseExtension.h"
#include "platform/Registry.h"

#include "extension/decRegistration.h"

#include <olectl.h>

#include <memory>
#include <stdexcept>

namespace {

LONG moduleCount = 0;
// While this is null, GetModuleFileNameW would name the host process's executable instead of the
// DLL.
HINSTANCE moduleInstance = nullptr;

std::string Narrow(const std::wstring& text)
{
    std::string out;
    // Exception texts are narrow, so anything outside ASCII becomes a question mark.
    for (wchar_t c : text)
        out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

std::wstring Trimmed(const std::wstring& text)
{
    const auto first = text.find_first_not_of(L" \t\r\n");
    if (first == std::wstring::npos)
        return {};
    const auto last = text.find_last_not_of(L" \t\r\n");
    return text.substr(first, last - first + 1);
}

std::wstring ModulePath()
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(decModule::Instance(), path.data(), static_cast<DWORD>(path.size()));
        if (length == 0)
            throw std::runtime_error("the DLL's own path is unknown");
        // A path that was cut fills the whole buffer, so a length equal to its size means trying
        // again with twice the room: 260, then 520 and so on.
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

// COM reads the server path up to the first blank on some systems: the short form avoids that
// where the volume has short names.
std::wstring ServerPath(const std::wstring& path)
{
    if (path.find(L' ') == std::wstring::npos)
        return path;
    std::wstring shortPath(path.size() + 1, L'\0');
    const DWORD length = GetShortPathNameW(path.c_str(), shortPath.data(), static_cast<DWORD>(shortPath.size()));
    // 0 means the call failed, and a length that doesn't fit means the buffer was too small; the
    // long path serves in both cases.
    if (length == 0 || length >= shortPath.size())
        return path;
    shortPath.resize(length);
    return shortPath;
}

// The DLL's file name without its extension.
std::wstring ModuleBaseName(const std::wstring& path)
{
    // Without a separator find_last_of gives npos, and npos + 1 wraps to 0, so the whole text is
    // the name. C:\Tools\menu.dll ends up as "menu".
    std::wstring name = path.substr(path.find_last_of(L"\\/") + 1);
    const auto dot = name.find_last_of(L'.');
    return dot == std::wstring::npos ? name : name.substr(0, dot);
}

// The approval list can lie under another root than the classes. A prefix that isn't empty ends
// with a backslash, so keys are simply appended.
struct TRegistryRoots {
    HKEY Classes;
    std::wstring ClassesPrefix;
    HKEY Approval;
    std::wstring ApprovalPrefix;
};

TRegistryRoots RootsFor(TdecRegistrationType type, TdecServerMode mode)
{
    // Machine mode overrides the type the object asks for.
    if (mode == TdecServerMode::Machine)
        return {HKEY_LOCAL_MACHINE, L"SOFTWARE\\Classes\\", HKEY_LOCAL_MACHINE, L""};
    // The mode "user" counts only for an object of type rtDefault, while rtPerUser goes to the
    // current user in Normal mode too. The remaining cases use the merged classes root.
    if (type == TdecRegistrationType::rtPerUser ||
        (type == TdecRegistrationType::rtDefault && mode == TdecServerMode::PerUser))
        return {HKEY_CURRENT_USER, L"Software\\Classes\\", HKEY_CURRENT_USER, L"Software\\Classes\\"};
    return {HKEY_CLASSES_ROOT, L"", HKEY_LOCAL_MACHINE, L""};
}

// Writes return false instead of throwing: a COM entry point answers with an HRESULT.
bool WriteString(HKEY root, const std::wstring& path, const wchar_t* name, const std::wstring& value,
                 bool createKey)
{
    // Without createKey a missing key is a failure, not a reason to make one.
    TRegKey key = createKey ? TRegKey::Create(root, path) : TRegKey::OpenWrite(root, path);
    if (!key)
        return false;
    try {
        key.WriteString(name, value);
        return true;
    } catch (const ERegistryError&) {
        return false;
    }
}

bool WriteEntry(HKEY root, const std::wstring& path, const TdecRegistryWrite& entry)
{
    if (entry.KeyOnly)
        return static_cast<bool>(TRegKey::Create(root, path));
    // A null name addresses the key's default value.
    return WriteString(root, path, entry.ValueName.empty() ? nullptr : entry.ValueName.c_str(), entry.Data, true);
}

void RemoveValue(HKEY root, const std::wstring& path, const std::wstring& name)
{
    if (TRegKey key = TRegKey::OpenWrite(root, path)) {
        try {
            key.DeleteValue(name.c_str());
        } catch (const ERegistryError&) {
            // already gone, or not ours to remove: unregistering goes on
        }
    }
}

void RemoveKey(HKEY root, const std::wstring& path) { TRegKey::DeleteTree(root, path); }

TdecRegistrationInfo InfoOf(const TdecShellBaseExtension& object)
{
    const std::wstring module = ModulePath();
    TdecRegistrationInfo info;
    info.ClassId = ClassIdText(object.ClassId());
    info.Description = object.Description();
    info.ServerPath = ServerPath(module);
    info.ThreadingModel = object.ThreadingModel();
    // Built from the long path, so the ProgId doesn't depend on whether the volume has short
    // names.
    info.ProgId = ModuleBaseName(module) + L"." + object.ClassName();
    info.FileTypes = object.FileTypes();
    info.MayChangeDefaultMenu = object.MayChangeDefaultMenu;
    return info;
}

HRESULT Register(const TdecShellBaseExtension& object, TdecServerMode mode)
{
    const TdecRegistrationInfo info = InfoOf(object);
    const TRegistryRoots roots = RootsFor(object.RegistrationType, mode);
    for (const auto& entry : RegistrationWrites(info)) {
        // The first failure ends the registration; entries already written stay.
        if (!WriteEntry(roots.Classes, roots.ClassesPrefix + entry.Key, entry))
            return E_FAIL;
    }
    const std::wstring approvals = roots.ApprovalPrefix + kApprovedKey;
    // Approval is optional: where the list can't be opened for writing the step is skipped and
    // registration still succeeds. Once it is open, a failed write counts.
    if (TRegKey::OpenWrite(roots.Approval, approvals) &&
        !WriteString(roots.Approval, approvals, info.ClassId.c_str(), info.Description, false))
        return E_FAIL;
    const std::wstring classKey = roots.ClassesPrefix + L"CLSID\\" + info.ClassId;
    if (!object.DisableProcessIsolation)
        RemoveValue(roots.Classes, classKey, L"DisableProcessIsolation");
    if (!object.DisableLowILProcessIsolation)
        RemoveValue(roots.Classes, classKey, L"DisableLowILProcessIsolation");
    return S_OK;
}

HRESULT Unregister(const TdecShellBaseExtension& object, TdecServerMode mode)
{
    // The keys are derived afresh from the object and the DLL's current file name, so these must
    // match what was registered for the entries to be found.
    const TdecRegistrationInfo info = InfoOf(object);
    const TRegistryRoots roots = RootsFor(object.RegistrationType, mode);
    RemoveValue(roots.Approval, roots.ApprovalPrefix + kApprovedKey, info.ClassId);
    for (const auto& step : UnregistrationSteps(info)) {
        const std::wstring path = roots.ClassesPrefix + step.Key;
        if (step.ValueName.empty())
            RemoveKey(roots.Classes, path);
        else
            RemoveValue(roots.Classes, path, step.ValueName);
    }
    return S_OK;
}

} // namespace

void decModule::Lock() { InterlockedIncrement(&moduleCount); }
void decModule::Unlock() { InterlockedDecrement(&moduleCount); }
// Exchanging 0 for 0 leaves the counter as it is and reads it atomically.
bool decModule::CanUnload() { return InterlockedCompareExchange(&moduleCount, 0, 0) == 0; }
HINSTANCE decModule::Instance() { return moduleInstance; }
void decModule::SetInstance(HINSTANCE instance) { moduleInstance = instance; }

// No command line means Normal, and "user" and "machine" match in any case. Other text gives
// nothing, so the caller can tell an unknown mode from the default.
std::optional<TdecServerMode> ServerModeOf(const wchar_t* commandLine)
{
    if (commandLine == nullptr || *commandLine == L'\0')
        return TdecServerMode::Normal;
    if (CompareStringOrdinal(commandLine, -1, L"user", -1, TRUE) == CSTR_EQUAL)
        return TdecServerMode::PerUser;
    if (CompareStringOrdinal(commandLine, -1, L"machine", -1, TRUE) == CSTR_EQUAL)
        return TdecServerMode::Machine;
    return std::nullopt;
}

std::wstring ClassIdText(REFCLSID id)
{
    // A GUID in braces takes 38 characters and the terminating zero, which fits in 40.
    wchar_t text[40] = {};
    if (StringFromGUID2(id, text, 40) == 0)
        return {};
    return text;
}

// Held for the object's whole life, so the DLL doesn't count as unloadable while one exists.
TdecShellBaseExtension::TdecShellBaseExtension() { decModule::Lock(); }
TdecShellBaseExtension::~TdecShellBaseExtension() { decModule::Unlock(); }

void TdecShellBaseExtension::Initialize() { RegistrationType = TdecRegistrationType::rtDefault; }

CLSID TdecShellBaseExtension::ClassId() const
{
    // A derived class must override this. RegistrationCheck catches the logic_error and reports
    // the class as not registrable.
    throw std::logic_error(Narrow(ClassName()) + ".GetClassID is not implemented");
}

std::vector<std::wstring> TdecShellBaseExtension::FileTypes() const
{
    std::vector<std::wstring> types;
    GetFileTypes(types);
    std::vector<std::wstring> tidy;
    for (const auto& type : types) {
        // Blank entries are dropped; otherwise a handler key would be built without a file type in
        // front.
        if (auto trimmed = Trimmed(type); !trimmed.empty())
            tidy.push_back(std::move(trimmed));
    }
    return tidy;
}

bool TdecShellBaseExtension::RegistrationCheck() const
{
    try {
        return ClassId() != GUID_NULL;
    } catch (const std::logic_error&) {
        return false;
    }
}

HRESULT TdecShellBaseExtension::GetClassID(CLSID* classId)
{
    return ComTry([&] {
        if (classId == nullptr)
            return E_POINTER;
        *classId = ClassId();
        return S_OK;
    });
}

HRESULT TdecShellBaseExtension::SetSite(IUnknown* site)
{
    site_ = TComPtr<IUnknown>::Share(site);
    return S_OK;
}

HRESULT TdecShellBaseExtension::GetSite(REFIID iid, void** site)
{
    if (site == nullptr)
        return E_POINTER;
    *site = nullptr;
    // IObjectWithSite asks for E_FAIL and a null result when no site is set.
    if (!site_)
        return E_FAIL;
    return site_->QueryInterface(iid, site);
}

ULONG TdecShellBaseExtension::AddRefObject() { return static_cast<ULONG>(InterlockedIncrement(&references_)); }

ULONG TdecShellBaseExtension::ReleaseObject()
{
    // The count is kept in a local because no member may be touched after the delete.
    const LONG left = InterlockedDecrement(&references_);
    if (left == 0)
        delete this;
    return static_cast<ULONG>(left);
}

// Returns a bare pointer and adds no reference. The casts matter: each interface base has its own
// address within the object.
void* TdecShellBaseExtension::FindInterface(REFIID iid)
{
    if (iid == IID_IPersist)
        return static_cast<IPersist*>(this);
    if (iid == IID_IObjectWithSite)
        return static_cast<IObjectWithSite*>(this);
    return nullptr;
}

HRESULT TdecShellExtensionFactory::QueryInterface(REFIID iid, void** object)
{
    if (object == nullptr)
        return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IClassFactory) {
        *object = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

// The factory itself is static; a reference to it holds the DLL.
ULONG TdecShellExtensionFactory::AddRef()
{
    decModule::Lock();
    // The factory is never deleted by its count, so fixed values will do; COM clients may use the
    // result for diagnostics only.
    return 2;
}

ULONG TdecShellExtensionFactory::Release()
{
    decModule::Unlock();
    return 1;
}

HRESULT TdecShellExtensionFactory::CreateInstance(IUnknown* outer, REFIID iid, void** object)
{
    return ComTry([&] {
        if (object == nullptr)
            return E_POINTER;
        *object = nullptr;
        if (outer != nullptr)
            return CLASS_E_NOAGGREGATION;
        // The new object's one reference goes when this call is done with it.
        TdecShellBaseExtension* created = create_();
        const auto owner = TComPtr<IPersist>::Adopt(created);
        // Runs before the interface is handed out, so a client never sees an object that isn't set
        // up.
        created->Initialize();
        // On success the client holds its own reference and the object outlives owner. If the
        // interface isn't supported, the object goes with owner.
        return owner->QueryInterface(iid, object);
    });
}

HRESULT TdecShellExtensionFactory::LockServer(BOOL lock)
{
    if (lock)
        decModule::Lock();
    else
        decModule::Unlock();
    return S_OK;
}

HRESULT TdecShellExtensionFactory::UpdateRegistry(bool registering, TdecServerMode mode)
{
    return ComTry([&] {
        const auto object = TComPtr<IPersist>::Adopt(create_());
        auto& extension = *static_cast<TdecShellBaseExtension*>(object.Get());
        // Set before Initialize, so that an override can tell that the object is made just for
        // registry work.
        extension.RegistrationOnly = true;
        extension.Initialize();
        // Checked before the registry is touched, so no keys are built from a missing or null
        // class ID.
        if (!extension.RegistrationCheck())
            return SELFREG_E_CLASS;
        return registering ? Register(extension, mode) : Unregister(extension, mode);
    });
}
