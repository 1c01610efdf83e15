#include "main/TreeOperations.h"

#include "main/FileActions.h"
#include "main/PartitionListing.h"
#include "operations/RemoteWalk.h"
#include "remote/SessionScheduler.h"
#include "platform/File.h"
#include "platform/Handle.h"
#include "platform/Text.h"

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

// The long name of an existing file, or empty when there is none.
std::wstring LongNameOf(const std::filesystem::path& path)
{
    WIN32_FIND_DATAW found{};
    const TFindHandle search(FindFirstFileW(path.c_str(), &found));
    if (!search)
        return {};
    return found.cFileName;
}

} // namespace

std::wstring DownloadTargetProblem(const std::wstring& directory, const std::wstring& name)
{
    const std::filesystem::path folder(directory);
    const std::filesystem::path target = folder / std::filesystem::path(name);
    // The folder of the final path must be the download directory itself ("x\\" and "x" alike).
    if (!IsSafeLocalFileName(name) || target.parent_path() != folder.parent_path())
        return L"такое имя нельзя дать файлу в Windows";
    // "PROGRA~1.TXT" may reach a file of quite another name: that file is not the one asked for.
    const std::wstring existing = LongNameOf(target);
    if (!existing.empty() &&
        CompareStringOrdinal(existing.c_str(), -1, name.c_str(), -1, TRUE) != CSTR_EQUAL)
        return L"это имя — короткое имя другого файла папки (" + Quoted(existing) + L")";
    return {};
}

void TTreeOperations::Log(const std::wstring& text)
{
    if (OnLog)
        OnLog(text);
}

TTreeOperations::TBusy::TBusy(TTreeOperations& owner) : owner_(owner)
{
    owner_.busy_ = true;
    if (owner_.OnBusyChanged)
        owner_.OnBusyChanged();
}

TTreeOperations::TBusy::~TBusy()
{
    owner_.busy_ = false;
    if (owner_.OnBusyChanged)
        owner_.OnBusyChanged();
}

void TTreeOperations::AddressServer(TServerRec& server)
{
    AddressClient(client_, server);
    client_.OnCertificateProblem = [this, &server](const TCertificateProblem& problem) {
        return OnCertificateProblem && OnCertificateProblem(server, problem);
    };
    client_.OnHostKey = [this, &server](const THostKey& key) { return OnHostKey && OnHostKey(server, key); };
    // The first connection opens on this thread, and removes what earlier uploads left: said here.
    client_.OnNotice = [this](const std::wstring& text) { Log(text); };
}

bool TTreeOperations::Reach(TServerRec& server, bool& verified)
{
    if (IsConnectedTo(server) && (verified || client_.Alive())) {
        verified = true;
        return true;
    }
    verified = true;
    return ConnectTo(server);
}

bool TTreeOperations::IsConnectedTo(const TServerRec& server) const
{
    return AddressedTo(client_, server) && client_.Connected();
}

bool TTreeOperations::ConnectTo(TServerRec& server)
{
    Log(L"Соединение с сервером " + Quoted(server.Caption));
    if (client_.Connected())
        client_.Disconnect();
    if (server.PasswordUnreadable()) {
        Log(L"Не удалось подключиться к серверу " + Quoted(server.Caption) + L": " + kUnreadablePasswordReason);
        return false;
    }
    AddressServer(server);
    try {
        client_.Connect();
        return true;
    } catch (const std::exception& error) {
        Log(L"Не удалось подключиться к серверу " + Quoted(server.Caption) + L": " + FailureReason(error));
        return false;
    }
}

void TTreeOperations::Refresh()
{
    if (busy_ || store_.HostCount() == 0)
        return;  // one operation at a time; an empty store keeps the tree it has
    const TBusy busy(*this);
    struct TEnd {
        TTreeOperations& Owner;
        bool Completed = false;  // else a server out of reach ended it: nothing stays open
        ~TEnd()
        {
            if (Completed)
                Owner.connections_.DisconnectFurther();
            else
                Owner.connections_.DisconnectAll();
            Owner.tree_.EndUpdate();
        }
    };
    tree_.BeginUpdate();
    TEnd end{*this};
    tree_.Clear();
    for (int i = 0; i < store_.HostCount(); ++i) {
        const PServerRec server = store_.GetHost(i);
        const TNodeId serverNode = tree_.AddNode(0, server->Caption, vtRoot);
        if (!server->SiteRoot.empty() && server->SiteRoot.back() == L'/')
            server->SiteRoot.pop_back();  // in the store itself, for everyone after
        Log(L"Соединение с сервером " + Quoted(server->Caption));
        // The connection kept from the operation before serves while it still answers; else a
        // new one (one that the server closed while idle is opened anew without a word).
        const bool kept = IsConnectedTo(*server) && client_.Alive();
        AddressServer(*server);
        if (!kept)
            client_.Connect();  // a server out of reach ends the refresh with the error's message box
        // A connection lost on the way is opened anew for what is left; where that fails too, the
        // rest of the partitions fail one by one: each still gets its node and its line, so that
        // the tree shows what could not be listed.
        for (int j = 0; j < server->PartitionCount(); ++j) {
            const PPartRec part = server->GetPartition(j);
            const TNodeId partNode = tree_.AddNode(serverNode, PartitionNodeCaption(*server, *part), vtPart);
            Log(L"Получение списка файлов из раздела " + Quoted(part->Caption));
            ListPartition(
                connections_.For(*server), tree_, partNode, server, part, [this](const std::wstring& failure) { Log(failure); },
                [this, part] {
                    Log(L"Список файлов раздела " + Quoted(part->Caption) + L" неполон: показаны первые " +
                        std::to_wstring(TRemoteWalk::kMaxEntries) + L" файлов и папок");
                });
        }
        connections_.DisconnectFurther();
        tree_.Expand(serverNode, true);
    }
    end.Completed = true;
    Log(L"Получение списка файлов завершено");
}

void TTreeOperations::Download(const std::wstring& directory)
{
    if (busy_)
        return;
    ForSelectedRuns(L"Получение файлов завершено", directory, &TTreeOperations::DownloadFiles);
}

void TTreeOperations::Remove()
{
    if (busy_)
        return;
    ForSelectedRuns(L"Удаление файлов завершено", {}, &TTreeOperations::RemoveFiles);
}

void TTreeOperations::ForSelectedRuns(const std::wstring& finalText, const std::wstring& directory, TRunAction action)
{
    const std::vector<TNodeId> selected = tree_.SelectedNodes();
    if (selected.empty())
        return;
    const TBusy busy(*this);
    if (!directory.empty())
        std::filesystem::create_directories(std::filesystem::path(directory));  // a failure reaches the error box
    const auto fileNode = [this](TNodeId id) -> const TRemoteTree::TNode* {
        const TRemoteTree::TNode* node = tree_.Find(id);
        return node != nullptr && node->Level >= 2 && node->Data->nType == vtFile ? node : nullptr;
    };
    // Runs of selected files of one server, in selection order; ids are looked up again after
    // every log line, which lets messages through.
    bool verified = false;
    for (size_t i = 0; i < selected.size();) {
        const TRemoteTree::TNode* node = fileNode(selected[i]);
        if (node == nullptr) {
            ++i;
            continue;
        }
        TServerRec& server = *node->Data->Server;  // a record stays while an operation runs
        std::vector<TSelectedFile> files;
        for (; i < selected.size(); ++i) {
            node = fileNode(selected[i]);
            if (node == nullptr)
                continue;
            if (node->Data->Server != &server)
                break;
            files.push_back({selected[i], node->Data->Text, RemotePath(*node), RawRemotePath(*node)});
        }
        if (Reach(server, verified))
            (this->*action)(server, files, directory);
    }
    connections_.DisconnectFurther();
    Log(finalText);
}

void TTreeOperations::OverConnections(const TServerRec& server, const std::vector<TSelectedFile>& files,
                                      const TFileSteps& steps, const TFileWork& work,
                                      const std::function<void(std::size_t)>& done)
{
    const auto shown = [&](std::size_t index) {
        return QuotedName(steps.ShownByPath ? files[index].Path : files[index].Name);
    };
    TSessionScheduler scheduler(connections_.For(server), static_cast<int>(files.size()));
    for (std::size_t i = 0; i < files.size(); ++i)
        scheduler.Add(i);
    TSessionScheduler::TSchedule schedule;
    schedule.Work = [&](TSessionScheduler::TLane& lane, TSessionScheduler::TItem item) {
        scheduler.Post([&, index = item.Id] { Log(steps.Doing + L" " + shown(index)); });
        work(lane.Client, item.Id);
        if (done)
            scheduler.Post([&, index = item.Id] { done(index); });
    };
    schedule.Failed = [&](TSessionScheduler::TItem item, const std::exception& error) {
        Log(steps.Failed + L" " + shown(item.Id));
        Log(L"Причина: " + FailureReason(error));
    };
    schedule.GivenBack = [&](TSessionScheduler::TItem item, const std::exception& error) {
        Log(L"Соединение с сервером разорвано " + steps.Lost + L" " + shown(item.Id) + L" (" + FailureReason(error) +
            L"): " + steps.Again);
    };
    scheduler.Run(schedule);
}

namespace {

// Fetched into a temporary file beside the target and put in place only when complete: a failed
// download never costs the user a file of the same name. A name that is no plain file name of
// the download directory is not written at all. `partial` is the temporary file: kept when the
// connection was lost, so that the next try goes on where this one stopped (if the file on the
// server is still the version it saw). Empty when the file came; otherwise why not.
struct TPartialDownload {
    std::wstring Path;
    TRemoteVersion Version;
};

std::wstring DownloadOne(TRemoteClient& client, const std::wstring& name, const std::string& remote,
                         const std::wstring& directory, TPartialDownload& download)
{
    std::wstring& partial = download.Path;
    if (std::wstring problem = DownloadTargetProblem(directory, name); !problem.empty())
        return problem;
    const std::filesystem::path target = std::filesystem::path(directory) / std::filesystem::path(name);
    if (partial.empty()) {
        wchar_t temporary[MAX_PATH] = {};
        if (GetTempFileNameW(directory.c_str(), L"tvx", 0, temporary) == 0)
            return L"не удалось создать файл в папке " + directory + L" (код ошибки " + std::to_wstring(GetLastError()) + L")";
        partial = temporary;
    }
    const std::int64_t had = FileSize(partial).value_or(0);
    std::wstring reason;
    {
        std::fstream out(std::filesystem::path(partial), std::ios::binary | std::ios::in | std::ios::out);
        if (!out || !out.seekp(had)) {
            const std::wstring failed = L"не удалось открыть файл " + partial;
            DeleteFileW(std::exchange(partial, {}).c_str());
            return failed;
        }
        try {
            const std::int64_t size = client.GetRawChecked(remote, out, had, download.Version);
            out.close();
            std::error_code error;
            if (!out || (std::filesystem::resize_file(std::filesystem::path(partial), static_cast<std::uintmax_t>(size), error), error))
                reason = L"не удалось записать файл на диск";
        } catch (const std::exception& error) {
            reason = FailureReason(error);
            if (!client.Connected()) {
                // The next try goes on with what came: what this try wrote, not more (a file
                // that came anew from its start may have stopped before the old bytes' end).
                const std::streamoff written = out.tellp();
                out.close();
                std::error_code ignored;
                if (written >= 0)
                    std::filesystem::resize_file(std::filesystem::path(partial), static_cast<std::uintmax_t>(written), ignored);
                return reason;
            }
        }
    }
    // Checked again at the last moment: the folder may have changed while the file came.
    if (reason.empty())
        reason = DownloadTargetProblem(directory, name);
    if (reason.empty()) {
        if (MoveFileExW(partial.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED)) {
            partial.clear();
            return {};
        }
        const DWORD code = GetLastError();
        reason = L"не удалось записать файл " + target.wstring() + L" (код ошибки " + std::to_wstring(code) + L")";
    }
    DeleteFileW(partial.c_str());
    partial.clear();
    return reason;
}

} // namespace

void TTreeOperations::DownloadFiles(const TServerRec& server, const std::vector<TSelectedFile>& files,
                                    const std::wstring& directory)
{
    // Names that Windows takes for one ("A.txt" and "a.txt"): the first one met is fetched, the
    // others are refused, so that none replaces another in silence.
    std::vector<std::optional<std::size_t>> sameAs(files.size());
    std::map<std::wstring, std::size_t> firstOfName;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto [first, added] = firstOfName.emplace(LowerCase(files[i].Name), i);
        if (!added)
            sameAs[i] = first->second;
    }
    // Each file's temporary file while a try of it is broken off: the next try goes on with it.
    std::vector<TPartialDownload> partials(files.size());
    const auto fetch = [&](TRemoteClient& client, std::size_t index) {
        const TSelectedFile& file = files[index];
        std::wstring reason;
        if (sameAs[index])
            reason = L"в Windows это то же имя, что у файла " + QuotedName(files[*sameAs[index]].Name) +
                     L" этой же загрузки";
        else
            reason = DownloadOne(client, file.Name, file.Remote, directory, partials[index]);
        if (!reason.empty())
            throw ERemoteError(WideToUtf8(reason));
    };
    const TFileSteps steps{L"Получение файла", L"Не удалось скачать файл", L"при получении файла",
                           L"файл будет получен по другому соединению", false};
    OverConnections(server, files, steps, fetch, nullptr);
    // What no try finished goes.
    for (const TPartialDownload& partial : partials) {
        if (!partial.Path.empty())
            DeleteFileW(partial.Path.c_str());
    }
}

void TTreeOperations::RemoveFiles(const TServerRec& server, const std::vector<TSelectedFile>& files, const std::wstring&)
{
    const auto remove = [&](TRemoteClient& client, std::size_t index) { client.DeleteRaw(files[index].Remote); };
    // Looked up by id: the log lines before may have let the tree change. A file that could not
    // be deleted keeps its node, selected.
    const auto removed = [&](std::size_t index) { tree_.Remove(files[index].Id); };
    const TFileSteps steps{L"Удаление файла", L"Не удалось удалить файл", L"при удалении файла",
                           L"файл будет удалён по другому соединению", true};
    OverConnections(server, files, steps, remove, removed);
}
