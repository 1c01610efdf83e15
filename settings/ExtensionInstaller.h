#pragma once
// The pieces of installing and removing the Explorer extension: the program's two archives of
// the DLL, the folder it is unpacked into, and the system's registration tool.
#include "platform/File.h"

#include <windows.h>
#include <shlobj.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct TExtensionBuild {
    const wchar_t* Resource;  // RCDATA of the program: a ZIP holding the DLL
    const wchar_t* FileName;
};
inline constexpr TExtensionBuild kExtension32{L"ZDLL32", L"Tervanix.Extension.RU.32.dll"};
inline constexpr TExtensionBuild kExtension64{L"ZDLL64", L"Tervanix.Extension.RU.64.dll"};
inline constexpr wchar_t kExtensionFolderName[] = L"Tervanix\\";
inline constexpr wchar_t kRegistrationTool[] = L"regsvr32.exe";
// The extension's class, as the DLL registers it.
inline constexpr wchar_t kExtensionClassId[] = L"{4656AC20-E230-43D0-AB86-AFE0CF4120E7}";

// One start of the registration tool: its parameters, and whether it needs the administrator's
// rights (only to clear a registration for the whole machine).
struct TToolStart {
    std::wstring Parameters;
    bool Elevated = false;
    bool operator==(const TToolStart&) const = default;
};
// What installing (or removing) `dll` starts: the registration for the calling user alone, or
// its removal; and first, when `clearMachine`, the removal of a registration for the whole machine.
std::vector<TToolStart> RegistrationSteps(bool installing, const std::wstring& dll, bool clearMachine);
// The DLLs that registrations of the extension's class for the whole machine name (an earlier
// version registered there), in either view of the registry; "" for one that names none.
std::vector<std::wstring> MachineRegistrations();

// A shell special folder (CSIDL) with a trailing "\", or empty.
std::wstring GetSpecialFolder(int csidl);
// The RCDATA resource `name` of the program's own module into `stream`; false when there is none
// (the stream is left as it was).
bool LoadResourceToStream(const wchar_t* name, std::vector<std::uint8_t>& stream);
// The build that Explorer on this Windows loads: a 64-bit program runs only on 64-bit Windows; a
// 32-bit one asks whether it runs under WOW64.
const TExtensionBuild& MatchingBuild();

// Unpacks the archive's files into `folder` (created with its parents when missing), replacing
// files of the same name. A file that cannot be replaced because a process has it loaded is moved
// aside first (a loaded DLL can be renamed, not overwritten). Throws with a readable text.
void UnpackExtension(const std::vector<std::uint8_t>& archive, const std::wstring& folder);
// Deletes what earlier installations moved aside, where nothing holds it any more.
void RemoveMovedAside(const std::wstring& folder);
// The DLL in `folder` to unregister: the build of this Windows when it is there, else the first
// file whose name holds "tervanix.extension" in any case; empty when there is none.
std::wstring FileToUnregister(const std::wstring& folder);
// How the registration tool runs: from the settings window's buttons it reports its outcome in its
// own message box and nobody waits for it; from the setup it runs silently ("/s"), is waited for,
// and its exit code is the step's.
enum class TToolRun { Interactive, ForSetup };

// The whole step: unpacks the build of this Windows into the user's application data and has the
// registration tool register it for the user (no elevation); removal has the tool unregister what
// is there, and for the setup's uninstaller then removes the unpacked files too (see
// RemoveExtensionFiles). A registration for the whole machine left by an earlier version is named to
// the user, and removed, elevated, when the user agrees. Errors of the unpacking reach the caller;
// a missing folder or tool does nothing. Returns the tool's exit code where it is waited for, else 0.
DWORD InstallExplorerExtension(HWND owner, TToolRun run = TToolRun::Interactive);
DWORD RemoveExplorerExtension(HWND owner, TToolRun run = TToolRun::Interactive);
// Starts the registration tool, elevated only where `start` says so; for the setup, silently and
// waited for (its exit code; 1 when it could not be started).
DWORD StartRegistrationTool(HWND owner, const std::wstring& tool, const TToolStart& start, TToolRun run);
// Deletes the extension's files in `folder`, and the folder when it is left empty. A file that a
// process holds loaded is moved aside and deleted at the user's next logon (where a command can be
// left for it) or at the program's next start.
void RemoveExtensionFiles(const std::wstring& folder);
// The command left for the next logon that deletes what was moved aside in `folder`, then the
// folder; none where the folder's name holds "%" (cmd would expand it) or the command is longer
// than Windows runs.
std::optional<std::wstring> LogonCleanupCommand(const std::wstring& folder);
// At the program's start: deletes what was moved aside in the extension's folder where nothing
// holds it any more, the folder when that leaves it empty, and the logon's command once nothing
// is left for it.
void RemoveExtensionLeftovers();
void RemoveExtensionLeftovers(const std::wstring& folder);

bool FolderExists(const std::wstring& path);
