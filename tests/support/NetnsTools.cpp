#include "tests/support/NetnsTools.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "tests/support/TestPaths.h"

namespace npc::test {

int Sh(const std::string& cmd) {
  int r = std::system(cmd.c_str());
  if (r == -1) return -1;
  return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

bool Nft(const std::string& rules) {
  FILE* p = popen("nft -f - 2>&1", "w");
  if (!p) return false;
  std::fwrite(rules.data(), 1, rules.size(), p);
  return pclose(p) == 0;
}

bool UseHostsFile(const std::string& text) {
  if (!InPrivateNetns()) return false;
  std::string dir = MakeScratchDir("hosts-" + std::to_string(getpid()));
  std::string hosts = dir + "/hosts", resolv = dir + "/resolv.conf";
  {
    std::ofstream f(hosts);
    f << text;
    // Names not in the file fail at once instead of waiting for a DNS
    // server that the namespace cannot reach.
    std::ofstream r(resolv);
    r << "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
  }
  return mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0 &&
         mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
}

}  // namespace npc::test
