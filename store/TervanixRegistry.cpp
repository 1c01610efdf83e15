// Loading the store from the registry: one key per server ("FTP_Preset1", ...), one per
// partition beneath it ("Ext_Rule1", ...), the password protected for the current user. The
// Explorer extension links this side only.
#include "platform/Protect.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "store/RegistryLayout.h"
#include "store/TervanixDB.h"

#include <memory>
#include <optional>

using namespace storeregistry;

namespace {

// A missing value reads as an empty string, so callers cannot tell it from one stored empty.
std::wstring String(const TRegKey& key, const wchar_t* name) { return key.ReadString(name).value_or(L""); }

// Missing, zero and negative values all read as false. Settings that are on by default cannot be
// read this way: see AtomicReplace in LoadServer.
bool Flag(const TRegKey& key, const wchar_t* name) { return key.ReadInteger(name).value_or(0) > 0; }

// Ends in one of three states: Password filled, UnreadablePassword filled, or neither when nothing
// is stored. WriteServer relies on this: while Password is empty it writes the unreadable bytes
// back unchanged.
void ReadPassword(const TRegKey& key, TServerRec& server)
{
    if (key.ValueType(L"Password") == REG_SZ) {
        server.Password = String(key, L"Password");  // kept in the clear by an older save: taken as it is
        return;
    }
    const auto bytes = key.ReadBinary(L"Password");
    if (!bytes || bytes->empty())
        return;
    std::vector<std::uint8_t> stored(bytes->begin(), bytes->end());
    if (auto password = UnprotectForUser(stored))
        server.Password = std::move(*password);
    else
        server.UnreadablePassword = std::move(stored);
}

std::wstring SlashesOnly(std::wstring text)
{
    for (auto& ch : text) {
        if (ch == L'\\')
            ch = L'/';
    }
    return text;
}

// Empty pieces are dropped: with ";" as the separator, "A;;B" gives A and B, and an empty value
// gives an empty list.
std::vector<std::wstring> Fingerprints(const std::wstring& joined)
{
    std::vector<std::wstring> list;
    for (size_t start = 0; start < joined.size();) {
        size_t end = joined.find(kFingerprintSeparator, start);
        // The last piece has no separator after it. Ending it at the size makes the next start
        // size + 1, which stops the loop.
        if (end == std::wstring::npos)
            end = joined.size();
        if (end > start)
            list.push_back(joined.substr(start, end - start));
        start = end + 1;
    }
    return list;
}

void LoadPartition(const TRegKey& key, TPartRec& part)
{
    part.Caption = String(key, L"Caption");
    part.WorkDir = String(key, L"WorkDir");
    part.ExtList = String(key, L"Extensions");
    part.IsException = Flag(key, L"IsFileException");
    if (part.IsException)
        part.ExceptionFilename = String(key, L"Filename");
}

// Fills a record that Initialize has already prepared; a key that cannot be opened leaves it that
// way. Menu scope stops after the caption and the default flag, so no password is unprotected and
// no partition key opened.
void LoadServer(const std::wstring& path, TServerRec& server, TServerList::TLoadScope scope)
{
    const TRegKey key = TRegKey::OpenRead(path);
    if (!key)
        return;
    server.Caption = String(key, L"Caption");
    server.IsDefault = Flag(key, L"IsDefault");
    if (scope == TServerList::TLoadScope::Menu)
        return;
    server.Host = String(key, L"Host");
    // Backslashes are turned first, so that the check below sees them: "site\" becomes "site/" and
    // gets no second slash. An empty URL stays empty.
    server.SiteURL = SlashesOnly(String(key, L"URL"));
    if (!server.SiteURL.empty() && server.SiteURL.back() != L'/')
        server.SiteURL += L'/';
    server.SiteRoot = SlashesOnly(String(key, L"Root"));
    if (!server.SiteRoot.empty() && server.SiteRoot.front() != L'/')
        server.SiteRoot.insert(0, 1, L'/');
    server.Username = String(key, L"Username");
    ReadPassword(key, server);
    // The TLS flag is only the fallback. A known protocol number overrides it; a missing or
    // unknown number leaves the flag's choice standing.
    server.Protocol = Flag(key, kUseTlsValue) ? TProtocol::FtpTls : TProtocol::Ftp;
    if (const std::optional<std::int32_t> stored = key.ReadInteger(kProtocolValue))
        server.Protocol = ProtocolStoredAs(*stored).value_or(server.Protocol);
    server.KeyFile = String(key, kKeyFileValue);
    // Anything but a known number: found out.
    server.NameEncoding = NameEncodingStoredAs(key.ReadInteger(kNameEncodingValue).value_or(0)).value_or(TNameEncoding::Auto);
    const std::int32_t connections = key.ReadInteger(kConnectionsValue).value_or(TServerRec::kDefaultConnections);
    // An out-of-range count becomes the default instead of being clamped to the nearest limit.
    server.Connections = connections >= 1 && connections <= TServerRec::kMaxConnections ? connections
                                                                                          : TServerRec::kDefaultConnections;
    // Missing means on, since WriteServer stores this value only to turn it off.
    server.AtomicReplace = key.ReadInteger(kAtomicReplaceValue).value_or(1) != 0;
    const std::int32_t port = key.ReadInteger(kPortValue).value_or(0);
    // Zero stands for no port of its own, and WriteServer leaves it out. A stored 70000 also
    // becomes 0.
    server.Port = port >= 1 && port <= 65535 ? port : 0;
    server.TrustedCertificates = Fingerprints(String(key, kTrustedCertificatesValue));
    server.TrustedHostKeys = Fingerprints(String(key, kTrustedHostKeysValue));
    // Older stores kept bare fingerprints: they were accepted for the host the server has.
    for (auto& entry : server.TrustedCertificates) {
        if (entry.find(L'=') == std::wstring::npos)
            entry = server.CertificateTrustEntry(entry);
    }
    for (const auto& name : key.SubKeyNames()) {
        // The partition is added before its key is opened, so List.back() is the one to fill, and
        // a key that fails to open still leaves an entry with its initial values.
        server.NewPartition();
        if (const TRegKey partKey = TRegKey::OpenRead(Child(path, name)))
            LoadPartition(partKey, *server.List.back());
    }
}

// With 10 ms before each attempt but the first, a load sleeps for about 190 ms in all before it
// settles for its last read.
constexpr int kLoadAttempts = 20;

} // namespace

namespace storeregistry {

std::wstring Child(const std::wstring& parent, const std::wstring& name) { return parent + L"\\" + name; }

// The staging key is a sibling of the base key, not a child: otherwise ReadStore would list it as
// a server and ReplaceBase would delete it with the old ones.
std::wstring StagingKey(const std::wstring& baseKey) { return baseKey + L".saving"; }

// SaveList writes the mark only after the whole staging copy, so a copy broken off halfway counts
// as none.
bool StagingComplete(const std::wstring& baseKey)
{
    const TRegKey staging = TRegKey::OpenRead(StagingKey(baseKey));
    return staging && staging.ReadInteger(kCompleteValue).value_or(0) == 1;
}

TLoaded ReadStore(const TRegKey& key, const std::wstring& path, TServerList::TLoadScope scope)
{
    TLoaded loaded;
    loaded.AppPath = String(key, L"AppPath");
    for (const auto& name : key.SubKeyNames()) {
        auto server = std::make_unique<TServerRec>();
        server->Initialize();
        LoadServer(Child(path, name), *server, scope);
        loaded.Servers.push_back(std::move(server));
    }
    return loaded;
}

} // namespace storeregistry

void TServerList::LoadList(const std::wstring& baseKey, TLoadScope scope)
{
    std::optional<TLoaded> loaded;
    for (int attempt = 0; attempt < kLoadAttempts; ++attempt) {
        if (attempt > 0)
            Sleep(10);  // a save is under way: give it a moment
        const TRegKey base = TRegKey::OpenRead(baseKey);
        if (!base)
            return;
        // ReplaceBase raises the serial before its first deletion and again after its last write.
        // A load that reads 7 here and 8 or 9 afterwards overlapped a save and reads again.
        const std::int32_t serial = base.ReadInteger(kSerialValue).value_or(0);
        // While a complete staging copy exists the base key may be half rewritten, so the copy is
        // read instead. This also covers a save that was interrupted and left its copy behind.
        if (StagingComplete(baseKey)) {
            const std::wstring staging = StagingKey(baseKey);
            loaded = ReadStore(TRegKey::OpenRead(staging), staging, scope);
        } else {
            loaded = ReadStore(base, baseKey, scope);
        }
        if (base.ReadInteger(kSerialValue).value_or(0) == serial)
            break;
    }
    // Every pass either returns or fills loaded, so it holds a value here. Servers are appended to
    // List, which is not cleared first.
    AppPath = loaded->AppPath;
    for (auto& server : loaded->Servers)
        List.push_back(std::move(server));
}

