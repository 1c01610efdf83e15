// Shows the settings window with a small store for a few seconds, to look at it (screenshots);
// with "certificate", the question about an untrusted server certificate over it; with "hostkey"
// or "hostkey-changed", the question about an SFTP server's unknown or changed host key; with
// "check HOST USER PASSWORD URL", the first server pointed there and "Проверить сервер" pressed.
// Not a test: run it under Wine with a display.
#include "settings/CertificateTrust.h"
#include "settings/FmSettings.h"

#include <windows.h>

#include <string>

int wmain(int argc, wchar_t** argv)
{
    TSettingsPlace place{L"C:\\Tervanix\\Tervanix.exe", L"C:\\windows\\temp\\tervanix-preview.ini",
                         L"Software\\TervanixPreview"};
    RegDeleteTreeW(HKEY_CURRENT_USER, place.RegistryKey.c_str());
    TfrmSettings window(place);
    window.sbAddServerClick();
    ServerList.GetHost(0)->Caption = L"Мой сайт";
    ServerList.GetHost(0)->Host = L"ftp.example.org";
    ServerList.GetHost(0)->Protocol = TProtocol::Sftp;
    ServerList.GetHost(0)->Port = 2222;
    ServerList.GetHost(0)->KeyFile = L"C:\\Users\\Пётр\\.ssh\\id_ed25519";
    window.sbAddServerClick();
    ServerList.GetHost(1)->Caption = L"Запасной";
    window.lvServerList.ClearSelection();
    window.lvServerList.Select(0);
    window.sbAddRuleClick();
    ServerList.GetHost(0)->GetPartition(0)->Caption = L"Картинки";
    ServerList.GetHost(0)->GetPartition(0)->ExtList = L"jpg,png,gif";
    window.sbAddRuleClick();
    ServerList.GetHost(0)->GetPartition(1)->Caption = L".htaccess";
    ServerList.GetHost(0)->GetPartition(1)->IsException = true;
    window.lvPartList.ClearSelection();
    window.lvPartList.Select(0);
    window.Show();
    SetForegroundWindow(window.Handle());
    if (argc > 1 && std::wstring(argv[1]) == L"certificate") {
        TCertificateProblem problem;
        problem.Host = "ftp.example.org";
        problem.Reason = "сертификат самоподписанный: его не подтверждает ни один центр сертификации";
        problem.Fingerprint = "41:C7:58:A5:5E:54:D7:45:55:83:57:C9:22:42:62:3F:8D:03:1B:D7:0D:82:8A:EC:38:34:73:F0:F6:42:53:C8";
        problem.Subject = "ftp.example.org";
        problem.Issuer = "ftp.example.org";
        problem.ValidUntil = "15.01.2027";
        JudgeCertificate(window.Handle(), *ServerList.GetHost(0), problem, {});
    }
    if (argc > 1 && std::wstring(argv[1]).rfind(L"hostkey", 0) == 0) {
        if (std::wstring(argv[1]) == L"hostkey-changed")
            ServerList.GetHost(0)->TrustedHostKeys = {L"SHA256:ehDGRrLGiI/n6qNc+c5NKlW/o+gTVSolXabB6ClfO9o"};
        const THostKey key{"ftp.example.org", 2222, "ssh-ed25519", "SHA256:T0mku4tqNYNssZcV4SKxSjACu4a+8vXs4SBYnnNCeJM"};
        JudgeHostKey(window.Handle(), *ServerList.GetHost(0), key, {});
    }
    if (argc > 5 && std::wstring(argv[1]) == L"check") {
        const PServerRec server = ServerList.GetHost(0);
        server->Protocol = TProtocol::Ftp;
        server->Port = 0;
        server->KeyFile.clear();
        server->Host = argv[2];
        server->Username = argv[3];
        server->Password = argv[4];
        server->SiteURL = argv[5];
        server->GetPartition(0)->WorkDir = L"img/2024";
        window.lvServerList.ClearSelection();
        window.lvServerList.Select(0);
        window.sbCheckServerClick();
    }
    SetTimer(nullptr, 0, 8000, nullptr);
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0 && message.message != WM_TIMER) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    RegDeleteTreeW(HKEY_CURRENT_USER, place.RegistryKey.c_str());
    return 0;
}
