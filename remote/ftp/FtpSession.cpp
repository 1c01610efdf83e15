// FTP and FTP over TLS: the control connection, its replies matched to the commands, the login
// and the folders. The transfers over data connections are in FtpTransfer.cpp.
#include "remote/ftp/FtpSession.h"

#include "platform/Text.h"

#include <algorithm>
#include <cctype>
#include <mutex>

namespace {

constexpr int kQuitTimeoutMs = 2000;

bool IsTransferEnd(int code) { return code == 225 || code == 226; }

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

// The single-file digest commands that servers offer beside HASH (ProFTPD's mod_digest and others).
constexpr std::pair<const char*, TDigestKind> kDigestVerbs[] = {
    {"XSHA256", TDigestKind::Sha256}, {"XSHA1", TDigestKind::Sha1}, {"XMD5", TDigestKind::Md5}, {"XCRC", TDigestKind::Crc32}};

constexpr auto Stronger = [](const auto& a, const auto& b) { return static_cast<int>(a.Kind) > static_cast<int>(b.Kind); };

} // namespace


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

TFtpSession::TFtpSession(const TSessionSettings& settings, const TSessionEvents& events,
                         const std::atomic<bool>& aborted)
    : settings_(settings), events_(events), aborted_(aborted)
{
}

TFtpSession::~TFtpSession()
{
    std::lock_guard lock(socketLock_);
    data_.Close();
    control_.Close();
}

bool TFtpSession::Connected() const
{
    std::lock_guard lock(socketLock_);
    return control_.IsOpen();
}

void TFtpSession::RequireConnected() const
{
    if (!Connected())
        throw ERemoteError("Нет подключения к серверу");
}

void TFtpSession::Abort()
{
    std::lock_guard lock(socketLock_);
    data_.Abort();
    control_.Abort();
}

void TFtpSession::CloseData()
{
    std::lock_guard lock(socketLock_);
    data_.Close();
}

void TFtpSession::Fail(const std::string& text, const TFtpReply* reply)
{
    if (reply == nullptr)
        throw ERemoteError(text);
    const std::string said = reply->Text();
    throw ERemoteError(text + ": " + said, reply->Code, said);
}

void TFtpSession::Drop(const std::string& text, bool closedByServer)
{
    {
        std::lock_guard lock(socketLock_);
        data_.Close();
        control_.Close();
    }
    parser_ = TFtpReplyParser();
    portAhead_.reset();
    owedAnswers_ = 0;
    if (aborted_)
        throw ERemoteError("Операция прервана");
    if (closedByServer)
        throw ERemoteConnectionClosed(text);
    throw ERemoteError(text);
}

int TFtpSession::MillisecondsLeft(TClock::time_point deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - TClock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

TFtpSession::TClock::time_point TFtpSession::DeadlineIn(int timeoutMs) const
{
    return TClock::now() + std::chrono::milliseconds(timeoutMs);
}

void TFtpSession::FeedParser(const char* bytes, std::size_t length)
{
    try {
        parser_.Feed(std::string_view(bytes, length));
    } catch (const EFtpProtocolError& e) {
        Drop(e.what());
    }
}

TFtpReply TFtpSession::ReadReply(TClock::time_point deadline)
{
    std::optional<TFtpReply> reply = ReadReplyBy(deadline);
    if (!reply)
        Drop("Сервер не отвечает (превышено время ожидания ответа)");
    return std::move(*reply);
}

std::optional<TFtpReply> TFtpSession::ReadReplyBy(TClock::time_point deadline)
{
    for (;;) {
        if (auto reply = parser_.Pop()) {
            if (heldPort_) {
                traits_.HoldsCommandsForPort = false;  // answered while a port waited: it reads on
                heldPort_.reset();
            }
            if (reply->Code == 421) {
                // The server is closing the connection: report its text, and be disconnected.
                std::lock_guard lock(socketLock_);
                data_.Close();
                control_.Close();
            }
            return reply;
        }
        if (aborted_)
            Drop("Операция прервана");
        const int left = MillisecondsLeft(deadline);
        if (left == 0)
            return std::nullopt;
        char buffer[4096];
        std::size_t received = 0;
        const int wait = heldPort_ ? std::min(left, MillisecondsLeft(HoldProbeEnd())) : left;
        try {
            received = control_.Receive(buffer, sizeof buffer, std::max(wait, 1));
        } catch (const ESocketTimeout&) {
            if (!heldPort_)
                return std::nullopt;
            if (MillisecondsLeft(HoldProbeEnd()) > 0)
                continue;  // a wait that ended a little early
            // No answer while a port waits: the server holds every command until the data
            // connection it offered arrives. It is let go, now and from now on.
            traits_.HoldsCommandsForPort = true;
            LetGoOfPort(*std::exchange(heldPort_, std::nullopt));
            portAhead_.reset();
            continue;
        } catch (const ESocketError& e) {
            Drop(e.what(), true);
        }
        if (received == 0)
            Drop("Сервер закрыл соединение", true);
        FeedParser(buffer, received);
    }
}

TFtpReply TFtpSession::ReadFinalReply(TClock::time_point deadline, bool skipTransferEnds)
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

void TFtpSession::TakeUnaskedReplies()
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

void TFtpSession::SendLine(const std::string& line)
{
    RequireConnected();
    if (aborted_)
        Drop("Операция прервана");
    TakeOwedAnswers();
    TakeUnaskedReplies();
    // A port asked ahead and still unused when another command goes out (the transfers have
    // taken theirs): some servers read no further command until the data connection they offered
    // arrives, and after a while refuse before the command's own answer. Found out at the first
    // such command (no answer within kHoldProbe); there the port is let go at every one, by a data
    // connection opened and closed while the command travels. The others keep it for the next
    // transfer, and never see such a connection.
    if (portAhead_ && traits_.HoldsCommandsForPort == true) {
        const std::uint16_t unused = *std::exchange(portAhead_, std::nullopt);
        WriteLine(line);
        LetGoOfPort(unused);
        return;
    }
    if (portAhead_ && !traits_.HoldsCommandsForPort) {
        heldPort_ = portAhead_;
        heldPortAt_ = TClock::now();
    }
    WriteLine(line);
}

TFtpSession::TClock::time_point TFtpSession::HoldProbeEnd() const
{
    // Well within the read time-out, which the answer still has after the port is let go.
    const auto probe = std::min<std::chrono::milliseconds>(kHoldProbe, std::chrono::milliseconds(settings_.ReadTimeoutMs / 3));
    return heldPortAt_ + probe;
}

void TFtpSession::LetGoOfPort(std::uint16_t port)
{
    try {
        if (!controlPeer_)
            controlPeer_ = control_.PeerAddress();
        TSocket::Connect(*controlPeer_, port, std::min(settings_.ConnectTimeoutMs, kRefusalWaitMs));
    } catch (const ESocketError&) {
        // Nobody listens there any more: nothing is held.
    }
}

void TFtpSession::WriteLine(const std::string& line)
{
    const std::string wire = line + "\r\n";
    try {
        control_.SendAll(wire.data(), wire.size(), settings_.ReadTimeoutMs);
    } catch (const ESocketTimeout&) {
        Drop("Сервер не принимает команды (превышено время ожидания)");
    } catch (const ESocketError& e) {
        Drop(e.what());
    }
}

void TFtpSession::SendLines(const std::vector<std::string>& before, const std::string& command)
{
    std::string batch;
    for (const std::string& line : before)
        batch += line + "\r\n";
    SendLine(batch + command);
}

std::vector<TFtpReply> TFtpSession::ReadFinalReplies(std::size_t count)
{
    std::vector<TFtpReply> replies;
    replies.reserve(count);
    while (replies.size() < count)
        replies.push_back(ReadFinalReply(DeadlineIn(settings_.ReadTimeoutMs), true));
    return replies;
}

std::vector<TFtpReply> TFtpSession::Commands(const std::vector<std::string>& lines)
{
    SendLines({lines.begin(), lines.end() - 1}, lines.back());
    return ReadFinalReplies(lines.size());
}

TFtpReply TFtpSession::Command(const std::string& line)
{
    SendLine(line);
    return ReadFinalReply(DeadlineIn(settings_.ReadTimeoutMs), true);
}

TFtpReply TFtpSession::Expect(const std::string& line, const std::string& failure)
{
    TFtpReply reply = Command(line);
    if (!reply.IsPositive())
        Fail(failure, &reply);
    return reply;
}

bool TFtpSession::Alive()
{
    if (!Connected())
        return false;
    try {
        return Command("NOOP").IsPositive();
    } catch (const std::exception&) {
        return false;
    }
}

void TFtpSession::Connect()
{
    const std::string host = WideToUtf8(settings_.Host);
    TSocket socket;
    try {
        socket = TSocket::Connect(host, settings_.Port, settings_.ConnectTimeoutMs, &aborted_);
    } catch (const ESocketTimeout& e) {
        throw ERemoteError(aborted_ ? std::string("Операция прервана") : std::string(e.what()));
    } catch (const ESocketError& e) {
        if (aborted_)
            throw ERemoteError("Операция прервана");
        throw ERemoteConnectionClosed(e.what());  // refused
    }
    {
        std::lock_guard lock(socketLock_);
        control_ = TTlsSocket(std::move(socket));
    }
    parser_ = TFtpReplyParser();
    portAhead_.reset();
    owedAnswers_ = 0;
    traits_ = TFtpServerTraits();  // a new connection, perhaps to another server behind the name
    heldPort_.reset();
    controlPeer_.reset();
    controlFingerprint_.clear();
    acceptedCertificate_.clear();
    const TTlsMode tls = ProtocolRow(settings_.Protocol).Tls;
    try {
        // Implicit: TLS from the first byte, the greeting already protected.
        if (tls == TTlsMode::Implicit)
            StartControlTls(host);
        const TFtpReply greeting = ReadFinalReply(DeadlineIn(settings_.ReadTimeoutMs), false);
        if (!greeting.IsPositive())
            Fail("Сервер отказал в подключении", &greeting);
        if (tls == TTlsMode::Explicit)
            SecureControl(host);
        Login();
        // What a session needs before its first command goes out together: two round trips.
        std::vector<std::string> setup;
        if (control_.Secure())
            setup = {"PBSZ 0", "PROT P"};
        setup.insert(setup.end(), {"TYPE I", "FEAT"});
        const std::vector<TFtpReply> replies = Commands(setup);
        for (std::size_t i = 0; i + 2 < replies.size(); ++i) {
            if (!replies[i].IsPositive())
                Fail("Сервер не согласился защищать передачу данных", &replies[i]);
        }
        if (!replies[replies.size() - 2].IsPositive())
            Fail("Сервер не перешёл в двоичный режим", &replies[replies.size() - 2]);
        ReadFeatures(replies.back());
        // The login folder, for paths without a leading slash: asked now, while the client is in
        // it, and after the names' encoding is settled.
        std::vector<std::string> settle;
        if (traits_.HasUtf8)
            settle.push_back("OPTS UTF8 ON");  // names travel as UTF-8 either way; the answer does not matter
        // The identity of entries tells a link to a folder (shown as the folder) from the folder.
        const bool askUnique = traits_.HasMlsd && traits_.HasUnique;
        if (askUnique)
            settle.push_back("OPTS MLST type;unique;");
        settle.push_back("PWD");
        // And the first transfer's data port, which a session is opened for.
        settle.push_back(PassiveCommand());
        const std::vector<TFtpReply> settled = Commands(settle);
        if (askUnique)
            traits_.HasUnique = settled[settled.size() - 3].IsPositive();
        home_.clear();
        if (const TFtpReply& pwd = settled[settled.size() - 2]; pwd.Code == 257)
            home_ = QuotedPwdPath(pwd.Lines.front()).value_or("");
        TakePortAheadFrom(settled.back());
        folder_ = home_;
    } catch (...) {
        std::lock_guard lock(socketLock_);
        control_.Close();
        throw;
    }
}

void TFtpSession::Login()
{
    const char* failure = "Не удалось войти на сервер";
    TFtpReply reply = Command("USER " + WideToUtf8(settings_.Username));
    if (reply.Code == 230)
        return;
    if (reply.Code != 331)
        Fail(failure, &reply);
    reply = Command("PASS " + WideToUtf8(settings_.Password));
    if (!reply.IsPositive())
        Fail(failure, &reply);
}

void TFtpSession::SecureControl(const std::string& host)
{
    const TFtpReply reply = Command("AUTH TLS");
    if (reply.Code != 234)
        Fail("Сервер не поддерживает FTP через TLS, а подключение без шифрования для него запрещено", &reply);
    // Whatever came after the answer arrived unprotected: it must not pass for the server's words.
    if (!parser_.Empty())
        Drop("Сервер прислал лишние данные перед установкой защищённого соединения");
    StartControlTls(host);
}

void TFtpSession::StartControlTls(const std::string& host)
{
    tlsHost_ = host;
    try {
        // The judge hears which port the certificate was shown on: trust is kept for host and port.
        TCertificateJudge judge;
        if (events_.OnCertificateProblem) {
            judge = [this](const TCertificateProblem& problem) {
                TCertificateProblem onPort = problem;
                onPort.Port = settings_.Port;
                const bool accepted = events_.OnCertificateProblem(onPort);
                if (accepted)
                    acceptedCertificate_ = problem.Fingerprint;
                return accepted;
            };
        }
        controlFingerprint_ = control_.StartTls(host, settings_.ReadTimeoutMs, judge);
    } catch (const ESocketError& e) {
        Drop(e.what());
    }
}

void TFtpSession::SecureData()
{
    // The data connection must show the control connection's certificate, or one that passes the
    // system's check itself; nobody is asked twice in one session.
    const std::string accepted = controlFingerprint_;
    bool refused = false;
    const TCertificateJudge sameAsControl = [&accepted, &refused](const TCertificateProblem& problem) {
        refused = problem.Fingerprint != accepted;
        return !refused;
    };
    // A server that refuses the transfer on the control connection (a 425) while this handshake
    // waits may never answer it: its refusal ends the wait.
    const auto refusedMeanwhile = [this] {
        char buffer[4096];
        if (const std::optional<std::size_t> received = control_.ReceiveWaiting(buffer, sizeof buffer)) {
            if (*received == 0)
                return true;  // the server closed the control connection
            FeedParser(buffer, *received);
        }
        std::optional<TFtpReply> reply = parser_.Pop();
        if (!reply)
            return false;
        const bool refusal = reply->Code >= 400;
        parser_.PutBack(std::move(*reply));
        return refusal;
    };
    try {
        data_.StartTls(tlsHost_, settings_.ReadTimeoutMs, sameAsControl, &control_, refusedMeanwhile);
    } catch (const ESocketError& e) {
        const std::string text = std::string("Не удалось защитить канал данных: ") + e.what();
        // Our own refusal of a certificate that is not the session's is the reason, whatever the
        // server then says about the transfer it lost; such a session is not used further.
        if (refused)
            Drop(text);
        DataFailed(text);
    }
}

void TFtpSession::ReadFeatures(const TFtpReply& reply)
{
    traits_.HasMlsd = false;
    traits_.HasSize = false;
    traits_.HasMdtm = false;
    traits_.HasUnique = false;
    traits_.HasUtf8 = false;
    traits_.ListedCp1251 = false;
    traits_.ListedUtf8 = false;
    digests_.clear();
    hashAlgorithm_.clear();
    std::vector<TDigestCommand> named;  // the X... commands, which come after HASH
    traits_.SizeUntried = reply.Code != 211;  // FEAT refused: what the server has is found out by trying
    if (reply.Code == 211) {
        for (size_t i = 1; i + 1 < reply.Lines.size(); ++i) {
            const std::string feature = FirstWordUpper(reply.Lines[i]);
            if (feature == "HASH")
                ReadHashFeature(reply.Lines[i]);
            for (const auto& [verb, kind] : kDigestVerbs) {
                if (feature == verb)
                    named.push_back({kind, verb});
            }
            traits_.HasMlsd = traits_.HasMlsd || feature == "MLST";
            traits_.HasSize = traits_.HasSize || feature == "SIZE";
            traits_.HasMdtm = traits_.HasMdtm || feature == "MDTM";
            traits_.HasUtf8 = traits_.HasUtf8 || feature == "UTF8";
            if (feature == "MLST") {
                std::string facts = reply.Lines[i];
                for (char& ch : facts)
                    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                traits_.HasUnique = facts.find("UNIQUE") != std::string::npos;
            }
        }
    }
    std::sort(digests_.begin(), digests_.end(), Stronger);
    std::sort(named.begin(), named.end(), Stronger);
    digests_.insert(digests_.end(), named.begin(), named.end());
}

void TFtpSession::ReadHashFeature(const std::string& line)
{
    // " HASH SHA-1;SHA-256*;MD5": the algorithms it computes, the one marked with "*" chosen now.
    const std::size_t start = line.find_first_not_of(' ');
    const std::size_t list = line.find(' ', start);
    if (list == std::string::npos)
        return;
    std::string names = line.substr(list + 1);
    for (char& ch : names)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    for (std::size_t begin = 0; begin < names.size();) {
        std::size_t end = names.find(';', begin);
        if (end == std::string::npos)
            end = names.size();
        std::string name = names.substr(begin, end - begin);
        while (!name.empty() && name.back() == ' ')
            name.pop_back();
        const bool selected = !name.empty() && name.back() == '*';
        if (selected)
            name.pop_back();
        for (const TDigestKind kind : {TDigestKind::Sha256, TDigestKind::Sha1, TDigestKind::Md5}) {
            if (name == DigestName(kind)) {
                digests_.push_back({kind, "HASH"});
                if (selected)
                    hashAlgorithm_ = name;
            }
        }
        begin = end + 1;
    }
}

void TFtpSession::Disconnect()
{
    if (!Connected())
        return;
    if (!aborted_) {
        try {
            const int timeoutMs = kQuitTimeoutMs < settings_.ReadTimeoutMs ? kQuitTimeoutMs : settings_.ReadTimeoutMs;
            // The goodbye is not waited for: the server closes on QUIT whatever it answers, and
            // what it still owes from before is of no use any more.
            owedAnswers_ = 0;
            portAhead_.reset();  // what a server holds for it ends with the connection
            SendLine("QUIT");
            control_.Finish(timeoutMs);
        } catch (const ERemoteError&) {
            // Going away regardless.
        } catch (const ESocketError&) {
            // Going away regardless.
        }
    }
    std::lock_guard lock(socketLock_);
    data_.Close();
    control_.Close();
}

std::string TFtpSession::FromHome(std::string_view path) const
{
    // Where PWD told nothing, a relative path stays relative: the server takes it from where it is.
    return home_.empty() ? std::string(path) : PathBelow(home_, path);
}

void TFtpSession::ChangeDir(std::string_view path)
{
    Expect("CWD " + PathArgument(path, "Путь"), "Не удалось перейти в каталог " + QuotedName(path));
    folder_ = folder_.empty() && (path.empty() || path.front() != '/') ? std::string() : PathBelow(folder_, path);
}

std::string TFtpSession::DirectoryId(std::string_view path)
{
    RequireConnected();
    if (!traits_.HasMlsd || !traits_.HasUnique)
        return {};
    const TFtpReply reply = Command("MLST " + PathArgument(path, "Путь"));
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

void TFtpSession::ChangeDirUp()
{
    Expect("CDUP", "Не удалось перейти в родительский каталог");
    folder_.clear();  // where ".." leads over links, only the server knows
}

void TFtpSession::MakeDir(std::string_view path)
{
    Expect("MKD " + PathArgument(path, "Путь"), "Не удалось создать папку " + QuotedName(path));
}

void TFtpSession::Delete(std::string_view path)
{
    Expect("DELE " + PathArgument(path, "Путь"), "Не удалось удалить файл " + QuotedName(path));
}
