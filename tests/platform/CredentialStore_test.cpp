// The kept password in a real Secret Service keyring (run through
// keyring-run), checked with secret-tool; with no keyring nothing is kept and
// nothing lands in a file.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/CredentialStore.h"

using namespace npc::platform;
namespace fs = std::filesystem;

namespace {
// The keyring store is checked from outside as well as through its own interface: Shell captures
// what secret-tool reports, and FileContains looks for a secret in files on disk. One case needs a
// working keyring, while the other points the session bus at a missing socket and expects every
// operation to fail. The in-memory store is tested separately, without the fixture's application
// object.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Matches raw bytes, so only a secret written unencoded is found. A root that cannot be opened
// yields no entries and gives false.
bool FileContains(const fs::path& root, const std::string& needle) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Skipping everything but regular files also avoids opening a named pipe, which could block
    // the read.
    if (ec || !it->is_regular_file(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    if (ss.str().find(needle) != std::string::npos) return true;
  }
  return false;
}

class CredentialTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // QCoreApplication keeps references to argc and argv, so they are static to stay valid after
    // this function returns.
    static int argc = 1;
    static char name[] = "CredentialStore_test";
    static char* argv[] = {name, nullptr};
    if (QCoreApplication::instance() == nullptr) app_ = new QCoreApplication(argc, argv);
  }
  static QCoreApplication* app_;
};
QCoreApplication* CredentialTest::app_ = nullptr;
}  // namespace

TEST_F(CredentialTest, RealKeyringKeepsReadsAndRemovesTheItem) {
  ASSERT_NE(std::getenv("NPC_REAL_KEYRING"), nullptr) << "run through tests/platform/keyring-run";
  KeychainCredentialStore store("VigilTest");
  ASSERT_TRUE(store.available());
  // The account must start out empty; an item left by an earlier run fails here.
  EXPECT_FALSE(store.get("kept").has_value());
  // The bytes C3 A4 are one UTF-8 letter, so this round trip covers non-ASCII text as well as a
  // space.
  ASSERT_TRUE(store.put("kept", "p\xC3\xA4ss w0rd"));
  EXPECT_EQ(store.get("kept").value_or(""), "p\xC3\xA4ss w0rd");
  // The keyring itself holds it, under the program's service and the account.
  const std::string seen = Shell("secret-tool search --all server VigilTest 2>&1");
  EXPECT_NE(seen.find("kept"), std::string::npos) << seen;
  EXPECT_NE(seen.find("p\xC3\xA4ss w0rd"), std::string::npos) << seen;
  // A second put on the same account must replace the first value.
  ASSERT_TRUE(store.put("kept", "second"));
  EXPECT_EQ(store.get("kept").value_or(""), "second");
  EXPECT_TRUE(store.remove("kept"));
  EXPECT_FALSE(store.get("kept").has_value());
  EXPECT_TRUE(store.remove("kept"));  // removing nothing is fine
  EXPECT_EQ(Shell("secret-tool search --all server VigilTest 2>&1").find("second"), std::string::npos);
}

TEST_F(CredentialTest, WithoutAKeyringNothingIsKeptAnywhere) {
  // No session bus: neither Secret Service nor KWallet can answer.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied into a string because the setenv call below may invalidate the pointer from getenv.
  const std::string saved = bus ? bus : "";
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  const fs::path home = std::getenv("HOME") ? std::getenv("HOME") : "/tmp";
  {
    KeychainCredentialStore store("VigilTest", 3000);
    EXPECT_FALSE(store.available());
    EXPECT_FALSE(store.put("kept", "must-not-leak-7f3a"));
    EXPECT_FALSE(store.get("kept").has_value());
  }
  // The store has left its scope by now, so anything its destructor might write is searched too.
  EXPECT_FALSE(FileContains(home, "must-not-leak-7f3a")) << "secret written in clear under " << home;
  if (bus) setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
}

TEST(MemoryCredentialStore, KeepsUntilRemovedOrUnavailable) {
  MemoryCredentialStore m;
  EXPECT_TRUE(m.put("a", "1"));
  EXPECT_EQ(m.get("a").value_or(""), "1");
  EXPECT_TRUE(m.remove("a"));
  EXPECT_FALSE(m.get("a").has_value());
  m.setAvailable(false);
  // While unavailable, put reports failure and leaves nothing for get to find.
  EXPECT_FALSE(m.put("a", "1"));
  EXPECT_FALSE(m.get("a").has_value());
}
