/*
 * Shows a running upload and drives it from the main thread. UploadFiles brings the window up and
 * starts the job, and a repeating timer then delivers what the job has reported to the labels, the
 * bar and the owner's handlers. WM_UPLOAD_DONE hands the finished job back, after which the window
 * resets, hides and tells the owner. A second timer closes the connection kept from an upload once
 * it has been idle for a while. The two timers share WM_TIMER and are told apart by their ids.
 */
#include "upload/FmShowUpload.h"

#include "gui/MessagePump.h"

#include <shellapi.h>

TfrmShowUpload* frmShowUpload = nullptr;

namespace {
constexpr wchar_t kDash[] = L"\u2014";
}

TfrmShowUpload::TfrmShowUpload(const TUiCall& ui, const std::wstring& publisherUrl)
    : publisherUrl_(publisherUrl), reports_(nullptr, ui)
{
    // No owner: a top-level window with a taskbar button of its own.
    CreateForm(L"TfrmShowUpload", L"Загрузка файлов", WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, 360, 126);
    SetWindowLongPtrW(Handle(), GWL_EXSTYLE, GetWindowLongPtrW(Handle(), GWL_EXSTYLE) | WS_EX_APPWINDOW);
    // The reports were constructed with a null window, because the handle exists only once
    // CreateForm has run.
    reports_.SetWindow(Handle());

    font_.SetDpi(Dpi());
    const HWND self = Handle();
    const HFONT font = font_.Handle();
    const struct {
        TLabel& Name;
        const wchar_t* Caption;
        TLabel& Value;
    } rows[] = {{lblStateNm, L"Статус:", lblState},
                {lblServerNameNm, L"Сервер:", lblServerName},
                {lblPartNm, L"Раздел:", lblPart},
                {lblFilenameNm, L"Файл:", lblFilename}};
    for (const auto& row : rows) {
        row.Name.Create(self, row.Caption, font);
        row.Value.Create(self, kDash, font);
        row.Value.AutoSize = true;
    }
    prog.Create(self, 100);
    lblCopyLeft.Create(self, publisherUrl_, font, true);
    lblCopyLeft.AutoSize = true;
    lblCopyLeft.OnClick = [this] { lblCopyLeftClick(); };
    Layout();
    // Set again after Layout, which gives a label without a width a provisional Scale(10); the
    // auto-sized label then takes the width of its text.
    for (const auto& row : rows)
        row.Value.SetText(kDash);
    lblCopyLeft.SetText(publisherUrl_);
    CentreLink();

    reports_.OnState = [this](const std::wstring& text) { lblState.SetText(text); };
    reports_.OnServer = [this](const std::wstring& text) { lblServerName.SetText(text); };
    reports_.OnPartition = [this](const std::wstring& text) { lblPart.SetText(text); };
    reports_.OnFile = [this](const std::wstring& text) { lblFilename.SetText(text); };
    reports_.OnProgress = [this](int position) { prog.SetPosition(position); };
    reports_.OnFilesStored = [this](const std::vector<TStoredFile>& files) {
        if (OnFilesStored)
            OnFilesStored(files);
    };
    // With no handler set the answer is false, so an unknown certificate is refused; the host key
    // below is treated alike.
    reports_.OnTrustCertificate = [this](PServerRec server, const TCertificateProblem& problem) {
        return OnTrustCertificate && OnTrustCertificate(server, problem);
    };
    reports_.OnTrustHostKey = [this](PServerRec server, const THostKey& key) {
        return OnTrustHostKey && OnTrustHostKey(server, key);
    };
}

// The job works with the clients and reports that are members here, so it must have ended before
// they are destroyed.
TfrmShowUpload::~TfrmShowUpload() { AbortAndWait(); }

// Places the rows 20 units apart, at 8, 28, 48 and 68, which leaves the bar at 88. Value labels
// keep the width they already have, so a new layout does not cut their text.
void TfrmShowUpload::Layout()
{
    const struct {
        TLabel& Name;
        int Width;
        TLabel& Value;
    } rows[] = {{lblStateNm, 49, lblState}, {lblServerNameNm, 49, lblServerName}, {lblPartNm, 49, lblPart},
                {lblFilenameNm, 35, lblFilename}};
    int top = 8;
    for (const auto& row : rows) {
        row.Name.SetBounds(Scale(8), Scale(top), Scale(row.Width), Scale(14));
        const RECT value = row.Value.Bounds();
        row.Value.SetBounds(Scale(63), Scale(top), value.right > value.left ? value.right - value.left : Scale(10),
                            Scale(14));
        top += 20;
    }
    prog.SetBounds(Scale(8), Scale(88), Scale(344), Scale(17));
}

// FormCreate: the link is centred once, on the width its text gives it.
void TfrmShowUpload::CentreLink()
{
    // Measured in the current font, so the font must be set first. Unscaled, a text 100 wide
    // starts at 180 - 50 = 130.
    const int width = lblCopyLeft.TextWidth();
    lblCopyLeft.SetBounds(Scale(360) / 2 - width / 2, Scale(108), width + 1, Scale(14));
}

void TfrmShowUpload::DpiChanged()
{
    font_.SetDpi(Dpi());
    ApplyFont(font_.Handle());
    Layout();
    for (TLabel* label : {&lblState, &lblServerName, &lblPart, &lblFilename})
        label->SetText(label->Text());  // auto-sized: measured anew in the new font
    CentreLink();
}

void TfrmShowUpload::UploadFiles(PServerRec targetServer, const std::vector<std::wstring>& localFiles)
{
    if (UploadRunning())
        return;
    Show();
    // Brings the window back if the user had minimized it.
    ShowWindow(Handle(), SW_RESTORE);
    // Lifted above the other windows: stay-on-top, and at once back.
    SetWindowPos(Handle(), HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    SetWindowPos(Handle(), HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    SetForegroundWindow(Handle());
    // The kept connection is about to be used again, so its idle time ends here.
    KillTimer(Handle(), kIdleTimer);
    if (StartUpload(targetServer, localFiles, connections_.All(), reports_))
        SetTimer(Handle(), kReportTimer, kReportMs, nullptr);
}

void TfrmShowUpload::AbortAndWait()
{
    if (!UploadRunning())
        return;
    // All clients are told to abort before the wait begins, so they wind down side by side.
    for (TRemoteClient* client : connections_.All())
        client->Abort();
    // The worker may be waiting for the main thread, or for the user at its warning: serve
    // messages and close that warning until its end. A second "Выход" (WM_QUIT) changes nothing:
    // nothing the worker uses may go before it has ended.
    PumpUntil([this] {
        // Repeated with each check, since a warning may still come up after the abort.
        reports_.CloseWarning();
        return !UploadRunning();
    });
}

bool TfrmShowUpload::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result)
{
    switch (message) {
    case WM_UPLOAD_DONE:
        // The job's ownership passes from the reports to WMUploadDone; with none to take, the
        // message has no effect.
        if (std::unique_ptr<TUploadJob> job = reports_.TakeFinished())
            WMUploadDone(std::move(job));
        result = 0;
        return true;
    case WM_TIMER:
        if (wParam == kReportTimer) {
            reports_.Deliver();
            result = 0;
            return true;
        }
        if (wParam != kIdleTimer)
            return false;
        // Idle long enough: the kept connection goes (the worker does not run, so nobody uses it).
        KillTimer(Handle(), kIdleTimer);
        // KillTimer does not remove a WM_TIMER already queued, so one may arrive after a new
        // upload has started; closing the connections then would break it.
        if (!UploadRunning())
            connections_.DisconnectAll();
        result = 0;
        return true;
    case WM_CTLCOLORSTATIC:
        // Only the link is painted blue; the other labels get the default colours. The brush
        // belongs to the system and must not be deleted.
        if (reinterpret_cast<HWND>(lParam) == lblCopyLeft.Handle()) {
            const HDC dc = reinterpret_cast<HDC>(wParam);
            SetTextColor(dc, RGB(0, 0, 255));
            SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
            result = reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
            return true;
        }
        return false;
    default:
        return false;
    }
}

void TfrmShowUpload::WMUploadDone(std::unique_ptr<TUploadJob> job)
{
    KillTimer(Handle(), kReportTimer);
    reports_.Deliver();  // every stored file reaches the tree before the end is told
    // Reset only after the last delivery, which would otherwise write old values over the dashes.
    for (TLabel* label : {&lblState, &lblServerName, &lblPart, &lblFilename})
        label->SetText(kDash);
    prog.SetPosition(0);
    // Taken while the job is still here, as the next line gives it away.
    const std::optional<TUploadSummary> summary = SummarizeUpload(*job);
    FinishUpload(std::move(job));
    // RunUpload disconnects every client after a failure, so an open connection here is one worth
    // keeping for the next upload.
    if (IdFTP1.Connected())
        SetTimer(Handle(), kIdleTimer, TServerConnections::kKeepOpenMs, nullptr);
    Hide();
    // Told last: a handler that starts the next upload shows the window again, and a later Hide
    // would undo that.
    if (summary && OnUploadEnded)
        OnUploadEnded(*summary);
}

void TfrmShowUpload::lblCopyLeftClick()
{
    ShellExecuteW(nullptr, L"open", publisherUrl_.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}
