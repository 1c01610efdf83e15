/*
 * Turns the data of a handler into ordered lists of registry entries to write or remove, without
 * touching the registry itself. Both lists derive their paths through ClassKey and HandlerKey, so
 * a change to either helper affects registering and unregistering alike.
 */
#include "extension/decRegistration.h"

namespace {

std::wstring ClassKey(const TdecRegistrationInfo& info) { return L"CLSID\\" + info.ClassId; }

std::wstring HandlerKey(const TdecRegistrationInfo& info, const std::wstring& fileType)
{
    return fileType + kHandlerKeyText + info.ClassId;
}

} // namespace

std::vector<TdecRegistryWrite> RegistrationWrites(const TdecRegistrationInfo& info)
{
    const std::wstring cls = ClassKey(info);
    std::vector<TdecRegistryWrite> writes = {
        {cls, L"", info.Description},
        {cls + L"\\InprocServer32", L"", info.ServerPath},
        {cls + L"\\InprocServer32", L"ThreadingModel", info.ThreadingModel},
        {info.ProgId, L"", info.Description},
        {info.ProgId + L"\\CLSID", L"", info.ClassId},
        {cls + L"\\ProgID", L"", info.ProgId},
    };
    for (const auto& type : info.FileTypes)
        writes.push_back({HandlerKey(info, type), L"", info.ClassId});
    if (info.MayChangeDefaultMenu)
        writes.push_back({cls + L"\\ShellEx\\MayChangeDefaultMenu", L"", L"", true});
    return writes;
}

std::vector<TdecRegistryRemoval> UnregistrationSteps(const TdecRegistrationInfo& info)
{
    const std::wstring cls = ClassKey(info);
    // Listed whatever MayChangeDefaultMenu says now, since the key may stem from a registration
    // made with the flag set.
    std::vector<TdecRegistryRemoval> steps = {{cls + L"\\ShellEx\\MayChangeDefaultMenu", L""}};
    for (const auto& type : info.FileTypes)
        steps.push_back({HandlerKey(info, type), L""});
    // Subkeys come before the key that holds them, as with ProgId\CLSID and then ProgId.
    steps.insert(steps.end(), {{cls + L"\\ProgID", L""},
                               {info.ProgId + L"\\CLSID", L""},
                               {info.ProgId, L""},
                               {cls + L"\\InprocServer32", L""},
                               {cls, L""},
                               {cls, L"DisableProcessIsolation"},
                               {cls, L"DisableLowILProcessIsolation"}});
    return steps;
}
