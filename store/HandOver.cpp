/*
 * Both ends of the hand-over's data: BuildFileList makes the payload on the sending side,
 * ParseFileList reads it back on the receiving side, and DecodeCommand turns the code sent with it
 * into a kind and a server position.
 */
#include "store/HandOver.h"

#include "platform/Text.h"

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <string_view>

THandOverCommand DecodeCommand(std::int32_t code)
{
    THandOverCommand command;
    // Code -3 names position 3. INT32_MIN has no positive counterpart in 32 bits, so it is caught
    // before the negation. Code 2 and unknown positive codes keep the default, Nothing.
    if (code <= 0) {
        command.Kind = THandOverCommand::TKind::UploadToServer;
        command.ServerPosition = code == INT32_MIN ? -1 : -code;  // no store holds that many
    } else if (code == kUploadToDefaultCommand) {
        command.Kind = THandOverCommand::TKind::UploadToDefault;
    } else if (code == kEditListCommand) {
        command.Kind = THandOverCommand::TKind::EditList;
    }
    return command;
}

std::string BuildFileList(const std::vector<std::wstring>& files)
{
    std::string payload = "\xEF\xBB\xBF";
    for (const auto& file : files) {
        const std::string line = WideToUtf8(file) + "\r\n";
        // The size counts the 3 bytes of the mark. Stopping here, not skipping, keeps the result
        // an unbroken beginning of the list.
        if (payload.size() + line.size() > kMaxFileListBytes)
            break;
        payload += line;
    }
    return payload;
}

void ParseFileList(const char* data, int size, std::vector<std::wstring>& list)
{
    if (size <= 0)
        return;
    // Thrown before the clear, so `list` keeps its content.
    if (size > kMaxReceivedFileListBytes)
        throw std::runtime_error("Список файлов слишком велик: " + std::to_string(size / (1 << 20)) +
                                 " МБ (не больше " + std::to_string(kMaxReceivedFileListBytes >> 20) + " МБ)");
    std::string_view bytes(data, static_cast<size_t>(size));
    list.clear();
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF")
        bytes.remove_prefix(3);
    const std::wstring text = Utf8ToWide(bytes);
    const std::wstring_view all(text.data(), std::min(text.size(), text.find(L'\0')));
    size_t pos = 0;
    while (pos < all.size()) {
        const size_t end = std::min(all.size(), all.find_first_of(L"\r\n", pos));
        list.emplace_back(all.substr(pos, end - pos));
        pos = end;
        // CR LF is skipped as one: in "a\r\nb" the next line starts at 3. A line end at the very
        // end adds no entry, but a blank line between two paths gives an empty one.
        if (pos < all.size())
            pos += all.compare(pos, 2, L"\r\n") == 0 ? 2 : 1;
    }
}
