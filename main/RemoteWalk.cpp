#include "main/RemoteWalk.h"

#include "remote/ConnectionLimits.h"
#include "platform/Threads.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

struct TRemoteWalk::TFolder {
    std::string Path;
    TNodeId Node = 0;
    int Depth = 0;
};

namespace {

std::string ChildPath(std::string_view folder, std::string_view name)
{
    std::string path(folder);
    if (path.empty() || path.back() != '/')
        path += '/';
    return path.append(name);
}

} // namespace

// The connections of one walk, each on a thread of its own: they take folders to list and hand
// back what they got, which the walking thread alone puts into the tree.
class TRemoteWalk::TLanes {
public:
    struct TResult {
        TFolder Folder;
        std::optional<TFtpListing> Listing;
        std::exception_ptr Failure;
    };

    // `budget`: how many more entries the walk shows, read by the lanes as it falls.
    TLanes(const std::vector<TFtpClient*>& clients, const std::atomic<std::size_t>& budget)
        : tally_(*clients.front()), budget_(budget)
    {
        const int count = tally_.Allowed(static_cast<int>(clients.size()));
        for (int i = 0; i < count; ++i) {
            {
                std::lock_guard lock(lock_);
                ++starting_;
            }
            if (!threads_.Start([this, client = clients[i], first = i == 0] { Run(*client, first); })) {
                std::lock_guard lock(lock_);
                --starting_;
                break;  // the lanes there are do the work
            }
        }
        if (threads_.Size() == 0)
            throw EFtpError("Не удалось запустить поток для получения списка файлов");
    }
    ~TLanes()
    {
        {
            std::lock_guard lock(lock_);
            ending_ = true;
        }
        wake_.notify_all();
        threads_.Join();
    }
    TLanes(const TLanes&) = delete;
    TLanes& operator=(const TLanes&) = delete;

    void Queue(TFolder folder)
    {
        {
            std::lock_guard lock(lock_);
            waiting_.push_back(std::move(folder));
            ++open_;
        }
        wake_.notify_all();
    }
    // Folders that will not be listed any more: the walk stops.
    void Drop()
    {
        std::lock_guard lock(lock_);
        open_ -= waiting_.size();
        waiting_.clear();
    }
    // The next listing, or nothing when every queued folder has been handed back.
    std::optional<TResult> Next()
    {
        std::unique_lock lock(lock_);
        done_.wait(lock, [&] { return !results_.empty() || open_ == 0; });
        if (results_.empty())
            return std::nullopt;
        TResult result = std::move(results_.front());
        results_.pop_front();
        --open_;
        return result;
    }

private:
    void Run(TFtpClient& client, bool first)
    {
        const bool open = first || client.Connected() || tally_.OpenFurther(client);
        {
            std::lock_guard lock(lock_);
            --starting_;
            if (open)
                ++alive_;
        }
        settled_.notify_all();
        if (!open)
            return;  // the others do the work
        for (;;) {
            TFolder folder;
            {
                std::unique_lock lock(lock_);
                wake_.wait(lock, [&] { return ending_ || !waiting_.empty(); });
                if (ending_)
                    return;
                folder = std::move(waiting_.front());
                waiting_.pop_front();
            }
            TResult result{std::move(folder), std::nullopt, nullptr};
            try {
                if (result.Folder.Depth > kMaxDepth)
                    throw EFtpError("Слишком глубокая вложенность каталогов");
                // One entry past the budget tells the walk that it is used up.
                const std::size_t left = budget_;
                client.MaxListingEntries = left == SIZE_MAX ? left : left + 1;
                client.ListAt(result.Folder.Path);
                result.Listing = client.TakeListing();
            } catch (...) {
                result.Failure = std::current_exception();
            }
            {
                std::unique_lock lock(lock_);
                if (result.Failure && !client.Connected()) {
                    // This connection is lost: the folder goes to one of the others, and so does
                    // the rest of the walk; whether there is another waits for those still opening.
                    // The last one left reports what fails.
                    settled_.wait(lock, [&] { return starting_ == 0; });
                    if (alive_ > 1) {
                        --alive_;
                        waiting_.push_front(std::move(result.Folder));
                        wake_.notify_all();
                        return;
                    }
                }
                results_.push_back(std::move(result));
            }
            done_.notify_all();
        }
    }

    TConnectionTally tally_;  // remembers a refusal when the lanes are gone
    const std::atomic<std::size_t>& budget_;
    TThreadGroup threads_;
    std::mutex lock_;
    std::condition_variable wake_, done_, settled_;
    std::deque<TFolder> waiting_;   // guarded by lock_, as are the members below
    std::deque<TResult> results_;
    std::size_t open_ = 0;          // queued and not yet handed back
    int starting_ = 0;              // lanes not yet open or given up
    int alive_ = 0;                 // lanes that take folders
    bool ending_ = false;
};

void TRemoteWalk::ListDirectory(std::string_view path, TNodeId parent)
{
    try {
        // The starting folder's own identity: a link inside it back to it is then known too.
        if (const std::string id = clients_.front()->DirectoryId(path); !id.empty())
            seenFolders_.insert(id);
    } catch (const std::exception&) {
        // Unknown: the listings below still tell the folders apart.
    }
    budget_ = MaxEntries > entries_ ? MaxEntries - entries_ : 0;
    TLanes lanes(clients_, budget_);
    lanes.Queue({std::string(path), parent, 0});
    while (std::optional<TLanes::TResult> result = lanes.Next()) {
        if (result->Failure) {
            try {
                std::rethrow_exception(result->Failure);
            } catch (const std::exception& e) {
                if (OnFailure)
                    OnFailure(e);
            }
            continue;
        }
        Take(result->Folder, *result->Listing, lanes);
    }
}

bool TRemoteWalk::FirstVisitOf(const TFtpListItem& folder)
{
    return folder.Id.empty() || seenFolders_.insert(folder.Id).second;
}

void TRemoteWalk::Take(const TFolder& folder, const TFtpListing& listing, TLanes& lanes)
{
    for (const TFtpListItem& entry : listing) {
        if (stopped_)
            return;
        if (entry.ItemType == TFtpItemType::Other)
            continue;  // links and other kinds are not shown
        if (entry.ItemType == TFtpItemType::Directory && !FirstVisitOf(entry))
            continue;
        if (budget_ > 0 && budget_ != SIZE_MAX)
            --budget_;
        if (++entries_ > MaxEntries) {
            stopped_ = true;
            lanes.Drop();
            if (OnLimit)
                OnLimit();
            return;
        }
        const TNodeId node = OnEntry(folder.Node, entry);
        if (entry.ItemType == TFtpItemType::Directory)
            lanes.Queue({ChildPath(folder.Path, entry.RawName), node, folder.Depth + 1});
    }
}
