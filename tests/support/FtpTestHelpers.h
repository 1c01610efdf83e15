#pragma once
#include "remote/RemoteClient.h"
#include "tests/support/FtpFixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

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

} // namespace fixture
