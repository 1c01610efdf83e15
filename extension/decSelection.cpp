/*
 * Turns the raw bytes of clipboard data into names or absolute ID lists. U32 and U16 do the
 * bounds-checked little-endian reads, WideAt and AnsiAt cut out zero-terminated strings, and
 * IdListLength walks an ID list; the public readers check header and counts first, then build on
 * these. No state is shared between calls. A failure at one entry drops the whole result, so a
 * caller never gets part of a selection. An engaged but empty vector differs from that: it is a
 * well-formed list of nothing.
 */
#include "extension/decSelection.h"

#include <cstring>
#include <limits>

namespace {

constexpr std::size_t kDropFilesSize = 20;  // pFiles, pt.x, pt.y, fNC, fWide
// Bytes before the name in a descriptor. The name array of kMaxPath characters follows, so one
// descriptor takes 72 + 520 = 592 bytes wide, or 72 + 260 = 332 in ANSI.
constexpr std::size_t kDescriptorFixedSize = 72;
constexpr std::size_t kMaxPath = 260;
constexpr std::size_t kMaxItems = 1u << 20;
// The most bytes that the absolute ID lists of one selection may take together.
constexpr std::size_t kMaxIdListBytes = 64u << 20;

std::optional<std::uint32_t> U32(TBytes data, std::size_t offset)
{
    // Compares by subtraction because offset + 4 could wrap around for a huge offset; the first
    // test keeps the difference from going below zero.
    if (offset > data.size() || data.size() - offset < 4)
        return std::nullopt;
    return static_cast<std::uint32_t>(data[offset]) | static_cast<std::uint32_t>(data[offset + 1]) << 8 |
           static_cast<std::uint32_t>(data[offset + 2]) << 16 | static_cast<std::uint32_t>(data[offset + 3]) << 24;
}

std::optional<std::uint16_t> U16(TBytes data, std::size_t offset)
{
    if (offset > data.size() || data.size() - offset < 2)
        return std::nullopt;
    return static_cast<std::uint16_t>(data[offset] | data[offset + 1] << 8);
}

// A zero-terminated wide string at `offset` that ends before `limit`; its byte length too.
std::optional<std::wstring> WideAt(TBytes data, std::size_t offset, std::size_t limit, std::size_t& bytes)
{
    std::wstring text;
    for (std::size_t at = offset; at + 2 <= limit; at += 2) {
        // The result is dereferenced unchecked, so callers must pass a limit no larger than
        // data.size().
        const std::uint16_t unit = *U16(data, at);
        if (unit == 0) {
            bytes = at + 2 - offset;
            return text;
        }
        text += static_cast<wchar_t>(unit);  // UTF-16 units; on Windows wchar_t is one
    }
    return std::nullopt;
}

// The single-byte counterpart of WideAt: `bytes` counts the terminator and is set only on success.
std::optional<std::string> AnsiAt(TBytes data, std::size_t offset, std::size_t limit, std::size_t& bytes)
{
    for (std::size_t at = offset; at < limit; ++at) {
        if (data[at] == 0) {
            bytes = at + 1 - offset;
            return std::string(reinterpret_cast<const char*>(data.data() + offset), at - offset);
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<std::vector<TSelectedName>> ReadHDrop(TBytes data, const TAnsiDecoder& ansi)
{
    const auto start = U32(data, 0);
    const auto wide = U32(data, 16);
    if (!start || !wide || *start < kDropFilesSize || *start >= data.size())
        return std::nullopt;
    std::vector<TSelectedName> names;
    for (std::size_t at = *start;;) {
        std::size_t bytes = 0;
        std::wstring name;
        if (*wide != 0) {
            auto text = WideAt(data, at, data.size(), bytes);
            if (!text)
                return std::nullopt;
            name = std::move(*text);
        } else {
            auto text = AnsiAt(data, at, data.size(), bytes);
            if (!text)
                return std::nullopt;
            name = text->empty() ? std::wstring() : ansi(*text);
        }
        // The byte count tells the real end of the list from a non-empty ANSI name that the
        // decoder turned into nothing: "a" takes 2 bytes, the end only 1.
        if (name.empty() && bytes <= (*wide != 0 ? 2u : 1u))
            return names;  // the empty string that ends the list
        if (names.size() >= kMaxItems)
            return std::nullopt;
        names.push_back({std::move(name), 0});
        at += bytes;
    }
}

std::optional<std::vector<TSelectedName>> ReadFileGroupDescriptor(TBytes data, bool wide, const TAnsiDecoder& ansi)
{
    const auto count = U32(data, 0);
    const std::size_t itemSize = kDescriptorFixedSize + kMaxPath * (wide ? 2 : 1);
    // Dividing avoids an overflow in count x itemSize. Once this holds, every fixed offset used in
    // the loop lies inside the data.
    if (!count || *count > kMaxItems || (data.size() - 4) / itemSize < *count)
        return std::nullopt;
    std::vector<TSelectedName> names;
    for (std::uint32_t i = 0; i < *count; ++i) {
        const std::size_t item = 4 + i * itemSize;
        const std::size_t nameAt = item + kDescriptorFixedSize;
        std::size_t bytes = 0;
        std::wstring name;
        if (wide) {
            auto text = WideAt(data, nameAt, nameAt + kMaxPath * 2, bytes);
            if (!text)
                return std::nullopt;
            name = std::move(*text);
        } else {
            auto text = AnsiAt(data, nameAt, nameAt + kMaxPath, bytes);
            if (!text)
                return std::nullopt;
            name = ansi(*text);
        }
        names.push_back({std::move(name), *U32(data, item + 36)});  // dwFileAttributes
    }
    return names;
}

std::optional<std::vector<TSelectedName>> ReadFileNameW(TBytes data)
{
    std::size_t bytes = 0;
    auto name = WideAt(data, 0, data.size(), bytes);
    if (!name || name->empty())
        return std::nullopt;
    return std::vector<TSelectedName>{{std::move(*name), 0}};
}

namespace {

// The length of the ID list at `offset` without its terminator, when it ends inside the data.
std::optional<std::size_t> IdListLength(TBytes data, std::size_t offset)
{
    std::size_t at = offset;
    for (;;) {
        const auto cb = U16(data, at);
        if (!cb)
            return std::nullopt;
        // The terminator is left out of the length: one 5-byte item followed by a zero word gives
        // 5.
        if (*cb == 0)
            return at - offset;
        // The size counts its own two bytes, so less than 2 is malformed; refusing it also
        // guarantees that the walk moves forward.
        if (*cb < 2 || data.size() - at < *cb)
            return std::nullopt;
        at += *cb;
    }
}

} // namespace

std::optional<std::vector<std::vector<std::uint8_t>>> ReadShellIdList(TBytes data)
{
    const auto count = U32(data, 0);
    // The offset table holds the folder's entry plus one per item: a count of 2 needs 3 offsets,
    // hence at least 16 bytes of data.
    if (!count || *count > kMaxItems || (data.size() - 4) / 4 < static_cast<std::size_t>(*count) + 1)
        return std::nullopt;
    const auto folderAt = U32(data, 4);
    const auto folderLength = folderAt ? IdListLength(data, *folderAt) : std::nullopt;
    if (!folderLength)
        return std::nullopt;
    std::vector<std::vector<std::uint8_t>> items;
    // Every item is made absolute with a copy of the folder's list: a selection that names a long
    // folder for many items must not ask for items x folder bytes.
    std::size_t total = 0;
    for (std::uint32_t i = 1; i <= *count; ++i) {
        const auto itemAt = U32(data, 4 + 4 * static_cast<std::size_t>(i));
        const auto itemLength = itemAt ? IdListLength(data, *itemAt) : std::nullopt;
        if (!itemLength)
            return std::nullopt;
        total += *folderLength + *itemLength + 2;
        if (total > kMaxIdListBytes)
            return std::nullopt;
        std::vector<std::uint8_t> absolute(data.begin() + static_cast<long>(*folderAt),
                                           data.begin() + static_cast<long>(*folderAt + *folderLength));
        absolute.insert(absolute.end(), data.begin() + static_cast<long>(*itemAt),
                        data.begin() + static_cast<long>(*itemAt + *itemLength));
        // Both lengths exclude their terminators, so the joined list needs its own zero word; one
        // left after the folder's part would end the list there.
        absolute.push_back(0);
        absolute.push_back(0);
        items.push_back(std::move(absolute));
    }
    return items;
}
