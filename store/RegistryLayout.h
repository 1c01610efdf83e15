#pragma once
// What loading and saving the registry store share: the staging copy that makes a save atomic
// for loads, and the reading of a whole store.
#include "platform/Registry.h"
#include "store/TervanixDB.h"

#include <memory>
#include <string>
#include <vector>

namespace storeregistry {

std::wstring Child(const std::wstring& parent, const std::wstring& name);

// A save writes its whole new content first under this sibling of the base key, which a load of
// the base key never reads as a server, and marks it complete. Until the save has replaced the
// base key's servers and removed it, a complete staging copy is what a load reads: a save broken
// off anywhere, or a load in the middle of one, gives exactly the old or exactly the new servers.
std::wstring StagingKey(const std::wstring& baseKey);
inline constexpr wchar_t kCompleteValue[] = L"Complete";
// Counts the changes of the base key's servers: a load that saw it change reads again.
inline constexpr wchar_t kSerialValue[] = L"SaveSerial";

bool StagingComplete(const std::wstring& baseKey);

// Per server, written only when set, so that a plain-FTP server's key is what it always was:
// "UseTLS" (DWORD 1) for FTP over TLS, and "TrustedCertificates", the certificates the user
// trusted ("host:port=fingerprint"; a bare fingerprint from an older store is taken for the
// server's host), joined by kFingerprintSeparator.
inline constexpr wchar_t kUseTlsValue[] = L"UseTLS";
// "Protocol" (DWORD 0 FTP, 1 FTP over TLS, 2 SFTP, 3 implicit FTP over TLS), written only when not
// plain FTP; absent or unknown, "UseTLS" decides as in older stores, which keep reading right: both
// kinds of FTP over TLS also write "UseTLS", so that a program that does not know a value never
// logs in to such a server in the clear.
inline constexpr wchar_t kProtocolValue[] = L"Protocol";
// "KeyFile" (SZ): the SFTP login's private key file, written only when set.
inline constexpr wchar_t kKeyFileValue[] = L"KeyFile";
// "TrustedHostKeys" (SZ): the SFTP host keys the user trusted, "SHA256:..." joined by
// kFingerprintSeparator; written only when there are any.
inline constexpr wchar_t kTrustedHostKeysValue[] = L"TrustedHostKeys";
// "NameEncoding" (DWORD 1 UTF-8, 2 Windows-1251), written only when not found out (0).
inline constexpr wchar_t kNameEncodingValue[] = L"NameEncoding";
// "Connections" (DWORD 1-8): connections at once; absent or out of range means the default.
inline constexpr wchar_t kConnectionsValue[] = L"Connections";
// "AtomicReplace" (DWORD), written only as 0 when files are stored directly under their names;
// absent or anything else means they are replaced whole.
inline constexpr wchar_t kAtomicReplaceValue[] = L"AtomicReplace";
// "Port" (DWORD 1-65535), written only when not the default; absent or out of range is the default.
inline constexpr wchar_t kPortValue[] = L"Port";
inline constexpr wchar_t kTrustedCertificatesValue[] = L"TrustedCertificates";
inline constexpr wchar_t kFingerprintSeparator = L';';

struct TLoaded {
    std::wstring AppPath;
    std::vector<std::unique_ptr<TServerRec>> Servers;
};

TLoaded ReadStore(const TRegKey& key, const std::wstring& path,
                  TServerList::TLoadScope scope = TServerList::TLoadScope::Everything);

} // namespace storeregistry
