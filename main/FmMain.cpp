#include "main/FmMain.h"

#include "main/LogLine.h"
#include "platform/Text.h"
#include "settings/FmSettings.h"
#include "store/TervanixDB.h"
#include "upload/FmShowUpload.h"
#include "upload/UploadWorker.h"

#include <richedit.h>

#include <cstdint>

TfrmTervanixMain* frmTervanixMain = nullptr;

namespace {

constexpr UINT kTrayMessage = WM_APP + 10;
constexpr int kLogHeight = 145;

HMENU BuildMenu(std::initializer_list<std::pair<int, const wchar_t*>> items, bool popup)
{
    HMENU menu = popup ? CreatePopupMenu() : CreateMenu();
    for (const auto& [id, text] : items) {
        if (id == 0)
            AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        else
            AppendMenuW(menu, MF_STRING, static_cast<UINT_PTR>(id), text);
    }
    return menu;
}

} // namespace

TfrmTervanixMain::TfrmTervanixMain(const std::wstring& publisherUrl) : publisherUrl_(publisherUrl)
{
    LoadLibraryW(L"Msftedit.dll");
    CreateForm(L"TfrmTervanixMain", L"Tervanix Shell \u2014 загрузка файлов на FTP", WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN,
               724, 537);
    CreateMenus();

    vstFileList.Create(Handle(), font_.Handle(), {{L"", 600}});
    SetWindowLongPtrW(vstFileList.Handle(), GWL_STYLE,
                      GetWindowLongPtrW(vstFileList.Handle(), GWL_STYLE) | LVS_NOCOLUMNHEADER);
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
}

TfrmTervanixMain::~TfrmTervanixMain()
{
    Shell_NotifyIconW(NIM_DELETE, &tray_);
    if (popupTray_ != nullptr)
        DestroyMenu(popupTray_);
    if (popupList_ != nullptr)
        DestroyMenu(popupList_);
    if (accelerators_ != nullptr)
        DestroyAcceleratorTable(accelerators_);
}

void TfrmTervanixMain::CreateMenus()
{
    const std::wstring n1 = L"Другие программы: " + publisherUrl_;
    HMENU mainMenu = BuildMenu({{kMiSettings, L"Настройки"}, {kMiRefreshList, L"Обновить список файлов"},
                                {kN1, n1.c_str()}},
                               false);
    // The remote tree and its commands come with the tree itself; until then they are greyed.
    EnableMenuItem(mainMenu, kMiRefreshList, MF_BYCOMMAND | MF_GRAYED);
    SetMenu(Handle(), mainMenu);
    popupList_ = BuildMenu({{kMiCopyLinks, L"Скопировать ссылки\tCtrl+C"}, {kMiDownload, L"Скачать файлы\tCtrl+D"},
                            {0, nullptr}, {kMiRemove, L"Удалить файлы\tDel"}},
                           true);
    for (int id : {kMiCopyLinks, kMiDownload, kMiRemove})
        EnableMenuItem(popupList_, static_cast<UINT>(id), MF_BYCOMMAND | MF_GRAYED);
    popupTray_ = BuildMenu({{kMiRestore, L"Развернуть"}, {0, nullptr}, {kMiExit, L"Выход"}}, true);
}

void TfrmTervanixMain::Layout()
{
    RECT client;
    GetClientRect(Handle(), &client);
    const int width = client.right, height = client.bottom;
    vstFileList.SetBounds(8, 8, width - 16, height - 8 - kLogHeight - 8);
    MoveWindow(reLog, 0, height - kLogHeight, width, kLogHeight, TRUE);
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
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (message.message == WM_QUIT) {
            PostQuitMessage(static_cast<int>(message.wParam));
            break;
        }
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

void TfrmTervanixMain::RestoreFromTray()
{
    ShowWindow(Handle(), SW_RESTORE);
    SetForegroundWindow(Handle());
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
    TrackPopupMenuEx(popupTray_, TPM_RIGHTBUTTON, cursor.x, cursor.y, Handle(), nullptr);
    PostMessageW(Handle(), WM_NULL, 0, 0);
}

void TfrmTervanixMain::OnCommand(int id)
{
    switch (id) {
    case kMiSettings:
        if (frmSettings != nullptr)
            frmSettings->Show();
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
    if (UploadBusy) {
        ShowMessageBox(nullptr, L"Дождитесь полной загрузки предыдущих файлов, прежде чем загружать новые.",
                       L"Tervanix Shell", MB_OK | MB_ICONWARNING);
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
        if (frmSettings != nullptr)
            frmSettings->Show();
        return;
    } else {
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
        reinterpret_cast<MINMAXINFO*>(lParam)->ptMinTrackSize = {740, 560};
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
            TrackPopupMenuEx(popupList_, TPM_RIGHTBUTTON, static_cast<short>(LOWORD(lParam)),
                             static_cast<short>(HIWORD(lParam)), Handle(), nullptr);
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
    case WM_NOTIFY:
        return vstFileList.HandleNotify(lParam, result);
    default:
        if (message == taskbarCreated_ && taskbarCreated_ != 0)
            Shell_NotifyIconW(NIM_ADD, &tray_);  // Explorer restarted: the icon comes back
        return false;
    }
}
