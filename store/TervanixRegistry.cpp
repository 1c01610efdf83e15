// The store in the registry: one key per server ("FTP_Preset1", ...), one per partition beneath
// it ("Ext_Rule1", ...), the password protected for the current user.
#include "platform/Protect.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "store/TervanixDB.h"

#include <atomic>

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

void LoadServer(const std::wstring& path, TServerRec& server)
{
    const TRegKey key = TRegKey::OpenRead(path);
    if (!key)
        return;
    server.Caption = String(key, L"Caption");
    server.Host = String(key, L"Host");
    server.SiteURL = SlashesOnly(String(key, L"URL"));
    if (!server.SiteURL.empty() && server.SiteURL.back() != L'/')
        server.SiteURL += L'/';
    server.SiteRoot = SlashesOnly(String(key, L"Root"));
    if (!server.SiteRoot.empty() && server.SiteRoot.front() != L'/')
        server.SiteRoot.insert(0, 1, L'/');
    server.Username = String(key, L"Username");
    server.Password = ReadPassword(key);
    server.IsDefault = Flag(key, L"IsDefault");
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

// A suffix no earlier save has used, for the keys that carry the new content during a save.
std::wstring StagingSuffix()
{
    static std::atomic<unsigned> counter{0};
    return L"~" + std::to_wstring(GetCurrentProcessId()) + L"." + std::to_wstring(GetTickCount64()) + L"." +
           std::to_wstring(counter++);
}

bool EndsWith(const std::wstring& text, const std::wstring& suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

} // namespace

void TServerList::LoadList(const std::wstring& baseKey)
{
    const TRegKey base = TRegKey::OpenRead(baseKey);
    if (!base)
        return;
    AppPath = String(base, L"AppPath");
    for (const auto& name : base.SubKeyNames()) {
        auto server = std::make_unique<TServerRec>();
        server->Initialize();
        LoadServer(Child(baseKey, name), *server);
        List.push_back(std::move(server));
    }
}

// Ends as if the whole tree had been deleted and rewritten (keys numbered from 1 in list order,
// nothing stale), but every step leaves each stored server in the registry at least once, so a
// save broken off anywhere loses nobody: the new content goes under keys of this save's own first,
// then the old keys go, then each server moves to its final name.
void TServerList::SaveList(const std::wstring& baseKey)
{
    TRegKey base = TRegKey::Create(baseKey);
    if (!base)
        return;
    base.WriteString(L"AppPath", AppPath);

    const std::wstring staging = StagingSuffix();
    for (int i = 0; i < HostCount(); ++i)
        WriteServer(Child(baseKey, ServerKeyName(i) + staging), *GetHost(i));

    for (const auto& name : base.SubKeyNames()) {
        if (!EndsWith(name, staging))
            TRegKey::DeleteTree(Child(baseKey, name));
    }
    for (const auto& name : base.ValueNames()) {
        if (name != L"AppPath")
            base.DeleteValue(name.c_str());
    }

    for (int i = 0; i < HostCount(); ++i) {
        WriteServer(Child(baseKey, ServerKeyName(i)), *GetHost(i));
        TRegKey::DeleteTree(Child(baseKey, ServerKeyName(i) + staging));
    }
}
