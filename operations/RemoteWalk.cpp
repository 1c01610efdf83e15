#include "operations/RemoteWalk.h"

#include "platform/Text.h"

#include <memory>

namespace {

std::string ChildPath(std::string_view folder, std::string_view name)
{
    std::string path(folder);
    if (path.empty() || path.back() != '/')
        path += '/';
    return path.append(name);
}

std::wstring ShownChild(const std::wstring& folder, const std::wstring& name)
{
    return folder.empty() || folder.back() != L'/' ? folder + L"/" + name : folder + name;
}

} // namespace

void TRemoteWalk::ListDirectory(std::string_view path, TWalkNode parent)
{
    try {
        // The starting folder's own identity: a link inside it back to it is then known too.
        if (const std::string id = clients_.front()->DirectoryId(path); !id.empty())
            seenFolders_.insert(id);
    } catch (const std::exception&) {
        // Unknown: the listings below still tell the folders apart.
    }
    budget_ = MaxEntries > entries_ ? MaxEntries - entries_ : 0;
    // The connections list whichever folder is next; what they got is put into the tree here
    // alone, in the order it came.
    TSessionScheduler scheduler(clients_, static_cast<int>(clients_.size()));
    folders_.clear();
    Queue({std::string(path), Utf8ToWideLenient(path), parent, 0}, scheduler);
    TSessionScheduler::TSchedule schedule;
    schedule.Work = [this, &scheduler](TSessionScheduler::TLane& lane, TSessionScheduler::TItem item) {
        const TFolder folder = FolderAt(item.Id);
        if (folder.Depth > kMaxDepth)
            throw ERemoteError("Слишком глубокая вложенность каталогов");
        // One entry past the budget tells the walk that it is used up.
        const std::size_t left = budget_;
        lane.Client.MaxListingEntries = left == SIZE_MAX ? left : left + 1;
        lane.Client.ListAt(folder.Path);
        auto listing = std::make_shared<TRemoteListing>(lane.Client.TakeListing());
        scheduler.Post([this, &scheduler, folder, listing] { Take(folder, *listing, scheduler); });
    };
    schedule.Failed = [this](TSessionScheduler::TItem item, const std::exception& error) {
        if (OnFailure)
            OnFailure(FolderAt(item.Id).Shown, error);
    };
    scheduler.Run(schedule);
}

void TRemoteWalk::Queue(TFolder folder, TSessionScheduler& scheduler)
{
    std::size_t id = 0;
    {
        std::lock_guard lock(foldersLock_);
        id = folders_.size();
        folders_.push_back(std::move(folder));
    }
    scheduler.Add(id);
}

TRemoteWalk::TFolder TRemoteWalk::FolderAt(std::size_t id)
{
    std::lock_guard lock(foldersLock_);
    return folders_[id];
}

bool TRemoteWalk::FirstVisitOf(const TRemoteEntry& folder)
{
    return folder.Id.empty() || seenFolders_.insert(folder.Id).second;
}

void TRemoteWalk::Take(const TFolder& folder, const TRemoteListing& listing, TSessionScheduler& scheduler)
{
    for (const TRemoteEntry& entry : listing) {
        if (stopped_)
            return;
        if (entry.ItemType == TRemoteItemType::Other)
            continue;  // links and other kinds are not shown
        if (entry.ItemType == TRemoteItemType::Directory && !FirstVisitOf(entry))
            continue;
        if (budget_ > 0 && budget_ != SIZE_MAX)
            --budget_;
        if (++entries_ > MaxEntries) {
            stopped_ = true;
            scheduler.Stop();
            if (OnLimit)
                OnLimit();
            return;
        }
        const TWalkNode node = OnEntry(folder.Node, entry);
        if (entry.ItemType == TRemoteItemType::Directory)
            Queue({ChildPath(folder.Path, entry.RawName), ShownChild(folder.Shown, entry.FileName), node, folder.Depth + 1},
                  scheduler);
    }
}
