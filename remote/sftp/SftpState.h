#pragma once
// The inside of an SFTP session, shared by its three parts: SftpSession.cpp (the transport, its
// waits, the opening and the login), SftpFiles.cpp (the file operations) and SftpSeries.cpp (the
// series upload over lanes). Windows only; nothing outside remote/ includes it.
#include "remote/ftp/FtpReply.h"
#include "remote/sftp/SftpSession.h"
#include "platform/File.h"
#include "platform/Socket.h"

#include <libssh2.h>
#include <libssh2_sftp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

// How a connection failed while the session waited on it.
enum class TLinkFailure { None, TimedOut, Broken };

// The library runs without blocking and talks through the two callbacks below: what it sends is
// gathered and written in large batches, what it reads comes from a buffer filled only when it
// cannot go on without the server. Under Windows every socket call costs a trip through the system,
// and the library would otherwise make one for every packet and look for replies after each.
struct TSftpSession::TState {
    static constexpr std::size_t kSendBatch = 256u << 10;
    static constexpr std::size_t kInboxSize = 1u << 20;
    // While this much of an upload is surely on its way, a wait keeps the few requests gathered
    // since the last one: the replies to come wake it again, and the requests then go out with
    // more behind them instead of one by one. Should no reply come within kHoldMs, they go anyway.
    static constexpr std::size_t kHoldWhileOnWay = 1u << 20;
    static constexpr int kHoldMs = 20;

    TSocket socket;
    LIBSSH2_SESSION* session = nullptr;
    LIBSSH2_SFTP* sftp = nullptr;
    std::vector<LIBSSH2_SFTP*> lanes;  // further SFTP channels, opened for series of small files
    bool lanesRefused = false;         // the server would not open one more
    std::string password;  // the keyboard-interactive answer, alive while the session is
    bool passwordGiven = false;     // ... given to a prompt already
    bool promptUnanswered = false;  // ... and a prompt it could not answer
    int timeoutMs = 60000;  // the longest silence of the server while the session waits on it
    // The call under way (one request, or the whole opening) must be done by then, however the
    // server trickles its bytes; none is set outside such a call.
    using TClock = std::chrono::steady_clock;
    TClock::time_point deadline = TClock::time_point::max();
    TClock::time_point openDeadline = TClock::time_point::max();  // while the session opens

    // How long the next wait may take: the silence allowed, within the deadline; 0 when past it.
    int WaitLimitMs() const
    {
        if (deadline == TClock::time_point::max())
            return timeoutMs;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now()).count();
        return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, timeoutMs));
    }
    TLinkFailure failure = TLinkFailure::None;

    std::vector<char> outbox;  // sent by the library, not yet written to the socket
    std::unique_ptr<char[]> inbox{new char[kInboxSize]};
    std::size_t inboxFirst = 0;  // [inboxFirst, inboxEnd): read, not yet taken by the library
    std::size_t inboxEnd = 0;
    bool serverClosed = false;
    bool tearingDown = false;
    bool inboxFilled = false;  // the last read filled the inbox: more is probably waiting already
    std::size_t unacknowledged = 0;  // while an upload's write waits: the bytes handed to it, not yet acknowledged
    std::uint64_t taken = 0;         // how many bytes the library has taken from the inbox, ever

    ~TState()
    {
        // The library frees its channel and session without talking to the server any more: the
        // goodbye, if any, was said by Close().
        tearingDown = true;
        for (LIBSSH2_SFTP* lane : lanes)
            libssh2_sftp_shutdown(lane);
        if (sftp != nullptr)
            libssh2_sftp_shutdown(sftp);
        if (session != nullptr)
            libssh2_session_free(session);
    }

    // The library's account of its last failure.
    int LastErrno() const { return libssh2_session_last_errno(session); }

    ssize_t Send(const char* data, std::size_t length)
    {
        if (tearingDown)
            return static_cast<ssize_t>(length);
        if (failure != TLinkFailure::None)
            return -EPIPE;
        outbox.insert(outbox.end(), data, data + length);
        if (outbox.size() >= kSendBatch && !Flush())
            return -EPIPE;
        return static_cast<ssize_t>(length);
    }

    ssize_t Receive(char* buffer, std::size_t length)
    {
        if (inboxFirst == inboxEnd) {
            // Nothing read yet: the library looks in passing, and reading happens in
            // AwaitServer() once it has nothing else to do.
            return serverClosed || tearingDown ? 0 : -EAGAIN;
        }
        const std::size_t count = std::min(length, inboxEnd - inboxFirst);
        std::memcpy(buffer, inbox.get() + inboxFirst, count);
        inboxFirst += count;
        taken += count;
        return static_cast<ssize_t>(count);
    }

    // Writes out everything gathered; false when the connection failed.
    bool Flush()
    {
        if (outbox.empty())
            return true;
        const int limit = WaitLimitMs();
        if (limit == 0) {
            failure = TLinkFailure::TimedOut;
            return false;
        }
        try {
            socket.SendAll(outbox.data(), outbox.size(), limit);
        } catch (const ESocketTimeout&) {
            failure = TLinkFailure::TimedOut;
            return false;
        } catch (const ESocketError&) {
            failure = TLinkFailure::Broken;
            return false;
        }
        outbox.clear();
        return true;
    }

    // The library cannot go on without the server: what it has sent goes out, then whatever the
    // server sends next is read. False when the connection failed or the server stayed silent.
    bool AwaitServer()
    {
        if (failure != TLinkFailure::None)
            return false;
        if (inboxFirst < inboxEnd || serverClosed)
            return Flush();
        const bool hold = outbox.size() < kSendBatch && OnTheirWay() >= kHoldWhileOnWay;
        if (!hold && !Flush())
            return false;
        try {
            std::optional<std::size_t> got;
            if (inboxFilled)
                got = socket.ReceiveWaiting(inbox.get(), kInboxSize);
            if (!got) {
                if (!hold || !ReadableWithin(kHoldMs)) {
                    if (!Flush())
                        return false;
                    const int limit = WaitLimitMs();
                    if (limit == 0) {
                        failure = TLinkFailure::TimedOut;
                        return false;
                    }
                    socket.WaitReadable(limit);
                }
                got = socket.ReceiveWaiting(inbox.get(), kInboxSize);
            }
            if (got) {
                inboxFirst = 0;
                inboxEnd = *got;
                inboxFilled = *got == kInboxSize;
                serverClosed = *got == 0;
            }
            return true;
        } catch (const ESocketTimeout&) {
            failure = TLinkFailure::TimedOut;
        } catch (const ESocketError&) {
            failure = TLinkFailure::Broken;
        }
        return false;
    }

    // The upload's bytes that have certainly left: what the library was handed and the server has
    // not acknowledged, less all that could still sit in the outbox.
    std::size_t OnTheirWay() const { return unacknowledged > outbox.size() ? unacknowledged - outbox.size() : 0; }

    bool ReadableWithin(int ms)
    {
        try {
            socket.WaitReadable(ms);
            return true;
        } catch (const ESocketTimeout&) {
            return false;
        }
    }
};

namespace sftp {

inline TSftpSession::TState& StateOf(void** abstract) { return *static_cast<TSftpSession::TState*>(*abstract); }

// Whether a call's result says that the library waits for the server.
inline bool WaitsForServer(long long result, LIBSSH2_SESSION*) { return result == LIBSSH2_ERROR_EAGAIN; }
inline bool WaitsForServer(const void* result, LIBSSH2_SESSION* session)
{
    return result == nullptr && libssh2_session_last_errno(session) == LIBSSH2_ERROR_EAGAIN;
}

// Repeats a call of the library, letting the server answer in between, until it is done. When
// the connection fails meanwhile, the result is a failure (a null pointer or a socket error), and
// the state tells why.
template <typename Call>
auto Drive(TSftpSession::TState& state, Call call) -> decltype(call())
{
    using TResult = decltype(call());
    // One call is one request: it is done within the time-out as a whole, not only between bytes
    // (a server that sends a byte now and then holds nobody), and an opening within its own.
    using TClock = TSftpSession::TState::TClock;
    const auto now = TClock::now();
    state.deadline = std::min(now + std::chrono::milliseconds(state.timeoutMs), state.openDeadline);
    struct TEnd {
        TSftpSession::TState& State;
        ~TEnd() { State.deadline = TClock::time_point::max(); }
    } end{state};
    for (;;) {
        const TResult result = call();
        if (!WaitsForServer(result, state.session))
            return result;
        if (!state.AwaitServer()) {
            if constexpr (std::is_pointer_v<TResult>)
                return nullptr;
            else
                return static_cast<TResult>(LIBSSH2_ERROR_SOCKET_RECV);
        }
    }
}

// Several calls of the library at once, their requests under way together: `step` calls each that
// is not done yet and tells whether all are; the server answers in between. False when the
// connection failed first (the state tells why).
template <typename Step>
bool DriveTogether(TSftpSession::TState& state, Step step)
{
    using TClock = TSftpSession::TState::TClock;
    state.deadline = std::min(TClock::now() + std::chrono::milliseconds(state.timeoutMs), state.openDeadline);
    struct TEnd {
        TSftpSession::TState& State;
        ~TEnd() { State.deadline = TClock::time_point::max(); }
    } end{state};
    while (!step()) {
        if (!state.AwaitServer())
            return false;
    }
    return true;
}

// The whole of a small local file (all of it, should it have grown since it was opened).
std::string ReadWhole(TReadOnlyFile& file);

constexpr unsigned long kWriteFlags = LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC;
constexpr long kFileMode = LIBSSH2_SFTP_S_IRUSR | LIBSSH2_SFTP_S_IWUSR | LIBSSH2_SFTP_S_IRGRP | LIBSSH2_SFTP_S_IROTH;

inline std::string StoreFailure(const std::string& path) { return "Не удалось сохранить файл " + QuotedName(path) + " на сервере"; }

} // namespace sftp

// An open remote file or folder, closed when it goes.
class TSftpHandle {
public:
    TSftpHandle(TSftpSession::TState& state, LIBSSH2_SFTP_HANDLE* handle) : state_(state), handle_(handle) {}
    ~TSftpHandle()
    {
        if (handle_ != nullptr)
            Close();
    }
    TSftpHandle(const TSftpHandle&) = delete;
    TSftpHandle& operator=(const TSftpHandle&) = delete;
    LIBSSH2_SFTP_HANDLE* Get() const { return handle_; }
    // Closes now; false when the server reported a failure (for a written file: not stored whole).
    bool Close()
    {
        if (handle_ == nullptr)
            return true;
        LIBSSH2_SFTP_HANDLE* handle = std::exchange(handle_, nullptr);
        return sftp::Drive(state_, [handle] { return libssh2_sftp_close_handle(handle); }) == 0;
    }

private:
    TSftpSession::TState& state_;
    LIBSSH2_SFTP_HANDLE* handle_;
};
