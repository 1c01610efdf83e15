#pragma once
// What every layer that talks to servers shares, whatever the protocol: the errors (with the
// reason shown to the user), server text made fit to show, the host key put to the user's judge,
// how names are written, the kinds of transfer that progress is told for, and the settings a
// session is made from.
#include "platform/CertificateProblem.h"
#include "platform/Digest.h"
#include "remote/Protocols.h"
#include "remote/RemoteError.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

// Bytes from a server made fit to show a person: ill-formed UTF-8 becomes U+FFFD, control
// characters become blanks, characters that reorder text (bidirectional overrides) go, and the
// text is cut to `maxChars` characters with "…" at the cut.
std::string ReadableText(std::string_view bytes, std::size_t maxChars);
// A server's name for the user, readable and in quotes.
std::string QuotedName(std::string_view name);
std::wstring QuotedName(const std::wstring& name);

// Why an operation failed, for the user: the server's own reply where it gave one, else the
// failure's text.
std::wstring FailureReason(const std::exception& error);

struct THostKey {
    std::string Host;  // as the connection named the server
    std::uint16_t Port = 22;
    std::string Type;         // "ssh-ed25519", "ssh-rsa", "ecdsa-sha2-nistp256", ...
    std::string Fingerprint;  // "SHA256:" and the unpadded Base64 of the key's SHA-256, as OpenSSH shows it
};

// Asked, on the connecting thread, about every host key: true goes on with the connection. Unset,
// no key is accepted.
using THostKeyJudge = std::function<bool(const THostKey&)>;

enum class TWorkMode { Read, Write };

// How a stored file was found to be what was sent: not at all (the server tells nothing), by the
// server's size of it, or by the digest the server computed of it.
enum class TStoredCheck { None, Size, Crc32, Md5, Sha1, Sha256 };
inline constexpr int kStoredCheckKinds = 6;

// Which version of a file a download saw: its size and its modification time as the server tells
// them (empty where it tells none). A download broken off goes on only from the same version.
struct TRemoteVersion {
    std::int64_t Size = -1;  // -1: not told
    std::string Modified;

    // Whether `other` is surely the same file as this one: its time told and the same.
    bool SameAs(const TRemoteVersion& other) const { return !Modified.empty() && Modified == other.Modified && Size == other.Size; }
};

// The digest a server computed of a file: the algorithm and its value in lower-case hex.
struct TRemoteDigest {
    TDigestKind Kind;
    std::string Hex;
};

// Where a session goes and how: everything a connection is made from, as one value that can be
// compared (a kept connection serves only the settings it was made with).
struct TSessionSettings {
    std::wstring Host;
    std::wstring Username;
    // Over SFTP with a KeyFile: the key's passphrase.
    std::wstring Password;
    std::uint16_t Port = 21;
    TProtocol Protocol = TProtocol::Ftp;
    // SFTP: an OpenSSH private key to log in with; empty logs in with the password (also asked
    // for as keyboard-interactive).
    std::wstring KeyFile;
    // Names in listings are shown, and names typed by the user are sent, in this encoding; a
    // listed entry is always addressed by its very bytes. SFTP names are UTF-8 whatever it says.
    TNameEncoding NameEncoding = TNameEncoding::Auto;
    // An upload goes to a temporary name beside the file and is renamed over it once whole.
    bool ReplaceWhole = true;
    int ConnectTimeoutMs = 15000;
    // The longest wait for one whole reply (preliminary replies included), and the span in which
    // a transfer must move at least kMinBytesPerTimeout bytes.
    int ReadTimeoutMs = 60000;

    bool operator==(const TSessionSettings&) const = default;
};

// A transfer that moves less than this in a whole read time-out is broken off: a server that
// trickles a byte now and then holds nobody for ever.
inline constexpr std::size_t kMinBytesPerTimeout = 1024;
