#pragma once
// Windows' judgement of a server's certificate: the chain engine (built to the user's trusted
// roots from the chain the server sent) and the SSL policy for the host name; an address is
// compared with the certificate's own list of addresses. Windows only.
#include <string>
#include <vector>

struct TCertificateVerdict {
    std::string Reasons;     // readable, Russian, joined by "; "; empty when the certificate is good
    std::string Subject;     // whom the certificate names
    std::string Issuer;
    std::string ValidUntil;  // "dd.mm.yyyy"
};

// `chain`: the DER encodings as the server sent them, its own certificate first.
TCertificateVerdict CheckServerCertificate(const std::vector<std::string>& chain, const std::string& host);

// Whether `host` is written as an address, IPv4 ("127.0.0.1") or IPv6 ("::1", "[::1]"): such a
// host is checked against the certificate's addresses and named in no SNI.
bool IsIpAddress(const std::string& host);
