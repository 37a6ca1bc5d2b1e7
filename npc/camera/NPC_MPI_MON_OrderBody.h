// Order bodies of the camera objects and the records their operations hand
// out.
//
// Every body that a camera writes for an order id, and every answer field
// it reads back, lives here: one builder per order (a complete body,
// little-endian, fixed texts cut to width - 1 and NUL-terminated, uncovered
// bytes zero) and one reader per answer that checks the answer's length
// before any field is read. The first body word is always the camera
// connection id that the transaction layer gave the camera.
//
// The records below are in-memory records that callers copy whole; the
// pointer-free ones keep the exact sizes and offsets the callers and the
// modules rely on (asserted below). Wire bytes are never produced by
// copying them: builders and readers go field by field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "npc/bus/NPC_MON_MediaFrameHead.h"
#include "npc/bus/NPC_PVM_Msg.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_SYS_FuncShare.h"
#include "npc/runtime/NPC_TypeDefs.h"

// ---- Records handed to callers -------------------------------------------

// One record file as record search returns it and file playback takes it
// back (172 bytes).
struct _NPC_S_MPI_MON_REC_FILE {
  NPC_CHAR sFileName[128];  // at most 127 characters, NUL-terminated
  NPC_DWORD dwFileSize;     // bytes
  NPC_DWORD dwFileType;
  _NPC_S_TD_DATE_TIME tStartTime;
  _NPC_S_TD_DATE_TIME tEndTime;
  NPC_DWORD dwRecLenSec;    // recording length in seconds
  NPC_WORD usFileParam1;
  NPC_WORD usFileParam2;    // the bridge reads it as its first parameter
  NPC_DWORD dwFileParam3;   // the bridge's second parameter
};
static_assert(sizeof(_NPC_S_MPI_MON_REC_FILE) == 172);
static_assert(offsetof(_NPC_S_MPI_MON_REC_FILE, dwFileSize) == 128);
static_assert(offsetof(_NPC_S_MPI_MON_REC_FILE, tStartTime) == 136);
static_assert(offsetof(_NPC_S_MPI_MON_REC_FILE, tEndTime) == 148);
static_assert(offsetof(_NPC_S_MPI_MON_REC_FILE, dwRecLenSec) == 160);
static_assert(offsetof(_NPC_S_MPI_MON_REC_FILE, usFileParam1) == 164);
static_assert(offsetof(_NPC_S_MPI_MON_REC_FILE, dwFileParam3) == 168);

// One entry of a file query answer, copied out whole (224 bytes).
struct _NPC_S_MON_FILE_HEAD_INFO {
  NPC_CHAR sFileName[128];
  NPC_DWORD dwChannel;
  NPC_DWORD dwStreamNo;
  NPC_DWORD dwFileKind;
  NPC_DWORD dwRecordKind;
  NPC_DWORD dwFileType;
  _NPC_S_TD_DATE_TIME tStartTime;
  _NPC_S_TD_DATE_TIME tEndTime;
  NPC_DWORD dwFileValues[4];  // recording length in seconds and size first
  NPC_DWORD dwVideoCodec;     // frame-head numbers 10..13
  NPC_DWORD dwVideoValue1;
  NPC_DWORD dwVideoValue2;
  NPC_WORD usVideoValue3;
  NPC_WORD usVideoValue4;
  NPC_DWORD dwAudioCodec;     // frame-head numbers 20..25
  NPC_DWORD dwAudioValues[3];
  NPC_DWORD dwClosingFlag;    // 1 or 2
};
static_assert(sizeof(_NPC_S_MON_FILE_HEAD_INFO) == 224);
static_assert(offsetof(_NPC_S_MON_FILE_HEAD_INFO, dwChannel) == 128);
static_assert(offsetof(_NPC_S_MON_FILE_HEAD_INFO, tStartTime) == 148);
static_assert(offsetof(_NPC_S_MON_FILE_HEAD_INFO, tEndTime) == 160);
static_assert(offsetof(_NPC_S_MON_FILE_HEAD_INFO, dwFileValues) == 172);
static_assert(offsetof(_NPC_S_MON_FILE_HEAD_INFO, dwVideoCodec) == 188);
static_assert(offsetof(_NPC_S_MON_FILE_HEAD_INFO, usVideoValue3) == 200);
static_assert(offsetof(_NPC_S_MON_FILE_HEAD_INFO, dwAudioCodec) == 204);
static_assert(offsetof(_NPC_S_MON_FILE_HEAD_INFO, dwClosingFlag) == 220);

// The range part of a file entry: entry bytes 136-171 (the modules fill
// 140-171 in a range query answer).
struct _NPC_S_MON_FILE_RANGE_INFO {
  NPC_DWORD dwFileKind;
  NPC_DWORD dwRecordKind;
  NPC_DWORD dwFileType;
  _NPC_S_TD_DATE_TIME tStartTime;
  _NPC_S_TD_DATE_TIME tEndTime;
};
static_assert(sizeof(_NPC_S_MON_FILE_RANGE_INFO) == 36);
inline constexpr size_t NPC_D_MON_FILE_RANGE_ENTRY_OFFSET = 136;

// Video quality levels a device offers.
struct _NPC_S_MPI_MON_VIDEO_CODEC_LEVEL {
  NPC_CHAR sName[16];
  NPC_DWORD dwValue;
  NPC_WORD usValues[4];
};
static_assert(sizeof(_NPC_S_MPI_MON_VIDEO_CODEC_LEVEL) == 28);
inline constexpr NPC_INT NPC_D_MPI_MON_VIDEO_LEVEL_MAX = 8;
struct _NPC_S_MPI_MON_VIDEO_CODEC_LEVEL_LIST {
  NPC_INT iNum;  // 0..8
  _NPC_S_MPI_MON_VIDEO_CODEC_LEVEL tLevels[NPC_D_MPI_MON_VIDEO_LEVEL_MAX];
};
static_assert(sizeof(_NPC_S_MPI_MON_VIDEO_CODEC_LEVEL_LIST) == 228);

// The head of one alarm as the callback and the alarm list carry it.
struct _NPC_S_MPI_MON_ALARM_HEAD {
  NPC_CHAR sDevId[32];  // the camera's own device identifier
  NPC_DWORD dwAlarmType;
  _NPC_S_TD_DATE_TIME tAlarmTime;
  NPC_DWORD dwAlarmParam;  // 0 from the stream-server camera
  NPC_DWORD dwReserved1;
  NPC_DWORD dwReserved2;
};
static_assert(sizeof(_NPC_S_MPI_MON_ALARM_HEAD) == 60);

// What GetAlarmInfo returns: the head and an owned copy of the text (its
// length counts the NUL). Release with the camera's ReleaseAlarmBuf.
struct _NPC_S_MPI_MON_ALARM_DATA {
  _NPC_S_MPI_MON_ALARM_HEAD tHead;
  NPC_CHAR* pAlarmText;
  NPC_INT iAlarmTextLen;
};

// What GetP2pPortData returns: an owned copy of one transparent-channel
// block. Release with the camera's ReleaseP2pPortBuf.
struct _NPC_S_MPI_MON_P2PPORT_DATA {
  NPC_BYTE* pData;
  NPC_INT iDataLen;
};

// ---- Sizes and limits ----------------------------------------------------

inline constexpr size_t NPC_D_MPI_MON_OB_CONNECT_LEN = 588;
inline constexpr size_t NPC_D_MPI_MON_OB_CONN_PARAM_LEN = 512;
inline constexpr size_t NPC_D_MPI_MON_OB_CLIENT_TEXT_LEN = 32;
inline constexpr size_t NPC_D_MPI_MON_OB_QUERY_RECFILE_LEN = 36;
inline constexpr size_t NPC_D_MPI_MON_OB_DEV_RECFILE_ENTRY_LEN = 172;
inline constexpr size_t NPC_D_MPI_MON_OB_QUERY_FILE_LEN = 68;
inline constexpr size_t NPC_D_MPI_MON_OB_FILE_ENTRY_LEN = 224;
inline constexpr NPC_INT NPC_D_MPI_MON_OB_MAX_TYPE_CODES = 16;
inline constexpr size_t NPC_D_MPI_MON_OB_FILE_NAME_LEN = 128;
inline constexpr size_t NPC_D_MPI_MON_OB_QUALITY_CAP_LEN = 232;
inline constexpr size_t NPC_D_MPI_MON_OB_USER_POP_LEN = 300;
inline constexpr size_t NPC_D_MPI_MON_OB_ADD_USER_LEN = 332;
inline constexpr NPC_INT NPC_D_MPI_MON_OB_MAX_CH_RIGHTS = 64;
inline constexpr size_t NPC_D_MPI_MON_OB_VER_INFO_LEN = 28;
inline constexpr size_t NPC_D_MPI_MON_OB_MEDIA_DATA_FIXED_LEN = 68;
inline constexpr size_t NPC_D_MPI_MON_OB_DOWNLOAD_START_LEN = 164;
inline constexpr size_t NPC_D_MPI_MON_OB_ALARM_RECORD_LEN = 96;
inline constexpr size_t NPC_D_MPI_MON_OB_ALARM_RECORD_TEXT_LEN = 64;

// ---- Date-time fields ----------------------------------------------------

// The 12-byte date-time on the wire: u16 year, u16 month, u8 day, hour,
// minute, second, u32 trailing field.
void NPC_F_MPI_MON_OB_WriteTime(npc::ByteWriter& w, const _NPC_S_TD_DATE_TIME& t);
_NPC_S_TD_DATE_TIME NPC_F_MPI_MON_OB_ReadTime(const NPC_BYTE* p);

// ---- Builders ------------------------------------------------------------
// Each returns the whole body. A null or negative-length data part counts
// as no data.

// 0x201: the connection text is cut to 511 characters, the two vendor
// client texts to 31.
NPC_PVM_BYTES NPC_F_MPI_MON_OB_Connect(NPC_DWORD camId, std::string_view connParam,
                                       std::string_view clientText1, std::string_view clientText2,
                                       NPC_DWORD clientFlag, NPC_DWORD realMediaTransMode);
// Orders whose body is the id alone (0x202, 0x211, 0x213, 0x224, 0x231,
// 0x240, 0x241, 0x297, 0x298).
NPC_PVM_BYTES NPC_F_MPI_MON_OB_IdOnly(NPC_DWORD camId);
// Orders of the id and one word (0x204, 0x215, 0x217 and 0x274 with 0;
// 0x218 level, 0x251 on, 0x261 download id).
NPC_PVM_BYTES NPC_F_MPI_MON_OB_IdWord(NPC_DWORD camId, NPC_DWORD word);
// Orders of the id and two words (0x225 code and value, 0x250 kind and
// on/off, 0x282 serial-port values, 0x296 ability kind and 0, 0x29B upgrade
// id and 0).
NPC_PVM_BYTES NPC_F_MPI_MON_OB_IdWord2(NPC_DWORD camId, NPC_DWORD a, NPC_DWORD b);
// 0x210: stream number and a zero word.
NPC_PVM_BYTES NPC_F_MPI_MON_OB_OpenRealplay(NPC_DWORD camId, NPC_DWORD streamNo);
// 0x212.
NPC_PVM_BYTES NPC_F_MPI_MON_OB_Ptz(NPC_DWORD camId, NPC_DWORD command, NPC_DWORD v1, NPC_DWORD v2,
                                   NPC_DWORD v3);
// 0x214: channel and stream as 16-bit values.
NPC_PVM_BYTES NPC_F_MPI_MON_OB_SwitchChannel(NPC_DWORD camId, NPC_WORD channel, NPC_WORD streamNo);
// 0x216: the id, the rest zero.
NPC_PVM_BYTES NPC_F_MPI_MON_OB_QualityCap(NPC_DWORD camId);
// 0x220.
NPC_PVM_BYTES NPC_F_MPI_MON_OB_QueryRecFile(NPC_DWORD camId, const _NPC_S_TD_DATE_TIME& start,
                                            const _NPC_S_TD_DATE_TIME& end, NPC_DWORD fileType);
// 0x221 and 0x303: at most 16 type codes are sent; the count sent is the
// number copied.
NPC_PVM_BYTES NPC_F_MPI_MON_OB_QueryFile(NPC_DWORD camId, NPC_DWORD channel, NPC_DWORD streamNo,
                                         NPC_DWORD fileKind, NPC_DWORD recordKind,
                                         const NPC_BYTE* typeCodes, NPC_INT typeCount,
                                         const _NPC_S_TD_DATE_TIME& start,
                                         const _NPC_S_TD_DATE_TIME& end);
// 0x223 (160 bytes) and 0x260 (164 bytes, a zero word more): the name cut
// to 127 characters; both times zero when the range flag is 0.
NPC_PVM_BYTES NPC_F_MPI_MON_OB_StartPlayRecFile(NPC_DWORD camId, std::string_view fileName,
                                                NPC_DWORD rangeFlag,
                                                const _NPC_S_TD_DATE_TIME* start,
                                                const _NPC_S_TD_DATE_TIME* end);
NPC_PVM_BYTES NPC_F_MPI_MON_OB_DownloadStart(NPC_DWORD camId, std::string_view fileName,
                                             NPC_DWORD rangeFlag, const _NPC_S_TD_DATE_TIME* start,
                                             const _NPC_S_TD_DATE_TIME* end);
// 0x226.
NPC_PVM_BYTES NPC_F_MPI_MON_OB_PlaybackByTimeSect(NPC_DWORD camId, const _NPC_S_TD_DATE_TIME& start,
                                                  const _NPC_S_TD_DATE_TIME& end);
// 0x230: codec, sample rate, bits per sample, 0, 1 channel.
NPC_PVM_BYTES NPC_F_MPI_MON_OB_StartTalk(NPC_DWORD camId, NPC_DWORD codec, NPC_DWORD sampleRate,
                                         NPC_DWORD bitsPerSample);
// 0x2A0 downward: one talk chunk behind an audio frame head.
NPC_PVM_BYTES NPC_F_MPI_MON_OB_TalkData(NPC_DWORD camId, NPC_DWORD timeStamp, NPC_DWORD codec,
                                        NPC_DWORD bitsPerSample, NPC_DWORD sampleRate,
                                        const NPC_BYTE* data, NPC_INT len);
// 0x2A3 downward: id, n, the n bytes.
NPC_PVM_BYTES NPC_F_MPI_MON_OB_P2pPortData(NPC_DWORD camId, const NPC_BYTE* data, NPC_INT len);
// 0x270 (second word 0), 0x271, 0x290 and 0x29D (second word n): id, a
// word, the second word, the data.
NPC_PVM_BYTES NPC_F_MPI_MON_OB_IdWordData(NPC_DWORD camId, NPC_DWORD word, bool lengthWord,
                                          const NPC_BYTE* data, NPC_INT len);
// 0x272: id, A, B, 0.
NPC_PVM_BYTES NPC_F_MPI_MON_OB_GetDefConfig(NPC_DWORD camId, NPC_DWORD a, NPC_DWORD b);
// 0x273: id, 0, the exported configuration.
NPC_PVM_BYTES NPC_F_MPI_MON_OB_ImportConfig(NPC_DWORD camId, const NPC_BYTE* data, NPC_INT len);
// 0x280: three 32-byte texts.
NPC_PVM_BYTES NPC_F_MPI_MON_OB_ModifyDevPwd(NPC_DWORD camId, std::string_view user,
                                            std::string_view oldPwd, std::string_view newPwd);
// 0x281: six serial-port values in argument order.
NPC_PVM_BYTES NPC_F_MPI_MON_OB_ComOpen(NPC_DWORD camId, const NPC_DWORD values[6]);
// 0x283: id, A, B, n, the data.
NPC_PVM_BYTES NPC_F_MPI_MON_OB_ComSendData(NPC_DWORD camId, NPC_DWORD a, NPC_DWORD b,
                                           const NPC_BYTE* data, NPC_INT len);
// 0x285: the count is the caller's (0..64; 0 when no list is given).
NPC_PVM_BYTES NPC_F_MPI_MON_OB_AddUser(NPC_DWORD camId, std::string_view user,
                                       std::string_view password, NPC_DWORD rights, NPC_INT count,
                                       const NPC_DWORD* list);
// 0x286.
NPC_PVM_BYTES NPC_F_MPI_MON_OB_DeleteUser(NPC_DWORD camId, std::string_view user);
// 0x287 (rights, count and list zero) and 0x288.
NPC_PVM_BYTES NPC_F_MPI_MON_OB_UserPop(NPC_DWORD camId, std::string_view user, NPC_DWORD rights,
                                       NPC_INT count, const NPC_DWORD* list);
// 0x299: id and zeros.
NPC_PVM_BYTES NPC_F_MPI_MON_OB_DevVerInfo(NPC_DWORD camId);
// 0x29A: id, u16, u16, u32, 0.
NPC_PVM_BYTES NPC_F_MPI_MON_OB_RequUpgrade(NPC_DWORD camId, NPC_WORD a, NPC_WORD b, NPC_DWORD c);

// ---- Answer readers ------------------------------------------------------
// False when the answer is too short for what it claims (the camera then
// fails with code 19).

// 0x220: count at +32, 172-byte device entries from +36, each mapped to
// the caller's record. A count of 0 is an empty page.
bool NPC_F_MPI_MON_OB_ReadRecFileAnswer(const NPC_BYTE* answer, NPC_INT len,
                                        std::vector<_NPC_S_MPI_MON_REC_FILE>* out);
// One device record-file entry as the caller's record.
_NPC_S_MPI_MON_REC_FILE NPC_F_MPI_MON_OB_RecFileFromEntry(const NPC_BYTE* entry);
// 0x221 and 0x303: count at +64, 224-byte entries from +68.
bool NPC_F_MPI_MON_OB_ReadFileAnswer(const NPC_BYTE* answer, NPC_INT len,
                                     std::vector<_NPC_S_MON_FILE_HEAD_INFO>* out);
_NPC_S_MON_FILE_HEAD_INFO NPC_F_MPI_MON_OB_FileInfoFromEntry(const NPC_BYTE* entry);
// The range record of a file entry.
_NPC_S_MON_FILE_RANGE_INFO NPC_F_MPI_MON_OB_FileRange(const _NPC_S_MON_FILE_HEAD_INFO& info);
// 0x216: exactly 232 bytes; the count clamped to 0..8.
bool NPC_F_MPI_MON_OB_ReadQualityCap(const NPC_BYTE* answer, NPC_INT len,
                                     _NPC_S_MPI_MON_VIDEO_CODEC_LEVEL_LIST* out);
// 0x287: exactly 300 bytes; the count clamped to 0..64 and that many
// rights copied into list (which holds 64).
bool NPC_F_MPI_MON_OB_ReadUserPop(const NPC_BYTE* answer, NPC_INT len, NPC_DWORD* rights,
                                  NPC_INT* count, NPC_DWORD* list);

// The 96-byte alarm event record that the transaction layer hands up.
struct _NPC_S_MPI_MON_OB_ALARM_EVENT {
  NPC_DWORD dwCameraConnId = 0;
  NPC_DWORD dwAlarmType = 0;
  _NPC_S_TD_DATE_TIME tAlarmTime{};
  NPC_DWORD dwAlarmParam = 0;
  std::string sAlarmText;  // at most 63 characters
  NPC_DWORD dwWord1 = 0;
  NPC_DWORD dwWord2 = 0;
};
bool NPC_F_MPI_MON_OB_ReadAlarmEvent(const NPC_BYTE* record, NPC_INT len,
                                     _NPC_S_MPI_MON_OB_ALARM_EVENT* out);
// The alarm head a camera makes of it: its own device identifier, type,
// time and parameter; the last two words 0.
_NPC_S_MPI_MON_ALARM_HEAD NPC_F_MPI_MON_OB_AlarmHead(std::string_view devId,
                                                    const _NPC_S_MPI_MON_OB_ALARM_EVENT& ev);
