// The store in Wine's real registry, each test below a base key of its own; what the store wrote
// is read back with plain registry calls.
#include "platform/Registry.h"
#include "platform/Text.h"
#include "store/LeftBehindFiles.h"
#include "store/TervanixDB.h"
#include "upload/UploadWorker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>

namespace {

// Derives the key from the running test's name alone, so two tests of the same name in different
// suites would share one. Copying char by char into a wide string is enough because a test name is
// a C++ identifier, written here in ASCII.
std::wstring BaseKey()
{
    // current_test_info() is null while no test runs, so this may be called only from a fixture or
    // a test body.
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    return L"Software\\TervanixTests\\" + std::wstring(name.begin(), name.end());
}

// Every helper takes a key relative to Base: an empty string for the base key itself, or a path
// that starts with a backslash, as in "\\FTP_Preset1". The path is simply appended, so without the
// backslash it would name a sibling of Base.
struct TRegistryTest : ::testing::Test {
    // gtest builds a new fixture object for each test, with the test's info already set, so this
    // initializer sees the right name.
    std::wstring Base = BaseKey();
    // Clearing beforehand too matters after a run that was killed: its TearDown never ran, and its
    // keys would be loaded as servers here.
    void SetUp() override { Remove(); }
    void TearDown() override
    {
        // The hook is static and outlives the test, while the lambdas put into it capture the
        // test's locals by reference. A test left early by an ASSERT or an exception would
        // otherwise leave a hook with dangling references for the next one.
        TRegKey::BeforeWrite = nullptr;
        Remove();
    }
    void Remove()
    {
        // The ".saving" key stands beside Base, not below it, so deleting the tree of Base does
        // not reach it. A save broken off halfway can leave it there.
        for (const std::wstring& key : {Base, Base + L".saving"}) {
            // The results are ignored on purpose: a key that does not exist is already in the
            // wanted state.
            RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
            RegDeleteKeyW(HKEY_CURRENT_USER, key.c_str());
        }
    }

    // Plain registry reads.
    std::wstring Str(const std::wstring& key, const wchar_t* value)
    {
        // Room for 1023 characters and the terminator. A longer text makes the call fail and so
        // also reads as "<missing>", as does a value that is not REG_SZ; use Has to prove that a
        // value is really absent.
        wchar_t buffer[1024];
        DWORD size = sizeof buffer;
        if (RegGetValueW(HKEY_CURRENT_USER, (Base + key).c_str(), value, RRF_RT_REG_SZ, nullptr, buffer, &size) !=
            ERROR_SUCCESS)
            return L"<missing>";
        return buffer;
    }
    DWORD Type(const std::wstring& key, const wchar_t* value)
    {
        // Stays REG_NONE when the value does not exist, so a comparison with a real type fails
        // instead of reading an unset variable.
        DWORD type = REG_NONE;
        RegGetValueW(HKEY_CURRENT_USER, (Base + key).c_str(), value, RRF_RT_ANY, &type, nullptr, nullptr);
        return type;
    }
    // Succeeds for a value of any type, so EXPECT_FALSE(Has(...)) means there is none at all, not
    // merely one of another type.
    bool Has(const std::wstring& key, const wchar_t* value)
    {
        return RegGetValueW(HKEY_CURRENT_USER, (Base + key).c_str(), value, RRF_RT_ANY, nullptr, nullptr, nullptr) ==
               ERROR_SUCCESS;
    }
    DWORD Dword(const std::wstring& key, const wchar_t* value)
    {
        // A marker that the call leaves alone when the value is missing or is no DWORD. Starting
        // from 0 would let a check for a stored 0 pass with nothing stored.
        DWORD data = 12345;
        DWORD size = sizeof data;
        RegGetValueW(HKEY_CURRENT_USER, (Base + key).c_str(), value, RRF_RT_REG_DWORD, nullptr, &data, &size);
        return data;
    }
    // Reads through TRegKey, unlike the helpers above, and keeps the order the registry enumerates
    // in, so the tests compare names and order at once.
    std::vector<std::wstring> SubKeys(const std::wstring& key)
    {
        return TRegKey::OpenRead(Base + key).SubKeyNames();
    }
    void SetStr(const std::wstring& key, const wchar_t* value, const std::wstring& text)
    {
        // The size is in bytes and counts the terminator: "yes" is stored as (3 + 1) * 2 = 8
        // bytes. The call creates a missing key on the way, which lets a test lay out a whole
        // store without a save.
        RegSetKeyValueW(HKEY_CURRENT_USER, (Base + key).c_str(), value, REG_SZ, text.c_str(),
                        static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    }
    void SetDword(const std::wstring& key, const wchar_t* value, DWORD data)
    {
        RegSetKeyValueW(HKEY_CURRENT_USER, (Base + key).c_str(), value, REG_DWORD, &data, sizeof data);
    }
};

// Relies on NewHost appending at the end, since it fetches the new record as the last one. The
// password has Cyrillic letters, so a trip through a narrow encoding would show up when it is
// compared.
void AddServer(TServerList& list, const std::wstring& caption, int partitions = 1)
{
    list.NewHost();
    PServerRec server = list.GetHost(list.HostCount() - 1);
    server->Caption = caption;
    server->Host = caption + L".example.org";
    server->Password = L"пароль " + caption;
    // Index j is the partition just added only because a new server starts with none.
    for (int j = 0; j < partitions; ++j) {
        server->NewPartition();
        server->GetPartition(j)->Caption = caption + L" part " + std::to_wstring(j);
        server->GetPartition(j)->ExtList = L"jpg";
    }
}

std::vector<std::wstring> Captions(const TServerList& list)
{
    std::vector<std::wstring> captions;
    for (int i = 0; i < list.HostCount(); ++i)
        captions.push_back(list.GetHost(i)->Caption);
    return captions;
}

TEST_F(TRegistryTest, SaveWritesKeysValuesAndTypes)
{
    TServerList list;
    list.Initialize();
    list.AppPath = L"C:\\Program Files\\Tervanix\\Tervanix.exe";
    // No partitions from the helper, so the two added below are at index 0 and 1 and become
    // Ext_Rule1 and Ext_Rule2.
    AddServer(list, L"Мой сайт", 0);
    PServerRec server = list.GetHost(0);
    server->SiteURL = L"http://site.ru/";
    server->SiteRoot = L"/www";
    server->Username = L"user";
    server->NewPartition();
    server->NewPartition();
    TPartRec& pictures = *server->GetPartition(0);
    // IsException is false but a file name is set: the save must leave that name out, which the
    // "<missing>" check for Filename under Ext_Rule1 proves. The mixed case of "JPG, Png" is there
    // for the lower-casing.
    pictures = TPartRec{L"Картинки", L"img", L"JPG, Png", false, L"stale.txt"};
    TPartRec& rule = *server->GetPartition(1);
    rule = TPartRec{L"Правило", L"root", L"", true, L".htaccess"};
    AddServer(list, L"Второй", 0);
    list.SaveList(Base);

    EXPECT_EQ(Str(L"", L"AppPath"), list.AppPath);
    // Keys are numbered from 1 in list order, so the server at index 0 is FTP_Preset1.
    EXPECT_EQ(SubKeys(L""), (std::vector<std::wstring>{L"FTP_Preset1", L"FTP_Preset2"}));
    EXPECT_EQ(Str(L"\\FTP_Preset1", L"Caption"), L"Мой сайт");
    EXPECT_EQ(Str(L"\\FTP_Preset1", L"Host"), L"Мой сайт.example.org");
    EXPECT_EQ(Str(L"\\FTP_Preset1", L"URL"), L"http://site.ru/");
    EXPECT_EQ(Str(L"\\FTP_Preset1", L"Root"), L"/www");
    EXPECT_EQ(Str(L"\\FTP_Preset1", L"Username"), L"user");
    EXPECT_EQ(Type(L"\\FTP_Preset1", L"Password"), static_cast<DWORD>(REG_BINARY));
    EXPECT_EQ(Type(L"\\FTP_Preset1", L"IsDefault"), static_cast<DWORD>(REG_DWORD));
    // The test marks no server itself; the mark on the first and its absence on the second come
    // from the list.
    EXPECT_EQ(Dword(L"\\FTP_Preset1", L"IsDefault"), 1u);
    EXPECT_EQ(Dword(L"\\FTP_Preset2", L"IsDefault"), 0u);
    EXPECT_EQ(SubKeys(L"\\FTP_Preset1"), (std::vector<std::wstring>{L"Ext_Rule1", L"Ext_Rule2"}));
    EXPECT_EQ(Str(L"\\FTP_Preset1\\Ext_Rule1", L"Caption"), L"Картинки");
    EXPECT_EQ(Str(L"\\FTP_Preset1\\Ext_Rule1", L"WorkDir"), L"img");
    EXPECT_EQ(Str(L"\\FTP_Preset1\\Ext_Rule1", L"Extensions"), L"jpg, png");
    EXPECT_EQ(pictures.ExtList, L"jpg, png") << "saving lower-cases the record itself";
    EXPECT_EQ(Dword(L"\\FTP_Preset1\\Ext_Rule1", L"IsFileException"), 0u);
    EXPECT_EQ(Str(L"\\FTP_Preset1\\Ext_Rule1", L"Filename"), L"<missing>");
    EXPECT_EQ(Dword(L"\\FTP_Preset1\\Ext_Rule2", L"IsFileException"), 1u);
    EXPECT_EQ(Str(L"\\FTP_Preset1\\Ext_Rule2", L"Filename"), L".htaccess");

    // The password is not kept in the clear.
    const auto stored = TRegKey::OpenRead(Base + L"\\FTP_Preset1").ReadBinary(L"Password");
    // Fatal, because the search below dereferences the optional.
    ASSERT_TRUE(stored.has_value());
    const std::wstring clear = L"пароль Мой сайт";
    const auto* clearBytes = reinterpret_cast<const BYTE*>(clear.data());
    // Looks for the text's raw UTF-16 bytes, 15 characters of 2 bytes each without the terminator,
    // anywhere in the stored value. Getting the end iterator back means they were not found.
    EXPECT_EQ(std::search(stored->begin(), stored->end(), clearBytes, clearBytes + clear.size() * 2), stored->end());

    TServerList loaded;
    loaded.Initialize();
    loaded.LoadList(Base);
    // Fatal, as the lines below index into the list and need both servers.
    ASSERT_EQ(loaded.HostCount(), 2);
    EXPECT_EQ(loaded.AppPath, list.AppPath);
    EXPECT_EQ(loaded.GetHost(0)->Password, clear);
    EXPECT_TRUE(loaded.GetHost(0)->IsDefault);
    EXPECT_FALSE(loaded.GetHost(1)->IsDefault);
    ASSERT_EQ(loaded.GetHost(0)->PartitionCount(), 2);
    EXPECT_EQ(loaded.GetHost(0)->GetPartition(1)->ExceptionFilename, L".htaccess");
    EXPECT_TRUE(loaded.GetHost(0)->GetPartition(1)->IsException);

    // The extension's load: captions, default marks and the program's path; passwords stay
    // locked and partitions unread.
    TServerList forMenu;
    forMenu.Initialize();
    forMenu.LoadList(Base, TServerList::TLoadScope::Menu);
    ASSERT_EQ(forMenu.HostCount(), 2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(forMenu.GetHost(i)->Caption, loaded.GetHost(i)->Caption);
        EXPECT_EQ(forMenu.GetHost(i)->IsDefault, loaded.GetHost(i)->IsDefault);
        EXPECT_EQ(forMenu.GetHost(i)->Password, L"");
        EXPECT_EQ(forMenu.GetHost(i)->PartitionCount(), 0);
    }
    EXPECT_EQ(forMenu.AppPath, list.AppPath);
}

// "Заменять файлы целиком": on unless the store says 0, written only when off, kept by the copy
// an upload works on.
TEST_F(TRegistryTest, ReplacingFilesWholeIsOnUnlessTheStoreTurnsItOff)
{
    TServerList list;
    list.Initialize();
    AddServer(list, L"direct");
    list.GetHost(0)->AtomicReplace = false;
    AddServer(list, L"whole");
    list.SaveList(Base);
    EXPECT_EQ(Dword(L"\\FTP_Preset1", L"AtomicReplace"), 0u);
    EXPECT_FALSE(Has(L"\\FTP_Preset2", L"AtomicReplace"));

    TServerList loaded;
    loaded.Initialize();
    loaded.LoadList(Base);
    ASSERT_EQ(loaded.HostCount(), 2);
    EXPECT_FALSE(loaded.GetHost(0)->AtomicReplace);
    EXPECT_TRUE(loaded.GetHost(1)->AtomicReplace);
    // The copy is checked with the value that is off: a copy that lost the field would fall back
    // to on, and a check on the other server would not notice.
    EXPECT_FALSE(TServerRec(*loaded.GetHost(0)).AtomicReplace);
    EXPECT_FALSE(SessionSettingsOf(*loaded.GetHost(0)).ReplaceWhole);
    EXPECT_TRUE(SessionSettingsOf(*loaded.GetHost(1)).ReplaceWhole);
}

TEST_F(TRegistryTest, TlsSettingAndTrustedCertificatesSurviveSaveAndLoadAndAreAbsentForPlainFtp)
{
    const std::wstring first(95, L'A'), second = L"01:23:" + std::wstring(89, L'F');
    TServerList list;
    list.Initialize();
    AddServer(list, L"tls");
    const PServerRec tls = list.GetHost(0);
    tls->Protocol = TProtocol::FtpTls;
    tls->TrustedCertificates = {tls->CertificateTrustEntry(first), tls->CertificateTrustEntry(second)};
    AddServer(list, L"plain");
    list.SaveList(Base);

    const std::wstring host = tls->Host + L":21=";
    EXPECT_EQ(Dword(L"\\FTP_Preset1", L"UseTLS"), 1u);
    EXPECT_EQ(Dword(L"\\FTP_Preset1", L"Protocol"), 1u);
    EXPECT_EQ(Str(L"\\FTP_Preset1", L"TrustedCertificates"), host + first + L";" + host + second);
    // A plain server's key is what it was before the setting existed.
    EXPECT_TRUE(Has(L"\\FTP_Preset2", L"IsDefault"));
    EXPECT_FALSE(Has(L"\\FTP_Preset2", L"UseTLS"));
    EXPECT_FALSE(Has(L"\\FTP_Preset2", L"Protocol"));
    EXPECT_FALSE(Has(L"\\FTP_Preset2", L"TrustedCertificates"));

    TServerList loaded;
    loaded.Initialize();
    loaded.LoadList(Base);
    ASSERT_EQ(loaded.HostCount(), 2);
    EXPECT_EQ(loaded.GetHost(0)->Protocol, TProtocol::FtpTls);
    EXPECT_EQ(loaded.GetHost(0)->TrustedCertificates, (std::vector<std::wstring>{host + first, host + second}));
    EXPECT_EQ(loaded.GetHost(1)->Protocol, TProtocol::Ftp);
    EXPECT_TRUE(loaded.GetHost(1)->TrustedCertificates.empty());
    // The copy an upload works on carries both.
    TServerRec copy(*loaded.GetHost(0));
    EXPECT_EQ(copy.Protocol, TProtocol::FtpTls);
    EXPECT_TRUE(copy.TrustsCertificate(second));
    // The trust is the host's: another host asks again.
    copy.Host = L"elsewhere.example";
    EXPECT_FALSE(copy.TrustsCertificate(second));

    // Written by hand as older programs did, bare fingerprints with stray separators: plain FTP,
    // empty entries gone, the fingerprint trusted for the host the server has.
    SetStr(L"\\FTP_Preset2", L"TrustedCertificates", L";" + first + L";;");
    SetDword(L"\\FTP_Preset2", L"UseTLS", 0);
    TServerList again;
    again.Initialize();
    again.LoadList(Base);
    EXPECT_EQ(again.GetHost(1)->Protocol, TProtocol::Ftp);
    EXPECT_EQ(again.GetHost(1)->TrustedCertificates, std::vector<std::wstring>{again.GetHost(1)->Host + L":21=" + first});
    EXPECT_TRUE(again.GetHost(1)->TrustsCertificate(first));
}

// Implicit FTP over TLS is Protocol 3 with UseTLS beside it (a program that does not know 3 takes
// the server for FTP over TLS, never for plain FTP), on port 990 unless one is set.
TEST_F(TRegistryTest, ImplicitFtpOverTlsIsSavedWithUseTlsAndItsOwnPort)
{
    TServerList list;
    list.Initialize();
    AddServer(list, L"implicit");
    list.GetHost(0)->Protocol = TProtocol::FtpImplicitTls;
    EXPECT_EQ(list.GetHost(0)->ServerPort(), 990);
    EXPECT_TRUE(list.GetHost(0)->UsesTls());
    list.SaveList(Base);
    EXPECT_EQ(Dword(L"\\FTP_Preset1", L"Protocol"), 3u);
    EXPECT_EQ(Dword(L"\\FTP_Preset1", L"UseTLS"), 1u);
    TServerList loaded;
    loaded.Initialize();
    loaded.LoadList(Base);
    EXPECT_EQ(loaded.GetHost(0)->Protocol, TProtocol::FtpImplicitTls);
}

// SFTP: the protocol, the key file and the trusted host keys come back; a store without "Protocol"
// (an older program's) is read by "UseTLS", and a number the program does not know is not taken.
TEST_F(TRegistryTest, SftpSettingsSurviveSaveAndLoadAndOlderStoresReadByUseTls)
{
    const std::wstring key1 = L"SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU", key2 = L"SHA256:" + std::wstring(43, L'x');
    TServerList list;
    list.Initialize();
    AddServer(list, L"sftp");
    const PServerRec sftp = list.GetHost(0);
    sftp->Protocol = TProtocol::Sftp;
    sftp->KeyFile = L"C:\\Users\\Пётр\\.ssh\\id_ed25519";
    sftp->TrustedHostKeys = {key1, key2};
    EXPECT_EQ(sftp->ServerPort(), 22) << "SFTP's own port without one set";
    AddServer(list, L"plain");
    list.SaveList(Base);

    EXPECT_EQ(Dword(L"\\FTP_Preset1", L"Protocol"), 2u);
    EXPECT_FALSE(Has(L"\\FTP_Preset1", L"UseTLS")) << "an older program must not take it for FTP over TLS";
    EXPECT_EQ(Str(L"\\FTP_Preset1", L"TrustedHostKeys"), key1 + L";" + key2);
    EXPECT_FALSE(Has(L"\\FTP_Preset2", L"KeyFile"));
    EXPECT_FALSE(Has(L"\\FTP_Preset2", L"TrustedHostKeys"));

    TServerList loaded;
    loaded.Initialize();
    loaded.LoadList(Base);
    const PServerRec back = loaded.GetHost(0);
    EXPECT_EQ(back->Protocol, TProtocol::Sftp);
    EXPECT_EQ(back->KeyFile, sftp->KeyFile);
    EXPECT_EQ(back->TrustedHostKeys, (std::vector<std::wstring>{key1, key2}));
    EXPECT_TRUE(TServerRec(*back).TrustsHostKey(key2));
    EXPECT_FALSE(back->TrustsHostKey(L"SHA256:other"));

    struct TCase {
        std::optional<DWORD> useTls, protocol;
        TProtocol expected;
    };
    for (const TCase& c : {TCase{1, std::nullopt, TProtocol::FtpTls}, TCase{std::nullopt, std::nullopt, TProtocol::Ftp},
                           TCase{1, 0, TProtocol::Ftp}, TCase{0, 2, TProtocol::Sftp},
                           TCase{1, 7, TProtocol::FtpTls}, TCase{0, 7, TProtocol::Ftp},
                           TCase{1, 3, TProtocol::FtpImplicitTls}}) {
        const std::wstring preset = L"\\FTP_Preset2";
        RegDeleteKeyValueW(HKEY_CURRENT_USER, (Base + preset).c_str(), L"UseTLS");
        RegDeleteKeyValueW(HKEY_CURRENT_USER, (Base + preset).c_str(), L"Protocol");
        if (c.useTls)
            SetDword(preset, L"UseTLS", *c.useTls);
        if (c.protocol)
            SetDword(preset, L"Protocol", *c.protocol);
        TServerList again;
        again.Initialize();
        again.LoadList(Base);
        EXPECT_EQ(again.GetHost(1)->Protocol, c.expected)
            << "UseTLS " << c.useTls.value_or(99) << ", Protocol " << c.protocol.value_or(99);
    }
}

// The number of connections and the port are written only when they are not the default; absent
// or out of range reads as the default.
TEST_F(TRegistryTest, ConnectionsAndPortSurviveSaveAndLoadAndOddValuesReadAsTheDefault)
{
    TServerList list;
    list.Initialize();
    AddServer(list, L"two");
    list.GetHost(0)->Connections = 2;
    list.GetHost(0)->Port = 2121;
    AddServer(list, L"default");
    list.SaveList(Base);
    EXPECT_EQ(Dword(L"\\FTP_Preset1", L"Connections"), 2u);
    EXPECT_EQ(Dword(L"\\FTP_Preset1", L"Port"), 2121u);
    for (const wchar_t* value : {L"Connections", L"Port"})
        EXPECT_FALSE(Has(L"\\FTP_Preset2", value)) << WideToUtf8(value);

    TServerList loaded;
    loaded.Initialize();
    loaded.LoadList(Base);
    ASSERT_EQ(loaded.HostCount(), 2);
    const TServerRec copy(*loaded.GetHost(0));  // the copy an upload works on
    EXPECT_EQ(copy.Connections, 2);
    EXPECT_EQ(copy.Port, 2121);
    EXPECT_EQ(loaded.GetHost(1)->Connections, 4);
    // Port 0 means that none is set; the trust entry below then uses 21, the port of plain FTP.
    EXPECT_EQ(loaded.GetHost(1)->Port, 0);
    // A certificate is trusted for the host and the port it was shown on.
    EXPECT_EQ(copy.CertificateTrustEntry(L"AB"), copy.Host + L":2121=AB");
    EXPECT_EQ(loaded.GetHost(1)->CertificateTrustEntry(L"AB"), loaded.GetHost(1)->Host + L":21=AB");

    // None of the four is accepted as a number of connections, so each reads as 4. As a port,
    // 70000 is above 65535 and 0xFFFFFFFF would be -1 in a signed int; both read as 0, while 9 is
    // kept.
    for (const DWORD odd : {0u, 9u, 70000u, 0xFFFFFFFFu}) {
        SetDword(L"\\FTP_Preset1", L"Connections", odd);
        SetDword(L"\\FTP_Preset1", L"Port", odd);
        TServerList again;
        again.Initialize();
        again.LoadList(Base);
        EXPECT_EQ(again.GetHost(0)->Connections, 4) << odd;
        EXPECT_EQ(again.GetHost(0)->Port, odd == 9u ? 9 : 0) << odd << " (9 is a port, the others are not)";
    }
}

TEST_F(TRegistryTest, LoadNormalisesAndSurvivesOddValues)
{
    // Gaps in the numbering and a name without the usual prefix: the load takes every subkey as a
    // server, whatever it is called.
    const std::wstring a = L"\\FTP_Preset1", b = L"\\Old", c = L"\\FTP_Preset3";
    SetStr(L"", L"AppPath", L"C:\\t.exe");
    SetStr(a, L"URL", L"http://x.ru\\site");
    SetStr(a, L"Root", L"www\\htdocs");
    // A string where the store itself writes binary: it is taken as the password in clear, and the
    // next save turns it into REG_BINARY.
    SetStr(a, L"Password", L"clear text");
    SetStr(a, L"IsDefault", L"yes");  // wrong type: not a mark, and the load goes on
    SetStr(a + L"\\Ext_Rule1", L"Extensions", L"JPG");
    SetDword(a + L"\\Ext_Rule1", L"IsFileException", 0);
    // Read only for a file exception; with IsFileException 0 the record's file name stays empty.
    SetStr(a + L"\\Ext_Rule1", L"Filename", L"ignored");
    SetStr(b, L"URL", L"http://y.ru/");
    SetStr(b, L"Root", L"/");
    SetDword(b, L"IsDefault", 0xFFFFFFFF);  // -1 as a signed value: not above 0
    SetStr(b, L"Caption", std::wstring(600000, L'x'));  // absurdly large: read as missing
    const BYTE garbage[] = {1, 2, 3, 4, 5};
    RegSetKeyValueW(HKEY_CURRENT_USER, (Base + b).c_str(), L"Password", REG_BINARY, garbage, sizeof garbage);
    // Any number above 0 counts as a mark, not just 1.
    SetDword(c, L"IsDefault", 2);

    TServerList list;
    list.Initialize();
    list.LoadList(Base);
    ASSERT_EQ(list.HostCount(), 3);  // enumeration order: FTP_Preset1, FTP_Preset3, Old
    // The save further down renumbers in this order: the server from FTP_Preset3 becomes
    // FTP_Preset2, and the one from Old becomes FTP_Preset3.
    const PServerRec first = list.GetHost(0), third = list.GetHost(1), old = list.GetHost(2);
    // Backslashes become slashes and the address gets one at its end.
    EXPECT_EQ(first->SiteURL, L"http://x.ru/site/");
    // The root gets a leading slash but none at the end; a root of just "/" stays as it is.
    EXPECT_EQ(first->SiteRoot, L"/www/htdocs");
    EXPECT_EQ(first->Password, L"clear text");
    EXPECT_FALSE(first->IsDefault);
    ASSERT_EQ(first->PartitionCount(), 1);
    // Loading keeps the case as stored; only the save lower-cases, as the check for "jpg" below
    // shows.
    EXPECT_EQ(first->GetPartition(0)->ExtList, L"JPG");
    EXPECT_EQ(first->GetPartition(0)->ExceptionFilename, L"");
    EXPECT_EQ(old->SiteURL, L"http://y.ru/");
    EXPECT_EQ(old->SiteRoot, L"/");
    EXPECT_FALSE(old->IsDefault);
    EXPECT_EQ(old->Caption, L"");
    EXPECT_EQ(old->Password, L"") << "bytes that cannot be unprotected load as no password";
    // The raw bytes are kept beside the empty password, so a save has something to write back
    // instead of wiping what another user or machine might still decrypt.
    EXPECT_EQ(old->UnreadablePassword, std::vector<std::uint8_t>(std::begin(garbage), std::end(garbage)));
    EXPECT_TRUE(third->IsDefault);
    // An empty address or root stays empty; the slashes are added only to a text that is there.
    EXPECT_EQ(third->SiteURL, L"");
    EXPECT_EQ(third->SiteRoot, L"");

    // The next save renumbers, drops what is stale and keeps the password protected.
    list.SaveList(Base);
    EXPECT_EQ(SubKeys(L""), (std::vector<std::wstring>{L"FTP_Preset1", L"FTP_Preset2", L"FTP_Preset3"}));
    EXPECT_EQ(Type(L"\\FTP_Preset1", L"Password"), static_cast<DWORD>(REG_BINARY));
    EXPECT_EQ(Str(L"\\FTP_Preset1\\Ext_Rule1", L"Extensions"), L"jpg");
    EXPECT_EQ(Str(L"\\FTP_Preset1\\Ext_Rule1", L"Filename"), L"<missing>");
    TServerList again;
    again.Initialize();
    again.LoadList(Base);
    EXPECT_EQ(again.GetHost(0)->Password, L"clear text");

    // A password this user cannot decrypt is kept as it was, save after save, until a new one
    // is typed.
    const auto storedOld = [&] {
        const auto bytes = TRegKey::OpenRead(Base + L"\\FTP_Preset3").ReadBinary(L"Password");
        return bytes ? std::vector<std::uint8_t>(bytes->begin(), bytes->end()) : std::vector<std::uint8_t>();
    };
    const std::vector<std::uint8_t> asStored(std::begin(garbage), std::end(garbage));
    EXPECT_EQ(storedOld(), asStored);
    // This list was itself loaded from the previous save, so the bytes have now gone through save,
    // load and save.
    again.SaveList(Base);
    EXPECT_EQ(storedOld(), asStored);
    again.GetHost(2)->Password = L"новый";
    // Setting the new password goes together with clearing the kept bytes; no test here covers a
    // save with both present.
    again.GetHost(2)->UnreadablePassword.clear();
    again.SaveList(Base);
    TServerList typed;
    typed.Initialize();
    typed.LoadList(Base);
    EXPECT_EQ(typed.GetHost(2)->Password, L"новый");
    EXPECT_TRUE(typed.GetHost(2)->UnreadablePassword.empty());
}

TEST_F(TRegistryTest, MissingBaseKeyLoadsNothingAndEmptySaveKeepsOnlyAppPath)
{
    TServerList list;
    list.Initialize();
    // A key that does not exist is an empty store, not an error: the load must return without
    // throwing.
    list.LoadList(Base);
    EXPECT_EQ(list.HostCount(), 0);
    EXPECT_EQ(list.AppPath, L"");

    // Both the leftover server key and the stray value must be gone after a save of an empty list,
    // which replaces the whole contents of the key.
    SetStr(L"\\FTP_Preset4", L"Caption", L"gone");
    SetStr(L"", L"Stray", L"gone");
    list.AppPath = L"C:\\t.exe";
    list.SaveList(Base);
    EXPECT_TRUE(SubKeys(L"").empty());
    // Beside AppPath only the save counter that tells loads a save was under way.
    EXPECT_EQ(TRegKey::OpenRead(Base).ValueNames(), (std::vector<std::wstring>{L"AppPath", L"SaveSerial"}));
}

TEST_F(TRegistryTest, ElevenServersLoadInTheRegistrysNameOrder)
{
    TServerList list;
    list.Initialize();
    // Each caption equals the number of the key its server is saved under, so the loaded captions
    // spell out the order of the keys.
    for (int i = 1; i <= 11; ++i)
        AddServer(list, std::to_wstring(i), 0);
    list.SaveList(Base);
    TServerList loaded;
    loaded.Initialize();
    loaded.LoadList(Base);
    // Key names compare as text, so FTP_Preset10 and FTP_Preset11 come before FTP_Preset2. With
    // ten or more servers the order in the list is therefore not kept by a save and a load.
    EXPECT_EQ(Captions(loaded), (std::vector<std::wstring>{L"1", L"10", L"11", L"2", L"3", L"4", L"5", L"6", L"7",
                                                           L"8", L"9"}));
}

// A save broken off after any single change of the registry, and a load at any moment of a save
// (the extension loads whenever Explorer builds its menu), give exactly the old servers or exactly
// the new ones: never both, never some.
TEST_F(TRegistryTest, SaveBrokenOffAnywhereOrReadHalfWayGivesTheOldOrTheNewList)
{
    // A type of its own, so that EXPECT_THROW accepts only the hook's exception and also proves
    // that SaveList lets it through.
    struct TBrokenOff {};
    // The lists differ in length and share "gamma" at different places, so a mixture such as
    // gamma, delta, gamma equals neither of them.
    const std::vector<std::wstring> before = {L"alpha", L"beta", L"gamma"};
    const std::vector<std::wstring> after = {L"gamma", L"delta"};
    const auto build = [](const std::vector<std::wstring>& captions) {
        TServerList list;
        list.Initialize();
        for (const auto& caption : captions)
            AddServer(list, caption, 1);
        return list;
    };
    // Called from inside the hook, so it runs on the saving thread between two changes. Each state
    // is met exactly once and in a fixed order, which a second thread could not guarantee.
    const auto load = [&] {
        TServerList loaded;
        loaded.Initialize();
        loaded.LoadList(Base);
        return Captions(loaded);
    };
    const auto oldOrNew = [&](const std::vector<std::wstring>& captions) { return captions == before || captions == after; };

    // A load between every two changes of a whole save.
    int writes = 0;
    {
        TServerList old = build(before);
        old.SaveList(Base);
        TServerList fresh = build(after);
        // Set only after the old list is saved, so just the second save's changes are counted. At
        // write n the load sees the store after n - 1 changes; the state after the last change is
        // checked once the save is over.
        TRegKey::BeforeWrite = [&] {
            ++writes;
            const auto seen = load();
            EXPECT_TRUE(oldOrNew(seen)) << "at write " << writes << ": " << ::testing::PrintToString(seen);
        };
        fresh.SaveList(Base);
        TRegKey::BeforeWrite = nullptr;
    }
    // Without this, a hook that was never called would leave writes at 0, and the loop below would
    // pass without a single round.
    ASSERT_GT(writes, 10);
    EXPECT_EQ(load(), after);

    for (int breakAt = 1; breakAt <= writes; ++breakAt) {
        SCOPED_TRACE("broken off before write " + std::to_string(breakAt));
        // Each round starts from the same store as the counted save, so that the same changes come
        // in the same order and breakAt always falls within them. The ".saving" key needs no
        // deletion here, as the end of each round checks that it is gone.
        RegDeleteTreeW(HKEY_CURRENT_USER, Base.c_str());
        TServerList old = build(before);
        old.SaveList(Base);
        TServerList fresh = build(after);
        int count = 0;
        TRegKey::BeforeWrite = [&] {
            // With breakAt 3 two changes go through and the third is never made.
            if (++count == breakAt)
                throw TBrokenOff{};
        };
        EXPECT_THROW(fresh.SaveList(Base), TBrokenOff);
        // Must come before the next save and before count goes out of scope, since the hook refers
        // to it.
        TRegKey::BeforeWrite = nullptr;
        const auto seen = load();
        EXPECT_TRUE(oldOrNew(seen)) << ::testing::PrintToString(seen);

        // The next save finishes or cleans up whatever the broken one left, and loads during it
        // still see one whole list.
        const std::vector<std::wstring> third = {L"zeta"};
        TServerList again = build(third);
        TRegKey::BeforeWrite = [&] {
            const auto during = load();
            // Stricter than oldOrNew: once a load has shown one list after the break, the
            // recovering save may not switch to the other on its way to the third.
            EXPECT_TRUE(during == seen || during == third) << ::testing::PrintToString(during);
        };
        again.SaveList(Base);
        TRegKey::BeforeWrite = nullptr;
        EXPECT_EQ(load(), third);
        EXPECT_FALSE(TRegKey::Exists(Base + L".saving"));
    }

    // Looks at what the last round left: one server and no key from the longer lists before it.
    EXPECT_EQ(SubKeys(L""), (std::vector<std::wstring>{L"FTP_Preset1"}));
}

// What uploads left on servers outlives the program: a later run reads each server's own paths
// back, the raw bytes as the server has them, and is offered only those of earlier runs; a path
// once gone is gone for every later run, and a server with nothing left keeps no value.
TEST_F(TRegistryTest, LeftBehindTemporaryFilesAreKeptPerServerAcrossRuns)
{
    const std::wstring key = Base + L".LeftBehind";
    const auto server = [](const wchar_t* user, std::uint16_t port) {
        TSessionSettings settings;
        settings.Host = L"ftp.example";
        settings.Username = user;
        settings.Port = port;
        return LeftBehindServerName(settings);
    };
    const std::wstring first = server(L"alice", 21);
    const std::wstring other = server(L"bob", 21);
    const std::string cyrillic = "/\xcf\xe0\xef\xea\xe0/.tervanix-0badf00d.part";  // Windows-1251 bytes
    {
        TLeftBehindFiles run(key);
        run.Told(first, "/www/.tervanix-12345678.part", true);
        run.Told(first, cyrillic, true);
        run.Told(first, cyrillic, true);  // told twice, kept once
        run.Told(other, "/bob/.tervanix-87654321.part", true);
        run.Told(first, "/www/.tervanix-12345678.part", false);
    }
    TLeftBehindFiles next(key);
    // What this run makes is kept for the next run, never offered to this one: another connection
    // may be writing it now.
    next.Told(first, "/www/.tervanix-aaaaaaaa.part", true);
    EXPECT_EQ(next.Of(first), std::vector<std::string>{cyrillic});
    EXPECT_EQ(next.Of(other), std::vector<std::string>{"/bob/.tervanix-87654321.part"});
    EXPECT_TRUE(next.Of(server(L"alice", 2121)).empty());
    next.Told(other, "/bob/.tervanix-87654321.part", false);
    EXPECT_EQ(TRegKey::OpenRead(key).ValueType(other.c_str()), static_cast<DWORD>(REG_NONE));
    EXPECT_EQ(TLeftBehindFiles(key).Of(first), (std::vector<std::string>{cyrillic, "/www/.tervanix-aaaaaaaa.part"}));
    next.Told(first, cyrillic, false);
    EXPECT_TRUE(next.Of(first).empty());
    RegDeleteKeyW(HKEY_CURRENT_USER, key.c_str());
}

} // namespace
