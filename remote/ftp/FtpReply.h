#pragma once
// Framing of FTP control replies: lines end at CR LF, LF, CR or NUL; a reply is one line
// "ddd text" or several lines from "ddd-text" to "ddd text". Lines and replies have size caps so
// that a hostile server cannot make us hold unbounded data.
#include <cstddef>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct TFtpReply {
    int Code = 0;
    std::vector<std::string> Lines;  // as received, without line ends

    bool IsPreliminary() const { return Code >= 100 && Code < 200; }
    bool IsPositive() const { return Code >= 200 && Code < 300; }
    bool IsIntermediate() const { return Code >= 300 && Code < 400; }
    // All lines joined by blanks, made readable (see ReadableText), for messages.
    std::string Text() const;
};

inline constexpr std::size_t kMaxReplyTextChars = 300;

class EFtpProtocolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TFtpReplyParser {
public:
    static constexpr std::size_t kMaxLineLength = 8 * 1024;
    static constexpr std::size_t kMaxReplyLines = 1000;

    // Takes received bytes; throws EFtpProtocolError on a malformed or oversized reply.
    void Feed(std::string_view bytes);
    std::optional<TFtpReply> Pop();
    // Puts a popped reply back, to be popped first again.
    void PutBack(TFtpReply reply) { ready_.push_front(std::move(reply)); }
    // Nothing received that has not been popped.
    bool Empty() const { return partial_.empty() && !inMultiLine_ && ready_.empty(); }

private:
    void TakeLine(std::string line);

    std::string partial_;
    bool skipLf_ = false;
    TFtpReply building_;
    bool inMultiLine_ = false;
    std::deque<TFtpReply> ready_;
};
