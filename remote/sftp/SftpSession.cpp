// An SFTP session's transport: the library's callbacks over our socket, the waits with their
// deadlines, the opening (key exchange, the host key's judge, the login) and the end. The file
// operations are in SftpFiles.cpp, the series upload in SftpSeries.cpp.
#include "remote/sftp/SftpSession.h"

#include "platform/Text.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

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

#include "remote/sftp/PuttyKey.h"
#include "remote/sftp/SftpState.h"

#include <openssl/crypto.h>

#include <mutex>

using namespace sftp;

namespace {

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

ssize_t SendToServer(libssh2_socket_t, const void* data, size_t length, int, void** abstract)
{
    return StateOf(abstract).Send(static_cast<const char*>(data), length);
}

ssize_t ReceiveFromServer(libssh2_socket_t, void* buffer, size_t length, int, void** abstract)
{
    return StateOf(abstract).Receive(static_cast<char*>(buffer), length);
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

// A private key is a few kilobytes; anything much larger is not one.
std::string ReadKeyFile(const std::wstring& path)
{
    constexpr std::int64_t kMaxKeyBytes = 1 << 20;
    try {
        TReadOnlyFile file(path);
        if (file.Size() > kMaxKeyBytes)
            throw ERemoteError("Файл ключа слишком велик: это не закрытый ключ");
        return ReadWhole(file);
    } catch (const EFileError& e) {
        throw ERemoteError(std::string("Не удалось прочитать файл ключа: ") + e.what());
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

namespace sftp {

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

} // namespace sftp

TSftpSession::TSftpSession(const TSessionSettings& settings, const TSessionEvents& events,
                           const std::atomic<bool>& aborted)
    : settings_(settings), events_(events), ownerAborted_(aborted), state_(std::make_unique<TState>())
{
}

void TSftpSession::Connect()
{
    TSftpLogin login;
    login.Host = WideToUtf8(settings_.Host);
    login.Port = settings_.Port;
    login.Username = WideToUtf8(settings_.Username);
    login.Password = WideToUtf8(settings_.Password);
    login.KeyFile = settings_.KeyFile;
    login.ConnectTimeoutMs = settings_.ConnectTimeoutMs;
    login.ReadTimeoutMs = settings_.ReadTimeoutMs;
    InitLibrary();
    const auto started = std::chrono::steady_clock::now();
    // Connecting, the key exchange and the login, together, within one deadline.
    state_->openDeadline = started + std::chrono::milliseconds(login.ConnectTimeoutMs + login.ReadTimeoutMs);
    Handshake(login);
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
    folder_ = home_;
    // That was one round trip; a gigabit carries 125 bytes a microsecond.
    const auto now = std::chrono::steady_clock::now();
    roundTrip_ = std::chrono::duration_cast<std::chrono::microseconds>(now - asked);
    writeAhead_ = std::clamp<std::size_t>(static_cast<std::size_t>(roundTrip_.count()) * 125, kMinWriteAhead, kMaxWriteAhead);
    openTime_ = std::chrono::duration_cast<std::chrono::milliseconds>(now - started - judged);
    state_->openDeadline = TState::TClock::time_point::max();
    usable_ = true;
}

TSftpSession::~TSftpSession() = default;

void TSftpSession::Handshake(const TSftpLogin& login)
{
    try {
        TSocket socket = TSocket::Connect(login.Host, login.Port, login.ConnectTimeoutMs, &ownerAborted_);
        std::lock_guard lock(abortLock_);
        state_->socket = std::move(socket);
    } catch (const ESocketTimeout& e) {
        throw ERemoteError(aborted_ || ownerAborted_ ? std::string("Операция прервана") : std::string(e.what()));
    } catch (const ESocketError& e) {
        if (aborted_ || ownerAborted_)
            throw ERemoteError("Операция прервана");
        throw ERemoteConnectionClosed(e.what());  // refused
    }
    state_->session = libssh2_session_init_ex(nullptr, nullptr, nullptr, state_.get());
    if (state_->session == nullptr)
        throw ERemoteError("Не хватило памяти для SSH-соединения");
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
    if (!events_.OnHostKey || !events_.OnHostKey(key))
        throw ERemoteError("Ключ сервера " + key.Fingerprint + " не принят: подключение отменено");
    acceptedKey_ = key.Fingerprint;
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
            throw ERemoteError("Сервер не принимает вход по ключу (он предлагает: " + ReadableText(methods, 200) + ")");
        std::string key = ReadKeyFile(login.KeyFile);
        std::string passphrase = login.Password;
        // The key (PEM when it was PuTTY's) and the passphrase are wiped however the login ends.
        struct TWiped {
            std::string& Bytes;
            ~TWiped() { OPENSSL_cleanse(Bytes.data(), Bytes.size()); }
        } wipedKey{key}, wipedPassphrase{passphrase};
        // PuTTY's own format is read here and handed on decrypted, as PEM.
        if (IsPuttyKey(key)) {
            key = PuttyKeyToPem(key, login.Password);
            passphrase.clear();
        }
        // An RSA key signs with SHA-2 first (OpenSSH 8.8 and later refuse SHA-1), then, for servers
        // older than SHA-2 signatures (OpenSSH before 7.2), with SHA-1; other keys are not asked twice.
        const auto logInWithKey = [&](int rsaSha2) {
            libssh2_session_flag(session, LIBSSH2_FLAG_RSA_SHA2, rsaSha2);
            return Drive(*state_, [&] {
                return libssh2_userauth_publickey_frommemory(session, user.c_str(), user.size(), nullptr, 0, key.data(),
                                                             key.size(), passphrase.c_str());
            });
        };
        result = logInWithKey(512);
        if ((result == LIBSSH2_ERROR_AUTHENTICATION_FAILED || result == LIBSSH2_ERROR_PUBLICKEY_UNVERIFIED) &&
            IsRsaPrivateKey(key, passphrase))
            result = logInWithKey(512);
        if (result == LIBSSH2_ERROR_FILE || result == LIBSSH2_ERROR_KEYFILE_AUTH_FAILED ||
            result == LIBSSH2_ERROR_METHOD_NOT_SUPPORTED)
            throw ERemoteError("Не удалось прочитать закрытый ключ: файл не в формате OpenSSH или неверна фраза-пароль "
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
            throw ERemoteError("Не удалось войти на сервер: он спрашивает при входе не только пароль (например, код "
                            "подтверждения), а на это программа ответить не может; войдите по ключу");
    }
    if (result == 0)
        return;
    if (!HasMethod(methods, "password") && !HasMethod(methods, "keyboard-interactive"))
        throw ERemoteError("Сервер не принимает вход по паролю (он предлагает: " + ReadableText(methods, 200) +
                        "); укажите файл ключа");
    if (result == LIBSSH2_ERROR_AUTHENTICATION_FAILED || result == LIBSSH2_ERROR_PASSWORD_EXPIRED)
        throw ERemoteError("Не удалось войти на сервер: неверное имя пользователя или пароль");
    Fail("Не удалось войти на сервер");
}

void TSftpSession::Fail(const std::string& text)
{
    usable_ = false;
    if (aborted_ || ownerAborted_)
        throw ERemoteError("Операция прервана");
    const std::string why = FailureReason(*state_);
    if (state_->serverClosed || state_->failure == TLinkFailure::Broken)
        throw ERemoteConnectionClosed(why.empty() ? text : text + ": " + why);
    throw ERemoteError(why.empty() ? text : text + ": " + why);
}

void TSftpSession::FailFile(const std::string& text) { throw FileError(text); }

ERemoteError TSftpSession::FileError(const std::string& text) { return FileError(text, state_->sftp); }

ERemoteError TSftpSession::FileError(const std::string& text, LIBSSH2_SFTP* sftp)
{
    if (sftp == nullptr || libssh2_session_last_errno(state_->session) != LIBSSH2_ERROR_SFTP_PROTOCOL)
        Fail(text);
    // The server answered: the session goes on.
    const std::string said = SftpStatusText(libssh2_sftp_last_error(sftp));
    return ERemoteError(text + ": " + said, 0, said);
}

bool TSftpSession::Alive()
{
    if (!usable_)
        return false;
    LIBSSH2_SFTP_ATTRIBUTES attributes{};
    if (Stat(home_, attributes) == 0)
        return true;
    usable_ = state_->LastErrno() == LIBSSH2_ERROR_SFTP_PROTOCOL;
    if (!usable_)
        Disconnect();
    return usable_;
}

std::optional<TFurtherSessionCost> TSftpSession::FurtherSessionCost() const
{
    return TFurtherSessionCost{openTime_, roundTrip_ / static_cast<int>(kLanes)};
}

void TSftpSession::Abort()
{
    aborted_ = true;
    std::lock_guard lock(abortLock_);
    state_->socket.Abort();
}

void TSftpSession::Disconnect()
{
    if (usable_ && !aborted_) {
        // A short goodbye: a server that no longer answers holds nobody.
        state_->timeoutMs = 2000;
        Drive(*state_, [this] { return libssh2_session_disconnect(state_->session, ""); });
        state_->Flush();
    }
    usable_ = false;
}

