#pragma once
// What registering and unregistering a context-menu handler writes and removes, in order, as
// plain data: the COM layer carries it out against the registry (and stops at the first write
// that fails). Keys are relative to the classes root the scope chose.
#include <string>
#include <vector>

struct TdecRegistrationInfo {
    std::wstring ClassId;         // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
    std::wstring Description;
    std::wstring ServerPath;      // the DLL, as it is to be written (short form where needed)
    std::wstring ThreadingModel;  // "Apartment"
    std::wstring ProgId;          // DLL file name without extension, ".", class name
    std::vector<std::wstring> FileTypes;
    bool MayChangeDefaultMenu = false;
};

struct TdecRegistryWrite {
    std::wstring Key;
    std::wstring ValueName;  // empty: the key's default value
    std::wstring Data;
    bool KeyOnly = false;    // the key alone, no value
};

// The class keys in the order they are written (the approval value and the isolation values
// are the COM layer's: they depend on what exists).
std::vector<TdecRegistryWrite> RegistrationWrites(const TdecRegistrationInfo& info);

struct TdecRegistryRemoval {
    std::wstring Key;
    std::wstring ValueName;  // empty: the key itself goes
};

// Everything that registration may have written below the classes root, in the order it goes;
// what is missing is passed over.
std::vector<TdecRegistryRemoval> UnregistrationSteps(const TdecRegistrationInfo& info);

inline constexpr wchar_t kApprovedKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved";
inline constexpr wchar_t kHandlerKeyText[] = L"\\ShellEx\\ContextMenuHandlers\\";
