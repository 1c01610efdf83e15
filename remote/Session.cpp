/*
 * Chooses the session class for a protocol and holds the small steps that sessions share: joining
 * paths, naming temporary files, checking command arguments, opening local files and framing a
 * transfer with its events. Apart from the caller's random generator and callbacks, the helpers
 * keep no state between calls.
 */
#include "remote/Session.h"

#include "remote/FtpSession.h"
#include "platform/File.h"
#include "platform/Text.h"

#ifdef _WIN32
#include "remote/SftpSession.h"
#endif

std::unique_ptr<ISession> MakeSession(const TSessionSettings& settings, const TSessionEvents& events,
                                      const std::atomic<bool>& aborted)
{
    switch (settings.Protocol) {
    case TProtocol::Ftp:
    case TProtocol::FtpTls:
    case TProtocol::FtpImplicitTls:
        return std::make_unique<TFtpSession>(settings, events, aborted);
    case TProtocol::Sftp:
#ifdef _WIN32
        return std::make_unique<TSftpSession>(settings, events, aborted);
#else
        throw EFtpError("SFTP в этой сборке недоступен");  // the SSH engine is built for Windows alone
#endif
    }
    // Reached only by a value that is none of the enumerators.
    throw EFtpError("Неизвестный протокол сервера");
}

// Joins with exactly one slash: "/www" and "a.txt" give "/www/a.txt", and an empty folder gives
// "/a.txt". Parts such as ".." stay as they are.
std::string PathBelow(std::string_view folder, std::string_view path)
{
    if (!path.empty() && path.front() == '/')
        return std::string(path);
    std::string absolute(folder);
    if (absolute.empty() || absolute.back() != '/')
        absolute += '/';
    return absolute.append(path);
}

std::string TemporaryNameBeside(const std::string& name, std::minstd_rand& random)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string mark;
    // Eight hexadecimal digits give 16^8, about 4.3 billion marks; a clash is unlikely but is not
    // looked for.
    for (int i = 0; i < 8; ++i)
        mark += kDigits[random() % 16];
    return name + "." + mark + kTemporaryMark;
}

std::string FtpArgument(std::string_view bytes, const char* what)
{
    // The length 3 keeps the zero byte in the set, as a plain literal would end before it.
    if (bytes.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        throw EFtpError(std::string(what) + " содержит недопустимые символы (перевод строки или нулевой символ)");
    return std::string(bytes);
}

std::string FtpArgument(const std::wstring& text, const char* what) { return FtpArgument(WideToUtf8(text), what); }

std::unique_ptr<TReadOnlyFile> OpenLocal(const std::wstring& path, std::int64_t& size,
                                         const std::function<std::unique_ptr<TReadOnlyFile>(const std::wstring&)>& opened)
{
    try {
        // `opened` may be unset or return nothing; either way the file is opened here.
        std::unique_ptr<TReadOnlyFile> file = opened ? opened(path) : nullptr;
        if (!file)
            file = std::make_unique<TReadOnlyFile>(path);
        size = file->Size();
        return file;
    } catch (const EFileError& e) {
        throw EFtpError(e.what());
    }
}

void Transfer(const TSessionEvents& events, TFtpWorkMode mode, std::int64_t total, const std::function<void()>& body)
{
    // Outside the try: if this handler throws, no end is reported.
    if (events.OnWorkBegin)
        events.OnWorkBegin(mode, total);
    try {
        body();
    } catch (...) {
        if (events.OnWorkEnd)
            events.OnWorkEnd(mode);
        // Passes the same exception on, its type kept.
        throw;
    }
    if (events.OnWorkEnd)
        events.OnWorkEnd(mode);
}
