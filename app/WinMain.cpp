// Tervanix.exe: the main window, the settings window and the upload window, in that order, then
// the message loop until "Выход".
#include "gui/Form.h"
#include "gui/UiCall.h"
#include "main/FmMain.h"
#include "settings/FmSettings.h"
#include "settings/IniFile.h"
#include "upload/FmShowUpload.h"

#include <windows.h>
#include <commctrl.h>

#include <memory>

namespace {
// The publisher's address, kept in the INI file beside the program.
constexpr wchar_t kPublisherUrlKey[] = L"PublisherURL";
constexpr wchar_t kDefaultPublisherUrl[] = L"https://tervanix.example/";

int RunProgram()
{
    INITCOMMONCONTROLSEX classes{sizeof classes, ICC_WIN95_CLASSES | ICC_PROGRESS_CLASS | ICC_LISTVIEW_CLASSES};
    InitCommonControlsEx(&classes);
    const TSettingsPlace place = TSettingsPlace::OfThisProgram();
    const std::wstring publisherUrl = TIniFile(place.IniPath).ReadString(kSettingsSection, kPublisherUrlKey, kDefaultPublisherUrl);

    TUiCall ui;
    auto mainWindow = std::make_unique<TfrmTervanixMain>(publisherUrl);
    frmTervanixMain = mainWindow.get();
    auto settingsWindow = std::make_unique<TfrmSettings>(place);
    frmSettings = settingsWindow.get();
    auto uploadWindow = std::make_unique<TfrmShowUpload>(ui, publisherUrl);
    frmShowUpload = uploadWindow.get();
    mainWindow->Show();
    if (settingsWindow->Visible())  // the first run: the settings come first
    {
        BringWindowToTop(settingsWindow->Handle());
        SetForegroundWindow(settingsWindow->Handle());
    }

    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }

    // Leaving: a running upload is broken off and allowed to end before any window goes.
    uploadWindow->AbortAndWait();
    try {
        settingsWindow->FormDestroy();
    } catch (const std::exception& error) {
        ShowMessageBox(nullptr, ErrorText(error), L"Tervanix", MB_OK | MB_ICONERROR);
    }
    frmShowUpload = nullptr;
    uploadWindow.reset();
    frmSettings = nullptr;
    settingsWindow.reset();
    frmTervanixMain = nullptr;
    mainWindow.reset();
    return 0;
}
} // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
    try {
        return RunProgram();
    } catch (const std::exception& error) {
        ShowMessageBox(nullptr, ErrorText(error), L"Tervanix Shell", MB_OK | MB_ICONERROR);
        return 1;
    }
}
