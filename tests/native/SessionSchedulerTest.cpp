// The scheduler's rules, against sessions to a server in memory: what happens to an item whose
// connection is lost, refused or aborted, to further connections the server refuses, and to a run
// with nothing to do. The same rules hold for uploads, walks, downloads and deletes.
#include "remote/SessionScheduler.h"
#include "tests/support/MemorySession.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using fixture::TMemoryServer;
using TFault = TMemoryServer::TFault;

std::string PathOf(std::size_t id) { return "/f" + std::to_string(id); }

// One run: `count` files fetched over `connections` clients; what each item ended as.
class TRun {
public:
    TRun(const std::string& name, std::size_t count, int connections) : count_(count)
    {
        for (std::size_t i = 0; i < count; ++i)
            Server->Put(PathOf(i), "content of " + std::to_string(i));
        // Each run its own address: the limits a server showed are remembered per address.
        const std::wstring host = L"memory-" + std::wstring(name.begin(), name.end());
        for (TRemoteClient& client : clients_) {
            Server->Serve(client, host);
            pointers_.push_back(&client);
        }
        connections_ = connections;
    }

    void Go(TSessionScheduler::TSchedule schedule = {})
    {
        clients_[0].Connect();
        TSessionScheduler scheduler(pointers_, connections_);
        for (std::size_t i = 0; i < count_; ++i)
            scheduler.Add(i);
        schedule.Work = [&](TSessionScheduler::TLane& lane, TSessionScheduler::TItem item) {
            std::ostringstream out;
            TRemoteVersion version;
            lane.Client.GetRaw(PathOf(item.Id), out, 0, &version);
            std::lock_guard lock(receivedLock_);
            Received[item.Id] = out.str();
        };
        schedule.Failed = [&](TSessionScheduler::TItem item, const std::exception& error) {
            Events.push_back("failed " + std::to_string(item.Id) + ": " + error.what());
        };
        schedule.GivenBack = [&](TSessionScheduler::TItem item, const std::exception&) {
            Events.push_back("given back " + std::to_string(item.Id) + " for try " + std::to_string(item.Retries + 1));
            if (OnGivenBack)
                OnGivenBack();
        };
        scheduler.Run(schedule);
    }

    // Every item but `except` arrived whole.
    void ExpectAllReceived(const std::vector<std::size_t>& except = {}) const
    {
        for (std::size_t i = 0; i < count_; ++i) {
            if (std::find(except.begin(), except.end(), i) != except.end())
                EXPECT_EQ(Received.count(i), 0u) << i;
            else
                EXPECT_EQ(Received.count(i) ? Received.at(i) : "(none)", "content of " + std::to_string(i)) << i;
        }
    }

    std::shared_ptr<TMemoryServer> Server = std::make_shared<TMemoryServer>();
    std::map<std::size_t, std::string> Received;  // written on the lanes' threads, read after the run
    std::vector<std::string> Events;              // the caller's thread
    std::function<void()> OnGivenBack;
    TRemoteClient& Client(std::size_t i) { return clients_[i]; }

private:
    std::mutex receivedLock_;
    std::size_t count_;
    int connections_ = 1;
    TRemoteClient clients_[4];
    std::vector<TRemoteClient*> pointers_;
};

std::string Joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

// A connection lost under an item gives it back once, to be fetched again (by another connection,
// or by its own one opened anew); nothing fails, nothing is fetched twice beyond that one.
TEST(SchedulerRules, ALostConnectionGivesItsItemBackOnce)
{
    for (const int connections : {3, 1}) {
        SCOPED_TRACE(connections);
        TRun run("lost-once-" + std::to_string(connections), 12, connections);
        run.Server->FaultFor = [](const std::string& operation, const std::string& path, int before) {
            return operation == "get" && path == PathOf(5) && before == 0 ? TFault::LoseConnection : TFault::None;
        };
        run.Go();
        run.ExpectAllReceived();
        EXPECT_EQ(run.Events, std::vector<std::string>{"given back 5 for try 2"}) << Joined(run.Events);
        EXPECT_EQ(run.Server->Asked("get", PathOf(5)), 2);
        EXPECT_EQ(run.Server->Asked("get", PathOf(6)), 1);
    }
}

// Lost on every try: given back kMaxRetries times, after the pauses, then the item's failure with
// the loss for its reason; every other item arrives.
TEST(SchedulerRules, AnItemLostOnEveryTryFailsAfterItsRetries)
{
    TRun run("lost-always", 6, 2);
    run.Server->FaultFor = [](const std::string& operation, const std::string& path, int) {
        return operation == "get" && path == PathOf(2) ? TFault::LoseConnection : TFault::None;
    };
    run.Go();
    run.ExpectAllReceived({2});
    const std::vector<std::string> expected = {"given back 2 for try 2", "given back 2 for try 3",
                                               "failed 2: Сервер закрыл соединение"};
    EXPECT_EQ(run.Events, expected) << Joined(run.Events);
    EXPECT_EQ(run.Server->Asked("get", PathOf(2)), 1 + TSessionScheduler::kMaxRetries);
}

// The server's refusal, with the connection still open, is the item's failure at once: never tried
// again, and the connection goes on with the next items.
TEST(SchedulerRules, ARefusalFailsItsItemAtOnceAndTheConnectionGoesOn)
{
    TRun run("refused", 8, 1);
    run.Server->FaultFor = [](const std::string& operation, const std::string& path, int) {
        return operation == "get" && path == PathOf(3) ? TFault::Refuse : TFault::None;
    };
    run.Go();
    run.ExpectAllReceived({3});
    EXPECT_EQ(run.Events, std::vector<std::string>{"failed 3: Сервер отказал: 550 Permission denied"}) << Joined(run.Events);
    EXPECT_EQ(run.Server->Asked("get", PathOf(3)), 1);
    EXPECT_EQ(run.Server->Logins(), 1) << "the one connection served every item";
}

// With StopAtFirstFailure, the first failure ends the work: what waits is dropped, unfetched.
TEST(SchedulerRules, TheFirstFailureEndsTheWorkWhenTheOperationSaysSo)
{
    TRun run("stop-at-failure", 8, 1);
    run.Server->FaultFor = [](const std::string& operation, const std::string& path, int) {
        return operation == "get" && path == PathOf(2) ? TFault::Refuse : TFault::None;
    };
    TSessionScheduler::TSchedule schedule;
    schedule.StopAtFirstFailure = true;
    run.Go(schedule);
    run.ExpectAllReceived({2, 3, 4, 5, 6, 7});
    EXPECT_EQ(run.Events.size(), 1u) << Joined(run.Events);
    EXPECT_EQ(run.Server->Asked("get", PathOf(3)), 0);
}

// A server that takes two connections at once: the further ones it refuses cost no item, and it
// is never asked for more than it took while the work runs.
TEST(SchedulerRules, FurtherConnectionsTheServerRefusesCostNoItem)
{
    TRun run("two-at-once", 20, 4);
    run.Server->ConnectionsAllowed = 2;
    run.Go();
    run.ExpectAllReceived();
    EXPECT_TRUE(run.Events.empty()) << Joined(run.Events);
    EXPECT_LE(run.Server->MostOpenAtOnce(), 2);
}

// Every connection lost and the server out of reach afterwards: what is left fails with the
// reason (nothing is dropped in silence), what came before stays.
TEST(SchedulerRules, AServerOutOfReachFailsWhatIsLeftWithTheReason)
{
    TRun run("unreachable", 5, 1);
    run.Server->ReachableLogins = 2;  // the first login only
    run.Server->FaultFor = [](const std::string& operation, const std::string& path, int) {
        return operation == "get" && path == PathOf(2) ? TFault::LoseConnection : TFault::None;
    };
    run.Go();
    run.ExpectAllReceived({2, 3, 4});
    for (const std::size_t id : {2, 3, 4}) {
        const std::string failed = "failed " + std::to_string(id) + ": ";
        EXPECT_EQ(std::count_if(run.Events.begin(), run.Events.end(),
                                [&](const std::string& line) { return line.rfind(failed, 0) == 0; }),
                  1)
            << id << "\n" << Joined(run.Events);
    }
}

// An abort while an item waits for its retry's pause ends the run at once, the item failed and
// nothing left waiting.
TEST(SchedulerRules, AnAbortWhileAnItemWaitsForItsRetryEndsTheRun)
{
    TRun run("abort-in-pause", 4, 1);
    run.Server->FaultFor = [](const std::string& operation, const std::string& path, int) {
        return operation == "get" && path == PathOf(1) ? TFault::LoseConnection : TFault::None;
    };
    run.OnGivenBack = [&] { run.Client(0).Abort(); };
    run.Go();
    EXPECT_EQ(run.Received.count(1), 0u);
    EXPECT_EQ(run.Server->Asked("get", PathOf(1)), 1) << "not tried again after the abort";
    EXPECT_EQ(run.Server->Asked("get", PathOf(2)), 0);
    ASSERT_FALSE(run.Events.empty());
    EXPECT_EQ(run.Events.front(), "given back 1 for try 2");
    EXPECT_NE(std::find_if(run.Events.begin(), run.Events.end(),
                           [](const std::string& line) { return line.rfind("failed 1: ", 0) == 0; }),
              run.Events.end())
        << Joined(run.Events);
}

// Nothing to do: the run ends at once, and no further connection is opened.
TEST(SchedulerRules, NothingWaitingOpensNoFurtherConnection)
{
    TRun run("nothing", 0, 4);
    run.Go();
    EXPECT_TRUE(run.Events.empty()) << Joined(run.Events);
    EXPECT_EQ(run.Server->Logins(), 1);
}

} // namespace
