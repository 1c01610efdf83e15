/*
 * Checks which registry entries the shell extension plans to write and to remove, and in what
 * order. RegistrationWrites and UnregistrationSteps turn one description into lists, which the
 * tests flatten to text and compare whole, so a missing, extra or misplaced step fails.
 */
#include "extension/decRegistration.h"

#include <gtest/gtest.h>

namespace {

// The fields are filled by position, so their order must match the struct. The two classes at the
// end each yield one handler key.
TdecRegistrationInfo Info(bool mayChangeDefault)
{
    return {L"{11111111-2222-3333-4444-555555555555}", L"Tervanix", L"C:\\PROGRA~1\\ext.dll", L"Apartment",
            L"ext.TFTPContextMenu", {L"*", L"Directory"}, mayChangeDefault};
}

// "@" marks a key's default value, whose name is empty, and "<key>" a key that is created without
// a value.
std::vector<std::wstring> Lines(const std::vector<TdecRegistryWrite>& writes)
{
    std::vector<std::wstring> lines;
    for (const auto& w : writes)
        lines.push_back(w.Key + L" | " + (w.ValueName.empty() ? L"@" : w.ValueName) + L" = " +
                        (w.KeyOnly ? L"<key>" : w.Data));
    return lines;
}

TEST(decRegistration, WritesEveryKeyInOrder)
{
    const std::wstring cls = L"CLSID\\{11111111-2222-3333-4444-555555555555}";
    const std::wstring id = L"{11111111-2222-3333-4444-555555555555}";
    EXPECT_EQ(Lines(RegistrationWrites(Info(false))),
              (std::vector<std::wstring>{
                  cls + L" | @ = Tervanix",
                  cls + L"\\InprocServer32 | @ = C:\\PROGRA~1\\ext.dll",
                  cls + L"\\InprocServer32 | ThreadingModel = Apartment",
                  L"ext.TFTPContextMenu | @ = Tervanix",
                  L"ext.TFTPContextMenu\\CLSID | @ = " + id,
                  cls + L"\\ProgID | @ = ext.TFTPContextMenu",
                  L"*\\ShellEx\\ContextMenuHandlers\\" + id + L" | @ = " + id,
                  L"Directory\\ShellEx\\ContextMenuHandlers\\" + id + L" | @ = " + id,
              }));
    // The flag adds a single write, at the very end.
    const auto withDefault = RegistrationWrites(Info(true));
    EXPECT_EQ(Lines(withDefault).back(), cls + L"\\ShellEx\\MayChangeDefaultMenu | @ = <key>");
}

TEST(decRegistration, RemovesWhatItWroteInTheOrderGiven)
{
    const std::wstring cls = L"CLSID\\{11111111-2222-3333-4444-555555555555}";
    const std::wstring id = L"{11111111-2222-3333-4444-555555555555}";
    std::vector<std::wstring> order;
    // The flag is false here, yet the MayChangeDefaultMenu key is still listed: removal does not
    // depend on it. Subkeys come before their parents, such as InprocServer32 before the class
    // key. The two steps with a value name concern values that registration does not write.
    for (const auto& step : UnregistrationSteps(Info(false)))
        order.push_back(step.Key + (step.ValueName.empty() ? L"" : L" | " + step.ValueName));
    EXPECT_EQ(order, (std::vector<std::wstring>{
                         cls + L"\\ShellEx\\MayChangeDefaultMenu", L"*\\ShellEx\\ContextMenuHandlers\\" + id,
                         L"Directory\\ShellEx\\ContextMenuHandlers\\" + id, cls + L"\\ProgID",
                         L"ext.TFTPContextMenu\\CLSID", L"ext.TFTPContextMenu", cls + L"\\InprocServer32", cls,
                         cls + L" | DisableProcessIsolation", cls + L" | DisableLowILProcessIsolation"}));
}

} // namespace
