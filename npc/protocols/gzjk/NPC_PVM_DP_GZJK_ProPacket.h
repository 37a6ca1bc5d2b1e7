// Wire format of Jiake devices (vendor 2160).
//
// A link begins with a fixed HTTP request text (short form, or the long
// form on a password-change link); after it every message both ways is a
// 36-byte head ("JK_O" for commands and replies, "JK_V" for media), an
// opcode and a body length, then exactly that many body bytes. All fields
// are little-endian.
//
// The builders make one whole request each; the parser cuts received bytes
// into packets and hands replies on with their bodies normalised to fixed
// sizes (missing bytes read as zero). Nothing here keeps state between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "npc/runtime/NPC_TypeDefs.h"

struct _NPC_S_TD_DATE_TIME;

namespace npc::gzjk {

using Bytes = std::vector<uint8_t>;

inline constexpr size_t kHeadSize = 36;
inline constexpr uint32_t kMagicOrder = 0x4F5F4B4A;  // "JK_O"
inline constexpr uint32_t kMagicMedia = 0x565F4B4A;  // "JK_V"
// A packet announcing this many bytes or more is never waited for.
inline constexpr size_t kMaxPacket = 0x200000;
// A packet start found behind garbage must announce less than this body.
inline constexpr size_t kMaxSearchBody = 0x100000;
// Garbage without any packet start is dropped once the buffer holds this much.
inline constexpr size_t kMaxGarbage = 0x200000;
// Text fields: 14 bytes for names and passwords, 32 for the Wi-Fi texts.
inline constexpr size_t kShortText = 14;
inline constexpr size_t kWifiText = 32;
// Talk: 1,024 samples per message.
inline constexpr size_t kTalkSamples = 1024;
inline constexpr size_t kTalkMsgSize = kHeadSize + kTalkSamples;

// Opcodes.
enum : uint32_t {
  kOpLoginReq = 0,
  kOpLoginResp = 1,
  kOpVerifyReq = 2,
  kOpVerifyResp = 3,
  kOpStartVideo = 4,
  kOpStartVideoResp = 5,
  kOpStopVideo = 6,
  kOpStartAudio = 8,
  kOpStartAudioResp = 9,
  kOpStopAudio = 10,
  kOpStartTalk = 11,
  kOpStartTalkResp = 12,
  kOpStopTalk = 13,
  kOpPtz = 14,
  kOpPtzC2 = 15,
  kOpGetVideoParam = 22,
  kOpGetVideoParamResp = 23,
  kOpSyncTime = 26,
  kOpModifyPwd = 27,
  kOpModifyPwdResp = 28,
  kOpGetWifiList = 33,
  kOpGetWifiListResp = 34,
  kOpSetWifi = 35,
  kOpSetWifiResp = 37,
  kOpQueryRecFile = 47,
  kOpQueryRecFileResp = 51,
  kOpKeepAlive = 255,
  // JK_V
  kOpMediaVideo = 1,
  kOpMediaAudio = 2,
  kOpMediaTalk = 3,
};

}  // namespace npc::gzjk

// The 36-byte head. Bytes 4-7 and 24-35 are zero on what this side sends
// and never read.
struct _NPC_S_GZJK_PROTOCOL_HEAD {
  NPC_DWORD dwMagic = npc::gzjk::kMagicOrder;  // +0
  NPC_DWORD dwOpcode = 0;                      // +8
  NPC_DWORD dwBodyLen = 0;                     // +12
  NPC_DWORD dwFrameLen = 0;                    // +16 video packets: the whole frame's length
  NPC_DWORD dwFrameType = 0;                   // +20 video packets: 1 I-frame, else P-frame

  static constexpr size_t kSize = 36;
  void Write(uint8_t* out) const;
  // False when fewer than 36 bytes are given.
  static bool Read(const uint8_t* in, size_t len, _NPC_S_GZJK_PROTOCOL_HEAD* out);
};
static_assert(_NPC_S_GZJK_PROTOCOL_HEAD::kSize == npc::gzjk::kHeadSize);

// ---- preambles ------------------------------------------------------------

// Settings of the long preamble: its Host value and its browser text.
struct NPC_S_PVM_DP_GZJK_PreambleSettings {
  std::string sHost = "192.168.1.100:8080";
  std::string sUserAgent =
      "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/30.0.1599.101 Safari/537.36";
};
NPC_S_PVM_DP_GZJK_PreambleSettings& NPC_F_PVM_DP_GZJK_PreambleSettings();
std::string NPC_F_PVM_DP_GZJK_ShortPreamble();
std::string NPC_F_PVM_DP_GZJK_LongPreamble();

// ---- builders: 1 with the message in *out, 0 when it cannot be made -------

using NPC_GZJK_BYTES = npc::gzjk::Bytes;
NPC_BOOL NPC_F_PVM_DP_GZJK_PGT_Generate_LOGIN_REQ(NPC_GZJK_BYTES* out);
NPC_BOOL NPC_F_PVM_DP_GZJK_PGT_Generate_KEEPALIVE_REQ(NPC_GZJK_BYTES* out);
NPC_BOOL NPC_F_PVM_DP_GZJK_PGT_Generate_STOP_VIDEO_REQ(NPC_GZJK_BYTES* out);
NPC_BOOL NPC_F_PVM_DP_GZJK_PGT_Generate_START_AUDIO_REQ(NPC_GZJK_BYTES* out);
NPC_BOOL NPC_F_PVM_DP_GZJK_PGT_Generate_STOP_AUDIO_REQ(NPC_GZJK_BYTES* out);
NPC_BOOL NPC_F_PVM_DP_GZJK_PGT_Generate_STOP_TALK(NPC_GZJK_BYTES* out);
NPC_BOOL NPC_F_PVM_DP_GZJK_PGT_Generate_GET_WIFIAP_LIST(NPC_GZJK_BYTES* out);
// Texts of 14 bytes or more (user name, passwords) are refused.
NPC_BOOL NPC_F_PVM_DP_GZJK_PGT_Generate_USER_VERIFY_REQ(const std::string& user, const std::string& pwd,
                                                        NPC_GZJK_BYTES* out);
NPC_BOOL NPC_F_PVM_DP_GZJK_PGT_Generate_MODIFY_DEV_PWD(const std::string& user, const std::string& oldPwd,
                                                       const std::string& newPwd, NPC_GZJK_BYTES* out);
// SSID and key of 32 bytes or more are refused.
NPC_BOOL NPC_F_PVM_DP_GZJK_PGT_Generate_SET_WIFI(const std::string& ssid, const std::string& key,
                                                 const std::string& mode, const std::string& auth,
                                                 NPC_GZJK_BYTES* out);
// The arguments are accepted and not sent.
NPC_BOOL NPC_F_PVM_DP_GZJK_PGT_Generate_START_VIDEO_REQ(NPC_BYTE channel, NPC_INT streamNo, NPC_GZJK_BYTES* out);
NPC_BOOL NPC_F_PVM_DP_GZJK_PGT_Generate_START_TALK(NPC_INT a, NPC_INT b, NPC_INT c, NPC_GZJK_BYTES* out);
// Only the movement code is sent.
NPC_BOOL NPC_F_PVM_DP_GZJK_PGT_Generate_PTZ_REQ(NPC_INT code, NPC_INT speed, NPC_GZJK_BYTES* out);
NPC_BOOL NPC_F_PVM_DP_GZJK_PGT_Generate_PTZ_C2_REQ(NPC_INT type, NPC_INT value, NPC_GZJK_BYTES* out);
NPC_BOOL NPC_F_PVM_DP_GZJK_PGT_Generate_GET_VIDEO_PARAM_REQ(NPC_INT type, NPC_GZJK_BYTES* out);
// Nothing of the times is sent.
NPC_BOOL NPC_F_PVM_DP_GZJK_PGT_Generate_QUERY_RECFILE(const _NPC_S_TD_DATE_TIME* start,
                                                      const _NPC_S_TD_DATE_TIME* end, NPC_INT type,
                                                      NPC_GZJK_BYTES* out);
// The local time of the library's wall clock; the second form takes the time.
NPC_BOOL NPC_F_PVM_DP_GZJK_PGT_Generate_GET_SYNCHRONOUS_TIME_REQ(NPC_GZJK_BYTES* out);
NPC_BOOL NPC_F_PVM_DP_GZJK_PGT_Generate_GET_SYNCHRONOUS_TIME_REQ(time_t when, NPC_GZJK_BYTES* out);
// bytes / 2 samples (at most 1,024) as A-law in the 1,024-byte body; the
// rest of the body stays 0.
NPC_BOOL NPC_F_PVM_DP_GZJK_PGT_Generate_SendTalkMediaDataToDev(const uint8_t* pcm, size_t bytes,
                                                               NPC_GZJK_BYTES* out);

// Code of the mode and authentication texts of SET_WIFI, and back.
NPC_BYTE NPC_F_PVM_DP_GZJK_WifiModeCode(const std::string& mode);
NPC_BYTE NPC_F_PVM_DP_GZJK_WifiAuthCode(const std::string& auth);
const char* NPC_F_PVM_DP_GZJK_WifiModeText(NPC_BYTE code);  // "" for codes above 2
const char* NPC_F_PVM_DP_GZJK_WifiAuthText(NPC_BYTE code);  // "" for codes above 10

// ---- parser ----------------------------------------------------------------

// Takes the next packet from the front of buf (the buffered bytes). 1: a
// packet was taken (out holds it normalised, or is empty for a packet that
// yields nothing) and the rest moved to the front; 0: no whole packet yet,
// or the buffer was dropped (a head announcing 2 MB or more, or 2 MB of
// bytes without any packet start).
NPC_BOOL NPC_F_PVM_DP_GZJK_PPR_ParserNextProPacket(NPC_GZJK_BYTES& buf, NPC_GZJK_BYTES& out);
// 1 when a packet start was found behind garbage and its packet is whole
// (the garbage is removed); else 0 and the buffer is unchanged.
NPC_BOOL NPC_F_PVM_DP_GZJK_PPR_GetErrorNextFullPacket(NPC_GZJK_BYTES& buf);
// One whole packet into its normalised form.
NPC_BOOL NPC_F_PVM_DP_GZJK_PPR_ParserSinglePacket(const uint8_t* packet, size_t len, NPC_GZJK_BYTES& out);
// out = head + bodySize bytes: the head, then min(bodySize, avail) bytes of
// body, zero-filled behind. Returns the body in out.
uint8_t* NPC_F_PVM_DP_GZJK_PPR_CreateProDataPacket(const uint8_t* head, const uint8_t* body, size_t avail,
                                                   size_t bodySize, NPC_GZJK_BYTES& out);
void NPC_F_PVM_DP_GZJK_PPR_ReleasePacketBuf(NPC_GZJK_BYTES& buf);

// The reply handlers: packet is a whole packet (head and body as received).
NPC_BOOL NPC_F_PVM_DP_GZJK_PROTOCOL_LOGIN_RESPONSE(const uint8_t* packet, size_t len, NPC_GZJK_BYTES& out);
NPC_BOOL NPC_F_PVM_DP_GZJK_PROTOCOL_VERIFY_RESPONSE(const uint8_t* packet, size_t len, NPC_GZJK_BYTES& out);
NPC_BOOL NPC_F_PVM_DP_GZJK_PROTOCOL_VIDEO_START_RESPONSE(const uint8_t* packet, size_t len, NPC_GZJK_BYTES& out);
NPC_BOOL NPC_F_PVM_DP_GZJK_PROTOCOL_AUDIO_START_RESPONSE(const uint8_t* packet, size_t len, NPC_GZJK_BYTES& out);
NPC_BOOL NPC_F_PVM_DP_GZJK_PROTOCOL_START_TALK_RESPONSE(const uint8_t* packet, size_t len, NPC_GZJK_BYTES& out);
NPC_BOOL NPC_F_PVM_DP_GZJK_PROTOCOL_GET_CAMERA_PARAM_RESPONSE(const uint8_t* packet, size_t len,
                                                              NPC_GZJK_BYTES& out);
NPC_BOOL NPC_F_PVM_DP_GZJK_PROTOCOL_MODIFY_DEV_PWD_RESPONSE(const uint8_t* packet, size_t len,
                                                            NPC_GZJK_BYTES& out);
NPC_BOOL NPC_F_PVM_DP_GZJK_PROTOCOL_GET_WIFIAP_LIST_RESPONSE(const uint8_t* packet, size_t len,
                                                             NPC_GZJK_BYTES& out);
NPC_BOOL NPC_F_PVM_DP_GZJK_PROTOCOL_SET_WIFI_RESPONSE(const uint8_t* packet, size_t len, NPC_GZJK_BYTES& out);
NPC_BOOL NPC_F_PVM_DP_GZJK_PROTOCOL_QUERY_RECFILE_RESPONSE(const uint8_t* packet, size_t len,
                                                           NPC_GZJK_BYTES& out);

// ---- G.711 A-law -----------------------------------------------------------

// Sample to A-law by the sample's magnitude (no bias on negative samples);
// A-law to sample as ITU-T G.711.
uint8_t encode(int16_t sample);
int16_t decode(uint8_t code);
// bytes / 2 samples to as many A-law bytes; returns bytes / 2.
NPC_INT G711_EnCode(uint8_t* out, const uint8_t* pcm, NPC_INT bytes);
// bytes A-law bytes to as many 16-bit samples (little-endian); returns bytes * 2.
NPC_INT G711_Decode(uint8_t* out, const uint8_t* alaw, NPC_INT bytes);
