/*
 * Reads local files and looks up their sizes, with one implementation for Windows and one for
 * POSIX systems behind the same interface. A TReadOnlyFile opens its file in the constructor and
 * holds it until destroyed, so Size() and Read() can rely on an open handle; their failures are
 * thrown as EFileError. FileSize() reports failure as an empty result instead. Paths arrive as
 * wide strings and are turned into UTF-8 for POSIX calls and for messages.
 */
#include "platform/File.h"

#include "platform/Text.h"

#ifdef _WIN32
#include "platform/Handle.h"

#include <windows.h>
#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {
std::string OpenErrorText(const std::wstring& path, unsigned long code)
{
    return "Не удалось открыть файл \"" + WideToUtf8(path) + "\" (код ошибки " +
           std::to_string(code) + ")";
}
} // namespace

#ifdef _WIN32

TReadOnlyFile::TReadOnlyFile(const std::wstring& path) : path_(path)
{
    // The share flags let others write, rename or delete the file meanwhile; the scan flag tells
    // the cache to expect reading from start to end.
    handle_ = CreateFileW(path.c_str(), GENERIC_READ,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE)
        throw EFileError(OpenErrorText(path, GetLastError()));
}

// The constructor throws when the open fails, so a destroyed object has a valid handle to close.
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
    // ReadFile counts in 32 bits. Without the cap of 1 GiB a capacity of 4 GiB would be cut to 0,
    // and the empty read would look like the end of the file.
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
    // The size comes in two 32-bit halves: high 1 and low 0 make 4 GiB.
    if (!(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return static_cast<std::int64_t>((static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
    // A link: it is a file only when what it points to is one, and the size is the target's.
    const TFileHandle target(CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    // Backup semantics let a link to a folder open as well, so the directory check below can turn
    // it down. A link whose target is gone ends here.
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
    struct stat info;
    // open() accepts a directory for reading, so it is refused here. The destructor does not run
    // for a constructor that throws, hence the close by hand.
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
    for (;;) {
        const auto got = ::read(fd_, buffer, capacity);
        if (got >= 0)
            return static_cast<std::size_t>(got);
        // A signal that interrupts the read before any data came is no failure: the read is tried
        // again.
        if (errno != EINTR)
            throw EFileError("Не удалось прочитать файл \"" + WideToUtf8(path_) + "\"");
    }
}

std::optional<std::int64_t> FileSize(const std::wstring& path)
{
    struct stat info;
    // stat() follows links, so the type and size are those of the target.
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
    // A u8string tells std::filesystem that the bytes are UTF-8; a plain string would be taken in
    // the native narrow encoding.
    const std::string utf8 = WideToUtf8(path);
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
#endif
}

std::wstring ExtractFileName(const std::wstring& path)
{
    // "C:\dir\a.txt" and "C:a.txt" both give "a.txt", a path ending in a separator gives an empty
    // name, and one without separators comes back whole.
    const auto cut = path.find_last_of(L"\\/:");
    return cut == std::wstring::npos ? path : path.substr(cut + 1);
}
