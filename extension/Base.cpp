/*
 * Builds the Explorer context menu from the stored server list and turns a chosen entry into a
 * command number for SendFileList. BuildMenu fills store_, and ExecuteItem later takes the
 * program's path from that same object, so the menu must be built first. The exported functions at
 * the end pass class requests and registration to one static factory.
 */
#include "extension/Base.h"

#include "extension/SendFileList.h"

#include <olectl.h>

void TFTPContextMenu::Initialize()
{
    TdecShellContextMenuExtension::Initialize();
    // Double-clicking a file must never involve the extension.
    MayChangeDefaultMenu = false;
}

void TFTPContextMenu::BuildMenu(const std::vector<std::wstring>& names, TdecMenu& menu)
{
    (void)names;  // every usable selection gets the same menu
    // The list is emptied and read again for each menu, so changes saved since the last one show
    // up.
    store_.Clear();
    store_.LoadList(TServerList::kStoreKey, TServerList::TLoadScope::Menu);
    const std::wstring icon = store_.AppPath + L",0";

    TdecMenuItem& upload = menu.Add(kIdUploadDefault, L"Загрузить выбранные файлы", L"Upload File");
    upload.Verb = L"upload default";
    upload.IconFileName = icon;

    TdecMenuItem& uploadAs = menu.Add(kIdUploadAs, L"Загрузить как", L"Upload File As");
    uploadAs.Verb = L"upload as";
    uploadAs.IconFileName = icon;

    TdecMenu& servers = uploadAs.SubMenu();
    servers.Add(kIdEditList, L"Редактировать список", L"Edit Server List").Checked = false;
    // With no servers the submenu ends at the edit entry, without a dangling separator.
    if (store_.HostCount() == 0)
        return;
    servers.AddSeparator().ID = kIdSeparator;
    for (int i = 0; i < store_.HostCount(); ++i) {
        const TServerRec& server = *store_.GetHost(i);
        servers.Add(kIdServer, server.Caption, L"Upload to " + server.Caption).Default = server.IsDefault;
    }
}

std::int32_t CommandOf(const TdecMenuItem& item)
{
    switch (item.ID) {
    case kIdUploadDefault: return kUploadToDefaultCommand;
    case kIdUploadAs: return kUploadAsCommand;
    case kIdEditList: return kEditListCommand;
    // Server entries share one ID, so only their position tells them apart. kFirstServerIndex must
    // match what BuildMenu puts ahead of them, the edit entry and the separator; an entry added
    // there shifts every server.
    default: return UploadToServerCommand(item.Index() - kFirstServerIndex);
    }
}

bool TFTPContextMenu::ExecuteItem(const std::vector<std::wstring>& names, TdecMenuItem& item)
{
    SendFileList(CommandOf(item), names, store_.AppPath);
    return true;
}

namespace {

TdecShellBaseExtension* CreateFTPContextMenu() { return new TFTPContextMenu; }

// Built while the DLL loads, before the body of DllMain runs, so its constructor cannot count on
// SetInstance.
TdecShellExtensionFactory factory(CLSID_TFTPContextMenu, CreateFTPContextMenu);

} // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) {
        decModule::SetInstance(instance);
        DisableThreadLibraryCalls(instance);
    }
    return TRUE;
}

STDAPI DllGetClassObject(REFCLSID classId, REFIID iid, void** object)
{
    if (object == nullptr)
        return E_POINTER;
    *object = nullptr;
    if (classId != factory.ClassId())
        return CLASS_E_CLASSNOTAVAILABLE;
    return factory.QueryInterface(iid, object);
}

STDAPI DllCanUnloadNow() { return decModule::CanUnload() ? S_OK : S_FALSE; }

STDAPI DllRegisterServer() { return factory.UpdateRegistry(true); }

STDAPI DllUnregisterServer() { return factory.UpdateRegistry(false); }

// "regsvr32 /n /i:user" registers for the calling user alone, "/u /n /i:user" removes that;
// "machine" stands for the machine's own keys (see TdecServerMode).
STDAPI DllInstall(BOOL install, PCWSTR commandLine)
{
    const std::optional<TdecServerMode> mode = ServerModeOf(commandLine);
    // An unrecognised mode is refused before the registry is touched.
    if (!mode)
        return E_INVALIDARG;
    return factory.UpdateRegistry(install != FALSE, *mode);
}
