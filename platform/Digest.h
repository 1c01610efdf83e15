#pragma once
// Digests of data read once, as servers compute them to tell what they hold: SHA-256, SHA-1 and
// MD5 (OpenSSL's), and the CRC-32 of zlib and PKZIP.
#include <cstddef>
#include <memory>
#include <string>

enum class TDigestKind { Crc32, Md5, Sha1, Sha256 };

class TDigest {
public:
    explicit TDigest(TDigestKind kind);
    ~TDigest();
    TDigest(const TDigest&) = delete;
    TDigest& operator=(const TDigest&) = delete;

    TDigestKind Kind() const { return kind_; }
    void Update(const void* data, std::size_t length);
    // The digest of everything given, in lower-case hex; once.
    std::string HexDigest();

private:
    struct TState;
    TDigestKind kind_;
    std::unique_ptr<TState> state_;
};

// How many hex digits a digest of `kind` has.
std::size_t HexDigits(TDigestKind kind);
// Its name as servers and users know it: "SHA-256", "SHA-1", "MD5", "CRC32".
const char* DigestName(TDigestKind kind);
