/*
 * Feeds directory listing text to the parsers and checks which entry, if any, each line gives. The
 * tables of MLSD, Unix and DOS lines go through one helper, which compares name, shown name and
 * type; sizes have a table of their own, since the helper's rows carry none. Two further tests
 * check that a name's bytes survive parsing, and that whole listings are split and counted
 * rightly. The last one throws mutated and random bytes at the line parsers, the listing parser
 * and the FTP reply parser. The tests share no state, so they can run in any order.
 */
#include "remote/ftp/FtpListing.h"
#include "remote/ftp/FtpReply.h"
#include "platform/Text.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <utility>

namespace {

using T = TRemoteItemType;
using namespace std::literals;

struct TLineCase {
    // A view and not a C string, so that a line may hold a NUL: the last Unix row uses a "sv"
    // literal for this, as a plain literal would be cut at "nul" and lose the byte under test. The
    // views point into string literals, which outlive the table.
    std::string_view Line;
    const char* Name;  // the raw name expected, nullptr when the line gives no entry
    // Compared only when a name is expected; in rows with nullptr it is filler.
    TRemoteItemType Type;
};

// Both line parsers return an optional entry, so one loop serves them all. DOS and Unix tables
// both pass false for mlsd: ParseListLine has to tell these two forms apart by itself.
void CheckCases(const std::vector<TLineCase>& cases, bool mlsd)
{
    for (const auto& c : cases) {
        // Prints the listing line with a failure, as the checks below sit in a shared loop and
        // would not tell which row broke.
        SCOPED_TRACE(c.Line);
        const auto item = mlsd ? ParseMlsdLine(c.Line) : ParseListLine(c.Line);
        // ASSERT leaves this function at the first row whose outcome is wrong, so later rows of
        // that table go unchecked until it is mended. It also guards the checks below: past it, an
        // entry exists only where Name is not null.
        ASSERT_EQ(item.has_value(), c.Name != nullptr);
        if (item) {
            EXPECT_EQ(item->RawName, c.Name);
            // The shown name is derived from the expected bytes, so a row states its name once.
            // This suits only names that are to be read as UTF-8; names with other bytes have
            // their wide form spelled out in NamesKeepTheServersBytes.
            EXPECT_EQ(item->FileName, Utf8ToWide(c.Name));
            EXPECT_EQ(item->ItemType, c.Type);
        }
    }
}

// Exactly one blank or tab parts the facts from the name, and all after it belongs to the name:
// two blanks before "leading blank" leave one in the name, and "semi;colon; name" is not cut at
// its semicolons. Facts match in either case ("Type=DIR"). A line gives no entry when it stands
// for the folder itself or its parent, has no type, or has no name after the facts.
TEST(FtpListing, MlsdLines)
{
    CheckCases({
        {"type=file;size=12;modify=20240101120000; readme.txt", "readme.txt", T::File},
        {"Type=DIR;Modify=20240101120000; photos", "photos", T::Directory},
        {"type=file;size=1; name with  two  spaces", "name with  two  spaces", T::File},
        {"type=file;size=1; semi;colon; name", "semi;colon; name", T::File},
        {"type=file;size=1;  leading blank", " leading blank", T::File},
        {"type=file;size=1;\ttabbed.txt", "tabbed.txt", T::File},
        {"type=dir;modify=20240101120000;\tTab Folder", "Tab Folder", T::Directory},
        {"type=OS.unix=slink:/etc/x;size=1; link", "link", T::Other},
        {"type=OS.unix=chr-1/3; null", "null", T::Other},
        {"type=file; \xd0\xa4\xd0\xbe\xd1\x82\xd0\xbe.jpg", "\xd0\xa4\xd0\xbe\xd1\x82\xd0\xbe.jpg", T::File},
        {"type=cdir;modify=20240101120000; .", nullptr, T::Other},
        {"type=pdir;modify=20240101120000; ..", nullptr, T::Other},
        {"type=dir; .", nullptr, T::Other},
        {"size=12;modify=20240101120000; no-type", nullptr, T::Other},
        {"type=file;size=12;", nullptr, T::Other},
        {"type=file; ", nullptr, T::Other},
        {"", nullptr, T::Other},
    }, true);
}

// The hard part is finding where the date ends, because the name starts there and may itself look
// like a date. In "12 Feb 12  2023 12 Feb notes.txt" the first 12 is the size, the date is Feb 12
// 2023, and the name is "12 Feb notes.txt". A line with no date at all still gives a name after
// its size, but a broken date (24:30, or 13.13.2024, which has no month in either order) gives no
// entry. For a link, the name stops before " -> ".
TEST(FtpListing, UnixLines)
{
    // When adding rows, mind that a hex escape takes in every hex digit after it: "d\xc3\xa9" and
    // "c. 24" are separate literals because the "c" would otherwise become part of the escape.
    CheckCases({
        {"-rw-r--r--   1 user  group     1024 Jan  1 12:00 index.html", "index.html", T::File},
        {"drwxr-xr-x   2 user  group     4096 Dec 31  2023 images", "images", T::Directory},
        {"-rw-r--r--   1 user  group        0 Mar 15 09:30 my holiday photo.jpg", "my holiday photo.jpg", T::File},
        {"-rw-r--r-- 1 user group 5 Mar 15 09:30  two leading", " two leading", T::File},
        {"lrwxrwxrwx   1 user  group       11 Feb  2 10:10 latest -> v2/site.zip", "latest", T::Other},
        {"crw-rw-rw-   1 root  root     1,   3 Jan  1  2020 null", "null", T::Other},
        {"brw-rw----   1 root  disk     8,   0 Jan  1  2020 sda", "sda", T::Other},
        {"prw-r--r--   1 user  group        0 Jan  1 12:00 pipe", "pipe", T::Other},
        {"-rw-r--r--   1 1000  1000      2048 Jan  1 12:00 Jan 1 12:00 odd", "Jan 1 12:00 odd", T::File},
        {"-rw-r--r--   1 user     512 Jun  7  2021 nogroup.txt", "nogroup.txt", T::File},
        {"-rw-r--r--   1 user  group      7 2024-01-31 08:05 iso.txt", "iso.txt", T::File},
        {"-rw-r--r--   1 user  group      7 Jan  1 12:00 \xd0\xb4\xd0\xb0.txt", "\xd0\xb4\xd0\xb0.txt", T::File},
        // Numeric dates, with and without the year, and "ls --full-time".
        {"-rw-r--r--   1 user  group   1024 2024-03-05 14:22 numeric.txt", "numeric.txt", T::File},
        {"-rw-r--r--   1 user  group   1024 03-05 14:22 short date.txt", "short date.txt", T::File},
        {"-rw-r--r-- 1 user group 9 2024-03-05 14:22:33.123456789 +0100 full.txt", "full.txt", T::File},
        // Day before month; month names of other locales, with and without a dot.
        {"-rw-r--r--   1 user  group   1024  5 Mar 14:22 daymonth.txt", "daymonth.txt", T::File},
        {"-rw-r--r--   1 user  group   1024 \xd0\xbd\xd0\xbe\xd1\x8f 12 10:15 ru.txt", "ru.txt", T::File},
        {"-rw-r--r--   1 user  group   1024 \xd1\x8f\xd0\xbd\xd0\xb2. 3 2023 ru dot.txt", "ru dot.txt", T::File},
        {"drwxr-xr-x   2 user  group   4096 \xd0\x9c\xd0\x90\xd0\xa0  7 09:00 \xd0\xa4\xd0\xbe\xd1\x82\xd0\xbe",
         "\xd0\xa4\xd0\xbe\xd1\x82\xd0\xbe", T::Directory},
        {"-rw-r--r--   1 user  group   1024 12 \xd0\xbd\xd0\xbe\xd1\x8f\xd0\xb1. 2023 ru day first.txt",
         "ru day first.txt", T::File},
        {"-rw-r--r--   1 user  group   1024 M\xc3\xa4r 17 09:00 de.txt", "de.txt", T::File},
        {"-rw-r--r--   1 user  group   1024 17. Okt 2022 de day.txt", "de day.txt", T::File},
        {"-rw-r--r--   1 user  group   1024 d\xc3\xa9" "c. 24 18:00 fr.txt", "fr.txt", T::File},
        {"-rw-r--r--   1 root  other    531 3\xe6\x9c\x88 29 03:26 ja.txt", "ja.txt", T::File},
        // Japanese servers that list in Shift_JIS or EUC-JP: the month's and the day's markers
        // in those encodings.
        {"-rw-r--r--   1 root  other    531  3\x8c\x8e 29\x93\xfa 03:26 sjis.txt", "sjis.txt", T::File},
        {"drwxr-xr-x   2 root  other    512 12\x8c\x8e  1\x93\xfa  2019\x94\x4e sjis dir", "sjis dir", T::Directory},
        {"-rw-r--r--   1 root  other    531  3\xb7\xee 29\xc6\xfc 03:26 euc.txt", "euc.txt", T::File},
        {"-rw-r--r--   1 root  other    531 2019\xc7\xaf 3\xb7\xee 29\xc6\xfc euc year.txt", "euc year.txt", T::File},
        // IBM's Unix-like form: attribute letters of its own, owner and group, a size past 4 GiB.
        {"-C--E-----FTP B QUA1I1      18128       5000000000 Aug 12 13:56 QUADTEST", "QUADTEST", T::File},
        {"dR--------FTP B QUA1I1      18128             8192 Aug 12 13:56 QUADDIR", "QUADDIR", T::Directory},
        {"-rw-r--r--   1 root  other    531 3\xe6\x9c\x88 29\xe6\x97\xa5 2019\xe5\xb9\xb4 ja year.txt", "ja year.txt", T::File},
        {"-rw-r--r--   1 root  other    531 3 29 03:26 README", "README", T::File},
        // Group names of several words; owners and groups that look like months or numbers.
        {"-rw-r--r--   1 owner Domain Users 1024 Jan  1 12:00 domain.txt", "domain.txt", T::File},
        {"-rw-r--r--   1 may   jun   1024 Jan  1 12:00 months.txt", "months.txt", T::File},
        {"-rw-r--r--   1 0     0        5 Jan  1 12:00 zeros.txt", "zeros.txt", T::File},
        // Other modes: no type letter, ACL marks, types other than -dlcbps.
        {"rw-r--r--   1 user  group   1024 Jan  1 12:00 ninechars.txt", "ninechars.txt", T::File},
        {"drwxr-xr-x+  3 user  group  4096 Jan  1 12:00 acl folder", "acl folder", T::Directory},
        {"-rw-r--r--@  1 user  staff  1024 Jan  1 12:00 mac.txt", "mac.txt", T::File},
        {"Drw-r--r--   1 user  group      0 Jan  1 12:00 door", "door", T::Other},
        {"srwxrwxrwx   1 user  group      0 Jan  1 12:00 socket", "socket", T::Other},
        // Hungarian months; the year first, as Hungarian, Korean, Japanese and Chinese servers print it.
        {"-rw-r--r--   1 user  group   1024 m\xc3\xa1rc.  5 12:00 hu.txt", "hu.txt", T::File},
        {"-rw-r--r--   1 user  group   1024 2023. szept. 5. hu year.txt", "hu year.txt", T::File},
        {"-rw-r--r--   1 root  other    531 2019\xe5\xb9\xb4 3\xe6\x9c\x88 29\xe6\x97\xa5 zh.txt", "zh.txt", T::File},
        {"-rw-r--r--   1 root  other    531 2019\xeb\x85\x84 3\xec\x9b\x94 29\xec\x9d\xbc 10:00 ko.txt", "ko.txt", T::File},
        // Numeric dates in one token: either order, the year first or last, two-digit years.
        {"-rw-r--r--   1 user  group   1024 05.03.2024 dots.txt", "dots.txt", T::File},
        {"-rw-r--r--   1 user  group   1024 03/25/2024 14:22 slashes.txt", "slashes.txt", T::File},
        {"-rw-r--r--   1 user  group   1024 2024/03/05 year first.txt", "year first.txt", T::File},
        {"-rw-r--r--   1 user  group   1024 25-03-24 09:00 two digits.txt", "two digits.txt", T::File},
        {"-rw-r--r--   1 user  group   1024 Oct 08, 2002 comma.txt", "comma.txt", T::File},
        {"-rw-r--r--   1 user  group   1024 Oct 08, 2002 09:47 comma time.txt", "comma time.txt", T::File},
        // Numeric owners and groups (chrooted accounts) before a year: the size is no year.
        {"-rw-r--r--    1 1000     1000         3000 Feb 23  2001 old.html", "old.html", T::File},
        {"-rw-r--r--    1 1000     1000         2001 Feb 23  2001 report 2001.pdf", "report 2001.pdf", T::File},
        {"drwxr-xr-x    2 1000     1000         4096 Mar  1  2001 2001 archive", "2001 archive", T::Directory},
        {"-rw-r--r--    1 1000     1000           12 Feb 12  2023 12 Feb notes.txt", "12 Feb notes.txt", T::File},
        {"-rw-r--r--    1 8        12           2048 Jan  1 12:00 bare numbers", "bare numbers", T::File},
        {"-rw-r--r--    1 0        0            1999 Mar  1 12:00 Feb 23 2001 x", "Feb 23 2001 x", T::File},
        // Forms of other servers: a date in one token with the names in a column, the time as
        // seconds after an octal mode, the day first with a comma, two-digit years.
        {"-rw-r--r--   1 user  group   1024 2004.07.15   dotted.txt", "dotted.txt", T::File},
        {"0100644   500  101   12345    123456789       epoch.txt", "epoch.txt", T::File},
        {"-rw-r--r--   1 user  group   1024 01-jun-99 month in date.txt", "month in date.txt", T::File},
        {"-rw-r--r--   1 user  group   1024 09-26 2000 month day year.txt", "month day year.txt", T::File},
        {"-rw-r--r--   1 user  group   1024 26. Juli, 20:10 de comma.txt", "de comma.txt", T::File},
        {"-rw-r--r--   1 user  group   1024 30. Jan., 12:40 de dot comma.txt", "de dot comma.txt", T::File},
        {"-rw-r--r--   1 root  other   2048 2019\xe5\xb9\xb4 3\xe6\x9c\x88 29\xe6\x97\xa5 12:00 zh time.txt", "zh time.txt", T::File},
        {"-rw-r--r--   1 1000  1000    2019 2019\xeb\x85\x84 3\xec\x9b\x94 29\xec\x9d\xbc ko size.txt", "ko size.txt", T::File},
        {"-rw-r--r--   1 user  group   1024 Jan  1 24:00 midnight.txt", "midnight.txt", T::File},
        // Sizes with units, owners and groups glued to the size, links glued to the mode.
        {"-rw-r--r--   1 user  group   1.5M Jan  1 12:00 mega.zip", "mega.zip", T::File},
        {"-rw-r--r--   1 user  group    12k Jan  1 12:00 kilo.txt", "kilo.txt", T::File},
        {"-rw-r--r--   1 user  verylonggroup1234567 Jan  1 12:00 glued.txt", "glued.txt", T::File},
        {"-rw-r--r--12 user  group   1024 Jan  1 12:00 linkcount.txt", "linkcount.txt", T::File},
        // Numeric modes, unknown kinds, no date at all.
        {"100644 1 user group 1024 Jan  1 12:00 octal.txt", "octal.txt", T::File},
        {"40755 2 user group 4096 Jan  1 12:00 octal dir", "octal dir", T::Directory},
        {"120777 1 user group 11 Jan  1 12:00 octal link", "octal link", T::Other},
        {"?rw-r--r--   1 user  group      0 Jan  1 12:00 unknown", "unknown", T::Other},
        {"frw-r--r--   1 user  group      5 Jan  1 12:00 server kind", "server kind", T::File},
        {"-rw-r--r--   1 user  group   1024 no date.txt", "no date.txt", T::File},
        {"-rw-r--r--   1 user  group     1024 Jan  1 24:30 bad-clock", nullptr, T::Other},
        {"-rw-r--r--   1 user  group     1024 13.13.2024 bad-date", nullptr, T::Other},
        // Lines with nothing to show.
        {"drwxr-xr-x   2 user  group     4096 Jan  1 12:00 .", nullptr, T::Other},
        {"drwxr-xr-x   2 user  group     4096 Jan  1 12:00 ..", nullptr, T::Other},
        {"total 48", nullptr, T::Other},
        {"-rw-r--r--   1 user  group     1024 Jan  1 12:00", nullptr, T::Other},
        {"-rw-r--r--   1 user  group     1024 Foo  1 12:00 bad-month", nullptr, T::Other},
        {"-rw-r--r--   1 user  group     1024 Jan 41 12:00 bad-day", nullptr, T::Other},
        {"garbage line with no structure", nullptr, T::Other},
        {"-rw-r--r-- 1 u g 5 Jan 1 12:00 nul\0byte"sv, nullptr, T::Other},
    }, false);
}

// The size is the token before the date, where owners, groups and sizes look alike.
TEST(FtpListing, SizesAreTheTokenBeforeTheDate)
{
    // 5000000000 and 5368709137 do not fit in 32 bits, so a narrower size would show here. In the
    // epoch.txt row the size is 12345, and the longer number after it is the time. Thousands
    // separators are dropped: "1,234,567" is 1234567. "1.5M" gives an entry without a size instead
    // of an estimated one.
    const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {
        {"-rw-r--r--    1 1000     1000         3000 Feb 23  2001 old.html", 3000},
        {"-rw-r--r--    1 1000     1000   5368709137 Feb 23 12:00 huge.bin", 5368709137u},
        {"-C--E-----FTP B QUA1I1      18128       5000000000 Aug 12 13:56 QUADTEST", 5000000000u},
        {"-rw-r--r--   1 root  other    531  3\x8c\x8e 29\x93\xfa 03:26 sjis.txt", 531},
        {"-rw-r--r--    1 8        12           2048 Jan  1 12:00 bare numbers", 2048},
        {"-rw-r--r--   1 user     512 Jun  7  2021 nogroup.txt", 512},
        {"0100644   500  101   12345    123456789       epoch.txt", 12345},
        {"-rw-r--r--   1 user  group   1.5M Jan  1 12:00 mega.zip", std::nullopt},
        {"01-15-2024  03:45PM          1,234,567 dos.txt", 1234567},
        {"type=file;size=12;modify=20240101120000; readme.txt", 12},
    };
    for (const auto& [line, size] : cases) {
        SCOPED_TRACE(line);
        // The table mixes both forms, so the start of the line picks the parser. Asking substr for
        // five characters is fine on a shorter line, as it takes what is there.
        const auto item = line.substr(0, 5) == "type=" ? ParseMlsdLine(line) : ParseListLine(line);
        ASSERT_TRUE(item);
        // Compared as optionals: an unknown size matches nullopt alone, so a parser that reported
        // 0 for "1.5M" would fail.
        EXPECT_EQ(item->Size, size);
    }
}

// The clock may run to 12 hours with AM or PM or to 24 without, and the date may start with a
// four-digit year. After the time must come <DIR> or a number, so "abc name" gives no entry.
// Neither does an hour of 25, a suffix "XM" or a date with slashes in this form.
TEST(FtpListing, DosLines)
{
    CheckCases({
        {"01-15-24  03:45PM       <DIR>          Web Site", "Web Site", T::Directory},
        {"01-15-2024  03:45PM              1234 report 2024.pdf", "report 2024.pdf", T::File},
        {"12-01-23  11:05              0 empty.txt", "empty.txt", T::File},
        {"2002-09-02  18:48       <DIR>          iso folder", "iso folder", T::Directory},
        {"2002-09-02  18:48                 9,730 thousands.txt", "thousands.txt", T::File},
        {"09-02-02  23:59           1,234,567 big file.zip", "big file.zip", T::File},
        {"01-15-24  03:45PM       <DIR>          .", nullptr, T::Other},
        {"01-15-24  03:45PM              abc name", nullptr, T::Other},
        {"01-15-24  13:45XM              12 name", nullptr, T::Other},
        {"01/15/24  03:45PM              12 name", nullptr, T::Other},
        {"01-15-24  25:45              12 name", nullptr, T::Other},
    }, false);
}

TEST(FtpListing, NamesKeepTheServersBytes)
{
    // Two names that decode alike stay two different entries, each with its own bytes.
    const auto parsed = ParseListing("type=file; dup\xff\r\ntype=file; dup\xef\xbf\xbd\r\n", true);
    // ASSERT, because the lines below index both entries and would read past the end of a shorter
    // list.
    ASSERT_EQ(parsed.Items.size(), 2u);
    EXPECT_EQ(parsed.Items[0].RawName, "dup\xff");
    EXPECT_EQ(parsed.Items[1].RawName, "dup\xef\xbf\xbd");
    // The byte ff is never valid in UTF-8 and decodes to the replacement character U+FFFD, while
    // ef bf bd is that very character encoded. Both names therefore look the same, and only
    // RawName can tell the server which file is meant.
    EXPECT_EQ(parsed.Items[0].FileName, L"dup\ufffd");
    EXPECT_EQ(parsed.Items[1].FileName, L"dup\ufffd");

    // In UTF-8, e9 would open a three-byte sequence, but the dot after it cannot continue one.
    // Just that byte may be replaced; the dot and "txt" must not be swallowed with it.
    const auto unix = ParseListLine("-rw-r--r-- 1 u g 5 Jan 1 12:00 caf\xe9.txt");  // Latin-1
    ASSERT_TRUE(unix);
    EXPECT_EQ(unix->RawName, "caf\xe9.txt");
    EXPECT_EQ(unix->FileName, L"caf\ufffd.txt");
}

TEST(FtpListing, WholeListingSplitsEveryLineEndAndCountsWhatItRead)
{
    // Mixes CRLF, a lone LF, a lone CR and a last line with no end at all.
    const std::string data = "total 2\r\n"
                             "-rw-r--r--   1 u g 1 Jan  1 12:00 a\r\n"
                             "drwxr-xr-x   2 u g 1 Jan  1 12:00 b\n"
                             "nonsense\r"
                             "\r\n   \r\n"
                             "01-15-24  03:45PM       <DIR>          c";
    const auto parsed = ParseListing(data, false);
    EXPECT_EQ(parsed.Items, (TRemoteListing{{L"a", T::File, "a", {}, {}}, {L"b", T::Directory, "b", {}, {}}, {L"c", T::Directory, "c", {}, {}}}));
    // Blank lines and lines of spaces are not counted, which leaves "total 2", a, b, "nonsense"
    // and c. All but "nonsense" are readable: the "total" line counts as understood though it
    // gives no entry.
    EXPECT_EQ(parsed.Lines, 5u);
    EXPECT_EQ(parsed.ReadableLines, 4u);

    const auto mlsd = ParseListing("type=cdir; .\r\ntype=file; x\r\ntype=dir; y\r\n", true);
    EXPECT_EQ(mlsd.Items, (TRemoteListing{{L"x", T::File, "x", {}, {}}, {L"y", T::Directory, "y", {}, {}}}));
    // The "cdir" line is understood but yields no entry, hence three readable lines for two items.
    EXPECT_EQ(mlsd.ReadableLines, 3u);

    // An empty folder in "ls -l" form is read; a listing in an unknown form is not.
    EXPECT_EQ(ParseListing("total 0\r\n", false).ReadableLines, 1u);
    const auto unknown = ParseListing("+i8388621.29609,m824255902,/,\tdev\r\nsomething else\r\n", false);
    // Items is empty here just as for "total 0", so the counts alone part an unknown form from an
    // empty folder: lines were read, yet none was understood.
    EXPECT_TRUE(unknown.Items.empty());
    EXPECT_EQ(unknown.Lines, 2u);
    EXPECT_EQ(unknown.ReadableLines, 0u);
}

// Random and mutated input must never crash or hang the parsers (run under the sanitizers).
TEST(FtpListing, RandomBytesNeverCrashTheParsers)
{
    // Well-formed samples of each input kind, the FTP reply included: a few edits to these get
    // further into a parser than noise, which tends to be turned down at the first bytes.
    const std::vector<std::string> seeds = {
        "-rw-r--r--   1 user  group     1024 Jan  1 12:00 index.html",
        "lrwxrwxrwx   1 u g 11 Feb  2 10:10 latest -> v2",
        "type=file;size=12; readme.txt", "01-15-24  03:45PM       <DIR>          Web",
        "211-Features:\r\n MLST\r\n211 End\r\n"};
    // The fixed seed makes each run produce the same inputs, so a crash can be repeated.
    std::mt19937 random(12345);
    for (int round = 0; round < 20000; ++round) {
        std::string data = seeds[random() % seeds.size()];
        const int edits = 1 + static_cast<int>(random() % 8);
        for (int e = 0; e < edits; ++e) {
            // Stays below the size, or is 0 for an empty string, where inserting still works but
            // overwriting and erasing are skipped. An erase that reaches past the end is cut off
            // there by std::string.
            const auto pos = data.empty() ? 0 : random() % data.size();
            switch (random() % 3) {
            case 0: if (!data.empty()) data[pos] = static_cast<char>(random()); break;
            case 1: data.insert(data.begin() + pos, static_cast<char>(random())); break;
            default: if (!data.empty()) data.erase(pos, 1 + random() % 4); break;
            }
        }
        if (round % 4 == 0) {  // sometimes pure noise
            data.resize(random() % 300);
            for (auto& ch : data)
                ch = static_cast<char>(random());
        }
        // Results are ignored on purpose: returning is the whole check. These calls stand outside
        // the try below, so an exception from them fails the test.
        ParseListLine(data);
        ParseMlsdLine(data);
        ParseListing(data, round % 2 == 0);
        // A new parser each round, so that half a reply left from one input cannot affect the
        // next.
        TFtpReplyParser parser;
        // Bad input may end in EFtpProtocolError, which counts as a proper answer; an exception of
        // another type escapes and fails the test.
        try {
            parser.Feed(data);
            // One input may hold several replies, so they are taken until none is left. A reply
            // that does come out must have a code of at least 100, however damaged the text was.
            while (auto reply = parser.Pop())
                EXPECT_GE(reply->Code, 100);
        } catch (const EFtpProtocolError&) {
        }
    }
}

} // namespace
