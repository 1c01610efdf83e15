#pragma once
// Directory listings: MLSD facts, and the Unix "ls -l" and DOS/IIS formats of LIST.
// Lines that cannot be read, and the "." and ".." entries, give no entry.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class TFtpItemType { Directory, File, Other };

struct TFtpListItem {
    // The name as a person reads it: the server's bytes decoded leniently (ill-formed UTF-8
    // shows as U+FFFD, so two different names may look alike).
    std::wstring FileName;
    TFtpItemType ItemType = TFtpItemType::Other;
    // The name exactly as the server sent it: every command about this entry sends these bytes.
    std::string RawName;
    // The entry's identity on the server (MLSD's "unique" fact), empty when not told. A server
    // that shows a link as what it points to gives it the identity of its target.
    std::string Id;
    // The size in bytes where the listing tells it exactly (files; none for "1.5M").
    std::optional<std::uint64_t> Size;

    // The same entry: name, kind and bytes (the identity is the server's bookkeeping).
    bool operator==(const TFtpListItem& other) const
    {
        return FileName == other.FileName && ItemType == other.ItemType && RawName == other.RawName;
    }
};

using TFtpListing = std::vector<TFtpListItem>;

// One line without its line end, as received (UTF-8 or whatever the server sends).
std::optional<TFtpListItem> ParseMlsdLine(std::string_view line);
std::optional<TFtpListItem> ParseListLine(std::string_view line);
// The "unique" fact of an MLST facts line ("type=dir;unique=801g2; /path"), empty when absent.
std::string MlstUnique(std::string_view facts);

struct TParsedListing {
    TFtpListing Items;
    std::size_t Lines = 0;         // lines that hold anything
    std::size_t ReadableLines = 0;  // of them, lines in a known form ("total 8" and "." too)
    bool Cut = false;               // more entries followed than were taken
};

// Whether a name holds a control character: C0, DEL, or C1 written in UTF-8 (U+0080 to U+009F).
bool HoldsControlCharacters(std::string_view name);

// Splits a whole listing into lines (CR LF, LF or CR) and parses each, up to `maxItems` entries.
TParsedListing ParseListing(std::string_view data, bool mlsd, std::size_t maxItems = SIZE_MAX);
