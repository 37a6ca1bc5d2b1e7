/*
 * Runs shell commands for their exit code and output, and moves bytes between memory, files and
 * hex text. The helpers keep no state of their own; RandomBytes advances the caller's generator,
 * so a fixed seed and call order repeat the same data.
 */
#include "tests/runtime/CodecToolRun.h"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sys/wait.h>

namespace npc::test {

Bytes RandomBytes(std::mt19937& rng, size_t n) {
  Bytes b(n);
  for (auto& x : b) x = uint8_t(rng());
  return b;
}

void WriteFileBytes(const std::string& path, const Bytes& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

Bytes ReadFileBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

int RunShell(const std::string& command, std::string* out) {
  FILE* p = popen(command.c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  // Reading to the end first keeps the command from blocking on a full pipe.
  const int status = pclose(p);
  if (out) *out = std::move(text);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ToHex(const uint8_t* data, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[data[i] >> 4];
    s += digits[data[i] & 15];
  }
  return s;
}

Bytes FromHex(const std::string& hex) {
  std::string digits;
  for (char c : hex)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  Bytes b;
  // A last digit without a partner is dropped: "de ad b" gives two bytes.
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    b.push_back(uint8_t(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return b;
}

// The pipeline's exit code is that of openssl, so a missing program also yields false.
bool HaveOpensslLegacy() {
  return RunShell(std::string("printf x | openssl enc -rc4 -K 00112233445566778899aabbccddeeff") +
                      kOpensslLegacy + " >/dev/null 2>&1") == 0;
}

}  // namespace npc::test
