/*
 * Turns the raw text of a directory listing into entries of a name and a type. ParseListing cuts
 * the data into lines and hands each to ParseMlsdLine or, for LIST output, to ParseListLine, which
 * tries the Unix format and then the DOS one. Both LIST parsers read a line through TTokens, whose
 * position moves forward with each token, so tokens must be taken in the order they stand.
 * Whichever format matches, the name goes through MakeItem, which filters it and converts it to
 * wide characters. A line that fails a check gives nullopt, and the listing goes on without it.
 */
#include "ftp/FtpListing.h"

#include "platform/Text.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace {

bool IsDigits(std::string_view s, size_t minLength, size_t maxLength)
{
    // all_of holds for an empty string, so it is the minimum length, at least 1 in the calls here,
    // that turns empty text away.
    return s.size() >= minLength && s.size() <= maxLength &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The cast matters: tolower is undefined for negative values, which the bytes of non-ASCII names
// have where char is signed.
char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool EqualNoCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

// Walks a line token by token, separated by runs of blanks; `Rest` gives what follows.
class TTokens {
public:
    explicit TTokens(std::string_view line) : line_(line) {}

    std::optional<std::string_view> Next()
    {
        SkipBlanks();
        if (pos_ >= line_.size())
            return std::nullopt;
        const size_t start = pos_;
        while (pos_ < line_.size() && line_[pos_] != ' ' && line_[pos_] != '\t')
            ++pos_;
        return line_.substr(start, pos_ - start);
    }

    // The rest after exactly one separating blank, so that names keep their own leading blanks.
    std::string_view RestAfterOneBlank() const
    {
        // Next() stops on the blank after its token or at the end of the line; at the end, pos_ +
        // 1 would lie past the text and substr would throw.
        return pos_ < line_.size() ? line_.substr(pos_ + 1) : std::string_view();
    }

    std::string_view RestAfterBlanks()
    {
        SkipBlanks();
        return line_.substr(pos_);
    }

private:
    void SkipBlanks()
    {
        while (pos_ < line_.size() && (line_[pos_] == ' ' || line_[pos_] == '\t'))
            ++pos_;
    }

    std::string_view line_;
    size_t pos_ = 0;
};

std::optional<TFtpListItem> MakeItem(std::string_view name, TFtpItemType type)
{
    if (name.empty() || name == "." || name == "..")
        return std::nullopt;
    return TFtpListItem{Utf8ToWideLenient(name), type};
}

bool IsMonth(std::string_view s)
{
    static constexpr std::array<std::string_view, 12> kMonths = {
        "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
    return std::any_of(kMonths.begin(), kMonths.end(), [&](std::string_view m) { return EqualNoCase(s, m); });
}

bool IsClock(std::string_view s)  // "12:00" or "1:05"
{
    // Only the shape is checked, not the range: "99:99" passes, while "12:00:30" fails because
    // "00:30" is not two digits.
    const auto colon = s.find(':');
    return colon != std::string_view::npos && IsDigits(s.substr(0, colon), 1, 2) &&
           IsDigits(s.substr(colon + 1), 2, 2);
}

bool IsIsoDate(std::string_view s)  // "2024-01-31"
{
    return s.size() == 10 && s[4] == '-' && s[7] == '-' && IsDigits(s.substr(0, 4), 4, 4) &&
           IsDigits(s.substr(5, 2), 2, 2) && IsDigits(s.substr(8, 2), 2, 2);
}

// For "drwxr-xr-x 2 ftp ftp 4096 Jan 31 12:00 pub" the loop passes over four tokens, finds "Jan",
// takes "31" and "12:00" with it, and leaves "pub" as the name. A line with no date runs out of
// tokens or of rounds and gives nothing.
std::optional<TFtpListItem> ParseUnixLine(std::string_view line)
{
    TTokens tokens(line);
    const auto mode = tokens.Next();
    if (!mode || mode->size() < 10 || std::string_view("-dlbcps").find((*mode)[0]) == std::string_view::npos)
        return std::nullopt;

    // Owner, group and size vary between servers (devices show "major, minor"); the date is the
    // anchor: "Mon DD HH:MM|YYYY" or "YYYY-MM-DD HH:MM", and the name is the rest of the line.
    for (int guard = 0; guard < 12; ++guard) {
        const auto token = tokens.Next();
        if (!token)
            return std::nullopt;
        bool dateEnds = false;
        if (IsMonth(*token)) {
            const auto day = tokens.Next();
            const auto timeOrYear = tokens.Next();
            dateEnds = day && IsDigits(*day, 1, 2) && timeOrYear &&
                       (IsClock(*timeOrYear) || IsDigits(*timeOrYear, 4, 4));
        } else if (IsIsoDate(*token)) {
            const auto clock = tokens.Next();
            dateEnds = clock && IsClock(*clock);
        }
        if (dateEnds) {
            std::string_view name = tokens.RestAfterOneBlank();
            switch ((*mode)[0]) {
            case 'd':
                return MakeItem(name, TFtpItemType::Directory);
            case '-':
                return MakeItem(name, TFtpItemType::File);
            case 'l': {
                // A link's line reads "name -> target"; "a -> b" gives "a", cut at the first
                // arrow.
                const auto arrow = name.find(" -> ");
                return MakeItem(arrow == std::string_view::npos ? name : name.substr(0, arrow),
                                TFtpItemType::Other);
            }
            default:
                return MakeItem(name, TFtpItemType::Other);
            }
        }
    }
    return std::nullopt;
}

bool IsDosDate(std::string_view s)  // "01-31-24" or "01-31-2024"
{
    // The size test comes first, so that s[2] and s[5] exist. The total of 8 or 10 leaves a year
    // of exactly two or four digits.
    return (s.size() == 8 || s.size() == 10) && s[2] == '-' && s[5] == '-' &&
           IsDigits(s.substr(0, 2), 2, 2) && IsDigits(s.substr(3, 2), 2, 2) &&
           IsDigits(s.substr(6), 2, 4);
}

bool IsDosTime(std::string_view s)  // "03:45PM" or "15:45"
{
    if (s.size() >= 2) {
        // "03:45PM" becomes "03:45" before the clock check; a bare "PM" becomes empty and fails
        // it.
        const auto suffix = s.substr(s.size() - 2);
        if (EqualNoCase(suffix, "AM") || EqualNoCase(suffix, "PM"))
            s.remove_suffix(2);
    }
    return IsClock(s);
}

std::optional<TFtpListItem> ParseDosLine(std::string_view line)
{
    TTokens tokens(line);
    const auto date = tokens.Next();
    const auto time = tokens.Next();
    const auto sizeOrDir = tokens.Next();
    if (!date || !time || !sizeOrDir || !IsDosDate(*date) || !IsDosTime(*time))
        return std::nullopt;
    const std::string_view name = tokens.RestAfterBlanks();
    if (EqualNoCase(*sizeOrDir, "<DIR>"))
        return MakeItem(name, TFtpItemType::Directory);
    // The size is only recognised, never converted, so a long one cannot overflow; 20 digits hold
    // any unsigned 64-bit number.
    if (IsDigits(*sizeOrDir, 1, 20))
        return MakeItem(name, TFtpItemType::File);
    return std::nullopt;
}

} // namespace

// "type=dir;size=0; a;b" splits at its first blank into the facts "type=dir;size=0;" and the name
// "a;b". Other facts than the type are skipped, and should the type come twice, the last one
// counts.
std::optional<TFtpListItem> ParseMlsdLine(std::string_view line)
{
    // "fact=value;fact=value; name": the name starts after the first blank and may hold ";".
    const auto blank = line.find(' ');
    if (blank == std::string_view::npos)
        return std::nullopt;
    std::string_view facts = line.substr(0, blank);
    const std::string_view name = line.substr(blank + 1);

    std::optional<TFtpItemType> type;
    while (!facts.empty()) {
        const auto semicolon = facts.find(';');
        const std::string_view fact = facts.substr(0, semicolon);
        // The last fact may lack its semicolon: npos + 1 wraps to 0, so without this case the same
        // facts would be read again forever.
        facts = semicolon == std::string_view::npos ? std::string_view() : facts.substr(semicolon + 1);
        const auto equals = fact.find('=');
        if (equals == std::string_view::npos || !EqualNoCase(fact.substr(0, equals), "type"))
            continue;
        const std::string_view value = fact.substr(equals + 1);
        // These stand for the listed folder itself and its parent, which may come under a full
        // path that the "." and ".." check in MakeItem would not catch.
        if (EqualNoCase(value, "cdir") || EqualNoCase(value, "pdir"))
            return std::nullopt;
        if (EqualNoCase(value, "dir"))
            type = TFtpItemType::Directory;
        else if (EqualNoCase(value, "file"))
            type = TFtpItemType::File;
        else
            type = TFtpItemType::Other;
    }
    if (!type)
        return std::nullopt;
    return MakeItem(name, *type);
}

std::optional<TFtpListItem> ParseListLine(std::string_view line)
{
    // The order costs DOS lines nothing: they begin with a digit, which is no Unix type letter, so
    // they fail at the first token.
    if (auto item = ParseUnixLine(line))
        return item;
    return ParseDosLine(line);
}

TFtpListing ParseListing(std::string_view data, bool mlsd)
{
    TFtpListing listing;
    size_t pos = 0;
    while (pos < data.size()) {
        size_t end = data.find_first_of("\r\n", pos);
        if (end == std::string_view::npos)
            end = data.size();
        // CR LF yields an empty line between its two characters, skipped below; a last line
        // without a line end runs to the end of the data and is still parsed.
        const std::string_view line = data.substr(pos, end - pos);
        if (!line.empty()) {
            if (auto item = mlsd ? ParseMlsdLine(line) : ParseListLine(line))
                listing.push_back(std::move(*item));
        }
        pos = end + 1;
    }
    return listing;
}
