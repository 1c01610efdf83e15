#pragma once
// A TCP connection that can be switched to TLS (OpenSSL inside the program; the certificate is
// judged by Windows' chain engine) and then offers the same calls as before, with the data
// encrypted. Only the client side exists.
#include "platform/CertificateProblem.h"
#include "platform/Socket.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <cstdint>
#include <string>

class TTlsSession;

class TTlsSocket {
public:
    TTlsSocket();
    explicit TTlsSocket(TSocket socket);
    ~TTlsSocket();
    TTlsSocket(TTlsSocket&& other) noexcept;
    TTlsSocket& operator=(TTlsSocket&& other) noexcept;

    // The client handshake for `host` (a name or a dotted IPv4 address). The certificate must
    // pass the system's check (chain to a trusted root, name or address, validity, use) or be
    // accepted by `judge`; otherwise, or when the handshake fails, ESocketError is thrown and the
    // connection is not usable. With `resumeFrom`, the newest session of that connection is
    // offered for resumption (FTP's data connections resume the control connection's session).
    // `givenUp`, where given, is asked while the handshake waits for the server: true ends it
    // with ESocketError at once. Returns the certificate's fingerprint.
    std::string StartTls(const std::string& host, int timeoutMs, const TCertificateJudge& judge,
                         const TTlsSocket* resumeFrom = nullptr, const std::function<bool()>& givenUp = {});
    bool Secure() const { return session_ != nullptr; }
    // Whether the peer ended a TLS stream with its close_notify: a stream that simply stops may
    // have been cut by anybody on the way. A plain connection has nothing more to tell.
    bool EndedWithCloseNotify() const;

    bool IsOpen() const { return socket_.IsOpen(); }
    TNetAddress PeerAddress() const { return socket_.PeerAddress(); }

    void SendAll(const char* data, std::size_t length, int timeoutMs);
    // Takes what it can now (on TLS: everything given, encrypted and queued, while the queue of
    // earlier data drains within `timeoutMs`); returns the count taken. Finish() sends the rest.
    std::size_t SendSome(const char* data, std::size_t length, int timeoutMs);
    // Plain data read; 0 once the peer has ended the stream (its TLS close_notify, or the TCP
    // close on which the control connection's reply has the last word).
    std::size_t Receive(char* buffer, std::size_t capacity, int timeoutMs);
    std::optional<std::size_t> ReceiveWaiting(char* buffer, std::size_t capacity);
    // The orderly end of a TLS stream: queued data and then the close_notify alert go out.
    // Throws when they cannot be sent; nothing to do on a plain connection.
    void Finish(int timeoutMs);
    // From another thread: wakes any wait on the connection.
    void Abort() { socket_.Abort(); }
    void Close();

    // The largest amount of plain data that one send hands to the socket on TLS: records are
    // encrypted in batches of this size so that the socket gets few, large writes.
    static constexpr std::size_t kSendBatch = 1u << 20;

private:
    TSocket socket_;
    std::unique_ptr<TTlsSession> session_;
};
