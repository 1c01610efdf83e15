#include "platform/TlsSocket.h"

#include <chrono>
#include <utility>
#include <vector>

#include "platform/CertificateCheck.h"
#include "platform/Text.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

std::string Hex32(unsigned long code)
{
    char text[24];  // an unsigned long has 64 bits natively
    std::snprintf(text, sizeof text, "0x%08lX", code);
    return text;
}

// The SHA-256 fingerprint of a certificate's DER encoding, as "AB:CD:…".
std::string Sha256Fingerprint(const X509* certificate)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(certificate, EVP_sha256(), digest, &length) != 1)
        throw ESocketError("Не удалось вычислить отпечаток сертификата");
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        if (!text.empty())
            text += ':';
        text += kDigits[digest[i] >> 4];
        text += kDigits[digest[i] & 15];
    }
    return text;
}

// Puts `group` first among the key exchange groups that a handshake offers, so that TLS 1.3 sends
// its key share for that group. A data connection offers the group its control connection agreed
// on: a server that takes another group than the default one (vsftpd takes P-256) otherwise
// asks for it again, a round trip and a key more for every file. Left as it is when OpenSSL
// refuses the list.
void OfferGroupFirst(SSL* ssl, int group)
{
    static constexpr int kUsual[] = {NID_X25519, NID_X9_62_prime256v1, NID_X448, NID_secp521r1, NID_secp384r1};
    std::vector<int> groups{group};
    for (const int usual : kUsual) {
        if (usual != group)
            groups.push_back(usual);
    }
    SSL_set1_groups(ssl, groups.data(), static_cast<int>(groups.size()));
}

int MillisecondsLeft(std::chrono::steady_clock::time_point deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

// What OpenSSL's last error means, in words a user can act on.
std::string TlsErrorText()
{
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0)
        return "нарушен протокол TLS";
    switch (ERR_GET_REASON(code)) {
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
    case SSL_R_NO_PROTOCOLS_AVAILABLE:
        return "сервер не поддерживает TLS 1.2 или 1.3";
    case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
    case SSL_R_NO_SHARED_CIPHER:
        return "сервер и программа не договорились о параметрах шифрования";
    case SSL_R_TLSV1_ALERT_INTERNAL_ERROR:
        return "сервер сообщил о своей внутренней ошибке";
    case SSL_R_UNEXPECTED_EOF_WHILE_READING:
        return "сервер закрыл соединение";
    case SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC:
    case SSL_R_SSLV3_ALERT_BAD_RECORD_MAC:
        return "данные повреждены в пути";
    default: {
        const char* reason = ERR_reason_error_string(code);
        return std::string("ошибка TLS: ") + (reason != nullptr ? reason : Hex32(code));
    }
    }
}

} // namespace

// The sessions a server offered for resumption, shared by a control connection and its data
// connections. A TLS 1.2 session serves every connection. TLS 1.3 tickets are taken newest first
// and each is used once while unused ones are left (as TLS 1.3 asks of clients); once none is
// left, the ticket used last serves again: some servers (ProFTPD) give tickets on the control
// connection only, and a client that ran out of them could open no more data connections.
class TSessionPool {
public:
    TSessionPool() = default;
    TSessionPool(const TSessionPool&) = delete;
    TSessionPool& operator=(const TSessionPool&) = delete;
    ~TSessionPool()
    {
        for (SSL_SESSION* session : sessions_)
            SSL_SESSION_free(session);
        if (lastUsed_ != nullptr)
            SSL_SESSION_free(lastUsed_);
    }
    void Add(SSL_SESSION* session)  // takes the reference
    {
        sessions_.push_back(session);
        if (sessions_.size() > kKept) {
            SSL_SESSION_free(sessions_.front());
            sessions_.erase(sessions_.begin());
        }
    }
    // The session to resume, with a reference for the caller; nothing when the server gave none.
    SSL_SESSION* Take()
    {
        if (sessions_.empty())
            return lastUsed_ != nullptr ? SSL_SESSION_dup(lastUsed_) : nullptr;
        SSL_SESSION* newest = sessions_.back();
        if (SSL_SESSION_get_protocol_version(newest) < TLS1_3_VERSION) {
            SSL_SESSION_up_ref(newest);
            return newest;
        }
        sessions_.pop_back();
        // A copy stays: OpenSSL marks a TLS 1.3 session that a handshake used as used up.
        if (SSL_SESSION* copy = SSL_SESSION_dup(newest)) {
            if (lastUsed_ != nullptr)
                SSL_SESSION_free(lastUsed_);
            lastUsed_ = copy;
        }
        return newest;
    }

private:
    static constexpr std::size_t kKept = 8;
    std::vector<SSL_SESSION*> sessions_;  // not used yet
    SSL_SESSION* lastUsed_ = nullptr;     // a copy of the TLS 1.3 ticket taken last, never resumed with
};

// One TLS client connection (OpenSSL over memory buffers) on a TSocket that the caller owns and
// passes to every call, so that the socket's time-outs and aborts govern every wait.
class TTlsSession {
public:
    TTlsSession() = default;
    ~TTlsSession()
    {
        if (ssl_ != nullptr)
            SSL_free(ssl_);
    }
    TTlsSession(const TTlsSession&) = delete;
    TTlsSession& operator=(const TTlsSession&) = delete;

    std::string Handshake(TSocket& socket, const std::string& host, int timeoutMs, const TCertificateJudge& judge,
                          const TTlsSession* resumeFrom, const std::function<bool()>& givenUp);
    std::size_t SendSome(TSocket& socket, const char* data, std::size_t length, int timeoutMs);
    void Flush(TSocket& socket, int timeoutMs);
    std::size_t Receive(TSocket& socket, char* buffer, std::size_t capacity, int timeoutMs);
    std::optional<std::size_t> ReceiveWaiting(TSocket& socket, char* buffer, std::size_t capacity);
    void Finish(TSocket& socket, int timeoutMs);
    bool CloseNotified() const { return closeNotified_; }

private:
    static SSL_CTX* Context();
    static int DataIndex();
    // Keeps every session the server offers (TLS 1.3 sends its tickets after the handshake) in
    // the pool that the control connection shares with its data connections.
    static int NewSession(SSL* ssl, SSL_SESSION* session);

    // Moves what OpenSSL wrote into the queue of bytes for the socket.
    void TakeOutput();
    // Reads what the socket has into OpenSSL, waiting at most `timeoutMs`; with a negative one it
    // does not wait and gives nothing when no byte is there. 0 bytes read means the peer closed.
    std::optional<std::size_t> ReadRaw(TSocket& socket, int timeoutMs);
    std::string VerifyPeer(const std::string& host, const TCertificateJudge& judge, const TTlsSession* resumeFrom);
    std::size_t ReceiveWith(TSocket& socket, char* buffer, std::size_t capacity, int timeoutMs, bool& waited);

    // How long the end of a stream waits for the server's end.
    static constexpr int kPeerEndWaitMs = 5000;
    // How often a handshake that may be given up asks whether it is.
    static constexpr int kGivenUpCheckMs = 50;
    // The first room for reads: four records of the largest size TLS allows.
    static constexpr std::size_t kFirstReadRoom = 4 * 16 * 1024 + 4 * 512;

    SSL* ssl_ = nullptr;
    BIO* in_ = nullptr;   // owned by ssl_
    BIO* out_ = nullptr;  // owned by ssl_
    std::shared_ptr<TSessionPool> pool_ = std::make_shared<TSessionPool>();
    std::vector<char> outgoing_;   // encrypted, not yet sent
    std::size_t outgoingSent_ = 0;
    std::unique_ptr<char[]> raw_;  // room for reads from the socket, not cleared ...
    std::size_t rawSize_ = 0;      // ... of this size
    bool rawFilled_ = false;       // the last read filled the room
    bool ended_ = false;           // the peer ended the stream
    bool closeNotified_ = false;   // ... with TLS's close_notify, not by closing the connection
    bool shutdownSent_ = false;
    std::string judgedHost_;  // the host whose certificate passed the check or was accepted ...
    std::string judged_;      // ... and that certificate's fingerprint
    int group_ = 0;           // the key exchange group the handshake agreed on (an OpenSSL NID)
};

SSL_CTX* TTlsSession::Context()
{
    static SSL_CTX* context = [] {
        SSL_CTX* made = SSL_CTX_new(TLS_client_method());
        if (made == nullptr)
            return made;
        SSL_CTX_set_min_proto_version(made, TLS1_2_VERSION);
        // The chain and the name are judged by the system's check and the user (VerifyPeer).
        SSL_CTX_set_verify(made, SSL_VERIFY_NONE, nullptr);
        SSL_CTX_set_session_cache_mode(made, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
        SSL_CTX_sess_set_new_cb(made, NewSession);
        return made;
    }();
    if (context == nullptr)
        throw ESocketError("Не удалось подготовить защищённое соединение (TLS)");
    return context;
}

int TTlsSession::DataIndex()
{
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

int TTlsSession::NewSession(SSL* ssl, SSL_SESSION* session)
{
    auto* self = static_cast<TTlsSession*>(SSL_get_ex_data(ssl, DataIndex()));
    if (self == nullptr || SSL_SESSION_is_resumable(session) != 1)
        return 0;
    self->pool_->Add(session);
    return 1;  // the reference is the pool's now
}

void TTlsSession::TakeOutput()
{
    char chunk[16384];
    int read = 0;
    while ((read = BIO_read(out_, chunk, sizeof chunk)) > 0)
        outgoing_.insert(outgoing_.end(), chunk, chunk + read);
}

void TTlsSession::Flush(TSocket& socket, int timeoutMs)
{
    TakeOutput();
    while (outgoingSent_ < outgoing_.size())
        outgoingSent_ += socket.SendSome(outgoing_.data() + outgoingSent_, outgoing_.size() - outgoingSent_, timeoutMs);
    outgoing_.clear();
    outgoingSent_ = 0;
}

std::optional<std::size_t> TTlsSession::ReadRaw(TSocket& socket, int timeoutMs)
{
    // The room starts at a few records and grows to a batch once a read fills it: under Wine a
    // receive touches every page of the room it is given, and a data connection that carries a
    // handshake and a small file has no use for a megabyte.
    if (!raw_ || (rawFilled_ && rawSize_ < TTlsSocket::kSendBatch)) {
        rawSize_ = raw_ ? TTlsSocket::kSendBatch : kFirstReadRoom;
        raw_ = std::make_unique_for_overwrite<char[]>(rawSize_);
    }
    std::optional<std::size_t> received;
    if (timeoutMs < 0)
        received = socket.ReceiveWaiting(raw_.get(), rawSize_);
    else
        received = socket.Receive(raw_.get(), rawSize_, timeoutMs);
    rawFilled_ = received && *received == rawSize_;
    if (received && *received > 0 && BIO_write(in_, raw_.get(), static_cast<int>(*received)) != static_cast<int>(*received))
        throw ESocketError("Не удалось принять данные защищённого соединения");
    return received;
}

std::string TTlsSession::Handshake(TSocket& socket, const std::string& host, int timeoutMs,
                                   const TCertificateJudge& judge, const TTlsSession* resumeFrom,
                                   const std::function<bool()>& givenUp)
{
    ssl_ = SSL_new(Context());
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    if (ssl_ == nullptr || in_ == nullptr || out_ == nullptr) {
        BIO_free(in_);
        BIO_free(out_);
        throw ESocketError("Не удалось подготовить защищённое соединение (TLS)");
    }
    SSL_set_bio(ssl_, in_, out_);
    SSL_set_ex_data(ssl_, DataIndex(), this);
    SSL_set_connect_state(ssl_);
    if (!IsIpAddress(host))
        SSL_set_tlsext_host_name(ssl_, host.c_str());
    // A data connection resumes the control connection's session: servers check that it does.
    if (resumeFrom != nullptr) {
        pool_ = resumeFrom->pool_;
        if (SSL_SESSION* earlier = pool_->Take()) {
            SSL_set_session(ssl_, earlier);
            SSL_SESSION_free(earlier);
        }
        if (resumeFrom->group_ != 0)
            OfferGroupFirst(ssl_, resumeFrom->group_);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        ERR_clear_error();
        const int result = SSL_do_handshake(ssl_);
        const int error = result == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, result);
        try {
            Flush(socket, std::max(1, MillisecondsLeft(deadline)));
        } catch (const ESocketTimeout&) {
            throw ESocketTimeout("Сервер не завершил установку защищённого соединения (превышено время ожидания)");
        }
        if (result == 1)
            break;
        if (error != SSL_ERROR_WANT_READ)
            throw ESocketError("Не удалось установить защищённое соединение с сервером: " + TlsErrorText());
        const int left = MillisecondsLeft(deadline);
        if (left == 0)
            throw ESocketTimeout("Сервер не завершил установку защищённого соединения (превышено время ожидания)");
        std::optional<std::size_t> received;
        try {
            // Watched for giving up between short waits: the server may refuse elsewhere (an FTP
            // data connection's transfer on the control connection) and leave this one waiting.
            received = ReadRaw(socket, givenUp ? std::min(left, kGivenUpCheckMs) : left);
        } catch (const ESocketTimeout&) {
            if (!givenUp)
                throw ESocketTimeout("Сервер не завершил установку защищённого соединения (превышено время ожидания)");
            if (givenUp())
                throw ESocketError("Установка защищённого соединения прервана: сервер отказал");
            continue;  // the deadline is checked above
        }
        if (*received == 0)
            throw ESocketError("Сервер закрыл соединение при установке защищённого соединения");
    }
    group_ = SSL_get_negotiated_group(ssl_);
    return VerifyPeer(host, judge, resumeFrom);
}

std::string TTlsSession::VerifyPeer(const std::string& host, const TCertificateJudge& judge,
                                    const TTlsSession* resumeFrom)
{
    X509* leaf = SSL_get0_peer_certificate(ssl_);
    if (leaf == nullptr)
        throw ESocketError("Сервер не предъявил сертификат");
    const std::string fingerprint = Sha256Fingerprint(leaf);
    // A data connection that shows the very certificate its control connection was judged by,
    // for the same host, is judged already: neither the chain engine nor a certificate store is
    // asked for every file.
    if (resumeFrom != nullptr && resumeFrom->judgedHost_ == host && resumeFrom->judged_ == fingerprint) {
        judgedHost_ = host;
        judged_ = fingerprint;
        return fingerprint;
    }
    // The chain as the server sent it, leaf first, encoded for the system's check.
    std::vector<std::string> chain;
    const auto encode = [&](X509* certificate) {
        unsigned char* encoded = nullptr;
        const int length = i2d_X509(certificate, &encoded);
        if (length <= 0)
            return false;
        chain.emplace_back(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length));
        OPENSSL_free(encoded);
        return true;
    };
    if (!encode(leaf))
        throw ESocketError("Сертификат сервера не удалось прочитать");
    if (STACK_OF(X509)* sent = SSL_get_peer_cert_chain(ssl_)) {
        for (int i = 0; i < sk_X509_num(sent); ++i) {
            X509* member = sk_X509_value(sent, i);
            if (X509_cmp(member, leaf) != 0)
                encode(member);
        }
    }
    const TCertificateVerdict verdict = CheckServerCertificate(chain, host);
    if (!verdict.Reasons.empty()) {
        TCertificateProblem problem;
        problem.Host = host;
        problem.Reason = verdict.Reasons;
        problem.Fingerprint = fingerprint;
        problem.Subject = verdict.Subject;
        problem.Issuer = verdict.Issuer;
        problem.ValidUntil = verdict.ValidUntil;
        if (!judge || !judge(problem))
            throw ESocketError("Сертификат сервера " + host + " отклонён: " + verdict.Reasons);
    }
    judgedHost_ = host;
    judged_ = fingerprint;
    return fingerprint;
}

std::size_t TTlsSession::SendSome(TSocket& socket, const char* data, std::size_t length, int timeoutMs)
{
    Flush(socket, timeoutMs);  // a time-out leaves the queue for the next call
    const std::size_t taken = std::min(length, TTlsSocket::kSendBatch);
    ERR_clear_error();
    // Memory buffers take everything at once: the records wait in the queue for the socket.
    if (SSL_write(ssl_, data, static_cast<int>(taken)) != static_cast<int>(taken))
        throw ESocketError("Не удалось зашифровать данные: " + TlsErrorText());
    try {
        Flush(socket, timeoutMs);
    } catch (const ESocketTimeout&) {
        // taken all the same: the queue goes out with the next call or Flush()
    }
    return taken;
}

// Plain data from as many received records as fit, 0 at the stream's end; it waits only while
// it has nothing to give. With a negative `timeoutMs` it does not wait at all and sets `waited`
// when it would have had to.
std::size_t TTlsSession::ReceiveWith(TSocket& socket, char* buffer, std::size_t capacity, int timeoutMs, bool& waited)
{
    waited = false;
    std::size_t taken = 0;
    while (taken < capacity && !ended_) {
        ERR_clear_error();
        const int wanted = static_cast<int>(std::min<std::size_t>(capacity - taken, INT_MAX));
        const int result = SSL_read(ssl_, buffer + taken, wanted);
        if (result > 0) {
            taken += static_cast<std::size_t>(result);
            continue;
        }
        const int error = SSL_get_error(ssl_, result);
        if (error == SSL_ERROR_ZERO_RETURN) {
            ended_ = true;
            closeNotified_ = true;
            break;
        }
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
            throw ESocketError("Ошибка защищённого соединения: " + TlsErrorText());
        Flush(socket, std::max(timeoutMs, 1000));  // what reading made OpenSSL answer (key updates)
        if (taken > 0)
            break;
        const std::optional<std::size_t> received = ReadRaw(socket, timeoutMs);
        if (!received) {
            waited = true;
            break;
        }
        if (*received == 0) {
            if (SSL_has_pending(ssl_) == 1 || BIO_ctrl_pending(in_) > 0)
                throw ESocketError("Сервер оборвал защищённое соединение посреди записи");
            ended_ = true;
        }
    }
    return taken;
}

std::size_t TTlsSession::Receive(TSocket& socket, char* buffer, std::size_t capacity, int timeoutMs)
{
    bool waited = false;
    return ReceiveWith(socket, buffer, capacity, timeoutMs < 0 ? 0 : timeoutMs, waited);
}

std::optional<std::size_t> TTlsSession::ReceiveWaiting(TSocket& socket, char* buffer, std::size_t capacity)
{
    bool waited = false;
    const std::size_t count = ReceiveWith(socket, buffer, capacity, -1, waited);
    if (waited)
        return std::nullopt;
    return count;
}

void TTlsSession::Finish(TSocket& socket, int timeoutMs)
{
    Flush(socket, timeoutMs);
    if (shutdownSent_)
        return;
    shutdownSent_ = true;
    ERR_clear_error();
    if (SSL_shutdown(ssl_) < 0)
        throw ESocketError("Не удалось завершить защищённое соединение: " + TlsErrorText());
    Flush(socket, timeoutMs);
    // Then the server's end: its close_notify, or its close. What comes before it goes through
    // OpenSSL: on a connection that only sent, that is the server's TLS 1.3 tickets, which the
    // next data connection resumes with; and a socket closed with unread data is reset, which
    // costs the server the end of the file.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::min(timeoutMs, kPeerEndWaitMs));
    char scratch[16384];
    while (!ended_) {
        ERR_clear_error();
        const int result = SSL_read(ssl_, scratch, sizeof scratch);
        if (result > 0)
            continue;  // data after our end: nobody wants it
        const int error = SSL_get_error(ssl_, result);
        if (error == SSL_ERROR_ZERO_RETURN) {
            ended_ = true;
            closeNotified_ = true;
            break;
        }
        const int left = MillisecondsLeft(deadline);
        if (error != SSL_ERROR_WANT_READ || left == 0)
            break;
        std::optional<std::size_t> received;
        try {
            received = ReadRaw(socket, left);
        } catch (const ESocketError&) {
            break;  // the server is slow to end or gone: our end is sent, which is what counts
        }
        if (!received || *received == 0)
            break;
    }
}


TTlsSocket::TTlsSocket() = default;
TTlsSocket::TTlsSocket(TSocket socket) : socket_(std::move(socket)) {}
TTlsSocket::~TTlsSocket() = default;
TTlsSocket::TTlsSocket(TTlsSocket&& other) noexcept = default;
TTlsSocket& TTlsSocket::operator=(TTlsSocket&& other) noexcept = default;

std::string TTlsSocket::StartTls(const std::string& host, int timeoutMs, const TCertificateJudge& judge,
                                 const TTlsSocket* resumeFrom, const std::function<bool()>& givenUp)
{
    auto session = std::make_unique<TTlsSession>();
    const TTlsSession* earlier = resumeFrom != nullptr ? resumeFrom->session_.get() : nullptr;
    std::string fingerprint = session->Handshake(socket_, host, timeoutMs, judge, earlier, givenUp);
    session_ = std::move(session);
    return fingerprint;
}

void TTlsSocket::SendAll(const char* data, std::size_t length, int timeoutMs)
{
    if (!session_)
        return socket_.SendAll(data, length, timeoutMs);
    while (length > 0) {
        const std::size_t taken = session_->SendSome(socket_, data, length, timeoutMs);
        data += taken;
        length -= taken;
    }
    session_->Flush(socket_, timeoutMs);
}

std::size_t TTlsSocket::SendSome(const char* data, std::size_t length, int timeoutMs)
{
    return session_ ? session_->SendSome(socket_, data, length, timeoutMs) : socket_.SendSome(data, length, timeoutMs);
}

std::size_t TTlsSocket::Receive(char* buffer, std::size_t capacity, int timeoutMs)
{
    return session_ ? session_->Receive(socket_, buffer, capacity, timeoutMs)
                    : socket_.Receive(buffer, capacity, timeoutMs);
}

std::optional<std::size_t> TTlsSocket::ReceiveWaiting(char* buffer, std::size_t capacity)
{
    return session_ ? session_->ReceiveWaiting(socket_, buffer, capacity) : socket_.ReceiveWaiting(buffer, capacity);
}

void TTlsSocket::Finish(int timeoutMs)
{
    if (session_)
        session_->Finish(socket_, timeoutMs);
}

bool TTlsSocket::EndedWithCloseNotify() const { return session_ == nullptr || session_->CloseNotified(); }

void TTlsSocket::Close()
{
    session_.reset();
    socket_.Close();
}
