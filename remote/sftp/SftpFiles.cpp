// The file operations of an SFTP session: folders, listings, one file up or down, removal.
#include "remote/sftp/SftpState.h"
#include "platform/Text.h"

#include <ostream>

using namespace sftp;

namespace {

// The largest SFTP packet the library takes (libssh2's LIBSSH2_SFTP_PACKET_MAXLEN).
constexpr std::size_t kMaxSftpPacket = 256 * 1024;

} // namespace

std::string TSftpSession::EncodeName(const std::wstring& name) const { return WideToUtf8(name); }

std::string TSftpSession::FromHome(std::string_view path) const { return PathBelow(home_, path); }

std::string TSftpSession::PathOf(std::string_view path) const { return PathBelow(folder_, path); }

void TSftpSession::ChangeDir(std::string_view path)
{
    const std::string folder = PathOf(path);
    if (!IsDirectory(folder))
        throw ERemoteError("Не удалось перейти в каталог " + QuotedName(path) + ": такой папки нет");
    folder_ = folder;
}

void TSftpSession::ChangeDirUp()
{
    const std::size_t slash = folder_.find_last_of('/');
    folder_ = slash == 0 || slash == std::string::npos ? "/" : folder_.substr(0, slash);
}

TRemoteListing TSftpSession::List(std::size_t maxEntries) { return ListFolder(folder_, maxEntries); }

TRemoteListing TSftpSession::ListAt(std::string_view path, std::size_t maxEntries)
{
    return ListFolder(FromHome(path), maxEntries);
}

void TSftpSession::Put(const std::wstring& localPath)
{
    const std::string path = PathOf(PathArgument(EncodeName(ExtractFileName(localPath)), "Имя файла"));
    std::int64_t size = 0;
    const std::unique_ptr<TReadOnlyFile> file = OpenLocal(localPath, size, events_.TakeOpenedFile);
    // Stored beside the published file and renamed over it once whole.
    const std::string sent = ReplacesWhole() ? TemporaryNameBeside(path, random_) : path;
    const auto told = [&](bool onServer) {
        if (sent != path && events_.OnTemporaryFile)
            events_.OnTemporaryFile(sent, onServer);
    };
    told(true);
    try {
        Transfer(events_, TWorkMode::Write, size, [&] {
            Upload(*file, sent, [this](std::int64_t done) {
                if (events_.OnWork)
                    events_.OnWork(TWorkMode::Write, done);
            });
        });
        if (sent != path) {
            if (std::optional<ERemoteError> problem = PutInPlace(sent, path, size, localPath))
                throw *problem;
        } else if (events_.OnChecked) {
            events_.OnChecked(TStoredCheck::None);
        }
    } catch (...) {
        if (sent != path && RemoveQuietly(sent))
            told(false);
        throw;
    }
    told(false);
}

std::optional<ERemoteError> TSftpSession::PutInPlace(const std::string& sent, const std::string& target, std::int64_t size,
                                                  const std::wstring& local)
{
    const std::string failure = StoreFailure(target);
    LIBSSH2_SFTP_ATTRIBUTES attributes{};
    if (Stat(sent, attributes) != 0)
        return FileError(failure);
    const bool sized = (attributes.flags & LIBSSH2_SFTP_ATTR_SIZE) != 0;
    if (sized && static_cast<std::int64_t>(attributes.filesize) != size)
        return ERemoteError(failure + ": файл на сервере не совпадает с отправленным (на сервере " +
                         std::to_string(attributes.filesize) + " байт, отправлено " + std::to_string(size) + ")");
    if (RenameOver(sent, target) == 0) {
        if (events_.OnChecked)
            events_.OnChecked(sized ? TStoredCheck::Size : TStoredCheck::None);
        return std::nullopt;
    }
    // Version 3 of the protocol, which OpenSSH and most servers speak, renames onto free names
    // only; a server may also refuse the name itself, or rename nothing. The published file is
    // touched only once the first is sure.
    const ERemoteError refusal = FileError(ReplaceFailure(target));
    std::string moved = sent;
    if (!renamesOntoFreeNamesOnly_) {
        const std::string free = TemporaryNameBeside(target, random_);
        if (Rename(moved, free) != 0) {
            FileError(failure);  // a session that failed is thrown here
            return StoreDirectly(moved, target, local);
        }
        moved = free;
    }
    const std::string shaped = ShapedNameBeside(target, random_);
    if (Rename(moved, shaped) != 0) {
        FileError(failure);
        RemoveQuietly(moved);
        return refusal;  // the name's form is refused: so would be moving the old file back
    }
    moved = shaped;
    if (std::optional<ERemoteError> problem = ReplaceByMovingAside(moved, target, refusal)) {
        RemoveQuietly(moved);
        return problem;
    }
    if (events_.OnChecked)
        events_.OnChecked(sized ? TStoredCheck::Size : TStoredCheck::None);
    return std::nullopt;
}

std::optional<ERemoteError> TSftpSession::ReplaceByMovingAside(const std::string& moved, const std::string& target,
                                                           const ERemoteError& refusal)
{
    // Only a file is moved aside: a folder of that name stays where it is.
    LIBSSH2_SFTP_ATTRIBUTES attributes{};
    bool file = false;
    if (Stat(target, attributes) == 0)
        file = (attributes.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) != 0 && LIBSSH2_SFTP_S_ISREG(attributes.permissions);
    else
        FileError(StoreFailure(target));  // a session that failed is thrown here
    if (!file) {
        return ERemoteError(StoreFailure(target) + ": " + refusal.ServerReply(), 0, refusal.ServerReply());
    }
    const std::string aside = AsideNameBeside(target, random_);
    if (Rename(target, aside) != 0) {
        FileError(StoreFailure(target));
        return refusal;  // no file has the name, or it cannot be moved
    }
    std::optional<ERemoteError> refusedIn;
    try {
        if (Rename(moved, target) != 0)
            refusedIn = FileError(ReplaceFailure(target));
    } catch (const ERemoteError& error) {
        ThrowNamingAside(error, target, aside);
    }
    if (refusedIn) {
        if (Rename(aside, target) != 0) {
            FileError(StoreFailure(target));
            return ERemoteError(StoreFailure(target) + ": новый файл не удалось поставить на место (" + refusedIn->ServerReply() +
                                 "), прежний файл остался на сервере под именем " + QuotedName(aside),
                             0, refusedIn->ServerReply());
        }
        return refusedIn;
    }
    renamesOntoFreeNamesOnly_ = true;
    RemoveQuietly(aside);
    return std::nullopt;
}

int TSftpSession::RenameOver(const std::string& from, const std::string& to)
{
    // OpenSSH's rename(2) replaces the published file in one step, never leaving the name free;
    // a server without it (or that refuses it: OpenSSH's "-P posix-rename" says "permission
    // denied") is asked the standard way from now on, which renames onto free names only.
    if (!posixRenameRefused_) {
        const int result = Drive(*state_, [&] {
            return libssh2_sftp_posix_rename_ex(state_->sftp, from.data(), static_cast<unsigned int>(from.size()), to.data(),
                                                static_cast<unsigned int>(to.size()));
        });
        if (result != LIBSSH2_ERROR_SFTP_PROTOCOL)
            return result;  // done, or the session failed
        posixRenameRefused_ = true;
    }
    return Rename(from, to);
}

int TSftpSession::Rename(const std::string& from, const std::string& to)
{
    const auto length = [](const std::string& path) { return static_cast<unsigned int>(path.size()); };
    return Drive(*state_, [&] {
        return libssh2_sftp_rename_ex(state_->sftp, from.data(), length(from), to.data(), length(to),
                                      LIBSSH2_SFTP_RENAME_OVERWRITE | LIBSSH2_SFTP_RENAME_ATOMIC | LIBSSH2_SFTP_RENAME_NATIVE);
    });
}

std::optional<ERemoteError> TSftpSession::StoreDirectly(const std::string& sent, const std::string& target,
                                                     const std::wstring& local)
{
    RemoveQuietly(sent);
    if (!std::exchange(renameRefused_, true) && events_.OnNotice)
        events_.OnNotice(kRenamesRefused);
    std::int64_t size = 0;
    const std::unique_ptr<TReadOnlyFile> file = OpenLocal(local, size, nullptr);
    if (std::optional<ERemoteError> problem = Store(*file, target, nullptr))
        return problem;
    if (events_.OnChecked)
        events_.OnChecked(TStoredCheck::None);
    return std::nullopt;
}

bool TSftpSession::RemoveQuietly(const std::string& path)
{
    if (usable_ && !aborted_ && !ownerAborted_) {
        Drive(*state_, [&] { return libssh2_sftp_unlink_ex(state_->sftp, path.data(), static_cast<unsigned int>(path.size())); });
        if (usable_)
            return true;  // removed, or refused: a server that refuses keeps it whatever we do
    }
    leftBehind_.push_back(path);  // removed by the client's next session
    return false;
}

std::int64_t TSftpSession::Get(std::string_view path, std::ostream& destination, std::int64_t from,
                               TRemoteVersion& version)
{
    // The size is known once the file is open: the transfer begins there.
    bool begun = false;
    std::int64_t size = 0;
    try {
        size = Download(
            PathOf(path), from, version,
            [&](std::int64_t total, std::int64_t start) {
                if (start != from && !destination.seekp(0))
                    throw ERemoteError("Не удалось записать полученные данные в локальный файл");
                begun = true;
                if (events_.OnWorkBegin)
                    events_.OnWorkBegin(TWorkMode::Read, total);
            },
            [&](const char* bytes, std::size_t length) {
                destination.write(bytes, static_cast<std::streamsize>(length));
                if (!destination)
                    throw ERemoteError("Не удалось записать полученные данные в локальный файл");
            },
            [this](std::int64_t done) {
                if (events_.OnWork)
                    events_.OnWork(TWorkMode::Read, done);
            });
    } catch (...) {
        if (begun && events_.OnWorkEnd)
            events_.OnWorkEnd(TWorkMode::Read);
        throw;
    }
    if (events_.OnWorkEnd)
        events_.OnWorkEnd(TWorkMode::Read);
    return size;
}

void TSftpSession::Delete(std::string_view path)
{
    const std::string absolute = PathOf(path);
    const auto length = static_cast<unsigned int>(absolute.size());
    if (Drive(*state_, [&] { return libssh2_sftp_unlink_ex(state_->sftp, absolute.data(), length); }) != 0)
        FailFile("Не удалось удалить файл " + QuotedName(absolute));
}

void TSftpSession::MakeDir(std::string_view path)
{
    const std::string absolute = PathOf(path);
    const auto length = static_cast<unsigned int>(absolute.size());
    constexpr long kFolderMode = LIBSSH2_SFTP_S_IRWXU | LIBSSH2_SFTP_S_IRGRP | LIBSSH2_SFTP_S_IXGRP |
                                 LIBSSH2_SFTP_S_IROTH | LIBSSH2_SFTP_S_IXOTH;
    if (Drive(*state_, [&] { return libssh2_sftp_mkdir_ex(state_->sftp, absolute.data(), length, kFolderMode); }) != 0)
        FailFile("Не удалось создать папку " + QuotedName(absolute));
}

bool TSftpSession::IsDirectory(const std::string& path)
{
    LIBSSH2_SFTP_ATTRIBUTES attributes{};
    if (Stat(path, attributes) != 0) {
        if (state_->LastErrno() == LIBSSH2_ERROR_SFTP_PROTOCOL)
            return false;
        Fail("Не удалось перейти в папку " + QuotedName(path));
    }
    return (attributes.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) != 0 && LIBSSH2_SFTP_S_ISDIR(attributes.permissions);
}

TRemoteListing TSftpSession::ListFolder(const std::string& path, std::size_t maxEntries)
{
    const std::string failure = "Не удалось получить список файлов папки " + QuotedName(path);
    TSftpHandle folder(*state_, Open(path, 0, 0, LIBSSH2_SFTP_OPENDIR));
    if (folder.Get() == nullptr)
        FailFile(failure);
    TRemoteListing listing;
    // Room for any name a packet of the protocol can carry: a name that did not fit would leave
    // the library's place in the listing, and the session, unusable.
    std::vector<char> name(kMaxSftpPacket + 1);
    std::size_t nameBytes = 0;
    for (;;) {
        LIBSSH2_SFTP_ATTRIBUTES attributes{};
        const int length = Drive(*state_, [&] {
            return libssh2_sftp_readdir_ex(folder.Get(), name.data(), name.size(), nullptr, 0, &attributes);
        });
        if (length == 0 || listing.size() == maxEntries)
            break;  // the end, or as many as the caller keeps
        if (length < 0)
            FailFile(failure);
        const std::string_view raw(name.data(), static_cast<std::size_t>(length));
        // A name with a control character (a line break among them) would forge lines in the log
        // and could not be shown or written: it is left out, as FTP listings leave such names out.
        if (raw == "." || raw == ".." || HoldsControlCharacters(raw))
            continue;
        nameBytes += raw.size();
        if (nameBytes > kMaxListingBytes)
            throw ERemoteError(failure + ": в папке слишком много файлов");
        TRemoteEntry item;
        item.RawName = std::string(raw);
        item.FileName = Utf8ToWideLenient(raw);
        // The entry itself, not what a link points to: links come as Other.
        if ((attributes.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) != 0) {
            if (LIBSSH2_SFTP_S_ISDIR(attributes.permissions))
                item.ItemType = TRemoteItemType::Directory;
            else if (LIBSSH2_SFTP_S_ISREG(attributes.permissions))
                item.ItemType = TRemoteItemType::File;
        }
        if (item.ItemType == TRemoteItemType::File && (attributes.flags & LIBSSH2_SFTP_ATTR_SIZE) != 0)
            item.Size = attributes.filesize;
        listing.push_back(std::move(item));
    }
    if (!folder.Close())
        FailFile(failure);
    return listing;
}

void TSftpSession::Upload(TReadOnlyFile& file, const std::string& path,
                          const std::function<void(std::int64_t done)>& progress)
{
    if (std::optional<ERemoteError> error = Store(file, path, progress))
        throw *error;
}

// Small files go through lanes, each an SFTP channel of its own on the connection: while one
// lane's file waits for the server, the others' requests go out, so that the round trips of several
// files overlap and their requests and answers travel together. Within a lane, the next file's open
// goes out with the writes and the close of the file before it (the library opens one file at a
// time on a channel), so that a lane stores about a file a round trip. Further lanes open while
// every lane is busy, up to kLanes; a server that refuses one more channel keeps those it has. A
// large file waits until every lane is idle and then goes alone, its writes kept under way as
// Upload() keeps them. Files are told stored in the order they were handed out.

std::optional<ERemoteError> TSftpSession::Store(TReadOnlyFile& file, const std::string& path,
                                             const std::function<void(std::int64_t)>& progress)
{
    const std::string failure = StoreFailure(path);
    LIBSSH2_SFTP_HANDLE* handle = Open(path, kWriteFlags, kFileMode, LIBSSH2_SFTP_OPENFILE);
    if (handle == nullptr)
        return FileError(failure);
    TSftpHandle remote(*state_, handle);
    char* const buffer = TransferBuffer();
    std::size_t first = 0;  // [first, end): read from the file, not yet acknowledged
    std::size_t end = 0;
    bool fileEnded = false;
    std::int64_t done = 0;
    for (;;) {
        while (!fileEnded && end - first < writeAhead_) {
            if (kTransferBuffer - end < writeAhead_) {
                std::memmove(buffer, buffer + first, end - first);
                end -= first;
                first = 0;
            }
            std::size_t length = 0;
            try {
                length = file.Read(buffer + end, kTransferBuffer - end);
            } catch (const EFileError& e) {
                return ERemoteError(failure + ": " + e.what());
            }
            end += length;
            fileEnded = length == 0;
        }
        if (first == end)
            break;
        const std::size_t handed = std::min(end - first, writeAhead_);
        state_->unacknowledged = handed;  // only while this write waits: see AwaitServer()
        const ssize_t now =
            Drive(*state_, [&] { return libssh2_sftp_write(remote.Get(), buffer + first, handed); });
        state_->unacknowledged = 0;
        if (now < 0)
            return FileError(failure);
        first += static_cast<std::size_t>(now);
        done += now;
        if (progress)
            progress(done);
    }
    if (!remote.Close())
        return FileError(failure);
    return std::nullopt;
}

std::int64_t TSftpSession::Download(const std::string& path, std::int64_t from, TRemoteVersion& version,
                                    const std::function<void(std::int64_t total, std::int64_t start)>& begin,
                                    const std::function<void(const char*, std::size_t)>& sink,
                                    const std::function<void(std::int64_t done)>& progress)
{
    const std::string failure = "Не удалось получить файл " + QuotedName(path);
    TSftpHandle remote(*state_, Open(path, LIBSSH2_FXF_READ, 0, LIBSSH2_SFTP_OPENFILE));
    if (remote.Get() == nullptr)
        FailFile(failure);
    LIBSSH2_SFTP_ATTRIBUTES attributes{};
    if (Drive(*state_, [&] { return libssh2_sftp_fstat_ex(remote.Get(), &attributes, 0); }) != 0)
        FailFile(failure);
    const bool sized = (attributes.flags & LIBSSH2_SFTP_ATTR_SIZE) != 0;
    const auto total = static_cast<std::int64_t>(attributes.filesize);
    // A download broken off goes on where it stopped where the file is surely the one the try
    // before saw (its size and time), else it comes whole.
    const TRemoteVersion before = version;
    version = TRemoteVersion();
    if (sized)
        version.Size = total;
    if ((attributes.flags & LIBSSH2_SFTP_ATTR_ACMODTIME) != 0)
        version.Modified = std::to_string(attributes.mtime);
    const std::int64_t start = from > 0 && sized && from <= total && version.SameAs(before) ? from : 0;
    if (start > 0)
        libssh2_sftp_seek64(remote.Get(), static_cast<libssh2_uint64_t>(start));
    if (begin)
        begin(sized ? total : 0, start);
    char* const buffer = TransferBuffer();
    std::int64_t done = start;
    for (;;) {
        const ssize_t now = Drive(*state_, [&] { return libssh2_sftp_read(remote.Get(), buffer, kReadAhead); });
        if (now < 0)
            FailFile(failure);
        if (now == 0)
            break;
        sink(buffer, static_cast<std::size_t>(now));
        done += now;
        if (progress)
            progress(done);
    }
    if (sized && done != total)
        throw ERemoteError(failure + ": получено " + std::to_string(done) + " байт из " + std::to_string(total));
    return done;
}

LIBSSH2_SFTP_HANDLE* TSftpSession::Open(const std::string& path, unsigned long flags, long mode, int type)
{
    const auto length = static_cast<unsigned int>(path.size());
    return Drive(*state_, [&] { return libssh2_sftp_open_ex(state_->sftp, path.data(), length, flags, mode, type); });
}

int TSftpSession::Stat(const std::string& path, LIBSSH2_SFTP_ATTRIBUTES& attributes)
{
    const auto length = static_cast<unsigned int>(path.size());
    return Drive(*state_, [&] {
        return libssh2_sftp_stat_ex(state_->sftp, path.data(), length, LIBSSH2_SFTP_STAT, &attributes);
    });
}

char* TSftpSession::TransferBuffer()
{
    // Made once per session, and not cleared: a large fresh block for every file costs more than
    // sending a small file does.
    if (transfer_ == nullptr)
        transfer_.reset(new char[kTransferBuffer]);
    return transfer_.get();
}
