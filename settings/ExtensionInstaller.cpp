#include "settings/ExtensionInstaller.h"

#include "platform/Handle.h"

#include "platform/File.h"
#include "platform/Text.h"
#include "platform/ZipReader.h"

#include <shellapi.h>
#include <shlobj.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace {

constexpr wchar_t kMovedAsideMark[] = L".old";

std::wstring LowerCased(std::wstring text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](wchar_t c) { return static_cast<wchar_t>(towlower(c)); });
    return text;
}

[[noreturn]] void Fail(const std::wstring& what, DWORD error)
{
    throw std::runtime_error(WideToUtf8(what) + " (код ошибки " + std::to_string(error) + ")");
}

// The plain files directly in `folder`, in the order the system lists them.
std::vector<std::wstring> FilesIn(const std::wstring& folder)
{
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found{};
    const TFindHandle find(FindFirstFileW((folder + L"*").c_str(), &found));
    if (!find)
        return names;
    do {
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
            names.emplace_back(found.cFileName);
    } while (FindNextFileW(find.Get(), &found));
    return names;
}

void CreateFolders(const std::wstring& folder)
{
    const int result = SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
    if (result != ERROR_SUCCESS && result != ERROR_ALREADY_EXISTS && result != ERROR_FILE_EXISTS)
        Fail(L"Не удалось создать папку «" + folder + L"»", static_cast<DWORD>(result));
}

void WriteWholeFile(const std::wstring& path, const std::vector<std::uint8_t>& data)
{
    TFileHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file)
        Fail(L"Не удалось записать файл «" + path + L"»", GetLastError());
    DWORD written = 0;
    const bool ok = WriteFile(file.Get(), data.data(), static_cast<DWORD>(data.size()), &written, nullptr) &&
                    written == data.size() && FlushFileBuffers(file.Get());
    const DWORD error = GetLastError();
    file.Reset();
    if (!ok) {
        DeleteFileW(path.c_str());
        Fail(L"Не удалось записать файл «" + path + L"»", error);
    }
}

// A free name beside `path` for the file that a process still holds.
std::wstring AsideName(const std::wstring& path)
{
    for (unsigned n = 1;; ++n) {
        std::wstring aside = path + L"." + std::to_wstring(n) + kMovedAsideMark;
        if (GetFileAttributesW(aside.c_str()) == INVALID_FILE_ATTRIBUTES)
            return aside;
    }
}

void PutInPlace(const std::wstring& fresh, const std::wstring& target)
{
    if (MoveFileExW(fresh.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING))
        return;
    DWORD error = GetLastError();
    if (FileExists(target)) {
        // Explorer (or another process) has the DLL loaded: it can be renamed, not overwritten.
        const std::wstring aside = AsideName(target);
        if (MoveFileExW(target.c_str(), aside.c_str(), 0)) {
            if (MoveFileExW(fresh.c_str(), target.c_str(), 0))
                return;
            error = GetLastError();
            MoveFileExW(aside.c_str(), target.c_str(), 0);  // put the old one back
        } else {
            error = GetLastError();
        }
    }
    DeleteFileW(fresh.c_str());
    Fail(L"Не удалось заменить файл «" + target + L"»", error);
}

} // namespace

bool FolderExists(const std::wstring& path)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::wstring GetSpecialFolder(int csidl)
{
    wchar_t path[MAX_PATH] = {};
    if (FAILED(SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, path)))
        return {};
    std::wstring folder = path;
    if (folder.empty() || folder.back() != L'\\')
        folder += L'\\';
    return folder;
}

bool LoadResourceToStream(const wchar_t* name, std::vector<std::uint8_t>& stream)
{
    HMODULE self = GetModuleHandleW(nullptr);
    HRSRC found = FindResourceW(self, name, MAKEINTRESOURCEW(10));  // RT_RCDATA
    if (found == nullptr)
        return false;
    HGLOBAL loaded = LoadResource(self, found);
    const auto* bytes = loaded != nullptr ? static_cast<const std::uint8_t*>(LockResource(loaded)) : nullptr;
    if (bytes == nullptr)
        return false;
    stream.assign(bytes, bytes + SizeofResource(self, found));
    return true;
}

const TExtensionBuild& MatchingBuild()
{
#ifdef _WIN64
    return kExtension64;
#else
    using TIsWow64Process = BOOL(WINAPI*)(HANDLE, PBOOL);
    const auto isWow64Process = reinterpret_cast<TIsWow64Process>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "IsWow64Process")));
    BOOL wow64 = FALSE;
    if (isWow64Process != nullptr && isWow64Process(GetCurrentProcess(), &wow64) && wow64)
        return kExtension64;
    return kExtension32;
#endif
}

void UnpackExtension(const std::vector<std::uint8_t>& archive, const std::wstring& folder)
{
    const std::vector<TZipEntry> entries = ReadZip(archive);  // everything checked before anything is written
    if (!FolderExists(folder))
        CreateFolders(folder);
    for (const auto& entry : entries) {
        const std::wstring target = folder + Utf8ToWide(entry.Name);
        const std::wstring fresh = target + L".new";
        WriteWholeFile(fresh, entry.Data);
        PutInPlace(fresh, target);
    }
}

void RemoveMovedAside(const std::wstring& folder)
{
    for (const auto& name : FilesIn(folder)) {
        const std::wstring lower = LowerCased(name);
        if (lower.find(L"tervanix.extension") != std::wstring::npos && lower.size() > 4 &&
            lower.compare(lower.size() - 4, 4, kMovedAsideMark) == 0)
            DeleteFileW((folder + name).c_str());  // still loaded somewhere: next time
    }
}

std::wstring FileToUnregister(const std::wstring& folder)
{
    const auto files = FilesIn(folder);
    const std::wstring matching = LowerCased(MatchingBuild().FileName);
    for (const auto& name : files) {
        if (LowerCased(name) == matching)
            return folder + name;
    }
    for (const auto& name : files) {
        if (LowerCased(name).find(L"tervanix.extension") != std::wstring::npos)
            return folder + name;
    }
    return {};
}

void StartRegistrationTool(HWND owner, const std::wstring& tool, const std::wstring& parameters)
{
    SHELLEXECUTEINFOW start{};
    start.cbSize = sizeof start;
    start.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    start.hwnd = owner;
    start.lpVerb = L"runas";
    start.lpFile = tool.c_str();
    start.lpParameters = parameters.c_str();
    start.nShow = SW_SHOWNORMAL;
    ShellExecuteExW(&start);  // declined or failed: nothing to report
}

void InstallExplorerExtension(HWND owner)
{
    const std::wstring appData = GetSpecialFolder(CSIDL_APPDATA);
    if (appData.empty() || !FolderExists(appData))
        return;
    const std::wstring system = GetSpecialFolder(CSIDL_SYSTEM);
    if (system.empty() || !FolderExists(system) || !FileExists(system + kRegistrationTool))
        return;
    const TExtensionBuild& build = MatchingBuild();
    std::vector<std::uint8_t> archive;
    if (!LoadResourceToStream(build.Resource, archive))
        return;
    const std::wstring folder = appData + kExtensionFolderName;
    if (FolderExists(folder))
        RemoveMovedAside(folder);
    UnpackExtension(archive, folder);  // an error reaches the window's error report
    StartRegistrationTool(owner, system + kRegistrationTool, L"\"" + folder + build.FileName + L"\"");
}

void RemoveExplorerExtension(HWND owner)
{
    const std::wstring appData = GetSpecialFolder(CSIDL_APPDATA);
    if (appData.empty())
        return;
    const std::wstring folder = appData + kExtensionFolderName;
    if (!FolderExists(folder))
        return;
    const std::wstring system = GetSpecialFolder(CSIDL_SYSTEM);
    if (system.empty() || !FolderExists(system) || !FileExists(system + kRegistrationTool))
        return;
    const std::wstring dll = FileToUnregister(folder);
    if (dll.empty())
        return;
    StartRegistrationTool(owner, system + kRegistrationTool, L"/U \"" + dll + L"\"");
}
