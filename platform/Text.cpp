#include "platform/Text.h"

#include <algorithm>
#include <iterator>

#ifdef _WIN32
#include <windows.h>
#else
#include <locale>
#endif

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at `pos`; returns false on an ill-formed sequence (pos is then unchanged).
bool DecodeOne(std::string_view s, size_t& pos, char32_t& out)
{
    // The cast matters where char is signed: byte 0xD0 would otherwise be negative and pass for
    // ASCII. The caller guarantees pos < s.size().
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) {
        out = lead;
        ++pos;
        return true;
    }
    size_t length;
    char32_t cp;
    // The smallest code point that needs this length; a lower result is an overlong form, such as
    // C0 AF for "/" (0x2F).
    char32_t minimum;
    if ((lead & 0xE0) == 0xC0) {
        length = 2; cp = lead & 0x1F; minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3; cp = lead & 0x0F; minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4; cp = lead & 0x07; minimum = 0x10000;
    } else {
        return false;
    }
    // Checked before any continuation byte is read, so a sequence cut off by the end of the text
    // never reads past it.
    if (pos + length > s.size())
        return false;
    for (size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(pos + i);
        if ((next & 0xC0) != 0x80)
            return false;
        // Each continuation byte adds six bits: D0 96 starts as 0x10 and becomes (0x10 << 6) |
        // 0x16 = U+0416.
        cp = (cp << 6) | (next & 0x3F);
    }
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return false;
    out = cp;
    pos += length;
    return true;
}

void AppendWide(std::wstring& out, char32_t cp)
{
    if constexpr (sizeof(wchar_t) == 2) {
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600 here, which splits into 0xD83D and 0xDE00.
            cp -= 0x10000;
            out += static_cast<wchar_t>(0xD800 + (cp >> 10));
            out += static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
            return;
        }
    }
    out += static_cast<wchar_t>(cp);
}

std::wstring Decode(std::string_view utf8, bool strict)
{
    std::wstring out;
    // Enough for any input: no sequence yields more wide characters than it has bytes.
    out.reserve(utf8.size());
    size_t pos = 0;
    while (pos < utf8.size()) {
        char32_t cp;
        if (DecodeOne(utf8, pos, cp)) {
            AppendWide(out, cp);
        } else if (strict) {
            // DecodeOne moves pos only on success, so it still holds the byte offset where the bad
            // sequence starts.
            throw EEncodingError("Текст не в кодировке UTF-8 (неверный байт в позиции " +
                                 std::to_string(pos) + ")");
        } else {
            AppendWide(out, kReplacement);
            // Without this step the loop would never end. Decoding resumes at the very next byte,
            // so E2 82 41 gives two U+FFFD and then "A".
            ++pos;
        }
    }
    return out;
}

// Doesn't check cp: the caller must have replaced surrogates and values above U+10FFFF.
void AppendUtf8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

} // namespace

std::wstring Utf8ToWide(std::string_view utf8) { return Decode(utf8, true); }

std::wstring Utf8ToWideLenient(std::string_view utf8) { return Decode(utf8, false); }

std::string WideToUtf8(std::wstring_view wide)
{
    std::string out;
    out.reserve(wide.size() * 3);
    for (size_t i = 0; i < wide.size(); ++i) {
        char32_t cp = static_cast<char32_t>(wide[i]);
        if constexpr (sizeof(wchar_t) == 2) {
            if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < wide.size() &&
                wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF) {
                // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600; the extra ++i skips the low
                // half.
                cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(wide[i + 1]) - 0xDC00);
                ++i;
            }
        }
        // Whatever is still a surrogate here had no partner.
        if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
            cp = kReplacement;
        AppendUtf8(out, cp);
    }
    return out;
}

bool IsUtf8(std::string_view bytes)
{
    // Runs the strict decoder and discards its result, so both accept exactly the same input;
    // empty text counts as well-formed.
    try {
        Utf8ToWide(bytes);
        return true;
    } catch (const EEncodingError&) {
        return false;
    }
}

namespace {

// Bytes 0x80-0xFF of Windows-1251; the lower half is ASCII.
constexpr char16_t kCp1251High[128] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0xFFFD, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F,
    0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427,
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F,
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,
};

} // namespace

std::wstring Cp1251ToWide(std::string_view bytes)
{
    std::wstring out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        // Byte 0xC0 reads entry 0x40, U+0410.
        out += byte < 0x80 ? static_cast<wchar_t>(byte) : static_cast<wchar_t>(kCp1251High[byte - 0x80]);
    }
    return out;
}

std::optional<std::string> WideToCp1251(std::wstring_view wide)
{
    std::string out;
    out.reserve(wide.size());
    for (const wchar_t ch : wide) {
        if (ch < 0x80) {
            out += static_cast<char>(ch);
            continue;
        }
        const auto* found = std::find(std::begin(kCp1251High), std::end(kCp1251High), ch);
        // U+FFFD stands in the table for the undefined byte 0x98, so the search finds it; it must
        // be refused, or a replacement character would be sent as that byte.
        if (found == std::end(kCp1251High) || ch == 0xFFFD)
            return std::nullopt;
        // The entry's position gives the byte back: U+0416 is entry 0x46, hence 0xC6.
        out += static_cast<char>(0x80 + (found - std::begin(kCp1251High)));
    }
    return out;
}

bool ReordersText(wchar_t ch)
{
    return ch == 0x061C || ch == 0x200E || ch == 0x200F || (ch >= 0x202A && ch <= 0x202E) ||
           (ch >= 0x2066 && ch <= 0x2069);
}

std::wstring LowerCase(std::wstring_view text)
{
    std::wstring out(text);
#ifdef _WIN32
    // The system's own case table (kernel32), not CharLowerBuffW: that one would make every
    // program that compares names load user32, windowless ones too.
    if (!out.empty())
        LCMapStringEx(LOCALE_NAME_USER_DEFAULT, LCMAP_LOWERCASE, text.data(), static_cast<int>(text.size()),
                      out.data(), static_cast<int>(out.size()), nullptr, nullptr, 0);
#else
    // The "C" locale lower-cases ASCII only; the C.UTF-8 facet knows every script.
    static const std::locale utf8Locale("C.UTF-8");
    // The facet belongs to the locale, which is static and so outlives this reference. Building
    // that locale throws std::runtime_error on a system without C.UTF-8.
    const auto& facet = std::use_facet<std::ctype<wchar_t>>(utf8Locale);
    facet.tolower(out.data(), out.data() + out.size());
#endif
    return out;
}

std::wstring Quoted(std::wstring_view text) { return L"\"" + std::wstring(text) + L"\""; }

std::wstring InGuillemets(std::wstring_view text) { return L"«" + std::wstring(text) + L"»"; }
