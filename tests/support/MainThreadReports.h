#pragma once
// The upload worker's reports as the program handles them, without windows: each report is handed
// to the test's main thread, which runs it while the worker waits. Serve() plays the main
// thread's message loop until the job comes back.
#include "upload/UploadWorker.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

class TMainThreadReports : public IUploadReports {
public:
    // What reached the main thread, in order.
    std::vector<std::wstring> States, Servers, Parts, Files;
    std::vector<int> Progress;
    std::vector<std::tuple<PServerRec, PPartRec, std::wstring>> Stored;
    std::vector<std::wstring> Warnings;  // shown by the worker itself
    std::vector<std::thread::id> ReportThreads;

    void ShowState(const std::wstring& text) override { OnMain([&] { States.push_back(text); }); }
    void ShowServer(const std::wstring& text) override { OnMain([&] { Servers.push_back(text); }); }
    void ShowPartition(const std::wstring& text) override { OnMain([&] { Parts.push_back(text); }); }
    void ShowFile(const std::wstring& text) override { OnMain([&] { Files.push_back(text); }); }
    void ShowProgress(int position) override { OnMain([&] { Progress.push_back(position); }); }
    void FileStored(PServerRec server, int partitionIndex, const std::wstring& name) override
    {
        OnMain([&] { Stored.emplace_back(server, server->GetPartition(partitionIndex), name); });
    }
    void WarnNoPartitions(const std::wstring& text) override
    {
        std::lock_guard lock(mutex_);
        Warnings.push_back(text);
    }
    bool BusyAtDone = true;
    // What the user is told at the end, as the upload window takes it from the job.
    std::optional<TUploadSummary> Summary;
    // The main thread's answer about a certificate; unset refuses.
    std::function<bool(PServerRec, const TCertificateProblem&)> OnTrustCertificate;
    bool TrustCertificate(PServerRec server, const TCertificateProblem& problem) override
    {
        bool trusted = false;
        OnMain([&] { trusted = OnTrustCertificate && OnTrustCertificate(server, problem); });
        return trusted;
    }

    // The main thread's answer about an SFTP host key; unset refuses.
    std::function<bool(PServerRec, const THostKey&)> OnTrustHostKey;
    bool TrustHostKey(PServerRec server, const THostKey& key) override
    {
        bool trusted = false;
        OnMain([&] { trusted = OnTrustHostKey && OnTrustHostKey(server, key); });
        return trusted;
    }

    void Finished(std::unique_ptr<TUploadJob> job) override
    {
        std::lock_guard lock(mutex_);
        done_ = std::move(job);
        ready_.notify_all();
    }

    // Runs the reports as they come, calling `between` after each, until the job comes back;
    // then ends the upload as the upload window does.
    void Serve(const std::function<void()>& between = {})
    {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] { return !queue_.empty() || done_ != nullptr; });
                if (queue_.empty()) {
                    BusyAtDone = UploadBusy;  // as the worker left it, before FinishUpload clears it
                    Summary = SummarizeUpload(*done_);
                    FinishUpload(std::move(done_));
                    return;
                }
                task = std::move(queue_.front());
                queue_.pop_front();
            }
            task();
            if (between)
                between();
        }
    }

private:
    void OnMain(const std::function<void()>& change)
    {
        std::mutex doneMutex;
        std::condition_variable doneSignal;
        bool finished = false;
        {
            std::lock_guard lock(mutex_);
            queue_.push_back([&] {
                ReportThreads.push_back(std::this_thread::get_id());
                change();
                std::lock_guard doneLock(doneMutex);
                finished = true;
                doneSignal.notify_all();
            });
            ready_.notify_all();
        }
        std::unique_lock lock(doneMutex);
        doneSignal.wait(lock, [&] { return finished; });
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
    std::unique_ptr<TUploadJob> done_;
};
