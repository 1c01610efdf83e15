/*
 * Resolves host names and runs TCP connections with time-outs on non-blocking sockets, over
 * Winsock or POSIX sockets. Connect() tries the addresses in turn and returns an open socket.
 * Sending and receiving call the system first and wait in WaitReady() when the call would block.
 * On Windows a connected socket waits on an event object, with the reports already received kept
 * in seen_, which must stay in step with the send and receive calls. Abort() ends a wait early,
 * while Close() frees the handles.
 */
#include "platform/Socket.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
using SockLen = int;

int LastError() { return WSAGetLastError(); }
// A non-blocking connect that is under way reports WSAEWOULDBLOCK here and EINPROGRESS on POSIX,
// so both count as "wait", not as failure.
bool WouldBlock(int error) { return error == WSAEWOULDBLOCK || error == WSAEINPROGRESS; }
void CloseHandle_(TSocket::Handle h) { closesocket(static_cast<SOCKET>(h)); }

// Winsock must be started once per process before the first socket.
void EnsureStarted()
{
    // The static is set once even when several threads arrive together. A failed start is
    // remembered too, so later calls throw as well.
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started)
        throw ESocketError("Не удалось инициализировать сетевую подсистему");
}
#else
using SockLen = socklen_t;

int LastError() { return errno; }
bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINPROGRESS; }
void CloseHandle_(TSocket::Handle h) { ::close(h); }
void EnsureStarted() {}
#endif

std::string ErrorText(const char* what, int code)
{
    return std::string(what) + " (код ошибки " + std::to_string(code) + ")";
}

void SetNonBlocking(TSocket::Handle h)
{
#ifdef _WIN32
    u_long on = 1;
    ioctlsocket(static_cast<SOCKET>(h), FIONBIO, &on);
#else
    // The flags already set are read first, so that adding O_NONBLOCK does not clear them.
    fcntl(h, F_SETFL, fcntl(h, F_GETFL, 0) | O_NONBLOCK);
#endif
}

void SetOptions(TSocket::Handle h)
{
    int on = 1;
    // Sends small pieces at once instead of holding them back to be merged with later ones.
    setsockopt(h, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    // Room for a whole transfer buffer in the kernel, so one send call usually takes it all.
    int buffer = 2 << 20;
    // The size is 2 MiB. The system may grant another amount, and the result is not checked
    // because the send loops cope with partial sends.
    setsockopt(h, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&buffer), sizeof buffer);
#ifndef _WIN32
    // A write to a socket the peer has closed must fail with EPIPE, not kill the process.
#ifdef SO_NOSIGPIPE
    setsockopt(h, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
#endif
}

// How often a connect in progress looks whether it was cancelled.
constexpr long long kCancelSliceMs = 50;

// Where the flag exists, each send suppresses SIGPIPE itself; elsewhere SetOptions() does it for
// the socket if the system has such an option.
constexpr int kSendFlags =
#ifdef MSG_NOSIGNAL
    MSG_NOSIGNAL;
#else
    0;
#endif

} // namespace

// The length is clipped to the storage, so the copy cannot run past its end.
TNetAddress::TNetAddress(const void* address, std::size_t length) : length_(std::min(length, storage_.size()))
{
    std::memcpy(storage_.data(), address, length_);
}

bool TNetAddress::IsIpv6() const
{
    // The length is tested first: an address too short to hold a family counts as not IPv6.
    return length_ >= sizeof(sockaddr) && reinterpret_cast<const sockaddr*>(storage_.data())->sa_family == AF_INET6;
}

std::string TNetAddress::Text() const
{
    char text[INET6_ADDRSTRLEN] = {};
    if (IsIpv6()) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(storage_.data());
        inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        // The brackets keep the colons of the address apart from a port added after it, as in
        // "[::1]:80". The port itself is not part of this text.
        std::string bracketed(1, '[');
        bracketed += text;
        bracketed += ']';
        return bracketed;
    }
    const auto* in = reinterpret_cast<const sockaddr_in*>(storage_.data());
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    return text;
}

TSocket::~TSocket() { Close(); }

TSocket::TSocket(TSocket&& other) noexcept : handle_(std::exchange(other.handle_, kInvalid))
{
#ifdef _WIN32
    // The event is tied to this socket, so it moves with the handle, together with the reports
    // already taken from it.
    event_ = std::exchange(other.event_, nullptr);
    seen_ = std::exchange(other.seen_, 0);
    aborted_ = other.aborted_.exchange(false);
#endif
}

TSocket& TSocket::operator=(TSocket&& other) noexcept
{
    if (this != &other) {
        // Frees the socket held so far, which would otherwise leak when the handle is overwritten.
        Close();
        handle_ = std::exchange(other.handle_, kInvalid);
#ifdef _WIN32
        event_ = std::exchange(other.event_, nullptr);
        seen_ = std::exchange(other.seen_, 0);
        aborted_ = other.aborted_.exchange(false);
#endif
    }
    return *this;
}

std::vector<TNetAddress> TNetAddress::Resolve(const std::string& host)
{
    EnsureStarted();
    // "[2001:db8::1]" as users write an IPv6 address beside a port.
    const std::string name = host.size() > 2 && host.front() == '[' && host.back() == ']' ? host.substr(1, host.size() - 2) : host;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a fixed socket type getaddrinfo may list the same address several times, once for
    // each type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    if (name.empty() || getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
        throw ESocketError("Не удалось найти адрес хоста " + host);
    std::vector<TNetAddress> addresses;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        // The resolver's order is kept, and Connect() tries the addresses in that order.
        if (entry->ai_family == AF_INET || entry->ai_family == AF_INET6)
            addresses.emplace_back(entry->ai_addr, static_cast<std::size_t>(entry->ai_addrlen));
    }
    // The list is freed before the check below can throw.
    freeaddrinfo(found);
    if (addresses.empty())
        throw ESocketError("Не удалось найти адрес хоста " + host);
    return addresses;
}

TSocket TSocket::Connect(const std::string& host, std::uint16_t port, int timeoutMs,
                         const std::atomic<bool>* cancel)
{
    // The time-out starts after the name lookup, which is not bounded by it.
    return Connect(TNetAddress::Resolve(host), port, timeoutMs, cancel);
}

TSocket TSocket::Connect(const std::vector<TNetAddress>& addresses, std::uint16_t port, int timeoutMs,
                         const std::atomic<bool>* cancel)
{
    // The loop below ends only by returning or by throwing at the last address, so it needs at
    // least one.
    if (addresses.empty())
        throw ESocketError("Нет адреса для подключения");
    // In the given order (IPv6 first where the machine has it); each gets its share of the time
    // left, so that one that never answers does not take the others' turn.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (std::size_t i = 0;; ++i) {
        const long long left = std::max<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count(), 0);
        const bool last = i + 1 == addresses.size();
        // With three addresses and 9000 ms the first gets 3000. If it fails at once, the second
        // gets half of the rest, about 4500, and the last gets all that is then left.
        const long long share = last ? left : left / static_cast<long long>(addresses.size() - i);
        try {
            return Connect(addresses[i], port, static_cast<int>(share), cancel);
        } catch (const ESocketError&) {
            // After a cancel the remaining addresses must not be tried. Otherwise the error of the
            // last address is the one the caller sees.
            if (last || (cancel != nullptr && *cancel))
                throw;
        }
    }
}

TSocket TSocket::Connect(const TNetAddress& address, std::uint16_t port, int timeoutMs,
                         const std::atomic<bool>* cancel)
{
    EnsureStarted();
    const std::string where = address.Text() + ":" + std::to_string(port);
    const bool v6 = address.IsIpv6();
    // The handle gets its owner at once, so each throw below closes it.
    TSocket sock(static_cast<Handle>(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP)));
    if (sock.handle_ == kInvalid)
        throw ESocketError(ErrorText("Не удалось создать сокет", LastError()));
    // Must come before connect(), which would otherwise block for as long as the system likes,
    // beyond the reach of timeoutMs and cancel.
    SetNonBlocking(sock.handle_);
    SetOptions(sock.handle_);

    sockaddr_storage to{};
    // Works on a copy, because the port is written into it and the caller's address stays as it
    // was.
    std::memcpy(&to, address.Data(), std::min(address.Length(), sizeof to));
    if (v6)
        reinterpret_cast<sockaddr_in6*>(&to)->sin6_port = htons(port);
    else
        reinterpret_cast<sockaddr_in*>(&to)->sin_port = htons(port);
    const auto length = static_cast<SockLen>(v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
    // Success at once is possible and skips the wait; the usual result is that the connect is in
    // progress.
    if (::connect(sock.handle_, reinterpret_cast<const sockaddr*>(&to), length) != 0) {
        const int error = LastError();
        if (!WouldBlock(error))
            throw ESocketError(ErrorText(("Не удалось подключиться к " + where).c_str(), error));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            if (cancel != nullptr && *cancel)
                throw ESocketError("Подключение к " + where + " прервано");
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0)
                throw ESocketTimeout("Превышено время ожидания подключения к " + where);
            try {
                // With 120 ms left the waits last about 50, 50 and 20 ms, and `cancel` is looked
                // at before each. A time-out of one slice only leads to the next look at the
                // deadline.
                sock.WaitReady(true, static_cast<int>(left < kCancelSliceMs ? left : kCancelSliceMs));
                break;
            } catch (const ESocketTimeout&) {
                // next slice
            }
        }
        // A finished wait does not mean a connection: a refused connect ends it too. SO_ERROR
        // tells which it was, with 0 for success.
        int result = 0;
        SockLen size = sizeof result;
        getsockopt(sock.handle_, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&result), &size);
        if (result != 0)
            throw ESocketError(ErrorText(("Не удалось подключиться к " + where).c_str(), result));
    }
#ifdef _WIN32
    // Done only after connecting: the event does not watch for the connect itself, and WaitReady()
    // uses select() as long as event_ is null.
    sock.WatchEvents();
#endif
    return sock;
}

bool TSocket::IsOpen() const { return handle_ != kInvalid; }

TNetAddress TSocket::PeerAddress() const
{
    sockaddr_storage peer{};
    SockLen size = sizeof peer;
    if (getpeername(handle_, reinterpret_cast<sockaddr*>(&peer), &size) != 0)
        throw ESocketError(ErrorText("Не удалось определить адрес сервера", LastError()));
    return TNetAddress(&peer, static_cast<std::size_t>(size));
}

#ifdef _WIN32
void TSocket::WatchEvents()
{
    WSAEVENT event = WSACreateEvent();
    if (event == WSA_INVALID_EVENT)
        throw ESocketError(ErrorText("Не удалось создать событие сокета", LastError()));
    if (WSAEventSelect(static_cast<SOCKET>(handle_), event, FD_READ | FD_WRITE | FD_CLOSE) != 0) {
        // The code is saved first, because closing the event could replace it.
        const int error = LastError();
        WSACloseEvent(event);
        throw ESocketError(ErrorText("Не удалось настроить сокет", error));
    }
    // Set only once the event is tied to the socket, since a non-null event_ switches WaitReady()
    // over to it.
    event_ = event;
}

// The socket reports a read or a write once, and again only after a call that would have blocked
// (for a read, after every recv()): what came while nobody waited for it is kept in seen_, and
// forgotten by the call that makes it stale (see ForgetRead() and ForgetWrite()).
void TSocket::WaitForEvents(long wanted, int timeoutMs)
{
    // One deadline for the whole wait: a wake-up for an event nobody asked for, such as FD_WRITE
    // during a read, does not start the time afresh.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!(seen_ & wanted) && !aborted_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            throw ESocketTimeout("Превышено время ожидания ответа сервера");
        const DWORD waited = WSAWaitForMultipleEvents(1, &event_, FALSE, static_cast<DWORD>(left), FALSE);
        if (waited == WSA_WAIT_TIMEOUT)
            throw ESocketTimeout("Превышено время ожидания ответа сервера");
        if (waited == WSA_WAIT_FAILED)
            throw ESocketError(ErrorText("Ошибка ожидания сокета", LastError()));
        WSANETWORKEVENTS happened{};
        // Fetches the reports and resets the event in one step. If it stayed set, the next wait
        // would return at once.
        if (WSAEnumNetworkEvents(static_cast<SOCKET>(handle_), event_, &happened) != 0)
            throw ESocketError(ErrorText("Ошибка ожидания сокета", LastError()));
        // Adds to the earlier reports instead of replacing them, so a write report that arrives
        // during a read wait is there for the next send. FD_CLOSE is not forgotten until Close(),
        // so later waits end at once.
        seen_ |= happened.lNetworkEvents;
    }
    // An aborted socket's waits end at once: the caller's next call fails.
}
#endif

void TSocket::ForgetRead()
{
#ifdef _WIN32
    // A report from before a recv() says nothing about what remains after it. If kept, the wait
    // after an empty read would return at once and Receive() would spin.
    seen_ &= ~FD_READ;
#endif
}

void TSocket::ForgetWrite()
{
#ifdef _WIN32
    // Called only when a send would have blocked. After a successful send the report must stay,
    // since Winsock gives no new one until a send has blocked, and a wait for it would run into
    // its time-out.
    seen_ &= ~FD_WRITE;
#endif
}

void TSocket::WaitReady(bool forWrite, int timeoutMs)
{
    if (timeoutMs < 0)
        timeoutMs = 0;  // a negative time-out would make poll wait for ever
#ifdef _WIN32
    // FD_CLOSE ends both kinds of wait, so that the next send or receive can find out what
    // happened.
    if (event_ != nullptr)
        return WaitForEvents(forWrite ? FD_WRITE | FD_CLOSE : FD_READ | FD_CLOSE, timeoutMs);
    // Until connected, select().
    fd_set set;
    FD_ZERO(&set);
    FD_SET(static_cast<SOCKET>(handle_), &set);
    fd_set failed;
    FD_ZERO(&failed);
    // Winsock reports a failed connect in the exception set, not in the write set. Without it a
    // refused connect would be noticed only by the time-out.
    FD_SET(static_cast<SOCKET>(handle_), &failed);
    // Splits milliseconds into seconds and microseconds: 2500 becomes 2 and 500000.
    timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    const int n = ::select(0, forWrite ? nullptr : &set, forWrite ? &set : nullptr, &failed, &limit);
#else
    // poll() also reports errors and hang-ups without being asked. They count as ready, and the
    // next call on the socket brings out the error.
    pollfd p{handle_, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    int n;
    do {
        n = ::poll(&p, 1, timeoutMs);
    } while (n < 0 && errno == EINTR);
#endif
    if (n == 0)
        throw ESocketTimeout("Превышено время ожидания ответа сервера");
    if (n < 0)
        throw ESocketError(ErrorText("Ошибка ожидания сокета", LastError()));
}

void TSocket::SendAll(const char* data, std::size_t length, int timeoutMs)
{
    // The deadline covers the whole buffer but is looked at only when the socket takes no more, so
    // a transfer that keeps moving is not cut off.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (length > 0) {
        // Winsock takes the length as an int. The cap of 1 GiB keeps it in range, and the loop
        // sends the rest.
        const int chunk = static_cast<int>(length > (1u << 30) ? (1u << 30) : length);
        const auto sent = ::send(handle_, data, chunk, kSendFlags);
        if (sent > 0) {
            data += sent;
            length -= static_cast<std::size_t>(sent);
            continue;
        }
        // Read straight after send(), before another call can replace it.
        const int error = LastError();
        if (sent < 0 && WouldBlock(error)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0)
                throw ESocketTimeout("Превышено время ожидания передачи данных");
            // The old report must go before the wait, or the wait would end at once on a socket
            // that is still full.
            ForgetWrite();
            WaitReady(true, static_cast<int>(left));
            continue;
        }
        throw ESocketError(ErrorText("Соединение с сервером разорвано при передаче", error));
    }
}

std::size_t TSocket::SendSome(const char* data, std::size_t length, int timeoutMs)
{
    const int chunk = static_cast<int>(length > (1u << 30) ? (1u << 30) : length);
    for (;;) {
        const auto sent = ::send(handle_, data, chunk, kSendFlags);
        // May be less than `length`; the caller sends the rest.
        if (sent >= 0)
            return static_cast<std::size_t>(sent);
        const int error = LastError();
        if (!WouldBlock(error))
            throw ESocketError(ErrorText("Соединение с сервером разорвано при передаче", error));
        ForgetWrite();
        // Each wait gets the full time-out, unlike in SendAll(), where the waits share one
        // deadline.
        WaitReady(true, timeoutMs);
    }
}

std::size_t TSocket::Receive(char* buffer, std::size_t capacity, int timeoutMs)
{
    const int chunk = static_cast<int>(capacity > (1u << 30) ? (1u << 30) : capacity);
    for (;;) {
        // Comes before each recv(), the retries after a wait included, because each call makes the
        // earlier report stale.
        ForgetRead();
        const auto got = ::recv(handle_, buffer, chunk, 0);
        // With room in the buffer, 0 means that the peer has finished sending; it is passed on as
        // a normal result.
        if (got >= 0)
            return static_cast<std::size_t>(got);
        const int error = LastError();
        if (!WouldBlock(error))
            throw ESocketError(ErrorText("Соединение с сервером разорвано", error));
        WaitReady(false, timeoutMs);
    }
}

// Takes what has already arrived and does not wait. An empty result means nothing is there yet,
// which differs from 0, the end of the peer's data.
std::optional<std::size_t> TSocket::ReceiveWaiting(char* buffer, std::size_t capacity)
{
    const int chunk = static_cast<int>(capacity > (1u << 30) ? (1u << 30) : capacity);
    ForgetRead();
    const auto got = ::recv(handle_, buffer, chunk, 0);
    if (got >= 0)
        return static_cast<std::size_t>(got);
    const int error = LastError();
    if (WouldBlock(error))
        return std::nullopt;
    throw ESocketError(ErrorText("Соединение с сервером разорвано", error));
}

// Closes only the sending side: the peer sees the end of the data, and its answer can still be
// received.
void TSocket::ShutdownSend()
{
#ifdef _WIN32
    ::shutdown(handle_, SD_SEND);
#else
    ::shutdown(handle_, SHUT_WR);
#endif
}

// Ends a wait that is going on, without closing anything: the handle stays valid for calls still
// using it, and Close() frees it later.
void TSocket::Abort()
{
    if (handle_ == kInvalid)
        return;
#ifdef _WIN32
    // Set before the event is signalled. The other way round, a woken wait could find neither a
    // report nor the flag and go back to waiting.
    aborted_ = true;
    ::shutdown(handle_, SD_BOTH);
    if (event_ != nullptr)
        WSASetEvent(event_);
#else
    ::shutdown(handle_, SHUT_RDWR);
#endif
}

void TSocket::Close()
{
    // The member is made invalid as the handle is handed over, so closing again does nothing.
    if (handle_ != kInvalid)
        CloseHandle_(std::exchange(handle_, kInvalid));
#ifdef _WIN32
    if (event_ != nullptr)
        WSACloseEvent(std::exchange(event_, nullptr));
    // Cleared so that reports and an abort of the old connection do not carry over to one moved in
    // later.
    seen_ = 0;
    aborted_ = false;
#endif
}
