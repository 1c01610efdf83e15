#pragma once
// FTP, in the clear or over TLS (explicit: AUTH TLS before the login, a server that refuses is not
// logged in to in the clear; implicit: TLS from the first byte; either way every data connection
// protected too). One control connection, passive data connections (EPSV, else PASV) to the
// control connection's peer, binary type, IPv4 and IPv6.
// The connection, replies and commands are in FtpSession.cpp, the transfers in FtpTransfer.cpp,
// storing files in FtpUpload.cpp.
#include "remote/ftp/FtpListing.h"
#include "remote/ftp/FtpReply.h"
#include "remote/Session.h"
#include "platform/Digest.h"
#include "platform/TlsSocket.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

// What a session has learned of its server: what it offers, and how it behaves where servers
// differ. Found out as the session goes; each session starts knowing nothing.
struct TFtpServerTraits {
    bool HasMlsd = false;
    bool HasSize = false;
    bool HasMdtm = false;
    bool SizeUntried = false;     // the server told no features: SIZE is tried once, with an upload's check
    bool HasUnique = false;       // listings carry the entries' "unique" fact
    bool HasUtf8 = false;         // the server announced UTF-8 names
    bool ListedCp1251 = false;    // listed names that are not UTF-8
    bool ListedUtf8 = false;      // ... and names that are UTF-8 beyond ASCII
    bool RenameRefused = false;   // the server renamed nothing: files are stored under their names
    // The server renames onto free names only: an old file is moved aside for the new one.
    bool RenamesOntoFreeNamesOnly = false;
    bool EpsvRefused = false;     // the server knows no EPSV: data connections are asked with PASV
    // The next data port is asked as soon as what came in has ended, while the server finishes the
    // transfer; a server that answered it before the transfer's end is not asked so again.
    bool PortAheadRefused = false;
    // Whether the server leaves a command that comes during a transfer until the transfer's end
    // (then a listing or a download asks for the next data port with its command); unknown until
    // a NOOP sent so has been answered.
    std::optional<bool> ReadsCommandsAfterTransfer;
    // Whether the server holds every command while a data port it offered waits for its
    // connection; unknown until a command went out with a port waiting (see SendLine()).
    std::optional<bool> HoldsCommandsForPort;
    // The server takes a half-closed data connection for the transfer's end: none is half-closed.
    bool HalfCloseEndsTransfer = false;
    // Whether the server ends a listing a round trip after its data, waiting for our end of the
    // data connection (vsftpd does): there a listing's data connection is half-closed at once,
    // which saves that round trip per listing. A server that answers with its data's end is never
    // sent a half-closed one for a listing, since one of them (Twisted) cuts the listing and still
    // says 226. Found out only where a round trip is long enough to tell the two apart, and to
    // be worth saving.
    std::optional<bool> ListingEndWaitsForUs;
};

class TFtpSession final : public ISession {
public:
    TFtpSession(const TSessionSettings& settings, const TSessionEvents& events, const std::atomic<bool>& aborted);
    ~TFtpSession() override;

    void Connect() override;
    bool Connected() const override;
    bool Alive() override;
    void Disconnect() override;
    void Abort() override;
    const std::string& AcceptedCertificate() const override { return acceptedCertificate_; }
    const std::string& AcceptedHostKey() const override { return noHostKey_; }
    std::optional<TFurtherSessionCost> FurtherSessionCost() const override { return std::nullopt; }

    std::string EncodeName(const std::wstring& name) const override;
    std::string FromHome(std::string_view path) const override;
    void ChangeDir(std::string_view path) override;
    void ChangeDirUp() override;
    std::string DirectoryId(std::string_view path) override;
    TRemoteListing List(std::size_t maxEntries) override;
    TRemoteListing ListAt(std::string_view path, std::size_t maxEntries) override;
    void Put(const std::wstring& localPath) override;
    void PutSeries(const std::wstring& first, const std::function<std::optional<std::wstring>()>& next,
                   const std::function<void(const std::wstring&)>& stored) override;
    std::int64_t Get(std::string_view path, std::ostream& destination, std::int64_t from, TRemoteVersion& version) override;
    std::optional<TRemoteDigest> Digest(std::string_view path) override;
    void Delete(std::string_view path) override;
    void MakeDir(std::string_view path) override;
    std::vector<std::string> TakeLeftBehind() override { return std::exchange(leftBehind_, {}); }

    // Data moves in buffers of this size; each one that went through makes one progress report.
    static constexpr std::size_t kTransferBuffer = 64u << 10;
    // Files up to this size go out right behind their STOR, without waiting for its first reply:
    // they fit into the connections' buffers whatever the server then says.
    static constexpr std::size_t kSentAhead = 64u << 10;
    // Transfers over TLS move data in buffers of this size: records go to the socket in large
    // batches, and many received records are taken at once.
    static constexpr std::size_t kTlsTransferBuffer = TTlsSocket::kSendBatch;
    // Preliminary (1xx) replies accepted before the final one of a single command.
    static constexpr int kMaxPreliminaryReplies = 16;
    // How long a failed data connection waits for the server to say why.
    static constexpr int kRefusalWaitMs = 3000;

    using TClock = std::chrono::steady_clock;
    // Whole milliseconds to `deadline`, none once it is past.
    static int MillisecondsLeft(TClock::time_point deadline);

private:

    TClock::time_point DeadlineIn(int timeoutMs) const;
    // One reply, complete by `deadline`.
    TFtpReply ReadReply(TClock::time_point deadline);
    // ... or none when it has not come by then (the session goes on).
    std::optional<TFtpReply> ReadReplyBy(TClock::time_point deadline);
    // Waits through preliminary replies, and through late transfer ends when `skipTransferEnds`,
    // to the final reply; all by `deadline`.
    TFtpReply ReadFinalReply(TClock::time_point deadline, bool skipTransferEnds);
    // Takes replies that came unasked off the connection before a command is sent.
    void TakeUnaskedReplies();
    TFtpReply Command(const std::string& line);
    TFtpReply Expect(const std::string& line, const std::string& failure);
    void SendLine(const std::string& line);
    // Writes the line without taking the replies that came meanwhile (they are awaited).
    void WriteLine(const std::string& line);
    // Sends the commands in one write and reads the final reply to each, in order: what goes out
    // together costs one round trip.
    std::vector<TFtpReply> Commands(const std::vector<std::string>& lines);
    // Sends `before` and then `command` in one write (nothing when `before` is empty).
    void SendLines(const std::vector<std::string>& before, const std::string& command);
    // The final replies to `count` commands sent before.
    std::vector<TFtpReply> ReadFinalReplies(std::size_t count);
    void FeedParser(const char* bytes, std::size_t length);
    void RequireConnected() const;
    [[noreturn]] void Fail(const std::string& text, const TFtpReply* reply = nullptr);
    // Closes both connections and throws `text` (an ERemoteConnectionClosed when the server did it).
    [[noreturn]] void Drop(const std::string& text, bool closedByServer = false);
    void Login();
    void SecureControl(const std::string& host);
    // The control connection's TLS handshake, the certificate judged.
    void StartControlTls(const std::string& host);
    void SecureData();
    void ReadFeatures(const TFtpReply& reply);
    void ReadHashFeature(const std::string& line);

    // The command that asks for a passive data connection: EPSV, or PASV where EPSV is refused.
    std::string PassiveCommand() const;
    // The port that the reply to PassiveCommand() names; a server that refused EPSV is asked
    // with PASV now, and from now on.
    std::uint16_t PassivePort(const TFtpReply& reply);
    // The data port asked for at the end of the transfer before, when it is still fresh; taken once.
    std::optional<std::uint16_t> TakePortAhead();
    // The data port of the next transfer: the one asked ahead, else asked now.
    std::uint16_t DataPort();
    // Connects the data connection to `port` of the control connection's peer; `halfClosed`: our
    // side says at once that it sends nothing (a server that waits for our end before it ends a
    // download or a listing does not wait then).
    void ConnectData(std::uint16_t port, bool halfClosed = false);
    // What a transfer asks beyond itself: the next data port when its data has ended, or sent with
    // its command (a receiving transfer on a server that reads no command until a transfer's end),
    // or a NOOP with its command that finds out which kind of server it is.
    enum class TAhead { Nothing, AtDataEnd, WithCommand, Probe };
    // What a listing or a download asks beyond itself on this session.
    TAhead ReceivingAhead() const;
    // The command that goes with a transfer's command for `ahead`; empty when none does.
    std::string SentWithCommand(TAhead ahead) const;
    // A transfer: `before` (whose replies come first, into `beforeReplies`) and `command` go out in
    // one write once the data port is known, the data connection is opened while they travel,
    // and the transfer's first reply is awaited (the data connection secured after it over TLS).
    // False when the server took the half-closed data connection for the transfer's end and
    // refused the transfer: it is to be done again (see RefusedForHalfClose()).
    [[nodiscard]] bool StartTransfer(std::uint16_t port, const std::vector<std::string>& before, const std::string& command,
                                     const std::string& failure, bool& finalReceived,
                                     std::vector<TFtpReply>* beforeReplies, TAhead ahead = TAhead::Nothing);
    // Whether `reply`, refusing a transfer whose data connection our side half-closed, says that the
    // server took the half-close for the end; the session then half-closes no more.
    bool RefusedForHalfClose(const TFtpReply& reply);
    // After a listing's data has ended: whether the server answers before our end of the data
    // connection has closed (see traits_.ListingEndWaitsForUs).
    void LearnHowListingsEnd();
    // Connects to a port asked ahead that no transfer took, and closes at once (see SendLine()).
    void LetGoOfPort(std::uint16_t port);
    // The data connection could not be opened after the command went out, `before` commands
    // ahead of it (their replies into `beforeReplies`): the server's refusal of the command where
    // it gives one at once, else the session is closed with `text`.
    [[noreturn]] void DataConnectFailed(const std::string& text, const std::string& failure, std::size_t before,
                                        std::vector<TFtpReply>* beforeReplies);
    // Sends `ask` and PassiveCommand() in one write: their replies, the passive command's last.
    std::vector<TFtpReply> AskWithPassive(const std::vector<std::string>& ask);
    // The data connection failed in the middle of a transfer: the server's refusal when it gives
    // one within kRefusalWaitMs, else `text`; the connection is dropped then.
    [[noreturn]] void DataFailed(const std::string& text);
    // Ends a transfer and reads what `ahead` asked. False when the server answered the data port
    // before it ended the transfer (what it stored or sent is then unknown), or failed a transfer
    // whose command the port went with (the transfer is to be done again).
    bool FinishTransfer(bool finalReceived, const std::string& failure, bool sending, TAhead ahead);
    // The transfer's final reply and the answer to the NOOP sent with its command, in whichever
    // order they come; the order tells whether the server reads commands during a transfer.
    TFtpReply ProbedTransferEnd();
    // Reads the answers to commands sent with a transfer's command that are still owed (a
    // transfer that failed or ended at once), before anything else is asked.
    void TakeOwedAnswers();
    // The transfer's final reply, and the answer to the port asked ahead when `askedAhead`;
    // nothing when the server answered the port and never ended the transfer.
    std::optional<TFtpReply> TransferEnd(bool askedAhead);
    // Keeps the port that a reply to the data port asked ahead names.
    void TakePortAheadFrom(const TFtpReply& reply);
    // The same for a reply awaited after a transfer's end; any other reply is left unread.
    void KeepPortAhead(TFtpReply reply);
    // Returns the bytes received; a TLS stream must end with close_notify.
    std::int64_t ReceiveData(const std::function<void(const char*, std::size_t)>& sink, std::size_t limit,
                             const std::function<void(std::int64_t)>& progress);
    // The size in a reply to SIZE; none when it tells none.
    static std::optional<std::int64_t> SizeIn(const TFtpReply& reply);
    // The time in a reply to MDTM ("20240131235959"); empty when it tells none.
    static std::string ModifiedIn(const TFtpReply& reply);
    std::wstring DecodeName(std::string_view raw) const;
    void CloseData();
    // Lists with `command` over a data connection to `port`, after `before`, whose first reply
    // `judgeBefore` judges (throwing its failure).
    TRemoteListing ListWith(std::uint16_t port, const std::vector<std::string>& before, const std::string& command,
                         std::size_t maxEntries, const std::function<void(const TFtpReply&)>& judgeBefore = nullptr);
    // A file of an upload on its way: sent to `Sent` (a temporary name beside `Name`, or `Name`
    // itself), then checked, then put in place.
    struct TSentFile;
    TSentFile Prepare(const std::wstring& localPath);
    struct TSettling;
    // Stores the file after `before` (commands whose replies come into `beforeReplies`), the data
    // port known; a small file goes out with the command, without waiting for the server's
    // first reply.
    void Store(TSentFile& file, std::uint16_t port, const std::vector<std::string>& before,
               std::vector<TFtpReply>& beforeReplies);
    // The two ways of it: a small file in the clear goes out with its command, the others after
    // the command's first reply. Both ask for the next data port before a small file's transfer
    // has ended; false when the server answered that before it ended the transfer.
    bool StoreSmall(TSentFile& file, std::uint16_t port, const std::vector<std::string>& before,
                    std::vector<TFtpReply>& beforeReplies);
    bool StoreStreamed(TSentFile& file, std::uint16_t port, const std::vector<std::string>& before,
                       std::vector<TFtpReply>& beforeReplies);
    // Sends the file again from its start (its digest too) to `port`, nothing before it.
    void StoreAgain(TSentFile& file, std::uint16_t port);
    // Whether the next data port is asked before this file's transfer has ended.
    bool AsksPortAhead(const TSentFile& file) const;
    // The command that asks what arrived: the digest where the server computes one, else the
    // size; empty when the server tells neither.
    std::string CheckCommand(TSentFile& file);
    // What was stored must be what was sent: judged from the reply to CheckCommand() (a digest
    // refused is asked as the size now). Throws the mismatch.
    void Judge(TSentFile& file, const std::optional<TFtpReply>& reply);
    void CheckAlone(TSentFile& file);
    // Puts a checked file in place: `renamed` holds the replies to its RNFR and RNTO, sent ahead,
    // or nothing when they are still to be sent. Then `stored` hears of it.
    void PutInPlace(TSentFile& file, std::vector<TFtpReply> renamed,
                    const std::function<void(const std::wstring&)>& stored);
    // The rename over the published file was refused (`renamed`, its replies; none when renames
    // are known to be refused): finds out why and puts the file in place another way, or throws
    // its failure with the published file as it was.
    void RenameRefused(TSentFile& file, const std::vector<TFtpReply>& renamed);
    // The old file moved aside, the new one renamed in, the old one removed; the old one renamed
    // back when the new one cannot take its name.
    void ReplaceByMovingAside(TSentFile& file, const TFtpReply& refusal);
    // The server renames nothing: the file goes under its name directly, from now on in this
    // session where `always`.
    void StoreDirectlyInstead(TSentFile& file, bool always);
    // Whether the server holds a file (not a folder) under `name`; false where it tells nothing.
    bool IsFile(const std::string& name);
    // Renames `from` to `to`; whether the server did.
    bool Rename(const std::string& from, const std::string& to, TFtpReply* refusal = nullptr);
    // The rename of a checked file, to go out with the next file's commands; none when it goes
    // under its name.
    std::vector<std::string> RenameCommands(const TSentFile& file) const;
    // The digest the server computes, in the form of the one sent first; none when it offers none.
    std::optional<TDigestKind> ServerDigest();
    // The digest in a reply to a digest command (lower-case hex); none when it tells none.
    static std::optional<std::string> DigestIn(const TFtpReply& reply, TDigestKind kind);
    // Deletes `name` if the connection still serves (whatever the server answers); false when it
    // does not (the name is then left behind). Never throws.
    bool RemoveQuietly(const std::string& name);
    // The file's temporary file is gone: OnTemporaryFile hears it.
    void TemporaryGone(TSentFile& file);
    // OnChecked hears how the file was checked, once.
    void TellCheck(TSentFile& file);

    const TSessionSettings settings_;
    const TSessionEvents& events_;
    const std::atomic<bool>& aborted_;
    TTlsSocket control_;
    TTlsSocket data_;
    std::string tlsHost_;              // the name the certificates are checked against
    std::string controlFingerprint_;   // the control connection's certificate, once accepted
    std::string acceptedCertificate_;  // ... when it failed the system's check and the judge took it
    const std::string noHostKey_;
    std::string home_;  // the login folder as PWD told it; empty when it did not
    std::optional<TNetAddress> controlPeer_;  // where data connections go: the control connection's peer
    mutable std::mutex socketLock_;  // guards replacing and aborting the two sockets
    TFtpReplyParser parser_;
    TFtpServerTraits traits_;
    bool renamesTold_ = false;    // the user heard that files went under their names directly
    // ... that port, while that command's answer is awaited, and when it went out.
    std::optional<std::uint16_t> heldPort_;
    TClock::time_point heldPortAt_;
    // How long an answer may take before the server is found to hold it for the port (at most a
    // third of the read time-out).
    static constexpr std::chrono::milliseconds kHoldProbe{1000};
    TClock::time_point HoldProbeEnd() const;
    // How a listing's end is found out (see TFtpServerTraits::ListingEndWaitsForUs).
    static constexpr std::chrono::milliseconds kListingEndLearnedFrom{5};
    static constexpr std::chrono::milliseconds kListingEndWaitAtMost{500};
    TClock::duration transferAnsweredIn_{};  // from the transfer's command to its first answer
    bool halfClosed_ = false;   // the running transfer's data connection is
    bool dataArrived_ = false;  // ... and data came over it
    std::size_t owedAnswers_ = 0;  // answers to commands sent with a transfer's command, still to read
    std::optional<std::uint16_t> portAhead_;
    TClock::time_point portAheadAt_;
    // How long a port asked ahead is used: a server may give up listening on it.
    static constexpr std::chrono::seconds kPortAheadLife{5};
    // The digest commands the server offers, best first ("HASH" with an algorithm, "XSHA256", ...);
    // one it refuses is taken off.
    struct TDigestCommand {
        TDigestKind Kind;
        std::string Verb;
    };
    std::vector<TDigestCommand> digests_;
    std::string hashAlgorithm_;  // the algorithm HASH computes now
    std::string folder_;         // the current folder, absolute; empty when unknown
    std::vector<std::string> leftBehind_;
    std::minstd_rand random_{std::random_device{}()};
    std::string transferFailure_;  // what the running transfer's failure is called
    bool transferFinal_ = false;   // its final reply came with the first one
};

// The folder in a PWD reply ("257 "/a ""b"" c" is the current directory"); nothing when the
// reply does not quote it.
std::optional<std::string> QuotedPwdPath(std::string_view reply);
