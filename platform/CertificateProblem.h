#pragma once
#include <cstdint>
#include <functional>
#include <string>

// What the check of a server's certificate found wrong, for the user to judge.
struct TCertificateProblem {
    std::string Host;         // as the connection named the server
    std::uint16_t Port = 0;   // the connection's port, told by the client that asks
    std::string Reason;       // readable, Russian; several findings joined by "; "
    std::string Fingerprint;  // SHA-256 of the encoded certificate: "AB:CD:..." (95 characters)
    std::string Subject;      // whom the certificate names
    std::string Issuer;
    std::string ValidUntil;   // "dd.mm.yyyy"
};

// Asked when a server's certificate fails the check: true accepts it for this connection.
using TCertificateJudge = std::function<bool(const TCertificateProblem&)>;
