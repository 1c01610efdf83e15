#pragma once
// Where the FTP fixture (tests/ftpd/fixture.py, started by scripts/test) keeps its servers' homes,
// and small helpers for files on both sides.
#include <cstdint>
#include <cwchar>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace fixture {

struct TServer {
    const wchar_t* Host;
    const wchar_t* Username;
    const wchar_t* Password;
    const char* Home;  // below the fixture root
};

inline void PrintTo(const TServer& server, std::ostream* out)
{
    *out << server.Home << "@" << std::string(server.Host, server.Host + std::wcslen(server.Host));
}

inline const TServer kMain{L"127.0.0.2", L"alice", L"wonderland", "alice"};
inline const TServer kVsftpd{L"127.0.0.3", L"anonymous", L"test@example.org", "vsftpd"};
inline const wchar_t* const kSilentHost = L"127.0.0.4";
inline const TServer kKiller{L"127.0.0.5", L"victim", L"victim", "victim"};
inline const TServer kPlainList{L"127.0.0.6", L"alice", L"wonderland", "alice"};
inline const wchar_t* const kNobodyHost = L"127.0.0.7";
// Servers that misbehave on purpose (tests/ftpd/faulty.py); on the scripted one the user name
// picks the fault.
inline const wchar_t* const kScriptedHost = L"127.0.0.8";
inline const wchar_t* const kSlowGreetingHost = L"127.0.0.11";
inline const wchar_t* const kEndlessGreetingHost = L"127.0.0.12";
inline const wchar_t* const kNeverAcceptsHost = L"127.0.0.13";
// The main server's users and home, moving data at 64 KiB/s and answering every stored file
// 0.4 s late: uploads that a test can watch.
inline const wchar_t* const kSlowHost = L"127.0.0.14";
// ProFTPD and pure-ftpd as Debian packages them (plain; the TLS ones are .24 and .26).
inline const TServer kProftpd{L"127.0.0.23", L"alice", L"wonderland", "proftpd"};
inline const TServer kPureFtpd{L"127.0.0.25", L"alice", L"wonderland", "pure-ftpd"};
// Twisted's FTP server: holds commands after PASV until its data connection arrives, and takes a
// half-closed data connection as a transfer's end.
inline const TServer kTwisted{L"127.0.0.35", L"alice", L"wonderland", "twisted"};
// ProFTPD as packaged, but without MLST among its features: clients list with LIST.
inline const TServer kProftpdList{L"127.0.0.33", L"alice", L"wonderland", "proftpd-list"};
// vsftpd (writable folder "/pub") and pure-ftpd that take 2 connections per client address.
inline const TServer kVsftpdLimited{L"127.0.0.30", L"anonymous", L"test@example.org", "vsftpd-limited/pub"};
inline const TServer kPureFtpdLimited{L"127.0.0.31", L"alice", L"wonderland", "pure-ftpd-limited"};
// pure-ftpd on port 2121 only.
inline const TServer kPureFtpdOnAnotherPort{L"127.0.0.32", L"alice", L"wonderland", "pure-ftpd-port"};
inline constexpr int kAnotherPort = 2121;
// OpenSSH's sshd (tests/ftpd/sshd.py), chrooted, each user starting in "/site": a password user,
// a user with a key (ROOT/ssh/sftpkey, passphrase kSftpPassphrase) and a keyboard-interactive one;
// and a relay to it that cuts connections once 2 MiB have passed.
inline const TServer kSftp{L"127.0.0.40", L"sftpalice", L"wonderland", "sftp/sftpalice/site"};
inline const TServer kSftpKey{L"127.0.0.40", L"sftpkey", L"looking glass", "sftp/sftpkey/site"};
inline const TServer kSftpKeyboard{L"127.0.0.40", L"sftpkbd", L"wonderland", "sftp/sftpkbd/site"};
// A user who may log in by password or by keyboard-interactive.
inline const TServer kSftpEither{L"127.0.0.40", L"sftpboth", L"wonderland", "sftp/sftpboth/site"};
inline const TServer kSftpCutting{L"127.0.0.41", L"sftpalice", L"wonderland", "sftp/sftpalice/site"};
// The same sshd 100 ms away (50 ms each way).
inline const TServer kSftpDistant{L"127.0.0.42", L"sftpalice", L"wonderland", "sftp/sftpalice/site"};
// The same sshd behind a relay that trickles the server's bytes (one every 0.5 s) after its greeting.
inline const TServer kSftpTrickling{L"127.0.0.44", L"sftpalice", L"wonderland", "sftp/sftpalice/site"};
// The same sshd where a connection may have one session channel only.
inline const TServer kSftpOneChannel{L"127.0.0.43", L"sftpalice", L"wonderland", "sftp/sftpalice/site"};
// The same sshd where the SFTP server refuses every rename.
inline const TServer kSftpNoRename{L"127.0.0.48", L"sftpalice", L"wonderland", "sftp/sftpalice/site"};
// The same sshd, its SFTP server without "posix-rename": renames onto free names only.
inline const TServer kSftpNoPosixRename{L"127.0.0.49", L"sftpalice", L"wonderland", "sftp/sftpalice/site"};
inline constexpr int kSftpPort = 2222;
// The sshd's host key fingerprint as OpenSSH shows it ("SHA256:...").
std::string SshHostFingerprint();

// The fixture's root folder; fails the calling test when the fixture is not running.
std::filesystem::path Root();
std::filesystem::path Home(const TServer& server);
// Native and Windows runs share the fixture; each keeps to folders named for its side.
std::string Unique(const std::string& name);
// A user name of the scripted server's "droponce" kind that no run used before: the server hangs
// up on each name once for as long as it runs.
std::wstring DropOnceUser(const std::string& name);
// "KIND-NAME-..." that no run used before: a name for faults that the fixture injects once per name.
std::wstring OnceName(const std::string& kind, const std::string& name);
// A fresh, empty folder for one test: below the server's home (the remote side) or below the
// fixture root (the local side).
std::filesystem::path FreshFolder(const std::filesystem::path& parent, const std::string& name);

// Paths from and to the program's text type (natively the file system speaks UTF-8).
std::filesystem::path Path(const std::wstring& name);
std::wstring Wide(const std::filesystem::path& path);

std::vector<char> RandomBytes(std::size_t size, std::uint32_t seed);
void WriteFile(const std::filesystem::path& path, const std::vector<char>& bytes);
std::vector<char> ReadFile(const std::filesystem::path& path);
// Lines of the fixture's per-address connection log.
std::size_t ConnectionCount(const wchar_t* host);
// The pyftpdlib servers take "USER.TAG" as USER: a test that counts its logins while others run
// beside it logs in under a tag of its own, and counts the logins of that name only.
std::wstring TaggedUser(const TServer& server, const std::string& tag);
std::size_t LoginCount(const wchar_t* host, const std::wstring& user);

// The servers that take two connections per client address (kVsftpdLimited, kPureFtpdLimited)
// serve one test at a time: tests run side by side would take each other's connections. A test
// that uses them holds this for its length; it waits while another test holds it.
class TLimitedServers {
public:
    TLimitedServers();
    ~TLimitedServers();
    TLimitedServers(const TLimitedServers&) = delete;
    TLimitedServers& operator=(const TLimitedServers&) = delete;

private:
    std::intptr_t lock_;
};

} // namespace fixture
