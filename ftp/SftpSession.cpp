#include "ftp/SftpSession.h"

#include "ftp/FtpReply.h"
#include "platform/File.h"
#include "platform/Socket.h"
#include "platform/Text.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

std::string OpenSshFingerprint(const unsigned char* sha256)
{
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text = "SHA256:";
    std::uint32_t bits = 0;
    int held = 0;
    for (int i = 0; i < 32; ++i) {
        bits = (bits << 8) | sha256[i];
        held += 8;
        while (held >= 6) {
            held -= 6;
            text += kAlphabet[(bits >> held) & 63];
        }
    }
    if (held > 0)
        text += kAlphabet[(bits << (6 - held)) & 63];
    return text;
}

#ifdef _WIN32

#include <libssh2.h>
#include <libssh2_sftp.h>

#include <mutex>
#include <utility>

namespace {

// The largest SFTP packet the library takes (libssh2's LIBSSH2_SFTP_PACKET_MAXLEN).
constexpr std::size_t kMaxSftpPacket = 256 * 1024;

// The library's global state, made once before the first session (its set-up is not thread-safe).
void InitLibrary()
{
    static std::once_flag once;
    std::call_once(once, [] { libssh2_init(0); });
}

std::string HostKeyType(int type)
{
    switch (type) {
    case LIBSSH2_HOSTKEY_TYPE_RSA: return "ssh-rsa";
    case LIBSSH2_HOSTKEY_TYPE_DSS: return "ssh-dss";
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_256: return "ecdsa-sha2-nistp256";
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_384: return "ecdsa-sha2-nistp384";
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_521: return "ecdsa-sha2-nistp521";
    case LIBSSH2_HOSTKEY_TYPE_ED25519: return "ssh-ed25519";
    default: return "неизвестного типа";
    }
}

// What an SFTP status code means, for the user.
std::string SftpStatusText(unsigned long status)
{
    switch (status) {
    case LIBSSH2_FX_NO_SUCH_FILE:
    case LIBSSH2_FX_NO_SUCH_PATH: return "нет такого файла или папки";
    case LIBSSH2_FX_PERMISSION_DENIED: return "нет доступа";
    case LIBSSH2_FX_FILE_ALREADY_EXISTS: return "файл уже существует";
    case LIBSSH2_FX_WRITE_PROTECT: return "носитель защищён от записи";
    case LIBSSH2_FX_NO_SPACE_ON_FILESYSTEM: return "на сервере нет места";
    case LIBSSH2_FX_QUOTA_EXCEEDED: return "превышена квота";
    case LIBSSH2_FX_DIR_NOT_EMPTY: return "папка не пуста";
    case LIBSSH2_FX_NOT_A_DIRECTORY: return "это не папка";
    case LIBSSH2_FX_INVALID_FILENAME: return "недопустимое имя";
    case LIBSSH2_FX_LINK_LOOP: return "петля ссылок";
    case LIBSSH2_FX_LOCK_CONFLICT: return "файл занят";
    case LIBSSH2_FX_OP_UNSUPPORTED: return "сервер не поддерживает эту операцию";
    default: return "ошибка сервера (код SFTP " + std::to_string(status) + ")";
    }
}

} // namespace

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

namespace {

TSftpSession::TState& StateOf(void** abstract) { return *static_cast<TSftpSession::TState*>(*abstract); }

ssize_t SendToServer(libssh2_socket_t, const void* data, size_t length, int, void** abstract)
{
    return StateOf(abstract).Send(static_cast<const char*>(data), length);
}

ssize_t ReceiveFromServer(libssh2_socket_t, void* buffer, size_t length, int, void** abstract)
{
    return StateOf(abstract).Receive(static_cast<char*>(buffer), length);
}

// Whether a call's result says that the library waits for the server.
bool WaitsForServer(long long result, LIBSSH2_SESSION*) { return result == LIBSSH2_ERROR_EAGAIN; }
bool WaitsForServer(const void* result, LIBSSH2_SESSION* session)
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

// Why the connection or the library failed, for the user; empty when nobody said.
std::string FailureReason(const TSftpSession::TState& state)
{
    switch (state.failure) {
    case TLinkFailure::TimedOut: return "сервер не ответил вовремя";
    case TLinkFailure::Broken: return "соединение с сервером разорвано";
    case TLinkFailure::None: break;
    }
    char* message = nullptr;
    int length = 0;
    switch (libssh2_session_last_error(state.session, &message, &length, 0)) {
    case LIBSSH2_ERROR_TIMEOUT: return "сервер не ответил вовремя";
    case LIBSSH2_ERROR_SOCKET_DISCONNECT:
    case LIBSSH2_ERROR_SOCKET_RECV:
    case LIBSSH2_ERROR_SOCKET_SEND: return "соединение с сервером разорвано";
    case LIBSSH2_ERROR_KEX_FAILURE: return "не удалось согласовать шифрование с сервером";
    default:
        if (message != nullptr && length > 0)
            return "SSH: " + ReadableText(std::string_view(message, static_cast<std::size_t>(length)), 200);
        return {};
    }
}

// Keyboard-interactive: the password answers one prompt that does not echo, once. Anything else
// (a code, a question shown as it is typed, a second prompt) is no password's to answer: it goes
// unanswered, and the login says why.
void AnswerWithPassword(const char*, int, const char*, int, int prompts, const LIBSSH2_USERAUTH_KBDINT_PROMPT* asked,
                        LIBSSH2_USERAUTH_KBDINT_RESPONSE* responses, void** abstract)
{
    TSftpSession::TState& state = StateOf(abstract);
    if (prompts == 0)
        return;  // a message alone
    if (prompts != 1 || asked[0].echo != 0 || std::exchange(state.passwordGiven, true)) {
        state.promptUnanswered = true;
        return;
    }
    // The library frees the answers with free().
    auto* text = static_cast<char*>(std::malloc(state.password.size() + 1));
    if (text == nullptr)
        return;
    std::memcpy(text, state.password.c_str(), state.password.size() + 1);
    responses[0].text = text;
    responses[0].length = static_cast<unsigned int>(state.password.size());
}

// The whole of a small local file (all of it, should it have grown since it was opened).
std::string ReadWhole(TReadOnlyFile& file)
{
    std::string data(static_cast<std::size_t>(file.Size()), '\0');
    std::size_t length = 0;
    for (;;) {
        if (length == data.size())
            data.resize(data.size() + 4096);  // the file grew since it was opened
        const std::size_t now = file.Read(data.data() + length, data.size() - length);
        if (now == 0)
            break;
        length += now;
    }
    data.resize(length);
    return data;
}

// A private key is a few kilobytes; anything much larger is not one.
std::string ReadKeyFile(const std::wstring& path)
{
    constexpr std::int64_t kMaxKeyBytes = 1 << 20;
    try {
        TReadOnlyFile file(path);
        if (file.Size() > kMaxKeyBytes)
            throw EFtpError("Файл ключа слишком велик: это не закрытый ключ");
        return ReadWhole(file);
    } catch (const EFileError& e) {
        throw EFtpError(std::string("Не удалось прочитать файл ключа: ") + e.what());
    }
}

bool HasMethod(const char* methods, std::string_view method)
{
    if (methods == nullptr)
        return false;
    std::string_view rest(methods);
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        if (rest.substr(0, comma) == method)
            return true;
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1);
    }
    return false;
}

} // namespace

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
        return Drive(state_, [handle] { return libssh2_sftp_close_handle(handle); }) == 0;
    }

private:
    TSftpSession::TState& state_;
    LIBSSH2_SFTP_HANDLE* handle_;
};

TSftpSession::TSftpSession() : state_(std::make_unique<TState>()) {}

void TSftpSession::Open(const TSftpLogin& login, const std::atomic<bool>* cancel)
{
    InitLibrary();
    const auto started = std::chrono::steady_clock::now();
    // Connecting, the key exchange and the login, together, within one deadline.
    state_->openDeadline = started + std::chrono::milliseconds(login.ConnectTimeoutMs + login.ReadTimeoutMs);
    Connect(login, cancel);
    const auto judging = std::chrono::steady_clock::now();
    CheckHostKey(login);
    // The time the user took to answer about the key is no part of what a session costs, nor of
    // its deadline.
    const auto judged = std::chrono::steady_clock::now() - judging;
    state_->openDeadline += judged;
    Login(login);
    state_->sftp = Drive(*state_, [this] { return libssh2_sftp_init(state_->session); });
    if (state_->sftp == nullptr)
        Fail("Сервер не запустил SFTP");
    char folder[4096];
    const auto asked = std::chrono::steady_clock::now();
    const int length =
        Drive(*state_, [&] { return libssh2_sftp_realpath(state_->sftp, ".", folder, sizeof folder - 1); });
    if (length <= 0)
        FailFile("Не удалось узнать начальную папку на сервере");
    home_.assign(folder, static_cast<std::size_t>(length));
    // That was one round trip; a gigabit carries 125 bytes a microsecond.
    const auto now = std::chrono::steady_clock::now();
    roundTrip_ = std::chrono::duration_cast<std::chrono::microseconds>(now - asked);
    writeAhead_ = std::clamp<std::size_t>(static_cast<std::size_t>(roundTrip_.count()) * 125, kMinWriteAhead, kMaxWriteAhead);
    openTime_ = std::chrono::duration_cast<std::chrono::milliseconds>(now - started - judged);
    state_->openDeadline = TState::TClock::time_point::max();
    usable_ = true;
}

TSftpSession::~TSftpSession() = default;

void TSftpSession::Connect(const TSftpLogin& login, const std::atomic<bool>* cancel)
{
    try {
        TSocket socket = TSocket::Connect(login.Host, login.Port, login.ConnectTimeoutMs, cancel);
        std::lock_guard lock(abortLock_);
        state_->socket = std::move(socket);
    } catch (const ESocketTimeout& e) {
        throw EFtpError(aborted_ || (cancel != nullptr && *cancel) ? std::string("Операция прервана") : std::string(e.what()));
    } catch (const ESocketError& e) {
        if (aborted_ || (cancel != nullptr && *cancel))
            throw EFtpError("Операция прервана");
        throw EFtpConnectionClosed(e.what());  // refused
    }
    state_->session = libssh2_session_init_ex(nullptr, nullptr, nullptr, state_.get());
    if (state_->session == nullptr)
        throw EFtpError("Не хватило памяти для SSH-соединения");
    state_->timeoutMs = login.ReadTimeoutMs;
    libssh2_session_set_blocking(state_->session, 0);
    libssh2_session_callback_set(state_->session, LIBSSH2_CALLBACK_SEND, reinterpret_cast<void*>(&SendToServer));
    libssh2_session_callback_set(state_->session, LIBSSH2_CALLBACK_RECV, reinterpret_cast<void*>(&ReceiveFromServer));
    const auto socket = static_cast<libssh2_socket_t>(state_->socket.NativeHandle());
    if (Drive(*state_, [&] { return libssh2_session_handshake(state_->session, socket); }) != 0)
        Fail("Не удалось установить SSH-соединение с сервером");
}

void TSftpSession::CheckHostKey(const TSftpLogin& login)
{
    std::size_t length = 0;
    int type = 0;
    if (libssh2_session_hostkey(state_->session, &length, &type) == nullptr)
        Fail("Сервер не предъявил ключ");
    const char* hash = libssh2_hostkey_hash(state_->session, LIBSSH2_HOSTKEY_HASH_SHA256);
    if (hash == nullptr)
        Fail("Не удалось вычислить отпечаток ключа сервера");
    THostKey key;
    key.Host = login.Host;
    key.Port = login.Port;
    key.Type = HostKeyType(type);
    key.Fingerprint = OpenSshFingerprint(reinterpret_cast<const unsigned char*>(hash));
    if (!login.JudgeHostKey || !login.JudgeHostKey(key))
        throw EFtpError("Ключ сервера " + key.Fingerprint + " не принят: подключение отменено");
}

void TSftpSession::Login(const TSftpLogin& login)
{
    LIBSSH2_SESSION* session = state_->session;
    const std::string& user = login.Username;
    const auto userLength = static_cast<unsigned int>(user.size());
    const char* methods = Drive(*state_, [&] { return libssh2_userauth_list(session, user.c_str(), userLength); });
    if (methods == nullptr) {
        if (libssh2_userauth_authenticated(session))
            return;
        Fail("Не удалось войти на сервер");
    }
    int result = LIBSSH2_ERROR_AUTHENTICATION_FAILED;
    if (!login.KeyFile.empty()) {
        if (!HasMethod(methods, "publickey"))
            throw EFtpError("Сервер не принимает вход по ключу (он предлагает: " + ReadableText(methods, 200) + ")");
        const std::string key = ReadKeyFile(login.KeyFile);
        result = Drive(*state_, [&] {
            return libssh2_userauth_publickey_frommemory(session, user.c_str(), user.size(), nullptr, 0, key.data(),
                                                         key.size(), login.Password.c_str());
        });
        if (result == LIBSSH2_ERROR_FILE || result == LIBSSH2_ERROR_KEYFILE_AUTH_FAILED ||
            result == LIBSSH2_ERROR_METHOD_NOT_SUPPORTED)
            throw EFtpError("Не удалось прочитать закрытый ключ: файл не в формате OpenSSH или неверна фраза-пароль "
                            "(её вводят в поле «Пароль»)");
        if (result != 0)
            Fail("Сервер не принял ключ пользователя " + user);
        return;
    }
    if (HasMethod(methods, "password")) {
        result = Drive(*state_, [&] {
            return libssh2_userauth_password_ex(session, user.c_str(), userLength, login.Password.c_str(),
                                                static_cast<unsigned int>(login.Password.size()), nullptr);
        });
    }
    // Keyboard-interactive only where the server takes no password: after it refused the
    // password, asking again the same way would only cost the user a second failed login.
    if (!HasMethod(methods, "password") && HasMethod(methods, "keyboard-interactive")) {
        state_->password = login.Password;
        result = Drive(*state_, [&] {
            return libssh2_userauth_keyboard_interactive_ex(session, user.c_str(), userLength, AnswerWithPassword);
        });
        if (result != 0 && state_->promptUnanswered)
            throw EFtpError("Не удалось войти на сервер: он спрашивает при входе не только пароль (например, код "
                            "подтверждения), а на это программа ответить не может; войдите по ключу");
    }
    if (result == 0)
        return;
    if (!HasMethod(methods, "password") && !HasMethod(methods, "keyboard-interactive"))
        throw EFtpError("Сервер не принимает вход по паролю (он предлагает: " + ReadableText(methods, 200) +
                        "); укажите файл ключа");
    if (result == LIBSSH2_ERROR_AUTHENTICATION_FAILED || result == LIBSSH2_ERROR_PASSWORD_EXPIRED)
        throw EFtpError("Не удалось войти на сервер: неверное имя пользователя или пароль");
    Fail("Не удалось войти на сервер");
}

void TSftpSession::Fail(const std::string& text)
{
    usable_ = false;
    if (aborted_)
        throw EFtpError("Операция прервана");
    const std::string why = FailureReason(*state_);
    if (state_->serverClosed || state_->failure == TLinkFailure::Broken)
        throw EFtpConnectionClosed(why.empty() ? text : text + ": " + why);
    throw EFtpError(why.empty() ? text : text + ": " + why);
}

void TSftpSession::FailFile(const std::string& text) { throw FileError(text); }

EFtpError TSftpSession::FileError(const std::string& text) { return FileError(text, state_->sftp); }

EFtpError TSftpSession::FileError(const std::string& text, LIBSSH2_SFTP* sftp)
{
    if (sftp == nullptr || libssh2_session_last_errno(state_->session) != LIBSSH2_ERROR_SFTP_PROTOCOL)
        Fail(text);
    // The server answered: the session goes on.
    const std::string said = SftpStatusText(libssh2_sftp_last_error(sftp));
    return EFtpError(text + ": " + said, 0, said);
}

bool TSftpSession::IsDirectory(const std::string& path)
{
    LIBSSH2_SFTP_ATTRIBUTES attributes{};
    if (Stat(path, attributes) != 0) {
        if (state_->LastErrno() == LIBSSH2_ERROR_SFTP_PROTOCOL)
            return false;
        Fail("Не удалось перейти в папку " + QuotedName(path));
    }
    return (attributes.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) != 0 && LIBSSH2_SFTP_S_ISDIR(attributes.permissions);
}

TFtpListing TSftpSession::List(const std::string& path, std::size_t maxNameBytes, std::size_t maxEntries)
{
    const std::string failure = "Не удалось получить список файлов папки " + QuotedName(path);
    TSftpHandle folder(*state_, Open(path, 0, 0, LIBSSH2_SFTP_OPENDIR));
    if (folder.Get() == nullptr)
        FailFile(failure);
    TFtpListing listing;
    // Room for any name a packet of the protocol can carry: a name that did not fit would leave
    // the library's place in the listing, and the session, unusable.
    std::vector<char> name(kMaxSftpPacket + 1);
    std::size_t nameBytes = 0;
    for (;;) {
        LIBSSH2_SFTP_ATTRIBUTES attributes{};
        const int length = Drive(*state_, [&] {
            return libssh2_sftp_readdir_ex(folder.Get(), name.data(), name.size(), nullptr, 0, &attributes);
        });
        if (length == 0 || listing.size() == maxEntries)
            break;  // the end, or as many as the caller keeps
        if (length < 0)
            FailFile(failure);
        const std::string_view raw(name.data(), static_cast<std::size_t>(length));
        // A name with a control character (a line break among them) would forge lines in the log
        // and could not be shown or written: it is left out, as FTP listings leave such names out.
        if (raw == "." || raw == ".." || HoldsControlCharacters(raw))
            continue;
        nameBytes += raw.size();
        if (nameBytes > maxNameBytes)
            throw EFtpError(failure + ": в папке слишком много файлов");
        TFtpListItem item;
        item.RawName = std::string(raw);
        item.FileName = Utf8ToWideLenient(raw);
        // The entry itself, not what a link points to: links come as Other.
        if ((attributes.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) != 0) {
            if (LIBSSH2_SFTP_S_ISDIR(attributes.permissions))
                item.ItemType = TFtpItemType::Directory;
            else if (LIBSSH2_SFTP_S_ISREG(attributes.permissions))
                item.ItemType = TFtpItemType::File;
        }
        if (item.ItemType == TFtpItemType::File && (attributes.flags & LIBSSH2_SFTP_ATTR_SIZE) != 0)
            item.Size = attributes.filesize;
        listing.push_back(std::move(item));
    }
    if (!folder.Close())
        FailFile(failure);
    return listing;
}

namespace {

constexpr unsigned long kWriteFlags = LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC;
constexpr long kFileMode = LIBSSH2_SFTP_S_IRUSR | LIBSSH2_SFTP_S_IWUSR | LIBSSH2_SFTP_S_IRGRP | LIBSSH2_SFTP_S_IROTH;

std::string StoreFailure(const std::string& path) { return "Не удалось сохранить файл " + QuotedName(path) + " на сервере"; }

// One call of the library's open for a file to be written whole; repeated until it is done.
LIBSSH2_SFTP_HANDLE* OpenForWriting(LIBSSH2_SFTP* sftp, const std::string& path)
{
    return libssh2_sftp_open_ex(sftp, path.data(), static_cast<unsigned int>(path.size()), kWriteFlags, kFileMode,
                                LIBSSH2_SFTP_OPENFILE);
}

// How much the server's window lets an SFTP channel send now.
std::size_t ChannelRoom(LIBSSH2_SFTP* sftp)
{
    return libssh2_channel_window_write_ex(libssh2_sftp_get_channel(sftp), nullptr);
}

// A file of a series as read ahead: a small one whole, a large one open, or why it could not be read.
struct TReadFile {
    TSftpUpload Upload;
    std::optional<std::string> Data;
    std::optional<EFtpError> Failure;
};

// Hands out a series' files in order, up to kFilesAhead ahead of the connection, small ones read
// whole. Under Windows opening a file costs several trips through the system, and the connection
// would otherwise wait for each: several readers open files side by side, each file named in
// order by whichever reader comes next. No file is named after the first one that fails.
class TReadAhead {
public:
    explicit TReadAhead(ISftpUploads& uploads) : uploads_(uploads)
    {
        try {
            for (std::size_t i = 0; i < kReaders; ++i)
                readers_.emplace_back([this] { Run(); });
        } catch (const std::system_error&) {
            if (readers_.empty())
                throw;  // the readers there are do the work
        }
    }
    ~TReadAhead()
    {
        {
            std::lock_guard lock(lock_);
            stopping_ = true;
        }
        room_.notify_all();
        for (std::thread& reader : readers_)
            reader.join();
    }
    TReadAhead(const TReadAhead&) = delete;
    TReadAhead& operator=(const TReadAhead&) = delete;

    // The next file, once it is ready; none when the series is over.
    std::optional<TReadFile> Take()
    {
        std::unique_lock lock(lock_);
        takerWaits_ = true;
        readied_.wait(lock, [this] { return taken_ >= end_ || ready_.count(taken_) > 0; });
        takerWaits_ = false;
        if (taken_ >= end_)
            return std::nullopt;  // files read beside a failed one are never handed out
        const auto found = ready_.find(taken_);
        TReadFile file = std::move(found->second);
        ready_.erase(found);
        ++taken_;
        if (file.Data)
            bytesReady_ -= file.Data->size();
        // Waking the other side costs a trip through the system: only when it waits.
        if (readersWait_ > 0)
            room_.notify_all();
        return file;
    }

private:
    static constexpr std::size_t kReaders = 3;
    static constexpr std::size_t kFilesAhead = 32;
    static constexpr std::size_t kBytesAhead = 8 * TSftpSession::kSmallFile;
    static constexpr std::size_t kNoEnd = SIZE_MAX;

    void Run()
    {
        for (;;) {
            std::size_t place = 0;
            TReadFile file;
            {
                // Files are named one at a time, in order.
                std::lock_guard naming(naming_);
                {
                    std::unique_lock lock(lock_);
                    ++readersWait_;
                    room_.wait(lock, [this] {
                        return stopping_ || end_ != kNoEnd || (named_ - taken_ < kFilesAhead && bytesReady_ < kBytesAhead);
                    });
                    --readersWait_;
                    if (stopping_ || end_ != kNoEnd)
                        return;
                    place = named_;
                }
                std::optional<std::string> path;
                file.Failure = FailureOf([&] { path = uploads_.Next(); });
                std::lock_guard lock(lock_);
                if (!path && !file.Failure) {
                    End(place);
                    return;
                }
                ++named_;
                if (path)
                    file.Upload.Path = std::move(*path);
            }
            if (!file.Failure)
                Read(place, file);
            std::lock_guard lock(lock_);
            if (file.Failure)
                End(place + 1);
            if (file.Data)
                bytesReady_ += file.Data->size();
            ready_.emplace(place, std::move(file));
            if (takerWaits_ && place == taken_)
                readied_.notify_one();
        }
    }

    // What the call threw, as the series tells it; none when it went well.
    template <typename Call>
    static std::optional<EFtpError> FailureOf(Call call)
    {
        try {
            call();
        } catch (const EFtpError& error) {
            return error;
        } catch (const std::exception& error) {
            return EFtpError(error.what());
        }
        return std::nullopt;
    }

    // No file is named from `place` on (the lock held).
    void End(std::size_t place)
    {
        end_ = std::min(end_, place);
        room_.notify_all();
        if (takerWaits_)
            readied_.notify_one();
    }

    void Read(std::size_t place, TReadFile& file)
    {
        file.Failure = FailureOf([&] { file.Upload.File = uploads_.Open(place); });
        if (file.Failure)
            return;
        if (file.Upload.File->Size() > static_cast<std::int64_t>(TSftpSession::kSmallFile))
            return;
        try {
            file.Data = ReadWhole(*file.Upload.File);
        } catch (const EFileError& e) {
            file.Failure = EFtpError(StoreFailure(file.Upload.Path) + ": " + e.what());
        }
        file.Upload.File.reset();
    }

    ISftpUploads& uploads_;
    std::mutex naming_;  // held while a reader names the next file
    std::mutex lock_;    // guards what follows
    std::condition_variable room_;     // for the readers: room ahead, or the end
    std::condition_variable readied_;  // for the taker: the next file, or the end
    std::map<std::size_t, TReadFile> ready_;  // by place
    std::size_t named_ = 0;          // places named so far
    std::size_t taken_ = 0;          // the next place to hand out
    std::size_t end_ = kNoEnd;       // no file is named from here on
    std::size_t bytesReady_ = 0;
    std::size_t readersWait_ = 0;
    bool takerWaits_ = false;
    bool stopping_ = false;
    std::vector<std::thread> readers_;  // last: they start once the rest is ready
};

} // namespace

// A small file of a series on its way through one lane: open, written, closed.
struct TSftpSession::TLaneFile {
    std::size_t Place = 0;
    std::string Path;
    std::string Data;  // the whole file
    LIBSSH2_SFTP_HANDLE* Handle = nullptr;
    bool Opened = false;
    bool WriteBegun = false;
    std::size_t Acknowledged = 0;
    std::optional<EFtpError> Failure;
};

void TSftpSession::Upload(TReadOnlyFile& file, const std::string& path,
                          const std::function<void(std::int64_t done)>& progress)
{
    if (std::optional<EFtpError> error = Store(file, path, progress))
        throw *error;
}

// Small files go through lanes, each an SFTP channel of its own on the connection: while one
// lane's file waits for the server, the others' requests go out, so that the round trips of several
// files overlap and their requests and answers travel together. Within a lane, the next file's open
// goes out with the writes and the close of the file before it (the library opens one file at a
// time on a channel), so that a lane stores about a file a round trip. Further lanes open while
// every lane is busy, up to kLanes; a server that refuses one more channel keeps those it has. A
// large file waits until every lane is idle and then goes alone, its writes kept under way as
// Upload() keeps them. Files are told stored in the order they were handed out.
void TSftpSession::UploadSeries(ISftpUploads& uploads, std::size_t& failed)
{
    // The first failure is the one told; a broken session after it changes nothing about that.
    std::optional<EFtpError> firstFailure;
    auto note = [&](std::size_t place, EFtpError error) {
        if (!firstFailure) {
            firstFailure = std::move(error);
            failed = place;
        }
    };
    // Files that are over and not yet told: their size when stored, none when they failed.
    std::map<std::size_t, std::optional<std::int64_t>> over;
    std::size_t told = 0;  // every place before this is told
    auto tell = [&](bool gaps) {
        for (auto file = over.begin(); file != over.end() && (gaps || file->first == told); file = over.erase(file)) {
            told = file->first + 1;
            if (file->second) {
                uploads.Progress(file->first, *file->second);
                uploads.Stored(file->first);
            }
        }
    };
    struct TLane {
        LIBSSH2_SFTP* Sftp;
        std::deque<TLaneFile> Files;  // oldest first; every one but the newest is open
        // Whether one more file may join: the one before it is open, and the lane has room.
        bool Takes() const { return Files.size() < kFilesPerLane && (Files.empty() || Files.back().Opened); }
    };
    std::vector<TLane> lanes(1, TLane{state_->sftp, {}});
    for (LIBSSH2_SFTP* sftp : state_->lanes)
        lanes.push_back({sftp, {}});
    auto busy = [&] {
        return static_cast<std::size_t>(
            std::count_if(lanes.begin(), lanes.end(), [](const TLane& lane) { return !lane.Files.empty(); }));
    };
    std::optional<TSftpUpload> large;
    std::size_t largePlace = 0;
    std::size_t places = 0;  // handed out so far
    bool ended = false;      // no file is left to begin
    bool opening = false;    // one more lane's channel is opening
    // The file an operation is under way for: the earliest one that is not over; between files,
    // the last one begun.
    auto underWay = [&] {
        std::size_t place = large ? largePlace : places;
        for (const TLane& lane : lanes)
            for (const TLaneFile& file : lane.Files)
                place = std::min(place, file.Place);
        return place == places && places > 0 ? places - 1 : place;
    };
    TReadAhead reader(uploads);
    // The next small file to begin; none when the series is over, a file has failed or a large
    // one came next.
    auto next = [&]() -> std::optional<TLaneFile> {
        if (ended || firstFailure || large)
            return std::nullopt;
        std::optional<TReadFile> read = reader.Take();
        if (!read) {
            ended = true;
            return std::nullopt;
        }
        const std::size_t place = places++;
        if (read->Failure) {
            note(place, std::move(*read->Failure));
            over.emplace(place, std::nullopt);
            return std::nullopt;
        }
        if (!read->Data) {
            large = std::move(read->Upload);
            largePlace = place;
            return std::nullopt;
        }
        TLaneFile file;
        file.Place = place;
        file.Path = std::move(read->Upload.Path);
        file.Data = std::move(*read->Data);
        return file;
    };
    try {
        for (;;) {
            const std::uint64_t taken = state_->taken;
            bool moved = false;
            for (TLane& lane : lanes) {
                for (bool again = true; again;) {
                    for (auto file = lane.Files.begin(); file != lane.Files.end();) {
                        if (!Advance(lane.Sftp, *file)) {
                            ++file;
                            continue;
                        }
                        moved = true;
                        if (file->Failure)
                            note(file->Place, *file->Failure);
                        over.emplace(file->Place, file->Failure ? std::nullopt
                                                                : std::optional<std::int64_t>(file->Data.size()));
                        file = lane.Files.erase(file);
                    }
                    // A file that joins is advanced at once: its open goes out with this round.
                    std::optional<TLaneFile> file = lane.Takes() ? next() : std::nullopt;
                    again = file.has_value();
                    if (file) {
                        lane.Files.push_back(std::move(*file));
                        moved = true;
                    }
                }
            }
            if (!opening && !ended && !firstFailure && !large && busy() == lanes.size() && lanes.size() < kLanes &&
                !state_->lanesRefused)
                opening = true;
            if (opening) {
                LIBSSH2_SFTP* sftp = libssh2_sftp_init(state_->session);
                if (sftp != nullptr) {
                    state_->lanes.push_back(sftp);
                    lanes.push_back({sftp, {}});
                    opening = false;
                    moved = true;
                } else if (state_->LastErrno() != LIBSSH2_ERROR_EAGAIN) {
                    if (state_->failure != TLinkFailure::None)
                        Fail("Не удалось открыть ещё один канал SFTP");
                    state_->lanesRefused = true;
                    opening = false;
                }
            }
            tell(false);
            if (busy() == 0 && !opening) {
                if (large && !firstFailure) {
                    const std::size_t place = largePlace;
                    if (std::optional<EFtpError> error = Store(*large->File, large->Path, [&](std::int64_t done) {
                            uploads.Progress(place, done);
                        }))
                        note(place, std::move(*error));
                    else
                        uploads.Stored(place);
                    large.reset();
                    told = largePlace + 1;
                    continue;
                }
                if (ended || firstFailure)
                    break;
            }
            // Every lane waits for the server, and each has looked at what the library holds.
            if (!moved && state_->taken == taken && !state_->AwaitServer())
                Fail("Не удалось сохранить файлы на сервере");
        }
    } catch (const EFtpError&) {
        // The session is broken; the library lets go of the handles it holds.
        for (TLane& lane : lanes)
            for (TLaneFile& file : lane.Files)
                if (file.Handle != nullptr)
                    libssh2_sftp_close_handle(file.Handle);
        tell(true);
        if (firstFailure)
            throw *firstFailure;
        failed = underWay();
        throw;
    }
    tell(true);
    if (firstFailure)
        throw *firstFailure;
}

// A small file's write requests all go out at once when the channel's window has room for them;
// the close then follows at once, so that open, write and close cost two round trips. A failure
// of the server's is kept in the file, a broken session thrown.
bool TSftpSession::Advance(LIBSSH2_SFTP* sftp, TLaneFile& file)
{
    if (!file.Opened) {
        file.Handle = OpenForWriting(sftp, file.Path);
        if (file.Handle == nullptr) {
            if (state_->LastErrno() == LIBSSH2_ERROR_EAGAIN)
                return false;
            file.Failure = FileError(StoreFailure(file.Path), sftp);
            return true;
        }
        file.Opened = true;
    }
    while (!file.Failure && file.Acknowledged < file.Data.size()) {
        const bool first = !std::exchange(file.WriteBegun, true);
        const bool closeBeside = first && ChannelRoom(sftp) >= file.Data.size() + kRequestRoom;
        const ssize_t now = libssh2_sftp_write(file.Handle, file.Data.data() + file.Acknowledged,
                                               file.Data.size() - file.Acknowledged);
        if (now == LIBSSH2_ERROR_EAGAIN) {
            if (closeBeside) {
                // Every write request has gone out: the close follows them.
                const int closed = libssh2_sftp_close_handle(file.Handle);
                if (closed != LIBSSH2_ERROR_EAGAIN) {
                    file.Handle = nullptr;  // the library has let go of it
                    Fail(StoreFailure(file.Path));
                }
            }
            return false;
        }
        if (now < 0)
            file.Failure = FileError(StoreFailure(file.Path), sftp);
        else
            file.Acknowledged += static_cast<std::size_t>(now);
    }
    if (file.Handle != nullptr) {
        const int closed = libssh2_sftp_close_handle(file.Handle);
        if (closed == LIBSSH2_ERROR_EAGAIN)
            return false;
        file.Handle = nullptr;
        if (closed != 0 && !file.Failure)
            file.Failure = FileError(StoreFailure(file.Path), sftp);
    }
    return true;
}

// The library makes write requests of all it is handed, sends them at once and returns when the
// first is acknowledged; the unacknowledged rest is handed again (it is not sent twice) with fresh
// data behind it, so that about writeAhead_ bytes are always on their way.
std::optional<EFtpError> TSftpSession::Store(TReadOnlyFile& file, const std::string& path,
                                             const std::function<void(std::int64_t)>& progress)
{
    const std::string failure = StoreFailure(path);
    LIBSSH2_SFTP_HANDLE* handle = Open(path, kWriteFlags, kFileMode, LIBSSH2_SFTP_OPENFILE);
    if (handle == nullptr)
        return FileError(failure);
    TSftpHandle remote(*state_, handle);
    char* const buffer = TransferBuffer();
    std::size_t first = 0;  // [first, end): read from the file, not yet acknowledged
    std::size_t end = 0;
    bool fileEnded = false;
    std::int64_t done = 0;
    for (;;) {
        while (!fileEnded && end - first < writeAhead_) {
            if (kTransferBuffer - end < writeAhead_) {
                std::memmove(buffer, buffer + first, end - first);
                end -= first;
                first = 0;
            }
            std::size_t length = 0;
            try {
                length = file.Read(buffer + end, kTransferBuffer - end);
            } catch (const EFileError& e) {
                return EFtpError(failure + ": " + e.what());
            }
            end += length;
            fileEnded = length == 0;
        }
        if (first == end)
            break;
        const std::size_t handed = std::min(end - first, writeAhead_);
        state_->unacknowledged = handed;  // only while this write waits: see AwaitServer()
        const ssize_t now =
            Drive(*state_, [&] { return libssh2_sftp_write(remote.Get(), buffer + first, handed); });
        state_->unacknowledged = 0;
        if (now < 0)
            return FileError(failure);
        first += static_cast<std::size_t>(now);
        done += now;
        if (progress)
            progress(done);
    }
    if (!remote.Close())
        return FileError(failure);
    return std::nullopt;
}

void TSftpSession::Download(const std::string& path, const std::function<void(std::int64_t total)>& begin,
                            const std::function<void(const char*, std::size_t)>& sink,
                            const std::function<void(std::int64_t done)>& progress)
{
    const std::string failure = "Не удалось получить файл " + QuotedName(path);
    TSftpHandle remote(*state_, Open(path, LIBSSH2_FXF_READ, 0, LIBSSH2_SFTP_OPENFILE));
    if (remote.Get() == nullptr)
        FailFile(failure);
    LIBSSH2_SFTP_ATTRIBUTES attributes{};
    if (Drive(*state_, [&] { return libssh2_sftp_fstat_ex(remote.Get(), &attributes, 0); }) != 0)
        FailFile(failure);
    const bool sized = (attributes.flags & LIBSSH2_SFTP_ATTR_SIZE) != 0;
    const auto total = static_cast<std::int64_t>(attributes.filesize);
    if (begin)
        begin(sized ? total : 0);
    char* const buffer = TransferBuffer();
    std::int64_t done = 0;
    for (;;) {
        const ssize_t now = Drive(*state_, [&] { return libssh2_sftp_read(remote.Get(), buffer, kReadAhead); });
        if (now < 0)
            FailFile(failure);
        if (now == 0)
            break;
        sink(buffer, static_cast<std::size_t>(now));
        done += now;
        if (progress)
            progress(done);
    }
    if (sized && done != total)
        throw EFtpError(failure + ": получено " + std::to_string(done) + " байт из " + std::to_string(total));
}

LIBSSH2_SFTP_HANDLE* TSftpSession::Open(const std::string& path, unsigned long flags, long mode, int type)
{
    const auto length = static_cast<unsigned int>(path.size());
    return Drive(*state_, [&] { return libssh2_sftp_open_ex(state_->sftp, path.data(), length, flags, mode, type); });
}

int TSftpSession::Stat(const std::string& path, LIBSSH2_SFTP_ATTRIBUTES& attributes)
{
    const auto length = static_cast<unsigned int>(path.size());
    return Drive(*state_, [&] {
        return libssh2_sftp_stat_ex(state_->sftp, path.data(), length, LIBSSH2_SFTP_STAT, &attributes);
    });
}

char* TSftpSession::TransferBuffer()
{
    // Made once per session, and not cleared: a large fresh block for every file costs more than
    // sending a small file does.
    if (transfer_ == nullptr)
        transfer_.reset(new char[kTransferBuffer]);
    return transfer_.get();
}

void TSftpSession::Remove(const std::string& path)
{
    const auto length = static_cast<unsigned int>(path.size());
    if (Drive(*state_, [&] { return libssh2_sftp_unlink_ex(state_->sftp, path.data(), length); }) != 0)
        FailFile("Не удалось удалить файл " + QuotedName(path));
}

bool TSftpSession::Ping()
{
    if (!usable_)
        return false;
    LIBSSH2_SFTP_ATTRIBUTES attributes{};
    if (Stat(home_, attributes) == 0)
        return true;
    usable_ = state_->LastErrno() == LIBSSH2_ERROR_SFTP_PROTOCOL;
    return usable_;
}

void TSftpSession::Abort()
{
    aborted_ = true;
    std::lock_guard lock(abortLock_);
    state_->socket.Abort();
}

void TSftpSession::Close()
{
    if (usable_ && !aborted_) {
        // A short goodbye: a server that no longer answers holds nobody.
        state_->timeoutMs = 2000;
        Drive(*state_, [this] { return libssh2_session_disconnect(state_->session, ""); });
        state_->Flush();
    }
    usable_ = false;
}

#else

// Without Windows there is no SSH engine in the build.
struct TSftpSession::TState {};

TSftpSession::TSftpSession() = default;
void TSftpSession::Open(const TSftpLogin&, const std::atomic<bool>*)
{
    throw EFtpError("SFTP в этой сборке недоступен");
}
TSftpSession::~TSftpSession() = default;
bool TSftpSession::IsDirectory(const std::string&) { return false; }
TFtpListing TSftpSession::List(const std::string&, std::size_t, std::size_t) { return {}; }
void TSftpSession::Upload(TReadOnlyFile&, const std::string&, const std::function<void(std::int64_t)>&) {}
void TSftpSession::UploadSeries(ISftpUploads&, std::size_t&) {}
void TSftpSession::Download(const std::string&, const std::function<void(std::int64_t)>&,
                            const std::function<void(const char*, std::size_t)>&,
                            const std::function<void(std::int64_t)>&)
{
}
void TSftpSession::Remove(const std::string&) {}
bool TSftpSession::Ping() { return false; }
void TSftpSession::Abort() {}
void TSftpSession::Close() {}

#endif
