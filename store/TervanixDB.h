#pragma once
// The server store: servers with their partitions (file-distribution rules), the list that owns
// them, and the choice of the partition that takes a file.
#include "remote/Protocols.h"
#include "store/HandOver.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct TPartRec {
    std::wstring Caption;
    std::wstring WorkDir;
    std::wstring ExtList;
    bool IsException = false;
    std::wstring ExceptionFilename;

    void Clear();
};
using PPartRec = TPartRec*;

struct TServerRec {
    std::vector<std::unique_ptr<TPartRec>> List;
    std::wstring Caption;
    std::wstring Host;
    std::wstring SiteURL;
    std::wstring SiteRoot;
    std::wstring Username;
    std::wstring Password;
    bool IsDefault = false;
    TProtocol Protocol = TProtocol::Ftp;
    // SFTP: an OpenSSH private key to log in with (Password is then its passphrase); empty logs
    // in with the password.
    std::wstring KeyFile;
    TNameEncoding NameEncoding = TNameEncoding::Auto;
    // How many connections to the server a transfer or a walk may use at once.
    int Connections = kDefaultConnections;
    // "Заменять файлы целиком": an upload goes to a temporary name and is renamed over the
    // published file once whole.
    bool AtomicReplace = true;
    // The server's port (1-65535); 0 is the protocol's default.
    int Port = 0;
    // Certificates the user chose to trust for this server although they failed the system's
    // check, each for the host and port it was shown by: "host:port=AB:CD:..." (the SHA-256
    // fingerprint). After the host changes, the new host's certificate is asked about again.
    std::vector<std::wstring> TrustedCertificates;
    // SFTP host keys the user trusted for this server: "SHA256:..." as OpenSSH shows them.
    std::vector<std::wstring> TrustedHostKeys;
    // The stored password as it was, when this Windows user could not decrypt it (saved by
    // another account, a restored profile, a damaged value): Password is empty then, and the
    // stored value is written back unchanged until the user types a new password.
    std::vector<std::uint8_t> UnreadablePassword;

    // The stored password could not be decrypted and none was typed since: no connection may log
    // in with an empty password in its place.
    bool PasswordUnreadable() const { return Password.empty() && !UnreadablePassword.empty(); }

    TServerRec() = default;
    // A deep copy: the copy owns copies of the partitions, in the same order.
    TServerRec(const TServerRec& other);
    TServerRec& operator=(const TServerRec&) = delete;

    void Initialize();
    void Clear();
    void Finalize();
    void NewPartition();
    void RemovePartition(int index);
    PPartRec GetPartition(int index) const;
    int PartitionCount() const;
    // The partition that takes a file with the match key `lowExt`; nil without partitions or
    // for an empty key.
    PPartRec GetByExt(const std::wstring& lowExt) const;
    // Whether the certificate of that fingerprint is trusted for the server's host as it is now.
    bool TrustsCertificate(const std::wstring& fingerprint) const;
    // The entry of TrustedCertificates that trusts `fingerprint` for the host as it is now.
    std::wstring CertificateTrustEntry(const std::wstring& fingerprint) const;
    // The same for a certificate shown at `host` and `port` (as a connection went there).
    static std::wstring CertificateTrustEntry(const std::wstring& host, int port, const std::wstring& fingerprint);
    bool TrustsCertificateAt(const std::wstring& host, int port, const std::wstring& fingerprint) const;
    bool TrustsHostKey(const std::wstring& fingerprint) const;
    // The protocol's own port, and the port connections go to: Port, or that default.
    int DefaultPort() const { return ProtocolRow(Protocol).DefaultPort; }
    int ServerPort() const { return Port > 0 ? Port : DefaultPort(); }
    // FTP over TLS, explicit or implicit.
    bool UsesTls() const { return ProtocolRow(Protocol).Tls != TTlsMode::None; }
    static constexpr int kDefaultConnections = 4;
    static constexpr int kMaxConnections = 8;
};
using PServerRec = TServerRec*;

// A partition's folder on the server: the site root and the working directory joined as the user
// gave them (a relative one is taken from the login folder). Every path of the partition's files
// is made here.
std::wstring PartitionFolder(const TServerRec& server, const TPartRec& part);
// A path below that folder ("a/b.txt").
std::wstring PartitionPath(const TServerRec& server, const TPartRec& part, const std::wstring& below);
// The folders from below the site root down to a partition's folder, outermost first ("/www" and
// "img/2024" give "/www/img" and "/www/img/2024").
std::vector<std::wstring> FoldersBelowRoot(const std::wstring& siteRoot, const std::wstring& workDir);

struct TServerList {
    std::vector<std::unique_ptr<TServerRec>> List;
    std::wstring AppPath;

    void Initialize();
    void Clear();
    void Finalize();
    void NewHost();
    void RemoveHost(int index);
    PServerRec GetHost(int index) const;
    int HostCount() const;
    PServerRec GetDefault() const;
    void Unselect();
    void CheckDefaultExists();
#ifdef _WIN32
    // The store in the current user's registry below `baseKey`.
    // What a load reads. The Explorer extension's menu needs only each server's caption and
    // default mark and the program's path: it never decrypts a password, and it reads one key
    // per server instead of one per partition as well (it runs on Explorer's thread for every
    // context menu).
    enum class TLoadScope { Everything, Menu };
    void LoadList(const std::wstring& baseKey = kStoreKey, TLoadScope scope = TLoadScope::Everything);
    void SaveList(const std::wstring& baseKey = kStoreKey);
#endif
    static constexpr const wchar_t* kStoreKey = L"Software\\Tervanix";
};

// ParseFileList() and the rest of the hand-over: store/HandOver.h.

// The match key of a local file: its extension without the dot, or the whole file name when it
// has none, lower-cased.
std::wstring LowExt(const std::wstring& path);

// A file's public address: SiteURL, WorkDir and the path below the partition joined with "/",
// each "/" only where the part before has none; nothing is escaped.
std::wstring PublicFileLink(const std::wstring& siteUrl, const std::wstring& workDir, const std::wstring& pathBelow);
