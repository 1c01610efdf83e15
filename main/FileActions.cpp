#include "main/FileActions.h"

#include "platform/Text.h"

#include <algorithm>
#include <array>

namespace {

// From the folder just below the partition (level 2) down to `file`.
std::vector<const TRemoteTree::TNode*> Chain(const TRemoteTree::TNode& file)
{
    std::vector<const TRemoteTree::TNode*> chain;
    for (const auto* node = &file; node != nullptr && node->Level >= 2; node = node->Parent)
        chain.push_back(node);
    std::reverse(chain.begin(), chain.end());
    return chain;
}

} // namespace

std::wstring PathBelowPartition(const TRemoteTree::TNode& file)
{
    std::wstring path;
    for (const auto* node : Chain(file)) {
        if (!path.empty())
            path += L'/';
        path += node->Data->Text;
    }
    return path;
}

std::string RawPathBelowPartition(const TRemoteTree::TNode& file)
{
    std::string path;
    for (const auto* node : Chain(file)) {
        if (!path.empty())
            path += '/';
        path += node->Data->RawName;
    }
    return path;
}

std::wstring PublicLink(const TRemoteTree::TNode& file)
{
    return PublicFileLink(file.Data->Server->SiteURL, file.Data->Partition->WorkDir, PathBelowPartition(file));
}

std::wstring RemotePath(const TRemoteTree::TNode& file)
{
    return PartitionPath(*file.Data->Server, *file.Data->Partition, PathBelowPartition(file));
}

std::string RawRemotePath(const TRemoteTree::TNode& file)
{
    return WideToUtf8(PartitionPath(*file.Data->Server, *file.Data->Partition, L"")) + RawPathBelowPartition(file);
}

std::wstring JoinedLinks(const TRemoteTree& tree, const std::vector<TNodeId>& selected)
{
    std::wstring text;
    for (const TNodeId id : selected) {
        const auto* node = tree.Find(id);
        if (node == nullptr || node->Level < 2 || node->Data->nType != vtFile)
            continue;
        if (!text.empty())
            text += L"\r\n";
        text += PublicLink(*node);
    }
    return text;
}

bool IsSafeLocalFileName(const std::wstring& name)
{
    if (name.empty() || name == L"." || name == L".." || name.back() == L'.' || name.back() == L' ')
        return false;
    // Nor characters that reorder the text around them or break its line: "invoice\u202Egpj.exe"
    // would be written and shown as "invoiceexe.jpg".
    const auto misleads = [](wchar_t ch) { return ReordersText(ch) || ch == 0x2028 || ch == 0x2029; };
    for (const wchar_t ch : name) {
        if (ch < 0x20 || ch == 0x7F || std::wstring_view(L"\\/:*?\"<>|").find(ch) != std::wstring_view::npos ||
            misleads(ch))
            return false;
    }
    // Device names stay devices whatever follows the dot: "con.txt" is CON.
    std::wstring stem = LowerCase(name.substr(0, name.find(L'.')));
    while (!stem.empty() && stem.back() == L' ')
        stem.pop_back();
    static const std::array<std::wstring_view, 7> kDevices = {L"con",     L"prn",     L"aux",   L"nul",
                                                              L"conin$", L"conout$", L"clock$"};
    if (std::find(kDevices.begin(), kDevices.end(), stem) != kDevices.end())
        return false;
    // COM1-COM9 and LPT1-LPT9, and the superscript digits that Windows takes as well (COM¹).
    const auto isDeviceDigit = [](wchar_t ch) {
        return (ch >= L'0' && ch <= L'9') || ch == L'\u00B9' || ch == L'\u00B2' || ch == L'\u00B3';
    };
    const bool numbered = stem.size() == 4 && (stem.compare(0, 3, L"com") == 0 || stem.compare(0, 3, L"lpt") == 0) &&
                          isDeviceDigit(stem[3]);
    return !numbered;
}
