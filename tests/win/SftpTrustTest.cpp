// The user's word on an SFTP server's host key, asked in a message box.
#include "platform/Text.h"
#include "settings/CertificateTrust.h"
#include "store/TervanixDB.h"
#include "tests/support/FtpTestHelpers.h"
#include "tests/support/MessageBoxes.h"

#include <gtest/gtest.h>

namespace {

std::string HostFingerprint() { return fixture::SshHostFingerprint(); }

// The user's word on a host key: an unknown key is asked about (type, fingerprint), a yes is kept
// and saved; a trusted key passes without a word; another key is a warning that shows both
// fingerprints, and a no changes nothing.
TEST(Sftp, UnknownKeysAreAskedAboutAndChangedKeysWarned)
{
    TServerRec server;
    server.Caption = L"Мой сайт";
    server.Host = L"127.0.0.40";
    server.Protocol = TProtocol::Sftp;
    THostKey key{"127.0.0.40", 2222, "ssh-ed25519", HostFingerprint()};
    int saves = 0;
    const auto save = [&] { ++saves; };
    {
        TMessageBoxAnswerer no(kHostKeyBoxCaption, IDNO);
        EXPECT_FALSE(JudgeHostKey(nullptr, server, key, save));
        ASSERT_EQ(no.Texts().size(), 1u);
        const std::wstring text = no.Texts()[0];
        EXPECT_NE(text.find(L"«Мой сайт» (127.0.0.40, порт 2222)"), std::wstring::npos) << WideToUtf8(text);
        EXPECT_NE(text.find(L"ssh-ed25519"), std::wstring::npos);
        EXPECT_NE(text.find(Utf8ToWide(key.Fingerprint)), std::wstring::npos);
        EXPECT_NE(text.find(L"ещё не знает"), std::wstring::npos);
        EXPECT_TRUE(server.TrustedHostKeys.empty());
        EXPECT_EQ(saves, 0);
    }
    {
        TMessageBoxAnswerer yes(kHostKeyBoxCaption, IDYES);
        EXPECT_TRUE(JudgeHostKey(nullptr, server, key, save));
        EXPECT_EQ(yes.Texts().size(), 1u);
        EXPECT_EQ(server.TrustedHostKeys, std::vector<std::wstring>{Utf8ToWide(key.Fingerprint)});
        EXPECT_EQ(saves, 1);
    }
    {
        TMessageBoxAnswerer none(kHostKeyBoxCaption, IDNO);
        EXPECT_TRUE(JudgeHostKey(nullptr, server, key, save));
        EXPECT_TRUE(none.Texts().empty()) << "a trusted key is not asked about";
    }
    THostKey other = key;
    other.Fingerprint = "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    {
        TMessageBoxAnswerer no(kHostKeyBoxCaption, IDNO);
        EXPECT_FALSE(JudgeHostKey(nullptr, server, other, save));
        ASSERT_EQ(no.Texts().size(), 1u);
        const std::wstring text = no.Texts()[0];
        EXPECT_NE(text.find(L"ключ сервера «Мой сайт» (127.0.0.40, порт 2222) изменился"), std::wstring::npos)
            << WideToUtf8(text);
        EXPECT_NE(text.find(L"Прежний ключ: " + Utf8ToWide(key.Fingerprint)), std::wstring::npos);
        EXPECT_NE(text.find(Utf8ToWide(other.Fingerprint)), std::wstring::npos);
        EXPECT_EQ(server.TrustedHostKeys, std::vector<std::wstring>{Utf8ToWide(key.Fingerprint)});
    }
    {
        TMessageBoxAnswerer yes(kHostKeyBoxCaption, IDYES);
        EXPECT_TRUE(JudgeHostKey(nullptr, server, other, save));
        EXPECT_EQ(server.TrustedHostKeys, std::vector<std::wstring>{Utf8ToWide(other.Fingerprint)})
            << "the new key replaces the old one";
        EXPECT_EQ(saves, 2);
    }
}

} // namespace
