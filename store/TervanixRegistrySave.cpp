// Saving the store to the registry (the program's side; the Explorer extension never writes it).
#include "platform/Protect.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "store/RegistryLayout.h"
#include "store/TervanixDB.h"

using namespace storeregistry;

namespace {

// A list of fingerprints as one value, written only when it holds any.
void WriteFingerprints(TRegKey& key, const wchar_t* name, const std::vector<std::wstring>& fingerprints)
{
    if (fingerprints.empty())
        return;
    std::wstring joined;
    for (const auto& fingerprint : fingerprints) {
        if (!joined.empty())
            joined += kFingerprintSeparator;
        joined += fingerprint;
    }
    key.WriteString(name, joined);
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
    if (server.Password.empty() && !server.UnreadablePassword.empty()) {
        // Not ours to read, nor to lose: it stays as it was until the user types a new one.
        key.WriteBinary(L"Password", std::vector<BYTE>(server.UnreadablePassword.begin(), server.UnreadablePassword.end()));
    } else {
        const auto protectedPassword = ProtectForUser(server.Password);
        key.WriteBinary(L"Password", std::vector<BYTE>(protectedPassword.begin(), protectedPassword.end()));
    }
    key.WriteInteger(L"IsDefault", server.IsDefault ? 1 : 0);
    if (server.UsesTls())
        key.WriteInteger(kUseTlsValue, 1);
    if (server.Protocol != TProtocol::Ftp)
        key.WriteInteger(kProtocolValue, ProtocolRow(server.Protocol).Stored);
    if (!server.KeyFile.empty())
        key.WriteString(kKeyFileValue, server.KeyFile);
    if (server.NameEncoding != TNameEncoding::Auto)
        key.WriteInteger(kNameEncodingValue, NameEncodingRow(server.NameEncoding).Stored);
    if (server.Port != 0)
        key.WriteInteger(kPortValue, server.Port);
    if (server.Connections != TServerRec::kDefaultConnections)
        key.WriteInteger(kConnectionsValue, server.Connections);
    if (!server.AtomicReplace)
        key.WriteInteger(kAtomicReplaceValue, 0);
    WriteFingerprints(key, kTrustedCertificatesValue, server.TrustedCertificates);
    WriteFingerprints(key, kTrustedHostKeysValue, server.TrustedHostKeys);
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

void WriteStore(const std::wstring& path, const std::wstring& appPath, const std::vector<TServerRec*>& servers)
{
    TRegKey key = TRegKey::Create(path);
    if (!key)
        return;
    key.WriteString(L"AppPath", appPath);
    for (size_t i = 0; i < servers.size(); ++i)
        WriteServer(Child(path, ServerKeyName(static_cast<int>(i))), *servers[i]);
}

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
