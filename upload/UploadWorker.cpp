#include "upload/UploadWorker.h"

#include "platform/File.h"

#include <algorithm>
#include <cmath>
#include <memory>

std::atomic<bool> UploadBusy{false};
std::thread UploadThread;
std::thread::id UploadThreadId;

namespace {

PServerRec RunningServer = nullptr;  // main thread only

int IndexOf(const TServerRec& server, PPartRec part)
{
    for (int i = 0; i < server.PartitionCount(); ++i) {
        if (server.GetPartition(i) == part)
            return i;
    }
    return -1;
}

// Binds the client's progress events to the bar for the length of one upload.
class TProgressBinding {
public:
    TProgressBinding(TFtpClient& client, IUploadReports& reports) : client_(client)
    {
        client.OnWorkBegin = [this, &reports](TFtpWorkMode, std::int64_t total) {
            reports.ShowProgress(progress_.WorkBegin(total));
        };
        client.OnWork = [this, &reports](TFtpWorkMode, std::int64_t done) {
            if (const auto position = progress_.Work(done))
                reports.ShowProgress(*position);
        };
        client.OnWorkEnd = [this, &reports](TFtpWorkMode) { reports.ShowProgress(progress_.WorkEnd()); };
    }
    ~TProgressBinding()
    {
        client_.OnWorkBegin = nullptr;
        client_.OnWork = nullptr;
        client_.OnWorkEnd = nullptr;
    }
    TProgressBinding(const TProgressBinding&) = delete;
    TProgressBinding& operator=(const TProgressBinding&) = delete;

private:
    TFtpClient& client_;
    TUploadProgress progress_;
};

std::wstring Quoted(const std::wstring& text) { return L"\"" + text + L"\""; }

// Enters a partition's folder. The first command on a connection kept from the upload before
// finds out whether the server closed it while it was idle: then it is opened anew, silently.
void EnterFolder(TFtpClient& client, const std::wstring& folder, bool& kept)
{
    try {
        client.ChangeDirFromHome(folder);
    } catch (const EFtpError&) {
        const bool closedWhileIdle = kept && !client.Connected();
        kept = false;
        if (!closedWhileIdle)
            throw;
        client.Connect();
        client.ChangeDirFromHome(folder);
    }
    kept = false;
}

// `doing` names the step under way, so that a failure says what failed and where.
void StoreGroups(TUploadJob& job, const TServerRec& server, TUploadGroups& groups, std::wstring& doing)
{
    TFtpClient& client = *job.Client;
    IUploadReports& reports = *job.Reports;
    const std::wstring onServer = L" на сервере " + Quoted(server.Caption);
    doing = L"Не удалось подключиться к серверу " + Quoted(server.Caption);
    bool kept = client.Connected();
    if (!kept)
        client.Connect();
    reports.ShowState(L"Загрузка файлов");
    reports.ShowServer(server.Host + L" (" + server.Caption + L")");

    int begun = 0;
    for (size_t i = 0; i < groups.GroupPartitions.size(); ++i) {
        const PPartRec part = groups.GroupPartitions[i];
        // Joined as they stand: the store keeps SiteRoot and WorkDir in the form the user gave. A
        // relative one is taken from the login folder for every partition alike.
        const std::wstring folder = server.SiteRoot + L"/" + part->WorkDir;
        doing = L"Не удалось перейти в папку " + Quoted(folder) + onServer;
        EnterFolder(client, folder, kept);
        reports.ShowPartition(part->Caption);
        for (const auto& path : groups.GroupFiles[i]) {
            const std::wstring name = ExtractFileName(path);
            reports.ShowFile(L"[" + std::to_wstring(begun + 1) + L"/" + std::to_wstring(groups.Total) +
                             L"] " + name);
            ++begun;
            doing = L"Не удалось загрузить файл " + Quoted(name) + L" на сервер " + Quoted(server.Caption);
            client.Put(path);
            const int partIndex = IndexOf(server, part);
            job.Outcome.Stored.push_back({partIndex, name});
            reports.FileStored(job.Server, partIndex, name);
        }
    }
    FreeGroups(groups);
}

// Whether the client's connection goes where and as whom the server's record says.
bool AddressedTo(const TFtpClient& client, const TServerRec& server)
{
    return client.Host == server.Host && client.Username == server.Username && client.Password == server.Password &&
           client.Port == TServerRec::kFtpPort && client.UseTls == server.UseTls &&
           client.NameEncoding == static_cast<TNameEncoding>(server.NameEncoding);
}

void Upload(TUploadJob& job, const TServerRec& server)
{
    job.Reports->ShowState(L"Подключение к хосту");
    TFtpClient& client = *job.Client;
    // A connection kept from the upload before serves this one only when it goes to the same
    // place as the same user.
    if (client.Connected() && !AddressedTo(client, server))
        client.Disconnect();
    AddressClient(client, server);
    client.OnCertificateProblem = [&job](const TCertificateProblem& problem) {
        return job.Reports->TrustCertificate(job.Server, problem);
    };

    TUploadGroups groups;
    GroupByPartition(server, job.Files, groups);
    job.Outcome.Attempted = true;
    job.Outcome.Total = groups.Total;
    job.Outcome.Skipped = static_cast<int>(job.Files.size()) - groups.Total;
    {
        TProgressBinding binding(client, *job.Reports);
        std::wstring doing;
        try {
            StoreGroups(job, server, groups, doing);
        } catch (const std::exception& error) {
            // The upload stops at its first failure; what was stored stays stored, and the user
            // is told what failed and how many files did not go.
            job.Outcome.Failure = doing + L": " + FailureReason(error);
        } catch (...) {
            job.Outcome.Failure = doing;
        }
    }
    // After a success the connection stays open for the next hand-over, which then pays for no
    // connect, TLS handshake and login; its owner closes it once it has been idle a while.
    if (!job.Outcome.Failure.empty())
        client.Disconnect();
    client.OnCertificateProblem = nullptr;
    FreeGroups(groups);
}

} // namespace

void AddressClient(TFtpClient& client, const TServerRec& server)
{
    client.Host = server.Host;
    client.Username = server.Username;
    client.Password = server.Password;
    client.Port = TServerRec::kFtpPort;
    client.UseTls = server.UseTls;
    client.NameEncoding = static_cast<TNameEncoding>(server.NameEncoding);
}

int TUploadProgress::WorkBegin(std::int64_t total)
{
    FileSize = total;
    position_ = 0;
    return 0;
}

std::optional<int> TUploadProgress::Work(std::int64_t done)
{
    if (FileSize <= 0)
        return std::nullopt;  // nothing announced: no percentage to show
    // Rounded to nearest, a half to the even neighbour (the default floating-point rounding).
    const int percent = static_cast<int>(std::nearbyint(static_cast<double>(done) / static_cast<double>(FileSize) * 100.0));
    if (percent <= position_)
        return std::nullopt;
    position_ = percent;
    return percent;
}

int TUploadProgress::WorkEnd()
{
    position_ = 0;
    return 0;
}

void GroupByPartition(const TServerRec& server, const std::vector<std::wstring>& files, TUploadGroups& groups)
{
    for (const auto& path : files) {
        if (!FileExists(path))
            continue;
        const PPartRec part = server.GetByExt(LowExt(path));
        if (part == nullptr)
            continue;
        const auto found = std::find(groups.GroupPartitions.begin(), groups.GroupPartitions.end(), part);
        const size_t group = static_cast<size_t>(found - groups.GroupPartitions.begin());
        if (found == groups.GroupPartitions.end()) {
            groups.GroupPartitions.push_back(part);
            groups.GroupFiles.emplace_back();
        }
        groups.GroupFiles[group].push_back(path);
        ++groups.Total;
    }
}

void FreeGroups(TUploadGroups& groups)
{
    groups.GroupFiles.clear();
    groups.GroupPartitions.clear();
}

void UploadWorker(TUploadJob* job)
{
    IUploadReports& reports = *job->Reports;
    if (!job->Copy && !job->Files.empty()) {
        job->Outcome.Attempted = true;
        job->Outcome.Total = static_cast<int>(job->Files.size());
        job->Outcome.Failure = L"Сервер для загрузки не найден: его нет в списке серверов";
    } else if (job->Copy && !job->Files.empty()) {
        const TServerRec& server = *job->Copy;
        if (server.PartitionCount() <= 0) {
            reports.WarnNoPartitions(L"У хоста \"" + server.Caption + L"\" отсутствуют разделы");
        } else {
            Upload(*job, server);
            UploadBusy = false;
        }
    }
    reports.Finished(job);  // the job now belongs to the main thread again
}

bool UploadRunning() { return UploadThreadId != std::thread::id(); }

bool StartUpload(PServerRec server, const std::vector<std::wstring>& files, TFtpClient& client,
                 IUploadReports& reports)
{
    if (UploadRunning())
        return false;
    UploadBusy = true;
    auto job = std::make_unique<TUploadJob>();
    job->Server = server;
    job->Files = files;
    if (server != nullptr)
        job->Copy.emplace(*server);
    job->Client = &client;
    job->Reports = &reports;
    RunningServer = server;
    try {
        UploadThread = std::thread(UploadWorker, job.get());
    } catch (...) {
        // No thread, no upload: nothing may stay busy.
        RunningServer = nullptr;
        UploadBusy = false;
        throw;
    }
    job.release();  // the worker's now, until it hands the job back
    UploadThreadId = UploadThread.get_id();
    return true;
}

void FinishUpload(TUploadJob* job)
{
    delete job;
    // The worker touches nothing after handing the job back; joining makes sure it has ended
    // before anything it used can go.
    if (UploadThread.joinable())
        UploadThread.join();
    UploadThreadId = std::thread::id();
    RunningServer = nullptr;
    UploadBusy = false;
}

bool UploadUsesServer(PServerRec server)
{
    return server != nullptr && UploadRunning() && RunningServer == server;
}

std::optional<TUploadSummary> SummarizeUpload(const TUploadJob& job)
{
    const TUploadOutcome& outcome = job.Outcome;
    if (!outcome.Attempted)
        return std::nullopt;
    TUploadSummary summary;
    const std::wstring caption = job.Copy ? job.Copy->Caption : std::wstring();
    const int stored = static_cast<int>(outcome.Stored.size());
    if (!outcome.Failure.empty()) {
        summary.Failed = true;
        summary.Balloon = outcome.Failure;
        summary.LogLines.push_back(outcome.Failure);
        summary.LogLines.push_back(L"Не загружено файлов: " + std::to_wstring(outcome.Total - stored));
        if (stored > 0)
            summary.LogLines.push_back(L"Загружено до ошибки: " + std::to_wstring(stored));
    } else {
        summary.Balloon = L"Загружено файлов: " + std::to_wstring(stored);
        summary.LogLines.push_back(L"Загружено файлов на сервер \"" + caption + L"\": " + std::to_wstring(stored));
    }
    if (outcome.Skipped > 0)
        summary.LogLines.push_back(L"Пропущено файлов (не найдены или не подходят ни к одному разделу): " +
                                   std::to_wstring(outcome.Skipped));
    if (job.Copy) {
        for (const auto& file : outcome.Stored) {
            const PPartRec part = job.Copy->GetPartition(file.PartitionIndex);
            if (part == nullptr)
                continue;
            if (!summary.Links.empty())
                summary.Links += L"\r\n";
            summary.Links += PublicFileLink(job.Copy->SiteURL, part->WorkDir, file.Name);
        }
    }
    return summary;
}
