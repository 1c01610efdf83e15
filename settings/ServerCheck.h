#pragma once
// "Проверить сервер": the whole way of a published file, step by step, for one server: the login,
// the site root and the partitions' folders, a probe file stored in the site root, the same file
// fetched from the site's public address, and the probe removed. Each step that fails is told in
// a sentence of its own, with what to look at.
#include "platform/HttpFetch.h"
#include "remote/RemoteClient.h"
#include "store/TervanixDB.h"

#include <functional>
#include <string>
#include <vector>

// What the check asks of its caller, on the checking thread.
struct TServerCheckCalls {
    // Whether to make the partitions' folders that are missing (as paths on the server).
    std::function<bool(const std::vector<std::wstring>& missing)> MakeFolders;
    // The site's answer at `url`; an EHttpError when it gives none.
    std::function<THttpAnswer(const std::wstring& url)> Fetch;
};

struct TServerCheckReport {
    std::vector<std::wstring> Lines;  // what works and what does not, a sentence each
    bool Passed = true;               // every step worked
};

// Checks `server` over `client` (set up here for the server; closed at the end). Runs off the
// main thread: it may take as long as the server and the site make it.
TServerCheckReport CheckServer(const TServerRec& server, TRemoteClient& client, const TServerCheckCalls& calls);

// How long the site may take for each of its answers.
inline constexpr int kSiteTimeoutMs = 15000;
