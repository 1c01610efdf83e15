#pragma once
// The Explorer extension: the context-menu entries that hand a selection of files to the program.
#include "extension/decShellContextMenuExtension.h"
#include "store/TervanixDB.h"

// {4656AC20-E230-43D0-AB86-AFE0CF4120E7}, the same in both builds and in the registration.
inline constexpr CLSID CLSID_TFTPContextMenu = {0x4656ac20, 0xe230, 0x43d0,
                                                {0xab, 0x86, 0xaf, 0xe0, 0xcf, 0x41, 0x20, 0xe7}};

// Entry identifiers of the menu model.
enum : std::int32_t {
    kIdUploadDefault = 1,
    kIdUploadAs = 2,
    kIdEditList = 3,
    kIdServer = 4,
    kIdSeparator = 0x7FFFFFFF,
};
// The first server's place in the submenu of "Загрузить как", after "Редактировать список" and a
// separator.
inline constexpr int kFirstServerIndex = 2;

class TFTPContextMenu final : public TdecShellContextMenuExtension {
public:
    void Initialize() override;
    using TdecShellContextMenuExtension::Initialize;

    CLSID ClassId() const override { return CLSID_TFTPContextMenu; }
    std::wstring ClassName() const override { return L"TFTPContextMenu"; }
    std::wstring Description() const override { return L"Загрузчик файлов на любой хостинг"; }
    void GetFileTypes(std::vector<std::wstring>& types) const override { types.push_back(L"*"); }

protected:
    bool HasMenu() const override { return true; }
    void BuildMenu(const std::vector<std::wstring>& names, TdecMenu& menu) override;
    bool ExecuteItem(const std::vector<std::wstring>& names, TdecMenuItem& item) override;

private:
    // This menu's own copy of the store: servers and AppPath of the last build.
    TServerList store_;
};

// The code that a chosen entry sends: its ID for the fixed entries; for a server entry, 2 minus
// its place in the submenu, so that the server at store position i gives -i.
std::int32_t CommandOf(const TdecMenuItem& item);
