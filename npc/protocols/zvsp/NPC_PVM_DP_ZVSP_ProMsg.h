// ZVSP on the wire: the 20-byte message head, the message catalogue with
// the lengths the module sends and the least it accepts, the request
// builders, the receive framing and resynchronisation, and the maps from
// the device's codec codes into the media frame head.
//
// All fields are little-endian at fixed offsets from the first byte of the
// head; every request is zero-filled before its fields are written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "npc/bus/NPC_MON_MediaFrameHead.h"
#include "npc/runtime/NPC_TypeDefs.h"

inline constexpr NPC_DWORD NPC_D_PVM_DP_ZVSP_PACKET_FLAG = 0xFFFFEEEEu;
inline constexpr size_t NPC_D_PVM_DP_ZVSP_HEAD_LEN = 20;
// The longest message the framing accepts.
inline constexpr size_t NPC_D_PVM_DP_ZVSP_MAX_MSG_LEN = 0x200000;
// Media messages: head, 12-byte sub-header, payload.
inline constexpr size_t NPC_D_PVM_DP_ZVSP_MEDIA_PAYLOAD_OFFSET = 32;
// P0_HEARTBEAT: the head and 32 ASCII '0' characters.
inline constexpr size_t NPC_D_PVM_DP_ZVSP_HEARTBEAT_LEN = 52;
// IMA ADPCM blocks of the device: 256 bytes, 505 samples.
inline constexpr size_t NPC_D_PVM_DP_ZVSP_ADPCM_BLOCK_LEN = 256;
inline constexpr int NPC_D_PVM_DP_ZVSP_ADPCM_BLOCK_SAMPLES = 505;

enum : NPC_WORD {
  NPC_D_PVM_DP_ZVSP_P0_HEARTBEAT = 0x0001,
  NPC_D_PVM_DP_ZVSP_P1_VER_CONSULT_GET_TOKEN = 0x0101,
  NPC_D_PVM_DP_ZVSP_P1_LOGIN = 0x0102,
  NPC_D_PVM_DP_ZVSP_P1_LOGOUT = 0x0103,
  NPC_D_PVM_DP_ZVSP_P1_CLAIM_CHANNEL = 0x0104,
  NPC_D_PVM_DP_ZVSP_P2_REALPLAY_OPEN = 0x0201,
  NPC_D_PVM_DP_ZVSP_P2_REALPLAY_CLOSE = 0x0202,
  NPC_D_PVM_DP_ZVSP_P2_PTZ = 0x0203,
  NPC_D_PVM_DP_ZVSP_P2_FORCE_I_FRAME = 0x0204,
  NPC_D_PVM_DP_ZVSP_P2_EX_REALPLAY_OPEN = 0x0221,
  NPC_D_PVM_DP_ZVSP_P2_EX_REALPLAY_CLOSE = 0x0222,
  NPC_D_PVM_DP_ZVSP_P2_CTRL_STREAM = 0x0223,
  NPC_D_PVM_DP_ZVSP_P2_ONLY_I_FRAME = 0x0224,
  NPC_D_PVM_DP_ZVSP_P2_GET_VIDEO_QUALITY_CAP = 0x0225,
  NPC_D_PVM_DP_ZVSP_P2_GET_VIDEO_QUALITY_LEVEL = 0x0226,
  NPC_D_PVM_DP_ZVSP_P2_SET_VIDEO_QUALITY_LEVEL = 0x0227,
  NPC_D_PVM_DP_ZVSP_P3_QUERY_FILE = 0x0301,
  NPC_D_PVM_DP_ZVSP_P3_NSP_QUERY_FILE = 0x0302,
  NPC_D_PVM_DP_ZVSP_P3_NSP_QUERY_FILE_RANGE = 0x0303,
  NPC_D_PVM_DP_ZVSP_P3_DOWNLOAD_OPEN = 0x0311,
  NPC_D_PVM_DP_ZVSP_P3_DOWNLOAD_CLOSE = 0x0312,
  NPC_D_PVM_DP_ZVSP_P3_DOWNLOAD_GET = 0x0313,
  NPC_D_PVM_DP_ZVSP_P3_DOWNLOAD_SEEK = 0x0314,
  NPC_D_PVM_DP_ZVSP_P3_DOWNLOAD_QVIDEO = 0x0315,
  NPC_D_PVM_DP_ZVSP_P3_DOWNLOAD_ONLY_IFRAME = 0x0316,
  NPC_D_PVM_DP_ZVSP_P3_DOWNLOAD_RECOVER_ALLFRAME = 0x0317,
  NPC_D_PVM_DP_ZVSP_P3_DOWNLOAD_OPEN_BY_TIME = 0x0318,
  NPC_D_PVM_DP_ZVSP_P3_DOWNLOAD_SEEK_BY_TIME = 0x0319,
  NPC_D_PVM_DP_ZVSP_P4_TALK_START = 0x0401,
  NPC_D_PVM_DP_ZVSP_P4_TALK_STOP = 0x0402,
  NPC_D_PVM_DP_ZVSP_P5_GUARD = 0x0501,
  NPC_D_PVM_DP_ZVSP_P5_UNGUARD = 0x0502,
  NPC_D_PVM_DP_ZVSP_P5_UP_ALARM_INFO = 0x0503,
  NPC_D_PVM_DP_ZVSP_P5_SEND_ALARM_INFO = 0x0504,
  NPC_D_PVM_DP_ZVSP_P5_EX_SEND_ALARM_INFO = 0x0505,
  NPC_D_PVM_DP_ZVSP_P9_MODIFY_USER_PWD = 0x0901,
  NPC_D_PVM_DP_ZVSP_P9_GET_CONFIG = 0x0902,
  NPC_D_PVM_DP_ZVSP_P9_SET_CONFIG = 0x0903,
  NPC_D_PVM_DP_ZVSP_P9_GET_DEF_CONFIG = 0x0904,
  NPC_D_PVM_DP_ZVSP_P9_IEC_IMP_CONFIG = 0x0905,
  NPC_D_PVM_DP_ZVSP_P9_IEC_EXP_CONFIG = 0x0906,
  NPC_D_PVM_DP_ZVSP_P9_QUERY_NET_INFO = 0x0911,
  NPC_D_PVM_DP_ZVSP_P9_MODIFY_NET_ADDR = 0x0912,
  NPC_D_PVM_DP_ZVSP_P9_COM_OPEN = 0x0921,
  NPC_D_PVM_DP_ZVSP_P9_COM_CLOSE = 0x0922,
  NPC_D_PVM_DP_ZVSP_P9_COM_SEND_DATA = 0x0923,
  NPC_D_PVM_DP_ZVSP_P9_COM_SUBS_DATA = 0x0924,
  NPC_D_PVM_DP_ZVSP_P9_UNS_ADD_USER = 0x0931,
  NPC_D_PVM_DP_ZVSP_P9_UNS_DEL_USER = 0x0932,
  NPC_D_PVM_DP_ZVSP_P9_UNS_GET_USER_POP = 0x0933,
  NPC_D_PVM_DP_ZVSP_P9_UNS_SET_USER_POP = 0x0934,
  NPC_D_PVM_DP_ZVSP_PA_CUSTOM = 0x0A01,
  NPC_D_PVM_DP_ZVSP_PB_RMY_QUERY_ABILITY = 0x0B01,
  NPC_D_PVM_DP_ZVSP_PB_RMY_REBOOT = 0x0B02,
  NPC_D_PVM_DP_ZVSP_PB_RMY_STOP = 0x0B03,
  NPC_D_PVM_DP_ZVSP_PB_DUP_QUERY_DEV_VER_INFO = 0x0B21,
  NPC_D_PVM_DP_ZVSP_PB_DUP_REQU_UPGRADE = 0x0B22,
  NPC_D_PVM_DP_ZVSP_PB_DUP_QUERY_PROGRESS = 0x0B23,
  NPC_D_PVM_DP_ZVSP_PB_DUP_QUERY_TRANS_POS = 0x0B24,
  NPC_D_PVM_DP_ZVSP_PB_DUP_UPGRADE_DATA = 0x0B25,
  NPC_D_PVM_DP_ZVSP_PE_VIDEO_FRAME = 0x0E01,
  NPC_D_PVM_DP_ZVSP_PE_AUDIO_FRAME = 0x0E02,
};

// Head flags, bits 0-1.
inline constexpr NPC_BYTE NPC_D_PVM_DP_ZVSP_FLAG_REQUEST = 0;
inline constexpr NPC_BYTE NPC_D_PVM_DP_ZVSP_FLAG_ANSWER = 1;

struct _NPC_S_PVM_DP_ZVSP_MSG_HEAD {
  NPC_DWORD dwPacketFlag = NPC_D_PVM_DP_ZVSP_PACKET_FLAG;  // +0
  NPC_DWORD dwTotalLen = 0;   // +4: head and body
  NPC_WORD usMsgFuncId = 0;   // +8
  NPC_BYTE byFlags = 0;       // +10: bits 0-1 request 0 / answer 1
  NPC_BYTE byResult = 0;      // +11: the device's result in answers
  NPC_DWORD dwTransId = 0;    // +12
  NPC_DWORD dwReserved = 0;   // +16

  static constexpr size_t kSize = NPC_D_PVM_DP_ZVSP_HEAD_LEN;
  void Write(uint8_t* out) const;
  // False when fewer than 20 bytes are given.
  static bool Read(const uint8_t* msg, size_t len, _NPC_S_PVM_DP_ZVSP_MSG_HEAD* out);
};

// One row of the catalogue.
struct _NPC_S_PVM_DP_ZVSP_MSG_INFO {
  NPC_WORD usMsgFuncId;
  const char* pName;
  // Total length of the request the module writes; 0 when it never sends
  // it. With bVarBody it is the fixed part, the body of n bytes follows.
  NPC_DWORD dwSentLen;
  bool bVarBody;
  // The least total length of a message from the device that is read; an
  // answer shorter than this is dropped before any field is read.
  NPC_DWORD dwMinRecvLen;
  // List answers: the total length must be dwMinRecvLen + item x count.
  NPC_DWORD dwListItemLen;
  NPC_DWORD dwListCountOffset;
};

// The row of a message id, or null for an id the catalogue does not name.
const _NPC_S_PVM_DP_ZVSP_MSG_INFO* NPC_F_PVM_ZVSP_FindMsgInfo(NPC_WORD msgId);
// The whole catalogue (for tests and the fuzz target).
const _NPC_S_PVM_DP_ZVSP_MSG_INFO* NPC_F_PVM_ZVSP_MsgTable(size_t* count);

// True when a list answer's total length is exactly base + item x count,
// counted in 64 bits (a message with no list row is accepted).
bool NPC_F_PVM_ZVSP_CheckListLength(const _NPC_S_PVM_DP_ZVSP_MSG_INFO& info, const uint8_t* msg,
                                    size_t len);

// ---- Requests the module sends ---------------------------------------------

using NPC_PVM_ZVSP_BYTES = std::vector<uint8_t>;

// A zero-filled request of the catalogue length (plus extraLen for the rows
// with a variable body) with its head written; empty for an id the module
// never sends.
NPC_PVM_ZVSP_BYTES NPC_F_PVM_ZVSP_NewRequest(NPC_WORD msgId, NPC_DWORD transId, size_t extraLen = 0);

NPC_PVM_ZVSP_BYTES NPC_F_PVM_ZVSP_BuildHeartbeat();
NPC_PVM_ZVSP_BYTES NPC_F_PVM_ZVSP_BuildVerConsult(const NPC_WORD* versions, size_t count);
// digest: 32 hexadecimal characters.
NPC_PVM_ZVSP_BYTES NPC_F_PVM_ZVSP_BuildLogin(std::string_view user, std::string_view digest);
NPC_PVM_ZVSP_BYTES NPC_F_PVM_ZVSP_BuildRealplay(NPC_WORD msgId, NPC_DWORD loginHandle,
                                                NPC_WORD channel, NPC_WORD stream);
NPC_PVM_ZVSP_BYTES NPC_F_PVM_ZVSP_BuildExRealplayOpen(NPC_DWORD loginHandle, NPC_WORD channel,
                                                      NPC_WORD stream, NPC_DWORD logicConnId);
NPC_PVM_ZVSP_BYTES NPC_F_PVM_ZVSP_BuildPtz(NPC_DWORD transId, NPC_DWORD loginHandle,
                                           NPC_DWORD channel, NPC_DWORD command,
                                           NPC_DWORD param1, NPC_DWORD param2, NPC_DWORD param3);
NPC_PVM_ZVSP_BYTES NPC_F_PVM_ZVSP_BuildForceIFrame(NPC_DWORD loginHandle, NPC_DWORD channel,
                                                   NPC_WORD stream);
NPC_PVM_ZVSP_BYTES NPC_F_PVM_ZVSP_BuildCtrlStream(NPC_DWORD transId, NPC_DWORD loginHandle,
                                                  NPC_DWORD streamHandle, NPC_DWORD word1,
                                                  NPC_DWORD word2);
NPC_PVM_ZVSP_BYTES NPC_F_PVM_ZVSP_BuildOnlyIFrame(NPC_DWORD transId, NPC_DWORD loginHandle,
                                                  NPC_DWORD streamHandle, NPC_DWORD word);
// 0x0225, 0x0226 and 0x0227 (level written only for 0x0227).
NPC_PVM_ZVSP_BYTES NPC_F_PVM_ZVSP_BuildQuality(NPC_WORD msgId, NPC_DWORD transId,
                                               NPC_DWORD loginHandle, NPC_WORD channel,
                                               NPC_WORD stream, NPC_DWORD level = 0);

// ---- Record search and file transfer --------------------------------------

// Sizes of the device's file records and of the records the orders expect.
inline constexpr size_t NPC_D_PVM_DP_ZVSP_FILE_ITEM_LEN = 220;      // P3_QUERY_FILE, OPEN answers
inline constexpr size_t NPC_D_PVM_DP_ZVSP_NSP_FILE_ITEM_LEN = 192;  // P3_NSP_QUERY_FILE
inline constexpr size_t NPC_D_PVM_DP_ZVSP_RANGE_ITEM_LEN = 36;      // P3_NSP_QUERY_FILE_RANGE
inline constexpr size_t NPC_D_PVM_DP_ZVSP_TD_LEN = 12;
inline constexpr size_t NPC_D_PVM_DP_ZVSP_FILE_NAME_LEN = 128;
inline constexpr size_t NPC_D_PVM_DP_ZVSP_REC_FILE_LEN = 172;      // records of order 0x220
inline constexpr size_t NPC_D_PVM_DP_ZVSP_NSP_REC_FILE_LEN = 224;  // records of 0x221 and 0x303
// Data chunks of P3_DOWNLOAD_GET: the payload starts here.
inline constexpr size_t NPC_D_PVM_DP_ZVSP_CHUNK_PAYLOAD_OFFSET = 64;

// The selectors of P3_QUERY_FILE.
struct _NPC_S_PVM_DP_ZVSP_QUERY_SELECT {
  NPC_DWORD dwFileKind = 1;
  NPC_DWORD dwRecordKind = 0;
  NPC_DWORD dwFileType = 0;
};
// The file-type mask of order 0x220 to the selectors.
_NPC_S_PVM_DP_ZVSP_QUERY_SELECT NPC_F_PVM_ZVSP_MapRecFileMask(NPC_DWORD mask);

// TD fields are 12 bytes copied as they stand (start and end may be null:
// zero).
NPC_PVM_ZVSP_BYTES NPC_F_PVM_ZVSP_BuildQueryFile(NPC_DWORD transId, NPC_DWORD loginHandle,
                                                 NPC_DWORD channel,
                                                 const _NPC_S_PVM_DP_ZVSP_QUERY_SELECT& sel,
                                                 const uint8_t* start, const uint8_t* end);
// types: 16 bytes.
NPC_PVM_ZVSP_BYTES NPC_F_PVM_ZVSP_BuildNspQueryFile(NPC_DWORD transId, NPC_DWORD loginHandle,
                                                    NPC_DWORD channel, NPC_DWORD stream,
                                                    NPC_DWORD fileKind, NPC_DWORD recordKind,
                                                    const uint8_t* types, NPC_DWORD typeCount,
                                                    const uint8_t* start, const uint8_t* end);
NPC_PVM_ZVSP_BYTES NPC_F_PVM_ZVSP_BuildNspQueryFileRange(NPC_DWORD transId, NPC_DWORD loginHandle,
                                                         NPC_DWORD channel, NPC_DWORD stream,
                                                         NPC_DWORD recordKind, const uint8_t* types,
                                                         NPC_DWORD typeCount, const uint8_t* start,
                                                         const uint8_t* end);
NPC_PVM_ZVSP_BYTES NPC_F_PVM_ZVSP_BuildDownloadOpen(NPC_DWORD loginHandle, std::string_view name,
                                                    NPC_DWORD startOffset, NPC_DWORD offsetSec);
// One file type 0.
NPC_PVM_ZVSP_BYTES NPC_F_PVM_ZVSP_BuildDownloadOpenByTime(NPC_DWORD loginHandle, NPC_DWORD channel,
                                                          NPC_DWORD stream, const uint8_t* start,
                                                          const uint8_t* end);
// P3_DOWNLOAD_CLOSE, _GET (word: sequence number), _SEEK (offset),
// _ONLY_IFRAME (step) and _RECOVER_ALLFRAME: the login handle, the file
// handle and the word at 28 where the message has one.
NPC_PVM_ZVSP_BYTES NPC_F_PVM_ZVSP_BuildFileRequest(NPC_WORD msgId, NPC_DWORD loginHandle,
                                                   NPC_DWORD fileHandle, NPC_DWORD word = 0);
NPC_PVM_ZVSP_BYTES NPC_F_PVM_ZVSP_BuildDownloadSeekByTime(NPC_DWORD loginHandle,
                                                          NPC_DWORD fileHandle,
                                                          const uint8_t* target);

// Converts one device list item into the 224-byte record of orders 0x221
// and 0x303 (out: 224 bytes, zero-filled first). The file item needs the
// camera's channel.
void NPC_F_PVM_ZVSP_FileItemToNspRecord(const uint8_t* item, NPC_DWORD channel, uint8_t* out);
void NPC_F_PVM_ZVSP_NspItemToNspRecord(const uint8_t* item, uint8_t* out);
void NPC_F_PVM_ZVSP_RangeItemToNspRecord(const uint8_t* item, uint8_t* out);
// The 172-byte record of order 0x220 from a file item.
void NPC_F_PVM_ZVSP_FileItemToRecFile(const uint8_t* item, NPC_DWORD mask, uint8_t* out);
// Seconds from start to end of two TD fields (0 when the end is earlier).
NPC_DWORD NPC_F_PVM_ZVSP_TdSpanSec(const uint8_t* start, const uint8_t* end);
time_t NPC_F_PVM_ZVSP_TdToTimet(const uint8_t* td);
void NPC_F_PVM_ZVSP_TimetToTd(time_t t, uint8_t* td);

// The login digest: MD5 over token ":" password as 32 lower-case hex
// characters, where the password is first replaced by its 8-character hash
// when the client flag is 10 or the password mode is 1.
std::string NPC_F_PVM_ZVSP_MakeLoginDigest(std::string_view token, std::string_view password,
                                           NPC_BYTE pwMode, NPC_DWORD clientFlag);

// ---- Configuration blocks -----------------------------------------------------

// How a get or set configuration order of a type and a total length is sent.
enum NPC_E_PVM_ZVSP_CFG {
  NPC_D_PVM_ZVSP_CFG_PASS,      // the order's bytes from 36, unchanged
  NPC_D_PVM_ZVSP_CFG_BLOCK,     // a block of the type's size from the order's 36
  NPC_D_PVM_ZVSP_CFG_EMPTY,     // get without a block: a zeroed block of the type's size
  NPC_D_PVM_ZVSP_CFG_DEV_INFO,  // get of type 21: answered from the login answer
  NPC_D_PVM_ZVSP_CFG_BAD_LEN,   // a length the type does not accept (1001)
  NPC_D_PVM_ZVSP_CFG_UNKNOWN,   // a get of a type not in the table (2016)
};

// The order offset where a configuration block starts.
inline constexpr size_t NPC_D_PVM_DP_ZVSP_CFG_BODY_OFFSET = 36;

// The way an order is sent; *blockLen is the size of the block for BLOCK and
// EMPTY (the first u32 of such a block is a channel number).
NPC_E_PVM_ZVSP_CFG NPC_F_PVM_ZVSP_CheckCfgOrder(bool set, NPC_DWORD type, size_t orderLen,
                                                size_t* blockLen);

// ---- Receive framing ---------------------------------------------------------

// A connection's receive buffer: bytes are appended at the back and taken
// from the front; the memory is kept when it empties.
class NPC_C_PVM_ZVSP_RecvBuffer {
 public:
  size_t Held() const { return end_ - begin_; }  // iProRecvDataLen
  const uint8_t* Data() const { return buf_.data() + begin_; }
  void Append(const uint8_t* data, size_t n);
  void Consume(size_t n);
  void Clear() { begin_ = end_ = 0; }

 private:
  std::vector<uint8_t> buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

enum NPC_E_PVM_ZVSP_FRAME {
  NPC_D_PVM_ZVSP_FRAME_MESSAGE,   // a whole message stands at the front
  NPC_D_PVM_ZVSP_FRAME_NEED_MORE, // wait for more bytes
  NPC_D_PVM_ZVSP_FRAME_BAD_FLAG,  // no magic at the front
  NPC_D_PVM_ZVSP_FRAME_BAD_LEN,   // total length below 20 or above the limit
};

// Looks at the front of n bytes; *msgLen is the total length of the message
// once at least a head is there.
NPC_E_PVM_ZVSP_FRAME NPC_F_PVM_ZVSP_CheckFrame(const uint8_t* p, size_t n, NPC_DWORD* msgLen);

// The resynchronisation scan: looks for a position with the magic whose
// declared length L (20 to 0x200000) leads to another magic, with L + 20
// bytes buffered from it. True with *start at that position; false with
// *start the number of leading bytes that can never begin a packet (the
// scan waits there for more data).
bool NPC_F_PVM_ZVSP_FindMediaFrameHead(const uint8_t* p, size_t n, size_t* start);

// ---- Media -------------------------------------------------------------------

// Codec codes into frame head values.
NPC_DWORD NPC_F_PVM_ZVSP_MapVideoCodec(NPC_DWORD code);      // 2->11, 3->12, 4->13, else 10
NPC_DWORD NPC_F_PVM_ZVSP_MapFileAudioCodec(NPC_DWORD code);  // 1->20, 3->22, 4->23, 5->24, 6->25, else 21
NPC_DWORD NPC_F_PVM_ZVSP_MapFrameType(NPC_DWORD code);       // 1->1, 3->3, else 2

// Words 0-15 of the frame head of a PE_VIDEO_FRAME from its sub-header words
// A, B and the time stamp (word 15, the payload length, left 0).
_NPC_S_MON_MEDIA_FRAME_HEAD NPC_F_PVM_ZVSP_VideoFrameHead(NPC_DWORD wordA, NPC_DWORD wordB,
                                                          NPC_DWORD stamp);

// Device result byte to the library's result code, and its meaning.
NPC_INT NPC_F_PVM_ZVSP_TransProErrorCode(NPC_INT devResult, const char** text = nullptr);
