#pragma once
// Directory listings: MLSD facts, and the Unix "ls -l" and DOS/IIS formats of LIST.
// Lines that cannot be read, and the "." and ".." entries, give no entry.
#include "remote/RemoteEntry.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One line without its line end, as received (UTF-8 or whatever the server sends).
std::optional<TRemoteEntry> ParseMlsdLine(std::string_view line);
std::optional<TRemoteEntry> ParseListLine(std::string_view line);
// The "unique" fact of an MLST facts line ("type=dir;unique=801g2; /path"), empty when absent.
std::string MlstUnique(std::string_view facts);

struct TParsedListing {
    TRemoteListing Items;
    std::size_t Lines = 0;         // lines that hold anything
    std::size_t ReadableLines = 0;  // of them, lines in a known form ("total 8" and "." too)
    bool Cut = false;               // more entries followed than were taken
};

// Whether a name holds a control character: C0, DEL, or C1 written in UTF-8 (U+0080 to U+009F).
bool HoldsControlCharacters(std::string_view name);

// Splits a whole listing into lines (CR LF, LF or CR) and parses each, up to `maxItems` entries.
TParsedListing ParseListing(std::string_view data, bool mlsd, std::size_t maxItems = SIZE_MAX);
