/*
 * Keeps the servers and their partitions in memory and answers questions about them: which
 * partition takes a file, which server is the default, which certificates and keys are trusted.
 * The lists own their records through unique_ptr, and the getters lend plain pointers that last
 * until the record is removed. The free functions at the end derive match keys, links and server
 * paths from those records.
 */
#include "store/TervanixDB.h"

#include "platform/File.h"
#include "platform/Text.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <string_view>

void TPartRec::Clear()
{
    Caption.clear();
    WorkDir.clear();
    ExtList.clear();
    IsException = false;
    ExceptionFilename.clear();
}

// Written out because the unique_ptr list cannot be copied by default. A new field must be added
// here by hand, or copies silently lose it.
TServerRec::TServerRec(const TServerRec& other)
    : Caption(other.Caption), Host(other.Host), SiteURL(other.SiteURL), SiteRoot(other.SiteRoot),
      Username(other.Username), Password(other.Password), IsDefault(other.IsDefault),
      Protocol(other.Protocol), KeyFile(other.KeyFile), NameEncoding(other.NameEncoding),
      Connections(other.Connections), AtomicReplace(other.AtomicReplace), Port(other.Port), TrustedCertificates(other.TrustedCertificates),
      TrustedHostKeys(other.TrustedHostKeys),
      UnreadablePassword(other.UnreadablePassword)
{
    List.reserve(other.List.size());
    for (const auto& part : other.List)
        List.push_back(std::make_unique<TPartRec>(*part));
}

void TServerRec::Initialize() { List.clear(); }

std::wstring TServerRec::CertificateTrustEntry(const std::wstring& fingerprint) const
{
    // Uses the port in effect, not the field: an entry made while Port was 0 still matches once
    // the user types the protocol's default port.
    return CertificateTrustEntry(Host, ServerPort(), fingerprint);
}

std::wstring TServerRec::CertificateTrustEntry(const std::wstring& host, int port, const std::wstring& fingerprint)
{
    return host + L":" + std::to_wstring(port) + L"=" + fingerprint;
}

bool TServerRec::TrustsCertificate(const std::wstring& fingerprint) const
{
    return TrustsCertificateAt(Host, ServerPort(), fingerprint);
}

bool TServerRec::TrustsCertificateAt(const std::wstring& host, int port, const std::wstring& fingerprint) const
{
    const std::wstring entry = CertificateTrustEntry(host, port, fingerprint);
    // The whole text must match, capitals included, so the same fingerprint at another host or
    // port is not trusted.
    return std::find(TrustedCertificates.begin(), TrustedCertificates.end(), entry) != TrustedCertificates.end();
}

bool TServerRec::TrustsHostKey(const std::wstring& fingerprint) const
{
    return std::find(TrustedHostKeys.begin(), TrustedHostKeys.end(), fingerprint) != TrustedHostKeys.end();
}

void TServerRec::Clear()
{
    Caption.clear();
    Host.clear();
    SiteURL.clear();
    SiteRoot.clear();
    Username.clear();
    Password.clear();
    UnreadablePassword.clear();
    NameEncoding = TNameEncoding::Auto;
    Connections = kDefaultConnections;
    Port = 0;
    IsDefault = false;
    Protocol = TProtocol::Ftp;
    KeyFile.clear();
    TrustedCertificates.clear();
    TrustedHostKeys.clear();
    List.clear();
}

void TServerRec::Finalize()
{
    Clear();
    List.shrink_to_fit();
}

void TServerRec::NewPartition() { List.push_back(std::make_unique<TPartRec>()); }

void TServerRec::RemovePartition(int index)
{
    // An index out of range is ignored. Pointers to the other partitions stay valid, since only
    // the owning pointers move, but their indexes after this one drop by one.
    if (index >= 0 && index < PartitionCount())
        List.erase(List.begin() + index);
}

PPartRec TServerRec::GetPartition(int index) const
{
    return index >= 0 && index < PartitionCount() ? List[static_cast<size_t>(index)].get() : nullptr;
}

int TServerRec::PartitionCount() const { return static_cast<int>(List.size()); }

// The order of the partitions matters: the first match wins.
PPartRec TServerRec::GetByExt(const std::wstring& lowExt) const
{
    if (List.empty() || lowExt.empty())
        return nullptr;
    PPartRec catchAll = nullptr;
    for (const auto& part : List) {
        // Only remembered, so that a specific partition further down still goes first. With "*"
        // then "jpg", the key "jpg" goes to the second and "txt" to the first. Of several "*", the
        // last counts.
        if (part->ExtList == L"*")
            catchAll = part.get();
        const bool matches = part->IsException
                                 ? lowExt == LowerCase(part->ExceptionFilename)
                                 : part->ExtList.find(lowExt) != std::wstring::npos;
        if (matches)
            return part.get();
    }
    // Without a "*" partition the first one takes the file, whatever its list says.
    return catchAll != nullptr ? catchAll : List.front().get();
}

void TServerList::Initialize() { List.clear(); }

void TServerList::Clear()
{
    AppPath.clear();
    List.clear();
}

void TServerList::Finalize()
{
    Clear();
    List.shrink_to_fit();
}

void TServerList::NewHost()
{
    List.push_back(std::make_unique<TServerRec>());
    // Asked after the push; the new record is not marked yet, so it becomes the default only when
    // no other server is.
    if (GetDefault() == nullptr)
        List.back()->IsDefault = true;
}

void TServerList::RemoveHost(int index)
{
    // Removing the default server leaves none marked until CheckDefaultExists is called.
    if (index >= 0 && index < HostCount())
        List.erase(List.begin() + index);
}

PServerRec TServerList::GetHost(int index) const
{
    return index >= 0 && index < HostCount() ? List[static_cast<size_t>(index)].get() : nullptr;
}

int TServerList::HostCount() const { return static_cast<int>(List.size()); }

PServerRec TServerList::GetDefault() const
{
    // If several servers are marked, the first in the list counts.
    for (const auto& server : List) {
        if (server->IsDefault)
            return server.get();
    }
    return nullptr;
}

// Leaves the list without a default; marking one server afterwards keeps the mark single.
void TServerList::Unselect()
{
    for (auto& server : List)
        server->IsDefault = false;
}

void TServerList::CheckDefaultExists()
{
    // An empty list has no front, so it is left without a default.
    if (!List.empty() && GetDefault() == nullptr)
        List.front()->IsDefault = true;
}

std::wstring LowExt(const std::wstring& path)
{
    // The file name is what follows the last "\" or ":"; "/" counts too, for paths of this form.
    const std::wstring name = ExtractFileName(path);
    const auto dot = name.rfind(L'.');
    // "Photo.JPG" gives "jpg", "a.tar.gz" gives "gz", and "Makefile" gives "makefile". A name
    // ending in a dot gives an empty key, for which GetByExt finds no partition.
    return LowerCase(dot == std::wstring::npos ? name : name.substr(dot + 1));
}

std::wstring PublicFileLink(const std::wstring& siteUrl, const std::wstring& workDir, const std::wstring& pathBelow)
{
    std::wstring link;
    for (const std::wstring* part : {&siteUrl, &workDir}) {
        link += *part;
        // An empty part adds no slash: "S", "" and "a.txt" give "S/a.txt", while "S/", "img" and
        // "a.txt" give "S/img/a.txt".
        if (!part->empty() && part->back() != L'/')
            link += L'/';
    }
    return link + pathBelow;
}

std::wstring PartitionFolder(const TServerRec& server, const TPartRec& part) { return server.SiteRoot + L"/" + part.WorkDir; }

std::wstring PartitionPath(const TServerRec& server, const TPartRec& part, const std::wstring& below)
{
    return PartitionFolder(server, part) + L"/" + below;
}

std::vector<std::wstring> FoldersBelowRoot(const std::wstring& siteRoot, const std::wstring& workDir)
{
    std::vector<std::wstring> paths;
    std::wstring path = siteRoot;
    for (std::size_t start = 0; start <= workDir.size();) {
        std::size_t end = workDir.find(L'/', start);
        if (end == std::wstring::npos)
            end = workDir.size();
        // Empty and "." segments name no folder of their own: "img//./2024/" below "/www" gives
        // just "/www/img" and "/www/img/2024". An empty workDir gives an empty list.
        if (end > start && workDir.compare(start, end - start, L".") != 0) {
            path += L"/" + workDir.substr(start, end - start);
            paths.push_back(path);
        }
        // After the last segment this is past the size, which ends the loop.
        start = end + 1;
    }
    return paths;
}
