#include "settings/FmSettings.h"

#include "platform/Registry.h"
#include "platform/Text.h"
#include "remote/RemoteClient.h"
#include "settings/AutoStart.h"
#include "settings/ExtensionInstaller.h"
#include "settings/IniFile.h"
#include "settings/ServerCheck.h"

#include <commdlg.h>
#include <shlobj.h>

#include <algorithm>

// Set up and loaded by the window's constructor and finalised once, in FormDestroy or, where that
// did not run, in the destructor.
TServerList ServerList;
TfrmSettings* frmSettings = nullptr;

namespace {

// The part up to and including the last separator: "C:\P\t.exe" gives "C:\P\". Without a separator
// npos + 1 wraps to 0 and the result is empty.
std::wstring Directory(const std::wstring& path) { return path.substr(0, path.find_last_of(L"\\/") + 1); }

} // namespace

TSettingsPlace TSettingsPlace::OfThisProgram()
{
    std::wstring exe(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size()));
        // On a cut-off path the call returns the full buffer size, so a smaller number shows that
        // the path fitted. Otherwise the buffer doubles, from 260 to 520 and on, and the call is
        // repeated.
        if (length < exe.size()) {
            exe.resize(length);
            break;
        }
        exe.resize(exe.size() * 2);
    }
    return {exe, Directory(exe) + kIniFileName, TServerList::kStoreKey};
}

namespace {

// The system's open-file dialog for a private key; empty when cancelled.
std::wstring OpenKeyFileDialog(HWND owner, const std::wstring& current)
{
    std::wstring file = current;
    // The dialog reads the current path from this buffer and writes the choice into it. The added
    // zeros end the current path, and the size leaves room for at least one even when the path is
    // longer than 32767 characters.
    file.resize(std::max<std::size_t>(file.size() + 1, 32768), L'\0');
    OPENFILENAMEW dialog{};
    dialog.lStructSize = sizeof dialog;
    dialog.hwndOwner = owner;
    dialog.lpstrFilter = L"Все файлы (*.*)\0*.*\0";
    dialog.lpstrFile = file.data();
    dialog.nMaxFile = static_cast<DWORD>(file.size());
    dialog.lpstrTitle = L"Закрытый ключ SFTP (формат OpenSSH)";
    dialog.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY | OFN_NOCHANGEDIR | OFN_EXPLORER;
    if (!GetOpenFileNameW(&dialog))
        return L"";
    // Through c_str, so the result ends at the first zero and does not carry the rest of the
    // buffer.
    return file.c_str();
}

} // namespace

TfrmSettings::TfrmSettings(const TSettingsPlace& place) : place_(place)
{
    ChooseKeyFile = [this](const std::wstring& current) { return OpenKeyFileDialog(Handle(), current); };
    FetchFromSite = [](const std::wstring& url) { return HttpGet(url, 1 << 20, kSiteTimeoutMs); };
    BoxCaption = L"Tervanix";
    CreateForm(L"TfrmSettings", L"Настройки серверов",
               WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MAXIMIZEBOX | WS_CLIPCHILDREN, 657, 564);
    font_.SetDpi(Dpi());
    // The order matters: the layout moves controls that must exist by then, and WM_SIZE messages
    // that come earlier are ignored by FormResize.
    CreateControls();
    BindHandlers();
    FormResize();

    // FormCreate
    const TIniFile ini(place_.IniPath);
    eDownloadDir.SetText(ini.ReadString(kSettingsSection, kDownloadDirKey, Directory(place_.ExePath) + L"Tervanix-Download\\"));
    cbAutoStart.SetChecked(StartsWithWindows(place_.ExePath));
    // Loaded after the handlers are bound, as the list view asks them for its cells once it has
    // rows.
    ServerList.Initialize();
    ServerList.LoadList(place_.RegistryKey);
    lvServerList.SetItemCount(ServerList.HostCount());
    // SaveStore fills AppPath, so it is empty until the settings have been saved once.
    if (ServerList.AppPath.empty())
        Show();  // the first run for this user
}

TfrmSettings::~TfrmSettings()
{
    // The check's thread uses this window's members, so it has to end before they go. After
    // FormDestroy neither this call nor the finalising has anything left to do.
    EndServerCheck();
    if (!destroyed_)
        ServerList.Finalize();
}

void TfrmSettings::FormDestroy()
{
    // The check's questions search ServerList and may save it, so the thread ends before the list
    // is finalised.
    EndServerCheck();
    destroyed_ = true;
    const std::wstring downloadDir = eDownloadDir.Text();
    ServerList.Finalize();
    WriteDownloadDir(downloadDir);
}

void TfrmSettings::WriteIniFile() { WriteDownloadDir(eDownloadDir.Text()); }

void TfrmSettings::WriteDownloadDir(const std::wstring& downloadDir)
{
    TIniFile ini(place_.IniPath);
    ini.WriteString(kSettingsSection, kDownloadDirKey, downloadDir);
    ini.UpdateFile();
}

void TfrmSettings::FormHide() { SaveStore(); }

void TfrmSettings::InstallExtension() { InstallExplorerExtension(Handle()); }

void TfrmSettings::RemoveExtension() { RemoveExplorerExtension(Handle()); }

void TfrmSettings::SaveStore()
{
    // The stored path follows the program when it is moved; a filled path also tells the next
    // start that this is not the first run.
    if (ServerList.AppPath != place_.ExePath)
        ServerList.AppPath = place_.ExePath;
    ServerList.SaveList(place_.RegistryKey);
}

PServerRec TfrmSettings::SelectedServer() const { return ServerList.GetHost(lvServerList.FirstSelected()); }

PPartRec TfrmSettings::SelectedRule() const
{
    const PServerRec server = SelectedServer();
    return server != nullptr ? server->GetPartition(lvPartList.FirstSelected()) : nullptr;
}

std::wstring TfrmSettings::ServerCell(int row, int column) const
{
    const PServerRec server = ServerList.GetHost(row);
    if (server == nullptr)
        return L"";
    switch (column) {
    case 0: return std::to_wstring(row + 1);
    case 1: return server->Caption;
    default: return server->IsDefault ? L"+" : L"";
    }
}

std::wstring TfrmSettings::RuleCell(int row, int column) const
{
    // The rules shown are those of the selected server, so a change of selection alters the cells
    // even when the row count stays the same; ShowSelectedServer repaints for that.
    const PServerRec server = SelectedServer();
    const PPartRec part = server != nullptr ? server->GetPartition(row) : nullptr;
    if (part == nullptr)
        return L"";
    switch (column) {
    case 0: return std::to_wstring(row + 1);
    case 1: return part->Caption;
    default: return part->IsException ? L"+" : L"";
    }
}

void TfrmSettings::ClearServerEdits()
{
    cbDefaultServ.SetChecked(false);
    cbProtocol.Select(-1);
    cbNameEncoding.Select(-1);
    cbConnections.Select(-1);
    cbAtomicReplace.SetChecked(false);
    for (TEdit* edit : {&eServerName, &eHost, &eURL, &eRoot, &eUsername, &ePassword, &ePort, &eKeyFile})
        edit->SetText(L"");
}

void TfrmSettings::ClearRuleEdits()
{
    eRuleName.SetText(L"");
    eWorkDir.SetText(L"");
    eExtList.SetText(L"");
    cbIsException.SetChecked(false);
    eExceptFilename.SetText(L"");
}

void TfrmSettings::ShowSelectedServer()
{
    ClearRuleEdits();
    ClearServerEdits();
    const PServerRec server = SelectedServer();
    if (server == nullptr) {
        lvPartList.SetItemCount(0);
    } else {
        eServerName.SetText(server->Caption);
        eHost.SetText(server->Host);
        eURL.SetText(server->SiteURL);
        eRoot.SetText(server->SiteRoot);
        eUsername.SetText(server->Username);
        ePassword.SetText(server->Password);
        cbDefaultServ.SetChecked(server->IsDefault);
        cbProtocol.Select(ProtocolIndex(server->Protocol));
        eKeyFile.SetText(server->KeyFile);
        ePort.SetText(server->Port > 0 ? std::to_wstring(server->Port) : L"");
        cbNameEncoding.Select(NameEncodingIndex(server->NameEncoding));
        cbConnections.Select(server->Connections - 1);
        cbAtomicReplace.SetChecked(server->AtomicReplace);
        lvPartList.SetItemCount(server->PartitionCount());
        lvPartList.ClearSelection();
    }
    lvPartList.Repaint();
}

void TfrmSettings::ShowSelectedRule()
{
    ClearRuleEdits();
    if (const PPartRec part = SelectedRule()) {
        eRuleName.SetText(part->Caption);
        eWorkDir.SetText(part->WorkDir);
        eExtList.SetText(part->ExtList);
        eExceptFilename.SetText(part->ExceptionFilename);
        cbIsException.SetChecked(part->IsException);
    }
}

void TfrmSettings::lvServerListClick() { ShowSelectedServer(); }

void TfrmSettings::lvPartListClick() { ShowSelectedRule(); }

void TfrmSettings::cbDefaultServMouseUp()
{
    const PServerRec server = SelectedServer();
    if (server == nullptr)
        return;
    ServerList.Unselect();
    server->IsDefault = cbDefaultServ.Checked();
    ServerList.CheckDefaultExists();
    lvServerList.Repaint();
}

void TfrmSettings::cbNameEncodingChange()
{
    const int chosen = cbNameEncoding.Selected();
    if (const PServerRec server = SelectedServer(); server != nullptr && chosen >= 0)
        server->NameEncoding = kNameEncodings[chosen].Encoding;
    else
        cbNameEncoding.Select(-1);
}

// Empty is the default port; a number out of range is refused with a word, and the field shows
// the port the server keeps.
void TfrmSettings::ePortChange()
{
    const PServerRec server = SelectedServer();
    if (server == nullptr)
        return;
    const std::wstring text = ePort.Text();
    if (text.empty()) {
        server->Port = 0;
        return;
    }
    // ES_NUMBER stops typed letters but not pasted ones, so the text is tested again. Five digits
    // at most also keep std::stoi within int: the largest is 99999.
    const bool digits = text.find_first_not_of(L"0123456789") == std::wstring::npos && text.size() <= 5;
    const int port = digits ? std::stoi(text) : 0;
    // After "7000" the record holds 7000; one more 0 makes 70000, which is refused, and the field
    // goes back to 7000. "0" is refused as well, since the default is asked for by an empty field.
    if (port >= 1 && port <= 65535) {
        server->Port = port;
        return;
    }
    ePort.SetText(server->Port > 0 ? std::to_wstring(server->Port) : L"");
    ShowMessageBox(Handle(),
                   L"Порт — число от 1 до 65535. Пустое поле — порт по умолчанию (" +
                       std::to_wstring(server->DefaultPort()) + L").",
                   L"Tervanix", MB_OK | MB_ICONWARNING);
}

void TfrmSettings::cbConnectionsChange()
{
    const int chosen = cbConnections.Selected();
    if (const PServerRec server = SelectedServer(); server != nullptr && chosen >= 0)
        server->Connections = chosen + 1;
    else
        cbConnections.Select(-1);
}

void TfrmSettings::cbAtomicReplaceClick()
{
    if (const PServerRec server = SelectedServer())
        server->AtomicReplace = cbAtomicReplace.Checked();
    else
        cbAtomicReplace.SetChecked(false);
}

void TfrmSettings::cbProtocolChange()
{
    const int chosen = cbProtocol.Selected();
    if (const PServerRec server = SelectedServer(); server != nullptr && chosen >= 0)
        server->Protocol = kProtocols[chosen].Protocol;
    else
        cbProtocol.Select(-1);
}

void TfrmSettings::cbAutoStartClick()
{
    const bool wanted = cbAutoStart.Checked();
    try {
        SetStartWithWindows(wanted, place_.ExePath);
    } catch (const ERegistryError& e) {
        // The tick has changed already when the click arrives, so a refused write turns it back
        // and the box does not claim a state the registry refused.
        cbAutoStart.SetChecked(!wanted);
        ShowMessageBox(Handle(), std::wstring(L"Не удалось изменить автозапуск: ") + Utf8ToWide(e.what()), L"Tervanix",
                       MB_OK | MB_ICONERROR);
    }
}

void TfrmSettings::sbBrowseKeyClick()
{
    const PServerRec server = SelectedServer();
    if (server == nullptr || !ChooseKeyFile)
        return;
    const std::wstring chosen = ChooseKeyFile(server->KeyFile);
    if (chosen.empty())
        return;
    server->KeyFile = chosen;
    eKeyFile.SetText(chosen);
}

void TfrmSettings::cbIsExceptionMouseUp()
{
    const PPartRec part = SelectedRule();
    if (part == nullptr)
        return;
    part->IsException = cbIsException.Checked();
    lvPartList.Repaint();
}

void TfrmSettings::sbAddServerClick()
{
    ServerList.NewHost();
    // The count grows before the selection, as the row has to exist to be selected; the new server
    // is taken to be the last. ShowSelectedServer is called outright, so filling the edits does
    // not depend on the selection event.
    lvServerList.SetItemCount(ServerList.HostCount());
    lvServerList.ClearSelection();
    lvServerList.Select(ServerList.HostCount() - 1);
    ShowSelectedServer();
}

void TfrmSettings::sbAddRuleClick()
{
    const PServerRec server = SelectedServer();
    if (server == nullptr)
        return;
    server->NewPartition();
    lvPartList.SetItemCount(server->PartitionCount());
    lvPartList.ClearSelection();
    lvPartList.Select(server->PartitionCount() - 1);
    ShowSelectedRule();
}

void TfrmSettings::sbRemoveServerClick()
{
    const PServerRec server = SelectedServer();
    if (server == nullptr)
        return;
    if (ShowMessageBox(Handle(), L"Удалить выбранный хост?", L"Tervanix", MB_YESNO | MB_ICONQUESTION) != IDYES)
        return;
    if (ServerInUse && ServerInUse(server)) {
        // The running upload still reports into this server's records.
        ShowMessageBox(Handle(), L"На этот сервер идёт загрузка файлов. Удалите его после её окончания.",
                       L"Tervanix", MB_OK | MB_ICONWARNING);
        return;
    }
    if (OnBeforeRemove && !OnBeforeRemove())
        return;
    ServerList.RemoveHost(lvServerList.FirstSelected());
    lvServerList.SetItemCount(ServerList.HostCount());
    lvServerList.ClearSelection();
    ShowSelectedServer();
    lvServerList.Repaint();
}

void TfrmSettings::sbRemoveRuleClick()
{
    const PServerRec server = SelectedServer();
    if (server == nullptr || SelectedRule() == nullptr)
        return;
    if (ShowMessageBox(Handle(), L"Удалить выбранное правило?", L"Tervanix", MB_YESNO | MB_ICONQUESTION) != IDYES)
        return;
    if (ServerInUse && ServerInUse(server)) {
        ShowMessageBox(Handle(), L"На этот сервер идёт загрузка файлов. Удалите правило после её окончания.",
                       L"Tervanix", MB_OK | MB_ICONWARNING);
        return;
    }
    if (OnBeforeRemove && !OnBeforeRemove())
        return;
    server->RemovePartition(lvPartList.FirstSelected());
    lvPartList.SetItemCount(server->PartitionCount());
    lvPartList.ClearSelection();
    ShowSelectedRule();
    lvPartList.Repaint();
}
