#pragma once
// The menu model of the shell-extension layer: what an extension offers, tidied for the host's
// request, numbered as it goes into the host's menu, and found again by the host's offset or
// verb. Portable: the host's menu itself is filled by the COM layer from the numbered steps.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TdecMenu;

struct TdecMenuItem {
    TdecMenu* Owner = nullptr;
    bool AutoIconSize = true;
    std::wstring Caption;
    bool Checked = false;
    bool Default = false;
    bool Enabled = true;
    std::wstring Help;
    std::wstring IconFileName;  // "path,index"
    std::int32_t SysIconIndex = -1;
    std::int32_t ID = 0;
    bool LUAShield = false;
    bool OwnerDraw = false;
    bool RadioCheck = false;
    bool Separator = false;
    bool SplitButton = false;
    std::wstring Verb;
    bool Visible = true;
    std::int32_t InternalID = -1;
    std::int32_t InternalIDOffset = -1;

    // The entry's submenu, made on first use.
    TdecMenu& SubMenu();
    bool HasSubMenu() const;
    const TdecMenu* SubMenuIfAny() const { return subMenu_.get(); }
    void DropSubMenu() { subMenu_.reset(); }
    int Index() const;

private:
    std::unique_ptr<TdecMenu> subMenu_;
};

// One entry as it goes into the host's menu, in numbering order: the entries of a submenu come
// before the entry that opens it.
struct TdecInsertStep {
    TdecMenuItem* Item = nullptr;
    const TdecMenu* Menu = nullptr;  // the model menu whose host menu receives it
    int Position = 0;                // in that host menu (the top level counts from the host's index)
};

class TdecMenu {
public:
    explicit TdecMenu(TdecMenuItem* owner = nullptr) : owner_(owner) {}
    TdecMenu(const TdecMenu&) = delete;
    TdecMenu& operator=(const TdecMenu&) = delete;

    TdecMenuItem* Owner() const { return owner_; }
    int Level() const;
    int Count() const { return static_cast<int>(items_.size()); }
    TdecMenuItem& operator[](int index) { return *items_[static_cast<std::size_t>(index)]; }
    const TdecMenuItem& operator[](int index) const { return *items_[static_cast<std::size_t>(index)]; }
    int IndexOf(const TdecMenuItem* item) const;

    TdecMenuItem& Add(std::int32_t id, const std::wstring& caption, const std::wstring& help = {});
    TdecMenuItem& AddSeparator();
    void Clear() { items_.clear(); }

    // Separators lose verb, default mark and submenu; the second of two adjacent separators
    // goes; inside submenus leading and trailing separators go too.
    void Optimize();
    // Only the first entry marked Default (depth first) stays, at the top level.
    void OptimizeForDefault();
    // Only entries with a verb stay, each with its submenu.
    void OptimizeForInvoke();

    // Numbers the visible entries for insertion from `firstId`, shared by all levels, and
    // returns the steps; the count of identifiers used is the number of steps.
    std::vector<TdecInsertStep> Layout(std::int32_t firstId, int hostIndex, bool topSeparator, bool bottomSeparator);

    TdecMenuItem* FindCommandByInternalIDOffset(std::int32_t offset);
    TdecMenuItem* FindCommandByVerb(const std::wstring& verb);

private:
    void LayoutInto(std::vector<TdecInsertStep>& steps, std::int32_t firstId, int position, bool topSeparator,
                    bool bottomSeparator);
    void ForgetNumbers();
    TdecMenuItem* FirstDefault();

    TdecMenuItem* owner_;
    std::vector<std::unique_ptr<TdecMenuItem>> items_;
};

// GetCommandString's copy: at most `capacity` - 1 characters and a terminating zero; nothing
// when the capacity is 0. Returns the characters written, the zero not counted.
std::size_t CopyCommandString(const std::wstring& text, wchar_t* buffer, std::size_t capacity);
