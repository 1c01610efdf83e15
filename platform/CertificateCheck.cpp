/*
 * Judges a TLS server's certificate with the CryptoAPI and returns the objections as Russian text.
 * CheckServerCertificate loads the sent encodings into a memory store and hands the leaf to
 * CheckCertificate, which reads the error bits of the built chain and then puts the same chain to
 * the SSL policy. Both passes append to one string through AddFinding, which drops a sentence
 * already there, so they word the same finding alike. For a host written as an address the policy
 * gets no name, and ListsAddress compares bytes instead.
 */
#include "platform/CertificateCheck.h"

#include "platform/CertificateFindings.h"
#include "platform/Handle.h"
#include "platform/Socket.h"
#include "platform/Text.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <wincrypt.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>

namespace {

std::string Hex32(unsigned long code)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", code);
    return text;
}

// Flags of 0 give the subject, CERT_NAME_ISSUER_FLAG the issuer. A longer name comes back cut to
// 511 characters.
std::string CertificateName(PCCERT_CONTEXT certificate, DWORD flags)
{
    wchar_t name[512] = {};
    CertGetNameStringW(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, flags, nullptr, name, 512);
    return WideToUtf8(name);
}

std::string DateText(const FILETIME& time)
{
    SYSTEMTIME date{};
    FileTimeToSystemTime(&time, &date);
    char text[16];
    std::snprintf(text, sizeof text, "%02u.%02u.%04u", date.wDay, date.wMonth, date.wYear);
    return text;
}

// The bytes of an address written as one, IPv4 ("127.0.0.1") or IPv6 ("::1", also in brackets);
// none for a name.
std::optional<std::string> ParseAddress(const std::string& host)
{
    const std::optional<std::string> text = AddressIn(host);
    if (!text)
        return std::nullopt;
    in_addr v4{};
    if (inet_pton(AF_INET, text->c_str(), &v4) == 1)
        return std::string(reinterpret_cast<const char*>(&v4), sizeof v4);
    // AddressIn has accepted the text already, so what is not IPv4 here is IPv6 and the result
    // needs no test. "::1" gives 15 zero bytes and a 1.
    in6_addr v6{};
    inet_pton(AF_INET6, text->c_str(), &v6);
    return std::string(reinterpret_cast<const char*>(&v6), sizeof v6);
}

// Whether the certificate's subject alternative names list the address (its bytes, 4 or 16).
bool ListsAddress(PCCERT_CONTEXT certificate, const std::string& address)
{
    const PCERT_EXTENSION extension = CertFindExtension(
        szOID_SUBJECT_ALT_NAME2, certificate->pCertInfo->cExtension, certificate->pCertInfo->rgExtension);
    if (extension == nullptr)
        return false;
    CERT_ALT_NAME_INFO* names = nullptr;
    DWORD size = 0;
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData,
                             extension->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &size))
        return false;
    // CRYPT_DECODE_ALLOC_FLAG makes the decoder allocate `names` with LocalAlloc, its entries in
    // the same block. This owner frees it on return, so no pointer into it may leave the function.
    const TLocalMemory decoded(names);
    bool found = false;
    for (DWORD i = 0; i < names->cAltEntry && !found; ++i) {
        const CERT_ALT_NAME_ENTRY& entry = names->rgAltEntry[i];
        // The lengths are compared first, which keeps memcmp within both buffers and a 4-byte IPv4
        // address from matching a 16-byte entry.
        found = entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && entry.IPAddress.cbData == address.size() &&
                std::memcmp(entry.IPAddress.pbData, address.data(), address.size()) == 0;
    }
    return found;
}

// The findings of the system's chain and policy checks, empty when the certificate is good.
std::string CheckCertificate(PCCERT_CONTEXT certificate, const std::string& host)
{
    LPSTR usages[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
    CERT_CHAIN_PARA parameters{};
    parameters.cbSize = sizeof parameters;
    parameters.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
    parameters.RequestedUsage.Usage.cUsageIdentifier = 1;
    parameters.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    TCertChain chain;
    // Null for the engine and the time means the current user's default engine and the present
    // moment. The certificate's own store goes in as an extra source of issuers, which is how the
    // intermediates sent by the server are found.
    if (!CertGetCertificateChain(nullptr, certificate, nullptr, certificate->hCertStore, &parameters, 0, nullptr,
                                 chain.Put()))
        return "не удалось построить цепочку сертификатов (код " + Hex32(GetLastError()) + ")";

    std::string reasons;
    const DWORD status = chain.Get()->TrustStatus.dwErrorStatus;
    // One element is not proof enough: a leaf whose issuer cannot be found also ends as a chain of
    // one, and the info flag tells the two apart.
    const bool selfSigned = chain.Get()->cChain > 0 && chain.Get()->rgpChain[0]->cElement == 1 &&
                            (chain.Get()->rgpChain[0]->rgpElement[0]->TrustStatus.dwInfoStatus &
                             CERT_TRUST_IS_SELF_SIGNED) != 0;
    if (status & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN))
        AddFinding(reasons, selfSigned ? "сертификат самоподписанный: его не подтверждает ни один центр сертификации"
                                       : "сертификат выдан неизвестным центром сертификации");
    if (status & (CERT_TRUST_IS_NOT_TIME_VALID | CERT_TRUST_CTL_IS_NOT_TIME_VALID))
        AddFinding(reasons, "срок действия сертификата истёк или ещё не начался");
    if (status & CERT_TRUST_IS_REVOKED)
        AddFinding(reasons, "сертификат отозван");
    if (status & (CERT_TRUST_IS_NOT_VALID_FOR_USAGE | CERT_TRUST_CTL_IS_NOT_VALID_FOR_USAGE))
        AddFinding(reasons, "сертификат не предназначен для серверов");
    if (status & CERT_TRUST_IS_NOT_SIGNATURE_VALID)
        AddFinding(reasons, "подпись сертификата неверна");
    // A flag handled above must be listed here too, or the general finding would join its own. The
    // code printed is the whole status: 0x21 (untrusted root, not time valid) leaves nothing over,
    // while 0xA1 has the cyclic bit 0x80 besides and prints "0x000000A1".
    const DWORD known = CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_NOT_TIME_VALID |
                        CERT_TRUST_CTL_IS_NOT_TIME_VALID | CERT_TRUST_IS_REVOKED | CERT_TRUST_IS_NOT_VALID_FOR_USAGE |
                        CERT_TRUST_CTL_IS_NOT_VALID_FOR_USAGE | CERT_TRUST_IS_NOT_SIGNATURE_VALID;
    if (status & ~known)
        AddFinding(reasons, "цепочка сертификатов не прошла проверку (код " + Hex32(status) + ")");

    // The policy checks the name; an address is compared with the certificate's list here, since
    // not every system's policy matches addresses.
    const std::optional<std::string> address = ParseAddress(host);
    // `ssl` keeps a bare pointer into this string, so it must live until the policy call returns.
    std::wstring wideHost = Utf8ToWide(host);
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.pwszServerName = address ? nullptr : wideHost.data();
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS verdict{};
    verdict.cbSize = sizeof verdict;
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.Get(), &policy, &verdict))
        AddFinding(reasons, "проверка сертификата не выполнена (код " + Hex32(GetLastError()) + ")");
    const std::string wrongName = "сертификат выдан не для «" + host + "»";
    // dwError is unsigned, while the error labels are HRESULTs that are negative as signed
    // numbers; the cast lets them match.
    switch (static_cast<HRESULT>(verdict.dwError)) {
    case S_OK: break;
    case CERT_E_CN_NO_MATCH: AddFinding(reasons, wrongName); break;
    case CERT_E_UNTRUSTEDROOT:
    // The chain pass may have called the certificate self-signed. AddFinding would not see this
    // other wording as a repeat, so it is added only when nothing has been found yet.
    case CERT_E_CHAINING: if (reasons.empty()) AddFinding(reasons, "сертификат выдан неизвестным центром сертификации"); break;
    case CERT_E_EXPIRED: AddFinding(reasons, "срок действия сертификата истёк или ещё не начался"); break;
    case CRYPT_E_REVOKED: AddFinding(reasons, "сертификат отозван"); break;
    case CERT_E_WRONG_USAGE: AddFinding(reasons, "сертификат не предназначен для серверов"); break;
    default:
        if (reasons.empty())
            AddFinding(reasons, "сертификат не прошёл проверку (код " + Hex32(verdict.dwError) + ")");
    }
    if (address && !ListsAddress(certificate, *address))
        AddFinding(reasons, wrongName);
    return reasons;
}

} // namespace

bool IsIpAddress(const std::string& host) { return ParseAddress(host).has_value(); }

TCertificateVerdict CheckServerCertificate(const std::vector<std::string>& chain, const std::string& host)
{
    // The chain in a store of its own: Windows builds the path to the user's roots from there.
    const TCertStore store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
    if (!store || chain.empty())
        throw ESocketError("Не удалось проверить сертификат сервера");
    TCertContext leaf;
    for (std::size_t i = 0; i < chain.size(); ++i) {
        // The first certificate must decode; a later one that does not is passed over, and the
        // chain is built from what was added. Put() releases what `leaf` holds, so it is called on
        // the first turn alone.
        const BOOL added = CertAddEncodedCertificateToStore(
            store.Get(), X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(chain[i].data()),
            static_cast<DWORD>(chain[i].size()), CERT_STORE_ADD_ALWAYS, i == 0 ? leaf.Put() : nullptr);
        if (i == 0 && !added)
            throw ESocketError("Сертификат сервера не удалось прочитать");
    }
    TCertificateVerdict verdict;
    verdict.Reasons = CheckCertificate(leaf.Get(), host);
    // Names and date are filled in just for a verdict with findings; when Reasons is empty, so are
    // they.
    if (!verdict.Reasons.empty()) {
        verdict.Subject = CertificateName(leaf.Get(), 0);
        verdict.Issuer = CertificateName(leaf.Get(), CERT_NAME_ISSUER_FLAG);
        verdict.ValidUntil = DateText(leaf.Get()->pCertInfo->NotAfter);
    }
    return verdict;
}
