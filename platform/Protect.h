#pragma once
// Secrets kept at rest for the current user only (the platform's data protection).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

std::vector<std::uint8_t> ProtectForUser(const std::wstring& secret);  // throws std::runtime_error
// Nothing when the bytes cannot be unprotected (another user's or machine's data, damage).
std::optional<std::wstring> UnprotectForUser(const std::vector<std::uint8_t>& bytes);
