// PuTTY's key files as puttygen writes them (the fixture makes them from the SFTP test user's
// OpenSSH keys, tests/ftpd/sshd.py): each comes out as a PEM key with the same public key.
#include "remote/sftp/PuttyKey.h"
#include "remote/SessionTypes.h"
#include "tests/support/FtpFixture.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

namespace {

std::string Text(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The SSH public blob of an OpenSSH ".pub" line, decoded.
std::string PublicBlob(const std::string& line)
{
    const std::size_t start = line.find(' ') + 1;
    const std::string base64 = line.substr(start, line.find(' ', start) - start);
    std::string blob(base64.size() / 4 * 3, '\0');
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(blob.data()),
                                       reinterpret_cast<const unsigned char*>(base64.data()), static_cast<int>(base64.size()));
    blob.resize(static_cast<std::size_t>(length) - static_cast<std::size_t>(std::count(base64.end() - 2, base64.end(), '=')));
    return blob;
}

// The last SSH string of a blob: the Ed25519 key, or the ECDSA point.
std::string LastString(const std::string& blob)
{
    std::size_t at = 0;
    std::string last;
    while (at + 4 <= blob.size()) {
        const std::size_t length = (static_cast<unsigned char>(blob[at]) << 24) | (static_cast<unsigned char>(blob[at + 1]) << 16) |
                                   (static_cast<unsigned char>(blob[at + 2]) << 8) | static_cast<unsigned char>(blob[at + 3]);
        last = blob.substr(at + 4, length);
        at += 4 + length;
    }
    return last;
}

using TKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

TKey ReadPem(const std::string& pem)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    return TKey(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
}

// The public key of `key` as its SSH blob ends it: the Ed25519 key, the ECDSA point, RSA's modulus.
std::string PublicPart(EVP_PKEY* key)
{
    unsigned char bytes[1024];
    std::size_t length = 0;
    if (EVP_PKEY_is_a(key, "ED25519")) {
        length = sizeof bytes;
        EVP_PKEY_get_raw_public_key(key, bytes, &length);
    } else if (EVP_PKEY_is_a(key, "EC")) {
        EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, bytes, sizeof bytes, &length);
    } else {
        BIGNUM* n = nullptr;
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
        std::string modulus(static_cast<std::size_t>(BN_num_bytes(n)) + 1, '\0');  // as an mpint: a leading zero
        BN_bn2bin(n, reinterpret_cast<unsigned char*>(modulus.data()) + 1);
        BN_free(n);
        return modulus;
    }
    return std::string(reinterpret_cast<const char*>(bytes), length);
}

TEST(PuttyKey, EveryKindBecomesThePemOfTheSameKey)
{
    const std::filesystem::path ssh = fixture::Root() / "ssh";
    const struct {
        const char* File;
        const char* Public;
        const char* Type;
    } keys[] = {{"sftpkey.ppk", "sftpkey.pub", "ED25519"},
                {"sftpkey-v3.ppk", "sftpkey.pub", "ED25519"},
                {"sftpkey-rsa.ppk", "sftpkey-rsa.pub", "RSA"},
                {"sftpkey-ecdsa.ppk", "sftpkey-ecdsa.pub", "EC"}};
    for (const auto& c : keys) {
        SCOPED_TRACE(c.File);
        const std::string ppk = Text(ssh / c.File);
        ASSERT_TRUE(IsPuttyKey(ppk));
        const TKey key = ReadPem(PuttyKeyToPem(ppk, "looking glass"));
        ASSERT_TRUE(key);
        EXPECT_TRUE(EVP_PKEY_is_a(key.get(), c.Type));
        const std::string blob = PublicBlob(Text(ssh / c.Public));
        EXPECT_EQ(PublicPart(key.get()), LastString(blob)) << "another key";
    }
    EXPECT_FALSE(IsPuttyKey(Text(ssh / "sftpkey")));
}

// What can go wrong with a key file is said, each in its own words; a changed Argon2 parameter
// makes other keys, which the MAC finds out.
TEST(PuttyKey, AWrongPassphraseAndADamagedFileAreEachSaid)
{
    const std::filesystem::path ssh = fixture::Root() / "ssh";
    const std::string ppk = Text(ssh / "sftpkey-rsa.ppk");
    std::string damaged = ppk;
    const std::size_t privateLines = damaged.find("Private-Lines:");
    const std::size_t inside = damaged.find('\n', privateLines) + 10;
    damaged[inside] = damaged[inside] == 'A' ? 'B' : 'A';
    const std::string v3 = Text(ssh / "sftpkey-v3.ppk");
    std::string otherMemory = v3;
    otherMemory[otherMemory.find("Argon2-Memory: ") + 15] = '9';
    const auto replaced = [](std::string text, const std::string& field, const std::string& value) {
        const std::size_t start = text.find(field + ": ") + field.size() + 2;
        return text.replace(start, text.find('\n', start) - start, value);
    };
    // Padding beyond the data it pads: one line of "====" for a public part of two lines.
    std::string padded = v3;
    const std::size_t lines = padded.find("Public-Lines: ");
    const std::size_t first = padded.find('\n', lines) + 1;
    const std::size_t afterTwo = padded.find('\n', padded.find('\n', first) + 1) + 1;
    padded.replace(lines, afterTwo - lines, "Public-Lines: 1\n====\n");
    const struct {
        std::string Text;
        const char* Passphrase;
        const char* Said;
    } cases[] = {{ppk, "wrong", "Неверная фраза-пароль файла ключа PuTTY"},
                 {ppk, "", "зашифрован: впишите его фразу-пароль в поле «Пароль»"},
                 {damaged, "looking glass", "Неверная фраза-пароль файла ключа PuTTY (или файл изменён"},
                 {ppk.substr(0, ppk.find("Private-MAC")), "looking glass", "Файл ключа PuTTY повреждён"},
                 {v3, "wrong", "Неверная фраза-пароль файла ключа PuTTY"},
                 {otherMemory, "looking glass", "Неверная фраза-пароль"},
                 {padded, "looking glass", "Файл ключа PuTTY повреждён: неверные данные Base64"},
                 {replaced(v3, "Key-Derivation", "Argon2x"), "looking glass", "защищён неизвестным способом «Argon2x»"},
                 // Minutes of work before the MAC could tell that the file is not the user's.
                 {replaced(replaced(v3, "Argon2-Memory", "262144"), "Argon2-Passes", "1000"), "looking glass",
                  "требует слишком долгого вычисления ключа"},
                 {replaced(replaced(v3, "Argon2-Memory", "65536"), "Argon2-Parallelism", "64"), "looking glass",
                  "требует слишком долгого вычисления ключа"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Said);
        try {
            PuttyKeyToPem(c.Text, c.Passphrase);
            ADD_FAILURE() << "taken";
        } catch (const ERemoteError& error) {
            EXPECT_NE(std::string(error.what()).find(c.Said), std::string::npos) << error.what();
        }
    }
}

} // namespace
