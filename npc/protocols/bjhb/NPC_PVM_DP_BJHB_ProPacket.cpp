/*
 * Turns requests into byte packets and received bytes back into packets and frames. The request
 * builders go through one helper that zeroes the buffer and writes the command head, then add
 * their own fields at fixed offsets. On the receiving side a head is read first, checked for
 * lengths that cannot be right, and only then used to cut bytes off the front of the buffer; when
 * the front is no known magic, a search looks for the next packet. Frames are taken from a buffer
 * of media packets by the same head reader and check. The state kept between calls is the digest
 * value, which sits behind a mutex.
 */
#include "npc/protocols/bjhb/NPC_PVM_DP_BJHB_ProPacket.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_TOOLS_Md5.h"

using npc::RdLe16;
using npc::RdLe32;
using npc::WrLe16;
using npc::WrLe32;

namespace {

// A whole packet that confirms a resynchronisation candidate must be
// followed by the four bytes of the next magic; nothing is tried with
// fewer bytes than a head and that.
constexpr size_t kResyncMin = 19;

// Writes a zeroed packet of total bytes with the command head.
size_t Command(uint8_t* buf, size_t cap, size_t total, uint32_t session, uint16_t command) {
  // A return of 0 means nothing was written, so a builder with body fields must test it before it
  // writes past the head.
  if (buf == nullptr || cap < total) return 0;
  std::memset(buf, 0, total);
  _NPC_S_PVM_DP_BJHB_PRO_HEAD1 h;
  h.dwSessionId = session;
  h.usCommand = command;
  // The length field counts the bytes after the head: a login of 72 bytes carries 56. Totals must
  // be at least 16, or the subtraction would wrap.
  h.usBodyLen = uint16_t(total - NPC_D_PVM_DP_BJHB_HEAD_SIZE);
  h.Write(buf);
  return total;
}

// Keeps the low 8 bits and the caller's own counting, so channel 1 is sent as 1.
uint8_t ChannelByte(int channel) { return uint8_t(channel); }
// The stop and PTZ requests count channels from 0.
uint8_t ChannelByteLess1(int channel) { return uint8_t(channel - 1); }

void LogText(const char* text) { NPC_F_LOG_SR_WriteLog(text, 2); }

// Guards g_digest; the get and set functions below both take it, so no reader sees a half-copied
// value.
std::mutex g_digestMu;
NPC_T_PVM_DP_BJHB_DigestValue g_digest = NPC_F_PVM_DP_BJHB_DefaultDigestValue();

}  // namespace

void _NPC_S_PVM_DP_BJHB_PRO_HEAD1::Write(uint8_t* out) const {
  WrLe32(out, dwMagic);
  WrLe32(out + 4, dwSessionId);
  WrLe16(out + 8, usCommand);
  WrLe16(out + 10, usBodyLen);
  WrLe16(out + 12, usResult);
  WrLe16(out + 14, usErrorCode);
}

// Leaves out untouched on false. The body length is passed on as received and is not compared with
// len, so a caller must check that the body is held.
bool _NPC_S_PVM_DP_BJHB_PRO_HEAD1::Read(const uint8_t* p, size_t len, _NPC_S_PVM_DP_BJHB_PRO_HEAD1* out) {
  if (p == nullptr || len < kSize || RdLe32(p) != NPC_D_PVM_DP_BJHB_MAGIC_SDVR) return false;
  out->dwMagic = RdLe32(p);
  out->dwSessionId = RdLe32(p + 4);
  out->usCommand = RdLe16(p + 8);
  out->usBodyLen = RdLe16(p + 10);
  out->usResult = RdLe16(p + 12);
  out->usErrorCode = RdLe16(p + 14);
  return true;
}

// ---- builders -----------------------------------------------------------------

size_t NPC_F_PVM_DP_BJHB_PGT_Generate_GetMd5Code(uint8_t* buf, size_t cap) {
  return Command(buf, cap, NPC_D_PVM_DP_BJHB_HEAD_SIZE, 0, NPC_D_PVM_DP_BJHB_CMD_GET_MD5);
}

// Body layout: user name at 16 to 47, digest at 48 to 63, then the two lengths in use. A 40-byte
// name is cut to 32 and its length field says 32; a shorter one is padded with the zeros from
// Command.
size_t NPC_F_PVM_DP_BJHB_PGT_Generate_C1_LOGIN_REQ(uint8_t* buf, size_t cap, const std::string& user,
                                                   const uint8_t digest[16]) {
  const size_t n = Command(buf, cap, NPC_D_PVM_DP_BJHB_LOGIN_REQ_SIZE, 0, NPC_D_PVM_DP_BJHB_CMD_LOGIN);
  if (n == 0 || digest == nullptr) return 0;
  const size_t userLen = std::min<size_t>(user.size(), 32);
  std::memcpy(buf + 16, user.data(), userLen);
  std::memcpy(buf + 48, digest, 16);
  WrLe32(buf + 64, uint32_t(userLen));
  WrLe32(buf + 68, 16);
  return n;
}

size_t NPC_F_PVM_DP_BJHB_PGT_Generate_C1_KEEPALIVE_REQ(uint8_t* buf, size_t cap, uint32_t session) {
  return Command(buf, cap, NPC_D_PVM_DP_BJHB_HEAD_SIZE, session, NPC_D_PVM_DP_BJHB_CMD_KEEPALIVE);
}

size_t NPC_F_PVM_DP_BJHB_PGT_Generate_C1_KEEPALIVE_RSP(char* buf, size_t cap, int ret, const char* session) {
  if (buf == nullptr || cap == 0) return 0;
  const int n = std::snprintf(buf, cap, "{ \"Name\" : \"KeepAlive\", \"Ret\" : %d, \"SessionID\" : \"%s\" }", ret,
                              session != nullptr ? session : "");
  // snprintf returns the length the whole text needs, so a value of cap or more means it was cut
  // short. That counts as failure although buf then holds the truncated text. The length returned
  // leaves out the terminating zero.
  if (n < 0 || size_t(n) >= cap) return 0;
  return size_t(n);
}

size_t NPC_F_PVM_DP_BJHB_PGT_Generate_C14_MONITOR_REQ(uint8_t* buf, size_t cap, uint32_t session, int channel,
                                                      int stream) {
  const size_t n =
      Command(buf, cap, NPC_D_PVM_DP_BJHB_MONITOR_REQ_SIZE, session, NPC_D_PVM_DP_BJHB_CMD_MONITOR);
  if (n == 0) return 0;
  buf[16] = ChannelByte(channel);
  buf[17] = uint8_t(stream);
  return n;
}

size_t NPC_F_PVM_DP_BJHB_PGT_Generate_C14_GetStreamInfo_REQ(uint8_t* buf, size_t cap, uint32_t session,
                                                            int channel) {
  const size_t n =
      Command(buf, cap, NPC_D_PVM_DP_BJHB_STREAM_INFO_REQ_SIZE, session, NPC_D_PVM_DP_BJHB_CMD_STREAM_INFO);
  if (n == 0) return 0;
  buf[16] = ChannelByte(channel);
  return n;
}

size_t NPC_F_PVM_DP_BJHB_PGT_Generate_StopRealplay(uint8_t* buf, size_t cap, uint32_t session, int channel,
                                                   int stream) {
  const size_t n =
      Command(buf, cap, NPC_D_PVM_DP_BJHB_STOP_REQ_SIZE, session, NPC_D_PVM_DP_BJHB_CMD_STOP_REALPLAY);
  if (n == 0) return 0;
  buf[16] = ChannelByteLess1(channel);
  buf[17] = uint8_t(stream);
  return n;
}

size_t NPC_F_PVM_DP_BJHB_PGT_Generate_C13_PTZ_REQ(uint8_t* buf, size_t cap, uint32_t session, int channel,
                                                  uint32_t code) {
  const size_t n = Command(buf, cap, NPC_D_PVM_DP_BJHB_PTZ_REQ_SIZE, session, NPC_D_PVM_DP_BJHB_CMD_PTZ);
  if (n == 0) return 0;
  buf[16] = ChannelByteLess1(channel);
  // The code follows the channel byte directly and is therefore unaligned, which is why it goes
  // through WrLe32. Bytes 21 to 28 stay zero, and the word at 29 ends the 33-byte request.
  WrLe32(buf + 17, code);
  WrLe32(buf + 29, 200);
  return n;
}

size_t NPC_F_PVM_DP_BJHB_PGT_Generate_C13_SARTR_TALK(uint8_t* buf, size_t cap, uint32_t session) {
  return Command(buf, cap, NPC_D_PVM_DP_BJHB_HEAD_SIZE, session, NPC_D_PVM_DP_BJHB_CMD_START_TALK);
}

size_t NPC_F_PVM_DP_BJHB_PGT_Generate_GetKeyFrame(uint8_t* buf, size_t cap, uint32_t session) {
  return Command(buf, cap, NPC_D_PVM_DP_BJHB_HEAD_SIZE, session, NPC_D_PVM_DP_BJHB_CMD_KEY_FRAME);
}

size_t NPC_F_PVM_DP_BJHB_PGT_Generate_Logout(uint8_t* buf, size_t cap, uint32_t session) {
  return Command(buf, cap, NPC_D_PVM_DP_BJHB_HEAD_SIZE, session, NPC_D_PVM_DP_BJHB_CMD_LOGIN);
}

// Only the 24 head bytes are written, so the caller may place the data at +24 before or after this
// call. The word at +4 holds the head length in its low 9 bits and the data length above: 160
// bytes of data give 24 + 160 * 512 = 81944. Testing dataLen first also keeps the size sum from
// overflowing.
size_t NPC_F_PVM_DP_BJHB_PGT_Generate_Talk_SendMedia(uint8_t* buf, size_t cap, size_t dataLen) {
  // The data length has 19 bits in the head.
  if (buf == nullptr || dataLen >= (1u << 19) || cap < NPC_D_PVM_DP_BJHB_TALK_HEAD_SIZE + dataLen) return 0;
  std::memset(buf, 0, NPC_D_PVM_DP_BJHB_TALK_HEAD_SIZE);
  WrLe32(buf, NPC_D_PVM_DP_BJHB_MAGIC_FF62);
  WrLe32(buf + 4, uint32_t(NPC_D_PVM_DP_BJHB_TALK_HEAD_SIZE) | (uint32_t(dataLen) << 9));
  WrLe32(buf + 8, 0x40);
  return NPC_D_PVM_DP_BJHB_TALK_HEAD_SIZE + dataLen;
}

// ---- media heads ----------------------------------------------------------------

size_t NPC_S_PVM_DP_BJHB_MEDIA_HEAD::DataOffset() const {
  return dwMagic == NPC_D_PVM_DP_BJHB_MAGIC_FF62 && bVideo ? headLen + 4 : headLen;
}

size_t NPC_S_PVM_DP_BJHB_MEDIA_HEAD::DataLen() const {
  if (dwMagic == NPC_D_PVM_DP_BJHB_MAGIC_FF62 && bVideo) return payloadLen >= 4 ? payloadLen - 4 : 0;
  return payloadLen;
}

bool NPC_F_PVM_DP_BJHB_IsMediaMagic(uint32_t magic) {
  return magic == NPC_D_PVM_DP_BJHB_MAGIC_MSV2 || magic == NPC_D_PVM_DP_BJHB_MAGIC_HBMS ||
         magic == NPC_D_PVM_DP_BJHB_MAGIC_FF62;
}

// False can mean an unknown magic or too few bytes, so a caller that wants to wait for more must
// test the magic first. out is written only on success, and the lengths in it are unchecked until
// MediaHeadBroken has seen them.
bool NPC_F_PVM_DP_BJHB_ReadMediaHead(const uint8_t* p, size_t len, NPC_S_PVM_DP_BJHB_MEDIA_HEAD* out) {
  if (p == nullptr || len < 4) return false;
  const uint32_t magic = RdLe32(p);
  NPC_S_PVM_DP_BJHB_MEDIA_HEAD h;
  h.dwMagic = magic;
  if (magic == NPC_D_PVM_DP_BJHB_MAGIC_MSV2 || magic == NPC_D_PVM_DP_BJHB_MAGIC_HBMS) {
    if (len < 9) return false;
    const uint32_t w = RdLe32(p + 4);
    // One word holds the head length in bits 0 to 8, the payload length in bits 9 to 27 and the
    // video mark in bits 28 to 31. For example 0x3000C80C is video with a head of 12 and a length
    // of 100, which means 400 bytes for MSV2, where the unit is 4 bytes, and 100 for HBMS.
    h.headLen = w & 0x1FF;
    h.payloadLen = (w >> 9) & 0x7FFFF;
    if (magic == NPC_D_PVM_DP_BJHB_MAGIC_MSV2) h.payloadLen *= 4;
    h.bVideo = (w >> 28) == 3;
    h.dwTypeBits = (w >> 16) & 7;
    switch (p[8] & 3) {
      case 0: h.dwFrameType = NPC_D_MON_FRAME_TYPE_P; break;
      case 1: h.dwFrameType = NPC_D_MON_FRAME_TYPE_I; break;
      default: h.dwFrameType = 0; break;
    }
  } else if (magic == NPC_D_PVM_DP_BJHB_MAGIC_FF62) {
    if (len < 16) return false;
    const uint32_t w = RdLe32(p + 4);
    h.headLen = RdLe16(p + 4);
    // Here the payload length has its own word, of which the low 24 bits count; the word at +4
    // gives 16 bits to the head length and the next three to the frame type.
    h.payloadLen = RdLe32(p + 12) & 0xFFFFFF;
    h.dwTypeBits = (w >> 16) & 7;
    h.bVideo = h.dwTypeBits == 1 || h.dwTypeBits == 2;
    h.dwFrameType = h.dwTypeBits == 1 ? NPC_D_MON_FRAME_TYPE_I : h.dwTypeBits == 2 ? NPC_D_MON_FRAME_TYPE_P : 0;
  } else {
    return false;
  }
  *out = h;
  return true;
}

// Must pass before a length is used for cutting or waiting. The upper limit matters even for MSV2:
// its largest payload, 524287 * 4 = 2097148, exceeds 2 MB once the head is longer than 4 bytes.
bool NPC_F_PVM_DP_BJHB_MediaHeadBroken(const NPC_S_PVM_DP_BJHB_MEDIA_HEAD& h) {
  const size_t fields = h.dwMagic == NPC_D_PVM_DP_BJHB_MAGIC_FF62 ? 16 : 9;
  if (h.headLen == 0 && h.payloadLen == 0) return true;
  if (h.Total() < fields) return true;
  if (h.dwMagic == NPC_D_PVM_DP_BJHB_MAGIC_FF62 && h.bVideo && h.payloadLen < 4) return true;
  return h.Total() > NPC_D_PVM_DP_BJHB_MAX_BUFFER;
}

// ---- cutting packets --------------------------------------------------------------

size_t NPC_F_PVM_DP_BJHB_PPR_PacketLength(const uint8_t* p, size_t len) {
  if (p == nullptr || len < 4) return 0;
  const uint32_t magic = RdLe32(p);
  if (magic == NPC_D_PVM_DP_BJHB_MAGIC_SDVR) {
    if (len < NPC_D_PVM_DP_BJHB_HEAD_SIZE) return 0;
    // The MD5-code reply is 20 bytes, whatever its length field says.
    if (RdLe16(p + 8) == NPC_D_PVM_DP_BJHB_CMD_GET_MD5) return NPC_D_PVM_DP_BJHB_MD5_REPLY_SIZE;
    // At most 16 + 65535 = 65551 bytes, far below the buffer limit, so commands need no
    // over-length test.
    return NPC_D_PVM_DP_BJHB_HEAD_SIZE + RdLe16(p + 10);
  }
  NPC_S_PVM_DP_BJHB_MEDIA_HEAD h;
  if (!NPC_F_PVM_DP_BJHB_ReadMediaHead(p, len, &h)) return 0;
  return h.Total();
}

// Tries each position in turn. A candidate whose successor is not held yet ends the search with 0
// and leaves the buffer as it is, so the next call starts over with more data. A candidate with
// the wrong successor is passed over, since its magic may be chance bytes inside other data.
int NPC_F_PVM_DP_BJHB_PPR_GetErrorNextFullPacket(npc::dp::NPC_C_PVM_DP_RecvBuffer& recv) {
  const uint8_t* b = recv.Data();
  const size_t n = recv.Size();
  if (n < kResyncMin) return 0;
  // At least 19 bytes remain at every position tried, which covers each head field read below.
  for (size_t at = 0; at + kResyncMin <= n; ++at) {
    const uint8_t* p = b + at;
    const size_t left = n - at;
    const uint32_t magic = RdLe32(p);
    size_t total = 0;
    bool media = false;
    if (magic == NPC_D_PVM_DP_BJHB_MAGIC_SDVR) {
      // Command codes of 255 and above, the keep-alive included, are not accepted as a point to
      // resume from.
      if (RdLe16(p + 8) >= NPC_D_PVM_DP_BJHB_CMD_KEEPALIVE) continue;
      total = NPC_F_PVM_DP_BJHB_PPR_PacketLength(p, left);
    } else if (NPC_F_PVM_DP_BJHB_IsMediaMagic(magic)) {
      NPC_S_PVM_DP_BJHB_MEDIA_HEAD h;
      if (!NPC_F_PVM_DP_BJHB_ReadMediaHead(p, left, &h) || NPC_F_PVM_DP_BJHB_MediaHeadBroken(h) ||
          h.Total() > 1048575)
        continue;
      total = h.Total();
      media = true;
    } else {
      continue;
    }
    // The candidate is confirmed by the magic right after it.
    if (left < total + 4) return 0;
    const uint32_t next = RdLe32(p + total);
    // A media packet may be followed by any of the three media magics, a command only by another
    // command. A command directly before a media packet is thus not confirmed.
    if (media ? NPC_F_PVM_DP_BJHB_IsMediaMagic(next) : next == NPC_D_PVM_DP_BJHB_MAGIC_SDVR) {
      recv.Consume(at);
      return 1;
    }
  }
  return 0;
}

// Cuts one packet per call, so a caller repeats it while it returns PACKET. On WAIT the start of
// an incomplete packet stays in recv for the next call.
int NPC_F_PVM_DP_BJHB_PPR_ParserNextProPacket(npc::dp::NPC_C_PVM_DP_RecvBuffer& recv,
                                              std::vector<uint8_t>& packet) {
  if (recv.Size() < 4) return NPC_D_PVM_DP_BJHB_PPR_WAIT;
  const uint32_t magic = RdLe32(recv.Data());
  size_t total = 0;
  if (magic == NPC_D_PVM_DP_BJHB_MAGIC_SDVR) {
    total = NPC_F_PVM_DP_BJHB_PPR_PacketLength(recv.Data(), recv.Size());
    if (total == 0) return NPC_D_PVM_DP_BJHB_PPR_WAIT;  // head not held yet
  } else if (NPC_F_PVM_DP_BJHB_IsMediaMagic(magic)) {
    NPC_S_PVM_DP_BJHB_MEDIA_HEAD h;
    // The magic is already known to be a media one, so failure here can only mean that the head is
    // still incomplete.
    if (!NPC_F_PVM_DP_BJHB_ReadMediaHead(recv.Data(), recv.Size(), &h)) return NPC_D_PVM_DP_BJHB_PPR_WAIT;
    if (NPC_F_PVM_DP_BJHB_MediaHeadBroken(h)) {
      // A zero-length head would be taken for ever; an over-long one would
      // be waited for without end.
      char text[160];
      std::snprintf(text, sizeof(text),
                    "NPC_F_PVM_DP_BJHB_PPR_ParserNextProPacket bad media head: head %zu payload %zu; %zu bytes dropped.",
                    h.headLen, h.payloadLen, recv.Size());
      LogText(text);
      // With a broken length there is no telling where the next packet starts, so everything held
      // goes.
      recv.Clear();
      return NPC_D_PVM_DP_BJHB_PPR_ERROR;
    }
    total = h.Total();
  } else {
    // The search has left a whole, confirmed packet at the front, so the nested call cuts it at
    // once and does not recurse again.
    if (NPC_F_PVM_DP_BJHB_PPR_GetErrorNextFullPacket(recv) == 1)
      return NPC_F_PVM_DP_BJHB_PPR_ParserNextProPacket(recv, packet);
    // Garbage only: keep what could still start a packet, so the buffer
    // cannot grow for ever.
    if (recv.Size() >= NPC_D_PVM_DP_BJHB_MAX_BUFFER) {
      LogText("NPC_F_PVM_DP_BJHB_PPR_ParserNextProPacket no packet in 2 MB; the bytes were dropped.");
      // The last 18 bytes are too few for the search to have tried them, so a packet may still
      // begin there.
      recv.KeepTail(kResyncMin - 1);
      return NPC_D_PVM_DP_BJHB_PPR_ERROR;
    }
    return NPC_D_PVM_DP_BJHB_PPR_WAIT;
  }
  if (recv.Size() < total) {
    if (total >= 1024 * 1024)
      LogText("NPC_F_PVM_DP_BJHB_PPR_ParserNextProPacket iPacketLen >= 1024*1024*2.");
    return NPC_D_PVM_DP_BJHB_PPR_WAIT;
  }
  packet.assign(recv.Data(), recv.Data() + total);
  recv.Consume(total);
  return NPC_D_PVM_DP_BJHB_PPR_PACKET;
}

// ---- frames ---------------------------------------------------------------------

int NPC_F_PVM_DP_BJHB_SP_GetFrameData(npc::dp::NPC_C_PVM_DP_RecvBuffer& media, _NPC_S_MON_MEDIA_FRAME_HEAD* head,
                                      std::vector<uint8_t>& payload, bool* waitIFrame) {
  if (media.Size() < 4) return 0;
  NPC_S_PVM_DP_BJHB_MEDIA_HEAD h;
  if (!NPC_F_PVM_DP_BJHB_IsMediaMagic(RdLe32(media.Data()))) {
    media.Clear();
    if (waitIFrame != nullptr) *waitIFrame = true;
    return 0;
  }
  if (!NPC_F_PVM_DP_BJHB_ReadMediaHead(media.Data(), media.Size(), &h)) return 0;
  if (NPC_F_PVM_DP_BJHB_MediaHeadBroken(h)) {
    LogText("NPC_F_PVM_DP_BJHB_SP_GetFrameData bad media head.");
    media.Clear();
    if (waitIFrame != nullptr) *waitIFrame = true;
    return 0;
  }
  // Works on a copy so that fields not set here keep the caller's values, and *head stays
  // unchanged whenever 0 is returned.
  _NPC_S_MON_MEDIA_FRAME_HEAD f = *head;
  if (h.bVideo) {
    f.dwMediaType = NPC_D_MON_MEDIA_TYPE_VIDEO;
    f.dwVideoCodec = NPC_D_MON_VIDEO_CODEC_H264;
  } else {
    // Only the 0xFF620068 form has a frame code there (the other forms keep
    // payload length bits in those places): audio must have code 0.
    if (h.dwMagic == NPC_D_PVM_DP_BJHB_MAGIC_FF62 && h.dwTypeBits != 0) {
      media.Clear();
      return 0;
    }
    f.dwMediaType = NPC_D_MON_MEDIA_TYPE_AUDIO;
    // The devices' own form puts the audio codec in word 2; consumers read
    // it from word 8, so both carry it.
    f.dwVideoCodec = NPC_D_MON_AUDIO_CODEC_G711A;
    f.dwAudioCodec = NPC_D_MON_AUDIO_CODEC_G711A;
  }
  if (h.dwMagic == NPC_D_PVM_DP_BJHB_MAGIC_FF62 && h.dwTypeBits >= 3) {
    LogText("NPC_F_PVM_DP_BJHB_SP_GetFrameData frame type error.");
    media.Clear();
    return 0;
  }
  f.dwFrameType = h.dwFrameType;
  // An incomplete frame is left in place; the next call reads its head again.
  if (media.Size() < h.Total()) return 0;
  f.dwTimeStamp = 0;
  // Copies just the data part, while the Consume after it removes the whole packet, including the
  // head and the 4 bytes skipped in 0xFF620068 video.
  payload.assign(media.Data() + h.DataOffset(), media.Data() + h.DataOffset() + h.DataLen());
  media.Consume(h.Total());
  *head = f;
  return 1;
}

// ---- login digest ------------------------------------------------------------------

NPC_T_PVM_DP_BJHB_DigestValue NPC_F_PVM_DP_BJHB_DefaultDigestValue() {
  return {0x48, 0x42, 0x2d, 0x53, 0x44, 0x56, 0x52, 0x2d, 0x4c, 0x6f, 0x67, 0x69, 0x6e, 0x2d, 0x76, 0x31};
}

// Takes effect for digests computed afterwards; those already handed out do not change.
void NPC_F_PVM_DP_BJHB_SetDigestValue(const NPC_T_PVM_DP_BJHB_DigestValue& v) {
  std::lock_guard<std::mutex> lk(g_digestMu);
  g_digest = v;
}

NPC_T_PVM_DP_BJHB_DigestValue NPC_F_PVM_DP_BJHB_GetDigestValue() {
  std::lock_guard<std::mutex> lk(g_digestMu);
  return g_digest;
}

void HB_MD5_enc(uint8_t loginId, const std::string& password, uint8_t digest[16]) {
  // Takes its own copy under the lock, so a change made meanwhile cannot mix two values in one
  // digest, and the lock is not held during hashing.
  const NPC_T_PVM_DP_BJHB_DigestValue value = NPC_F_PVM_DP_BJHB_GetDigestValue();
  MD5_CTX ctx;
  MD5Init(&ctx);
  MD5Update(&ctx, &loginId, 1);
  // A password of 300 bytes adds its first 44 bytes, and one of exactly 256 adds none. The count
  // has to match on both ends for the digests to agree.
  MD5Update(&ctx, reinterpret_cast<const unsigned char*>(password.data()), unsigned(password.size() % 256));
  MD5Update(&ctx, value.data(), unsigned(value.size()));
  MD5Final(digest, &ctx);
}
