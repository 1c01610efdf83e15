/*
 * Spreads a queue of items over several connections, each lane working on a thread of its own. An
 * item moves from waiting_ into a lane's taken_, and Over() then counts it off or gives it back
 * after a lost connection. Lanes do not call the schedule's Failed and GivenBack themselves: they
 * post them, and Drain() runs them on the thread that called Run(). lock_ guards the queues, the
 * counters and the lanes' flags. open_ counts the items not yet settled, and lanes stay until it
 * reaches zero or the work is stopped; LastPass() then tries what is left over the first
 * connection.
 */
#include "remote/SessionScheduler.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace {

// Hands a failure to `to` as the exception it was.
void Tell(const std::function<void(TSessionScheduler::TItem, const std::exception&)>& to,
          TSessionScheduler::TItem item, const std::exception_ptr& error)
{
    // `to` is called inside the handler, while the exception it is given is still alive. Something
    // thrown that is no std::exception arrives as a runtime_error.
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        to(item, e);
    } catch (...) {
        to(item, std::runtime_error("Неизвестная ошибка"));
    }
}

} // namespace

// `clients` must not be empty, since its front is used at once. No more lanes are asked for than
// there are clients: 8 wanted with 3 clients asks the tally for 3.
TSessionScheduler::TSessionScheduler(const std::vector<TRemoteClient*>& clients, int wanted)
    : clients_(clients), tally_(*clients.front()),
      allowed_(tally_.Allowed(std::min(wanted, static_cast<int>(clients.size()))))
{
}

// Lanes that wait are woken by the stop, and those still connecting are broken off, so that Join()
// has an end to wait for. It runs outside the lock because each lane's thread takes the lock
// before it ends.
TSessionScheduler::~TSessionScheduler()
{
    {
        std::lock_guard lock(lock_);
        StopLocked();
        AbandonOpeningLocked();
    }
    threads_.Join();
}

void TSessionScheduler::Add(std::size_t id)
{
    {
        std::lock_guard lock(lock_);
        // After a stop an item is dropped without a word to any handler.
        if (stopped_)
            return;
        waiting_.push_back({id, 0, {}});
        ++open_;
    }
    wake_.notify_all();
}

void TSessionScheduler::Stop()
{
    std::lock_guard lock(lock_);
    StopLocked();
}

// The caller holds lock_. Only waiting items are counted off here; those taken stay in open_ until
// their lane is done with them. With 5 open and 3 of them waiting, open_ becomes 2.
void TSessionScheduler::StopLocked()
{
    stopped_ = true;
    open_ -= waiting_.size();
    waiting_.clear();
    if (open_ == 0)
        AbandonOpeningLocked();
    wake_.notify_all();
}

// The caller holds lock_. Clearing opening_ makes sure that a lane is aborted once per opening;
// abandoned_ stays set, so that OpenLane() turns the lane away even if its connection came up just
// before.
void TSessionScheduler::AbandonOpeningLocked()
{
    for (const auto& lane : lanes_) {
        if (std::exchange(lane->opening_, false)) {
            lane->abandoned_ = true;
            lane->Client.Abort();
        }
    }
}

void TSessionScheduler::Post(std::function<void()> what)
{
    {
        std::lock_guard lock(lock_);
        posted_.push_back(std::move(what));
    }
    changed_.notify_all();
}

void TSessionScheduler::OpenFurther()
{
    if (clients_.front()->Aborted())
        return;  // the whole operation is being broken off
    std::lock_guard lock(lock_);
    // The exchange comes first, so the flag is set by the first call that gets here, and later
    // calls add no second set of lanes.
    if (std::exchange(furtherOpened_, true) || stopped_ || open_ == 0)
        return;
    // Run() makes lane 0, so an allowance of 3 adds lanes 1 and 2.
    for (std::size_t i = 1; i < static_cast<std::size_t>(allowed_); ++i) {
        lanes_.push_back(std::unique_ptr<TLane>(new TLane(*this, *clients_[i], i)));
        lanes_.back()->opening_ = true;
        StartLane(*lanes_.back());
    }
}

// The caller holds lock_. running_ rises before the thread starts, so Drain() cannot take a lane
// that is just starting for one that has ended. The captured reference stays good while lanes_
// grows, as each lane is allocated by itself.
void TSessionScheduler::StartLane(TLane& lane)
{
    ++running_;
    const bool started = threads_.Start([this, &lane] {
        RunLane(lane);
        std::lock_guard lock(lock_);
        --running_;
        changed_.notify_all();
    });
    if (!started) {
        --running_;  // no thread: the connections there are do the work
        lane.opening_ = false;
    }
}

// Lets a lane take more items beside the one it has. Unlike Take() it does not wait, and it looks
// at the front item only, so the order of the queue is kept. `fits` runs with the lock held.
std::optional<TSessionScheduler::TItem> TSessionScheduler::TLane::TakeNext(
    const std::function<bool(std::size_t id)>& fits)
{
    std::lock_guard lock(owner_.lock_);
    // An item tried again waits for its pause, on whatever connection.
    if (owner_.stopped_ || owner_.waiting_.empty() || owner_.waiting_.front().NotBefore > TClock::now() ||
        !fits(owner_.waiting_.front().Id))
        return std::nullopt;
    taken_.push_back(owner_.waiting_.front());
    owner_.waiting_.pop_front();
    return taken_.back();
}

// Takes the item out of taken_, so that a connection lost later does not give it back. Over()
// counts it off through finished_; an id that is not in taken_ changes nothing, so a repeated call
// does not count twice.
void TSessionScheduler::TLane::Finished(std::size_t id)
{
    std::lock_guard lock(owner_.lock_);
    const auto found = std::find_if(taken_.begin(), taken_.end(), [id](const TItem& item) { return item.Id == id; });
    if (found == taken_.end())
        return;
    taken_.erase(found);
    ++finished_;
}

std::optional<TSessionScheduler::TItem> TSessionScheduler::Take(TLane& lane)
{
    std::unique_lock lock(lock_);
    for (;;) {
        // An empty queue alone does not end a lane: an item held by another lane may be given
        // back, and posted work may add new ones.
        if (stopped_ || (waiting_.empty() && open_ == 0))
            return std::nullopt;
        if (waiting_.empty()) {
            wake_.wait(lock);
            continue;
        }
        // An item tried again waits for its pause; an abort ends the pause (it fails at once).
        const auto now = TClock::now();
        if (waiting_.front().NotBefore <= now || lane.Client.Aborted()) {
            lane.taken_.push_back(waiting_.front());
            waiting_.pop_front();
            return lane.taken_.back();
        }
        // An abort sets the client's flag without waking this wait, so the pause is cut into
        // steps: an item due in 450 ms is looked at about every 100 ms.
        const TClock::time_point until = std::min(waiting_.front().NotBefore, now + std::chrono::milliseconds(100));
        wake_.wait_until(lock, until);
    }
}

bool TSessionScheduler::OpenLane(TLane& lane)
{
    const bool open = lane.Client.Connected() || tally_.OpenFurther(lane.Client);
    std::lock_guard lock(lock_);
    lane.opening_ = false;
    // Asked under the lock after connecting, because the lane may have been abandoned in the
    // meantime.
    return open && !lane.abandoned_;
}

// Returns true when the lane can go on with `item`. Otherwise the item goes back to the front with
// its retries unchanged, since it was not tried, and the lane ends.
bool TSessionScheduler::ReopenLane(TLane& lane, TItem item)
{
    if (lane.lostInRow_ <= kMaxRetries && !lane.Client.Aborted()) {
        try {
            lane.Client.Connect();
            return true;
        } catch (const std::exception&) {
            // Gone for now: the item waits for another connection, or for the last pass.
            std::lock_guard lock(lock_);
            reopenFailure_ = std::current_exception();
        }
    }
    {
        std::lock_guard lock(lock_);
        lane.taken_.clear();
        if (!stopped_) {
            waiting_.push_front(item);
        } else {
            // After a stop the item is not queued again but still counts in open_; it is counted
            // off in turn, behind the work posted earlier.
            posted_.push_back([this] {
                std::lock_guard lock(lock_);
                if (--open_ == 0)
                    AbandonOpeningLocked();
                wake_.notify_all();
            });
        }
    }
    changed_.notify_all();
    wake_.notify_all();
    return false;
}

void TSessionScheduler::RunLane(TLane& lane)
{
    if (lane.Index != 0 && !OpenLane(lane))
        return;  // the others do the work
    while (const std::optional<TItem> item = Take(lane)) {
        // Only a lane that has lost its connection before reopens it here; one that has not goes
        // to Work() as it is.
        if (!lane.Client.Connected() && lane.lostInRow_ > 0 && !ReopenLane(lane, *item))
            return;
        std::exception_ptr error;
        try {
            schedule_->Work(lane, *item);
        } catch (...) {
            error = std::current_exception();
        }
        Over(lane, *item, std::move(error));
        if (lane.lostInRow_ > kMaxRetries)
            return;  // a connection lost again and again serves no more
    }
}

void TSessionScheduler::Over(TLane& lane, TItem item, std::exception_ptr error)
{
    const bool lost = error && !lane.Client.Connected();
    const auto now = TClock::now();
    const bool aborted = lane.Client.Aborted();
    std::size_t closed = 0;
    {
        std::lock_guard lock(lock_);
        closed = std::exchange(lane.finished_, 0);
        // Progress restarts the count: a loss after at least one finished item counts as 1, while
        // losses without any go 1, 2, 3 until the lane gives up.
        lane.lostInRow_ = lost ? (closed > 0 ? 1 : lane.lostInRow_ + 1) : 0;
        if (lost) {
            // Given back in their order, in front of the rest, each to wait for its pause; what
            // was on its last try fails.
            for (auto taken = lane.taken_.rbegin(); taken != lane.taken_.rend(); ++taken) {
                const bool lastTry = taken->Retries >= kMaxRetries;
                if (lastTry || stopped_) {
                    // After a stop nothing is given back: the work is over.
                    ++closed;
                    if (lastTry && schedule_->Failed)
                        posted_.push_back([this, failed = *taken, error] { Tell(schedule_->Failed, failed, error); });
                    continue;
                }
                // An item lost for the first time waits kRetryPauses[0] and comes back with
                // Retries 1. Those on their last try left above, which keeps the index below
                // kMaxRetries.
                const TItem back{taken->Id, taken->Retries + 1, aborted ? now : now + kRetryPauses[taken->Retries]};
                // Taken 4, 5, 6 are pushed as 6, 5, 4, so the queue starts with 4, 5, 6 again.
                waiting_.push_front(back);
                if (schedule_->GivenBack)
                    posted_.push_back([this, back, error] { Tell(schedule_->GivenBack, back, error); });
            }
        } else {
            // The connection held, so everything still in taken_ is over, whether Work() returned
            // or threw.
            closed += lane.taken_.size();
            if (error) {
                if (schedule_->Failed)
                    posted_.push_back([this, item, error] { Tell(schedule_->Failed, item, error); });
                if (schedule_->StopAtFirstFailure)
                    StopLocked();
            }
        }
        lane.taken_.clear();
        // The failure now belongs to what was posted: let go of it here, under the lock, so that
        // whoever runs those last is the one that frees it.
        error = nullptr;
        // Counted off once what the work posted has run: that may add items (a walk's folders).
        posted_.push_back([this, closed] {
            std::lock_guard lock(lock_);
            open_ -= closed;
            if (open_ == 0)
                AbandonOpeningLocked();
            wake_.notify_all();
        });
    }
    changed_.notify_all();
    wake_.notify_all();
}

void TSessionScheduler::Drain()
{
    for (;;) {
        std::function<void()> next;
        {
            std::unique_lock lock(lock_);
            // Work already posted still runs after the last lane has ended; only an empty queue
            // with no lane running ends the loop.
            changed_.wait(lock, [&] { return !posted_.empty() || running_ == 0; });
            if (posted_.empty())
                return;
            next = std::move(posted_.front());
            posted_.pop_front();
        }
        // Called without the lock, so a handler may use Add(), Post() or Stop().
        next();
    }
}

void TSessionScheduler::LastPass()
{
    {
        std::lock_guard lock(lock_);
        if (stopped_ || waiting_.empty())
            return;
        for (TItem& item : waiting_) {
            // Makes this try the last one: should the connection go again, Over() reports the item
            // as failed instead of giving it back.
            item.Retries = kMaxRetries;
            item.NotBefore = {};
        }
    }
    TRemoteClient& first = *clients_.front();
    std::exception_ptr failure;
    if (!first.Connected()) {
        try {
            first.Connect();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (!failure) {
        {
            std::lock_guard lock(lock_);
            // The losses of the first run would otherwise count on and could end the lane early.
            lanes_.front()->lostInRow_ = 0;
            StartLane(*lanes_.front());
        }
        Drain();
        threads_.Join();
        // What is left now waits for a connection that could not be opened again.
        std::lock_guard lock(lock_);
        failure = reopenFailure_ ? reopenFailure_ : std::make_exception_ptr(ERemoteError("Нет подключения к серверу"));
    }
    // Nothing is left to work over: each item fails with the reason.
    std::deque<TItem> left;
    {
        std::lock_guard lock(lock_);
        left.swap(waiting_);
        open_ -= left.size();
    }
    if (left.empty())
        return;
    // Unreachable hears the reason once for all the items left; without it, Failed hears it for
    // each of them.
    if (schedule_->Unreachable) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            schedule_->Unreachable(error);
        }
    } else if (schedule_->Failed) {
        for (const TItem& item : left)
            Tell(schedule_->Failed, item, failure);
    }
}

void TSessionScheduler::Run(const TSchedule& schedule)
{
    // Only the address is kept, so `schedule` must stay alive until the lanes and the posted work
    // are done.
    schedule_ = &schedule;
    {
        std::lock_guard lock(lock_);
        lanes_.push_back(std::unique_ptr<TLane>(new TLane(*this, *clients_.front(), 0)));
        StartLane(*lanes_.front());
        // StartLane() takes its count back when no thread starts, so zero here means that nobody
        // would do the work.
        if (running_ == 0)
            throw ERemoteError("Не удалось запустить поток для работы с сервером");
    }
    if (schedule.OpenFurtherAtOnce)
        OpenFurther();
    Drain();
    threads_.Join();
    LastPass();
    tally_.Remember();
    // One abandoned while it opened serves the next operation.
    for (const auto& lane : lanes_) {
        if (lane->abandoned_) {
            // The abort flag is cleared only now, with the threads joined, so that no lane is
            // still using the client.
            lane->Client.Disconnect();
            lane->Client.Resume();
        }
    }
}
