/*
 * Makes each file index of a run a scheduler item and gathers its log lines on the calling thread,
 * while the work itself runs on the connections' threads.
 */
#include "operations/FileRuns.h"

#include "remote/SessionScheduler.h"

void RunOverConnections(const std::vector<TRemoteClient*>& clients, const TFileSteps& steps, const TFileRun& run)
{
    TSessionScheduler scheduler(clients, static_cast<int>(run.Count));
    for (std::size_t i = 0; i < run.Count; ++i)
        scheduler.Add(i);
    TSessionScheduler::TSchedule schedule;
    schedule.Work = [&](TSessionScheduler::TLane& lane, TSessionScheduler::TItem item) {
        // The index is copied because `item` ends with this call, perhaps before the posted line
        // runs; `steps` and `run` outlive Run and stay references.
        scheduler.Post([&, index = item.Id] { run.Log(steps.Doing + L" " + run.Shown(index)); });
        run.Work(lane.Client, item.Id);
        // Reached only when Work did not throw.
        if (run.Done)
            scheduler.Post([&, index = item.Id] { run.Done(index); });
    };
    schedule.Failed = [&](TSessionScheduler::TItem item, const std::exception& error) {
        run.Log(steps.Failed + L" " + run.Shown(item.Id));
        run.Log(L"Причина: " + FailureReason(error));
    };
    schedule.GivenBack = [&](TSessionScheduler::TItem item, const std::exception& error) {
        run.Log(L"Соединение с сервером разорвано " + steps.Lost + L" " + run.Shown(item.Id) + L" (" +
                FailureReason(error) + L"): " + steps.Again);
    };
    scheduler.Run(schedule);
}
