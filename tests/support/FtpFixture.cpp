/*
 * Connects the tests to the running FTP and SSH servers through a folder tree that both sides can
 * reach. Root takes the tree's place from the environment, and server homes, logs, the host
 * fingerprint and the lock file are found below it. Tests put files straight into a server's home
 * and read its logs to count connections and logins. Since several processes share the tree, names
 * carry the platform or process, and a file lock guards the servers that serve one test at a time.
 */
#include "tests/support/FtpFixture.h"

#include "platform/File.h"
#include "platform/Text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace fixture {

std::filesystem::path Root()
{
    const char* root = std::getenv("TERVANIX_FTP_ROOT");
    if (root == nullptr || *root == '\0') {
        // Records the failure with its advice first, then throws, because a function that returns
        // a path cannot simply stop the test.
        ADD_FAILURE() << "TERVANIX_FTP_ROOT is not set: run the tests through scripts/test, "
                         "which starts the FTP fixture";
        throw std::runtime_error("no FTP fixture");
    }
#ifdef _WIN32
    // The fixture runs on the Linux side; Wine shows the Unix root as drive Z:.
    std::string path = std::string("Z:") + root;
    // A root of "/tmp/x" becomes "Z:\tmp\x".
    std::replace(path.begin(), path.end(), '/', '\\');
    return std::filesystem::path(path);
#else
    return std::filesystem::path(root);
#endif
}

std::filesystem::path Home(const TServer& server) { return Root() / server.Home; }

// A missing file gives an empty text, not an exception.
std::string SshHostFingerprint()
{
    std::ifstream in(Root() / "ssh" / "host.fingerprint");
    std::string fingerprint;
    std::getline(in, fingerprint);
    return fingerprint;
}

std::string Unique(const std::string& name)
{
#ifdef _WIN32
    return name + "-win";
#else
    return name + "-native";
#endif
}

std::wstring DropOnceUser(const std::string& name) { return OnceName("droponce", name); }

std::wstring OnceName(const std::string& kind, const std::string& name)
{
    static int made = 0;
#ifdef _WIN32
    const unsigned long process = GetCurrentProcessId();
#else
    const long process = getpid();
#endif
    // The process ID separates test processes and the counter separates calls within one:
    // "droponce", "x" might give "droponce-x-native-4711-1".
    return Utf8ToWide(kind + "-" + Unique(name) + "-" + std::to_string(process) + "-" + std::to_string(++made));
}

std::filesystem::path FreshFolder(const std::filesystem::path& parent, const std::string& name)
{
    const auto folder = parent / name;
    // Whatever an earlier run left is deleted with all its contents, so the name must belong to
    // the calling test alone.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

std::filesystem::path Path(const std::wstring& name) { return FsPath(name); }

std::wstring Wide(const std::filesystem::path& path)
{
#ifdef _WIN32
    return path.wstring();
#else
    return Utf8ToWide(path.string());
#endif
}

std::vector<char> RandomBytes(std::size_t size, std::uint32_t seed)
{
    std::mt19937 generator(seed);
    std::vector<char> bytes(size);
    // The generator's sequence is fixed by the C++ standard, so a seed gives the same bytes on
    // both platforms; the library's distributions would not promise that.
    std::generate(bytes.begin(), bytes.end(), [&] { return static_cast<char>(generator() & 0xFF); });
    return bytes;
}

void WriteFile(const std::filesystem::path& path, const std::vector<char>& bytes)
{
    // Binary mode keeps Windows from turning line feeds into CR LF.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

std::vector<char> ReadFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    // Tells a missing file from an empty one, which gives an empty vector.
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

namespace {

std::filesystem::path HostLog(const char* kind, const wchar_t* host)
{
    const std::wstring wide(host);
    return Root() / (kind + std::string("-") + std::string(wide.begin(), wide.end()) + ".log");
}

} // namespace

std::size_t ConnectionCount(const wchar_t* host)
{
    std::ifstream in(HostLog("connections", host));
    // Counts line feeds, so a line still being written is not included; a log that does not exist
    // yet counts as 0.
    return static_cast<std::size_t>(std::count(std::istreambuf_iterator<char>(in),
                                                std::istreambuf_iterator<char>(), '\n'));
}

std::wstring TaggedUser(const TServer& server, const std::string& tag)
{
    // The brackets make the right side a wstring first, since two plain pointers cannot be added.
    // "alice" and "x" give "alice.x-native".
    return server.Username + (L"." + Utf8ToWide(Unique(tag)));
}

std::size_t LoginCount(const wchar_t* host, const std::wstring& user)
{
    std::ifstream in(HostLog("logins", host));
    const std::string wanted = WideToUtf8(user);
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);)
        count += line == wanted ? 1 : 0;
    return count;
}

// A lock on a file of the fixture's root, which every test process of the run sees.
TLimitedServers::TLimitedServers()
{
    const std::filesystem::path path = Root() / "limited-servers.lock";
#ifdef _WIN32
    // Sharing lets other processes open the file too and then wait at the lock, instead of failing
    // here.
    const HANDLE file = CreateFileW(path.wstring().c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    OVERLAPPED whole{};
    if (file == INVALID_HANDLE_VALUE)
        throw std::runtime_error("cannot open " + path.string());
    // Waits without a time limit for the first byte of the file. A second object made while the
    // first lives would wait forever, even in the same thread.
    if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &whole)) {
        // A constructor that throws gets no destructor call, so the handle is closed here.
        CloseHandle(file);
        throw std::runtime_error("cannot lock " + path.string());
    }
    lock_ = reinterpret_cast<std::intptr_t>(file);
#else
    // O_CLOEXEC matters because a child program that inherited the descriptor would keep the lock
    // after this object is gone.
    const int file = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (file < 0)
        throw std::runtime_error("cannot open " + path.string());
    if (::flock(file, LOCK_EX) != 0) {
        ::close(file);
        throw std::runtime_error("cannot lock " + path.string());
    }
    lock_ = file;
#endif
}

// The lock file stays behind: if it were deleted, a newcomer could lock a new file while others
// still hold or await the old one.
TLimitedServers::~TLimitedServers()
{
#ifdef _WIN32
    CloseHandle(reinterpret_cast<HANDLE>(lock_));  // lets go of the lock
#else
    ::close(static_cast<int>(lock_));
#endif
}

} // namespace fixture
