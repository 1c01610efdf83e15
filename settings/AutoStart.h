#pragma once
// Starting the program with Windows: the user's Run entry, the same one the setup writes.
#include <string>

inline constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr wchar_t kRunValueName[] = L"Tervanix";

// Whether the Run entry starts the program at `exePath` (an entry for another copy does not count).
bool StartsWithWindows(const std::wstring& exePath);
// Writes the entry for `exePath` (quoted) or removes it; throws ERegistryError when the registry
// refuses.
void SetStartWithWindows(bool start, const std::wstring& exePath);
