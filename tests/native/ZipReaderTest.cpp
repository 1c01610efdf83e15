// The ZIP reader against archives made here, well-formed and made to fail.
#include "platform/ZipReader.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using TBytes = std::vector<std::uint8_t>;

void Put16(TBytes& out, std::uint32_t value)
{
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void Put32(TBytes& out, std::uint32_t value)
{
    Put16(out, value & 0xFFFF);
    Put16(out, value >> 16);
}

TBytes Deflate(const TBytes& data)
{
    z_stream stream{};
    deflateInit2(&stream, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    TBytes out(deflateBound(&stream, static_cast<uLong>(data.size())));
    stream.next_in = const_cast<Bytef*>(data.data());
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

std::uint32_t Crc(const TBytes& data)
{
    return static_cast<std::uint32_t>(crc32(crc32(0L, Z_NULL, 0), data.data(), static_cast<uInt>(data.size())));
}

// One entry as it goes into an archive; the overrides make damaged ones.
struct TSpec {
    TSpec(std::string name, TBytes data, std::uint16_t method = 8)
        : Name(std::move(name)), Data(std::move(data)), Method(method)
    {
    }
    std::string Name;
    TBytes Data;
    std::uint16_t Method;
    std::uint16_t Flags = 0;
    std::optional<std::uint32_t> CrcOverride, SizeOverride;
    std::optional<std::string> LocalName;
};

TBytes Archive(const std::vector<TSpec>& specs)
{
    TBytes out, central;
    for (const auto& spec : specs) {
        const TBytes packed = spec.Method == 8 ? Deflate(spec.Data) : spec.Data;
        const std::uint32_t crc = spec.CrcOverride.value_or(Crc(spec.Data));
        const std::uint32_t size = spec.SizeOverride.value_or(static_cast<std::uint32_t>(spec.Data.size()));
        const std::string localName = spec.LocalName.value_or(spec.Name);
        const auto offset = static_cast<std::uint32_t>(out.size());
        Put32(out, 0x04034b50);
        Put16(out, 20);
        Put16(out, spec.Flags);
        Put16(out, spec.Method);
        Put32(out, 0);
        Put32(out, crc);
        Put32(out, static_cast<std::uint32_t>(packed.size()));
        Put32(out, size);
        Put16(out, static_cast<std::uint32_t>(localName.size()));
        Put16(out, 0);
        out.insert(out.end(), localName.begin(), localName.end());
        out.insert(out.end(), packed.begin(), packed.end());

        Put32(central, 0x02014b50);
        Put16(central, 20);
        Put16(central, 20);
        Put16(central, spec.Flags);
        Put16(central, spec.Method);
        Put32(central, 0);
        Put32(central, crc);
        Put32(central, static_cast<std::uint32_t>(packed.size()));
        Put32(central, size);
        Put16(central, static_cast<std::uint32_t>(spec.Name.size()));
        Put16(central, 0);
        Put16(central, 0);
        Put16(central, 0);
        Put16(central, 0);
        Put32(central, 0);
        Put32(central, offset);
        central.insert(central.end(), spec.Name.begin(), spec.Name.end());
    }
    const auto centralAt = static_cast<std::uint32_t>(out.size());
    out.insert(out.end(), central.begin(), central.end());
    Put32(out, 0x06054b50);
    Put16(out, 0);
    Put16(out, 0);
    Put16(out, static_cast<std::uint32_t>(specs.size()));
    Put16(out, static_cast<std::uint32_t>(specs.size()));
    Put32(out, static_cast<std::uint32_t>(central.size()));
    Put32(out, centralAt);
    Put16(out, 0);
    return out;
}

TBytes Dll(std::size_t size = 5000)
{
    TBytes data(size);
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<std::uint8_t>((i * 7919) % 251);
    return data;
}

TEST(ZipReaderTest, ReadsDeflatedAndStoredEntries)
{
    const auto entries = ReadZip(Archive({{"Tervanix.Extension.RU.64.dll", Dll()}, {"notes.txt", {'h', 'i'}, 0}}));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].Name, "Tervanix.Extension.RU.64.dll");
    EXPECT_EQ(entries[0].Data, Dll());
    EXPECT_EQ(entries[1].Name, "notes.txt");
    EXPECT_EQ(entries[1].Data, TBytes({'h', 'i'}));
    EXPECT_TRUE(ReadZip(Archive({{"empty.dll", {}}}))[0].Data.empty());
}

TEST(ZipReaderTest, RefusesNamesThatAreNoPlainFileNames)
{
    for (const char* name : {"sub/x.dll", "sub\\x.dll", "../x.dll", "..", ".", "C:x.dll", "C:\\x.dll", "/x.dll",
                             "", "x.dll.", "x.dll ", "CON", "nul.dll", "Com1.txt", "a\tb", "\xD0\x90.dll",
                             "x?.dll", "dir/"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(IsPlainZipName(name));
        EXPECT_THROW(ReadZip(Archive({{name, Dll(10)}})), EZipError);
    }
    for (const char* name : {"Tervanix.Extension.RU.32.dll", "a", "x..y", "CONSOLE.dll", "LPT10"})
        EXPECT_TRUE(IsPlainZipName(name)) << name;
}

TEST(ZipReaderTest, RefusesDamagedAndHostileArchives)
{
    const TBytes data = Dll();
    TSpec wrongCrc{"x.dll", data};
    wrongCrc.CrcOverride = Crc(data) ^ 1;
    TSpec shortSize{"x.dll", data};
    shortSize.SizeOverride = 4000;  // the data inflates to more than declared
    TSpec longSize{"x.dll", data};
    longSize.SizeOverride = 6000;
    TSpec encrypted{"x.dll", data};
    encrypted.Flags = 1;
    TSpec unknownMethod{"x.dll", data, 12};
    TSpec otherLocalName{"x.dll", data};
    otherLocalName.LocalName = "y.dll";
    TSpec storedSizes{"x.dll", data, 0};
    storedSizes.SizeOverride = 10;
    // 2 MiB of zeros deflate to about 2 KiB: declared, it is over a 1 MiB cap; declared small, the
    // output stops at the declared size.
    const TBytes zeros(2u << 20);
    TSpec bomb{"bomb.dll", zeros};
    TSpec smallBomb{"bomb.dll", zeros};
    smallBomb.SizeOverride = 1000;

    const std::vector<std::pair<const char*, TBytes>> cases = {
        {"wrong CRC", Archive({wrongCrc})},
        {"declared smaller", Archive({shortSize})},
        {"declared larger", Archive({longSize})},
        {"encrypted", Archive({encrypted})},
        {"unknown method", Archive({unknownMethod})},
        {"names differ", Archive({otherLocalName})},
        {"stored sizes differ", Archive({storedSizes})},
        {"over the cap", Archive({bomb})},
        {"bomb declared small", Archive({smallBomb})},
        {"same name twice", Archive({{"x.dll", data}, {"X.DLL", data}})},
        {"no entries", Archive({})},
        {"not a zip", TBytes(100, 'A')},
        {"empty", TBytes()},
    };
    for (const auto& [name, archive] : cases) {
        SCOPED_TRACE(name);
        EXPECT_THROW(ReadZip(archive, 1u << 20), EZipError);
    }
}

TEST(ZipReaderTest, EveryCutAndEveryFlippedByteIsAnErrorOrTheTruth)
{
    const TBytes data = Dll(300);
    const TBytes archive = Archive({{"x.dll", data}});
    for (std::size_t cut = 0; cut < archive.size(); ++cut) {
        const TBytes part(archive.begin(), archive.begin() + static_cast<long>(cut));
        EXPECT_THROW(ReadZip(part), EZipError) << cut;
    }
    // A changed byte is found or harmless; a result is never other data under the name.
    for (std::size_t at = 0; at < archive.size(); ++at) {
        TBytes damaged = archive;
        damaged[at] ^= 0x5A;
        try {
            const auto entries = ReadZip(damaged);
            ASSERT_EQ(entries.size(), 1u) << at;
            EXPECT_EQ(entries[0].Data, data) << at;
        } catch (const EZipError&) {
        }
    }
    // Offsets that point outside the archive.
    TBytes far = archive;
    far[far.size() - 6] = 0xFF;  // the central directory's offset
    EXPECT_THROW(ReadZip(far), EZipError);
}

} // namespace
