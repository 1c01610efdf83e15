// The worker's Windows side, with a plain window of the test standing for the upload window:
// reports are gathered without the worker waiting and taken by the main thread, the end arrives as
// WM_UPLOAD_DONE.
#include "platform/Text.h"
#include "tests/support/MessageBoxes.h"
#include "tests/support/UploadFixture.h"
#include "upload/UploadReportsWin.h"

#include <gtest/gtest.h>

#include <set>
namespace fs = std::filesystem;

namespace {

class TTestWindow {
public:
    TWindowUploadReports* Reports = nullptr;
    bool JobCameBack = false;
    int DoneMessages = 0;
    bool BusyAtDone = true;

    TTestWindow()
    {
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = Proc;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.lpszClassName = L"TervanixTestUploadWindow";
        RegisterClassW(&windowClass);
        window_ = CreateWindowExW(0, windowClass.lpszClassName, L"Загрузка файлов", WS_OVERLAPPEDWINDOW, 0, 0,
                                  360, 126, nullptr, nullptr, windowClass.hInstance, this);
        SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    }
    ~TTestWindow() { DestroyWindow(window_); }
    HWND Handle() const { return window_; }

    // The main thread's message loop until the end message has been handled.
    void PumpUntilDone()
    {
        MSG message;
        while (DoneMessages == 0 && GetMessageW(&message, nullptr, 0, 0) > 0) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }

private:
    static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
    {
        auto* self = reinterpret_cast<TTestWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (message == WM_UPLOAD_DONE && self != nullptr) {
            if (self->Reports != nullptr)
                self->Reports->Deliver();  // as the upload window does: what is gathered comes first
            std::unique_ptr<TUploadJob> job = self->Reports != nullptr ? self->Reports->TakeFinished() : nullptr;
            self->JobCameBack = job != nullptr;
            self->BusyAtDone = UploadBusy;  // the worker's own doing, before FinishUpload clears it
            ++self->DoneMessages;
            EXPECT_EQ(wParam, 0u) << "the job comes back through the reports, not in the message";
            EXPECT_EQ(lParam, 0);
            FinishUpload(std::move(job));
            return 0;
        }
        return DefWindowProcW(window, message, wParam, lParam);
    }

    HWND window_;
};

// The worker goes through a whole upload of many files while the main thread serves nothing; the
// main thread then gets the latest texts, the bar and every stored file, in one batch.
TEST(UploadReportsWin, TheWorkerNeverWaitsForTheMainThreadAndEveryStoredFileArrives)
{
    fixture::TUploadSite site("win-upload", {{L"Картинки", L"img", L"jpg"}, {L"Прочее", L"misc", L"*"}});
    std::vector<std::wstring> files = {site.File(L"a.jpg", 900000, 1)};
    for (int i = 0; i < 40; ++i)
        files.push_back(site.File(L"файл" + std::to_wstring(i) + L".txt", 10, i));
    TTestWindow window;
    TUiCall ui;
    TWindowUploadReports reports(window.Handle(), ui);
    window.Reports = &reports;
    const DWORD mainThread = GetCurrentThreadId();
    std::vector<std::wstring> states, files_shown;
    std::vector<int> bar;
    std::vector<std::wstring> stored;
    int batches = 0, offMainThread = 0;
    reports.OnState = [&](const std::wstring& text) {
        offMainThread += GetCurrentThreadId() != mainThread;
        states.push_back(text);
    };
    reports.OnFile = [&](const std::wstring& text) { files_shown.push_back(text); };
    reports.OnProgress = [&](int position) { bar.push_back(position); };
    reports.OnFilesStored = [&](const std::vector<TStoredFile>& batch) {
        offMainThread += GetCurrentThreadId() != mainThread;
        ++batches;
        for (const auto& file : batch)
            stored.push_back(file.Server->GetPartition(file.PartitionIndex)->Caption + L"/" + file.Name);
    };

    TRemoteClient first, second;
    ASSERT_TRUE(StartUpload(site.Server, files, {&first, &second}, reports));
    // No message is served meanwhile: a worker that waited for the main thread would never end.
    const auto deadline = GetTickCount64() + 60000;
    while (UploadBusy && GetTickCount64() < deadline)
        Sleep(10);
    ASSERT_FALSE(UploadBusy) << "the worker waited for the main thread";
    window.PumpUntilDone();

    EXPECT_EQ(offMainThread, 0);
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), L"Загрузка файлов");
    ASSERT_FALSE(files_shown.empty());
    EXPECT_NE(files_shown.back().find(L"[41/41] "), std::wstring::npos) << WideToUtf8(files_shown.back());
    ASSERT_FALSE(bar.empty());
    EXPECT_EQ(bar.back(), 100);
    ASSERT_EQ(stored.size(), files.size());
    EXPECT_EQ(batches, 1) << "what gathered while the main thread was busy comes as one batch";
    std::set<std::wstring> expected = {L"Картинки/a.jpg"};
    for (int i = 0; i < 40; ++i)
        expected.insert(L"Прочее/файл" + std::to_wstring(i) + L".txt");
    EXPECT_EQ(std::set<std::wstring>(stored.begin(), stored.end()), expected);
    EXPECT_EQ(window.DoneMessages, 1);
    EXPECT_TRUE(window.JobCameBack);
    EXPECT_FALSE(UploadRunning());
    EXPECT_FALSE(window.BusyAtDone) << "the worker clears the busy flag before it posts its end";
    EXPECT_EQ(fixture::ReadFile(site.Remote / "img" / "a.jpg"), fixture::RandomBytes(900000, 1));
    EXPECT_EQ(fixture::ReadFile(site.Remote / L"misc" / L"файл39.txt"), fixture::RandomBytes(10, 39));
}

TEST(UploadReportsWin, ServerWithoutPartitionsShowsAWarningOwnedByTheWindow)
{
    fixture::TUploadSite site("win-nopart", {});
    const std::vector<std::wstring> files = {site.File(L"a.jpg")};
    TTestWindow window;
    TUiCall ui;
    TWindowUploadReports reports(window.Handle(), ui);
    window.Reports = &reports;
    TRemoteClient client;
    TMessageBoxAnswerer ok(L"Tervanix Shell", IDOK);
    ASSERT_TRUE(StartUpload(site.Server, files, client, reports));
    window.PumpUntilDone();
    EXPECT_EQ(ok.Texts(), (std::vector<std::wstring>{L"У хоста \"Тестовый сайт\" отсутствуют разделы"}));
    EXPECT_EQ(ok.Owners(), (std::vector<HWND>{window.Handle()}));
    EXPECT_EQ(window.DoneMessages, 1);
    EXPECT_TRUE(window.JobCameBack);
    EXPECT_FALSE(UploadRunning());
}

} // namespace
