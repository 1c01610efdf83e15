/*
 * Checks conversion between UTF-8 and wide strings both ways, its treatment of malformed input,
 * and lower-casing beyond ASCII.
 */
#include "platform/Text.h"

#include <gtest/gtest.h>

namespace {

TEST(Text, Utf8RoundTripsEveryPlane)
{
    const std::wstring wide = L"a\u00e9\u0416\u20ac\U0001F600z";
    const std::string utf8 = "a\xc3\xa9\xd0\x96\xe2\x82\xac\xf0\x9f\x98\x80z";
    EXPECT_EQ(WideToUtf8(wide), utf8);
    EXPECT_EQ(Utf8ToWide(utf8), wide);
}

TEST(Text, StrictDecodingRejectsIllFormedUtf8)
{
    // Overlong forms, a surrogate, a code point above U+10FFFF, cut-off sequences and stray bytes:
    // strict decoding throws, lenient decoding puts in U+FFFD.
    for (const char* bad : {"\xff", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                            "\xd0", "ab\xe2\x82", "\x80"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(Utf8ToWide(bad), EEncodingError);
        EXPECT_NE(Utf8ToWideLenient(bad).find(L'\ufffd'), std::wstring::npos);
    }
}

TEST(Text, LowerCaseKnowsCyrillic)
{
    EXPECT_EQ(LowerCase(L"PHOTO.JPG \u0424\u041e\u0422\u041e"), L"photo.jpg \u0444\u043e\u0442\u043e");
}

} // namespace
