#pragma once
// The long operations on the tree, run on the main thread with the main window's client (and
// further connections of their own, see TSessionScheduler): the refresh of every server, and the download and deletion
// of the selected files. The first connection stays open after an operation, and the next one to
// the same server uses it while it still answers. Each
// writes its progress to the log, which lets window messages through at every line; so only one
// runs at a time, and each holds node ids, looked up again before every step.
#include "main/RemoteTree.h"
#include "operations/ServerConnections.h"
#include "remote/RemoteClient.h"
#include "store/TervanixDB.h"

#include <functional>
#include <string>
#include <vector>

class TTreeOperations {
public:
    TTreeOperations(TRemoteTree& tree, TRemoteClient& client, TServerList& store)
        : tree_(tree), client_(client), store_(store) {}
    TTreeOperations(const TTreeOperations&) = delete;
    TTreeOperations& operator=(const TTreeOperations&) = delete;

    // A line for the log (it lets pending messages through).
    std::function<void(const std::wstring&)> OnLog;
    // A server certificate that failed the check: whether the user accepts it.
    std::function<bool(TServerRec&, const TCertificateProblem&)> OnCertificateProblem;
    // Every SFTP connection's host key: whether to go on (trusted, or the user says so).
    std::function<bool(TServerRec&, const THostKey&)> OnHostKey;
    // An operation began or ended: the commands that must wait change their state.
    std::function<void()> OnBusyChanged;

    bool Busy() const { return busy_; }

    // Rebuilds the tree from every server of the store; does nothing while an operation runs.
    // A server out of reach ends the refresh with its error (the caller's error report).
    void Refresh();
    // The selected files into `directory` (which ends with "\\"; created when missing).
    void Download(const std::wstring& directory);
    void Remove();

private:
    struct TSelectedFile {
        TNodeId Id = 0;
        std::wstring Name;   // as listed, the local file's name
        std::wstring Path;   // on the server, for the log
        std::string Remote;  // the raw path on the server
    };
    using TRunAction = void (TTreeOperations::*)(const TServerRec& server, const std::vector<TSelectedFile>& files,
                                                 const std::wstring& directory);
    // Each run of selected files of one server, reached first; then `finalText`.
    void ForSelectedRuns(const std::wstring& finalText, const std::wstring& directory, TRunAction action);
    // Fetches or deletes files of one server over up to its number of connections at once.
    void DownloadFiles(const TServerRec& server, const std::vector<TSelectedFile>& files, const std::wstring& directory);
    void RemoveFiles(const TServerRec& server, const std::vector<TSelectedFile>& files, const std::wstring& directory);
    void AddressServer(TServerRec& server);
    bool IsConnectedTo(const TServerRec& server) const;
    bool ConnectTo(TServerRec& server);
    // Whether the first connection serves `server`: the one kept from before when it still
    // answers (asked once per operation, `verified`), else a new one (logged).
    bool Reach(TServerRec& server, bool& verified);
    void Log(const std::wstring& text);

    // Marks the operations busy for its lifetime.
    class TBusy {
    public:
        explicit TBusy(TTreeOperations& owner);
        ~TBusy();
        TBusy(const TBusy&) = delete;
        TBusy& operator=(const TBusy&) = delete;

    private:
        TTreeOperations& owner_;
    };

    TRemoteTree& tree_;
    TRemoteClient& client_;
    // The further connections close at the end of every operation; the first stays open for the
    // next one (its owner closes it once it has been idle a while).
    TServerConnections connections_{client_};
    TServerList& store_;
    bool busy_ = false;
};
