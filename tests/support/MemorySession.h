#pragma once
// A server in memory and sessions to it, for tests of what runs over sessions (the scheduler's
// rules) without a server process: files by absolute path, a limit on connections open at once,
// and faults put in by the test (a connection lost, a refusal) before an operation on a path.
#include "remote/RemoteClient.h"
#include "remote/Session.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace fixture {

class TMemoryServer : public std::enable_shared_from_this<TMemoryServer> {
public:
    // What a fault does to the operation it is put before.
    enum class TFault { None, LoseConnection, Refuse };
    // Asked before each operation ("get", "delete") on `path`, with how often that operation on
    // that path was asked before on this server.
    std::function<TFault(const std::string& operation, const std::string& path, int before)> FaultFor;
    // The most sessions open at once; a further one is refused as servers refuse it (421).
    int ConnectionsAllowed = 1000;
    // From the n-th login on (counted from 1), every login fails: the server is out of reach.
    int ReachableLogins = 1000000;

    void Put(const std::string& path, std::string content)
    {
        std::lock_guard lock(lock_);
        files_[path] = std::move(content);
    }
    bool Has(const std::string& path)
    {
        std::lock_guard lock(lock_);
        return files_.count(path) > 0;
    }
    int Logins()
    {
        std::lock_guard lock(lock_);
        return logins_;
    }
    int MostOpenAtOnce()
    {
        std::lock_guard lock(lock_);
        return mostOpen_;
    }
    int Asked(const std::string& operation, const std::string& path)
    {
        std::lock_guard lock(lock_);
        return asked_[operation + " " + path];
    }
    // Blocks each "get" of `path` until Release(): a test holds an item under way.
    void Hold(const std::string& path)
    {
        std::lock_guard lock(lock_);
        held_ = path;
    }
    void Release()
    {
        {
            std::lock_guard lock(lock_);
            held_.clear();
        }
        released_.notify_all();
    }

    // Points `client` at this server: its sessions are made here.
    void Serve(TRemoteClient& client, const std::wstring& host)
    {
        client.Host = host;
        client.Username = L"memory";
        client.Password = L"x";
        std::weak_ptr<TMemoryServer> self = weak_from_this();
        client.MakeSessionWith = [self](const TSessionSettings&, const TSessionEvents&, const std::atomic<bool>& aborted) {
            return std::unique_ptr<ISession>(new TSession(self.lock(), aborted));
        };
    }

private:
    class TSession : public ISession {
    public:
        TSession(std::shared_ptr<TMemoryServer> server, const std::atomic<bool>& aborted)
            : server_(std::move(server)), aborted_(aborted) {}
        ~TSession() override { Disconnect(); }

        void Connect() override
        {
            std::lock_guard lock(server_->lock_);
            if (server_->open_ >= server_->ConnectionsAllowed)
                throw ERemoteConnectionClosed("Сервер отказал в подключении: 421 Too many connections", 421);
            if (++server_->logins_ >= server_->ReachableLogins)
                throw ERemoteError("Не удалось подключиться к серверу (код ошибки 111)");
            ++server_->open_;
            server_->mostOpen_ = std::max(server_->mostOpen_, server_->open_);
            connected_ = true;
        }
        bool Connected() const override { return connected_; }
        bool Alive() override { return connected_; }
        void Disconnect() override
        {
            std::lock_guard lock(server_->lock_);
            Close();
        }
        void Abort() override
        {
            // The owner's flag is set: a "get" held by the test sees it once it looks again.
            { std::lock_guard lock(server_->lock_); }
            server_->released_.notify_all();
        }
        const std::string& AcceptedCertificate() const override { return none_; }
        const std::string& AcceptedHostKey() const override { return none_; }
        std::optional<TFurtherSessionCost> FurtherSessionCost() const override { return std::nullopt; }
        std::string EncodeName(const std::wstring& name) const override { return PathArgument(name, "Имя"); }
        std::string FromHome(std::string_view path) const override { return PathBelow("/", path); }
        void ChangeDir(std::string_view path) override
        {
            const std::string to = PathBelow(folder_, path);
            const auto lock = Ask("cwd", to);
            folder_ = to;
        }
        void ChangeDirUp() override { folder_ = folder_.substr(0, std::max<std::size_t>(folder_.rfind('/'), 1)); }
        std::string DirectoryId(std::string_view) override { return {}; }
        TRemoteListing List(std::size_t maxEntries) override { return ListAt(folder_, maxEntries); }
        TRemoteListing ListAt(std::string_view path, std::size_t maxEntries) override
        {
            const std::string folder = PathBelow("/", path);
            const auto lock = Ask("list", folder);
            TRemoteListing listing;
            const std::string prefix = folder.back() == '/' ? folder : folder + "/";
            for (const auto& [name, content] : server_->files_) {
                if (name.compare(0, prefix.size(), prefix) == 0 && name.find('/', prefix.size()) == std::string::npos &&
                    listing.size() < maxEntries) {
                    TRemoteEntry entry;
                    entry.RawName = name.substr(prefix.size());
                    entry.FileName = std::wstring(entry.RawName.begin(), entry.RawName.end());
                    entry.ItemType = TRemoteItemType::File;
                    entry.Size = content.size();
                    listing.push_back(std::move(entry));
                }
            }
            return listing;
        }
        void Put(const std::wstring&) override { throw ERemoteError("Сервер в памяти не принимает файлов"); }
        void PutSeries(const std::wstring&, const std::function<std::optional<std::wstring>()>&,
                       const std::function<void(const std::wstring&)>&) override
        {
            throw ERemoteError("Сервер в памяти не принимает файлов");
        }
        std::int64_t Get(std::string_view path, std::ostream& destination, std::int64_t, TRemoteVersion& version) override
        {
            const std::string absolute = PathBelow(folder_, path);
            std::unique_lock lock(Ask("get", absolute));
            server_->released_.wait(lock, [&] { return server_->held_ != absolute || aborted_; });
            if (aborted_)
                throw ERemoteError("Операция прервана");
            const auto found = server_->files_.find(absolute);
            if (found == server_->files_.end())
                throw ERemoteError("Не удалось получить файл: 550 No such file", 550);
            destination.seekp(0);
            destination << found->second;
            version.Size = static_cast<std::int64_t>(found->second.size());
            return version.Size;
        }
        std::optional<TRemoteDigest> Digest(std::string_view) override { return std::nullopt; }
        void Delete(std::string_view path) override
        {
            const std::string absolute = PathBelow(folder_, path);
            const auto lock = Ask("delete", absolute);
            if (server_->files_.erase(absolute) == 0)
                throw ERemoteError("Не удалось удалить файл: 550 No such file", 550);
        }
        void MakeDir(std::string_view) override {}
        std::vector<std::string> TakeLeftBehind() override { return {}; }

    private:
        // Counts the operation and does what its fault says; the server's lock, held, is returned.
        std::unique_lock<std::mutex> Ask(const std::string& operation, const std::string& path)
        {
            std::unique_lock lock(server_->lock_);
            if (aborted_)
                throw ERemoteError("Операция прервана");
            if (!connected_)
                throw ERemoteError("Нет соединения с сервером");
            const int before = server_->asked_[operation + " " + path]++;
            const TFault fault = server_->FaultFor ? server_->FaultFor(operation, path, before) : TFault::None;
            if (fault == TFault::LoseConnection) {
                Close();
                throw ERemoteConnectionClosed("Сервер закрыл соединение");
            }
            if (fault == TFault::Refuse)
                throw ERemoteError("Сервер отказал: 550 Permission denied", 550);
            return lock;
        }
        // With the server's lock held.
        void Close()
        {
            if (connected_.exchange(false))
                --server_->open_;
        }

        std::shared_ptr<TMemoryServer> server_;
        const std::atomic<bool>& aborted_;
        std::atomic<bool> connected_{false};
        std::string folder_ = "/";
        const std::string none_;
    };

    std::mutex lock_;
    std::condition_variable released_;
    std::map<std::string, std::string> files_;
    std::map<std::string, int> asked_;
    std::string held_;
    int open_ = 0;
    int mostOpen_ = 0;
    int logins_ = 0;
};

} // namespace fixture
