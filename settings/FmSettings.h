#pragma once
// The settings window: the servers, their partitions (rules) and the download directory. It owns
// the program's one store, ServerList: loads it when created, saves it whenever it is hidden.
#include "gui/Controls.h"
#include "gui/Form.h"
#include "gui/UiCall.h"
#include "platform/HttpFetch.h"
#include "store/TervanixDB.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

class TRemoteClient;

extern TServerList ServerList;

// Where the window keeps its settings; the program uses OfThisProgram(), tests places of their own.
struct TSettingsPlace {
    std::wstring ExePath;      // recorded as AppPath
    std::wstring IniPath;      // "tervanix.ini" beside the program
    std::wstring RegistryKey;  // the store's base key
    static TSettingsPlace OfThisProgram();
};

class TfrmSettings : public TForm {
public:
    explicit TfrmSettings(const TSettingsPlace& place = TSettingsPlace::OfThisProgram());
    ~TfrmSettings() override;

    // At program exit: writes the INI file (an error reaches the caller) and releases the store.
    void FormDestroy();
    // What hiding the window does: the store goes to the registry.
    void SaveStore();
    // The download directory goes to the INI file; an error reaches the caller.
    void WriteIniFile();

    TLabel Label12, Label1, Label6;
    TButton SpeedButton2, SpeedButton1;  // "Установить расширение", "Удалить расширение"
    TEdit eDownloadDir;
    TCheckBox cbAutoStart;  // "Запускать вместе с Windows": the user's Run entry for this program
    TButton sbAddServer, sbRemoveServer, sbAddRule, sbRemoveRule;
    TListView lvServerList, lvPartList;
    TCheckBox cbDefaultServ, cbIsException;
    TLabel lblProtocol;
    TComboBox cbProtocol;  // "FTP", "FTP через TLS", "SFTP", "FTP через TLS (неявный)": the protocol value
    TLabel lblKeyFile;
    TEdit eKeyFile;        // the selected SFTP server's private key file; empty logs in by password
    TButton sbBrowseKey;   // chooses that file
    TLabel lblPort;
    TEdit ePort;         // the selected server's port; empty for the default
    TLabel lblNameEncoding;
    TComboBox cbNameEncoding;  // "Авто", "UTF-8", "Windows-1251" for the selected server
    TLabel lblConnections;
    TComboBox cbConnections;   // "1" to "8": connections at once to the selected server
    TCheckBox cbAtomicReplace;  // "Заменять файлы целиком"
    TButton sbCheckServer;      // "Проверить сервер": the selected server's whole chain, off this thread
    TEdit eServerName, eURL, eRoot, eHost, eUsername, ePassword;
    TEdit eRuleName, eWorkDir, eExtList, eExceptFilename;

    // The Explorer extension: unpacks the build of this Windows into the user's application data
    // and has the system's registration tool register it; removal has the tool unregister it.
    void InstallExtension();
    void RemoveExtension();

    // Handlers, public so that tests act as the user would.
    void SpeedButton2Click() { InstallExtension(); }
    void SpeedButton1Click() { RemoveExtension(); }
    void sbAddServerClick();
    void sbRemoveServerClick();
    void sbAddRuleClick();
    void sbRemoveRuleClick();
    void cbDefaultServMouseUp();
    void cbIsExceptionMouseUp();
    void cbProtocolChange();
    void cbAutoStartClick();
    void sbBrowseKeyClick();
    void cbNameEncodingChange();
    void cbConnectionsChange();
    void cbAtomicReplaceClick();
    void ePortChange();
    void sbCheckServerClick();
    // Whether a check of a server runs.
    bool CheckingServer() const { return !checkDone_; }
    // How the check fetches from the site; tests replace it.
    std::function<THttpAnswer(const std::wstring& url)> FetchFromSite;
    // The file dialog of "…" beside the key file: returns the chosen file, empty when cancelled.
    // Tests replace it.
    std::function<std::wstring(const std::wstring& current)> ChooseKeyFile;
    void lvServerListClick();
    void lvPartListClick();

    PServerRec SelectedServer() const;

    // Asked before a server or a partition is removed; false keeps it.
    std::function<bool()> OnBeforeRemove;
    // Whether a running upload still reports into the server's records: neither the server nor
    // its rules are removed then. Unset, nothing is in use.
    std::function<bool(PServerRec)> ServerInUse;
    PPartRec SelectedRule() const;

protected:
    bool HandleMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;
    void FormHide() override;
    void DpiChanged() override;

private:
    void CreateControls();
    void WriteDownloadDir(const std::wstring& downloadDir);
    void BindHandlers();
    void FormResize();
    void ClearServerEdits();
    void ClearRuleEdits();
    void ShowSelectedServer();
    void ShowSelectedRule();
    std::wstring ServerCell(int row, int column) const;
    std::wstring RuleCell(int row, int column) const;

    // The check's end on this thread: the report in a box, the button usable again.
    void ServerChecked(const std::wstring& caption, const std::vector<std::wstring>& lines, bool passed);
    // Waits for a running check to end, serving what it sends meanwhile.
    void EndServerCheck();

    TSettingsPlace place_;
    TUiCall ui_;
    std::unique_ptr<TRemoteClient> checkClient_;
    std::thread checkThread_;
    std::atomic<bool> checkDone_{true};
    bool closing_ = false;  // no more questions or boxes from the check
    TFont font_{L"Courier New", -11};
    TLabel serverLabels_[6], ruleLabels_[3];
    bool destroyed_ = false;
};

extern TfrmSettings* frmSettings;
