#pragma once
// The protocols a server can be spoken to in, and the encodings its names can be written in: one
// row each, in the order the settings window offers them. The store keeps a row's number (never
// its place in the table), the settings window shows its caption, MakeSession() makes its kind of
// session. Adding a protocol is one row here and, where no kind speaks it yet, one session type.
// Header only, with nothing beneath it: the Explorer extension reads the store too.
#include <cstdint>
#include <optional>

// Which protocol a session speaks: FTP, FTP over TLS (explicit: AUTH TLS before the login;
// implicit: TLS from the first byte), or SFTP.
enum class TProtocol { Ftp, FtpTls, Sftp, FtpImplicitTls };

enum class TTlsMode { None, Explicit, Implicit };
// The session type that speaks a protocol (see MakeSession).
enum class TSessionKind { Ftp, Sftp };

struct TProtocolRow {
    TProtocol Protocol;
    int Stored;  // the number in the registry
    const wchar_t* Caption;
    std::uint16_t DefaultPort;
    TTlsMode Tls;
    TSessionKind Session;
};

inline constexpr TProtocolRow kProtocols[] = {
    {TProtocol::Ftp, 0, L"FTP", 21, TTlsMode::None, TSessionKind::Ftp},
    {TProtocol::FtpTls, 1, L"FTP через TLS", 21, TTlsMode::Explicit, TSessionKind::Ftp},
    {TProtocol::Sftp, 2, L"SFTP", 22, TTlsMode::None, TSessionKind::Sftp},
    {TProtocol::FtpImplicitTls, 3, L"FTP через TLS (неявный)", 990, TTlsMode::Implicit, TSessionKind::Ftp},
};

constexpr const TProtocolRow& ProtocolRow(TProtocol protocol)
{
    for (const TProtocolRow& row : kProtocols)
        if (row.Protocol == protocol)
            return row;
    return kProtocols[0];
}

// The row's place in the table (the settings window's choice).
constexpr int ProtocolIndex(TProtocol protocol) { return static_cast<int>(&ProtocolRow(protocol) - kProtocols); }

// The protocol stored as `number`; none for a number no row has.
constexpr std::optional<TProtocol> ProtocolStoredAs(std::int64_t number)
{
    for (const TProtocolRow& row : kProtocols)
        if (row.Stored == number)
            return row.Protocol;
    return std::nullopt;
}

// How the server's names are written: found out (shown: each name that is valid UTF-8 as UTF-8, any
// other as Windows-1251; sent: UTF-8 unless the server announces no UTF-8 and lists names in
// Windows-1251 only), UTF-8, or Windows-1251.
enum class TNameEncoding { Auto, Utf8, Windows1251 };

struct TNameEncodingRow {
    TNameEncoding Encoding;
    int Stored;  // the number in the registry; found out is written as none
    const wchar_t* Caption;
};

inline constexpr TNameEncodingRow kNameEncodings[] = {
    {TNameEncoding::Auto, 0, L"Авто"},
    {TNameEncoding::Utf8, 1, L"UTF-8"},
    {TNameEncoding::Windows1251, 2, L"Windows-1251"},
};

constexpr const TNameEncodingRow& NameEncodingRow(TNameEncoding encoding)
{
    for (const TNameEncodingRow& row : kNameEncodings)
        if (row.Encoding == encoding)
            return row;
    return kNameEncodings[0];
}

constexpr int NameEncodingIndex(TNameEncoding encoding)
{
    return static_cast<int>(&NameEncodingRow(encoding) - kNameEncodings);
}

constexpr std::optional<TNameEncoding> NameEncodingStoredAs(std::int64_t number)
{
    for (const TNameEncodingRow& row : kNameEncodings)
        if (row.Stored == number)
            return row.Encoding;
    return std::nullopt;
}
