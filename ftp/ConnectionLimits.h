#pragma once
// Servers that refused a further connection (a "too many connections" reply, or a refused
// connect) while others to them were open: how many they took. Remembered until the program
// ends, so that no later transfer or walk asks them for more.
#include "ftp/FtpClient.h"

#include <string>

// Where a client goes, as whom: the key of the limits.
std::wstring ConnectionTarget(const TFtpClient& client);
// At most `wanted`, and no more than the target is known to take; never less than one.
int ConnectionsAllowed(const std::wstring& target, int wanted);
// The target took `count` connections at once and refused the next one.
void RememberConnectionLimit(const std::wstring& target, int count);
