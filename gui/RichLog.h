#pragma once
// A read-only rich-text log: lines appended at its end, the last one kept in view.
#include "gui/Controls.h"

#include <string>

class TRichLog : public TControl {
public:
    void Create(HWND parent, HFONT font);
    // Adds a line below the others (no line break before the first one) and scrolls to it.
    void AppendLine(const std::wstring& line);
};
