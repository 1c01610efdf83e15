/*
 * Checks that the ini file class reads settings leniently, writes them back without losing other
 * content, and leaves the file whole when a write fails. Each test works on real bytes in its own
 * folder: the fixture writes or reads the file raw, while TIniFile loads it, takes changes through
 * WriteString and stores them with UpdateFile. Reopening the file with a new object shows what
 * really reached the disk.
 */
#include "platform/File.h"
#include "settings/IniFile.h"
#include "tests/support/FtpFixture.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

struct IniFileTest : ::testing::Test {
    // Each test a folder of its own: CTest runs them side by side.
    fs::path Folder = fixture::FreshFolder(
        fixture::Root() / "local",
        fixture::Unique(std::string("ini-") + ::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Must stay below Folder, since members are initialised in order of declaration.
    fs::path File = Folder / "tervanix.ini";

    void Write(const std::string& text) { fixture::WriteFile(File, std::vector<char>(text.begin(), text.end())); }
    // Returns the bytes undecoded, so tests can compare the byte order mark and line ends exactly.
    std::string Text()
    {
        const auto bytes = fixture::ReadFile(File);
        return std::string(bytes.begin(), bytes.end());
    }
};

TEST_F(IniFileTest, ReadsWithoutRegardToCaseAndKeepsForeignLines)
{
    // Mixes LF and CRLF, puts the same key in another section first, and sets blanks around key
    // and value, which reading has to trim.
    Write("\xEF\xBB\xBF; comment\n[Other]\nDownloadDir=not this one\n[SETTINGS]\r\n  downloaddir = D:\\\xD0\x97\xD0\xB0\xD0\xB3\xD1\x80\xD1\x83\xD0\xB7\xD0\xBA\xD0\xB8\\ \r\nKeep=me\r\n");
    TIniFile ini(fixture::Wide(File));
    EXPECT_EQ(ini.ReadString(kSettingsSection, kDownloadDirKey, L"default"), L"D:\\Загрузки\\");
    EXPECT_EQ(ini.ReadString(L"settings", L"missing", L"default"), L"default");

    ini.WriteString(kSettingsSection, kDownloadDirKey, L"C:\\Новая");
    ini.UpdateFile();
    // The changed line takes the spelling of the key constant and loses its blanks; the other
    // lines keep their text, and every line end becomes CRLF.
    EXPECT_EQ(Text(), "\xEF\xBB\xBF; comment\r\n[Other]\r\nDownloadDir=not this one\r\n[SETTINGS]\r\n"
                      "DownloadDir=C:\\\xD0\x9D\xD0\xBE\xD0\xB2\xD0\xB0\xD1\x8F\r\nKeep=me\r\n");
}

TEST_F(IniFileTest, MissingFileGivesTheDefaultAndEmptyValueStaysEmpty)
{
    TIniFile missing(fixture::Wide(File));
    EXPECT_EQ(missing.ReadString(kSettingsSection, kDownloadDirKey, L"C:\\app\\Tervanix-Download\\"),
              L"C:\\app\\Tervanix-Download\\");
    missing.WriteString(kSettingsSection, kDownloadDirKey, L"");
    missing.UpdateFile();
    EXPECT_EQ(Text(), "\xEF\xBB\xBF[Settings]\r\nDownloadDir=\r\n");
    TIniFile again(fixture::Wide(File));
    // A key that is present with no value gives an empty string; the default is only for a missing
    // key.
    EXPECT_EQ(again.ReadString(kSettingsSection, kDownloadDirKey, L"default"), L"");

    again.WriteString(kSettingsSection, L"Second", L"line\r\nbreak");
    again.UpdateFile();
    TIniFile third(fixture::Wide(File));
    // CR and LF become one blank each, as a real break would split the value into a second line.
    EXPECT_EQ(third.ReadString(kSettingsSection, L"Second", L""), L"line  break");
    EXPECT_EQ(third.ReadString(kSettingsSection, kDownloadDirKey, L"default"), L"");
}

TEST_F(IniFileTest, FailedWriteIsAnErrorAndLeavesTheOldFile)
{
    Write("[Settings]\r\nDownloadDir=old\r\n");
    fs::create_directory(Folder / "tervanix.ini.tmp");  // the temporary file cannot be made
    TIniFile ini(fixture::Wide(File));
    ini.WriteString(kSettingsSection, kDownloadDirKey, L"new");
    EXPECT_THROW(ini.UpdateFile(), EFileError);
    // The failure comes before the old file is touched, so its content survives.
    EXPECT_EQ(Text(), "[Settings]\r\nDownloadDir=old\r\n");
}

} // namespace
