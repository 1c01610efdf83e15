#pragma once
// What both certificate checks share: how a host written as an address is told from a name, and
// how findings are joined for the user.
#include <optional>
#include <string>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

// The address in `host` without brackets ("::1" for "[::1]"); none for a name.
inline std::optional<std::string> AddressIn(const std::string& host)
{
    std::string text = host;
    if (text.size() > 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1 || inet_pton(AF_INET6, text.c_str(), &v6) == 1)
        return text;
    return std::nullopt;
}

// Adds a finding to the readable list, once.
inline void AddFinding(std::string& reasons, const std::string& finding)
{
    if (reasons.find(finding) != std::string::npos)
        return;
    if (!reasons.empty())
        reasons += "; ";
    reasons += finding;
}
