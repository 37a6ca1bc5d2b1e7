// The Hanbang wire format: the request builders byte for byte, the login
// digest against openssl, the media heads of the three forms, cutting
// packets (lengths, resynchronisation, broken heads, the bounds) and taking
// frames out of media packets.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "npc/protocols/bjhb/NPC_PVM_DP_BJHB_ProPacket.h"
#include "tests/protocols/DpFakeBus.h"
#include "tests/support/NeedTool.h"
#include "tests/support/TestPaths.h"

using namespace npc::test::kit;
using npc::dp::NPC_C_PVM_DP_RecvBuffer;

namespace {

Bytes Hex(const std::string& h) {
  Bytes b;
  for (size_t i = 0; i + 1 < h.size();) {
    if (h[i] == ' ') {
      ++i;
      continue;
    }
    b.push_back(uint8_t(std::stoi(h.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return b;
}

Bytes Sdvr(uint32_t session, uint16_t cmd, const Bytes& body, uint16_t result = 0, int lenField = -1) {
  Bytes b(16);
  PutLe32(b, 0, 0x52564453);
  PutLe32(b, 4, session);
  PutLe16(b, 8, cmd);
  PutLe16(b, 10, uint16_t(lenField < 0 ? body.size() : size_t(lenField)));
  PutLe16(b, 12, result);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// An "HBMS" packet with a 16-byte head.
Bytes Hbms(bool video, bool key, const Bytes& payload) {
  Bytes b(16);
  b[0] = 'H', b[1] = 'B', b[2] = 'M', b[3] = 'S';
  PutLe32(b, 4, 16u | (uint32_t(payload.size()) << 9) | (uint32_t(video ? 3 : 1) << 28));
  b[8] = key ? 1 : 0;
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// A 0xFF620068 packet with a 20-byte head; video payloads carry 4 more bytes.
Bytes Ff62(uint32_t code, const Bytes& payload) {
  Bytes body = payload;
  if (code == 1 || code == 2) body.insert(body.begin(), {0xAA, 0xBB, 0xCC, 0xDD});
  Bytes b(20);
  PutLe32(b, 0, 0xFF620068);
  PutLe32(b, 4, 20u | (code << 16));
  PutLe32(b, 12, uint32_t(body.size()));
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

NPC_C_PVM_DP_RecvBuffer Buffer(const Bytes& b) {
  NPC_C_PVM_DP_RecvBuffer r(NPC_D_PVM_DP_BJHB_MAX_BUFFER);
  EXPECT_TRUE(r.Append(b.data(), b.size()));
  return r;
}

}  // namespace

TEST(BjhbWire, BuildersMatchTheTables) {
  uint8_t buf[128];
  using Build = std::function<size_t()>;
  struct Case {
    const char* name;
    Build build;
    const char* hex;
  } cases[] = {
      {"md5 code", [&] { return NPC_F_PVM_DP_BJHB_PGT_Generate_GetMd5Code(buf, sizeof buf); },
       "53445652 00000000 4000 0000 0000 0000"},
      {"keep-alive", [&] { return NPC_F_PVM_DP_BJHB_PGT_Generate_C1_KEEPALIVE_REQ(buf, sizeof buf, 0x11223344); },
       "53445652 44332211 ff00 0000 0000 0000"},
      {"monitor ch 3 sub", [&] { return NPC_F_PVM_DP_BJHB_PGT_Generate_C14_MONITOR_REQ(buf, sizeof buf, 7, 3, 1); },
       "53445652 07000000 0200 1500 0000 0000 03 01 000000000000000000000000000000000000 00"},
      {"stream info ch 3",
       [&] { return NPC_F_PVM_DP_BJHB_PGT_Generate_C14_GetStreamInfo_REQ(buf, sizeof buf, 7, 3); },
       "53445652 07000000 2c00 1e00 0000 0000 03 00000000000000000000000000000000000000000000000000000000 00"},
      {"stop ch 3 main", [&] { return NPC_F_PVM_DP_BJHB_PGT_Generate_StopRealplay(buf, sizeof buf, 7, 3, 0); },
       "53445652 07000000 0300 0400 0000 0000 02 00 0000"},
      {"ptz ch 1", [&] { return NPC_F_PVM_DP_BJHB_PGT_Generate_C13_PTZ_REQ(buf, sizeof buf, 7, 1, 0x10014); },
       "53445652 07000000 0700 1100 0000 0000 00 14000100 0000000000000000 c8000000"},
      {"start talk", [&] { return NPC_F_PVM_DP_BJHB_PGT_Generate_C13_SARTR_TALK(buf, sizeof buf, 7); },
       "53445652 07000000 1b00 0000 0000 0000"},
      {"key frame", [&] { return NPC_F_PVM_DP_BJHB_PGT_Generate_GetKeyFrame(buf, sizeof buf, 7); },
       "53445652 07000000 0600 0000 0000 0000"},
      {"logout", [&] { return NPC_F_PVM_DP_BJHB_PGT_Generate_Logout(buf, sizeof buf, 7); },
       "53445652 07000000 0000 0000 0000 0000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::memset(buf, 0xEE, sizeof buf);
    const size_t n = c.build();
    const Bytes want = Hex(c.hex);
    ASSERT_EQ(n, want.size());
    EXPECT_EQ(Bytes(buf, buf + n), want);
  }

  // Too small a buffer builds nothing.
  EXPECT_EQ(NPC_F_PVM_DP_BJHB_PGT_Generate_C14_MONITOR_REQ(buf, 36, 7, 3, 1), 0u);

  // The talk-media head: 24 in bits 0-8 and the length in bits 9-27 of +4, 0x40 at +8.
  ASSERT_EQ(NPC_F_PVM_DP_BJHB_PGT_Generate_Talk_SendMedia(buf, sizeof buf, 100), 124u);
  EXPECT_EQ(Bytes(buf, buf + 12), Hex("680062ff 18c80000 40000000"));
  EXPECT_EQ(NPC_F_PVM_DP_BJHB_PGT_Generate_Talk_SendMedia(buf, sizeof buf, 105), 0u);  // no room

  char text[96];
  ASSERT_GT(NPC_F_PVM_DP_BJHB_PGT_Generate_C1_KEEPALIVE_RSP(text, sizeof text, 1, "abc"), 0u);
  EXPECT_STREQ(text, "{ \"Name\" : \"KeepAlive\", \"Ret\" : 1, \"SessionID\" : \"abc\" }");
}

TEST(BjhbWire, LoginRequestCarriesTheUserAndTheDigest) {
  uint8_t buf[80];
  uint8_t digest[16];
  for (int i = 0; i < 16; ++i) digest[i] = uint8_t(0xA0 + i);
  ASSERT_EQ(NPC_F_PVM_DP_BJHB_PGT_Generate_C1_LOGIN_REQ(buf, sizeof buf, "admin", digest), 72u);
  const Bytes b(buf, buf + 72);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 16), Hex("53445652 00000000 0000 3800 0000 0000"));
  EXPECT_EQ(std::string(b.begin() + 16, b.begin() + 21), "admin");
  for (size_t i = 21; i < 48; ++i) EXPECT_EQ(b[i], 0) << i;
  EXPECT_EQ(Bytes(b.begin() + 48, b.begin() + 64), Bytes(digest, digest + 16));
  EXPECT_EQ(GetLe32(b, 64), 5u);
  EXPECT_EQ(GetLe32(b, 68), 16u);
  // A 40-byte name fills its 32 bytes, unterminated.
  ASSERT_EQ(NPC_F_PVM_DP_BJHB_PGT_Generate_C1_LOGIN_REQ(buf, sizeof buf, std::string(40, 'u'), digest), 72u);
  EXPECT_EQ(std::string(buf + 16, buf + 48), std::string(32, 'u'));
  EXPECT_EQ(GetLe32(Bytes(buf, buf + 72), 64), 32u);
}

TEST(BjhbWire, TheLoginDigestIsMd5OfIdPasswordAndTheSetValue) {
  NPC_NEED_TOOL(npc::test::HaveTool("openssl"), "openssl");
  const std::string dir = npc::test::MakeScratchDir("bjhb_digest");
  struct Case {
    uint8_t id;
    std::string password;
    bool customValue;
  } cases[] = {{0x5C, "123456", false}, {0, "", false}, {0xFF, std::string(300, 'p'), false}, {7, "pw", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.id));
    NPC_T_PVM_DP_BJHB_DigestValue v = NPC_F_PVM_DP_BJHB_DefaultDigestValue();
    if (c.customValue)
      for (size_t i = 0; i < v.size(); ++i) v[i] = uint8_t(i * 17);
    NPC_F_PVM_DP_BJHB_SetDigestValue(v);
    uint8_t d[16];
    HB_MD5_enc(c.id, c.password, d);
    // The same bytes hashed by openssl: the password counts modulo 256.
    const std::string file = dir + "/input.bin";
    {
      std::ofstream f(file, std::ios::binary);
      f.put(char(c.id));
      f.write(c.password.data(), std::streamsize(c.password.size() % 256));
      f.write(reinterpret_cast<const char*>(v.data()), 16);
    }
    std::string want = Shell("openssl dgst -md5 -r " + file);
    want = want.substr(0, 32);
    char got[33];
    for (int i = 0; i < 16; ++i) std::snprintf(got + 2 * i, 3, "%02x", d[i]);
    EXPECT_EQ(std::string(got), want);
  }
  NPC_F_PVM_DP_BJHB_SetDigestValue(NPC_F_PVM_DP_BJHB_DefaultDigestValue());
}

TEST(BjhbWire, MediaHeadsOfTheThreeForms) {
  // "MSV2" with 16 in bits 0-8, 22 in bits 9-27 and 3 in bits 28-31.
  Bytes msv2(9);
  msv2[0] = 'M', msv2[1] = 'S', msv2[2] = 'V', msv2[3] = '2';
  PutLe32(msv2, 4, 16u | (22u << 9) | (3u << 28));
  msv2[8] = 1;
  NPC_S_PVM_DP_BJHB_MEDIA_HEAD h;
  ASSERT_TRUE(NPC_F_PVM_DP_BJHB_ReadMediaHead(msv2.data(), msv2.size(), &h));
  EXPECT_EQ(h.headLen, 16u);
  EXPECT_EQ(h.payloadLen, 88u);
  EXPECT_TRUE(h.bVideo);
  EXPECT_EQ(h.dwFrameType, NPC_D_MON_FRAME_TYPE_I);
  // The same word under "HBMS" counts bytes; kind 1 is audio; frame code 2 names no type.
  msv2[0] = 'H', msv2[1] = 'B', msv2[2] = 'M', msv2[3] = 'S';
  PutLe32(msv2, 4, 16u | (22u << 9) | (1u << 28));
  msv2[8] = 2;
  ASSERT_TRUE(NPC_F_PVM_DP_BJHB_ReadMediaHead(msv2.data(), msv2.size(), &h));
  EXPECT_EQ(h.payloadLen, 22u);
  EXPECT_FALSE(h.bVideo);
  EXPECT_EQ(h.dwFrameType, 0u);
  // 0xFF620068: the u16 head length, bits 16-18 the frame code, 24 bits of payload length.
  const Bytes ff = Ff62(2, Bytes(10, 7));
  ASSERT_TRUE(NPC_F_PVM_DP_BJHB_ReadMediaHead(ff.data(), ff.size(), &h));
  EXPECT_EQ(h.headLen, 20u);
  EXPECT_EQ(h.payloadLen, 14u);
  EXPECT_TRUE(h.bVideo);
  EXPECT_EQ(h.dwFrameType, NPC_D_MON_FRAME_TYPE_P);
  EXPECT_EQ(h.DataOffset(), 24u);
  EXPECT_EQ(h.DataLen(), 10u);
  // Fewer bytes than the head's fields: not read.
  EXPECT_FALSE(NPC_F_PVM_DP_BJHB_ReadMediaHead(ff.data(), 15, &h));
}

TEST(BjhbWire, PacketsAreCutByTheirLengths) {
  // An MD5-code reply whose length field says 40 is 20 bytes; the 20 after
  // it start the next packet.
  Bytes stream = Sdvr(0, 64, Bytes{0x5C, 0, 0, 0}, 1, 40);
  const Bytes next = Sdvr(9, 255, {}, 1);
  stream.insert(stream.end(), next.begin(), next.end());
  const Bytes media = Hbms(true, true, Bytes(30, 0x65));
  stream.insert(stream.end(), media.begin(), media.end());
  NPC_C_PVM_DP_RecvBuffer r = Buffer(stream);
  Bytes p;
  ASSERT_EQ(NPC_F_PVM_DP_BJHB_PPR_ParserNextProPacket(r, p), 1);
  EXPECT_EQ(p.size(), 20u);
  ASSERT_EQ(NPC_F_PVM_DP_BJHB_PPR_ParserNextProPacket(r, p), 1);
  EXPECT_EQ(p, next);
  ASSERT_EQ(NPC_F_PVM_DP_BJHB_PPR_ParserNextProPacket(r, p), 1);
  EXPECT_EQ(p, media);
  EXPECT_EQ(NPC_F_PVM_DP_BJHB_PPR_ParserNextProPacket(r, p), 0);
  // Split at every byte: nothing is cut early and the packets come whole.
  NPC_C_PVM_DP_RecvBuffer s(NPC_D_PVM_DP_BJHB_MAX_BUFFER);
  std::vector<Bytes> got;
  for (uint8_t byte : stream) {
    s.Append(&byte, 1);
    while (NPC_F_PVM_DP_BJHB_PPR_ParserNextProPacket(s, p) == 1) got.push_back(p);
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2], media);
}

TEST(BjhbWire, ResynchronisationWaitsForTheSuccessorOfACandidate) {
  const Bytes first = Hbms(true, true, Bytes(40, 0x11));
  const Bytes second = Hbms(true, false, Bytes(40, 0x22));
  Bytes stream = Hex("0102030405060708090a0b0c0d0e0f101112131415");
  stream.insert(stream.end(), first.begin(), first.end());
  stream.insert(stream.end(), second.begin(), second.begin() + 2);
  NPC_C_PVM_DP_RecvBuffer r = Buffer(stream);
  Bytes p;
  // The first packet is whole, but the magic after it is not held yet.
  EXPECT_EQ(NPC_F_PVM_DP_BJHB_PPR_ParserNextProPacket(r, p), 0);
  EXPECT_EQ(r.Size(), stream.size());
  r.Append(second.data() + 2, second.size() - 2);
  ASSERT_EQ(NPC_F_PVM_DP_BJHB_PPR_ParserNextProPacket(r, p), 1);
  EXPECT_EQ(p, first);
  ASSERT_EQ(NPC_F_PVM_DP_BJHB_PPR_ParserNextProPacket(r, p), 1);
  EXPECT_EQ(p, second);
  // A command head is confirmed only by another "SDVR" after it.
  Bytes cmds = Hex("ffee");
  const Bytes a = Sdvr(1, 2, Bytes(3, 0)), b = Sdvr(1, 255, {});
  cmds.insert(cmds.end(), a.begin(), a.end());
  cmds.insert(cmds.end(), b.begin(), b.end());
  NPC_C_PVM_DP_RecvBuffer c = Buffer(cmds);
  ASSERT_EQ(NPC_F_PVM_DP_BJHB_PPR_ParserNextProPacket(c, p), 1);
  EXPECT_EQ(p, a);
}

TEST(BjhbWire, BrokenHeadsAndGarbageAreBounded) {
  Bytes p;
  struct Case {
    const char* name;
    Bytes data;
  } cases[] = {
      {"zero head and payload", [] {
         Bytes b = Hbms(true, true, {});
         PutLe32(b, 4, 3u << 28);
         return b;
       }()},
      {"0xFF620068 video payload under 4 bytes", [] {
         Bytes b = Ff62(0, Bytes(3, 1));
         PutLe32(b, 4, 20u | (1u << 16));
         return b;
       }()},
      {"packet shorter than its head fields", [] {
         Bytes b(20);
         PutLe32(b, 0, 0xFF620068);
         PutLe32(b, 4, 4u);
         PutLe32(b, 12, 4u);
         return b;
       }()},
      {"announced over 2 MB", [] {
         Bytes b(16);
         PutLe32(b, 0, 0xFF620068);
         PutLe32(b, 4, 20u | (2u << 16));
         PutLe32(b, 12, 0xFFFFFFu);
         return b;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NPC_C_PVM_DP_RecvBuffer r = Buffer(c.data);
    // A protocol error, the held bytes dropped: never a packet of 0 bytes
    // taken for ever nor an endless wait.
    EXPECT_EQ(NPC_F_PVM_DP_BJHB_PPR_ParserNextProPacket(r, p), -1);
    EXPECT_EQ(r.Size(), 0u);
  }
  // 2 MB of garbage is dropped but for a tail that could start a packet.
  NPC_C_PVM_DP_RecvBuffer g(NPC_D_PVM_DP_BJHB_MAX_BUFFER);
  const Bytes junk(NPC_D_PVM_DP_BJHB_MAX_BUFFER, 0x33);
  ASSERT_TRUE(g.Append(junk.data(), junk.size()));
  EXPECT_EQ(NPC_F_PVM_DP_BJHB_PPR_ParserNextProPacket(g, p), -1);
  EXPECT_LT(g.Size(), 19u);
  // A 1 MB packet is waited for while the buffer holds it.
  Bytes big = Ff62(1, Bytes(1024 * 1024, 9));
  NPC_C_PVM_DP_RecvBuffer w = Buffer(Bytes(big.begin(), big.begin() + 500000));
  EXPECT_EQ(NPC_F_PVM_DP_BJHB_PPR_ParserNextProPacket(w, p), 0);
  w.Append(big.data() + 500000, big.size() - 500000);
  EXPECT_EQ(NPC_F_PVM_DP_BJHB_PPR_ParserNextProPacket(w, p), 1);
  EXPECT_EQ(p.size(), big.size());
}

TEST(BjhbWire, FramesComeOutOfMediaPackets) {
  _NPC_S_MON_MEDIA_FRAME_HEAD h;
  Bytes frame;
  bool wait = false;
  // 0xFF620068 video: the payload starts 4 bytes after the head.
  NPC_C_PVM_DP_RecvBuffer v = Buffer(Ff62(1, Hex("00000001 6742 0a")));
  ASSERT_EQ(NPC_F_PVM_DP_BJHB_SP_GetFrameData(v, &h, frame, &wait), 1);
  EXPECT_EQ(frame, Hex("00000001 6742 0a"));
  EXPECT_EQ(h.dwMediaType, NPC_D_MON_MEDIA_TYPE_VIDEO);
  EXPECT_EQ(h.dwVideoCodec, NPC_D_MON_VIDEO_CODEC_H264);
  EXPECT_EQ(h.dwFrameType, NPC_D_MON_FRAME_TYPE_I);
  EXPECT_EQ(v.Size(), 0u);
  // Audio: kind 1 with the G.711 A-law codec, whatever its length (320
  // bytes set bit 17 of the "HBMS" length word).
  NPC_C_PVM_DP_RecvBuffer a = Buffer(Hbms(false, false, Bytes(320, 0xD5)));
  ASSERT_EQ(NPC_F_PVM_DP_BJHB_SP_GetFrameData(a, &h, frame, &wait), 1);
  EXPECT_EQ(h.dwMediaType, NPC_D_MON_MEDIA_TYPE_AUDIO);
  EXPECT_EQ(h.dwAudioCodec, NPC_D_MON_AUDIO_CODEC_G711A);
  EXPECT_EQ(frame.size(), 320u);
  // Dropped whole: a frame code of 3 to 7, an audio packet with bits 16-18
  // set, an unknown magic (and then the caller waits for an I-frame).
  Bytes bad3 = Ff62(0, Bytes(8, 1));
  PutLe32(bad3, 4, 20u | (5u << 16));
  NPC_C_PVM_DP_RecvBuffer b3 = Buffer(bad3);
  EXPECT_EQ(NPC_F_PVM_DP_BJHB_SP_GetFrameData(b3, &h, frame, &wait), 0);
  EXPECT_EQ(b3.Size(), 0u);
  EXPECT_FALSE(wait);
  Bytes audioWithCode = Ff62(0, Bytes(8, 1));
  PutLe32(audioWithCode, 4, 20u | (1u << 18));  // code 4: neither video nor audio
  NPC_C_PVM_DP_RecvBuffer au = Buffer(audioWithCode);
  EXPECT_EQ(NPC_F_PVM_DP_BJHB_SP_GetFrameData(au, &h, frame, &wait), 0);
  EXPECT_EQ(au.Size(), 0u);
  NPC_C_PVM_DP_RecvBuffer junk = Buffer(Hex("0102030405"));
  EXPECT_EQ(NPC_F_PVM_DP_BJHB_SP_GetFrameData(junk, &h, frame, &wait), 0);
  EXPECT_TRUE(wait);
  EXPECT_EQ(junk.Size(), 0u);
  // An incomplete frame waits.
  const Bytes whole = Hbms(true, false, Bytes(50, 3));
  NPC_C_PVM_DP_RecvBuffer part = Buffer(Bytes(whole.begin(), whole.begin() + 30));
  EXPECT_EQ(NPC_F_PVM_DP_BJHB_SP_GetFrameData(part, &h, frame, &wait), 0);
  EXPECT_EQ(part.Size(), 30u);
}
