#pragma once
// The walk of the remote tree: lists a remote directory and everything below it, one CWD and
// one LIST per folder. Each folder's listing is kept while its sub-folders are walked, so no
// folder is listed twice. Names go back to the server as the very bytes it listed.
#include "ftp/FtpClient.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <string_view>

using TNodeId = std::uint64_t;

class TRemoteWalk {
public:
    // Adds a folder's or a file's node under `parent` and returns its id.
    std::function<TNodeId(TNodeId parent, const TFtpListItem& entry)> OnEntry;
    // A directory that could not be entered or listed; the walk goes on with the next entry.
    std::function<void(const std::exception& error)> OnFailure;

    // Deeper folders are not entered: a server that shows a link to a parent folder as a folder
    // would otherwise lead the walk round in circles.
    static constexpr int kMaxDepth = 64;

    explicit TRemoteWalk(TFtpClient& client) : client_(client) {}

    // Enters `path` (absolute, or relative to the current directory) and walks it below `parent`.
    void ListDirectory(std::string_view path, TNodeId parent);

private:
    // Returns whether the directory was entered, so that the caller goes back up.
    bool Visit(std::string_view enter, TNodeId parent, int depth);

    TFtpClient& client_;
};
