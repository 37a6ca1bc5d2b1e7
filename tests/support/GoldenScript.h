// Golden bytes printed by an independent Python script, one "<name> <hex>"
// line per record.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace npc::test {

// Runs python3 on the script (a path under the source tree) and reads its
// lines; empty when it cannot be run.
std::map<std::string, std::vector<uint8_t>> RunGoldenScript(const std::string& relPath);

}  // namespace npc::test
