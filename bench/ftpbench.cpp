// The FTP client driven from the command line for the benchmark:
//   ftpbench put HOST USER PASSWORD REMOTE_DIR LOCAL_FILE...   (the program's upload: its worker
//            over as many connections as a server has by default; a folder stands for its files,
//            in name order: Windows command lines are short)
//   ftpbench get HOST USER PASSWORD REMOTE_DIR NAME LOCAL_FILE
//   ftpbench getall HOST USER PASSWORD REMOTE_DIR LOCAL_DIR   (every file of the folder, over as many
//            connections as a server has by default, as the program's download spreads them)
//   ftpbench walk HOST USER PASSWORD REMOTE_DIR   (the tree's refresh of one partition over as many
//            connections as a server has by default; prints the counts)
//   ftpbench login HOST USER PASSWORD   (one session opened and logged in to, then left: what the
//            others pay before their first command)
// With "--tls FINGERPRINT" first: FTP over TLS, accepting the server's certificate when it passes
// the system's check or has that SHA-256 fingerprint, as a user who trusted it would. With
// "--sftp FINGERPRINT PORT" first: SFTP to that port, trusting the host key of that fingerprint
// ("SHA256:...").
#include "remote/RemoteClient.h"
#include "remote/SessionScheduler.h"
#include "main/PartitionListing.h"
#include "main/RemoteTree.h"
#include "platform/Text.h"
#include "upload/UploadWorker.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

// The files that one "put" argument names: the file, or a folder's files in name order. The
// folder stands in for a list that the peers are handed ready-made, so it is read in one pass:
// under Windows the library's iterator looks at each entry once more.
std::vector<std::filesystem::path> FilesOf(const std::filesystem::path& argument)
{
    if (!std::filesystem::is_directory(argument))
        return {argument};
    std::vector<std::filesystem::path> files;
#ifdef _WIN32
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileExW((argument / L"*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                           nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE)
        throw std::runtime_error("cannot list " + argument.string());
    do {
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            files.push_back(argument / found.cFileName);
    } while (FindNextFileW(search, &found));
    FindClose(search);
#else
    for (const auto& entry : std::filesystem::directory_iterator(argument))
        if (entry.is_regular_file())
            files.push_back(entry.path());
#endif
    std::sort(files.begin(), files.end());
    return files;
}

// A connected client and further ones to the same place, as many in all as a server has by
// default; the further ones close at the end.
struct TConnections {
    explicit TConnections(TRemoteClient& first) : All{&first}
    {
        for (TRemoteClient& other : More) {
            other.Configure(first.Settings());
            other.OnCertificateProblem = first.OnCertificateProblem;
            other.OnHostKey = first.OnHostKey;
            All.push_back(&other);
        }
    }
    ~TConnections()
    {
        for (TRemoteClient& other : More)
            other.Disconnect();
    }
    TRemoteClient More[TServerRec::kDefaultConnections - 1];
    std::vector<TRemoteClient*> All;
};

// The upload worker's reports, shown nowhere; the end is awaited.
class TQuietReports : public IUploadReports {
public:
    void ShowState(const std::wstring&) override {}
    void ShowServer(const std::wstring&) override {}
    void ShowPartition(const std::wstring&) override {}
    void ShowFile(const std::wstring&) override {}
    void ShowProgress(int) override {}
    void FileStored(PServerRec, int, const std::wstring&) override {}
    void WarnNoPartitions(const std::wstring&) override {}
    bool TrustCertificate(PServerRec, const TCertificateProblem& problem) override
    {
        return problem.Fingerprint == Trusted;
    }
    bool TrustHostKey(PServerRec, const THostKey& key) override { return key.Fingerprint == Trusted; }
    void Finished(std::unique_ptr<TUploadJob> job) override { done_.set_value(std::move(job)); }
    std::unique_ptr<TUploadJob> Wait() { return done_.get_future().get(); }

    std::string Trusted;

private:
    std::promise<std::unique_ptr<TUploadJob>> done_;
};

// Stores the files into `folder` as the program does: one partition that takes every file.
int Put(const TServerRec& address, const std::wstring& folder, const std::vector<std::wstring>& files,
        const std::string& trusted)
{
    TServerList store;
    store.Initialize();
    store.NewHost();
    TServerRec& server = *store.GetHost(0);
    server.Caption = L"bench";
    server.Host = address.Host;
    server.Username = address.Username;
    server.Password = address.Password;
    server.Protocol = address.Protocol;
    server.Port = address.Port;
    server.SiteRoot = folder;
    // "bench/run --direct": files stored under their names, without the temporary name and rename.
    server.AtomicReplace = std::getenv("TERVANIX_BENCH_DIRECT") == nullptr;
    // TERVANIX_BENCH_CONNECTIONS=N: at most N connections (what one file costs, with N = 1).
    if (const char* connections = std::getenv("TERVANIX_BENCH_CONNECTIONS"))
        server.Connections = std::atoi(connections);
    server.NewPartition();
    server.GetPartition(0)->Caption = L"all";
    server.GetPartition(0)->ExtList = L"*";
    TRemoteClient clients[TServerRec::kMaxConnections];
    std::vector<TRemoteClient*> pointers;
    for (TRemoteClient& client : clients)
        pointers.push_back(&client);
    TQuietReports reports;
    reports.Trusted = trusted;
    if (!StartUpload(&server, files, pointers, reports))
        return 1;
    std::unique_ptr<TUploadJob> job = reports.Wait();
    const std::wstring failure = job->Outcome.Failure;
    const bool whole = job->Outcome.Stored.size() == files.size();
    FinishUpload(std::move(job));
    for (TRemoteClient& client : clients)
        client.Disconnect();
    if (!failure.empty() || !whole) {
        std::fprintf(stderr, "ftpbench: %s\n", failure.empty() ? "not every file was stored" : WideToUtf8(failure).c_str());
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::string trusted;
    bool tls = false, sftp = false;
    int port = 0;
    if (argc > 2 && std::string(argv[1]) == "--tls") {
        tls = true;
        trusted = argv[2];
        argc -= 2;
        argv += 2;
    } else if (argc > 3 && std::string(argv[1]) == "--sftp") {
        sftp = true;
        trusted = argv[2];
        port = std::atoi(argv[3]);
        argc -= 3;
        argv += 3;
    }
    const std::string mode = argc > 1 ? argv[1] : "";
    if ((mode != "put" || argc < 7) && (mode != "get" || argc != 8) && (mode != "getall" || argc != 7) &&
        (mode != "walk" || argc != 6) && (mode != "login" || argc != 5)) {
        std::fprintf(stderr, "usage: ftpbench [--tls FINGERPRINT | --sftp FINGERPRINT PORT] put HOST USER PASSWORD DIR FILE... | get HOST USER PASSWORD DIR NAME FILE"
                             " | getall HOST USER PASSWORD DIR LOCAL_DIR | walk HOST USER PASSWORD DIR | login HOST USER PASSWORD\n");
        return 2;
    }
    if (mode == "put") {
        TServerRec address;
        address.Host = Utf8ToWide(argv[2]);
        address.Username = Utf8ToWide(argv[3]);
        address.Password = Utf8ToWide(argv[4]);
        address.Protocol = sftp ? TProtocol::Sftp : tls ? TProtocol::FtpTls : TProtocol::Ftp;
        address.Port = port;
        std::vector<std::wstring> files;
        for (int i = 6; i < argc; ++i)
            for (const auto& file : FilesOf(argv[i]))
                files.push_back(file.wstring());
        return Put(address, Utf8ToWide(argv[5]), files, trusted);
    }
    try {
        TRemoteClient client;
        client.Host = Utf8ToWide(argv[2]);
        client.Username = Utf8ToWide(argv[3]);
        client.Password = Utf8ToWide(argv[4]);
        client.Protocol = sftp ? TProtocol::Sftp : tls ? TProtocol::FtpTls : TProtocol::Ftp;
        if (port != 0)
            client.Port = static_cast<std::uint16_t>(port);
        client.OnCertificateProblem = [&](const TCertificateProblem& problem) { return problem.Fingerprint == trusted; };
        client.OnHostKey = [&](const THostKey& key) { return key.Fingerprint == trusted; };
        client.Connect();
        if (mode == "login") {
            // Left without a goodbye: the time is the login's alone.
            std::fflush(stdout);
            std::_Exit(0);
        }
        if (mode == "walk") {
            // The refresh's own code: a partition whose folder is REMOTE_DIR, listed into a tree.
            TServerRec server;
            server.SiteRoot = Utf8ToWide(argv[5]);
            TPartRec partition;
            TRemoteTree tree;
            int nodes = 0, failures = 0;
            tree.OnChanged = [&] {};
            const TNodeId part = tree.AddNode(tree.AddNode(0, L"server", vtRoot), L"partition", vtPart);
            TConnections connections(client);
            tree.BeginUpdate();
            ListPartition(connections.All, tree, part, &server, &partition, [&](const std::wstring&) { ++failures; });
            tree.EndUpdate();
            const std::function<void(const TRemoteTree::TNode&)> count = [&](const TRemoteTree::TNode& node) {
                for (const auto& child : node.Children) {
                    ++nodes;
                    count(*child);
                }
            };
            count(*tree.Find(part));
            std::printf("%d entries, %d failures\n", nodes, failures);
            client.Disconnect();
            return failures == 0 ? 0 : 1;
        }
        client.ChangeDir(Utf8ToWide(argv[5]));
        if (mode == "getall") {
            client.List();
            std::vector<TRemoteEntry> files;
            for (const auto& item : client.DirectoryListing())
                if (item.ItemType == TRemoteItemType::File)
                    files.push_back(item);
            TConnections connections(client);
            const std::string folder = argv[5];
            std::string failure;
            TSessionScheduler scheduler(connections.All, static_cast<int>(files.size()));
            for (std::size_t i = 0; i < files.size(); ++i)
                scheduler.Add(i);
            TSessionScheduler::TSchedule schedule;
            schedule.Work = [&](TSessionScheduler::TLane& lane, TSessionScheduler::TItem item) {
                std::ofstream out(std::filesystem::path(argv[6]) / WideToUtf8(files[item.Id].FileName),
                                  std::ios::binary | std::ios::trunc);
                lane.Client.GetRaw(folder + "/" + files[item.Id].RawName, out);
                out.close();
                if (!out)
                    throw ERemoteError("cannot write a local file");
            };
            schedule.Failed = [&](TSessionScheduler::TItem, const std::exception& error) { failure = error.what(); };
            scheduler.Run(schedule);
            if (!failure.empty())
                throw ERemoteError(failure);
        } else {
            std::ofstream out(argv[7], std::ios::binary | std::ios::trunc);
            client.Get(Utf8ToWide(argv[6]), out);
            out.close();
            if (!out)
                throw ERemoteError("cannot write the local file");
        }
        client.Disconnect();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ftpbench: %s\n", e.what());
        return 1;
    }
    return 0;
}
