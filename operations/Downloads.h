#pragma once
// Downloads of files from a server into a local folder: each fetched into a temporary file beside
// its target and put in place only when complete, so that a failed download never costs the user
// a file of the same name; a try broken off by a lost connection goes on where it stopped.
#include "remote/RemoteClient.h"

#include <functional>
#include <string>
#include <vector>

// Where a download of `name` into `directory` may be written, or why not: a plain file name of
// that folder, and not an existing file that the name reaches only as its short (8.3) alias.
// Empty when it may; otherwise the reason, for the log.
std::wstring DownloadTargetProblem(const std::wstring& directory, const std::wstring& name);

struct TDownloadFile {
    std::wstring Name;    // the local file's name (as listed)
    std::string Remote;   // the raw path on the server
    std::wstring Shown;   // how the log names it
};

// Fetches `files` into `directory` over `clients` (the first connected), as many at once as there
// are clients; `log` hears each file's start and failure (on the calling thread). Names that
// Windows takes for one ("A.txt" and "a.txt"): the first one met is fetched, the others are
// refused, so that none replaces another in silence.
void DownloadFiles(const std::vector<TRemoteClient*>& clients, const std::vector<TDownloadFile>& files,
                   const std::wstring& directory, const std::function<void(const std::wstring&)>& log);
