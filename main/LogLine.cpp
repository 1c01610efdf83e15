/*
 * Formats one log line from a clock time and a text, with two digits for each number.
 */
#include "main/LogLine.h"

namespace {
std::wstring TwoDigits(int value)
{
    // Only the last two digits survive: 7 gives "07", 123 gives "23".
    return std::wstring(1, static_cast<wchar_t>(L'0' + value / 10 % 10)) + static_cast<wchar_t>(L'0' + value % 10);
}
} // namespace

std::wstring FormatLogLine(int hour, int minute, int second, const std::wstring& text,
                           const std::wstring& timeSeparator)
{
    return L"[" + TwoDigits(hour) + timeSeparator + TwoDigits(minute) + timeSeparator + TwoDigits(second) + L"] " +
           text;
}
