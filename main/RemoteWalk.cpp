#include "main/RemoteWalk.h"

void TRemoteWalk::ListDirectory(std::string_view path, TNodeId parent) { Visit(path, parent, 0); }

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
            if (entry.ItemType == TFtpItemType::File) {
                OnEntry(parent, entry);
            } else if (entry.ItemType == TFtpItemType::Directory) {
                const TNodeId folder = OnEntry(parent, entry);
                if (Visit(entry.RawName, folder, depth + 1))
                    client_.ChangeDirUp();
            }
            // Links and other kinds are not shown.
        }
    } catch (const std::exception& e) {
        if (OnFailure)
            OnFailure(e);
    }
    return entered;
}
