#pragma once
// An entry of a folder on a server, whatever the protocol listed it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

enum class TRemoteItemType { Directory, File, Other };

struct TRemoteEntry {
    // The name as a person reads it: the server's bytes decoded leniently (ill-formed UTF-8
    // shows as U+FFFD, so two different names may look alike).
    std::wstring FileName;
    TRemoteItemType ItemType = TRemoteItemType::Other;
    // The name exactly as the server sent it: every command about this entry sends these bytes.
    std::string RawName;
    // The entry's identity on the server (MLSD's "unique" fact), empty when not told. A server
    // that shows a link as what it points to gives it the identity of its target.
    std::string Id;
    // The size in bytes where the listing tells it exactly (files; none for "1.5M").
    std::optional<std::uint64_t> Size;

    // The same entry: name, kind and bytes (the identity is the server's bookkeeping).
    bool operator==(const TRemoteEntry& other) const
    {
        return FileName == other.FileName && ItemType == other.ItemType && RawName == other.RawName;
    }
};

using TRemoteListing = std::vector<TRemoteEntry>;
