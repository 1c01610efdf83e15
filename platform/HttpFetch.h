#pragma once
// One GET of a web address with the system's HTTP stack (WinHTTP): redirects followed, every wait
// bounded, the body read up to a limit. Windows only.
#include <stdexcept>
#include <string>

// The site could not be reached or did not answer: why, in Russian.
class EHttpError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct THttpAnswer {
    int Status = 0;     // 200, 404, ...
    std::string Body;   // at most the limit's bytes
};

// Fetches `url` (http:// or https://). Each wait (connecting, sending, the answer, each read)
// lasts at most `timeoutMs`.
THttpAnswer HttpGet(const std::wstring& url, std::size_t maxBytes, int timeoutMs);
