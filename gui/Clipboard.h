#pragma once
// Plain text on the clipboard.
#include <windows.h>

#include <string>

// Replaces the clipboard's contents with `text` (CF_UNICODETEXT); throws std::runtime_error with
// a Russian text when the clipboard cannot be had.
void SetClipboardText(HWND owner, const std::wstring& text);
