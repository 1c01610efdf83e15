/*
 * Runs one server connection through an ISession it owns, from opening it to listing, transfers
 * and deletion. Names given as wide strings are encoded by the session first, while the raw
 * variants take the server's own bytes. Operations reach the session through Session(), which
 * throws when there is no live connection. Temporary files left on the server are collected in
 * leftBehind_, which outlives each session, and are deleted after the next successful Connect().
 * The session pointer is replaced only under sessionLock_, so Abort() can reach a session while
 * another thread is busy with it.
 */
#include "remote/RemoteClient.h"

#include "platform/Digest.h"

#include <algorithm>
#include <istream>
#include <vector>

#include <utility>

// The session closes its connections without a goodbye.
TRemoteClient::~TRemoteClient() = default;

// The reference is used after the lock is released, so it holds only until the next Connect() or
// Disconnect() destroys the session.
ISession& TRemoteClient::Session() const
{
    if (!Connected())
        throw ERemoteError("Нет подключения к серверу");
    return *session_;
}

bool TRemoteClient::Connected() const
{
    std::lock_guard lock(sessionLock_);
    return session_ && session_->Connected();
}

void TRemoteClient::Abort()
{
    // Raised before the lock is taken, so a Connect() that has no session in place yet still finds
    // the flag.
    aborted_ = true;
    std::lock_guard lock(sessionLock_);
    if (session_)
        session_->Abort();
}

void TRemoteClient::Connect()
{
    // Must come first: it takes the old session's leftover paths into leftBehind_ before that
    // session is replaced.
    Disconnect();
    if (aborted_)
        throw ERemoteError("Операция прервана");
    if (Host.empty())
        throw ERemoteError("Не указан адрес сервера");
    PathArgument(Host, "Адрес сервера");
    PathArgument(Username, "Имя пользователя");
    PathArgument(Password, "Пароль");
    std::unique_ptr<ISession> made = MakeSessionWith ? MakeSessionWith(Settings(), *this, aborted_)
                                                     : MakeSession(Settings(), *this, aborted_);
    ISession& opening = *made;
    // In place before it opens, so that an Abort() reaches it; opened outside the lock (it may
    // ask the user about a certificate or a key).
    {
        std::lock_guard lock(sessionLock_);
        session_ = std::move(made);
    }
    try {
        opening.Connect();
    } catch (...) {
        // A session that failed to open is dropped, so Connected() is false and a later Connect()
        // starts afresh.
        std::lock_guard lock(sessionLock_);
        session_.reset();
        throw;
    }
    RemoveLeftBehind();
    RemoveRemembered();
}

void TRemoteClient::GatherLeftBehind()
{
    if (!session_)
        return;
    for (std::string& path : session_->TakeLeftBehind()) {
        if (OnTemporaryFile)
            OnTemporaryFile(path, true);  // still there, whatever the session heard before
        // Moved only after the callback has read the path.
        leftBehind_.push_back(std::move(path));
    }
}

bool TRemoteClient::HasLeftBehind()
{
    GatherLeftBehind();
    return !leftBehind_.empty();
}

void TRemoteClient::RemoveLeftBehind()
{
    GatherLeftBehind();
    // The list is emptied before the deletions start, because Remove() appends to leftBehind_
    // whatever it could not reach.
    Remove(std::exchange(leftBehind_, {}));
}

// Returns how many deletions succeeded. A refused deletion on a live connection is not retried,
// and its path is reported as gone. If the connection drops, the current path and those after it
// go back to leftBehind_ unreported: with three paths and a drop at the second, the result is 1
// and two paths wait.
std::size_t TRemoteClient::Remove(const std::vector<std::string>& paths)
{
    std::size_t removed = 0;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        try {
            Session().Delete(paths[i]);
            ++removed;
        } catch (const ERemoteError&) {
            // Gone already, or the connection went too: then the rest waits for the next one.
            if (!Connected()) {
                leftBehind_.insert(leftBehind_.end(), paths.begin() + static_cast<std::ptrdiff_t>(i), paths.end());
                break;
            }
        }
        if (OnTemporaryFile)
            OnTemporaryFile(paths[i], false);
    }
    return removed;
}

void TRemoteClient::RemoveRemembered()
{
    if (!RememberedLeftBehind)
        return;
    std::vector<std::string> remembered = RememberedLeftBehind();
    // Paths already waiting in leftBehind_ are skipped, otherwise another dropped connection would
    // queue them twice.
    std::erase_if(remembered, [&](const std::string& path) {
        return std::find(leftBehind_.begin(), leftBehind_.end(), path) != leftBehind_.end();
    });
    // Those put in place before the program ended are gone already: only what went is told.
    if (const std::size_t removed = Remove(remembered); removed > 0 && OnNotice)
        OnNotice(L"С сервера удалены временные файлы, оставшиеся от прерванной загрузки: " + std::to_wstring(removed));
}

void TRemoteClient::Disconnect()
{
    if (session_) {
        // Gathered while the session still exists, since the paths are lost with it.
        GatherLeftBehind();
        session_->Disconnect();
    }
    std::lock_guard lock(sessionLock_);
    session_.reset();
}

// The Connected() test comes first and keeps a null session_ from being dereferenced.
bool TRemoteClient::Alive() { return Connected() && session_->Alive(); }

std::string TRemoteClient::AcceptedCertificate() const
{
    // Held through the call so the session cannot be destroyed meanwhile. With no session the
    // answer is an empty string.
    std::lock_guard lock(sessionLock_);
    return session_ ? session_->AcceptedCertificate() : std::string();
}

std::string TRemoteClient::AcceptedHostKey() const
{
    std::lock_guard lock(sessionLock_);
    return session_ ? session_->AcceptedHostKey() : std::string();
}

std::optional<TFurtherSessionCost> TRemoteClient::FurtherSessionCost() const
{
    std::lock_guard lock(sessionLock_);
    return session_ ? session_->FurtherSessionCost() : std::nullopt;
}

void TRemoteClient::ChangeDir(const std::wstring& path) { ChangeDirRaw(Session().EncodeName(path)); }

void TRemoteClient::ChangeDirRaw(std::string_view path) { Session().ChangeDir(path); }

void TRemoteClient::ChangeDirFromHome(const std::wstring& path)
{
    ISession& session = Session();
    // The name is encoded first, since FromHome() works on the server's form of the path.
    session.ChangeDir(session.FromHome(session.EncodeName(path)));
}

void TRemoteClient::ChangeDirUp() { Session().ChangeDirUp(); }

std::string TRemoteClient::DirectoryId(std::string_view path) { return Session().DirectoryId(path); }

void TRemoteClient::List()
{
    // Emptied first, so a listing that throws leaves no entries of the previous folder behind.
    listing_.clear();
    listing_ = Session().List(MaxListingEntries);
}

void TRemoteClient::ListAt(std::string_view path)
{
    listing_.clear();
    listing_ = Session().ListAt(path, MaxListingEntries);
}

void TRemoteClient::Put(const std::wstring& localPath) { Session().Put(localPath); }

void TRemoteClient::PutSeries(const std::wstring& first, const std::function<std::optional<std::wstring>()>& next,
                           const std::function<void(const std::wstring&)>& stored)
{
    Session().PutSeries(first, next, stored);
}

std::int64_t TRemoteClient::Get(const std::wstring& remoteName, std::ostream& destination)
{
    return GetRaw(Session().EncodeName(remoteName), destination);
}

std::int64_t TRemoteClient::GetRaw(std::string_view remoteName, std::ostream& destination, std::int64_t from,
                                TRemoteVersion* version)
{
    // Stands in when the caller does not want the version, because the session's Get() is always
    // handed an object to fill.
    TRemoteVersion unknown;
    return Session().Get(remoteName, destination, from, version != nullptr ? *version : unknown);
}

namespace {

// Whether the first `size` bytes of `file` have the digest the server told.
bool HasDigest(std::iostream& file, std::int64_t size, const TRemoteDigest& told)
{
    // A stream left in a failed state would refuse the seek below.
    file.clear();
    TDigest digest(told.Kind);
    std::vector<char> buffer(1 << 16);
    bool read = static_cast<bool>(file.seekg(0));
    // Reads in pieces of at most 65536 bytes: a size of 150000 gives 65536, 65536 and 18928. A
    // file shorter than `size` fails the read and ends in the exception, not in a mismatch.
    for (std::int64_t left = size; read && left > 0;) {
        const auto chunk = static_cast<std::streamsize>(std::min<std::int64_t>(left, static_cast<std::int64_t>(buffer.size())));
        read = static_cast<bool>(file.read(buffer.data(), chunk));
        digest.Update(buffer.data(), static_cast<std::size_t>(chunk));
        left -= chunk;
    }
    if (!read)
        throw ERemoteError("Не удалось прочитать полученный файл, чтобы сверить его с файлом на сервере");
    return digest.HexDigest() == told.Hex;
}

} // namespace

// Only a resumed download (`from` above 0) is checked. The size returned by GetRaw() is taken as
// counting from byte 0, since that many bytes are digested from the start of the file.
std::int64_t TRemoteClient::GetRawChecked(std::string_view remoteName, std::iostream& file, std::int64_t from,
                                       TRemoteVersion& version)
{
    std::int64_t size = GetRaw(remoteName, file, from, &version);
    if (from == 0)
        return size;
    // Gone on from a try before: the same size and time do not prove the same bytes.
    std::optional<TRemoteDigest> told = Session().Digest(remoteName);
    // A server that tells no digest leaves nothing to compare with, so the file is accepted as it
    // is.
    if (!told || HasDigest(file, size, *told))
        return size;
    // Made of two versions of the file: fetched anew, whole.
    file.clear();
    if (!file.seekp(0))
        throw ERemoteError("Не удалось записать полученные данные в локальный файл");
    // Cleared so that the full fetch starts with nothing known from the mixed attempt.
    version = TRemoteVersion();
    size = GetRaw(remoteName, file, 0, &version);
    // Asked again, as the file on the server may have changed since the first digest. A second
    // mismatch is an error, with no third attempt.
    told = Session().Digest(remoteName);
    if (!told || HasDigest(file, size, *told))
        return size;
    throw ERemoteError("Файл " + QuotedName(remoteName) + " на сервере не совпадает с полученным (" + DigestName(told->Kind) + ")");
}

void TRemoteClient::Delete(const std::wstring& path) { DeleteRaw(Session().EncodeName(path)); }

void TRemoteClient::DeleteRaw(std::string_view path) { Session().Delete(path); }

void TRemoteClient::MakeDirFromHome(const std::wstring& path)
{
    ISession& session = Session();
    session.MakeDir(session.FromHome(session.EncodeName(path)));
}
