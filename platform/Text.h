#pragma once
// The one place where text changes encoding: UTF-16 (std::wstring) inside the program, UTF-8 at
// the edges (hand-over payload, FTP command lines and names, the INI file).
#include <stdexcept>
#include <optional>
#include <string>
#include <string_view>

class EEncodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Strict: throws EEncodingError on ill-formed UTF-8 (overlong forms, surrogates, truncated
// sequences, code points above U+10FFFF).
std::wstring Utf8ToWide(std::string_view utf8);
// Lenient: every ill-formed byte becomes U+FFFD. For text from peers we do not control.
std::wstring Utf8ToWideLenient(std::string_view utf8);
// An unpaired surrogate becomes U+FFFD.
std::string WideToUtf8(std::wstring_view wide);
// Whether the bytes are well-formed UTF-8.
bool IsUtf8(std::string_view bytes);

// Windows-1251 (Cyrillic), the code page of older Windows servers and some Russian hosts. An
// undefined byte decodes as U+FFFD.
std::wstring Cp1251ToWide(std::string_view bytes);
// Nothing when a character has no place in Windows-1251 ("日本.txt"): such a name is not sent
// with "?" in its place.
std::optional<std::string> WideToCp1251(std::wstring_view wide);

// Characters that reorder the text around them on screen: the bidirectional marks, embeddings,
// overrides and isolates (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069).
bool ReordersText(wchar_t ch);

// Lower-cases with the platform's Unicode rules (whole string, same length).
std::wstring LowerCase(std::wstring_view text);

// A name in a message: "name" in the log's lines, «name» in the sentences of the settings window.
std::wstring Quoted(std::wstring_view text);
std::wstring InGuillemets(std::wstring_view text);
