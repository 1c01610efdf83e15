#pragma once
// The first files of an upload, opened on a thread of their own while the first connection opens.
// Under Windows opening a file costs several trips through the system, and a new connection
// mostly waits for the server (key exchange, login): the two overlap, and the connection then
// takes the files opened here instead of opening them itself.
#include "platform/File.h"

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TOpenedAhead {
public:
    // Begins opening `paths` in their order, at most kMostFiles of them.
    explicit TOpenedAhead(std::vector<std::wstring> paths);
    ~TOpenedAhead();
    TOpenedAhead(const TOpenedAhead&) = delete;
    TOpenedAhead& operator=(const TOpenedAhead&) = delete;

    // No file is opened from now on (the connection is open, or failed to).
    void Stop();
    // The file at `path` as opened here, once; none when it was not opened here (not reached, or
    // it could not be opened: its opener then finds out why itself). Any thread.
    std::unique_ptr<TReadOnlyFile> Take(const std::wstring& path);

    // Open files cost the system little, but a hand-over of many thousands need not hold them all.
    static constexpr std::size_t kMostFiles = 4096;

private:
    void Run();

    std::vector<std::wstring> paths_;
    std::mutex lock_;
    bool stopping_ = false;  // guarded by lock_, as is what follows
    std::multimap<std::wstring, std::unique_ptr<TReadOnlyFile>> opened_;
    std::thread thread_;  // last: it starts once the rest is ready
};
