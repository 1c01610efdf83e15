#pragma once
// What every layer that talks to servers shares, whatever the protocol: the errors (with the
// reason shown to the user), the host key put to the user's judge, how names are written, and
// the kinds of transfer that progress is told for.
#include <cstdint>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

class EFtpError : public std::runtime_error {
public:
    explicit EFtpError(const std::string& text, int replyCode = 0, std::string serverReply = {})
        : std::runtime_error(text), replyCode_(replyCode), serverReply_(std::move(serverReply)) {}
    int ReplyCode() const { return replyCode_; }
    // The server's own words (readable, with the code), when the failure is its answer.
    const std::string& ServerReply() const { return serverReply_; }

private:
    int replyCode_;
    std::string serverReply_;
};

// The server closed or refused the connection (no time-out, no abort, no refusal of ours): what a
// server does that takes no more connections.
class EFtpConnectionClosed : public EFtpError {
public:
    using EFtpError::EFtpError;
};

// One file of several failed: which one (its local path).
class EFtpFileError : public EFtpError {
public:
    EFtpFileError(const EFtpError& error, std::wstring localPath) : EFtpError(error), localPath_(std::move(localPath)) {}
    const std::wstring& LocalPath() const { return localPath_; }

private:
    std::wstring localPath_;
};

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

// How the server's names are written: found out (shown: each name that is valid UTF-8 as UTF-8, any
// other as Windows-1251; sent: UTF-8 unless the server announces no UTF-8 and lists names in
// Windows-1251 only), UTF-8, or Windows-1251. Stored as 0, 1 and 2.
enum class TNameEncoding { Auto = 0, Utf8 = 1, Windows1251 = 2 };

enum class TFtpWorkMode { Read, Write };

// Where a session goes and how: everything a connection is made from, as one value that can be
// compared (a kept connection serves only the settings it was made with).
struct TSessionSettings {
    std::wstring Host;
    std::wstring Username;
    std::wstring Password;
    std::uint16_t Port = 21;
    bool UseTls = false;
    bool UseSftp = false;
    std::wstring KeyFile;
    TNameEncoding NameEncoding = TNameEncoding::Auto;

    bool operator==(const TSessionSettings&) const = default;
};
