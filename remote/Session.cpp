/*
 * Turns the settings' protocol into a concrete session and holds the helpers around it: joining
 * paths, making up names beside a file, refusing unusable path text, opening local files and
 * framing a transfer with its events. The functions keep no state of their own; the random
 * generator, the events and the opener come from the caller. The name makers stay in the folder of
 * the given path, and IsTemporaryName() recognizes just the form that TemporaryNameBeside() makes.
 */
#include "remote/Session.h"

#include "platform/File.h"
#include "platform/Text.h"
#include "remote/ftp/FtpSession.h"
#include "remote/sftp/SftpSession.h"

#include <utility>

std::unique_ptr<ISession> MakeSession(const TSessionSettings& settings, const TSessionEvents& events,
                                      const std::atomic<bool>& aborted)
{
    switch (ProtocolRow(settings.Protocol).Session) {
    case TSessionKind::Ftp:
        return std::make_unique<TFtpSession>(settings, events, aborted);
    case TSessionKind::Sftp:
        return std::make_unique<TSftpSession>(settings, events, aborted);
    }
    throw ERemoteError("Неизвестный протокол сервера");
}

std::string PathBelow(std::string_view folder, std::string_view path)
{
    if (!path.empty() && path.front() == '/')
        return std::string(path);
    // "/www" and "a.txt" give "/www/a.txt", as does "/www/"; an empty folder counts as the root
    // and gives "/a.txt".
    std::string absolute(folder);
    if (absolute.empty() || absolute.back() != '/')
        absolute += '/';
    return absolute.append(path);
}

namespace {

std::string RandomMark(std::minstd_rand& random)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string mark;
    for (int i = 0; i < 8; ++i)
        mark += kDigits[random() % 16];
    return mark;
}

// The folder part of `path` with its slash, and its last part.
std::pair<std::string_view, std::string_view> SplitLast(std::string_view path)
{
    // Both parts are views into `path`, which must outlive them. "/www/page.php" splits into
    // "/www/" and "page.php"; a bare name has an empty folder, so a name built beside it stays
    // bare too.
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string_view::npos)
        return {{}, path};
    return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

} // namespace

std::string TemporaryNameBeside(const std::string& path, std::minstd_rand& random)
{
    return std::string(SplitLast(path).first) + kTemporaryPrefix + RandomMark(random) + kTemporarySuffix;
}

std::string AsideNameBeside(const std::string& path, std::minstd_rand& random)
{
    return std::string(SplitLast(path).first) + kTemporaryPrefix + RandomMark(random) + kAsideSuffix;
}

std::string ShapedNameBeside(const std::string& path, std::minstd_rand& random)
{
    const auto [folder, name] = SplitLast(path);
    return std::string(folder) + kTemporaryPrefix + RandomMark(random) + "-" + std::string(name);
}

bool IsTemporaryName(std::string_view path)
{
    const std::string_view name = SplitLast(path).second;
    // sizeof counts the closing zero of each literal, hence the two -1: 10 + 8 + 5 = 23
    // characters. An aside name has 22 and fails here.
    constexpr std::size_t kLength = sizeof kTemporaryPrefix - 1 + 8 + sizeof kTemporarySuffix - 1;
    if (name.size() != kLength || !name.starts_with(kTemporaryPrefix) || !name.ends_with(kTemporarySuffix))
        return false;
    const std::string_view mark = name.substr(sizeof kTemporaryPrefix - 1, 8);
    return mark.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string ReplaceFailure(std::string_view name)
{
    return "Не удалось заменить файл " + QuotedName(name) + " на сервере, прежний файл остался как был";
}

void ThrowNamingAside(const ERemoteError& error, std::string_view name, std::string_view aside)
{
    const std::string text =
        std::string(error.what()) + "; прежний файл " + QuotedName(name) + " остался на сервере под именем " + QuotedName(aside);
    // A rethrow as the base class would hide a closed connection from handlers that catch that
    // type, so it is built anew as what it was.
    if (dynamic_cast<const ERemoteConnectionClosed*>(&error) != nullptr)
        throw ERemoteConnectionClosed(text, error.ReplyCode(), error.ServerReply());
    throw ERemoteError(text, error.ReplyCode(), error.ServerReply());
}

std::string PathArgument(std::string_view bytes, const char* what)
{
    // The length 3 is given because a view made from the bare literal would end before its zero
    // character.
    if (bytes.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        throw ERemoteError(std::string(what) + " содержит недопустимые символы (перевод строки или нулевой символ)");
    return std::string(bytes);
}

std::string PathArgument(const std::wstring& text, const char* what) { return PathArgument(WideToUtf8(text), what); }

std::unique_ptr<TReadOnlyFile> OpenLocal(const std::wstring& path, std::int64_t& size,
                                         const std::function<std::unique_ptr<TReadOnlyFile>(const std::wstring&)>& opened)
{
    try {
        // `opened` may be unset or hand out nothing; both lead to opening the file here.
        std::unique_ptr<TReadOnlyFile> file = opened ? opened(path) : nullptr;
        if (!file)
            file = std::make_unique<TReadOnlyFile>(path);
        size = file->Size();
        return file;
    } catch (const EFileError& e) {
        throw ERemoteError(e.what());
    }
}

void Transfer(const TSessionEvents& events, TWorkMode mode, std::int64_t total, const std::function<void()>& body)
{
    if (events.OnWorkBegin)
        events.OnWorkBegin(mode, total);
    try {
        body();
    } catch (...) {
        // The end is told before the failure goes on, and the bare throw keeps the exception's own
        // type.
        if (events.OnWorkEnd)
            events.OnWorkEnd(mode);
        throw;
    }
    if (events.OnWorkEnd)
        events.OnWorkEnd(mode);
}
