/*
 * Answers from path macros fixed at compile time, the shell and the environment, with no state
 * kept between calls.
 */
#include "tests/support/TestPaths.h"

#include <cstdlib>
#include <filesystem>

namespace npc::test {

std::string SourceDir() { return NPC_SOURCE_DIR; }
std::string BinaryDir() { return NPC_BINARY_DIR; }
std::string PeersDir() { return NPC_PEERS_DIR; }

std::string MakeScratchDir(const std::string& name) {
  std::filesystem::path p = std::filesystem::path(NPC_BINARY_DIR) / "test-scratch" / name;
  std::error_code ec;
  // Empties what an earlier call left under this name, so tests running together need different
  // names.
  std::filesystem::remove_all(p, ec);
  std::filesystem::create_directories(p, ec);
  return p.string();
}

bool HaveTool(const std::string& name) {
  std::string cmd = "command -v '" + name + "' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

bool InPrivateNetns() {
  const char* v = std::getenv("NPC_IN_NETNS");
  // An unset variable is null and gives false, as does any value but exactly "1".
  return v && std::string(v) == "1";
}

}  // namespace npc::test
