#pragma once
// TCP sockets over IPv4 and IPv6 with time-outs, the same on Winsock and POSIX. Every socket is
// non-blocking underneath; each call waits for readiness at most its time-out, so nothing waits
// forever.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

class ESocketError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ESocketTimeout : public ESocketError {
public:
    using ESocketError::ESocketError;
};

// A peer's address, IPv4 or IPv6, as the system keeps it (a sockaddr), without its port.
class TNetAddress {
public:
    TNetAddress() = default;
    TNetAddress(const void* sockaddr, std::size_t length);
    const void* Data() const { return storage_.data(); }
    std::size_t Length() const { return length_; }
    bool IsIpv6() const;
    // "192.0.2.1" or "[2001:db8::1]", for messages.
    std::string Text() const;
    // Every address of `host` (a name, an IPv4 address, an IPv6 one with or without brackets), in
    // the resolver's order; an ESocketError when it has none.
    static std::vector<TNetAddress> Resolve(const std::string& host);

private:
    std::array<unsigned char, 128> storage_{};  // room for any sockaddr (sockaddr_storage)
    std::size_t length_ = 0;
};

class TSocket {
public:
#ifdef _WIN32
    using Handle = std::uintptr_t;
#else
    using Handle = int;
#endif

    TSocket() = default;
    ~TSocket();
    TSocket(TSocket&& other) noexcept;
    TSocket& operator=(TSocket&& other) noexcept;
    TSocket(const TSocket&) = delete;
    TSocket& operator=(const TSocket&) = delete;

    // Resolves `host` (a name, an IPv4 address, or an IPv6 one with or without brackets) to all
    // its addresses, IPv6 and IPv4, and connects to the first that answers, each tried in turn
    // within what is left of `timeoutMs` (a refused one at once). A connect in progress cannot be
    // woken by another thread, so it waits in short slices and gives up once `*cancel` is set.
    static TSocket Connect(const std::string& host, std::uint16_t port, int timeoutMs,
                           const std::atomic<bool>* cancel = nullptr);
    // The first of `addresses` that answers, tried in turn as above.
    static TSocket Connect(const std::vector<TNetAddress>& addresses, std::uint16_t port, int timeoutMs,
                           const std::atomic<bool>* cancel = nullptr);
    static TSocket Connect(const TNetAddress& address, std::uint16_t port, int timeoutMs,
                           const std::atomic<bool>* cancel = nullptr);

    bool IsOpen() const;
    // The system's handle, for a library that drives the connection itself.
    Handle NativeHandle() const { return handle_; }
    TNetAddress PeerAddress() const;

    // Sends everything within `timeoutMs` as a whole.
    void SendAll(const char* data, std::size_t length, int timeoutMs);
    // Sends what the socket takes now, waiting at most `timeoutMs` for room; returns the count.
    std::size_t SendSome(const char* data, std::size_t length, int timeoutMs);
    // Returns the bytes read, 0 when the peer has closed its side; waits at most `timeoutMs`.
    std::size_t Receive(char* buffer, std::size_t capacity, int timeoutMs);
    // Without waiting: the bytes that have already arrived, 0 when the peer has closed its side,
    // nothing when no byte is waiting.
    std::optional<std::size_t> ReceiveWaiting(char* buffer, std::size_t capacity);
    // Waits at most `timeoutMs` until a read would not block (data, the peer's close or a failure
    // has arrived); ESocketTimeout when nothing came.
    void WaitReadable(int timeoutMs) { WaitReady(false, timeoutMs); }
    // Half-close: tells the peer that no more data follows (ends an upload's data stream).
    void ShutdownSend();
    // Wakes any thread waiting on this socket; safe to call from another thread.
    void Abort();
    void Close();

private:
    explicit TSocket(Handle handle) : handle_(handle) {}
    void WaitReady(bool forWrite, int timeoutMs);
#ifdef _WIN32
    // Once connected, waits go by the socket's network events rather than select(): under Wine a
    // select() leaves its server polling the socket until the waiting thread has taken the answer,
    // and while data waits unread that poll never rests (a whole core for as long as a busy
    // machine keeps the thread from running).
    void WatchEvents();
    void WaitForEvents(long wanted, int timeoutMs);
#endif
    // A recv() makes a read seen before it stale (what is left is reported anew), and so does a
    // send() that would block a write.
    void ForgetRead();
    void ForgetWrite();

    static constexpr Handle kInvalid = static_cast<Handle>(-1);
    Handle handle_ = kInvalid;
#ifdef _WIN32
    void* event_ = nullptr;  // signalled on the socket's network events, and by Abort()
    long seen_ = 0;          // events signalled and not yet waited for or made stale (FD_CLOSE stays)
    std::atomic<bool> aborted_{false};
#endif
};

