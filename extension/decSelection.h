#pragma once
// Readers of the clipboard formats in which a shell selection arrives, over raw bytes. Every
// offset and length is checked against the buffer: malformed data is a failure (nothing), never
// a read outside it. Portable; the COM layer fetches the bytes and asks the shell for the paths
// of ID lists.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using TBytes = std::basic_string_view<std::uint8_t>;

struct TSelectedName {
    std::wstring FileName;
    std::uint32_t Attr = 0;  // file attributes where the format carries them (0x00010000: virtual)
};

constexpr std::uint32_t kVirtualAttribute = 0x00010000;

// ANSI text to the program's text, with the system's code page (the COM layer supplies it).
using TAnsiDecoder = std::function<std::wstring(std::string_view)>;

// CF_HDROP: a DROPFILES header, then a list of zero-terminated paths (wide or ANSI) that ends
// with an empty one.
std::optional<std::vector<TSelectedName>> ReadHDrop(TBytes data, const TAnsiDecoder& ansi);
// CFSTR_FILEDESCRIPTORW / A: a count, then that many fixed-size descriptors.
std::optional<std::vector<TSelectedName>> ReadFileGroupDescriptor(TBytes data, bool wide, const TAnsiDecoder& ansi);
// CFSTR_FILENAMEW: one zero-terminated wide path.
std::optional<std::vector<TSelectedName>> ReadFileNameW(TBytes data);
// CFSTR_SHELLIDLIST (CIDA): the folder's ID list and each item's relative one, joined into the
// absolute ID list of each item (terminator included), for the shell to name.
std::optional<std::vector<std::vector<std::uint8_t>>> ReadShellIdList(TBytes data);
