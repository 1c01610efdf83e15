// The installer's file work under Wine: which DLL removal hands to regsvr32, unpacking (and what it
// refuses to unpack), and the clean-up of files moved aside.
#include "settings/ExtensionInstaller.h"

#include "platform/Handle.h"
#include "platform/Registry.h"
#include "platform/ZipReader.h"
#include "tests/support/FtpFixture.h"
#include "tests/support/ZipArchive.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

// A stored (uncompressed) one-entry archive of `data` under `name`.
std::vector<std::uint8_t> StoredZip(const std::string& name, const std::string& data)
{
    // Method 0 keeps the data uncompressed, directly behind the local header and the name, so a
    // test can work out where a given data byte lies.
    return fixture::MakeZip({{name, fixture::TZipBytes(data.begin(), data.end()), 0}});
}

struct ExtensionInstallerTest : ::testing::Test {
    fs::path Folder;
    std::wstring FolderText;

    void SetUp() override
    {
        // A folder of each test's own: CTest runs them side by side.
        const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        Folder = fixture::FreshFolder(fixture::Root() / "local", fixture::Unique("installer-" + test)).make_preferred();
        FolderText = Folder.wstring() + L"\\";
    }
    void Touch(const wchar_t* name) { fixture::WriteFile(Folder / name, {'x'}); }
};

TEST_F(ExtensionInstallerTest, RemovalPicksTheBuildOfThisWindowsThenAnyExtensionFile)
{
    const std::wstring matching = MatchingBuild().FileName;
    // The build of the opposite width, which this process could not load itself.
    const std::wstring other = sizeof(void*) == 8 ? kExtension32.FileName : kExtension64.FileName;
    // With no candidate the answer is an empty string, and an unrelated file does not change that.
    EXPECT_EQ(FileToUnregister(FolderText), L"");
    Touch(L"notes.txt");
    EXPECT_EQ(FileToUnregister(FolderText), L"");
    Touch(L"Tervanix.Extension.RU.dll.1.old");
    EXPECT_EQ(FileToUnregister(FolderText), FolderText + L"Tervanix.Extension.RU.dll.1.old");  // the rule's fallback
    // The candidates are tried one at a time, from the weakest up; this one goes so that the next
    // check sees only the other build.
    fs::remove(Folder / L"Tervanix.Extension.RU.dll.1.old");
    Touch(other.c_str());
    EXPECT_EQ(FileToUnregister(FolderText), FolderText + other);
    Touch(matching.c_str());
    EXPECT_EQ(FileToUnregister(FolderText), FolderText + matching);  // both there: the one Explorer loads
}

TEST_F(ExtensionInstallerTest, UnpackingReplacesTheDllAndRefusesWhatIsNoPlainFile)
{
    // None of the three folder levels exists yet, so unpacking has to create them.
    UnpackExtension(StoredZip("Tervanix.Extension.RU.64.dll", "first"), FolderText + L"made\\on\\the way\\");
    EXPECT_EQ(fixture::ReadFile(Folder / L"made" / L"on" / L"the way" / L"Tervanix.Extension.RU.64.dll"),
              std::vector<char>({'f', 'i', 'r', 's', 't'}));
    // Twice into the same folder: the second call meets an existing DLL and must replace it.
    UnpackExtension(StoredZip("Tervanix.Extension.RU.64.dll", "second"), FolderText);
    UnpackExtension(StoredZip("Tervanix.Extension.RU.64.dll", "third"), FolderText);
    EXPECT_EQ(fixture::ReadFile(Folder / L"Tervanix.Extension.RU.64.dll"), std::vector<char>({'t', 'h', 'i', 'r', 'd'}));

    // A way up to the parent, a subfolder, a drive prefix and a device name: none is a plain file
    // name, so each must throw before anything is written.
    for (const char* name : {"../escaped.dll", "sub\\x.dll", "C:x.dll", "CON"}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(UnpackExtension(StoredZip(name, "evil"), FolderText + L"inner\\"), EZipError);
    }
    std::vector<std::uint8_t> damaged = StoredZip("Tervanix.Extension.RU.64.dll", "fourth");
    // A local header has 30 fixed bytes and the name has 28 characters, so the data starts at
    // offset 58. The entry is stored, so the flipped bit changes the content without upsetting a
    // compressed stream.
    damaged[30 + 28] ^= 1;  // the first byte of the data: the CRC no longer matches
    EXPECT_THROW(UnpackExtension(damaged, FolderText), EZipError);
    // A failed unpacking must leave the DLL of the last successful one in place.
    EXPECT_EQ(fixture::ReadFile(Folder / L"Tervanix.Extension.RU.64.dll"), std::vector<char>({'t', 'h', 'i', 'r', 'd'}));
    // The refused names were aimed at this folder, and it must not even have been created.
    EXPECT_FALSE(fs::exists(Folder / L"inner"));
    EXPECT_FALSE(fs::exists(Folder.parent_path() / L"escaped.dll"));
    // No half-written file with the extension .new may stay behind after success or failure.
    for (const auto& entry : fs::directory_iterator(Folder))
        EXPECT_NE(entry.path().extension(), L".new") << entry.path();
}

TEST_F(ExtensionInstallerTest, OnlyWhatWasMovedAsideIsCleanedUp)
{
    // One live DLL, two moved-aside copies in different letter case and an .old file of someone
    // else: only the two copies may go.
    for (const auto* name : {L"Tervanix.Extension.RU.64.dll", L"Tervanix.Extension.RU.64.dll.1.old",
                             L"TERVANIX.EXTENSION.RU.32.DLL.7.OLD", L"photo.old"})
        Touch(name);
    RemoveMovedAside(FolderText);
    EXPECT_TRUE(fs::exists(Folder / L"Tervanix.Extension.RU.64.dll"));
    EXPECT_TRUE(fs::exists(Folder / L"photo.old"));
    EXPECT_FALSE(fs::exists(Folder / L"Tervanix.Extension.RU.64.dll.1.old"));
    EXPECT_FALSE(fs::exists(Folder / L"TERVANIX.EXTENSION.RU.32.DLL.7.OLD"));
}

// The program's start finishes what a removal could not: what Explorer held is gone, the folder
// too once empty, and the logon's command with it; a file still held keeps both for later.
TEST_F(ExtensionInstallerTest, TheProgramsStartRemovesWhatARemovalLeftHeld)
{
    const std::wstring runOnce = L"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
    const wchar_t* const value = L"TervanixExtensionCleanup";
    const auto leaveLogonCommand = [&] { TRegKey::Create(runOnce).WriteString(value, L"cmd.exe /d /c rem"); };
    const auto logonCommandLeft = [&] { return TRegKey::OpenRead(runOnce).ReadString(value).has_value(); };

    Touch(L"Tervanix.Extension.RU.64.dll.1.old");
    Touch(L"Tervanix.Extension.RU.32.dll.2.old");
    leaveLogonCommand();
    {
        // Held by a process the way a loaded DLL is: no sharing for delete.
        const TKernelHandle held(CreateFileW((FolderText + L"Tervanix.Extension.RU.32.dll.2.old").c_str(), GENERIC_READ,
                                             FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(held);
        RemoveExtensionLeftovers(FolderText);
        EXPECT_FALSE(fs::exists(Folder / L"Tervanix.Extension.RU.64.dll.1.old"));
        EXPECT_TRUE(fs::exists(Folder / L"Tervanix.Extension.RU.32.dll.2.old"));
        EXPECT_TRUE(logonCommandLeft());
    }
    RemoveExtensionLeftovers(FolderText);
    EXPECT_FALSE(fs::exists(Folder));
    EXPECT_FALSE(logonCommandLeft());

    // An installed extension and the user's own files stay, and so does the folder.
    fs::create_directories(Folder);
    Touch(L"Tervanix.Extension.RU.64.dll");
    Touch(L"photo.old");
    leaveLogonCommand();
    RemoveExtensionLeftovers(FolderText);
    EXPECT_TRUE(fs::exists(Folder / L"Tervanix.Extension.RU.64.dll"));
    EXPECT_TRUE(fs::exists(Folder / L"photo.old"));
    EXPECT_FALSE(logonCommandLeft());
}

// A logon command runs through cmd, which expands "%" even between quotes, and Windows skips one
// longer than MAX_PATH: those folders are left to the program's start.
TEST(ExtensionInstaller, ALogonCommandIsLeftOnlyWhereWindowsRunsItAsWritten)
{
    EXPECT_EQ(LogonCleanupCommand(L"C:\\Users\\u\\AppData\\Roaming\\Tervanix\\"),
              L"cmd.exe /d /c del /f /q \"C:\\Users\\u\\AppData\\Roaming\\Tervanix\\*.old\" & rmdir "
              L"\"C:\\Users\\u\\AppData\\Roaming\\Tervanix\"");
    EXPECT_EQ(LogonCleanupCommand(L"C:\\Users\\100%USERNAME%\\AppData\\Roaming\\Tervanix\\"), std::nullopt);
    EXPECT_EQ(LogonCleanupCommand(L"C:\\Users\\" + std::wstring(100, L'u') + L"\\AppData\\Roaming\\Tervanix\\"),
              std::nullopt);
}

TEST(ExtensionInstaller, SpecialFoldersEndInABackslash)
{
    for (const int csidl : {CSIDL_APPDATA, CSIDL_SYSTEM}) {
        const std::wstring folder = GetSpecialFolder(csidl);
        ASSERT_FALSE(folder.empty());
        EXPECT_EQ(folder.back(), L'\\');
        EXPECT_TRUE(FolderExists(folder));
    }
    // An identifier that names no folder gives an empty string, not a lone backslash.
    EXPECT_EQ(GetSpecialFolder(0x7FFF), L"");
    // Filled beforehand, to show that a failed load leaves the caller's bytes untouched.
    std::vector<std::uint8_t> stream = {1, 2, 3};
    EXPECT_FALSE(LoadResourceToStream(L"ZDLL64", stream));  // this test has no such resource
    EXPECT_EQ(stream, (std::vector<std::uint8_t>{1, 2, 3}));
}

} // namespace

namespace {

// Installing and removing run the registration tool for the user alone, never elevated; only the
// removal of a registration for the whole machine, which the user agreed to, asks for the rights.
TEST(ExtensionInstaller, OnlyClearingTheMachinesRegistrationIsElevated)
{
    const std::wstring dll = L"C:\\Users\\u\\AppData\\Roaming\\Tervanix\\Tervanix.Extension.RU.64.dll";
    const std::wstring quoted = L"\"" + dll + L"\"";
    // The flag in each step says whether it runs elevated. With /n, regsvr32 skips the plain
    // registration entry point and passes the text after /i: to DllInstall.
    EXPECT_EQ(RegistrationSteps(true, dll, false), (std::vector<TToolStart>{{L"/n /i:user " + quoted, false}}));
    EXPECT_EQ(RegistrationSteps(false, dll, false), (std::vector<TToolStart>{{L"/u /n /i:user " + quoted, false}}));
    // A machine-wide registration adds one elevated step in front, the same for installing and
    // removing; the user's own step follows without elevation.
    EXPECT_EQ(RegistrationSteps(true, dll, true),
              (std::vector<TToolStart>{{L"/u /n /i:machine " + quoted, true}, {L"/n /i:user " + quoted, false}}));
    EXPECT_EQ(RegistrationSteps(false, dll, true),
              (std::vector<TToolStart>{{L"/u /n /i:machine " + quoted, true}, {L"/u /n /i:user " + quoted, false}}));
}

} // namespace
