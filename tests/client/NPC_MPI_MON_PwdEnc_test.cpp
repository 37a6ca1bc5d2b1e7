// Password encryption against independent tools: openssl's RC4 (legacy
// provider) and base64 for a 16-character key, and the account server's own
// Python implementation for the 127-character default key.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "npc/client/NPC_MPI_MON_PwdEnc.h"
#include "tests/client/ClientTestSupport.h"
#include "tests/support/TestPaths.h"

using npc::test::RunCapture;

namespace {

// Cuts only line ends, which command-line tools add after their output. Other spaces stay, so they
// would still show up as a difference.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Inside single quotes the shell takes everything literally except the quote itself. That one is
// written by closing the quotes, adding an escaped quote and opening them again: it's becomes
// 'it'\''s'.
std::string ShellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'')
      q += "'\\''";
    else
      q += c;
  }
  return q + "'";
}

// The 512 bytes are enough for the longest text used here: 300 characters become 400 in Base64. A
// failure is recorded by EXPECT, and the function still returns a string.
std::string Encrypt(const std::string& text) {
  char out[512] = {};
  EXPECT_EQ(NPC_F_MPI_MON_PWDENC_PwdEncrypt(text.c_str(), out), 1);
  return out;
}

// On a build server with CI set to "true" a missing tool is a failure, so the comparison cannot
// drop out unnoticed; elsewhere the test is skipped. The null check comes first because a
// std::string must not be built from a null pointer.
bool ToolsRequired() { return std::getenv("CI") && std::string(std::getenv("CI")) == "true"; }

class PwdEncTest : public ::testing::Test {
 protected:
  // The key is shared by the whole process, and a null pointer brings back the default. Without
  // this a key set in one test would still be in use in the next.
  void TearDown() override { NPC_F_MPI_MON_PWDENC_SetKey(nullptr); }
};

}  // namespace

TEST_F(PwdEncTest, DefaultKeyIs127PrintableCharacters) {
  std::string key = NPC_F_MPI_MON_PWDENC_GetKey();
  ASSERT_EQ(key.size(), 127u);
  for (char c : key) EXPECT_TRUE(c > 0x20 && c < 0x7F) << int(c);
}

TEST_F(PwdEncTest, KeySettingRefusesBadKeys) {
  EXPECT_EQ(NPC_F_MPI_MON_PWDENC_SetKey(""), 0);
  EXPECT_EQ(NPC_F_MPI_MON_PWDENC_SetKey(std::string(128, 'k').c_str()), 0);
  EXPECT_EQ(NPC_F_MPI_MON_PWDENC_SetKey("has space"), 0);
  // A refused key leaves the old one in place, here still the default of 127 characters.
  EXPECT_EQ(NPC_F_MPI_MON_PWDENC_GetKey().size(), 127u);
  EXPECT_EQ(NPC_F_MPI_MON_PWDENC_SetKey("abcdefghijklmnop"), 1);
  EXPECT_EQ(NPC_F_MPI_MON_PWDENC_GetKey(), "abcdefghijklmnop");
}

TEST_F(PwdEncTest, MatchesOpensslRc4AndBase64) {
  if (!npc::test::HaveTool("openssl") || !npc::test::HaveTool("base64")) {
    if (ToolsRequired()) FAIL() << "openssl or base64 missing";
    GTEST_SKIP() << "openssl or base64 missing";
  }
  // Sixteen characters are 128 bits, the key length openssl uses for its rc4 cipher, so both sides
  // work with the same key without padding or cutting.
  const std::string key = "K3y!of16chars.ok";
  ASSERT_EQ(NPC_F_MPI_MON_PWDENC_SetKey(key.c_str()), 1);
  std::string hexKey = npc::test::ToHex(reinterpret_cast<const uint8_t*>(key.data()), key.size());
  // Lengths 1, 2 and 3 cover the three ways Base64 can end, with two, one or no padding signs.
  for (std::string text : {"a", "ab", "abc", "pass1234", "a longer password of forty characters!!",
                           "UTF-8 密码"}) {
    int st = 0;
    std::string ref = Trim(RunCapture("printf '%s' " + ShellQuote(text) +
                                          " | openssl enc -rc4 -nosalt -K " + hexKey +
                                          " -provider legacy -provider default | base64 -w0",
                                      &st));
    // Checked before the comparison, so a failed command is not mistaken for a different cipher
    // text.
    ASSERT_EQ(st, 0);
    EXPECT_EQ(Encrypt(text), ref) << text;
  }
}

TEST_F(PwdEncTest, DefaultKeyMatchesTheServersImplementation) {
  const std::string tool = npc::test::PeersDir() + "/account_server/pwdenc.py";
  for (std::string text : {std::string("abc"), std::string("demo1234"), std::string(65, 'p')}) {
    int st = 0;
    std::string ref = Trim(RunCapture("python3 -B " + tool + " encrypt " + ShellQuote(text), &st));
    ASSERT_EQ(st, 0);
    EXPECT_EQ(Encrypt(text), ref) << text;
  }
  // The server splits the login's packed token and password.
  char packed[512] = {};
  ASSERT_EQ(NPC_F_MPI_MON_PWDENC_Encrypt("tok-1234", "secret", packed), 1);
  int st = 0;
  // The tool prints the two parts on separate lines. The output is compared untrimmed, so a stray
  // line end inside either part would be noticed.
  EXPECT_EQ(RunCapture("python3 -B " + tool + " split " + ShellQuote(packed), &st),
            "tok-1234\nsecret\n");
  EXPECT_EQ(st, 0);
}

TEST_F(PwdEncTest, LengthsAndRoundTrips) {
  struct Case {
    std::string text;
    // Base64 turns each started group of 3 bytes into 4 characters: 64 bytes make 22 groups and so
    // 88 characters. The cipher itself adds no length.
    size_t encLen;
  } cases[] = {{"", 0}, {"a", 4}, {"abc", 4}, {"abcd", 8}, {std::string(64, 'x'), 88}};
  for (const auto& c : cases) {
    std::string e = Encrypt(c.text);
    EXPECT_EQ(e.size(), c.encLen) << c.text;
    char back[256] = {};
    ASSERT_EQ(NPC_F_MPI_MON_PWDENC_PwdDecryption(e.c_str(), back), 1);
    EXPECT_EQ(std::string(back), c.text);
  }
}

TEST_F(PwdEncTest, PackedPairs) {
  // A pair is packed as first, CR LF, second, with at most 255 characters: 200 + 2 + 53 = 255
  // passes, and one more is refused.
  struct Case {
    std::string first, second;
    int ok;
  } cases[] = {
      {"token", "", 1},
      {"", "password", 1},
      {"token", "pass\r\nword", 1},  // split at the first CR LF only
      {std::string(200, 't'), std::string(53, 'p'), 1},
      {std::string(200, 't'), std::string(54, 'p'), 0},  // 256 characters packed
  };
  for (const auto& c : cases) {
    char enc[512] = {};
    ASSERT_EQ(NPC_F_MPI_MON_PWDENC_Encrypt(c.first.c_str(), c.second.c_str(), enc), c.ok);
    if (!c.ok) continue;
    // 256 bytes hold the longest text that can be unpacked, 255 characters, with its closing zero.
    char a[256] = {}, b[256] = {};
    ASSERT_EQ(NPC_F_MPI_MON_PWDENC_Decryption(enc, a, b), 1);
    EXPECT_EQ(std::string(a), c.first);
    EXPECT_EQ(std::string(b), c.second);
  }
  // A text without CR LF does not split.
  std::string single = Encrypt("no separator");
  char a[256], b[256];
  EXPECT_EQ(NPC_F_MPI_MON_PWDENC_Decryption(single.c_str(), a, b), 0);
  // Not Base64, or too long to decode into 255 characters.
  EXPECT_EQ(NPC_F_MPI_MON_PWDENC_Decryption("@@@@", a, b), 0);
  // Encrypting a single text of 300 characters works; the limit applies when decrypting.
  std::string big = Encrypt(std::string(300, 'z'));
  EXPECT_EQ(NPC_F_MPI_MON_PWDENC_PwdDecryption(big.c_str(), a), 0);
  EXPECT_EQ(NPC_F_MPI_MON_PWDENC_PwdEncrypt(nullptr, a), 0);
}
