// The real settings window under Wine, driven through its handlers and window messages, its state
// read back from the controls and the registry.
#include "gui/MessagePump.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "settings/AutoStart.h"
#include "settings/FmSettings.h"
#include "settings/IniFile.h"
#include "tests/support/FtpFixture.h"
#include "tests/support/MessageBoxes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

// A path to compare with, not a program that gets started: the stored AppPath, the default
// download folder and the Run entry in the tests below are all expected to come from it.
const std::wstring kExe = L"C:\\Program Files\\Tervanix\\Tervanix.exe";

// Gives a test its own ini file and registry key, both named after the running test, so one test's
// settings are not loaded by another. Name must stay declared before Place: members are
// initialised in declaration order, and Place builds both of its paths from Name.
struct SettingsWindowTest : ::testing::Test {
    std::string Name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    TSettingsPlace Place{kExe,
                         fixture::Wide(fixture::FreshFolder(fixture::Root() / "local", fixture::Unique("settings-" + Name)) /
                                       "tervanix.ini"),
                         L"Software\\TervanixTests\\" + std::wstring(Name.begin(), Name.end())};

    // Clearing before the test as well as after it matters when an earlier run was cut short: a
    // key left behind would make the window start hidden and with old servers.
    void SetUp() override { TRegKey::DeleteTree(Place.RegistryKey); }
    void TearDown() override { TRegKey::DeleteTree(Place.RegistryKey); }

    // The buffer starts zeroed, so a cell that yields no text reads as an empty string. Text
    // beyond 255 characters would be cut.
    static std::wstring Cell(const TListView& list, int row, int column)
    {
        wchar_t text[256] = {};
        ListView_GetItemText(list.Handle(), row, column, text, 256);
        return text;
    }
    // Returns one string per row, from the top, so a single comparison checks the number of rows,
    // their order and their text.
    static std::vector<std::wstring> Column(const TListView& list, int column)
    {
        std::vector<std::wstring> cells;
        for (int row = 0; row < list.ItemCount(); ++row)
            cells.push_back(Cell(list, row, column));
        return cells;
    }
    // A click on a check box, as the mouse gives it.
    static void Click(const TCheckBox& box)
    {
        // The point (4, 4) is in the box's own client coordinates. A button counts a click when
        // the mouse is released over it, so both messages are needed. SendMessageW returns after
        // the window has handled the message, so a caller can check the result at once.
        SendMessageW(box.Handle(), WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(4, 4));
        SendMessageW(box.Handle(), WM_LBUTTONUP, 0, MAKELPARAM(4, 4));
    }
    // Shows and hides the window, which saves the store, and reads the store back.
    TServerList SavedByHiding(TfrmSettings& window) const
    {
        window.Show();
        window.Hide();
        // A separate list filled from the registry, not the global ServerList the window edits, so
        // what a test compares has really passed through a save and a load.
        TServerList saved;
        saved.Initialize();
        saved.LoadList(Place.RegistryKey);
        return saved;
    }
    // Puts the whole text in at once, then sends one key press so that the field's key handlers
    // run. The letter itself does not reach the field: a sent WM_KEYDOWN skips TranslateMessage,
    // so no WM_CHAR follows it. With an empty text this is a key press that leaves the field
    // empty.
    static void Type(TEdit& edit, const std::wstring& text)
    {
        edit.SetText(text);
        SendMessageW(edit.Handle(), WM_KEYDOWN, 'A', 0);
        // The two top bits are what Windows sets for a key being released: it was down before, and
        // it is now going up. The low 1 is the repeat count.
        SendMessageW(edit.Handle(), WM_KEYUP, 'A', 0xC0000001);
    }
};

TEST_F(SettingsWindowTest, FirstRunShowsTheWindowAndHidingStoresTheProgramPath)
{
    {
        // The constructor itself decides whether to show the window. The key was cleared in SetUp,
        // so nothing is stored yet and the window appears unasked.
        TfrmSettings window(Place);
        EXPECT_TRUE(window.Visible());
        wchar_t caption[64] = {};
        GetWindowTextW(window.Handle(), caption, 64);
        EXPECT_STREQ(caption, L"Настройки серверов");
        window.Hide();
        // A missing value becomes an empty string here, so a save that did not happen shows up as
        // a plain mismatch with kExe.
        EXPECT_EQ(TRegKey::OpenRead(Place.RegistryKey).ReadString(L"AppPath").value_or(L""), kExe);
    }
    // The first window is gone by now, as its block has ended, so this one can know of the earlier
    // run only through what was stored.
    TfrmSettings again(Place);
    EXPECT_FALSE(again.Visible()) << "after the first save the window waits to be asked for";
}

TEST_F(SettingsWindowTest, DefaultMarkFollowsAddingTickingAndRemoving)
{
    TfrmSettings window(Place);
    // The first server added to an empty list gets the mark without being ticked. The two added
    // after it leave the mark where it is.
    window.sbAddServerClick();
    EXPECT_EQ(Column(window.lvServerList, 2), (std::vector<std::wstring>{L"+"}));
    EXPECT_TRUE(window.cbDefaultServ.Checked());
    window.sbAddServerClick();
    window.sbAddServerClick();
    EXPECT_EQ(Column(window.lvServerList, 0), (std::vector<std::wstring>{L"1", L"2", L"3"}));
    EXPECT_EQ(Column(window.lvServerList, 2), (std::vector<std::wstring>{L"+", L"", L""}));
    EXPECT_EQ(window.lvServerList.FirstSelected(), 2) << "the new server is selected";

    Click(window.cbDefaultServ);  // tick the third
    EXPECT_EQ(Column(window.lvServerList, 2), (std::vector<std::wstring>{L"", L"", L"+"}));
    Click(window.cbDefaultServ);  // untick it: the first server takes the mark
    EXPECT_EQ(Column(window.lvServerList, 2), (std::vector<std::wstring>{L"+", L"", L""}));
    EXPECT_FALSE(window.cbDefaultServ.Checked());

    // Select adds a row to the selection and does not replace it, so the old selection has to be
    // cleared first. Otherwise the click would act with two servers selected.
    window.lvServerList.ClearSelection();
    window.lvServerList.Select(0);
    Click(window.cbDefaultServ);  // untick the default itself: it is the first, so it keeps the mark
    EXPECT_EQ(Column(window.lvServerList, 2), (std::vector<std::wstring>{L"+", L"", L""}));
    EXPECT_FALSE(window.cbDefaultServ.Checked()) << "the box shows the click until reselected";

    // Answers the boxes with this caption for as long as it lives and keeps their texts and owners
    // for the checks below.
    TMessageBoxAnswerer yes(L"Tervanix", IDYES);
    window.sbRemoveServerClick();
    // Removing differs from unticking: when the default server itself is removed, no other server
    // inherits the mark, and GetDefault gives null until one is chosen.
    EXPECT_EQ(Column(window.lvServerList, 2), (std::vector<std::wstring>{L"", L""}));
    EXPECT_EQ(ServerList.GetDefault(), nullptr);
    EXPECT_EQ(yes.Texts(), (std::vector<std::wstring>{L"Удалить выбранный хост?"}));
    // The question must belong to the settings window, so that the window is disabled while the
    // question is open.
    EXPECT_EQ(yes.Owners(), (std::vector<HWND>{window.Handle()}));
    EXPECT_EQ(window.eServerName.Text(), L"");
}

TEST_F(SettingsWindowTest, TwoSelectedRowsRemoveOnlyTheLowerOne)
{
    TfrmSettings window(Place);
    for (const wchar_t* name : {L"один", L"два", L"три", L"четыре"}) {
        // A newly added server is the selected one, so the name typed next goes into that server's
        // record.
        window.sbAddServerClick();
        Type(window.eServerName, name);
    }
    EXPECT_EQ(Column(window.lvServerList, 1), (std::vector<std::wstring>{L"один", L"два", L"три", L"четыре"}));
    window.lvServerList.ClearSelection();
    window.lvServerList.Select(1);
    // Rows count from 0, so the selected ones are \"два\" (1) and \"четыре\" (3). After Yes, row 1
    // goes and \"четыре\" stays, now as row 2.
    window.lvServerList.Select(3);
    {
        // The block ends this answerer before the one that says Yes is made. Both wait for the
        // same caption, so they must not be alive together.
        TMessageBoxAnswerer no(L"Tervanix", IDNO);
        window.sbRemoveServerClick();
        EXPECT_EQ(no.Texts().size(), 1u);
    }
    EXPECT_EQ(ServerList.HostCount(), 4) << "No keeps everything";
    TMessageBoxAnswerer yes(L"Tervanix", IDYES);
    window.sbRemoveServerClick();
    EXPECT_EQ(yes.Texts().size(), 1u) << "one question for the two rows";
    EXPECT_EQ(Column(window.lvServerList, 1), (std::vector<std::wstring>{L"один", L"три", L"четыре"}));
}

// What a control's handler throws is reported in a box of its form, as the form's own handlers'
// failures are, and the window goes on.
TEST_F(SettingsWindowTest, AFailingControlHandlerIsReportedAndTheWindowGoesOn)
{
    TfrmSettings window(Place);
    window.sbAddServerClick();
    // The form's own handler is kept so that it can be put back. The last check needs it to carry
    // the typed host into the record.
    const auto typed = window.eHost.OnKeyUp;
    window.eHost.OnKeyUp = [] { throw std::runtime_error("сбой обработчика"); };
    {
        TMessageBoxAnswerer ok(L"Tervanix", IDOK);
        // The exception is thrown inside the SendMessageW call that Type makes for the key
        // release. It has to be caught and reported before that call returns, or it would leave
        // through Type and fail the test.
        Type(window.eHost, L"ftp.example.org");
        const auto texts = ok.Texts();
        // An assertion that stops the test, because the next line reads texts[0] and there would
        // be nothing to read if no box had come up.
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_EQ(texts[0], L"сбой обработчика");
    }
    window.eHost.OnKeyUp = typed;
    Type(window.eHost, L"ftp.example.org");
    EXPECT_EQ(ServerList.GetHost(0)->Host, L"ftp.example.org");
}

TEST_F(SettingsWindowTest, TypingEditsTheSelectedRecordsOnly)
{
    TfrmSettings window(Place);
    window.sbAddServerClick();
    // The server still exists but is not selected, so the fields have no record to write to, and
    // what is typed must not land in the record that was selected last.
    window.lvServerList.ClearSelection();
    Type(window.eHost, L"ftp.example.org");
    Type(window.eServerName, L"nobody");
    EXPECT_EQ(ServerList.GetHost(0)->Host, L"");
    EXPECT_EQ(ServerList.GetHost(0)->Caption, L"");

    window.lvServerList.Select(0);
    Type(window.eHost, L"ftp.example.org");
    // A password that could not be decrypted stays while keys change nothing; typing replaces it.
    ServerList.GetHost(0)->UnreadablePassword = {1, 2, 3};
    // The record's password is empty while its stored bytes are unreadable, so an empty field is
    // no change. If this key press counted as typing, the kept bytes would be lost without the
    // user having entered anything.
    Type(window.ePassword, L"");
    EXPECT_EQ(ServerList.GetHost(0)->UnreadablePassword, (std::vector<std::uint8_t>{1, 2, 3}));
    Type(window.ePassword, L"секрет");
    EXPECT_EQ(ServerList.GetHost(0)->Host, L"ftp.example.org");
    EXPECT_EQ(ServerList.GetHost(0)->Password, L"секрет");
    // Once a new password is typed the old bytes have to go, so that the record does not hold two
    // answers to what should be saved.
    EXPECT_TRUE(ServerList.GetHost(0)->UnreadablePassword.empty());
    window.sbAddRuleClick();
    // The server stays selected here and just the rule is not, so this checks the rule fields' own
    // guard, apart from the one for server fields.
    window.lvPartList.ClearSelection();
    Type(window.eExtList, L"gif");
    EXPECT_EQ(ServerList.GetHost(0)->GetPartition(0)->ExtList, L"") << "no rule selected: nothing to change";

    window.lvPartList.Select(0);
    Type(window.eRuleName, L"Картинки");
    Type(window.eExtList, L"JPG,PNG");
    Click(window.cbIsException);
    EXPECT_EQ(Column(window.lvPartList, 1), (std::vector<std::wstring>{L"Картинки"}));
    EXPECT_EQ(Column(window.lvPartList, 2), (std::vector<std::wstring>{L"+"}));
    // Unticked again so that the rule saved below is an ordinary one with an extension list, not
    // an exception.
    Click(window.cbIsException);

    // Hiding saves, and the save lower-cases the list in the record itself.
    window.Show();
    window.Hide();
    // The fields are filled when a row is selected. Selecting the rule anew brings the text from
    // the record, where the save has turned \"JPG,PNG\" into \"jpg,png\", back into the field.
    window.lvPartList.ClearSelection();
    window.lvPartList.Select(0);
    EXPECT_EQ(window.eExtList.Text(), L"jpg,png");

    TMessageBoxAnswerer yes(L"Tervanix", IDYES);
    window.sbRemoveRuleClick();
    EXPECT_EQ(yes.Texts(), (std::vector<std::wstring>{L"Удалить выбранное правило?"}));
    EXPECT_EQ(window.lvPartList.ItemCount(), 0);
    EXPECT_EQ(window.eRuleName.Text(), L"");
}

TEST_F(SettingsWindowTest, TheProtocolAndKeyFileFollowTheSelectedServerTakeTheKeyboardAndAreSaved)
{
    TfrmSettings window(Place);
    // One press of the down arrow moves the closed list to its next entry. The entries run FTP,
    // FTP over TLS, SFTP, implicit TLS, so starting from plain FTP two presses give SFTP and three
    // give implicit TLS.
    const auto down = [&] {
        SendMessageW(window.cbProtocol.Handle(), WM_KEYDOWN, VK_DOWN, 0x01500001);
        SendMessageW(window.cbProtocol.Handle(), WM_KEYUP, VK_DOWN, 0xC1500001);
    };
    std::vector<std::wstring> offered;  // what the file dialog was opened on
    std::wstring answer = L"C:\\keys\\id_ed25519";
    // Stands in for the file dialog, which would otherwise wait for a user. The answer is captured
    // by reference, so changing it later in the test changes what the next call returns.
    window.ChooseKeyFile = [&](const std::wstring& current) {
        offered.push_back(current);
        return answer;
    };
    window.sbAddServerClick();
    window.sbAddServerClick();
    window.lvServerList.ClearSelection();
    down();
    window.sbBrowseKeyClick();
    EXPECT_EQ(window.cbProtocol.Selected(), -1) << "no server selected: nothing to set";
    // With no server selected the dialog must not open at all, since the chosen path would have no
    // record to go to.
    EXPECT_TRUE(offered.empty());
    EXPECT_EQ(ServerList.GetHost(0)->Protocol, TProtocol::Ftp);

    window.lvServerList.Select(0);
    EXPECT_EQ(window.cbProtocol.Selected(), 0) << "a new server speaks plain FTP";
    down();
    EXPECT_EQ(ServerList.GetHost(0)->Protocol, TProtocol::FtpTls);
    down();
    EXPECT_EQ(ServerList.GetHost(0)->Protocol, TProtocol::Sftp);
    window.sbBrowseKeyClick();
    EXPECT_EQ(window.eKeyFile.Text(), answer);
    Type(window.eKeyFile, L"C:\\keys\\typed");
    answer.clear();  // cancelled: the field keeps what it had
    window.sbBrowseKeyClick();
    // Two entries for three clicks on the browse button: the click without a server opened
    // nothing. The second entry shows that the dialog starts from the path typed in the field, not
    // from the one chosen earlier.
    EXPECT_EQ(offered, (std::vector<std::wstring>{L"", L"C:\\keys\\typed"}));
    EXPECT_EQ(ServerList.GetHost(0)->KeyFile, L"C:\\keys\\typed");

    // The port's default in the word about a wrong port is the protocol's.
    {
        TMessageBoxAnswerer ok(L"Tervanix", IDOK);
        // The selected server speaks SFTP by now, so the message must name 22. The test of the
        // port field gets the same sentence with 21 for a plain FTP server.
        Type(window.ePort, L"0");
        EXPECT_EQ(ok.Texts(), (std::vector<std::wstring>{
                                  L"Порт — число от 1 до 65535. Пустое поле — порт по умолчанию (22)."}));
    }

    window.lvServerList.ClearSelection();
    window.lvServerList.Select(1);
    // The second server was never edited, so its own plain FTP and empty key file must replace
    // what the fields showed for the first.
    EXPECT_EQ(window.cbProtocol.Selected(), 0);
    EXPECT_EQ(window.eKeyFile.Text(), L"");
    for (int i = 0; i < 3; ++i)
        down();
    EXPECT_EQ(window.cbProtocol.Text(), L"FTP через TLS (неявный)");
    EXPECT_EQ(ServerList.GetHost(1)->Protocol, TProtocol::FtpImplicitTls);
    // Back to the first server: the three presses made for the second must not have touched its
    // protocol or key file.
    window.lvServerList.ClearSelection();
    window.lvServerList.Select(0);
    EXPECT_EQ(window.cbProtocol.Text(), L"SFTP");
    EXPECT_EQ(window.eKeyFile.Text(), L"C:\\keys\\typed");

    const TServerList saved = SavedByHiding(window);
    ASSERT_EQ(saved.HostCount(), 2);
    EXPECT_EQ(saved.GetHost(0)->Protocol, TProtocol::Sftp);
    EXPECT_EQ(saved.GetHost(0)->KeyFile, L"C:\\keys\\typed");
    EXPECT_EQ(saved.GetHost(1)->Protocol, TProtocol::FtpImplicitTls);
}

TEST_F(SettingsWindowTest, TheNameEncodingAndTheConnectionsFollowTheSelectedServerAndAreSaved)
{
    TfrmSettings window(Place);
    // The keyboard's way: the neighbouring entry of the closed list, as the arrow keys choose it.
    const auto press = [&](TComboBox& box, WPARAM key) {
        SendMessageW(box.Handle(), WM_KEYDOWN, key, 0x01500001);
        SendMessageW(box.Handle(), WM_KEYUP, key, 0xC1500001);
    };
    window.sbAddServerClick();
    window.sbAddServerClick();
    window.lvServerList.ClearSelection();
    EXPECT_EQ(window.cbNameEncoding.Selected(), -1) << "no server selected: nothing shown";
    EXPECT_EQ(window.cbConnections.Selected(), -1);

    window.lvServerList.Select(1);
    EXPECT_EQ(window.cbNameEncoding.Selected(), 0) << "a new server finds the encoding out";
    EXPECT_EQ(window.cbConnections.Text(), L"4") << "a new server uses four connections";
    // Two steps down from entry 0 lead to entry 2, Windows-1251, which is also the number expected
    // in the registry below.
    press(window.cbNameEncoding, VK_DOWN);
    press(window.cbNameEncoding, VK_DOWN);
    // The numbers of connections stand in ascending order, so two steps up from 4 pass 3 and end
    // at 2.
    press(window.cbConnections, VK_UP);
    press(window.cbConnections, VK_UP);
    EXPECT_EQ(window.cbNameEncoding.Selected(), 2);
    EXPECT_EQ(ServerList.GetHost(1)->NameEncoding, TNameEncoding::Windows1251);
    EXPECT_EQ(window.cbConnections.Text(), L"2");
    EXPECT_EQ(ServerList.GetHost(1)->Connections, 2);
    window.lvServerList.ClearSelection();
    window.lvServerList.Select(0);
    EXPECT_EQ(window.cbNameEncoding.Selected(), 0);
    EXPECT_EQ(window.cbConnections.Text(), L"4");

    const TServerList saved = SavedByHiding(window);
    ASSERT_EQ(saved.HostCount(), 2);
    EXPECT_EQ(saved.GetHost(0)->NameEncoding, TNameEncoding::Auto);
    EXPECT_EQ(saved.GetHost(1)->NameEncoding, TNameEncoding::Windows1251);
    // ReadInteger gives an optional, so this checks that the value is absent. A stored 0 would
    // fail here even though it is a number that converts to false.
    EXPECT_FALSE(TRegKey::OpenRead(Place.RegistryKey + L"\\FTP_Preset1").ReadInteger(L"NameEncoding"))
        << "found out is the default: the value is written only when chosen";
    EXPECT_EQ(TRegKey::OpenRead(Place.RegistryKey + L"\\FTP_Preset2").ReadInteger(L"NameEncoding"), 2);
    EXPECT_EQ(saved.GetHost(1)->Connections, 2);
}

// The port: empty is the default, a number in range is taken, anything else is refused with a word
// and the field shows the port the server keeps.
TEST_F(SettingsWindowTest, ThePortIsTakenWhenInRangeAndRefusedWithAWordOtherwise)
{
    TfrmSettings window(Place);
    window.sbAddServerClick();
    Type(window.ePort, L"2121");
    EXPECT_EQ(ServerList.GetHost(0)->Port, 2121);
    // Both sides of the range: 0 is just below it and 65536 just above. 99999 lies further out and
    // still has five digits, like the largest valid port, so a check of the length would not catch
    // it.
    for (const wchar_t* wrong : {L"0", L"65536", L"99999"}) {
        // Made anew for each value, so its list holds the one message that this value caused.
        TMessageBoxAnswerer ok(L"Tervanix", IDOK);
        Type(window.ePort, wrong);
        EXPECT_EQ(ok.Texts(), (std::vector<std::wstring>{
                                  L"Порт — число от 1 до 65535. Пустое поле — порт по умолчанию (21)."}))
            << WideToUtf8(wrong);
        // The refused number must reach neither the record nor the field: both go back to the 2121
        // taken before the loop.
        EXPECT_EQ(ServerList.GetHost(0)->Port, 2121);
        EXPECT_EQ(window.ePort.Text(), L"2121");
    }
    // The style filters typed characters and nothing more. It does not limit the range and does
    // not apply to text set by the program, so the refusals above are still needed.
    EXPECT_NE(GetWindowLongPtrW(window.ePort.Handle(), GWL_STYLE) & ES_NUMBER, 0) << "only digits can be typed";
    Type(window.ePort, L"");
    EXPECT_EQ(ServerList.GetHost(0)->Port, 0) << "empty: the default";

    Type(window.ePort, L"990");
    window.sbAddServerClick();
    // The field still held 990 when the server was added. It must be emptied for the new record,
    // whose port 0 is shown as an empty field and not as \"0\".
    EXPECT_EQ(window.ePort.Text(), L"") << "a new server has the default";
    window.lvServerList.ClearSelection();
    window.lvServerList.Select(0);
    EXPECT_EQ(window.ePort.Text(), L"990");
    const TServerList saved = SavedByHiding(window);
    ASSERT_EQ(saved.HostCount(), 2);
    EXPECT_EQ(saved.GetHost(0)->Port, 990);
    EXPECT_EQ(saved.GetHost(1)->Port, 0);
}

TEST_F(SettingsWindowTest, DownloadDirectoryGoesToTheIniFileEvenWhenEmpty)
{
    {
        TfrmSettings window(Place);
        // With no ini file yet, the folder is derived from the program's path: the folder of kExe
        // with \"Tervanix-Download\\\" added.
        EXPECT_EQ(window.eDownloadDir.Text(), L"C:\\Program Files\\Tervanix\\Tervanix-Download\\");
        window.eDownloadDir.SetText(L"");
        // Called directly because this is where the folder is written to the ini file. The check
        // after the block reads that file.
        window.FormDestroy();
    }
    EXPECT_EQ(TIniFile(Place.IniPath).Read(kSettingsSection, kDownloadDirKey), std::wstring());
    // An emptied folder must be told apart from one never set. If the two were treated alike, this
    // window would show the default folder again, as the first one did.
    TfrmSettings again(Place);
    EXPECT_EQ(again.eDownloadDir.Text(), L"");
}

// The window's fields take Tab and Shift+Tab as a dialog's do, through the program's pump.
TEST_F(SettingsWindowTest, TabAndShiftTabMoveBetweenTheFields)
{
    TfrmSettings window(Place);
    window.sbAddServerClick();
    window.BringToFront();
    SetFocus(window.eServerName.Handle());
    ASSERT_EQ(GetFocus(), window.eServerName.Handle());
    // Gives the Tab message to the program's own pump step and not to the field, because moving
    // between fields is the pump's work and SendMessageW would go past it. The message is
    // addressed to whichever field has the focus at that moment.
    const auto tab = [](bool shift) {
        BYTE keys[256] = {};
        GetKeyboardState(keys);
        // The message does not say whether Shift is held; that is read from the thread's keyboard
        // state, where the high bit, 0x80, means down. The state is set before the dispatch and
        // cleared after it, so that the next plain Tab does not go backwards.
        keys[VK_SHIFT] = shift ? 0x80 : 0;
        SetKeyboardState(keys);
        MSG message{GetFocus(), WM_KEYDOWN, VK_TAB, 0x000F0001, 0, {}};
        DispatchOne(message);
        keys[VK_SHIFT] = 0;
        SetKeyboardState(keys);
    };
    tab(false);
    EXPECT_EQ(GetFocus(), window.eURL.Handle());
    tab(false);
    EXPECT_EQ(GetFocus(), window.eRoot.Handle());
    tab(true);
    EXPECT_EQ(GetFocus(), window.eURL.Handle());
    SetFocus(window.eHost.Handle());
    tab(false);
    EXPECT_EQ(GetFocus(), window.ePort.Handle()) << "the port comes after the host";
    tab(false);
    EXPECT_EQ(GetFocus(), window.eUsername.Handle());
}

// The main window's tree is asked before a record goes: it may refuse while it uses the store.
TEST_F(SettingsWindowTest, RemovalsAskFirstWhetherTheRecordsMayGo)
{
    TfrmSettings window(Place);
    window.sbAddServerClick();
    window.sbAddRuleClick();
    int asked = 0;
    bool allow = false;
    // The counter and the answer are captured by reference, so the one callback first refuses and
    // later allows.
    window.OnBeforeRemove = [&] {
        ++asked;
        return allow;
    };
    TMessageBoxAnswerer yes(L"Tervanix", IDYES);
    // The rule goes first: removing the server would take its rules with it and leave nothing to
    // try the rule's button on.
    window.sbRemoveRuleClick();
    window.sbRemoveServerClick();
    EXPECT_EQ(asked, 2);
    ASSERT_EQ(ServerList.HostCount(), 1) << "refused: the server stays";
    EXPECT_EQ(ServerList.GetHost(0)->PartitionCount(), 1) << "refused: the rule stays";
    allow = true;
    window.sbRemoveRuleClick();
    EXPECT_EQ(ServerList.GetHost(0)->PartitionCount(), 0);
    window.sbRemoveServerClick();
    EXPECT_EQ(ServerList.HostCount(), 0);
    // Two refused and two allowed removals, each asking exactly once. The refusals count as well,
    // so a removal that skipped the question would show here.
    EXPECT_EQ(asked, 4);
}

} // namespace

// "Запускать вместе с Windows" writes the user's Run entry for this program and removes it; the
// box shows whether the entry starts this very program.
TEST_F(SettingsWindowTest, TheAutoStartBoxWritesAndRemovesTheRunEntry)
{
    // Reads the registry anew at each call, so it shows the entry as it is after the latest click.
    // An empty result means there is no entry.
    const auto entry = [] { return TRegKey::OpenRead(kRunKey).ReadString(kRunValueName); };
    // The Run key belongs to the whole user account and is not below the test's own key, so SetUp
    // and TearDown do not clear it. The test removes the entry itself, here and at the end.
    TRegKey::Create(kRunKey).DeleteValue(kRunValueName);
    {
        TfrmSettings window(Place);
        EXPECT_FALSE(window.cbAutoStart.Checked());
        Click(window.cbAutoStart);
        EXPECT_TRUE(window.cbAutoStart.Checked());
        // The path contains spaces, so it has to be stored in quotes. Without them Windows could
        // take \"C:\\Program\" for the program and the rest for its arguments.
        EXPECT_EQ(entry(), L"\"" + Place.ExePath + L"\"");
    }
    {
        TfrmSettings window(Place);
        EXPECT_TRUE(window.cbAutoStart.Checked()) << "the entry is found again";
        // A button reacts to the space bar when the key is released, so the box changes with the
        // second message.
        SendMessageW(window.cbAutoStart.Handle(), WM_KEYDOWN, VK_SPACE, 0x00390001);  // and the keyboard
        SendMessageW(window.cbAutoStart.Handle(), WM_KEYUP, VK_SPACE, 0xC0390001);
        EXPECT_FALSE(window.cbAutoStart.Checked());
        EXPECT_FALSE(entry());
    }
    // The same file name in another folder: comparing names alone would tick the box, so the whole
    // path has to count.
    TRegKey::Create(kRunKey).WriteString(kRunValueName, L"\"C:\\elsewhere\\Tervanix.exe\"");
    {
        TfrmSettings window(Place);
        EXPECT_FALSE(window.cbAutoStart.Checked()) << "another copy's entry is not this program's";
    }
    TRegKey::Create(kRunKey).DeleteValue(kRunValueName);
}

namespace {

// Serves the window's messages while `busy` says so, a minute at most.
void PumpWhile(const std::function<bool()>& busy)
{
    // The steady clock is not moved by changes to the system time, so the minute stays a minute.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (busy() && std::chrono::steady_clock::now() < deadline) {
        MSG message;
        // Takes whatever is queued for this thread's windows before the condition is tested again.
        // The short sleep after it keeps the wait from using a whole processor core.
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        Sleep(5);
    }
}

bool Has(const std::wstring& text, const std::wstring& part) { return text.find(part) != std::wstring::npos; }

} // namespace

// "Проверить сервер" follows a published file the whole way, off the window's thread: the login,
// the site root, the partitions' folders (the missing one made on the user's yes), a probe file
// stored in the site root and fetched from the site's address, then removed. Each step that does
// not work is a sentence of its own: the site that serves another folder answers 404, a site
// nobody serves cannot be reached, a wrong password is the login's failure.
TEST_F(SettingsWindowTest, CheckingAServerFollowsAPublishedFileToTheSite)
{
    const std::string folder = fixture::Unique("check-server");
    const fs::path site = fixture::FreshFolder(fixture::Home(fixture::kMain), folder);
    // Of the two partition folders used below just \"img\" exists beforehand. \"new/2024\" is left
    // for the check to make, and needs two levels at once.
    fs::create_directories(site / "img");
    TfrmSettings window(Place);
    window.sbAddServerClick();
    const PServerRec server = window.SelectedServer();
    server->Caption = L"Проверяемый";
    server->Host = fixture::kMain.Host;
    server->Username = fixture::kMain.Username;
    server->Password = fixture::kMain.Password;
    server->SiteRoot = L"/" + fixture::Wide(folder);
    for (const wchar_t* workDir : {L"img", L"new/2024"}) {
        server->NewPartition();
        server->GetPartition(server->PartitionCount() - 1)->Caption = workDir;
        server->GetPartition(server->PartitionCount() - 1)->WorkDir = workDir;
    }
    const std::wstring probes = L"http://127.0.0.45/" + fixture::Wide(folder) + L"/";
    // The order of the cases matters. The first makes the missing folder, so the second can expect
    // that the folders of all partitions are in place. The second address also lacks the final
    // slash, and the report has to show it with one before the probe's name.
    const struct {
        std::wstring Url;
        const wchar_t* Password;
        std::vector<std::wstring> Said;  // parts of the report, in its order
        bool Passed;
    } cases[] = {
        {probes, fixture::kMain.Password,
         {L"Подключение и вход работают.", L"Созданы папки разделов: «/" + fixture::Wide(folder) + L"/new/2024» (раздел «new/2024»).",
          L"Загрузка в корень сайта работает.", L"Ссылки работают: файл, загруженный в корень сайта, открывается по адресу " + probes + L"tervanix-check-"},
         true},
        {L"http://127.0.0.46/" + fixture::Wide(folder),
         fixture::kMain.Password,
         {L"Папки всех разделов на месте.", L"Ссылки не работают: по адресу http://127.0.0.46/" + fixture::Wide(folder) + L"/tervanix-check-",
          L" сервер ответил 404. Проверьте «Ссылка на сайт» и «Корень сайта»."},
         false},
        {L"http://127.0.0.47/", fixture::kMain.Password, {L"Ссылки не работают: сайт по адресу http://127.0.0.47/tervanix-check-", L" недоступен ("}, false},
        {probes, L"not the password", {L"Не удалось подключиться к серверу и войти: 530 "}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(WideToUtf8(c.Url + L" " + c.Password));
        server->SiteURL = c.Url;
        server->Password = c.Password;
        TMessageBoxAnswerer yes(L"Проверка сервера", IDYES);
        // The question and the report are told apart by caption: the report's includes the
        // server's name. With two answerers the report's list holds nothing but the report, even
        // in the case where the question about folders comes up.
        TMessageBoxAnswerer report(L"Проверка сервера «Проверяемый»", IDOK);
        window.sbCheckServerClick();
        // The click returns while the check is still running on another thread, which is why these
        // two states can be seen here at all.
        EXPECT_TRUE(window.CheckingServer());
        EXPECT_FALSE(window.sbCheckServer.Enabled()) << "one check at a time";
        // Waits for both the end of the check and the report, since one may be seen before the
        // other. If either fails to come, the wait ends after a minute and the assertions below
        // fail.
        PumpWhile([&] { return window.CheckingServer() || report.Texts().empty(); });
        EXPECT_TRUE(window.sbCheckServer.Enabled());
        ASSERT_EQ(report.Texts().size(), 1u);
        const std::wstring said = report.Texts().front();
        // Each part is looked for after the end of the one before, so the order of the sentences
        // is checked too. A part that is not found leaves the position alone, and the remaining
        // parts are still looked for.
        std::size_t at = 0;
        for (const std::wstring& part : c.Said) {
            const std::size_t found = said.find(part, at);
            EXPECT_NE(found, std::wstring::npos) << WideToUtf8(part) << "\nin\n" << WideToUtf8(said);
            at = found == std::wstring::npos ? at : found + part.size();
        }
        // A passed check is recognised by the absence of both failure phrases, so an extra failure
        // sentence that the listed parts do not mention is noticed as well.
        EXPECT_EQ(!Has(said, L"не работают") && !Has(said, L"Не удалось"), c.Passed) << WideToUtf8(said);
        // The probe is stored directly in the site root, so the subfolders need not be searched.
        // It has to be gone after the failed cases too, where the file was stored but could not be
        // fetched.
        for (const auto& entry : fs::directory_iterator(site))
            EXPECT_EQ(entry.path().filename().string().rfind("tervanix-check-", 0), std::string::npos) << "the probe was left";
    }
    // Looks at the server's disk and not at the report: the folder the first case said it had made
    // is really there.
    EXPECT_TRUE(fs::is_directory(site / "new" / "2024"));
}
