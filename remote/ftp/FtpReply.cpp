/*
 * Turns the control connection's byte stream into whole replies, however the bytes are split
 * between reads. Feed cuts them into lines, TakeLine gathers the lines into the reply being built,
 * and finished replies queue until Pop hands them out from the front. Unfinished state carries
 * over between calls, so a parser serves one connection; after a throw the session replaces it
 * with a fresh one.
 */
#include "remote/ftp/FtpReply.h"
#include "remote/SessionTypes.h"

#include "platform/Text.h"

namespace {

bool StartsWithCode(std::string_view line)
{
    return line.size() >= 3 && line[0] >= '1' && line[0] <= '5' && line[1] >= '0' && line[1] <= '9' &&
           line[2] >= '0' && line[2] <= '9';
}

// Needs a line that passed StartsWithCode: three characters are indexed without a length check.
int CodeOf(std::string_view line) { return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0'); }

} // namespace

std::string TFtpReply::Text() const
{
    std::string joined;
    for (const auto& line : Lines) {
        if (!joined.empty())
            joined += ' ';
        joined += line;
        if (joined.size() > kMaxReplyTextChars * 4)
            break;  // enough bytes for the characters that will be shown
    }
    return ReadableText(joined, kMaxReplyTextChars);
}

void TFtpReplyParser::Feed(std::string_view bytes)
{
    for (const char ch : bytes) {
        // The flag outlives the call, so a CR LF split between two reads still ends one line, not
        // two.
        if (skipLf_) {
            skipLf_ = false;
            if (ch == '\n')
                continue;
        }
        if (ch == '\r' || ch == '\n' || ch == '\0') {
            skipLf_ = ch == '\r';
            TakeLine(std::move(partial_));
            partial_.clear();
            continue;
        }
        if (partial_.size() >= kMaxLineLength)
            throw EFtpProtocolError("Сервер прислал слишком длинную строку ответа");
        partial_ += ch;
    }
}

void TFtpReplyParser::TakeLine(std::string line)
{
    if (!inMultiLine_) {
        if (line.empty())
            return;  // stray blank line between replies
        if (!StartsWithCode(line) || (line.size() > 3 && line[3] != ' ' && line[3] != '-'))
            throw EFtpProtocolError("Сервер прислал ответ в неизвестном формате");
        building_ = TFtpReply{CodeOf(line), {}};
        inMultiLine_ = line.size() > 3 && line[3] == '-';
        building_.Lines.push_back(std::move(line));
    } else {
        if (building_.Lines.size() >= kMaxReplyLines)
            throw EFtpProtocolError("Сервер прислал слишком длинный ответ");
        // After "211-Features", the lines "226 x" and "211-more" are content, and "211 End" closes
        // the reply.
        const bool last = StartsWithCode(line) && CodeOf(line) == building_.Code &&
                          (line.size() == 3 || line[3] == ' ');
        building_.Lines.push_back(std::move(line));
        if (!last)
            return;
        inMultiLine_ = false;
    }
    // After an opening "ddd-" line nothing is queued yet: building_ waits for the lines that
    // follow.
    if (!inMultiLine_)
        ready_.push_back(std::move(building_));
}

std::optional<TFtpReply> TFtpReplyParser::Pop()
{
    if (ready_.empty())
        return std::nullopt;
    TFtpReply reply = std::move(ready_.front());
    ready_.pop_front();
    return reply;
}

