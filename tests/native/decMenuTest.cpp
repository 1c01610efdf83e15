/*
 * Builds small menu trees and checks how they are tidied, numbered, searched and turned into
 * insert steps for a host menu. Add and AddSeparator grow a tree, and the Optimize calls rewrite
 * it in place. Layout then writes the numbers into the entries and returns the steps in insertion
 * order. A search by number relies on the latest Layout, so it has to come after one, while a
 * search by verb needs none.
 */
#include "extension/decMenu.h"

#include <gtest/gtest.h>

namespace {

std::vector<std::wstring> Captions(const TdecMenu& menu)
{
    std::vector<std::wstring> captions;
    for (int i = 0; i < menu.Count(); ++i)
        captions.push_back(menu[i].Caption);
    return captions;
}

std::vector<std::wstring> StepCaptions(const std::vector<TdecInsertStep>& steps)
{
    std::vector<std::wstring> captions;
    for (const auto& step : steps)
        captions.push_back(step.Item->Caption);
    return captions;
}

TEST(decMenu, SubmenuEntriesAreNumberedBeforeTheEntryThatOpensThem)
{
    TdecMenu menu;
    // Both references are used after later Add calls, so adding an entry must not move the ones
    // already there.
    TdecMenuItem& upload = menu.Add(1, L"Загрузить", L"help");
    TdecMenuItem& as = menu.Add(2, L"Загрузить как");
    for (const wchar_t* server : {L"A", L"B", L"C"})
        as.SubMenu().Add(10, server);
    EXPECT_EQ(as.SubMenu().Level(), 1);

    // The first number is 100 and the host index is 5. Numbers run upload 0, A 1, B 2, C 3, opener
    // 4, so the opener's ID is 100 + 4 = 104.
    const auto steps = menu.Layout(100, 5, true, true);
    EXPECT_EQ(StepCaptions(steps), (std::vector<std::wstring>{L"Загрузить", L"A", L"B", L"C", L"Загрузить как"}));
    EXPECT_EQ(upload.InternalIDOffset, 0);
    EXPECT_EQ(as.SubMenu()[0].InternalIDOffset, 1);
    EXPECT_EQ(as.SubMenu()[2].InternalIDOffset, 3);
    EXPECT_EQ(as.InternalIDOffset, 4);
    EXPECT_EQ(as.InternalID, 104);
    EXPECT_EQ(steps[0].Position, 5) << "the top level goes in from the host's index";
    EXPECT_EQ(steps[4].Position, 6);
    EXPECT_EQ(steps[1].Position, 0) << "a submenu fills its own popup from 0";
    EXPECT_EQ(steps[1].Menu, &as.SubMenu());

    // The search goes down into submenus; 5 is one past the last number given out.
    EXPECT_EQ(menu.FindCommandByInternalIDOffset(3)->Caption, L"C");
    EXPECT_EQ(menu.FindCommandByInternalIDOffset(5), nullptr);
    EXPECT_EQ(menu.FindCommandByInternalIDOffset(-1), nullptr);
}

TEST(decMenu, TidyingSeparators)
{
    TdecMenu menu;
    menu.AddSeparator();
    menu.Add(1, L"A");
    menu.AddSeparator().Verb = L"bad";
    menu.AddSeparator().Default = true;
    menu.Add(2, L"B");
    // Index 4 is B for now; once the two separators before it are merged it is index 3.
    TdecMenu& sub = menu[4].SubMenu();
    sub.AddSeparator();
    sub.Add(3, L"x");
    sub.AddSeparator();
    sub.AddSeparator();
    sub.Add(4, L"y");
    sub.AddSeparator();
    menu.AddSeparator();
    menu.Optimize();
    EXPECT_EQ(Captions(menu), (std::vector<std::wstring>{L"-", L"A", L"-", L"B", L"-"})) << "top edges stay";
    // The separator that survives the merge must not carry over a verb or the default mark.
    EXPECT_TRUE(menu[2].Verb.empty());
    EXPECT_FALSE(menu[2].Default);
    EXPECT_EQ(Captions(menu[3].SubMenu()), (std::vector<std::wstring>{L"x", L"-", L"y"}));

    // Edge separators go into the host only when asked for; one between hidden entries never.
    EXPECT_EQ(StepCaptions(menu.Layout(0, 0, false, false)), (std::vector<std::wstring>{L"A", L"-", L"x", L"-", L"y", L"B"}));
    // The six steps above plus the two top-level edge separators make 8.
    EXPECT_EQ(menu.Layout(0, 0, true, true).size(), 8u);
    // Hiding B hides its submenu too, and leaves the separator after A with nothing visible behind
    // it.
    menu[3].Visible = false;
    EXPECT_EQ(StepCaptions(menu.Layout(0, 0, false, false)), (std::vector<std::wstring>{L"A"}));
    EXPECT_EQ(menu.FindCommandByInternalIDOffset(2), nullptr) << "a hidden entry keeps no number";
}

TEST(decMenu, OptimizingForTheDefaultOrForInvoking)
{
    TdecMenu menu;
    menu.Add(1, L"first");
    TdecMenuItem& opener = menu.Add(2, L"opener");
    opener.Verb = L"open";
    opener.SubMenu().Add(3, L"inner").Default = true;
    menu.Add(4, L"later").Default = true;
    EXPECT_EQ(menu.FindCommandByVerb(L"open"), &opener);
    EXPECT_EQ(menu.FindCommandByVerb(L"OPEN"), &opener) << "hosts send verbs in any case";
    EXPECT_EQ(menu.FindCommandByVerb(L"none"), nullptr);
    // "first" has no verb, so an empty search text must be refused rather than matched with it.
    EXPECT_EQ(menu.FindCommandByVerb(L""), nullptr);

    TdecMenu copy;
    copy.Add(1, L"plain");
    copy.Add(2, L"verb").Verb = L"v";
    copy.OptimizeForInvoke();
    EXPECT_EQ(Captions(copy), (std::vector<std::wstring>{L"verb"}));

    menu.OptimizeForDefault();
    EXPECT_EQ(Captions(menu), (std::vector<std::wstring>{L"inner"})) << "the first default, depth first, at the top";
    // The entry came from the opener's submenu, so its owner has to be set anew when it moves up.
    EXPECT_EQ(menu[0].Owner, &menu);
    TdecMenu none;
    none.Add(1, L"x");
    // Without a default entry nothing is kept.
    none.OptimizeForDefault();
    EXPECT_EQ(none.Count(), 0);
}

TEST(decMenu, CommandStringsAreCutToTheBuffer)
{
    wchar_t buffer[8];
    std::fill(std::begin(buffer), std::end(buffer), L'#');
    // The size counts the closing zero: 5 leaves room for 4 characters, and the result is the
    // number copied without the zero.
    EXPECT_EQ(CopyCommandString(L"upload-files", buffer, 5), 4u);
    EXPECT_EQ(std::wstring(buffer), L"uplo");
    EXPECT_EQ(buffer[5], L'#') << "nothing past the buffer";
    EXPECT_EQ(CopyCommandString(L"", buffer, 8), 0u);
    EXPECT_EQ(buffer[0], L'\0');
    buffer[0] = L'#';
    // With size 0 not even the closing zero may be written.
    EXPECT_EQ(CopyCommandString(L"x", buffer, 0), 0u);
    EXPECT_EQ(buffer[0], L'#');
}

} // namespace
