// FTP's transfers: passive data connections (protected like the control connection over TLS),
// listings, storing and fetching files, with the least rate that every transfer must keep.
#include "remote/FtpSession.h"

#include "platform/File.h"
#include "platform/Text.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <ostream>

namespace {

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

// A transfer must move at least kMinBytesPerTimeout bytes in every span of the read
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
            if (moved_ < kMinBytesPerTimeout)
                return std::nullopt;
            moved_ = 0;
            end_ = now + span_;
        }
        return TFtpSession::MillisecondsLeft(end_);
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

TStoredCheck CheckBy(TDigestKind kind)
{
    switch (kind) {
    case TDigestKind::Crc32: return TStoredCheck::Crc32;
    case TDigestKind::Md5: return TStoredCheck::Md5;
    case TDigestKind::Sha1: return TStoredCheck::Sha1;
    case TDigestKind::Sha256: return TStoredCheck::Sha256;
    }
    return TStoredCheck::None;
}

// "229 Entering Extended Passive Mode (|||6446|)": the port between the last two of four equal
// delimiters (RFC 2428); the address is the control connection's peer.
bool ParseEpsvPort(const std::string& line, std::uint16_t& port)
{
    const std::size_t open = line.find('(');
    if (open == std::string::npos || open + 5 > line.size())
        return false;
    const char delimiter = line[open + 1];
    if (delimiter < 33 || delimiter > 126 || line[open + 2] != delimiter || line[open + 3] != delimiter)
        return false;
    std::size_t pos = open + 4;
    unsigned value = 0;
    for (; pos < line.size() && IsDigit(line[pos]) && value <= 65535; ++pos)
        value = value * 10 + static_cast<unsigned>(line[pos] - '0');
    if (pos == open + 4 || pos >= line.size() || line[pos] != delimiter || value == 0 || value > 65535)
        return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

} // namespace


std::string TFtpSession::PassiveCommand() const
{
    // EPSV first: the only form IPv6 has, and it names no address.
    return epsvRefused_ ? "PASV" : "EPSV";
}

std::uint16_t TFtpSession::PassivePort(const TFtpReply& reply)
{
    portAhead_.reset();  // the server listens on one port at a time
    std::uint16_t port = 0;
    if (!epsvRefused_) {
        if (reply.Code == 229 && ParseEpsvPort(reply.Lines.front(), port))
            return port;
        if (reply.Code < 500 && reply.Code != 229)
            Fail("Сервер не открыл канал данных", &reply);
        // A server that does not know EPSV (a 5xx answer, or one we cannot read) is asked with
        // PASV for the rest of the session.
        epsvRefused_ = true;
        return PassivePort(Command("PASV"));
    }
    if (reply.Code != 227)
        Fail("Сервер не открыл канал данных", &reply);
    if (!ParsePasvPort(reply.Lines.front(), port))
        Fail("Сервер прислал неверный ответ на PASV", &reply);
    return port;
}

std::optional<std::uint16_t> TFtpSession::TakePortAhead()
{
    const std::optional<std::uint16_t> port = std::exchange(portAhead_, std::nullopt);
    if (!port || TClock::now() - portAheadAt_ > kPortAheadLife)
        return std::nullopt;
    return port;
}

std::uint16_t TFtpSession::DataPort()
{
    if (const std::optional<std::uint16_t> port = TakePortAhead())
        return *port;
    return PassivePort(AskWithPassive({}).back());
}

void TFtpSession::ConnectData(std::uint16_t port)
{
    TNetAddress peer;
    try {
        peer = control_.PeerAddress();
    } catch (const ESocketError& e) {
        Drop(e.what());
    }
    TSocket socket;
    try {
        socket = TSocket::Connect(peer, port, settings_.ConnectTimeoutMs);
    } catch (const ESocketError& e) {
        Fail(std::string("Не удалось открыть канал данных: ") + e.what());
    }
    std::lock_guard lock(socketLock_);
    data_ = TTlsSocket(std::move(socket));
}

void TFtpSession::StartTransfer(std::uint16_t port, const std::vector<std::string>& before, const std::string& command,
                                const std::string& failure, bool& finalReceived, std::vector<TFtpReply>* beforeReplies)
{
    // The command goes first and the data connection is opened while it travels: the server
    // waits for the connection once it has the command, never the other way round.
    SendLines(before, command);
    try {
        ConnectData(port);
    } catch (const EFtpError& e) {
        DataConnectFailed(e.what(), failure, before.size(), beforeReplies);
    }
    std::vector<TFtpReply> replies = ReadFinalReplies(before.size());
    if (beforeReplies != nullptr)
        *beforeReplies = std::move(replies);
    // Only now: a server begins the data connection's TLS handshake after it has answered.
    const TFtpReply reply = ReadReply(DeadlineIn(settings_.ReadTimeoutMs));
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

void TFtpSession::DataConnectFailed(const std::string& text, const std::string& failure, std::size_t before,
                                    std::vector<TFtpReply>* beforeReplies)
{
    // A server that refused the command may have closed its port at once: its refusal is the
    // reason, and the session goes on. One that waits for the connection says what it likes
    // whenever it likes: that session is closed.
    std::optional<TFtpReply> refusal;
    try {
        std::vector<TFtpReply> replies;
        while (replies.size() <= before)
            replies.push_back(ReadFinalReply(DeadlineIn(std::min(settings_.ReadTimeoutMs, kRefusalWaitMs)), true));
        if (replies.back().Code >= 400)
            refusal = std::move(replies.back());
        replies.pop_back();
        if (beforeReplies != nullptr)
            *beforeReplies = std::move(replies);
    } catch (const EFtpError&) {
        // nothing more came in time
    }
    if (refusal)
        Fail(failure, &*refusal);
    Drop(text);
}

std::vector<TFtpReply> TFtpSession::AskWithPassive(const std::vector<std::string>& ask)
{
    SendLines(ask, PassiveCommand());
    return ReadFinalReplies(ask.size() + 1);
}

void TFtpSession::DataFailed(const std::string& text)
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
            reply = ReadReply(DeadlineIn(std::min(settings_.ReadTimeoutMs, kRefusalWaitMs)));
        } catch (const EFtpError&) {
            // Nothing more came: the connection's own failure is all there is to tell.
        }
        if (reply && reply->Code >= 400)
            Fail(transferFailure_, &*reply);
    }
    Drop(text);
}

bool TFtpSession::FinishTransfer(bool finalReceived, const std::string& failure, bool sending, bool askAhead)
{
    // An upload's end must reach the server as TLS's close_notify, or it counts as broken off.
    try {
        data_.Finish(settings_.ReadTimeoutMs);
    } catch (const ESocketError& e) {
        if (sending)
            DataFailed(e.what());
    }
    CloseData();
    if (finalReceived)
        return true;
    // The data connection has ended: the next data port is asked now, and its answer comes with
    // the transfer's end (a server may wait for the data connection's close to reach it before it
    // ends the transfer).
    askAhead = askAhead && !portAheadRefused_ && !aborted_;
    if (askAhead)
        WriteLine(PassiveCommand());
    const std::optional<TFtpReply> reply = TransferEnd(askAhead);
    if (!reply)
        return false;
    if (!reply->IsPositive())
        Fail(failure, &*reply);
    return true;
}

namespace {

bool IsPassiveReply(const TFtpReply& reply) { return reply.Code == 227 || reply.Code == 229; }

} // namespace

std::optional<TFtpReply> TFtpSession::TransferEnd(bool askedAhead)
{
    TFtpReply reply = ReadFinalReply(DeadlineIn(settings_.ReadTimeoutMs), false);
    if (!askedAhead)
        return reply;
    // Servers that read commands while a transfer ends answer the port asked ahead before the
    // transfer's end: with the port and no end at all (the transfer cut short), or with a refusal
    // and the end after it. Either way the server is asked so no more in this session.
    if (IsPassiveReply(reply)) {
        portAheadRefused_ = true;
        TakePortAheadFrom(reply);
        return std::nullopt;
    }
    // The port's answer after the transfer's end (a late or doubled end passed over). A session
    // that ends meanwhile has ended the transfer all the same; the next operation opens it anew.
    std::optional<TFtpReply> read;
    try {
        read = ReadFinalReply(DeadlineIn(settings_.ReadTimeoutMs), reply.IsPositive());
    } catch (const EFtpError&) {
        if (aborted_)
            throw;
        return reply;
    }
    TFtpReply next = std::move(*read);
    if (reply.IsPositive()) {
        if (IsPassiveReply(next))
            TakePortAheadFrom(next);
        else
            parser_.PutBack(std::move(next));
        return reply;
    }
    if (IsPassiveReply(next)) {
        TakePortAheadFrom(next);  // the transfer failed, and then the port was given
        return reply;
    }
    const bool ended = next.Code == 225 || next.Code == 226 || next.Code == 250;
    if (ended || next.Code >= 400) {
        // The port refused while the transfer ran, and the transfer's end after it; or both
        // refused, in whichever order: then the transfer failed.
        portAheadRefused_ = true;
        return ended ? next : reply;
    }
    parser_.PutBack(std::move(next));
    return reply;
}

void TFtpSession::TakePortAheadFrom(const TFtpReply& reply)
{
    try {
        const std::uint16_t port = PassivePort(reply);
        portAhead_ = port;
        portAheadAt_ = TClock::now();
    } catch (const EFtpError&) {
        RequireConnected();  // a port that cannot be had now is asked again when it is needed
    }
}

std::int64_t TFtpSession::ReceiveData(const std::function<void(const char*, std::size_t)>& sink,
                                     std::size_t limit, const std::function<void(std::int64_t)>& progress)
{
    TTransferBuffer buffer(control_.Secure() ? kTlsTransferBuffer : kTransferBuffer);
    std::size_t filled = 0;
    std::int64_t done = 0;
    TProgressSpan span(settings_.ReadTimeoutMs);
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

std::wstring TFtpSession::DecodeName(std::string_view raw) const
{
    switch (settings_.NameEncoding) {
    case TNameEncoding::Utf8: return Utf8ToWideLenient(raw);
    case TNameEncoding::Windows1251: return Cp1251ToWide(raw);
    case TNameEncoding::Auto: break;
    }
    // Each name by itself: a name that is not UTF-8 is in the server's Cyrillic code page, as older
    // Windows servers and many Russian hosts keep names, even where the server announces UTF-8
    // (pure-ftpd does whatever its files hold).
    return IsUtf8(raw) ? Utf8ToWideLenient(raw) : Cp1251ToWide(raw);
}

std::string TFtpSession::EncodeName(const std::wstring& name) const
{
    // Found out: UTF-8 where the server announces it or lists UTF-8 names, else the code page that
    // its own names were seen in.
    const bool cp1251 = settings_.NameEncoding == TNameEncoding::Windows1251 ||
                        (settings_.NameEncoding == TNameEncoding::Auto && !hasUtf8_ && listedCp1251_ && !listedUtf8_);
    if (!cp1251)
        return WideToUtf8(name);
    if (auto encoded = WideToCp1251(name))
        return std::move(*encoded);
    throw EFtpError("Имя " + QuotedName(WideToUtf8(name)) +
                    " нельзя записать в кодировке сервера (Windows-1251): в ней нет некоторых его букв");
}

std::optional<std::int64_t> TFtpSession::SizeIn(const TFtpReply& reply)
{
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

TFtpListing TFtpSession::List(std::size_t maxEntries)
{
    RequireConnected();
    return ListWith(DataPort(), {}, hasMlsd_ ? "MLSD" : "LIST", maxEntries);
}

TFtpListing TFtpSession::ListAt(std::string_view path, std::size_t maxEntries)
{
    RequireConnected();
    const std::string absolute = FromHome(path);
    if (hasMlsd_)
        return ListWith(DataPort(), {}, "MLSD " + FtpArgument(absolute, "Путь"), maxEntries);
    // "LIST path" is not safe: servers take its words for options of ls and its brackets and
    // stars for patterns. The folder is entered with the data port asked, or with the LIST where
    // the port is known: a listing that follows a refused CWD is not of the folder, and is dropped.
    const std::string enter = "CWD " + FtpArgument(absolute, "Путь");
    const auto entered = [&](const TFtpReply& reply) {
        if (!reply.IsPositive())
            Fail("Не удалось перейти в каталог " + QuotedName(absolute), &reply);
        folder_ = folder_.empty() && (absolute.empty() || absolute.front() != '/') ? std::string() : PathBelow(folder_, absolute);
    };
    if (const std::optional<std::uint16_t> port = TakePortAhead())
        return ListWith(*port, {enter}, "LIST", maxEntries, entered);
    const std::vector<TFtpReply> replies = AskWithPassive({enter});
    entered(replies.front());
    return ListWith(PassivePort(replies.back()), {}, "LIST", maxEntries);
}

TFtpListing TFtpSession::ListWith(std::uint16_t port, const std::vector<std::string>& before, const std::string& command,
                                  std::size_t maxEntries, const std::function<void(const TFtpReply&)>& judgeBefore)
{
    const std::string failure = "Не удалось получить список файлов";
    bool finalReceived = false;
    std::vector<TFtpReply> beforeReplies;
    try {
        StartTransfer(port, before, command, failure, finalReceived, &beforeReplies);
    } catch (const EFtpError&) {
        if (!beforeReplies.empty())
            judgeBefore(beforeReplies.front());  // its failure is the reason
        throw;
    }
    std::string data;
    ReceiveData([&](const char* bytes, std::size_t length) { data.append(bytes, length); },
                kMaxListingBytes, nullptr);
    FinishTransfer(finalReceived, failure, false, true);  // what came is whole, however it ended
    if (!beforeReplies.empty())
        judgeBefore(beforeReplies.front());
    TParsedListing parsed = ParseListing(data, hasMlsd_, maxEntries);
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
    return std::move(parsed.Items);
}

// A file of an upload on its way.
struct TFtpSession::TSentFile {
    std::wstring Path;  // the local file
    std::string Name;   // its name on the server
    std::string Sent;   // where it goes first: a temporary name beside Name, or Name itself
    std::string Failure;
    std::unique_ptr<TReadOnlyFile> File;
    std::int64_t Size = 0;
    // Computed as the file goes where the server can tell its own digest: no second read.
    std::unique_ptr<TDigest> Digest;
    std::string DigestVerb;  // the command that asks the server for it
};

TFtpSession::TSentFile TFtpSession::Prepare(const std::wstring& localPath)
{
    TSentFile file;
    file.Path = localPath;
    const std::wstring fileName = ExtractFileName(localPath);
    file.Name = FtpArgument(EncodeName(fileName), "Имя файла");
    file.Failure = "Не удалось сохранить файл " + QuotedName(WideToUtf8(fileName)) + " на сервере";
    file.File = OpenLocal(localPath, file.Size, events_.TakeOpenedFile);
    // Stored beside the published file and renamed over it once whole and checked: the site never
    // serves a half-sent file, and a failed upload leaves the old one as it was.
    file.Sent = settings_.ReplaceWhole && !renameRefused_ ? TemporaryNameBeside(file.Name, random_) : file.Name;
    if (const std::optional<TDigestKind> kind = ServerDigest()) {
        file.Digest = std::make_unique<TDigest>(*kind);
        file.DigestVerb = digests_.front().Verb;
    }
    return file;
}

std::optional<TDigestKind> TFtpSession::ServerDigest()
{
    while (!digests_.empty()) {
        const TDigestCommand& best = digests_.front();
        const std::string algorithm = DigestName(best.Kind);
        if (best.Verb != "HASH" || hashAlgorithm_ == algorithm)
            return best.Kind;
        // HASH computes one algorithm at a time: the best one is chosen once.
        if (Command("OPTS HASH " + algorithm).Code == 200) {
            hashAlgorithm_ = algorithm;
            return best.Kind;
        }
        digests_.erase(digests_.begin());
    }
    return std::nullopt;
}

std::optional<std::string> TFtpSession::DigestIn(const TFtpReply& reply, TDigestKind kind)
{
    if (!reply.IsPositive())
        return std::nullopt;
    // "213 SHA-256 0-1023 <hex> name" to HASH, "250 <hex>" to the others: the word of the
    // digest's length in hex digits.
    for (const std::string& line : reply.Lines) {
        for (std::size_t start = 4; start < line.size();) {
            std::size_t end = line.find(' ', start);
            if (end == std::string::npos)
                end = line.size();
            std::string word = line.substr(start, end - start);
            const bool hex = word.size() == HexDigits(kind) &&
                             std::all_of(word.begin(), word.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
            if (hex) {
                for (char& c : word)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                return word;
            }
            start = end + 1;
        }
    }
    return std::nullopt;
}

std::string TFtpSession::CheckCommand(TSentFile& file)
{
    if (file.Digest) {
        // The command is still the one the file's digest was computed for, unless the server
        // refused it for a file before this one.
        const TDigestKind kind = file.Digest->Kind();
        const bool current = !digests_.empty() && digests_.front().Verb == file.DigestVerb &&
                             digests_.front().Kind == kind && (file.DigestVerb != "HASH" || hashAlgorithm_ == DigestName(kind));
        if (current)
            return file.DigestVerb + " " + file.Sent;
        file.Digest.reset();
    }
    return hasSize_ ? "SIZE " + file.Sent : std::string();
}

void TFtpSession::Judge(TSentFile& file, const std::optional<TFtpReply>& reply)
{
    const auto mismatch = [&](const std::string& details) {
        throw EFtpError(file.Failure + ": файл на сервере не совпадает с отправленным (" + details + ")");
    };
    TStoredCheck check = TStoredCheck::None;
    std::optional<TFtpReply> sizeReply;
    if (file.Digest && reply) {
        const TDigestKind kind = file.Digest->Kind();
        const std::string sent = file.Digest->HexDigest();
        if (const std::optional<std::string> told = DigestIn(*reply, kind)) {
            if (*told != sent)
                mismatch(std::string(DigestName(kind)) + " на сервере " + *told + ", отправлено " + sent);
            check = CheckBy(kind);
        } else {
            // Refused (a file too large for it, a command turned off): the size tells what it can,
            // and this command is asked no more.
            RequireConnected();
            if (!digests_.empty() && digests_.front().Verb == file.DigestVerb)
                digests_.erase(digests_.begin());
            if (hasSize_)
                sizeReply = Command("SIZE " + file.Sent);
        }
    } else {
        sizeReply = reply;
    }
    if (sizeReply) {
        if (const std::optional<std::int64_t> told = SizeIn(*sizeReply)) {
            if (*told != file.Size)
                mismatch("на сервере " + std::to_string(*told) + " байт, отправлено " + std::to_string(file.Size));
            check = TStoredCheck::Size;
        }
    }
    if (events_.OnChecked)
        events_.OnChecked(check);
}

void TFtpSession::CheckAlone(TSentFile& file)
{
    const std::string command = CheckCommand(file);
    Judge(file, command.empty() ? std::nullopt : std::optional<TFtpReply>(Command(command)));
}

std::vector<std::string> TFtpSession::RenameCommands(const TSentFile& file) const
{
    if (file.Sent == file.Name || renameRefused_)
        return {};
    return {"RNFR " + file.Sent, "RNTO " + file.Name};
}

void TFtpSession::PutInPlace(TSentFile& file, std::vector<TFtpReply> renamed,
                             const std::function<void(const std::wstring&)>& stored)
{
    if (file.Sent != file.Name) {
        const auto done = [&] { return renamed.size() == 2 && renamed[0].Code == 350 && renamed[1].IsPositive(); };
        try {
            if (!renameRefused_) {
                if (renamed.empty())
                    renamed = Commands(RenameCommands(file));
                if (!done() && renamed[0].Code == 350) {
                    // Some servers (IIS among them) rename over no existing file: the old one goes
                    // first. Between the two the file is missing for a moment, never cut.
                    Command("DELE " + file.Name);
                    renamed = Commands(RenameCommands(file));
                }
            }
        } catch (const EFtpError& error) {
            RemoveQuietly(file.Sent);
            throw EFtpFileError(error, file.Path);
        }
        if (!done()) {
            RemoveQuietly(file.Sent);
            if (!Connected())
                throw EFtpFileError(EFtpConnectionClosed(file.Failure + ": сервер закрыл соединение"), file.Path);
            // The server renames nothing (no permission): stored directly under the name, as
            // without the setting, from now on in this session.
            if (!std::exchange(renameRefused_, true) && events_.OnNotice)
                events_.OnNotice(kRenamesRefused);
            try {
                file.File = OpenLocal(file.Path, file.Size, nullptr);
                file.Sent = file.Name;
                if (file.Digest)
                    file.Digest = std::make_unique<TDigest>(file.Digest->Kind());
                std::vector<TFtpReply> none;
                Store(file, PassivePort(AskWithPassive({}).back()), {}, none);
                CheckAlone(file);
            } catch (const EFtpError& error) {
                throw EFtpFileError(error, file.Path);
            }
        }
    }
    stored(file.Path);
}

void TFtpSession::RemoveQuietly(const std::string& name)
{
    try {
        if (Connected() && !aborted_) {
            Command("DELE " + name);
            return;
        }
    } catch (const EFtpError&) {
        // the connection went: what is left is a temporary name, never the published file
    }
    // Removed by the next session of the client that can.
    if (!folder_.empty())
        leftBehind_.push_back(PathBelow(folder_, name));
}

bool TFtpSession::AsksPortAhead(const TSentFile& file) const
{
    // Only before a rename: a server that takes the question during the transfer may cut the
    // file short, and a file under a temporary name is checked before anybody sees it.
    return file.Sent != file.Name && !portAheadRefused_ && !aborted_;
}

void TFtpSession::Store(TSentFile& file, std::uint16_t port, const std::vector<std::string>& before,
                        std::vector<TFtpReply>& beforeReplies)
{
    if (control_.Secure() || file.Size > static_cast<std::int64_t>(kSentAhead)) {
        StoreStreamed(file, port, before, beforeReplies);
        return;
    }
    if (StoreSmall(file, port, before, beforeReplies))
        return;
    // The server answered the port asked ahead before the transfer's end: what it stored is
    // unknown. Sent again, the way every server takes.
    file.File = OpenLocal(file.Path, file.Size, nullptr);
    if (file.Digest)
        file.Digest = std::make_unique<TDigest>(file.Digest->Kind());
    std::vector<TFtpReply> none;
    Store(file, DataPort(), {}, none);
}

bool TFtpSession::StoreSmall(TSentFile& file, std::uint16_t port, const std::vector<std::string>& before,
                             std::vector<TFtpReply>& beforeReplies)
{
    // A small file goes out with its command, not a round trip later: the server finds it waiting
    // on the data connection. Read whole first, so that a file that cannot be read fails before
    // anything is sent.
    std::string data;
    TTransferBuffer buffer(kSentAhead);
    try {
        while (const std::size_t length = file.File->Read(buffer.data(), buffer.size()))
            data.append(buffer.data(), length);
    } catch (const EFileError& e) {
        throw EFtpError(e.what());
    }
    if (file.Digest)
        file.Digest->Update(data.data(), data.size());
    SendLines(before, "STOR " + file.Sent);
    try {
        ConnectData(port);
    } catch (const EFtpError& e) {
        DataConnectFailed(e.what(), file.Failure, before.size(), &beforeReplies);
    }
    std::optional<std::string> sendFailure;
    try {
        data_.SendAll(data.data(), data.size(), settings_.ReadTimeoutMs);
    } catch (const ESocketError& e) {
        sendFailure = e.what();  // the server's reply tells why
    }
    CloseData();
    const bool askAhead = AsksPortAhead(file) && !sendFailure;
    if (askAhead)
        WriteLine(PassiveCommand());
    beforeReplies = ReadFinalReplies(before.size());
    bool whole = true;
    Transfer(events_, TFtpWorkMode::Write, file.Size, [&] {
        std::optional<TFtpReply> reply = ReadReply(DeadlineIn(settings_.ReadTimeoutMs));
        transferFailure_ = file.Failure;
        transferFinal_ = !reply->IsPreliminary();
        if (reply->IsPreliminary()) {
            if (sendFailure)
                DataFailed(*sendFailure);
            reply = TransferEnd(askAhead);
            if (!reply) {
                whole = false;
                return;
            }
        } else if (askAhead) {
            // Refused or done at once: the port's answer follows.
            if (TFtpReply next = ReadFinalReply(DeadlineIn(settings_.ReadTimeoutMs), true); IsPassiveReply(next))
                TakePortAheadFrom(next);
            else
                parser_.PutBack(std::move(next));
        }
        if (!reply->IsPositive())
            Fail(file.Failure, &*reply);
        if (sendFailure)
            DataFailed(*sendFailure);  // done at once, yet the data did not go: the session is dropped
        if (events_.OnWork)
            events_.OnWork(TFtpWorkMode::Write, static_cast<std::int64_t>(data.size()));
    });
    return whole;
}

void TFtpSession::StoreStreamed(TSentFile& file, std::uint16_t port, const std::vector<std::string>& before,
                                std::vector<TFtpReply>& beforeReplies)
{
    bool finalReceived = false;
    StartTransfer(port, before, "STOR " + file.Sent, file.Failure, finalReceived, &beforeReplies);
    TReadOnlyFile* const local = file.File.get();
    TDigest* const digest = file.Digest.get();
    const std::int64_t size = file.Size;
    Transfer(events_, TFtpWorkMode::Write, size, [&] {
        // A file smaller than the usual buffer gets room for itself alone.
        const std::size_t most = control_.Secure() ? kTlsTransferBuffer : kTransferBuffer;
        TTransferBuffer buffer(size > 0 && static_cast<std::uint64_t>(size) < most ? static_cast<std::size_t>(size) : most);
        std::int64_t done = 0;
        TProgressSpan span(settings_.ReadTimeoutMs);
        for (;;) {
            std::size_t length = 0;
            try {
                length = local->Read(buffer.data(), buffer.size());
            } catch (const EFileError& e) {
                Drop(e.what());  // closing the data channel now would store a cut-off file
            }
            if (length == 0)
                break;
            if (digest != nullptr)
                digest->Update(buffer.data(), length);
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
            if (events_.OnWork)
                events_.OnWork(TFtpWorkMode::Write, done);
        }
        // A large file is not asked ahead for: a server that took the question during the
        // transfer would have it sent again, and one round trip is nothing beside it.
        FinishTransfer(finalReceived, file.Failure, true, false);
    });
}

void TFtpSession::Put(const std::wstring& localPath)
{
    PutSeries(localPath, [] { return std::optional<std::wstring>(); }, [](const std::wstring&) {});
}

// The commands for files stored before the next one: the rename of the one checked, the check of
// the one stored last. What was sent tells how to read the replies.
struct TFtpSession::TSettling {
    std::vector<std::string> Lines;
    std::size_t Renames = 0;
    bool Check = false;
};

void TFtpSession::PutSeries(const std::wstring& first, const std::function<std::optional<std::wstring>()>& next,
                            const std::function<void(const std::wstring&)>& stored)
{
    RequireConnected();
    // A file goes out with the rename of the file two before it and the check of the one before
    // it, and the data port of the next file is asked as soon as its data is out: where the
    // server allows, each file costs one write and one round trip. The server never hears a
    // command while a transfer runs that could change the transfer.
    std::optional<TSentFile> checked;    // checked, its rename still to be sent
    std::optional<TSentFile> unchecked;  // stored, its check still to be sent
    const auto abandon = [&](std::optional<TSentFile>& file) {
        if (file && file->Sent != file->Name)
            RemoveQuietly(file->Sent);
        file.reset();
    };
    const auto settling = [&] {
        TSettling commands;
        if (checked)
            commands.Lines = RenameCommands(*checked);
        commands.Renames = commands.Lines.size();
        if (unchecked) {
            if (std::string check = CheckCommand(*unchecked); !check.empty()) {
                commands.Lines.push_back(std::move(check));
                commands.Check = true;
            }
        }
        return commands;
    };
    // What the replies to those commands say: the checked file put in place, the one stored last
    // judged. The first failure is its file's.
    const auto settle = [&](const TSettling& commands, const std::vector<TFtpReply>& replies) {
        if (checked) {
            TSentFile file = std::move(*checked);
            checked.reset();
            PutInPlace(file, {replies.begin(), replies.begin() + static_cast<std::ptrdiff_t>(commands.Renames)}, stored);
        }
        if (unchecked) {
            try {
                Judge(*unchecked, commands.Check ? std::optional<TFtpReply>(replies[commands.Renames]) : std::nullopt);
            } catch (const EFtpError& error) {
                const std::wstring path = unchecked->Path;
                abandon(unchecked);
                throw EFtpFileError(error, path);
            }
            checked = std::move(unchecked);
            unchecked.reset();
        }
    };
    const auto finish = [&] {
        while (checked || unchecked) {
            const TSettling commands = settling();
            settle(commands, commands.Lines.empty() ? std::vector<TFtpReply>() : Commands(commands.Lines));
        }
    };
    std::optional<TSentFile> file;
    try {
        for (std::optional<std::wstring> path = first; path; path = next()) {
            try {
                file = Prepare(*path);
            } catch (const EFtpError& error) {
                finish();
                throw EFtpFileError(error, *path);
            }
            std::optional<std::uint16_t> port = TakePortAhead();
            if (!port) {
                // Asked now, with what the files before need.
                const TSettling commands = settling();
                std::vector<TFtpReply> replies;
                try {
                    replies = AskWithPassive(commands.Lines);
                } catch (const EFtpError& error) {
                    throw EFtpFileError(error, file->Path);
                }
                const TFtpReply passive = std::move(replies.back());
                replies.pop_back();
                settle(commands, replies);
                try {
                    port = PassivePort(passive);
                } catch (const EFtpError& error) {
                    throw EFtpFileError(error, file->Path);
                }
            }
            const TSettling commands = settling();
            std::vector<TFtpReply> replies;
            std::optional<EFtpError> failure;
            try {
                Store(*file, *port, commands.Lines, replies);
            } catch (const EFtpError& error) {
                failure = error;
            }
            if (replies.size() == commands.Lines.size()) {
                settle(commands, replies);
            } else {
                // The connection went before the replies came: those files are tried again.
                abandon(checked);
                abandon(unchecked);
            }
            if (failure)
                throw EFtpFileError(*failure, file->Path);
            unchecked = std::move(file);
            file.reset();
        }
        finish();
    } catch (...) {
        abandon(file);
        abandon(unchecked);
        abandon(checked);
        throw;
    }
}

std::int64_t TFtpSession::Get(std::string_view remoteName, std::ostream& destination, std::int64_t from)
{
    RequireConnected();
    const std::string name = FtpArgument(remoteName, "Имя файла");
    const std::string failure = "Не удалось получить файл " + QuotedName(remoteName);
    std::vector<std::string> ask;
    if (hasSize_)
        ask.push_back("SIZE " + name);
    bool finalReceived = false;
    std::optional<std::int64_t> told;
    std::int64_t start = 0;
    if (const std::optional<std::uint16_t> port = from == 0 ? TakePortAhead() : std::nullopt) {
        // The data port is known: the size goes out with the RETR, and is known before the data is read.
        std::vector<TFtpReply> sized;
        StartTransfer(*port, ask, "RETR " + name, failure, finalReceived, &sized);
        told = hasSize_ ? SizeIn(sized.front()) : std::nullopt;
    } else {
        // The size and the data port in one write, the transfer's command in the next.
        const std::vector<TFtpReply> asked = AskWithPassive(ask);
        told = hasSize_ ? SizeIn(asked.front()) : std::nullopt;
        const std::uint16_t passive = PassivePort(asked.back());
        // Where the server goes on from a byte (REST), only the rest comes; else the whole file.
        std::vector<std::string> before;
        if (from > 0 && (!told || from <= *told))
            before.push_back("REST " + std::to_string(from));
        std::vector<TFtpReply> restarted;
        StartTransfer(passive, before, "RETR " + name, failure, finalReceived, &restarted);
        start = !restarted.empty() && restarted.front().Code == 350 ? from : 0;
    }
    if (start != from && !destination.seekp(0))
        Drop(failure + ": не удалось записать полученные данные в локальный файл");
    std::int64_t received = 0;
    Transfer(events_, TFtpWorkMode::Read, told.value_or(0), [&] {
        const auto write = [&](const char* bytes, std::size_t length) {
            destination.write(bytes, static_cast<std::streamsize>(length));
            if (!destination)
                Drop("Не удалось записать полученные данные в локальный файл");
        };
        const auto progress = [&](std::int64_t done) {
            if (events_.OnWork)
                events_.OnWork(TFtpWorkMode::Read, start + done);
        };
        received = ReceiveData(write, SIZE_MAX, progress);
        FinishTransfer(finalReceived, failure, false, true);  // what came is whole, however it ended
        // The size the server told before is what a whole file has.
        if (told && start + received != *told)
            throw EFtpError(failure + ": получено " + std::to_string(start + received) + " байт из " + std::to_string(*told));
    });
    return start + received;
}
