#pragma once
// The upload worker: groups a list of local files by the partition that takes each one and stores
// every group into its working directory, on a thread of its own, over as many connections at
// once as the server's setting allows (each connection takes the next file in group order).
//
// Consistency with the settings window, which may edit the store during an upload: the job
// carries its own copy of the server and its partitions, and the worker reads only that copy.
// The store's records named by the job (the server, and its partitions for the tree) are used on
// the main thread only, and the settings window does not remove a server or a partition while
// UploadUsesServer() says that a running upload targets it.
#include "operations/RemoteFolders.h"
#include "operations/ServerConnections.h"
#include "remote/RemoteClient.h"
#include "store/TervanixDB.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct TUploadJob;

// A stored file as the main thread gets it: the partition's index in the server's record.
struct TStoredFile {
    PServerRec Server = nullptr;
    int PartitionIndex = -1;
    std::wstring Name;
};

// How the worker shows its progress. The calls come from the worker's connections, several at
// once; they reach the main thread, which may take them in batches (the labels show the latest
// text, the stored files come in order). TrustCertificate and TrustHostKey wait for the main
// thread's answer;
// WarnNoPartitions is shown by the worker itself and returns when the user has closed it;
// Finished hands the job back without waiting, after every other report.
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
    // An SFTP server's host key that the job's copy of the server does not trust: whether to go on
    // (the user decides, or the key was trusted meanwhile).
    virtual bool TrustHostKey(PServerRec server, const THostKey& key) = 0;
    // The job comes back, owned by whoever takes it on the main thread.
    virtual void Finished(std::unique_ptr<TUploadJob> job) = 0;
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
    std::vector<std::wstring> NotStored;  // after a failure: the names of the files that did not go
    std::vector<std::wstring> FoldersMade;  // partitions' folders that were missing, in the order made
    std::vector<std::wstring> Notices;      // what the server's sessions had to say, each once
    std::vector<std::wstring> Retries;      // files tried again after a lost connection, a line each
    std::array<int, kStoredCheckKinds> Checked{};  // stored files by how they were found whole
};

struct TUploadJob {
    PServerRec Server = nullptr;       // the target in the store; used on the main thread only
    std::vector<std::wstring> Files;   // the job's own copy of the local paths
    std::optional<TServerRec> Copy;    // what the worker reads: the server as it was at the start
    // The upload window's clients, used by one worker at a time; the first may come connected from
    // the upload before. As many connections as there are clients, at most.
    std::vector<TRemoteClient*> Clients;
    IUploadReports* Reports = nullptr;
    TUploadOutcome Outcome;
};

// What the user is told at the end of an upload: lines for the main window's log, the balloon's
// text, and the public links of the stored files (for the clipboard).
// "Не загружено файлов: 2 ("a.txt", "b.txt")": the count, and the names up to ten, then "и ещё N".
std::wstring NotStoredLine(int count, const std::vector<std::wstring>& names);
// How the stored files were checked: "проверено по SHA-256", or the count of each way
// ("проверено по SHA-256: 3, по размеру: 1, не проверено: 1"); empty when none was stored.
std::wstring CheckedText(const std::array<int, kStoredCheckKinds>& checked);

struct TUploadSummary {
    std::vector<std::wstring> LogLines;
    std::wstring Balloon;
    bool Failed = false;
    std::wstring Links;  // joined by CR LF
};
// Nothing to say (no list, or a server without partitions, which has its own warning): nullopt.
std::optional<TUploadSummary> SummarizeUpload(const TUploadJob& job);

// The progress bar of a whole upload: the rounded percentage (halves to even) of the job's bytes
// that went through, forward only. Fed by several connections at once.
class TUploadProgress {
public:
    explicit TUploadProgress(std::int64_t total) : total_(total) {}
    // `bytes` more went through: the bar's new position when it must move. `show`, when given, is
    // told that position before another thread can move the bar on: connections that advance at
    // once never make the bar step back.
    std::optional<int> Advance(std::int64_t bytes, const std::function<void(int)>& show = nullptr);
    // The bytes that went through so far.
    std::int64_t Done();

private:
    std::mutex lock_;
    const std::int64_t total_;
    std::int64_t done_ = 0;  // guarded by lock_
    int position_ = 0;       // guarded by lock_
};

// How long the work left would take at the pace of the work done in `elapsed`, judged by files and
// by bytes, whichever says longer; without any pace yet, the longest time there is.
std::chrono::duration<double> EstimateWorkLeft(std::chrono::steady_clock::duration elapsed, std::size_t filesDone,
                                               std::size_t filesLeft, std::int64_t bytesDone, std::int64_t bytesLeft);

extern std::atomic<bool> UploadBusy;
extern std::thread UploadThread;                // main thread only
extern std::thread::id UploadThreadId;          // main thread only; empty when idle

// True from StartUpload until FinishUpload (main thread).
bool UploadRunning();
// Starts the worker for `files` (copied) unless one runs; the caller has shown its window.
// Returns false, and starts nothing, while an upload runs. The first client may still be
// connected from the upload before (a successful upload leaves that connection open, and closes
// the others): the worker uses it when it goes to the same server as the same user, and closes it
// otherwise.
bool StartUpload(PServerRec server, const std::vector<std::wstring>& files, const std::vector<TRemoteClient*>& clients,
                 IUploadReports& reports);
// The same over one connection.
bool StartUpload(PServerRec server, const std::vector<std::wstring>& files, TRemoteClient& client,
                 IUploadReports& reports);
// The end of an upload on the main thread, when the job has come back: frees the job, lets the
// worker's thread go, and makes the next upload possible.
void FinishUpload(std::unique_ptr<TUploadJob> job);
// True while a started upload that targets `server` has not been finished (main thread).
bool UploadUsesServer(PServerRec server);

// The steps of the worker, public for the tests.
struct TUploadGroups {
    std::vector<PPartRec> GroupPartitions;            // in the order first met
    std::vector<std::vector<std::wstring>> GroupFiles;
    int Total = 0;
    std::int64_t TotalBytes = 0;  // of the files as they were when grouped
};
void GroupByPartition(const TServerRec& server, const std::vector<std::wstring>& files, TUploadGroups& groups);
void FreeGroups(TUploadGroups& groups);
void UploadWorker(std::unique_ptr<TUploadJob> job);
