// MD5, Base64, RC4 and DES against their published vectors and against
// md5sum, base64 and openssl on random inputs.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "npc/runtime/NPC_ENC_Rc4.h"
#include "npc/runtime/NPC_TOOLS_Base64.h"
#include "npc/runtime/NPC_TOOLS_Des.h"
#include "npc/runtime/NPC_TOOLS_Md5.h"
#include "tests/runtime/CodecToolRun.h"
#include "tests/support/TestPaths.h"
#include "tests/support/NeedTool.h"

using npc::test::Bytes;
using npc::test::FromHex;
using npc::test::RandomBytes;
using npc::test::RunShell;
using npc::test::ToHex;

namespace {

// Hashes the whole buffer with one MDString call and returns the 16-byte digest as 32 hex digits.
// The length is passed explicitly, so zero bytes inside random data are hashed too. The
// incremental and md5sum tests use the result as their one-shot value.
std::string Md5Hex(const Bytes& b) {
  unsigned char d[16];
  MDString(reinterpret_cast<const char*>(b.data()), unsigned(b.size()), d);
  return ToHex(d, 16);
}

// ---------------------------------------------------------------- MD5

TEST(Md5, Rfc1321Suite) {
  const struct {
    const char* text;
    const char* hex;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    // 32 hex digits plus the terminating NUL. A fresh zeroed buffer for each of the two functions
    // keeps one result from hiding a missing write by the other.
    char out[33] = {};
    NPC_TOOLS_MD5_EncodeString(out, c.text);
    EXPECT_STREQ(out, c.hex) << c.text;
    char out2[33] = {};
    md5_packages_string(out2, c.text);
    EXPECT_STREQ(out2, c.hex) << c.text;
  }
}

TEST(Md5, IncrementalUpdatesEqualOneShot) {
  // The fixed seed makes the generator produce the same sequence on each run, so a failing input
  // can be reproduced.
  std::mt19937 rng(7);
  const Bytes data = RandomBytes(rng, 1000);
  // MD5 consumes 64-byte blocks, so the split decides how much the first update leaves buffered:
  // 55, 56 and 63 leave a partial block, 64 leaves nothing, 65 leaves one byte, and 999 is 15
  // blocks plus 39 bytes. Split 0 makes the first update empty, which must not disturb the
  // context.
  for (unsigned split : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 999u}) {
    MD5_CTX ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, data.data(), split);
    MD5Update(&ctx, data.data() + split, unsigned(data.size()) - split);
    unsigned char d[16];
    MD5Final(d, &ctx);
    EXPECT_EQ(ToHex(d, 16), Md5Hex(data)) << split;
  }
}

TEST(Md5, AgreesWithMd5sumOnRandomInputs) {
  NPC_NEED_TOOL(npc::test::HaveTool("md5sum"), "md5sum");
  const std::string dir = npc::test::MakeScratchDir("md5sum");
  std::mt19937 rng(11);
  std::vector<size_t> lengths;
  // MD5 padding adds one byte and an 8-byte length, so a message with 55 bytes in its last block
  // still fits and one with 56 needs another block. The range 0 to 200 crosses that edge at 55/56,
  // 119/120 and 183/184.
  for (size_t n = 0; n <= 200; ++n) lengths.push_back(n);
  for (size_t n : {511u, 512u, 1000u, 4096u, 65537u, 1u << 20}) lengths.push_back(n);
  // One md5sum process hashes all the files. It prints results in argument order, so expected must
  // be filled in the same order as the names are appended. Changing directory first keeps the
  // names short and free of the scratch path.
  std::string cmd = "cd '" + dir + "' && md5sum";
  std::vector<std::string> expected;
  for (size_t i = 0; i < lengths.size(); ++i) {
    const Bytes b = RandomBytes(rng, lengths[i]);
    npc::test::WriteFileBytes(dir + "/f" + std::to_string(i), b);
    cmd += " f" + std::to_string(i);
    expected.push_back(Md5Hex(b));
  }
  std::string out;
  ASSERT_EQ(RunShell(cmd, &out), 0);
  std::istringstream lines(out);
  std::string hex, name;
  size_t i = 0;
  // Each output line is a digest and a file name, and the names contain no spaces, so two
  // extractions take exactly one line. The bound is asserted before expected is indexed, in case
  // the tool prints more lines than there are files.
  while (lines >> hex >> name) {
    ASSERT_LT(i, expected.size());
    EXPECT_EQ(hex, expected[i]) << "length " << lengths[i];
    ++i;
  }
  // Catches output that ends early, which the loop alone would accept.
  EXPECT_EQ(i, expected.size());
}

TEST(Md5, PasswordHash) {
  // d41d8cd98f00b204e9800998ecf8427e: (0xd4 + 0x1d) % 62 = 55 -> 't', ...
  char out[9] = {};
  // The function writes 8 characters and no terminator, so the zeroed ninth byte of out is what
  // ends the string for the comparison. The second character follows the same rule as the first:
  // (0x8c + 0xd9) % 62 = 357 % 62 = 47, which is 'l'.
  NPC_TOOLS_MD5_MD5Encrypt(out, "");
  EXPECT_STREQ(out, "tlJwpbo6");

  // Exactly 8 characters, nothing after them.
  char guard[12];
  std::memset(guard, '#', sizeof guard);
  NPC_TOOLS_MD5_MD5Encrypt(guard, "admin");
  EXPECT_EQ(guard[8], '#');
  // The mapping from the digest, recomputed here.
  unsigned char d[16];
  MDString("admin", 5, d);
  const char* alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  // Character i comes from digest bytes 2i and 2i + 1, so the 8 characters use all 16 bytes. The
  // bytes are added as int, so a sum of up to 510 does not wrap at 256 before the remainder is
  // taken.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(guard[i], alphabet[(d[2 * i] + d[2 * i + 1]) % 62]);
}

TEST(Md5, HexHelpers) {
  EXPECT_EQ(int2hex(0), '0');
  EXPECT_EQ(int2hex(10), 'a');
  // Only the low four bits count: 0x1F keeps 0xF, giving 'f'.
  EXPECT_EQ(int2hex(0x1F), 'f');
  // The twelve bytes not listed are zero, which accounts for the 24 trailing zeros in the expected
  // text.
  const unsigned char d[16] = {0x00, 0x01, 0xab, 0xff};
  char out[33];
  CvtHex(d, out);
  EXPECT_STREQ(out, "0001abff000000000000000000000000");
}

TEST(Md5, KeyedVariants) {
  // MD5_enc: id byte, then length mod 256 bytes of data, then the fixed tail.
  unsigned char a[16], b[16];
  // 300 bytes, so the call with length 259 stays inside the array even if the length were not
  // reduced. Bytes after the third are zero.
  const unsigned char data[300] = {1, 2, 3};
  EXPECT_EQ(MD5_enc(7, data, 3, a), 16);
  EXPECT_EQ(MD5_enc(7, data, 259, b), 16);  // 259 mod 256 = 3
  EXPECT_EQ(ToHex(a, 16), ToHex(b, 16));
  // Same data and length with another id: the id byte must take part in the hash.
  EXPECT_EQ(MD5_enc(8, data, 3, b), 16);
  EXPECT_NE(ToHex(a, 16), ToHex(b, 16));

  // MD5_Dorvensa: hex(md5(hex(md5(a)) ":" middle ":" hex(md5(b)))), checked with md5sum.
  NPC_NEED_TOOL(npc::test::HaveTool("md5sum"), "md5sum");
  const std::string middle = "0123456789abcdef0123456789abcdef";
  char out[33] = {};
  EXPECT_EQ(MD5_Dorvensa("user", 4, "pass", 4, middle.c_str(), out), 32);
  std::string ha, hb, h;
  // printf adds no newline, so exactly the four letters are hashed. cut keeps the 32 digits but
  // ends its line with a newline, which pop_back removes below; left in, it would become part of
  // the text hashed next.
  RunShell("printf user | md5sum | cut -c1-32", &ha);
  RunShell("printf pass | md5sum | cut -c1-32", &hb);
  ha.pop_back();
  hb.pop_back();
  RunShell("printf '" + ha + ":" + middle + ":" + hb + "' | md5sum | cut -c1-32", &h);
  h.pop_back();
  EXPECT_EQ(std::string(out), h);

  // A short middle is hashed whole instead of reading past the text.
  char shortOut[33] = {};
  EXPECT_EQ(MD5_Dorvensa("user", 4, "pass", 4, "x", shortOut), 32);
  RunShell("printf '" + ha + ":x:" + hb + "' | md5sum | cut -c1-32", &h);
  h.pop_back();
  EXPECT_EQ(std::string(shortOut), h);
}

// ---------------------------------------------------------------- Base64

TEST(Base64, Rfc4648Vectors) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
               {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}, {"abcd", "YWJjZA=="}};
  for (const auto& c : cases) {
    const int n = int(std::strlen(c.in));
    std::vector<char> out(size_t(Base64encode_len(n)));
    // The encoder's return value counts the NUL: "fo" becomes "Zm8=" and returns 5. The decoder's
    // return value does not count it, though it does terminate its output.
    EXPECT_EQ(Base64encode(out.data(), c.in, n), int(std::strlen(c.out)) + 1);
    EXPECT_STREQ(out.data(), c.out);
    char back[16];
    EXPECT_EQ(Base64decode(back, sizeof back, c.out), n) << c.out;
    EXPECT_EQ(std::string(back), c.in);
  }
  // Four bytes take two groups of four characters, plus the NUL: 2 * 4 + 1 = 9.
  EXPECT_EQ(Base64encode_len(4), 9);
}

TEST(Base64, DecoderStopsAtFirstForeignCharacter) {
  char out[32];
  // The space ends decoding after one full group, so "YWJj" yields 3 bytes and the valid
  // characters behind the space are ignored.
  EXPECT_EQ(Base64decode(out, sizeof out, "YWJj ZA=="), 3);
  EXPECT_STREQ(out, "abc");
  EXPECT_EQ(Base64decode_len("YWJj ZA=="), 4);
  // The length function gives a buffer size, not the exact result. Six characters precede the
  // padding and count as two groups of 3 bytes plus a NUL, 7, although decoding yields only 4
  // bytes.
  EXPECT_EQ(Base64decode_len("YWJjZA=="), 7);
  // Padding in first place stops the decoder at once; the output is still terminated.
  EXPECT_EQ(Base64decode(out, sizeof out, "=YWJj"), 0);
  EXPECT_STREQ(out, "");
}

TEST(Base64, DecoderRefusesToOverflowItsOutput) {
  char out[8];
  // The marker shows whether a refused call wrote anything: the size check has to come before the
  // first output byte.
  std::memset(out, '#', sizeof out);
  // "abcd" needs 4 bytes and a NUL.
  EXPECT_EQ(Base64decode(out, 4, "YWJjZA=="), -1);
  EXPECT_EQ(out[0], '#');
  // Exactly enough room, 4 bytes and the NUL, is accepted.
  EXPECT_EQ(Base64decode(out, 5, "YWJjZA=="), 4);
  EXPECT_EQ(Base64decode(nullptr, 5, "YWJjZA=="), -1);
  EXPECT_EQ(Base64decode(out, 5, nullptr), -1);
}

TEST(Base64, AgreesWithBase64Tool) {
  NPC_NEED_TOOL(npc::test::HaveTool("base64"), "base64");
  const std::string dir = npc::test::MakeScratchDir("base64");
  std::mt19937 rng(5);
  // The lengths include all three remainders modulo 3, so no padding, one and two padding
  // characters all occur. 57 bytes encode to 76 characters, the tool's default line width, and 58
  // go beyond it; -w0 turns that wrapping off so the texts can be compared directly.
  for (size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 17u, 57u, 58u, 100u, 1000u, 4099u}) {
    const Bytes b = RandomBytes(rng, n);
    const std::string file = dir + "/in";
    npc::test::WriteFileBytes(file, b);
    std::string expected;
    ASSERT_EQ(RunShell("base64 -w0 '" + file + "'", &expected), 0);
    std::vector<char> out(static_cast<size_t>(Base64encode_len(int(n))));
    Base64encode(out.data(), reinterpret_cast<const char*>(b.data()), int(n));
    EXPECT_EQ(std::string(out.data()), expected) << n;

    // Our text decoded by the tool, and the tool's text decoded by us.
    npc::test::WriteFileBytes(file + ".b64", Bytes(out.begin(), out.end() - 1));
    std::string decoded;
    ASSERT_EQ(RunShell("base64 -d '" + file + ".b64'", &decoded), 0);
    EXPECT_EQ(Bytes(decoded.begin(), decoded.end()), b);
    // One spare byte keeps the buffer from being empty when n is 0. It is dropped again before the
    // comparison.
    Bytes back(n + 1);
    EXPECT_EQ(npc::Base64DecodeBytes(back.data(), int(back.size()), expected.c_str()), int(n));
    back.resize(n);
    EXPECT_EQ(back, b);
  }
}

// ---------------------------------------------------------------- RC4

TEST(Rc4, PublishedVectors) {
  const struct {
    const char* key;
    const char* text;
    const char* hex;
  } cases[] = {{"Key", "Plaintext", "bbf316e8d940af0ad3"},
               {"Wiki", "pedia", "1021bf0420"},
               {"Secret", "Attack at dawn", "4543cb48deea40ac797757fb1333"}};
  for (const auto& c : cases) {
    Bytes data(c.text, c.text + std::strlen(c.text));
    // The cipher works in place, so data holds the ciphertext afterwards and the decryption below
    // starts from it.
    ASSERT_EQ(NPC_F_ENC_RC4_ByteEncrypt(reinterpret_cast<const unsigned char*>(c.key),
                                        int(std::strlen(c.key)), data.data(), int(data.size())),
              1);
    EXPECT_EQ(ToHex(data), c.hex);
    // Twice with the same key gives the bytes back.
    NPC_F_ENC_RC4_ByteDecryption(reinterpret_cast<const unsigned char*>(c.key),
                                 int(std::strlen(c.key)), data.data(), int(data.size()));
    EXPECT_EQ(std::string(data.begin(), data.end()), c.text);
  }
}

TEST(Rc4, EachCallRestartsTheKeystreamIndices) {
  rc4_state s;
  const unsigned char key[] = "Key";
  rc4_init(&s, key, 3);
  // Encrypting zeros exposes the keystream itself, since RC4 XORs it into the data.
  unsigned char a[4] = {};
  rc4_crypt(&s, a, 4);
  // The first rc4_crypt has changed the permutation in s, so the key must be set up again before b
  // can match the start of a.
  rc4_init(&s, key, 3);
  unsigned char b[2] = {}, c[2] = {};
  rc4_crypt(&s, b, 2);
  rc4_crypt(&s, c, 2);
  EXPECT_EQ(ToHex(b, 2), ToHex(a, 2));
  // The second call starts its indices at 0 again on the permutation the
  // first one left, so it does not continue the stream.
  EXPECT_NE(ToHex(c, 2), ToHex(a + 2, 2));
}

TEST(Rc4, EmptyKeyIsRefused) {
  unsigned char data[3] = {1, 2, 3};
  // A key length of zero and a null key are each refused with 0, and the data stays as it was.
  EXPECT_EQ(NPC_F_ENC_RC4_ByteEncrypt(reinterpret_cast<const unsigned char*>("k"), 0, data, 3), 0);
  EXPECT_EQ(NPC_F_ENC_RC4_ByteEncrypt(nullptr, 3, data, 3), 0);
  EXPECT_EQ(data[0], 1);
}

TEST(Rc4, AgreesWithOpenssl) {
  NPC_NEED_TOOL(npc::test::HaveOpensslLegacy(), "openssl with the legacy provider");
  const std::string dir = npc::test::MakeScratchDir("rc4");
  std::mt19937 rng(3);
  // The lengths surround 256, where RC4's 8-bit index wraps round. The key is fixed at 16 bytes
  // because the tool's rc4 cipher takes a 128-bit key.
  for (size_t n : {1u, 15u, 16u, 255u, 256u, 257u, 5000u}) {
    const Bytes key = RandomBytes(rng, 16);
    Bytes data = RandomBytes(rng, n);
    // The plaintext must be saved before the in-place encryption below overwrites data.
    npc::test::WriteFileBytes(dir + "/in", data);
    std::string expected;
    ASSERT_EQ(RunShell("openssl enc -rc4 -nosalt -K " + ToHex(key) + npc::test::kOpensslLegacy +
                           " -in '" + dir + "/in'",
                       &expected),
              0);
    NPC_F_ENC_RC4_ByteEncrypt(key.data(), 16, data.data(), int(n));
    EXPECT_EQ(ToHex(data), ToHex(Bytes(expected.begin(), expected.end()))) << n;
  }
}

TEST(Rc4, TextPairingRoundTripsAndMatchesBase64OfRc4) {
  const char* key = "0123456789";
  const char* text = "The quick brown fox";
  const int n = int(std::strlen(text));
  std::vector<char> enc(size_t(Base64encode_len(n)));
  // The text form is RC4 followed by Base64; the block below rebuilds the same result from those
  // two steps.
  ASSERT_EQ(NPC_F_ENC_Encrypt(key, 10, text, enc.data()), 1);

  Bytes raw(text, text + n);
  NPC_F_ENC_RC4_ByteEncrypt(reinterpret_cast<const unsigned char*>(key), 10, raw.data(), n);
  std::vector<char> expected(size_t(Base64encode_len(n)));
  Base64encode(expected.data(), reinterpret_cast<const char*>(raw.data()), n);
  EXPECT_STREQ(enc.data(), expected.data());

  char back[64];
  ASSERT_EQ(NPC_F_ENC_Decryption(key, 10, enc.data(), back, sizeof back), 1);
  EXPECT_STREQ(back, text);
  // One byte short of the text and its NUL: refused.
  EXPECT_EQ(NPC_F_ENC_Decryption(key, 10, enc.data(), back, n), 0);

  // Zero bytes in the middle show that the byte form relies on its length argument and the
  // returned count, not on string termination.
  const unsigned char bytes[5] = {0, 1, 0, 255, 7};
  std::vector<char> benc(size_t(Base64encode_len(5)));
  ASSERT_EQ(NPC_F_ENC_ByteEncrypt(key, 10, bytes, 5, benc.data()), 1);
  unsigned char bback[5];
  int bn = 0;
  // Unlike the text form, the byte form needs no room for a NUL: 5 bytes fit a buffer of 5, while
  // a size of 4 is refused below.
  ASSERT_EQ(NPC_F_ENC_ByteDecryption(key, 10, benc.data(), bback, 5, &bn), 1);
  EXPECT_EQ(bn, 5);
  EXPECT_EQ(ToHex(bback, 5), ToHex(bytes, 5));
  EXPECT_EQ(NPC_F_ENC_ByteDecryption(key, 10, benc.data(), bback, 4, &bn), 0);
}

TEST(Rc4, KeyLengthIsCutTo256) {
  std::string key(300, 'k');
  key[280] = 'x';  // beyond 256: must not matter
  // Differs from key only at index 280, so equal ciphertexts mean that position had no influence.
  std::string key2(300, 'k');
  std::vector<char> a(size_t(Base64encode_len(3))), b(a.size());
  NPC_F_ENC_Encrypt(key.c_str(), 300, "abc", a.data());
  NPC_F_ENC_Encrypt(key2.c_str(), 300, "abc", b.data());
  EXPECT_STREQ(a.data(), b.data());
}

// ---------------------------------------------------------------- DES

uint8_t Reverse(uint8_t b) {
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i) r = uint8_t(r | (((b >> i) & 1) << (7 - i)));
  return r;
}
// Takes its argument by value, so the caller's key or data is left unreversed for the CDes calls.
Bytes ReverseEach(Bytes b) {
  for (auto& x : b) x = Reverse(x);
  return b;
}

// The textbook form, with LSB-first byte numbering, is standard DES on
// bit-reversed bytes: this checks the tables, the key schedule and the
// rounds against openssl.
TEST(Des, TextbookFormAgreesWithOpensslOnReversedBits) {
  NPC_NEED_TOOL(npc::test::HaveOpensslLegacy(), "openssl with the legacy provider");
  const std::string dir = npc::test::MakeScratchDir("des");
  std::mt19937 rng(17);
  for (int round = 0; round < 8; ++round) {
    // Odd rounds use a 16-byte key and the two-key triple mode, even rounds an 8-byte key and
    // single DES.
    const bool twoKey = round % 2 == 1;
    const Bytes key = RandomBytes(rng, twoKey ? 16 : 8);
    // 32 whole blocks. With -nopad the tool accepts only multiples of 8 bytes, and it then returns
    // as many bytes as it was given.
    const Bytes data = RandomBytes(rng, 8 * 32);
    npc::test::WriteFileBytes(dir + "/in", ReverseEach(data));
    std::string out;
    ASSERT_EQ(RunShell(std::string("openssl enc ") + (twoKey ? "-des-ede-ecb" : "-des-ecb") +
                           " -nopad -K " + ToHex(ReverseEach(key)) + npc::test::kOpensslLegacy +
                           " -in '" + dir + "/in'",
                       &out),
              0);
    // The tool's output is in reversed bit order as well and is turned back before it is compared
    // with CDes.
    const Bytes expected = ReverseEach(Bytes(out.begin(), out.end()));

    CDes des(CDes::Form::Fips);
    Bytes enc(data.size());
    NPC_INT outLen = 0;
    ASSERT_EQ(des.Encryption(enc.data(), data.data(), NPC_INT(data.size()), key.data(),
                             NPC_INT(key.size()), &outLen),
              1);
    EXPECT_EQ(outLen, NPC_INT(data.size()));
    EXPECT_EQ(ToHex(enc), ToHex(expected)) << "round " << round;
    Bytes dec(data.size());
    ASSERT_EQ(des.Decryption(dec.data(), enc.data(), NPC_INT(enc.size()), key.data(),
                             NPC_INT(key.size())),
              1);
    EXPECT_EQ(dec, data);
  }
}

// The device form against an independent implementation of it in Python.
TEST(Des, DeviceFormAgreesWithReferenceImplementation) {
  NPC_NEED_TOOL(npc::test::HaveTool("python3"), "python3");
  const std::string dir = npc::test::MakeScratchDir("des_device");
  std::mt19937 rng(23);
  std::string requests;
  std::vector<std::string> expected;
  for (int i = 0; i < 40; ++i) {
    // The lengths lie on both sides of 8 and 16, where the key handling changes. The list has 7
    // entries and the direction repeats every 3 requests, so within 21 requests each length is
    // used for both enciphering and deciphering.
    const size_t keyLen = std::vector<size_t>{1, 5, 8, 9, 12, 16, 20}[size_t(i) % 7];
    const Bytes key = RandomBytes(rng, keyLen);
    const Bytes data = RandomBytes(rng, 1 + rng() % 40);
    const bool decipher = i % 3 == 2;
    CDes des;
    // Rounds up to whole 8-byte blocks: 13 bytes give (13 + 7) / 8 * 8 = 16.
    Bytes out((data.size() + 7) / 8 * 8);
    if (decipher) {
      Bytes in = data;
      // Deciphering needs whole blocks, so the random input is extended with zeros, and the
      // extended bytes are what the request carries. An enc request carries the unextended data,
      // leaving the padding to the peer.
      in.resize(out.size());
      ASSERT_EQ(des.Decryption(out.data(), in.data(), NPC_INT(in.size()), key.data(),
                               NPC_INT(keyLen)),
                1);
      requests += "dec " + ToHex(key) + " " + ToHex(in) + "\n";
    } else {
      NPC_INT outLen = 0;
      ASSERT_EQ(des.Encryption(out.data(), data.data(), NPC_INT(data.size()), key.data(),
                               NPC_INT(keyLen), &outLen),
                1);
      EXPECT_EQ(outLen, NPC_INT(out.size()));
      requests += "enc " + ToHex(key) + " " + ToHex(data) + "\n";
    }
    expected.push_back(ToHex(out));
  }
  // All requests go to a single Python run, one per line. Answers are matched to expected by
  // position, so both lists must grow in step.
  npc::test::WriteFileBytes(dir + "/req", Bytes(requests.begin(), requests.end()));
  std::string out;
  ASSERT_EQ(RunShell("python3 '" + npc::test::PeersDir() + "/des_device.py' < '" + dir + "/req'",
                     &out),
            0);
  std::istringstream lines(out);
  std::string line;
  size_t i = 0;
  while (std::getline(lines, line)) {
    ASSERT_LT(i, expected.size());
    EXPECT_EQ(line, expected[i]) << "request " << i;
    ++i;
  }
  EXPECT_EQ(i, expected.size());
}

TEST(Des, DeviceFormDiffersFromTextbookAndRoundTrips) {
  const Bytes key = FromHex("133457799bbcdff1");
  const Bytes data = FromHex("0123456789abcdef");
  Bytes dev(8), fips(8), back(8);
  CDes device, textbook(CDes::Form::Fips);
  // The output length pointer may be null when the caller does not need it.
  device.Encryption(dev.data(), data.data(), 8, key.data(), 8, nullptr);
  textbook.Encryption(fips.data(), data.data(), 8, key.data(), 8, nullptr);
  // Shows that the constructor argument really selects another transformation; the tests of the
  // two forms would otherwise not tell them apart directly.
  EXPECT_NE(dev, fips);
  device.Decryption(back.data(), dev.data(), 8, key.data(), 8);
  EXPECT_EQ(back, data);
}

TEST(Des, LengthRoundingAndKeyRules) {
  const Bytes key16 = FromHex("0102030405060708090a0b0c0d0e0f10");
  const unsigned char in[5] = {'h', 'e', 'l', 'l', 'o'};
  unsigned char out[8];
  NPC_INT outLen = 0;
  CDes des;
  ASSERT_EQ(des.Encryption(out, in, 5, key16.data(), 8, &outLen), 1);
  EXPECT_EQ(outLen, 8);
  // Bytes beyond the length count as zero.
  const unsigned char padded[8] = {'h', 'e', 'l', 'l', 'o', 0, 0, 0};
  unsigned char out2[8];
  des.Encryption(out2, padded, 8, key16.data(), 8, nullptr);
  EXPECT_EQ(ToHex(out, 8), ToHex(out2, 8));

  // A key of up to 8 bytes is zero-padded single DES.
  const unsigned char key3[8] = {1, 2, 3, 0, 0, 0, 0, 0};
  // Only the first 3 bytes of key16 belong to this key. The result must equal the one with
  // explicit zeros, so the later bytes cannot have been read into it.
  des.Encryption(out, padded, 8, key16.data(), 3, nullptr);
  des.Encryption(out2, padded, 8, key3, 8, nullptr);
  EXPECT_EQ(ToHex(out, 8), ToHex(out2, 8));

  // 9 bytes: two-key mode with key 2 = byte 9 and seven zeros.
  Bytes key9to16 = FromHex("0102030405060708090000000000000000");
  // Holds the key to exactly 16 bytes: the 8 of key 1, then 9 and seven zeros.
  key9to16.resize(16);
  des.Encryption(out, padded, 8, key16.data(), 9, nullptr);
  des.Encryption(out2, padded, 8, key9to16.data(), 16, nullptr);
  EXPECT_EQ(ToHex(out, 8), ToHex(out2, 8));
  // ... which is E(k1) D(k2) E(k1).
  unsigned char step[8];
  const unsigned char k2[8] = {9};
  des.Encryption(step, padded, 8, key16.data(), 8, nullptr);
  // Input and output are the same buffer here, so each block has to be read before it is
  // overwritten.
  des.Decryption(step, step, 8, k2, 8);
  des.Encryption(step, step, 8, key16.data(), 8, nullptr);
  EXPECT_EQ(ToHex(step, 8), ToHex(out, 8));

  // Zero length, null input, null key and, in Decryption, a negative length all return 0.
  EXPECT_EQ(des.Encryption(out, in, 0, key16.data(), 8, &outLen), 0);
  EXPECT_EQ(des.Encryption(out, nullptr, 5, key16.data(), 8, &outLen), 0);
  EXPECT_EQ(des.Encryption(out, in, 5, nullptr, 8, &outLen), 0);
  EXPECT_EQ(des.Decryption(out, in, -1, key16.data(), 8), 0);
}

TEST(Des, DesEncryptUsesItsKeySetting) {
  const unsigned char in[12] = "hello world";
  unsigned char a[16], b[16];
  NPC_INT n = 0;
  EXPECT_EQ(DesEncryptGetKey(), "TipBWQRJLFXU");
  // 11 characters are passed without the array's NUL and rounded up to two blocks, 16 bytes.
  ASSERT_EQ(DesEncrypt(a, in, 11, &n), 1);
  EXPECT_EQ(n, 16);
  CDes des;
  // A 12-byte key selects the two-key mode: key 1 is the first 8 characters, key 2 the last 4
  // followed by four zeros. The default-constructed CDes shows that DesEncrypt uses the device
  // form.
  des.Encryption(b, in, 11, reinterpret_cast<const NPC_BYTE*>("TipBWQRJLFXU"), 12, nullptr);
  EXPECT_EQ(ToHex(a, 16), ToHex(b, 16));

  DesEncryptSetKey("otherkey");
  DesEncrypt(a, in, 11, &n);
  EXPECT_NE(ToHex(a, 16), ToHex(b, 16));
  // The key setting outlives a single DesEncrypt call, so the test puts the default back for later
  // callers in the same process.
  DesEncryptSetKey("");
  EXPECT_EQ(DesEncryptGetKey(), "TipBWQRJLFXU");
}

}  // namespace
