#pragma once
// Local files opened for reading only, shared for reading, writing and deleting, so that other
// programs may hold the same file open while we read it.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

class EFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TReadOnlyFile {
public:
    explicit TReadOnlyFile(const std::wstring& path);  // throws EFileError
    ~TReadOnlyFile();
    TReadOnlyFile(const TReadOnlyFile&) = delete;
    TReadOnlyFile& operator=(const TReadOnlyFile&) = delete;

    std::int64_t Size() const;
    // Returns the bytes read, 0 at the end of the file.
    std::size_t Read(char* buffer, std::size_t capacity);

private:
    std::wstring path_;
#ifdef _WIN32
    void* handle_;
#else
    int fd_;
#endif
};

// The size of the regular file (not a folder) at `path`, links followed, found in one look;
// none when no such file is there.
std::optional<std::int64_t> FileSize(const std::wstring& path);

// True when a regular file (not a folder) exists at `path`; links are followed.
inline bool FileExists(const std::wstring& path) { return FileSize(path).has_value(); }

// The part of a local path after its last "\", "/" or ":".
std::wstring ExtractFileName(const std::wstring& path);

// A path of the program's text type as std::filesystem takes it (natively the file system
// speaks UTF-8, whatever the process locale).
std::filesystem::path FsPath(const std::wstring& path);

// The name the file system keeps for the file at `path`: on Windows its long name (a short 8.3
// alias such as "PROGRA~1.TXT" leads to the name of the file it reaches); empty when none is there.
std::wstring ExistingNameOf(const std::wstring& path);
// Makes a new empty file of a fresh name in `directory` and returns its path; throws EFileError
// with the reason.
std::wstring CreateTemporaryFileIn(const std::wstring& directory);
// Puts the file at `from` in the place of `to`, replacing a file there; throws EFileError with
// the reason ("не удалось записать файл ...").
void ReplaceFileWith(const std::wstring& from, const std::wstring& to);
// Removes a file where one is there; a failure is not told.
void RemoveFileQuietly(const std::wstring& path);
// A name from a server that may be written as a file into a local folder: no folders, drive or
// stream parts, control characters, reserved device names (CON, NUL, COM1, COM¹, CONIN$, CLOCK$,
// ...), characters that reorder the text around them (bidirectional controls) or break its line
// (U+2028, U+2029), and no trailing dot or blank, which Windows would drop and so name another file.
bool IsSafeLocalFileName(const std::wstring& name);
