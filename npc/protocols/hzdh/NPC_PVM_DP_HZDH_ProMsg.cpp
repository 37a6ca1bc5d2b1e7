#include "npc/protocols/hzdh/NPC_PVM_DP_HZDH_ProMsg.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_SYS_FuncShare.h"
#include "npc/runtime/NPC_TOOLS_Des.h"

namespace npc::hzdh {

namespace {

Bytes Head(uint8_t cmd, size_t ext = 0) {
  Bytes m(kHeadSize + ext, 0);
  m[0] = cmd;
  npc::WrLe32(m.data() + 4, uint32_t(ext));
  return m;
}

// A value enciphered over its own length (rounded up to whole blocks).
Bytes Encipher(const std::string& v) {
  if (v.empty()) return {};
  size_t rounded = (v.size() + 7) / 8 * 8;
  Bytes in(rounded, 0), out(rounded, 0);
  std::memcpy(in.data(), v.data(), v.size());
  NPC_INT outLen = 0;
  if (!DesEncrypt(out.data(), in.data(), NPC_INT(v.size()), &outLen) || size_t(outLen) != rounded)
    return {};
  return out;
}

// The bytes of a value up to its first zero byte.
std::string UpToZero(const Bytes& b) {
  size_t n = 0;
  while (n < b.size() && b[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(b.data()), n);
}

}  // namespace

Bytes BuildLogin(NPC_INT vendorId, const std::string& user, const std::string& password) {
  if (user.size() > kMaxCredential || password.size() > kMaxCredential) return {};
  const bool dhav = vendorId == kVendorDhav;
  Bytes u, p;
  if (dhav) {
    u = Encipher(user);
    p = Encipher(password);
    if ((!user.empty() && u.empty()) || (!password.empty() && p.empty())) return {};
  } else {
    u.assign(user.begin(), user.end());
    p.assign(password.begin(), password.end());
  }
  const uint8_t cmd = dhav ? kCmdLogin2020 : kCmdLogin2190;
  Bytes m;
  if (user.size() <= 8 && password.size() <= 8) {
    m = Head(cmd);
    if (!u.empty()) std::memcpy(m.data() + 8, u.data(), std::min<size_t>(u.size(), 8));
    if (!p.empty()) std::memcpy(m.data() + 16, p.data(), std::min<size_t>(p.size(), 8));
  } else {
    // "user&&password"; enciphered values end at their first zero byte.
    std::string text = (dhav ? UpToZero(u) : user) + "&&" + (dhav ? UpToZero(p) : password);
    m = Head(cmd, text.size());
    if (!text.empty()) std::memcpy(m.data() + kHeadSize, text.data(), text.size());
  }
  m[3] = 0x60;
  npc::WrLe32(m.data() + 24, 0x104);
  npc::WrLe16(m.data() + 30, 0xAAA1);
  return m;
}

Bytes BuildWorkState() { return Head(kCmdWorkState); }

Bytes BuildSetupConnect(NPC_DWORD sessionId, uint8_t kind, int channel) {
  Bytes m = Head(kCmdSetupConnect);
  npc::WrLe32(m.data() + 8, sessionId);
  m[12] = kind;
  m[13] = uint8_t(channel + 1);
  return m;
}

Bytes BuildMediaRequest(int channel, int stream, bool start) {
  if (channel < 0) return {};
  if (channel < 16) {
    Bytes m = Head(kCmdMediaRequest, 16);
    for (int i = 0; i < 16; ++i) m[8 + i] = start ? 0 : 2;
    m[8 + channel] = start ? 1 : 0;
    m[32 + channel] = uint8_t(stream);
    return m;
  }
  char text[128];
  int n = std::snprintf(text, sizeof(text),
                        "ChannelName:%d\r\nStream:%d\r\nOperate:%d\r\nProtocol:tcp\r\n\r\n", channel,
                        stream, start ? 1 : 0);
  if (n <= 0 || size_t(n) >= sizeof(text)) return {};
  Bytes m = Head(kCmdMediaRequest, size_t(n));
  m[26] = 8;
  m[29] = 1;
  std::memcpy(m.data() + kHeadSize, text, size_t(n));
  return m;
}

Bytes BuildPtz(bool stop, int channel, uint8_t command, uint8_t param1, uint8_t param2, uint8_t param3) {
  Bytes m = Head(kCmdPtz);
  m[8] = stop ? 1 : 0;
  m[9] = uint8_t(channel);
  m[10] = command;
  m[11] = param1;
  m[12] = param2;
  m[16] = param3;
  return m;
}

Bytes BuildTalkClaim(bool start) {
  Bytes m = Head(kCmdTalk);
  m[8] = start ? 2 : 3;
  m[12] = 0;
  m[13] = 2;
  return m;
}

Bytes BuildTalkRequest(bool start) {
  Bytes m = Head(kCmdTalkRequest);
  m[12] = start ? 1 : 0;
  return m;
}

uint8_t ZlavChecksum(const uint8_t* head) {
  unsigned sum = 0;
  for (int i = 0; i < 23; ++i) sum += head[i];
  return uint8_t(sum);
}

Bytes BuildTalkAudio(const uint8_t* alaw, size_t len, NPC_DWORD counter) {
  constexpr size_t kExt = 12;
  const size_t n = kZlavHead + kExt + len + kZlavTrailer;  // len + 44
  Bytes m = Head(kCmdTalk, n);
  m[8] = 2;
  m[13] = 0;
  uint8_t* f = m.data() + kHeadSize;
  std::memcpy(f, "ZLAV", 4);
  f[4] = 0xF0;
  npc::WrLe32(f + 8, counter);
  npc::WrLe32(f + 12, uint32_t(n));
  f[22] = uint8_t(kExt);
  f[23] = ZlavChecksum(f);
  const uint8_t ext[kExt] = {0x83, 1, 0x0E, 2};
  std::memcpy(f + kZlavHead, ext, kExt);
  if (len > 0) std::memcpy(f + kZlavHead + kExt, alaw, len);
  std::memcpy(f + n - 8, "zlav", 4);
  npc::WrLe32(f + n - 4, uint32_t(n));
  return m;
}

PackedTime SplitPackedTime(uint32_t v) {
  return PackedTime{int(2000 + (v >> 26)), int((v >> 22) & 0xF), int((v >> 17) & 0x1F),
                    int((v >> 12) & 0x1F), int((v >> 6) & 0x3F), int(v & 0x3F)};
}

NPC_DWORD PackedTimeToTimet(uint32_t packed) {
  PackedTime t = SplitPackedTime(packed);
  time_t s = NPC_F_SYS_TimeParam_To_Timet(t.year, t.month, t.day, t.hour, t.minute, t.second);
  return s < 0 ? 0 : NPC_DWORD(s);
}

size_t FrameLength(const uint8_t* data, size_t len) {
  if (len < kHeadSize) return 0;
  uint64_t total = kHeadSize + uint64_t(npc::RdLe32(data + 4));
  if (total > kMaxMessage) return kFrameBad;
  return total <= len ? size_t(total) : 0;
}

}  // namespace npc::hzdh
