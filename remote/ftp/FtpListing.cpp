#include "remote/ftp/FtpListing.h"

#include "platform/Text.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <cctype>

namespace {

// What one line gave: whether it was in a known form, and the entry it names (none for ".",
// "..", "total 8", or a name that no command could carry).
struct TLine {
    bool Read = false;
    std::optional<TRemoteEntry> Item;
};

const TLine kUnreadable{};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsDigits(std::string_view s, size_t minLength, size_t maxLength)
{
    return s.size() >= minLength && s.size() <= maxLength && std::all_of(s.begin(), s.end(), IsDigit);
}

int Number(std::string_view digits)
{
    int value = 0;
    for (const char c : digits)
        value = value * 10 + (c - '0');
    return value;
}

// The size in bytes when the token says it exactly ("1024"; not "1.5M", nor one glued to a group).
std::optional<std::uint64_t> ExactSize(std::string_view token)
{
    if (!IsDigits(token, 1, 19))
        return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : token)
        value = value * 10 + static_cast<unsigned>(c - '0');
    return value;
}

char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool EqualNoCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

bool EndsWith(std::string_view s, std::string_view suffix)
{
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// A line cut into tokens at runs of blanks; each token remembers where it ends, so that the
// name can be taken from the line itself with its own blanks.
struct TToken {
    std::string_view Text;
    size_t End;
};

std::vector<TToken> Tokens(std::string_view line)
{
    std::vector<TToken> tokens;
    size_t pos = 0;
    while (pos < line.size()) {
        while (pos < line.size() && IsBlank(line[pos]))
            ++pos;
        const size_t start = pos;
        while (pos < line.size() && !IsBlank(line[pos]))
            ++pos;
        if (pos > start)
            tokens.push_back({line.substr(start, pos - start), pos});
    }
    return tokens;
}

TLine MakeItem(std::string_view name, TRemoteItemType type, std::optional<std::uint64_t> size = std::nullopt)
{
    // A name that holds a line break or NUL cannot be sent back in a command without being cut
    // or split: such an entry is left out rather than addressed wrongly.
    if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        return {true, std::nullopt};
    return {true, TRemoteEntry{Utf8ToWideLenient(name), type, std::string(name), {}, size}};
}

// ---- Dates of "ls -l" -------------------------------------------------------------------------

// Month names as servers print them in many locales, lower case, by their first letters: "Jan",
// "ноя", "янв.", "Mär", "Okt", "déc." and the full names all begin with one of these.
constexpr std::wstring_view kMonthStems[] = {
    L"jan", L"feb", L"mar", L"apr", L"may", L"jun", L"jul", L"aug", L"sep", L"oct", L"nov", L"dec",
    L"янв", L"фев", L"мар", L"апр", L"май", L"мая", L"июн", L"июл", L"авг", L"сен", L"окт", L"ноя", L"дек",
    L"jän", L"mär", L"mrz", L"mai", L"okt", L"dez",                                  // German
    L"fév", L"avr", L"jui", L"aoû", L"déc",                                          // French
    L"ene", L"abr", L"ago", L"dic",                                                  // Spanish
    L"gen", L"mag", L"giu", L"lug", L"set", L"ott",                                  // Italian
    L"mrt", L"mei",                                                                  // Dutch
    L"fev", L"out",                                                                  // Portuguese
    L"sty", L"lut", L"kwi", L"maj", L"cze", L"lip", L"sie", L"wrz", L"paź", L"lis", L"gru",  // Polish
    L"січ", L"лют", L"бер", L"кві", L"тра", L"чер", L"лип", L"сер", L"вер", L"жов", L"гру",  // Ukrainian
    L"led", L"úno", L"bře", L"dub", L"kvě", L"čer", L"črc",                         // Czech
    L"már", L"ápr", L"máj", L"jún", L"júl", L"sze",                                  // Hungarian
};

bool IsMonthName(std::string_view token)
{
    if (token.empty() || IsDigit(token.front()) || token.size() > 30)
        return false;
    while (!token.empty() && (token.back() == '.' || token.back() == ','))  // "Jan.", "Juli,", "Jan.,"
        token.remove_suffix(1);
    std::wstring word = LowerCase(Utf8ToWideLenient(token));
    if (word.size() < 3 || word.size() > 10 ||
        std::any_of(word.begin(), word.end(), [](wchar_t c) { return c < 0x80 && !std::isalpha(c); }))
        return false;
    return std::any_of(std::begin(kMonthStems), std::end(kMonthStems),
                       [&](std::wstring_view stem) { return word.compare(0, stem.size(), stem) == 0; });
}

// The markers after a year, a month's number and a day in Chinese, Japanese and Korean: in UTF-8
// and, for Japanese servers that list in their legacy encodings, in Shift_JIS and EUC-JP.
constexpr std::string_view kYearMarks[] = {".", "\xe5\xb9\xb4", "\xeb\x85\x84", "\x94\x4e", "\xc7\xaf"};
constexpr std::string_view kMonthMarks[] = {"\xe6\x9c\x88", "\xec\x9b\x94", "\x8c\x8e", "\xb7\xee"};
constexpr std::string_view kDayMarks[] = {".", ",", "\xe6\x97\xa5", "\xec\x9d\xbc", "\x93\xfa", "\xc6\xfc"};

// "3月" and "3월", or the bare number.
bool IsMonthNumber(std::string_view token)
{
    for (const std::string_view suffix : kMonthMarks) {
        if (EndsWith(token, suffix)) {
            token.remove_suffix(suffix.size());
            break;
        }
    }
    return IsDigits(token, 1, 2) && Number(token) >= 1 && Number(token) <= 12;
}

bool IsDay(std::string_view token)  // "7", "07", "7.", "08,", "29日", "29일"
{
    for (const std::string_view suffix : kDayMarks) {
        if (EndsWith(token, suffix)) {
            token.remove_suffix(suffix.size());
            break;
        }
    }
    return IsDigits(token, 1, 2) && Number(token) >= 1 && Number(token) <= 31;
}

bool IsClock(std::string_view s)  // "12:00", "1:05", "24:00", "14:22:33", "14:22:33.123456789"
{
    const auto colon = s.find(':');
    if (colon == std::string_view::npos || !IsDigits(s.substr(0, colon), 1, 2) || Number(s.substr(0, colon)) > 24)
        return false;
    const std::string_view rest = s.substr(colon + 1);
    if (rest.size() < 2 || !IsDigits(rest.substr(0, 2), 2, 2) || Number(rest.substr(0, 2)) > 59)
        return false;
    if (Number(s.substr(0, colon)) == 24 && (rest.size() != 2 || Number(rest) != 0))
        return false;  // the end of a day: "24:00" and nothing later
    if (rest.size() == 2)
        return true;
    if (rest[2] != ':' || rest.size() < 5 || !IsDigits(rest.substr(3, 2), 2, 2))
        return false;
    return rest.size() == 5 || (rest[5] == '.' && IsDigits(rest.substr(6), 1, 9));
}

bool IsYear(std::string_view token)  // "2023", "2023.", "2023年", "2023년"
{
    for (const std::string_view suffix : kYearMarks) {
        if (EndsWith(token, suffix)) {
            token.remove_suffix(suffix.size());
            break;
        }
    }
    return IsDigits(token, 4, 4) && Number(token) >= 1900;
}

bool IsIsoDate(std::string_view s)  // "2024-03-05"
{
    return s.size() == 10 && s[4] == '-' && s[7] == '-' && IsDigits(s.substr(0, 4), 4, 4) &&
           IsDigits(s.substr(5, 2), 2, 2) && IsDigits(s.substr(8, 2), 2, 2);
}

bool IsMonthDay(std::string_view s)  // "03-05"
{
    return s.size() == 5 && s[2] == '-' && IsDigits(s.substr(0, 2), 2, 2) && IsDigits(s.substr(3, 2), 2, 2);
}

bool IsZone(std::string_view s)  // "+0100" after a full time
{
    return s.size() == 5 && (s[0] == '+' || s[0] == '-') && IsDigits(s.substr(1), 4, 4);
}

// A whole date in one token: "05.03.2024", "03/05/24", "2024/03/05", "2024.03.05", "05-03-2024",
// the day and month in either order, the year first or last, two or four digits long.
bool IsNumericDate(std::string_view s)
{
    const auto first = s.find_first_of("/.-");
    if (first == std::string_view::npos)
        return false;
    const char separator = s[first];
    const auto second = s.find(separator, first + 1);
    if (second == std::string_view::npos || s.find_first_of("/.-", second + 1) != std::string_view::npos)
        return false;
    const std::string_view parts[] = {s.substr(0, first), s.substr(first + 1, second - first - 1), s.substr(second + 1)};
    for (const auto& part : parts) {
        if (!IsDigits(part, 1, 4))
            return false;
    }
    const auto isDayMonth = [](std::string_view x, std::string_view y) {  // either order
        const int a = Number(x), b = Number(y);
        return x.size() <= 2 && y.size() <= 2 && a >= 1 && b >= 1 && a <= 31 && b <= 31 && (a <= 12 || b <= 12);
    };
    if (parts[0].size() == 4)
        return Number(parts[0]) >= 1900 && parts[1].size() <= 2 && Number(parts[1]) >= 1 && Number(parts[1]) <= 12 &&
               parts[2].size() <= 2 && Number(parts[2]) >= 1 && Number(parts[2]) <= 31;
    return (parts[2].size() == 2 || (parts[2].size() == 4 && Number(parts[2]) >= 1900)) && isDayMonth(parts[0], parts[1]);
}

bool IsDayMonthNameYear(std::string_view s)  // "01-jun-99", "01-Jun-1999"
{
    const auto first = s.find('-'), last = s.rfind('-');
    if (first == std::string_view::npos || first == last)
        return false;
    const std::string_view day = s.substr(0, first), month = s.substr(first + 1, last - first - 1),
                           year = s.substr(last + 1);
    return IsDay(day) && day.find_first_not_of("0123456789") == std::string_view::npos && IsMonthName(month) &&
           (IsDigits(year, 2, 2) || IsYear(year));
}

bool IsPlainNumber(std::string_view s) { return IsDigits(s, 1, 20); }

// How surely a form is a date. A month name or a CJK marker cannot be a size, an owner or a group;
// bare numbers can, so a bare-number date gives way to a named one that it overlaps.
enum TDateStrength { kBareNumbers = 1, kOneToken = 2, kNamed = 3 };

// A date among a line's tokens: where it starts and ends, and whether the server pads the name's
// column after it (dates in one token without a time are printed by servers that align the names;
// "ls" itself puts one blank before the name).
struct TDate {
    size_t First = 0;
    size_t Last = 0;
    TDateStrength Strength = kBareNumbers;
    bool PaddedName = false;
};

// The date that starts at token `first`, in any of the forms servers print.
std::optional<TDate> DateAt(const std::vector<TToken>& tokens, size_t first)
{
    const auto at = [&](size_t i) { return i < tokens.size() ? tokens[i].Text : std::string_view(); };
    const std::string_view a = at(first), b = at(first + 1), c = at(first + 2), d = at(first + 3);
    const auto date = [&](size_t count, TDateStrength strength, bool padded = false) {
        return TDate{first, first + count - 1, strength, padded};
    };
    // One token: "05.03.2024", "2024-03-05", "03/25/24", "01-jun-99"; a time, and a zone after a
    // full time, may follow.
    if (IsNumericDate(a) || IsDayMonthNameYear(a)) {
        const auto strength = IsNumericDate(a) ? kOneToken : kNamed;
        if (!IsClock(b))
            return date(1, strength, true);
        return date(IsZone(c) ? 3 : 2, strength);
    }
    if (IsMonthDay(a))  // "03-05 14:22", "09-26 2000"
        return IsClock(b) || IsYear(b) ? std::optional(date(2, kOneToken)) : std::nullopt;
    // The year first: "2019年 3月 29日", "2023. márc. 5.", "2019년 3월 29일 10:00".
    if (IsYear(a) && (IsMonthNumber(b) || IsMonthName(b)) && IsDay(c))
        return date(IsClock(d) ? 4 : 3, IsPlainNumber(a) ? kBareNumbers : kNamed);
    if (!IsClock(c) && !IsYear(c))
        return std::nullopt;
    // The month first: "Feb 23  2001", "Jan  1 12:00", "3月 29 03:26", "Oct 08, 2002 09:47".
    if ((IsMonthName(a) || IsMonthNumber(a)) && IsDay(b)) {
        const auto strength = IsPlainNumber(a) ? kBareNumbers : kNamed;
        if (EndsWith(b, ",") && IsYear(c) && IsClock(d))
            return date(4, strength);
        return date(3, strength);
    }
    if (IsDay(a) && IsMonthName(b))  // "5 Mar 14:22", "26. Juli, 20:10", "30. Jan., 12:40"
        return date(3, kNamed);
    return std::nullopt;
}

// A size: "1024", and with a unit, "12k", "1.5M". An owner or a group may be glued to it
// ("group1234567"): the size ends the token. The digits of a time or a date ("12:00",
// "2024-03-05") are no size.
bool IsSize(std::string_view s)
{
    if (s.size() > 1 && std::string_view("kKmMgGtT").find(s.back()) != std::string_view::npos) {
        s.remove_suffix(1);
        const auto dot = s.find('.');
        if (dot != std::string_view::npos)
            return IsDigits(s.substr(0, dot), 1, 15) && IsDigits(s.substr(dot + 1), 1, 3);
    }
    size_t digits = s.size();
    while (digits > 0 && IsDigit(s[digits - 1]))
        --digits;
    return digits < s.size() && (digits == 0 || std::string_view(".:/-").find(s[digits - 1]) == std::string_view::npos);
}

// The one place that decides where a line's date is: the first date that follows a size. A
// later date whose size is one of the first date's own tokens ("1000 3000 Feb 23 2001": the
// year-first "3000 Feb 23" against "Feb 23 2001" after the size 3000) reads the same tokens
// differently, and the surer form wins; a date after the first one's end is part of the name.
std::optional<TDate> FindDate(const std::vector<TToken>& tokens)
{
    std::optional<TDate> found;
    for (size_t i = 1; i + 1 < tokens.size(); ++i) {
        if (found && i > found->Last)
            break;
        if (!IsSize(tokens[i].Text))
            continue;
        const auto date = DateAt(tokens, i + 1);
        if (date && (!found || date->Strength > found->Strength))
            found = date;
    }
    return found;
}

// "-rw-r--r--", "drwxr-xr-x+", "rw-r--r--" (no type), "D---------" (a door), "?rw-------": the
// type is the first character. Links, devices, pipes, sockets, doors, ports, whiteouts and the
// unknown "?" are "other"; a letter no system is known to print is a file of some server's own
// kind, which can be fetched all the same.
std::optional<TRemoteItemType> SymbolicType(std::string_view mode)
{
    static constexpr std::string_view kPermissions = "-rwxsStTlL";
    if (mode.size() == 11 && std::string_view("+.@").find(mode.back()) != std::string_view::npos)
        mode.remove_suffix(1);
    if (mode.size() == 9) {
        if (mode.substr(1).find_first_not_of(kPermissions) != std::string_view::npos)
            return std::nullopt;
        if (mode[0] == 'd')
            return TRemoteItemType::Directory;
        if (std::string_view("-rwxsStT").find(mode[0]) != std::string_view::npos)
            return TRemoteItemType::File;
        return mode[0] == 'l' ? std::optional(TRemoteItemType::Other) : std::nullopt;
    }
    if (mode.size() != 10 || mode.substr(1).find_first_not_of(kPermissions) != std::string_view::npos)
        return std::nullopt;
    if (mode[0] == 'd')
        return TRemoteItemType::Directory;
    if (mode[0] == '-')
        return TRemoteItemType::File;
    if (std::string_view("lcbpsDPnw?").find(mode[0]) != std::string_view::npos)
        return TRemoteItemType::Other;
    const unsigned char kind = static_cast<unsigned char>(mode[0]);
    if (kind > ' ' && kind < 0x7F && !IsDigit(mode[0]))
        return std::isalpha(kind) ? TRemoteItemType::File : TRemoteItemType::Other;
    return std::nullopt;
}

// "100644" and "40755": the mode in octal with its file type (regular file, directory, ...).
std::optional<TRemoteItemType> NumericType(std::string_view mode)
{
    if (!IsDigits(mode, 5, 7) || mode.find_first_of("89") != std::string_view::npos)
        return std::nullopt;
    unsigned value = 0;
    for (const char c : mode)
        value = value * 8 + static_cast<unsigned>(c - '0');
    switch (value & 0170000u) {
    case 0040000u: return TRemoteItemType::Directory;
    case 0100000u: return TRemoteItemType::File;
    case 0: return std::nullopt;  // no type told
    default: return TRemoteItemType::Other;
    }
}

// IBM's Unix-like listing: "-C--E-----FTP", the type and nine attribute letters of its own,
// then "FTP".
std::optional<TRemoteItemType> IbmType(std::string_view mode)
{
    if (mode.size() != 13 || mode.substr(10) != "FTP" ||
        mode.substr(1, 9).find_first_not_of("-ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string_view::npos)
        return std::nullopt;
    if (mode[0] == 'd')
        return TRemoteItemType::Directory;
    return mode[0] == '-' ? std::optional(TRemoteItemType::File) : std::nullopt;
}

// The mode, with a link count glued to its end ("-rw-r--r--1") taken off.
std::optional<TRemoteItemType> UnixType(std::string_view mode)
{
    if (const auto type = SymbolicType(mode))
        return type;
    if (const auto type = NumericType(mode))
        return type;
    if (const auto type = IbmType(mode))
        return type;
    size_t end = mode.size();
    while (end > 10 && IsDigit(mode[end - 1]))
        --end;
    return end < mode.size() ? SymbolicType(mode.substr(0, end)) : std::nullopt;
}

// The name is the rest of the line after one blank, or after the padding where the server
// aligns its names in a column.
TLine NameAfter(std::string_view line, const TToken& last, bool padded, std::string_view mode, TRemoteItemType type,
                std::optional<std::uint64_t> size)
{
    size_t nameStart = last.End + 1;
    while (padded && nameStart < line.size() && IsBlank(line[nameStart]))
        ++nameStart;
    if (nameStart >= line.size())
        return kUnreadable;
    std::string_view name = line.substr(nameStart);
    if (mode[0] == 'l') {  // "name -> target"
        const auto arrow = name.find(" -> ");
        if (arrow != std::string_view::npos)
            name = name.substr(0, arrow);
    }
    return MakeItem(name, type, size);
}

// No date at all: "mode links owner group size name", or with an octal mode "mode owner group
// size seconds name" (the time as a number). A line with something like a time or a date after
// the size had a date that could not be read, and stays unreadable.
TLine ParseUndated(std::string_view line, const std::vector<TToken>& tokens, TRemoteItemType type)
{
    if (tokens.size() < 6 || !IsDigits(tokens[1].Text, 1, 10) || !IsDigits(tokens[4].Text, 1, 20))
        return kUnreadable;
    const auto looksLikeTime = [](const TToken& t) { return IsDigit(t.Text[0]) && t.Text.find(':') != std::string_view::npos; };
    const std::string_view next = tokens[5].Text;
    const bool looksLikeDate = IsMonthName(next) || IsYear(next) ||
                               (IsDigit(next[0]) && next.find_first_not_of("0123456789/.-") == std::string_view::npos &&
                                next.find_first_of("/.-") != std::string_view::npos);
    if (looksLikeDate || std::any_of(tokens.begin() + 5, tokens.end(), looksLikeTime))
        return kUnreadable;
    const bool secondsForm = IsDigit(tokens[0].Text[0]) && IsDigits(tokens[2].Text, 1, 10) && IsDigits(tokens[3].Text, 1, 20);
    const std::string_view size = secondsForm ? tokens[3].Text : tokens[4].Text;
    return NameAfter(line, tokens[4], true, tokens[0].Text, type, ExactSize(size));
}

TLine ParseUnix(std::string_view line)
{
    const auto tokens = Tokens(line);
    if (tokens.size() == 2 && tokens[0].Text == "total" && IsDigits(tokens[1].Text, 1, 20))
        return {true, std::nullopt};
    if (tokens.size() < 5)
        return kUnreadable;
    const auto type = UnixType(tokens[0].Text);
    if (!type)
        return kUnreadable;
    // Links, owner and group vary between servers (group names may hold blanks, devices show
    // "major, minor", the group may be missing); the anchor is the size followed by a date.
    const auto date = FindDate(tokens);
    if (!date)
        return ParseUndated(line, tokens, *type);
    return NameAfter(line, tokens[date->Last], date->PaddedName, tokens[0].Text, *type,
                     ExactSize(tokens[date->First - 1].Text));
}

// ---- DOS/IIS ------------------------------------------------------------------------------------

bool IsDosDate(std::string_view s)  // "01-31-24", "01-31-2024", "2024-01-31"
{
    if (IsIsoDate(s))
        return true;
    return (s.size() == 8 || s.size() == 10) && s[2] == '-' && s[5] == '-' &&
           IsDigits(s.substr(0, 2), 2, 2) && IsDigits(s.substr(3, 2), 2, 2) && IsDigits(s.substr(6), 2, 4);
}

bool IsDosTime(std::string_view s)  // "03:45PM", "15:45"
{
    if (s.size() >= 2) {
        const auto suffix = s.substr(s.size() - 2);
        if (EqualNoCase(suffix, "AM") || EqualNoCase(suffix, "PM"))
            s.remove_suffix(2);
    }
    return IsClock(s) && s.size() <= 5;
}

bool IsDosSize(std::string_view s)  // "1234", "9,730", "1.234.567"
{
    if (s.empty() || !IsDigit(s.front()) || !IsDigit(s.back()) || s.size() > 27)
        return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return IsDigit(c) || c == ',' || c == '.'; });
}

TLine ParseDos(std::string_view line)
{
    const auto tokens = Tokens(line);
    if (tokens.size() < 4 || !IsDosDate(tokens[0].Text) || !IsDosTime(tokens[1].Text))
        return kUnreadable;
    size_t nameStart = tokens[2].End;
    while (nameStart < line.size() && IsBlank(line[nameStart]))
        ++nameStart;
    const std::string_view name = line.substr(nameStart);
    if (EqualNoCase(tokens[2].Text, "<DIR>"))
        return MakeItem(name, TRemoteItemType::Directory);
    if (IsDosSize(tokens[2].Text)) {
        std::string digits(tokens[2].Text);
        digits.erase(std::remove_if(digits.begin(), digits.end(), [](char c) { return !IsDigit(c); }), digits.end());
        return MakeItem(name, TRemoteItemType::File, ExactSize(digits));
    }
    return kUnreadable;
}

// ---- MLSD ---------------------------------------------------------------------------------------

TLine ParseMlsd(std::string_view line)
{
    // "fact=value;fact=value; name": facts hold no blanks, so they end at the first blank or TAB;
    // the name is everything after that one separator and may hold ";" and blanks.
    const auto separator = line.find_first_of(" \t");
    if (separator == std::string_view::npos || separator == 0)
        return kUnreadable;
    std::string_view facts = line.substr(0, separator);
    const std::string_view name = line.substr(separator + 1);
    if (facts.find('=') == std::string_view::npos)
        return kUnreadable;

    std::optional<TRemoteItemType> type;
    std::string_view unique;
    std::optional<std::uint64_t> size;
    while (!facts.empty()) {
        const auto semicolon = facts.find(';');
        const std::string_view fact = facts.substr(0, semicolon);
        facts = semicolon == std::string_view::npos ? std::string_view() : facts.substr(semicolon + 1);
        const auto equals = fact.find('=');
        if (equals == std::string_view::npos)
            continue;
        if (EqualNoCase(fact.substr(0, equals), "unique")) {
            unique = fact.substr(equals + 1);
            continue;
        }
        if (EqualNoCase(fact.substr(0, equals), "size")) {
            size = ExactSize(fact.substr(equals + 1));
            continue;
        }
        if (!EqualNoCase(fact.substr(0, equals), "type"))
            continue;
        const std::string_view value = fact.substr(equals + 1);
        if (EqualNoCase(value, "cdir") || EqualNoCase(value, "pdir"))
            return {true, std::nullopt};
        if (EqualNoCase(value, "dir"))
            type = TRemoteItemType::Directory;
        else if (EqualNoCase(value, "file"))
            type = TRemoteItemType::File;
        else
            type = TRemoteItemType::Other;
    }
    if (!type)
        return {true, std::nullopt};  // well formed, but says nothing we could show
    TLine item = MakeItem(name, *type, *type == TRemoteItemType::File ? size : std::nullopt);
    if (item.Item)
        item.Item->Id = std::string(unique);
    return item;
}

TLine ParseList(std::string_view line)
{
    TLine unix = ParseUnix(line);
    return unix.Read ? unix : ParseDos(line);
}

} // namespace

std::optional<TRemoteEntry> ParseMlsdLine(std::string_view line) { return ParseMlsd(line).Item; }

std::string MlstUnique(std::string_view facts)
{
    // "fact=value;...; name": only the facts before the first blank count.
    facts = facts.substr(0, facts.find_first_of(" \t"));
    while (!facts.empty()) {
        const auto semicolon = facts.find(';');
        const std::string_view fact = facts.substr(0, semicolon);
        facts = semicolon == std::string_view::npos ? std::string_view() : facts.substr(semicolon + 1);
        const auto equals = fact.find('=');
        if (equals != std::string_view::npos && EqualNoCase(fact.substr(0, equals), "unique"))
            return std::string(fact.substr(equals + 1));
    }
    return {};
}

std::optional<TRemoteEntry> ParseListLine(std::string_view line) { return ParseList(line).Item; }

bool HoldsControlCharacters(std::string_view name)
{
    for (size_t i = 0; i < name.size(); ++i) {
        const auto byte = static_cast<unsigned char>(name[i]);
        if (byte < 0x20 || byte == 0x7F)
            return true;
        if (byte == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9F &&
            static_cast<unsigned char>(name[i + 1]) >= 0x80)
            return true;
    }
    return false;
}

TParsedListing ParseListing(std::string_view data, bool mlsd, std::size_t maxItems)
{
    TParsedListing parsed;
    size_t pos = 0;
    while (pos < data.size()) {
        size_t end = data.find_first_of("\r\n", pos);
        if (end == std::string_view::npos)
            end = data.size();
        const std::string_view line = data.substr(pos, end - pos);
        if (line.find_first_not_of(" \t") != std::string_view::npos) {
            ++parsed.Lines;
            TLine result = mlsd ? ParseMlsd(line) : ParseList(line);
            parsed.ReadableLines += result.Read ? 1 : 0;
            if (result.Item && parsed.Items.size() == maxItems) {
                parsed.Cut = true;
                break;
            }
            if (result.Item)
                parsed.Items.push_back(std::move(*result.Item));
        }
        pos = end + 1;
    }
    return parsed;
}
