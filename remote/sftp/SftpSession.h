#pragma once
// SFTP: one SSH session does everything. The connection, the server's host key put to the owner's
// judge, the login (password, keyboard-interactive answered with the password, or a private key
// whose passphrase is the password) and the file operations the program needs. Names are UTF-8.
// Windows only: the SSH engine is built for it alone. The transport, its waits and the login are
// in SftpSession.cpp, the file operations in SftpFiles.cpp, the series upload in SftpSeries.cpp.
#include "remote/ftp/FtpListing.h"
#include "remote/Session.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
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
};

// A local file, open, and the path it is to be stored at.
struct TSftpUpload {
    std::unique_ptr<TReadOnlyFile> File;
    std::string Path;
};

// The files of a series, each known by its place (0 the first handed out). Next() names the next
// one by the path it is to be stored at (none when the series is over) and throws an ERemoteError for
// a file that cannot be stored under its name; Open() opens a file named before, on any thread and
// beside other calls of Open(), and throws an ERemoteError for a file that cannot be read. Progress()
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

class TSftpSession final : public ISession {
public:
    TSftpSession(const TSessionSettings& settings, const TSessionEvents& events, const std::atomic<bool>& aborted);
    ~TSftpSession() override;
    TSftpSession(const TSftpSession&) = delete;
    TSftpSession& operator=(const TSftpSession&) = delete;

    // Connecting, the key exchange and the login have one deadline together (the user's answer
    // about the key not counted).
    void Connect() override;
    bool Connected() const override { return usable_; }
    bool Alive() override;
    void Disconnect() override;
    // Wakes whatever waits on the connection; the session is unusable then.
    void Abort() override;
    const std::string& AcceptedCertificate() const override { return noCertificate_; }
    const std::string& AcceptedHostKey() const override { return acceptedKey_; }
    // How long Connect() took, less the wait for the host key's judge, and about how long a small
    // file of a series takes: a round trip (the open, beside the write and the close of the file
    // before it), shared by the lanes.
    std::optional<TFurtherSessionCost> FurtherSessionCost() const override;

    std::string EncodeName(const std::wstring& name) const override;
    std::string FromHome(std::string_view path) const override;
    void ChangeDir(std::string_view path) override;
    void ChangeDirUp() override;
    std::string DirectoryId(std::string_view) override { return {}; }
    // Folders and files; links and other kinds come as Other.
    TRemoteListing List(std::size_t maxEntries) override;
    TRemoteListing ListAt(std::string_view path, std::size_t maxEntries) override;
    void Put(const std::wstring& localPath) override;
    // Files of up to kSmallFile bytes go up several at a time over SFTP channels of their own (up
    // to kLanes, kFilesPerLane a channel), a small file's last requests beside the next one's
    // first: one round trip a file. A larger one goes alone, its progress told as it goes. Files
    // are told stored in the order they were handed out. The first failure is thrown once the
    // files under way beside it are over, and no file is begun after it.
    void PutSeries(const std::wstring& first, const std::function<std::optional<std::wstring>()>& next,
                   const std::function<void(const std::wstring&)>& stored) override;
    // A file that ends before or after the size the server told is an error.
    std::int64_t Get(std::string_view path, std::ostream& destination, std::int64_t from, TRemoteVersion& version) override;
    // OpenSSH computes no digests.
    std::optional<TRemoteDigest> Digest(std::string_view) override { return std::nullopt; }
    void Delete(std::string_view path) override;
    void MakeDir(std::string_view path) override;
    std::vector<std::string> TakeLeftBehind() override { return std::exchange(leftBehind_, {}); }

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
    // A path made absolute against the current folder.
    std::string PathOf(std::string_view path) const;
    // A file stored at `sent` whole (the server's size is `size`) renamed over `target`; where the
    // server renames nothing, the local file goes to `target` directly instead. The file's failure
    // comes back, the session's is thrown.
    std::optional<ERemoteError> PutInPlace(const std::string& sent, const std::string& target, std::int64_t size,
                                        const std::wstring& local);
    // The old file at `target` moved aside, the new one at `moved` renamed in, the old one removed;
    // the old one renamed back when the new one cannot take its name. The file's failure comes back.
    std::optional<ERemoteError> ReplaceByMovingAside(const std::string& moved, const std::string& target,
                                                  const ERemoteError& refusal);
    // Renames `from` to `to`: 0, or the library's failure (the session's is not thrown).
    int Rename(const std::string& from, const std::string& to);
    // The same over an existing `to`, in one step where the server has OpenSSH's posix-rename.
    int RenameOver(const std::string& from, const std::string& to);
    // A file whose temporary copy at `sent` cannot be renamed: removed, and `local` stored under
    // `target` directly; the user hears once that the server renames nothing.
    std::optional<ERemoteError> StoreDirectly(const std::string& sent, const std::string& target, const std::wstring& local);
    // Whether files go to a temporary name first.
    bool ReplacesWhole() const { return settings_.ReplaceWhole && !renameRefused_; }
    // Deletes `path` if the session still serves (whatever the server answers); false when it does
    // not (the path is then left behind). Never throws.
    bool RemoveQuietly(const std::string& path);
    // Connects the socket and makes the key exchange.
    void Handshake(const TSftpLogin& login);
    void CheckHostKey(const TSftpLogin& login);
    void Login(const TSftpLogin& login);
    // Whether `path` is a folder (links followed); false when nothing is there.
    bool IsDirectory(const std::string& path);
    TRemoteListing ListFolder(const std::string& path, std::size_t maxEntries);
    // Writes the whole file to `path`, replacing a namesake.
    void Upload(TReadOnlyFile& file, const std::string& path, const std::function<void(std::int64_t done)>& progress);
    // The series by place; `failed` holds the failed file's place.
    void UploadSeries(ISftpUploads& uploads, std::size_t& failed);
    // Reads the file at `path` into `sink` from byte `from` on (from its start when the file is
    // not surely the `version` the try before saw, or is shorter now), telling `begin` its size
    // (0 when the server does not tell) and where the data starts first; `version` becomes what
    // the file is now. Returns the file's size as read.
    std::int64_t Download(const std::string& path, std::int64_t from, TRemoteVersion& version,
                          const std::function<void(std::int64_t total, std::int64_t start)>& begin,
                          const std::function<void(const char*, std::size_t)>& sink,
                          const std::function<void(std::int64_t done)>& progress);
    [[noreturn]] void Fail(const std::string& text);
    [[noreturn]] void FailFile(const std::string& text);
    // The server's refusal of a file operation (on the first channel, or on `sftp`), which leaves
    // the session usable; any other failure is thrown as Fail() does.
    ERemoteError FileError(const std::string& text);
    ERemoteError FileError(const std::string& text, struct _LIBSSH2_SFTP* sftp);
    // Opens `path` on the server, writes the file whole and closes it. The file's failure comes
    // back, the session's is thrown.
    std::optional<ERemoteError> Store(TReadOnlyFile& file, const std::string& path,
                                   const std::function<void(std::int64_t)>& progress);
    struct TLaneFile;
    // Takes a small file of a series on as far as the server's answers allow, without waiting;
    // true once it is stored or has failed.
    bool Advance(struct _LIBSSH2_SFTP* sftp, TLaneFile& file);
    char* TransferBuffer();
    struct _LIBSSH2_SFTP_HANDLE* Open(const std::string& path, unsigned long flags, long mode, int type);
    int Stat(const std::string& path, struct _LIBSSH2_SFTP_ATTRIBUTES& attributes);

    const TSessionSettings settings_;
    const TSessionEvents& events_;
    const std::atomic<bool>& ownerAborted_;
    const std::string noCertificate_;
    std::string acceptedKey_;  // the host key the judge took
    std::string folder_;       // the current folder (SFTP has none of its own)
    std::minstd_rand random_{std::random_device{}()};
    std::unique_ptr<TState> state_;
    std::mutex abortLock_;
    std::atomic<bool> aborted_{false};
    std::atomic<bool> usable_{false};  // read by Connected() from any thread
    std::string home_;
    std::chrono::milliseconds openTime_{0};
    std::chrono::microseconds roundTrip_{0};
    std::size_t writeAhead_ = kMinWriteAhead;
    std::unique_ptr<char[]> transfer_;
    std::vector<std::string> leftBehind_;  // temporary files the session could not remove
    bool renameRefused_ = false;  // the server renames nothing: files are stored under their names
    bool posixRenameRefused_ = false;  // the server has no "posix-rename@openssh.com", or refuses it
    // The server renames onto free names only: an old file is moved aside for the new one.
    bool renamesOntoFreeNamesOnly_ = false;
};

// The key's fingerprint in OpenSSH's form: "SHA256:" and the Base64 of the 32 bytes without padding.
std::string OpenSshFingerprint(const unsigned char* sha256);
