#include "main/TreeOperations.h"

#include "main/FileActions.h"
#include "main/PartitionListing.h"
#include "operations/Downloads.h"
#include "operations/FileRuns.h"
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

void TTreeOperations::DownloadFiles(const TServerRec& server, const std::vector<TSelectedFile>& files,
                                    const std::wstring& directory)
{
    std::vector<TDownloadFile> downloads;
    for (const TSelectedFile& file : files)
        downloads.push_back({file.Name, file.Remote, QuotedName(file.Name)});
    ::DownloadFiles(connections_.For(server), downloads, directory, [this](const std::wstring& line) { Log(line); });
}

void TTreeOperations::RemoveFiles(const TServerRec& server, const std::vector<TSelectedFile>& files, const std::wstring&)
{
    TFileRun run;
    run.Count = files.size();
    run.Shown = [&](std::size_t index) { return QuotedName(files[index].Path); };
    run.Log = [this](const std::wstring& line) { Log(line); };
    run.Work = [&](TRemoteClient& client, std::size_t index) { client.DeleteRaw(files[index].Remote); };
    // Looked up by id: the log lines before may have let the tree change. A file that could not
    // be deleted keeps its node, selected.
    run.Done = [&](std::size_t index) { tree_.Remove(files[index].Id); };
    RunOverConnections(connections_.For(server),
                       {L"Удаление файла", L"Не удалось удалить файл", L"при удалении файла",
                        L"файл будет удалён по другому соединению"},
                       run);
}
