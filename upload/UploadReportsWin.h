#pragma once
// The worker's reports in the program: each change is carried out on the main thread through
// TUiCall while the worker waits; the end is WM_UPLOAD_DONE posted to the upload window.
#include "gui/UiCall.h"
#include "upload/UploadWorker.h"

#include <windows.h>

#include <atomic>
#include <functional>
#include <string>

constexpr UINT WM_UPLOAD_DONE = WM_USER + 2;

class TWindowUploadReports : public IUploadReports {
public:
    // Run on the main thread; unset ones are skipped.
    std::function<void(const std::wstring&)> OnState, OnServer, OnPartition, OnFile;
    std::function<void(int)> OnProgress;
    std::function<void(PServerRec, int, const std::wstring&)> OnFileStored;
    std::function<bool(PServerRec, const TCertificateProblem&)> OnTrustCertificate;  // unset: refused

    TWindowUploadReports(HWND uploadWindow, const TUiCall& ui) : window_(uploadWindow), ui_(ui) {}
    void SetWindow(HWND uploadWindow) { window_ = uploadWindow; }

    void ShowState(const std::wstring& text) override { Text(OnState, text); }
    void ShowServer(const std::wstring& text) override { Text(OnServer, text); }
    void ShowPartition(const std::wstring& text) override { Text(OnPartition, text); }
    void ShowFile(const std::wstring& text) override { Text(OnFile, text); }
    void ShowProgress(int position) override
    {
        if (OnProgress)
            ui_.Run([&] { OnProgress(position); });
    }
    void FileStored(PServerRec server, int partitionIndex, const std::wstring& name) override
    {
        if (OnFileStored)
            ui_.Run([&] { OnFileStored(server, partitionIndex, name); });
    }
    bool TrustCertificate(PServerRec server, const TCertificateProblem& problem) override
    {
        bool trusted = false;
        if (OnTrustCertificate)
            ui_.Run([&] { trusted = OnTrustCertificate(server, problem); });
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
    void Finished(TUploadJob* job) override
    {
        PostMessageW(window_, WM_UPLOAD_DONE, reinterpret_cast<WPARAM>(job), 0);
    }

private:
    static BOOL CALLBACK CloseWindowOf(HWND window, LPARAM)
    {
        PostMessageW(window, WM_CLOSE, 0, 0);
        return TRUE;
    }
    void Text(const std::function<void(const std::wstring&)>& show, const std::wstring& text)
    {
        if (show)
            ui_.Run([&] { show(text); });
    }

    HWND window_;
    const TUiCall& ui_;
    std::atomic<DWORD> warningThread_{0};
    std::atomic<bool> closing_{false};
};
