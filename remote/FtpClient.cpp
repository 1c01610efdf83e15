#include "remote/FtpClient.h"

#include "platform/File.h"
#include "platform/Text.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <vector>

namespace {

constexpr int kQuitTimeoutMs = 2000;
std::string Quoted(std::string_view name) { return QuotedName(name); }

std::string Quoted(const std::wstring& name) { return Quoted(WideToUtf8(name)); }

bool IsTransferEnd(int code) { return code == 225 || code == 226; }

// Room for a transfer's data, not cleared first: a small file or a short answer touches a page or
// two of it, where clearing a 1 MiB buffer for every file of a series had cost more than the file.
class TTransferBuffer {
public:
    explicit TTransferBuffer(std::size_t size) : data_(std::make_unique_for_overwrite<char[]>(size)), size_(size) {}
    char* data() { return data_.get(); }
    std::size_t size() const { return size_; }

private:
    std::unique_ptr<char[]> data_;
    std::size_t size_;
};

int MillisecondsLeft(std::chrono::steady_clock::time_point deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

// A transfer must move at least TFtpClient::kMinBytesPerTimeout bytes in every span of the read
// time-out; a stalled or trickling data connection is broken off at the end of its span.
class TProgressSpan {
public:
    explicit TProgressSpan(int spanMs) : span_(spanMs), end_(std::chrono::steady_clock::now() + span_) {}

    void Moved(std::size_t bytes) { moved_ += bytes; }

    // The time left in the current span; nothing when a span ended with too little moved.
    std::optional<int> Left()
    {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end_) {
            if (moved_ < TFtpClient::kMinBytesPerTimeout)
                return std::nullopt;
            moved_ = 0;
            end_ = now + span_;
        }
        return MillisecondsLeft(end_);
    }

private:
    std::chrono::milliseconds span_;
    std::chrono::steady_clock::time_point end_;
    std::size_t moved_ = 0;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)": only the port is used, the address is
// always the control connection's peer.
bool ParsePasvPort(const std::string& line, std::uint16_t& port)
{
    size_t pos = line.find('(');
    if (pos == std::string::npos) {
        pos = 4;
        while (pos < line.size() && !IsDigit(line[pos]))
            ++pos;
    } else {
        ++pos;
    }
    int numbers[6];
    for (int i = 0; i < 6; ++i) {
        if (pos >= line.size() || !IsDigit(line[pos]))
            return false;
        int value = 0;
        while (pos < line.size() && IsDigit(line[pos])) {
            value = value * 10 + (line[pos] - '0');
            if (value > 255)
                return false;
            ++pos;
        }
        numbers[i] = value;
        if (i < 5) {
            if (pos >= line.size() || line[pos] != ',')
                return false;
            ++pos;
        }
    }
    port = static_cast<std::uint16_t>(numbers[4] * 256 + numbers[5]);
    return port != 0;
}

std::string FirstWordUpper(std::string_view line)
{
    size_t start = 0;
    while (start < line.size() && line[start] == ' ')
        ++start;
    std::string word;
    for (size_t i = start; i < line.size() && line[i] != ' '; ++i)
        word += static_cast<char>(std::toupper(static_cast<unsigned char>(line[i])));
    return word;
}

} // namespace

std::string FtpArgument(std::string_view bytes, const char* what)
{
    if (bytes.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        throw EFtpError(std::string(what) + " содержит недопустимые символы (перевод строки или нулевой символ)");
    return std::string(bytes);
}

std::optional<std::string> QuotedPwdPath(std::string_view reply)
{
    const std::size_t open = reply.find('"');
    if (open == std::string_view::npos)
        return std::nullopt;
    std::string path;
    for (std::size_t i = open + 1; i < reply.size(); ++i) {
        if (reply[i] != '"') {
            path += reply[i];
        } else if (i + 1 < reply.size() && reply[i + 1] == '"') {
            path += '"';  // a quote inside the name is doubled
            ++i;
        } else {
            return path.empty() ? std::nullopt : std::optional<std::string>(path);
        }
    }
    return std::nullopt;  // no closing quote
}

std::string FtpArgument(const std::wstring& text, const char* what)
{
    return FtpArgument(WideToUtf8(text), what);
}

TSessionSettings TFtpClient::Settings() const
{
    return {Host, Username, Password, Port, UseTls, UseSftp, KeyFile, NameEncoding};
}

void TFtpClient::Configure(const TSessionSettings& settings)
{
    Host = settings.Host;
    Username = settings.Username;
    Password = settings.Password;
    Port = settings.Port;
    UseTls = settings.UseTls;
    UseSftp = settings.UseSftp;
    KeyFile = settings.KeyFile;
    NameEncoding = settings.NameEncoding;
}

TFtpClient::~TFtpClient()
{
    std::lock_guard lock(socketLock_);
    data_.Close();
    control_.Close();
    sftp_.reset();
}

bool TFtpClient::Connected() const
{
    std::lock_guard lock(socketLock_);
    return sftp_ ? sftp_->Usable() : control_.IsOpen();
}

void TFtpClient::RequireConnected() const
{
    if (!Connected())
        throw EFtpError("Нет подключения к серверу");
}

void TFtpClient::Abort()
{
    aborted_ = true;
    std::lock_guard lock(socketLock_);
    data_.Abort();
    control_.Abort();
    if (sftp_)
        sftp_->Abort();
}

void TFtpClient::CloseData()
{
    std::lock_guard lock(socketLock_);
    data_.Close();
}

void TFtpClient::Fail(const std::string& text, const TFtpReply* reply)
{
    if (reply == nullptr)
        throw EFtpError(text);
    const std::string said = reply->Text();
    throw EFtpError(text + ": " + said, reply->Code, said);
}

void TFtpClient::Drop(const std::string& text, bool closedByServer)
{
    {
        std::lock_guard lock(socketLock_);
        data_.Close();
        control_.Close();
    }
    parser_ = TFtpReplyParser();
    if (aborted_)
        throw EFtpError("Операция прервана");
    if (closedByServer)
        throw EFtpConnectionClosed(text);
    throw EFtpError(text);
}

TFtpClient::TClock::time_point TFtpClient::DeadlineIn(int timeoutMs) const
{
    return TClock::now() + std::chrono::milliseconds(timeoutMs);
}

void TFtpClient::FeedParser(const char* bytes, std::size_t length)
{
    try {
        parser_.Feed(std::string_view(bytes, length));
    } catch (const EFtpProtocolError& e) {
        Drop(e.what());
    }
}

TFtpReply TFtpClient::ReadReply(TClock::time_point deadline)
{
    for (;;) {
        if (auto reply = parser_.Pop()) {
            if (reply->Code == 421) {
                // The server is closing the connection: report its text, and be disconnected.
                std::lock_guard lock(socketLock_);
                data_.Close();
                control_.Close();
            }
            return std::move(*reply);
        }
        if (aborted_)
            Drop("Операция прервана");
        const int left = MillisecondsLeft(deadline);
        if (left == 0)
            Drop("Сервер не отвечает (превышено время ожидания ответа)");
        char buffer[4096];
        std::size_t received = 0;
        try {
            received = control_.Receive(buffer, sizeof buffer, left);
        } catch (const ESocketTimeout&) {
            Drop("Сервер не отвечает (превышено время ожидания ответа)");
        } catch (const ESocketError& e) {
            Drop(e.what(), true);
        }
        if (received == 0)
            Drop("Сервер закрыл соединение", true);
        FeedParser(buffer, received);
    }
}

TFtpReply TFtpClient::ReadFinalReply(TClock::time_point deadline, bool skipTransferEnds)
{
    for (int skipped = 0;; ++skipped) {
        TFtpReply reply = ReadReply(deadline);
        // A transfer's end is never the answer to a plain command: it is a late or doubled one
        // from the transfer before, and taking it would put every later answer one off.
        const bool notTheAnswer = reply.IsPreliminary() || (skipTransferEnds && IsTransferEnd(reply.Code));
        if (!notTheAnswer)
            return reply;
        if (skipped >= kMaxPreliminaryReplies)
            Drop("Сервер присылает предварительные ответы, но не даёт окончательного");
    }
}

void TFtpClient::TakeUnaskedReplies()
{
    char buffer[4096];
    for (;;) {
        std::optional<std::size_t> received;
        try {
            received = control_.ReceiveWaiting(buffer, sizeof buffer);
        } catch (const ESocketError& e) {
            Drop(e.what());
        }
        if (!received)
            break;
        if (*received == 0)
            Drop("Сервер закрыл соединение");
        FeedParser(buffer, *received);
    }
    while (const auto reply = parser_.Pop()) {
        if (reply->Code == 421)
            Drop("Сервер закрыл соединение: " + reply->Text());
        // A stray 150 or a doubled 226 changes nothing; a refusal that nothing asked for means
        // that the last answer we took may not have been the answer to our command.
        if (!reply->IsPreliminary() && !reply->IsPositive())
            Drop("Ответы сервера разошлись с командами (лишний ответ «" + reply->Text() + "»); соединение закрыто");
    }
}

void TFtpClient::SendLine(const std::string& line)
{
    RequireConnected();
    if (aborted_)
        Drop("Операция прервана");
    TakeUnaskedReplies();
    const std::string wire = line + "\r\n";
    try {
        control_.SendAll(wire.data(), wire.size(), ReadTimeoutMs);
    } catch (const ESocketTimeout&) {
        Drop("Сервер не принимает команды (превышено время ожидания)");
    } catch (const ESocketError& e) {
        Drop(e.what());
    }
}

TFtpReply TFtpClient::Command(const std::string& line)
{
    SendLine(line);
    return ReadFinalReply(DeadlineIn(ReadTimeoutMs), true);
}

TFtpReply TFtpClient::Expect(const std::string& line, const std::string& failure)
{
    TFtpReply reply = Command(line);
    if (!reply.IsPositive())
        Fail(failure, &reply);
    return reply;
}

bool TFtpClient::Alive()
{
    if (!Connected())
        return false;
    if (sftp_) {
        if (sftp_->Ping())
            return true;
        Disconnect();
        return false;
    }
    try {
        return Command("NOOP").IsPositive();
    } catch (const std::exception&) {
        return false;
    }
}

void TFtpClient::Connect()
{
    Disconnect();
    if (aborted_)
        throw EFtpError("Операция прервана");
    if (Host.empty())
        throw EFtpError("Не указан адрес сервера");
    const std::string host = FtpArgument(Host, "Адрес сервера");
    FtpArgument(Username, "Имя пользователя");
    FtpArgument(Password, "Пароль");
    if (UseSftp)
        return ConnectSftp();

    TSocket socket;
    try {
        socket = TSocket::Connect(host, Port, ConnectTimeoutMs, &aborted_);
    } catch (const ESocketTimeout& e) {
        throw EFtpError(aborted_ ? std::string("Операция прервана") : std::string(e.what()));
    } catch (const ESocketError& e) {
        if (aborted_)
            throw EFtpError("Операция прервана");
        throw EFtpConnectionClosed(e.what());  // refused
    }
    {
        std::lock_guard lock(socketLock_);
        control_ = TTlsSocket(std::move(socket));
    }
    parser_ = TFtpReplyParser();
    controlFingerprint_.clear();
    acceptedCertificate_.clear();
    try {
        const TFtpReply greeting = ReadFinalReply(DeadlineIn(ReadTimeoutMs), false);
        if (!greeting.IsPositive())
            Fail("Сервер отказал в подключении", &greeting);
        if (UseTls)
            SecureControl(host);
        Login();
        if (UseTls)
            ProtectData();
        Expect("TYPE I", "Сервер не перешёл в двоичный режим");
        ReadFeatures();
        // The login folder, for paths without a leading slash: asked now, while the client is in it.
        home_.clear();
        if (const TFtpReply pwd = Command("PWD"); pwd.Code == 257)
            home_ = QuotedPwdPath(pwd.Lines.front()).value_or("");
    } catch (...) {
        std::lock_guard lock(socketLock_);
        control_.Close();
        throw;
    }
}

void TFtpClient::ConnectSftp()
{
    TSftpLogin login;
    login.Host = WideToUtf8(Host);
    login.Port = Port;
    login.Username = WideToUtf8(Username);
    login.Password = WideToUtf8(Password);
    login.KeyFile = KeyFile;
    login.ConnectTimeoutMs = ConnectTimeoutMs;
    login.ReadTimeoutMs = ReadTimeoutMs;
    acceptedKey_.clear();
    login.JudgeHostKey = [this](const THostKey& key) {
        const bool accepted = OnHostKey && OnHostKey(key);
        if (accepted)
            acceptedKey_ = key.Fingerprint;
        return accepted;
    };
    // In place before it opens, so that an Abort reaches it; opened outside the lock (it may ask
    // the user about the key).
    {
        std::lock_guard lock(socketLock_);
        sftp_ = std::make_unique<TSftpSession>();
    }
    try {
        sftp_->Open(login, &aborted_);
    } catch (...) {
        std::lock_guard lock(socketLock_);
        sftp_.reset();
        throw;
    }
    home_ = sftp_->Home();
    sftpFolder_ = home_;
}

std::chrono::milliseconds TFtpClient::SftpOpenTime() const
{
    return sftp_ ? sftp_->OpenTime() : std::chrono::milliseconds{0};
}

std::chrono::microseconds TFtpClient::SftpSmallFileTime() const
{
    return sftp_ ? sftp_->SmallFileTime() : std::chrono::microseconds{0};
}

std::string TFtpClient::SftpPath(std::string_view path) const
{
    if (!path.empty() && path.front() == '/')
        return std::string(path);
    std::string absolute = sftpFolder_;
    if (absolute.empty() || absolute.back() != '/')
        absolute += '/';
    return absolute.append(path);
}

void TFtpClient::Login()
{
    const char* failure = "Не удалось войти на сервер";
    TFtpReply reply = Command("USER " + WideToUtf8(Username));
    if (reply.Code == 230)
        return;
    if (reply.Code != 331)
        Fail(failure, &reply);
    reply = Command("PASS " + WideToUtf8(Password));
    if (!reply.IsPositive())
        Fail(failure, &reply);
}

void TFtpClient::SecureControl(const std::string& host)
{
    const TFtpReply reply = Command("AUTH TLS");
    if (reply.Code != 234)
        Fail("Сервер не поддерживает FTP через TLS, а подключение без шифрования для него запрещено", &reply);
    // Whatever came after the answer arrived unprotected: it must not pass for the server's words.
    if (!parser_.Empty())
        Drop("Сервер прислал лишние данные перед установкой защищённого соединения");
    tlsHost_ = host;
    try {
        // The judge hears which port the certificate was shown on: trust is kept for host and port.
        TCertificateJudge judge;
        if (OnCertificateProblem) {
            judge = [this](const TCertificateProblem& problem) {
                TCertificateProblem onPort = problem;
                onPort.Port = Port;
                const bool accepted = OnCertificateProblem(onPort);
                if (accepted)
                    acceptedCertificate_ = problem.Fingerprint;
                return accepted;
            };
        }
        controlFingerprint_ = control_.StartTls(host, ReadTimeoutMs, judge);
    } catch (const ESocketError& e) {
        Drop(e.what());
    }
}

void TFtpClient::ProtectData()
{
    Expect("PBSZ 0", "Сервер не согласился защищать передачу данных");
    Expect("PROT P", "Сервер не согласился защищать передачу данных");
}

void TFtpClient::SecureData()
{
    // The data connection must show the control connection's certificate, or one that passes the
    // system's check itself; nobody is asked twice in one session.
    const std::string accepted = controlFingerprint_;
    bool refused = false;
    const TCertificateJudge sameAsControl = [&accepted, &refused](const TCertificateProblem& problem) {
        refused = problem.Fingerprint != accepted;
        return !refused;
    };
    try {
        data_.StartTls(tlsHost_, ReadTimeoutMs, sameAsControl, &control_);
    } catch (const ESocketError& e) {
        const std::string text = std::string("Не удалось защитить канал данных: ") + e.what();
        // Our own refusal of a certificate that is not the session's is the reason, whatever the
        // server then says about the transfer it lost; such a session is not used further.
        if (refused)
            Drop(text);
        DataFailed(text);
    }
}

void TFtpClient::ReadFeatures()
{
    hasMlsd_ = false;
    hasSize_ = false;
    hasUnique_ = false;
    hasUtf8_ = false;
    listedCp1251_ = false;
    listedUtf8_ = false;
    const TFtpReply reply = Command("FEAT");
    if (reply.Code == 211) {
        for (size_t i = 1; i + 1 < reply.Lines.size(); ++i) {
            const std::string feature = FirstWordUpper(reply.Lines[i]);
            hasMlsd_ = hasMlsd_ || feature == "MLST";
            hasSize_ = hasSize_ || feature == "SIZE";
            hasUtf8_ = hasUtf8_ || feature == "UTF8";
            if (feature == "MLST") {
                std::string facts = reply.Lines[i];
                for (char& ch : facts)
                    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                hasUnique_ = facts.find("UNIQUE") != std::string::npos;
            }
        }
    }
    if (hasUtf8_)
        Command("OPTS UTF8 ON");  // names travel as UTF-8 either way; the answer does not matter
    // The identity of entries tells a link to a folder (shown as the folder) from the folder.
    if (hasMlsd_ && hasUnique_)
        hasUnique_ = Command("OPTS MLST type;unique;").IsPositive();
}

void TFtpClient::Disconnect()
{
    if (sftp_) {
        sftp_->Close();
        std::lock_guard lock(socketLock_);
        sftp_.reset();
        return;
    }
    if (!Connected())
        return;
    if (!aborted_) {
        try {
            const int timeoutMs = kQuitTimeoutMs < ReadTimeoutMs ? kQuitTimeoutMs : ReadTimeoutMs;
            SendLine("QUIT");
            ReadReply(DeadlineIn(timeoutMs));
            control_.Finish(timeoutMs);
        } catch (const EFtpError&) {
            // Going away regardless.
        } catch (const ESocketError&) {
            // Going away regardless.
        }
    }
    std::lock_guard lock(socketLock_);
    data_.Close();
    control_.Close();
}

void TFtpClient::ChangeDir(const std::wstring& path) { ChangeDirRaw(EncodeName(path)); }

void TFtpClient::ChangeDirFromHome(const std::wstring& path) { ChangeDirRaw(FromHome(EncodeName(path))); }

std::string TFtpClient::FromHome(std::string_view path) const
{
    if (home_.empty() || (!path.empty() && path.front() == '/'))
        return std::string(path);
    std::string absolute = home_;
    if (absolute.back() != '/')
        absolute += '/';
    return absolute.append(path);
}

void TFtpClient::ChangeDirRaw(std::string_view path)
{
    if (sftp_) {
        const std::string folder = SftpPath(path);
        if (!sftp_->IsDirectory(folder))
            throw EFtpError("Не удалось перейти в каталог " + Quoted(path) + ": такой папки нет");
        sftpFolder_ = folder;
        return;
    }
    Expect("CWD " + FtpArgument(path, "Путь"), "Не удалось перейти в каталог " + Quoted(path));
}

std::string TFtpClient::DirectoryId(std::string_view path)
{
    RequireConnected();
    if (sftp_ || !hasMlsd_ || !hasUnique_)
        return {};
    const TFtpReply reply = Command("MLST " + FtpArgument(path, "Путь"));
    if (reply.Code != 250)
        return {};
    // The facts come on the lines between the first and the last, each after one blank.
    for (size_t i = 1; i + 1 < reply.Lines.size(); ++i) {
        const std::string_view line = reply.Lines[i];
        if (!line.empty() && line[0] == ' ')
            return MlstUnique(line.substr(1));
    }
    return {};
}

void TFtpClient::ChangeDirUp()
{
    if (sftp_) {
        const std::size_t slash = sftpFolder_.find_last_of('/');
        sftpFolder_ = slash == 0 || slash == std::string::npos ? "/" : sftpFolder_.substr(0, slash);
        return;
    }
    Expect("CDUP", "Не удалось перейти в родительский каталог");
}

void TFtpClient::Delete(const std::wstring& path) { DeleteRaw(EncodeName(path)); }

void TFtpClient::DeleteRaw(std::string_view path)
{
    if (sftp_) {
        RequireConnected();
        return sftp_->Remove(SftpPath(path));
    }
    Expect("DELE " + FtpArgument(path, "Путь"), "Не удалось удалить файл " + Quoted(path));
}

void TFtpClient::OpenDataConnection()
{
    const TFtpReply reply = Command("PASV");
    std::uint16_t port = 0;
    if (reply.Code != 227)
        Fail("Сервер не открыл канал данных", &reply);
    if (!ParsePasvPort(reply.Lines.front(), port))
        Fail("Сервер прислал неверный ответ на PASV", &reply);

    std::uint32_t peer = 0;
    try {
        peer = control_.PeerAddress();
    } catch (const ESocketError& e) {
        Drop(e.what());
    }
    TSocket socket;
    try {
        socket = TSocket::Connect(peer, port, ConnectTimeoutMs);
    } catch (const ESocketError& e) {
        Fail(std::string("Не удалось открыть канал данных: ") + e.what());
    }
    std::lock_guard lock(socketLock_);
    data_ = TTlsSocket(std::move(socket));
}

void TFtpClient::StartTransfer(const std::string& command, const std::string& failure,
                               bool& finalReceived)
{
    OpenDataConnection();
    SendLine(command);
    // Only now: a server begins the data connection's TLS handshake after it has answered.
    const TFtpReply reply = ReadReply(DeadlineIn(ReadTimeoutMs));
    if (!reply.IsPreliminary() && !reply.IsPositive()) {
        CloseData();
        Fail(failure, &reply);
    }
    finalReceived = reply.IsPositive();  // some servers answer with the final reply at once
    transferFailure_ = failure;
    transferFinal_ = finalReceived;
    if (control_.Secure())
        SecureData();
}

void TFtpClient::DataFailed(const std::string& text)
{
    // A server that refused the data connection (a TLS session it does not accept, a transfer it
    // broke off) says why on the control connection: its own words are the reason, and the
    // control connection stays usable.
    if (!aborted_ && !transferFinal_) {
        {
            std::lock_guard lock(socketLock_);
            data_.Close();
        }
        std::optional<TFtpReply> reply;
        try {
            reply = ReadReply(DeadlineIn(std::min(ReadTimeoutMs, kRefusalWaitMs)));
        } catch (const EFtpError&) {
            // Nothing more came: the connection's own failure is all there is to tell.
        }
        if (reply && reply->Code >= 400)
            Fail(transferFailure_, &*reply);
    }
    Drop(text);
}

void TFtpClient::FinishTransfer(bool finalReceived, const std::string& failure, bool sending)
{
    // An upload's end must reach the server as TLS's close_notify, or it counts as broken off.
    try {
        data_.Finish(ReadTimeoutMs);
    } catch (const ESocketError& e) {
        if (sending)
            DataFailed(e.what());
    }
    CloseData();
    if (finalReceived)
        return;
    const TFtpReply reply = ReadFinalReply(DeadlineIn(ReadTimeoutMs), false);
    if (!reply.IsPositive())
        Fail(failure, &reply);
}

std::int64_t TFtpClient::ReceiveData(const std::function<void(const char*, std::size_t)>& sink,
                                     std::size_t limit, const std::function<void(std::int64_t)>& progress)
{
    TTransferBuffer buffer(control_.Secure() ? kTlsTransferBuffer : kTransferBuffer);
    std::size_t filled = 0;
    std::int64_t done = 0;
    TProgressSpan span(ReadTimeoutMs);
    for (;;) {
        const std::optional<int> left = span.Left();
        if (!left)
            Drop("Сервер перестал передавать данные (превышено время ожидания)");
        std::size_t received = 0;
        try {
            received = data_.Receive(buffer.data() + filled, buffer.size() - filled, *left);
        } catch (const ESocketTimeout&) {
            continue;  // the span is over: its count decides
        } catch (const ESocketError& e) {
            DataFailed(e.what());
        }
        if (aborted_)
            Drop("Операция прервана");
        span.Moved(received);
        filled += received;
        if (filled > 0 && (received == 0 || filled == buffer.size())) {
            done += static_cast<std::int64_t>(filled);
            if (static_cast<std::uint64_t>(done) > limit)
                Drop("Сервер прислал слишком много данных");
            sink(buffer.data(), filled);
            filled = 0;
            if (progress)
                progress(done);
        }
        if (received == 0) {
            // A TLS stream that just stops may have been cut on the way: what came is not whole.
            if (!data_.EndedWithCloseNotify())
                DataFailed("Соединение для передачи данных оборвалось: сервер не завершил защищённую передачу");
            return done;
        }
    }
}

std::wstring TFtpClient::DecodeName(std::string_view raw) const
{
    if (UseSftp)
        return Utf8ToWideLenient(raw);
    switch (NameEncoding) {
    case TNameEncoding::Utf8: return Utf8ToWideLenient(raw);
    case TNameEncoding::Windows1251: return Cp1251ToWide(raw);
    case TNameEncoding::Auto: break;
    }
    // Each name by itself: a name that is not UTF-8 is in the server's Cyrillic code page, as older
    // Windows servers and many Russian hosts keep names, even where the server announces UTF-8
    // (pure-ftpd does whatever its files hold).
    return IsUtf8(raw) ? Utf8ToWideLenient(raw) : Cp1251ToWide(raw);
}

std::string TFtpClient::EncodeName(const std::wstring& name) const
{
    if (UseSftp)
        return WideToUtf8(name);
    // Found out: UTF-8 where the server announces it or lists UTF-8 names, else the code page that
    // its own names were seen in.
    const bool cp1251 = NameEncoding == TNameEncoding::Windows1251 ||
                        (NameEncoding == TNameEncoding::Auto && !hasUtf8_ && listedCp1251_ && !listedUtf8_);
    if (!cp1251)
        return WideToUtf8(name);
    if (auto encoded = WideToCp1251(name))
        return std::move(*encoded);
    throw EFtpError("Имя " + QuotedName(WideToUtf8(name)) +
                    " нельзя записать в кодировке сервера (Windows-1251): в ней нет некоторых его букв");
}

std::optional<std::int64_t> TFtpClient::RemoteSize(const std::string& name)
{
    const TFtpReply reply = Command("SIZE " + name);
    if (reply.Code != 213)
        return std::nullopt;
    // "213 1234": a number alone, else nothing is known.
    const std::string& line = reply.Lines.front();
    std::size_t end = 4;
    std::int64_t size = 0;
    for (; end < line.size() && IsDigit(line[end]) && size < (std::int64_t{1} << 56); ++end)
        size = size * 10 + (line[end] - '0');
    if (end == 4 || end != line.size())
        return std::nullopt;
    return size;
}

void TFtpClient::List()
{
    RequireConnected();
    if (sftp_) {
        listing_.clear();
        listing_ = sftp_->List(sftpFolder_, kMaxListingBytes, MaxListingEntries);
        return;
    }
    ListWith(hasMlsd_ ? "MLSD" : "LIST");
}

void TFtpClient::ListAt(std::string_view path)
{
    RequireConnected();
    const std::string absolute = FromHome(path);
    if (sftp_) {
        listing_.clear();
        listing_ = sftp_->List(absolute, kMaxListingBytes, MaxListingEntries);
        return;
    }
    if (!hasMlsd_) {
        // "LIST path" is not safe: servers take its words for options of ls and its brackets and
        // stars for patterns.
        ChangeDirRaw(absolute);
        ListWith("LIST");
        return;
    }
    ListWith("MLSD " + FtpArgument(absolute, "Путь"));
}

void TFtpClient::ListWith(const std::string& command)
{
    listing_.clear();
    const std::string failure = "Не удалось получить список файлов";
    bool finalReceived = false;
    StartTransfer(command, failure, finalReceived);
    std::string data;
    ReceiveData([&](const char* bytes, std::size_t length) { data.append(bytes, length); },
                kMaxListingBytes, nullptr);
    FinishTransfer(finalReceived, failure, false);
    TParsedListing parsed = ParseListing(data, hasMlsd_, MaxListingEntries);
    std::string().swap(data);
    if (parsed.Lines > 0 && parsed.ReadableLines == 0)
        throw EFtpError(failure + ": сервер прислал его в неизвестном формате");
    for (auto& item : parsed.Items) {
        item.FileName = DecodeName(item.RawName);
        const bool utf8 = IsUtf8(item.RawName);
        listedCp1251_ = listedCp1251_ || !utf8;
        const bool ascii = std::all_of(item.RawName.begin(), item.RawName.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        listedUtf8_ = listedUtf8_ || (utf8 && !ascii);
    }
    listing_ = std::move(parsed.Items);
}

namespace {

// A local file to store, open, with its size; one that cannot be read is the transfer's failure.
std::unique_ptr<TReadOnlyFile> OpenLocal(const std::wstring& path, std::int64_t& size,
                                         const std::function<std::unique_ptr<TReadOnlyFile>(const std::wstring&)>& opened)
{
    try {
        std::unique_ptr<TReadOnlyFile> file = opened ? opened(path) : nullptr;
        if (!file)
            file = std::make_unique<TReadOnlyFile>(path);
        size = file->Size();
        return file;
    } catch (const EFileError& e) {
        throw EFtpError(e.what());
    }
}

} // namespace

void TFtpClient::Put(const std::wstring& localPath)
{
    RequireConnected();
    const std::wstring fileName = ExtractFileName(localPath);
    const std::string name = FtpArgument(EncodeName(fileName), "Имя файла");
    std::int64_t size = 0;
    const std::unique_ptr<TReadOnlyFile> file = OpenLocal(localPath, size, TakeOpenedFile);

    if (sftp_) {
        const std::string path = SftpPath(name);
        return Transfer(TFtpWorkMode::Write, size, [&] {
            sftp_->Upload(*file, path, [this](std::int64_t done) {
                if (OnWork)
                    OnWork(TFtpWorkMode::Write, done);
            });
        });
    }
    const std::string failure = "Не удалось сохранить файл " + Quoted(fileName) + " на сервере";
    bool finalReceived = false;
    StartTransfer("STOR " + name, failure, finalReceived);
    Transfer(TFtpWorkMode::Write, size, [&] {
        // A file smaller than the usual buffer gets room for itself alone.
        const std::size_t most = control_.Secure() ? kTlsTransferBuffer : kTransferBuffer;
        TTransferBuffer buffer(size > 0 && static_cast<std::uint64_t>(size) < most ? static_cast<std::size_t>(size) : most);
        std::int64_t done = 0;
        TProgressSpan span(ReadTimeoutMs);
        for (;;) {
            std::size_t length = 0;
            try {
                length = file->Read(buffer.data(), buffer.size());
            } catch (const EFileError& e) {
                Drop(e.what());  // closing the data channel now would store a cut-off file
            }
            if (length == 0)
                break;
            for (std::size_t sent = 0; sent < length;) {
                const std::optional<int> left = span.Left();
                if (!left)
                    Drop("Сервер перестал принимать данные (превышено время ожидания)");
                std::size_t now = 0;
                try {
                    now = data_.SendSome(buffer.data() + sent, length - sent, *left);
                } catch (const ESocketTimeout&) {
                    continue;  // the span is over: its count decides
                } catch (const ESocketError& e) {
                    DataFailed(e.what());
                }
                span.Moved(now);
                sent += now;
            }
            done += static_cast<std::int64_t>(length);
            if (OnWork)
                OnWork(TFtpWorkMode::Write, done);
        }
        FinishTransfer(finalReceived, failure, true);
    });
}

void TFtpClient::PutSeries(const std::wstring& first, const std::function<std::optional<std::wstring>()>& next,
                           const std::function<void(const std::wstring&)>& stored)
{
    RequireConnected();
    if (sftp_)
        return PutSeriesSftp(first, next, stored);
    for (std::optional<std::wstring> path = first; path; path = next()) {
        try {
            Put(*path);
        } catch (const EFtpError& error) {
            throw EFtpFileError(error, *path);
        }
        stored(*path);
    }
}

void TFtpClient::PutSeriesSftp(const std::wstring& first, const std::function<std::optional<std::wstring>()>& next,
                               const std::function<void(const std::wstring&)>& stored)
{
    // The files as the session asks for them, each file's progress told as Put() tells it. The
    // session names files in order and opens them on threads of its own, ahead of telling their
    // progress.
    class TUploads : public ISftpUploads {
    public:
        TUploads(TFtpClient& client, const std::wstring& first,
                 const std::function<std::optional<std::wstring>()>& next,
                 const std::function<void(const std::wstring&)>& stored)
            : client_(client), first_(first), next_(next), stored_(stored) {}

        std::optional<std::string> Next() override
        {
            std::optional<std::wstring> path = handedOut_ == 0 ? std::optional<std::wstring>(first_) : next_();
            if (!path)
                return std::nullopt;
            ++handedOut_;
            {
                std::lock_guard lock(lock_);
                paths_.push_back(*path);
                sizes_.push_back(0);
            }
            return client_.SftpPath(FtpArgument(client_.EncodeName(ExtractFileName(*path)), "Имя файла"));
        }
        std::unique_ptr<TReadOnlyFile> Open(std::size_t place) override
        {
            std::int64_t size = 0;
            std::unique_ptr<TReadOnlyFile> file = OpenLocal(Path(place), size, client_.TakeOpenedFile);
            std::lock_guard lock(lock_);
            sizes_.at(place) = size;
            return file;
        }
        void Progress(std::size_t place, std::int64_t done) override
        {
            Begin(place);
            if (client_.OnWork)
                client_.OnWork(TFtpWorkMode::Write, done);
        }
        void Stored(std::size_t place) override
        {
            Begin(place);
            End();
            stored_(Path(place));
        }
        // The file under way, if any, is over.
        void End()
        {
            if (working_ && client_.OnWorkEnd)
                client_.OnWorkEnd(TFtpWorkMode::Write);
            working_.reset();
        }

        std::wstring Path(std::size_t place)
        {
            std::lock_guard lock(lock_);
            return paths_.at(place);
        }

    private:
        void Begin(std::size_t place)
        {
            if (working_ == place)
                return;
            End();
            working_ = place;
            std::int64_t size = 0;
            {
                std::lock_guard lock(lock_);
                size = sizes_.at(place);
            }
            if (client_.OnWorkBegin)
                client_.OnWorkBegin(TFtpWorkMode::Write, size);
        }

        TFtpClient& client_;
        const std::wstring& first_;
        const std::function<std::optional<std::wstring>()>& next_;
        const std::function<void(const std::wstring&)>& stored_;
        std::size_t handedOut_ = 0;  // only Next() counts them
        std::mutex lock_;
        std::vector<std::wstring> paths_;  // by place
        std::vector<std::int64_t> sizes_;
        std::optional<std::size_t> working_;
    };

    TUploads uploads(*this, first, next, stored);
    std::size_t failed = 0;
    try {
        sftp_->UploadSeries(uploads, failed);
    } catch (const EFtpError& error) {
        uploads.End();
        throw EFtpFileError(error, uploads.Path(failed));
    }
}

void TFtpClient::Get(const std::wstring& remoteName, std::ostream& destination)
{
    GetRaw(EncodeName(remoteName), destination);
}

void TFtpClient::GetRaw(std::string_view remoteName, std::ostream& destination)
{
    RequireConnected();
    if (sftp_)
        return GetSftp(remoteName, destination);
    const std::string name = FtpArgument(remoteName, "Имя файла");
    const std::optional<std::int64_t> told = hasSize_ ? RemoteSize(name) : std::nullopt;
    const std::string failure = "Не удалось получить файл " + Quoted(remoteName);
    bool finalReceived = false;
    StartTransfer("RETR " + name, failure, finalReceived);
    Transfer(TFtpWorkMode::Read, told.value_or(0), [&] {
        const auto write = [&](const char* bytes, std::size_t length) {
            destination.write(bytes, static_cast<std::streamsize>(length));
            if (!destination)
                Drop("Не удалось записать полученные данные в локальный файл");
        };
        const auto progress = [&](std::int64_t done) {
            if (OnWork)
                OnWork(TFtpWorkMode::Read, done);
        };
        const std::int64_t received = ReceiveData(write, SIZE_MAX, progress);
        FinishTransfer(finalReceived, failure, false);
        // The size the server told before is what a whole file has.
        if (told && received != *told)
            throw EFtpError(failure + ": получено " + std::to_string(received) + " байт из " + std::to_string(*told));
    });
}

void TFtpClient::GetSftp(std::string_view remoteName, std::ostream& destination)
{
    // The size is known once the file is open: the transfer begins there.
    bool begun = false;
    try {
        sftp_->Download(
            SftpPath(remoteName),
            [&](std::int64_t total) {
                begun = true;
                if (OnWorkBegin)
                    OnWorkBegin(TFtpWorkMode::Read, total);
            },
            [&](const char* bytes, std::size_t length) {
                destination.write(bytes, static_cast<std::streamsize>(length));
                if (!destination)
                    throw EFtpError("Не удалось записать полученные данные в локальный файл");
            },
            [this](std::int64_t done) {
                if (OnWork)
                    OnWork(TFtpWorkMode::Read, done);
            });
    } catch (...) {
        if (begun && OnWorkEnd)
            OnWorkEnd(TFtpWorkMode::Read);
        throw;
    }
    if (OnWorkEnd)
        OnWorkEnd(TFtpWorkMode::Read);
}

void TFtpClient::Transfer(TFtpWorkMode mode, std::int64_t total, const std::function<void()>& body)
{
    if (OnWorkBegin)
        OnWorkBegin(mode, total);
    try {
        body();
    } catch (...) {
        if (OnWorkEnd)
            OnWorkEnd(mode);
        throw;
    }
    if (OnWorkEnd)
        OnWorkEnd(mode);
}
