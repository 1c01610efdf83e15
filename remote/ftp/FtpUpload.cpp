// FTP's uploads: a file stored under a temporary name beside the published one, checked by the
// server's digest or size, then renamed over it; a series sends each file's check and rename with
// the next file's commands.
#include "remote/ftp/FtpSession.h"
#include "remote/ftp/FtpData.h"

#include "platform/File.h"
#include "platform/Text.h"

#include <algorithm>
#include <cctype>
#include <memory>

using namespace ftpdata;

namespace {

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

} // namespace

// A file of an upload on its way.
struct TFtpSession::TSentFile {
    std::wstring Path;  // the local file
    std::string Name;   // its name on the server
    std::string Sent;   // where it goes first: a temporary name beside Name, or Name itself
    std::string Failure;
    std::string ReplaceFailure;  // ... when it cannot take the published file's place
    std::unique_ptr<TReadOnlyFile> File;
    std::int64_t Size = 0;
    // Computed as the file goes where the server can tell its own digest: no second read.
    std::unique_ptr<TDigest> Digest;
    std::string DigestVerb;  // the command that asks the server for it
    TStoredCheck Check = TStoredCheck::None;  // how the server told it had the file whole
    std::string Told;  // the temporary file's path as OnTemporaryFile heard it; empty when none
    bool CheckTold = false;  // OnChecked heard how it was checked
};

TFtpSession::TSentFile TFtpSession::Prepare(const std::wstring& localPath)
{
    TSentFile file;
    file.Path = localPath;
    const std::wstring fileName = ExtractFileName(localPath);
    file.Name = PathArgument(EncodeName(fileName), "Имя файла");
    file.Failure = "Не удалось сохранить файл " + QuotedName(WideToUtf8(fileName)) + " на сервере";
    file.ReplaceFailure = ReplaceFailure(WideToUtf8(fileName));
    file.File = OpenLocal(localPath, file.Size, events_.TakeOpenedFile);
    // Stored beside the published file and renamed over it once whole and checked: the site never
    // serves a half-sent file, and a failed upload leaves the old one as it was.
    file.Sent = settings_.ReplaceWhole && !traits_.RenameRefused ? TemporaryNameBeside(file.Name, random_) : file.Name;
    if (file.Sent != file.Name && !folder_.empty() && events_.OnTemporaryFile) {
        file.Told = PathBelow(folder_, file.Sent);
        events_.OnTemporaryFile(file.Told, true);
    }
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

std::optional<TRemoteDigest> TFtpSession::Digest(std::string_view path)
{
    RequireConnected();
    const std::string name = PathArgument(path, "Имя файла");
    const std::optional<TDigestKind> kind = ServerDigest();
    if (!kind)
        return std::nullopt;
    const std::optional<std::string> told = DigestIn(Command(digests_.front().Verb + " " + name), *kind);
    if (!told)
        return std::nullopt;
    return TRemoteDigest{*kind, *told};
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
    // A server that told no features may still have SIZE: its answer to the first check tells.
    return traits_.HasSize || traits_.SizeUntried ? "SIZE " + file.Sent : std::string();
}

void TFtpSession::Judge(TSentFile& file, const std::optional<TFtpReply>& reply)
{
    const auto mismatch = [&](const std::string& details) {
        throw ERemoteError(file.Failure + ": файл на сервере не совпадает с отправленным (" + details + ")");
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
            if (traits_.HasSize)
                sizeReply = Command("SIZE " + file.Sent);
        }
    } else {
        sizeReply = reply;
    }
    if (sizeReply && std::exchange(traits_.SizeUntried, false))
        traits_.HasSize = sizeReply->Code == 213;
    if (sizeReply) {
        if (const std::optional<std::int64_t> told = SizeIn(*sizeReply)) {
            if (*told != file.Size)
                mismatch("на сервере " + std::to_string(*told) + " байт, отправлено " + std::to_string(file.Size));
            check = TStoredCheck::Size;
        }
    }
    file.Check = check;
    if (file.Sent == file.Name)
        TellCheck(file);  // else once the file is in place: it may yet go directly, checked anew
}

void TFtpSession::TellCheck(TSentFile& file)
{
    if (!std::exchange(file.CheckTold, true) && events_.OnChecked)
        events_.OnChecked(file.Check);
}

void TFtpSession::CheckAlone(TSentFile& file)
{
    const std::string command = CheckCommand(file);
    Judge(file, command.empty() ? std::nullopt : std::optional<TFtpReply>(Command(command)));
}

std::vector<std::string> TFtpSession::RenameCommands(const TSentFile& file) const
{
    if (file.Sent == file.Name || traits_.RenameRefused)
        return {};
    return {"RNFR " + file.Sent, "RNTO " + file.Name};
}

bool TFtpSession::Rename(const std::string& from, const std::string& to, TFtpReply* refusal)
{
    const std::vector<TFtpReply> replies = Commands({"RNFR " + from, "RNTO " + to});
    const bool renamed = replies[0].Code == 350 && replies[1].IsPositive();
    if (!renamed && refusal != nullptr)
        *refusal = replies[0].Code == 350 ? replies[1] : replies[0];
    return renamed;
}

void TFtpSession::PutInPlace(TSentFile& file, std::vector<TFtpReply> renamed,
                             const std::function<void(const std::wstring&)>& stored)
{
    if (file.Sent != file.Name) {
        try {
            if (!traits_.RenameRefused && renamed.empty())
                renamed = Commands(RenameCommands(file));
            const bool done = renamed.size() == 2 && renamed[0].Code == 350 && renamed[1].IsPositive();
            if (!done)
                RenameRefused(file, renamed);
        } catch (const ERemoteError& error) {
            if (file.Sent == file.Name || RemoveQuietly(file.Sent))
                TemporaryGone(file);
            throw ERemoteFileError(error, file.Path);
        }
    }
    TemporaryGone(file);
    TellCheck(file);
    stored(file.Path);
}

void TFtpSession::TemporaryGone(TSentFile& file)
{
    if (!file.Told.empty() && events_.OnTemporaryFile)
        events_.OnTemporaryFile(std::exchange(file.Told, {}), false);
}

void TFtpSession::RenameRefused(TSentFile& file, const std::vector<TFtpReply>& renamed)
{
    if (renamed.empty()) {
        StoreDirectlyInstead(file, true);  // a file before this one found that renames are refused
        return;
    }
    if (renamed[0].Code != 350) {
        // The server would not rename the temporary file it has just told it holds whole: it
        // renames nothing. Without that word, it is this file's refusal alone.
        const bool confirmed = file.Check != TStoredCheck::None && renamed[0].Code >= 500;
        StoreDirectlyInstead(file, confirmed);
        return;
    }
    // The server took the file to rename and refused the name: because a file has it (servers
    // that rename onto free names only), because it refuses such names, or because it renames
    // nothing. The published file is touched only once the first is sure.
    const TFtpReply refusal = renamed[1];
    if (!traits_.RenamesOntoFreeNamesOnly) {
        const std::string free = TemporaryNameBeside(file.Name, random_);
        if (!Rename(file.Sent, free)) {
            StoreDirectlyInstead(file, true);
            return;
        }
        file.Sent = free;
    }
    const std::string shaped = ShapedNameBeside(file.Name, random_);
    if (!Rename(file.Sent, shaped))
        Fail(file.ReplaceFailure, &refusal);  // the name's form is refused: so would be moving back
    file.Sent = shaped;
    ReplaceByMovingAside(file, refusal);
}

bool TFtpSession::IsFile(const std::string& name)
{
    if (traits_.HasSize)
        return SizeIn(Command("SIZE " + name)).has_value();  // a folder has no size
    if (!traits_.HasMlsd)
        return false;  // nothing tells
    const TFtpReply reply = Command("MLST " + name);
    if (!reply.IsPositive() || reply.Lines.size() < 2)
        return false;
    std::string facts = reply.Lines[1];
    for (char& c : facts)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return facts.find("type=file;") != std::string::npos;
}

void TFtpSession::ReplaceByMovingAside(TSentFile& file, const TFtpReply& refusal)
{
    // Only a file is moved aside: a folder of that name stays where it is.
    if (!IsFile(file.Name))
        Fail(file.Failure, &refusal);
    const std::string aside = AsideNameBeside(file.Name, random_);
    if (!Rename(file.Name, aside))
        Fail(file.ReplaceFailure, &refusal);  // no file has the name, or it cannot be moved
    TFtpReply refusedIn;
    bool movedIn = false;
    try {
        movedIn = Rename(file.Sent, file.Name, &refusedIn);
    } catch (const ERemoteError& error) {
        ThrowNamingAside(error, file.Name, aside);
    }
    if (!movedIn) {
        if (!Rename(aside, file.Name))
            Fail(file.Failure + ": новый файл не удалось поставить на место, прежний файл остался на сервере под именем " +
                     QuotedName(aside),
                 &refusedIn);
        Fail(file.ReplaceFailure, &refusedIn);
    }
    traits_.RenamesOntoFreeNamesOnly = true;
    file.Sent = file.Name;
    RemoveQuietly(aside);
}

void TFtpSession::StoreDirectlyInstead(TSentFile& file, bool always)
{
    RemoveQuietly(file.Sent);
    if (!Connected())
        throw ERemoteConnectionClosed(file.Failure + ": сервер закрыл соединение");
    traits_.RenameRefused = traits_.RenameRefused || always;
    if (!std::exchange(renamesTold_, true) && events_.OnNotice)
        events_.OnNotice(kRenamesRefused);
    file.Sent = file.Name;
    StoreAgain(file, DataPort());
    CheckAlone(file);
}

bool TFtpSession::RemoveQuietly(const std::string& name)
{
    try {
        if (Connected() && !aborted_) {
            Command("DELE " + name);
            return true;
        }
    } catch (const ERemoteError&) {
        // the connection went: what is left is a temporary name, never the published file
    }
    // Removed by the next session of the client that can.
    if (!folder_.empty())
        leftBehind_.push_back(PathBelow(folder_, name));
    return false;
}

bool TFtpSession::AsksPortAhead(const TSentFile& file) const
{
    // Only before a rename: a server that takes the question during the transfer may cut the
    // file short, and a file under a temporary name is checked before anybody sees it.
    return file.Sent != file.Name && !traits_.PortAheadRefused && !aborted_;
}

void TFtpSession::Store(TSentFile& file, std::uint16_t port, const std::vector<std::string>& before,
                        std::vector<TFtpReply>& beforeReplies)
{
    const bool small = file.Size <= static_cast<std::int64_t>(kSentAhead);
    const bool whole = small && !control_.Secure() ? StoreSmall(file, port, before, beforeReplies)
                                                   : StoreStreamed(file, port, before, beforeReplies);
    if (whole)
        return;
    // The server answered the port asked ahead before the transfer's end: what it stored is
    // unknown. Sent again, the way every server takes.
    StoreAgain(file, DataPort());
}

void TFtpSession::StoreAgain(TSentFile& file, std::uint16_t port)
{
    file.File = OpenLocal(file.Path, file.Size, nullptr);
    if (file.Digest)
        file.Digest = std::make_unique<TDigest>(file.Digest->Kind());
    std::vector<TFtpReply> none;
    Store(file, port, {}, none);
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
        throw ERemoteError(e.what());
    }
    if (file.Digest)
        file.Digest->Update(data.data(), data.size());
    SendLines(before, "STOR " + file.Sent);
    try {
        ConnectData(port);
    } catch (const ERemoteError& e) {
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
    Transfer(events_, TWorkMode::Write, file.Size, [&] {
        std::optional<TFtpReply> reply = ReadReply(DeadlineIn(settings_.ReadTimeoutMs));
        transferFailure_ = file.Failure;
        transferFinal_ = !reply->IsPreliminary();
        if (reply->IsPreliminary()) {
            if (sendFailure)
                DataFailed(*sendFailure);
            reply = TransferEnd(askAhead);
            if (!reply || (askAhead && reply->Code == 426 && !aborted_)) {
                // Answered before its end, or broken off for the port asked during it: what the
                // server kept is unknown, and the file goes again the way every server takes.
                traits_.PortAheadRefused = true;
                whole = false;
                return;
            }
        } else if (askAhead) {
            // Refused or done at once: the port's answer follows.
            KeepPortAhead(ReadFinalReply(DeadlineIn(settings_.ReadTimeoutMs), true));
        }
        if (!reply->IsPositive())
            Fail(file.Failure, &*reply);
        if (sendFailure)
            DataFailed(*sendFailure);  // done at once, yet the data did not go: the session is dropped
        if (events_.OnWork)
            events_.OnWork(TWorkMode::Write, static_cast<std::int64_t>(data.size()));
    });
    return whole;
}

bool TFtpSession::StoreStreamed(TSentFile& file, std::uint16_t port, const std::vector<std::string>& before,
                                std::vector<TFtpReply>& beforeReplies)
{
    bool finalReceived = false;
    // Nothing goes with a STOR: its data connection is never half-closed, and the transfer starts or fails.
    (void)StartTransfer(port, before, "STOR " + file.Sent, file.Failure, finalReceived, &beforeReplies);
    TReadOnlyFile* const local = file.File.get();
    TDigest* const digest = file.Digest.get();
    const std::int64_t size = file.Size;
    bool whole = true;
    Transfer(events_, TWorkMode::Write, size, [&] {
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
                events_.OnWork(TWorkMode::Write, done);
        }
        // A large file is not asked ahead for: a server that took the question during the
        // transfer would have it sent again, and one round trip is nothing beside it.
        const bool small = size <= static_cast<std::int64_t>(kSentAhead);
        whole = FinishTransfer(finalReceived, file.Failure, true,
                               small && AsksPortAhead(file) ? TAhead::AtDataEnd : TAhead::Nothing);
    });
    return whole;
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
    // server allows, each file costs one write and one round trip. A rename goes out only after
    // its file's check came back and matched; only a small file under its temporary name has a
    // command sent before its transfer's end (see StoreSmall()).
    std::optional<TSentFile> checked;    // checked, its rename still to be sent
    std::optional<TSentFile> unchecked;  // stored, its check still to be sent
    const auto abandon = [&](std::optional<TSentFile>& file) {
        if (file && (file->Sent == file->Name || RemoveQuietly(file->Sent)))
            TemporaryGone(*file);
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
            } catch (const ERemoteError& error) {
                const std::wstring path = unchecked->Path;
                abandon(unchecked);
                throw ERemoteFileError(error, path);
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
            } catch (const ERemoteError& error) {
                finish();
                throw ERemoteFileError(error, *path);
            }
            std::optional<std::uint16_t> port = TakePortAhead();
            if (!port) {
                // Asked now, with what the files before need.
                const TSettling commands = settling();
                std::vector<TFtpReply> replies;
                try {
                    replies = AskWithPassive(commands.Lines);
                } catch (const ERemoteError& error) {
                    throw ERemoteFileError(error, file->Path);
                }
                // The port is kept while the files before are settled: should that ask for a port
                // of its own (a file stored again under its name), the server listens there
                // instead, and this one is asked anew.
                TakePortAheadFrom(std::move(replies.back()));
                replies.pop_back();
                settle(commands, replies);
                try {
                    port = DataPort();
                } catch (const ERemoteError& error) {
                    throw ERemoteFileError(error, file->Path);
                }
            }
            const TSettling commands = settling();
            std::vector<TFtpReply> replies;
            std::optional<ERemoteError> failure;
            try {
                Store(*file, *port, commands.Lines, replies);
            } catch (const ERemoteError& error) {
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
                throw ERemoteFileError(*failure, file->Path);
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
