/*
 * Keeps one process-wide table of how many connections a refusing target took. A tally counts what
 * one operation opens and notes refusals; Remember() turns both into a limit, which
 * ConnectionsAllowed() applies to later requests.
 */
#include "remote/ConnectionLimits.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

namespace {
std::mutex limitsLock;
std::map<std::wstring, int> limits;  // guarded by limitsLock
}

std::wstring ConnectionTarget(const TRemoteClient& client)
{
    return client.Username + L"@" + client.Host + L":" + std::to_wstring(client.Port);
}

int ConnectionsAllowed(const std::wstring& target, int wanted)
{
    std::lock_guard lock(limitsLock);
    const auto found = limits.find(target);
    const int allowed = found != limits.end() ? std::min(wanted, found->second) : wanted;
    return std::max(allowed, 1);
}

void RememberConnectionLimit(const std::wstring& target, int count)
{
    std::lock_guard lock(limitsLock);
    const auto found = limits.find(target);
    const int limit = std::max(count, 1);
    // A known limit can only shrink: after 3, a count of 5 leaves 3 and a count of 2 makes it 2.
    if (found == limits.end())
        limits.emplace(target, limit);
    else
        found->second = std::min(found->second, limit);
}

TConnectionTally::~TConnectionTally() { Remember(); }

void TConnectionTally::Remember()
{
    std::lock_guard lock(lock_);
    // Clearing the flag makes a repeated call, such as the destructor's, do nothing. limitsLock is
    // taken inside lock_; the reverse order elsewhere could deadlock.
    if (std::exchange(refused_, false))
        RememberConnectionLimit(target_, opened_);
}

bool TConnectionTally::OpenFurther(TRemoteClient& client)
{
    try {
        // Runs without lock_, so that threads can connect side by side.
        client.Connect();
    } catch (const ERemoteError& error) {
        // Only the server's answer, or a connection it refused or closed, says what it takes: a
        // time-out, an abort or a certificate we refused says nothing of that.
        const bool refused = !client.Aborted() && (error.ReplyCode() != 0 || dynamic_cast<const ERemoteConnectionClosed*>(&error));
        std::lock_guard lock(lock_);
        refused_ = refused_ || refused;
        return false;
    } catch (const std::exception&) {
        return false;
    }
    std::lock_guard lock(lock_);
    // Starts from 1: two successes and a refusal give a limit of 3.
    ++opened_;
    return true;
}
