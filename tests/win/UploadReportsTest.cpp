// The worker's Windows side, with a plain window of the test standing for the upload window:
// reports run on the main thread while the worker waits, the end arrives as WM_UPLOAD_DONE.
#include "tests/support/MessageBoxes.h"
#include "tests/support/UploadFixture.h"
#include "upload/UploadReportsWin.h"

#include <gtest/gtest.h>


namespace fs = std::filesystem;

namespace {

class TTestWindow {
public:
    TUploadJob* DoneJob = nullptr;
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
            self->DoneJob = reinterpret_cast<TUploadJob*>(wParam);
            self->BusyAtDone = UploadBusy;  // the worker's own doing, before FinishUpload clears it
            ++self->DoneMessages;
            EXPECT_EQ(lParam, 0);
            FinishUpload(self->DoneJob);
            return 0;
        }
        return DefWindowProcW(window, message, wParam, lParam);
    }

    HWND window_;
};

TEST(UploadReportsWin, ReportsRunOnTheMainThreadAndTheEndIsPosted)
{
    fixture::TUploadSite site("win-upload", {{L"Картинки", L"img", L"jpg"}, {L"Прочее", L"misc", L"*"}});
    const std::vector<std::wstring> files = {site.File(L"a.jpg", 900000, 1), site.File(L"b.txt", 10, 2)};
    TTestWindow window;
    TUiCall ui;
    TWindowUploadReports reports(window.Handle(), ui);
    const DWORD mainThread = GetCurrentThreadId();
    std::vector<std::wstring> texts;
    std::vector<int> bar;
    std::vector<std::wstring> stored;
    int offMainThread = 0;
    const auto record = [&](const std::wstring& text) {
        offMainThread += GetCurrentThreadId() != mainThread;
        texts.push_back(text);
    };
    reports.OnState = reports.OnServer = reports.OnPartition = reports.OnFile = record;
    reports.OnProgress = [&](int position) {
        offMainThread += GetCurrentThreadId() != mainThread;
        bar.push_back(position);
    };
    reports.OnFileStored = [&](PServerRec server, int partition, const std::wstring& name) {
        offMainThread += GetCurrentThreadId() != mainThread;
        stored.push_back(server->GetPartition(partition)->Caption + L"/" + name);
    };

    TFtpClient client;
    ASSERT_TRUE(StartUpload(site.Server, files, client, reports));
    window.PumpUntilDone();

    EXPECT_EQ(offMainThread, 0);
    EXPECT_EQ(texts, (std::vector<std::wstring>{L"Подключение к хосту", L"Загрузка файлов",
                                                L"127.0.0.2 (Тестовый сайт)", L"Картинки", L"[1/2] a.jpg",
                                                L"Прочее", L"[2/2] b.txt"}));
    EXPECT_EQ(stored, (std::vector<std::wstring>{L"Картинки/a.jpg", L"Прочее/b.txt"}));
    ASSERT_FALSE(bar.empty());
    EXPECT_EQ(bar.front(), 0);
    EXPECT_EQ(bar.back(), 0);
    EXPECT_NE(std::find(bar.begin(), bar.end(), 100), bar.end());
    EXPECT_EQ(window.DoneMessages, 1);
    EXPECT_FALSE(UploadRunning());
    EXPECT_FALSE(window.BusyAtDone) << "the worker clears the busy flag before it posts its end";
    EXPECT_TRUE(fs::exists(site.Remote / "img" / "a.jpg"));
    EXPECT_TRUE(fs::exists(site.Remote / "misc" / "b.txt"));
}

TEST(UploadReportsWin, ServerWithoutPartitionsShowsAWarningOwnedByTheWindow)
{
    fixture::TUploadSite site("win-nopart", {});
    const std::vector<std::wstring> files = {site.File(L"a.jpg")};
    TTestWindow window;
    TUiCall ui;
    TWindowUploadReports reports(window.Handle(), ui);
    TFtpClient client;
    TMessageBoxAnswerer ok(L"Tervanix Shell", IDOK);
    ASSERT_TRUE(StartUpload(site.Server, files, client, reports));
    window.PumpUntilDone();
    EXPECT_EQ(ok.Texts(), (std::vector<std::wstring>{L"У хоста \"Тестовый сайт\" отсутствуют разделы"}));
    EXPECT_EQ(ok.Owners(), (std::vector<HWND>{window.Handle()}));
    EXPECT_EQ(window.DoneMessages, 1);
    EXPECT_FALSE(UploadRunning());
}

} // namespace
