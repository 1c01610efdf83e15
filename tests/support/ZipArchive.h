/*
 * Builds a ZIP archive in memory from a list of entry plans, with zlib supplying the checksum and
 * the compressed data. MakeZip writes each entry's local header, name and data to the output and
 * in the same pass collects its central directory record in a second buffer. That buffer follows
 * the last entry, and the end record closes the archive. Overrides change what the headers declare
 * and leave the packed bytes alone, so a header can disagree with its data.
 */
#pragma once
// Makes ZIP archives for tests, well-formed or damaged on purpose: each entry may override what
// its headers declare.
#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fixture {

using TZipBytes = std::vector<std::uint8_t>;

struct TZipEntryPlan {
    TZipEntryPlan(std::string name, TZipBytes data, std::uint16_t method = 8)
        : Name(std::move(name)), Data(std::move(data)), Method(method)
    {
    }
    std::string Name;
    TZipBytes Data;
    std::uint16_t Method;  // 8 deflate, 0 stored, anything else as declared
    std::uint16_t Flags = 0;
    // When empty, the CRC and the unpacked size come from Data. The packed size has no override
    // and is the real one.
    std::optional<std::uint32_t> CrcOverride, SizeOverride;
    // Goes into the local header alone; the central directory keeps Name, so the two can differ.
    std::optional<std::string> LocalName;
};

inline std::uint32_t ZipCrc(const TZipBytes& data)
{
    return static_cast<std::uint32_t>(crc32(crc32(0L, Z_NULL, 0), data.data(), static_cast<uInt>(data.size())));
}

inline TZipBytes RawDeflate(const TZipBytes& data)
{
    z_stream stream{};
    // Negative window bits give a bare deflate stream without zlib's header and trailer, which is
    // the form ZIP entries hold.
    deflateInit2(&stream, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // deflateBound is the upper limit for this input, so one deflate call with Z_FINISH completes
    // the stream. The buffer is then cut to total_out.
    TZipBytes out(deflateBound(&stream, static_cast<uLong>(data.size())));
    stream.next_in = const_cast<Bytef*>(data.data());
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

inline TZipBytes MakeZip(const std::vector<TZipEntryPlan>& entries)
{
    // Low byte first, as ZIP stores numbers: put32 of 0x04034b50 gives the bytes 50 4B 03 04. Bits
    // beyond the field's width are dropped.
    const auto put16 = [](TZipBytes& out, std::uint32_t value) {
        out.push_back(static_cast<std::uint8_t>(value));
        out.push_back(static_cast<std::uint8_t>(value >> 8));
    };
    const auto put32 = [&](TZipBytes& out, std::uint32_t value) {
        put16(out, value & 0xFFFF);
        put16(out, value >> 16);
    };
    TZipBytes out, central;
    for (const auto& entry : entries) {
        // Compresses for method 8 only. With another number the data goes in as it is, while the
        // header still declares that number.
        const TZipBytes packed = entry.Method == 8 ? RawDeflate(entry.Data) : entry.Data;
        const std::string localName = entry.LocalName.value_or(entry.Name);
        // From "flags" to "extra length", the same in both headers but for the name.
        const auto common = [&](TZipBytes& header, const std::string& name) {
            put16(header, entry.Flags);
            put16(header, entry.Method);
            put32(header, 0);  // time and date
            put32(header, entry.CrcOverride.value_or(ZipCrc(entry.Data)));
            put32(header, static_cast<std::uint32_t>(packed.size()));
            put32(header, entry.SizeOverride.value_or(static_cast<std::uint32_t>(entry.Data.size())));
            put16(header, static_cast<std::uint32_t>(name.size()));
            put16(header, 0);
        };
        // Has to be taken before the local header is written, because the central record points at
        // the header's first byte.
        const auto offset = static_cast<std::uint32_t>(out.size());
        put32(out, 0x04034b50);
        put16(out, 20);
        common(out, localName);
        out.insert(out.end(), localName.begin(), localName.end());
        out.insert(out.end(), packed.begin(), packed.end());

        put32(central, 0x02014b50);
        put16(central, 20);
        put16(central, 20);
        common(central, entry.Name);
        put16(central, 0);  // comment length
        put16(central, 0);  // disk
        put16(central, 0);  // internal attributes
        put32(central, 0);  // external attributes
        put32(central, offset);
        central.insert(central.end(), entry.Name.begin(), entry.Name.end());
    }
    const auto centralAt = static_cast<std::uint32_t>(out.size());
    out.insert(out.end(), central.begin(), central.end());
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<std::uint32_t>(entries.size()));
    put16(out, static_cast<std::uint32_t>(entries.size()));
    put32(out, static_cast<std::uint32_t>(central.size()));
    put32(out, centralAt);
    put16(out, 0);
    return out;
}

} // namespace fixture
