// The Explorer extension through COM, the way Explorer uses it: registered by regsvr32, created
// through the registry, given real selections, asked for its entries, invoked. What it hands over
// is received by a window of the program's class in this process, byte for byte.
#include "extension/SendFileList.h"
#include "main/FmMain.h"
#include "platform/ComPtr.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "tests/support/UploadFixture.h"
#include "tests/support/UserClass.h"

#include <gtest/gtest.h>

#include <sddl.h>
#include <shlobj.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>

namespace fs = std::filesystem;

namespace {

// Wine shows the Unix root as drive Z:, so /build/x.dll becomes Z:\build\x.dll. The bytes are
// widened one by one, which is right for ASCII paths.
std::wstring WindowsPath(const char* unixPath)
{
    std::string path = std::string("Z:") + unixPath;
    std::replace(path.begin(), path.end(), '/', '\\');
    return std::wstring(path.begin(), path.end());
}

const std::wstring kDll = WindowsPath(TERVANIX_EXTENSION_UNIX);
// The build of this test's width: the 64-bit host loads the 64-bit DLL, the 32-bit host the other.
const std::wstring kWidth = sizeof(void*) == 8 ? L"64" : L"32";
// The bare module name, by which a test finds the DLL that COM has already loaded.
const std::wstring kDllName = L"Tervanix.Extension.RU." + kWidth + L".dll";
// Kept with its braces, because both the registry keys and CLSIDFromString need them.
const std::wstring kId = L"{4656AC20-E230-43D0-AB86-AFE0CF4120E7}";
// The extension's one class, as the registration writes it and as hosts ask for it.
const CLSID CLSID_TFTPContextMenu = [] {
    // Runs during static initialization, which follows the order of definition within a file, so
    // kId has to stay above this constant.
    CLSID id{};
    CLSIDFromString(kId.c_str(), &id);
    return id;
}();
const std::wstring kClassKey = L"CLSID\\" + kId;
// The ProgID carries the width while the class identifier does not, so the two builds have
// separate ProgID keys for the same class.
const std::wstring kProgId = L"Tervanix.Extension.RU." + kWidth + L".TFTPContextMenu";
// The key "*" stands for files of every type; folders and drives have keys of their own.
const std::wstring kHandlerKey = L"*\\ShellEx\\ContextMenuHandlers\\" + kId;
const std::wstring kDescription = L"Загрузчик файлов на любой хостинг";
const std::wstring kApproved = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved";

// Takes the command line by value because CreateProcessW may write into the buffer it is given.
// Returns 0xFFFFFFFF when the process cannot be started.
DWORD RunAndWait(std::wstring commandLine)
{
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process))
        return 0xFFFFFFFF;
    // After a minute the wait gives up. The exit code then reads STILL_ACTIVE, which is not 0, so
    // a caller that expects success still fails.
    WaitForSingleObject(process.hProcess, 60000);
    DWORD code = 0xFFFFFFFF;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return code;
}

// The callers put /s among the options, as a message box of regsvr32 would otherwise hold up the
// run until the timeout. The path is quoted because it may contain spaces.
DWORD Regsvr32(const std::wstring& options) { return RunAndWait(L"regsvr32.exe " + options + L" \"" + kDll + L"\""); }

// Reads a string value, or the key's default value when `name` is null. A missing key, a missing
// value, another value type and text too long for the buffer all give nullopt.
std::optional<std::wstring> ClassesValue(const std::wstring& key, const wchar_t* name = nullptr, HKEY root = HKEY_CLASSES_ROOT)
{
    wchar_t data[1024] = {};
    DWORD size = sizeof data;
    if (RegGetValueW(root, key.c_str(), name, RRF_RT_REG_SZ, nullptr, data, &size) != ERROR_SUCCESS)
        return std::nullopt;
    return std::wstring(data);
}

// HKEY_CLASSES_ROOT is a merged view of the machine's and the user's classes, so this tells that a
// key exists but not where. KeyExists takes the root for that.
bool ClassesKeyExists(const std::wstring& key)
{
    HKEY handle = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS)
        return false;
    RegCloseKey(handle);
    return true;
}

// A failed ASSERT_EQ here ends only this helper, not the test that called it. The stored size
// counts the terminating null, as REG_SZ requires.
void SetClassesValue(const std::wstring& key, const wchar_t* name, const std::wstring& data)
{
    HKEY handle = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &handle, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(handle, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                   static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(handle);
}

// For comparing paths, whose letter case Windows ignores and the registration need not keep.
std::wstring Lower(std::wstring text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](wchar_t c) { return static_cast<wchar_t>(towlower(c)); });
    return text;
}

// --- What the extension hands over --------------------------------------------------------------

struct TReceived {
    std::int32_t Command;
    std::string Payload;
    bool HasData;
};

// A window procedure is a plain function without an object of its own, so the messages are
// gathered here. Each new TReceiver empties the list.
std::vector<TReceived> received;

LRESULT CALLBACK ReceiverProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_COPYDATA) {
        // The data behind lParam belongs to the sender and is valid only while the message is
        // handled, so its bytes are copied.
        const auto& data = *reinterpret_cast<const COPYDATASTRUCT*>(lParam);
        // dwData is pointer-sized. Cutting it to 32 bits before making it signed gives -1 for
        // 0xFFFFFFFF in the 64-bit build too, whether or not the sender extended the sign.
        received.push_back({static_cast<std::int32_t>(static_cast<std::uint32_t>(data.dwData)),
                            std::string(static_cast<const char*>(data.lpData), data.cbData), data.lpData != nullptr});
        // TRUE tells the sender that the data was taken.
        return TRUE;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// A window of the program's class in this process: what the extension finds and addresses.
class TReceiver {
public:
    TReceiver()
    {
        // A window class can be registered once per process, and many tests create a receiver, so
        // a static local does it on first use and the class stays registered.
        static const ATOM registered = [] {
            WNDCLASSW windowClass{};
            windowClass.lpfnWndProc = ReceiverProc;
            windowClass.hInstance = GetModuleHandleW(nullptr);
            windowClass.lpszClassName = kMainWindowClass;
            return RegisterClassW(&windowClass);
        }();
        (void)registered;
        // A top-level window without the visible style: FindWindow can find it, yet nothing
        // appears on the screen.
        window_ = CreateWindowW(kMainWindowClass, L"receiver", 0, 0, 0, 0, 0, nullptr, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
        received.clear();
    }
    // The window must go with the receiver, since the end-to-end test requires that no window of
    // this class exists when it starts.
    ~TReceiver() { DestroyWindow(window_); }
    // A copy would destroy the same window twice.
    TReceiver(const TReceiver&) = delete;
    TReceiver& operator=(const TReceiver&) = delete;

private:
    HWND window_ = nullptr;
};

// The expected bytes: a UTF-8 byte order mark, then every path followed by CR LF, the last one
// included. The path C:\a gives EF BB BF, C:\a, 0D 0A.
std::string Payload(const std::vector<std::wstring>& paths)
{
    std::string bytes = "\xEF\xBB\xBF";
    for (const auto& path : paths)
        bytes += WideToUtf8(path) + "\r\n";
    return bytes;
}

// --- Selections ----------------------------------------------------------------------------------

struct TPidl {
    // The shell allocates the list with COM's task allocator, so it is freed with CoTaskMemFree,
    // which accepts null.
    ITEMIDLIST* List = nullptr;
    ~TPidl() { CoTaskMemFree(List); }
};

// The shell's own data object for items of one folder, as Explorer would pass it.
TComPtr<IDataObject> ShellSelection(const fs::path& folder, const std::vector<std::wstring>& names)
{
    // Goes from the desktop to the folder's ID list, from there to its IShellFolder, then to one
    // child ID per name and last to the data object for those children. A step that fails gives an
    // empty pointer.
    TComPtr<IShellFolder> desktop;
    SHGetDesktopFolder(desktop.Put());
    TPidl folderId;
    std::wstring folderPath = folder.wstring();
    if (FAILED(desktop->ParseDisplayName(nullptr, nullptr, folderPath.data(), nullptr, &folderId.List, nullptr)))
        return {};
    TComPtr<IShellFolder> shellFolder;
    if (FAILED(desktop->BindToObject(folderId.List, nullptr, IID_IShellFolder, shellFolder.PutVoid())))
        return {};
    // `children` owns the ID lists and `ids` only borrows them. The vector gets its full size at
    // once because moving a TPidl would copy the raw pointer and free the list twice.
    std::vector<TPidl> children(names.size());
    std::vector<PCUITEMID_CHILD> ids;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // ParseDisplayName takes a writable string, hence the copy.
        std::wstring name = names[i];
        if (FAILED(shellFolder->ParseDisplayName(nullptr, nullptr, name.data(), nullptr, &children[i].List, nullptr)))
            return {};
        ids.push_back(children[i].List);
    }
    TComPtr<IDataObject> data;
    if (FAILED(shellFolder->GetUIObjectOf(nullptr, static_cast<UINT>(ids.size()), ids.data(), IID_IDataObject,
                                          nullptr, data.PutVoid())))
        return {};
    return data;
}

// A data object that offers exactly one format, as an HGLOBAL.
class TOneFormat final : public IDataObject {
public:
    TOneFormat(CLIPFORMAT format, std::string bytes) : format_(format), bytes_(std::move(bytes)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override
    {
        if (iid == IID_IUnknown || iid == IID_IDataObject) {
            *object = static_cast<IDataObject*>(this);
            // A reference handed out through QueryInterface counts as the caller's own, to be
            // given back with Release.
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&references_)); }
    ULONG STDMETHODCALLTYPE Release() override
    {
        // The count is kept in a local because the member is gone once the object has deleted
        // itself.
        const LONG left = InterlockedDecrement(&references_);
        if (left == 0)
            delete this;
        return static_cast<ULONG>(left);
    }
    HRESULT STDMETHODCALLTYPE GetData(FORMATETC* request, STGMEDIUM* medium) override
    {
        if (QueryGetData(request) != S_OK)
            return DV_E_FORMATETC;
        // Every call makes a new block. With pUnkForRelease null it belongs to the caller, who
        // frees it through ReleaseStgMedium.
        HGLOBAL global = GlobalAlloc(GMEM_MOVEABLE, bytes_.size());
        std::copy(bytes_.begin(), bytes_.end(), static_cast<char*>(GlobalLock(global)));
        GlobalUnlock(global);
        medium->tymed = TYMED_HGLOBAL;
        medium->hGlobal = global;
        medium->pUnkForRelease = nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDataHere(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE QueryGetData(FORMATETC* request) override
    {
        // Only the format and the HGLOBAL bit of the medium matter. `tymed` is a set of flags, so
        // a request that also allows other media is still met.
        return request->cfFormat == format_ && (request->tymed & TYMED_HGLOBAL) != 0 ? S_OK : DV_E_FORMATETC;
    }
    HRESULT STDMETHODCALLTYPE GetCanonicalFormatEtc(FORMATETC*, FORMATETC* out) override
    {
        // The interface demands a null `ptd` even when the call fails.
        out->ptd = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE EnumFormatEtc(DWORD, IEnumFORMATETC**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE DUnadvise(DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE EnumDAdvise(IEnumSTATDATA**) override { return E_NOTIMPL; }

private:
    // Starts at one, the creator's reference, so a new object needs no AddRef.
    LONG references_ = 1;
    CLIPFORMAT format_;
    std::string bytes_;
};

TComPtr<IDataObject> OneFormat(CLIPFORMAT format, std::string bytes)
{
    return TComPtr<IDataObject>::Adopt(new TOneFormat(format, std::move(bytes)));
}

CLIPFORMAT Format(const wchar_t* name) { return static_cast<CLIPFORMAT>(RegisterClipboardFormatW(name)); }

// Appends the value's bytes as they lie in memory, so it suits plain structures and numbers
// without pointers.
template <class T>
void Append(std::string& bytes, const T& value)
{
    bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// Builds a drop list: the DROPFILES header, the names each with its terminator, then one more
// terminator as the end mark. An empty wide list is 20 header bytes and 2 zero bytes.
std::string HDrop(const std::vector<std::wstring>& paths, bool wide)
{
    DROPFILES header{};
    // The offset from the start of the block to the first name, which here follows the header
    // directly.
    header.pFiles = sizeof header;
    header.fWide = wide;
    std::string bytes;
    Append(bytes, header);
    for (const auto& path : paths) {
        // The ANSI branch narrows character by character, so it takes ASCII paths only; the
        // selection test gives it no Cyrillic name.
        if (wide)
            bytes.append(reinterpret_cast<const char*>(path.c_str()), (path.size() + 1) * sizeof(wchar_t));
        else
            bytes.append(std::string(path.begin(), path.end()) + '\0');
    }
    // Closes the list with an empty name, one character wide in the chosen encoding.
    bytes.append(wide ? 2 : 1, '\0');
    return bytes;
}

// A file-group descriptor is a count followed by that many FILEDESCRIPTORW records, all given the
// same attributes here.
std::string Descriptors(const std::vector<std::wstring>& names, DWORD attributes)
{
    std::string bytes;
    Append(bytes, static_cast<UINT>(names.size()));
    for (const auto& name : names) {
        FILEDESCRIPTORW descriptor{};
        // Declares dwFileAttributes as filled in; without the flag a reader has to ignore the
        // attributes.
        descriptor.dwFlags = FD_ATTRIBUTES;
        descriptor.dwFileAttributes = attributes;
        // Copies at most MAX_PATH - 1 characters and adds no terminator; the zeroed structure
        // supplies it.
        name.copy(descriptor.cFileName, MAX_PATH - 1);
        Append(bytes, descriptor);
    }
    return bytes;
}

// The format holds a single path as UTF-16 bytes, terminator included.
std::string FileNameW(const std::wstring& path)
{
    return std::string(reinterpret_cast<const char*>(path.c_str()), (path.size() + 1) * sizeof(wchar_t));
}

std::string FormatOf(IDataObject* data, CLIPFORMAT format)
{
    FORMATETC request{format, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    STGMEDIUM medium{};
    if (FAILED(data->GetData(&request, &medium)))
        return {};
    // GlobalSize may be larger than what the source asked for, so bytes can trail the data. A
    // shell ID list carries its own count and offsets, so a reader is not misled by them.
    std::string bytes(static_cast<const char*>(GlobalLock(medium.hGlobal)), GlobalSize(medium.hGlobal));
    GlobalUnlock(medium.hGlobal);
    ReleaseStgMedium(&medium);
    return bytes;
}

// --- The host's menu -----------------------------------------------------------------------------

struct TEntry {
    std::wstring Text;
    UINT Id = 0;
    bool Separator = false;
    bool Default = false;
    bool Checked = false;
    bool HasBitmap = false;
    std::vector<TEntry> Sub;
};

// Copies the menu into plain values, submenus by recursion, so that the result outlives the menu
// handle.
std::vector<TEntry> ReadMenu(HMENU menu)
{
    std::vector<TEntry> entries;
    const int count = GetMenuItemCount(menu);
    for (int i = 0; i < count; ++i) {
        wchar_t text[256] = {};
        // Made anew for each item because the call replaces `cch`, the buffer's length, with the
        // length of the text it found.
        MENUITEMINFOW info{};
        info.cbSize = sizeof info;
        info.fMask = MIIM_STRING | MIIM_ID | MIIM_STATE | MIIM_SUBMENU | MIIM_FTYPE | MIIM_BITMAP;
        info.dwTypeData = text;
        info.cch = 256;
        EXPECT_TRUE(GetMenuItemInfoW(menu, static_cast<UINT>(i), TRUE, &info));
        // A separator has no text, and the zeroed buffer then gives an empty string.
        TEntry entry{text, info.wID, (info.fType & MFT_SEPARATOR) != 0, (info.fState & MFS_DEFAULT) != 0,
                     (info.fState & MFS_CHECKED) != 0, info.hbmpItem != nullptr, {}};
        if (info.hSubMenu != nullptr)
            entry.Sub = ReadMenu(info.hSubMenu);
        entries.push_back(std::move(entry));
    }
    return entries;
}

struct TMenuHandle {
    HMENU Handle = CreatePopupMenu();
    // DestroyMenu also destroys the submenus attached to the menu.
    ~TMenuHandle() { DestroyMenu(Handle); }
};

// `size` counts characters, as in GetCommandString itself. The buffer is filled with 0x7F so that
// an answer without a terminator shows up as wrong text instead of ending at a lucky zero.
std::wstring CommandString(IContextMenu* menu, UINT_PTR offset, UINT kind, UINT size = 256, HRESULT* result = nullptr)
{
    std::vector<char> buffer(size * sizeof(wchar_t) + 2, '\x7F');
    const HRESULT hr = menu->GetCommandString(offset, kind, nullptr, buffer.data(), size);
    if (result != nullptr)
        *result = hr;
    if (FAILED(hr))
        return L"<failed>";
    // The GCS_UNICODE bit decides how the buffer is read. The kind 0x14 contains it (0x10 + 0x04),
    // so the icon location is read as wide text.
    if ((kind & GCS_UNICODE) != 0)
        return reinterpret_cast<const wchar_t*>(buffer.data());
    return std::wstring(buffer.data(), buffer.data() + std::strlen(buffer.data()));
}

// The offset counts from the first identifier given to QueryContextMenu: identifier 104 in a menu
// that starts at 100 is offset 4. A pointer value with an empty high part marks it as an offset
// rather than a string.
HRESULT InvokeOffset(IContextMenu* menu, UINT offset)
{
    CMINVOKECOMMANDINFO info{};
    info.cbSize = sizeof info;
    info.lpVerb = MAKEINTRESOURCEA(offset);
    info.nShow = SW_SHOWNORMAL;
    return menu->InvokeCommand(&info);
}

HRESULT InvokeVerbA(IContextMenu* menu, const char* verb)
{
    CMINVOKECOMMANDINFO info{};
    info.cbSize = sizeof info;
    info.lpVerb = verb;
    return menu->InvokeCommand(&info);
}

HRESULT InvokeVerbW(IContextMenu* menu, const wchar_t* verb)
{
    CMINVOKECOMMANDINFOEX info{};
    // The larger size and the Unicode mask together say that lpVerbW is there to be read. The
    // extended structure begins with the fields of the plain one, which makes the cast below work.
    info.cbSize = sizeof info;
    info.fMask = CMIC_MASK_UNICODE;
    info.lpVerb = "no such verb";  // the Unicode verb wins
    info.lpVerbW = verb;
    return menu->InvokeCommand(reinterpret_cast<CMINVOKECOMMANDINFO*>(&info));
}

// A Unicode verb with whatever lpVerb holds beside it (hosts leave it null or an offset).
HRESULT InvokeVerbWBeside(IContextMenu* menu, const wchar_t* verb, LPCSTR ansi)
{
    CMINVOKECOMMANDINFOEX info{};
    info.cbSize = sizeof info;
    info.fMask = CMIC_MASK_UNICODE;
    info.lpVerb = ansi;
    info.lpVerbW = verb;
    return menu->InvokeCommand(reinterpret_cast<CMINVOKECOMMANDINFO*>(&info));
}

// Looks the item up by position. The handle remains the property of whoever put it into the menu.
HBITMAP BitmapOf(HMENU menu, UINT position)
{
    MENUITEMINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = MIIM_BITMAP;
    return GetMenuItemInfoW(menu, position, TRUE, &info) ? info.hbmpItem : nullptr;
}

struct ExtensionTest : ::testing::Test {
    fs::path Folder;
    std::wstring AppPath = L"C:\\Programs\\Tervanix\\Tervanix.exe";

    // Once for the whole suite, because NewMenu creates the class through the registry. A test
    // that removes the registration has to put it back before it ends.
    static void SetUpTestSuite() { ASSERT_EQ(Regsvr32(L"/s"), 0u); }

    void SetUp() override
    {
        // S_FALSE, for a thread already initialized, passes as well. A single-threaded apartment
        // matches the class's "Apartment" model, so the tests call the object directly and not
        // through a proxy.
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        // Backslashes again, because the shell parses this path and the tests compare the
        // resulting names as text.
        Folder = fixture::FreshFolder(fixture::Root() / "local", fixture::Unique("extension")).make_preferred();
        for (const auto* name : {L"a.txt", L"b.jpg", L"Отчёт за март.docx"})
            fixture::WriteFile(Folder / name, fixture::RandomBytes(8, 1));
        fs::create_directories(Folder / L"folder");
    }

    void TearDown() override
    {
        // No test may inherit the servers of another. The COM pointers are locals of the test
        // body, so they are released by the time CoUninitialize runs.
        TRegKey::DeleteTree(TServerList::kStoreKey);
        CoUninitialize();
    }

    // The store as the program saves it: servers by caption, the first given marked default.
    void SaveStore(const std::vector<std::wstring>& captions, const std::vector<bool>& defaults = {})
    {
        TServerList store;
        store.Initialize();
        // A test can change AppPath before calling, for example to the real program when it needs
        // an icon.
        store.AppPath = AppPath;
        for (std::size_t i = 0; i < captions.size(); ++i) {
            store.NewHost();
            store.GetHost(static_cast<int>(i))->Caption = captions[i];
            // A server beyond the end of `defaults` is not a default one, so {true} with two
            // captions marks only the first.
            store.GetHost(static_cast<int>(i))->IsDefault = i < defaults.size() && defaults[i];
        }
        store.SaveList();
    }

    std::wstring PathOf(const wchar_t* name) const { return (Folder / name).wstring(); }

    static TComPtr<IContextMenu> NewMenu()
    {
        TComPtr<IContextMenu> menu;
        // EXPECT_EQ rather than ASSERT_EQ, which cannot be used in a function that returns a
        // value. On failure the pointer stays empty, and MenuFor checks for that.
        EXPECT_EQ(CoCreateInstance(CLSID_TFTPContextMenu, nullptr, CLSCTX_INPROC_SERVER, IID_IContextMenu,
                                   menu.PutVoid()),
                  S_OK);
        return menu;
    }

    static TComPtr<IContextMenu> MenuFor(IDataObject* data)
    {
        TComPtr<IContextMenu> menu = NewMenu();
        if (!menu)
            return menu;
        TComPtr<IShellExtInit> init;
        EXPECT_EQ(menu->QueryInterface(IID_IShellExtInit, init.PutVoid()), S_OK);
        // S_OK is expected for any data object, even null or unusable: the extension answers a bad
        // selection later, with a menu that has no entries.
        EXPECT_EQ(init->Initialize(nullptr, data, nullptr), S_OK);
        return menu;
    }

    // QueryContextMenu into a fresh popup from identifier 100: the identifiers used, and the menu.
    static std::pair<HRESULT, std::vector<TEntry>> Query(IContextMenu* menu, UINT flags = CMF_NORMAL)
    {
        TMenuHandle host;
        // The host's own entry at position 0 lets the extension insert at position 1, as it would
        // in a real context menu.
        AppendMenuW(host.Handle, MF_STRING, 1, L"Открыть");
        const HRESULT result = menu->QueryContextMenu(host.Handle, 1, 100, 0x7FFF, flags);
        // Read before `host` goes out of scope and destroys the menu. What the object remembers
        // about its entries does not depend on the menu, so it can still be invoked after Query
        // returns.
        auto entries = ReadMenu(host.Handle);
        entries.erase(entries.begin());  // the host's own entry
        return {result, entries};
    }
};

// --- Registration --------------------------------------------------------------------------------

TEST_F(ExtensionTest, RegistrationWritesEveryEntryAndUnregistrationRemovesThem)
{
    // Isolation values left by something else are removed; the approval list gets the class.
    SetClassesValue(kClassKey, L"DisableProcessIsolation", L"1");
    SetClassesValue(kClassKey, L"DisableLowILProcessIsolation", L"1");
    HKEY approved = nullptr;
    // Creates the approval list if this system lacks it, so that the check of the class's value
    // below starts from an existing key.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kApproved.c_str(), 0, nullptr, 0, KEY_READ, nullptr, &approved,
                              nullptr),
              ERROR_SUCCESS);
    RegCloseKey(approved);

    for (int round = 0; round < 2; ++round) {  // unregistration followed by registration gives the same
        SCOPED_TRACE(round);
        // The first round registers over the registration left by the suite's set-up and the two
        // isolation values; the second starts from the removal at the end of the first.
        ASSERT_EQ(Regsvr32(L"/s"), 0u);
        EXPECT_EQ(ClassesValue(kClassKey), kDescription);
        // A missing value becomes an empty string here, so it fails the comparison instead of
        // throwing.
        EXPECT_EQ(Lower(ClassesValue(kClassKey + L"\\InprocServer32").value_or(L"")), Lower(kDll));
        EXPECT_EQ(ClassesValue(kClassKey + L"\\InprocServer32", L"ThreadingModel"), L"Apartment");
        EXPECT_EQ(ClassesValue(kProgId), kDescription);
        EXPECT_EQ(ClassesValue(kProgId + L"\\CLSID"), kId);
        EXPECT_EQ(ClassesValue(kClassKey + L"\\ProgID"), kProgId);
        EXPECT_EQ(ClassesValue(kHandlerKey), kId);
        EXPECT_EQ(ClassesValue(kApproved, kId.c_str(), HKEY_LOCAL_MACHINE), kDescription);
        // This key would announce to the shell that the handler may change an item's default
        // action.
        EXPECT_FALSE(ClassesKeyExists(kClassKey + L"\\ShellEx\\MayChangeDefaultMenu"));
        EXPECT_FALSE(ClassesValue(kClassKey, L"DisableProcessIsolation"));
        EXPECT_FALSE(ClassesValue(kClassKey, L"DisableLowILProcessIsolation"));
        // Only files: folders, drives and backgrounds never load it.
        for (const auto* other : {L"Directory", L"Folder", L"Drive", L"Directory\\Background"})
            EXPECT_FALSE(ClassesKeyExists(std::wstring(other) + L"\\ShellEx\\ContextMenuHandlers\\" + kId)) << other;

        ASSERT_EQ(Regsvr32(L"/u /s"), 0u);
        for (const auto& key : {kClassKey, kProgId, kHandlerKey})
            EXPECT_FALSE(ClassesKeyExists(key)) << key;
        EXPECT_FALSE(ClassesValue(kApproved, kId.c_str(), HKEY_LOCAL_MACHINE));
        EXPECT_TRUE(ClassesKeyExists(L"*\\ShellEx\\ContextMenuHandlers"));  // what is not ours stays
    }
    ASSERT_EQ(Regsvr32(L"/s"), 0u);  // the other tests create it through the registry
}

// Unlike ClassesKeyExists it asks one hive, which is what tells a user's registration from the
// machine's.
bool KeyExists(HKEY root, const std::wstring& key)
{
    HKEY handle = nullptr;
    if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS)
        return false;
    RegCloseKey(handle);
    return true;
}

// "regsvr32 /n /i:user" registers for the user alone, with no right beyond the user's: the COM host
// finds and runs the class from the user's keys, and nothing of it is below HKEY_LOCAL_MACHINE.
// "/i:machine" clears exactly what a registration for the whole machine left there.
TEST_F(ExtensionTest, PerUserRegistrationServesTheHostAndLeavesTheMachineAlone)
{
    // Below these roots the class keys sit under Software\Classes, a prefix that HKEY_CLASSES_ROOT
    // does without.
    const std::wstring userClasses = L"Software\\Classes\\";
    const std::wstring machineClasses = L"SOFTWARE\\Classes\\";
    // The suite's machine-wide registration has to go first, or the checks that nothing is below
    // HKEY_LOCAL_MACHINE would find it.
    ASSERT_EQ(Regsvr32(L"/u /s"), 0u);
    ASSERT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, machineClasses + kClassKey));

    ASSERT_EQ(Regsvr32(L"/n /i:user /s"), 0u);
    EXPECT_EQ(Lower(ClassesValue(userClasses + kClassKey + L"\\InprocServer32", nullptr, HKEY_CURRENT_USER).value_or(L"")),
              Lower(kDll));
    EXPECT_EQ(ClassesValue(userClasses + kHandlerKey, nullptr, HKEY_CURRENT_USER), kId);
    EXPECT_EQ(ClassesValue(userClasses + kProgId + L"\\CLSID", nullptr, HKEY_CURRENT_USER), kId);
    for (const auto& key : {kClassKey, kProgId, kHandlerKey})
        EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, machineClasses + key)) << key;
    // The approval list lies in the machine's hive, so registering for the user must not touch it.
    EXPECT_FALSE(ClassesValue(kApproved, kId.c_str(), HKEY_LOCAL_MACHINE));
    {
        TComPtr<IContextMenu> menu;
        const TUserClassObject made = CreateUserClassObject(CLSID_TFTPContextMenu, IID_IContextMenu, menu.PutVoid());
        EXPECT_EQ(made.Result, S_OK) << "the class's keys for the user lead to no object";
        EXPECT_TRUE(menu);
        // The object's code lives in the DLL, so the last reference has to be released before
        // FreeLibrary; releasing it at the end of the block would call into unloaded code.
        menu = {};
        if (made.Module != nullptr)
            FreeLibrary(made.Module);
    }

    ASSERT_EQ(Regsvr32(L"/u /n /i:user /s"), 0u);
    for (const auto& key : {kClassKey, kProgId, kHandlerKey})
        EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, userClasses + key)) << key;
    // A refused scope must give a failing exit code and, as the next check shows, write no key.
    EXPECT_NE(Regsvr32(L"/n /i:everyone /s"), 0u) << "an unknown scope is refused";
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, userClasses + kClassKey));

    // What a registration for the whole machine (an earlier version's) left goes, and the user's
    // own registration stays.
    ASSERT_EQ(Regsvr32(L"/s"), 0u);
    // Both registrations now exist side by side, so the next step can show that clearing one
    // spares the other.
    ASSERT_EQ(Regsvr32(L"/n /i:user /s"), 0u);
    ASSERT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, machineClasses + kClassKey));
    ASSERT_EQ(Regsvr32(L"/u /n /i:machine /s"), 0u);
    for (const auto& key : {kClassKey, kProgId, kHandlerKey})
        EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, machineClasses + key)) << key;
    EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, userClasses + kClassKey));

    ASSERT_EQ(Regsvr32(L"/u /n /i:user /s"), 0u);
    ASSERT_EQ(Regsvr32(L"/s"), 0u);  // the other tests create it through the machine's keys
}

TEST_F(ExtensionTest, UnregistrationAfterAPartialRegistrationRemovesWhatExists)
{
    ASSERT_EQ(Regsvr32(L"/u /s"), 0u);
    // Only the default values of two keys are written by hand. The server path, the handler key
    // and the approval value are missing, and removal must succeed all the same.
    SetClassesValue(kClassKey, nullptr, kDescription);
    SetClassesValue(kProgId, nullptr, kDescription);
    ASSERT_EQ(Regsvr32(L"/u /s"), 0u);
    EXPECT_FALSE(ClassesKeyExists(kClassKey));
    EXPECT_FALSE(ClassesKeyExists(kProgId));
    ASSERT_EQ(Regsvr32(L"/s"), 0u);
}

TEST_F(ExtensionTest, AWriteThatFailsEndsTheRegistrationWithEFail)
{
    ASSERT_EQ(Regsvr32(L"/u /s"), 0u);
    // The ProgID key exists and refuses new values: the class keys before it stay written.
    PSECURITY_DESCRIPTOR denySetValue = nullptr;
    // Denies everyone the right to set values (0x2, KEY_SET_VALUE), then allows everyone full
    // access. The denial stands first because entries are checked in order. Deleting the key stays
    // possible, which the removal below relies on.
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(D;;0x2;;;WD)(A;;KA;;;WD)", SDDL_REVISION_1,
                                                                     &denySetValue, nullptr));
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, kProgId.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The key is created with full access and restricted afterwards. Rights are checked when a key
    // is opened, so the restriction meets the DLL's own attempt to write.
    ASSERT_EQ(RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, denySetValue), ERROR_SUCCESS);
    RegCloseKey(key);
    LocalFree(denySetValue);

    // Called directly instead of through regsvr32, since the exact HRESULT matters here and not
    // the tool's exit code.
    HMODULE dll = LoadLibraryW(kDll.c_str());
    ASSERT_NE(dll, nullptr);
    const auto registerServer = reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(
        reinterpret_cast<void*>(GetProcAddress(dll, "DllRegisterServer")));
    ASSERT_NE(registerServer, nullptr);
    EXPECT_EQ(registerServer(), E_FAIL);
    // Registration writes the class, the ProgID and then the handler, and stops at the first
    // failure without undoing anything: the class is there, the ProgID has no value and the
    // handler key was not reached.
    EXPECT_EQ(ClassesValue(kClassKey), kDescription);
    EXPECT_FALSE(ClassesValue(kProgId));
    EXPECT_FALSE(ClassesKeyExists(kHandlerKey));
    FreeLibrary(dll);

    // Removes both the half-done registration and the key with the restricted rights, so that the
    // suite's registration can be written again.
    ASSERT_EQ(Regsvr32(L"/u /s"), 0u);
    EXPECT_FALSE(ClassesKeyExists(kProgId));
    EXPECT_FALSE(ClassesKeyExists(kClassKey));
    ASSERT_EQ(Regsvr32(L"/s"), 0u);
}

// --- The menu ------------------------------------------------------------------------------------

TEST_F(ExtensionTest, MenuOfTwoServersNumberedWithTheSubmenuFirst)
{
    SaveStore({L"A", L"B"}, {true, false});
    auto menu = MenuFor(ShellSelection(Folder, {L"a.txt"}).Get());
    const auto [result, entries] = Query(menu.Get());
    // A success code carries the number of identifiers used. Two servers take six: 100 upload, 101
    // edit list, 102 separator, 103 A, 104 B and 105 the submenu itself, numbered last though its
    // contents come before it.
    EXPECT_EQ(result, MAKE_HRESULT(SEVERITY_SUCCESS, 0, 6));
    ASSERT_EQ(entries.size(), 2u);  // no separator at the top
    EXPECT_EQ(entries[0].Text, L"Загрузить выбранные файлы");
    EXPECT_EQ(entries[0].Id, 100u);
    EXPECT_TRUE(entries[0].Sub.empty());
    EXPECT_EQ(entries[1].Text, L"Загрузить как");
    EXPECT_EQ(entries[1].Id, 105u);
    ASSERT_EQ(entries[1].Sub.size(), 4u);
    const auto& sub = entries[1].Sub;
    EXPECT_EQ(sub[0].Text, L"Редактировать список");
    EXPECT_EQ(sub[0].Id, 101u);
    EXPECT_FALSE(sub[0].Checked);
    EXPECT_TRUE(sub[1].Separator);
    // The separator uses up an identifier too, so the servers start at offset 3.
    EXPECT_EQ(sub[1].Id, 102u);
    EXPECT_EQ(sub[2].Text, L"A");
    EXPECT_TRUE(sub[2].Default);
    EXPECT_EQ(sub[3].Text, L"B");
    EXPECT_FALSE(sub[3].Default);
    EXPECT_EQ(sub[3].Id, 104u);

    // Command strings: verbs, help, the icon location; a short buffer; what matches nothing.
    EXPECT_EQ(CommandString(menu.Get(), 0, GCS_VERBW), L"upload default");
    EXPECT_EQ(CommandString(menu.Get(), 0, GCS_VERBA), L"upload default");
    EXPECT_EQ(CommandString(menu.Get(), 0, GCS_HELPTEXTW), L"Upload File");
    EXPECT_EQ(CommandString(menu.Get(), 0, GCS_HELPTEXTA), L"Upload File");
    EXPECT_EQ(CommandString(menu.Get(), 0, 0x14), AppPath + L",0");
    EXPECT_EQ(CommandString(menu.Get(), 5, GCS_VERBW), L"upload as");
    EXPECT_EQ(CommandString(menu.Get(), 5, 0x14), AppPath + L",0");
    // Five characters hold four letters and the terminator, so the text is cut rather than
    // refused, for wide and ANSI kinds alike.
    EXPECT_EQ(CommandString(menu.Get(), 0, GCS_VERBW, 5), L"uplo");
    EXPECT_EQ(CommandString(menu.Get(), 0, GCS_VERBA, 5), L"uplo");
    EXPECT_EQ(CommandString(menu.Get(), 1, GCS_HELPTEXTW), L"Edit Server List");
    // A server's entry has no verb: the call succeeds with an empty string, so it can be chosen by
    // offset only.
    EXPECT_EQ(CommandString(menu.Get(), 4, GCS_VERBW), L"");
    EXPECT_EQ(CommandString(menu.Get(), 4, GCS_HELPTEXTW), L"Upload to B");
    HRESULT hr = E_FAIL;
    CommandString(menu.Get(), 4, GCS_VALIDATEW, 256, &hr);
    EXPECT_EQ(hr, S_OK);
    // Offsets run from 0 to 5 in this menu, so 6 is the first one past the end.
    CommandString(menu.Get(), 6, GCS_HELPTEXTW, 256, &hr);
    EXPECT_TRUE(FAILED(hr));
    CommandString(menu.Get(), 0, 0x99, 256, &hr);
    EXPECT_TRUE(FAILED(hr));
}

TEST_F(ExtensionTest, MenuWithoutServersOrStoreHasOnlyTheListEntryInItsSubmenu)
{
    for (const bool stored : {true, false}) {
        SCOPED_TRACE(stored);
        // The first round leaves a store behind, so it is deleted before the round that has to do
        // without one.
        TRegKey::DeleteTree(TServerList::kStoreKey);
        if (stored)
            SaveStore({});
        auto menu = MenuFor(ShellSelection(Folder, {L"a.txt"}).Get());
        const auto [result, entries] = Query(menu.Get());
        // Three identifiers: upload, edit list and the submenu. Without servers there is no
        // separator, and so no number for one.
        EXPECT_EQ(result, MAKE_HRESULT(SEVERITY_SUCCESS, 0, 3));
        ASSERT_EQ(entries.size(), 2u);
        ASSERT_EQ(entries[1].Sub.size(), 1u);
        EXPECT_EQ(entries[1].Sub[0].Text, L"Редактировать список");
        // With no store there is no program path, and the icon location shrinks to ",0".
        EXPECT_EQ(CommandString(menu.Get(), 0, 0x14), (stored ? AppPath : L"") + L",0");
    }
}

TEST_F(ExtensionTest, EntriesCarryTheProgramsIconWhenItCanBeLoaded)
{
    // The icon is taken from the program named in the store, so this test needs one that really
    // exists.
    AppPath = WindowsPath(TERVANIX_EXE_UNIX);
    SaveStore({L"A"}, {true});
    auto menu = MenuFor(ShellSelection(Folder, {L"a.txt"}).Get());
    const auto [result, entries] = Query(menu.Get());
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_TRUE(entries[0].HasBitmap);
    EXPECT_TRUE(entries[1].HasBitmap);
    EXPECT_FALSE(entries[1].Sub[0].HasBitmap);
}

TEST_F(ExtensionTest, ASecondMenuOnTheSameObjectLetsTheFirstOnesBitmapsGo)
{
    AppPath = WindowsPath(TERVANIX_EXE_UNIX);
    SaveStore({L"A"}, {true});
    auto menu = MenuFor(ShellSelection(Folder, {L"a.txt"}).Get());
    TMenuHandle first, second;
    // Calls QueryContextMenu itself because both menus have to stay alive, whereas Query destroys
    // its menu on return.
    ASSERT_TRUE(SUCCEEDED(menu->QueryContextMenu(first.Handle, 0, 100, 200, CMF_NORMAL)));
    const HBITMAP bitmap = BitmapOf(first.Handle, 0);
    ASSERT_NE(bitmap, nullptr);
    EXPECT_EQ(GetObjectType(bitmap), static_cast<DWORD>(OBJ_BITMAP));
    ASSERT_TRUE(SUCCEEDED(menu->QueryContextMenu(second.Handle, 0, 100, 200, CMF_NORMAL)));
    // GetObjectType gives 0 for a handle that is no longer a GDI object. Destroying a menu does
    // not delete its item bitmaps, so the extension has to do it, and it does so when asked for
    // the next menu.
    EXPECT_EQ(GetObjectType(bitmap), 0u) << "the first menu's bitmap is still held";
    EXPECT_NE(BitmapOf(second.Handle, 0), nullptr);
}

TEST_F(ExtensionTest, TwoDefaultServersAreBothShownAsDefault)
{
    SaveStore({L"A", L"B", L"C"}, {true, false, true});
    auto menu = MenuFor(ShellSelection(Folder, {L"a.txt"}).Get());
    const auto [result, entries] = Query(menu.Get());
    ASSERT_EQ(entries.size(), 2u);
    // Edit list, separator, then A, B and C at positions 2, 3 and 4.
    ASSERT_EQ(entries[1].Sub.size(), 5u);
    EXPECT_TRUE(entries[1].Sub[2].Default);
    EXPECT_FALSE(entries[1].Sub[3].Default);
    EXPECT_TRUE(entries[1].Sub[4].Default);
}

TEST_F(ExtensionTest, DefaultOnlyAndInvokeOnlyRequestsGetTheirShareOfTheMenu)
{
    SaveStore({L"A", L"B"}, {false, true});
    auto menu = MenuFor(ShellSelection(Folder, {L"a.txt"}).Get());
    {
        const auto [result, entries] = Query(menu.Get(), CMF_DEFAULTONLY);
        // Asked for the default alone, the extension offers just the default server, here the
        // second, directly in the host's menu and with one identifier. The same object then serves
        // a different request.
        EXPECT_EQ(result, MAKE_HRESULT(SEVERITY_SUCCESS, 0, 1));
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].Text, L"B");
        EXPECT_FALSE(entries[0].HasBitmap);
    }
    {
        const auto [result, entries] = Query(menu.Get(), CMF_OPTIMIZEFORINVOKE);
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[0].Text, L"Загрузить выбранные файлы");
        EXPECT_EQ(entries[1].Text, L"Загрузить как");
    }
}

TEST_F(ExtensionTest, AHostWithTooFewIdentifiersGetsNoEntries)
{
    SaveStore({L"A", L"B"}, {true});
    auto menu = MenuFor(ShellSelection(Folder, {L"a.txt"}).Get());
    TMenuHandle host;
    // The range 100 to 102 has room for three identifiers and two servers need six. The answer is
    // a success with none used and an untouched menu, not a shortened one.
    EXPECT_EQ(menu->QueryContextMenu(host.Handle, 0, 100, 102, CMF_NORMAL), MAKE_HRESULT(SEVERITY_SUCCESS, 0, 0));
    EXPECT_EQ(GetMenuItemCount(host.Handle), 0);
    // With nothing inserted, even offset 0 must not lead to an upload.
    EXPECT_TRUE(FAILED(InvokeOffset(menu.Get(), 0)));
}

// --- Choosing an entry ---------------------------------------------------------------------------

TEST_F(ExtensionTest, EachEntrySendsItsCodeAndTheSelection)
{
    SaveStore({L"A", L"B"}, {true, false});
    TReceiver receiver;
    // Neither sorted nor files only: the payload must keep the order of the selection and include
    // the folder and the Cyrillic name.
    const std::vector<std::wstring> names = {L"b.jpg", L"Отчёт за март.docx", L"folder", L"a.txt"};
    std::vector<std::wstring> paths;
    for (const auto& name : names)
        paths.push_back(PathOf(name.c_str()));
    auto menu = MenuFor(ShellSelection(Folder, names).Get());
    // Offsets mean something only after QueryContextMenu. The menu read here is dropped; the call
    // is made for what the object remembers.
    Query(menu.Get());

    EXPECT_EQ(InvokeOffset(menu.Get(), 4), S_OK);                // B
    EXPECT_EQ(InvokeOffset(menu.Get(), 3), S_OK);                // A
    EXPECT_EQ(InvokeVerbA(menu.Get(), "upload default"), S_OK);  // the top entry
    EXPECT_EQ(InvokeOffset(menu.Get(), 1), S_OK);                // "Редактировать список"
    EXPECT_EQ(InvokeVerbW(menu.Get(), L"upload as"), S_OK);
    // The Unicode verb names the entry whatever lpVerb holds, and verbs are matched in any case.
    EXPECT_EQ(InvokeVerbWBeside(menu.Get(), L"Upload As", MAKEINTRESOURCEA(0)), S_OK);
    EXPECT_EQ(InvokeVerbWBeside(menu.Get(), L"upload as", nullptr), S_OK);
    EXPECT_EQ(InvokeVerbA(menu.Get(), "UPLOAD DEFAULT"), S_OK);
    ASSERT_EQ(received.size(), 8u);
    // A server is sent as its index negated: B, index 1, gives -1 and A, index 0, gives 0. The
    // positive codes are 1 for the default upload, 2 for "upload as" and 3 for editing the list.
    const std::int32_t codes[] = {-1, 0, 1, 3, 2, 2, 2, 1};
    for (std::size_t i = 0; i < received.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(received[i].Command, codes[i]);
        // Editing the list concerns no files, so its message has neither a data pointer nor bytes.
        if (codes[i] == 3) {
            EXPECT_FALSE(received[i].HasData);
            EXPECT_TRUE(received[i].Payload.empty());
        } else {
            EXPECT_EQ(received[i].Payload, Payload(paths));
        }
    }

    // What matches nothing is a failure and sends nothing.
    received.clear();
    EXPECT_TRUE(FAILED(InvokeVerbA(menu.Get(), "upload everything")));
    // An empty Unicode verb matches no entry, although the server entries answer with an empty
    // verb when asked for theirs.
    EXPECT_TRUE(FAILED(InvokeVerbW(menu.Get(), L"")));
    EXPECT_TRUE(FAILED(InvokeOffset(menu.Get(), 6)));
    EXPECT_TRUE(FAILED(InvokeOffset(menu.Get(), 2)));  // the separator
    EXPECT_TRUE(received.empty());
}

TEST_F(ExtensionTest, AVerbWorksWithoutTheMenuAndOffsetsDoNot)
{
    SaveStore({L"A"}, {true});
    TReceiver receiver;
    {
        // Each block takes a new object that has not been asked for a menu, so no state from one
        // can help the next.
        auto menu = MenuFor(ShellSelection(Folder, {L"a.txt"}).Get());
        EXPECT_EQ(InvokeVerbA(menu.Get(), "upload default"), S_OK);
    }
    {
        auto menu = MenuFor(ShellSelection(Folder, {L"a.txt"}).Get());
        EXPECT_EQ(InvokeVerbW(menu.Get(), L"upload as"), S_OK);
    }
    {
        auto menu = MenuFor(ShellSelection(Folder, {L"a.txt"}).Get());
        // Without a menu there is no numbering to resolve an offset against, while a verb names
        // its action by itself.
        EXPECT_TRUE(FAILED(InvokeOffset(menu.Get(), 0)));
    }
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].Command, 1);
    EXPECT_EQ(received[0].Payload, Payload({PathOf(L"a.txt")}));
    EXPECT_EQ(received[1].Command, 2);
}

TEST_F(ExtensionTest, NothingWorksBeforeASelectionAndASecondSelectionStartsAfresh)
{
    SaveStore({L"A"}, {true});
    TReceiver receiver;
    auto menu = NewMenu();
    TMenuHandle host;
    // Until Initialize has been called, asking for the menu, invoking a verb and asking for a
    // command string all have to fail.
    EXPECT_TRUE(FAILED(menu->QueryContextMenu(host.Handle, 0, 100, 200, CMF_NORMAL)));
    EXPECT_TRUE(FAILED(InvokeVerbA(menu.Get(), "upload default")));
    HRESULT hr = S_OK;
    CommandString(menu.Get(), 0, GCS_VERBW, 256, &hr);
    EXPECT_TRUE(FAILED(hr));

    TComPtr<IShellExtInit> init;
    ASSERT_EQ(menu->QueryInterface(IID_IShellExtInit, init.PutVoid()), S_OK);
    ASSERT_EQ(init->Initialize(nullptr, ShellSelection(Folder, {L"a.txt"}).Get(), nullptr), S_OK);
    Query(menu.Get());
    // The same object gets another selection, which must replace the first one and drop the
    // numbering made for it.
    ASSERT_EQ(init->Initialize(nullptr, ShellSelection(Folder, {L"b.jpg"}).Get(), nullptr), S_OK);
    CommandString(menu.Get(), 0, GCS_VERBW, 256, &hr);
    EXPECT_TRUE(FAILED(hr));  // the menu of the first selection is gone
    // The verb still works without a new menu and sends the second selection, as the payload below
    // shows.
    EXPECT_EQ(InvokeVerbA(menu.Get(), "upload default"), S_OK);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].Payload, Payload({PathOf(L"b.jpg")}));
}

TEST_F(ExtensionTest, EachSelectionFormatAloneIsRead)
{
    SaveStore({L"A"}, {true});
    const std::wstring a = PathOf(L"a.txt");
    const std::wstring report = PathOf(L"Отчёт за март.docx");
    // Real bytes from the shell, offered again as the sole format below. The shell's own object
    // offers several formats, so using it directly would not show which one was read.
    const std::string idList = FormatOf(ShellSelection(Folder, {L"a.txt", L"Отчёт за март.docx"}).Get(),
                                        Format(CFSTR_SHELLIDLIST));
    // An empty list would turn the first case into a test of something else, so the test stops
    // here.
    ASSERT_FALSE(idList.empty());
    const std::wstring asciiFolder = Folder.wstring();
    struct TCase {
        const char* Name;
        TComPtr<IDataObject> Data;
        std::vector<std::wstring> Expected;
    };
    const TCase cases[] = {
        {"shell ID list", OneFormat(Format(CFSTR_SHELLIDLIST), idList), {a, report}},
        {"CF_HDROP wide", OneFormat(CF_HDROP, HDrop({report, a}, true)), {report, a}},
        {"CF_HDROP ANSI", OneFormat(CF_HDROP, HDrop({a, asciiFolder}, false)), {a, asciiFolder}},
        {"file-group descriptor", OneFormat(Format(CFSTR_FILEDESCRIPTORW), Descriptors({L"x.txt"}, 0)), {L"x.txt"}},
        {"file name", OneFormat(Format(CFSTR_FILENAMEW), FileNameW(report)), {report}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.Name);
        TReceiver receiver;
        auto menu = MenuFor(test.Data.Get());
        const auto [result, entries] = Query(menu.Get());
        // One server takes five identifiers: upload, edit list, separator, the server and the
        // submenu.
        EXPECT_EQ(result, MAKE_HRESULT(SEVERITY_SUCCESS, 0, 5));
        EXPECT_EQ(InvokeOffset(menu.Get(), 0), S_OK);
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].Payload, Payload(test.Expected));
    }
}

TEST_F(ExtensionTest, UnusableSelectionsGetNoEntries)
{
    SaveStore({L"A"}, {true});
    TReceiver receiver;
    struct TCase {
        const char* Name;
        TComPtr<IDataObject> Data;
    };
    // The virtual items have names but no files behind them. The damaged drop is just the first
    // four bytes of a header, saying that the names start at byte 20 of a block that ends long
    // before.
    const TCase cases[] = {
        {"a virtual item", OneFormat(Format(CFSTR_FILEDESCRIPTORW),
                                     Descriptors({L"x.txt", L"mail.eml"}, FILE_ATTRIBUTE_VIRTUAL))},
        {"no known format", OneFormat(CF_TEXT, "C:\\a.txt")},
        {"an empty drop", OneFormat(CF_HDROP, HDrop({}, true))},
        {"a damaged drop", OneFormat(CF_HDROP, std::string("\x14\0\0\0", 4))},
        {"no data object", TComPtr<IDataObject>()},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.Name);
        auto menu = MenuFor(test.Data.Get());
        const auto [result, entries] = Query(menu.Get());
        // An unusable selection is not an error towards the host: the call succeeds with no
        // identifiers used. The verb must fail too, since a host can use it without showing a
        // menu.
        EXPECT_EQ(result, MAKE_HRESULT(SEVERITY_SUCCESS, 0, 0));
        EXPECT_TRUE(entries.empty());
        EXPECT_TRUE(FAILED(InvokeVerbA(menu.Get(), "upload default")));
    }
    EXPECT_TRUE(received.empty());
}

TEST_F(ExtensionTest, TheServerListIsReadAgainForEveryMenu)
{
    SaveStore({L"A"}, {true});
    auto first = MenuFor(ShellSelection(Folder, {L"a.txt"}).Get());
    // Edit list, separator and one server make three; the server added below makes four.
    EXPECT_EQ(Query(first.Get()).second[1].Sub.size(), 3u);
    SaveStore({L"A", L"Новый"}, {true});
    // The program may save its list while Explorer keeps the DLL loaded, so the list must not be
    // cached for the life of the process.
    auto second = MenuFor(ShellSelection(Folder, {L"a.txt"}).Get());
    const auto entries = Query(second.Get()).second;
    ASSERT_EQ(entries[1].Sub.size(), 4u);
    EXPECT_EQ(entries[1].Sub[3].Text, L"Новый");
}

// --- The DLL's life ------------------------------------------------------------------------------

TEST_F(ExtensionTest, TheDllCanUnloadOnlyWhenNoObjectOrLockLives)
{
    auto menu = NewMenu();
    ASSERT_TRUE(menu);
    // GetModuleHandleW adds no reference, so the test itself does not keep the DLL loaded. It also
    // shows that COM loaded the build of this width.
    HMODULE dll = GetModuleHandleW(kDllName.c_str());
    ASSERT_NE(dll, nullptr);
    const auto canUnload =
        reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(reinterpret_cast<void*>(GetProcAddress(dll, "DllCanUnloadNow")));
    ASSERT_NE(canUnload, nullptr);
    // S_FALSE means that the DLL is still in use. The later S_OK needs every object of the class
    // in this process to be released, including those of earlier tests.
    EXPECT_EQ(canUnload(), S_FALSE);
    TComPtr<IPersist> persist;
    ASSERT_EQ(menu->QueryInterface(IID_IPersist, persist.PutVoid()), S_OK);
    CLSID id{};
    EXPECT_EQ(persist->GetClassID(&id), S_OK);
    EXPECT_EQ(id, CLSID_TFTPContextMenu);
    menu.Reset();
    EXPECT_EQ(canUnload(), S_FALSE);  // the IPersist reference is the same object
    persist.Reset();
    EXPECT_EQ(canUnload(), S_OK);

    TComPtr<IClassFactory> factory;
    ASSERT_EQ(CoGetClassObject(CLSID_TFTPContextMenu, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               factory.PutVoid()),
              S_OK);
    ASSERT_EQ(factory->LockServer(TRUE), S_OK);
    // The lock has to outlive the factory it was set through, so it alone must now keep the DLL
    // from unloading.
    factory.Reset();
    EXPECT_EQ(canUnload(), S_FALSE);
    ASSERT_EQ(CoGetClassObject(CLSID_TFTPContextMenu, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               factory.PutVoid()),
              S_OK);
    // Undone through a newly requested factory: the lock count belongs to the DLL and not to one
    // factory.
    ASSERT_EQ(factory->LockServer(FALSE), S_OK);
    factory.Reset();
    EXPECT_EQ(canUnload(), S_OK);
}

TEST_F(ExtensionTest, TheObjectKeepsItsSiteAndAnswersEveryInterface)
{
    auto menu = NewMenu();
    for (const IID& iid : {IID_IShellExtInit, IID_IContextMenu, IID_IContextMenu2, IID_IContextMenu3,
                           IID_IObjectWithSite, IID_IPersist, IID_IUnknown}) {
        TComPtr<IUnknown> other;
        EXPECT_EQ(menu->QueryInterface(iid, other.PutVoid()), S_OK);
    }
    TComPtr<IUnknown> none;
    // The object reads data objects but is none itself, so this interface must be refused.
    EXPECT_EQ(menu->QueryInterface(IID_IDataObject, none.PutVoid()), E_NOINTERFACE);

    TComPtr<IObjectWithSite> withSite;
    ASSERT_EQ(menu->QueryInterface(IID_IObjectWithSite, withSite.PutVoid()), S_OK);
    TComPtr<IUnknown> site;
    // Before SetSite there is nothing to return, and the contract asks for E_FAIL.
    EXPECT_EQ(withSite->GetSite(IID_IUnknown, site.PutVoid()), E_FAIL);
    // Any COM object can serve as the site; this one is at hand and has a second interface to ask
    // for.
    auto siteObject = OneFormat(CF_TEXT, "site");
    ASSERT_EQ(withSite->SetSite(siteObject.Get()), S_OK);
    TComPtr<IDataObject> back;
    ASSERT_EQ(withSite->GetSite(IID_IDataObject, back.PutVoid()), S_OK);
    EXPECT_EQ(back.Get(), siteObject.Get());
    // A null site is how a host detaches itself; the object then has to release its reference.
    EXPECT_EQ(withSite->SetSite(nullptr), S_OK);

    TComPtr<IContextMenu3> menu3;
    ASSERT_EQ(menu->QueryInterface(IID_IContextMenu3, menu3.PutVoid()), S_OK);
    // Set to 1 beforehand, so that the 0 checked below must have been written by the call.
    LRESULT result = 1;
    EXPECT_EQ(menu3->HandleMenuMsg2(WM_MENUCHAR, 0, 0, &result), S_OK);
    EXPECT_EQ(result, 0);
}

// --- End to end ------------------------------------------------------------------------------------

// No program is running: the extension starts the real one from the store's AppPath, which then
// uploads the selection to a real FTP server.
TEST_F(ExtensionTest, ChoosingAnEntryStartsTheProgramWhichUploadsTheFiles)
{
    // One partition that takes every extension, so both files end up in the site's folder "all".
    fixture::TUploadSite site("e2e-extension", {{L"Всё", L"all", L"*"}});
    site.Store.AppPath = WindowsPath(TERVANIX_EXE_UNIX);
    // Has to happen before the menu is used: the extension and the started program each read the
    // store from the registry, not from this object.
    site.Store.SaveList();
    // Size and seed determine the content, so the same bytes can be generated again for the
    // comparison at the end.
    site.File(L"снимок.png", 5000, 7);
    site.File(L"notes.txt", 300, 8);
    // A window of this class would receive the selection instead of a newly started program, and
    // the start would go untested.
    ASSERT_EQ(FindWindowW(kMainWindowClass, nullptr), nullptr);

    // make_preferred changes site.Local in place; the shell needs backslashes to parse the path.
    auto menu = MenuFor(ShellSelection(site.Local.make_preferred(), {L"снимок.png", L"notes.txt"}).Get());
    Query(menu.Get());
    EXPECT_EQ(InvokeVerbA(menu.Get(), "upload default"), S_OK);

    // Looked up at once, without waiting: by the time InvokeCommand reports success, the program's
    // window has to exist.
    HWND program = FindWindowW(kMainWindowClass, nullptr);
    ASSERT_NE(program, nullptr);
    DWORD processId = 0;
    GetWindowThreadProcessId(program, &processId);
    // Opened while the program is known to run, so that its end can be awaited even after the
    // window is gone.
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, processId);
    ASSERT_NE(process, nullptr);
    bool uploaded = false;
    // Looks every 100 ms for up to about 30 seconds. The upload runs in another process, and a
    // file exists on the server before its last byte arrives, so the larger one must also have
    // reached 5000 bytes.
    for (int waited = 0; waited < 30000 && !uploaded; waited += 100) {
        uploaded = fs::exists(site.Remote / "all" / "notes.txt") && fs::exists(site.Remote / "all" / L"снимок.png") &&
                   fs::file_size(site.Remote / "all" / L"снимок.png") == 5000;
        if (!uploaded)
            Sleep(100);
    }
    EXPECT_TRUE(uploaded);
    EXPECT_EQ(fixture::ReadFile(site.Remote / "all" / L"снимок.png"), fixture::RandomBytes(5000, 7));
    // Ends the program through its own menu command, the way a user would, rather than by killing
    // it.
    PostMessageW(program, WM_COMMAND, kMiExit, 0);
    if (WaitForSingleObject(process, 15000) != WAIT_OBJECT_0) {
        ADD_FAILURE() << "the program did not end";
        // A program left running would keep its window and receive what later tests send.
        TerminateProcess(process, 1);
    }
    CloseHandle(process);
}

} // namespace
