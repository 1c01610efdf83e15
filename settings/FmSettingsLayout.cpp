// The settings window's controls: made, bound to their handlers, and laid out.
#include "settings/FmSettings.h"

#include "platform/Text.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

constexpr int kMinWidth = 673, kMinHeight = 496;
constexpr int kRowHeight = 24, kEditHeight = 21, kLabelWidth = 112;
constexpr const wchar_t* kServerLabels[] = {L"Имя сервера", L"Ссылка на сайт", L"Корень сайта",
                                            L"Хост",        L"Пользователь",   L"Пароль"};
constexpr const wchar_t* kRuleLabels[] = {L"Имя правила", L"Рабочая дир.", L"Расширения"};

} // namespace

void TfrmSettings::CreateControls()
{
    const HWND self = Handle();
    const HFONT font = font_.Handle();
    Label12.Create(self, L"Директория скачанных файлов", font);
    SpeedButton2.Create(self, L"Установить расширение", font, true);
    SpeedButton1.Create(self, L"Удалить расширение", font, true);
    eDownloadDir.Create(self, font);
    cbAutoStart.Create(self, L"Запускать вместе с Windows", font);

    Label1.Create(self, L"Список серверов", font);
    sbAddServer.Create(self, L"Добавить сервер", font);
    sbRemoveServer.Create(self, L"Удалить сервер", font);
    lvServerList.Create(self, font, {{L"#", Scale(40)}, {L"Имя", Scale(192)}, {L"По ум.", Scale(60)}});
    cbDefaultServ.Create(self, L"Использовать как сервер по-умолчанию", font);
    TEdit* serverEdits[] = {&eServerName, &eURL, &eRoot, &eHost, &eUsername, &ePassword};
    for (int i = 0; i < 6; ++i) {
        serverLabels_[i].Create(self, kServerLabels[i], font);
        serverEdits[i]->Create(self, font, serverEdits[i] == &ePassword);
        if (serverEdits[i] == &eHost) {  // the port beside the host, next in the Tab order
            lblPort.Create(self, L"Порт", font);
            ePort.Create(self, font);
            // Digits only, at most five: anything else cannot be typed.
            SetWindowLongPtrW(ePort.Handle(), GWL_STYLE, GetWindowLongPtrW(ePort.Handle(), GWL_STYLE) | ES_NUMBER);
            SendMessageW(ePort.Handle(), EM_SETLIMITTEXT, 5, 0);
        }
    }
    lblProtocol.Create(self, L"Протокол", font);
    std::vector<std::wstring> protocols;
    for (const TProtocolRow& row : kProtocols)
        protocols.emplace_back(row.Caption);
    cbProtocol.Create(self, font, protocols);
    lblKeyFile.Create(self, L"Файл ключа SFTP", font);
    eKeyFile.Create(self, font);
    sbBrowseKey.Create(self, L"…", font);
    lblNameEncoding.Create(self, L"Кодировка имён", font);
    std::vector<std::wstring> encodings;
    for (const TNameEncodingRow& row : kNameEncodings)
        encodings.emplace_back(row.Caption);
    cbNameEncoding.Create(self, font, encodings);
    lblConnections.Create(self, L"Одновременных соединений", font);
    std::vector<std::wstring> counts;
    for (int count = 1; count <= TServerRec::kMaxConnections; ++count)
        counts.push_back(std::to_wstring(count));
    cbConnections.Create(self, font, counts);
    cbAtomicReplace.Create(self, L"Заменять файлы целиком", font);
    sbCheckServer.Create(self, L"Проверить сервер", font);

    Label6.Create(self, L"Правила распределения файлов", font);
    sbAddRule.Create(self, L"Добавить правило", font);
    sbRemoveRule.Create(self, L"Удалить правило", font);
    lvPartList.Create(self, font, {{L"#", Scale(40)}, {L"Имя", Scale(192)}, {L"Искл.", Scale(60)}});
    TEdit* ruleEdits[] = {&eRuleName, &eWorkDir, &eExtList};
    for (int i = 0; i < 3; ++i) {
        ruleLabels_[i].Create(self, kRuleLabels[i], font);
        ruleEdits[i]->Create(self, font);
    }
    cbIsException.Create(self, L"Исключение", font);
    eExceptFilename.Create(self, font);
}

void TfrmSettings::BindHandlers()
{
    SpeedButton2.OnClick = [this] { SpeedButton2Click(); };
    SpeedButton1.OnClick = [this] { SpeedButton1Click(); };
    sbAddServer.OnClick = [this] { sbAddServerClick(); };
    sbRemoveServer.OnClick = [this] { sbRemoveServerClick(); };
    sbAddRule.OnClick = [this] { sbAddRuleClick(); };
    sbRemoveRule.OnClick = [this] { sbRemoveRuleClick(); };
    cbDefaultServ.OnMouseUp = [this] { cbDefaultServMouseUp(); };
    cbIsException.OnMouseUp = [this] { cbIsExceptionMouseUp(); };
    cbProtocol.OnChange = [this] { cbProtocolChange(); };
    cbAutoStart.OnClick = [this] { cbAutoStartClick(); };
    sbBrowseKey.OnClick = [this] { sbBrowseKeyClick(); };
    cbNameEncoding.OnChange = [this] { cbNameEncodingChange(); };
    cbConnections.OnChange = [this] { cbConnectionsChange(); };
    cbAtomicReplace.OnClick = [this] { cbAtomicReplaceClick(); };
    sbCheckServer.OnClick = [this] { sbCheckServerClick(); };
    lvServerList.OnGetText = [this](int row, int column) { return ServerCell(row, column); };
    lvPartList.OnGetText = [this](int row, int column) { return RuleCell(row, column); };
    lvServerList.OnSelectionChanged = [this] { lvServerListClick(); };
    lvPartList.OnSelectionChanged = [this] { lvPartListClick(); };

    // Each key release puts the edit's whole text into its field, as typed.
    const auto serverField = [this](TEdit& edit, std::wstring TServerRec::*field, bool repaint) {
        edit.OnKeyUp = [this, &edit, field, repaint] {
            if (const PServerRec server = SelectedServer()) {
                server->*field = edit.Text();
                if (repaint)
                    lvServerList.Repaint();
            }
        };
    };
    serverField(eServerName, &TServerRec::Caption, true);
    serverField(eURL, &TServerRec::SiteURL, false);
    serverField(eRoot, &TServerRec::SiteRoot, false);
    serverField(eHost, &TServerRec::Host, false);
    serverField(eUsername, &TServerRec::Username, false);
    serverField(eKeyFile, &TServerRec::KeyFile, false);
    ePort.OnKeyUp = [this] { ePortChange(); };
    // A typed password replaces one that could not be decrypted; a key that changes nothing
    // (Tab into the field) keeps it.
    ePassword.OnKeyUp = [this] {
        if (const PServerRec server = SelectedServer()) {
            const std::wstring typed = ePassword.Text();
            if (typed != server->Password) {
                server->Password = typed;
                server->UnreadablePassword.clear();
            }
        }
    };

    const auto ruleField = [this](TEdit& edit, std::wstring TPartRec::*field, bool repaint) {
        edit.OnKeyUp = [this, &edit, field, repaint] {
            if (const PPartRec part = SelectedRule()) {
                part->*field = edit.Text();
                if (repaint)
                    lvPartList.Repaint();
            }
        };
    };
    ruleField(eRuleName, &TPartRec::Caption, true);
    ruleField(eWorkDir, &TPartRec::WorkDir, false);
    ruleField(eExtList, &TPartRec::ExtList, false);
    ruleField(eExceptFilename, &TPartRec::ExceptionFilename, false);
}

bool TfrmSettings::HandleMessage(UINT message, WPARAM, LPARAM lParam, LRESULT& result)
{
    switch (message) {
    case WM_SIZE:
        FormResize();
        return false;
    case WM_GETMINMAXINFO: {
        auto* limits = reinterpret_cast<MINMAXINFO*>(lParam);
        limits->ptMinTrackSize = {Scale(kMinWidth), Scale(kMinHeight)};
        result = 0;
        return true;
    }
    default:
        return false;
    }
}

void TfrmSettings::FormResize()
{
    if (eDownloadDir.Handle() == nullptr)
        return;  // sized while being created
    RECT client;
    GetClientRect(Handle(), &client);
    const int width = client.right, height = client.bottom;
    const int margin = Scale(8), labelHeight = Scale(14), editHeight = Scale(kEditHeight);
    const int rowHeight = Scale(kRowHeight), labelWidth = Scale(kLabelWidth);
    // The two extension buttons keep their distance from the right edge.
    const int installLeft = width - Scale(657 - 328);
    SpeedButton2.SetBounds(installLeft, Scale(4), Scale(157), Scale(22));
    SpeedButton1.SetBounds(width - Scale(657 - 489), Scale(4), Scale(160), Scale(22));
    Label12.SetBounds(margin, margin, std::max(0, installLeft - 2 * margin), labelHeight);
    eDownloadDir.SetBounds(margin, Scale(24), width - 2 * margin, editHeight);
    cbAutoStart.SetBounds(margin, Scale(48), width - 2 * margin, editHeight);

    const int top = Scale(74);
    const int half = width / 2;
    // Panel1 takes half the width, Panel2 the rest; the lists grow, the edits stay at the bottom.
    const auto lay = [&](int left, int panelWidth, TLabel& caption, TButton& add, TButton& remove, TListView& list,
                         int bottomRows) {
        caption.SetBounds(left + margin, top, panelWidth - 2 * margin, labelHeight);
        add.SetBounds(left + margin, top + Scale(18), Scale(150), Scale(24));
        remove.SetBounds(left + Scale(164), top + Scale(18), Scale(150), Scale(24));
        const int listTop = top + Scale(48);
        const int bottom = height - margin - bottomRows * rowHeight;
        list.SetBounds(left + margin, listTop, panelWidth - 2 * margin, bottom - listTop - Scale(4));
        // "Имя" takes what the other columns leave.
        list.SetColumnWidth(1, panelWidth - 2 * margin - Scale(121));
        return bottom;
    };
    int y = lay(0, half, Label1, sbAddServer, sbRemoveServer, lvServerList, 12);
    cbDefaultServ.SetBounds(margin, y, half - 2 * margin, editHeight);
    TEdit* serverEdits[] = {&eServerName, &eURL, &eRoot, &eHost, &eUsername, &ePassword};
    for (int i = 0; i < 6; ++i) {
        y += rowHeight;
        serverLabels_[i].SetBounds(margin, y + Scale(3), labelWidth, labelHeight);
        serverEdits[i]->SetBounds(margin + labelWidth, y, half - 2 * margin - labelWidth, editHeight);
        if (serverEdits[i] == &eHost) {
            // The port beside the host, at the row's end.
            const int portWidth = Scale(56), portLabelWidth = Scale(36);
            const int portLeft = half - margin - portWidth;
            eHost.SetBounds(margin + labelWidth, y, portLeft - portLabelWidth - margin - labelWidth - margin, editHeight);
            lblPort.SetBounds(portLeft - portLabelWidth, y + Scale(3), portLabelWidth, labelHeight);
            ePort.SetBounds(portLeft, y, portWidth, editHeight);
        }
    }
    y += rowHeight;
    lblProtocol.SetBounds(margin, y + Scale(3), labelWidth, labelHeight);
    cbProtocol.SetBounds(margin + labelWidth, y, half - 2 * margin - labelWidth, Scale(120));
    y += rowHeight;
    // The SFTP key file under the protocol; "…" at the row's end.
    const int browseWidth = Scale(28);
    lblKeyFile.SetBounds(margin, y + Scale(3), labelWidth, labelHeight);
    eKeyFile.SetBounds(margin + labelWidth, y, half - 3 * margin - labelWidth - browseWidth, editHeight);
    sbBrowseKey.SetBounds(half - margin - browseWidth, y, browseWidth, editHeight);
    y += rowHeight;
    lblNameEncoding.SetBounds(margin, y + Scale(3), labelWidth, labelHeight);
    // The height is the dropped-down list's; the closed box takes the height of an edit.
    cbNameEncoding.SetBounds(margin + labelWidth, y, half - 2 * margin - labelWidth, Scale(120));
    y += rowHeight;
    const int countWidth = Scale(60);
    lblConnections.SetBounds(margin, y + Scale(3), half - 3 * margin - countWidth, labelHeight);
    cbConnections.SetBounds(half - margin - countWidth, y, countWidth, Scale(200));
    y += rowHeight;
    const int checkWidth = Scale(140);
    cbAtomicReplace.SetBounds(margin, y, half - 3 * margin - checkWidth, editHeight);
    sbCheckServer.SetBounds(half - margin - checkWidth, y - Scale(1), checkWidth, editHeight + Scale(2));

    const int right = width - half;
    y = lay(half, right, Label6, sbAddRule, sbRemoveRule, lvPartList, 8) + 4 * rowHeight;
    TEdit* ruleEdits[] = {&eRuleName, &eWorkDir, &eExtList};
    for (int i = 0; i < 3; ++i) {
        ruleLabels_[i].SetBounds(half + margin, y + Scale(3), labelWidth, labelHeight);
        ruleEdits[i]->SetBounds(half + margin + labelWidth, y, right - 2 * margin - labelWidth, editHeight);
        y += rowHeight;
    }
    cbIsException.SetBounds(half + margin, y, labelWidth, editHeight);
    eExceptFilename.SetBounds(half + margin + labelWidth, y, right - 2 * margin - labelWidth, editHeight);
}

void TfrmSettings::DpiChanged()
{
    font_.SetDpi(Dpi());
    ApplyFont(font_.Handle());
    for (TListView* list : {&lvServerList, &lvPartList}) {
        list->SetColumnWidth(0, Scale(40));
        list->SetColumnWidth(2, Scale(60));
    }
    FormResize();
}
