#include "remote/sftp/PuttyKey.h"

#include "remote/SessionTypes.h"

#include <argon2.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr char kMagic[] = "PuTTY-User-Key-File-";
// Argon2's memory (KiB), and memory x passes x lanes, that a key file may ask for.
constexpr std::uint32_t kMaxArgon2MemoryKiB = 256u << 10;
constexpr std::uint64_t kMaxArgon2Work = std::uint64_t{1} << 24;

[[noreturn]] void Damaged(const std::string& what)
{
    throw ERemoteError("Файл ключа PuTTY повреждён: " + what);
}

// Bytes that are wiped when they go: a key's secrets pass through them.
struct TSecret : std::string {
    using std::string::string;
    TSecret(std::string other) : std::string(std::move(other)) {}
    ~TSecret() { OPENSSL_cleanse(data(), size()); }
    TSecret(const TSecret&) = default;
    TSecret& operator=(const TSecret&) = default;
};

struct TPpk {
    int Version = 0;
    std::string Algorithm, Encryption, Comment, Mac;
    std::string Public;
    TSecret Private;
    std::map<std::string, std::string> Fields;  // the others: Key-Derivation, Argon2-...
};

std::string Base64(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line;
    if (text.size() % 4 != 0)
        Damaged("неверная длина данных Base64");
    std::string bytes(text.size() / 4 * 3, '\0');
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                       reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (length < 0)
        Damaged("неверные данные Base64");
    std::size_t padding = 0;
    for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i)
        ++padding;
    // At most two, and only in the last group of four.
    if (padding > 2 || padding > static_cast<std::size_t>(length))
        Damaged("неверные данные Base64");
    bytes.resize(static_cast<std::size_t>(length) - padding);
    return bytes;
}

TPpk Parse(std::string_view text)
{
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string line(text.substr(start, end - start));
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(std::move(line));
        start = end + 1;
    }
    TPpk ppk;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::size_t colon = lines[i].find(": ");
        if (colon == std::string::npos) {
            if (!lines[i].empty())
                Damaged("строка без имени поля");
            continue;
        }
        const std::string name = lines[i].substr(0, colon), value = lines[i].substr(colon + 2);
        if (i == 0) {
            if (name.rfind(kMagic, 0) != 0)
                Damaged("нет заголовка PuTTY-User-Key-File");
            ppk.Version = std::atoi(name.c_str() + sizeof kMagic - 1);
            ppk.Algorithm = value;
            continue;
        }
        if (name == "Public-Lines" || name == "Private-Lines") {
            const int count = std::atoi(value.c_str());
            if (count < 0 || count > 1000 || i + static_cast<std::size_t>(count) >= lines.size())
                Damaged("неверное число строк ключа");
            std::vector<std::string> block(lines.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                           lines.begin() + static_cast<std::ptrdiff_t>(i) + 1 + count);
            i += static_cast<std::size_t>(count);
            if (name == "Public-Lines")
                ppk.Public = Base64(block);
            else
                ppk.Private = Base64(block);
        } else if (name == "Encryption") {
            ppk.Encryption = value;
        } else if (name == "Comment") {
            ppk.Comment = value;
        } else if (name == "Private-MAC") {
            ppk.Mac = value;
        } else {
            ppk.Fields[name] = value;
        }
    }
    if (ppk.Public.empty() || ppk.Private.empty() || ppk.Mac.empty())
        Damaged("нет открытой или закрытой части ключа или его MAC");
    return ppk;
}

// SSH's "string": a 32-bit big-endian length, then the bytes.
void PutString(std::string& out, std::string_view bytes)
{
    const auto length = static_cast<std::uint32_t>(bytes.size());
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>((length >> shift) & 0xFF);
    out.append(bytes);
}

class TReader {
public:
    explicit TReader(std::string_view bytes) : bytes_(bytes) {}
    std::string_view String()
    {
        if (bytes_.size() < 4)
            Damaged("ключ обрывается");
        std::uint32_t length = 0;
        for (int i = 0; i < 4; ++i)
            length = length << 8 | static_cast<unsigned char>(bytes_[static_cast<std::size_t>(i)]);
        if (bytes_.size() - 4 < length)
            Damaged("ключ обрывается");
        const std::string_view value = bytes_.substr(4, length);
        bytes_.remove_prefix(4 + length);
        return value;
    }
    void Skip(std::size_t count)
    {
        if (bytes_.size() < count)
            Damaged("ключ обрывается");
        bytes_.remove_prefix(count);
    }

private:
    std::string_view bytes_;
};

std::string Hex(const unsigned char* bytes, std::size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

std::string Sha1(std::string_view data)
{
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

void Decrypt(TPpk& ppk, const unsigned char* key, const unsigned char* iv)
{
    if (ppk.Private.size() % 16 != 0)
        Damaged("длина зашифрованной части не кратна 16");
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    TSecret plain(ppk.Private.size() + 16, '\0');
    int length = 0, last = 0;
    if (!context || EVP_DecryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, key, iv) != 1 ||
        EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1 ||
        EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char*>(plain.data()), &length,
                          reinterpret_cast<const unsigned char*>(ppk.Private.data()), static_cast<int>(ppk.Private.size())) != 1 ||
        EVP_DecryptFinal_ex(context.get(), reinterpret_cast<unsigned char*>(plain.data()) + length, &last) != 1)
        throw ERemoteError("Не удалось расшифровать файл ключа PuTTY");
    plain.resize(static_cast<std::size_t>(length + last));
    ppk.Private = plain;
}

// The MAC covers the algorithm, the encryption, the comment, the public key and the private key
// as decrypted: a wrong passphrase and a changed file both fail it.
void CheckMac(const TPpk& ppk, const EVP_MD* digest, const std::string& macKey, bool encrypted)
{
    std::string covered;
    for (const std::string* part : {&ppk.Algorithm, &ppk.Encryption, &ppk.Comment, &ppk.Public})
        PutString(covered, *part);
    PutString(covered, ppk.Private);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLength = 0;
    HMAC(digest, macKey.data(), static_cast<int>(macKey.size()), reinterpret_cast<const unsigned char*>(covered.data()),
         covered.size(), mac, &macLength);
    OPENSSL_cleanse(covered.data(), covered.size());
    std::string told = ppk.Mac;
    for (char& c : told)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const TSecret computed = Hex(mac, macLength);
    OPENSSL_cleanse(mac, sizeof mac);
    if (computed.size() != told.size() || CRYPTO_memcmp(computed.data(), told.data(), told.size()) != 0)
        throw ERemoteError(encrypted ? "Неверная фраза-пароль файла ключа PuTTY (или файл изменён: его MAC не совпадает)"
                                  : "Файл ключа PuTTY изменён или повреждён: его MAC не совпадает");
}

bool Encrypted(const TPpk& ppk, const std::string& passphrase)
{
    if (ppk.Encryption == "none")
        return false;
    if (ppk.Encryption != "aes256-cbc")
        throw ERemoteError("Файл ключа PuTTY зашифрован неизвестным способом «" + ReadableText(ppk.Encryption, 40) + "»");
    if (passphrase.empty())
        throw ERemoteError("Файл ключа PuTTY зашифрован: впишите его фразу-пароль в поле «Пароль»");
    return true;
}

// Version 2: AES-256-CBC with a key of two SHA-1s of the passphrase and a zero IV; the MAC an
// HMAC-SHA-1 keyed with a SHA-1 of a fixed text and the passphrase.
void OpenVersion2(TPpk& ppk, const std::string& passphrase)
{
    const bool encrypted = Encrypted(ppk, passphrase);
    if (encrypted) {
        const TSecret first = std::string("\0\0\0\0", 4) + passphrase;
        const TSecret second = std::string("\0\0\0\1", 4) + passphrase;
        const TSecret key = Sha1(first) + Sha1(second);
        const unsigned char iv[16] = {};
        Decrypt(ppk, reinterpret_cast<const unsigned char*>(key.data()), iv);
    }
    const TSecret keyed = "putty-private-key-file-mac-key" + (encrypted ? passphrase : std::string());
    const TSecret macKey = Sha1(keyed);
    CheckMac(ppk, EVP_sha1(), macKey, encrypted);
}

// A decimal field of the file within [1, most].
std::uint32_t Parameter(const TPpk& ppk, const char* name, std::uint32_t most)
{
    const auto found = ppk.Fields.find(name);
    if (found == ppk.Fields.end() || found->second.empty() || found->second.size() > 10 ||
        found->second.find_first_not_of("0123456789") != std::string::npos)
        Damaged(std::string("нет поля ") + name);
    const unsigned long long value = std::stoull(found->second);
    if (value < 1 || value > most)
        Damaged(std::string("недопустимое значение поля ") + name);
    return static_cast<std::uint32_t>(value);
}

// Version 3: the cipher key, the IV and the MAC key come from Argon2 of the passphrase (80 bytes
// in that order), the MAC is an HMAC-SHA-256; unencrypted, the MAC key is empty.
void OpenVersion3(TPpk& ppk, const std::string& passphrase)
{
    const bool encrypted = Encrypted(ppk, passphrase);
    TSecret macKey;
    if (encrypted) {
        const std::string kdf = ppk.Fields.count("Key-Derivation") != 0 ? ppk.Fields.at("Key-Derivation") : "";
        std::optional<argon2_type> type;
        if (kdf == "Argon2id")
            type = Argon2_id;
        else if (kdf == "Argon2i")
            type = Argon2_i;
        else if (kdf == "Argon2d")
            type = Argon2_d;
        if (!type)
            throw ERemoteError("Файл ключа PuTTY защищён неизвестным способом «" + ReadableText(kdf, 40) + "»");
        // Bounds a key file cannot pass, so that a crafted one does not take the memory or the
        // time of the machine before its MAC can be checked: PuTTYgen's own defaults are 8 MiB,
        // one lane and passes for a fraction of a second; the x86 program cannot give much more
        // than 256 MiB, and the work as a whole is held to some ten seconds of one core.
        const std::uint32_t memory = Parameter(ppk, "Argon2-Memory", kMaxArgon2MemoryKiB);
        const std::uint32_t passes = Parameter(ppk, "Argon2-Passes", kMaxArgon2Work);
        const std::uint32_t parallelism = Parameter(ppk, "Argon2-Parallelism", 64);
        if (std::uint64_t{memory} * passes * parallelism > kMaxArgon2Work)
            throw ERemoteError("Файл ключа PuTTY требует слишком долгого вычисления ключа (Argon2: " + std::to_string(memory) +
                            " КиБ, проходов " + std::to_string(passes) + ", потоков " + std::to_string(parallelism) +
                            "); пересохраните ключ в PuTTYgen с обычными параметрами");
        const std::string saltHex = ppk.Fields.count("Argon2-Salt") != 0 ? ppk.Fields.at("Argon2-Salt") : "";
        std::string salt;
        for (std::size_t i = 0; i + 1 < saltHex.size(); i += 2) {
            const std::string pair = saltHex.substr(i, 2);
            if (pair.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
                Damaged("неверная соль Argon2");
            salt += static_cast<char>(std::stoi(pair, nullptr, 16));
        }
        if (salt.empty() || saltHex.size() % 2 != 0)
            Damaged("неверная соль Argon2");
        unsigned char material[80];
        if (argon2_hash(passes, memory, parallelism, passphrase.data(), passphrase.size(), salt.data(), salt.size(),
                        material, sizeof material, nullptr, 0, *type, ARGON2_VERSION_13) != ARGON2_OK)
            throw ERemoteError("Не удалось вычислить ключ файла ключа PuTTY (Argon2)");
        Decrypt(ppk, material, material + 32);
        macKey.assign(reinterpret_cast<const char*>(material) + 48, 32);
        OPENSSL_cleanse(material, sizeof material);
    }
    CheckMac(ppk, EVP_sha256(), macKey, encrypted);
}

using TKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

TKey FromParams(const char* type, OSSL_PARAM_BLD* build)
{
    std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(build), OSSL_PARAM_free);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr),
                                                                        EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
        EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_KEYPAIR, params.get()) != 1)
        Damaged("ключ не собирается из его чисел");
    return TKey(key, EVP_PKEY_free);
}

using TNumber = std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>;

TNumber Number(std::string_view mpint)
{
    return TNumber(BN_bin2bn(reinterpret_cast<const unsigned char*>(mpint.data()), static_cast<int>(mpint.size()), nullptr),
                   BN_clear_free);
}

TKey RsaKey(TReader& pub, TReader& priv)
{
    const TNumber e = Number(pub.String()), n = Number(pub.String());
    const TNumber d = Number(priv.String()), p = Number(priv.String()), q = Number(priv.String()), iqmp = Number(priv.String());
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> bn(BN_CTX_new(), BN_CTX_free);
    const TNumber one(BN_new(), BN_clear_free), p1(BN_new(), BN_clear_free), q1(BN_new(), BN_clear_free);
    const TNumber dp(BN_new(), BN_clear_free), dq(BN_new(), BN_clear_free);
    if (!bn || !one || !p1 || !q1 || !dp || !dq || !BN_one(one.get()) || !BN_sub(p1.get(), p.get(), one.get()) ||
        !BN_sub(q1.get(), q.get(), one.get()) || !BN_mod(dp.get(), d.get(), p1.get(), bn.get()) ||
        !BN_mod(dq.get(), d.get(), q1.get(), bn.get()))
        Damaged("неверные числа ключа RSA");
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get());
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get());
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_D, d.get());
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get());
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get());
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get());
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get());
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, iqmp.get());
    return FromParams("RSA", build.get());
}

TKey EcdsaKey(TReader& pub, TReader& priv)
{
    const std::string_view curve = pub.String();
    const std::string_view point = pub.String();
    const char* group = curve == "nistp256" ? "prime256v1" : curve == "nistp384" ? "secp384r1" : curve == "nistp521" ? "secp521r1" : nullptr;
    if (group == nullptr)
        throw ERemoteError("Кривая ключа ECDSA «" + ReadableText(curve, 40) + "» не поддерживается");
    const TNumber d = Number(priv.String());
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
    OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
    OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get());
    return FromParams("EC", build.get());
}

TKey Ed25519Key(TReader& priv)
{
    const std::string_view secret = priv.String();
    if (secret.size() != 32)
        Damaged("неверная длина ключа Ed25519");
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                                 reinterpret_cast<const unsigned char*>(secret.data()), secret.size());
    if (key == nullptr)
        Damaged("неверный ключ Ed25519");
    return TKey(key, EVP_PKEY_free);
}

TSecret Pem(EVP_PKEY* key)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
    if (!out || PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        throw ERemoteError("Не удалось передать ключ PuTTY дальше");
    char* data = nullptr;
    const long length = BIO_get_mem_data(out.get(), &data);
    TSecret pem(data, static_cast<std::size_t>(length));
    OPENSSL_cleanse(data, static_cast<std::size_t>(length));
    return pem;
}

} // namespace

bool IsPuttyKey(std::string_view text) { return text.rfind(kMagic, 0) == 0; }

bool IsRsaPrivateKey(const std::string& key, const std::string& passphrase)
{
    constexpr std::string_view kOpenSshBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
    const std::size_t begin = key.find(kOpenSshBegin);
    if (begin != std::string::npos) {
        // "openssh-key-v1\0", the cipher, the key derivation and its options, the count of keys,
        // then the first public key, whose first string is its type. Nothing of it is secret.
        std::string base64;
        for (std::size_t i = begin + kOpenSshBegin.size(); i < std::min(key.find("-----END", begin), key.size()); ++i) {
            if (!std::isspace(static_cast<unsigned char>(key[i])))
                base64 += key[i];
        }
        constexpr std::string_view kOpenSshMagic("openssh-key-v1\0", 15);
        try {
            const std::string blob = Base64({base64});
            if (blob.compare(0, kOpenSshMagic.size(), kOpenSshMagic) != 0)
                return false;
            TReader reader(std::string_view(blob).substr(kOpenSshMagic.size()));
            for (int i = 0; i < 3; ++i)
                reader.String();
            reader.Skip(4);
            return TReader(reader.String()).String() == "ssh-rsa";
        } catch (const ERemoteError&) {
            return false;  // not a key of this form: libssh2 says what is wrong with it
        }
    }
    const std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(key.data(), static_cast<int>(key.size())), &BIO_free);
    if (!in)
        return false;
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> parsed(
        PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, const_cast<char*>(passphrase.c_str())), &EVP_PKEY_free);
    return parsed && EVP_PKEY_get_base_id(parsed.get()) == EVP_PKEY_RSA;
}

std::string PuttyKeyToPem(std::string_view text, const std::string& passphrase)
{
    TPpk ppk = Parse(text);
    if (ppk.Version == 2)
        OpenVersion2(ppk, passphrase);
    else if (ppk.Version == 3)
        OpenVersion3(ppk, passphrase);
    else
        throw ERemoteError("Неизвестная версия файла ключа PuTTY: " + std::to_string(ppk.Version));
    TReader pub(ppk.Public), priv(ppk.Private);
    if (pub.String() != ppk.Algorithm)
        Damaged("тип ключа в открытой части не тот, что в заголовке");
    TKey key(nullptr, EVP_PKEY_free);
    if (ppk.Algorithm == "ssh-rsa")
        key = RsaKey(pub, priv);
    else if (ppk.Algorithm.rfind("ecdsa-sha2-", 0) == 0)
        key = EcdsaKey(pub, priv);
    else if (ppk.Algorithm == "ssh-ed25519")
        key = Ed25519Key(priv);
    else
        throw ERemoteError("Тип ключа PuTTY «" + ReadableText(ppk.Algorithm, 40) + "» не поддерживается");
    return Pem(key.get());
}
