// FTP's transfers: passive data connections (protected like the control connection over TLS),
// the data port asked ahead, listings and fetching files. Storing files is in FtpUpload.cpp.
#include "remote/ftp/FtpSession.h"
#include "remote/ftp/FtpData.h"

#include "platform/File.h"
#include "platform/Text.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <ostream>

using namespace ftpdata;

namespace {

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
    return traits_.EpsvRefused ? "PASV" : "EPSV";
}

std::uint16_t TFtpSession::PassivePort(const TFtpReply& reply)
{
    portAhead_.reset();  // the server listens on one port at a time
    std::uint16_t port = 0;
    if (!traits_.EpsvRefused) {
        if (reply.Code == 229 && ParseEpsvPort(reply.Lines.front(), port))
            return port;
        if (reply.Code < 500 && reply.Code != 229)
            Fail("Сервер не открыл канал данных", &reply);
        // A server that does not know EPSV (a 5xx answer, or one we cannot read) is asked with
        // PASV for the rest of the session.
        traits_.EpsvRefused = true;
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
    if (!portAhead_ || TClock::now() - portAheadAt_ > kPortAheadLife)
        return std::nullopt;  // one too old is given up with the next command
    return std::exchange(portAhead_, std::nullopt);
}

std::uint16_t TFtpSession::DataPort()
{
    TakeOwedAnswers();  // a port asked with the transfer before, which that transfer did not use
    if (const std::optional<std::uint16_t> port = TakePortAhead())
        return *port;
    return PassivePort(AskWithPassive({}).back());
}

TFtpSession::TAhead TFtpSession::ReceivingAhead() const
{
    if (traits_.PortAheadRefused || aborted_)
        return TAhead::Nothing;
    // Over TLS our side cannot say early that it sends nothing (a half-closed connection takes no
    // handshake), so a server that waits for our end would hold the answer back all the same.
    if (control_.Secure() || traits_.ReadsCommandsAfterTransfer == false)
        return TAhead::AtDataEnd;
    return traits_.ReadsCommandsAfterTransfer ? TAhead::WithCommand : TAhead::Probe;
}

std::string TFtpSession::SentWithCommand(TAhead ahead) const
{
    switch (ahead) {
    case TAhead::WithCommand: return PassiveCommand();
    case TAhead::Probe: return "NOOP";
    case TAhead::Nothing:
    case TAhead::AtDataEnd: break;
    }
    return {};
}

void TFtpSession::TakeOwedAnswers()
{
    for (; owedAnswers_ > 0; --owedAnswers_) {
        TFtpReply reply = ReadFinalReply(DeadlineIn(settings_.ReadTimeoutMs), true);
        if (IsPassiveReply(reply))
            TakePortAheadFrom(reply);
    }
}

void TFtpSession::ConnectData(std::uint16_t port, bool halfClosed)
{
    // The peer is asked once per connection: under Wine every socket call is a round trip to
    // its server, and a series of small files opens many data connections.
    if (!controlPeer_) {
        try {
            controlPeer_ = control_.PeerAddress();
        } catch (const ESocketError& e) {
            Drop(e.what());
        }
    }
    const TNetAddress& peer = *controlPeer_;
    TSocket socket;
    try {
        socket = TSocket::Connect(peer, port, settings_.ConnectTimeoutMs);
    } catch (const ESocketError& e) {
        Fail(std::string("Не удалось открыть канал данных: ") + e.what());
    }
    if (halfClosed)
        socket.ShutdownSend();
    std::lock_guard lock(socketLock_);
    data_ = TTlsSocket(std::move(socket));
}

bool TFtpSession::StartTransfer(std::uint16_t port, const std::vector<std::string>& before, const std::string& command,
                                const std::string& failure, bool& finalReceived, std::vector<TFtpReply>* beforeReplies,
                                TAhead ahead)
{
    // The command goes first and the data connection is opened while it travels: the server
    // waits for the connection once it has the command, never the other way round.
    const std::string behind = SentWithCommand(ahead);
    const TClock::time_point askedAt = TClock::now();
    SendLines(before, behind.empty() ? command : command + "\r\n" + behind);
    if (!behind.empty())
        owedAnswers_ = 1;
    // Half-closed where a cut is seen: a download whose size the server tells. A server that
    // takes the half-close for the end may refuse the transfer, but also send less and say 226
    // (Twisted, when the half-close comes after the command), which no listing would show; so a
    // listing only on a server that has been seen to wait for our end before it answers.
    const bool sizeChecked = traits_.HasSize && command.rfind("RETR ", 0) == 0;
    const bool listing = command.rfind("LIST", 0) == 0 || command.rfind("MLSD", 0) == 0;
    halfClosed_ = ahead == TAhead::WithCommand && !traits_.HalfCloseEndsTransfer
                  && (sizeChecked || (listing && traits_.ListingEndWaitsForUs == true));
    dataArrived_ = false;
    try {
        ConnectData(port, halfClosed_);
    } catch (const ERemoteError& e) {
        DataConnectFailed(e.what(), failure, before.size(), beforeReplies);
    }
    std::vector<TFtpReply> replies = ReadFinalReplies(before.size());
    if (beforeReplies != nullptr)
        *beforeReplies = std::move(replies);
    // Only now: a server begins the data connection's TLS handshake after it has answered.
    TFtpReply reply = ReadReply(DeadlineIn(settings_.ReadTimeoutMs));
    transferAnsweredIn_ = TClock::now() - askedAt;
    if (ahead == TAhead::Probe && reply.Code == 200) {
        // The NOOP answered before the transfer began: this server reads commands at any time.
        traits_.ReadsCommandsAfterTransfer = false;
        owedAnswers_ = 0;
        reply = ReadReply(DeadlineIn(settings_.ReadTimeoutMs));
    }
    if (ahead == TAhead::WithCommand && IsPassiveReply(reply)) {
        // The port answered before the transfer began, against what the NOOP had shown: the
        // transfer's state is unknown, so the connection is given up (the next one finds out anew).
        Drop("Сервер ответил на команду раньше, чем начал передачу данных; соединение закрыто");
    }
    if (!reply.IsPreliminary() && !reply.IsPositive()) {
        CloseData();
        if (halfClosed_ && RefusedForHalfClose(reply))
            return false;
        Fail(failure, &reply);
    }
    finalReceived = reply.IsPositive();  // some servers answer with the final reply at once
    transferFailure_ = failure;
    transferFinal_ = finalReceived;
    if (control_.Secure())
        SecureData();
    return true;
}

bool TFtpSession::RefusedForHalfClose(const TFtpReply& reply)
{
    // A server that takes our half-closed data connection for the transfer's end refuses the
    // transfer as one without a data connection (503, 425), or breaks it off before any data (426).
    // Such a session half-closes no more, and the transfer is done again.
    const bool refused = reply.Code == 503 || reply.Code == 425 || (reply.Code == 426 && !dataArrived_);
    if (!refused)
        return false;
    traits_.HalfCloseEndsTransfer = true;
    halfClosed_ = false;
    return true;
}

void TFtpSession::LearnHowListingsEnd()
{
    // A server that answers on its own does so as its data ends; one that waits for our end does
    // a round trip later (the first answer's time is at least one). Half of it tells them apart.
    if (transferAnsweredIn_ < kListingEndLearnedFrom)
        return;
    const auto wait = std::min<std::chrono::milliseconds>(
        std::chrono::duration_cast<std::chrono::milliseconds>(transferAnsweredIn_ / 2), kListingEndWaitAtMost);
    std::optional<TFtpReply> reply = ReadReplyBy(DeadlineIn(static_cast<int>(wait.count())));
    traits_.ListingEndWaitsForUs = !reply.has_value();
    if (reply)
        parser_.PutBack(std::move(*reply));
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
    } catch (const ERemoteError&) {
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
        } catch (const ERemoteError&) {
            // Nothing more came: the connection's own failure is all there is to tell.
        }
        if (reply && reply->Code >= 400)
            Fail(transferFailure_, &*reply);
    }
    Drop(text);
}

bool TFtpSession::FinishTransfer(bool finalReceived, const std::string& failure, bool sending, TAhead ahead)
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
        return true;  // what went with the command is read before the next command
    if (ahead == TAhead::Probe && owedAnswers_ == 0)
        ahead = TAhead::Nothing;  // the NOOP was answered before the transfer began
    if (ahead == TAhead::Probe) {
        const TFtpReply reply = ProbedTransferEnd();
        if (!reply.IsPositive())
            Fail(failure, &reply);
        return true;
    }
    // The data connection has ended: the next data port is asked now, unless it went with the
    // command, and its answer comes with the transfer's end (a server may wait for the data
    // connection's close to reach it before it ends the transfer).
    const bool atDataEnd = ahead == TAhead::AtDataEnd && !traits_.PortAheadRefused && !aborted_;
    if (atDataEnd)
        WriteLine(PassiveCommand());
    const bool asked = atDataEnd || ahead == TAhead::WithCommand;
    if (ahead == TAhead::WithCommand)
        owedAnswers_ = 0;  // read here
    const std::optional<TFtpReply> reply = TransferEnd(asked);
    if (!reply)
        return false;
    if (!reply->IsPositive()) {
        if (halfClosed_ && !aborted_ && RefusedForHalfClose(*reply))
            return false;
        if ((ahead == TAhead::WithCommand || (atDataEnd && reply->Code == 426)) && !aborted_) {
            // A server may break a transfer off for a command that came during it: the transfer
            // is done again, and nothing is asked ahead any more.
            traits_.PortAheadRefused = true;
            return false;
        }
        Fail(failure, &*reply);
    }
    return true;
}

TFtpReply TFtpSession::ProbedTransferEnd()
{
    const auto deadline = [&] { return DeadlineIn(settings_.ReadTimeoutMs); };
    TFtpReply first = ReadFinalReply(deadline(), false);
    if (first.Code == 200) {
        // The NOOP answered while the transfer ran, and the end after it.
        traits_.ReadsCommandsAfterTransfer = false;
        owedAnswers_ = 0;
        return ReadFinalReply(deadline(), false);
    }
    const bool ended = EndsTransfer(first);
    if (ended) {
        // A session that ends after the transfer's end has ended the transfer all the same; the
        // next operation opens it anew.
        try {
            TFtpReply second = ReadFinalReply(deadline(), true);
            owedAnswers_ = 0;
            // Left until the transfer had ended: such a server is asked for the next port with
            // the command from now on.
            traits_.ReadsCommandsAfterTransfer = second.Code == 200;
            if (second.Code != 200) {
                // A reply nobody asked for came first (a NOOP is never refused outside a
                // transfer): left to be found before the next command, the NOOP's own answer
                // taken from behind it.
                TFtpReply third = ReadFinalReply(deadline(), true);
                if (third.Code != 200)
                    parser_.PutBack(std::move(third));
                parser_.PutBack(std::move(second));
            }
        } catch (const ERemoteError&) {
            if (aborted_)
                throw;
        }
        return first;
    }
    TFtpReply second = ReadFinalReply(deadline(), false);
    owedAnswers_ = 0;
    // The first one refused something: the NOOP during the transfer (the end follows), or the
    // transfer itself (the NOOP's answer follows).
    traits_.ReadsCommandsAfterTransfer = false;
    const bool secondEnded = EndsTransfer(second);
    return secondEnded ? second : first;
}

std::optional<TFtpReply> TFtpSession::TransferEnd(bool askedAhead)
{
    TFtpReply reply = ReadFinalReply(DeadlineIn(settings_.ReadTimeoutMs), false);
    if (!askedAhead)
        return reply;
    // Servers that read commands while a transfer ends answer the port asked ahead before the
    // transfer's end: with the port and the end after it, with the port and no end at all, or with
    // a refusal and the end after it. Either way the server is asked so no more in this session.
    if (IsPassiveReply(reply)) {
        traits_.PortAheadRefused = true;
        TakePortAheadFrom(reply);
        // The transfer is whole only by its own end, awaited a while: one that broke it off, or
        // none, has it done again.
        std::optional<TFtpReply> end;
        const auto deadline = DeadlineIn(std::min(settings_.ReadTimeoutMs, kRefusalWaitMs));
        while ((end = ReadReplyBy(deadline)) && end->IsPreliminary()) {
        }
        if (end && EndsTransfer(*end))
            return end;
        return std::nullopt;
    }
    // The port's answer after the transfer's end (a late or doubled end passed over). A session
    // that ends meanwhile has ended the transfer all the same; the next operation opens it anew.
    std::optional<TFtpReply> read;
    try {
        read = ReadFinalReply(DeadlineIn(settings_.ReadTimeoutMs), reply.IsPositive());
    } catch (const ERemoteError&) {
        if (aborted_)
            throw;
        return reply;
    }
    TFtpReply next = std::move(*read);
    if (reply.IsPositive()) {
        KeepPortAhead(std::move(next));
        return reply;
    }
    if (IsPassiveReply(next)) {
        TakePortAheadFrom(next);  // the transfer failed, and then the port was given
        return reply;
    }
    const bool ended = EndsTransfer(next);
    if (ended || next.Code >= 400) {
        // The port refused while the transfer ran, and the transfer's end after it; or both
        // refused, in whichever order: then the transfer failed.
        traits_.PortAheadRefused = true;
        return ended ? next : reply;
    }
    KeepPortAhead(std::move(next));
    return reply;
}

void TFtpSession::KeepPortAhead(TFtpReply reply)
{
    if (IsPassiveReply(reply)) {
        TakePortAheadFrom(reply);
        return;
    }
    // Not the answer it should be: a reply nobody asked for came between, or the server refused.
    // Left to be found before the next command, which ends a session out of step.
    parser_.PutBack(std::move(reply));
}

void TFtpSession::TakePortAheadFrom(const TFtpReply& reply)
{
    try {
        const std::uint16_t port = PassivePort(reply);
        portAhead_ = port;
        portAheadAt_ = TClock::now();
    } catch (const ERemoteError&) {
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
        dataArrived_ = dataArrived_ || received > 0;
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
                        (settings_.NameEncoding == TNameEncoding::Auto && !traits_.HasUtf8 && traits_.ListedCp1251 && !traits_.ListedUtf8);
    if (!cp1251)
        return WideToUtf8(name);
    if (auto encoded = WideToCp1251(name))
        return std::move(*encoded);
    throw ERemoteError("Имя " + QuotedName(WideToUtf8(name)) +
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

TRemoteListing TFtpSession::List(std::size_t maxEntries)
{
    RequireConnected();
    return ListWith(DataPort(), {}, traits_.HasMlsd ? "MLSD" : "LIST", maxEntries);
}

TRemoteListing TFtpSession::ListAt(std::string_view path, std::size_t maxEntries)
{
    RequireConnected();
    const std::string absolute = FromHome(path);
    if (traits_.HasMlsd)
        return ListWith(DataPort(), {}, "MLSD " + PathArgument(absolute, "Путь"), maxEntries);
    // "LIST path" is not safe: servers take its words for options of ls and its brackets and
    // stars for patterns. The folder is entered with the data port asked, or with the LIST where
    // the port is known: a listing that follows a refused CWD is not of the folder, and is dropped.
    const std::string enter = "CWD " + PathArgument(absolute, "Путь");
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

TRemoteListing TFtpSession::ListWith(std::uint16_t port, const std::vector<std::string>& before, const std::string& command,
                                  std::size_t maxEntries, const std::function<void(const TFtpReply&)>& judgeBefore)
{
    const std::string failure = "Не удалось получить список файлов";
    bool finalReceived = false;
    std::vector<TFtpReply> beforeReplies;
    const TAhead ahead = ReceivingAhead();
    bool started = false;
    try {
        started = StartTransfer(port, before, command, failure, finalReceived, &beforeReplies, ahead);
    } catch (const ERemoteError&) {
        if (!beforeReplies.empty())
            judgeBefore(beforeReplies.front());  // its failure is the reason
        throw;
    }
    if (!started) {
        if (!beforeReplies.empty())
            judgeBefore(beforeReplies.front());
        return ListWith(DataPort(), before, command, maxEntries, judgeBefore);
    }
    std::string data;
    ReceiveData([&](const char* bytes, std::size_t length) { data.append(bytes, length); },
                kMaxListingBytes, nullptr);
    if (ahead == TAhead::WithCommand && !finalReceived && !traits_.ListingEndWaitsForUs && !aborted_)
        LearnHowListingsEnd();
    // Whole only by the transfer's own end: one answered after the port asked ahead, or not at
    // all, or broken off for the port that went with the command, has the listing made again.
    const bool whole = FinishTransfer(finalReceived, failure, false, ahead);
    if (!beforeReplies.empty())
        judgeBefore(beforeReplies.front());
    if (!whole)
        return ListWith(DataPort(), before, command, maxEntries, judgeBefore);
    TParsedListing parsed = ParseListing(data, traits_.HasMlsd, maxEntries);
    std::string().swap(data);
    if (parsed.Lines > 0 && parsed.ReadableLines == 0)
        throw ERemoteError(failure + ": сервер прислал его в неизвестном формате");
    for (auto& item : parsed.Items) {
        item.FileName = DecodeName(item.RawName);
        const bool utf8 = IsUtf8(item.RawName);
        traits_.ListedCp1251 = traits_.ListedCp1251 || !utf8;
        const bool ascii = std::all_of(item.RawName.begin(), item.RawName.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        traits_.ListedUtf8 = traits_.ListedUtf8 || (utf8 && !ascii);
    }
    return std::move(parsed.Items);
}

std::string TFtpSession::ModifiedIn(const TFtpReply& reply)
{
    if (reply.Code != 213 || reply.Lines.front().size() <= 4)
        return {};
    return reply.Lines.front().substr(4);
}

std::int64_t TFtpSession::Get(std::string_view remoteName, std::ostream& destination, std::int64_t from,
                              TRemoteVersion& version)
{
    RequireConnected();
    const std::string name = PathArgument(remoteName, "Имя файла");
    const std::string failure = "Не удалось получить файл " + QuotedName(remoteName);
    // The file's size and time go out with the data port or the RETR: what a whole file has, and
    // whether a try that goes on is still at the same file.
    std::vector<std::string> ask;
    if (traits_.HasSize)
        ask.push_back("SIZE " + name);
    if (traits_.HasMdtm)
        ask.push_back("MDTM " + name);
    const TRemoteVersion before = version;
    const auto see = [&](const std::vector<TFtpReply>& replies) {
        version = TRemoteVersion();
        std::size_t next = 0;
        if (traits_.HasSize)
            version.Size = SizeIn(replies.at(next++)).value_or(-1);
        if (traits_.HasMdtm)
            version.Modified = ModifiedIn(replies.at(next++));
    };
    bool finalReceived = false;
    std::int64_t start = 0;
    const TAhead ahead = ReceivingAhead();
    if (const std::optional<std::uint16_t> port = from == 0 ? TakePortAhead() : std::nullopt) {
        // The data port is known: the size goes out with the RETR, and is known before the data is read.
        std::vector<TFtpReply> sized;
        const bool started = StartTransfer(*port, ask, "RETR " + name, failure, finalReceived, &sized, ahead);
        see(sized);
        if (!started)
            return Get(remoteName, destination, 0, version);
    } else {
        // The size and the data port in one write, the transfer's command in the next.
        const std::vector<TFtpReply> asked = AskWithPassive(ask);
        see(asked);
        const std::uint16_t passive = PassivePort(asked.back());
        // Where the file is surely the one the try before saw and the server goes on from a byte
        // (REST), only the rest comes; else the whole file.
        std::vector<std::string> restart;
        if (from > 0 && version.SameAs(before) && (version.Size < 0 || from <= version.Size))
            restart.push_back("REST " + std::to_string(from));
        std::vector<TFtpReply> restarted;
        const bool started = StartTransfer(passive, restart, "RETR " + name, failure, finalReceived, &restarted, ahead);
        if (!started) {
            TRemoteVersion same = before;
            return Get(remoteName, destination, from, same);
        }
        start = !restarted.empty() && restarted.front().Code == 350 ? from : 0;
    }
    const std::optional<std::int64_t> told = version.Size >= 0 ? std::optional<std::int64_t>(version.Size) : std::nullopt;
    if (start != from && !destination.seekp(0))
        Drop(failure + ": не удалось записать полученные данные в локальный файл");
    std::int64_t received = 0;
    bool whole = true;
    Transfer(events_, TWorkMode::Read, told.value_or(0), [&] {
        const auto write = [&](const char* bytes, std::size_t length) {
            destination.write(bytes, static_cast<std::streamsize>(length));
            if (!destination)
                Drop("Не удалось записать полученные данные в локальный файл");
        };
        const auto progress = [&](std::int64_t done) {
            if (events_.OnWork)
                events_.OnWork(TWorkMode::Read, start + done);
        };
        received = ReceiveData(write, SIZE_MAX, progress);
        // Whole only by the transfer's own end: one answered after the port asked ahead, or not
        // at all, or broken off for the port that went with the command, has the file fetched again.
        whole = FinishTransfer(finalReceived, failure, false, ahead);
        // The size the server told before is what a whole file has. One that came short the new
        // way is fetched again the old way, and nothing goes with a command any more.
        if (whole && told && start + received != *told) {
            if (halfClosed_ && !aborted_) {
                traits_.HalfCloseEndsTransfer = true;  // cut where our side said it sends nothing
                whole = false;
                return;
            }
            if (ahead == TAhead::WithCommand && !aborted_) {
                traits_.PortAheadRefused = true;
                whole = false;
                return;
            }
            throw ERemoteError(failure + ": получено " + std::to_string(start + received) + " байт из " + std::to_string(*told));
        }
    });
    if (!whole) {
        // Fetched again from where this try began, the server asked nothing ahead any more.
        if (!destination.seekp(start))
            Drop(failure + ": не удалось записать полученные данные в локальный файл");
        TRemoteVersion same = version;
        return Get(remoteName, destination, start, same);
    }
    return start + received;
}
