#pragma once
// The upload window: state, server, partition, numbered file and a progress bar of the running
// upload. It carries the worker's FTP clients: the first one's connection stays open for a while
// after a successful upload (the next hand-over to the same server uses it), the others serve as
// further connections at once. It shows itself when an upload starts and hides at its end;
// closing it only hides it.
#include "operations/ServerConnections.h"
#include "remote/RemoteClient.h"
#include "gui/Controls.h"
#include "gui/Form.h"
#include "gui/UiCall.h"
#include "upload/UploadReportsWin.h"

#include <string>
#include <vector>

class TfrmShowUpload : public TForm {
public:
    // `publisherUrl`: the address that the link label shows and opens.
    TfrmShowUpload(const TUiCall& ui, const std::wstring& publisherUrl);
    ~TfrmShowUpload() override;

    // Starts uploading `localFiles` (copied) to `targetServer`; does nothing while an upload runs.
    void UploadFiles(PServerRec targetServer, const std::vector<std::wstring>& localFiles);
    // At program end: breaks off a running upload and serves messages until it has ended.
    void AbortAndWait();

    // Stored files for the main window's tree, in batches (run on the main thread).
    std::function<void(const std::vector<TStoredFile>&)> OnFilesStored;
    // The end of an upload, after the window has hidden and the next upload may start.
    std::function<void(const TUploadSummary&)> OnUploadEnded;
    // A server certificate that failed the check, on the main thread: whether to accept it.
    std::function<bool(PServerRec, const TCertificateProblem&)> OnTrustCertificate;
    std::function<bool(PServerRec, const THostKey&)> OnTrustHostKey;

    TLabel lblStateNm, lblState, lblServerNameNm, lblServerName, lblPartNm, lblPart, lblFilenameNm, lblFilename;
    TLabel lblCopyLeft;
    TProgressBar prog;
    TRemoteClient IdFTP1;

    void lblCopyLeftClick();

protected:
    bool HandleMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;

    void DpiChanged() override;

private:
    void WMUploadDone(std::unique_ptr<TUploadJob> job);
    void Layout();
    void CentreLink();

    // IdFTP1 and the further connections of an upload; the first stays open a while after an
    // upload, for the next hand-over.
    TServerConnections connections_{IdFTP1};
    static constexpr UINT_PTR kIdleTimer = 1;
    // How often the labels and the bar show what the running upload reported.
    static constexpr UINT_PTR kReportTimer = 2;
    static constexpr UINT kReportMs = 50;

    TFont font_{L"Courier New", -11};
    std::wstring publisherUrl_;
    TWindowUploadReports reports_;
};

extern TfrmShowUpload* frmShowUpload;
