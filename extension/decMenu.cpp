/*
 * Keeps a tree of menu entries, prunes it for one kind of request, numbers it for a host's menu
 * and finds an entry again by number or verb. Menus own their items and items own their submenus,
 * while Owner and owner_ only point back up. Layout clears old numbers and then lets LayoutInto
 * walk the tree with one step list shared by all levels, so that an entry's offset is its index in
 * that list. A lookup by offset therefore relies on the last Layout.
 */
#include "extension/decMenu.h"

#include "platform/Text.h"

#include <algorithm>

TdecMenu& TdecMenuItem::SubMenu()
{
    // The new submenu keeps a pointer to this item. That holds because menus store items through
    // unique_ptr: a growing vector moves the pointers, not the items.
    if (!subMenu_)
        subMenu_ = std::make_unique<TdecMenu>(this);
    return *subMenu_;
}

// A submenu that was made but never filled counts as none; hidden entries do count.
bool TdecMenuItem::HasSubMenu() const { return subMenu_ && subMenu_->Count() > 0; }

int TdecMenuItem::Index() const { return Owner != nullptr ? Owner->IndexOf(this) : -1; }

// A menu without an opening item is level 0; the submenu of one of its entries is level 1, since
// owner_->Owner leads back to that menu.
int TdecMenu::Level() const { return owner_ != nullptr && owner_->Owner != nullptr ? owner_->Owner->Level() + 1 : 0; }

int TdecMenu::IndexOf(const TdecMenuItem* item) const
{
    const auto found = std::find_if(items_.begin(), items_.end(), [&](const auto& own) { return own.get() == item; });
    return found != items_.end() ? static_cast<int>(found - items_.begin()) : -1;
}

TdecMenuItem& TdecMenu::Add(std::int32_t id, const std::wstring& caption, const std::wstring& help)
{
    auto item = std::make_unique<TdecMenuItem>();
    item->Owner = this;
    item->ID = id;
    item->Caption = caption;
    item->Help = help;
    items_.push_back(std::move(item));
    return *items_.back();
}

TdecMenuItem& TdecMenu::AddSeparator()
{
    TdecMenuItem& separator = Add(0, L"-");
    // This flag, not the "-" caption, is what tidying and layout test.
    separator.Separator = true;
    return separator;
}

void TdecMenu::Optimize()
{
    for (auto& item : items_) {
        if (item->Separator) {
            item->Verb.clear();
            item->Default = false;
            item->DropSubMenu();
        }
    }
    // The test holds only for two separators, so ordinary entries never merge: A, -, -, -, B
    // becomes A, -, B.
    const auto doubled = std::unique(items_.begin(), items_.end(),
                                     [](const auto& a, const auto& b) { return a->Separator && b->Separator; });
    items_.erase(doubled, items_.end());
    if (owner_ != nullptr) {  // inside a submenu no separator opens or closes it
        while (!items_.empty() && items_.back()->Separator)
            items_.pop_back();
        while (!items_.empty() && items_.front()->Separator)
            items_.erase(items_.begin());
    }
    for (auto& item : items_) {
        // Asking SubMenuIfAny first keeps SubMenu() from creating an empty menu for each plain
        // entry.
        if (item->SubMenuIfAny() != nullptr)
            item->SubMenu().Optimize();
    }
}

TdecMenuItem* TdecMenu::FirstDefault()
{
    // An entry is tested before its own submenu, and that submenu before the next sibling, so a
    // default nested in the first entry wins over a later one at this level.
    for (auto& item : items_) {
        if (item->Default)
            return item.get();
        if (item->SubMenuIfAny() != nullptr) {
            if (TdecMenuItem* found = item->SubMenu().FirstDefault())
                return found;
        }
    }
    return nullptr;
}

void TdecMenu::OptimizeForDefault()
{
    TdecMenuItem* chosen = FirstDefault();
    // The chosen entry may sit deep in the tree that clear() destroys, so it is moved out first.
    // With no default the menu ends up empty.
    std::unique_ptr<TdecMenuItem> kept;
    if (chosen != nullptr) {
        auto& siblings = chosen->Owner->items_;
        const auto at = std::find_if(siblings.begin(), siblings.end(), [&](const auto& own) { return own.get() == chosen; });
        kept = std::move(*at);
        siblings.erase(at);
    }
    items_.clear();
    if (kept) {
        // The menu that held the entry may be gone by now, so its back pointer must be set anew.
        kept->Owner = this;
        items_.push_back(std::move(kept));
    }
}

void TdecMenu::OptimizeForInvoke()
{
    items_.erase(std::remove_if(items_.begin(), items_.end(), [](const auto& item) { return item->Verb.empty(); }),
                 items_.end());
}

void TdecMenu::ForgetNumbers()
{
    for (auto& item : items_) {
        item->InternalID = -1;
        item->InternalIDOffset = -1;
        if (item->SubMenuIfAny() != nullptr)
            item->SubMenu().ForgetNumbers();
    }
}

std::vector<TdecInsertStep> TdecMenu::Layout(std::int32_t firstId, int hostIndex, bool topSeparator,
                                             bool bottomSeparator)
{
    // Entries that get no number this time, such as hidden ones, would otherwise keep an old
    // offset and be found in place of the right entry.
    ForgetNumbers();
    std::vector<TdecInsertStep> steps;
    LayoutInto(steps, firstId, hostIndex, topSeparator, bottomSeparator);
    return steps;
}

void TdecMenu::LayoutInto(std::vector<TdecInsertStep>& steps, std::int32_t firstId, int position, bool topSeparator,
                          bool bottomSeparator)
{
    // Hidden entries drop out before separators are judged, so a separator followed only by hidden
    // entries counts as the last one.
    std::vector<TdecMenuItem*> visible;
    for (auto& item : items_) {
        if (item->Visible)
            visible.push_back(item.get());
    }
    const bool top = owner_ == nullptr;
    for (size_t i = 0; i < visible.size(); ++i) {
        TdecMenuItem& item = *visible[i];
        if (item.Separator) {
            const auto entry = [](const TdecMenuItem* other) { return !other->Separator; };
            const bool before = std::any_of(visible.begin(), visible.begin() + static_cast<long>(i), entry);
            const bool after = std::any_of(visible.begin() + static_cast<long>(i) + 1, visible.end(), entry);
            // A separator stays between entries; at the edge it stays only in the top menu and
            // only if the matching flag asks for it.
            const bool keep = (before && after) || (top && !before && topSeparator) || (top && !after && bottomSeparator);
            if (!keep)
                continue;
        } else if (item.HasSubMenu()) {
            // With firstId 100 and host index 5, the menu A, B{C, D} gives A 100, C 101, D 102 and
            // B 103. A and B take positions 5 and 6, C and D positions 0 and 1 in their own menu.
            item.SubMenu().LayoutInto(steps, firstId, 0, false, false);  // numbered before their opener
        }
        const auto counter = static_cast<std::int32_t>(steps.size());
        item.InternalIDOffset = counter;
        item.InternalID = firstId + counter;
        steps.push_back({&item, this, position++});
    }
}

TdecMenuItem* TdecMenu::FindCommandByInternalIDOffset(std::int32_t offset)
{
    // Unnumbered entries carry -1, which a negative offset could match.
    if (offset < 0)
        return nullptr;
    for (auto& item : items_) {
        if (item->InternalIDOffset == offset)
            return item.get();
        if (item->SubMenuIfAny() != nullptr) {
            if (TdecMenuItem* found = item->SubMenu().FindCommandByInternalIDOffset(offset))
                return found;
        }
    }
    return nullptr;
}

TdecMenuItem* TdecMenu::FindCommandByVerb(const std::wstring& verb)
{
    if (verb.empty())
        return nullptr;
    // Hosts send verbs in any case ("Open", "OPEN"), as the shell compares them.
    const std::wstring wanted = LowerCase(verb);
    for (auto& item : items_) {
        if (!item->Verb.empty() && LowerCase(item->Verb) == wanted)
            return item.get();
        if (item->SubMenuIfAny() != nullptr) {
            if (TdecMenuItem* found = item->SubMenu().FindCommandByVerb(verb))
                return found;
        }
    }
    return nullptr;
}

std::size_t CopyCommandString(const std::wstring& text, wchar_t* buffer, std::size_t capacity)
{
    if (buffer == nullptr || capacity == 0)
        return 0;
    // One place is kept for the zero: "upload" with capacity 5 is cut to "uplo" and returns 4. The
    // check above also keeps capacity - 1 from wrapping.
    const std::size_t length = std::min(text.size(), capacity - 1);
    std::copy_n(text.begin(), length, buffer);
    buffer[length] = L'\0';
    return length;
}
