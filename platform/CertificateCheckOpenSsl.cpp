// The certificate check where Windows' chain engine is not there: OpenSSL's verification against
// the system's roots (and roots added for the process), with the same findings in the same words.
#include "platform/CertificateCheck.h"

#include "platform/CertificateFindings.h"
#include "platform/Socket.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

namespace {

struct TFreeX509 {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
using TX509 = std::unique_ptr<X509, TFreeX509>;

// Guards AddedRoots(), which hands out the list without locking: whoever touches the list takes
// this lock first.
std::mutex rootsLock;
std::vector<TX509>& AddedRoots()
{
    static std::vector<TX509> roots;
    return roots;
}

std::string FindingOf(int error)
{
    // Several codes share a sentence, so 20 (no local issuer) and 21 (leaf signature not
    // verifiable), raised for the same chain, come out of AddFinding as one.
    switch (error) {
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        return "сертификат самоподписанный: его не подтверждает ни один центр сертификации";
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        return "сертификат выдан неизвестным центром сертификации";
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return "срок действия сертификата истёк или ещё не начался";
    case X509_V_ERR_CERT_REVOKED:
        return "сертификат отозван";
    case X509_V_ERR_INVALID_PURPOSE:
        return "сертификат не предназначен для серверов";
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
        return "подпись сертификата неверна";
    default:
        return "цепочка сертификатов не прошла проверку (код " + std::to_string(error) + ")";
    }
}

// Every finding of the verification, not only the first.
int CollectFinding(int ok, X509_STORE_CTX* context)
{
    if (ok == 0) {
        auto* findings = static_cast<std::set<int>*>(X509_STORE_CTX_get_app_data(context));
        findings->insert(X509_STORE_CTX_get_error(context));
    }
    // Returning 1 tells OpenSSL to go on despite the error. X509_verify_cert may therefore report
    // success for a chain with errors, and the collected set, not that result, decides.
    return 1;
}

std::string NameOf(const X509_NAME* name)
{
    // The common name is preferred; without one, or when it cannot be converted, the whole name is
    // written on one line, cut to the buffer.
    const int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (at >= 0) {
        unsigned char* text = nullptr;
        const int length = ASN1_STRING_to_UTF8(&text, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at)));
        if (length >= 0) {
            std::string common(reinterpret_cast<char*>(text), static_cast<std::size_t>(length));
            OPENSSL_free(text);
            return common;
        }
    }
    char line[512] = {};
    X509_NAME_oneline(name, line, sizeof line);
    return line;
}

std::string DateText(const ASN1_TIME* time)
{
    std::tm date{};
    if (ASN1_TIME_to_tm(time, &date) != 1)
        return {};
    // Months count from 0 and years from 1900: tm_mday 7, tm_mon 2 and tm_year 125 give
    // "07.03.2025". Three ints of at most 11 characters, two dots and the terminator make 36,
    // within the 40.
    char text[40];
    std::snprintf(text, sizeof text, "%02d.%02d.%04d", date.tm_mday, date.tm_mon + 1, date.tm_year + 1900);
    return text;
}

TX509 Decoded(const std::string& der)
{
    // d2i_X509 moves the pointer it is given past what it read, hence this separate one. Input
    // that does not decode yields an empty owner.
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
    return TX509(d2i_X509(nullptr, &bytes, static_cast<long>(der.size())));
}

} // namespace

bool IsIpAddress(const std::string& host) { return AddressIn(host).has_value(); }

bool AddTrustedRoots(const std::string& pemPath)
{
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(pemPath.c_str(), "r"), std::fclose);
    if (!file)
        return false;
    std::lock_guard lock(rootsLock);
    bool added = false;
    // Reading stops at the end of the file or at the first block that cannot be read; certificates
    // before it stay added.
    while (X509* root = PEM_read_X509(file.get(), nullptr, nullptr, nullptr)) {
        AddedRoots().emplace_back(root);
        added = true;
    }
    return added;
}

void ForgetAddedRoots()
{
    std::lock_guard lock(rootsLock);
    AddedRoots().clear();
}

TCertificateVerdict CheckServerCertificate(const std::vector<std::string>& chain, const std::string& host)
{
    if (chain.empty())
        throw ESocketError("Не удалось проверить сертификат сервера");
    const TX509 leaf = Decoded(chain.front());
    if (!leaf)
        throw ESocketError("Сертификат сервера не удалось прочитать");
    std::unique_ptr<X509_STORE, void (*)(X509_STORE*)> store(X509_STORE_new(), X509_STORE_free);
    std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> sent(sk_X509_new_null(),
                                                                     [](STACK_OF(X509)* stack) { sk_X509_pop_free(stack, X509_free); });
    // Declared after the store and the stack it refers to, so it is freed before them.
    std::unique_ptr<X509_STORE_CTX, void (*)(X509_STORE_CTX*)> context(X509_STORE_CTX_new(), X509_STORE_CTX_free);
    if (!store || !sent || !context)
        throw ESocketError("Не удалось проверить сертификат сервера");
    X509_STORE_set_default_paths(store.get());
    {
        // X509_STORE_add_cert takes a reference of its own, so the verification runs without the
        // lock and ForgetAddedRoots() cannot take a root away from it.
        std::lock_guard lock(rootsLock);
        for (const TX509& root : AddedRoots())
            X509_STORE_add_cert(store.get(), root.get());
    }
    // The rest serve only to build the path and are not trusted as roots, so an unreadable one is
    // skipped. release() passes ownership to the stack, whose deleter frees its members.
    for (std::size_t i = 1; i < chain.size(); ++i) {
        if (TX509 member = Decoded(chain[i]))
            sk_X509_push(sent.get(), member.release());
    }
    std::set<int> findings;
    // The order matters: X509_STORE_CTX_init copies the callback from the store and resets the app
    // data. So the callback is set before it, and the app data after it but before the
    // verification, since CollectFinding dereferences it.
    X509_STORE_set_verify_cb(store.get(), CollectFinding);
    if (X509_STORE_CTX_init(context.get(), store.get(), leaf.get(), sent.get()) != 1)
        throw ESocketError("Не удалось проверить сертификат сервера");
    X509_STORE_CTX_set_app_data(context.get(), &findings);
    X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_SSL_SERVER);
    // A verification that fails without calling back must not pass for a good one. Even error code
    // 0 gives a sentence, through the default branch of FindingOf.
    if (X509_verify_cert(context.get()) != 1 && findings.empty())
        findings.insert(X509_STORE_CTX_get_error(context.get()));

    std::string reasons;
    // The set is ordered by code, so expiry (10) is told before a self-signed leaf (18).
    for (const int error : findings)
        AddFinding(reasons, FindingOf(error));
    const std::optional<std::string> address = AddressIn(host);
    // X509_check_ip_asc needs the address without brackets, hence not `host`. Both calls can
    // return negative values on failure; comparing with 1 counts those as a mismatch.
    const bool named = address ? X509_check_ip_asc(leaf.get(), address->c_str(), 0) == 1
                               : X509_check_host(leaf.get(), host.data(), host.size(), 0, nullptr) == 1;
    if (!named)
        AddFinding(reasons, "сертификат выдан не для «" + host + "»");

    TCertificateVerdict verdict;
    verdict.Reasons = reasons;
    if (!reasons.empty()) {
        verdict.Subject = NameOf(X509_get_subject_name(leaf.get()));
        verdict.Issuer = NameOf(X509_get_issuer_name(leaf.get()));
        verdict.ValidUntil = DateText(X509_get0_notAfter(leaf.get()));
    }
    return verdict;
}
