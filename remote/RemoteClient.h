#pragma once
// The client the windows and the upload hold: the settings of a server and what it hears, with
// the operations they use. Each Connect() makes a fresh session of the settings' protocol (see
// remote/Session.h); every failure is an ERemoteError with a readable text (the server's reply where
// it gave one), and afterwards Connected() tells truthfully whether the session is still usable.
#include "remote/ftp/FtpListing.h"
#include "remote/Session.h"
#include "remote/SessionTypes.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>


class TRemoteClient : public TSessionSettings, public TSessionEvents {
public:
    TRemoteClient() = default;
    ~TRemoteClient();
    TRemoteClient(const TRemoteClient&) = delete;
    TRemoteClient& operator=(const TRemoteClient&) = delete;

    // The settings as one value, and all of them set at once.
    const TSessionSettings& Settings() const { return *this; }
    void Configure(const TSessionSettings& settings) { static_cast<TSessionSettings&>(*this) = settings; }

    // Connects and logs in with the settings as they are now; an earlier session is closed first.
    void Connect();
    bool Connected() const;
    // Whether a session kept open still serves: one round trip. A session that the server closed
    // meanwhile is closed here too; never throws.
    bool Alive();
    // Says goodbye when it can and closes; never throws.
    void Disconnect();
    // What the judges accepted for the session open now: a certificate that failed the system's
    // check ("AB:CD:..."), a host key ("SHA256:..."); empty where none was asked.
    std::string AcceptedCertificate() const;
    std::string AcceptedHostKey() const;
    // What one more session to this server costs; none where that is not worth pacing.
    std::optional<TFurtherSessionCost> FurtherSessionCost() const;

    // Paths and names from the program's text travel in the server's encoding. The ...Raw forms
    // send the bytes as given: a listed entry's RawName addresses that very entry whatever its
    // encoding.
    void ChangeDir(const std::wstring& path);
    void ChangeDirRaw(std::string_view path);
    // As ChangeDir, but a relative `path` is taken from the folder the login started in, whatever
    // folder the client is in now.
    void ChangeDirFromHome(const std::wstring& path);
    void ChangeDirUp();
    // The server's identity of a directory (MLST's "unique" fact), empty when it tells none.
    std::string DirectoryId(std::string_view path);
    // Lists the current directory into DirectoryListing().
    void List();
    // Lists the folder at `path` (raw; a relative one from the login folder) into
    // DirectoryListing(). The current folder is then unspecified.
    void ListAt(std::string_view path);
    const TRemoteListing& DirectoryListing() const { return listing_; }
    // The listing itself, moved out (the client holds none afterwards).
    TRemoteListing TakeListing() { return std::move(listing_); }
    // The most entries a listing keeps; those after them are left out (the listing is then cut).
    // A walk gives each listing what is left of its budget, so that no folder of millions of
    // entries fills the memory.
    std::atomic<std::size_t> MaxListingEntries{SIZE_MAX};
    // Stores the local file under its own name in the current directory, replacing a namesake.
    void Put(const std::wstring& localPath);
    // Stores files one after another as Put() does: `first`, then each that `next` hands out until
    // it hands out none; `stored` hears of every file stored. A failure is an ERemoteFileError naming
    // the file, thrown once the files begun beside it are over.
    void PutSeries(const std::wstring& first, const std::function<std::optional<std::wstring>()>& next,
                   const std::function<void(const std::wstring&)>& stored);
    // Fetches a file of the current directory (or a path) into `destination`; from byte `from` on
    // where the destination holds the bytes before it and `version` is what that try saw (see
    // ISession::Get; without it the file comes whole). Returns the file's size.
    std::int64_t Get(const std::wstring& remoteName, std::ostream& destination);
    std::int64_t GetRaw(std::string_view remoteName, std::ostream& destination, std::int64_t from = 0,
                        TRemoteVersion* version = nullptr);
    // The same into a file that can be read back: one that went on from the bytes of a try before
    // is checked whole against the digest the server computes (where it computes one), and
    // fetched anew from its start when they differ; a second difference is an error.
    std::int64_t GetRawChecked(std::string_view remoteName, std::iostream& file, std::int64_t from,
                               TRemoteVersion& version);
    void Delete(const std::wstring& path);
    void DeleteRaw(std::string_view path);
    // Makes the folder at `path` (a relative one from the login folder); its parent exists.
    void MakeDirFromHome(const std::wstring& path);

    // From any thread: breaks off what the client is doing and refuses further work; the
    // operation under way fails with an ERemoteError.
    void Abort();
    bool Aborted() const { return aborted_; }
    // Takes work again after an Abort(), once the operation it broke off has ended.
    void Resume() { aborted_ = false; }

    // Temporary files that a lost connection could not remove are removed by the next one that
    // opens (Connect() does it). Whether some are still there, and removing them now.
    bool HasLeftBehind();
    void RemoveLeftBehind();
    // Temporary files of this server that earlier runs of the program left (what OnTemporaryFile
    // heard as on the server and never as gone): asked at every Connect(), and removed with the
    // session's own; OnNotice then tells how many went.
    std::function<std::vector<std::string>()> RememberedLeftBehind;
    // Makes the session Connect() opens; unset, the settings' protocol decides (MakeSession). Tests
    // put a session of their own in place.
    using TSessionMaker = std::function<std::unique_ptr<ISession>(const TSessionSettings&, const TSessionEvents&,
                                                                  const std::atomic<bool>& aborted)>;
    TSessionMaker MakeSessionWith;

private:
    // The session, connected; else an ERemoteError.
    ISession& Session() const;
    // Takes over what the session could not remove.
    void GatherLeftBehind();
    // Removes what RememberedLeftBehind tells, and says so.
    void RemoveRemembered();
    // Removes `paths` (the rest is left behind when the connection goes); how many were there.
    std::size_t Remove(const std::vector<std::string>& paths);

    mutable std::mutex sessionLock_;  // guards replacing the session against Abort() and Connected()
    std::unique_ptr<ISession> session_;
    std::atomic<bool> aborted_{false};
    TRemoteListing listing_;
    std::vector<std::string> leftBehind_;  // the connecting thread's
};
