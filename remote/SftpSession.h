#pragma once
// One SFTP session over SSH: the connection, the server's host key put to the caller's judge, the
// login (password, keyboard-interactive answered with the password, or a private key whose
// passphrase is the password) and the file operations the program needs. Paths are the server's
// bytes (UTF-8 by convention). Every failure is an EFtpError with a Russian text; afterwards
// Usable() tells whether the session can go on.
#include "remote/FtpListing.h"
#include "remote/SessionTypes.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class TReadOnlyFile;


struct TSftpLogin {
    std::string Host;
    std::uint16_t Port = 22;
    std::string Username;  // UTF-8
    std::string Password;  // UTF-8; the key's passphrase when KeyFile is set
    std::wstring KeyFile;  // an OpenSSH private key; empty logs in with the password
    int ConnectTimeoutMs = 15000;
    int ReadTimeoutMs = 60000;
    THostKeyJudge JudgeHostKey;
};

// A local file, open, and the path it is to be stored at.
struct TSftpUpload {
    std::unique_ptr<TReadOnlyFile> File;
    std::string Path;
};

// The files of a series, each known by its place (0 the first handed out). Next() names the next
// one by the path it is to be stored at (none when the series is over) and throws an EFtpError for
// a file that cannot be stored under its name; Open() opens a file named before, on any thread and
// beside other calls of Open(), and throws an EFtpError for a file that cannot be read. Progress()
// hears how much of a file is stored, Stored() that it is stored whole.
class ISftpUploads {
public:
    virtual std::optional<std::string> Next() = 0;
    virtual std::unique_ptr<TReadOnlyFile> Open(std::size_t place) = 0;
    virtual void Progress(std::size_t place, std::int64_t done) = 0;
    virtual void Stored(std::size_t place) = 0;

protected:
    ~ISftpUploads() = default;
};

class TSftpSession {
public:
    TSftpSession();
    ~TSftpSession();
    TSftpSession(const TSftpSession&) = delete;
    TSftpSession& operator=(const TSftpSession&) = delete;

    // Connects, checks the host key, logs in and starts SFTP; `cancel` breaks off the connect,
    // Abort() whatever comes after it. Once only.
    void Open(const TSftpLogin& login, const std::atomic<bool>* cancel);
    // The login folder, absolute.
    const std::string& Home() const { return home_; }
    bool Usable() const { return usable_; }
    // How long Open() took, less the wait for the host key's judge: what one more session to this
    // server costs.
    std::chrono::milliseconds OpenTime() const { return openTime_; }
    // About how long a small file of a series takes: a round trip (the open, beside the write and
    // the close of the file before it), shared by the lanes.
    std::chrono::microseconds SmallFileTime() const { return roundTrip_ / static_cast<int>(kLanes); }

    // Whether `path` is a folder (links followed); false when nothing is there.
    bool IsDirectory(const std::string& path);
    // The folder's entries: folders and files; links and other kinds come as Other.
    TFtpListing List(const std::string& path, std::size_t maxNameBytes, std::size_t maxEntries = SIZE_MAX);
    // Writes the whole file to `path`, replacing a namesake.
    void Upload(TReadOnlyFile& file, const std::string& path,
                const std::function<void(std::int64_t done)>& progress);
    // Stores the files of a series, each replacing a namesake. Files of up to kSmallFile bytes go up
    // several at a time over SFTP channels of their own (up to kLanes, kFilesPerLane a channel); a
    // larger one goes alone, its progress told as it goes. Files are told stored in the order they were handed out,
    // a small one with its whole size as its progress. The first failure is thrown once the files
    // under way beside it are over, and no file is begun after it; `failed` then holds the failed
    // file's place.
    void UploadSeries(ISftpUploads& uploads, std::size_t& failed);
    // Reads the file at `path` into `sink`, telling `begin` its size first (0 when the server does
    // not tell); a file that ends before or after that size is an error.
    void Download(const std::string& path, const std::function<void(std::int64_t total)>& begin,
                  const std::function<void(const char*, std::size_t)>& sink,
                  const std::function<void(std::int64_t done)>& progress);
    void Remove(const std::string& path);
    // One round trip; false when the session no longer answers.
    bool Ping();
    // From any thread: wakes whatever waits on the connection; the session is unusable then.
    void Abort();
    // Says goodbye; never throws.
    void Close();

    // An upload keeps write requests under way for about one round trip at a gigabit, within these
    // bounds: enough to fill a distant line, no more than a near server must hold. Even a near
    // server takes a while to decrypt, write and answer each request: with half a megabyte under
    // way a 512 MiB upload to a server on the same machine took a third longer than with one.
    // A download hands the library kReadAhead bytes of room at a time, and it asks for up to four
    // times that ahead.
    static constexpr std::size_t kMinWriteAhead = 1u << 20;
    static constexpr std::size_t kMaxWriteAhead = 2u << 20;
    static constexpr std::size_t kReadAhead = 1u << 20;
    static constexpr std::size_t kTransferBuffer = 2 * kMaxWriteAhead;
    static_assert(kReadAhead <= kTransferBuffer);
    // The largest file that a series stores whole from memory, beside others: a few write requests,
    // far less than any server's window.
    static constexpr std::size_t kSmallFile = 256u << 10;
    // Channel room kept for a close beside the writes.
    static constexpr std::size_t kRequestRoom = 16u << 10;
    // The most SFTP channels a series uses at once: a packaged OpenSSH allows ten a connection.
    static constexpr std::size_t kLanes = 8;
    // A lane's files under way at once: the next one opening beside the one being written.
    static constexpr std::size_t kFilesPerLane = 2;

    // The connection and the library's handles; the library's callbacks reach it.
    struct TState;

private:
    [[noreturn]] void Fail(const std::string& text);
    [[noreturn]] void FailFile(const std::string& text);
    // The server's refusal of a file operation (on the first channel, or on `sftp`), which leaves
    // the session usable; any other failure is thrown as Fail() does.
    EFtpError FileError(const std::string& text);
    EFtpError FileError(const std::string& text, struct _LIBSSH2_SFTP* sftp);
    // Opens `path` on the server, writes the file whole and closes it. The file's failure comes
    // back, the session's is thrown.
    std::optional<EFtpError> Store(TReadOnlyFile& file, const std::string& path,
                                   const std::function<void(std::int64_t)>& progress);
    struct TLaneFile;
    // Takes a small file of a series on as far as the server's answers allow, without waiting;
    // true once it is stored or has failed.
    bool Advance(struct _LIBSSH2_SFTP* sftp, TLaneFile& file);
    void Connect(const TSftpLogin& login, const std::atomic<bool>* cancel);
    void CheckHostKey(const TSftpLogin& login);
    void Login(const TSftpLogin& login);
    char* TransferBuffer();
    struct _LIBSSH2_SFTP_HANDLE* Open(const std::string& path, unsigned long flags, long mode, int type);
    int Stat(const std::string& path, struct _LIBSSH2_SFTP_ATTRIBUTES& attributes);

    std::unique_ptr<TState> state_;
    std::mutex abortLock_;
    std::atomic<bool> aborted_{false};
    std::atomic<bool> usable_{false};  // read by Connected() from any thread
    std::string home_;
    std::chrono::milliseconds openTime_{0};
    std::chrono::microseconds roundTrip_{0};
    std::size_t writeAhead_ = kMinWriteAhead;
    std::unique_ptr<char[]> transfer_;
};

// The key's fingerprint in OpenSSH's form: "SHA256:" and the Base64 of the 32 bytes without padding.
std::string OpenSshFingerprint(const unsigned char* sha256);
