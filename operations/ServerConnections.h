#pragma once
// The connections to one server, as the windows and the upload use them: how a server's record
// becomes a session's settings (the one place that reads a record for that), whether a connection
// kept open still serves a record, and the set of a first connection and its further ones with
// one idle policy.
#include "remote/RemoteClient.h"
#include "store/TervanixDB.h"

#include <functional>
#include <string>
#include <vector>

// What a connection to `server` is made from: the one place that reads a record for that.
TSessionSettings SessionSettingsOf(const TServerRec& server);
// Points a client at a server: address, login, port, TLS and the encoding of names; and, where the
// program keeps them, what it knows of the server's left-behind temporary files.
void AddressClient(TRemoteClient& client, const TServerRec& server);
// Where the temporary files that uploads leave on servers are kept between runs, per server (one
// text for the address, port, protocol and login): what the program set at its start; unset, a
// client removes only what its own sessions left.
struct TLeftBehindKeeping {
    std::function<void(const std::wstring& server, const std::string& path, bool onServer)> Told;
    std::function<std::vector<std::string>(const std::wstring& server)> Of;
};
void KeepLeftBehind(TLeftBehindKeeping keeping);
// The text that names a server's connection for that.
std::wstring LeftBehindServerName(const TSessionSettings& settings);
// Whether the client's connection goes where, how and as whom the server's record says.
bool AddressedTo(const TRemoteClient& client, const TServerRec& server);

// Why a server whose stored password could not be decrypted is not connected to.
inline constexpr const wchar_t* kUnreadablePasswordReason =
    L"сохранённый пароль не удалось расшифровать, введите его заново в настройках";

// The first connection to a server (the window's own client, which asks the user about what it
// cannot check) and the further ones, which open on threads of their own while the window serves
// messages: they take what the user trusted for the server by then, from a copy, and ask nobody.
class TServerConnections {
public:
    explicit TServerConnections(TRemoteClient& first) : first_(first) {}
    TServerConnections(const TServerConnections&) = delete;
    TServerConnections& operator=(const TServerConnections&) = delete;

    // How long a connection stays open once its work is over, for the next work at that server.
    static constexpr unsigned kKeepOpenMs = 30000;

    TRemoteClient& First() { return first_; }
    // The first and as many further connections as the server's record allows, the further ones
    // pointed at it (the first is the caller's to point, with its own questions).
    std::vector<TRemoteClient*> For(const TServerRec& server);
    // Every connection, for work that points each one itself.
    std::vector<TRemoteClient*> All();
    void DisconnectFurther();
    void DisconnectAll();

private:
    TRemoteClient& first_;
    TRemoteClient further_[TServerRec::kMaxConnections - 1];
};
