#pragma once
// The FTP client: one control connection, passive data connections, binary type, IPv4.
// Every failure is an EFtpError with a readable text (the server's reply where it gave one);
// afterwards Connected() tells truthfully whether the control connection is still usable.
#include "remote/FtpListing.h"
#include "remote/FtpReply.h"
#include "remote/SessionTypes.h"
#include "remote/SftpSession.h"
#include "platform/TlsSocket.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>


class TFtpClient {
public:
    std::wstring Host;
    std::wstring Username;
    std::wstring Password;
    std::uint16_t Port = 21;
    int ConnectTimeoutMs = 15000;
    // The longest wait for one whole reply (preliminary replies included), and the span in which
    // a transfer must move at least kMinBytesPerTimeout bytes.
    int ReadTimeoutMs = 60000;
    // FTP over TLS (explicit): the connection is made secure before the login and every data
    // connection too; a server that refuses is not logged in to in the clear.
    bool UseTls = false;
    // Names in listings are shown, and names typed by the user are sent, in this encoding; a
    // listed entry is always addressed by its very bytes (the ...Raw operations).
    TNameEncoding NameEncoding = TNameEncoding::Auto;
    // Asked, on the connecting thread, about a server certificate that fails the system's check:
    // true accepts it. Unset, such a certificate is refused.
    TCertificateJudge OnCertificateProblem;
    // SFTP instead of FTP: one SSH session does everything; UseTls and NameEncoding do not apply
    // (names are UTF-8). With a KeyFile the login is by that OpenSSH private key and Password is
    // its passphrase; without one, by the password (also asked for as keyboard-interactive).
    bool UseSftp = false;
    std::wstring KeyFile;
    // Asked about the server's host key on every SFTP connection; unset, none is accepted.
    THostKeyJudge OnHostKey;

    // Progress of transfers: begin with the total (0 when unknown), bytes so far after each
    // buffer that went through, end (also after a failed transfer).
    std::function<void(TFtpWorkMode, std::int64_t total)> OnWorkBegin;
    std::function<void(TFtpWorkMode, std::int64_t done)> OnWork;
    std::function<void(TFtpWorkMode)> OnWorkEnd;
    // For uploads: the local file at `path` if the caller has opened it already, none to open it
    // here. Asked on any thread.
    std::function<std::unique_ptr<TReadOnlyFile>(const std::wstring& path)> TakeOpenedFile;

    TFtpClient() = default;
    ~TFtpClient();
    // The settings above as one value, and all of them set at once.
    TSessionSettings Settings() const;
    void Configure(const TSessionSettings& settings);
    TFtpClient(const TFtpClient&) = delete;
    TFtpClient& operator=(const TFtpClient&) = delete;

    // Connects and logs in; an earlier connection is closed first.
    void Connect();
    bool Connected() const;
    // Whether a connection kept open still serves: one NOOP round trip. A connection that the
    // server closed meanwhile is closed here too; never throws.
    bool Alive();
    // Says goodbye when it can and closes; never throws.
    void Disconnect();
    // What the judges accepted for the connection open now: a certificate that failed the
    // system's check ("AB:CD:..."), an SFTP host key ("SHA256:..."); empty where none was asked.
    const std::string& AcceptedCertificate() const { return acceptedCertificate_; }
    const std::string& AcceptedHostKey() const { return acceptedKey_; }
    // Over SFTP: how long the session took to open (connection, key exchange, login); zero
    // otherwise.
    std::chrono::milliseconds SftpOpenTime() const;
    // Over SFTP: about how long a small file of a series takes on the session; zero otherwise.
    std::chrono::microseconds SftpSmallFileTime() const;

    // Paths and names from the program's text travel in NameEncoding (UTF-8 unless it says
    // Windows-1251). The ...Raw forms send the bytes as given: a listed entry's RawName addresses
    // that very entry whatever its encoding.
    void ChangeDir(const std::wstring& path);
    void ChangeDirRaw(std::string_view path);
    // As ChangeDir, but a relative `path` is taken from the folder the login started in, whatever
    // folder the client is in now.
    void ChangeDirFromHome(const std::wstring& path);
    void ChangeDirUp();
    // The server's identity of a directory (MLST's "unique" fact), empty when it tells none.
    std::string DirectoryId(std::string_view path);
    // Lists the current directory into DirectoryListing(). A listing with lines of which not one
    // could be read is an error, not an empty folder.
    void List();
    // Lists the folder at `path` (raw; a relative one from the login folder) into
    // DirectoryListing(): MLSD with the path where the server has it, else CWD there and LIST.
    // The current folder is then unspecified.
    void ListAt(std::string_view path);
    const TFtpListing& DirectoryListing() const { return listing_; }
    // The listing itself, moved out (the client holds none afterwards).
    TFtpListing TakeListing() { return std::move(listing_); }
    // The most entries a listing keeps; those after them are left out (the listing is then cut).
    // A walk gives each listing what is left of its budget, so that no folder of millions of
    // entries fills the memory.
    std::atomic<std::size_t> MaxListingEntries{SIZE_MAX};
    // Stores the local file under its own name in the current directory, replacing a namesake.
    void Put(const std::wstring& localPath);
    // Stores files one after another as Put() does: `first`, then each that `next` hands out until
    // it hands out none; `stored` hears of every file stored. Over SFTP a small file's last
    // requests go out with the next file's first, one round trip a file. A failure is an
    // EFtpFileError naming the file, thrown once the file begun beside it is stored too.
    void PutSeries(const std::wstring& first, const std::function<std::optional<std::wstring>()>& next,
                   const std::function<void(const std::wstring&)>& stored);
    // Fetches a file of the current directory (or a path) into `destination`.
    void Get(const std::wstring& remoteName, std::ostream& destination);
    void GetRaw(std::string_view remoteName, std::ostream& destination);
    void Delete(const std::wstring& path);
    void DeleteRaw(std::string_view path);

    // From any thread: breaks off what the client is doing and refuses further work; the
    // operation under way fails with an EFtpError.
    void Abort();
    bool Aborted() const { return aborted_; }
    // Takes work again after an Abort(), once the operation it broke off has ended.
    void Resume() { aborted_ = false; }

    static constexpr std::size_t kMaxListingBytes = 64u << 20;
    // Data moves in buffers of this size; each one that went through makes one progress report.
    static constexpr std::size_t kTransferBuffer = 64u << 10;
    // Transfers over TLS move data in buffers of this size: records go to the socket in large
    // batches, and many received records are taken at once.
    static constexpr std::size_t kTlsTransferBuffer = TTlsSocket::kSendBatch;
    // A transfer that moves less than this in a whole ReadTimeoutMs is broken off: a server that
    // trickles a byte now and then holds nobody for ever.
    static constexpr std::size_t kMinBytesPerTimeout = 1024;
    // Preliminary (1xx) replies accepted before the final one of a single command.
    static constexpr int kMaxPreliminaryReplies = 16;
    // How long a failed data connection waits for the server to say why.
    static constexpr int kRefusalWaitMs = 3000;

private:
    using TClock = std::chrono::steady_clock;

    TClock::time_point DeadlineIn(int timeoutMs) const;
    // One reply, complete by `deadline`.
    TFtpReply ReadReply(TClock::time_point deadline);
    // Waits through preliminary replies, and through late transfer ends when `skipTransferEnds`,
    // to the final reply; all by `deadline`.
    TFtpReply ReadFinalReply(TClock::time_point deadline, bool skipTransferEnds);
    // Takes replies that came unasked off the connection before a command is sent.
    void TakeUnaskedReplies();
    TFtpReply Command(const std::string& line);
    TFtpReply Expect(const std::string& line, const std::string& failure);
    void SendLine(const std::string& line);
    void FeedParser(const char* bytes, std::size_t length);
    void RequireConnected() const;
    [[noreturn]] void Fail(const std::string& text, const TFtpReply* reply = nullptr);
    // Closes both connections and throws `text` (an EFtpConnectionClosed when the server did it).
    [[noreturn]] void Drop(const std::string& text, bool closedByServer = false);
    void Login();
    void SecureControl(const std::string& host);
    void ProtectData();
    void SecureData();
    void ReadFeatures();

    void OpenDataConnection();
    void StartTransfer(const std::string& command, const std::string& failure, bool& finalReceived);
    // The data connection failed in the middle of a transfer: the server's refusal when it gives
    // one within kRefusalWaitMs, else `text`; the connection is dropped then.
    [[noreturn]] void DataFailed(const std::string& text);
    void FinishTransfer(bool finalReceived, const std::string& failure, bool sending);
    // Returns the bytes received; a TLS stream must end with close_notify.
    std::int64_t ReceiveData(const std::function<void(const char*, std::size_t)>& sink, std::size_t limit,
                     const std::function<void(std::int64_t)>& progress);
    // Runs a transfer's body between the begin and end progress events.
    void Transfer(TFtpWorkMode mode, std::int64_t total, const std::function<void()>& body);
    std::optional<std::int64_t> RemoteSize(const std::string& name);
    std::wstring DecodeName(std::string_view raw) const;
    std::string EncodeName(const std::wstring& name) const;
    void CloseData();
    // A raw path made absolute against the login folder (as it is when that is unknown).
    std::string FromHome(std::string_view path) const;
    void ListWith(const std::string& command);
    void ConnectSftp();
    void GetSftp(std::string_view remoteName, std::ostream& destination);
    void PutSeriesSftp(const std::wstring& first, const std::function<std::optional<std::wstring>()>& next,
                       const std::function<void(const std::wstring&)>& stored);
    // A raw path made absolute against the SFTP session's current folder.
    std::string SftpPath(std::string_view path) const;

    TTlsSocket control_;
    TTlsSocket data_;
    std::string tlsHost_;            // the name the certificates are checked against
    std::string controlFingerprint_;  // the control connection's certificate, once accepted
    std::string acceptedCertificate_;  // ... when it failed the system's check and the judge took it
    std::string acceptedKey_;          // the SFTP host key the judge took
    std::string home_;  // the login folder as PWD told it; empty when it did not
    mutable std::mutex socketLock_;  // guards replacing and aborting the two sockets
    std::atomic<bool> aborted_{false};
    TFtpReplyParser parser_;
    TFtpListing listing_;
    bool hasMlsd_ = false;
    bool hasSize_ = false;
    bool hasUnique_ = false;  // listings carry the entries' "unique" fact
    bool hasUtf8_ = false;           // the server announced UTF-8 names
    bool listedCp1251_ = false;      // listed names that are not UTF-8
    bool listedUtf8_ = false;        // ... and names that are UTF-8 beyond ASCII
    std::string transferFailure_;  // what the running transfer's failure is called
    bool transferFinal_ = false;   // its final reply came with the first one
    std::unique_ptr<TSftpSession> sftp_;  // the SFTP session, when UseSftp; guarded like the sockets
    std::string sftpFolder_;               // ... and the folder it is in (SFTP has no current folder)
};

// The folder in a PWD reply ("257 "/a ""b"" c" is the current directory"); nothing when the
// reply does not quote it.
std::optional<std::string> QuotedPwdPath(std::string_view reply);


// Refuses text that could end or split an FTP command line.
std::string FtpArgument(const std::wstring& text, const char* what);
std::string FtpArgument(std::string_view bytes, const char* what);
