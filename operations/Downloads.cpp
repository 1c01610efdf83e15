#include "operations/Downloads.h"

#include "operations/FileRuns.h"
#include "platform/File.h"
#include "platform/Text.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <utility>

namespace {

// `name` in the folder `directory`.
std::wstring InFolder(const std::wstring& directory, const std::wstring& name)
{
    if (directory.empty() || directory.back() == L'/' || directory.back() == L'\\')
        return directory + name;
#ifdef _WIN32
    return directory + L"\\" + name;
#else
    return directory + L"/" + name;
#endif
}

} // namespace

std::wstring DownloadTargetProblem(const std::wstring& directory, const std::wstring& name)
{
    const std::filesystem::path folder = FsPath(directory);
    const std::filesystem::path target = folder / FsPath(name);
    // The folder of the final path must be the download directory itself ("x\\" and "x" alike).
    if (!IsSafeLocalFileName(name) || target.parent_path() != folder.parent_path())
        return L"такое имя нельзя дать файлу в Windows";
    // "PROGRA~1.TXT" may reach a file of quite another name: that file is not the one asked for.
    const std::wstring existing = ExistingNameOf(InFolder(directory, name));
    if (!existing.empty() && LowerCase(existing) != LowerCase(name))
        return L"это имя — короткое имя другого файла папки (" + Quoted(existing) + L")";
    return {};
}

namespace {

// A file's temporary file while a try of it is broken off (the next try goes on with it), and the
// version of the file on the server that try saw.
struct TPartialDownload {
    std::wstring Path;
    TRemoteVersion Version;
};

// Empty when the file came; otherwise why not.
std::wstring DownloadOne(TRemoteClient& client, const std::wstring& name, const std::string& remote,
                         const std::wstring& directory, TPartialDownload& download)
{
    std::wstring& partial = download.Path;
    if (std::wstring problem = DownloadTargetProblem(directory, name); !problem.empty())
        return problem;
    if (partial.empty()) {
        try {
            partial = CreateTemporaryFileIn(directory);
        } catch (const EFileError& error) {
            return Utf8ToWide(error.what());
        }
    }
    const std::int64_t had = FileSize(partial).value_or(0);
    std::wstring reason;
    {
        std::fstream out(FsPath(partial), std::ios::binary | std::ios::in | std::ios::out);
        if (!out || !out.seekp(had)) {
            const std::wstring failed = L"не удалось открыть файл " + partial;
            RemoveFileQuietly(std::exchange(partial, {}));
            return failed;
        }
        try {
            const std::int64_t size = client.GetRawChecked(remote, out, had, download.Version);
            out.close();
            std::error_code error;
            if (!out || (std::filesystem::resize_file(FsPath(partial), static_cast<std::uintmax_t>(size), error), error))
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
                    std::filesystem::resize_file(FsPath(partial), static_cast<std::uintmax_t>(written), ignored);
                return reason;
            }
        }
    }
    // Checked again at the last moment: the folder may have changed while the file came.
    if (reason.empty())
        reason = DownloadTargetProblem(directory, name);
    if (reason.empty()) {
        try {
            ReplaceFileWith(partial, InFolder(directory, name));
            partial.clear();
            return {};
        } catch (const EFileError& error) {
            reason = Utf8ToWide(error.what());
        }
    }
    RemoveFileQuietly(partial);
    partial.clear();
    return reason;
}

} // namespace

void DownloadFiles(const std::vector<TRemoteClient*>& clients, const std::vector<TDownloadFile>& files,
                   const std::wstring& directory, const std::function<void(const std::wstring&)>& log)
{
    std::vector<std::optional<std::size_t>> sameAs(files.size());
    std::map<std::wstring, std::size_t> firstOfName;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto [first, added] = firstOfName.emplace(LowerCase(files[i].Name), i);
        if (!added)
            sameAs[i] = first->second;
    }
    std::vector<TPartialDownload> partials(files.size());
    TFileRun run;
    run.Count = files.size();
    run.Shown = [&](std::size_t index) { return files[index].Shown; };
    run.Log = log;
    run.Work = [&](TRemoteClient& client, std::size_t index) {
        const TDownloadFile& file = files[index];
        std::wstring reason;
        if (sameAs[index])
            reason = L"в Windows это то же имя, что у файла " + QuotedName(files[*sameAs[index]].Name) +
                     L" этой же загрузки";
        else
            reason = DownloadOne(client, file.Name, file.Remote, directory, partials[index]);
        if (!reason.empty())
            throw ERemoteError(WideToUtf8(reason));
    };
    RunOverConnections(clients,
                       {L"Получение файла", L"Не удалось скачать файл", L"при получении файла",
                        L"файл будет получен по другому соединению"},
                       run);
    // What no try finished goes.
    for (const TPartialDownload& partial : partials) {
        if (!partial.Path.empty())
            RemoveFileQuietly(partial.Path);
    }
}
