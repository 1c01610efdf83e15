// What of the program differs between its widths, end to end: the hand-over of lists and commands
// from another process, and the settings window installing the Explorer extension that matches
// Windows. Run by the x86 tree too.
#include "tests/win/ProgramFixture.h"

#include <gtest/gtest.h>

namespace {

using namespace program_fixture;

TEST_F(ProgramTest, HandOversUploadToTheirServersAndCommandsDoWhatTheySay)
{
    fixture::TUploadSite first("e2e-first", {{L"Картинки", L"img", L"jpg"}, {L"Тексты", L"txt", L"txt"}});
    first.Server->Host = fixture::kSlowHost;
    // One connection, so that the files start one after another and each one's label is shown
    // (over several, files that start together share one update of the labels).
    first.Server->Connections = 1;
    fixture::TUploadSite second("e2e-second", {{L"Всё", L"all", L"*"}});
    // One store with both servers, as the program will load it.
    first.Store.List.push_back(std::make_unique<TServerRec>(*second.Server));
    first.Store.GetHost(1)->IsDefault = false;
    StartWith(first.Store);
    EXPECT_FALSE(Shown(L"TfrmSettings")) << "a saved store: the settings wait to be asked for";

    TLabelWatcher labels;
    ASSERT_TRUE(SendFileList(1, {first.File(L"a.jpg"), first.File(L"b.txt"), first.File(L"c.jpg")}, L""));
    ASSERT_TRUE(WaitFor([&] { return fs::exists(first.Remote / "txt" / "b.txt") && !Shown(L"TfrmShowUpload"); }));
    EXPECT_TRUE(fs::exists(first.Remote / "img" / "a.jpg"));
    EXPECT_TRUE(fs::exists(first.Remote / "img" / "c.jpg"));
    const auto seen = labels.Seen();
    for (const wchar_t* text : {L"[1/3] a.jpg", L"[2/3] c.jpg", L"[3/3] b.txt", L"Картинки", L"Тексты"})
        EXPECT_TRUE(seen.count(text)) << "the upload window never showed " << ::testing::PrintToString(std::wstring(text));
    HWND uploadWindow = FindWindowW(L"TfrmShowUpload", nullptr);
    ASSERT_NE(uploadWindow, nullptr);
    const auto texts = ChildTexts(uploadWindow);
    const auto dashes = std::count(texts.begin(), texts.end(), L"\u2014");
    EXPECT_EQ(dashes, 4) << "all four value labels read \"\u2014\" after the upload";

    // Command -1: the second server.
    ASSERT_TRUE(SendFileList(-1, {first.File(L"d.png")}, L""));
    ASSERT_TRUE(WaitFor([&] { return fs::exists(second.Remote / "all" / "d.png") && !Shown(L"TfrmShowUpload"); }));

    // A hand-over during an upload is answered at once, then refused with a warning; its list
    // is not uploaded.
    ASSERT_TRUE(SendFileList(1, {first.File(L"big.jpg", 160 << 10, 9)}, L""));
    ASSERT_TRUE(WaitFor([] { return Shown(L"TfrmShowUpload"); }));
    {
        TMessageBoxAnswerer ok(L"Tervanix Shell", IDOK);
        ASSERT_TRUE(SendFileList(1, {first.File(L"late.jpg")}, L""));
        ASSERT_TRUE(WaitFor([&] { return !ok.Texts().empty(); }));
        EXPECT_EQ(ok.Texts(), (std::vector<std::wstring>{
                                  L"Дождитесь полной загрузки предыдущих файлов, прежде чем загружать новые."}));
    }
    ASSERT_TRUE(WaitFor([&] { return !Shown(L"TfrmShowUpload"); }));
    EXPECT_EQ(fs::file_size(first.Remote / "img" / "big.jpg"), static_cast<std::uintmax_t>(160 << 10));
    // The refused list never replaced the pending one: the command alone uploads big.jpg again.
    fs::remove(first.Remote / "img" / "big.jpg");
    HWND mainWindow = FindWindowW(kMainWindowClass, nullptr);
    PostMessageW(mainWindow, WM_USER, reinterpret_cast<WPARAM>(mainWindow), 1);
    ASSERT_TRUE(WaitFor([&] { return fs::exists(first.Remote / "img" / "big.jpg") && !Shown(L"TfrmShowUpload"); }));
    EXPECT_FALSE(fs::exists(first.Remote / "img" / "late.jpg"));

    // Text that is not UTF-8 is reported, and the next hand-over is taken as usual.
    {
        TMessageBoxAnswerer ok(L"Tervanix Shell", IDOK);
        char bad[] = "\xEF\xBB\xBF" "C:\\" "\xD0";
        COPYDATASTRUCT data{1, sizeof bad - 1, bad};
        SendMessageW(mainWindow, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data));
        ASSERT_TRUE(WaitFor([&] { return !ok.Texts().empty(); }));
        ASSERT_EQ(ok.Texts().size(), 1u);
        EXPECT_NE(ok.Texts()[0].find(L"UTF-8"), std::wstring::npos);
    }
    ASSERT_TRUE(SendFileList(1, {first.File(L"after.jpg")}, L""));
    ASSERT_TRUE(WaitFor([&] { return fs::exists(first.Remote / "img" / "after.jpg"); }));

    // Commands 2 and 4 are ignored, and so is a WM_USER that does not carry the window's handle.
    // Minimising, posted after them, is handled after them: once the window is gone they have
    // been handled, and an upload they started would still be running (the slow server answers
    // every file 0.4 s late).
    ASSERT_TRUE(WaitFor([&] { return !Shown(L"TfrmShowUpload"); }));
    ASSERT_TRUE(IsWindowVisible(mainWindow));
    ASSERT_TRUE(SendFileList(2, {first.File(L"two.jpg")}, L""));
    ASSERT_TRUE(SendFileList(4, {first.File(L"four.jpg")}, L""));
    PostMessageW(mainWindow, WM_USER, 0, 1);
    PostMessageW(mainWindow, WM_SYSCOMMAND, SC_MINIMIZE, 0);
    ASSERT_TRUE(WaitFor([&] { return !IsWindowVisible(mainWindow); }));
    EXPECT_FALSE(Shown(L"TfrmShowUpload")) << "an upload started";
    EXPECT_FALSE(fs::exists(first.Remote / "img" / "two.jpg"));
    EXPECT_FALSE(fs::exists(first.Remote / "img" / "four.jpg"));

    // Minimising hides the main window (above); so does closing. Command 3 brings it back with
    // the settings window in front of it.
    ShowWindow(mainWindow, SW_RESTORE);
    SendMessageW(mainWindow, WM_CLOSE, 0, 0);
    EXPECT_FALSE(IsWindowVisible(mainWindow));
    ASSERT_TRUE(SendFileList(3, {}, L""));
    EXPECT_TRUE(WaitFor([&] { return IsWindowVisible(mainWindow) && Shown(L"TfrmSettings"); }));
    EXPECT_TRUE(WaitFor([] { return GetForegroundWindow() == FindWindowW(L"TfrmSettings", nullptr); }))
        << "the settings window is not in front";

    // Asked for again while open (and behind the main window), it comes to the front once more.
    SetForegroundWindow(mainWindow);
    ASSERT_TRUE(WaitFor([&] { return GetForegroundWindow() == mainWindow; }));
    PostMessageW(mainWindow, WM_COMMAND, kMiSettings, 0);
    EXPECT_TRUE(WaitFor([] { return GetForegroundWindow() == FindWindowW(L"TfrmSettings", nullptr); }));

    // "Выход" ends the program.
    PostMessageW(mainWindow, WM_COMMAND, kMiExit, 0);
    EXPECT_EQ(WaitForExit(Process.hProcess, 15000), WAIT_OBJECT_0);
}

// "Установить расширение" and "Удалить расширение" in the real settings window, with the real
// regsvr32 (no /s: it reports on its own; any box it shows is answered). The x64 program installs
// the 64-bit build; the x86 one, on the 32-bit Windows of its prefix, the 32-bit build. Both
// register for the user alone; a registration for the whole machine is named and, once the user
// agrees, removed.
TEST_F(ProgramTest, TheSettingsWindowInstallsAndRemovesTheExtension)
{
    wchar_t appData[MAX_PATH] = {};
    ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, appData), S_OK);
    const fs::path folder = fs::path(appData) / L"Tervanix";
    const fs::path dll = folder / (sizeof(void*) == 8 ? L"Tervanix.Extension.RU.64.dll" : L"Tervanix.Extension.RU.32.dll");
    std::wstring expected = dll.wstring();
    std::transform(expected.begin(), expected.end(), expected.begin(), [](wchar_t c) { return static_cast<wchar_t>(towlower(c)); });
    ForgetExtensionRegistration();
    fs::remove_all(folder);
    TMessageBoxAnswerer regsvr32(L"RegSvr32", IDOK);

    fixture::TUploadSite site("e2e-install", {{L"Всё", L"all", L"*"}});
    StartWith(site.Store);
    ASSERT_TRUE(SendFileList(3, {}, L""));
    ASSERT_TRUE(WaitFor([] { return Shown(L"TfrmSettings"); }));
    HWND settings = FindWindowW(L"TfrmSettings", nullptr);
    HWND install = ChildWithText(settings, L"Установить расширение");
    HWND remove = ChildWithText(settings, L"Удалить расширение");
    ASSERT_NE(install, nullptr);
    ASSERT_NE(remove, nullptr);

    // Nothing installed: removal does nothing.
    SendMessageW(remove, BM_CLICK, 0, 0);
    Sleep(1000);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(RegisteredExtension(), L"");

    // Installed: the build of this Windows unpacked into the folder (made on the way), registered
    // by regsvr32 for the user; what an earlier version registered for the machine is named and,
    // with the user's yes, removed.
    PlantMachineRegistration();
    {
        TMessageBoxAnswerer yes(L"Tervanix Shell", IDYES);
        SendMessageW(install, BM_CLICK, 0, 0);
        ASSERT_TRUE(WaitFor([&] { return RegisteredExtension() == expected; }));
        EXPECT_TRUE(WaitFor([] { return !MachineRegistrationExists(); }));
        ASSERT_EQ(yes.Texts().size(), 1u);
        EXPECT_NE(yes.Texts()[0].find(L"C:\\users\\Public\\Tervanix\\Tervanix.Extension.RU.64.dll"), std::wstring::npos)
            << ::testing::PrintToString(yes.Texts()[0]);
    }
    std::string built = TERVANIX_EXTENSION_UNIX;
    EXPECT_EQ(fixture::ReadFile(dll), fixture::ReadFile(fixture::Path(L"Z:" + std::wstring(built.begin(), built.end()))));

    // It answers from the user's class keys; this process now holds the installed DLL loaded.
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    const CLSID extension = {0x4656ac20, 0xe230, 0x43d0, {0xab, 0x86, 0xaf, 0xe0, 0xcf, 0x41, 0x20, 0xe7}};
    IContextMenu* menu = nullptr;
    const TUserClassObject made = CreateUserClassObject(extension, IID_IContextMenu, reinterpret_cast<void**>(&menu));
    ASSERT_EQ(made.Result, S_OK);
    ASSERT_NE(GetModuleHandleW(dll.c_str()), nullptr);

    // Installed again while loaded: unpacked and registered again; a "no" keeps the machine's
    // registration, and asks nothing more.
    ForgetExtensionRegistration();
    PlantMachineRegistration();
    {
        TMessageBoxAnswerer no(L"Tervanix Shell", IDNO);
        SendMessageW(install, BM_CLICK, 0, 0);
        EXPECT_TRUE(WaitFor([&] { return RegisteredExtension() == expected; }));
        EXPECT_EQ(no.Texts().size(), 1u);
    }
    EXPECT_TRUE(MachineRegistrationExists());
    ForgetExtensionRegistration();
    SendMessageW(install, BM_CLICK, 0, 0);
    EXPECT_TRUE(WaitFor([&] { return RegisteredExtension() == expected; }));
    EXPECT_TRUE(fs::exists(dll));
    bool movedAside = false;
    for (const auto& entry : fs::directory_iterator(folder))
        movedAside = movedAside || entry.path().extension() == L".old";
    // A loaded DLL cannot be replaced in place: the installer must have moved it aside.
    EXPECT_TRUE(movedAside) << "the loaded DLL was not moved aside";
    menu->Release();
    FreeLibrary(made.Module);
    CoUninitialize();

    // A later installation clears what an earlier one had to move aside.
    ForgetExtensionRegistration();
    SendMessageW(install, BM_CLICK, 0, 0);
    EXPECT_TRUE(WaitFor([&] { return RegisteredExtension() == expected; }));  // its regsvr32 is done
    EXPECT_TRUE(WaitFor([&] {
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (entry.path().extension() == L".old" || entry.path().extension() == L".new")
                return false;
        }
        return true;
    }));

    // Removal unregisters and leaves the file.
    SendMessageW(remove, BM_CLICK, 0, 0);
    EXPECT_TRUE(WaitFor([] { return RegisteredExtension().empty(); }));
    EXPECT_TRUE(fs::exists(dll));

    PostMessageW(FindWindowW(kMainWindowClass, nullptr), WM_COMMAND, kMiExit, 0);
    EXPECT_EQ(WaitForExit(Process.hProcess, 15000), WAIT_OBJECT_0);
    fs::remove_all(folder);
}

} // namespace
