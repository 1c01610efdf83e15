/*
 * Checks the byte format in which a list of paths is handed over, and the command codes that say
 * what to do with it. BuildFileList makes a payload and ParseFileList reads one into the caller's
 * list, so the tests compare exact bytes, feed in hand-written input and make round trips. The
 * last test sends codes through CommandWord, CommandOfWord and DecodeCommand in the same way.
 */
#include "platform/Text.h"
#include "store/TervanixDB.h"

#include <gtest/gtest.h>

namespace {

using Lines = std::vector<std::wstring>;

// The list starts with an entry, so a result without "old" shows that parsing replaces the
// content, even where a lone byte-order mark gives an empty list.
Lines Parse(const std::string& bytes, Lines list = {L"old"})
{
    ParseFileList(bytes.data(), static_cast<int>(bytes.size()), list);
    return list;
}

TEST(FileList, PayloadOfThreePathsIsFortyTwoBytesAndParsesBack)
{
    const Lines paths = {L"C:\\a.txt", L"C:\\b.txt", L"D:\\Фото\\c.jpg"};
    const std::string payload = BuildFileList(paths);
    // The 42 bytes are 3 for the mark, 10 for each of the first two paths with its CR LF, and 19
    // for the third, whose four Cyrillic letters take two bytes each. The last path ends with CR
    // LF too.
    const unsigned char expected[] = {0xEF, 0xBB, 0xBF, 0x43, 0x3A, 0x5C, 0x61, 0x2E, 0x74, 0x78, 0x74, 0x0D, 0x0A, 0x43,
                                      0x3A, 0x5C, 0x62, 0x2E, 0x74, 0x78, 0x74, 0x0D, 0x0A, 0x44, 0x3A, 0x5C, 0xD0, 0xA4,
                                      0xD0, 0xBE, 0xD1, 0x82, 0xD0, 0xBE, 0x5C, 0x63, 0x2E, 0x6A, 0x70, 0x67, 0x0D, 0x0A};
    ASSERT_EQ(payload.size(), 42u);
    EXPECT_EQ(payload, std::string(reinterpret_cast<const char*>(expected), sizeof expected));
    EXPECT_EQ(Parse(payload), paths);
    EXPECT_EQ(Parse(payload.substr(3)), paths) << "the byte-order mark is optional";
}

TEST(FileList, LineRules)
{
    // CR LF is one break, and so is either character alone; "\n\r" is therefore two breaks with an
    // empty line between. A final break adds no entry, and text ends at the first NUL. That case
    // gives its length of 7, as the string would otherwise stop at the NUL itself.
    const struct {
        std::string Bytes;
        Lines Expected;
    } cases[] = {
        {"\xEF\xBB\xBF", {}},
        {"a\r\n\r\nb", {L"a", L"", L"b"}},
        {"a\nb\rc", {L"a", L"b", L"c"}},
        {"a\n\rb", {L"a", L"", L"b"}},
        {std::string("a\r\n\0b\r\n", 7), {L"a"}},
        {"a\r\n", {L"a"}},
        {"  spaced  \r\nx", {L"  spaced  ", L"x"}},
        {"dup\r\ndup", {L"dup", L"dup"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Parse(c.Bytes), c.Expected) << ::testing::PrintToString(c.Bytes);
}

TEST(FileList, NothingReceivedKeepsTheListAndBadUtf8IsAnError)
{
    Lines list = {L"kept"};
    ParseFileList("", 0, list);
    ParseFileList("x", -5, list);
    EXPECT_EQ(list, Lines{L"kept"});
    // The fifth byte, 0xD0, opens a two-byte character that never comes. Unlike the calls above,
    // this one empties the list before it fails.
    EXPECT_THROW(ParseFileList("\xEF\xBB\xBF\x43\xD0", 5, list), EEncodingError);
    EXPECT_TRUE(list.empty());
}

// No sender of ours makes more than 256 KiB; one far beyond is refused before it is parsed into
// millions of entries, and the pending list stays.
TEST(FileList, AHandOverFarBeyondTheSendersLimitIsRefusedUnread)
{
    const std::string huge(static_cast<size_t>(kMaxReceivedFileListBytes) + 1, 'a');
    Lines list = {L"kept"};
    try {
        ParseFileList(huge.data(), static_cast<int>(huge.size()), list);
        // ADD_FAILURE does not leave the test, so the check that the list was kept still runs.
        ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("слишком велик"), std::string::npos) << e.what();
    }
    EXPECT_EQ(list, Lines{L"kept"});
    // The limit itself is still accepted: that many bytes without a break are one entry.
    EXPECT_EQ(Parse(std::string(static_cast<size_t>(kMaxReceivedFileListBytes), 'b')).size(), 1u);
}

TEST(FileList, LongListsEndAfterTheLastWholePath)
{
    Lines paths;
    // Each path takes at most 60 bytes with its CR LF, and all 5000 nearly 299,000, more than a
    // payload may hold. Stopping at a whole path thus wastes fewer than the 100 bytes allowed
    // below.
    for (int i = 0; i < 5000; ++i)
        paths.push_back(L"C:\\Фотографии\\отпуск\\снимок-" + std::to_wstring(i) + L".jpg");
    const std::string payload = BuildFileList(paths);
    EXPECT_LE(payload.size(), kMaxFileListBytes);
    EXPECT_GT(payload.size(), kMaxFileListBytes - 100);
    const Lines parsed = Parse(payload);
    ASSERT_FALSE(parsed.empty());
    EXPECT_EQ(parsed, Lines(paths.begin(), paths.begin() + static_cast<long>(parsed.size())));
}

} // namespace

namespace {

// The command codes as the other side reads them: sent through a pointer-sized word of either
// width and decoded.
TEST(FileList, CommandCodesArriveAsSentWhateverTheWidthsAndDecodeToWhatTheyAsk)
{
    using TKind = THandOverCommand::TKind;
    // Position is -1 wherever the command names no server. INT32_MIN + 1 negates to INT32_MAX, the
    // highest position; INT32_MIN has no 32-bit negation, so it keeps its kind but gets no
    // position.
    struct TCase {
        std::int32_t Code;
        TKind Kind;
        int Position;
    } cases[] = {
        {kUploadToDefaultCommand, TKind::UploadToDefault, -1},
        {kEditListCommand, TKind::EditList, -1},
        {kUploadAsCommand, TKind::Nothing, -1},
        {4, TKind::Nothing, -1},
        {INT32_MAX, TKind::Nothing, -1},
        {UploadToServerCommand(0), TKind::UploadToServer, 0},
        {UploadToServerCommand(1), TKind::UploadToServer, 1},
        {UploadToServerCommand(21), TKind::UploadToServer, 21},
        {INT32_MIN + 1, TKind::UploadToServer, INT32_MAX},
        {INT32_MIN, TKind::UploadToServer, -1},  // no position could be that far
    };
    for (const TCase& c : cases) {
        const std::uint64_t word64 = CommandWord(c.Code);
        EXPECT_EQ(word64 >> 32, 0u) << c.Code << ": the upper half of a 64-bit word is zero";
        const auto word32 = static_cast<std::uint32_t>(word64);
        // The word as sent, cut to 32 bits and widened with zeros, and with its upper half all
        // ones, as sign extension leaves a negative code. The receiver must decode all three
        // alike.
        for (const std::uint64_t word : {word64, std::uint64_t{word32}, word64 | 0xFFFFFFFF00000000u}) {
            const THandOverCommand command = DecodeCommand(CommandOfWord(word));
            EXPECT_EQ(command.Kind, c.Kind) << c.Code;
            EXPECT_EQ(command.ServerPosition, c.Position) << c.Code;
        }
        EXPECT_EQ(DecodeCommand(c.Code).CarriesList(), c.Kind != TKind::EditList) << c.Code;
    }
}

} // namespace
