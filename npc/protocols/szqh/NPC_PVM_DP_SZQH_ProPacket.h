// Wire format of the Qihan devices (vendor 2170): the 24-byte packet head,
// the keep-alive, the device's 64-byte greeting block, every request the
// module sends, the answer codes, the packet splitter, the media frame
// extractor, the two configuration editors and the PTZ speed map.
//
// The codec keeps no state: the caller owns every buffer. Requests are
// built into the module's 4096-byte work buffer; every byte a request does
// not name is zero. All integers are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include "npc/bus/NPC_MON_MediaFrameHead.h"
#include "npc/runtime/NPC_TypeDefs.h"

// ---- sizes and magics -------------------------------------------------------
inline constexpr size_t NPC_D_PVM_DP_SZQH_HEAD_SIZE = 24;
inline constexpr size_t NPC_D_PVM_DP_SZQH_KEEPALIVE_SIZE = 8;
inline constexpr size_t NPC_D_PVM_DP_SZQH_PRETEST_SIZE = 64;
inline constexpr size_t NPC_D_PVM_DP_SZQH_WORK_BUF_SIZE = 4096;
inline constexpr NPC_DWORD NPC_D_PVM_DP_SZQH_MAGIC = 0x41414141;          // "AAAA"
inline constexpr NPC_DWORD NPC_D_PVM_DP_SZQH_PRETEST_MAGIC = 0x64616568;  // "head"
inline constexpr NPC_DWORD NPC_D_PVM_DP_SZQH_MARKER_ALL = 0xFFFFFFFF;
// A packet of this size or more (length word + 8) is never waited for.
inline constexpr size_t NPC_D_PVM_DP_SZQH_MAX_PACKET = 0x200000;
// Resynchronisation accepts a candidate head only below this length word.
inline constexpr NPC_DWORD NPC_D_PVM_DP_SZQH_RESYNC_MAX_LEN = 0x100000;
// Media records: the fixed record head and the payload limit.
inline constexpr size_t NPC_D_PVM_DP_SZQH_RECORD_HEAD = 76;
inline constexpr NPC_DWORD NPC_D_PVM_DP_SZQH_MAX_PAYLOAD = 0x1FFFFF;
// Reassembled PACK packets and search answers are capped here.
inline constexpr size_t NPC_D_PVM_DP_SZQH_MAX_ASSEMBLY = 0x200000;

// ---- request commands --------------------------------------------------------
inline constexpr NPC_DWORD NPC_D_PVM_DP_SZQH_CMD_LOGIN = 0x1101;
inline constexpr NPC_DWORD NPC_D_PVM_DP_SZQH_CMD_MONITOR = 0x1201;
inline constexpr NPC_DWORD NPC_D_PVM_DP_SZQH_CMD_STOP_MONITOR = 0x1203;
inline constexpr NPC_DWORD NPC_D_PVM_DP_SZQH_CMD_CFI_ENTER = 0x1401;
inline constexpr NPC_DWORD NPC_D_PVM_DP_SZQH_CMD_CFI_EXIT = 0x1402;
inline constexpr NPC_DWORD NPC_D_PVM_DP_SZQH_CMD_CFI_GET = 0x1403;
inline constexpr NPC_DWORD NPC_D_PVM_DP_SZQH_CMD_CFI_SET = 0x1404;
inline constexpr NPC_DWORD NPC_D_PVM_DP_SZQH_CMD_SEARCH = 0x1501;
inline constexpr NPC_DWORD NPC_D_PVM_DP_SZQH_CMD_PLAY = 0x1502;
inline constexpr NPC_DWORD NPC_D_PVM_DP_SZQH_CMD_STOP_PLAY = 0x1507;
inline constexpr NPC_DWORD NPC_D_PVM_DP_SZQH_CMD_PROFRAME = 0x150B;
inline constexpr NPC_DWORD NPC_D_PVM_DP_SZQH_CMD_PTZ = 0x1702;
inline constexpr NPC_DWORD NPC_D_PVM_DP_SZQH_CMD_TALK_BEGIN = 0x1B01;
inline constexpr NPC_DWORD NPC_D_PVM_DP_SZQH_CMD_TALK_MEDIA = 0x1B02;
inline constexpr NPC_DWORD NPC_D_PVM_DP_SZQH_CMD_TALK_STOP = 0x1B03;

// ---- answer codes ------------------------------------------------------------
inline constexpr NPC_DWORD NPC_D_PVM_DP_SZQH_RSP_LOGIN_OK = 0x10001;
inline constexpr NPC_DWORD NPC_D_PVM_DP_SZQH_RSP_LOGIN_FAIL = 0x10002;
inline constexpr NPC_DWORD NPC_D_PVM_DP_SZQH_RSP_CFI_ACK = 0x40001;
inline constexpr NPC_DWORD NPC_D_PVM_DP_SZQH_RSP_CFI_DATA = 0x40002;
inline constexpr NPC_DWORD NPC_D_PVM_DP_SZQH_RSP_CFI_FAIL = 0x40004;
inline constexpr NPC_DWORD NPC_D_PVM_DP_SZQH_RSP_SEARCH_OK = 0x50001;
inline constexpr NPC_DWORD NPC_D_PVM_DP_SZQH_RSP_SEARCH_FAIL = 0x50002;
inline constexpr NPC_DWORD NPC_D_PVM_DP_SZQH_RSP_PTZ_1 = 0x70008;
inline constexpr NPC_DWORD NPC_D_PVM_DP_SZQH_RSP_PTZ_2 = 0x70009;
inline constexpr NPC_DWORD NPC_D_PVM_DP_SZQH_ALARM_VIDEO_LOSS = 0x9000001;
inline constexpr NPC_DWORD NPC_D_PVM_DP_SZQH_ALARM_MOTION = 0x9000002;
inline constexpr NPC_DWORD NPC_D_PVM_DP_SZQH_ALARM_SENSOR = 0x9000003;
inline constexpr NPC_DWORD NPC_D_PVM_DP_SZQH_ALARM_IGNORED_1 = 0x9000004;
inline constexpr NPC_DWORD NPC_D_PVM_DP_SZQH_ALARM_IGNORED_2 = 0x9000008;
inline constexpr NPC_DWORD NPC_D_PVM_DP_SZQH_ALARM_SENSOR_2 = 0x90000F1;
inline constexpr NPC_DWORD NPC_D_PVM_DP_SZQH_RSP_MEDIA = 0xA000001;
inline constexpr NPC_DWORD NPC_D_PVM_DP_SZQH_RSP_TALK_OK = 0xB0001;
inline constexpr NPC_DWORD NPC_D_PVM_DP_SZQH_RSP_TALK_FAIL = 0xB0002;
inline constexpr NPC_DWORD NPC_D_PVM_DP_SZQH_RSP_PACK = 0x4B434150;  // "PACK"

// ---- configuration items -------------------------------------------------------
inline constexpr NPC_WORD NPC_D_PVM_DP_SZQH_CFI_USER = 0x116;
inline constexpr NPC_WORD NPC_D_PVM_DP_SZQH_CFI_SCHEDULE_1 = 0x504;
inline constexpr NPC_WORD NPC_D_PVM_DP_SZQH_CFI_SCHEDULE_2 = 0x506;
inline constexpr NPC_WORD NPC_D_PVM_DP_SZQH_CFI_SWITCH_1 = 0x801;
inline constexpr NPC_WORD NPC_D_PVM_DP_SZQH_CFI_SWITCH_2 = 0x802;
inline constexpr NPC_WORD NPC_D_PVM_DP_SZQH_CFI_SWITCH_3 = 0x901;
inline constexpr NPC_WORD NPC_D_PVM_DP_SZQH_CFI_AREA = 0x902;
// The user item's password field: body offsets 116 to 139.
inline constexpr size_t NPC_D_PVM_DP_SZQH_CFI_PWD_OFFSET = 116;
inline constexpr size_t NPC_D_PVM_DP_SZQH_CFI_PWD_END = 140;

// ---- records -------------------------------------------------------------------
// The 24-byte head in front of every packet but the greeting and keep-alive.
struct _NPC_S_PVM_DP_SZQH_PRO_HEAD {
  NPC_DWORD dwMagic = NPC_D_PVM_DP_SZQH_MAGIC;  // +0
  NPC_DWORD dwLength = 0;                       // +4: bytes after this word (body + 16)
  NPC_DWORD iCmdCode = 0;                       // +8
  NPC_DWORD dwMarker = 0;                       // +12
  NPC_DWORD dwTen = 10;                         // +16
  NPC_DWORD dwBodyLen = 0;                      // +20
  static constexpr size_t kSize = 24;
  void Write(uint8_t* out) const;
  // False when fewer than 24 bytes are given.
  static bool Read(const uint8_t* in, size_t len, _NPC_S_PVM_DP_SZQH_PRO_HEAD* out);
};
static_assert(_NPC_S_PVM_DP_SZQH_PRO_HEAD::kSize == NPC_D_PVM_DP_SZQH_HEAD_SIZE);

// The greeting block of the device (64 bytes).
struct _NPC_S_PVM_DP_SZQH_PretestToSend {
  NPC_DWORD dwMagic = 0;     // +0 "head"
  NPC_DWORD dwUnused = 0;    // +4
  NPC_INT iDevType = 0;      // +8
  NPC_DWORD dwCheck10 = 0;   // +12 must be 10
  NPC_DWORD dwCheck3 = 0;    // +16 must be 3
  static constexpr size_t kSize = 64;
  static bool Read(const uint8_t* in, size_t len, _NPC_S_PVM_DP_SZQH_PretestToSend* out);
  bool Valid() const { return dwMagic == NPC_D_PVM_DP_SZQH_PRETEST_MAGIC && dwCheck10 == 10 && dwCheck3 == 3; }
};
static_assert(_NPC_S_PVM_DP_SZQH_PretestToSend::kSize == NPC_D_PVM_DP_SZQH_PRETEST_SIZE);

// Types 104 to 113 and 300 log in with the long form and talk in ADPCM.
bool NPC_F_PVM_DP_SZQH_IsType300(NPC_INT devType);

// The audio words a camera keeps for the extractor: set by the audio-format
// records, written into every audio frame head.
struct _NPC_S_PVM_DP_SZQH_SP_AUDIO_STATE {
  NPC_DWORD dwAudioCodec = 0;
  NPC_DWORD dwBitsPerSample = 0;
  NPC_DWORD dwSampleRate = 0;
  NPC_DWORD dwChannels = 0;
  bool bTalking = false;  // kind-2 audio passes untouched while the talk is on
};

// One entry of a search answer (24 bytes from packet offset 40).
struct _NPC_S_PVM_DP_SZQH_REC_ENTRY {
  NPC_INT iRecType = 0;
  NPC_DWORD dwChannel = 0;
  NPC_DWORD dwStart = 0;
  NPC_DWORD dwEnd = 0;
  static constexpr size_t kSize = 24;
};

// ---- builders ------------------------------------------------------------------
// Each writes its request into out (which holds NPC_D_PVM_DP_SZQH_WORK_BUF_SIZE
// bytes), gives the total length in *outLen and returns out.
NPC_BYTE* NPC_F_PVM_DP_SZQH_PGT_Generate_C1_KEEPALIVE_REQ(NPC_BYTE* out, NPC_INT* outLen);
// User name and password: at most 31 bytes each are written.
NPC_BYTE* NPC_F_PVM_DP_SZQH_PGT_Generate_C1_LOGIN_REQ(const NPC_CHAR* user, const NPC_CHAR* pwd, NPC_BYTE* out,
                                                      NPC_INT* outLen);
NPC_BYTE* NPC_F_PVM_DP_SZQH_PGT_Generate_300_LOGIN_REQ(const NPC_CHAR* user, const NPC_CHAR* pwd, NPC_BYTE* out,
                                                       NPC_INT* outLen);
// Channel 0 to 254; stream 0 main, else sub.
NPC_BYTE* NPC_F_PVM_DP_SZQH_PGT_Generate_C14_MONITOR_REQ(NPC_INT channel, NPC_INT stream, NPC_BYTE* out,
                                                         NPC_INT* outLen);
// Channels 0 to 7 set their byte; others set none.
NPC_BYTE* NPC_F_PVM_DP_SZQH_PGT_Generate_C14_StopMONITOR_REQ(NPC_INT channel, NPC_INT stream, NPC_BYTE* out,
                                                             NPC_INT* outLen);
NPC_BYTE* NPC_F_PVM_DP_SZQH_PGT_Generate_C13_SEARCHREC_REQ(NPC_INT channel, NPC_DWORD start, NPC_DWORD end,
                                                           NPC_INT devRecType, NPC_BYTE* out, NPC_INT* outLen);
NPC_BYTE* NPC_F_PVM_DP_SZQH_PGT_Generate_C13_REC_PLAY(NPC_INT channel, NPC_DWORD start, NPC_DWORD end,
                                                      NPC_BYTE* out, NPC_INT* outLen);
NPC_BYTE* NPC_F_PVM_DP_SZQH_PGT_Generate_C13_REC_STOP_PLAY(NPC_BYTE* out, NPC_INT* outLen);
NPC_BYTE* NPC_F_PVM_DP_SZQH_PGT_Generate_C13_REC_PROFRAME(NPC_DWORD lastWord5, NPC_BYTE* out, NPC_INT* outLen);
NPC_BYTE* NPC_F_PVM_DP_SZQH_PGT_Generate_C13_PTZ_REQ(NPC_INT channel, NPC_DWORD speed, NPC_DWORD code,
                                                     NPC_BYTE* out, NPC_INT* outLen);
NPC_BYTE* NPC_F_PVM_DP_SZQH_PGT_Generate_C13_TALK_BEGIN(NPC_BYTE* out, NPC_INT* outLen);
NPC_BYTE* NPC_F_PVM_DP_SZQH_PGT_Generate_C13_TALK_STOP(NPC_BYTE* out, NPC_INT* outLen);
// n audio bytes behind an 84-byte front; n larger than the work buffer
// allows gives nullptr and length 0.
NPC_BYTE* NPC_F_PVM_DP_SZQH_PGT_Generate_C13_TALK_SEND_MEDIA(const NPC_BYTE* audio, NPC_INT n, NPC_BYTE* out,
                                                             NPC_INT* outLen);
NPC_BYTE* NPC_F_PVM_DP_SZQH_PGT_Generate_C13_TALK_SEND_MEDIA_DVR(const NPC_BYTE* audio, NPC_INT n, NPC_BYTE* out,
                                                                 NPC_INT* outLen);
NPC_BYTE* NPC_F_PVM_DP_SZQH_PGT_Generate_C13_CFI_ENTER(NPC_BYTE* out, NPC_INT* outLen);
NPC_BYTE* NPC_F_PVM_DP_SZQH_PGT_Generate_C13_CFI_EXIT(NPC_BYTE* out, NPC_INT* outLen);
NPC_BYTE* NPC_F_PVM_DP_SZQH_PGT_Generate_C13_CFI_GETUserInfo(NPC_BYTE* out, NPC_INT* outLen);
NPC_BYTE* NPC_F_PVM_DP_SZQH_PGT_Generate_C13_CFI_RecAlarm(NPC_WORD item, NPC_BYTE* out, NPC_INT* outLen);

// The channel mask of search and play requests: 1 << channel as a signed
// 32-bit value widened with its sign; 0 for channels outside 0 to 31.
uint64_t NPC_F_PVM_DP_SZQH_ChannelMask(NPC_INT channel);
// The request's speed field (0 to 4) for an order's speed value.
NPC_DWORD NPC_F_PVM_DP_SZQH_PtzSpeed(NPC_DWORD speed);

// ---- splitter ------------------------------------------------------------------
// Takes the next whole packet (a greeting block, a keep-alive or a headed
// packet) off the front of the history into the growable packet buffer and
// returns 1; 0 when no whole packet is held yet. Junk in front of a packet
// is dropped once a candidate head is found; a packet of 2 MB or more is
// never waited for (the history is emptied).
NPC_INT NPC_F_PVM_DP_SZQH_PPR_ParserNextProPacket(NPC_BYTE* history, NPC_INT* historyLen, NPC_BYTE** packet,
                                                  NPC_INT* packetCap, NPC_INT* packetLen);
// Resynchronisation: drops scanned junk up to the first candidate head
// (packet magic and a length word below 1 MB) and returns 1 when the
// candidate is at the front now; 0 when none was found (the bytes that
// could still begin a head are kept).
NPC_INT NPC_F_PVM_DP_SZQH_PPR_GetErrorNextFullPacket(NPC_BYTE* buffer, NPC_INT* length);
void NPC_F_PVM_DP_SZQH_PPR_ReleasePacketBuf(NPC_BYTE** packet, NPC_INT* packetCap, NPC_INT* packetLen);

// ---- media records ----------------------------------------------------------------
// Takes the next media record off the front of the media buffer: fills the
// head and the payload buffer and returns 1 when there is a payload, else 0.
// *broken is 1 when the buffer did not start with a valid record (it was
// emptied). A record not yet whole is left for the next call.
NPC_INT NPC_F_PVM_DP_SZQH_SP_GetFrameData(_NPC_S_PVM_DP_SZQH_SP_AUDIO_STATE* camera, NPC_BYTE* media,
                                          NPC_INT* mediaLen, _NPC_S_MON_MEDIA_FRAME_HEAD* head,
                                          NPC_BYTE** payload, NPC_INT* payloadCap, NPC_INT* payloadLen,
                                          NPC_UINT* broken);
// The time in microseconds of a record (+60), 0 when the record is short.
uint64_t NPC_F_PVM_DP_SZQH_SP_RecordTimeUs(const NPC_BYTE* record, size_t len);

// ---- search answers ----------------------------------------------------------------
// The entries of a 0x50001 packet; false when its body length does not fit
// the packet or the count passes the cap.
bool NPC_F_PVM_DP_SZQH_ReadSearchEntries(const NPC_BYTE* packet, size_t len, size_t maxEntries,
                                         _NPC_S_PVM_DP_SZQH_REC_ENTRY* out, size_t* count);
// The entry count a 0x50001 packet claims, or -1 when it does not fit.
NPC_INT NPC_F_PVM_DP_SZQH_SearchEntryCount(const NPC_BYTE* packet, size_t len);

// ---- configuration editors ----------------------------------------------------------
// Turns alarm reporting on for one channel in a configuration item body
// (the item id at body offset 12). 1 when the edit was made or the item
// needs none; 0 when the channel's part does not lie inside the body.
NPC_INT NPC_F_PVM_SZQH_Cfi_RecvAlarm(NPC_INT channel, NPC_BYTE* body, NPC_INT length);
// Writes the new password into a user item body (offsets 116 to 139,
// zero-padded). 0 when the body is shorter than 140 bytes or the password
// longer than 23 bytes.
NPC_INT NPC_F_PVM_SZQH_Cfi_ChangePWD(NPC_BYTE* body, NPC_INT length, const NPC_CHAR* password);
