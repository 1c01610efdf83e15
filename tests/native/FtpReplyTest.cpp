/*
 * Checks how raw server bytes become FTP replies and how reply text, file names and paths are made
 * fit for display. Framing tests feed a TFtpReplyParser chunk by chunk and pop finished replies.
 * The others build a TFtpReply by hand or call the free helpers directly, so no server is needed.
 */
#include "remote/ftp/FtpSession.h"
#include "remote/ftp/FtpReply.h"
#include "platform/Text.h"

#include <gtest/gtest.h>

namespace {

// One parser serves all chunks, so a partial line carries over to the next. Pop is drained after
// each Feed because a chunk may finish several replies or none.
std::vector<TFtpReply> ParseAll(const std::vector<std::string>& chunks)
{
    TFtpReplyParser parser;
    std::vector<TFtpReply> replies;
    for (const auto& chunk : chunks) {
        parser.Feed(chunk);
        while (auto reply = parser.Pop())
            replies.push_back(std::move(*reply));
    }
    return replies;
}

TEST(FtpReply, FramesSingleAndMultiLineRepliesAcrossChunks)
{
    // The indented " 211 not the end" must not close the 211 reply. The CR and LF after "211 End"
    // arrive in separate chunks yet count as one line end, while a lone LF ends the 230 line and a
    // lone CR ends "200 OK". "150" is a full reply without text.
    const auto replies = ParseAll({"220 Welcome\r\n211-Feat", "ures:\r\n MLST type*;\r\n 211 not the end\r\n",
                                   "211 End\r", "\n230 Logged in\n200 OK\r150\r\n"});
    ASSERT_EQ(replies.size(), 5u);
    EXPECT_EQ(replies[0].Code, 220);
    EXPECT_EQ(replies[1].Code, 211);
    EXPECT_EQ(replies[1].Lines.size(), 4u);
    EXPECT_EQ(replies[1].Lines[2], " 211 not the end");
    EXPECT_EQ(replies[2].Code, 230);
    EXPECT_EQ(replies[3].Text(), "200 OK");
    EXPECT_EQ(replies[4].Code, 150);
    EXPECT_TRUE(replies[4].IsPreliminary());
}

TEST(FtpReply, IncompleteReplyWaitsForMoreBytes)
{
    TFtpReplyParser parser;
    // "230-second" repeats the code but its hyphen keeps the reply open; "230 last" would close
    // it, but has no line end yet.
    parser.Feed("230-first\r\n230-second\r\n230 last");
    EXPECT_FALSE(parser.Pop().has_value());
    parser.Feed("\r\n");
    ASSERT_TRUE(parser.Pop().has_value());
}

TEST(FtpReply, TextCleansControlCharactersAndBadUtf8)
{
    TFtpReply reply{550, {"550-No \x01such\tfile \xff", "550 end"}};
    // \x01 and the tab each become one blank, the invalid byte becomes U+FFFD, and lines are
    // joined by a blank.
    EXPECT_EQ(reply.Text(), "550-No  such file \xef\xbf\xbd 550 end");

    // Characters that would turn the text around on screen go; C1 controls become blanks.
    TFtpReply bidi{550, {"550 file \xe2\x80\xaetxt.exe\xe2\x80\xac \xe2\x81\xa6x\xe2\x81\xa9 \xc2\x85" "end"}};
    EXPECT_EQ(bidi.Text(), "550 file txt.exe x  end");
}

// A server's name in a log line: no line break that would forge another line, nothing that turns
// the text around, in quotes.
TEST(FtpReply, ANameForTheLogIsReadable)
{
    EXPECT_EQ(QuotedName(std::wstring(L"a\r\n[12:00:00] Загружено\u0085 \u202Etxt.exe")),
              L"\"a  [12:00:00] Загружено  txt.exe\"");
    EXPECT_EQ(QuotedName(std::wstring(L"Отчёт 2024.txt")), L"\"Отчёт 2024.txt\"");
}

TEST(FtpReply, TextOfAHugeReplyIsCutToAReadableLength)
{
    TFtpReply huge{530, {"530-Denied"}};
    for (int i = 0; i < 999; ++i)
        huge.Lines.push_back("530-" + std::string(7000, 'x'));
    huge.Lines.push_back("530 end");
    const std::wstring text = Utf8ToWide(huge.Text());
    // The extra character is the ellipsis.
    EXPECT_EQ(text.size(), kMaxReplyTextChars + 1);
    EXPECT_EQ(text.substr(0, 10), L"530-Denied");
    EXPECT_EQ(text.back(), L'\u2026');

    // The cut never splits a character, even one outside the basic plane.
    std::string emoji;
    for (int i = 0; i < 400; ++i)
        emoji += "\xf0\x9f\x98\x80";
    const std::string cut = ReadableText(emoji, 7);
    EXPECT_NO_THROW(Utf8ToWide(cut));
    // The limit counts whole characters: 7 emoji of 4 bytes each make 28 bytes, then the ellipsis.
    EXPECT_EQ(cut, std::string(emoji, 0, 28) + "\xe2\x80\xa6");
}

TEST(FtpReply, PwdPathIsReadFromItsQuotes)
{
    // A doubled quote stands for one quote in the path; an empty path counts as none.
    const struct {
        const char* Reply;
        std::optional<std::string> Path;
    } cases[] = {
        {"257 \"/\" is your current location", "/"},
        {"257 \"/home/a \"\"b\"\" c\" is current directory.", "/home/a \"b\" c"},
        {"257 \"/\xd0\xa4\xd0\xbe\xd1\x82\xd0\xbe\"", "/\xd0\xa4\xd0\xbe\xd1\x82\xd0\xbe"},
        {"257 /no/quotes", std::nullopt},
        {"257 \"/unterminated", std::nullopt},
        {"257 \"\" empty", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QuotedPwdPath(c.Reply), c.Path) << c.Reply;
}

TEST(FtpReply, RejectsMalformedAndOversizedReplies)
{
    // The overlong line has no line end: Feed must throw without waiting for one.
    const std::vector<std::string> bad = {"hello\r\n", "22 short\r\n", "999 no\r\n", "220x\r\n",
                                          std::string(TFtpReplyParser::kMaxLineLength + 1, 'a')};
    for (const auto& text : bad) {
        SCOPED_TRACE(text.substr(0, 20));
        TFtpReplyParser parser;
        EXPECT_THROW(parser.Feed(text), EFtpProtocolError);
    }
    TFtpReplyParser endless;
    // No "211 " line ever follows, so only the line limit can stop this reply.
    endless.Feed("211-start\r\n");
    EXPECT_THROW(
        for (size_t i = 0; i < TFtpReplyParser::kMaxReplyLines + 1; ++i) endless.Feed(" more\r\n"),
        EFtpProtocolError);
}

} // namespace
