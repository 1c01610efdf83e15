/*
 * Fetches one web address in a single blocking call: the address is split into parts, a session, a
 * connection and a request are opened in turn, and then the status and body are read. Each step
 * needs the handle of the one before, and the handles close themselves on return or throw. A
 * failed step ends in an EHttpError whose text Reason() makes from the system's error code.
 */
#include "platform/HttpFetch.h"

#include "platform/Text.h"

#include <windows.h>
#include <winhttp.h>

#include <utility>

namespace {

// A WinHTTP handle: session, connection or request.
class THttpHandle {
public:
    // Takes over the handle; null is allowed, so the caller can test the result of an open call
    // afterwards.
    explicit THttpHandle(HINTERNET handle) : handle_(handle) {}
    ~THttpHandle()
    {
        if (handle_ != nullptr)
            WinHttpCloseHandle(handle_);
    }
    // A copy would close the same handle twice.
    THttpHandle(const THttpHandle&) = delete;
    THttpHandle& operator=(const THttpHandle&) = delete;
    HINTERNET Get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

private:
    HINTERNET handle_;
};

std::string Reason(DWORD code)
{
    switch (code) {
    case ERROR_WINHTTP_CANNOT_CONNECT: return "не удалось подключиться к сайту";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "соединение с сайтом разорвано";
    case ERROR_WINHTTP_TIMEOUT: return "сайт не ответил вовремя";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "имя сайта не найдено";
    case ERROR_WINHTTP_SECURE_FAILURE: return "сертификат сайта не прошёл проверку";
    case ERROR_WINHTTP_INVALID_URL:
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return "адрес неверен (нужен http:// или https://)";
    case ERROR_WINHTTP_REDIRECT_FAILED: return "сайт перенаправляет по адресу, по которому перейти нельзя";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "сайт ответил не по протоколу HTTP";
    default: return "ошибка WinHTTP " + std::to_string(code);
    }
}

// Must directly follow the failed call, since another system call in between could replace the
// last error.
[[noreturn]] void Fail() { throw EHttpError(Reason(GetLastError())); }

} // namespace

THttpAnswer HttpGet(const std::wstring& url, std::size_t maxBytes, int timeoutMs)
{
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    // A null pointer with a non-zero length asks WinHttpCrackUrl to point into `url` instead of
    // copying. The parts are then not zero-terminated, so the strings below are built with their
    // lengths.
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    parts.dwSchemeLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts))
        Fail();
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)
        throw EHttpError(Reason(ERROR_WINHTTP_UNRECOGNIZED_SCHEME));
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
    // The query is split off from the path and must be joined again: "/a" and "?b=1" make
    // "/a?b=1".
    path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (path.empty())
        path = L"/";

    // The three handles are destroyed in reverse order: request, connection, session.
    const THttpHandle session(WinHttpOpen(L"Tervanix Shell", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                          WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session)
        Fail();
    // The limits apply separately to resolving, connecting, sending and receiving, so a whole
    // fetch may last longer than timeoutMs.
    WinHttpSetTimeouts(session.Get(), timeoutMs, timeoutMs, timeoutMs, timeoutMs);
    const THttpHandle connection(WinHttpConnect(session.Get(), host.c_str(), parts.nPort, 0));
    if (!connection)
        Fail();
    const DWORD secure = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
    const THttpHandle request(WinHttpOpenRequest(connection.Get(), L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                                 WINHTTP_DEFAULT_ACCEPT_TYPES, secure));
    if (!request)
        Fail();
    // What a cache between us and the site keeps is not what the site serves now.
    const wchar_t* const headers = L"Cache-Control: no-cache\r\nPragma: no-cache\r\n";
    // A length of -1 makes WinHTTP measure the zero-terminated headers itself.
    if (!WinHttpSendRequest(request.Get(), headers, static_cast<DWORD>(-1L), WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !WinHttpReceiveResponse(request.Get(), nullptr))
        Fail();
    THttpAnswer answer;
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(request.Get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
        Fail();
    // The status is passed on without judging it: a 404 is an answer with a body, not an
    // exception.
    answer.Status = static_cast<int>(status);
    char buffer[16384];
    while (answer.Body.size() < maxBytes) {
        DWORD read = 0;
        // Never asks for more than the limit still allows. With maxBytes 20000, a first read that
        // fills the buffer leaves 3616 for the next. A longer body is cut at the limit without an
        // error.
        const DWORD wanted = static_cast<DWORD>(std::min(sizeof buffer, maxBytes - answer.Body.size()));
        if (!WinHttpReadData(request.Get(), buffer, wanted, &read))
            Fail();
        // A successful read of no bytes marks the end of the body.
        if (read == 0)
            break;
        answer.Body.append(buffer, read);
    }
    return answer;
}
