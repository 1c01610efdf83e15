#include "main/FmMain.h"

#include "gui/Clipboard.h"
#include "gui/MessagePump.h"
#include "main/FileActions.h"
#include "store/HandOver.h"
#include "main/LogLine.h"
#include "platform/Text.h"
#include "settings/CertificateTrust.h"
#include "settings/FmSettings.h"
#include "store/TervanixDB.h"
#include "upload/FmShowUpload.h"
#include "upload/UploadWorker.h"


#include <cstdint>
#include <cstring>
#include <stdexcept>

TfrmTervanixMain* frmTervanixMain = nullptr;

namespace {

// Before scaling: Layout passes it through Scale.
constexpr int kLogHeight = 145;

// The tree's shortcuts, as its popup menu shows them.
std::vector<ACCEL> TreeShortcuts()
{
    // The menu texts in CreateMenus only display these keys after their tab; a changed key has to
    // be changed in both places.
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
    : publisherUrl_(publisherUrl), accelerators_(TreeShortcuts()), operations_(Tree, IdFTP1, ServerList)
{
    CreateForm(kMainWindowClass, L"Tervanix Shell \u2014 загрузка файлов на FTP", WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN,
               724, 537);
    font_.SetDpi(Dpi());
    CreateMenus();

    vstFileList.Create(Handle(), font_.Handle(), {{L"", Scale(600)}});
    SetWindowLongPtrW(vstFileList.Handle(), GWL_STYLE,
                      GetWindowLongPtrW(vstFileList.Handle(), GWL_STYLE) | LVS_NOCOLUMNHEADER | LVS_SHAREIMAGELISTS);
    view_.Attach();
    operations_.OnLog = [this](const std::wstring& text) { WriteLog(text); };
    operations_.OnBusyChanged = [this] {
        EnableTreeCommands();
        if (operations_.Busy())
            KillTimer(Handle(), kIdleTimer);
        else if (IdFTP1.Connected())
            SetTimer(Handle(), kIdleTimer, TServerConnections::kKeepOpenMs, nullptr);
    };
    operations_.OnCertificateProblem = [this](TServerRec& server, const TCertificateProblem& problem) {
        return JudgeCertificate(Handle(), server, problem, [] {
            if (frmSettings != nullptr)
                frmSettings->SaveStore();
        });
    };
    operations_.OnHostKey = [this](TServerRec& server, const THostKey& key) {
        return JudgeHostKey(Handle(), server, key, [] {
            if (frmSettings != nullptr)
                frmSettings->SaveStore();
        });
    };
    reLog.Create(Handle(), font_.Handle());
    Layout();

    // The tray icon, with its balloon for the first hiding.
    HICON icon = LoadIconW(Instance(), MAKEINTRESOURCEW(1));
    if (icon == nullptr)
        icon = LoadIconW(nullptr, IDI_APPLICATION);
    tray_.Create(Handle(), kTrayMessage, icon, L"Tervanix Shell");
    taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");
    exitMessage_ = RegisterWindowMessageW(kExitMessageName);
    SetAccelerators(Handle(), vstFileList.Handle(), accelerators_.Handle());
}

TfrmTervanixMain::~TfrmTervanixMain()
{
    // The message loop must stop using the accelerator table before the member that holds it is
    // destroyed.
    SetAccelerators(nullptr, nullptr, nullptr);
}

void TfrmTervanixMain::CreateMenus()
{
    const std::wstring n1 = L"Другие программы: " + publisherUrl_;
    TMenu mainMenu = TMenu::Bar({{kMiSettings, L"Настройки"}, {kMiRefreshList, L"Обновить список файлов"},
                                 {kN1, n1.c_str()}});
    // A menu bar set on a window is destroyed with that window, so ownership is given up here; the
    // two popup menus belong to no window and stay with their members.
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
    // With a client height of 500 and unscaled sizes, the list starts at 8 and is 500 - 8 - 145 -
    // 8 = 339 high. It ends at 347, one margin above the log at 355.
    vstFileList.SetBounds(margin, margin, width - 2 * margin, height - margin - logHeight - margin);
    // The room for a vertical scroll bar is always kept free, so the column still fits when the
    // bar appears and no horizontal one is needed.
    vstFileList.SetColumnWidth(0, width - 2 * margin - GetSystemMetrics(SM_CXVSCROLL) - Scale(4));
    reLog.SetBounds(0, height - logHeight, width, logHeight);
}

void TfrmTervanixMain::DpiChanged()
{
    // The font is resized first: the controls are then given its new handle, and the new layout
    // follows.
    font_.SetDpi(Dpi());
    ApplyFont(font_.Handle());
    Layout();
}

void TfrmTervanixMain::WriteLog(const std::wstring& text)
{
    SYSTEMTIME now;
    GetLocalTime(&now);
    // The user's own time separator is used; if it cannot be read, the colon is written again, as
    // the buffer's content is not relied on after a failure.
    wchar_t separator[8] = L":";
    if (GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_STIME, separator, 8) == 0)
        lstrcpyW(separator, L":");
    reLog.AppendLine(FormatLogLine(now.wHour, now.wMinute, now.wSecond, text, separator));
    // The long operations run on this thread: let the windows breathe after every line.
    PumpPending();
}

void TfrmTervanixMain::RestoreFromTray()
{
    ShowWindow(Handle(), SW_RESTORE);
    SetForegroundWindow(Handle());
}

void TfrmTervanixMain::EnableTreeCommands()
{
    const bool busy = operations_.Busy();
    // The refresh command sits in the menu bar and the other two in the tree's popup. Copying
    // links stays enabled, since it only reads the tree.
    if (const HMENU menu = GetMenu(Handle()))
        EnableMenuItem(menu, kMiRefreshList, MF_BYCOMMAND | (busy ? MF_GRAYED : MF_ENABLED));
    popupList_.Enable(kMiDownload, !busy);
    popupList_.Enable(kMiRemove, !busy);
}

// ---- The file commands ----------------------------------------------------------------------

void TfrmTervanixMain::miCopyLinksClick()
{
    const std::wstring text = JoinedLinks(Tree, Tree.SelectedNodes());
    if (!text.empty())
        CopyToClipboard(text);  // nothing to copy: the clipboard keeps what it has
}

void TfrmTervanixMain::CopyToClipboard(const std::wstring& text) { SetClipboardText(Handle(), text); }

std::wstring TfrmTervanixMain::DownloadFolder() const
{
    // An unset callback and an empty answer both lead to the program's own folder. Either way the
    // result ends in a backslash: "D:\in" becomes "D:\in\", and "C:\App\shell.exe" is cut after
    // its last backslash to "C:\App\".
    std::wstring directory = DownloadDirectory ? DownloadDirectory() : std::wstring();
    if (directory.empty()) {
        wchar_t exe[MAX_PATH] = {};
        GetModuleFileNameW(nullptr, exe, MAX_PATH);
        directory = exe;
        directory.erase(directory.find_last_of(L'\\') + 1);
    } else if (directory.back() != L'\\') {
        directory += L'\\';
    }
    return directory;
}

void TfrmTervanixMain::miDownloadClick()
{
    // The state is tested here and not left to the grayed menu item, because the keyboard shortcut
    // leads here too.
    if (!operations_.Busy() && !Tree.SelectedNodes().empty())
        operations_.Download(DownloadFolder());
}

void TfrmTervanixMain::miRemoveClick()
{
    // Tested before the question, so the user is not asked to confirm a removal that could not
    // start. Any answer but Yes leaves the files alone.
    if (operations_.Busy() || Tree.SelectedNodes().empty())
        return;
    if (ShowMessageBox(Handle(), L"Подтверждаете удаление выбранных файлов?", L"Tervanix Shell",
                       MB_YESNO | MB_ICONQUESTION) != IDYES)
        return;
    operations_.Remove();
}

// At the mouse, or (context-menu key, Shift+F10) at the focused row.
void TfrmTervanixMain::ShowTreeMenu(LPARAM where)
{
    // The halves are signed: on a monitor left of the primary one x is negative, and 0xFFF6 has to
    // be read as -10, not 65526.
    POINT at{static_cast<short>(LOWORD(where)), static_cast<short>(HIWORD(where))};
    if (where == -1)
        at = view_.KeyboardMenuPoint(Scale(16));
    // The choice is not returned here; it comes to this window as WM_COMMAND and so to OnCommand.
    TrackPopupMenuEx(popupList_.Handle(), TPM_RIGHTBUTTON, at.x, at.y, Handle(), nullptr);
}

void TfrmTervanixMain::RefreshFileList()
{
    if (operations_.Busy())
        return;  // one tree operation at a time
    // With no servers there is nothing to list, so the settings are offered instead; the refresh
    // does not start by itself afterwards.
    if (ServerList.HostCount() == 0) {
        if (ShowMessageBox(Handle(), L"Список серверов пуст. Желаете добавить что-нибудь?", L"Tervanix Shell",
                           MB_YESNO | MB_ICONWARNING) == IDYES)
            ShowSettings();
        return;
    }
    operations_.Refresh();
}

void TfrmTervanixMain::FilesStored(const std::vector<TStoredFile>& files)
{
    Tree.BeginUpdate();
    for (const TStoredFile& file : files) {
        const PServerRec server = file.Server;
        // A file whose server or partition cannot be found is skipped, and the rest of the batch
        // is still added.
        const PPartRec part = server != nullptr ? server->GetPartition(file.PartitionIndex) : nullptr;
        if (part == nullptr)
            continue;
        // No node is added when the tree does not show the partition. These files have no name
        // listed by the server, so the UTF-8 form of the name serves as the raw one.
        if (const TNodeId node = Tree.GetPartitionNode(server->Caption, part->Caption))
            Tree.AddNode(node, file.Name, vtFile, server, part, WideToUtf8(file.Name));
    }
    Tree.EndUpdate();
}

bool TfrmTervanixMain::ReleaseStoreRecords()
{
    // A running operation may hold the records, so the caller may remove one only after true, when
    // the tree is already empty.
    if (operations_.Busy()) {
        ShowMessageBox(nullptr, L"Идёт получение списка файлов. Удалите запись после его окончания.", L"Tervanix",
                       MB_OK | MB_ICONWARNING);
        return false;
    }
    Tree.Clear();  // no node may keep a reference to a record that goes
    return true;
}

void TfrmTervanixMain::WarnUnreadablePasswords()
{
    std::wstring servers;
    for (int i = 0; i < ServerList.HostCount(); ++i) {
        const TServerRec& server = *ServerList.GetHost(i);
        // Each server gets its own log line at once, while the names are gathered for a single box
        // after the loop.
        if (!server.UnreadablePassword.empty()) {
            servers += L"\r\n\"" + server.Caption + L"\"";
            WriteLog(L"Не удалось расшифровать пароль сервера \"" + server.Caption + L"\": введите его заново в настройках");
        }
    }
    if (servers.empty())
        return;
    ShowMessageBox(Handle(),
                   L"Не удалось расшифровать сохранённый пароль серверов:" + servers +
                       L"\r\n\r\nВероятно, он сохранён под другой учётной записью Windows или повреждён. "
                       L"Введите пароль заново в настройках; до тех пор сохранённое значение не меняется.",
                   L"Tervanix Shell", MB_OK | MB_ICONWARNING);
}

void TfrmTervanixMain::ShowSettings()
{
    if (frmSettings == nullptr)
        return;
    frmSettings->BringToFront();
}

void TfrmTervanixMain::ShowBalloon(const std::wstring& title, const std::wstring& text, DWORD icon)
{
    // The links belong to the balloon shown last; cleared here, they cannot be copied by a click
    // on a later, unrelated balloon.
    balloonLinks_.clear();
    tray_.ShowBalloon(title, text, icon);
}

void TfrmTervanixMain::UploadEnded(const TUploadSummary& summary)
{
    for (const auto& line : summary.LogLines)
        WriteLog(line);
    if (summary.Failed) {
        ShowBalloon(L"Загрузка не удалась", summary.Balloon, NIIF_ERROR);
    } else {
        ShowBalloon(L"Загрузка завершена",
                    summary.Balloon + (summary.Links.empty() ? L"" : L"\r\nЩёлкните, чтобы скопировать ссылки"),
                    NIIF_INFO);
        // Assigned after ShowBalloon, which clears the links; in the other order a click would
        // only restore the window.
        balloonLinks_ = summary.Links;
    }
}

// A success balloon copies its files' links; any other restores the window.
void TfrmTervanixMain::BalloonClicked()
{
    if (balloonLinks_.empty()) {
        RestoreFromTray();
        return;
    }
    CopyToClipboard(balloonLinks_);
    WriteLog(L"Ссылки на загруженные файлы скопированы в буфер обмена");
}

void TfrmTervanixMain::ShowTrayMenu()
{
    POINT cursor;
    GetCursorPos(&cursor);
    SetForegroundWindow(Handle());  // or the menu stays open when the user clicks elsewhere
    TrackPopupMenuEx(popupTray_.Handle(), TPM_RIGHTBUTTON, cursor.x, cursor.y, Handle(), nullptr);
    // The usual companion of the SetForegroundWindow call above: an empty message after the menu
    // closes, so that the next tray menu opens and closes properly.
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
        // The address goes to the shell, which opens it with the program registered for it.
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

// The sender waits for this message (Explorer's window, for one): it is answered at once, and
// whatever may take time or ask the user (a box, an upload) follows in the posted command.
LRESULT TfrmTervanixMain::WMCopyData(const COPYDATASTRUCT& data)
{
    if (exiting_)
        return FALSE;  // nothing may start now; the sender learns that the list was not taken
    THandOver handOver;
    if (static_cast<int>(data.cbData) > 0 && data.lpData != nullptr) {
        handOver.HasList = true;
        try {
            ParseFileList(static_cast<const char*>(data.lpData), static_cast<int>(data.cbData), handOver.Files);
        } catch (const std::exception& error) {
            handOver.Error = ErrorText(error);
        }
    }
    const std::int32_t command = CommandOfWord(data.dwData);
    handOvers_.push_back(std::move(handOver));
    if (!PostMessageW(Handle(), WM_USER, reinterpret_cast<WPARAM>(Handle()), static_cast<LPARAM>(command))) {
        handOvers_.pop_back();
        return FALSE;
    }
    ReplyMessage(TRUE);
    return TRUE;
}

void TfrmTervanixMain::WMUserCommand(WPARAM wParam, LPARAM lParam)
{
    if (reinterpret_cast<HWND>(wParam) != Handle())
        return;  // somebody else's WM_USER
    // Each hand-over posted one command, in order: this one's list is the oldest kept.
    if (!handOvers_.empty()) {
        THandOver handOver = std::move(handOvers_.front());
        handOvers_.pop_front();
        if (exiting_)
            return;
        // Busy until the upload has really ended (the worker clears UploadBusy a moment before
        // its end reaches this thread): the list is refused, and PendingFiles keeps its content.
        if (UploadBusy || UploadRunning()) {
            ShowBusyWarning();
            return;
        }
        if (!handOver.Error.empty()) {
            ShowMessageBox(Handle(), L"Не удалось принять список файлов: " + handOver.Error, L"Tervanix Shell",
                           MB_OK | MB_ICONERROR);
            return;
        }
        if (handOver.HasList)
            PendingFiles = std::move(handOver.Files);
    }
    if (exiting_)
        return;
    const THandOverCommand command = DecodeCommand(CommandOfWord(static_cast<std::uint64_t>(lParam)));
    PServerRec target = nullptr;
    switch (command.Kind) {
    case THandOverCommand::TKind::UploadToServer:
        target = command.ServerPosition < 0 ? nullptr : ServerList.GetHost(command.ServerPosition);
        break;
    case THandOverCommand::TKind::UploadToDefault:
        target = ServerList.GetDefault();
        break;
    case THandOverCommand::TKind::EditList:
        RestoreFromTray();
        ShowSettings();
        return;
    case THandOverCommand::TKind::Nothing:
        return;
    }
    if (UploadBusy || UploadRunning()) {
        ShowBusyWarning();
        return;
    }
    if (frmShowUpload != nullptr)
        frmShowUpload->UploadFiles(target, PendingFiles);
}

bool TfrmTervanixMain::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result)
{
    // True means that the message is finished and `result` is its answer; false leaves it to the
    // form's further handling, as for WM_SIZE, which is only observed here.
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
        ShowBalloon(L"Tervanix всё ещё работает",
                    L"Для выхода из программы воспользуйтесь\r\nконтекстным меню значка программы", NIIF_INFO);
        result = 0;
        return true;
    case WM_SYSCOMMAND:
        // The system uses the low four bits of wParam itself, so they are masked off before the
        // comparison.
        if ((wParam & 0xFFF0) == SC_MINIMIZE) {
            ShowWindow(Handle(), SW_HIDE);
            result = 0;
            return true;
        }
        return false;
    case WM_COMMAND:
        // Menus and shortcuts send lParam 0, while a control's notification carries its window
        // handle and is left to the form.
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
        case NIN_BALLOONUSERCLICK: BalloonClicked(); break;
        // A balloon that has gone leaves no links behind.
        case NIN_BALLOONTIMEOUT: balloonLinks_.clear(); break;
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
    case WM_TIMER:
        if (wParam != kIdleTimer)
            return false;
        // Idle long enough: the kept connection goes (no operation runs, so nobody uses it).
        KillTimer(Handle(), kIdleTimer);
        if (!operations_.Busy())
            IdFTP1.Disconnect();
        result = 0;
        return true;
    case WM_QUERYENDSESSION:
        result = TRUE;
        return true;
    case WM_ENDSESSION:
        // FALSE in wParam means that the session is not ending after all, so nothing is saved
        // then.
        if (wParam != FALSE && OnSessionEnd)
            OnSessionEnd();  // the process may end as soon as this returns
        result = 0;
        return true;
    default:
        if (message == taskbarCreated_ && taskbarCreated_ != 0)
            tray_.Restore();  // Explorer restarted: the icon comes back
        if (message == exitMessage_ && exitMessage_ != 0) {
            // Posted, not run here, so the sender gets its answer before the program starts to
            // end; lParam 0 lets it pass as a menu command.
            PostMessageW(Handle(), WM_COMMAND, kMiExit, 0);  // the setup's request: as "Выход"
            result = 0;
            return true;
        }
        return false;
    }
}
