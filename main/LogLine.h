#pragma once
// A line of the main window's log: "[hh:mm:ss] text", hours 00 to 23.
#include <string>

std::wstring FormatLogLine(int hour, int minute, int second, const std::wstring& text,
                           const std::wstring& timeSeparator = L":");
