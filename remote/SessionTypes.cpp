/*
 * Makes failures and server text fit to show: names pass through ReadableText under one length
 * limit before being quoted, and the wide overload goes by way of UTF-8 to share that path.
 */
#include "remote/SessionTypes.h"

#include "platform/Text.h"

std::wstring FailureReason(const std::exception& error)
{
    if (const auto* ftp = dynamic_cast<const ERemoteError*>(&error); ftp != nullptr && !ftp->ServerReply().empty())
        return Utf8ToWideLenient(ftp->ServerReply());
    return Utf8ToWideLenient(error.what());
}

std::string ReadableText(std::string_view bytes, std::size_t maxChars)
{
    const std::wstring decoded = Utf8ToWideLenient(bytes);
    std::wstring clean;
    // The extra one is room for the ellipsis.
    clean.reserve(decoded.size() < maxChars ? decoded.size() : maxChars + 1);
    std::size_t chars = 0;
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        const wchar_t ch = decoded[i];
        if (ReordersText(ch))
            continue;
        // Tested only once another visible character turns up, so text that just fits stays whole:
        // with maxChars 3, "abc" is unchanged and "abcd" becomes "abc…".
        if (chars == maxChars) {
            clean += L'\u2026';
            break;
        }
        const bool control = ch < 0x20 || (ch >= 0x7F && ch <= 0x9F);
        clean += control ? L' ' : ch;
        // A surrogate pair is one character: keep its halves together.
        const bool highSurrogate = sizeof(wchar_t) == 2 && ch >= 0xD800 && ch <= 0xDBFF;
        if (highSurrogate && i + 1 < decoded.size())
            clean += decoded[++i];
        ++chars;
    }
    return WideToUtf8(clean);
}

namespace {
// Excludes ellipsis and quotes: 201 plain letters come out as 203 characters.
constexpr std::size_t kMaxNameChars = 200;
}

std::string QuotedName(std::string_view name) { return '"' + ReadableText(name, kMaxNameChars) + '"'; }

std::wstring QuotedName(const std::wstring& name)
{
    return L"\"" + Utf8ToWide(ReadableText(WideToUtf8(name), kMaxNameChars)) + L"\"";
}
