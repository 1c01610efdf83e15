#include "gui/RichLog.h"

#include <richedit.h>

void TRichLog::Create(HWND parent, HFONT font)
{
    // The rich edit's window class comes with its DLL; loaded once, kept for the process.
    static const HMODULE library = LoadLibraryW(L"Msftedit.dll");
    (void)library;
    TControl::Create(parent, MSFTEDIT_CLASS, L"", WS_VSCROLL | ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL, font,
                     WS_EX_CLIENTEDGE);
}

void TRichLog::AppendLine(const std::wstring& line)
{
    const std::wstring text = GetWindowTextLengthW(window_) > 0 ? L"\r\n" + line : line;
    const auto end = static_cast<WPARAM>(-1);
    SendMessageW(window_, EM_SETSEL, end, static_cast<LPARAM>(-1));
    SendMessageW(window_, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
    SendMessageW(window_, WM_VSCROLL, SB_BOTTOM, 0);
}
