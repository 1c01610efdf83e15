#pragma once
// Servers that refused a further connection (a "too many connections" reply, or a refused
// connect) while others to them were open: how many they took. Remembered until the program
// ends, so that no later transfer or walk asks them for more.
#include "remote/RemoteClient.h"

#include <mutex>
#include <string>

// Where a client goes, as whom: the key of the limits.
std::wstring ConnectionTarget(const TRemoteClient& client);
// At most `wanted`, and no more than the target is known to take; never less than one.
int ConnectionsAllowed(const std::wstring& target, int wanted);
// The target took `count` connections at once and refused the next one.
void RememberConnectionLimit(const std::wstring& target, int count);

// The connections that one operation holds to a target at once, the first one open already. A
// further one that cannot be opened counts as the target's refusal: when the operation ends, the
// target is remembered to take no more than were open.
class TConnectionTally {
public:
    explicit TConnectionTally(const TRemoteClient& first) : target_(ConnectionTarget(first)) {}
    ~TConnectionTally();
    TConnectionTally(const TConnectionTally&) = delete;
    TConnectionTally& operator=(const TConnectionTally&) = delete;

    // How many connections the operation may use: at most `wanted`, and what the target takes.
    int Allowed(int wanted) const { return ConnectionsAllowed(target_, wanted); }
    // Opens a further connection, from any thread; false when it could not be opened. Only the
    // target's refusal (its answer, or a connection it refused or closed) is remembered: a
    // time-out, an abort or a certificate refused is not.
    bool OpenFurther(TRemoteClient& client);
    // The operation is over: a refusal is remembered now (else when the tally goes).
    void Remember();

private:
    const std::wstring target_;
    std::mutex lock_;
    int opened_ = 1;         // guarded by lock_, as is refused_
    bool refused_ = false;
};
