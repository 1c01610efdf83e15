#pragma once
// Private keys in PuTTY's own file format (.ppk), which many Windows users keep their SFTP keys in:
// read, checked against the file's MAC, decrypted with the passphrase, and handed on as the PEM
// text that OpenSSL and libssh2 read. Versions 2 and 3 (Argon2), RSA, ECDSA (NIST P-256, P-384,
// P-521) and Ed25519.
#include <string>
#include <string_view>

// Whether `text` is a PuTTY key file (of any version).
bool IsPuttyKey(std::string_view text);

// The key of the PuTTY key file `text` as an unencrypted PKCS#8 PEM text; an ERemoteError in Russian
// when the file is damaged, its MAC does not match (a wrong passphrase, or a changed file), or it
// is of a version or kind this program does not read.
std::string PuttyKeyToPem(std::string_view text, const std::string& passphrase);

// Whether a private key that libssh2 reads (OpenSSH's format, or PEM, encrypted with `passphrase`
// or not) is an RSA key: such a key signs with SHA-2 or SHA-1, which servers take differently.
bool IsRsaPrivateKey(const std::string& key, const std::string& passphrase);
