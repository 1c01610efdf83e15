#pragma once
// Work on several files of one server over its connections at once (see TSessionScheduler), told
// in the log as it comes: each file's start, its failure with the reason, and a file given to
// another connection when its own was lost.
#include "remote/RemoteClient.h"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// How the log tells a file's steps: "Получение файла", "Не удалось скачать файл", what was under
// way when a connection was lost ("при получении файла") and what happens then.
struct TFileSteps {
    std::wstring Doing;
    std::wstring Failed;
    std::wstring Lost;
    std::wstring Again;
};

struct TFileRun {
    std::size_t Count = 0;
    // How the log names a file.
    std::function<std::wstring(std::size_t index)> Shown;
    // Runs for a file on a connection's thread and throws what failed.
    std::function<void(TRemoteClient& client, std::size_t index)> Work;
    // Runs on the calling thread after each file that succeeded; may be unset.
    std::function<void(std::size_t index)> Done;
    // A line for the log, on the calling thread.
    std::function<void(const std::wstring& line)> Log;
};

// Runs `run` over `clients` (the first connected); returns once every file has succeeded or failed.
void RunOverConnections(const std::vector<TRemoteClient*>& clients, const TFileSteps& steps, const TFileRun& run);
