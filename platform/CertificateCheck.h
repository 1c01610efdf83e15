#pragma once
// The system's judgement of a server's certificate. On Windows the chain engine (built to the
// user's trusted roots from the chain the server sent) and the SSL policy for the host name;
// elsewhere OpenSSL's check against the system's roots and those added by AddTrustedRoots(). An
// address is compared with the certificate's own list of addresses.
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

#ifndef _WIN32
// Trusts the certificates of a PEM file as roots, beside the system's, until ForgetAddedRoots()
// (what the user's Root store is on Windows; the tests trust their own CA so). False when the
// file holds none.
bool AddTrustedRoots(const std::string& pemPath);
void ForgetAddedRoots();
#endif
