/*
 * Wraps a registry key in an owning handle, with typed reads and writes of its values. Opening or
 * creating gives an empty key on failure, which the caller tests before use. The string, integer
 * and binary reads go through ReadRaw(), which checks type and size, and give an empty result on a
 * mismatch. Creating, writing and deleting first call the BeforeWrite hook, and failed writes
 * throw.
 */
#include "platform/Registry.h"

#include "platform/Text.h"

#include <utility>

// Shared by all keys and empty unless someone sets it. An exception thrown from it leaves the
// caller before the registry is touched.
std::function<void()> TRegKey::BeforeWrite;

namespace {
void AboutToWrite()
{
    if (TRegKey::BeforeWrite)
        TRegKey::BeforeWrite();
}

[[noreturn]] void WriteFailed(const wchar_t* name, LSTATUS status)
{
    // A null or empty name means the key's default value, which has no name to show.
    const std::string shown = name != nullptr && *name != L'\0' ? WideToUtf8(name) : "(по умолчанию)";
    throw ERegistryError("Не удалось записать значение реестра \"" + shown + "\" (код ошибки " +
                         std::to_string(status) + ")");
}
} // namespace

TRegKey::~TRegKey()
{
    if (key_ != nullptr)
        RegCloseKey(key_);
}

// The source is left empty, so the handle is closed once.
TRegKey::TRegKey(TRegKey&& other) noexcept : key_(std::exchange(other.key_, nullptr)) {}

TRegKey& TRegKey::operator=(TRegKey&& other) noexcept
{
    if (this != &other) {
        if (key_ != nullptr)
            RegCloseKey(key_);
        key_ = std::exchange(other.key_, nullptr);
    }
    return *this;
}

TRegKey TRegKey::OpenRead(HKEY root, const std::wstring& path, REGSAM view)
{
    HKEY key = nullptr;
    // Failures of every kind, a missing key among them, give the same empty key.
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ | view, &key) != ERROR_SUCCESS)
        return TRegKey();
    return TRegKey(key);
}

TRegKey TRegKey::OpenWrite(HKEY root, const std::wstring& path)
{
    HKEY key = nullptr;
    // Only the right to set and delete values is asked for, so reads through this key fail.
    // Opening changes nothing, so the hook is not called here.
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS)
        return TRegKey();
    return TRegKey(key);
}

TRegKey TRegKey::Create(HKEY root, const std::wstring& path)
{
    AboutToWrite();
    HKEY key = nullptr;
    // Opens the key if it exists, or else creates it along with missing parents.
    if (RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return TRegKey();
    return TRegKey(key);
}

bool TRegKey::Exists(const std::wstring& path) { return static_cast<bool>(OpenRead(path)); }

bool TRegKey::DeleteTree(HKEY root, const std::wstring& path)
{
    AboutToWrite();
    const LSTATUS status = RegDeleteTreeW(root, path.c_str());
    if (status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND)
        RegDeleteKeyW(root, path.c_str());
    // The answer comes from trying to open the key again, not from the status codes, so a key that
    // was not there to begin with also gives true.
    return !OpenRead(root, path);
}

std::vector<std::wstring> TRegKey::SubKeyNames() const
{
    std::vector<std::wstring> names;
    // A key name has at most 255 characters, plus the terminator.
    wchar_t name[256];
    for (DWORD i = 0;; ++i) {
        // The call overwrites the length with that of the name found, so the full capacity must be
        // set again on each turn.
        DWORD length = 256;
        const LSTATUS status = RegEnumKeyExW(key_, i, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (status != ERROR_SUCCESS)
            break;
        names.emplace_back(name, length);
    }
    return names;
}

std::vector<std::wstring> TRegKey::ValueNames() const
{
    std::vector<std::wstring> names;
    // Value names can be far longer than key names: up to 16383 characters and the terminator.
    wchar_t name[16384];
    for (DWORD i = 0;; ++i) {
        DWORD length = 16384;
        if (RegEnumValueW(key_, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        names.emplace_back(name, length);
    }
    return names;
}

DWORD TRegKey::ValueType(const wchar_t* name) const
{
    DWORD type = REG_NONE;
    if (RegQueryValueExW(key_, name, nullptr, &type, nullptr, nullptr) != ERROR_SUCCESS)
        return REG_NONE;
    return type;
}

std::optional<std::vector<BYTE>> TRegKey::ReadRaw(const wchar_t* name, DWORD expectedType) const
{
    // Most values are short: one query into a small buffer, a second only for a long one.
    std::vector<BYTE> bytes(256);
    DWORD type = REG_NONE;
    DWORD size = static_cast<DWORD>(bytes.size());
    LSTATUS status = RegQueryValueExW(key_, name, nullptr, &type, bytes.data(), &size);
    // On ERROR_MORE_DATA `size` holds the size needed. A value of 300 bytes fails the first query,
    // the buffer grows to 300 and the second one succeeds. Type and limit are checked before the
    // buffer grows, so a huge value costs no memory.
    if (status == ERROR_MORE_DATA && type == expectedType && size <= kMaxValueBytes) {
        bytes.resize(size);
        status = RegQueryValueExW(key_, name, nullptr, &type, bytes.data(), &size);
    }
    if (status != ERROR_SUCCESS || type != expectedType || size > bytes.size())
        return std::nullopt;  // missing, of another type, too large, or changed under us
    // Cuts the buffer to what was stored: "hello" with its terminator leaves 12 of the 256 bytes.
    bytes.resize(size);
    return bytes;
}

std::optional<std::wstring> TRegKey::ReadString(const wchar_t* name) const
{
    auto bytes = ReadRaw(name, REG_SZ);
    if (!bytes)
        return std::nullopt;
    // The division drops an odd last byte: 7 bytes give 3 characters.
    std::wstring text(reinterpret_cast<const wchar_t*>(bytes->data()), bytes->size() / sizeof(wchar_t));
    const auto end = text.find(L'\0');  // stored with or without its terminator
    if (end != std::wstring::npos)
        text.resize(end);
    return text;
}

std::optional<std::int32_t> TRegKey::ReadInteger(const wchar_t* name) const
{
    const auto bytes = ReadRaw(name, REG_DWORD);
    // The copy below fills exactly one DWORD, so data of another length must not reach it.
    if (!bytes || bytes->size() != sizeof(DWORD))
        return std::nullopt;
    DWORD value;
    std::copy(bytes->begin(), bytes->end(), reinterpret_cast<BYTE*>(&value));
    return static_cast<std::int32_t>(value);
}

std::optional<std::vector<BYTE>> TRegKey::ReadBinary(const wchar_t* name) const { return ReadRaw(name, REG_BINARY); }

void TRegKey::WriteString(const wchar_t* name, const std::wstring& value)
{
    AboutToWrite();
    // The size counts bytes and includes the terminator: "abc" takes 8.
    const LSTATUS status = RegSetValueExW(key_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                          static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    if (status != ERROR_SUCCESS)
        WriteFailed(name, status);
}

void TRegKey::WriteInteger(const wchar_t* name, std::int32_t value)
{
    AboutToWrite();
    // Negative numbers keep their bits: -1 is stored as 0xFFFFFFFF, and ReadInteger() turns it
    // back into -1.
    const DWORD data = static_cast<DWORD>(value);
    const LSTATUS status = RegSetValueExW(key_, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data), sizeof data);
    if (status != ERROR_SUCCESS)
        WriteFailed(name, status);
}

void TRegKey::WriteBinary(const wchar_t* name, const std::vector<BYTE>& value)
{
    AboutToWrite();
    const LSTATUS status = RegSetValueExW(key_, name, 0, REG_BINARY, value.data(), static_cast<DWORD>(value.size()));
    if (status != ERROR_SUCCESS)
        WriteFailed(name, status);
}

void TRegKey::DeleteValue(const wchar_t* name)
{
    AboutToWrite();
    // The status is not looked at, so deleting a value that does not exist passes quietly.
    RegDeleteValueW(key_, name);
}
