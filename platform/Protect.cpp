/*
 * Encrypts a wide string with the Windows data protection API (DPAPI) and decrypts it again. The
 * string travels as its raw UTF-16 bytes, so what ProtectForUser() returns is what
 * UnprotectForUser() expects. Failure to protect throws, while failure to unprotect gives an empty
 * result.
 */
#include "platform/Protect.h"

#include "platform/Handle.h"

#include <windows.h>
#include <wincrypt.h>

#include <stdexcept>

namespace {
// A blob the system filled, freed with it.
struct TLocalBlob {
    DATA_BLOB Blob{0, nullptr};
    // The temporary owner calls LocalFree, and skips a null pointer when the call filled nothing.
    ~TLocalBlob() { const TLocalMemory freed(Blob.pbData); }
};
} // namespace

std::vector<std::uint8_t> ProtectForUser(const std::wstring& secret)
{
    // The size is in bytes and leaves out the terminator: "abc" is 6 bytes.
    DATA_BLOB in{static_cast<DWORD>(secret.size() * sizeof(wchar_t)),
                 reinterpret_cast<BYTE*>(const_cast<wchar_t*>(secret.data()))};
    TLocalBlob out;
    if (!CryptProtectData(&in, L"Tervanix", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.Blob))
        throw std::runtime_error("Не удалось защитить пароль (код ошибки " + std::to_string(GetLastError()) + ")");
    return std::vector<std::uint8_t>(out.Blob.pbData, out.Blob.pbData + out.Blob.cbData);
}

std::optional<std::wstring> UnprotectForUser(const std::vector<std::uint8_t>& bytes)
{
    DATA_BLOB in{static_cast<DWORD>(bytes.size()), const_cast<BYTE*>(bytes.data())};
    TLocalBlob out;
    // Data of, say, 7 bytes cannot be whole two-byte characters and is refused.
    if (bytes.empty() ||
        !CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.Blob) ||
        out.Blob.cbData % sizeof(wchar_t) != 0)
        return std::nullopt;
    return std::wstring(reinterpret_cast<const wchar_t*>(out.Blob.pbData), out.Blob.cbData / sizeof(wchar_t));
}
