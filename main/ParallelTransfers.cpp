#include "main/ParallelTransfers.h"

#include "remote/ConnectionLimits.h"
#include "platform/Threads.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>

void RunOverConnections(const std::vector<TFtpClient*>& clients, std::size_t items, const TItemWork& work,
                        const TSay& show)
{
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::wstring> lines;  // guarded by lock, as are the members below
    std::size_t next = 0;
    std::deque<std::size_t> givenBack;  // items a lost connection was working on
    int running = 0;
    TConnectionTally tally(*clients.front());  // remembers a refusal when the work is done
    const TSay say = [&](const std::wstring& line) {
        std::lock_guard guard(lock);
        lines.push_back(line);
        changed.notify_all();
    };
    // Runs one try of an item; true when its connection was lost and another one takes it.
    const auto tryItem = [&](TFtpClient& client, std::size_t index, bool lastTry) {
        try {
            return work(client, index, lastTry, say) && !lastTry;
        } catch (const std::exception& error) {
            say(FailureReason(error));  // the work tells its own failures; this is the last resort
            return false;
        }
    };
    // The next item to work on: one given back first (its last try), else the next new one.
    const auto take = [&](std::size_t& index, bool& lastTry) {
        std::lock_guard guard(lock);
        lastTry = !givenBack.empty();
        if (lastTry) {
            index = givenBack.front();
            givenBack.pop_front();
            return true;
        }
        if (next == items)
            return false;
        index = next++;
        return true;
    };
    const auto lane = [&](TFtpClient& client, bool first) {
        if (!first && !tally.OpenFurther(client))
            return;  // the others do the work
        std::size_t index = 0;
        bool lastTry = false;
        while (take(index, lastTry)) {
            if (tryItem(client, index, lastTry)) {
                std::lock_guard guard(lock);
                givenBack.push_back(index);
                return;  // a lost connection takes no more
            }
        }
    };

    const int count =
        static_cast<int>(std::min<std::size_t>(tally.Allowed(static_cast<int>(clients.size())), items));
    TThreadGroup threads;
    for (int i = 0; i < count; ++i) {
        {
            std::lock_guard guard(lock);
            ++running;
        }
        const bool started = threads.Start([&, client = clients[i], first = i == 0] {
            lane(*client, first);
            std::lock_guard guard(lock);
            --running;
            changed.notify_all();
        });
        if (!started) {
            std::lock_guard guard(lock);
            --running;
            break;  // the connections there are do the work
        }
    }
    if (count > 0 && threads.Size() == 0)
        throw std::runtime_error("Не удалось запустить поток для передачи файлов");
    const auto showLines = [&] {
        for (;;) {
            std::wstring line;
            {
                std::unique_lock guard(lock);
                changed.wait(guard, [&] { return !lines.empty() || running == 0; });
                if (lines.empty())
                    return;
                line = std::move(lines.front());
                lines.pop_front();
            }
            show(line);
        }
    };
    showLines();
    threads.Join();

    // Every connection was lost with work left: the first one, opened anew, tries what is left
    // once more; each item that fails then says why.
    if (givenBack.empty() && next == items)
        return;  // (no thread runs now: read without the lock)
    TFtpClient& last = *clients.front();
    {
        std::lock_guard guard(lock);
        ++running;
    }
    const bool started = threads.Start([&] {
        try {
            if (!last.Connected())
                last.Connect();
        } catch (const std::exception&) {
            // each item below fails on its own, with the reason
        }
        std::size_t index = 0;
        bool lastTry = false;
        while (take(index, lastTry))
            tryItem(last, index, true);
        std::lock_guard guard(lock);
        --running;
        changed.notify_all();
    });
    if (!started)
        throw std::runtime_error("Не удалось запустить поток для передачи файлов");
    showLines();
    threads.Join();
}
