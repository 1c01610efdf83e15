#pragma once
// The main window: the log, the tree of remote files with its commands, the menus, the tray
// icon, the reception of file lists handed over by other processes, and the word to the user at
// the end of every upload.
#include "remote/RemoteClient.h"
#include "gui/Controls.h"
#include "gui/Form.h"
#include "gui/Menu.h"
#include "gui/RichLog.h"
#include "gui/TrayIcon.h"
#include "main/RemoteTree.h"
#include "main/RemoteTreeView.h"
#include "main/TreeOperations.h"
#include "store/TervanixDB.h"
#include "upload/UploadWorker.h"

#include <shellapi.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

// The tray icon's notifications to the main window.
inline constexpr UINT kTrayMessage = WM_APP + 10;

// Menu commands (WM_COMMAND identifiers).
enum TMainCommand : int {
    kMiSettings = 100,
    kMiRefreshList,
    kN1,
    kMiCopyLinks,
    kMiDownload,
    kMiRemove,
    kMiRestore,
    kMiExit,
};

class TfrmTervanixMain : public TForm {
public:
    explicit TfrmTervanixMain(const std::wstring& publisherUrl);
    ~TfrmTervanixMain() override;

    // "[hh:mm:ss] text" at the end of the log; lets pending messages through afterwards.
    void WriteLog(const std::wstring& text);
    void RestoreFromTray();
    // Brings the settings window to the front, restored, with the focus.
    void ShowSettings();

    // The end of the Windows session: everything that "Выход" saves must be saved now.
    std::function<void()> OnSessionEnd;

    // Rebuilds the tree from every server of the store ("Обновить список файлов").
    void RefreshFileList();
    // Files the upload worker stored, each added under its partition's node (main thread); the
    // rows are rebuilt once for the whole batch.
    void FilesStored(const std::vector<TStoredFile>& files);
    // The settings window is about to remove a server or a partition: false while a refresh
    // holds them (the user is told); otherwise the nodes that refer to the store go.
    bool ReleaseStoreRecords();
    // An upload has ended: its outcome goes to the log and to a balloon from the tray icon; a
    // click on a success balloon copies the stored files' links.
    void UploadEnded(const TUploadSummary& summary);
    // Names the servers whose stored password this Windows user could not decrypt (log and box).
    void WarnUnreadablePasswords();
    // The program is ending: hand-overs are refused from now on (nothing may start an upload
    // that would outlive the store).
    void BeginExit() { exiting_ = true; }
    bool TreeBusy() const { return operations_.Busy(); }

    // The tree's popup menu.
    void miCopyLinksClick();
    void miDownloadClick();
    void miRemoveClick();
    // The download directory: the settings window's field, or the program's own folder.
    std::function<std::wstring()> DownloadDirectory;

    std::vector<std::wstring> PendingFiles;
    TRemoteTree Tree;
    TListView vstFileList;
    TRichLog reLog;
    TRemoteClient IdFTP1;

protected:
    bool HandleMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;
    void DpiChanged() override;

private:
    // One accepted hand-over, kept until its posted command is handled: two that arrive before
    // the first is dispatched each keep their own list.
    struct THandOver {
        bool HasList = false;  // the sender sent bytes (an empty block leaves PendingFiles as it is)
        std::vector<std::wstring> Files;
        std::wstring Error;    // the list could not be read
    };

    void CreateMenus();
    void Layout();
    void ShowBalloon(const std::wstring& title, const std::wstring& text, DWORD icon);
    void BalloonClicked();
    void CopyToClipboard(const std::wstring& text);
    void ShowTrayMenu();
    void OnCommand(int id);
    void EnableTreeCommands();
    std::wstring DownloadFolder() const;
    void ShowTreeMenu(LPARAM where);
    LRESULT WMCopyData(const COPYDATASTRUCT& data);
    void WMUserCommand(WPARAM wParam, LPARAM lParam);

    TFont font_{L"Courier New", -11};
    std::wstring publisherUrl_;
    TMenu popupTray_;
    TMenu popupList_;
    TAcceleratorTable accelerators_;
    TTrayIcon tray_;
    TRemoteTreeView view_{Tree, vstFileList, [this] { return font_.Handle(); }};
    TTreeOperations operations_;
    // The tree operations' connection stays open a while after one of them, for the next
    // (TServerConnections::kKeepOpenMs).
    static constexpr UINT_PTR kIdleTimer = 1;
    std::deque<THandOver> handOvers_;
    std::wstring balloonLinks_;  // what a click on the balloon shown last copies; empty: it restores
    bool exiting_ = false;
    UINT taskbarCreated_ = 0;
    UINT exitMessage_ = 0;  // kExitMessageName
};

extern TfrmTervanixMain* frmTervanixMain;
