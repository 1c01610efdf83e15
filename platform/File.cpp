/*
 * Opens, measures, names and replaces local files, with one implementation over the Win32 API and
 * one over POSIX calls behind the same functions. Paths come as wide strings, which the POSIX half
 * turns into UTF-8 through NativePath. Operations on files throw EFileError on failure, while
 * lookups by path return an empty result and RemoveFileQuietly discards the error.
 * CreateTemporaryFileIn leaves an empty file on disk for the caller to fill, move with
 * ReplaceFileWith or remove. IsSafeLocalFileName judges the text alone, without touching the disk.
 */
#include "platform/File.h"

#include "platform/Text.h"

#include <algorithm>
#include <array>
#include <string_view>

#ifdef _WIN32
#include "platform/Handle.h"

#include <windows.h>
#else
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {
// The code is a parameter so that the caller reads it before this text is built, which could
// overwrite the system's last error.
std::string OpenErrorText(const std::wstring& path, unsigned long code)
{
    return "Не удалось открыть файл \"" + WideToUtf8(path) + "\" (код ошибки " +
           std::to_string(code) + ")";
}
} // namespace

#ifdef _WIN32

TReadOnlyFile::TReadOnlyFile(const std::wstring& path) : path_(path)
{
    handle_ = CreateFileW(path.c_str(), GENERIC_READ,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    // A constructor that throws gets no destructor call, so the destructor can close the handle
    // without testing it.
    if (handle_ == INVALID_HANDLE_VALUE)
        throw EFileError(OpenErrorText(path, GetLastError()));
}

TReadOnlyFile::~TReadOnlyFile() { CloseHandle(handle_); }

std::int64_t TReadOnlyFile::Size() const
{
    LARGE_INTEGER size;
    if (!GetFileSizeEx(handle_, &size))
        throw EFileError("Не удалось узнать размер файла \"" + WideToUtf8(path_) + "\"");
    return size.QuadPart;
}

std::size_t TReadOnlyFile::Read(char* buffer, std::size_t capacity)
{
    DWORD got = 0;
    // ReadFile counts in 32 bits: a capacity of 0x100000010 simply cast would ask for 16 bytes.
    // One call reads at most 1 GiB, so a caller wanting more loops until 0. A capacity of 0 also
    // returns 0, just like the end of the file.
    const DWORD want = capacity > 0x40000000 ? 0x40000000 : static_cast<DWORD>(capacity);
    if (!ReadFile(handle_, buffer, want, &got, nullptr))
        throw EFileError("Не удалось прочитать файл \"" + WideToUtf8(path_) + "\"");
    return got;
}

std::optional<std::int64_t> FileSize(const std::wstring& path)
{
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return std::nullopt;
    // What is no link is answered without opening it. The high half is widened before the shift:
    // high 1 and low 5 give 4294967301.
    if (!(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return static_cast<std::int64_t>((static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
    // A link: it is a file only when what it points to is one, and the size is the target's.
    const TFileHandle target(CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    // Backup semantics let CreateFileW open a folder too, so a link to one reaches the directory
    // test below; a link whose target is gone ends here.
    if (!target)
        return std::nullopt;
    BY_HANDLE_FILE_INFORMATION information{};
    const bool file = GetFileInformationByHandle(target.Get(), &information) &&
                      !(information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    if (!file)
        return std::nullopt;
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(information.nFileSizeHigh) << 32) |
                                     information.nFileSizeLow);
}

#else

namespace {
// Natively the file system speaks UTF-8.
std::string NativePath(const std::wstring& path) { return WideToUtf8(path); }
} // namespace

TReadOnlyFile::TReadOnlyFile(const std::wstring& path) : path_(path)
{
    fd_ = ::open(NativePath(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0)
        throw EFileError(OpenErrorText(path, static_cast<unsigned long>(errno)));
    // open() accepts a folder for reading, so the descriptor is asked what it is. It is closed by
    // hand below, since the destructor will not run after the throw.
    struct stat info;
    if (::fstat(fd_, &info) != 0 || S_ISDIR(info.st_mode)) {
        ::close(fd_);
        throw EFileError(OpenErrorText(path, static_cast<unsigned long>(EISDIR)));
    }
}

TReadOnlyFile::~TReadOnlyFile() { ::close(fd_); }

std::int64_t TReadOnlyFile::Size() const
{
    struct stat info;
    if (::fstat(fd_, &info) != 0)
        throw EFileError("Не удалось узнать размер файла \"" + WideToUtf8(path_) + "\"");
    return info.st_size;
}

std::size_t TReadOnlyFile::Read(char* buffer, std::size_t capacity)
{
    // A signal can interrupt read() before any byte arrives; that is retried, not reported. Fewer
    // bytes than asked for are a normal result.
    for (;;) {
        const auto got = ::read(fd_, buffer, capacity);
        if (got >= 0)
            return static_cast<std::size_t>(got);
        if (errno != EINTR)
            throw EFileError("Не удалось прочитать файл \"" + WideToUtf8(path_) + "\"");
    }
}

std::optional<std::int64_t> FileSize(const std::wstring& path)
{
    struct stat info;
    if (::stat(NativePath(path).c_str(), &info) != 0 || S_ISDIR(info.st_mode))
        return std::nullopt;
    return static_cast<std::int64_t>(info.st_size);
}

#endif

std::filesystem::path FsPath(const std::wstring& path)
{
#ifdef _WIN32
    return std::filesystem::path(path);
#else
    const std::string utf8 = WideToUtf8(path);
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
#endif
}

std::wstring ExtractFileName(const std::wstring& path)
{
    // These characters cut on every platform: "C:a.txt" gives "a.txt", and "dir/" gives an empty
    // name.
    const auto cut = path.find_last_of(L"\\/:");
    return cut == std::wstring::npos ? path : path.substr(cut + 1);
}

bool IsSafeLocalFileName(const std::wstring& name)
{
    if (name.empty() || name == L"." || name == L".." || name.back() == L'.' || name.back() == L' ')
        return false;
    // Nor characters that reorder the text around them or break its line: "invoice\u202Egpj.exe"
    // would be written and shown as "invoiceexe.jpg".
    const auto misleads = [](wchar_t ch) { return ReordersText(ch) || ch == 0x2028 || ch == 0x2029; };
    for (const wchar_t ch : name) {
        if (ch < 0x20 || ch == 0x7F || std::wstring_view(L"\\/:*?\"<>|").find(ch) != std::wstring_view::npos ||
            misleads(ch))
            return false;
    }
    // Device names stay devices whatever follows the dot: "con.txt" is CON.
    std::wstring stem = LowerCase(name.substr(0, name.find(L'.')));
    // Blanks before the dot do not hide a device: "CON .txt" is cut to "con ", then to "con", and
    // refused.
    while (!stem.empty() && stem.back() == L' ')
        stem.pop_back();
    static const std::array<std::wstring_view, 7> kDevices = {L"con",     L"prn",     L"aux",   L"nul",
                                                              L"conin$", L"conout$", L"clock$"};
    if (std::find(kDevices.begin(), kDevices.end(), stem) != kDevices.end())
        return false;
    // COM1-COM9 and LPT1-LPT9, and the superscript digits that Windows takes as well (COM¹).
    const auto isDeviceDigit = [](wchar_t ch) {
        return (ch >= L'0' && ch <= L'9') || ch == L'\u00B9' || ch == L'\u00B2' || ch == L'\u00B3';
    };
    // "com1.log" has the stem "com1" and is refused; "com10" has five characters and "comx" no
    // digit, so neither counts as numbered. isDeviceDigit takes 0 as well, which refuses "com0".
    const bool numbered = stem.size() == 4 && (stem.compare(0, 3, L"com") == 0 || stem.compare(0, 3, L"lpt") == 0) &&
                          isDeviceDigit(stem[3]);
    return !numbered;
}

void RemoveFileQuietly(const std::wstring& path)
{
    std::error_code ignored;
    std::filesystem::remove(FsPath(path), ignored);
}

#ifdef _WIN32

std::wstring ExistingNameOf(const std::wstring& path)
{
    // FindFirstFileW expands wildcards, so a path with "*" or "?" in its last part would give the
    // name of the first match.
    WIN32_FIND_DATAW found{};
    const TFindHandle search(FindFirstFileW(path.c_str(), &found));
    if (!search)
        return {};
    return found.cFileName;
}

std::wstring CreateTemporaryFileIn(const std::wstring& directory)
{
    wchar_t temporary[MAX_PATH] = {};
    // The 0 makes GetTempFileNameW pick a free name and create the file itself.
    if (GetTempFileNameW(directory.c_str(), L"tvx", 0, temporary) == 0)
        throw EFileError("не удалось создать файл в папке " + WideToUtf8(directory) + " (код ошибки " +
                         std::to_string(GetLastError()) + ")");
    return temporary;
}

void ReplaceFileWith(const std::wstring& from, const std::wstring& to)
{
    // MOVEFILE_COPY_ALLOWED lets the move cross volumes as a copy and a delete. rename() in the
    // POSIX half fails across file systems, so portable callers keep both paths on one.
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED))
        throw EFileError("не удалось записать файл " + WideToUtf8(to) + " (код ошибки " + std::to_string(GetLastError()) + ")");
}

#else

std::wstring ExistingNameOf(const std::wstring& path)
{
    // lstat looks at a link itself, so one with a missing target still has a name here, though
    // FileSize finds no file.
    struct stat info;
    if (::lstat(NativePath(path).c_str(), &info) != 0)
        return {};
    return ExtractFileName(path);
}

std::wstring CreateTemporaryFileIn(const std::wstring& directory)
{
    // The slash keeps the file inside the folder: "/tmp" gives "/tmp/tvxXXXXXX", not
    // "/tmptvxXXXXXX". mkstemp overwrites the X's in place, so afterwards `pattern` is the real
    // path.
    std::string pattern = NativePath(directory);
    if (!pattern.empty() && pattern.back() != '/')
        pattern += '/';
    pattern += "tvxXXXXXX";
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0)
        throw EFileError("не удалось создать файл в папке " + WideToUtf8(directory) + " (код ошибки " +
                         std::to_string(errno) + ")");
    ::close(fd);
    return Utf8ToWide(pattern);
}

void ReplaceFileWith(const std::wstring& from, const std::wstring& to)
{
    if (::rename(NativePath(from).c_str(), NativePath(to).c_str()) != 0)
        throw EFileError("не удалось записать файл " + WideToUtf8(to) + " (код ошибки " + std::to_string(errno) + ")");
}

#endif
