// The store in the registry: one key per server ("FTP_Preset1", ...), one per partition beneath
// it ("Ext_Rule1", ...), the password protected for the current user.
#include "platform/Protect.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "store/TervanixDB.h"

#include <memory>
#include <optional>

namespace {

std::wstring Child(const std::wstring& parent, const std::wstring& name) { return parent + L"\\" + name; }

std::wstring String(const TRegKey& key, const wchar_t* name) { return key.ReadString(name).value_or(L""); }

bool Flag(const TRegKey& key, const wchar_t* name) { return key.ReadInteger(name).value_or(0) > 0; }

std::wstring ReadPassword(const TRegKey& key)
{
    if (key.ValueType(L"Password") == REG_SZ)
        return String(key, L"Password");  // kept in the clear by an older save: taken as it is
    const auto bytes = key.ReadBinary(L"Password");
    if (!bytes)
        return L"";
    return UnprotectForUser(std::vector<std::uint8_t>(bytes->begin(), bytes->end())).value_or(L"");
}

std::wstring SlashesOnly(std::wstring text)
{
    for (auto& ch : text) {
        if (ch == L'\\')
            ch = L'/';
    }
    return text;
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
    server.SiteURL = SlashesOnly(String(key, L"URL"));
    if (!server.SiteURL.empty() && server.SiteURL.back() != L'/')
        server.SiteURL += L'/';
    server.SiteRoot = SlashesOnly(String(key, L"Root"));
    if (!server.SiteRoot.empty() && server.SiteRoot.front() != L'/')
        server.SiteRoot.insert(0, 1, L'/');
    server.Username = String(key, L"Username");
    server.Password = ReadPassword(key);
    for (const auto& name : key.SubKeyNames()) {
        server.NewPartition();
        if (const TRegKey partKey = TRegKey::OpenRead(Child(path, name)))
            LoadPartition(partKey, *server.List.back());
    }
}

void WriteServer(const std::wstring& path, TServerRec& server)
{
    TRegKey key = TRegKey::Create(path);
    if (!key)
        return;
    key.WriteString(L"Caption", server.Caption);
    key.WriteString(L"Host", server.Host);
    key.WriteString(L"URL", server.SiteURL);
    key.WriteString(L"Root", server.SiteRoot);
    key.WriteString(L"Username", server.Username);
    const auto protectedPassword = ProtectForUser(server.Password);
    key.WriteBinary(L"Password", std::vector<BYTE>(protectedPassword.begin(), protectedPassword.end()));
    key.WriteInteger(L"IsDefault", server.IsDefault ? 1 : 0);
    for (int j = 0; j < server.PartitionCount(); ++j) {
        TPartRec& part = *server.GetPartition(j);
        TRegKey partKey = TRegKey::Create(Child(path, L"Ext_Rule" + std::to_wstring(j + 1)));
        if (!partKey)
            continue;
        partKey.WriteString(L"Caption", part.Caption);
        partKey.WriteString(L"WorkDir", part.WorkDir);
        part.ExtList = LowerCase(part.ExtList);
        partKey.WriteString(L"Extensions", part.ExtList);
        partKey.WriteInteger(L"IsFileException", part.IsException ? 1 : 0);
        if (part.IsException)
            partKey.WriteString(L"Filename", part.ExceptionFilename);
    }
}

std::wstring ServerKeyName(int index) { return L"FTP_Preset" + std::to_wstring(index + 1); }

// A save writes its whole new content first under this sibling of the base key, which a load of
// the base key never reads as a server, and marks it complete. Until the save has replaced the
// base key's servers and removed it, a complete staging copy is what a load reads: a save broken
// off anywhere, or a load in the middle of one, gives exactly the old or exactly the new servers.
std::wstring StagingKey(const std::wstring& baseKey) { return baseKey + L".saving"; }
constexpr wchar_t kCompleteValue[] = L"Complete";
// Counts the changes of the base key's servers: a load that saw it change reads again.
constexpr wchar_t kSerialValue[] = L"SaveSerial";
constexpr int kLoadAttempts = 20;

void WriteStore(const std::wstring& path, const std::wstring& appPath, const std::vector<TServerRec*>& servers)
{
    TRegKey key = TRegKey::Create(path);
    if (!key)
        return;
    key.WriteString(L"AppPath", appPath);
    for (size_t i = 0; i < servers.size(); ++i)
        WriteServer(Child(path, ServerKeyName(static_cast<int>(i))), *servers[i]);
}

bool StagingComplete(const std::wstring& baseKey)
{
    const TRegKey staging = TRegKey::OpenRead(StagingKey(baseKey));
    return staging && staging.ReadInteger(kCompleteValue).value_or(0) == 1;
}

struct TLoaded {
    std::wstring AppPath;
    std::vector<std::unique_ptr<TServerRec>> Servers;
};

TLoaded ReadStore(const TRegKey& key, const std::wstring& path,
                  TServerList::TLoadScope scope = TServerList::TLoadScope::Everything)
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

} // namespace

void TServerList::LoadList(const std::wstring& baseKey, TLoadScope scope)
{
    std::optional<TLoaded> loaded;
    for (int attempt = 0; attempt < kLoadAttempts; ++attempt) {
        if (attempt > 0)
            Sleep(10);  // a save is under way: give it a moment
        const TRegKey base = TRegKey::OpenRead(baseKey);
        if (!base)
            return;
        const std::int32_t serial = base.ReadInteger(kSerialValue).value_or(0);
        if (StagingComplete(baseKey)) {
            const std::wstring staging = StagingKey(baseKey);
            loaded = ReadStore(TRegKey::OpenRead(staging), staging, scope);
        } else {
            loaded = ReadStore(base, baseKey, scope);
        }
        if (base.ReadInteger(kSerialValue).value_or(0) == serial)
            break;
    }
    AppPath = loaded->AppPath;
    for (auto& server : loaded->Servers)
        List.push_back(std::move(server));
}

namespace {

// Replaces the base key's servers and values, counting the change so that a load that overlaps
// it reads again. Loads read the complete staging copy meanwhile.
void ReplaceBase(const std::wstring& baseKey, const std::wstring& appPath, const std::vector<TServerRec*>& servers)
{
    TRegKey base = TRegKey::Create(baseKey);
    if (!base)
        return;
    const auto serial = static_cast<std::uint32_t>(base.ReadInteger(kSerialValue).value_or(0));
    base.WriteInteger(kSerialValue, static_cast<std::int32_t>(serial + 1));
    for (const auto& name : base.SubKeyNames())
        TRegKey::DeleteTree(Child(baseKey, name));
    for (const auto& name : base.ValueNames()) {
        if (name != L"AppPath" && name != kSerialValue)
            base.DeleteValue(name.c_str());
    }
    WriteStore(baseKey, appPath, servers);
    base.WriteInteger(kSerialValue, static_cast<std::int32_t>(serial + 2));
}

} // namespace

// Ends as if the whole tree had been deleted and rewritten (keys numbered from 1 in list order,
// nothing stale). The new content is staged complete first (see StagingKey); a save that an
// earlier one left half-done finishes that one first, so that loads never see its half-written
// base key.
void TServerList::SaveList(const std::wstring& baseKey)
{
    const std::wstring staging = StagingKey(baseKey);
    if (StagingComplete(baseKey)) {
        TLoaded leftover = ReadStore(TRegKey::OpenRead(staging), staging);
        std::vector<TServerRec*> servers;
        for (auto& server : leftover.Servers)
            servers.push_back(server.get());
        ReplaceBase(baseKey, leftover.AppPath, servers);
    }
    TRegKey::DeleteTree(staging);

    std::vector<TServerRec*> servers;
    for (int i = 0; i < HostCount(); ++i)
        servers.push_back(GetHost(i));
    WriteStore(staging, AppPath, servers);
    if (TRegKey stagingKey = TRegKey::Create(staging))
        stagingKey.WriteInteger(kCompleteValue, 1);
    ReplaceBase(baseKey, AppPath, servers);
    TRegKey::DeleteTree(staging);
}
