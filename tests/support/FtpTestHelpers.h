#pragma once
#include "remote/RemoteClient.h"
#include "tests/support/FtpFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace fixture {

inline void Configure(TRemoteClient& client, const TServer& server)
{
    client.Host = server.Host;
    client.Username = server.Username;
    client.Password = server.Password;
    client.ConnectTimeoutMs = 5000;
    client.ReadTimeoutMs = 10000;
}

// The text of the ERemoteError that `action` throws; a test failure when it throws none.
inline std::string ErrorOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const ERemoteError& e) {
        return e.what();
    }
    ADD_FAILURE() << "no ERemoteError was thrown";
    return {};
}

inline bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A listing's names and kinds, sorted: what a test compares with the disk.
inline std::vector<std::pair<std::wstring, TRemoteItemType>> Entries(const TRemoteListing& listing)
{
    std::vector<std::pair<std::wstring, TRemoteItemType>> entries;
    for (const TRemoteEntry& entry : listing)
        entries.emplace_back(entry.FileName, entry.ItemType);
    std::sort(entries.begin(), entries.end());
    return entries;
}

} // namespace fixture
