// The ZIP reader against archives made here, well-formed and made to fail.
#include "platform/ZipReader.h"
#include "tests/support/ZipArchive.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using TBytes = fixture::TZipBytes;
using fixture::MakeZip;
using fixture::TZipEntryPlan;
using fixture::ZipCrc;

// The same size gives the same bytes on each call, so a test can compare a result with a fresh
// Dll(). The step 7919 is 138 modulo 251, so the data starts 0, 138, 25 and repeats after 251
// bytes.
TBytes Dll(std::size_t size = 5000)
{
    TBytes data(size);
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<std::uint8_t>((i * 7919) % 251);
    return data;
}

TEST(ZipReaderTest, ReadsDeflatedAndStoredEntries)
{
    // The third field of a plan is the compression method: 0 stores the bytes as they are, and
    // leaving it out deflates them.
    const auto entries = ReadZip(MakeZip({{"Tervanix.Extension.RU.64.dll", Dll()}, {"notes.txt", {'h', 'i'}, 0}}));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].Name, "Tervanix.Extension.RU.64.dll");
    EXPECT_EQ(entries[0].Data, Dll());
    EXPECT_EQ(entries[1].Name, "notes.txt");
    EXPECT_EQ(entries[1].Data, TBytes({'h', 'i'}));
    EXPECT_TRUE(ReadZip(MakeZip({{"empty.dll", {}}}))[0].Data.empty());
}

TEST(ZipReaderTest, RefusesNamesThatAreNoPlainFileNames)
{
    // Each name is tried twice, against the predicate alone and inside an archive, so the reader
    // has to apply the same rule. Windows drops a trailing dot or space and reserves device names
    // in any case and with any extension, hence "x.dll." and "nul.dll".
    for (const char* name : {"sub/x.dll", "sub\\x.dll", "../x.dll", "..", ".", "C:x.dll", "C:\\x.dll", "/x.dll",
                             "", "x.dll.", "x.dll ", "CON", "nul.dll", "Com1.txt", "a\tb", "\xD0\x90.dll",
                             "x?.dll", "dir/"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(IsPlainZipName(name));
        EXPECT_THROW(ReadZip(MakeZip({{name, Dll(10)}})), EZipError);
    }
    // Near misses that must pass: dots inside a name, and names that merely begin like a device.
    for (const char* name : {"Tervanix.Extension.RU.32.dll", "a", "x..y", "CONSOLE.dll", "LPT10"})
        EXPECT_TRUE(IsPlainZipName(name)) << name;
}

TEST(ZipReaderTest, RefusesDamagedAndHostileArchives)
{
    const TBytes data = Dll();
    TZipEntryPlan wrongCrc{"x.dll", data};
    // Flipping one bit ensures a wrong checksum while the data stays intact, so nothing but the
    // CRC comparison can notice.
    wrongCrc.CrcOverride = ZipCrc(data) ^ 1;
    TZipEntryPlan shortSize{"x.dll", data};
    shortSize.SizeOverride = 4000;  // the data inflates to more than declared
    TZipEntryPlan longSize{"x.dll", data};
    // The stream ends after 5000 bytes, 1000 short of what is declared.
    longSize.SizeOverride = 6000;
    TZipEntryPlan encrypted{"x.dll", data};
    encrypted.Flags = 1;
    TZipEntryPlan unknownMethod{"x.dll", data, 12};
    TZipEntryPlan otherLocalName{"x.dll", data};
    otherLocalName.LocalName = "y.dll";
    TZipEntryPlan storedSizes{"x.dll", data, 0};
    storedSizes.SizeOverride = 10;
    // 2 MiB of zeros deflate to about 2 KiB: declared, it is over a 1 MiB cap; declared small, the
    // output stops at the declared size.
    const TBytes zeros(2u << 20);
    TZipEntryPlan bomb{"bomb.dll", zeros};
    TZipEntryPlan smallBomb{"bomb.dll", zeros};
    smallBomb.SizeOverride = 1000;

    const std::vector<std::pair<const char*, TBytes>> cases = {
        {"wrong CRC", MakeZip({wrongCrc})},
        {"declared smaller", MakeZip({shortSize})},
        {"declared larger", MakeZip({longSize})},
        {"encrypted", MakeZip({encrypted})},
        {"unknown method", MakeZip({unknownMethod})},
        {"names differ", MakeZip({otherLocalName})},
        {"stored sizes differ", MakeZip({storedSizes})},
        {"over the cap", MakeZip({bomb})},
        {"bomb declared small", MakeZip({smallBomb})},
        {"same name twice", MakeZip({{"x.dll", data}, {"X.DLL", data}})},
        {"no entries", MakeZip({})},
        {"not a zip", TBytes(100, 'A')},
        {"empty", TBytes()},
    };
    for (const auto& [name, archive] : cases) {
        SCOPED_TRACE(name);
        // The 1 MiB cap applies to each case, but only the 2 MiB declared by "over the cap"
        // exceeds it; the others must fail for their own reason.
        EXPECT_THROW(ReadZip(archive, 1u << 20), EZipError);
    }
}

TEST(ZipReaderTest, EveryCutAndEveryFlippedByteIsAnErrorOrTheTruth)
{
    const TBytes data = Dll(300);
    const TBytes archive = MakeZip({{"x.dll", data}});
    // The full length is left out, so each prefix tried lacks at least the last byte.
    for (std::size_t cut = 0; cut < archive.size(); ++cut) {
        const TBytes part(archive.begin(), archive.begin() + static_cast<long>(cut));
        EXPECT_THROW(ReadZip(part), EZipError) << cut;
    }
    // A changed byte is found or harmless; a result is never other data under the name.
    for (std::size_t at = 0; at < archive.size(); ++at) {
        TBytes damaged = archive;
        // XOR with a nonzero value changes the byte wherever it stands. Only EZipError is caught
        // below, so an exception of another type fails the test.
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
    // Without an archive comment the end record closes with a 4-byte offset and a 2-byte comment
    // length, so this is the offset's lowest byte.
    far[far.size() - 6] = 0xFF;  // the central directory's offset
    EXPECT_THROW(ReadZip(far), EZipError);
}

} // namespace
