/*
 * Checks the log line's time stamp, including zero padding, empty text and a separator other than
 * the colon.
 */
#include "main/LogLine.h"

#include <gtest/gtest.h>

TEST(LogLine, StampIsTwoDigitTimeInBracketsThenOneBlank)
{
    EXPECT_EQ(FormatLogLine(9, 5, 3, L"Получение списка файлов"), L"[09:05:03] Получение списка файлов");
    EXPECT_EQ(FormatLogLine(23, 59, 0, L""), L"[23:59:00] ");
    EXPECT_EQ(FormatLogLine(0, 0, 7, L"x", L"."), L"[00.00.07] x");
}
