// "Проверить сервер": the check of the selected server on a thread of its own, its questions and
// report on the window's thread, and its end when the window closes.
#include "settings/FmSettings.h"

#include "gui/MessagePump.h"
#include "platform/Text.h"
#include "settings/CertificateTrust.h"
#include "settings/ServerCheck.h"

#include <memory>
#include <string>
#include <vector>

void TfrmSettings::sbCheckServerClick()
{
    const PServerRec selected = SelectedServer();
    if (selected == nullptr || !checkDone_)
        return;
    EndServerCheck();  // the one before has ended: its thread goes
    // The check reads a copy: the window may change the record meanwhile.
    auto server = std::make_shared<TServerRec>(*selected);
    checkClient_ = std::make_unique<TRemoteClient>();
    TRemoteClient& client = *checkClient_;
    // The questions are the user's, asked on this thread; a yes is kept with the record, if it is
    // still there.
    const auto live = [this, selected]() -> PServerRec {
        for (int i = 0; i < ServerList.HostCount(); ++i) {
            if (ServerList.GetHost(i) == selected)
                return selected;
        }
        return nullptr;
    };
    client.OnCertificateProblem = [this, live](const TCertificateProblem& problem) {
        bool yes = false;
        ui_.Run([&] {
            if (const PServerRec record = live(); record != nullptr && !closing_)
                yes = JudgeCertificate(Handle(), *record, problem, [this] { SaveStore(); });
        });
        return yes;
    };
    client.OnHostKey = [this, live, server](const THostKey& key) {
        bool yes = server->TrustsHostKey(Utf8ToWide(key.Fingerprint));
        if (!yes) {
            ui_.Run([&] {
                if (const PServerRec record = live(); record != nullptr && !closing_)
                    yes = JudgeHostKey(Handle(), *record, key, [this] { SaveStore(); });
            });
        }
        return yes;
    };
    TServerCheckCalls calls;
    calls.MakeFolders = [this, server](const std::vector<std::wstring>& missing) {
        std::wstring question = L"На сервере «" + server->Caption + L"» нет папок разделов:\n";
        for (const std::wstring& path : missing)
            question += L"  «" + path + L"»\n";
        question += L"\nСоздать их?";
        bool yes = false;
        ui_.Run([&] {
            yes = !closing_ && ShowMessageBox(Handle(), question, L"Проверка сервера", MB_YESNO | MB_ICONQUESTION) == IDYES;
        });
        return yes;
    };
    calls.Fetch = FetchFromSite;
    sbCheckServer.SetEnabled(false);
    checkDone_ = false;
    checkThread_ = std::thread([this, server, &client, calls] {
        TServerCheckReport report;
        try {
            report = CheckServer(*server, client, calls);
        } catch (const std::exception& error) {
            report.Lines.push_back(L"Проверка прервана: " + ErrorText(error));
            report.Passed = false;
        }
        try {
            ui_.Run([&] { ServerChecked(server->Caption, report.Lines, report.Passed); });
        } catch (const std::exception&) {
            // The window is going: nobody is left to tell.
        }
        checkDone_ = true;
    });
}

void TfrmSettings::ServerChecked(const std::wstring& caption, const std::vector<std::wstring>& lines, bool passed)
{
    sbCheckServer.SetEnabled(true);
    if (closing_)
        return;
    std::wstring text;
    for (const std::wstring& line : lines)
        text += (text.empty() ? L"" : L"\n\n") + line;
    ShowMessageBox(Handle(), text, L"Проверка сервера «" + caption + L"»",
                   MB_OK | (passed ? MB_ICONINFORMATION : MB_ICONWARNING));
}

void TfrmSettings::EndServerCheck()
{
    if (!checkThread_.joinable())
        return;
    if (!checkDone_) {
        closing_ = true;
        checkClient_->Abort();
        // The check may be sending this thread a question or its report: served while it ends.
        ServeSentUntil([this] { return checkDone_.load(); });
        closing_ = false;
    }
    checkThread_.join();
    checkClient_.reset();
}
