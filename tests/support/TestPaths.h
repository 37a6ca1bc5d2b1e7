// Paths of the source tree, the build tree and the peer simulators, for tests.
#pragma once

#include <string>

namespace npc::test {

std::string SourceDir();
std::string BinaryDir();
std::string PeersDir();
// A fresh empty directory under the build tree, removed by nobody: tests
// that keep artefacts (screenshots, recordings) put them here.
std::string MakeScratchDir(const std::string& name);
// True when the named program is on PATH.
bool HaveTool(const std::string& name);
// True when running inside the private namespace of tests/netns-run.
bool InPrivateNetns();

}  // namespace npc::test
