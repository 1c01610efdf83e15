/*
 * Decides whether a connection may go on with a certificate or host key that is not yet trusted.
 * Both judges take the same path: look the fingerprint up in the server's record, ask with a box
 * built from that record and the offered data, and on a yes store the fingerprint and run the
 * caller's save. The record is changed in memory before save runs, so what save writes includes
 * the new trust. A refusal leaves the record as it was.
 */
#include "settings/CertificateTrust.h"

#include "remote/SessionTypes.h"
#include "gui/Form.h"
#include "platform/Text.h"

namespace {

constexpr std::size_t kMaxCertificateNameChars = 200;

// 32 bytes as "AB:CD:..." in two lines of sixteen.
std::wstring FingerprintLines(const std::string& fingerprint)
{
    std::wstring text = Utf8ToWide(fingerprint);
    constexpr std::size_t kHalf = 16 * 3;
    // Thirty-two pairs with their colons make 95 characters; index 47 is the colon after the
    // sixteenth pair, so each line gets 47. A text too short or with another character there stays
    // unbroken.
    if (text.size() > kHalf && text[kHalf - 1] == L':')
        text[kHalf - 1] = L'\n';
    return text;
}

// A certificate's names are the server's words: line breaks and direction marks in them could
// make the question show lines it does not have.
std::wstring Shown(const std::string& text) { return Utf8ToWide(ReadableText(text, kMaxCertificateNameChars)); }

} // namespace

std::wstring CertificateQuestion(const TServerRec& server, const TCertificateProblem& problem)
{
    return L"Сертификат сервера «" + server.Caption + L"» (" + Utf8ToWide(problem.Host) +
           L") не прошёл проверку: " + Utf8ToWide(problem.Reason) + L".\n\n" +
           L"Кому выдан: " + Shown(problem.Subject) + L"\n" +
           L"Кем выдан: " + Shown(problem.Issuer) + L"\n" +
           L"Действителен до: " + Utf8ToWide(problem.ValidUntil) + L"\n" +
           L"Отпечаток SHA-256:\n" + FingerprintLines(problem.Fingerprint) + L"\n\n" +
           L"Доверять этому сертификату при подключении к этому серверу? Отвечайте «Да», только если "
           L"знаете, что это сертификат вашего сервера (сверьте отпечаток). Ответ запомнится; "
           L"если сертификат сменится, вопрос появится снова.";
}

bool JudgeCertificate(HWND owner, TServerRec& server, const TCertificateProblem& problem,
                      const std::function<void()>& save)
{
    const std::wstring fingerprint = Utf8ToWide(problem.Fingerprint);
    // Judged and kept for where the connection went, which the record may no longer say.
    const std::wstring host = problem.Host.empty() ? server.Host : Utf8ToWide(problem.Host);
    // Port 0 means the problem does not say where it arose, so the record's port is used. Host,
    // port and fingerprint are settled here because the lookup and the stored entry both need the
    // same three values.
    const int port = problem.Port != 0 ? problem.Port : server.ServerPort();
    if (server.TrustsCertificateAt(host, port, fingerprint))
        return true;
    const int answer = ShowMessageBox(owner, CertificateQuestion(server, problem), kCertificateBoxCaption,
                                      MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2);
    if (answer != IDYES)
        return false;
    auto& trusted = server.TrustedCertificates;
    // Makes room before the push, dropping from the front. With 8 entries, end minus 7 erases one
    // and the push brings it back to 8; a list of 10 loses three.
    if (trusted.size() >= kMaxTrustedCertificates)
        trusted.erase(trusted.begin(), trusted.end() - (kMaxTrustedCertificates - 1));
    trusted.push_back(TServerRec::CertificateTrustEntry(host, port, fingerprint));
    if (save)
        save();
    return true;
}

std::wstring HostKeyQuestion(const TServerRec& server, const THostKey& key)
{
    const std::wstring where = L"«" + server.Caption + L"» (" + Utf8ToWide(key.Host) + L", порт " +
                               std::to_wstring(key.Port) + L")";
    const std::wstring offered = Utf8ToWide(key.Type) + L":\n" + Utf8ToWide(key.Fingerprint);
    // JudgeHostKey picks the box's icon by the same emptiness test, so wording and icon agree.
    // With keys stored, the last one is quoted as the former key.
    if (server.TrustedHostKeys.empty()) {
        return L"Сервер " + where + L" предъявил ключ, которого программа ещё не знает.\n\n" + L"Ключ " + offered +
               L"\n\n" +
               L"Доверять этому ключу? Отвечайте «Да», только если знаете, что это ключ вашего сервера "
               L"(сверьте отпечаток с тем, что сообщил хостинг). Ответ запомнится.";
    }
    return L"ВНИМАНИЕ: ключ сервера " + where + L" изменился!\n\n" +
           L"Прежний ключ: " + server.TrustedHostKeys.back() + L"\n" +
           L"Новый ключ " + offered + L"\n\n" +
           L"Так бывает, когда сервер переустановлен или хостинг сменил ключи, но так же выглядит и "
           L"подмена сервера злоумышленником. Отвечайте «Да», только если хостинг подтвердил новый "
           L"ключ; иначе подключение будет отменено.";
}

bool JudgeHostKey(HWND owner, TServerRec& server, const THostKey& key, const std::function<void()>& save)
{
    const std::wstring fingerprint = Utf8ToWide(key.Fingerprint);
    if (server.TrustsHostKey(fingerprint))
        return true;
    // Taken before the list is touched: it picks the icon here and decides below whether the
    // stored keys go.
    const bool changed = !server.TrustedHostKeys.empty();
    const int answer = ShowMessageBox(owner, HostKeyQuestion(server, key), kHostKeyBoxCaption,
                                      MB_YESNO | (changed ? MB_ICONERROR : MB_ICONWARNING) | MB_DEFBUTTON2);
    if (answer != IDYES)
        return false;
    // A changed key replaces the one the server had: the old one no longer proves anything.
    if (changed)
        server.TrustedHostKeys.clear();
    server.TrustedHostKeys.push_back(fingerprint);
    if (save)
        save();
    return true;
}
