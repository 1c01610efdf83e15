#pragma once
// The server store: servers with their partitions (file-distribution rules), the list that owns
// them, and the choice of the partition that takes a file.
#include <memory>
#include <string>
#include <vector>

struct TPartRec {
    std::wstring Caption;
    std::wstring WorkDir;
    std::wstring ExtList;
    bool IsException = false;
    std::wstring ExceptionFilename;

    void Clear();
};
using PPartRec = TPartRec*;

struct TServerRec {
    std::vector<std::unique_ptr<TPartRec>> List;
    std::wstring Caption;
    std::wstring Host;
    std::wstring SiteURL;
    std::wstring SiteRoot;
    std::wstring Username;
    std::wstring Password;
    bool IsDefault = false;

    TServerRec() = default;
    // A deep copy: the copy owns copies of the partitions, in the same order.
    TServerRec(const TServerRec& other);
    TServerRec& operator=(const TServerRec&) = delete;

    void Initialize();
    void Clear();
    void Finalize();
    void NewPartition();
    void RemovePartition(int index);
    PPartRec GetPartition(int index) const;
    int PartitionCount() const;
    // The partition that takes a file with the match key `lowExt`; nil without partitions or
    // for an empty key.
    PPartRec GetByExt(const std::wstring& lowExt) const;
};
using PServerRec = TServerRec*;

struct TServerList {
    std::vector<std::unique_ptr<TServerRec>> List;
    std::wstring AppPath;

    void Initialize();
    void Clear();
    void Finalize();
    void NewHost();
    void RemoveHost(int index);
    PServerRec GetHost(int index) const;
    int HostCount() const;
    PServerRec GetDefault() const;
    void Unselect();
    void CheckDefaultExists();
#ifdef _WIN32
    // The store in the current user's registry below `baseKey`.
    void LoadList(const std::wstring& baseKey = kStoreKey);
    void SaveList(const std::wstring& baseKey = kStoreKey);
#endif
    static constexpr const wchar_t* kStoreKey = L"Software\\Tervanix";
};

// The match key of a local file: its extension without the dot, or the whole file name when it
// has none, lower-cased.
std::wstring LowExt(const std::wstring& path);
