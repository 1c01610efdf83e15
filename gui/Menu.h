/*
 * Frees a menu or an accelerator table when its C++ owner goes. Bar and Popup build a TMenu from a
 * list of items; it can be moved but not copied, so one object at a time destroys the handle.
 * Release gives that duty up, for a menu that a window takes over.
 */
#pragma once
// Owners of menus and accelerator tables.
#include <windows.h>

#include <initializer_list>
#include <utility>
#include <vector>

struct TMenuItem {
    int Id;                 // 0: a separator
    // Not read for a separator.
    const wchar_t* Text;
};

class TMenu {
public:
    static TMenu Bar(std::initializer_list<TMenuItem> items) { return TMenu(CreateMenu(), items); }
    static TMenu Popup(std::initializer_list<TMenuItem> items) { return TMenu(CreatePopupMenu(), items); }

    TMenu() = default;
    ~TMenu()
    {
        // Null after a move or Release, when another owner has the menu.
        if (menu_ != nullptr)
            DestroyMenu(menu_);
    }
    TMenu(TMenu&& other) noexcept : menu_(std::exchange(other.menu_, nullptr)) {}
    TMenu& operator=(TMenu&& other) noexcept
    {
        // Swaps, so the menu held before is destroyed with `other`, not at once.
        std::swap(menu_, other.menu_);
        return *this;
    }
    TMenu(const TMenu&) = delete;
    TMenu& operator=(const TMenu&) = delete;

    HMENU Handle() const { return menu_; }
    // Hands the menu to a window (SetMenu), which destroys it with itself.
    HMENU Release() { return std::exchange(menu_, nullptr); }
    void Enable(int id, bool enabled) const
    {
        EnableMenuItem(menu_, static_cast<UINT>(id), MF_BYCOMMAND | (enabled ? MF_ENABLED : MF_GRAYED));
    }
    bool Enabled(int id) const
    {
        const UINT state = GetMenuState(menu_, static_cast<UINT>(id), MF_BYCOMMAND);
        // GetMenuState gives -1 for an unknown id, which counts as disabled.
        return state != static_cast<UINT>(-1) && !(state & (MF_GRAYED | MF_DISABLED));
    }

private:
    TMenu(HMENU menu, std::initializer_list<TMenuItem> items) : menu_(menu)
    {
        for (const auto& item : items) {
            if (item.Id == 0)
                AppendMenuW(menu_, MF_SEPARATOR, 0, nullptr);
            else
                AppendMenuW(menu_, MF_STRING, static_cast<UINT_PTR>(item.Id), item.Text);
        }
    }

    HMENU menu_ = nullptr;
};

class TAcceleratorTable {
public:
    // The system copies the entries, so the vector may go once the constructor ends.
    explicit TAcceleratorTable(std::vector<ACCEL> keys)
        : table_(CreateAcceleratorTableW(keys.data(), static_cast<int>(keys.size())))
    {
    }
    ~TAcceleratorTable()
    {
        if (table_ != nullptr)
            DestroyAcceleratorTable(table_);
    }
    TAcceleratorTable(const TAcceleratorTable&) = delete;
    TAcceleratorTable& operator=(const TAcceleratorTable&) = delete;
    HACCEL Handle() const { return table_; }

private:
    HACCEL table_;
};
