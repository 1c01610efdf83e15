#pragma once
// The walk of the remote tree: lists a remote directory and everything below it, each folder by
// its path (MLSD with the path where the server has it, else CWD there and LIST), never climbing
// back up, over one connection or several at once (each lists whichever folder is next). The
// entries reach OnEntry on the calling thread, a folder's entries in its listing's order and
// always after the folder itself. Paths are joined from the very bytes the server listed.
//
// Links are never shown or followed: listings that mark them ("l" in "ls -l", MLSD's
// OS.unix=slink) give no entry, and a server that shows a link to a folder as that folder is
// caught by the folder's identity (MLSD's "unique" fact): a folder whose identity the walk has
// met before is left out. The walk's total work is bounded all the same, for servers that tell
// no identities.
#include "remote/RemoteClient.h"
#include "remote/SessionScheduler.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

// Whatever the owner's listing keeps for a folder (the tree's node): handed back for its entries.
using TWalkNode = std::uint64_t;

class TRemoteWalk {
public:
    // Adds a folder's or a file's node under `parent` and returns its id.
    std::function<TWalkNode(TWalkNode parent, const TRemoteEntry& entry)> OnEntry;
    // A directory that could not be entered or listed (its path as the user reads it, the names
    // decoded); the walk goes on with the next entry.
    std::function<void(const std::wstring& folder, const std::exception& error)> OnFailure;
    // The walk met more than kMaxEntries entries and stopped there.
    std::function<void()> OnLimit;

    // Deeper folders are not entered: a server that shows a link to a parent folder as a folder
    // would otherwise lead the walk round in circles.
    static constexpr int kMaxDepth = 64;
    // Entries (files and folders) one walk shows at most.
    static constexpr std::size_t kMaxEntries = 100000;
    std::size_t MaxEntries = kMaxEntries;

    // The first client is connected; the others are further connections to the same server,
    // opened by the walk when they are not open (a server that refuses one is asked for no more
    // than it took, and the walk goes on over the others). The caller closes them.
    explicit TRemoteWalk(TRemoteClient& client) : clients_{&client} {}
    explicit TRemoteWalk(std::vector<TRemoteClient*> clients) : clients_(std::move(clients)) {}

    // Walks `path` (absolute, or relative to the login folder) below `parent`.
    void ListDirectory(std::string_view path, TWalkNode parent);

    std::size_t Entries() const { return entries_; }

private:
    struct TFolder {
        std::string Path;
        std::wstring Shown;  // the path as the user reads it
        TWalkNode Node = 0;
        int Depth = 0;
    };
    // A folder to list, known to the scheduler by its place in folders_.
    void Queue(TFolder folder, TSessionScheduler& scheduler);
    TFolder FolderAt(std::size_t id);
    // Adds a listed folder's entries and queues its sub-folders.
    void Take(const TFolder& folder, const TRemoteListing& listing, TSessionScheduler& scheduler);
    // False when the entry is a folder met before under another name (a link to it).
    bool FirstVisitOf(const TRemoteEntry& folder);

    std::vector<TRemoteClient*> clients_;
    std::mutex foldersLock_;  // the connections read folders_ while the walk adds to it
    std::vector<TFolder> folders_;
    std::unordered_set<std::string> seenFolders_;
    std::size_t entries_ = 0;
    std::atomic<std::size_t> budget_{SIZE_MAX};  // entries the walk may still show
    bool stopped_ = false;
};
