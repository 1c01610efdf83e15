#include "main/FmMain.h"

#include "gui/MessagePump.h"
#include "main/FileActions.h"
#include "main/LogLine.h"
#include "platform/Text.h"
#include "settings/CertificateTrust.h"
#include "settings/FmSettings.h"
#include "store/TervanixDB.h"
#include "upload/FmShowUpload.h"
#include "upload/UploadWorker.h"

#include <richedit.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <filesystem>
#include <fstream>

TfrmTervanixMain* frmTervanixMain = nullptr;

namespace {

constexpr UINT kTrayMessage = WM_APP + 10;
constexpr int kLogHeight = 145;

// The tree's shortcuts, as its popup menu shows them.
std::vector<ACCEL> TreeShortcuts()
{
    return {{FVIRTKEY | FCONTROL, 'C', kMiCopyLinks},
            {FVIRTKEY | FCONTROL, 'D', kMiDownload},
            {FVIRTKEY, VK_DELETE, kMiRemove}};
}

void ShowBusyWarning()
{
    ShowMessageBox(nullptr, L"Дождитесь полной загрузки предыдущих файлов, прежде чем загружать новые.",
                   L"Tervanix Shell", MB_OK | MB_ICONWARNING);
}

} // namespace

TfrmTervanixMain::TfrmTervanixMain(const std::wstring& publisherUrl)
    : publisherUrl_(publisherUrl), accelerators_(TreeShortcuts())
{
    LoadLibraryW(L"Msftedit.dll");
    CreateForm(L"TfrmTervanixMain", L"Tervanix Shell \u2014 загрузка файлов на FTP", WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN,
               724, 537);
    font_.SetDpi(Dpi());
    CreateMenus();

    vstFileList.Create(Handle(), font_.Handle(), {{L"", Scale(600)}});
    SetWindowLongPtrW(vstFileList.Handle(), GWL_STYLE,
                      GetWindowLongPtrW(vstFileList.Handle(), GWL_STYLE) | LVS_NOCOLUMNHEADER | LVS_SHAREIMAGELISTS);
    SHFILEINFOW info{};
    const auto systemImages = reinterpret_cast<HIMAGELIST>(
        SHGetFileInfoW(L"folder", FILE_ATTRIBUTE_DIRECTORY, &info, sizeof info,
                       SHGFI_USEFILEATTRIBUTES | SHGFI_SYSICONINDEX | SHGFI_SMALLICON));
    vstFileList.SetSmallImages(systemImages);  // the shell's own list: shared, never destroyed here
    vstFileList.OnGetText = [this](int row, int) { return RowText(row); };
    vstFileList.OnGetImage = [this](int row) { return RowImage(row); };
    // The list may ask for rows the tree no longer has while a refresh lets messages through.
    vstFileList.OnGetIndent = [this](int row) {
        const auto* node = NodeAtRow(row);
        return node != nullptr ? node->Level : 0;
    };
    vstFileList.OnSelectionChanged = [this] { TakeSelection(); };
    vstFileList.OnDoubleClick = [this](int row) {
        if (const auto* node = NodeAtRow(row))
            Tree.Toggle(node->Id);
    };
    vstFileList.OnKeyDown = [this](WORD key) { return TreeKey(key); };
    vstFileList.OnClick = [this](int row, POINT at) { TreeClick(row, at); };
    Tree.OnChanged = [this] { ShowTreeRows(); };
    reLog = CreateWindowExW(WS_EX_CLIENTEDGE, MSFTEDIT_CLASS, L"",
                            WS_CHILD | WS_VISIBLE | WS_VSCROLL | ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL, 0, 0, 10,
                            10, Handle(), nullptr, Instance(), nullptr);
    SendMessageW(reLog, WM_SETFONT, reinterpret_cast<WPARAM>(font_.Handle()), TRUE);
    Layout();

    // The tray icon, with its balloon for the first hiding.
    tray_.cbSize = sizeof tray_;
    tray_.hWnd = Handle();
    tray_.uID = 1;
    tray_.uFlags = NIF_ICON | NIF_MESSAGE | NIF_TIP;
    tray_.uCallbackMessage = kTrayMessage;
    tray_.hIcon = LoadIconW(Instance(), MAKEINTRESOURCEW(1));
    if (tray_.hIcon == nullptr)
        tray_.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
    lstrcpynW(tray_.szTip, L"Tervanix Shell", ARRAYSIZE(tray_.szTip));
    Shell_NotifyIconW(NIM_ADD, &tray_);
    taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");
    SetAccelerators(Handle(), vstFileList.Handle(), accelerators_.Handle());
}

TfrmTervanixMain::~TfrmTervanixMain()
{
    SetAccelerators(nullptr, nullptr, nullptr);
    Shell_NotifyIconW(NIM_DELETE, &tray_);
}

void TfrmTervanixMain::CreateMenus()
{
    const std::wstring n1 = L"Другие программы: " + publisherUrl_;
    TMenu mainMenu = TMenu::Bar({{kMiSettings, L"Настройки"}, {kMiRefreshList, L"Обновить список файлов"},
                                 {kN1, n1.c_str()}});
    SetMenu(Handle(), mainMenu.Release());
    popupList_ = TMenu::Popup({{kMiCopyLinks, L"Скопировать ссылки\tCtrl+C"}, {kMiDownload, L"Скачать файлы\tCtrl+D"},
                               {0, nullptr}, {kMiRemove, L"Удалить файлы\tDel"}});
    popupTray_ = TMenu::Popup({{kMiRestore, L"Развернуть"}, {0, nullptr}, {kMiExit, L"Выход"}});
}

void TfrmTervanixMain::Layout()
{
    RECT client;
    GetClientRect(Handle(), &client);
    const int width = client.right, height = client.bottom;
    const int margin = Scale(8), logHeight = Scale(kLogHeight);
    vstFileList.SetBounds(margin, margin, width - 2 * margin, height - margin - logHeight - margin);
    vstFileList.SetColumnWidth(0, width - 2 * margin - GetSystemMetrics(SM_CXVSCROLL) - Scale(4));
    MoveWindow(reLog, 0, height - logHeight, width, logHeight, TRUE);
}

void TfrmTervanixMain::DpiChanged()
{
    font_.SetDpi(Dpi());
    ApplyFont(font_.Handle());
    Layout();
}

void TfrmTervanixMain::WriteLog(const std::wstring& text)
{
    SYSTEMTIME now;
    GetLocalTime(&now);
    wchar_t separator[8] = L":";
    if (GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_STIME, separator, 8) == 0)
        lstrcpyW(separator, L":");
    std::wstring line = FormatLogLine(now.wHour, now.wMinute, now.wSecond, text, separator);
    if (GetWindowTextLengthW(reLog) > 0)
        line.insert(0, L"\r\n");
    const auto end = static_cast<WPARAM>(-1);
    SendMessageW(reLog, EM_SETSEL, end, static_cast<LPARAM>(-1));
    SendMessageW(reLog, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(line.c_str()));
    SendMessageW(reLog, WM_VSCROLL, SB_BOTTOM, 0);
    // The long operations run on this thread: let the windows breathe after every line.
    PumpPending();
}

void TfrmTervanixMain::RestoreFromTray()
{
    ShowWindow(Handle(), SW_RESTORE);
    SetForegroundWindow(Handle());
}

// ---- The tree ---------------------------------------------------------------------------------

const TRemoteTree::TNode* TfrmTervanixMain::NodeAtRow(int row) const
{
    const auto& rows = Tree.Rows();
    return row >= 0 && static_cast<size_t>(row) < rows.size() ? rows[static_cast<size_t>(row)] : nullptr;
}

std::wstring TfrmTervanixMain::RowText(int row) const
{
    const auto& rows = Tree.Rows();
    if (row < 0 || static_cast<size_t>(row) >= rows.size())
        return L"";
    const TRemoteTree::TNode& node = *rows[static_cast<size_t>(row)];
    // Plain characters: every font of the system has them.
    const wchar_t* glyph = node.Children.empty() ? L"    " : node.Expanded ? L"[-] " : L"[+] ";
    return glyph + node.Data->Text;
}

int TfrmTervanixMain::RowImage(int row)
{
    const auto& rows = Tree.Rows();
    if (row < 0 || static_cast<size_t>(row) >= rows.size())
        return 0;
    const TNodeTextData& data = *rows[static_cast<size_t>(row)]->Data;
    SHFILEINFOW info{};
    const UINT flags = SHGFI_USEFILEATTRIBUTES | SHGFI_SYSICONINDEX | SHGFI_SMALLICON;
    switch (data.nType) {
    case vtRoot:
        SHGetFileInfoW(L"C:\\", FILE_ATTRIBUTE_DIRECTORY, &info, sizeof info, SHGFI_SYSICONINDEX | SHGFI_SMALLICON);
        break;
    case vtPart:
        SHGetFileInfoW(L"part", FILE_ATTRIBUTE_DIRECTORY, &info, sizeof info, flags | SHGFI_OPENICON);
        break;
    case vtFolder:
        SHGetFileInfoW(L"folder", FILE_ATTRIBUTE_DIRECTORY, &info, sizeof info, flags);
        break;
    case vtFile:
        // By the name's extension only: the name is the server's, no local file is looked at.
        SHGetFileInfoW(data.Text.c_str(), FILE_ATTRIBUTE_NORMAL, &info, sizeof info, flags);
        break;
    }
    return info.iIcon;
}

void TfrmTervanixMain::ShowTreeRows()
{
    // The list's own selection still counts the old rows: what it reports while it takes the
    // new count must not reach the model.
    showingSelection_ = true;
    vstFileList.SetItemCount(static_cast<int>(Tree.Rows().size()));
    showingSelection_ = false;
    ShowSelection();
    vstFileList.Repaint();
}

// The model keeps the selection; the list shows it row by row.
void TfrmTervanixMain::ShowSelection()
{
    showingSelection_ = true;
    vstFileList.ClearSelection();
    const auto& rows = Tree.Rows();
    for (size_t row = 0; row < rows.size(); ++row) {
        if (rows[row]->Selected)
            ListView_SetItemState(vstFileList.Handle(), static_cast<int>(row), LVIS_SELECTED, LVIS_SELECTED);
    }
    showingSelection_ = false;
}

void TfrmTervanixMain::TakeSelection()
{
    if (showingSelection_)
        return;
    const auto& rows = Tree.Rows();
    for (size_t row = 0; row < rows.size(); ++row)
        rows[row]->Selected = vstFileList.IsSelected(static_cast<int>(row));
}

// A click on the expand/collapse glyph at the start of the row's text toggles the node.
void TfrmTervanixMain::TreeClick(int row, POINT at)
{
    const auto& rows = Tree.Rows();
    if (row < 0 || static_cast<size_t>(row) >= rows.size() || rows[static_cast<size_t>(row)]->Children.empty())
        return;
    RECT label{};
    if (!ListView_GetItemRect(vstFileList.Handle(), row, &label, LVIR_LABEL))
        return;
    const HDC dc = GetDC(vstFileList.Handle());
    const HGDIOBJ old = SelectObject(dc, font_.Handle());
    SIZE glyph{};
    GetTextExtentPoint32W(dc, L"[+]", 3, &glyph);
    SelectObject(dc, old);
    ReleaseDC(vstFileList.Handle(), dc);
    if (at.x >= label.left && at.x < label.left + glyph.cx + Scale(4))
        Tree.Toggle(rows[static_cast<size_t>(row)]->Id);
}

bool TfrmTervanixMain::TreeKey(WORD key)
{
    const int row = ListView_GetNextItem(vstFileList.Handle(), -1, LVNI_FOCUSED);
    const auto& rows = Tree.Rows();
    if (row < 0 || static_cast<size_t>(row) >= rows.size())
        return false;
    const TNodeId id = rows[static_cast<size_t>(row)]->Id;
    switch (key) {
    case VK_RIGHT:
    case VK_ADD:
    case VK_OEM_PLUS:
        Tree.Expand(id, true);
        return true;
    case VK_LEFT:
    case VK_SUBTRACT:
    case VK_OEM_MINUS:
        Tree.Expand(id, false);
        return true;
    default:
        return false;
    }
}

void TfrmTervanixMain::EnableTreeCommands()
{
    if (const HMENU menu = GetMenu(Handle()))
        EnableMenuItem(menu, kMiRefreshList, MF_BYCOMMAND | (treeBusy_ ? MF_GRAYED : MF_ENABLED));
    popupList_.Enable(kMiDownload, !treeBusy_);
    popupList_.Enable(kMiRemove, !treeBusy_);
}

// ---- The file commands ----------------------------------------------------------------------

void TfrmTervanixMain::miCopyLinksClick()
{
    const std::wstring text = JoinedLinks(Tree, Tree.SelectedNodes());
    if (text.empty())
        return;  // nothing to copy: the clipboard keeps what it has
    if (!OpenClipboard(Handle()))
        throw std::runtime_error("Не удалось открыть буфер обмена");
    struct TClose {
        ~TClose() { CloseClipboard(); }
    } close;
    EmptyClipboard();
    const size_t bytes = (text.size() + 1) * sizeof(wchar_t);
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes);
    if (memory == nullptr)
        throw std::runtime_error("Не удалось скопировать ссылки в буфер обмена");
    std::memcpy(GlobalLock(memory), text.c_str(), bytes);
    GlobalUnlock(memory);
    if (SetClipboardData(CF_UNICODETEXT, memory) == nullptr) {
        GlobalFree(memory);
        throw std::runtime_error("Не удалось скопировать ссылки в буфер обмена");
    }
}

void TfrmTervanixMain::miDownloadClick()
{
    ProcessSelectedFiles(L"Получение файлов завершено", &TfrmTervanixMain::DownloadFile);
}

void TfrmTervanixMain::miRemoveClick()
{
    if (ShowMessageBox(Handle(), L"Подтверждаете удаление выбранных файлов?", L"Tervanix Shell",
                       MB_YESNO | MB_ICONQUESTION) != IDYES)
        return;
    ProcessSelectedFiles(L"Удаление файлов завершено", &TfrmTervanixMain::RemoveFile);
}

void TfrmTervanixMain::ProcessSelectedFiles(const std::wstring& finalText, TNodeAction action)
{
    if (treeBusy_)
        return;  // one tree operation at a time
    // Ids, looked up again before each file: every log line lets messages through, and the
    // tree may change meanwhile.
    const std::vector<TNodeId> selected = Tree.SelectedNodes();
    if (selected.empty())
        return;
    const TTreeOperation operation(*this);

    std::wstring directory;
    if (action == &TfrmTervanixMain::DownloadFile) {
        directory = DownloadDirectory ? DownloadDirectory() : std::wstring();
        if (directory.empty()) {
            wchar_t exe[MAX_PATH] = {};
            GetModuleFileNameW(nullptr, exe, MAX_PATH);
            directory = exe;
            directory.erase(directory.find_last_of(L'\\') + 1);
        } else if (directory.back() != L'\\') {
            directory += L'\\';
        }
        std::filesystem::create_directories(std::filesystem::path(directory));  // a failure reaches the error box
    }
    for (const TNodeId id : selected) {
        const TRemoteTree::TNode* node = Tree.Find(id);
        if (node == nullptr || node->Level < 2 || node->Data->nType != vtFile)
            continue;
        TServerRec& server = *node->Data->Server;
        if (IsConnectedTo(server) || ConnectTo(server))
            (this->*action)(id, directory);
    }
    if (IdFTP1.Connected())
        IdFTP1.Disconnect();
    WriteLog(finalText);
}

bool TfrmTervanixMain::IsConnectedTo(const TServerRec& server) const
{
    return IdFTP1.Host == server.Host && IdFTP1.Username == server.Username && IdFTP1.Password == server.Password &&
           IdFTP1.UseTls == server.UseTls && IdFTP1.Connected();
}

void TfrmTervanixMain::AddressServer(TServerRec& server)
{
    IdFTP1.Host = server.Host;
    IdFTP1.Username = server.Username;
    IdFTP1.Password = server.Password;
    IdFTP1.Port = 21;
    IdFTP1.UseTls = server.UseTls;
    IdFTP1.OnCertificateProblem = [this, &server](const TCertificateProblem& problem) {
        return JudgeCertificate(Handle(), server, problem, [] {
            if (frmSettings != nullptr)
                frmSettings->SaveStore();
        });
    };
}

TfrmTervanixMain::TTreeOperation::TTreeOperation(TfrmTervanixMain& form) : form_(form)
{
    form_.treeBusy_ = true;
    form_.EnableTreeCommands();
}

TfrmTervanixMain::TTreeOperation::~TTreeOperation()
{
    form_.treeBusy_ = false;
    form_.EnableTreeCommands();
}

bool TfrmTervanixMain::ConnectTo(TServerRec& server)
{
    WriteLog(L"Соединение с сервером \"" + server.Caption + L"\"");
    if (IdFTP1.Connected())
        IdFTP1.Disconnect();
    AddressServer(server);
    try {
        IdFTP1.Connect();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Fetched into a temporary file beside the target and put in place only when complete: a failed
// download never costs the user a file of the same name. A name that is no plain file name of
// the download directory is not written at all.
void TfrmTervanixMain::DownloadFile(TNodeId id, const std::wstring& downloadDir)
{
    const TRemoteTree::TNode* node = Tree.Find(id);
    if (node == nullptr)
        return;
    const std::wstring name = node->Data->Text;
    const std::string remote = RawRemotePath(*node);
    WriteLog(L"Получение файла \"" + name + L"\"");
    const std::wstring failed = L"Не удалось скачать файл \"" + name + L"\"";
    const std::filesystem::path folder(downloadDir);
    const std::filesystem::path target = folder / std::filesystem::path(name);
    // The folder of the final path must be the download directory itself ("x\\" and "x" alike).
    if (!IsSafeLocalFileName(name) || target.parent_path() != folder.parent_path()) {
        WriteLog(failed);
        return;
    }
    wchar_t temporary[MAX_PATH] = {};
    if (GetTempFileNameW(downloadDir.c_str(), L"tvx", 0, temporary) == 0)
        throw std::runtime_error("Не удалось создать файл в папке " + WideToUtf8(downloadDir));
    bool fetched = false;
    {
        std::ofstream out(std::filesystem::path(temporary), std::ios::binary | std::ios::trunc);
        if (!out) {
            DeleteFileW(temporary);
            throw std::runtime_error("Не удалось создать файл " + WideToUtf8(temporary));
        }
        try {
            IdFTP1.GetRaw(remote, out);
            out.close();
            fetched = static_cast<bool>(out);
        } catch (const std::exception&) {
            fetched = false;
        }
    }
    if (fetched && MoveFileExW(temporary, target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED))
        return;
    DeleteFileW(temporary);
    WriteLog(failed);
}

void TfrmTervanixMain::RemoveFile(TNodeId id, const std::wstring&)
{
    const TRemoteTree::TNode* node = Tree.Find(id);
    if (node == nullptr)
        return;
    const std::wstring path = RemotePath(*node);
    const std::string raw = RawRemotePath(*node);
    WriteLog(L"Удаление файла \"" + path + L"\"");
    try {
        IdFTP1.DeleteRaw(raw);
    } catch (const std::exception&) {
        WriteLog(L"Не удалось удалить файл \"" + path + L"\"");
        return;  // the node stays, and stays selected
    }
    Tree.Remove(id);  // looked up by id: the log line above may have let the tree change
}

// At the mouse, or (context-menu key, Shift+F10) at the focused row.
void TfrmTervanixMain::ShowTreeMenu(LPARAM where)
{
    POINT at{static_cast<short>(LOWORD(where)), static_cast<short>(HIWORD(where))};
    if (where == -1) {
        int row = ListView_GetNextItem(vstFileList.Handle(), -1, LVNI_FOCUSED);
        if (row < 0)
            row = vstFileList.FirstSelected();
        RECT bounds{};
        if (row >= 0 && ListView_GetItemRect(vstFileList.Handle(), row, &bounds, LVIR_LABEL)) {
            at = {bounds.left + Scale(16), bounds.bottom};
        }
        ClientToScreen(vstFileList.Handle(), &at);
    }
    TrackPopupMenuEx(popupList_.Handle(), TPM_RIGHTBUTTON, at.x, at.y, Handle(), nullptr);
}

void TfrmTervanixMain::RefreshFileList()
{
    if (treeBusy_)
        return;  // one tree operation at a time
    if (ServerList.HostCount() == 0) {
        if (ShowMessageBox(Handle(), L"Список серверов пуст. Желаете добавить что-нибудь?", L"Tervanix Shell",
                           MB_YESNO | MB_ICONWARNING) == IDYES)
            ShowSettings();
        return;
    }
    const TTreeOperation operation(*this);
    struct TEnd {
        TfrmTervanixMain& Form;
        ~TEnd()
        {
            Form.IdFTP1.Disconnect();
            Form.Tree.EndUpdate();
        }
    };
    Tree.BeginUpdate();
    const TEnd end{*this};
    Tree.Clear();
    for (int i = 0; i < ServerList.HostCount(); ++i) {
        const PServerRec server = ServerList.GetHost(i);
        const TNodeId serverNode = Tree.AddNode(0, server->Caption, vtRoot);
        if (!server->SiteRoot.empty() && server->SiteRoot.back() == L'/')
            server->SiteRoot.pop_back();  // in the store itself, for everyone after
        AddressServer(*server);
        WriteLog(L"Соединение с сервером \"" + server->Caption + L"\"");
        IdFTP1.Connect();  // a server out of reach ends the refresh with the error's message box
        for (int j = 0; IdFTP1.Connected() && j < server->PartitionCount(); ++j) {
            const PPartRec part = server->GetPartition(j);
            const TNodeId partNode = Tree.AddNode(serverNode, PartitionNodeCaption(*server, *part), vtPart);
            WriteLog(L"Получение списка файлов из раздела \"" + part->Caption + L"\"");
            ListPartition(IdFTP1, Tree, partNode, server, part,
                          [this] { WriteLog(L"Не удалось получить список файлов"); });
        }
        IdFTP1.Disconnect();
        Tree.Expand(serverNode, true);
    }
    WriteLog(L"Получение списка файлов завершено");
}

void TfrmTervanixMain::FileStored(PServerRec server, int partitionIndex, const std::wstring& name)
{
    const PPartRec part = server != nullptr ? server->GetPartition(partitionIndex) : nullptr;
    if (part == nullptr)
        return;
    if (const TNodeId node = Tree.GetPartitionNode(server->Caption, part->Caption))
        Tree.AddNode(node, name, vtFile, server, part, WideToUtf8(name));
}

bool TfrmTervanixMain::ReleaseStoreRecords()
{
    if (treeBusy_) {
        ShowMessageBox(nullptr, L"Идёт получение списка файлов. Удалите запись после его окончания.", L"Tervanix",
                       MB_OK | MB_ICONWARNING);
        return false;
    }
    Tree.Clear();  // no node may keep a reference to a record that goes
    return true;
}

void TfrmTervanixMain::ShowSettings()
{
    if (frmSettings == nullptr)
        return;
    frmSettings->BringToFront();
}

void TfrmTervanixMain::ShowBalloon()
{
    NOTIFYICONDATAW balloon = tray_;
    balloon.uFlags = NIF_INFO;
    balloon.dwInfoFlags = NIIF_INFO;
    lstrcpynW(balloon.szInfoTitle, L"Tervanix всё ещё работает", ARRAYSIZE(balloon.szInfoTitle));
    lstrcpynW(balloon.szInfo, L"Для выхода из программы воспользуйтесь\r\nконтекстным меню значка программы",
              ARRAYSIZE(balloon.szInfo));
    Shell_NotifyIconW(NIM_MODIFY, &balloon);
}

void TfrmTervanixMain::ShowTrayMenu()
{
    POINT cursor;
    GetCursorPos(&cursor);
    SetForegroundWindow(Handle());  // or the menu stays open when the user clicks elsewhere
    TrackPopupMenuEx(popupTray_.Handle(), TPM_RIGHTBUTTON, cursor.x, cursor.y, Handle(), nullptr);
    PostMessageW(Handle(), WM_NULL, 0, 0);
}

void TfrmTervanixMain::OnCommand(int id)
{
    switch (id) {
    case kMiSettings:
        ShowSettings();
        break;
    case kMiRefreshList:
        RefreshFileList();
        break;
    case kMiCopyLinks:
        miCopyLinksClick();
        break;
    case kMiDownload:
        miDownloadClick();
        break;
    case kMiRemove:
        miRemoveClick();
        break;
    case kN1:
        ShellExecuteW(nullptr, L"open", publisherUrl_.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
        break;
    case kMiRestore:
        RestoreFromTray();
        break;
    case kMiExit:
        PostQuitMessage(0);  // the only way out
        break;
    default:
        break;
    }
}

LRESULT TfrmTervanixMain::WMCopyData(const COPYDATASTRUCT& data)
{
    // Busy until the upload has really ended (the worker clears UploadBusy a moment before its
    // end reaches this thread): a list accepted in between would be refused later in silence.
    if (UploadBusy || UploadRunning()) {
        ShowBusyWarning();
        return 0;
    }
    ParseFileList(static_cast<const char*>(data.lpData), static_cast<int>(data.cbData), PendingFiles);
    const auto command = static_cast<std::int32_t>(static_cast<std::uint32_t>(data.dwData & 0xFFFFFFFFu));
    PostMessageW(Handle(), WM_USER, reinterpret_cast<WPARAM>(Handle()), static_cast<LPARAM>(command));
    return 0;
}

void TfrmTervanixMain::WMUserCommand(WPARAM wParam, LPARAM lParam)
{
    if (reinterpret_cast<HWND>(wParam) != Handle())
        return;  // somebody else's WM_USER
    const auto command = static_cast<std::int32_t>(static_cast<std::uint32_t>(lParam & 0xFFFFFFFF));
    PServerRec target = nullptr;
    if (command <= 0) {
        target = command == INT32_MIN ? nullptr : ServerList.GetHost(-command);
    } else if (command == 1) {
        target = ServerList.GetDefault();
    } else if (command == 3) {
        RestoreFromTray();
        ShowSettings();
        return;
    } else {
        return;
    }
    if (UploadRunning()) {
        ShowBusyWarning();  // a second list came before this one's upload could start
        return;
    }
    if (frmShowUpload != nullptr)
        frmShowUpload->UploadFiles(target, PendingFiles);
}

bool TfrmTervanixMain::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result)
{
    switch (message) {
    case WM_SIZE:
        Layout();
        return false;
    case WM_GETMINMAXINFO:
        reinterpret_cast<MINMAXINFO*>(lParam)->ptMinTrackSize = {Scale(740), Scale(560)};
        result = 0;
        return true;
    case WM_CLOSE:  // closing only hides, with a word on how to leave
        ShowWindow(Handle(), SW_HIDE);
        ShowBalloon();
        result = 0;
        return true;
    case WM_SYSCOMMAND:
        if ((wParam & 0xFFF0) == SC_MINIMIZE) {
            ShowWindow(Handle(), SW_HIDE);
            result = 0;
            return true;
        }
        return false;
    case WM_COMMAND:
        if (lParam == 0) {
            OnCommand(LOWORD(wParam));
            result = 0;
            return true;
        }
        return false;
    case WM_CONTEXTMENU:
        if (reinterpret_cast<HWND>(wParam) == vstFileList.Handle()) {
            ShowTreeMenu(lParam);
            result = 0;
            return true;
        }
        return false;
    case kTrayMessage:
        switch (LOWORD(lParam)) {
        case WM_LBUTTONDBLCLK: RestoreFromTray(); break;
        case WM_RBUTTONUP:
        case WM_CONTEXTMENU: ShowTrayMenu(); break;
        case NIN_BALLOONUSERCLICK: RestoreFromTray(); break;
        default: break;
        }
        result = 0;
        return true;
    case WM_COPYDATA:
        result = WMCopyData(*reinterpret_cast<const COPYDATASTRUCT*>(lParam));
        return true;
    case WM_USER:
        WMUserCommand(wParam, lParam);
        result = 0;
        return true;
    case WM_QUERYENDSESSION:
        result = TRUE;
        return true;
    case WM_ENDSESSION:
        if (wParam != FALSE && OnSessionEnd)
            OnSessionEnd();  // the process may end as soon as this returns
        result = 0;
        return true;
    default:
        if (message == taskbarCreated_ && taskbarCreated_ != 0)
            Shell_NotifyIconW(NIM_ADD, &tray_);  // Explorer restarted: the icon comes back
        return false;
    }
}
