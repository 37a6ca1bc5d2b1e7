/*
 * Turns values into the protocol's byte messages and received bytes back into values, keeping no
 * state and sending nothing itself. The builders start from one zeroed head and write fields at
 * fixed offsets, so a field left unset goes out as 0. A builder that refuses its input returns an
 * empty vector, which the sending code does not send. Around them sit the framing of received
 * bytes, time conversions, recorded file names and the size and seek arithmetic.
 */
#include "npc/protocols/hzdh/NPC_PVM_DP_HZDH_ProMsg.h"

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <ctime>

#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_SYS_FuncShare.h"
#include "npc/runtime/NPC_TOOLS_Des.h"

namespace npc::hzdh {

namespace {

// The ext bytes follow the head and their count goes to +4, the field FrameLength reads back; the
// head itself is not counted.
Bytes Head(uint8_t cmd, size_t ext = 0) {
  Bytes m(kHeadSize + ext, 0);
  m[0] = cmd;
  npc::WrLe32(m.data() + 4, uint32_t(ext));
  return m;
}

// A value enciphered over its own length (rounded up to whole blocks).
Bytes Encipher(const std::string& v) {
  if (v.empty()) return {};
  // Whole 8-byte blocks, the tail padded with zeros: 9 characters give (9 + 7) / 8 * 8 = 16 bytes,
  // 8 stay 8.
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
    // Encipher gives empty bytes for an empty value as well as for a failure, so the plain value
    // tells the two apart.
    if ((!user.empty() && u.empty()) || (!password.empty() && p.empty())) return {};
  } else {
    u.assign(user.begin(), user.end());
    p.assign(password.begin(), password.end());
  }
  const uint8_t cmd = dhav ? kCmdLogin2020 : kCmdLogin2190;
  Bytes m;
  // The plain lengths choose the form. Up to 8 characters fit the two 8-byte head fields even when
  // enciphered, since they fill one block; a single value of 9 sends both through the extension.
  if (user.size() <= 8 && password.size() <= 8) {
    m = Head(cmd);
    if (!u.empty()) std::memcpy(m.data() + 8, u.data(), std::min<size_t>(u.size(), 8));
    if (!p.empty()) std::memcpy(m.data() + 16, p.data(), std::min<size_t>(p.size(), 8));
  } else {
    // "user&&password"; enciphered values end at their first zero byte.
    std::string text = (dhav ? UpToZero(u) : user) + "&&" + (dhav ? UpToZero(p) : password);
    // A plain login of 9 and 2 characters has an extension of 9 + 2 + 2 = 13 bytes, without a
    // terminating zero.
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
    // One byte per channel at +8..+23. For channel 3 a start sets m[11] to 1 and leaves the others
    // 0; a stop sets m[11] to 0 and the other fifteen to 2.
    for (int i = 0; i < 16; ++i) m[8 + i] = start ? 0 : 2;
    m[8 + channel] = start ? 1 : 0;
    m[32 + channel] = uint8_t(stream);
    return m;
  }
  char text[128];
  int n = std::snprintf(text, sizeof(text),
                        "ChannelName:%d\r\nStream:%d\r\nOperate:%d\r\nProtocol:tcp\r\n\r\n", channel,
                        stream, start ? 1 : 0);
  // snprintf returns the length the full text needs, so 128 or more means it was cut; a cut
  // request is not sent.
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
  // For 160 A-law bytes n = 24 + 12 + 160 + 8 = 204. That total is written twice, in the frame
  // head and at the end of the trailer.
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
  // Must follow the writes to bytes 0..22, which it sums; byte 23 holds the result.
  f[23] = ZlavChecksum(f);
  const uint8_t ext[kExt] = {0x83, 1, 0x0E, 2};
  std::memcpy(f + kZlavHead, ext, kExt);
  if (len > 0) std::memcpy(f + kZlavHead + kExt, alaw, len);
  std::memcpy(f + n - 8, "zlav", 4);
  npc::WrLe32(f + n - 4, uint32_t(n));
  return m;
}

// From the top: 6 bits of year since 2000, 4 of month, 5 of day, 5 of hour, 6 of minute, 6 of
// second. 0x60CAA51E splits into 2024-03-05 10:20:30.
PackedTime SplitPackedTime(uint32_t v) {
  return PackedTime{int(2000 + (v >> 26)), int((v >> 22) & 0xF), int((v >> 17) & 0x1F),
                    int((v >> 12) & 0x1F), int((v >> 6) & 0x3F), int(v & 0x3F)};
}

NPC_DWORD PackedTimeToTimet(uint32_t packed) {
  PackedTime t = SplitPackedTime(packed);
  time_t s = NPC_F_SYS_TimeParam_To_Timet(t.year, t.month, t.day, t.hour, t.minute, t.second);
  return s < 0 ? 0 : NPC_DWORD(s);
}

bool TimetToPacked(int64_t t, uint32_t* packed) {
  if (t < 0 || t > int64_t(INT32_MAX) * 4) return false;
  NPC_INT y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  NPC_F_SYS_Timet_To_TimeParam(time_t(t), &y, &mo, &d, &h, &mi, &se);
  // Six bits hold 0..63 years after 2000; another year would spill out of its field.
  if (y < 2000 || y > 2063) return false;
  *packed = uint32_t(y - 2000) << 26 | uint32_t(mo) << 22 | uint32_t(d) << 17 | uint32_t(h) << 12 |
            uint32_t(mi) << 6 | uint32_t(se);
  return true;
}

int64_t PackedToTimet(uint32_t packed) {
  PackedTime t = SplitPackedTime(packed);
  // The bit fields can hold more than a calendar has, such as month 15 or hour 31. The day needs
  // no upper test, because five bits end at 31.
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.hour > 23 || t.minute > 59 || t.second > 59) return -1;
  time_t s = NPC_F_SYS_TimeParam_To_Timet(t.year, t.month, t.day, t.hour, t.minute, t.second);
  return s < 0 ? -1 : int64_t(s);
}

_NPC_S_TD_DATE_TIME ReadTd(const uint8_t* p) {
  _NPC_S_TD_DATE_TIME t{};
  t.usYear = npc::RdLe16(p);
  t.usMonth = npc::RdLe16(p + 2);
  t.ucDay = p[4];
  t.ucHour = p[5];
  t.ucMinute = p[6];
  t.ucSecond = p[7];
  t.iMinSecond = NPC_INT(npc::RdLe32(p + 8));
  return t;
}

void WriteTd(uint8_t* p, const _NPC_S_TD_DATE_TIME& t) {
  npc::WrLe16(p, t.usYear);
  npc::WrLe16(p + 2, t.usMonth);
  p[4] = t.ucDay;
  p[5] = t.ucHour;
  p[6] = t.ucMinute;
  p[7] = t.ucSecond;
  npc::WrLe32(p + 8, uint32_t(t.iMinSecond));
}

int64_t TdToTimet(const _NPC_S_TD_DATE_TIME& t) {
  if (t.usYear < 1970 || t.usYear > 9999 || t.usMonth < 1 || t.usMonth > 12 || t.ucDay < 1 || t.ucDay > 31 ||
      t.ucHour > 23 || t.ucMinute > 59 || t.ucSecond > 60)
    return -1;
  time_t s = NPC_F_SYS_TdTime_To_Timet(&t);
  return s < 0 ? -1 : int64_t(s);
}

_NPC_S_TD_DATE_TIME TimetToTd(int64_t t) {
  _NPC_S_TD_DATE_TIME r{};
  NPC_F_SYS_Timet_To_TdTime(time_t(t), &r);
  return r;
}

namespace {

// Year (u16), month, day, hour, minute and second from +off.
bool WriteCalendar(uint8_t* m, int64_t t) {
  if (t < 0) return false;
  NPC_INT y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  NPC_F_SYS_Timet_To_TimeParam(time_t(t), &y, &mo, &d, &h, &mi, &se);
  if (y < 1970 || y > 0xFFFF) return false;
  npc::WrLe16(m, uint16_t(y));
  m[2] = uint8_t(mo);
  m[3] = uint8_t(d);
  m[4] = uint8_t(h);
  m[5] = uint8_t(mi);
  m[6] = uint8_t(se);
  return true;
}

}  // namespace

Bytes BuildRecordQuery(uint8_t channel, int64_t pageStart, uint8_t type) {
  Bytes m = Head(kCmdRecordQuery);
  m[8] = channel;
  if (!WriteCalendar(m.data() + 9, pageStart)) return {};
  m[16] = type;
  return m;
}

Bytes BuildPlayback(int channel, int64_t start, int64_t end, uint8_t param1, uint32_t param2) {
  Bytes m = Head(kCmdPlayback);
  uint32_t packedEnd = 0;
  // Channel 254 is the highest whose wire number, 255, still fits one byte. The start goes out as
  // calendar fields but the end as a packed time, so the end must lie in 2000 to 2063.
  if (channel < 0 || channel > 254 || !WriteCalendar(m.data() + 9, start) || !TimetToPacked(end, &packedEnd))
    return {};
  m[8] = uint8_t(channel + 1);
  m[16] = param1;
  npc::WrLe32(m.data() + 17, param2);
  m[27] = 1;
  npc::WrLe32(m.data() + 28, packedEnd);
  return m;
}

Bytes BuildPlayPause(int channel, bool resume) {
  Bytes m = Head(kCmdPlayPause);
  m[1] = resume ? 1 : 0;
  m[8] = uint8_t(channel + 1);
  return m;
}

Bytes BuildPlaySeek(int channel, uint32_t position) {
  Bytes m = Head(kCmdPlaySeek);
  m[8] = uint8_t(channel + 1);
  npc::WrLe32(m.data() + 9, 0xFFFFFFFFu);
  npc::WrLe32(m.data() + 16, position);
  return m;
}

RecordEntry ReadRecordEntry(const uint8_t* p) {
  RecordEntry e;
  e.channel = p[0] & 0x0F;
  e.startPacked = npc::RdLe32(p + 4);
  e.endPacked = npc::RdLe32(p + 8);
  e.sizeKb = npc::RdLe32(p + 12);
  e.param2 = npc::RdLe32(p + 16);
  e.param1 = p[20];
  e.param3 = p[21];
  return e;
}

std::string MakeRecordFileName(const RecordFile& f) {
  char name[128];
  std::snprintf(name, sizeof(name), "RF_%d_%lld_%lld_%u_%u_%u_%u.dat", f.channel, static_cast<long long>(f.start),
                static_cast<long long>(f.end), unsigned(f.sizeKb), unsigned(f.param1), unsigned(f.param2),
                unsigned(f.param3));
  return name;
}

namespace {

// One decimal field of at most 19 digits up to the separator; p moves past it.
bool Field(const char*& p, const char* end, char sep, uint64_t max, uint64_t* out) {
  // Nineteen digits reach at most 9999999999999999999, which 64 bits can hold, so v cannot wrap
  // before it is compared with max.
  uint64_t v = 0;
  int digits = 0;
  while (p < end && *p != sep) {
    if (*p < '0' || *p > '9' || ++digits > 19) return false;
    v = v * 10 + uint64_t(*p - '0');
    ++p;
  }
  if (digits == 0 || p == end || v > max) return false;
  ++p;  // the separator
  *out = v;
  return true;
}

}  // namespace

bool ParseRecordFileName(const std::string& name, RecordFile* f) {
  // Three characters must exist for the skip below; which ones they are is not tested, nor is what
  // follows the dot. The upper bound matches the 128-byte buffer of MakeRecordFileName.
  if (name.size() < 3 || name.size() > 127) return false;
  const char* p = name.data() + 3;
  const char* end = name.data() + name.size();
  uint64_t v[7] = {};
  const uint64_t max[7] = {255, uint64_t(INT64_MAX / 2), uint64_t(INT64_MAX / 2), UINT32_MAX, 255, UINT32_MAX,
                           UINT32_MAX};
  for (int i = 0; i < 7; ++i)
    if (!Field(p, end, i < 6 ? '_' : '.', max[i], &v[i])) return false;
  if (v[1] == 0 || v[2] == 0 || v[3] == 0) return false;
  // Written after all seven fields passed, so a refused name leaves *f as it was.
  f->channel = int(v[0]);
  f->start = int64_t(v[1]);
  f->end = int64_t(v[2]);
  f->sizeKb = uint32_t(v[3]);
  f->param1 = uint32_t(v[4]);
  f->param2 = uint32_t(v[5]);
  f->param3 = uint32_t(v[6]);
  return true;
}

uint32_t SeekPosition(uint64_t offsetSec, uint64_t playSize, uint64_t durationSec) {
  if (offsetSec <= 3 || durationSec == 0) return 1;
  using Wide = unsigned __int128;
  // Play size 1000 over 600 seconds at offset 63 gives 1000 * (63 - 3) / 600 = 100. The product is
  // formed in 128 bits because size times seconds can pass 64.
  uint64_t pos = std::min<uint64_t>(playSize, uint64_t(Wide(playSize) * (offsetSec - 3) / durationSec));
  return uint32_t(std::min<uint64_t>(pos, UINT32_MAX));
}

uint64_t CoveredSize(uint64_t size, int64_t part, int64_t whole) {
  if (whole <= 0 || part <= 0) return 0;
  if (part >= whole) return size;
  using Wide = unsigned __int128;
  return uint64_t(Wide(size) * uint64_t(part) / uint64_t(whole));
}

size_t FrameLength(const uint8_t* data, size_t len) {
  if (len < kHeadSize) return 0;
  // Added in 64 bits, so a stated length near 4 GB cannot wrap to a small total. The limit is
  // tested before completeness, so a bad length is reported as soon as the head is there.
  uint64_t total = kHeadSize + uint64_t(npc::RdLe32(data + 4));
  if (total > kMaxMessage) return kFrameBad;
  return total <= len ? size_t(total) : 0;
}

}  // namespace npc::hzdh
