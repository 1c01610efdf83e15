/*
 * Computes a checksum piece by piece: the constructor picks the algorithm, Update() takes in each
 * chunk and HexDigest() finishes and formats the result. MD5, SHA-1 and SHA-256 keep their running
 * state in an OpenSSL context. CRC-32 has none, and that null context is what sends Update() and
 * HexDigest() down the table-driven path.
 */
#include "platform/Digest.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <stdexcept>

namespace {

// The reflected CRC-32 table of the polynomial 0xEDB88320, made once.
const std::array<std::uint32_t, 256>& CrcTable()
{
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> made{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            // Each entry is the effect of eight bit steps on one byte value. For n = 128 seven
            // shifts bring c down to 1, and the eighth gives table[128] = 0xEDB88320.
            std::uint32_t c = n;
            for (int bit = 0; bit < 8; ++bit)
                c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            made[n] = c;
        }
        return made;
    }();
    return table;
}

const EVP_MD* Algorithm(TDigestKind kind)
{
    switch (kind) {
    case TDigestKind::Md5: return EVP_md5();
    case TDigestKind::Sha1: return EVP_sha1();
    case TDigestKind::Sha256: return EVP_sha256();
    // Null tells the constructor to make no OpenSSL context.
    case TDigestKind::Crc32: break;
    }
    return nullptr;
}

std::string Hex(const unsigned char* bytes, std::size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (std::size_t i = 0; i < length; ++i) {
        // The high half comes first: 0xAF becomes "af".
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

} // namespace

struct TDigest::TState {
    EVP_MD_CTX* context = nullptr;
    // CRC-32 starts from all ones and is inverted at the end, so no data at all gives "00000000".
    std::uint32_t crc = 0xFFFFFFFFu;
    ~TState() { EVP_MD_CTX_free(context); }
};

TDigest::TDigest(TDigestKind kind) : kind_(kind), state_(std::make_unique<TState>())
{
    if (const EVP_MD* algorithm = Algorithm(kind)) {
        state_->context = EVP_MD_CTX_new();
        // state_ already owns the context here, so it is freed when this throws.
        if (state_->context == nullptr || EVP_DigestInit_ex(state_->context, algorithm, nullptr) != 1)
            throw std::runtime_error("Не удалось начать подсчёт контрольной суммы");
    }
}

TDigest::~TDigest() = default;

void TDigest::Update(const void* data, std::size_t length)
{
    if (state_->context != nullptr) {
        EVP_DigestUpdate(state_->context, data, length);
        return;
    }
    const auto& table = CrcTable();
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::uint32_t crc = state_->crc;
    // The register is kept between calls, so the way the data is cut into chunks does not change
    // the result.
    for (std::size_t i = 0; i < length; ++i)
        crc = table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    state_->crc = crc;
}

std::string TDigest::HexDigest()
{
    if (state_->context != nullptr) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        // This finishes the context, so no Update() or second HexDigest() may follow.
        EVP_DigestFinal_ex(state_->context, digest, &length);
        return Hex(digest, length);
    }
    const std::uint32_t crc = state_->crc ^ 0xFFFFFFFFu;
    // Highest byte first, so the text reads as the number: 0xCBF43926 gives "cbf43926".
    const unsigned char bytes[4] = {static_cast<unsigned char>(crc >> 24), static_cast<unsigned char>(crc >> 16),
                                    static_cast<unsigned char>(crc >> 8), static_cast<unsigned char>(crc)};
    return Hex(bytes, 4);
}

std::size_t HexDigits(TDigestKind kind)
{
    // Two digits a byte: the 32 bytes of SHA-256 make 64.
    switch (kind) {
    case TDigestKind::Crc32: return 8;
    case TDigestKind::Md5: return 32;
    case TDigestKind::Sha1: return 40;
    case TDigestKind::Sha256: return 64;
    }
    return 0;
}

const char* DigestName(TDigestKind kind)
{
    switch (kind) {
    case TDigestKind::Crc32: return "CRC32";
    case TDigestKind::Md5: return "MD5";
    case TDigestKind::Sha1: return "SHA-1";
    case TDigestKind::Sha256: return "SHA-256";
    }
    return "";
}
