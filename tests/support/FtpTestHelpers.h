#pragma once
#include "remote/FtpClient.h"
#include "tests/support/FtpFixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace fixture {

inline void Configure(TFtpClient& client, const TServer& server)
{
    client.Host = server.Host;
    client.Username = server.Username;
    client.Password = server.Password;
    client.ConnectTimeoutMs = 5000;
    client.ReadTimeoutMs = 10000;
}

// The text of the EFtpError that `action` throws; a test failure when it throws none.
inline std::string ErrorOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const EFtpError& e) {
        return e.what();
    }
    ADD_FAILURE() << "no EFtpError was thrown";
    return {};
}

} // namespace fixture
