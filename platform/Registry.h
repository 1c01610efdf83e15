#pragma once
// Registry keys below any root (the current user's by default), with RAII handles and reads that
// never trust what is stored: a value of the wrong type or of absurd size reads as missing.
#include <windows.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

class ERegistryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TRegKey {
public:
    static constexpr DWORD kMaxValueBytes = 1u << 20;

    TRegKey() = default;
    ~TRegKey();
    TRegKey(TRegKey&& other) noexcept;
    TRegKey& operator=(TRegKey&& other) noexcept;
    TRegKey(const TRegKey&) = delete;
    TRegKey& operator=(const TRegKey&) = delete;

    // Below `root`; an empty key when it cannot be opened or created.
    // `view`: KEY_WOW64_64KEY or KEY_WOW64_32KEY for that view of the machine's keys, 0 for the
    // process's own.
    static TRegKey OpenRead(HKEY root, const std::wstring& path, REGSAM view = 0);
    static TRegKey OpenWrite(HKEY root, const std::wstring& path);  // to set and delete values
    static TRegKey Create(HKEY root, const std::wstring& path);
    // Deletes the key with everything beneath it; true when it is gone.
    static bool DeleteTree(HKEY root, const std::wstring& path);
    // The same below HKEY_CURRENT_USER.
    static TRegKey OpenRead(const std::wstring& path) { return OpenRead(HKEY_CURRENT_USER, path); }
    static TRegKey Create(const std::wstring& path) { return Create(HKEY_CURRENT_USER, path); }
    static bool Exists(const std::wstring& path);
    static bool DeleteTree(const std::wstring& path) { return DeleteTree(HKEY_CURRENT_USER, path); }

    explicit operator bool() const { return key_ != nullptr; }

    std::vector<std::wstring> SubKeyNames() const;
    std::vector<std::wstring> ValueNames() const;
    std::optional<std::wstring> ReadString(const wchar_t* name) const;
    std::optional<std::int32_t> ReadInteger(const wchar_t* name) const;
    std::optional<std::vector<BYTE>> ReadBinary(const wchar_t* name) const;
    DWORD ValueType(const wchar_t* name) const;  // REG_NONE when missing

    // Writes throw ERegistryError naming the value.
    void WriteString(const wchar_t* name, const std::wstring& value);
    void WriteInteger(const wchar_t* name, std::int32_t value);
    void WriteBinary(const wchar_t* name, const std::vector<BYTE>& value);
    void DeleteValue(const wchar_t* name);

    // Called before every change of the registry; tests use it to break a save off half-way.
    static std::function<void()> BeforeWrite;

private:
    explicit TRegKey(HKEY key) : key_(key) {}
    std::optional<std::vector<BYTE>> ReadRaw(const wchar_t* name, DWORD expectedType) const;
    HKEY key_ = nullptr;
};
