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
    Visit(path, parent, 0);
}

bool TRemoteWalk::FirstVisitOf(const TFtpListItem& folder)
{
    return folder.Id.empty() || seenFolders_.insert(folder.Id).second;
}

bool TRemoteWalk::Visit(std::string_view enter, TNodeId parent, int depth)
{
    bool entered = false;
    try {
        if (depth > kMaxDepth)
            throw EFtpError("Слишком глубокая вложенность каталогов");
        client_.ChangeDirRaw(enter);
        entered = true;
        client_.List();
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
            if (entry.ItemType == TFtpItemType::Directory && Visit(entry.RawName, node, depth + 1))
                client_.ChangeDirUp();
        }
    } catch (const std::exception& e) {
        if (OnFailure)
            OnFailure(e);
    }
    return entered;
}
