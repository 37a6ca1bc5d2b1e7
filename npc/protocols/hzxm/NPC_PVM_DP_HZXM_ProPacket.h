// XM wire format: the 20-byte packet head, the message ids, the request
// texts the module writes, the TCP framing with its resynchronisation and
// the parser that turns one framed packet into a parsed record.
//
// Every XM message is the head followed by a body: a JSON text (no NUL on
// the wire), media frames, or raw bytes. All integers are little-endian.
//
// A parsed record is a byte buffer: a copy of the 20-byte head whose body
// length is replaced by the size of the body record, then the body record
// (zero-filled before its fields are set; offsets below are from the first
// byte of the body record). A text[n] field holds the JSON string and its
// NUL; a string of n characters or more fails the parse. For the media ids
// the record is the whole packet, unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "npc/runtime/NPC_TypeDefs.h"

using NPC_PVM_HZXM_BYTES = std::vector<uint8_t>;

// ---- head ------------------------------------------------------------------

inline constexpr size_t NPC_D_PVM_DP_HZXM_HEAD_LEN = 20;
inline constexpr NPC_BYTE NPC_D_PVM_DP_HZXM_HEAD_FLAG = 0xFF;
// A head declaring this many bytes or more in all waits no longer.
inline constexpr uint64_t NPC_D_PVM_DP_HZXM_MAX_PACKET_LEN = 2u * 1024 * 1024;
// Receive buffers of a connection hold at most this much.
inline constexpr size_t NPC_D_PVM_DP_HZXM_MAX_RECV_BUF = 4u * 1024 * 1024;
// The resynchronisation scan takes a head only below these.
inline constexpr uint32_t NPC_D_PVM_DP_HZXM_RESYNC_MAX_BODY = 1024 * 1024;
inline constexpr uint16_t NPC_D_PVM_DP_HZXM_RESYNC_MAX_ID = 1999;
// The module's work buffer for request texts.
inline constexpr size_t NPC_D_PVM_DP_HZXM_WORK_BUF_LEN = 4096;

struct _NPC_S_PVM_DP_HZXM_PRO_HEAD {
  NPC_BYTE byHeadFlag = NPC_D_PVM_DP_HZXM_HEAD_FLAG;  // +0
  NPC_BYTE byVersion = 1;      // +1
  NPC_WORD usReserved = 0;     // +2
  NPC_DWORD dwSessionId = 0;   // +4
  NPC_DWORD dwSequence = 0;    // +8
  NPC_BYTE byTotalPacket = 0;  // +12
  NPC_BYTE byCurPacket = 0;    // +13: 1 ends a played or downloaded file
  NPC_WORD usMessageId = 0;    // +14
  NPC_DWORD dwBodyLen = 0;     // +16

  static constexpr size_t kSize = NPC_D_PVM_DP_HZXM_HEAD_LEN;
  void Write(uint8_t* out) const;
  // False when fewer than 20 bytes are given.
  static bool Read(const uint8_t* in, size_t len, _NPC_S_PVM_DP_HZXM_PRO_HEAD* out);
};
static_assert(_NPC_S_PVM_DP_HZXM_PRO_HEAD::kSize == 20, "XM head is 20 bytes");

// ---- message ids -----------------------------------------------------------

enum : NPC_WORD {
  NPC_D_PVM_DP_HZXM_C1_LOGIN_REQ = 1000,
  NPC_D_PVM_DP_HZXM_C1_LOGIN_RSP = 1001,
  NPC_D_PVM_DP_HZXM_C1_KEEPALIVE_REQ = 1006,
  NPC_D_PVM_DP_HZXM_C1_KEEPALIVE_RSP = 1007,
  NPC_D_PVM_DP_HZXM_C2_SYSINFO_REQ = 1020,
  NPC_D_PVM_DP_HZXM_C2_SYSINFO_RSP = 1021,
  NPC_D_PVM_DP_HZXM_C3_CONFIG_SET = 1040,
  NPC_D_PVM_DP_HZXM_C3_CONFIG_SET_RSP = 1041,
  NPC_D_PVM_DP_HZXM_C3_CONFIG_GET = 1042,
  NPC_D_PVM_DP_HZXM_C3_CONFIG_GET_RSP = 1043,
  NPC_D_PVM_DP_HZXM_C3_CONFIG_CHANNELTILE_SET = 1046,
  NPC_D_PVM_DP_HZXM_C3_CONFIG_CHANNELTILE_SET_RSP = 1047,
  NPC_D_PVM_DP_HZXM_C3_CONFIG_CHANNELTILE_GET = 1048,
  NPC_D_PVM_DP_HZXM_C3_CONFIG_CHANNELTILE_GET_RSP = 1049,
  NPC_D_PVM_DP_HZXM_C13_PTZ_REQ = 1400,
  NPC_D_PVM_DP_HZXM_C13_PTZ_RSP = 1401,
  NPC_D_PVM_DP_HZXM_C14_MONITOR_REQ = 1410,
  NPC_D_PVM_DP_HZXM_C14_MONITOR_RSP = 1411,
  NPC_D_PVM_DP_HZXM_C14_MONITOR_DATA = 1412,
  NPC_D_PVM_DP_HZXM_C14_MONITOR_CLAIM = 1413,
  NPC_D_PVM_DP_HZXM_C14_MONITOR_CLAIM_RSP = 1414,
  NPC_D_PVM_DP_HZXM_C15_PLAY_REQ = 1420,
  NPC_D_PVM_DP_HZXM_C15_PLAY_RSP = 1421,
  NPC_D_PVM_DP_HZXM_C15_PLAY_DATA = 1422,
  NPC_D_PVM_DP_HZXM_C15_PLAY_EOF = 1423,
  NPC_D_PVM_DP_HZXM_C15_PLAY_CLAIM = 1424,
  NPC_D_PVM_DP_HZXM_C15_PLAY_CLAIM_RSP = 1425,
  NPC_D_PVM_DP_HZXM_C15_DOWNLOAD_DATA = 1426,
  NPC_D_PVM_DP_HZXM_C16_TALK_REQ = 1430,
  NPC_D_PVM_DP_HZXM_C16_TALK_RSP = 1431,
  NPC_D_PVM_DP_HZXM_C16_TALK_CU_PU_DATA = 1432,
  NPC_D_PVM_DP_HZXM_C16_TALK_PU_CU_DATA = 1433,
  NPC_D_PVM_DP_HZXM_C16_TALK_CLAIM = 1434,
  NPC_D_PVM_DP_HZXM_C16_TALK_CLAIM_RSP = 1435,
  NPC_D_PVM_DP_HZXM_C17_FILESEARCH_REQ = 1440,
  NPC_D_PVM_DP_HZXM_C17_FILESEARCH_RSP = 1441,
  NPC_D_PVM_DP_HZXM_C17_TIMESECT_FILESEARCH_REQ = 1444,
  NPC_D_PVM_DP_HZXM_C17_TIMESECT_FILESEARCH_RSP = 1445,
  NPC_D_PVM_DP_HZXM_C18_SYSMANAGER_REQ = 1450,
  NPC_D_PVM_DP_HZXM_C18_SYSMANAGER_RSP = 1451,
  NPC_D_PVM_DP_HZXM_C18_TIMEQUERY_REQ = 1452,
  NPC_D_PVM_DP_HZXM_C18_TIMEQUERY_RSP = 1453,
  NPC_D_PVM_DP_HZXM_C19_DSIKMANAGER_REQ = 1460,
  NPC_D_PVM_DP_HZXM_C19_DSIKMANAGER_RSP = 1461,
  NPC_D_PVM_DP_HZXM_C20_MODIFYPASSWORD_REQ = 1488,
  NPC_D_PVM_DP_HZXM_C20_MODIFYPASSWORD_RSP = 1489,
  NPC_D_PVM_DP_HZXM_C21_GUARD_REQ = 1500,
  NPC_D_PVM_DP_HZXM_C21_GUARD_RSP = 1501,
  NPC_D_PVM_DP_HZXM_C21_UNGUARD_REQ = 1502,
  NPC_D_PVM_DP_HZXM_C21_UNGUARD_RSP = 1503,
  NPC_D_PVM_DP_HZXM_C21_ALARM_REQ = 1504,
  NPC_D_PVM_DP_HZXM_C21_ALARM_RSP = 1505,
  NPC_D_PVM_DP_HZXM_LAN_SEARCH_REQ = 1530,
  NPC_D_PVM_DP_HZXM_LAN_SEARCH_RSP = 1531,
  NPC_D_PVM_DP_HZXM_LAN_SETADDR_REQ = 1532,
  NPC_D_PVM_DP_HZXM_LAN_SETADDR_RSP = 1533,
  NPC_D_PVM_DP_HZXM_C27_RS485_READ_REQ = 1574,
  NPC_D_PVM_DP_HZXM_C27_RS485_WRITE_REQ = 1576,
  NPC_D_PVM_DP_HZXM_C27_RS485_WRITE_RSP = 1577,
  NPC_D_PVM_DP_HZXM_C27_TRANSPARENT_COMM_REQ = 1578,
  NPC_D_PVM_DP_HZXM_C27_TRANSPARENT_COMM_RSP = 1579,
};

// "Ret" of a successful answer.
inline constexpr NPC_INT NPC_D_PVM_DP_HZXM_RET_OK = 100;

// True for the ids whose body is media frames.
bool NPC_F_PVM_DP_HZXM_IsMediaMessage(NPC_WORD id);

// ---- parsed body records: offsets and sizes ---------------------------------

// 1001
inline constexpr size_t NPC_D_HZXM_REC_LOGIN_RET = 0;
inline constexpr size_t NPC_D_HZXM_REC_LOGIN_ALIVE = 4;
inline constexpr size_t NPC_D_HZXM_REC_LOGIN_CHNUM = 8;
inline constexpr size_t NPC_D_HZXM_REC_LOGIN_EXTRACH = 12;
inline constexpr size_t NPC_D_HZXM_REC_LOGIN_DEVTYPE = 16;  // text[12]
inline constexpr size_t NPC_D_HZXM_REC_LOGIN_SID = 28;      // text[32]
inline constexpr size_t NPC_D_HZXM_REC_LOGIN_SIZE = 60;
// 1006; 1007, 1401 and 1047 add "Ret" at 64
inline constexpr size_t NPC_D_HZXM_REC_NAMESID_NAME = 0;
inline constexpr size_t NPC_D_HZXM_REC_NAMESID_SID = 32;
inline constexpr size_t NPC_D_HZXM_REC_NAMESID_RET = 64;
// 1411, 1414, 1421, 1425, 1431, 1435, 1041
inline constexpr size_t NPC_D_HZXM_REC_SIDNAME_SID = 0;
inline constexpr size_t NPC_D_HZXM_REC_SIDNAME_NAME = 32;
inline constexpr size_t NPC_D_HZXM_REC_SIDNAME_RET = 64;
inline constexpr size_t NPC_D_HZXM_REC_SIDNAME_SIZE = 68;
// 1049
inline constexpr size_t NPC_D_HZXM_REC_TITLES_COUNT = 68;
inline constexpr size_t NPC_D_HZXM_REC_TITLES_LIST = 72;  // 64 x text[64]
inline constexpr size_t NPC_D_HZXM_MAX_TITLES = 64;
// 1441
inline constexpr size_t NPC_D_HZXM_REC_FILES_RET = 64;
inline constexpr size_t NPC_D_HZXM_REC_FILES_COUNT = 68;
inline constexpr size_t NPC_D_HZXM_REC_FILES_LIST = 72;
inline constexpr size_t NPC_D_HZXM_REC_FILE_SIZE = 180;  // DiskNo, SerialNo, name[128], begin[20], end[20], length
// 1451, 1461, 1489, 1501, 1503; 1453 adds the date and time (12 bytes) at 36
inline constexpr size_t NPC_D_HZXM_REC_SIDRET_RET = 32;
inline constexpr size_t NPC_D_HZXM_REC_TIME_VALUE = 36;
// 1504
inline constexpr size_t NPC_D_HZXM_REC_ALARM_CHANNEL = 32;
inline constexpr size_t NPC_D_HZXM_REC_ALARM_EVENT = 36;   // text[32]
inline constexpr size_t NPC_D_HZXM_REC_ALARM_START = 68;   // text[20]
inline constexpr size_t NPC_D_HZXM_REC_ALARM_STATUS = 88;  // text[20]
inline constexpr size_t NPC_D_HZXM_REC_ALARM_SIZE = 108;
// 1021 and 1043: SessionID, Ret at 32, item code at 36; the item records of
// the configuration side follow; the body length (i32) and a copy of the JSON
// text end the record.
inline constexpr size_t NPC_D_HZXM_REC_CFG_RET = 32;
inline constexpr size_t NPC_D_HZXM_REC_CFG_ITEM = 36;
inline constexpr size_t NPC_D_HZXM_REC_SYSINFO_FIXED = 12593;
inline constexpr size_t NPC_D_HZXM_REC_CONFIG_FIXED = 73009;

// ---- writing -----------------------------------------------------------------

// Head (session id given, version 1, all else 0) and the text without its NUL.
NPC_PVM_HZXM_BYTES NPC_F_PVM_DP_HZXM_PGT_CreateProDataPacket(NPC_WORD messageId, NPC_DWORD sessionId,
                                                           const char* jsonText);

// The text of a JSON string value: quotation marks and backslashes escaped
// with a backslash, control characters as \u00XX.
std::string NPC_F_PVM_DP_HZXM_PGT_EscapeJson(const char* text);

// The request texts. Each prints into buf (size bytes) and returns buf, or
// null when the text would not fit. Inserted strings are escaped.
const char* NPC_F_PVM_DP_HZXM_PGT_Generate_C1_LOGIN_REQ(char* buf, size_t size, const char* user,
                                                        const char* password);
const char* NPC_F_PVM_DP_HZXM_PGT_Generate_C1_KEEPALIVE_REQ(char* buf, size_t size, const char* sid);
const char* NPC_F_PVM_DP_HZXM_PGT_Generate_C1_KEEPALIVE_RSP(char* buf, size_t size, NPC_INT ret,
                                                            const char* sid);
// stream: 0 "Main", else "Extra1".
const char* NPC_F_PVM_DP_HZXM_PGT_Generate_C14_MONITOR_CLAIM(char* buf, size_t size, NPC_INT channel,
                                                             NPC_INT stream, const char* sid);
const char* NPC_F_PVM_DP_HZXM_PGT_Generate_C14_MONITOR_REQ(char* buf, size_t size, const char* action,
                                                           NPC_INT channel, NPC_INT stream,
                                                           const char* sid);
const char* NPC_F_PVM_DP_HZXM_PGT_Generate_C13_PTZ_REQ(char* buf, size_t size, const char* command,
                                                       NPC_INT channel, NPC_INT preset, NPC_INT step,
                                                       NPC_INT tour, const char* sid);
const char* NPC_F_PVM_DP_HZXM_PGT_Generate_C15_PLAY_CLAIM(char* buf, size_t size, const char* endTime,
                                                          const char* fileName, const char* playMode,
                                                          const char* startTime, const char* sid);
const char* NPC_F_PVM_DP_HZXM_PGT_Generate_C15_PLAY_REQ(char* buf, size_t size, const char* action,
                                                        const char* endTime, const char* fileName,
                                                        const char* playMode, const char* startTime,
                                                        const char* sid);
const char* NPC_F_PVM_DP_HZXM_PGT_Generate_C16_TALK_CLAIM(char* buf, size_t size, const char* sid);
const char* NPC_F_PVM_DP_HZXM_PGT_Generate_C16_TALK_REQ(char* buf, size_t size, const char* action,
                                                        const char* sid);
const char* NPC_F_PVM_DP_HZXM_PGT_Generate_C17_FILESEARCH_REQ(char* buf, size_t size,
                                                              const char* beginTime, NPC_INT channel,
                                                              const char* endTime, const char* event,
                                                              const char* type, const char* sid);
// 1500 and 1502.
const char* NPC_F_PVM_DP_HZXM_PGT_Generate_C21_GUARD_REQ(char* buf, size_t size, const char* sid);
// 1020 and 1042.
const char* NPC_F_PVM_DP_HZXM_PGT_Generate_C3_CONFIG_GET(char* buf, size_t size, const char* name,
                                                         const char* sid);
const char* NPC_F_PVM_DP_HZXM_PGT_Generate_C18_SYSMANAGER_REQ(char* buf, size_t size,
                                                              const char* newTime, const char* sid);
const char* NPC_F_PVM_DP_HZXM_PGT_Generate_C18_TIMEQUERY_REQ(char* buf, size_t size, const char* sid);
const char* NPC_F_PVM_DP_HZXM_PGT_Generate_C3_CONFIG_CHANNELTILE_GET(char* buf, size_t size,
                                                                     const char* sid);
const char* NPC_F_PVM_DP_HZXM_PGT_Generate_C3_CONFIG_CHANNELTILE_SET(char* buf, size_t size,
                                                                     const std::vector<std::string>& titles,
                                                                     const char* sid);
const char* NPC_F_PVM_DP_HZXM_PGT_Generate_C19_DSIKMANAGER_REQ(char* buf, size_t size,
                                                               NPC_INT serialNo, const char* sid);
const char* NPC_F_PVM_DP_HZXM_PGT_Generate_C27_TRANSPARENT_COMM_REQ(char* buf, size_t size,
                                                                    const char* action,
                                                                    const char* commName,
                                                                    const char* sid);
// commName "RS485" or "RS232".
const char* NPC_F_PVM_DP_HZXM_PGT_Generate_C3_CONFIG_SET_Uart(char* buf, size_t size,
                                                              const char* commName, const char* sid,
                                                              NPC_INT baudRate, NPC_INT dataBits);

// ---- framing and parsing ---------------------------------------------------------

// The bytes received on one connection, taken from the front. Appending past
// NPC_D_PVM_DP_HZXM_MAX_RECV_BUF empties it first (logged).
//
// In step, the front is a packet start: the connection's first byte, or the
// byte behind a packet framed by its length. Out of step (after garbage, a
// head refused by its length, or bytes dropped at the cap) a 0xFF at the
// front is only a candidate, and is taken as a packet start once confirmed.
class NPC_C_PVM_DP_HZXM_RecvBuffer {
 public:
  size_t Held() const { return end_ - begin_; }
  const uint8_t* Data() const { return buf_.data() + begin_; }
  // False when the bytes were more than the cap on their own (dropped).
  bool Append(const uint8_t* data, size_t n);
  void Consume(size_t n);
  // Empty and in step: for a connection that starts afresh.
  void Clear() {
    begin_ = end_ = 0;
    inStep_ = true;
  }
  void Release() {
    std::vector<uint8_t>().swap(buf_);
    Clear();
  }
  bool InStep() const { return inStep_; }
  void SetInStep(bool inStep) { inStep_ = inStep; }

 private:
  std::vector<uint8_t> buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool inStep_ = true;
};

// Takes the next packet from the front of rx into record: 1 when one was
// parsed and removed; 0 when more bytes are needed. A framed packet that
// fails to parse is logged and dropped alone, and framing goes on with the
// bytes behind it; a head whose packet could never complete (2 MiB or more)
// loses its first byte, so the scan finds the next packet start.
NPC_BOOL NPC_F_PVM_DP_HZXM_PPR_ParserNextProPacket(NPC_C_PVM_DP_HZXM_RecvBuffer& rx,
                                                   NPC_PVM_HZXM_BYTES& record);
// When rx is in step and begins with a whole media packet (ids 1412, 1422,
// 1426, 1433): true with its id, its body and the packet length, left in
// place (the caller consumes it); what a parse would copy unchanged is not
// copied.
bool NPC_F_PVM_DP_HZXM_PPR_PeekMediaPacket(const NPC_C_PVM_DP_HZXM_RecvBuffer& rx, NPC_WORD* id,
                                           const uint8_t** body, size_t* bodyLen, size_t* packetLen);
// The same on n bytes at p (bytes not yet buffered).
bool NPC_F_PVM_DP_HZXM_PPR_PeekMediaPacket(const uint8_t* p, size_t n, NPC_WORD* id, const uint8_t** body,
                                           size_t* bodyLen, size_t* packetLen);
// One packet (head and whole body) into record; 1 or 0.
NPC_BOOL NPC_F_PVM_DP_HZXM_PPR_ParserSinglePacket(const uint8_t* packet, size_t len,
                                                  NPC_PVM_HZXM_BYTES& record);
// Drops the bytes in front of the first confirmed packet start (a candidate
// head whose packet is followed by another 0xFF); 1 when rx now begins with
// one (and is in step). Otherwise 0, and only the positions that can never
// begin a packet are dropped: a candidate still waiting for its confirming
// byte, and the last 22 bytes, stay, with rx out of step.
NPC_BOOL NPC_F_PVM_DP_HZXM_PPR_GetErrorNextFullPacket(NPC_C_PVM_DP_HZXM_RecvBuffer& rx);
void NPC_F_PVM_DP_HZXM_PPR_ReleasePacketBuf(NPC_PVM_HZXM_BYTES& record);

// "0x0A0200C0" -> "192.0.2.10" and back; out holds at least 16 bytes
// (11 for the XM form). 0 when the text is not of that form.
NPC_BOOL NPC_F_PVM_DP_HZXM_PPR_TransXmIpaddrStrToCommIpaddrStr(const char* xm, char* out);
NPC_BOOL NPC_F_PVM_DP_HZXM_PPR_TransCommIpaddrStrToXmIpaddrStr(const char* dotted, char* out);

// Record field readers (offsets within the body record, which begins at 20).
NPC_INT NPC_F_PVM_DP_HZXM_RecInt(const NPC_PVM_HZXM_BYTES& record, size_t off);
std::string NPC_F_PVM_DP_HZXM_RecText(const NPC_PVM_HZXM_BYTES& record, size_t off, size_t size);
