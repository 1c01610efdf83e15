#pragma once
// The pieces of installing and removing the Explorer extension: the program's two archives of
// the DLL, the folder it is unpacked into, and the system's registration tool.
#include "platform/File.h"

#include <windows.h>
#include <shlobj.h>

#include <cstdint>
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
// The whole step: unpacks the build of this Windows into the user's application data and has the
// registration tool register it; removal has the tool unregister what is there. Errors of the
// unpacking reach the caller; a missing folder or tool does nothing.
void InstallExplorerExtension(HWND owner);
void RemoveExplorerExtension(HWND owner);
// Starts the registration tool elevated, without waiting for it.
void StartRegistrationTool(HWND owner, const std::wstring& tool, const std::wstring& parameters);

bool FolderExists(const std::wstring& path);
