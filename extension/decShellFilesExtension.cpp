/*
 * Reads the names of the selected items out of the data object the host passes, and keeps that
 * object together with the folder for the derived handlers. ReadDataObjectNames tries several
 * formats in a fixed order and takes the first that can be read; each reader answers nullopt to
 * pass the turn on. Initialize stores a new selection after Reset has cleared the old one, and its
 * inited_ flag is what tells a ready object from an empty one.
 */
#include "extension/decShellFilesExtension.h"

#include <shobjidl.h>

#include <cstdint>
#include <optional>

namespace {

// The host's data is outside input: more than this is no selection of files.
constexpr SIZE_T kMaxFormatBytes = 64u << 20;

using TNames = std::optional<std::vector<TSelectedName>>;

// The shell allocates display names with the COM task allocator, so they must go back through
// CoTaskMemFree, which accepts null.
struct TTaskString {
    wchar_t* Text = nullptr;
    ~TTaskString() { CoTaskMemFree(Text); }
};

// Owns what GetData fills in. The medium starts zeroed, which means TYMED_NULL, so releasing it is
// harmless even if GetData failed and wrote nothing.
class TMedium {
public:
    ~TMedium() { ReleaseStgMedium(&medium_); }
    STGMEDIUM* Put() { return &medium_; }
    const STGMEDIUM& Get() const { return medium_; }

private:
    STGMEDIUM medium_{};
};

// Returns a copy, so the bytes outlive the medium, which is released on return. GlobalSize may
// report more than the source asked for because blocks are rounded up; readers must therefore find
// the end from the format's own contents and not from the length.
std::optional<std::vector<std::uint8_t>> FormatBytes(IDataObject* data, CLIPFORMAT format)
{
    FORMATETC request{format, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    TMedium medium;
    if (FAILED(data->GetData(&request, medium.Put())))
        return std::nullopt;
    // A source may answer with another medium than the one requested, and the union's hGlobal has
    // a meaning only for TYMED_HGLOBAL.
    if (medium.Get().tymed != TYMED_HGLOBAL || medium.Get().hGlobal == nullptr)
        return std::nullopt;
    const SIZE_T size = GlobalSize(medium.Get().hGlobal);
    if (size > kMaxFormatBytes)
        return std::nullopt;
    const void* bytes = GlobalLock(medium.Get().hGlobal);
    if (bytes == nullptr)
        return std::nullopt;
    const auto* first = static_cast<const std::uint8_t*>(bytes);
    std::vector<std::uint8_t> copy(first, first + size);
    GlobalUnlock(medium.Get().hGlobal);
    return copy;
}

std::optional<std::vector<std::uint8_t>> FormatBytes(IDataObject* data, const wchar_t* formatName)
{
    // Registering a name that already exists returns its existing number, so this finds the format
    // the source registered. These numbers lie between 0xC000 and 0xFFFF and fit into CLIPFORMAT.
    const UINT format = RegisterClipboardFormatW(formatName);
    if (format == 0)
        return std::nullopt;
    return FormatBytes(data, static_cast<CLIPFORMAT>(format));
}

// The length is passed explicitly, so the text needs no closing zero and the result gets none
// counted in. Text that cannot be converted becomes an empty string.
std::wstring FromAnsi(std::string_view text)
{
    if (text.empty())
        return {};
    const int length = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length > 0 ? length : 0), L'\0');
    if (length > 0)
        MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
    return wide;
}

TBytes View(const std::vector<std::uint8_t>& bytes) { return TBytes(bytes.data(), bytes.size()); }

// A file-system item by its full path; anything else by its display name, as a virtual item:
// the program can only upload files it can open.
TSelectedName NameOfItem(IShellItem* item)
{
    SFGAOF attributes = 0;
    TTaskString name;
    // GetAttributes also succeeds, with S_FALSE, when the item lacks the attribute, so the
    // returned bit has to be tested as well.
    if (SUCCEEDED(item->GetAttributes(SFGAO_FILESYSTEM, &attributes)) && (attributes & SFGAO_FILESYSTEM) != 0 &&
        SUCCEEDED(item->GetDisplayName(SIGDN_FILESYSPATH, &name.Text)))
        return {name.Text, 0};
    // An item without any readable name still gives an entry, empty and marked virtual, so it is
    // not silently missing from the selection.
    if (FAILED(item->GetDisplayName(SIGDN_NORMALDISPLAY, &name.Text)) || name.Text == nullptr)
        return {L"", kVirtualAttribute};
    return {name.Text, kVirtualAttribute};
}

// One item that cannot be fetched rejects the whole array. The next format then gets its chance,
// and no partial selection passes for the full one.
TNames ReadShellItemArray(IDataObject* data)
{
    TComPtr<IShellItemArray> items;
    if (FAILED(SHCreateShellItemArrayFromDataObject(data, IID_IShellItemArray, items.PutVoid())) || !items)
        return std::nullopt;
    DWORD count = 0;
    if (FAILED(items->GetCount(&count)))
        return std::nullopt;
    std::vector<TSelectedName> names;
    for (DWORD i = 0; i < count; ++i) {
        TComPtr<IShellItem> item;
        if (FAILED(items->GetItemAt(i, item.Put())) || !item)
            return std::nullopt;
        names.push_back(NameOfItem(item.Get()));
    }
    return names;
}

// `id` points into the bytes of `list`, so `lists` must live through the loop. As with the item
// array, one list without an item rejects them all.
TNames ReadIdLists(IDataObject* data)
{
    const auto bytes = FormatBytes(data, CFSTR_SHELLIDLIST);
    const auto lists = bytes ? ReadShellIdList(View(*bytes)) : std::nullopt;
    if (!lists)
        return std::nullopt;
    std::vector<TSelectedName> names;
    for (const auto& list : *lists) {
        const auto* id = reinterpret_cast<PCIDLIST_ABSOLUTE>(list.data());
        TComPtr<IShellItem> item;
        if (FAILED(SHCreateItemFromIDList(id, IID_IShellItem, item.PutVoid())) || !item)
            return std::nullopt;
        names.push_back(NameOfItem(item.Get()));
    }
    return names;
}

TNames ReadHDropFormat(IDataObject* data)
{
    const auto bytes = FormatBytes(data, CF_HDROP);
    return bytes ? ReadHDrop(View(*bytes), FromAnsi) : std::nullopt;
}

// The ANSI descriptor is read only if the source has no wide one. A wide descriptor that is
// present but unreadable ends this reader with nullopt.
TNames ReadDescriptorFormat(IDataObject* data)
{
    if (const auto wide = FormatBytes(data, CFSTR_FILEDESCRIPTORW))
        return ReadFileGroupDescriptor(View(*wide), true, FromAnsi);
    if (const auto ansi = FormatBytes(data, CFSTR_FILEDESCRIPTORA))
        return ReadFileGroupDescriptor(View(*ansi), false, FromAnsi);
    return std::nullopt;
}

// Tried last because this format carries a single file name, which would cut a larger selection
// down to one.
TNames ReadFileNameFormat(IDataObject* data)
{
    const auto bytes = FormatBytes(data, CFSTR_FILENAMEW);
    return bytes ? ReadFileNameW(View(*bytes)) : std::nullopt;
}

} // namespace

TdecSelectionNames ReadDataObjectNames(IDataObject* data)
{
    TdecSelectionNames selection;
    if (data == nullptr)
        return selection;
    // The first reader with a result ends the search, even if its list is empty. One virtual item
    // clears NoVirtualItems for the whole selection: two files and one virtual item give three
    // names and false.
    for (const auto reader : {ReadShellItemArray, ReadIdLists, ReadHDropFormat, ReadDescriptorFormat,
                              ReadFileNameFormat}) {
        const TNames names = reader(data);
        if (!names)
            continue;
        for (const auto& name : *names) {
            selection.Names.push_back(name.FileName);
            if ((name.Attr & kVirtualAttribute) != 0)
                selection.NoVirtualItems = false;
        }
        break;
    }
    return selection;
}

// Reset is virtual, so a derived class drops what it built for the previous selection as well. The
// folder's list is cloned because the host's own is only good for this call. inited_ is set last:
// if cloning fails, the object stays uninitialised and the menu calls refuse to work. A null data
// object is not rejected here.
HRESULT TdecShellFilesExtension::Initialize(PCIDLIST_ABSOLUTE folder, IDataObject* data, HKEY programKey)
{
    (void)programKey;
    return ComTry([&] {
        Reset();
        if (folder != nullptr) {
            folder_.reset(ILCloneFull(folder));
            if (!folder_)
                return E_OUTOFMEMORY;
        }
        data_ = TComPtr<IDataObject>::Share(data);
        inited_ = true;
        return S_OK;
    });
}

// Clears inited_ along with the folder and the data object, so the object counts as empty until
// the next successful Initialize.
void TdecShellFilesExtension::Reset()
{
    TdecShellBaseExtension::Reset();
    inited_ = false;
    folder_.reset();
    data_.Reset();
}

// Adds its one interface and leaves the rest to the base; the context-menu class asks here in turn
// after its own.
void* TdecShellFilesExtension::FindInterface(REFIID iid)
{
    if (iid == IID_IShellExtInit)
        return static_cast<IShellExtInit*>(this);
    return TdecShellBaseExtension::FindInterface(iid);
}
