/*
 * Replaces the clipboard's text: opens the clipboard for the owner window, copies the string into
 * a movable global block and hands that block over.
 */
#include "gui/Clipboard.h"

#include <cstring>
#include <stdexcept>

void SetClipboardText(HWND owner, const std::wstring& text)
{
    if (!OpenClipboard(owner))
        throw std::runtime_error("Не удалось открыть буфер обмена");
    struct TClose {
        ~TClose() { CloseClipboard(); }
    } close;
    EmptyClipboard();
    // Counts the terminating null, which CF_UNICODETEXT needs: "ab" gives (2 + 1) * 2 = 6 bytes.
    const size_t bytes = (text.size() + 1) * sizeof(wchar_t);
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes);
    if (memory == nullptr)
        throw std::runtime_error("Не удалось положить текст в буфер обмена");
    std::memcpy(GlobalLock(memory), text.c_str(), bytes);
    GlobalUnlock(memory);
    // The clipboard owns the memory from here; kept by us only when it refused it.
    if (SetClipboardData(CF_UNICODETEXT, memory) == nullptr) {
        GlobalFree(memory);
        throw std::runtime_error("Не удалось положить текст в буфер обмена");
    }
}
