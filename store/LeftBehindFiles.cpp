/*
 * Keeps two lists per server in memory: all known paths, mirrored to the registry at each change,
 * and those found there at first use. Told updates them and Of returns the second; both take the
 * lock and go through Known, which loads a server once.
 */
#include "store/LeftBehindFiles.h"

#include "platform/Registry.h"

#include <algorithm>
#include <utility>

void TLeftBehindFiles::Told(const std::wstring& server, const std::string& path, bool onServer)
{
    std::lock_guard lock(lock_);
    std::vector<std::string>& paths = Known(server);
    const auto found = std::find(paths.begin(), paths.end(), path);
    // Equal means the list already says so: a path told twice is not added twice, and an unknown
    // one is not removed.
    if (onServer == (found != paths.end()))
        return;  // nothing new
    if (onServer) {
        paths.push_back(path);
    } else {
        paths.erase(found);
        // Only removals touch earlier_; a path added in this run stays out of it, so Of does not
        // hand it out.
        std::erase(earlier_[server], path);
    }
    Write(server, paths);
}

std::vector<std::string> TLeftBehindFiles::Of(const std::wstring& server)
{
    std::lock_guard lock(lock_);
    // Called for its side effect: it fills earlier_ on first use.
    Known(server);
    return earlier_[server];
}

std::vector<std::string>& TLeftBehindFiles::Known(const std::wstring& server)
{
    const auto found = known_.find(server);
    if (found != known_.end())
        return found->second;
    // The entry is made even when the registry holds nothing, so later calls do not read it again.
    // References into a std::map stay valid as other servers are added.
    std::vector<std::string>& paths = known_[server];
    if (const TRegKey key = TRegKey::OpenRead(key_)) {
        if (const std::optional<std::vector<BYTE>> stored = key.ReadBinary(server.c_str())) {
            std::string path;
            for (const BYTE byte : *stored) {
                // The bytes "ab", NUL, "c" give only "ab": a tail without its NUL is dropped.
                if (byte != 0) {
                    path += static_cast<char>(byte);
                } else if (!path.empty()) {
                    paths.push_back(std::exchange(path, {}));
                }
            }
        }
    }
    earlier_[server] = paths;  // read once, before this run tells anything of the server
    return paths;
}

void TLeftBehindFiles::Write(const std::wstring& server, const std::vector<std::string>& paths)
{
    try {
        TRegKey key = TRegKey::Create(key_);
        if (!key)
            return;
        if (paths.empty()) {
            key.DeleteValue(server.c_str());
            return;
        }
        std::vector<BYTE> value;
        for (const std::string& path : paths) {
            value.insert(value.end(), path.begin(), path.end());
            value.push_back(0);
        }
        key.WriteBinary(server.c_str(), value);
    } catch (const ERegistryError&) {
        // Forgotten: the names say what they are, and the user can remove them.
    }
}
