/*
 * Builds SZQH requests, cuts received bytes into packets, unpacks media records and search
 * answers, and edits configuration bodies in place. The builders write little-endian fields at
 * fixed offsets into the caller's buffer and hand back the size. On the receiving side, the
 * splitter takes one packet per call from a history buffer, and the media reader likewise takes
 * one record per call from its own buffer. Apart from the audio format, kept in a state the caller
 * passes in, nothing is remembered between calls.
 */
#include "npc/protocols/szqh/NPC_PVM_DP_SZQH_ProPacket.h"

#include <cstring>

#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_TOOLS_Queue.h"

namespace {

using npc::RdLe16;
using npc::RdLe32;
using npc::WrLe16;
using npc::WrLe32;
using npc::WrLe64;

// Total request sizes, head included. The two logins end with a four-byte word, at 140 and at 158.
constexpr size_t kLoginSize = 144;
constexpr size_t kLogin300Size = 162;
constexpr size_t kMonitorSize = 60;
constexpr size_t kSearchSize = 68;
constexpr size_t kPtzSize = 40;
// Bytes ahead of the audio in a talk packet.
constexpr size_t kTalkFront = 84;
constexpr size_t kCfiGetSize = 32;

void Fail(const char* text) { NPC_F_LOG_SR_WriteLog(text, 2); }

// Clears the request and writes its head; the body length follows from the size.
NPC_BYTE* Head(NPC_BYTE* out, size_t total, NPC_DWORD cmd, NPC_DWORD marker, NPC_INT* outLen) {
  // The whole request is cleared first, so builders set just the fields that are not zero and text
  // fields end in zeros. The buffer must hold the full size; its capacity is not known here.
  std::memset(out, 0, total);
  _NPC_S_PVM_DP_SZQH_PRO_HEAD h;
  // Counts what follows the first 8 bytes: a 60-byte monitor request carries 52. The splitter adds
  // the 8 back.
  h.dwLength = NPC_DWORD(total - 8);
  h.iCmdCode = cmd;
  h.dwMarker = marker;
  h.dwBodyLen = NPC_DWORD(total - NPC_D_PVM_DP_SZQH_HEAD_SIZE);
  h.Write(out);
  *outLen = NPC_INT(total);
  return out;
}

// Copies at most 31 bytes and writes no terminator: the zero after the text comes from Head, which
// must run first. A 40-byte name loses its last 9 bytes, and a null text leaves the field empty.
void Text31(NPC_BYTE* field, const NPC_CHAR* text) {
  if (text == nullptr) return;
  size_t n = strnlen(text, 31);
  std::memcpy(field, text, n);
}

// Both login forms share these offsets; they differ in total size and in where the closing word 10
// goes.
NPC_BYTE* Login(size_t total, size_t tenAt, const NPC_CHAR* user, const NPC_CHAR* pwd, NPC_BYTE* out,
                NPC_INT* outLen) {
  Head(out, total, NPC_D_PVM_DP_SZQH_CMD_LOGIN, 0, outLen);
  WrLe32(out + 24, 2);
  Text31(out + 32, user);
  Text31(out + 68, pwd);
  WrLe32(out + tenAt, 10);
  return out;
}

// Common body of search and playback: one channel and a time span. The channel mask is written
// twice, at 32 and 40, and is 0 for a channel outside 0 to 31. Arguments of -1 go out as
// 0xFFFFFFFF.
NPC_BYTE* Span(NPC_DWORD cmd, NPC_INT word24, NPC_INT channel, NPC_DWORD start, NPC_DWORD end, NPC_INT word60,
               NPC_BYTE* out, NPC_INT* outLen) {
  Head(out, kSearchSize, cmd, 0, outLen);
  WrLe32(out + 24, NPC_DWORD(word24));
  WrLe32(out + 28, 1);
  const uint64_t mask = NPC_F_PVM_DP_SZQH_ChannelMask(channel);
  WrLe64(out + 32, mask);
  WrLe64(out + 40, mask);
  WrLe32(out + 48, start);
  WrLe32(out + 52, end);
  WrLe32(out + 60, NPC_DWORD(word60));
  return out;
}

// For 320 audio bytes the packet is 84 + 320 = 404 bytes long, its length field holds 396 and the
// word at 32 holds 320. With n = 0 just the front is sent.
NPC_BYTE* TalkMedia(NPC_DWORD marker, const NPC_BYTE* audio, NPC_INT n, NPC_BYTE* out, NPC_INT* outLen) {
  // The sign is tested before the cast, since a negative count would become a huge size. The limit
  // keeps front and audio together within the work buffer size, and a refusal returns null with
  // length 0.
  if (n < 0 || size_t(n) > NPC_D_PVM_DP_SZQH_WORK_BUF_SIZE - kTalkFront || (n > 0 && audio == nullptr)) {
    *outLen = 0;
    return nullptr;
  }
  Head(out, kTalkFront + size_t(n), NPC_D_PVM_DP_SZQH_CMD_TALK_MEDIA, marker, outLen);
  WrLe32(out + 28, 7);
  WrLe32(out + 32, NPC_DWORD(n));
  WrLe32(out + 60, 512);
  if (n > 0) std::memcpy(out + kTalkFront, audio, size_t(n));
  return out;
}

// Compares by subtraction, so a large offset plus width cannot wrap. With offset 1364 and width
// 1344, a length of 2708 passes and 2707 does not.
bool Fits(size_t off, size_t width, size_t len) { return off <= len && width <= len - off; }

}  // namespace

// Writes the fields one by one, so the layout does not depend on struct padding or on the
// machine's byte order.
void _NPC_S_PVM_DP_SZQH_PRO_HEAD::Write(uint8_t* out) const {
  WrLe32(out + 0, dwMagic);
  WrLe32(out + 4, dwLength);
  WrLe32(out + 8, iCmdCode);
  WrLe32(out + 12, dwMarker);
  WrLe32(out + 16, dwTen);
  WrLe32(out + 20, dwBodyLen);
}

// Checks just that enough bytes are there. The magic and the lengths are handed over unchecked, so
// the caller has to compare them.
bool _NPC_S_PVM_DP_SZQH_PRO_HEAD::Read(const uint8_t* in, size_t len, _NPC_S_PVM_DP_SZQH_PRO_HEAD* out) {
  if (in == nullptr || out == nullptr || len < kSize) return false;
  out->dwMagic = RdLe32(in);
  out->dwLength = RdLe32(in + 4);
  out->iCmdCode = RdLe32(in + 8);
  out->dwMarker = RdLe32(in + 12);
  out->dwTen = RdLe32(in + 16);
  out->dwBodyLen = RdLe32(in + 20);
  return true;
}

// The two check words are read but not compared here; a true result means no more than that the
// record was long enough.
bool _NPC_S_PVM_DP_SZQH_PretestToSend::Read(const uint8_t* in, size_t len, _NPC_S_PVM_DP_SZQH_PretestToSend* out) {
  if (in == nullptr || out == nullptr || len < kSize) return false;
  out->dwMagic = RdLe32(in);
  out->dwUnused = RdLe32(in + 4);
  out->iDevType = NPC_INT(RdLe32(in + 8));
  out->dwCheck10 = RdLe32(in + 12);
  out->dwCheck3 = RdLe32(in + 16);
  return true;
}

// True for 104 to 113, both included, and for 300.
bool NPC_F_PVM_DP_SZQH_IsType300(NPC_INT devType) { return (devType >= 104 && devType <= 113) || devType == 300; }

// ---- builders ------------------------------------------------------------------

NPC_BYTE* NPC_F_PVM_DP_SZQH_PGT_Generate_C1_KEEPALIVE_REQ(NPC_BYTE* out, NPC_INT* outLen) {
  // A keepalive has no full head: just the magic and a length of 0.
  WrLe32(out, NPC_D_PVM_DP_SZQH_MAGIC);
  WrLe32(out + 4, 0);
  *outLen = NPC_INT(NPC_D_PVM_DP_SZQH_KEEPALIVE_SIZE);
  return out;
}

NPC_BYTE* NPC_F_PVM_DP_SZQH_PGT_Generate_C1_LOGIN_REQ(const NPC_CHAR* user, const NPC_CHAR* pwd, NPC_BYTE* out,
                                                      NPC_INT* outLen) {
  return Login(kLoginSize, 140, user, pwd, out, outLen);
}

NPC_BYTE* NPC_F_PVM_DP_SZQH_PGT_Generate_300_LOGIN_REQ(const NPC_CHAR* user, const NPC_CHAR* pwd, NPC_BYTE* out,
                                                       NPC_INT* outLen) {
  return Login(kLogin300Size, 158, user, pwd, out, outLen);
}

// The channel is sent as a number counted from 1, so channel 3 goes out as 4, and 0 stands for a
// channel outside 0 to 254. Stream 0 uses byte 28 and sets the word at 24; any other stream uses
// byte 36 and leaves that word 0.
NPC_BYTE* NPC_F_PVM_DP_SZQH_PGT_Generate_C14_MONITOR_REQ(NPC_INT channel, NPC_INT stream, NPC_BYTE* out,
                                                         NPC_INT* outLen) {
  Head(out, kMonitorSize, NPC_D_PVM_DP_SZQH_CMD_MONITOR, 0, outLen);
  const NPC_BYTE ch = NPC_BYTE(channel >= 0 && channel < 255 ? channel + 1 : 0);
  if (stream == 0) {
    WrLe32(out + 24, 1);
    out[28] = ch;
  } else {
    out[36] = ch;
  }
  return out;
}

// Unlike the monitor request, the channel is marked by position: channel 3 sets byte 31 for stream
// 0 and byte 39 otherwise. There are 8 positions per stream, so a channel outside 0 to 7 marks
// nothing.
NPC_BYTE* NPC_F_PVM_DP_SZQH_PGT_Generate_C14_StopMONITOR_REQ(NPC_INT channel, NPC_INT stream, NPC_BYTE* out,
                                                             NPC_INT* outLen) {
  Head(out, kMonitorSize, NPC_D_PVM_DP_SZQH_CMD_STOP_MONITOR, 0, outLen);
  if (channel >= 0 && channel < 8) out[(stream == 0 ? 28 : 36) + channel] = 1;
  return out;
}

// A record type of -1 searches with 3 in the word at 24, a given type with 2; the type itself goes
// into the word at 60.
NPC_BYTE* NPC_F_PVM_DP_SZQH_PGT_Generate_C13_SEARCHREC_REQ(NPC_INT channel, NPC_DWORD start, NPC_DWORD end,
                                                           NPC_INT devRecType, NPC_BYTE* out, NPC_INT* outLen) {
  return Span(NPC_D_PVM_DP_SZQH_CMD_SEARCH, devRecType == -1 ? 3 : 2, channel, start, end, devRecType, out, outLen);
}

NPC_BYTE* NPC_F_PVM_DP_SZQH_PGT_Generate_C13_REC_PLAY(NPC_INT channel, NPC_DWORD start, NPC_DWORD end,
                                                      NPC_BYTE* out, NPC_INT* outLen) {
  return Span(NPC_D_PVM_DP_SZQH_CMD_PLAY, -1, channel, start, end, -1, out, outLen);
}

// Names no channel and no time span; those fields stay zero.
NPC_BYTE* NPC_F_PVM_DP_SZQH_PGT_Generate_C13_REC_STOP_PLAY(NPC_BYTE* out, NPC_INT* outLen) {
  Head(out, kSearchSize, NPC_D_PVM_DP_SZQH_CMD_STOP_PLAY, 0, outLen);
  WrLe32(out + 28, 1);
  return out;
}

NPC_BYTE* NPC_F_PVM_DP_SZQH_PGT_Generate_C13_REC_PROFRAME(NPC_DWORD lastWord5, NPC_BYTE* out, NPC_INT* outLen) {
  Head(out, kSearchSize, NPC_D_PVM_DP_SZQH_CMD_PROFRAME, 0, outLen);
  WrLe32(out + 28, 1);
  WrLe32(out + 56, lastWord5);
  return out;
}

// The speed is written as given. Scaling is a separate step, done by NPC_F_PVM_DP_SZQH_PtzSpeed.
NPC_BYTE* NPC_F_PVM_DP_SZQH_PGT_Generate_C13_PTZ_REQ(NPC_INT channel, NPC_DWORD speed, NPC_DWORD code,
                                                     NPC_BYTE* out, NPC_INT* outLen) {
  Head(out, kPtzSize, NPC_D_PVM_DP_SZQH_CMD_PTZ, 0, outLen);
  WrLe32(out + 24, NPC_DWORD(channel));
  WrLe32(out + 28, speed);
  WrLe32(out + 32, code);
  return out;
}

NPC_BYTE* NPC_F_PVM_DP_SZQH_PGT_Generate_C13_TALK_BEGIN(NPC_BYTE* out, NPC_INT* outLen) {
  return Head(out, NPC_D_PVM_DP_SZQH_HEAD_SIZE, NPC_D_PVM_DP_SZQH_CMD_TALK_BEGIN, NPC_D_PVM_DP_SZQH_MARKER_ALL,
              outLen);
}

NPC_BYTE* NPC_F_PVM_DP_SZQH_PGT_Generate_C13_TALK_STOP(NPC_BYTE* out, NPC_INT* outLen) {
  return Head(out, NPC_D_PVM_DP_SZQH_HEAD_SIZE, NPC_D_PVM_DP_SZQH_CMD_TALK_STOP, NPC_D_PVM_DP_SZQH_MARKER_ALL,
              outLen);
}

// Differs from the DVR form in the head's marker alone: 0 here, the all-channels marker there.
NPC_BYTE* NPC_F_PVM_DP_SZQH_PGT_Generate_C13_TALK_SEND_MEDIA(const NPC_BYTE* audio, NPC_INT n, NPC_BYTE* out,
                                                             NPC_INT* outLen) {
  return TalkMedia(0, audio, n, out, outLen);
}

NPC_BYTE* NPC_F_PVM_DP_SZQH_PGT_Generate_C13_TALK_SEND_MEDIA_DVR(const NPC_BYTE* audio, NPC_INT n, NPC_BYTE* out,
                                                                 NPC_INT* outLen) {
  return TalkMedia(NPC_D_PVM_DP_SZQH_MARKER_ALL, audio, n, out, outLen);
}

NPC_BYTE* NPC_F_PVM_DP_SZQH_PGT_Generate_C13_CFI_ENTER(NPC_BYTE* out, NPC_INT* outLen) {
  return Head(out, NPC_D_PVM_DP_SZQH_HEAD_SIZE, NPC_D_PVM_DP_SZQH_CMD_CFI_ENTER, 0, outLen);
}

NPC_BYTE* NPC_F_PVM_DP_SZQH_PGT_Generate_C13_CFI_EXIT(NPC_BYTE* out, NPC_INT* outLen) {
  return Head(out, NPC_D_PVM_DP_SZQH_HEAD_SIZE, NPC_D_PVM_DP_SZQH_CMD_CFI_EXIT, 0, outLen);
}

NPC_BYTE* NPC_F_PVM_DP_SZQH_PGT_Generate_C13_CFI_GETUserInfo(NPC_BYTE* out, NPC_INT* outLen) {
  return NPC_F_PVM_DP_SZQH_PGT_Generate_C13_CFI_RecAlarm(NPC_D_PVM_DP_SZQH_CFI_USER, out, outLen);
}

// The general read request for one configuration item; the user info request is this one with a
// fixed item.
NPC_BYTE* NPC_F_PVM_DP_SZQH_PGT_Generate_C13_CFI_RecAlarm(NPC_WORD item, NPC_BYTE* out, NPC_INT* outLen) {
  Head(out, kCfiGetSize, NPC_D_PVM_DP_SZQH_CMD_CFI_GET, 0, outLen);
  WrLe16(out + 24, item);
  return out;
}

// Channel 3 gives 8. The 32-bit value is widened with its sign, so channel 31 gives
// 0xFFFFFFFF80000000 and not just bit 31. The range test also keeps the shift within 32 bits.
uint64_t NPC_F_PVM_DP_SZQH_ChannelMask(NPC_INT channel) {
  if (channel < 0 || channel > 31) return 0;
  const int32_t m = int32_t(uint32_t(1) << channel);
  return uint64_t(int64_t(m));
}

// Scales to 1 to 8 first, then multiplies by 8 / 15 in whole numbers, so the result lies between 0
// and 4. Speed 15 gives 8 and then 64 / 15 = 4; speed 8 gives 4 and then 2; speed 1 is raised to 1
// and ends as 0.
NPC_DWORD NPC_F_PVM_DP_SZQH_PtzSpeed(NPC_DWORD speed) {
  int64_t s1 = int64_t(double(speed) / 15.0 * 8.0);
  if (s1 <= 0) s1 = 1;
  if (s1 > 8) s1 = 8;
  return NPC_DWORD(s1 * 8 / 15);
}

// ---- splitter ------------------------------------------------------------------

NPC_INT NPC_F_PVM_DP_SZQH_PPR_GetErrorNextFullPacket(NPC_BYTE* buffer, NPC_INT* length) {
  // Moves the next possible packet start to the front and returns 1. With 10 bytes or fewer it
  // changes nothing and returns 0.
  if (buffer == nullptr || length == nullptr || *length <= 10) return 0;
  const size_t held = size_t(*length);
  for (size_t p = 0; p + 10 < held; ++p) {
    const NPC_DWORD magic = RdLe32(buffer + p);
    // Four matching bytes can occur by chance in junk, so a packet magic counts just with a
    // plausible length behind it. The pretest magic is accepted on its own.
    const bool packet = magic == NPC_D_PVM_DP_SZQH_MAGIC && RdLe32(buffer + p + 4) < NPC_D_PVM_DP_SZQH_RESYNC_MAX_LEN;
    if (!packet && magic != NPC_D_PVM_DP_SZQH_PRETEST_MAGIC) continue;
    std::memmove(buffer, buffer + p, held - p);
    *length = NPC_INT(held - p);
    return 1;
  }
  // No candidate: only the last 10 bytes could still begin one.
  std::memmove(buffer, buffer + (held - 10), 10);
  *length = 10;
  return 0;
}

// Returns 1 with one packet copied out and removed from the history. A 0 can mean that more bytes
// are needed or that something failed, so callers repeat the call until it returns 0 and then wait
// for data.
NPC_INT NPC_F_PVM_DP_SZQH_PPR_ParserNextProPacket(NPC_BYTE* history, NPC_INT* historyLen, NPC_BYTE** packet,
                                                  NPC_INT* packetCap, NPC_INT* packetLen) {
  if (history == nullptr || historyLen == nullptr) {
    Fail("NPC_F_PVM_DP_SZQH_PPR_ParserNextProPacket fail. in_pHisProDataBuf = 0");
    return 0;
  }
  if (packet == nullptr || packetCap == nullptr || packetLen == nullptr || *historyLen < 0) return 0;
  for (;;) {
    const size_t held = size_t(*historyLen);
    if (held < 4) return 0;
    const NPC_DWORD magic = RdLe32(history);
    size_t total = 0;
    if (magic == NPC_D_PVM_DP_SZQH_PRETEST_MAGIC) {
      total = NPC_D_PVM_DP_SZQH_PRETEST_SIZE;
    } else if (magic == NPC_D_PVM_DP_SZQH_MAGIC) {
      if (held < 8) return 0;
      // The length field leaves out the magic and itself: 52 stands for a packet of 60 bytes.
      total = size_t(RdLe32(history + 4)) + 8;
      // Waiting for a packet of this size would block the stream, so the whole history is dropped.
      if (total >= NPC_D_PVM_DP_SZQH_MAX_PACKET) {
        Fail("NPC_F_PVM_DP_SZQH_PPR_ParserNextProPacket iPacketLen >= 1024*1024*2.");
        *historyLen = 0;
        return 0;
      }
    } else {
      // Junk at the front: look for the next head; with none, wait.
      if (!NPC_F_PVM_DP_SZQH_PPR_GetErrorNextFullPacket(history, historyLen)) return 0;
      // The front held neither magic, so the start just found lies further on and the history got
      // shorter; the loop therefore ends.
      continue;
    }
    if (held < total) return 0;
    // The copy comes before the removal, so if it fails the packet is still at the front of the
    // history for another call.
    if (!NPC_F_MEM_MG_SetDataToBuf(packet, packetCap, packetLen, history, NPC_INT(total))) {
      Fail("NPC_F_PVM_DP_SZQH_PPR_ParserNextProPacket NPC_F_MEM_MG_SetDataToBuf fail.");
      return 0;
    }
    std::memmove(history, history + total, held - total);
    *historyLen = NPC_INT(held - total);
    return 1;
  }
}

// The buffer goes back through free, so it must come from malloc or its relatives. Pointer and
// sizes are zeroed, which makes a second call harmless, and each argument may be null.
void NPC_F_PVM_DP_SZQH_PPR_ReleasePacketBuf(NPC_BYTE** packet, NPC_INT* packetCap, NPC_INT* packetLen) {
  if (packet != nullptr) {
    std::free(*packet);
    *packet = nullptr;
  }
  if (packetCap) *packetCap = 0;
  if (packetLen) *packetLen = 0;
}

// ---- media records ----------------------------------------------------------------

uint64_t NPC_F_PVM_DP_SZQH_SP_RecordTimeUs(const NPC_BYTE* record, size_t len) {
  // The time takes 8 bytes from offset 60, hence 68. A record that is too short gives 0, which
  // looks the same as a time of 0.
  if (record == nullptr || len < 68) return 0;
  return npc::RdLe64(record + 60);
}

// Takes one record off the front of the media buffer and returns 1 if it had a payload. A return
// of 0 has three cases: the record is incomplete and the buffer unchanged, a record without
// payload was removed and the buffer is shorter, or broken is set and the buffer was emptied.
NPC_INT NPC_F_PVM_DP_SZQH_SP_GetFrameData(_NPC_S_PVM_DP_SZQH_SP_AUDIO_STATE* camera, NPC_BYTE* media,
                                          NPC_INT* mediaLen, _NPC_S_MON_MEDIA_FRAME_HEAD* head,
                                          NPC_BYTE** payload, NPC_INT* payloadCap, NPC_INT* payloadLen,
                                          NPC_UINT* broken) {
  if (broken) *broken = 0;
  if (camera == nullptr || media == nullptr || mediaLen == nullptr || head == nullptr || payload == nullptr ||
      payloadCap == nullptr || payloadLen == nullptr || *mediaLen < 0)
    return 0;
  *payloadLen = 0;
  const size_t held = size_t(*mediaLen);
  // Used where the record borders can no longer be relied on; all held bytes go, not just the
  // current record.
  auto drop = [&](const char* text) {
    Fail(text);
    *mediaLen = 0;
    if (broken) *broken = 1;
    return 0;
  };
  if (held < 16) return 0;
  if (NPC_INT(RdLe32(media + 4)) != -1) return drop("NPC_F_PVM_DP_SZQH_SP_GetFrameData find full frame.");
  // The stored length leaves out the first 16 bytes. The lower bound makes sure the fixed head
  // fields lie inside the record.
  const size_t recLen = size_t(RdLe32(media + 12)) + 16;
  if (recLen < NPC_D_PVM_DP_SZQH_RECORD_HEAD || recLen > NPC_D_PVM_DP_SZQH_RECORD_HEAD + NPC_D_PVM_DP_SZQH_MAX_PAYLOAD)
    return drop("NPC_F_PVM_DP_SZQH_SP_GetFrameData 0xFC frame too len.");
  if (held < recLen) {
    // The payload length is already readable from 28 bytes on, so an impossible one is refused now
    // instead of after waiting for the rest.
    if (held >= 28 && RdLe32(media + 24) > NPC_D_PVM_DP_SZQH_MAX_PAYLOAD)
      return drop("NPC_F_PVM_DP_SZQH_SP_GetFrameData 0xFC frame too len.");
    return 0;
  }
  const NPC_DWORD frameType = RdLe32(media + 16);
  const NPC_DWORD kind = RdLe32(media + 20);
  const NPC_DWORD p = RdLe32(media + 24);
  // The payload has its own length, which must also fit inside the record; otherwise the copy
  // would run into the next one.
  if (p > NPC_D_PVM_DP_SZQH_MAX_PAYLOAD || NPC_D_PVM_DP_SZQH_RECORD_HEAD + size_t(p) > recLen)
    return drop("NPC_F_PVM_DP_SZQH_SP_GetFrameData payload outside its record.");
  const NPC_BYTE* data = media + NPC_D_PVM_DP_SZQH_RECORD_HEAD;
  size_t n = p;
  switch (kind) {
    case 1: {
      const NPC_DWORD codec = RdLe32(media + 52);
      // For other codec values the payload is still handed out, but head keeps what the caller put
      // there.
      if (codec == 2 || codec == 32 || codec == 64) {
        head->dwMediaType = NPC_D_MON_MEDIA_TYPE_VIDEO;
        head->dwVideoCodec = NPC_D_MON_VIDEO_CODEC_H264;
        head->dwWidth = RdLe32(media + 28);
        head->dwHeight = RdLe32(media + 32);
        head->dwVideoExtra = RdLe32(media + 48);
        head->dwFrameRate = media[45];
        // The record's time divided by a million and cut to whole units: 5500000 gives 5.
        head->dwPosition = NPC_DWORD(npc::RdLe64(media + 60) / 1000000);
        if (frameType == 1) {
          head->dwFrameType = NPC_D_MON_FRAME_TYPE_I;
        } else if (frameType == 0) {
          head->dwFrameType = NPC_D_MON_FRAME_TYPE_P;
        } else {
          return drop("NPC_F_PVM_DP_SZQH_SP_GetFrameData frame type error.");
        }
      }
      break;
    }
    case 2:
    case 7:
      // During talk, kind 2 leaves head unwritten; kind 7 fills it either way.
      if (kind == 2 && camera->bTalking) break;
      head->dwMediaType = NPC_D_MON_MEDIA_TYPE_AUDIO;
      head->dwVideoExtra = RdLe32(media + 48);
      // The format comes from an earlier record of kind 4 or 8, so records must be read in order
      // and with the same state object.
      head->dwAudioCodec = camera->dwAudioCodec;
      head->dwAudioParam1 = camera->dwBitsPerSample;
      head->dwAudioParam2 = camera->dwSampleRate;
      head->dwAudioParam3 = camera->dwChannels;
      // These four bytes are a prefix and not sound: a payload of 164 bytes gives 160, and one of
      // exactly 4 gives none.
      if (n >= 4 && data[0] == 0x00 && data[1] == 0x01 && data[2] == 0x52 && data[3] == 0x00) {
        data += 4;
        n -= 4;
      }
      break;
    case 3:
      n = 0;
      break;
    case 4:
    case 8:
      // A format record changes the state and yields no payload. An unlisted codec number keeps
      // the codec from before while the other three values are still replaced; a record that is
      // too short changes nothing.
      if (recLen >= NPC_D_PVM_DP_SZQH_RECORD_HEAD + 12) {
        switch (RdLe16(media + 76)) {
          case 0x11: camera->dwAudioCodec = NPC_D_MON_AUDIO_CODEC_IMA_ADPCM; break;
          case 7: camera->dwAudioCodec = NPC_D_MON_AUDIO_CODEC_G711U; break;
          case 6: camera->dwAudioCodec = NPC_D_MON_AUDIO_CODEC_G711A; break;
          default: break;
        }
        camera->dwChannels = RdLe16(media + 78);
        camera->dwSampleRate = RdLe32(media + 80);
        camera->dwBitsPerSample = RdLe32(media + 84);
      } else {
        Fail("NPC_F_PVM_DP_SZQH_SP_GetFrameData audio format record too short.");
      }
      n = 0;
      break;
    case 9:
      break;
    default:
      NPC_F_LOG_SR_ShowInfo("非媒体据");
      break;
  }
  if (n > 0) {
    if (!NPC_F_MEM_MG_SetDataToBuf(payload, payloadCap, payloadLen, data, NPC_INT(n))) {
      Fail("NPC_F_PVM_DP_SZQH_SP_GetFrameData NPC_F_MEM_MG_SetDataToBuf fail.");
      *payloadLen = 0;
      // Returns before the record is removed, so the next call meets the same record again.
      return 0;
    }
  } else {
    *payloadLen = 0;
  }
  // Removes the full record length and not just head and payload, so bytes after the payload go
  // too.
  std::memmove(media, media + recLen, held - recLen);
  *mediaLen = NPC_INT(held - recLen);
  return *payloadLen != 0 ? 1 : 0;
}

// ---- search answers ----------------------------------------------------------------

NPC_INT NPC_F_PVM_DP_SZQH_SearchEntryCount(const NPC_BYTE* packet, size_t len) {
  // The count is not read from the packet but follows from the body length: 16 bytes, then whole
  // entries from offset 40; a partial entry at the end is ignored. A body under 16 bytes means 0
  // entries, and -1 means that the lengths do not fit the packet.
  if (packet == nullptr || len < NPC_D_PVM_DP_SZQH_HEAD_SIZE) return -1;
  const size_t body = RdLe32(packet + 20);
  if (body > len - NPC_D_PVM_DP_SZQH_HEAD_SIZE) return -1;
  if (body < 16) return 0;
  const size_t count = (body - 16) / _NPC_S_PVM_DP_SZQH_REC_ENTRY::kSize;
  if (!Fits(40, count * _NPC_S_PVM_DP_SZQH_REC_ENTRY::kSize, len)) return -1;
  return NPC_INT(count);
}

// More entries than the caller has room for is a failure, not a shortened list. All tests come
// before the first write, so a false result leaves out and count untouched; out may be null when
// there are no entries.
bool NPC_F_PVM_DP_SZQH_ReadSearchEntries(const NPC_BYTE* packet, size_t len, size_t maxEntries,
                                         _NPC_S_PVM_DP_SZQH_REC_ENTRY* out, size_t* count) {
  const NPC_INT n = NPC_F_PVM_DP_SZQH_SearchEntryCount(packet, len);
  if (n < 0 || size_t(n) > maxEntries || count == nullptr || (n > 0 && out == nullptr)) return false;
  for (NPC_INT i = 0; i < n; ++i) {
    const NPC_BYTE* e = packet + 40 + size_t(i) * _NPC_S_PVM_DP_SZQH_REC_ENTRY::kSize;
    out[i].iRecType = NPC_INT(RdLe32(e + 8));
    out[i].dwChannel = RdLe32(e + 12);
    out[i].dwStart = RdLe32(e + 16);
    out[i].dwEnd = RdLe32(e + 20);
  }
  *count = size_t(n);
  return true;
}

// ---- configuration editors ----------------------------------------------------------

NPC_INT NPC_F_PVM_SZQH_Cfi_RecvAlarm(NPC_INT channel, NPC_BYTE* body, NPC_INT length) {
  // The item number is the two bytes at offset 12, so at least 14 bytes are needed.
  if (body == nullptr || length < 14 || channel < 0 || channel > 31) return 0;
  const size_t len = size_t(length);
  const size_t ch = size_t(channel);
  switch (RdLe16(body + 12)) {
    case NPC_D_PVM_DP_SZQH_CFI_SCHEDULE_1:
    case NPC_D_PVM_DP_SZQH_CFI_SCHEDULE_2: {
      static const NPC_BYTE kPattern[16] = {0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                            0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
      // Each channel has 1344 bytes, which is 84 copies of the 16-byte pattern. Channel 2 starts
      // at 20 + 2688 = 2708, so the body must have 4052 bytes.
      const size_t off = 20 + ch * 1344;
      if (!Fits(off, 1344, len)) return 0;
      for (size_t i = 0; i < 1344; i += 16) std::memcpy(body + off + i, kPattern, 16);
      return 1;
    }
    case NPC_D_PVM_DP_SZQH_CFI_SWITCH_1:
    case NPC_D_PVM_DP_SZQH_CFI_SWITCH_2:
    case NPC_D_PVM_DP_SZQH_CFI_SWITCH_3: {
      // One four-byte word per channel: channel 3 has its word at 32.
      const size_t off = 20 + 4 * ch;
      if (!Fits(off, 4, len)) return 0;
      WrLe32(body + off, 1);
      return 1;
    }
    case NPC_D_PVM_DP_SZQH_CFI_AREA: {
      // Channels lie 648 bytes apart but 640 are filled; the last 8 bytes of each block keep their
      // values. Channel 1 covers 676 to 1315.
      const size_t off = 28 + ch * 648;
      if (!Fits(off, 640, len)) return 0;
      std::memset(body + off, 0xFF, 640);
      return 1;
    }
    default:
      // An item with nothing to edit counts as success, and the body stays as it came.
      return 1;
  }
}

// Replaces the password in a configuration body. A refusal comes before the first write, so the
// body is then unchanged.
NPC_INT NPC_F_PVM_SZQH_Cfi_ChangePWD(NPC_BYTE* body, NPC_INT length, const NPC_CHAR* password) {
  constexpr size_t kField = NPC_D_PVM_DP_SZQH_CFI_PWD_END - NPC_D_PVM_DP_SZQH_CFI_PWD_OFFSET;
  if (body == nullptr || password == nullptr || length < NPC_INT(NPC_D_PVM_DP_SZQH_CFI_PWD_END)) return 0;
  const size_t n = strnlen(password, kField);
  // A password that fills the whole field is refused because no room would be left for the ending
  // zero.
  if (n >= kField) return 0;
  // The whole field is cleared first, so a shorter password leaves no end of the old one behind.
  std::memset(body + NPC_D_PVM_DP_SZQH_CFI_PWD_OFFSET, 0, kField);
  std::memcpy(body + NPC_D_PVM_DP_SZQH_CFI_PWD_OFFSET, password, n);
  return 1;
}
