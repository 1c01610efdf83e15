#pragma once
// The hand-over between the Explorer extension (or tervanix-send) and the running program: the
// window it goes to, the message that asks the program to end, the command codes, and the list of
// paths. A list goes as WM_COPYDATA: the command in dwData's low 32 bits, read signed whatever the
// width of either side; the paths as the payload (see BuildFileList).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr wchar_t kMainWindowClass[] = L"TfrmTervanixMain";
// A registered window message that asks the running program to end as "Выход" does (the setup
// sends it before it replaces the program's files).
inline constexpr wchar_t kExitMessageName[] = L"Tervanix.Exit";

// The command codes: 1 uploads to the default server, 2 ("upload as" invoked by its verb) does
// nothing, 3 opens the settings window, 0 or less (-i) uploads to the server at position i.
inline constexpr std::int32_t kUploadToDefaultCommand = 1;
inline constexpr std::int32_t kUploadAsCommand = 2;
inline constexpr std::int32_t kEditListCommand = 3;
// The code of the server at `position` of the store (0 for the first).
constexpr std::int32_t UploadToServerCommand(int position) { return -position; }

// What a received code asks for.
struct THandOverCommand {
    enum class TKind { UploadToDefault, UploadToServer, EditList, Nothing };
    TKind Kind = TKind::Nothing;
    // UploadToServer: the server's position; -1 names none (a code beyond any store).
    int ServerPosition = -1;
    // Whether the command carries the list of paths (all but the settings window's).
    bool CarriesList() const { return Kind != TKind::EditList; }
};
THandOverCommand DecodeCommand(std::int32_t code);
// The code as dwData holds it (its 32 bits zero-extended), and back (the low 32 bits, signed).
constexpr std::uint64_t CommandWord(std::int32_t code) { return static_cast<std::uint32_t>(code); }
constexpr std::int32_t CommandOfWord(std::uint64_t word)
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(word & 0xFFFFFFFFu));
}

// The payload: UTF-8 with a byte-order mark, CR LF after every path, at most kMaxFileListBytes.
inline constexpr std::size_t kMaxFileListBytes = 262144;
// The payload for `files`. When the list does not fit, it ends after the last path that fits
// whole, so that no path arrives cut (a cut path could name another file).
std::string BuildFileList(const std::vector<std::wstring>& files);
// Fills `list` from received bytes; `size` of 0 or less leaves the list as it is. Lines end at
// CR LF, CR or LF; a NUL ends the text. Throws EEncodingError on ill-formed UTF-8 (the list is
// then empty).
void ParseFileList(const char* data, int size, std::vector<std::wstring>& list);
// A hand-over this large is no list a sender of ours makes: refused before it is parsed.
inline constexpr int kMaxReceivedFileListBytes = 16 << 20;
