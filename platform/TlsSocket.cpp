#include "platform/TlsSocket.h"

#include <chrono>
#include <utility>
#include <vector>

#ifdef _WIN32
#include "platform/Text.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#define SECURITY_WIN32
#include <windows.h>
#include <bcrypt.h>
#include <schannel.h>
#include <security.h>
#include <wincrypt.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

std::string Hex32(unsigned long code)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", code);
    return text;
}

[[noreturn]] void TlsFail(const std::string& text, SECURITY_STATUS status)
{
    throw ESocketError(text + " (код " + Hex32(static_cast<unsigned long>(status)) + ")");
}

struct TContextBuffer {
    void* Data = nullptr;
    ~TContextBuffer()
    {
        if (Data != nullptr)
            FreeContextBuffer(Data);
    }
};

struct TCertificate {
    PCCERT_CONTEXT Context = nullptr;
    ~TCertificate()
    {
        if (Context != nullptr)
            CertFreeCertificateContext(Context);
    }
};

struct TChain {
    PCCERT_CHAIN_CONTEXT Context = nullptr;
    ~TChain()
    {
        if (Context != nullptr)
            CertFreeCertificateChain(Context);
    }
};

std::string Sha256Fingerprint(const BYTE* bytes, DWORD length)
{
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
        throw ESocketError("Не удалось вычислить отпечаток сертификата");
    BCRYPT_HASH_HANDLE hash = nullptr;
    UCHAR digest[32] = {};
    const bool done = BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0)) &&
                      BCRYPT_SUCCESS(BCryptHashData(hash, const_cast<BYTE*>(bytes), length, 0)) &&
                      BCRYPT_SUCCESS(BCryptFinishHash(hash, digest, sizeof digest, 0));
    if (hash != nullptr)
        BCryptDestroyHash(hash);
    BCryptCloseAlgorithmProvider(algorithm, 0);
    if (!done)
        throw ESocketError("Не удалось вычислить отпечаток сертификата");
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (UCHAR byte : digest) {
        if (!text.empty())
            text += ':';
        text += kDigits[byte >> 4];
        text += kDigits[byte & 15];
    }
    return text;
}

std::string CertificateName(PCCERT_CONTEXT certificate, DWORD flags)
{
    wchar_t name[512] = {};
    CertGetNameStringW(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, flags, nullptr, name, 512);
    return WideToUtf8(name);
}

std::string DateText(const FILETIME& time)
{
    SYSTEMTIME date{};
    FileTimeToSystemTime(&time, &date);
    char text[16];
    std::snprintf(text, sizeof text, "%02u.%02u.%04u", date.wDay, date.wMonth, date.wYear);
    return text;
}

std::optional<std::uint32_t> ParseIpv4(const std::string& host)
{
    in_addr address{};
    if (inet_pton(AF_INET, host.c_str(), &address) != 1)
        return std::nullopt;
    return ntohl(address.s_addr);
}

// Whether the certificate's subject alternative names list the IPv4 address.
bool ListsAddress(PCCERT_CONTEXT certificate, std::uint32_t address)
{
    const PCERT_EXTENSION extension = CertFindExtension(
        szOID_SUBJECT_ALT_NAME2, certificate->pCertInfo->cExtension, certificate->pCertInfo->rgExtension);
    if (extension == nullptr)
        return false;
    CERT_ALT_NAME_INFO* names = nullptr;
    DWORD size = 0;
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData,
                             extension->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &size))
        return false;
    const BYTE wanted[4] = {static_cast<BYTE>(address >> 24), static_cast<BYTE>(address >> 16),
                            static_cast<BYTE>(address >> 8), static_cast<BYTE>(address)};
    bool found = false;
    for (DWORD i = 0; i < names->cAltEntry && !found; ++i) {
        const CERT_ALT_NAME_ENTRY& entry = names->rgAltEntry[i];
        found = entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && entry.IPAddress.cbData == 4 &&
                std::memcmp(entry.IPAddress.pbData, wanted, 4) == 0;
    }
    LocalFree(names);
    return found;
}

void AddFinding(std::string& reasons, const std::string& finding)
{
    if (reasons.find(finding) != std::string::npos)
        return;
    if (!reasons.empty())
        reasons += "; ";
    reasons += finding;
}

// The findings of the system's chain and policy checks, empty when the certificate is good.
std::string CheckCertificate(PCCERT_CONTEXT certificate, const std::string& host)
{
    LPSTR usages[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
    CERT_CHAIN_PARA parameters{};
    parameters.cbSize = sizeof parameters;
    parameters.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
    parameters.RequestedUsage.Usage.cUsageIdentifier = 1;
    parameters.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    TChain chain;
    if (!CertGetCertificateChain(nullptr, certificate, nullptr, certificate->hCertStore, &parameters, 0, nullptr,
                                 &chain.Context))
        return "не удалось построить цепочку сертификатов (код " + Hex32(GetLastError()) + ")";

    std::string reasons;
    const DWORD status = chain.Context->TrustStatus.dwErrorStatus;
    const bool selfSigned = chain.Context->cChain > 0 && chain.Context->rgpChain[0]->cElement == 1 &&
                            (chain.Context->rgpChain[0]->rgpElement[0]->TrustStatus.dwInfoStatus &
                             CERT_TRUST_IS_SELF_SIGNED) != 0;
    if (status & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN))
        AddFinding(reasons, selfSigned ? "сертификат самоподписанный: его не подтверждает ни один центр сертификации"
                                       : "сертификат выдан неизвестным центром сертификации");
    if (status & (CERT_TRUST_IS_NOT_TIME_VALID | CERT_TRUST_CTL_IS_NOT_TIME_VALID))
        AddFinding(reasons, "срок действия сертификата истёк или ещё не начался");
    if (status & CERT_TRUST_IS_REVOKED)
        AddFinding(reasons, "сертификат отозван");
    if (status & (CERT_TRUST_IS_NOT_VALID_FOR_USAGE | CERT_TRUST_CTL_IS_NOT_VALID_FOR_USAGE))
        AddFinding(reasons, "сертификат не предназначен для серверов");
    if (status & CERT_TRUST_IS_NOT_SIGNATURE_VALID)
        AddFinding(reasons, "подпись сертификата неверна");
    const DWORD known = CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_NOT_TIME_VALID |
                        CERT_TRUST_CTL_IS_NOT_TIME_VALID | CERT_TRUST_IS_REVOKED | CERT_TRUST_IS_NOT_VALID_FOR_USAGE |
                        CERT_TRUST_CTL_IS_NOT_VALID_FOR_USAGE | CERT_TRUST_IS_NOT_SIGNATURE_VALID;
    if (status & ~known)
        AddFinding(reasons, "цепочка сертификатов не прошла проверку (код " + Hex32(status) + ")");

    // The policy checks the name; an address is compared with the certificate's list here, since
    // not every system's policy matches addresses.
    const std::optional<std::uint32_t> address = ParseIpv4(host);
    std::wstring wideHost = Utf8ToWide(host);
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.pwszServerName = address ? nullptr : wideHost.data();
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS verdict{};
    verdict.cbSize = sizeof verdict;
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.Context, &policy, &verdict))
        AddFinding(reasons, "проверка сертификата не выполнена (код " + Hex32(GetLastError()) + ")");
    const std::string wrongName = "сертификат выдан не для «" + host + "»";
    switch (static_cast<HRESULT>(verdict.dwError)) {
    case S_OK: break;
    case CERT_E_CN_NO_MATCH: AddFinding(reasons, wrongName); break;
    case CERT_E_UNTRUSTEDROOT:
    case CERT_E_CHAINING: if (reasons.empty()) AddFinding(reasons, "сертификат выдан неизвестным центром сертификации"); break;
    case CERT_E_EXPIRED: AddFinding(reasons, "срок действия сертификата истёк или ещё не начался"); break;
    case CRYPT_E_REVOKED: AddFinding(reasons, "сертификат отозван"); break;
    case CERT_E_WRONG_USAGE: AddFinding(reasons, "сертификат не предназначен для серверов"); break;
    default:
        if (reasons.empty())
            AddFinding(reasons, "сертификат не прошёл проверку (код " + Hex32(verdict.dwError) + ")");
    }
    if (address && !ListsAddress(certificate, *address))
        AddFinding(reasons, wrongName);
    return reasons;
}

constexpr DWORD kContextRequest = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                                  ISC_REQ_EXTENDED_ERROR | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM |
                                  ISC_REQ_MANUAL_CRED_VALIDATION;

int MillisecondsLeft(std::chrono::steady_clock::time_point deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

} // namespace

// One TLS client context over a TSocket that the caller owns and passes to every call.
class TTlsSession {
public:
    TTlsSession() { SecInvalidateHandle(&credentials_); SecInvalidateHandle(&context_); }
    ~TTlsSession()
    {
        if (SecIsValidHandle(&context_))
            DeleteSecurityContext(&context_);
        if (SecIsValidHandle(&credentials_))
            FreeCredentialsHandle(&credentials_);
    }
    TTlsSession(const TTlsSession&) = delete;
    TTlsSession& operator=(const TTlsSession&) = delete;

    std::string Handshake(TSocket& socket, const std::string& host, int timeoutMs, const TCertificateJudge& judge);
    std::size_t SendSome(TSocket& socket, const char* data, std::size_t length, int timeoutMs);
    void Flush(TSocket& socket, int timeoutMs);
    std::size_t Receive(TSocket& socket, char* buffer, std::size_t capacity, int timeoutMs);
    std::optional<std::size_t> ReceiveWaiting(TSocket& socket, char* buffer, std::size_t capacity);
    void Finish(TSocket& socket, int timeoutMs);

private:
    void Acquire();
    void SendToken(TSocket& socket, const SecBuffer& token, int timeoutMs);
    void KeepExtra(const SecBuffer& extra);
    // Reads what the socket has into the room after the received bytes, waiting at most
    // `timeoutMs`; with a negative one it does not wait and gives nothing when no byte is there.
    // 0 bytes read means the peer closed.
    std::optional<std::size_t> ReadRaw(TSocket& socket, int timeoutMs);
    std::size_t Pending() const { return inEnd_ - inStart_; }
    std::string VerifyPeer(const std::string& host, const TCertificateJudge& judge);
    void Encrypt(const char* data, std::size_t length);
    // Turns received records into plain data; false when a whole record is still missing.
    bool Decrypt();
    std::size_t TakePlain(char* buffer, std::size_t capacity);
    std::size_t ReceiveWith(TSocket& socket, char* buffer, std::size_t capacity, int timeoutMs, bool& waited);

    CredHandle credentials_;
    CtxtHandle context_;
    SecPkgContext_StreamSizes sizes_{};
    // Received bytes: [inStart_, inEnd_) are not decrypted yet. Records are decrypted in place,
    // and their plain data is taken from there, so nothing moves while plain data waits.
    std::vector<char> in_;
    std::size_t inStart_ = 0, inEnd_ = 0;
    const char* plain_ = nullptr;  // decrypted, not yet taken (inside in_)
    std::size_t plainLeft_ = 0;
    std::vector<char> outgoing_;  // encrypted, not yet sent
    std::size_t outgoingSent_ = 0;
    bool ended_ = false;          // the peer ended the stream
    bool closeNotified_ = false;  // ... with TLS's close_notify, not by closing the connection

public:
    bool CloseNotified() const { return closeNotified_; }
};

void TTlsSession::Acquire()
{
    SCHANNEL_CRED settings{};
    settings.dwVersion = SCHANNEL_CRED_VERSION;
    settings.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
    settings.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
    const SECURITY_STATUS status = AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W),
                                                             SECPKG_CRED_OUTBOUND, nullptr, &settings, nullptr,
                                                             nullptr, &credentials_, nullptr);
    if (status != SEC_E_OK)
        TlsFail("Не удалось подготовить защищённое соединение (TLS недоступен в системе)", status);
}

void TTlsSession::SendToken(TSocket& socket, const SecBuffer& token, int timeoutMs)
{
    if (token.pvBuffer != nullptr && token.cbBuffer > 0)
        socket.SendAll(static_cast<const char*>(token.pvBuffer), token.cbBuffer, timeoutMs);
}

void TTlsSession::KeepExtra(const SecBuffer& extra)
{
    if (extra.BufferType == SECBUFFER_EXTRA && extra.cbBuffer > 0 && extra.cbBuffer <= Pending())
        inStart_ = inEnd_ - extra.cbBuffer;
    else
        inStart_ = inEnd_;
}

std::optional<std::size_t> TTlsSession::ReadRaw(TSocket& socket, int timeoutMs)
{
    // Only called with no plain data waiting: the undecrypted rest may move to the front.
    constexpr std::size_t kRoom = TTlsSocket::kSendBatch;
    if (inStart_ > 0) {
        std::memmove(in_.data(), in_.data() + inStart_, Pending());
        inEnd_ -= inStart_;
        inStart_ = 0;
    }
    if (in_.size() - inEnd_ < kRoom / 2)
        in_.resize(inEnd_ + kRoom);
    std::optional<std::size_t> received;
    if (timeoutMs < 0)
        received = socket.ReceiveWaiting(in_.data() + inEnd_, in_.size() - inEnd_);
    else
        received = socket.Receive(in_.data() + inEnd_, in_.size() - inEnd_, timeoutMs);
    if (received)
        inEnd_ += *received;
    return received;
}

std::string TTlsSession::Handshake(TSocket& socket, const std::string& host, int timeoutMs,
                                   const TCertificateJudge& judge)
{
    Acquire();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::wstring target = Utf8ToWide(host);
    bool first = true;
    for (;;) {
        SecBuffer inBuffers[2] = {{static_cast<unsigned long>(Pending()), SECBUFFER_TOKEN, in_.data() + inStart_},
                                  {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc in{SECBUFFER_VERSION, 2, inBuffers};
        SecBuffer outBuffer{0, SECBUFFER_TOKEN, nullptr};
        SecBufferDesc out{SECBUFFER_VERSION, 1, &outBuffer};
        unsigned long attributes = 0;
        const SECURITY_STATUS status = InitializeSecurityContextW(
            &credentials_, first ? nullptr : &context_, target.data(), kContextRequest, 0, 0, first ? nullptr : &in,
            0, first ? &context_ : nullptr, &out, &attributes, nullptr);
        TContextBuffer token{outBuffer.pvBuffer};
        first = false;
        if (status == SEC_E_INCOMPLETE_MESSAGE) {
            // wait for the rest of the server's flight below
        } else if (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED) {
            SendToken(socket, outBuffer, MillisecondsLeft(deadline));
            KeepExtra(inBuffers[1]);
            if (status == SEC_E_OK)
                break;
            if (inBuffers[1].BufferType == SECBUFFER_EXTRA && inBuffers[1].cbBuffer > 0)
                continue;  // the server's next message is already here
        } else if (status == SEC_I_INCOMPLETE_CREDENTIALS) {
            throw ESocketError("Сервер требует сертификат клиента; такое подключение не поддерживается");
        } else {
            try {
                SendToken(socket, outBuffer, 1000);  // the alert that tells the server why
            } catch (const ESocketError&) {
            }
            TlsFail("Не удалось установить защищённое соединение с сервером", status);
        }
        const int left = MillisecondsLeft(deadline);
        if (left == 0)
            throw ESocketTimeout("Сервер не завершил установку защищённого соединения (превышено время ожидания)");
        std::optional<std::size_t> received;
        try {
            received = ReadRaw(socket, left);
        } catch (const ESocketTimeout&) {
            throw ESocketTimeout("Сервер не завершил установку защищённого соединения (превышено время ожидания)");
        }
        if (*received == 0)
            throw ESocketError("Сервер закрыл соединение при установке защищённого соединения");
    }
    const SECURITY_STATUS sizes = QueryContextAttributesW(&context_, SECPKG_ATTR_STREAM_SIZES, &sizes_);
    if (sizes != SEC_E_OK)
        TlsFail("Не удалось установить защищённое соединение с сервером", sizes);
    std::string fingerprint = VerifyPeer(host, judge);
    // Application data that came with the last handshake message waits in in_.
    return fingerprint;
}

std::string TTlsSession::VerifyPeer(const std::string& host, const TCertificateJudge& judge)
{
    TCertificate certificate;
    const SECURITY_STATUS status =
        QueryContextAttributesW(&context_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &certificate.Context);
    if (status != SEC_E_OK || certificate.Context == nullptr)
        TlsFail("Сервер не предъявил сертификат", status);
    const PCCERT_CONTEXT cert = certificate.Context;
    const std::string fingerprint = Sha256Fingerprint(cert->pbCertEncoded, cert->cbCertEncoded);
    const std::string reasons = CheckCertificate(cert, host);
    if (reasons.empty())
        return fingerprint;
    TCertificateProblem problem;
    problem.Host = host;
    problem.Reason = reasons;
    problem.Fingerprint = fingerprint;
    problem.Subject = CertificateName(cert, 0);
    problem.Issuer = CertificateName(cert, CERT_NAME_ISSUER_FLAG);
    problem.ValidUntil = DateText(cert->pCertInfo->NotAfter);
    if (!judge || !judge(problem))
        throw ESocketError("Сертификат сервера " + host + " отклонён: " + reasons);
    return fingerprint;
}

void TTlsSession::Encrypt(const char* data, std::size_t length)
{
    const std::size_t record = sizes_.cbMaximumMessage;
    const std::size_t overhead = sizes_.cbHeader + sizes_.cbTrailer;
    outgoing_.erase(outgoing_.begin(), outgoing_.begin() + static_cast<std::ptrdiff_t>(outgoingSent_));
    outgoingSent_ = 0;
    outgoing_.reserve(outgoing_.size() + length + (length / record + 1) * overhead);
    while (length > 0) {
        const std::size_t piece = std::min(length, record);
        const std::size_t at = outgoing_.size();
        outgoing_.resize(at + piece + overhead);
        char* header = outgoing_.data() + at;
        std::memcpy(header + sizes_.cbHeader, data, piece);
        SecBuffer buffers[4] = {{sizes_.cbHeader, SECBUFFER_STREAM_HEADER, header},
                                {static_cast<unsigned long>(piece), SECBUFFER_DATA, header + sizes_.cbHeader},
                                {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, header + sizes_.cbHeader + piece},
                                {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc message{SECBUFFER_VERSION, 4, buffers};
        const SECURITY_STATUS status = EncryptMessage(&context_, 0, &message, 0);
        if (status != SEC_E_OK)
            TlsFail("Не удалось зашифровать данные", status);
        // The trailer may be shorter than its room.
        outgoing_.resize(at + buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer);
        data += piece;
        length -= piece;
    }
}

void TTlsSession::Flush(TSocket& socket, int timeoutMs)
{
    while (outgoingSent_ < outgoing_.size()) {
        outgoingSent_ += socket.SendSome(outgoing_.data() + outgoingSent_, outgoing_.size() - outgoingSent_, timeoutMs);
    }
    outgoing_.clear();
    outgoingSent_ = 0;
}

std::size_t TTlsSession::SendSome(TSocket& socket, const char* data, std::size_t length, int timeoutMs)
{
    Flush(socket, timeoutMs);  // a time-out leaves the queue for the next call
    const std::size_t taken = std::min(length, TTlsSocket::kSendBatch);
    Encrypt(data, taken);
    try {
        Flush(socket, timeoutMs);
    } catch (const ESocketTimeout&) {
        // taken all the same: the queue goes out with the next call or Flush()
    }
    return taken;
}

bool TTlsSession::Decrypt()
{
    if (Pending() == 0)
        return false;
    SecBuffer buffers[4] = {{static_cast<unsigned long>(Pending()), SECBUFFER_DATA, in_.data() + inStart_},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc message{SECBUFFER_VERSION, 4, buffers};
    const SECURITY_STATUS status = DecryptMessage(&context_, &message, 0, nullptr);
    if (status == SEC_E_INCOMPLETE_MESSAGE)
        return false;
    if (status == SEC_I_CONTEXT_EXPIRED) {
        ended_ = true;
        closeNotified_ = true;
        inStart_ = inEnd_;
        return true;
    }
    if (status == SEC_I_RENEGOTIATE)
        throw ESocketError("Сервер запросил повторное согласование защищённого соединения; оно не поддерживается");
    if (status != SEC_E_OK)
        TlsFail("Не удалось расшифровать данные сервера", status);
    const SecBuffer* data = nullptr;
    const SecBuffer* extra = nullptr;
    for (const SecBuffer& buffer : buffers) {
        if (buffer.BufferType == SECBUFFER_DATA)
            data = &buffer;
        if (buffer.BufferType == SECBUFFER_EXTRA)
            extra = &buffer;
    }
    if (data == nullptr || data->cbBuffer == 0) {
        // Some systems report the peer's close_notify as a record without data.
        ended_ = true;
        closeNotified_ = true;
        inStart_ = inEnd_;
        return true;
    }
    plain_ = static_cast<const char*>(data->pvBuffer);
    plainLeft_ = data->cbBuffer;
    if (extra != nullptr)
        KeepExtra(*extra);
    else
        inStart_ = inEnd_;
    return true;
}

std::size_t TTlsSession::TakePlain(char* buffer, std::size_t capacity)
{
    const std::size_t count = std::min(capacity, plainLeft_);
    std::memcpy(buffer, plain_, count);
    plain_ += count;
    plainLeft_ -= count;
    return count;
}

// Plain data from as many received records as fit, 0 at the stream's end; it waits only while
// it has nothing to give. With a negative `timeoutMs` it does not wait at all and sets `waited`
// when it would have had to.
std::size_t TTlsSession::ReceiveWith(TSocket& socket, char* buffer, std::size_t capacity, int timeoutMs, bool& waited)
{
    waited = false;
    std::size_t taken = 0;
    for (;;) {
        if (plainLeft_ > 0) {
            taken += TakePlain(buffer + taken, capacity - taken);
            if (taken == capacity)
                return taken;
            continue;
        }
        if (ended_)
            return taken;
        if (Decrypt())
            continue;
        if (taken > 0)
            return taken;
        const std::optional<std::size_t> received = ReadRaw(socket, timeoutMs);
        if (!received) {
            waited = true;
            return 0;
        }
        if (*received == 0) {
            if (Pending() > 0)
                throw ESocketError("Сервер оборвал защищённое соединение посреди записи");
            ended_ = true;
            return 0;
        }
    }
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
    DWORD type = SCHANNEL_SHUTDOWN;
    SecBuffer control{sizeof type, SECBUFFER_TOKEN, &type};
    SecBufferDesc controlDesc{SECBUFFER_VERSION, 1, &control};
    SECURITY_STATUS status = ApplyControlToken(&context_, &controlDesc);
    if (status != SEC_E_OK)
        TlsFail("Не удалось завершить защищённое соединение", status);
    SecBuffer outBuffer{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc out{SECBUFFER_VERSION, 1, &outBuffer};
    unsigned long attributes = 0;
    status = InitializeSecurityContextW(&credentials_, &context_, nullptr, kContextRequest, 0, 0, nullptr, 0, nullptr,
                                        &out, &attributes, nullptr);
    TContextBuffer token{outBuffer.pvBuffer};
    if (FAILED(status))
        TlsFail("Не удалось завершить защищённое соединение", status);
    SendToken(socket, outBuffer, timeoutMs);
}

#else

// Without the system's TLS: a connection cannot be made secure.
class TTlsSession {
public:
    std::string Handshake(TSocket&, const std::string&, int, const TCertificateJudge&)
    {
        throw ESocketError("Защищённое соединение (TLS) в этой сборке недоступно");
    }
    std::size_t SendSome(TSocket&, const char*, std::size_t, int) { return 0; }
    void Flush(TSocket&, int) {}
    std::size_t Receive(TSocket&, char*, std::size_t, int) { return 0; }
    std::optional<std::size_t> ReceiveWaiting(TSocket&, char*, std::size_t) { return 0; }
    void Finish(TSocket&, int) {}
    bool CloseNotified() const { return false; }
};

#endif

TTlsSocket::TTlsSocket() = default;
TTlsSocket::TTlsSocket(TSocket socket) : socket_(std::move(socket)) {}
TTlsSocket::~TTlsSocket() = default;
TTlsSocket::TTlsSocket(TTlsSocket&& other) noexcept = default;
TTlsSocket& TTlsSocket::operator=(TTlsSocket&& other) noexcept = default;

std::string TTlsSocket::StartTls(const std::string& host, int timeoutMs, const TCertificateJudge& judge)
{
    auto session = std::make_unique<TTlsSession>();
    std::string fingerprint = session->Handshake(socket_, host, timeoutMs, judge);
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
