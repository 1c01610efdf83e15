#include "settings/FmSettings.h"

#include "platform/Registry.h"
#include "platform/Text.h"
#include "remote/RemoteClient.h"
#include "settings/AutoStart.h"
#include "settings/CertificateTrust.h"
#include "settings/ServerCheck.h"
#include "settings/ExtensionInstaller.h"
#include "settings/IniFile.h"

#include <commdlg.h>
#include <shlobj.h>

#include <algorithm>

TServerList ServerList;
TfrmSettings* frmSettings = nullptr;

namespace {

constexpr int kMinWidth = 673, kMinHeight = 496;
constexpr int kRowHeight = 24, kEditHeight = 21, kLabelWidth = 112;
constexpr const wchar_t* kServerLabels[] = {L"Имя сервера", L"Ссылка на сайт", L"Корень сайта",
                                            L"Хост",        L"Пользователь",   L"Пароль"};
constexpr const wchar_t* kRuleLabels[] = {L"Имя правила", L"Рабочая дир.", L"Расширения"};

std::wstring Directory(const std::wstring& path) { return path.substr(0, path.find_last_of(L"\\/") + 1); }

} // namespace

TSettingsPlace TSettingsPlace::OfThisProgram()
{
    std::wstring exe(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size()));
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
    CreateControls();
    BindHandlers();
    FormResize();

    // FormCreate
    const TIniFile ini(place_.IniPath);
    eDownloadDir.SetText(ini.ReadString(kSettingsSection, kDownloadDirKey, Directory(place_.ExePath) + L"Tervanix-Download\\"));
    cbAutoStart.SetChecked(StartsWithWindows(place_.ExePath));
    ServerList.Initialize();
    ServerList.LoadList(place_.RegistryKey);
    lvServerList.SetItemCount(ServerList.HostCount());
    if (ServerList.AppPath.empty())
        Show();  // the first run for this user
}

TfrmSettings::~TfrmSettings()
{
    EndServerCheck();
    if (!destroyed_)
        ServerList.Finalize();
}

void TfrmSettings::FormDestroy()
{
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

void TfrmSettings::CreateControls()
{
    const HWND self = Handle();
    const HFONT font = font_.Handle();
    Label12.Create(self, L"Директория скачанных файлов", font);
    SpeedButton2.Create(self, L"Установить расширение", font, true);
    SpeedButton1.Create(self, L"Удалить расширение", font, true);
    eDownloadDir.Create(self, font);
    cbAutoStart.Create(self, L"Запускать вместе с Windows", font);

    Label1.Create(self, L"Список серверов", font);
    sbAddServer.Create(self, L"Добавить сервер", font);
    sbRemoveServer.Create(self, L"Удалить сервер", font);
    lvServerList.Create(self, font, {{L"#", Scale(40)}, {L"Имя", Scale(192)}, {L"По ум.", Scale(60)}});
    cbDefaultServ.Create(self, L"Использовать как сервер по-умолчанию", font);
    TEdit* serverEdits[] = {&eServerName, &eURL, &eRoot, &eHost, &eUsername, &ePassword};
    for (int i = 0; i < 6; ++i) {
        serverLabels_[i].Create(self, kServerLabels[i], font);
        serverEdits[i]->Create(self, font, serverEdits[i] == &ePassword);
        if (serverEdits[i] == &eHost) {  // the port beside the host, next in the Tab order
            lblPort.Create(self, L"Порт", font);
            ePort.Create(self, font);
            // Digits only, at most five: anything else cannot be typed.
            SetWindowLongPtrW(ePort.Handle(), GWL_STYLE, GetWindowLongPtrW(ePort.Handle(), GWL_STYLE) | ES_NUMBER);
            SendMessageW(ePort.Handle(), EM_SETLIMITTEXT, 5, 0);
        }
    }
    lblProtocol.Create(self, L"Протокол", font);
    std::vector<std::wstring> protocols;
    for (const TProtocolRow& row : kProtocols)
        protocols.emplace_back(row.Caption);
    cbProtocol.Create(self, font, protocols);
    lblKeyFile.Create(self, L"Файл ключа SFTP", font);
    eKeyFile.Create(self, font);
    sbBrowseKey.Create(self, L"…", font);
    lblNameEncoding.Create(self, L"Кодировка имён", font);
    std::vector<std::wstring> encodings;
    for (const TNameEncodingRow& row : kNameEncodings)
        encodings.emplace_back(row.Caption);
    cbNameEncoding.Create(self, font, encodings);
    lblConnections.Create(self, L"Одновременных соединений", font);
    std::vector<std::wstring> counts;
    for (int count = 1; count <= TServerRec::kMaxConnections; ++count)
        counts.push_back(std::to_wstring(count));
    cbConnections.Create(self, font, counts);
    cbAtomicReplace.Create(self, L"Заменять файлы целиком", font);
    sbCheckServer.Create(self, L"Проверить сервер", font);

    Label6.Create(self, L"Правила распределения файлов", font);
    sbAddRule.Create(self, L"Добавить правило", font);
    sbRemoveRule.Create(self, L"Удалить правило", font);
    lvPartList.Create(self, font, {{L"#", Scale(40)}, {L"Имя", Scale(192)}, {L"Искл.", Scale(60)}});
    TEdit* ruleEdits[] = {&eRuleName, &eWorkDir, &eExtList};
    for (int i = 0; i < 3; ++i) {
        ruleLabels_[i].Create(self, kRuleLabels[i], font);
        ruleEdits[i]->Create(self, font);
    }
    cbIsException.Create(self, L"Исключение", font);
    eExceptFilename.Create(self, font);
}

void TfrmSettings::BindHandlers()
{
    SpeedButton2.OnClick = [this] { SpeedButton2Click(); };
    SpeedButton1.OnClick = [this] { SpeedButton1Click(); };
    sbAddServer.OnClick = [this] { sbAddServerClick(); };
    sbRemoveServer.OnClick = [this] { sbRemoveServerClick(); };
    sbAddRule.OnClick = [this] { sbAddRuleClick(); };
    sbRemoveRule.OnClick = [this] { sbRemoveRuleClick(); };
    cbDefaultServ.OnMouseUp = [this] { cbDefaultServMouseUp(); };
    cbIsException.OnMouseUp = [this] { cbIsExceptionMouseUp(); };
    cbProtocol.OnChange = [this] { cbProtocolChange(); };
    cbAutoStart.OnClick = [this] { cbAutoStartClick(); };
    sbBrowseKey.OnClick = [this] { sbBrowseKeyClick(); };
    cbNameEncoding.OnChange = [this] { cbNameEncodingChange(); };
    cbConnections.OnChange = [this] { cbConnectionsChange(); };
    cbAtomicReplace.OnClick = [this] { cbAtomicReplaceClick(); };
    sbCheckServer.OnClick = [this] { sbCheckServerClick(); };
    lvServerList.OnGetText = [this](int row, int column) { return ServerCell(row, column); };
    lvPartList.OnGetText = [this](int row, int column) { return RuleCell(row, column); };
    lvServerList.OnSelectionChanged = [this] { lvServerListClick(); };
    lvPartList.OnSelectionChanged = [this] { lvPartListClick(); };

    // Each key release puts the edit's whole text into its field, as typed.
    const auto serverField = [this](TEdit& edit, std::wstring TServerRec::*field, bool repaint) {
        edit.OnKeyUp = [this, &edit, field, repaint] {
            if (const PServerRec server = SelectedServer()) {
                server->*field = edit.Text();
                if (repaint)
                    lvServerList.Repaint();
            }
        };
    };
    serverField(eServerName, &TServerRec::Caption, true);
    serverField(eURL, &TServerRec::SiteURL, false);
    serverField(eRoot, &TServerRec::SiteRoot, false);
    serverField(eHost, &TServerRec::Host, false);
    serverField(eUsername, &TServerRec::Username, false);
    serverField(eKeyFile, &TServerRec::KeyFile, false);
    ePort.OnKeyUp = [this] { ePortChange(); };
    // A typed password replaces one that could not be decrypted; a key that changes nothing
    // (Tab into the field) keeps it.
    ePassword.OnKeyUp = [this] {
        if (const PServerRec server = SelectedServer()) {
            const std::wstring typed = ePassword.Text();
            if (typed != server->Password) {
                server->Password = typed;
                server->UnreadablePassword.clear();
            }
        }
    };

    const auto ruleField = [this](TEdit& edit, std::wstring TPartRec::*field, bool repaint) {
        edit.OnKeyUp = [this, &edit, field, repaint] {
            if (const PPartRec part = SelectedRule()) {
                part->*field = edit.Text();
                if (repaint)
                    lvPartList.Repaint();
            }
        };
    };
    ruleField(eRuleName, &TPartRec::Caption, true);
    ruleField(eWorkDir, &TPartRec::WorkDir, false);
    ruleField(eExtList, &TPartRec::ExtList, false);
    ruleField(eExceptFilename, &TPartRec::ExceptionFilename, false);
}

bool TfrmSettings::HandleMessage(UINT message, WPARAM, LPARAM lParam, LRESULT& result)
{
    switch (message) {
    case WM_SIZE:
        FormResize();
        return false;
    case WM_GETMINMAXINFO: {
        auto* limits = reinterpret_cast<MINMAXINFO*>(lParam);
        limits->ptMinTrackSize = {Scale(kMinWidth), Scale(kMinHeight)};
        result = 0;
        return true;
    }
    default:
        return false;
    }
}

void TfrmSettings::FormResize()
{
    if (eDownloadDir.Handle() == nullptr)
        return;  // sized while being created
    RECT client;
    GetClientRect(Handle(), &client);
    const int width = client.right, height = client.bottom;
    const int margin = Scale(8), labelHeight = Scale(14), editHeight = Scale(kEditHeight);
    const int rowHeight = Scale(kRowHeight), labelWidth = Scale(kLabelWidth);
    // The two extension buttons keep their distance from the right edge.
    const int installLeft = width - Scale(657 - 328);
    SpeedButton2.SetBounds(installLeft, Scale(4), Scale(157), Scale(22));
    SpeedButton1.SetBounds(width - Scale(657 - 489), Scale(4), Scale(160), Scale(22));
    Label12.SetBounds(margin, margin, std::max(0, installLeft - 2 * margin), labelHeight);
    eDownloadDir.SetBounds(margin, Scale(24), width - 2 * margin, editHeight);
    cbAutoStart.SetBounds(margin, Scale(48), width - 2 * margin, editHeight);

    const int top = Scale(74);
    const int half = width / 2;
    // Panel1 takes half the width, Panel2 the rest; the lists grow, the edits stay at the bottom.
    const auto lay = [&](int left, int panelWidth, TLabel& caption, TButton& add, TButton& remove, TListView& list,
                         int bottomRows) {
        caption.SetBounds(left + margin, top, panelWidth - 2 * margin, labelHeight);
        add.SetBounds(left + margin, top + Scale(18), Scale(150), Scale(24));
        remove.SetBounds(left + Scale(164), top + Scale(18), Scale(150), Scale(24));
        const int listTop = top + Scale(48);
        const int bottom = height - margin - bottomRows * rowHeight;
        list.SetBounds(left + margin, listTop, panelWidth - 2 * margin, bottom - listTop - Scale(4));
        // "Имя" takes what the other columns leave.
        list.SetColumnWidth(1, panelWidth - 2 * margin - Scale(121));
        return bottom;
    };
    int y = lay(0, half, Label1, sbAddServer, sbRemoveServer, lvServerList, 12);
    cbDefaultServ.SetBounds(margin, y, half - 2 * margin, editHeight);
    TEdit* serverEdits[] = {&eServerName, &eURL, &eRoot, &eHost, &eUsername, &ePassword};
    for (int i = 0; i < 6; ++i) {
        y += rowHeight;
        serverLabels_[i].SetBounds(margin, y + Scale(3), labelWidth, labelHeight);
        serverEdits[i]->SetBounds(margin + labelWidth, y, half - 2 * margin - labelWidth, editHeight);
        if (serverEdits[i] == &eHost) {
            // The port beside the host, at the row's end.
            const int portWidth = Scale(56), portLabelWidth = Scale(36);
            const int portLeft = half - margin - portWidth;
            eHost.SetBounds(margin + labelWidth, y, portLeft - portLabelWidth - margin - labelWidth - margin, editHeight);
            lblPort.SetBounds(portLeft - portLabelWidth, y + Scale(3), portLabelWidth, labelHeight);
            ePort.SetBounds(portLeft, y, portWidth, editHeight);
        }
    }
    y += rowHeight;
    lblProtocol.SetBounds(margin, y + Scale(3), labelWidth, labelHeight);
    cbProtocol.SetBounds(margin + labelWidth, y, half - 2 * margin - labelWidth, Scale(120));
    y += rowHeight;
    // The SFTP key file under the protocol; "…" at the row's end.
    const int browseWidth = Scale(28);
    lblKeyFile.SetBounds(margin, y + Scale(3), labelWidth, labelHeight);
    eKeyFile.SetBounds(margin + labelWidth, y, half - 3 * margin - labelWidth - browseWidth, editHeight);
    sbBrowseKey.SetBounds(half - margin - browseWidth, y, browseWidth, editHeight);
    y += rowHeight;
    lblNameEncoding.SetBounds(margin, y + Scale(3), labelWidth, labelHeight);
    // The height is the dropped-down list's; the closed box takes the height of an edit.
    cbNameEncoding.SetBounds(margin + labelWidth, y, half - 2 * margin - labelWidth, Scale(120));
    y += rowHeight;
    const int countWidth = Scale(60);
    lblConnections.SetBounds(margin, y + Scale(3), half - 3 * margin - countWidth, labelHeight);
    cbConnections.SetBounds(half - margin - countWidth, y, countWidth, Scale(200));
    y += rowHeight;
    const int checkWidth = Scale(140);
    cbAtomicReplace.SetBounds(margin, y, half - 3 * margin - checkWidth, editHeight);
    sbCheckServer.SetBounds(half - margin - checkWidth, y - Scale(1), checkWidth, editHeight + Scale(2));

    const int right = width - half;
    y = lay(half, right, Label6, sbAddRule, sbRemoveRule, lvPartList, 8) + 4 * rowHeight;
    TEdit* ruleEdits[] = {&eRuleName, &eWorkDir, &eExtList};
    for (int i = 0; i < 3; ++i) {
        ruleLabels_[i].SetBounds(half + margin, y + Scale(3), labelWidth, labelHeight);
        ruleEdits[i]->SetBounds(half + margin + labelWidth, y, right - 2 * margin - labelWidth, editHeight);
        y += rowHeight;
    }
    cbIsException.SetBounds(half + margin, y, labelWidth, editHeight);
    eExceptFilename.SetBounds(half + margin + labelWidth, y, right - 2 * margin - labelWidth, editHeight);
}

void TfrmSettings::DpiChanged()
{
    font_.SetDpi(Dpi());
    ApplyFont(font_.Handle());
    for (TListView* list : {&lvServerList, &lvPartList}) {
        list->SetColumnWidth(0, Scale(40));
        list->SetColumnWidth(2, Scale(60));
    }
    FormResize();
}

void TfrmSettings::FormHide() { SaveStore(); }

void TfrmSettings::InstallExtension() { InstallExplorerExtension(Handle()); }

void TfrmSettings::RemoveExtension() { RemoveExplorerExtension(Handle()); }

void TfrmSettings::SaveStore()
{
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
    const bool digits = text.find_first_not_of(L"0123456789") == std::wstring::npos && text.size() <= 5;
    const int port = digits ? std::stoi(text) : 0;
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

void TfrmSettings::sbCheckServerClick()
{
    const PServerRec selected = SelectedServer();
    if (selected == nullptr || !checkDone_)
        return;
    EndServerCheck();  // the one before has ended: its thread goes
    // The check reads a copy: the window may change the record meanwhile.
    auto server = std::make_shared<TServerRec>(*selected);
    checkClient_ = std::make_unique<TRemoteClient>();
    TRemoteClient& client = *checkClient_;
    // The questions are the user's, asked on this thread; a yes is kept with the record, if it is
    // still there.
    const auto live = [this, selected]() -> PServerRec {
        for (int i = 0; i < ServerList.HostCount(); ++i) {
            if (ServerList.GetHost(i) == selected)
                return selected;
        }
        return nullptr;
    };
    client.OnCertificateProblem = [this, live](const TCertificateProblem& problem) {
        bool yes = false;
        ui_.Run([&] {
            if (const PServerRec record = live(); record != nullptr && !closing_)
                yes = JudgeCertificate(Handle(), *record, problem, [this] { SaveStore(); });
        });
        return yes;
    };
    client.OnHostKey = [this, live, server](const THostKey& key) {
        bool yes = server->TrustsHostKey(Utf8ToWide(key.Fingerprint));
        if (!yes) {
            ui_.Run([&] {
                if (const PServerRec record = live(); record != nullptr && !closing_)
                    yes = JudgeHostKey(Handle(), *record, key, [this] { SaveStore(); });
            });
        }
        return yes;
    };
    TServerCheckCalls calls;
    calls.MakeFolders = [this, server](const std::vector<std::wstring>& missing) {
        std::wstring question = L"На сервере «" + server->Caption + L"» нет папок разделов:\n";
        for (const std::wstring& path : missing)
            question += L"  «" + path + L"»\n";
        question += L"\nСоздать их?";
        bool yes = false;
        ui_.Run([&] {
            yes = !closing_ && ShowMessageBox(Handle(), question, L"Проверка сервера", MB_YESNO | MB_ICONQUESTION) == IDYES;
        });
        return yes;
    };
    calls.Fetch = FetchFromSite;
    sbCheckServer.SetEnabled(false);
    checkDone_ = false;
    checkThread_ = std::thread([this, server, &client, calls] {
        TServerCheckReport report;
        try {
            report = CheckServer(*server, client, calls);
        } catch (const std::exception& error) {
            report.Lines.push_back(L"Проверка прервана: " + ErrorText(error));
            report.Passed = false;
        }
        try {
            ui_.Run([&] { ServerChecked(server->Caption, report.Lines, report.Passed); });
        } catch (const std::exception&) {
            // The window is going: nobody is left to tell.
        }
        checkDone_ = true;
    });
}

void TfrmSettings::ServerChecked(const std::wstring& caption, const std::vector<std::wstring>& lines, bool passed)
{
    sbCheckServer.SetEnabled(true);
    if (closing_)
        return;
    std::wstring text;
    for (const std::wstring& line : lines)
        text += (text.empty() ? L"" : L"\n\n") + line;
    ShowMessageBox(Handle(), text, L"Проверка сервера «" + caption + L"»",
                   MB_OK | (passed ? MB_ICONINFORMATION : MB_ICONWARNING));
}

void TfrmSettings::EndServerCheck()
{
    if (!checkThread_.joinable())
        return;
    if (!checkDone_) {
        closing_ = true;
        checkClient_->Abort();
        // The check may be sending this thread a question or its report: served while it ends.
        while (!checkDone_) {
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_SENDMESSAGE);
            MSG message;
            PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
        }
        closing_ = false;
    }
    checkThread_.join();
    checkClient_.reset();
}
