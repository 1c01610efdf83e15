#pragma once
// Directory listings: MLSD facts, and the Unix "ls -l" and DOS/IIS formats of LIST.
// Lines that cannot be read, and the "." and ".." entries, give no entry.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class TFtpItemType { Directory, File, Other };

struct TFtpListItem {
    std::wstring FileName;
    TFtpItemType ItemType = TFtpItemType::Other;

    bool operator==(const TFtpListItem&) const = default;
};

using TFtpListing = std::vector<TFtpListItem>;

// One line without its line end, as received (UTF-8 or whatever the server sends).
std::optional<TFtpListItem> ParseMlsdLine(std::string_view line);
std::optional<TFtpListItem> ParseListLine(std::string_view line);

// Splits a whole listing into lines (CR LF, LF or CR) and parses each.
TFtpListing ParseListing(std::string_view data, bool mlsd);
