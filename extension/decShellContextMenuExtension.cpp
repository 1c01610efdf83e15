/*
 * Turns the extension's menu model into real menu entries, and maps what the host later sends, an
 * identifier offset or a verb, back to the model's item. QueryContextMenu rebuilds the model from
 * the current selection, lays it out as a list of insert steps and carries these out.
 * InvokeCommand and GetCommandString then look items up in that same model, so it has to stay in
 * place between the calls. The base class must have been given a selection first, since building
 * and invoking both fail without it. Icons come from a process-wide cache of pixels behind a lock,
 * while each object owns the bitmaps it hands to the menu.
 */
#include "extension/decShellContextMenuExtension.h"

#include <shellapi.h>

#include <cstdint>
#include <cstring>
#include <cwchar>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// GCS_VERBICONW: the entry's icon location, as UTF-16.
constexpr UINT kVerbIconW = 0x14;

// ExtractIconExW hands its icons over to the caller, and each one held this way is released with
// DestroyIcon on every return path.
struct TIconDelete {
    void operator()(HICON icon) const { DestroyIcon(icon); }
};
using TIcon = std::unique_ptr<std::remove_pointer_t<HICON>, TIconDelete>;

// For contexts made by CreateCompatibleDC, which are ended with DeleteDC; ReleaseDC belongs to
// contexts obtained with GetDC.
struct TDcDelete {
    void operator()(HDC dc) const { DeleteDC(dc); }
};
using TMemoryDc = std::unique_ptr<std::remove_pointer_t<HDC>, TDcDelete>;

// An icon drawn before: its pixels, and what it was drawn from (the file as it was then, and the
// size). A menu for every right click must not read and parse the program's file each time; a
// file that changed (a new version of the program) is drawn anew.
struct TDrawnIcon {
    // The four fields before the pixels form the key that SameSource compares. Width and Height
    // belong to it because the system's small-icon size can differ from the one at the time of
    // drawing. Pixels holds Width * Height values, row by row from the top.
    FILETIME Written{};
    ULONGLONG Bytes = 0;
    int Width = 0;
    int Height = 0;
    std::vector<std::uint32_t> Pixels;
};

// Explorer builds menus on several threads: the drawn icons are shared under a lock.
SRWLOCK drawnLock = SRWLOCK_INIT;
// The reference may be used only while drawnLock is held, shared for looking up and exclusive for
// changing. Entries are replaced but not removed, so the map grows with the number of distinct
// icon locations.
std::map<std::wstring, TDrawnIcon>& DrawnIcons()
{
    static std::map<std::wstring, TDrawnIcon> drawn;  // by "path,index"
    return drawn;
}

// True only if time, file size and both dimensions match. IconBitmap relies on the dimensions
// here: equal ones guarantee that the stored pixels have exactly the length it copies.
bool SameSource(const TDrawnIcon& drawn, const WIN32_FILE_ATTRIBUTE_DATA& file, ULONGLONG bytes, int width, int height)
{
    return CompareFileTime(&drawn.Written, &file.ftLastWriteTime) == 0 && drawn.Bytes == bytes &&
           drawn.Width == width && drawn.Height == height;
}

// A 32-bit top-down bitmap of `width` x `height` for a menu entry, and its pixels.
HBITMAP NewEntryBitmap(int width, int height, std::uint32_t*& pixels)
{
    // At 32 bits a pixel the rows need no padding, so the pixels are one run of width * height
    // values: 16 x 16 gives 256. That memory belongs to the bitmap and is valid only until the
    // bitmap is deleted; the caller owns the bitmap. On failure both the handle and `pixels` are
    // null.
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;  // top-down
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    pixels = static_cast<std::uint32_t*>(bits);
    return bitmap;
}

// Draws the icon at `path`, `index` into a new bitmap; nothing when it cannot be loaded.
HBITMAP DrawIcon(const std::wstring& path, int index, int width, int height, std::uint32_t*& pixels)
{
    // Only the small icon is asked for. A negative index names a resource identifier instead of a
    // position, as usual for ExtractIconExW.
    HICON small = nullptr;
    if (ExtractIconExW(path.c_str(), index, nullptr, &small, 1) == 0 || small == nullptr)
        return nullptr;
    const TIcon icon(small);
    const TMemoryDc dc(CreateCompatibleDC(nullptr));
    if (!dc)
        return nullptr;
    HBITMAP bitmap = NewEntryBitmap(width, height, pixels);
    if (bitmap == nullptr)
        return nullptr;
    // The old bitmap must go back into the context before the new one is handed out, because a
    // bitmap still selected into a context cannot be selected into another for drawing.
    const HGDIOBJ old = SelectObject(dc.get(), bitmap);
    DrawIconEx(dc.get(), 0, 0, icon.get(), width, height, 0, nullptr, DI_NORMAL);
    SelectObject(dc.get(), old);
    // GDI may batch its drawing calls. The caller reads the pixels directly from memory, so the
    // batch has to be carried out first.
    GdiFlush();
    return bitmap;
}

// "path,index": the icon at the system's small-icon size, drawn into a 32-bit bitmap with its
// alpha channel, which is what a menu entry shows beside its text. Nothing when it cannot be
// loaded: the entry then shows without an icon. Each menu gets a bitmap of its own.
HBITMAP IconBitmap(const std::wstring& location)
{
    // The last comma separates the index, since a path may contain commas itself: "C:\a,b\x.exe,2"
    // gives the path "C:\a,b\x.exe" and the index 2. Without a comma, or with nothing before it,
    // there is no icon. An index without digits reads as 0.
    const auto comma = location.find_last_of(L',');
    if (comma == std::wstring::npos || comma == 0)
        return nullptr;
    const std::wstring path = location.substr(0, comma);
    const int index = static_cast<int>(std::wcstol(location.c_str() + comma + 1, nullptr, 10));
    // Read on every call, also for an icon in the cache, because the time and size decide whether
    // the cached pixels still count. A file that is gone therefore yields no icon even if it was
    // drawn before.
    WIN32_FILE_ATTRIBUTE_DATA file{};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &file))
        return nullptr;
    const ULONGLONG bytes = (static_cast<ULONGLONG>(file.nFileSizeHigh) << 32) | file.nFileSizeLow;
    const int width = GetSystemMetrics(SM_CXSMICON);
    const int height = GetSystemMetrics(SM_CYSMICON);
    const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);

    std::uint32_t* pixels = nullptr;
    // The lock is kept until the pixels are copied: another thread could otherwise replace the
    // entry and free its vector during the copy.
    AcquireSRWLockShared(&drawnLock);
    const auto found = DrawnIcons().find(location);
    if (found != DrawnIcons().end() && SameSource(found->second, file, bytes, width, height)) {
        HBITMAP bitmap = NewEntryBitmap(width, height, pixels);
        if (bitmap != nullptr)
            std::memcpy(pixels, found->second.Pixels.data(), count * sizeof(std::uint32_t));
        ReleaseSRWLockShared(&drawnLock);
        return bitmap;
    }
    ReleaseSRWLockShared(&drawnLock);

    // Drawn without the lock, so a slow file does not hold up other threads' menus. Two threads
    // may draw the same icon at once; the later one simply replaces the entry.
    HBITMAP bitmap = DrawIcon(path, index, width, height, pixels);
    if (bitmap == nullptr)
        return nullptr;
    try {
        // The pixels are copied into the new entry before the exclusive lock is taken, so readers
        // wait only for the change to the map.
        TDrawnIcon drawn{file.ftLastWriteTime, bytes, width, height, std::vector<std::uint32_t>(pixels, pixels + count)};
        AcquireSRWLockExclusive(&drawnLock);
        DrawnIcons().insert_or_assign(location, std::move(drawn));
        ReleaseSRWLockExclusive(&drawnLock);
    } catch (const std::bad_alloc&) {
        // drawn again next time
    }
    return bitmap;
}

// Popup menus made for submenus; those that never got attached to an entry are destroyed.
class TPopups {
public:
    // Once a popup hangs on an entry, its parent menu destroys it, and destroying it here too
    // would pull it out of the host's menu. DestroyMenu also takes nested submenus along, so when
    // QueryContextMenu gives up halfway, popups attached to an unattached one go with it.
    ~TPopups()
    {
        for (auto& [menu, popup] : popups_) {
            if (!popup.Attached)
                DestroyMenu(popup.Handle);
        }
    }
    // Creates the popup on first use, so a submenu without entries gets none. The exception ends
    // in ComTry, which makes it E_FAIL for the host.
    HMENU For(const TdecMenu* menu)
    {
        auto& popup = popups_[menu];
        if (popup.Handle == nullptr) {
            popup.Handle = CreatePopupMenu();
            if (popup.Handle == nullptr)
                throw std::runtime_error("no popup menu");
        }
        return popup.Handle;
    }
    // The popup of an opener's submenu, when any of its entries went in.
    HMENU Existing(const TdecMenu* menu) const
    {
        const auto found = popups_.find(menu);
        return found == popups_.end() ? nullptr : found->second.Handle;
    }
    // To be called only after the opener went in successfully; from then on the menu holding the
    // opener owns the popup.
    void Attached(const TdecMenu* menu) { popups_[menu].Attached = true; }

private:
    struct TPopup {
        HMENU Handle = nullptr;
        bool Attached = false;
    };
    std::map<const TdecMenu*, TPopup> popups_;
};

// TRUE makes `position` a zero-based place in `target` and not the identifier of an existing
// entry.
bool Insert(HMENU target, int position, MENUITEMINFOW& info)
{
    return InsertMenuItemW(target, static_cast<UINT>(position), TRUE, &info) != FALSE;
}

// ANSI for the narrow kinds of GetCommandString: at most size - 1 bytes and a zero, never half a
// double-byte character.
void CopyAnsi(const std::wstring& text, char* buffer, UINT size)
{
    // There is no room even for the zero, and size - 1 below would wrap around to a huge number.
    if (size == 0)
        return;
    std::string ansi;
    if (!text.empty()) {
        const int length = WideCharToMultiByte(CP_ACP, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0,
                                               nullptr, nullptr);
        ansi.resize(static_cast<std::size_t>(length > 0 ? length : 0));
        if (length > 0)
            WideCharToMultiByte(CP_ACP, 0, text.c_str(), static_cast<int>(text.size()), ansi.data(), length, nullptr,
                                nullptr);
    }
    std::size_t keep = 0;
    // Walks whole characters and stops before the first that does not fit. With size 4 and two
    // double-byte characters, the first ends at 2, the second would end at 4 and exceed 3, so 2
    // bytes and the zero are written.
    for (std::size_t at = 0; at < ansi.size();) {
        const std::size_t step = IsDBCSLeadByte(static_cast<BYTE>(ansi[at])) ? 2 : 1;
        if (at + step > size - 1)
            break;
        at += step;
        keep = at;
    }
    ansi.copy(buffer, keep);
    buffer[keep] = '\0';
}

std::wstring FromAnsi(const char* text)
{
    // With -1 as the length the count includes the closing zero: "open" gives 5, and the string is
    // cut back to 4 after the conversion. A count of 1 is an empty text and 0 a failure; both
    // return an empty string.
    const int length = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    if (length <= 1)
        return {};
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text, -1, wide.data(), length);
    wide.resize(static_cast<std::size_t>(length - 1));
    return wide;
}

} // namespace

void TdecShellContextMenuExtension::Initialize()
{
    TdecShellFilesExtension::Initialize();
    MayChangeDefaultMenu = true;
}

// HasMenu is false unless a derived class overrides it, so a class must both declare its menu and
// name at least one non-blank file type before it can be registered.
bool TdecShellContextMenuExtension::RegistrationCheck() const
{
    return TdecShellFilesExtension::RegistrationCheck() && HasMenu() && !FileTypes().empty();
}

// The base's Initialize calls this for every new selection, so a model built for the previous one
// cannot answer for the next. The bitmaps stay, since a menu of the host may still draw them; the
// next QueryContextMenu releases them.
void TdecShellContextMenuExtension::Reset()
{
    TdecShellFilesExtension::Reset();
    menu_.reset();
}

// COM compares objects by their IUnknown pointer, so that request must give the same address each
// time. The object has several IUnknown bases, hence the fixed way through IContextMenu3. An
// unsupported interface leaves *object null; a supported one gets a reference that the caller must
// release.
HRESULT TdecShellContextMenuExtension::QueryInterface(REFIID iid, void** object)
{
    if (object == nullptr)
        return E_POINTER;
    *object = iid == IID_IUnknown ? static_cast<IContextMenu3*>(this) : FindInterface(iid);
    if (*object == nullptr)
        return E_NOINTERFACE;
    AddRef();
    return S_OK;
}

void* TdecShellContextMenuExtension::FindInterface(REFIID iid)
{
    // Each of the three interfaces extends the one before, so a single pointer serves them all.
    if (iid == IID_IContextMenu || iid == IID_IContextMenu2 || iid == IID_IContextMenu3)
        return static_cast<IContextMenu3*>(this);
    return TdecShellFilesExtension::FindInterface(iid);
}

void TdecShellContextMenuExtension::BuildMenu(const std::vector<std::wstring>& names, TdecMenu& menu)
{
    (void)names;
    (void)menu;
}

bool TdecShellContextMenuExtension::ExecuteItem(const std::vector<std::wstring>& names, TdecMenuItem& item)
{
    (void)names;
    (void)item;
    return false;
}

// Clears and refills an existing model. An unusable selection leaves it empty, which
// QueryContextMenu answers with zero entries and InvokeCommand with E_FAIL.
void TdecShellContextMenuExtension::RebuildModel()
{
    if (menu_)
        menu_->Clear();
    else
        menu_ = std::make_unique<TdecMenu>();
    const TdecSelectionNames selection = ReadSelectionNames();
    if (selection.Usable())
        BuildMenu(selection.Names, *menu_);
}

HRESULT TdecShellContextMenuExtension::QueryContextMenu(HMENU menu, UINT index, UINT firstId, UINT lastId,
                                                        UINT flags)
{
    return ComTry([&] {
        if (!Inited())
            return E_FAIL;
        // The menu of an earlier call on this object is gone: so are its bitmaps.
        bitmaps_.clear();
        RebuildModel();
        menu_->Optimize();
        // Default-only takes precedence when both flags are set. In either case the menu is not
        // meant for display, so no time goes into loading icons.
        const bool defaultOnly = (flags & CMF_DEFAULTONLY) != 0;
        const bool forInvoke = (flags & CMF_OPTIMIZEFORINVOKE) != 0;
        if (defaultOnly)
            menu_->OptimizeForDefault();
        else if (forInvoke)
            menu_->OptimizeForInvoke();
        const bool withIcons = !defaultOnly && !forInvoke;

        // Each step points at an item and a menu of the model, so the model must not change while
        // the steps are carried out. The range check counts one identifier per step: 100 to 109
        // has room for 10 steps (9 > 9 is false), while 11 are refused (10 > 9). Testing for no
        // steps and for lastId < firstId first keeps the unsigned subtractions from wrapping.
        const auto steps = menu_->Layout(static_cast<std::int32_t>(firstId), static_cast<int>(index), true, true);
        if (!steps.empty() && (lastId < firstId || steps.size() - 1 > lastId - firstId)) {
            // The host has fewer identifiers than the entries need: offer nothing rather than
            // entries that would answer to another handler's identifiers.
            menu_->Clear();
            return MAKE_HRESULT(SEVERITY_SUCCESS, 0, 0);
        }
        TPopups popups;
        std::map<std::wstring, HBITMAP> icons;  // entries that share an icon share its bitmap
        for (const TdecInsertStep& step : steps) {
            TdecMenuItem& item = *step.Item;
            // Entries of the model's root go straight into the host's menu, all others into the
            // popup of their submenu.
            HMENU target = step.Menu == menu_.get() ? menu : popups.For(step.Menu);
            MENUITEMINFOW info{};
            info.cbSize = sizeof info;
            info.fMask = MIIM_ID | MIIM_FTYPE;
            info.wID = static_cast<UINT>(item.InternalID);
            if (item.Separator) {
                info.fType = MFT_SEPARATOR;
                if (!Insert(target, step.Position, info))
                    return E_FAIL;
                continue;
            }
            // The structure wants a writable pointer, so it gets a copy, which must live until the
            // last Insert below.
            std::wstring caption = item.Caption;
            info.fMask |= MIIM_STRING | MIIM_STATE;
            info.dwTypeData = caption.data();
            info.fType = item.Checked && item.RadioCheck ? MFT_RADIOCHECK : MFT_STRING;
            info.fState = (item.Enabled ? 0u : MFS_DISABLED) | (item.Checked ? MFS_CHECKED : 0u);
            // Finds a popup only if a step has already put an entry into it. The steps of a
            // submenu must thus come before the step of its opener, which otherwise goes in as a
            // plain entry.
            HMENU popup = item.SubMenuIfAny() != nullptr ? popups.Existing(item.SubMenuIfAny()) : nullptr;
            if (popup != nullptr) {
                info.fMask |= MIIM_SUBMENU;
                info.hSubMenu = popup;
            }
            if (withIcons && !item.IconFileName.empty()) {
                // The failure is remembered too: a null bitmap stays in the map, so further
                // entries with the same location do not try to load it again.
                auto [icon, loaded] = icons.try_emplace(item.IconFileName, nullptr);
                if (loaded && (icon->second = IconBitmap(item.IconFileName)) != nullptr)
                    bitmaps_.emplace_back(icon->second);
                if (icon->second != nullptr) {
                    info.fMask |= MIIM_BITMAP;
                    info.hbmpItem = icon->second;
                }
            }
            bool inserted = false;
            // Marking the default is optional: if the insertion fails with the mark, the entry is
            // tried once more without it, and only that second failure gives up the menu.
            if (item.Default) {
                info.fState |= MFS_DEFAULT;
                inserted = Insert(target, step.Position, info);
                info.fState &= ~static_cast<UINT>(MFS_DEFAULT);
            }
            if (!inserted && !Insert(target, step.Position, info))
                return E_FAIL;
            if (popup != nullptr)
                popups.Attached(item.SubMenuIfAny());
        }
        // The host expects the largest identifier offset used plus one in the code part of the
        // result, and starts the next handler's identifiers after it. Separators and openers count
        // as well.
        return MAKE_HRESULT(SEVERITY_SUCCESS, 0, static_cast<USHORT>(steps.size()));
    });
}

TdecMenuItem* TdecShellContextMenuExtension::FindInvoked(const CMINVOKECOMMANDINFO& info)
{
    TdecMenuItem* item = FindByVerbOrOffset(info);
    // A separator takes an identifier but is nothing a user can choose.
    return item != nullptr && !item->Separator ? item : nullptr;
}

TdecMenuItem* TdecShellContextMenuExtension::FindByVerbOrOffset(const CMINVOKECOMMANDINFO& info)
{
    // A Unicode verb, when the host sent one, names the command whatever lpVerb holds.
    const bool unicode = info.cbSize >= sizeof(CMINVOKECOMMANDINFOEX) && (info.fMask & CMIC_MASK_UNICODE) != 0;
    // The size is tested before the cast, because a host that passes the shorter structure has no
    // lpVerbW behind it. A Unicode field holding a number and not a string falls through to
    // lpVerb.
    if (unicode) {
        const auto& extended = reinterpret_cast<const CMINVOKECOMMANDINFOEX&>(info);
        if (extended.lpVerbW != nullptr && !IS_INTRESOURCE(extended.lpVerbW))
            return menu_->FindCommandByVerb(extended.lpVerbW);
    }
    // A pointer whose high part is zero is no string but an offset from the first identifier given
    // to QueryContextMenu: with 100 as the first, 3 means identifier 103.
    if (IS_INTRESOURCE(info.lpVerb))
        return menu_->FindCommandByInternalIDOffset(LOWORD(reinterpret_cast<UINT_PTR>(info.lpVerb)));
    return menu_->FindCommandByVerb(FromAnsi(info.lpVerb));
}

HRESULT TdecShellContextMenuExtension::InvokeCommand(CMINVOKECOMMANDINFO* info)
{
    return ComTry([&] {
        if (info == nullptr || info->cbSize < sizeof(CMINVOKECOMMANDINFO))
            return E_INVALIDARG;
        if (!Inited())
            return E_FAIL;
        // A host may invoke a verb without having asked for a menu, so the model is built here
        // when there is none or it is empty.
        if (!menu_ || menu_->Count() == 0) {
            RebuildModel();
            if (menu_->Count() == 0)
                return E_FAIL;
        }
        TdecMenuItem* item = FindInvoked(*info);
        if (item == nullptr)
            return E_INVALIDARG;
        // The names are read from the selection again, as the model does not hand them on. An
        // entry is not executed if the selection is unusable by now.
        const TdecSelectionNames selection = ReadSelectionNames();
        if (!selection.Usable())
            return E_FAIL;
        return ExecuteItem(selection.Names, *item) ? S_OK : E_FAIL;
    });
}

HRESULT TdecShellContextMenuExtension::GetCommandString(UINT_PTR offset, UINT kind, UINT* reserved, CHAR* buffer,
                                                        UINT size)
{
    (void)reserved;
    return ComTry([&] {
        // The limit keeps the cast to a signed 32-bit number from turning a large offset negative.
        // Unlike InvokeCommand, this does not build a missing model.
        if (!menu_ || offset > 0x7FFFFFFF)
            return E_INVALIDARG;
        const TdecMenuItem* item = menu_->FindCommandByInternalIDOffset(static_cast<std::int32_t>(offset));
        if (item == nullptr)
            return E_INVALIDARG;
        const std::wstring* text = nullptr;
        switch (kind) {
        case GCS_VERBA:
        case GCS_VERBW:
            text = &item->Verb;
            break;
        case GCS_HELPTEXTA:
        case GCS_HELPTEXTW:
            text = &item->Help;
            break;
        case kVerbIconW:
            text = &item->IconFileName;
            break;
        // Validation asks only whether the entry exists, and the lookup above has already settled
        // that.
        case GCS_VALIDATEA:
        case GCS_VALIDATEW:
            return S_OK;
        default:
            return E_INVALIDARG;
        }
        // A null buffer of size 0 is accepted as a question without an answer to write; with any
        // other size it is an error.
        if (buffer == nullptr)
            return size == 0 ? S_OK : E_POINTER;
        // The Unicode kinds share one bit, kVerbIconW included (0x14 contains 4), and for them the
        // host's CHAR pointer really points to wide characters.
        if ((kind & GCS_UNICODE) != 0)
            CopyCommandString(*text, reinterpret_cast<wchar_t*>(buffer), size);
        else
            CopyAnsi(*text, buffer, size);
        return S_OK;
    });
}

HRESULT TdecShellContextMenuExtension::HandleMenuMsg(UINT message, WPARAM wParam, LPARAM lParam)
{
    return HandleMenuMsg2(message, wParam, lParam, nullptr);
}

HRESULT TdecShellContextMenuExtension::HandleMenuMsg2(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result)
{
    (void)wParam;
    (void)lParam;
    // Cleared for unknown messages too, so the host never reads an unset value. HandleMenuMsg
    // passes null because its interface has no result to return.
    if (result != nullptr)
        *result = 0;
    switch (message) {
    case WM_INITMENUPOPUP:
    case WM_DRAWITEM:
    case WM_MEASUREITEM:
    case WM_MENUCHAR:  // 0: MNC_IGNORE, none of our entries is owner-drawn
        return S_OK;
    default:
        return E_NOTIMPL;
    }
}
