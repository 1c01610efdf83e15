#pragma once
// One operation's work over up to N connections to one server: an upload's files, the folders of
// a walk, files to fetch or to delete. The caller knows its items by number and connects the first
// client itself (its questions are the user's); the others open beside it, each on a thread of its
// own, and every open one takes the next waiting item. What the work has to tell comes back to the
// caller's thread, in order, and only there.
//
// The rules, for every operation alike:
// - An item whose connection is lost before or while it is worked on (the work fails and the client
//   is no longer connected) is tried again, up to kMaxRetries times, after a pause (kRetryPauses):
//   by another connection, or by its own one opened anew. A loss on its last try, or the server's
//   refusal on any, is the item's failure. A connection that cannot be opened again, or that is
//   lost more than kMaxRetries times in a row, takes no more.
// - When every connection is gone with items left, the first client, connected anew, takes them.
// - A further connection that the server refuses costs speed, never an item (see TConnectionTally).
// - When no work is left, connections still opening are abandoned: aborted, not waited for.
#include "remote/RemoteClient.h"
#include "remote/ConnectionLimits.h"
#include "platform/Threads.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class TSessionScheduler {
public:
    using TClock = std::chrono::steady_clock;
    // How often an item whose connection was lost is tried again, and the pause before each try.
    static constexpr int kMaxRetries = 2;
    static constexpr std::chrono::milliseconds kRetryPauses[kMaxRetries] = {std::chrono::seconds(1),
                                                                           std::chrono::seconds(3)};

    struct TItem {
        std::size_t Id = 0;
        int Retries = 0;             // how often lost connections gave it back
        TClock::time_point NotBefore;  // not tried again before
    };

    // A connection's side, on its own thread.
    class TLane {
    public:
        TRemoteClient& Client;
        // The client's place among those the scheduler was given (0 the first).
        const std::size_t Index;

        // The next waiting item when `fits` takes it: a series goes on with it on this connection.
        std::optional<TItem> TakeNext(const std::function<bool(std::size_t id)>& fits);
        // An item of the series is done: a connection lost later does not give it back.
        void Finished(std::size_t id);

    private:
        friend class TSessionScheduler;
        TLane(TSessionScheduler& owner, TRemoteClient& client, std::size_t index)
            : Client(client), Index(index), owner_(owner) {}
        TSessionScheduler& owner_;
        std::vector<TItem> taken_;  // of the work under way, not finished; guarded by the owner's lock
        std::size_t finished_ = 0;  // ... and those finished
        int lostInRow_ = 0;         // the lane's own thread
        bool opening_ = false;      // a further one, still connecting; guarded likewise
        bool abandoned_ = false;
    };

    struct TSchedule {
        // Works on `item` (and on what it takes next) on a lane's thread; throws what failed.
        std::function<void(TLane& lane, TItem item)> Work;
        // On the caller's thread: the item failed.
        std::function<void(TItem item, const std::exception& error)> Failed;
        // On the caller's thread: the item's connection was lost under it, and it is tried again
        // (item.Retries tells which retry, kRetryPauses[item.Retries - 1] how soon).
        std::function<void(TItem item, const std::exception& error)> GivenBack;
        // On the caller's thread: every connection was lost with items left, and the first one could
        // not be opened again. Unset, each item left fails with the reason; set, they are dropped.
        std::function<void(const std::exception& error)> Unreachable;
        // The first failure ends the work: the connections finish what they have begun, take no
        // more, and the items still waiting are dropped.
        bool StopAtFirstFailure = false;
        // The further connections open with the first; otherwise only once OpenFurther() is called.
        bool OpenFurtherAtOnce = true;
    };

    // `clients`: the first one connected, the others to the same server (opened here unless they
    // are open). At most `wanted` of them are used, and no more than the server is known to take.
    TSessionScheduler(const std::vector<TRemoteClient*>& clients, int wanted);
    ~TSessionScheduler();
    TSessionScheduler(const TSessionScheduler&) = delete;
    TSessionScheduler& operator=(const TSessionScheduler&) = delete;

    // From any thread: one more item, behind those waiting.
    void Add(std::size_t id);
    // From any thread: no further item is handed out; the ones waiting are dropped.
    void Stop();
    // From any thread: runs `what` on the caller's thread, after everything posted before it.
    void Post(std::function<void()> what);
    // From any thread: opens the further connections not opened yet; once.
    void OpenFurther();

    // Works until no item is waiting or under way and everything posted has run.
    void Run(const TSchedule& schedule);

private:
    void RunLane(TLane& lane);
    bool OpenLane(TLane& lane);
    // Opens a lost lane's connection again for `item`; false (the item waiting again) when it
    // cannot be.
    bool ReopenLane(TLane& lane, TItem item);
    std::optional<TItem> Take(TLane& lane);
    // The work on the lane's items is over: `error` is its failure, if any.
    void Over(TLane& lane, TItem item, std::exception_ptr error);
    void StopLocked();
    void AbandonOpeningLocked();
    void StartLane(TLane& lane);
    void Drain();
    void LastPass();

    const std::vector<TRemoteClient*> clients_;
    TConnectionTally tally_;  // remembers a refusal when the work is over
    const int allowed_;
    const TSchedule* schedule_ = nullptr;
    std::mutex lock_;
    std::condition_variable wake_;     // lanes: an item waits, or the work is over
    std::condition_variable changed_;  // the caller: something was posted, or a lane ended
    std::deque<TItem> waiting_;        // guarded by lock_, as are the members below
    std::size_t open_ = 0;             // items waiting or under way, their results not yet run
    std::deque<std::function<void()>> posted_;
    std::vector<std::unique_ptr<TLane>> lanes_;
    int running_ = 0;                  // lanes whose threads have not ended
    bool furtherOpened_ = false;
    bool stopped_ = false;
    std::exception_ptr reopenFailure_;  // why a lost connection could not be opened again
    TThreadGroup threads_;
};
