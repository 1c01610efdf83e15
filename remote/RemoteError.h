#pragma once
// The failures of work with a server, whatever the protocol: each with the reason shown to the
// user, in Russian, and the server's own reply where the failure is its answer.
#include <stdexcept>
#include <string>
#include <utility>

class ERemoteError : public std::runtime_error {
public:
    explicit ERemoteError(const std::string& text, int replyCode = 0, std::string serverReply = {})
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
class ERemoteConnectionClosed : public ERemoteError {
public:
    using ERemoteError::ERemoteError;
};

// One file of several failed: which one (its local path).
class ERemoteFileError : public ERemoteError {
public:
    ERemoteFileError(const ERemoteError& error, std::wstring localPath) : ERemoteError(error), localPath_(std::move(localPath)) {}
    const std::wstring& LocalPath() const { return localPath_; }

private:
    std::wstring localPath_;
};
