#include "settings/ExtensionInstaller.h"

#include "platform/Handle.h"

#include "platform/File.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "platform/ZipReader.h"
#include "gui/Form.h"

#include <shellapi.h>
#include <shlobj.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace {

// Lower case, because the cleanup compares it with lower-cased names; that comparison also counts
// on its four characters.
constexpr wchar_t kMovedAsideMark[] = L".old";

std::wstring LowerCased(std::wstring text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](wchar_t c) { return static_cast<wchar_t>(towlower(c)); });
    return text;
}

// A DLL of ours that an installation or removal moved aside because a process had it loaded.
bool IsMovedAside(const std::wstring& name)
{
    const std::wstring lower = LowerCased(name);
    return lower.find(L"tervanix.extension") != std::wstring::npos && lower.ends_with(kMovedAsideMark);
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
    // Read before the handle is closed and the partial file deleted, as both calls can overwrite
    // the last error. The handle must be closed before the deletion, since it was opened without
    // delete sharing.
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
        // For "x.dll" this gives "x.dll.1.old", then "x.dll.2.old" when the first name is still
        // taken.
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
            // The target name is free now, so no replace flag is needed. If this move fails, its
            // error is saved first, so that the move restoring the old file cannot overwrite it.
            if (MoveFileExW(fresh.c_str(), target.c_str(), 0))
                return;
            error = GetLastError();
            MoveFileExW(aside.c_str(), target.c_str(), 0);  // put the old one back
        } else {
            error = GetLastError();
        }
    }
    // Reached only on failure: the temporary file is deleted so that no ".new" stays behind, and
    // the error saved above is the one reported.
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
    // The function is looked up at run time; where it is missing or fails, wow64 stays FALSE and
    // the 32-bit build is chosen. For a 32-bit program on 64-bit Windows the answer is the 64-bit
    // build, because Explorer there is a 64-bit process and cannot load a 32-bit DLL.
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
        // Written in full beside the target first, so a failed write leaves the old file in use.
        // Files are replaced one by one: when a later one throws, the earlier ones stay replaced.
        WriteWholeFile(fresh, entry.Data);
        PutInPlace(fresh, target);
    }
}

void RemoveMovedAside(const std::wstring& folder)
{
    for (const auto& name : FilesIn(folder)) {
        if (IsMovedAside(name))
            DeleteFileW((folder + name).c_str());  // still loaded somewhere: next time
    }
}

std::wstring FileToUnregister(const std::wstring& folder)
{
    const auto files = FilesIn(folder);
    const std::wstring matching = LowerCased(MatchingBuild().FileName);
    // Two passes, so that the order of the listing does not choose between builds: with both DLLs
    // in the folder, the one for this Windows wins wherever it stands.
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

std::vector<TToolStart> RegistrationSteps(bool installing, const std::wstring& dll, bool clearMachine)
{
    // Quoted, since the path may hold spaces. Installing "C:\A B\x.dll" with clearMachine gives /u
    // /n /i:machine "C:\A B\x.dll" elevated, then /n /i:user "C:\A B\x.dll" without elevation; /i
    // hands its word to the DLL's DllInstall, and /n skips the plain register or unregister entry.
    const std::wstring quoted = L"\"" + dll + L"\"";
    std::vector<TToolStart> steps;
    if (clearMachine)
        steps.push_back({L"/u /n /i:machine " + quoted, true});
    steps.push_back({std::wstring(installing ? L"" : L"/u ") + L"/n /i:user " + quoted, false});
    return steps;
}

std::vector<std::wstring> MachineRegistrations()
{
    const std::wstring classKey = std::wstring(L"SOFTWARE\\Classes\\CLSID\\") + kExtensionClassId;
    std::vector<std::wstring> found;
    for (const REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
        if (!TRegKey::OpenRead(HKEY_LOCAL_MACHINE, classKey, view))
            continue;
        std::wstring path;
        if (const TRegKey server = TRegKey::OpenRead(HKEY_LOCAL_MACHINE, classKey + L"\\InprocServer32", view)) {
            try {
                // nullptr names the key's default value, which holds the DLL's path. A missing
                // server key, a missing value or one of another kind leaves the path empty, which
                // still counts as a registration.
                path = server.ReadString(nullptr).value_or(L"");
            } catch (const ERegistryError&) {
                // a value of another kind names no file
            }
        }
        if (std::find(found.begin(), found.end(), path) == found.end())
            found.push_back(path);  // a 32-bit Windows shows the one view twice
    }
    return found;
}

DWORD StartRegistrationTool(HWND owner, const std::wstring& tool, const TToolStart& start, TToolRun run)
{
    const bool forSetup = run == TToolRun::ForSetup;
    const std::wstring parameters = forSetup ? L"/s " + start.Parameters : start.Parameters;
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // The process handle is requested just for the setup, as it is the one that waits; it then
    // belongs to this function and is closed by TKernelHandle. NO_UI keeps the shell from showing
    // its own error box.
    info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI | (forSetup ? SEE_MASK_NOCLOSEPROCESS : 0);
    info.hwnd = owner;
    info.lpVerb = start.Elevated ? L"runas" : nullptr;
    info.lpFile = tool.c_str();
    info.lpParameters = parameters.c_str();
    info.nShow = SW_SHOWNORMAL;
    // Declined or failed: from the buttons nothing to report (the tool reports its own outcome).
    if (!ShellExecuteExW(&info))
        return 1;
    if (!forSetup || info.hProcess == nullptr)
        return 0;
    const TKernelHandle process(info.hProcess);
    DWORD code = 1;
    if (WaitForSingleObject(process.Get(), INFINITE) != WAIT_OBJECT_0 || !GetExitCodeProcess(process.Get(), &code))
        return 1;
    return code;
}

namespace {

// Windows removes a RunOnce value before it runs the command, so the cleanup gets a single try.
constexpr wchar_t kRunOnceKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
constexpr wchar_t kCleanupValue[] = L"TervanixExtensionCleanup";

// Whether the user wants the registration for the whole machine that an earlier version left
// removed; false when there is none.
bool MachineRegistrationToClear(HWND owner)
{
    const std::vector<std::wstring> found = MachineRegistrations();
    if (found.empty())
        return false;
    std::wstring files;
    for (const std::wstring& path : found)
        files += L"\n" + (path.empty() ? std::wstring(L"(файл не указан)") : path);
    const std::wstring question =
        L"Прежняя версия программы зарегистрировала расширение Проводника для всех пользователей этого "
        L"компьютера:" + files +
        L"\n\nЕго загружает Проводник каждого пользователя, а файл в папке одного пользователя может подменить "
        L"этот пользователь. Удалить эту регистрацию? Для этого Windows попросит права администратора; "
        L"расширение останется зарегистрированным только для вас.";
    return ShowMessageBox(owner, question, L"Tervanix Shell", MB_YESNO | MB_ICONWARNING) == IDYES;
}

// The steps in order; the first exit code that is not 0 is the result.
DWORD RunRegistrationSteps(HWND owner, const std::wstring& tool, bool installing, const std::wstring& dll, TToolRun run)
{
    DWORD result = 0;
    // The list is built once, so the question comes before the first step. A failing step does not
    // stop the rest: when elevation is declined the first gives 1, the user's step still runs, and
    // the result stays 1.
    for (const TToolStart& step : RegistrationSteps(installing, dll, MachineRegistrationToClear(owner))) {
        const DWORD code = StartRegistrationTool(owner, tool, step, run);
        if (result == 0)
            result = code;
    }
    return result;
}

} // namespace

DWORD InstallExplorerExtension(HWND owner, TToolRun run)
{
    const std::wstring appData = GetSpecialFolder(CSIDL_APPDATA);
    if (appData.empty() || !FolderExists(appData))
        return 0;
    const std::wstring system = GetSpecialFolder(CSIDL_SYSTEM);
    // Tested before anything is written, so that no DLL is left unpacked where the tool to
    // register it is missing.
    if (system.empty() || !FolderExists(system) || !FileExists(system + kRegistrationTool))
        return 0;
    const TExtensionBuild& build = MatchingBuild();
    std::vector<std::uint8_t> archive;
    if (!LoadResourceToStream(build.Resource, archive))
        return 0;
    const std::wstring folder = appData + kExtensionFolderName;
    if (FolderExists(folder))
        RemoveMovedAside(folder);
    UnpackExtension(archive, folder);  // an error reaches the window's error report
    return RunRegistrationSteps(owner, system + kRegistrationTool, true, folder + build.FileName, run);
}

DWORD RemoveExplorerExtension(HWND owner, TToolRun run)
{
    const std::wstring appData = GetSpecialFolder(CSIDL_APPDATA);
    if (appData.empty())
        return 0;
    const std::wstring folder = appData + kExtensionFolderName;
    if (!FolderExists(folder))
        return 0;
    const std::wstring system = GetSpecialFolder(CSIDL_SYSTEM);
    if (system.empty() || !FolderExists(system) || !FileExists(system + kRegistrationTool))
        return 0;
    const std::wstring dll = FileToUnregister(folder);
    if (dll.empty())
        return 0;
    const DWORD result = RunRegistrationSteps(owner, system + kRegistrationTool, false, dll, run);
    // For the setup the tool has ended by now. From the buttons it may still be running and needs
    // the DLL to unregister it, so the files stay.
    if (run == TToolRun::ForSetup)
        RemoveExtensionFiles(folder);
    return result;
}

void RemoveExtensionFiles(const std::wstring& folder)
{
    bool held = false;
    for (const auto& name : FilesIn(folder)) {
        if (LowerCased(name).find(L"tervanix.extension") == std::wstring::npos)
            continue;  // not ours: it stays
        const std::wstring path = folder + name;
        if (DeleteFileW(path.c_str()))
            continue;
        // Loaded by Explorer: a loaded DLL can be renamed, and the name aside deleted later.
        const bool aside = LowerCased(name).ends_with(kMovedAsideMark);
        held = aside || MoveFileExW(path.c_str(), AsideName(path).c_str(), 0) || held;
    }
    if (RemoveDirectoryW(folder.c_str()) || !held)
        return;
    // At the next logon, when no Explorer holds them any more; the program's next start removes
    // them too (where no command can be left for the logon, only the start does).
    const std::optional<std::wstring> command = LogonCleanupCommand(folder);
    if (!command)
        return;
    if (TRegKey key = TRegKey::Create(HKEY_CURRENT_USER, kRunOnceKey)) {
        try {
            key.WriteString(kCleanupValue, *command);
        } catch (const ERegistryError&) {
            // Left for the program's next start and the next installation.
        }
    }
}

std::optional<std::wstring> LogonCleanupCommand(const std::wstring& folder)
{
    std::wstring folderNoSlash = folder;
    if (!folderNoSlash.empty() && folderNoSlash.back() == L'\\')
        folderNoSlash.pop_back();
    // cmd expands "%NAME%" even between quotes, so a folder whose name holds "%" could make the
    // command name other files; and Windows skips a logon command longer than MAX_PATH.
    if (folderNoSlash.find(L'%') != std::wstring::npos)
        return std::nullopt;
    std::wstring command = L"cmd.exe /d /c del /f /q \"" + folderNoSlash + L"\\*" + kMovedAsideMark +
                           L"\" & rmdir \"" + folderNoSlash + L"\"";
    if (command.size() > MAX_PATH)
        return std::nullopt;
    return command;
}

void RemoveExtensionLeftovers()
{
    const std::wstring appData = GetSpecialFolder(CSIDL_APPDATA);
    if (!appData.empty())
        RemoveExtensionLeftovers(appData + kExtensionFolderName);
}

void RemoveExtensionLeftovers(const std::wstring& folder)
{
    if (FolderExists(folder)) {
        RemoveMovedAside(folder);
        if (std::ranges::any_of(FilesIn(folder), IsMovedAside))
            return;  // still held: for the logon's command or the next start
        if (FilesIn(folder).empty())
            RemoveDirectoryW(folder.c_str());  // emptied by a removal; fails where it holds folders
    }
    if (TRegKey key = TRegKey::OpenWrite(HKEY_CURRENT_USER, kRunOnceKey)) {
        try {
            key.DeleteValue(kCleanupValue);  // nothing when there is none
        } catch (const ERegistryError&) {
            // The logon's command then finds nothing to do.
        }
    }
}
