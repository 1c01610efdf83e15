// The series upload of an SFTP session: small files over lanes (SFTP channels of the one
// connection), read ahead by reader threads, a larger one alone once the lanes are idle.
#include "remote/sftp/SftpState.h"
#include "platform/Text.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

using namespace sftp;

namespace {

// One call of the library's open for a file to be written whole; repeated until it is done.
LIBSSH2_SFTP_HANDLE* OpenForWriting(LIBSSH2_SFTP* sftp, const std::string& path)
{
    return libssh2_sftp_open_ex(sftp, path.data(), static_cast<unsigned int>(path.size()), kWriteFlags, kFileMode,
                                LIBSSH2_SFTP_OPENFILE);
}

// How much the server's window lets an SFTP channel send now.
std::size_t ChannelRoom(LIBSSH2_SFTP* sftp)
{
    return libssh2_channel_window_write_ex(libssh2_sftp_get_channel(sftp), nullptr);
}

// A file of a series as read ahead: a small one whole, a large one open, or why it could not be read.
struct TReadFile {
    TSftpUpload Upload;
    std::optional<std::string> Data;
    std::optional<ERemoteError> Failure;
};

// Hands out a series' files in order, up to kFilesAhead ahead of the connection, small ones read
// whole. Under Windows opening a file costs several trips through the system, and the connection
// would otherwise wait for each: several readers open files side by side, each file named in
// order by whichever reader comes next. No file is named after the first one that fails.
class TReadAhead {
public:
    explicit TReadAhead(ISftpUploads& uploads) : uploads_(uploads)
    {
        try {
            for (std::size_t i = 0; i < kReaders; ++i)
                readers_.emplace_back([this] { Run(); });
        } catch (const std::system_error&) {
            if (readers_.empty())
                throw;  // the readers there are do the work
        }
    }
    ~TReadAhead()
    {
        {
            std::lock_guard lock(lock_);
            stopping_ = true;
        }
        room_.notify_all();
        for (std::thread& reader : readers_)
            reader.join();
    }
    TReadAhead(const TReadAhead&) = delete;
    TReadAhead& operator=(const TReadAhead&) = delete;

    // The next file, once it is ready; none when the series is over.
    std::optional<TReadFile> Take()
    {
        std::unique_lock lock(lock_);
        takerWaits_ = true;
        readied_.wait(lock, [this] { return taken_ >= end_ || ready_.count(taken_) > 0; });
        takerWaits_ = false;
        if (taken_ >= end_)
            return std::nullopt;  // files read beside a failed one are never handed out
        const auto found = ready_.find(taken_);
        TReadFile file = std::move(found->second);
        ready_.erase(found);
        ++taken_;
        if (file.Data)
            bytesReady_ -= file.Data->size();
        // Waking the other side costs a trip through the system: only when it waits.
        if (readersWait_ > 0)
            room_.notify_all();
        return file;
    }

private:
    static constexpr std::size_t kReaders = 3;
    static constexpr std::size_t kFilesAhead = 32;
    static constexpr std::size_t kBytesAhead = 8 * TSftpSession::kSmallFile;
    static constexpr std::size_t kNoEnd = SIZE_MAX;

    void Run()
    {
        for (;;) {
            std::size_t place = 0;
            TReadFile file;
            {
                // Files are named one at a time, in order.
                std::lock_guard naming(naming_);
                {
                    std::unique_lock lock(lock_);
                    ++readersWait_;
                    room_.wait(lock, [this] {
                        return stopping_ || end_ != kNoEnd || (named_ - taken_ < kFilesAhead && bytesReady_ < kBytesAhead);
                    });
                    --readersWait_;
                    if (stopping_ || end_ != kNoEnd)
                        return;
                    place = named_;
                }
                std::optional<std::string> path;
                file.Failure = FailureOf([&] { path = uploads_.Next(); });
                std::lock_guard lock(lock_);
                if (!path && !file.Failure) {
                    End(place);
                    return;
                }
                ++named_;
                if (path)
                    file.Upload.Path = std::move(*path);
            }
            if (!file.Failure)
                Read(place, file);
            std::lock_guard lock(lock_);
            if (file.Failure)
                End(place + 1);
            if (file.Data)
                bytesReady_ += file.Data->size();
            ready_.emplace(place, std::move(file));
            if (takerWaits_ && place == taken_)
                readied_.notify_one();
        }
    }

    // What the call threw, as the series tells it; none when it went well.
    template <typename Call>
    static std::optional<ERemoteError> FailureOf(Call call)
    {
        try {
            call();
        } catch (const ERemoteError& error) {
            return error;
        } catch (const std::exception& error) {
            return ERemoteError(error.what());
        }
        return std::nullopt;
    }

    // No file is named from `place` on (the lock held).
    void End(std::size_t place)
    {
        end_ = std::min(end_, place);
        room_.notify_all();
        if (takerWaits_)
            readied_.notify_one();
    }

    void Read(std::size_t place, TReadFile& file)
    {
        file.Failure = FailureOf([&] { file.Upload.File = uploads_.Open(place); });
        if (file.Failure)
            return;
        if (file.Upload.File->Size() > static_cast<std::int64_t>(TSftpSession::kSmallFile))
            return;
        try {
            file.Data = ReadWhole(*file.Upload.File);
        } catch (const EFileError& e) {
            file.Failure = ERemoteError(StoreFailure(file.Upload.Path) + ": " + e.what());
        }
        file.Upload.File.reset();
    }

    ISftpUploads& uploads_;
    std::mutex naming_;  // held while a reader names the next file
    std::mutex lock_;    // guards what follows
    std::condition_variable room_;     // for the readers: room ahead, or the end
    std::condition_variable readied_;  // for the taker: the next file, or the end
    std::map<std::size_t, TReadFile> ready_;  // by place
    std::size_t named_ = 0;          // places named so far
    std::size_t taken_ = 0;          // the next place to hand out
    std::size_t end_ = kNoEnd;       // no file is named from here on
    std::size_t bytesReady_ = 0;
    std::size_t readersWait_ = 0;
    bool takerWaits_ = false;
    bool stopping_ = false;
    std::vector<std::thread> readers_;  // last: they start once the rest is ready
};

} // namespace

struct TSftpSession::TLaneFile {
    std::size_t Place = 0;
    std::string Path;
    std::string Data;  // the whole file
    LIBSSH2_SFTP_HANDLE* Handle = nullptr;
    bool Opened = false;
    bool WriteBegun = false;
    std::size_t Acknowledged = 0;
    std::optional<ERemoteError> Failure;
};

void TSftpSession::UploadSeries(ISftpUploads& uploads, std::size_t& failed)
{
    // The first failure is the one told; a broken session after it changes nothing about that.
    std::optional<ERemoteError> firstFailure;
    auto note = [&](std::size_t place, ERemoteError error) {
        if (!firstFailure) {
            firstFailure = std::move(error);
            failed = place;
        }
    };
    // Files that are over and not yet told: their size when stored, none when they failed.
    std::map<std::size_t, std::optional<std::int64_t>> over;
    std::size_t told = 0;  // every place before this is told
    auto tell = [&](bool gaps) {
        for (auto file = over.begin(); file != over.end() && (gaps || file->first == told); file = over.erase(file)) {
            told = file->first + 1;
            if (file->second) {
                uploads.Progress(file->first, *file->second);
                uploads.Stored(file->first);
            }
        }
    };
    struct TLane {
        LIBSSH2_SFTP* Sftp;
        std::deque<TLaneFile> Files;  // oldest first; every one but the newest is open
        // Whether one more file may join: the one before it is open, and the lane has room.
        bool Takes() const { return Files.size() < kFilesPerLane && (Files.empty() || Files.back().Opened); }
    };
    std::vector<TLane> lanes(1, TLane{state_->sftp, {}});
    for (LIBSSH2_SFTP* sftp : state_->lanes)
        lanes.push_back({sftp, {}});
    auto busy = [&] {
        return static_cast<std::size_t>(
            std::count_if(lanes.begin(), lanes.end(), [](const TLane& lane) { return !lane.Files.empty(); }));
    };
    std::optional<TSftpUpload> large;
    std::size_t largePlace = 0;
    std::size_t places = 0;  // handed out so far
    bool ended = false;      // no file is left to begin
    bool opening = false;    // one more lane's channel is opening
    // The file an operation is under way for: the earliest one that is not over; between files,
    // the last one begun.
    auto underWay = [&] {
        std::size_t place = large ? largePlace : places;
        for (const TLane& lane : lanes)
            for (const TLaneFile& file : lane.Files)
                place = std::min(place, file.Place);
        return place == places && places > 0 ? places - 1 : place;
    };
    TReadAhead reader(uploads);
    // The next small file to begin; none when the series is over, a file has failed or a large
    // one came next.
    auto next = [&]() -> std::optional<TLaneFile> {
        if (ended || firstFailure || large)
            return std::nullopt;
        std::optional<TReadFile> read = reader.Take();
        if (!read) {
            ended = true;
            return std::nullopt;
        }
        const std::size_t place = places++;
        if (read->Failure) {
            note(place, std::move(*read->Failure));
            over.emplace(place, std::nullopt);
            return std::nullopt;
        }
        if (!read->Data) {
            large = std::move(read->Upload);
            largePlace = place;
            return std::nullopt;
        }
        TLaneFile file;
        file.Place = place;
        file.Path = std::move(read->Upload.Path);
        file.Data = std::move(*read->Data);
        return file;
    };
    try {
        for (;;) {
            const std::uint64_t taken = state_->taken;
            bool moved = false;
            for (TLane& lane : lanes) {
                for (bool again = true; again;) {
                    for (auto file = lane.Files.begin(); file != lane.Files.end();) {
                        if (!Advance(lane.Sftp, *file)) {
                            ++file;
                            continue;
                        }
                        moved = true;
                        if (file->Failure)
                            note(file->Place, *file->Failure);
                        over.emplace(file->Place, file->Failure ? std::nullopt
                                                                : std::optional<std::int64_t>(file->Data.size()));
                        file = lane.Files.erase(file);
                    }
                    // A file that joins is advanced at once: its open goes out with this round.
                    std::optional<TLaneFile> file = lane.Takes() ? next() : std::nullopt;
                    again = file.has_value();
                    if (file) {
                        lane.Files.push_back(std::move(*file));
                        moved = true;
                    }
                }
            }
            if (!opening && !ended && !firstFailure && !large && busy() == lanes.size() && lanes.size() < kLanes &&
                !state_->lanesRefused)
                opening = true;
            if (opening) {
                LIBSSH2_SFTP* sftp = libssh2_sftp_init(state_->session);
                if (sftp != nullptr) {
                    state_->lanes.push_back(sftp);
                    lanes.push_back({sftp, {}});
                    opening = false;
                    moved = true;
                } else if (state_->LastErrno() != LIBSSH2_ERROR_EAGAIN) {
                    if (state_->failure != TLinkFailure::None)
                        Fail("Не удалось открыть ещё один канал SFTP");
                    state_->lanesRefused = true;
                    opening = false;
                }
            }
            tell(false);
            if (busy() == 0 && !opening) {
                if (large && !firstFailure) {
                    const std::size_t place = largePlace;
                    if (std::optional<ERemoteError> error = Store(*large->File, large->Path, [&](std::int64_t done) {
                            uploads.Progress(place, done);
                        }))
                        note(place, std::move(*error));
                    else
                        uploads.Stored(place);
                    large.reset();
                    told = largePlace + 1;
                    continue;
                }
                if (ended || firstFailure)
                    break;
            }
            // Every lane waits for the server, and each has looked at what the library holds.
            if (!moved && state_->taken == taken && !state_->AwaitServer())
                Fail("Не удалось сохранить файлы на сервере");
        }
    } catch (const ERemoteError&) {
        // The session is broken; the library lets go of the handles it holds.
        for (TLane& lane : lanes)
            for (TLaneFile& file : lane.Files)
                if (file.Handle != nullptr)
                    libssh2_sftp_close_handle(file.Handle);
        tell(true);
        if (firstFailure)
            throw *firstFailure;
        failed = underWay();
        throw;
    }
    tell(true);
    if (firstFailure)
        throw *firstFailure;
}

// A small file's write requests all go out at once when the channel's window has room for them;
// the close then follows at once, so that open, write and close cost two round trips. A failure
// of the server's is kept in the file, a broken session thrown.
bool TSftpSession::Advance(LIBSSH2_SFTP* sftp, TLaneFile& file)
{
    if (!file.Opened) {
        file.Handle = OpenForWriting(sftp, file.Path);
        if (file.Handle == nullptr) {
            if (state_->LastErrno() == LIBSSH2_ERROR_EAGAIN)
                return false;
            file.Failure = FileError(StoreFailure(file.Path), sftp);
            return true;
        }
        file.Opened = true;
    }
    while (!file.Failure && file.Acknowledged < file.Data.size()) {
        const bool first = !std::exchange(file.WriteBegun, true);
        const bool closeBeside = first && ChannelRoom(sftp) >= file.Data.size() + kRequestRoom;
        const ssize_t now = libssh2_sftp_write(file.Handle, file.Data.data() + file.Acknowledged,
                                               file.Data.size() - file.Acknowledged);
        if (now == LIBSSH2_ERROR_EAGAIN) {
            if (closeBeside) {
                // Every write request has gone out: the close follows them.
                const int closed = libssh2_sftp_close_handle(file.Handle);
                if (closed != LIBSSH2_ERROR_EAGAIN) {
                    file.Handle = nullptr;  // the library has let go of it
                    Fail(StoreFailure(file.Path));
                }
            }
            return false;
        }
        if (now < 0)
            file.Failure = FileError(StoreFailure(file.Path), sftp);
        else
            file.Acknowledged += static_cast<std::size_t>(now);
    }
    if (file.Handle != nullptr) {
        const int closed = libssh2_sftp_close_handle(file.Handle);
        if (closed == LIBSSH2_ERROR_EAGAIN)
            return false;
        file.Handle = nullptr;
        if (closed != 0 && !file.Failure)
            file.Failure = FileError(StoreFailure(file.Path), sftp);
    }
    return true;
}

// The library makes write requests of all it is handed, sends them at once and returns when the
// first is acknowledged; the unacknowledged rest is handed again (it is not sent twice) with fresh
// data behind it, so that about writeAhead_ bytes are always on their way.

void TSftpSession::PutSeries(const std::wstring& first, const std::function<std::optional<std::wstring>()>& next,
                             const std::function<void(const std::wstring&)>& stored)
{
    if (!usable_)
        throw ERemoteError("Нет подключения к серверу");
    // The files as the session asks for them, each file's progress told as Put() tells it. The
    // session names files in order and opens them on threads of its own, ahead of telling their
    // progress. With ReplaceWhole each goes to a temporary name and is put in place once told
    // stored (in order, on this thread).
    class TUploads : public ISftpUploads {
    public:
        TUploads(TSftpSession& session, const TSessionEvents& events, const std::wstring& first,
                 const std::function<std::optional<std::wstring>()>& next,
                 const std::function<void(const std::wstring&)>& stored)
            : session_(session), events_(events), first_(first), next_(next), stored_(stored) {}

        std::optional<std::string> Next() override
        {
            if (failure_)
                return std::nullopt;  // no file is begun after a failure
            std::optional<std::wstring> path = handedOut_ == 0 ? std::optional<std::wstring>(first_) : next_();
            if (!path)
                return std::nullopt;
            ++handedOut_;
            const std::string target =
                session_.PathOf(PathArgument(session_.EncodeName(ExtractFileName(*path)), "Имя файла"));
            const std::string sent = session_.ReplacesWhole() ? TemporaryNameBeside(target, session_.random_) : target;
            if (sent != target && events_.OnTemporaryFile)
                events_.OnTemporaryFile(sent, true);
            std::lock_guard lock(lock_);
            files_.push_back({*path, target, sent, 0, false});
            return sent;
        }
        std::unique_ptr<TReadOnlyFile> Open(std::size_t place) override
        {
            std::int64_t size = 0;
            std::unique_ptr<TReadOnlyFile> file = OpenLocal(Path(place), size, events_.TakeOpenedFile);
            std::lock_guard lock(lock_);
            files_.at(place).Size = size;
            return file;
        }
        void Progress(std::size_t place, std::int64_t done) override
        {
            Begin(place);
            if (events_.OnWork)
                events_.OnWork(TWorkMode::Write, done);
        }
        void Stored(std::size_t place) override
        {
            Begin(place);
            End();
            const TFile file = File(place);
            if (failure_)
                return;  // left where it went; removed with the others at the end
            if (file.Sent != file.Target) {
                try {
                    if (std::optional<ERemoteError> problem = session_.PutInPlace(file.Sent, file.Target, file.Size, file.Local)) {
                        Failed(place, std::move(*problem));
                        return;
                    }
                } catch (const ERemoteError& error) {
                    Failed(place, error);
                    return;
                }
            } else if (events_.OnChecked) {
                events_.OnChecked(TStoredCheck::None);
            }
            {
                std::lock_guard lock(lock_);
                files_.at(place).InPlace = true;
            }
            if (file.Sent != file.Target && events_.OnTemporaryFile)
                events_.OnTemporaryFile(file.Sent, false);
            stored_(file.Local);
        }
        // The file under way, if any, is over.
        void End()
        {
            if (working_ && events_.OnWorkEnd)
                events_.OnWorkEnd(TWorkMode::Write);
            working_.reset();
        }

        std::wstring Path(std::size_t place) { return File(place).Local; }
        const std::optional<ERemoteError>& Failure() const { return failure_; }
        std::size_t FailedPlace() const { return failedPlace_; }

        // What went to a temporary name and was not put in place goes (the published files stay).
        void RemoveTemporaries()
        {
            std::vector<TFile> files;
            {
                std::lock_guard lock(lock_);
                files = files_;
            }
            for (const TFile& file : files) {
                if (!file.InPlace && file.Sent != file.Target && session_.RemoveQuietly(file.Sent) && events_.OnTemporaryFile)
                    events_.OnTemporaryFile(file.Sent, false);
            }
        }

    private:
        struct TFile {
            std::wstring Local;
            std::string Target;  // where it is published
            std::string Sent;    // where it goes first (the target without ReplaceWhole)
            std::int64_t Size;
            bool InPlace;
        };

        TFile File(std::size_t place)
        {
            std::lock_guard lock(lock_);
            return files_.at(place);
        }
        void Failed(std::size_t place, ERemoteError error)
        {
            if (!failure_) {
                failure_ = std::move(error);
                failedPlace_ = place;
            }
        }
        void Begin(std::size_t place)
        {
            if (working_ == place)
                return;
            End();
            working_ = place;
            const std::int64_t size = File(place).Size;
            if (events_.OnWorkBegin)
                events_.OnWorkBegin(TWorkMode::Write, size);
        }

        TSftpSession& session_;
        const TSessionEvents& events_;
        const std::wstring& first_;
        const std::function<std::optional<std::wstring>()>& next_;
        const std::function<void(const std::wstring&)>& stored_;
        std::size_t handedOut_ = 0;  // only Next() counts them
        std::mutex lock_;
        std::vector<TFile> files_;  // by place
        std::optional<std::size_t> working_;
        std::optional<ERemoteError> failure_;  // a file that could not be put in place
        std::size_t failedPlace_ = 0;
    };

    TUploads uploads(*this, events_, first, next, stored);
    std::size_t failed = 0;
    try {
        UploadSeries(uploads, failed);
    } catch (const ERemoteError& error) {
        uploads.End();
        uploads.RemoveTemporaries();
        if (uploads.Failure() && uploads.FailedPlace() < failed)
            throw ERemoteFileError(*uploads.Failure(), uploads.Path(uploads.FailedPlace()));
        throw ERemoteFileError(error, uploads.Path(failed));
    }
    if (uploads.Failure()) {
        uploads.RemoveTemporaries();
        throw ERemoteFileError(*uploads.Failure(), uploads.Path(uploads.FailedPlace()));
    }
}
