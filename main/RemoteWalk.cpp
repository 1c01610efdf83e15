#include "main/RemoteWalk.h"

void TRemoteWalk::ListDirectory(std::string_view path, TNodeId parent)
{
    try {
        // The starting folder's own identity: a link inside it back to it is then known too.
        if (const std::string id = client_.DirectoryId(path); !id.empty())
            seenFolders_.insert(id);
    } catch (const std::exception&) {
        // Unknown: the listings below still tell the folders apart.
    }
    Visit(std::string(path), parent, 0);
}

bool TRemoteWalk::FirstVisitOf(const TFtpListItem& folder)
{
    return folder.Id.empty() || seenFolders_.insert(folder.Id).second;
}

namespace {

std::string ChildPath(std::string_view folder, std::string_view name)
{
    std::string path(folder);
    if (path.empty() || path.back() != '/')
        path += '/';
    return path.append(name);
}

} // namespace

void TRemoteWalk::Visit(const std::string& path, TNodeId parent, int depth)
{
    try {
        if (depth > kMaxDepth)
            throw EFtpError("Слишком глубокая вложенность каталогов");
        client_.ListAt(path);
        const TFtpListing listing = client_.DirectoryListing();  // the walk below replaces the client's
        for (const TFtpListItem& entry : listing) {
            if (stopped_)
                break;
            if (entry.ItemType == TFtpItemType::Other)
                continue;  // links and other kinds are not shown
            if (entry.ItemType == TFtpItemType::Directory && !FirstVisitOf(entry))
                continue;
            if (++entries_ > MaxEntries) {
                stopped_ = true;
                if (OnLimit)
                    OnLimit();
                break;
            }
            const TNodeId node = OnEntry(parent, entry);
            if (entry.ItemType == TFtpItemType::Directory)
                Visit(ChildPath(path, entry.RawName), node, depth + 1);
        }
    } catch (const std::exception& e) {
        if (OnFailure)
            OnFailure(e);
    }
}
