// The main window's log, in a real window under Wine.
#include "main/FmMain.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

std::wstring LogText(HWND log)
{
    std::wstring text(static_cast<size_t>(GetWindowTextLengthW(log)) + 1, L'\0');
    text.resize(static_cast<size_t>(GetWindowTextW(log, text.data(), static_cast<int>(text.size()))));
    return text;
}

TEST(MainWindow, WriteLogAppendsStampedLines)
{
    TfrmTervanixMain window(L"https://tervanix.example/");
    window.WriteLog(L"Получение списка файлов");
    window.WriteLog(L"Файл \"a b.jpg\" загружен");
    const std::wstring text = LogText(window.reLog);
    const std::wregex line(LR"(\[\d\d:\d\d:\d\d\] Получение списка файлов\r\n?\[\d\d:\d\d:\d\d\] Файл "a b\.jpg" загружен)");
    EXPECT_TRUE(std::regex_match(text, line)) << ::testing::PrintToString(text);
    EXPECT_NE(GetWindowLongPtrW(window.reLog, GWL_STYLE) & ES_READONLY, 0);
}

} // namespace
