#pragma once
// The worker's reports in the program. The labels, the bar and the stored files are gathered; the
// upload window takes them (Deliver) a few times a second and at the end: the worker never waits
// for the main thread, which shows the latest texts and takes the stored files in batches, and
// does no more for a thousand small files than for a few large ones. A certificate question waits
// for its answer (TUiCall). The end is WM_UPLOAD_DONE posted to the upload window, which takes
// what is still gathered first.
#include "gui/UiCall.h"
#include "upload/UploadWorker.h"

#include <windows.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

constexpr UINT WM_UPLOAD_DONE = WM_USER + 2;

class TWindowUploadReports : public IUploadReports {
public:
    // Run on the main thread; unset ones are skipped.
    std::function<void(const std::wstring&)> OnState, OnServer, OnPartition, OnFile;
    std::function<void(int)> OnProgress;
    std::function<void(const std::vector<TStoredFile>&)> OnFilesStored;  // in the order they were stored
    std::function<bool(PServerRec, const TCertificateProblem&)> OnTrustCertificate;  // unset: refused
    std::function<bool(PServerRec, const THostKey&)> OnTrustHostKey;                 // unset: refused

    TWindowUploadReports(HWND uploadWindow, const TUiCall& ui) : window_(uploadWindow), ui_(ui) {}
    void SetWindow(HWND uploadWindow) { window_ = uploadWindow; }

    void ShowState(const std::wstring& text) override { Gather([&] { pending_.State = text; }); }
    void ShowServer(const std::wstring& text) override { Gather([&] { pending_.Server = text; }); }
    void ShowPartition(const std::wstring& text) override { Gather([&] { pending_.Partition = text; }); }
    void ShowFile(const std::wstring& text) override { Gather([&] { pending_.File = text; }); }
    void ShowProgress(int position) override { Gather([&] { pending_.Progress = position; }); }
    void FileStored(PServerRec server, int partitionIndex, const std::wstring& name) override
    {
        Gather([&] { pending_.Stored.push_back({server, partitionIndex, name}); });
    }
    bool TrustCertificate(PServerRec server, const TCertificateProblem& problem) override
    {
        bool trusted = false;
        if (OnTrustCertificate)
            ui_.Run([&] { trusted = OnTrustCertificate(server, problem); });
        return trusted;
    }
    bool TrustHostKey(PServerRec server, const THostKey& key) override
    {
        bool trusted = false;
        if (OnTrustHostKey)
            ui_.Run([&] { trusted = OnTrustHostKey(server, key); });
        return trusted;
    }
    // Shown by the worker itself, owned by the upload window; returns when the user closes it.
    void WarnNoPartitions(const std::wstring& text) override
    {
        warningThread_ = GetCurrentThreadId();
        if (!closing_)
            MessageBoxW(window_, text.c_str(), L"Tervanix Shell", MB_OK | MB_ICONWARNING);
        warningThread_ = 0;
    }
    // From the main thread, at program end: closes the worker's warning, and any it is about to show.
    void CloseWarning()
    {
        closing_ = true;
        if (const DWORD thread = warningThread_)
            EnumThreadWindows(thread, CloseWindowOf, 0);
    }
    // The job waits here for the main thread, which takes it on WM_UPLOAD_DONE.
    void Finished(std::unique_ptr<TUploadJob> job) override
    {
        {
            std::lock_guard lock(lock_);
            finished_ = std::move(job);
        }
        PostMessageW(window_, WM_UPLOAD_DONE, 0, 0);
    }
    std::unique_ptr<TUploadJob> TakeFinished()
    {
        std::lock_guard lock(lock_);
        return std::move(finished_);
    }

    // Main thread, while an upload runs and before its end is handled: shows what was gathered.
    void Deliver()
    {
        TPending taken;
        {
            std::lock_guard lock(lock_);
            taken = std::move(pending_);
            pending_ = TPending();
        }
        Show(OnState, taken.State);
        Show(OnServer, taken.Server);
        Show(OnPartition, taken.Partition);
        Show(OnFile, taken.File);
        if (taken.Progress && OnProgress)
            OnProgress(*taken.Progress);
        if (!taken.Stored.empty() && OnFilesStored)
            OnFilesStored(taken.Stored);
    }

private:
    struct TPending {
        std::optional<std::wstring> State, Server, Partition, File;
        std::optional<int> Progress;
        std::vector<TStoredFile> Stored;
    };

    static BOOL CALLBACK CloseWindowOf(HWND window, LPARAM)
    {
        PostMessageW(window, WM_CLOSE, 0, 0);
        return TRUE;
    }
    static void Show(const std::function<void(const std::wstring&)>& show, const std::optional<std::wstring>& text)
    {
        if (text && show)
            show(*text);
    }
    template <typename Change>
    void Gather(const Change& change)
    {
        std::lock_guard lock(lock_);
        change();
    }

    HWND window_;
    const TUiCall& ui_;
    std::mutex lock_;
    TPending pending_;  // guarded by lock_, as is finished_
    std::unique_ptr<TUploadJob> finished_;
    std::atomic<DWORD> warningThread_{0};
    std::atomic<bool> closing_{false};
};
