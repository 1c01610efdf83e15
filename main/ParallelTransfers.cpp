#include "main/ParallelTransfers.h"

#include "ftp/ConnectionLimits.h"
#include "platform/Threads.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>

void RunOverConnections(const std::vector<TFtpClient*>& clients, std::size_t items,
                        const std::function<void(TFtpClient& client, std::size_t index, const TSay& say)>& work,
                        const TSay& show)
{
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::wstring> lines;  // guarded by lock, as are the counters below
    std::size_t next = 0;
    int running = 0;
    TConnectionTally tally(*clients.front());  // remembers a refusal when the work is done
    const TSay say = [&](const std::wstring& line) {
        std::lock_guard guard(lock);
        lines.push_back(line);
        changed.notify_all();
    };
    const auto lane = [&](TFtpClient& client, bool first) {
        if (!first && !tally.OpenFurther(client))
            return;  // the others do the work
        for (;;) {
            std::size_t index = 0;
            {
                std::lock_guard guard(lock);
                if (next == items)
                    return;
                index = next++;
            }
            try {
                work(client, index, say);
            } catch (const std::exception& error) {
                say(FailureReason(error));  // the work tells its own failures; this is the last resort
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
    for (;;) {
        std::wstring line;
        {
            std::unique_lock guard(lock);
            changed.wait(guard, [&] { return !lines.empty() || running == 0; });
            if (lines.empty())
                break;
            line = std::move(lines.front());
            lines.pop_front();
        }
        show(line);
    }
    threads.Join();
}
