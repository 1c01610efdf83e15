#pragma once
// A session with a server, whatever the protocol: FTP and FTP over TLS (TFtpSession) and SFTP
// (TSftpSession) do the same things their own way, and MakeSession() picks one, once, from the
// settings' protocol. Nothing outside that choice asks which protocol it is.
//
// Paths and names are the server's bytes; EncodeName() writes the program's text in the server's
// encoding. A relative path is taken from the folder the login started in (ListAt, FromHome) or
// from the current folder (the rest). Every failure is an ERemoteError with a Russian text; afterwards
// Connected() tells truthfully whether the session can go on.
#include "remote/RemoteEntry.h"
#include "remote/SessionTypes.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

class TReadOnlyFile;

// What the owner of a session hears and is asked while it works; every member may be unset.
struct TSessionEvents {
    // Asked, on the connecting thread, about a server certificate that fails the system's check:
    // true accepts it. Unset, such a certificate is refused.
    TCertificateJudge OnCertificateProblem;
    // Asked about the server's host key on every SFTP connection; unset, none is accepted.
    THostKeyJudge OnHostKey;
    // Progress of transfers: begin with the total (0 when unknown), bytes so far after each
    // buffer that went through, end (also after a failed transfer).
    std::function<void(TWorkMode, std::int64_t total)> OnWorkBegin;
    std::function<void(TWorkMode, std::int64_t done)> OnWork;
    std::function<void(TWorkMode)> OnWorkEnd;
    // For uploads: the local file at `path` if the caller has opened it already, none to open it
    // here. Asked on any thread.
    std::function<std::unique_ptr<TReadOnlyFile>(const std::wstring& path)> TakeOpenedFile;
    // Something the user should know about the server that fails nothing, once per session.
    std::function<void(const std::wstring& text)> OnNotice;
    // A stored file was found whole, and how (on the storing thread).
    std::function<void(TStoredCheck)> OnChecked;
    // A temporary file of an upload (an absolute path): about to be made on the server (true),
    // and gone again (false: put in place or removed). One the connection left on the server stays
    // told as there until a later session removes it (see TRemoteClient). On the storing thread.
    std::function<void(const std::string& path, bool onServer)> OnTemporaryFile;
};

// Files on their way and old files moved aside: a name that begins with a dot (listings and
// directory indexes usually hide it) and keeps none of the published file's extensions (no web
// server types or runs a half-sent page by them): ".tervanix-8e958b3a.part".
inline constexpr char kTemporaryPrefix[] = ".tervanix-";
inline constexpr char kTemporarySuffix[] = ".part";
// What an old file moved aside for the new one ends with: it is the published content until the
// new file is in place, never removed as a temporary file.
inline constexpr char kAsideSuffix[] = ".old";
// A name in the folder of `path` (a bare name or a path with '/') that no file of the site has.
std::string TemporaryNameBeside(const std::string& path, std::minstd_rand& random);
// The same with `kAsideSuffix`, for the old file while the new one takes its name.
std::string AsideNameBeside(const std::string& path, std::minstd_rand& random);
// A fresh name in the folder of `path` that ends with its whole name (".tervanix-8e958b3a-page.php"):
// a server that refuses a name for its form refuses this one too.
std::string ShapedNameBeside(const std::string& path, std::minstd_rand& random);
// Whether the last part of `path` is a temporary name of ours (never an aside one).
bool IsTemporaryName(std::string_view path);
// The failure of a file that could not take the published one's place, which is left as it was.
std::string ReplaceFailure(std::string_view name);
// Throws `error` (of its own kind) with the word that the old file of `name` is at `aside` now.
[[noreturn]] void ThrowNamingAside(const ERemoteError& error, std::string_view name, std::string_view aside);

// The notice of a server that renames nothing, after its name ("Сервер "Сайт" не разрешает ...").
inline constexpr wchar_t kRenamesRefused[] =
    L"не разрешает переименовывать файлы: они записываются сразу под своими именами, и пока файл "
    L"загружается, сайт может отдавать его неполным";

// What one more session to the same server costs, for those that pace their openings by it.
struct TFurtherSessionCost {
    std::chrono::milliseconds Open{0};         // connection, key exchange and login
    std::chrono::microseconds SmallFile{0};    // one small file of a series on an open session
};

class ISession {
public:
    virtual ~ISession() = default;

    // Connects, settles the trust question and logs in; once.
    virtual void Connect() = 0;
    // From any thread.
    virtual bool Connected() const = 0;
    // Whether a session kept open still serves: one round trip. A session that the server closed
    // meanwhile is closed here too; never throws.
    virtual bool Alive() = 0;
    // Says goodbye when it can and closes; never throws.
    virtual void Disconnect() = 0;
    // From any thread: breaks off what the session is doing; the owner's abort flag refuses
    // further work.
    virtual void Abort() = 0;

    // What the judges accepted for this session: a certificate that failed the system's check
    // ("AB:CD:..."), a host key ("SHA256:..."); empty where none was asked.
    virtual const std::string& AcceptedCertificate() const = 0;
    virtual const std::string& AcceptedHostKey() const = 0;
    // None where a further session costs nothing worth pacing.
    virtual std::optional<TFurtherSessionCost> FurtherSessionCost() const = 0;

    virtual std::string EncodeName(const std::wstring& name) const = 0;
    // A path made absolute against the login folder (as it is when that is unknown).
    virtual std::string FromHome(std::string_view path) const = 0;
    virtual void ChangeDir(std::string_view path) = 0;
    virtual void ChangeDirUp() = 0;
    // The server's identity of a folder, empty when it tells none.
    virtual std::string DirectoryId(std::string_view path) = 0;
    // Lists the current folder, or the one at `path`, keeping at most `maxEntries` entries (the
    // listing is cut then). A listing with lines of which not one could be read is an error.
    virtual TRemoteListing List(std::size_t maxEntries) = 0;
    virtual TRemoteListing ListAt(std::string_view path, std::size_t maxEntries) = 0;
    // Stores the local file under its own name in the current folder, replacing a namesake.
    virtual void Put(const std::wstring& localPath) = 0;
    // Stores `first`, then each file that `next` hands out until it hands out none; `stored`
    // hears of every file stored. A failure is an ERemoteFileError naming the file.
    virtual void PutSeries(const std::wstring& first, const std::function<std::optional<std::wstring>()>& next,
                           const std::function<void(const std::wstring&)>& stored) = 0;
    // Writes the file at `path` into `destination` from byte `from` on, where the destination holds
    // the bytes before it (a download broken off) and `version` tells what that try saw of the
    // file; or whole where the file is not surely the same version now or the server cannot go on
    // from there (the destination is then put back to its start first). `version` is set to what
    // this try saw. Returns the file's size as written.
    virtual std::int64_t Get(std::string_view path, std::ostream& destination, std::int64_t from, TRemoteVersion& version) = 0;
    // The digest the server computes of the file at `path`; none where it computes none.
    virtual std::optional<TRemoteDigest> Digest(std::string_view path) = 0;
    virtual void Delete(std::string_view path) = 0;
    // Makes the folder at `path` (its parent exists).
    virtual void MakeDir(std::string_view path) = 0;
    // The temporary files this session stored and could not remove, since its connection went
    // (absolute paths); taken once.
    virtual std::vector<std::string> TakeLeftBehind() = 0;

    // The most bytes a listing may take.
    static constexpr std::size_t kMaxListingBytes = 64u << 20;
};

// The session that `settings` ask for. It hears `events` and stops at `aborted`, both owned by the
// caller and outliving it.
std::unique_ptr<ISession> MakeSession(const TSessionSettings& settings, const TSessionEvents& events,
                                      const std::atomic<bool>& aborted);

// `path` as it stands when it is absolute, else below `folder`.
std::string PathBelow(std::string_view folder, std::string_view path);

// Refuses text that could end or split a command line.
std::string PathArgument(const std::wstring& text, const char* what);
std::string PathArgument(std::string_view bytes, const char* what);

// A local file to store, opened (by `opened` when it has it), with its size; one that cannot be
// read is an ERemoteError.
std::unique_ptr<TReadOnlyFile> OpenLocal(const std::wstring& path, std::int64_t& size,
                                         const std::function<std::unique_ptr<TReadOnlyFile>(const std::wstring&)>& opened);

// Runs a transfer's body between `events`' begin and end.
void Transfer(const TSessionEvents& events, TWorkMode mode, std::int64_t total, const std::function<void()>& body);
