#pragma once
// Temporary files that uploads left on servers (a connection lost, the upload broken off, the
// program ended or crashed in the middle of a file), per server, kept in the registry beside the
// server store: the server's next connection removes them, in this run or a later one.
#include <map>
#include <mutex>
#include <string>
#include <vector>

class TLeftBehindFiles {
public:
    // Kept under `key` (of the current user), one binary value per server: the paths' raw bytes,
    // each ended by a NUL.
    explicit TLeftBehindFiles(std::wstring key) : key_(std::move(key)) {}

    // A temporary file at `path` of `server` is on the server (true) or gone (false). A registry
    // that cannot be written loses nothing but the memory of it; never throws.
    void Told(const std::wstring& server, const std::string& path, bool onServer);
    // What earlier runs left on `server` and is still there: files of this run are on their way
    // (another connection's upload may be writing one now) or their own client's to remove.
    std::vector<std::string> Of(const std::wstring& server);

private:
    std::vector<std::string>& Known(const std::wstring& server);  // under lock_
    void Write(const std::wstring& server, const std::vector<std::string>& paths);

    const std::wstring key_;
    std::mutex lock_;  // the connections of an upload tell from their own threads
    std::map<std::wstring, std::vector<std::string>> known_;    // all, as the registry holds them
    std::map<std::wstring, std::vector<std::string>> earlier_;  // ... of them, those of earlier runs
};
