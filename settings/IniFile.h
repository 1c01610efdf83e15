#pragma once
// The INI file beside the program: UTF-8 (a byte-order mark is skipped on reading and written),
// section and key names matched without regard to case, and every line the program does not use
// kept as it was when the file is written.
#include <optional>
#include <string>
#include <vector>

class TIniFile {
public:
    explicit TIniFile(std::wstring path);  // a missing file reads as empty

    std::optional<std::wstring> Read(const std::wstring& section, const std::wstring& key) const;
    std::wstring ReadString(const std::wstring& section, const std::wstring& key, const std::wstring& fallback) const;
    void WriteString(const std::wstring& section, const std::wstring& key, const std::wstring& value);
    // Writes the file through a temporary one, so a failed write leaves the old file whole.
    void UpdateFile() const;  // throws EFileError

private:
    struct TFound {
        std::size_t SectionLine;  // npos when the section is missing
        std::size_t KeyLine;      // npos when the key is missing
    };
    TFound Find(const std::wstring& section, const std::wstring& key) const;

    std::wstring path_;
    std::vector<std::string> lines_;  // UTF-8, without line ends
};

// The settings file's own names.
inline constexpr const wchar_t* kIniFileName = L"tervanix.ini";
inline constexpr const wchar_t* kSettingsSection = L"Settings";
inline constexpr const wchar_t* kDownloadDirKey = L"DownloadDir";
