#pragma once
// The user's word on a server certificate that failed the system's check.
#include "remote/SessionTypes.h"
#include "platform/TlsSocket.h"
#include "store/TervanixDB.h"

#include <windows.h>

#include <functional>
#include <string>

// A certificate the user trusted for this server before is accepted at once. Otherwise the user
// is asked, showing the reason and the fingerprint; a yes is remembered with the server and
// `save` is called. Main thread only.
bool JudgeCertificate(HWND owner, TServerRec& server, const TCertificateProblem& problem,
                      const std::function<void()>& save);

// The question as the box shows it.
std::wstring CertificateQuestion(const TServerRec& server, const TCertificateProblem& problem);
inline constexpr wchar_t kCertificateBoxCaption[] = L"Tervanix: сертификат сервера";

// A host key trusted for this server is accepted at once. An unknown one is asked about (the
// server, the key's type and fingerprint); one that differs from the trusted key is a warning that
// the key changed, with both fingerprints. Both default to "No"; a yes keeps the key with the server
// (in place of the keys it replaces) and `save` is called. Main thread only.
bool JudgeHostKey(HWND owner, TServerRec& server, const THostKey& key, const std::function<void()>& save);
std::wstring HostKeyQuestion(const TServerRec& server, const THostKey& key);
inline constexpr wchar_t kHostKeyBoxCaption[] = L"Tervanix: ключ сервера";

// How many trusted fingerprints a server keeps: the oldest goes when another is trusted.
inline constexpr std::size_t kMaxTrustedCertificates = 8;
