/*
 * Checks the four readers of selection data, ReadHDrop, ReadFileGroupDescriptor, ReadFileNameW and
 * ReadShellIdList, against buffers built byte by byte. Builders such as HDrop and Descriptors
 * write a well-formed buffer, View hands it to a reader, and Names reduces the result to the file
 * names to compare. The refusal cases start from a good buffer and damage one thing, so a reader
 * that returns a value there has missed that check. The last test feeds randomly damaged buffers
 * to all four readers and asserts nothing about the results.
 */
#include "extension/decSelection.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes the low byte first whatever the byte order of the machine: 20 becomes 14 00 00 00 in hex.
void PutU32(Bytes& out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Writes two bytes per character, low byte first, however wide wchar_t is: U+0424 becomes 24 04.
// Characters above U+FFFF would lose their upper bits, so test names must stay below that. The
// zero that ends the string is written too.
void PutWide(Bytes& out, const std::wstring& text)
{
    for (const wchar_t ch : text) {
        out.push_back(static_cast<std::uint8_t>(ch & 0xFF));
        out.push_back(static_cast<std::uint8_t>((ch >> 8) & 0xFF));
    }
    out.push_back(0);
    out.push_back(0);
}

// A temporary passed here lives until the end of the full expression, so the reader call must
// stand in that same expression.
TBytes View(const Bytes& bytes) { return TBytes(bytes.data(), bytes.size()); }

// Stands in for the system's code page, so the narrow cases give the same names on every machine.
// Going through unsigned char keeps byte 0xE9 at U+00E9; where char is signed, it would otherwise
// widen to a negative value.
std::wstring Latin1(std::string_view text)
{
    std::wstring wide;
    for (const char ch : text)
        wide += static_cast<wchar_t>(static_cast<unsigned char>(ch));
    return wide;
}

// A refused read makes value() throw, which fails the test instead of passing for an empty list.
std::vector<std::wstring> Names(const std::optional<std::vector<TSelectedName>>& read)
{
    std::vector<std::wstring> names;
    for (const auto& item : read.value())
        names.push_back(item.FileName);
    return names;
}

// The header is five 32-bit numbers, 20 bytes: the first says where the paths start, the last
// whether they are wide. The narrow form keeps just the low byte of a character, so its paths must
// stay within U+00FF.
Bytes HDrop(bool wide, const std::vector<std::wstring>& paths)
{
    Bytes out;
    PutU32(out, 20);
    PutU32(out, 0);
    PutU32(out, 0);
    PutU32(out, 0);
    PutU32(out, wide ? 1 : 0);
    for (const auto& path : paths) {
        if (wide) {
            PutWide(out, path);
        } else {
            for (const wchar_t ch : path)
                out.push_back(static_cast<std::uint8_t>(ch));
            out.push_back(0);
        }
    }
    // An empty string closes the list, so with no paths the buffer is the header and one zero
    // character.
    if (wide)
        PutWide(out, L"");
    else
        out.push_back(0);
    return out;
}

TEST(decSelection, HDropInWideAndAnsiForm)
{
    const std::vector<std::wstring> paths = {L"C:\\a.txt", L"D:\\\u0424\u043e\u0442\u043e\\b c.jpg"};
    EXPECT_EQ(Names(ReadHDrop(View(HDrop(true, paths)), Latin1)), paths);
    EXPECT_EQ(Names(ReadHDrop(View(HDrop(false, {L"C:\\caf\u00e9.txt"})), Latin1)),
              (std::vector<std::wstring>{L"C:\\caf\u00e9.txt"}));
    // A list without paths is a valid, empty result, unlike the damaged buffers below, which give
    // no value.
    EXPECT_TRUE(ReadHDrop(View(HDrop(true, {})), Latin1)->empty());

    Bytes unterminated = HDrop(true, paths);
    unterminated.resize(unterminated.size() - 2);  // the closing empty string is missing
    Bytes beyond = HDrop(true, paths);
    // The paths would start at byte 255, but the buffer has 72.
    beyond[0] = 0xFF;
    Bytes intoHeader = HDrop(true, paths);
    // Offset 8 lies inside the data but within the 20-byte header.
    intoHeader[0] = 8;
    for (const Bytes& bad : {unterminated, beyond, intoHeader, Bytes(10, 0), Bytes{}})
        EXPECT_FALSE(ReadHDrop(View(bad), Latin1).has_value());
}

// After the count, each item takes 72 fixed bytes, with the attributes at byte 36, and a name
// field of 260 characters: 592 bytes when wide, 332 when narrow. A name must not exceed 260
// characters, or the writes run past the field.
Bytes Descriptors(bool wide, const std::vector<std::pair<std::wstring, std::uint32_t>>& items)
{
    Bytes out;
    PutU32(out, static_cast<std::uint32_t>(items.size()));
    for (const auto& [name, attributes] : items) {
        Bytes fixed(72, 0);
        for (int i = 0; i < 4; ++i)
            fixed[36 + i] = static_cast<std::uint8_t>(attributes >> (8 * i));
        out.insert(out.end(), fixed.begin(), fixed.end());
        Bytes text(wide ? 520 : 260, 0);
        for (size_t i = 0; i < name.size(); ++i) {
            if (wide) {
                text[2 * i] = static_cast<std::uint8_t>(name[i] & 0xFF);
                text[2 * i + 1] = static_cast<std::uint8_t>(name[i] >> 8);
            } else {
                text[i] = static_cast<std::uint8_t>(name[i]);
            }
        }
        out.insert(out.end(), text.begin(), text.end());
    }
    return out;
}

TEST(decSelection, FileGroupDescriptorsKeepTheirAttributes)
{
    const auto read = ReadFileGroupDescriptor(View(Descriptors(true, {{L"mail.eml", kVirtualAttribute}, {L"\u044f.txt", 0x20}})),
                                              true, Latin1);
    ASSERT_TRUE(read);
    EXPECT_EQ(Names(read), (std::vector<std::wstring>{L"mail.eml", L"\u044f.txt"}));
    EXPECT_EQ((*read)[0].Attr, kVirtualAttribute);
    EXPECT_EQ((*read)[1].Attr, 0x20u);
    EXPECT_EQ(Names(ReadFileGroupDescriptor(View(Descriptors(false, {{L"a.txt", 0}})), false, Latin1)),
              (std::vector<std::wstring>{L"a.txt"}));

    // Two items need 4 + 2 * 592 = 1188 bytes; one less must refuse the whole list, not just
    // shorten it.
    Bytes truncated = Descriptors(true, {{L"a", 0}, {L"b", 0}});
    truncated.resize(truncated.size() - 1);
    Bytes fullName = Descriptors(true, {{std::wstring(260, L'x'), 0}});  // no room for its zero
    Bytes hugeCount = Descriptors(true, {{L"a", 0}});
    // Changes the top byte of the count, turning 1 into 0x7F000001 items with data for one.
    hugeCount[3] = 0x7F;
    for (const Bytes& bad : {truncated, fullName, hugeCount, Bytes{1, 0}})
        EXPECT_FALSE(ReadFileGroupDescriptor(View(bad), true, Latin1).has_value());
}

TEST(decSelection, FileNameAlone)
{
    Bytes one;
    PutWide(one, L"C:\\x\\y.txt");
    EXPECT_EQ(Names(ReadFileNameW(View(one))), (std::vector<std::wstring>{L"C:\\x\\y.txt"}));
    Bytes empty;
    PutWide(empty, L"");
    Bytes unterminated = one;
    unterminated.resize(unterminated.size() - 2);
    // An empty name is refused here, whereas a drop list with no paths is accepted.
    EXPECT_FALSE(ReadFileNameW(View(empty)));
    EXPECT_FALSE(ReadFileNameW(View(unterminated)));
}

TEST(decSelection, ShellIdListsJoinFolderAndItem)
{
    // count 2; offsets of the folder's list and of the two items' lists.
    Bytes data;
    PutU32(data, 2);
    PutU32(data, 16);
    PutU32(data, 22);
    PutU32(data, 28);
    data.insert(data.end(), {4, 0, 0xAA, 0xBB, 0, 0});  // folder: one id of 4 bytes
    data.insert(data.end(), {4, 0, 0x11, 0x22, 0, 0});  // first item
    data.insert(data.end(), {3, 0, 0x33, 0, 0});         // second item
    const auto read = ReadShellIdList(View(data));
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), 2u);
    // The joined list drops the zero size that ends the folder's list and keeps the item's: 4 + 4
    // + 2 = 10 bytes.
    EXPECT_EQ((*read)[0], (Bytes{4, 0, 0xAA, 0xBB, 4, 0, 0x11, 0x22, 0, 0}));
    EXPECT_EQ((*read)[1], (Bytes{4, 0, 0xAA, 0xBB, 3, 0, 0x33, 0, 0}));

    Bytes beyond = data;
    beyond[12] = 200;  // an item's offset outside the data
    Bytes runaway = data;
    runaway[28] = 40;  // an id longer than what is left
    Bytes tiny = data;
    tiny[28] = 1;  // an id shorter than its own size field
    Bytes manyItems = data;
    // Nine items need a table of 4 + 4 * 10 = 44 bytes, more than the 33 in the whole buffer.
    manyItems[0] = 9;
    for (const Bytes& bad : {beyond, runaway, tiny, manyItems, Bytes{1, 0, 0}})
        EXPECT_FALSE(ReadShellIdList(View(bad)).has_value());
}

// A long folder named for many items (300 KB of input that would ask for 3.6 GB) is refused at
// once, a long folder for a few items is read.
TEST(decSelection, ShellIdListsOfALongFolderForManyItemsAreBounded)
{
    const auto selection = [](std::uint32_t count) {
        Bytes data;
        PutU32(data, count);
        // The offset table has one entry for the folder besides those for the items: with 3 items
        // the folder starts at byte 20 and the shared item at 20 + 300000 + 2 = 300022.
        const std::uint32_t folderAt = 4 + 4 * (count + 1);
        PutU32(data, folderAt);
        const std::uint32_t itemAt = folderAt + 5 * 60000 + 2;
        for (std::uint32_t i = 0; i < count; ++i)
            PutU32(data, itemAt);  // every item the same one
        for (int id = 0; id < 5; ++id) {
            data.push_back(0x60);  // 60000 bytes each
            data.push_back(0xEA);
            data.insert(data.end(), 60000 - 2, 0x5A);
        }
        data.insert(data.end(), {0, 0, 4, 0, 0x11, 0x22, 0, 0});
        return data;
    };
    // Each joined list would take 300006 bytes, so the cost comes from repeating the folder 12000
    // times, not from the input's size.
    EXPECT_FALSE(ReadShellIdList(View(selection(12000))).has_value());
    const auto few = ReadShellIdList(View(selection(3)));
    ASSERT_TRUE(few);
    ASSERT_EQ(few->size(), 3u);
    EXPECT_EQ((*few)[2].size(), 5u * 60000 + 4 + 2);
}

// Random damage to every format: a failure or a result, never a read outside the data (ASan).
TEST(decSelection, DamagedDataNeverCrashesTheReaders)
{
    const std::vector<Bytes> seeds = {HDrop(true, {L"C:\\a", L"C:\\b"}), HDrop(false, {L"C:\\a"}),
                                      Descriptors(true, {{L"a", 0}}), Descriptors(false, {{L"b", 0}})};
    // The fixed seed repeats the same damage on each run, so a failure can be reproduced.
    std::mt19937 random(7);
    for (int round = 0; round < 20000; ++round) {
        Bytes data = seeds[random() % seeds.size()];
        // One to six edits; the loop stops once the buffer is empty, since the modulo below would
        // divide by zero.
        for (int edit = 1 + static_cast<int>(random() % 6); edit > 0 && !data.empty(); --edit) {
            const size_t at = random() % data.size();
            switch (random() % 3) {
            case 0: data[at] = static_cast<std::uint8_t>(random()); break;
            case 1: data.erase(data.begin() + static_cast<long>(at)); break;
            default: data.resize(at); break;
            }
        }
        ReadHDrop(View(data), Latin1);
        // The wide flag follows the round, not the seed, so buffers are also read in the wrong
        // width, and each reader also gets formats that are not its own.
        ReadFileGroupDescriptor(View(data), round % 2 == 0, Latin1);
        ReadFileNameW(View(data));
        ReadShellIdList(View(data));
    }
}

} // namespace
