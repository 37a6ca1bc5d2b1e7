/*
 * Reads a script's output through a pipe, gathering characters into lines and turning each line
 * with a space into a map entry.
 */
#include "tests/support/GoldenScript.h"

#include <cstdio>
#include <memory>

#include "tests/support/TestPaths.h"

namespace npc::test {

std::map<std::string, std::vector<uint8_t>> RunGoldenScript(const std::string& relPath) {
  std::map<std::string, std::vector<uint8_t>> out;
  std::string cmd = "python3 " + SourceDir() + "/" + relPath;
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  if (!p) return out;
  std::string line;
  int c;
  auto flush = [&] {
    size_t sp = line.find(' ');
    if (sp != std::string::npos) {
      std::vector<uint8_t> b;
      // Two digits make a byte: "ab 01ff" gives 0x01, 0xff; an odd last digit is dropped.
      for (size_t i = sp + 1; i + 1 < line.size(); i += 2)
        b.push_back(uint8_t(std::stoi(line.substr(i, 2), nullptr, 16)));
      out[line.substr(0, sp)] = std::move(b);
    }
    line.clear();
  };
  while ((c = std::fgetc(p.get())) != EOF) {
    if (c == '\n')
      flush();
    else
      line.push_back(char(c));
  }
  // Stores a last line that ends without a newline; an empty one adds nothing.
  flush();
  return out;
}

}  // namespace npc::test
