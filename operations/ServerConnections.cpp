/*
 * Turns a server's record into session settings, points clients at it and decides whether a client
 * already pointed somewhere still serves a record. SessionSettingsOf feeds both AddressClient and
 * AddressedTo, so a setting added there reaches new connections and also counts in the comparison.
 * The further clients get trust callbacks of their own in For, while the first is handed out as it
 * stands.
 */
#include "operations/ServerConnections.h"

#include "platform/Text.h"

#include <iterator>
#include <memory>
#include <utility>

TSessionSettings SessionSettingsOf(const TServerRec& server)
{
    return {server.Host,
            server.Username,
            server.Password,
            static_cast<std::uint16_t>(server.ServerPort()),
            server.Protocol,
            server.KeyFile,
            server.NameEncoding,
            server.AtomicReplace};
}

namespace {
TLeftBehindKeeping leftBehindKeeping;  // set once, at the program's start
} // namespace

void KeepLeftBehind(TLeftBehindKeeping keeping) { leftBehindKeeping = std::move(keeping); }

std::wstring LeftBehindServerName(const TSessionSettings& settings)
{
    // With Stored 2, login "web", host "h" and port 21 this gives "2 web@h:21". Paths are kept
    // between runs under this text, so another format would no longer find them.
    return std::to_wstring(ProtocolRow(settings.Protocol).Stored) + L" " + settings.Username + L"@" + settings.Host + L":" +
           std::to_wstring(settings.Port);
}

void AddressClient(TRemoteClient& client, const TServerRec& server)
{
    client.Configure(SessionSettingsOf(server));
    // Cleared first, so that a client pointed at another server does not go on reporting under the
    // former one's name when no keeping is set.
    client.OnTemporaryFile = nullptr;
    client.RememberedLeftBehind = nullptr;
    if (!leftBehindKeeping.Told || !leftBehindKeeping.Of)
        return;
    const std::wstring name = LeftBehindServerName(client.Settings());
    client.OnTemporaryFile = [name](const std::string& path, bool onServer) {
        if (leftBehindKeeping.Told)
            leftBehindKeeping.Told(name, path, onServer);
    };
    client.RememberedLeftBehind = [name] {
        return leftBehindKeeping.Of ? leftBehindKeeping.Of(name) : std::vector<std::string>();
    };
}

bool AddressedTo(const TRemoteClient& client, const TServerRec& server)
{
    const bool same = client.Settings() == SessionSettingsOf(server);
    // Without an open connection the settings alone decide, so true does not mean connected.
    if (!same || !client.Connected())
        return same;
    // A connection accepted on another record's trust serves this one only if it trusts the same:
    // two records may name one server and trust differently.
    if (!client.AcceptedHostKey().empty() && !server.TrustsHostKey(Utf8ToWide(client.AcceptedHostKey())))
        return false;
    return client.AcceptedCertificate().empty() ||
           server.TrustsCertificate(Utf8ToWide(client.AcceptedCertificate()));
}

std::vector<TRemoteClient*> TServerConnections::For(const TServerRec& server)
{
    // One copy shared by the callbacks of every further client; trust added to the record later
    // reaches them only through another call of For.
    const auto trusted = std::make_shared<const TServerRec>(server);
    for (TRemoteClient& client : further_) {
        AddressClient(client, server);
        client.OnCertificateProblem = [trusted](const TCertificateProblem& problem) {
            return trusted->TrustsCertificateAt(Utf8ToWide(problem.Host), problem.Port, Utf8ToWide(problem.Fingerprint));
        };
        client.OnHostKey = [trusted](const THostKey& key) { return trusted->TrustsHostKey(Utf8ToWide(key.Fingerprint)); };
    }
    std::vector<TRemoteClient*> clients{&first_};
    // Connections = 3 gives first_, further_[0] and further_[1]; 1 or less gives the first alone,
    // and a larger number than the array holds is cut to its size.
    for (int i = 1; i < server.Connections && i <= static_cast<int>(std::size(further_)); ++i)
        clients.push_back(&further_[i - 1]);
    return clients;
}

std::vector<TRemoteClient*> TServerConnections::All()
{
    std::vector<TRemoteClient*> clients{&first_};
    for (TRemoteClient& client : further_)
        clients.push_back(&client);
    return clients;
}

// The clients themselves stay in the array, so pointers from For remain valid and can be connected
// again.
void TServerConnections::DisconnectFurther()
{
    for (TRemoteClient& client : further_)
        client.Disconnect();
}

void TServerConnections::DisconnectAll()
{
    first_.Disconnect();
    DisconnectFurther();
}
