// Wire format of Hanbang devices: the 16-byte "SDVR" command packets, the
// three forms of media packets ("MSV2", "HBMS" and 0xFF620068), cutting a
// receive buffer into packets with resynchronisation, taking frames out of
// media packets, and the login digest.
//
// Builders write into the caller's buffer and return the packet's length, 0
// when the buffer is too small. Everything is little-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "npc/bus/NPC_MON_MediaFrameHead.h"
#include "npc/protocols/kit/NPC_PVM_DP_Kit.h"
#include "npc/runtime/NPC_TypeDefs.h"

inline constexpr size_t NPC_D_PVM_DP_BJHB_HEAD_SIZE = 16;
inline constexpr uint32_t NPC_D_PVM_DP_BJHB_MAGIC_SDVR = 0x52564453;  // "SDVR"
inline constexpr uint32_t NPC_D_PVM_DP_BJHB_MAGIC_MSV2 = 0x3256534D;  // "MSV2"
inline constexpr uint32_t NPC_D_PVM_DP_BJHB_MAGIC_HBMS = 0x534D4248;  // "HBMS"
inline constexpr uint32_t NPC_D_PVM_DP_BJHB_MAGIC_FF62 = 0xFF620068;  // 68 00 62 FF

// Command codes.
inline constexpr uint16_t NPC_D_PVM_DP_BJHB_CMD_LOGIN = 0;  // also the logout
inline constexpr uint16_t NPC_D_PVM_DP_BJHB_CMD_MONITOR = 2;
inline constexpr uint16_t NPC_D_PVM_DP_BJHB_CMD_STOP_REALPLAY = 3;
inline constexpr uint16_t NPC_D_PVM_DP_BJHB_CMD_KEY_FRAME = 6;
inline constexpr uint16_t NPC_D_PVM_DP_BJHB_CMD_PTZ = 7;
inline constexpr uint16_t NPC_D_PVM_DP_BJHB_CMD_START_TALK = 27;
inline constexpr uint16_t NPC_D_PVM_DP_BJHB_CMD_STREAM_INFO = 44;
inline constexpr uint16_t NPC_D_PVM_DP_BJHB_CMD_GET_MD5 = 64;
inline constexpr uint16_t NPC_D_PVM_DP_BJHB_CMD_KEEPALIVE = 255;

// Sizes of the requests and of the replies read.
inline constexpr size_t NPC_D_PVM_DP_BJHB_LOGIN_REQ_SIZE = 72;
inline constexpr size_t NPC_D_PVM_DP_BJHB_MONITOR_REQ_SIZE = 37;
inline constexpr size_t NPC_D_PVM_DP_BJHB_STREAM_INFO_REQ_SIZE = 46;
inline constexpr size_t NPC_D_PVM_DP_BJHB_STOP_REQ_SIZE = 20;
inline constexpr size_t NPC_D_PVM_DP_BJHB_PTZ_REQ_SIZE = 33;
inline constexpr size_t NPC_D_PVM_DP_BJHB_MD5_REPLY_SIZE = 20;
inline constexpr size_t NPC_D_PVM_DP_BJHB_STREAM_INFO_REPLY_SIZE = 46;
inline constexpr size_t NPC_D_PVM_DP_BJHB_ALARM_BODY_SIZE = 528;
inline constexpr size_t NPC_D_PVM_DP_BJHB_TALK_HEAD_SIZE = 24;

// Receive and media buffers hold at most this much; a packet announced
// longer is a protocol error rather than something to wait for.
inline constexpr size_t NPC_D_PVM_DP_BJHB_MAX_BUFFER = 2 * 1024 * 1024;

// The command head (16 bytes).
struct _NPC_S_PVM_DP_BJHB_PRO_HEAD1 {
  uint32_t dwMagic = NPC_D_PVM_DP_BJHB_MAGIC_SDVR;
  uint32_t dwSessionId = 0;
  uint16_t usCommand = 0;
  uint16_t usBodyLen = 0;
  uint16_t usResult = 0;
  uint16_t usErrorCode = 0;

  static constexpr size_t kSize = 16;
  void Write(uint8_t* out) const;
  static bool Read(const uint8_t* p, size_t len, _NPC_S_PVM_DP_BJHB_PRO_HEAD1* out);
};

// ---- request builders ------------------------------------------------------

size_t NPC_F_PVM_DP_BJHB_PGT_Generate_GetMd5Code(uint8_t* buf, size_t cap);
// user: at most 32 bytes are sent (a full field is not terminated).
size_t NPC_F_PVM_DP_BJHB_PGT_Generate_C1_LOGIN_REQ(uint8_t* buf, size_t cap, const std::string& user,
                                                   const uint8_t digest[16]);
size_t NPC_F_PVM_DP_BJHB_PGT_Generate_C1_KEEPALIVE_REQ(uint8_t* buf, size_t cap, uint32_t session);
// The keep-alive answer in text form; nothing sends it.
size_t NPC_F_PVM_DP_BJHB_PGT_Generate_C1_KEEPALIVE_RSP(char* buf, size_t cap, int ret, const char* session);
size_t NPC_F_PVM_DP_BJHB_PGT_Generate_C14_MONITOR_REQ(uint8_t* buf, size_t cap, uint32_t session, int channel,
                                                      int stream);
size_t NPC_F_PVM_DP_BJHB_PGT_Generate_C14_GetStreamInfo_REQ(uint8_t* buf, size_t cap, uint32_t session,
                                                            int channel);
size_t NPC_F_PVM_DP_BJHB_PGT_Generate_StopRealplay(uint8_t* buf, size_t cap, uint32_t session, int channel,
                                                   int stream);
size_t NPC_F_PVM_DP_BJHB_PGT_Generate_C13_PTZ_REQ(uint8_t* buf, size_t cap, uint32_t session, int channel,
                                                  uint32_t code);
size_t NPC_F_PVM_DP_BJHB_PGT_Generate_C13_SARTR_TALK(uint8_t* buf, size_t cap, uint32_t session);
size_t NPC_F_PVM_DP_BJHB_PGT_Generate_GetKeyFrame(uint8_t* buf, size_t cap, uint32_t session);
size_t NPC_F_PVM_DP_BJHB_PGT_Generate_Logout(uint8_t* buf, size_t cap, uint32_t session);
// Sets the talk-media head for dataLen bytes of data that the caller puts
// at +24; returns dataLen + 24.
size_t NPC_F_PVM_DP_BJHB_PGT_Generate_Talk_SendMedia(uint8_t* buf, size_t cap, size_t dataLen);

// ---- media packets -----------------------------------------------------------

struct NPC_S_PVM_DP_BJHB_MEDIA_HEAD {
  uint32_t dwMagic = 0;
  size_t headLen = 0;     // H
  size_t payloadLen = 0;  // P
  bool bVideo = false;
  // NPC_D_MON_FRAME_TYPE_I / _P, or 0 when the head names none.
  uint32_t dwFrameType = 0;
  // The 0xFF620068 form's frame type code (bits 16-18 of +4); for the
  // other forms those bits of the word at +4.
  uint32_t dwTypeBits = 0;
  size_t Total() const { return headLen + payloadLen; }
  // Where the payload begins and how long it is (the 0xFF620068 video
  // payload starts 4 bytes later).
  size_t DataOffset() const;
  size_t DataLen() const;
};

bool NPC_F_PVM_DP_BJHB_IsMediaMagic(uint32_t magic);
// The media head at p. False when p does not start with a media magic or
// fewer bytes than the head's fields are held.
bool NPC_F_PVM_DP_BJHB_ReadMediaHead(const uint8_t* p, size_t len, NPC_S_PVM_DP_BJHB_MEDIA_HEAD* out);
// A media head that cannot be a packet: lengths of 0, a packet shorter than
// the head fields read from it, a 0xFF620068 video payload under 4 bytes,
// or a packet longer than the buffers hold.
bool NPC_F_PVM_DP_BJHB_MediaHeadBroken(const NPC_S_PVM_DP_BJHB_MEDIA_HEAD& h);

// ---- cutting packets -----------------------------------------------------

enum : int {
  NPC_D_PVM_DP_BJHB_PPR_WAIT = 0,    // no whole packet yet
  NPC_D_PVM_DP_BJHB_PPR_PACKET = 1,  // one packet cut into `packet`
  NPC_D_PVM_DP_BJHB_PPR_ERROR = -1,  // the held bytes were dropped (logged)
};

// The packet length of a recognised start of data; 0 when the start is
// not recognised or its head is not held yet.
size_t NPC_F_PVM_DP_BJHB_PPR_PacketLength(const uint8_t* p, size_t len);
// Drops the bytes before the next packet whose successor confirms it; 1 when
// one was found, 0 when more bytes are needed.
int NPC_F_PVM_DP_BJHB_PPR_GetErrorNextFullPacket(npc::dp::NPC_C_PVM_DP_RecvBuffer& recv);
// Cuts the next packet off the front of recv (see the results above).
int NPC_F_PVM_DP_BJHB_PPR_ParserNextProPacket(npc::dp::NPC_C_PVM_DP_RecvBuffer& recv,
                                              std::vector<uint8_t>& packet);

// ---- frames ----------------------------------------------------------------

// Takes one frame off the front of a media buffer: fills the head's media
// kind, codec, frame type and time words and the payload. 1 with a frame;
// 0 otherwise (the buffer may have been emptied; *waitIFrame is set when
// it did not begin with a media magic).
int NPC_F_PVM_DP_BJHB_SP_GetFrameData(npc::dp::NPC_C_PVM_DP_RecvBuffer& media, _NPC_S_MON_MEDIA_FRAME_HEAD* head,
                                      std::vector<uint8_t>& payload, bool* waitIFrame);

// ---- login digest -------------------------------------------------------------

// The fixed value mixed into the login digest: a deployment setting shared
// with the devices; the default is built in.
using NPC_T_PVM_DP_BJHB_DigestValue = std::array<uint8_t, 16>;
NPC_T_PVM_DP_BJHB_DigestValue NPC_F_PVM_DP_BJHB_DefaultDigestValue();
void NPC_F_PVM_DP_BJHB_SetDigestValue(const NPC_T_PVM_DP_BJHB_DigestValue& v);
NPC_T_PVM_DP_BJHB_DigestValue NPC_F_PVM_DP_BJHB_GetDigestValue();
// MD5 of the login id byte, the password's bytes (count mod 256) and the
// fixed value, in this order.
void HB_MD5_enc(uint8_t loginId, const std::string& password, uint8_t digest[16]);
