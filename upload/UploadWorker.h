#pragma once
// The upload worker: groups a list of local files by the partition that takes each one and stores
// every group into its working directory over one FTP connection, on a thread of its own.
//
// Consistency with the settings window, which may edit the store during an upload: the job
// carries its own copy of the server and its partitions, and the worker reads only that copy.
// The store's records named by the job (the server, and its partitions for the tree) are used on
// the main thread only, and the settings window does not remove a server or a partition while
// UploadUsesServer() says that a running upload targets it.
#include "ftp/FtpClient.h"
#include "store/TervanixDB.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct TUploadJob;

// How the worker shows its progress. Every call but WarnNoPartitions and Finished is carried out
// on the main thread while the worker waits; WarnNoPartitions is shown by the worker itself and
// returns when the user has closed it; Finished hands the job back without waiting.
class IUploadReports {
public:
    virtual ~IUploadReports() = default;
    virtual void ShowState(const std::wstring& text) = 0;
    virtual void ShowServer(const std::wstring& text) = 0;
    virtual void ShowPartition(const std::wstring& text) = 0;
    virtual void ShowFile(const std::wstring& text) = 0;
    virtual void ShowProgress(int position) = 0;
    // A file was stored: `partitionIndex` is the partition's index in `server`, which the main
    // thread resolves against the store.
    virtual void FileStored(PServerRec server, int partitionIndex, const std::wstring& fileName) = 0;
    virtual void WarnNoPartitions(const std::wstring& text) = 0;
    // The server's certificate failed the check: whether to accept it (the user decides).
    virtual bool TrustCertificate(PServerRec server, const TCertificateProblem& problem) = 0;
    virtual void Finished(TUploadJob* job) = 0;
};

// What became of an upload, filled in by the worker and read on the main thread once the job is
// back: every run ends with a word to the user.
struct TUploadOutcome {
    struct TStored {
        int PartitionIndex = -1;  // in the job's copy of the server
        std::wstring Name;
    };
    bool Attempted = false;            // there was a server with partitions and files to try
    int Total = 0;                     // the files that a partition took
    int Skipped = 0;                   // missing paths, folders, files that no partition takes
    std::vector<TStored> Stored;       // in the order they were stored
    std::wstring Failure;              // empty when nothing failed: what failed, where and why
};

struct TUploadJob {
    PServerRec Server = nullptr;       // the target in the store; used on the main thread only
    std::vector<std::wstring> Files;   // the job's own copy of the local paths
    std::optional<TServerRec> Copy;    // what the worker reads: the server as it was at the start
    TFtpClient* Client = nullptr;      // the upload window's client, used by one worker at a time
    IUploadReports* Reports = nullptr;
    TUploadOutcome Outcome;
};

// What the user is told at the end of an upload: lines for the main window's log, the balloon's
// text, and the public links of the stored files (for the clipboard).
struct TUploadSummary {
    std::vector<std::wstring> LogLines;
    std::wstring Balloon;
    bool Failed = false;
    std::wstring Links;  // joined by CR LF
};
// Nothing to say (no list, or a server without partitions, which has its own warning): nullopt.
std::optional<TUploadSummary> SummarizeUpload(const TUploadJob& job);

// The progress bar of one transfer: 0 at the start, forward only to the rounded percentage
// (halves to even), 0 at the end. Each method gives the bar's new position when it must move.
class TUploadProgress {
public:
    int WorkBegin(std::int64_t total);
    std::optional<int> Work(std::int64_t done);
    int WorkEnd();

private:
    std::int64_t FileSize = 0;
    int position_ = 0;
};

extern std::atomic<bool> UploadBusy;
extern std::thread UploadThread;                // main thread only
extern std::thread::id UploadThreadId;          // main thread only; empty when idle

// True from StartUpload until FinishUpload (main thread).
bool UploadRunning();
// Starts the worker for `files` (copied) unless one runs; the caller has shown its window.
// Returns false, and starts nothing, while an upload runs. `client` may still be connected from
// the upload before (a successful upload leaves its connection open): the worker uses that
// connection when it goes to the same server as the same user, and closes it otherwise.
bool StartUpload(PServerRec server, const std::vector<std::wstring>& files, TFtpClient& client,
                 IUploadReports& reports);
// The end of an upload on the main thread, when the job has come back: frees the job, lets the
// worker's thread go, and makes the next upload possible.
void FinishUpload(TUploadJob* job);
// True while a started upload that targets `server` has not been finished (main thread).
bool UploadUsesServer(PServerRec server);

// Points a client at a server: address, login, port, TLS and the encoding of names.
void AddressClient(TFtpClient& client, const TServerRec& server);

// The steps of the worker, public for the tests.
struct TUploadGroups {
    std::vector<PPartRec> GroupPartitions;            // in the order first met
    std::vector<std::vector<std::wstring>> GroupFiles;
    int Total = 0;
};
void GroupByPartition(const TServerRec& server, const std::vector<std::wstring>& files, TUploadGroups& groups);
void FreeGroups(TUploadGroups& groups);
void UploadWorker(TUploadJob* job);
