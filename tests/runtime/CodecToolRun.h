// Helpers for checking the codecs against independent command-line tools.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace npc::test {

using Bytes = std::vector<uint8_t>;

Bytes RandomBytes(std::mt19937& rng, size_t n);
void WriteFileBytes(const std::string& path, const Bytes& data);
Bytes ReadFileBytes(const std::string& path);
// Runs a shell command; its standard output goes to *out (when given).
// Returns the exit status (-1 when it could not be run).
int RunShell(const std::string& command, std::string* out = nullptr);
std::string ToHex(const uint8_t* data, size_t n);
inline std::string ToHex(const Bytes& b) { return ToHex(b.data(), b.size()); }
Bytes FromHex(const std::string& hex);
// True when `openssl` runs the legacy ciphers (RC4, DES).
bool HaveOpensslLegacy();
inline constexpr const char* kOpensslLegacy = " -provider legacy -provider default";

}  // namespace npc::test
