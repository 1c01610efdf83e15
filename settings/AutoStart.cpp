/*
 * Keeps the program's entry among those Windows starts at logon; the command written and the
 * command compared come from the same quoting, so one call recognises what the other wrote.
 */
#include "settings/AutoStart.h"

#include "platform/Registry.h"

namespace {

std::wstring Command(const std::wstring& exePath) { return L"\"" + exePath + L"\""; }

} // namespace

bool StartsWithWindows(const std::wstring& exePath)
{
    const TRegKey key = TRegKey::OpenRead(kRunKey);
    const std::optional<std::wstring> command = key ? key.ReadString(kRunValueName) : std::nullopt;
    // Ordinal and blind to case; an entry with arguments or without the quotes compares unequal.
    return command && CompareStringOrdinal(command->c_str(), -1, Command(exePath).c_str(), -1, TRUE) == CSTR_EQUAL;
}

void SetStartWithWindows(bool start, const std::wstring& exePath)
{
    TRegKey key = TRegKey::Create(kRunKey);
    if (!key)
        throw ERegistryError("Не удалось открыть раздел автозапуска в реестре");
    if (start)
        key.WriteString(kRunValueName, Command(exePath));
    else
        key.DeleteValue(kRunValueName);
}
