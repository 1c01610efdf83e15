#pragma once
// Threads that are joined when their owner goes, whichever way it goes.
#include <cstddef>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

class TThreadGroup {
public:
    TThreadGroup() = default;
    ~TThreadGroup() { Join(); }
    TThreadGroup(const TThreadGroup&) = delete;
    TThreadGroup& operator=(const TThreadGroup&) = delete;

    // Runs `work` on a thread of its own; false when the system gives no thread.
    template <typename Work>
    bool Start(Work&& work)
    {
        try {
            threads_.emplace_back(std::forward<Work>(work));
            return true;
        } catch (const std::system_error&) {
            return false;
        }
    }
    std::size_t Size() const { return threads_.size(); }
    // Waits for every thread started so far.
    void Join()
    {
        for (auto& thread : threads_)
            thread.join();
        threads_.clear();
    }

private:
    std::vector<std::thread> threads_;
};
