#pragma once
// The main window: the log, the (for now empty) tree of remote files, the menus, the tray icon,
// and the reception of file lists handed over by other processes.
#include "ftp/FtpClient.h"
#include "gui/Controls.h"
#include "gui/Form.h"
#include "gui/Menu.h"
#include "main/RemoteTree.h"
#include "store/TervanixDB.h"

#include <shellapi.h>

#include <functional>
#include <string>
#include <vector>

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
    // A file the upload worker stored, added under its partition's node (main thread).
    void FileStored(PServerRec server, int partitionIndex, const std::wstring& name);
    // The settings window is about to remove a server or a partition: false while a refresh
    // holds them (the user is told); otherwise the nodes that refer to the store go.
    bool ReleaseStoreRecords();

    // The tree's popup menu.
    void miCopyLinksClick();
    void miDownloadClick();
    void miRemoveClick();
    // The download directory: the settings window's field, or the program's own folder.
    std::function<std::wstring()> DownloadDirectory;

    std::vector<std::wstring> PendingFiles;
    TRemoteTree Tree;
    TListView vstFileList;
    HWND reLog = nullptr;
    TFtpClient IdFTP1;

protected:
    bool HandleMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;
    void DpiChanged() override;

private:
    void CreateMenus();
    void Layout();
    void ShowBalloon();
    void ShowTrayMenu();
    void OnCommand(int id);
    void ShowTreeRows();
    void ShowSelection();
    void TakeSelection();
    const TRemoteTree::TNode* NodeAtRow(int row) const;
    std::wstring RowText(int row) const;
    int RowImage(int row);
    bool TreeKey(WORD key);
    void TreeClick(int row, POINT at);
    void EnableTreeCommands();
    using TNodeAction = void (TfrmTervanixMain::*)(TNodeId node, const std::wstring& downloadDir);
    void ProcessSelectedFiles(const std::wstring& finalText, TNodeAction action);
    // Refresh, download and delete: one at a time, the others greyed while it runs.
    class TTreeOperation {
    public:
        explicit TTreeOperation(TfrmTervanixMain& form);
        ~TTreeOperation();
        TTreeOperation(const TTreeOperation&) = delete;
        TTreeOperation& operator=(const TTreeOperation&) = delete;

    private:
        TfrmTervanixMain& form_;
    };
    void AddressServer(TServerRec& server);
    bool IsConnectedTo(const TServerRec& server) const;
    bool ConnectTo(TServerRec& server);
    void DownloadFile(TNodeId node, const std::wstring& downloadDir);
    void RemoveFile(TNodeId node, const std::wstring& downloadDir);
    void ShowTreeMenu(LPARAM where);
    LRESULT WMCopyData(const COPYDATASTRUCT& data);
    void WMUserCommand(WPARAM wParam, LPARAM lParam);

    TFont font_{L"Courier New", -11};
    std::wstring publisherUrl_;
    TMenu popupTray_;
    TMenu popupList_;
    TAcceleratorTable accelerators_;
    NOTIFYICONDATAW tray_{};
    bool treeBusy_ = false;       // a refresh, download or delete runs (they pump messages at every log line)
    bool showingSelection_ = false;
    std::vector<int> fileIcons_;  // by kind: server, partition, folder, file
    UINT taskbarCreated_ = 0;
};

extern TfrmTervanixMain* frmTervanixMain;
