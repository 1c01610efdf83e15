#pragma once
// Reads the ZIP archives that the program carries (one DLL each) and accepts only what such an
// archive holds: stored or deflated files at the archive's root under plain file names, of a
// bounded size, each checked against its CRC. Anything else, a damaged or a hostile archive, is
// an error with a readable text; nothing is read outside the archive's bytes. Portable.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

class EZipError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct TZipEntry {
    std::string Name;  // as the archive spells it: a plain file name
    std::vector<std::uint8_t> Data;
};

inline constexpr std::size_t kMaxZipEntryBytes = 64u << 20;
inline constexpr std::size_t kMaxZipEntries = 16;

// All the archive's entries, in the order of its central directory.
std::vector<TZipEntry> ReadZip(const std::vector<std::uint8_t>& archive, std::size_t maxEntryBytes = kMaxZipEntryBytes);

// Whether an entry's name may become a file in the extension folder: no folders, no drive, not
// "." or "..", no characters that Windows refuses in a name.
bool IsPlainZipName(const std::string& name);
