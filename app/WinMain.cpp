// Tervanix.exe: the main window, the settings window and the upload window, in that order, then
// the message loop until "Выход".
#include "gui/Form.h"
#include "gui/MessagePump.h"
#include "gui/UiCall.h"
#include "main/FmMain.h"
#include "settings/CertificateTrust.h"
#include "settings/ExtensionInstaller.h"
#include "settings/FmSettings.h"
#include "settings/IniFile.h"
#include "store/LeftBehindFiles.h"
#include "upload/UploadWorker.h"
#include "upload/FmShowUpload.h"

#include <windows.h>
#include <commctrl.h>

#include <functional>
#include <memory>

namespace {
// The publisher's address, kept in the INI file beside the program.
constexpr wchar_t kPublisherUrlKey[] = L"PublisherURL";
constexpr wchar_t kDefaultPublisherUrl[] = L"https://tervanix.example/";
// Command lines of the setup's steps.
constexpr wchar_t kInstallExtensionSwitch[] = L"/install-extension";
constexpr wchar_t kRemoveExtensionSwitch[] = L"/remove-extension";

void ReportSettingsError(const std::function<void()>& action)
{
    try {
        action();
    } catch (const std::exception& error) {
        ShowMessageBox(nullptr, ErrorText(error), L"Tervanix", MB_OK | MB_ICONERROR);
    }
}

// Edits reach the registry when the settings window is hidden; one still open at the end would
// lose them.
void SaveWhatTheUserTyped(TfrmSettings& settings)
{
    if (settings.Visible())
        ReportSettingsError([&] { settings.SaveStore(); });
}

int RunProgram()
{
    INITCOMMONCONTROLSEX classes{sizeof classes, ICC_WIN95_CLASSES | ICC_PROGRESS_CLASS | ICC_LISTVIEW_CLASSES};
    InitCommonControlsEx(&classes);
    RemoveExtensionLeftovers();  // what a removal left loaded in Explorer, now free
    const TSettingsPlace place = TSettingsPlace::OfThisProgram();
    // Temporary files that uploads leave on servers, kept beside the store for the next connection.
    TLeftBehindFiles leftBehind(place.RegistryKey + L".LeftBehind");
    KeepLeftBehind({[&](const std::wstring& server, const std::string& path, bool onServer) {
                        leftBehind.Told(server, path, onServer);
                    },
                    [&](const std::wstring& server) { return leftBehind.Of(server); }});
    struct TForgetKeeping {
        ~TForgetKeeping() { KeepLeftBehind({}); }  // before `leftBehind` goes
    } forgetKeeping;
    const std::wstring publisherUrl = TIniFile(place.IniPath).ReadString(kSettingsSection, kPublisherUrlKey, kDefaultPublisherUrl);

    TUiCall ui;
    auto mainWindow = std::make_unique<TfrmTervanixMain>(publisherUrl);
    frmTervanixMain = mainWindow.get();
    auto settingsWindow = std::make_unique<TfrmSettings>(place);
    frmSettings = settingsWindow.get();
    auto uploadWindow = std::make_unique<TfrmShowUpload>(ui, publisherUrl);
    frmShowUpload = uploadWindow.get();
    settingsWindow->OnBeforeRemove = [&] { return mainWindow->ReleaseStoreRecords(); };
    settingsWindow->ServerInUse = UploadUsesServer;
    mainWindow->DownloadDirectory = [&] { return settingsWindow->eDownloadDir.Text(); };
    uploadWindow->OnFilesStored = [&](const std::vector<TStoredFile>& files) { mainWindow->FilesStored(files); };
    uploadWindow->OnUploadEnded = [&](const TUploadSummary& summary) { mainWindow->UploadEnded(summary); };
    uploadWindow->OnTrustCertificate = [&](PServerRec server, const TCertificateProblem& problem) {
        return server != nullptr && JudgeCertificate(uploadWindow->Handle(), *server, problem,
                                                     [&] { settingsWindow->SaveStore(); });
    };
    uploadWindow->OnTrustHostKey = [&](PServerRec server, const THostKey& key) {
        return server != nullptr && JudgeHostKey(uploadWindow->Handle(), *server, key, [&] { settingsWindow->SaveStore(); });
    };
    // The end of the Windows session: the process may be ended as soon as this returns, so
    // everything is saved here, as at "Выход".
    mainWindow->OnSessionEnd = [&] {
        mainWindow->BeginExit();
        uploadWindow->AbortAndWait();
        SaveWhatTheUserTyped(*settingsWindow);
        ReportSettingsError([&] { settingsWindow->WriteIniFile(); });
    };
    mainWindow->Show();
    if (settingsWindow->Visible())  // the first run: the settings come first
        settingsWindow->BringToFront();
    mainWindow->WarnUnreadablePasswords();

    RunMessageLoop();

    // Leaving: no hand-over is taken any more (the boxes below serve messages), and a running
    // upload is broken off and allowed to end before any window goes.
    mainWindow->BeginExit();
    uploadWindow->OnUploadEnded = nullptr;
    uploadWindow->AbortAndWait();
    SaveWhatTheUserTyped(*settingsWindow);
    ReportSettingsError([&] { settingsWindow->FormDestroy(); });
    frmShowUpload = nullptr;
    uploadWindow.reset();
    frmSettings = nullptr;
    settingsWindow.reset();
    frmTervanixMain = nullptr;
    mainWindow.reset();
    return 0;
}
} // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR commandLine, int)
{
    // The setup's steps, as the settings window's buttons do them, but waited for (and removal
    // takes the unpacked files too); the exit code tells the setup.
    const std::wstring step = commandLine != nullptr ? commandLine : L"";
    if (step == kInstallExtensionSwitch || step == kRemoveExtensionSwitch) {
        try {
            if (step == kInstallExtensionSwitch)
                return static_cast<int>(InstallExplorerExtension(nullptr, TToolRun::ForSetup));
            return static_cast<int>(RemoveExplorerExtension(nullptr, TToolRun::ForSetup));
        } catch (const std::exception&) {
            return 1;
        }
    }
    try {
        return RunProgram();
    } catch (const std::exception& error) {
        ShowMessageBox(nullptr, ErrorText(error), L"Tervanix Shell", MB_OK | MB_ICONERROR);
        return 1;
    }
}
