#include "ftp/FtpListing.h"
#include "ftp/FtpReply.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using T = TFtpItemType;

struct TLineCase {
    const char* Line;
    bool Expected;
    const wchar_t* Name;
    TFtpItemType Type;
};

void CheckCases(const std::vector<TLineCase>& cases, bool mlsd)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Line);
        const auto item = mlsd ? ParseMlsdLine(c.Line) : ParseListLine(c.Line);
        ASSERT_EQ(item.has_value(), c.Expected);
        if (item) {
            EXPECT_EQ(item->FileName, c.Name);
            EXPECT_EQ(item->ItemType, c.Type);
        }
    }
}

TEST(FtpListing, MlsdLines)
{
    CheckCases({
        {"type=file;size=12;modify=20240101120000; readme.txt", true, L"readme.txt", T::File},
        {"Type=DIR;Modify=20240101120000; photos", true, L"photos", T::Directory},
        {"type=file;size=1; name with  two  spaces", true, L"name with  two  spaces", T::File},
        {"type=file;size=1; semi;colon; name", true, L"semi;colon; name", T::File},
        {"type=file;size=1;  leading blank", true, L" leading blank", T::File},
        {"type=OS.unix=slink:/etc/x;size=1; link", true, L"link", T::Other},
        {"type=OS.unix=chr-1/3; null", true, L"null", T::Other},
        {"type=file; \xd0\xa4\xd0\xbe\xd1\x82\xd0\xbe.jpg", true, L"\u0424\u043e\u0442\u043e.jpg", T::File},
        {"type=cdir;modify=20240101120000; .", false, nullptr, T::Other},
        {"type=pdir;modify=20240101120000; ..", false, nullptr, T::Other},
        {"type=dir; .", false, nullptr, T::Other},
        {"size=12;modify=20240101120000; no-type", false, nullptr, T::Other},
        {"type=file;size=12;", false, nullptr, T::Other},
        {"type=file; ", false, nullptr, T::Other},
        {"", false, nullptr, T::Other},
    }, true);
}

TEST(FtpListing, UnixLines)
{
    CheckCases({
        {"-rw-r--r--   1 user  group     1024 Jan  1 12:00 index.html", true, L"index.html", T::File},
        {"drwxr-xr-x   2 user  group     4096 Dec 31  2023 images", true, L"images", T::Directory},
        {"-rw-r--r--   1 user  group        0 Mar 15 09:30 my holiday photo.jpg", true,
         L"my holiday photo.jpg", T::File},
        {"-rw-r--r-- 1 user group 5 Mar 15 09:30  two leading", true, L" two leading", T::File},
        {"lrwxrwxrwx   1 user  group       11 Feb  2 10:10 latest -> v2/site.zip", true, L"latest", T::Other},
        {"crw-rw-rw-   1 root  root     1,   3 Jan  1  2020 null", true, L"null", T::Other},
        {"brw-rw----   1 root  disk     8,   0 Jan  1  2020 sda", true, L"sda", T::Other},
        {"prw-r--r--   1 user  group        0 Jan  1 12:00 pipe", true, L"pipe", T::Other},
        {"-rw-r--r--   1 1000  1000      2048 Jan  1 12:00 Jan 1 12:00 odd", true, L"Jan 1 12:00 odd", T::File},
        {"-rw-r--r--   1 user     512 Jun  7  2021 nogroup.txt", true, L"nogroup.txt", T::File},
        {"-rw-r--r--   1 user  group      7 2024-01-31 08:05 iso.txt", true, L"iso.txt", T::File},
        {"-rw-r--r--   1 user  group      7 Jan  1 12:00 \xd0\xb4\xd0\xb0.txt", true, L"\u0434\u0430.txt", T::File},
        {"drwxr-xr-x   2 user  group     4096 Jan  1 12:00 .", false, nullptr, T::Other},
        {"drwxr-xr-x   2 user  group     4096 Jan  1 12:00 ..", false, nullptr, T::Other},
        {"total 48", false, nullptr, T::Other},
        {"-rw-r--r--   1 user  group     1024 Jan  1 12:00", false, nullptr, T::Other},
        {"-rw-r--r--   1 user  group     1024 Foo  1 12:00 bad-month", false, nullptr, T::Other},
        {"garbage line with no structure", false, nullptr, T::Other},
    }, false);
}

TEST(FtpListing, DosLines)
{
    CheckCases({
        {"01-15-24  03:45PM       <DIR>          Web Site", true, L"Web Site", T::Directory},
        {"01-15-2024  03:45PM              1234 report 2024.pdf", true, L"report 2024.pdf", T::File},
        {"12-01-23  11:05              0 empty.txt", true, L"empty.txt", T::File},
        {"01-15-24  03:45PM       <DIR>          .", false, nullptr, T::Other},
        {"01-15-24  03:45PM              abc name", false, nullptr, T::Other},
        {"01-15-24  13:45XM              12 name", false, nullptr, T::Other},
        {"01/15/24  03:45PM              12 name", false, nullptr, T::Other},
    }, false);
}

TEST(FtpListing, WholeListingSplitsEveryLineEndAndSkipsUnreadable)
{
    const std::string data = "total 2\r\n"
                             "-rw-r--r--   1 u g 1 Jan  1 12:00 a\r\n"
                             "drwxr-xr-x   2 u g 1 Jan  1 12:00 b\n"
                             "nonsense\r"
                             "01-15-24  03:45PM       <DIR>          c";
    const TFtpListing expected = {{L"a", T::File}, {L"b", T::Directory}, {L"c", T::Directory}};
    EXPECT_EQ(ParseListing(data, false), expected);
    EXPECT_EQ(ParseListing("type=file; x\r\ntype=dir; y\r\n", true),
              (TFtpListing{{L"x", T::File}, {L"y", T::Directory}}));
}

// Random and mutated input must never crash or hang the parsers (run under the sanitizers).
TEST(FtpListing, RandomBytesNeverCrashTheParsers)
{
    const std::vector<std::string> seeds = {
        "-rw-r--r--   1 user  group     1024 Jan  1 12:00 index.html",
        "lrwxrwxrwx   1 u g 11 Feb  2 10:10 latest -> v2",
        "type=file;size=12; readme.txt", "01-15-24  03:45PM       <DIR>          Web",
        "211-Features:\r\n MLST\r\n211 End\r\n"};
    std::mt19937 random(12345);
    for (int round = 0; round < 20000; ++round) {
        std::string data = seeds[random() % seeds.size()];
        const int edits = 1 + static_cast<int>(random() % 8);
        for (int e = 0; e < edits; ++e) {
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
        ParseListLine(data);
        ParseMlsdLine(data);
        ParseListing(data, round % 2 == 0);
        TFtpReplyParser parser;
        try {
            parser.Feed(data);
            while (auto reply = parser.Pop())
                EXPECT_GE(reply->Code, 100);
        } catch (const EFtpProtocolError&) {
        }
    }
}

} // namespace
