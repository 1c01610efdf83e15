/*
 * Drives one server through the steps of the check in a fixed order over a single client
 * connection, each step relying on the connection and site root the earlier ones proved.
 * CheckServer builds a TCheck for one use, and its Run stops early when the login or the site root
 * fails. Works and Fails collect the outcome in report_, and exceptions from the client or the
 * site are caught in the step that met them and become sentences there. The caller's two functions
 * decide whether missing folders are made and fetch the probe over HTTP.
 */
#include "settings/ServerCheck.h"

#include "platform/File.h"
#include "platform/Text.h"
#include "operations/RemoteFolders.h"
#include "operations/ServerConnections.h"

#include <windows.h>

#include <fstream>
#include <random>

namespace {

// The probe's name takes 8 digits (32 random bits), so it hardly meets a file already in the site
// root; its content takes 32 (128 bits), so no other page can pass for it.
std::wstring RandomHex(std::size_t digits)
{
    static constexpr wchar_t kDigits[] = L"0123456789abcdef";
    std::random_device device;
    std::wstring text;
    for (std::size_t i = 0; i < digits; ++i)
        text += kDigits[device() % 16];
    return text;
}

// Holds references to its three arguments, so it must not outlive them, and serves for one Run,
// which moves the report out.
class TCheck {
public:
    TCheck(const TServerRec& server, TRemoteClient& client, const TServerCheckCalls& calls)
        : server_(server), client_(client), calls_(calls) {}

    TServerCheckReport Run()
    {
        if (LoggedIn() && SiteRootThere()) {
            PartitionsThere();
            // PartitionsThere returns nothing, so the connection itself is asked: a missing folder
            // still lets the links be probed, a lost connection does not.
            if (client_.Connected())
                ProbeTheLinks();
        }
        // Reached after a failed login too, even when Connect was never called.
        client_.Disconnect();
        // report_ is a member, so without the move it would be copied.
        return std::move(report_);
    }

private:
    void Works(const std::wstring& line) { report_.Lines.push_back(line); }
    // Passed only ever goes from true to false: a later step that works does not make up for this
    // one.
    void Fails(const std::wstring& line)
    {
        report_.Lines.push_back(line);
        report_.Passed = false;
    }
    // A step failed: the connection going with it is said too.
    void FailsOnServer(const std::wstring& line, const std::exception& error)
    {
        Fails(line + L": " + FailureReason(error) + L".");
    }

    bool LoggedIn()
    {
        // Asked before the client is set up, so the server is not contacted at all in this case.
        if (server_.PasswordUnreadable()) {
            Fails(L"Вход на сервер не проверен: " + std::wstring(kUnreadablePasswordReason) + L".");
            return false;
        }
        AddressClient(client_, server_);
        try {
            client_.Connect();
        } catch (const std::exception& error) {
            Fails(L"Не удалось подключиться к серверу и войти: " + FailureReason(error) +
                  L". Проверьте «Хост», «Порт», «Протокол», «Пользователь» и «Пароль».");
            return false;
        }
        Works(L"Подключение и вход работают.");
        return true;
    }

    bool SiteRootThere()
    {
        if (server_.SiteRoot.empty())
            return true;  // the login folder is the site root
        try {
            // Entering the folder is the test that it exists. It also moves the client's current
            // folder, so the later steps start from the login folder again.
            client_.ChangeDirFromHome(server_.SiteRoot);
            return true;
        } catch (const std::exception& error) {
            // The exception alone does not tell a refused folder from a lost connection; the
            // client's state after it does.
            if (!client_.Connected())
                FailsOnServer(L"Соединение с сервером разорвано", error);
            else
                Fails(L"Корня сайта " + InGuillemets(server_.SiteRoot) + L" на сервере нет (" + FailureReason(error) +
                      L"). Проверьте «Корень сайта».");
            return false;
        }
    }

    // Looks at all the folders first, then asks the caller once for all the missing ones, and only
    // then makes them.
    void PartitionsThere()
    {
        std::vector<const TPartRec*> missing;
        std::vector<std::wstring> folders;
        for (int i = 0; i < server_.PartitionCount(); ++i) {
            const TPartRec& part = *server_.GetPartition(i);
            const std::wstring folder = PartitionFolder(server_, part);
            // Partitions that share a folder are checked once; if it is missing, it is named with
            // the caption of the first of them.
            if (std::find(folders.begin(), folders.end(), folder) != folders.end())
                continue;
            folders.push_back(folder);
            try {
                client_.ChangeDirFromHome(folder);
            } catch (const std::exception& error) {
                if (!client_.Connected()) {
                    FailsOnServer(L"Соединение с сервером разорвано", error);
                    return;
                }
                missing.push_back(&part);
            }
        }
        if (missing.empty()) {
            // A server without partitions gets no line here, neither good nor bad.
            if (!folders.empty())
                Works(L"Папки всех разделов на месте.");
            return;
        }
        std::vector<std::wstring> paths;
        std::wstring named;
        for (const TPartRec* part : missing) {
            paths.push_back(PartitionFolder(server_, *part));
            named += (named.empty() ? L"" : L", ") + InGuillemets(paths.back()) + L" (раздел " + InGuillemets(part->Caption) + L")";
        }
        // Without a MakeFolders function the answer is no; the test comes first because calling an
        // empty std::function throws.
        if (!calls_.MakeFolders || !calls_.MakeFolders(paths)) {
            Fails(L"Нет папок разделов: " + named + L". Загрузка создаст их сама, если сервер разрешит.");
            return;
        }
        for (const TPartRec* part : missing) {
            // Outermost first, so a parent is there before its child: root "/site" and "a/b" give
            // "/site/a", then "/site/a/b".
            for (const std::wstring& path : FoldersBelowRoot(server_.SiteRoot, part->WorkDir)) {
                try {
                    EnterOrMakeFolder(client_, path);
                } catch (const std::exception& error) {
                    // The first failure ends the work; folders made before it stay on the server.
                    FailsOnServer(L"Не удалось создать папку " + InGuillemets(path), error);
                    return;
                }
            }
        }
        // Folders that were missing but could be made leave Passed as it was.
        Works(L"Созданы папки разделов: " + named + L".");
    }

    // A probe with a random name and content goes to the site root and is fetched from the site.
    void ProbeTheLinks()
    {
        const std::wstring name = L"tervanix-check-" + RandomHex(8) + L".txt";
        // 50 bytes of ASCII (16 of label, 32 digits, CR LF), compared byte for byte with what the
        // site returns.
        const std::string content = "Tervanix Shell: " + WideToUtf8(RandomHex(32)) + "\r\n";
        wchar_t folder[MAX_PATH + 1] = {};
        const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
        const std::wstring local = std::wstring(folder, length) + name;
        {
            // Binary mode keeps CR LF as it is; text mode would write CR CR LF. The block closes
            // the file before Put reads it.
            std::ofstream out(std::filesystem::path(local), std::ios::binary | std::ios::trunc);
            out << content;
            // The stream buffers, so a full disk may show only at the flush.
            if (!out.flush()) {
                Fails(L"Не удалось записать пробный файл " + local + L" на этот компьютер.");
                return;
            }
        }
        try {
            // The partition checks moved the current folder, so the root is entered again; "."
            // stands for the login folder.
            client_.ChangeDirFromHome(server_.SiteRoot.empty() ? L"." : server_.SiteRoot);
            client_.Put(local);
        } catch (const std::exception& error) {
            DeleteFileW(local.c_str());
            FailsOnServer(L"Не удалось загрузить пробный файл " + InGuillemets(name) + L" в корень сайта", error);
            return;
        }
        DeleteFileW(local.c_str());
        Works(L"Загрузка в корень сайта работает.");
        // Must come between Put and Delete. It reports a failed fetch instead of throwing, so the
        // probe is still removed.
        FetchFromTheSite(name, content);
        try {
            // The bare name is enough because the current folder is still the site root.
            client_.Delete(name);
        } catch (const std::exception& error) {
            FailsOnServer(L"Не удалось удалить пробный файл " + InGuillemets(name) + L" из корня сайта", error);
        }
    }

    void FetchFromTheSite(const std::wstring& name, const std::string& content)
    {
        // Counts as a failure although the upload worked, since the links stay untested.
        if (server_.SiteURL.empty()) {
            Fails(L"«Ссылка на сайт» не указана: ссылки на файлы не проверены.");
            return;
        }
        const std::wstring url = PublicFileLink(server_.SiteURL, L"", name);
        THttpAnswer answer;
        try {
            answer = calls_.Fetch(url);
        } catch (const std::exception& error) {
            Fails(L"Ссылки не работают: сайт по адресу " + url + L" недоступен (" + Utf8ToWide(error.what()) +
                  L"). Проверьте «Ссылка на сайт».");
            return;
        }
        if (answer.Status != 200) {
            Fails(L"Ссылки не работают: по адресу " + url + L" сервер ответил " + std::to_wstring(answer.Status) +
                  L". Проверьте «Ссылка на сайт» и «Корень сайта».");
            return;
        }
        // Status 200 is not proof: a site may answer so with a page of its own, or serve another
        // folder than the site root.
        if (answer.Body != content) {
            Fails(L"Ссылки не работают: по адресу " + url + L" сайт отдаёт не тот файл, что был загружен. "
                  L"Проверьте «Ссылка на сайт» и «Корень сайта».");
            return;
        }
        Works(L"Ссылки работают: файл, загруженный в корень сайта, открывается по адресу " + url + L".");
    }

    const TServerRec& server_;
    TRemoteClient& client_;
    const TServerCheckCalls& calls_;
    TServerCheckReport report_;
};

} // namespace

TServerCheckReport CheckServer(const TServerRec& server, TRemoteClient& client, const TServerCheckCalls& calls)
{
    return TCheck(server, client, calls).Run();
}
