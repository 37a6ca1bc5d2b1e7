/*
 * Encodes and decodes the messages of a binary protocol whose numbers are little-endian and whose
 * messages open with a 20-byte head. One constant table of message ids drives the sizes: the
 * builders get a zeroed buffer with its head from NPC_F_PVM_ZVSP_NewRequest, then write their
 * fields at fixed offsets from 20 on. In the other direction, bytes gather in
 * NPC_C_PVM_ZVSP_RecvBuffer, NPC_F_PVM_ZVSP_CheckFrame tells whether a whole message is there, and
 * NPC_F_PVM_ZVSP_CheckListLength must accept a list reply before its items are converted. The
 * converters turn device items and codes into the records and values of the host program, trusting
 * the caller for buffer sizes.
 */
#include "npc/protocols/zvsp/NPC_PVM_DP_ZVSP_ProMsg.h"

#include <cstring>

#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_SYS_FuncShare.h"
#include "npc/runtime/NPC_TOOLS_Md5.h"

using npc::RdLe32;
using npc::WrLe16;
using npc::WrLe32;

// Needs 20 writable bytes at out. Fields go out one by one at fixed offsets, so neither struct
// padding nor the byte order of the host reaches the wire.
void _NPC_S_PVM_DP_ZVSP_MSG_HEAD::Write(uint8_t* out) const {
  WrLe32(out + 0, dwPacketFlag);
  WrLe32(out + 4, dwTotalLen);
  WrLe16(out + 8, usMsgFuncId);
  out[10] = byFlags;
  out[11] = byResult;
  WrLe32(out + 12, dwTransId);
  WrLe32(out + 16, dwReserved);
}

// Mirror of Write. On a null pointer or a short buffer it returns false and leaves *out untouched.
// It does not judge the packet flag or the total length; NPC_F_PVM_ZVSP_CheckFrame does that.
bool _NPC_S_PVM_DP_ZVSP_MSG_HEAD::Read(const uint8_t* msg, size_t len, _NPC_S_PVM_DP_ZVSP_MSG_HEAD* out) {
  if (msg == nullptr || len < kSize || out == nullptr) return false;
  out->dwPacketFlag = RdLe32(msg + 0);
  out->dwTotalLen = RdLe32(msg + 4);
  out->usMsgFuncId = npc::RdLe16(msg + 8);
  out->byFlags = msg[10];
  out->byResult = msg[11];
  out->dwTransId = RdLe32(msg + 12);
  out->dwReserved = RdLe32(msg + 16);
  return true;
}

namespace {

// id, name, sent length, variable body, least length read, list item, count offset.
constexpr _NPC_S_PVM_DP_ZVSP_MSG_INFO kTable[] = {
    {0x0001, "P0_HEARTBEAT", 52, false, 20, 0, 0},
    {0x0101, "P1_VER_CONSULT_GET_TOKEN", 112, false, 109, 0, 0},
    {0x0102, "P1_LOGIN", 548, false, 548, 0, 0},
    {0x0103, "P1_LOGOUT", 0, false, 20, 0, 0},
    {0x0104, "P1_CLAIM_CHANNEL", 0, false, 20, 0, 0},
    {0x0201, "P2_REALPLAY_OPEN", 28, false, 20, 0, 0},
    {0x0202, "P2_REALPLAY_CLOSE", 28, false, 20, 0, 0},
    {0x0203, "P2_PTZ", 44, false, 20, 0, 0},
    {0x0204, "P2_FORCE_I_FRAME", 32, false, 20, 0, 0},
    {0x0221, "P2_EX_REALPLAY_OPEN", 36, false, 36, 0, 0},
    {0x0222, "P2_EX_REALPLAY_CLOSE", 0, false, 20, 0, 0},
    {0x0223, "P2_CTRL_STREAM", 36, false, 20, 0, 0},
    {0x0224, "P2_ONLY_I_FRAME", 32, false, 20, 0, 0},
    {0x0225, "P2_GET_VIDEO_QUALITY_CAP", 256, false, 32, 0, 0},
    {0x0226, "P2_GET_VIDEO_QUALITY_LEVEL", 32, false, 32, 0, 0},
    {0x0227, "P2_SET_VIDEO_QUALITY_LEVEL", 32, false, 20, 0, 0},
    {0x0301, "P3_QUERY_FILE", 68, false, 68, 220, 64},
    {0x0302, "P3_NSP_QUERY_FILE", 88, false, 88, 192, 84},
    {0x0303, "P3_NSP_QUERY_FILE_RANGE", 84, false, 84, 36, 80},
    {0x0311, "P3_DOWNLOAD_OPEN", 384, false, 384, 0, 0},
    {0x0312, "P3_DOWNLOAD_CLOSE", 28, false, 20, 0, 0},
    {0x0313, "P3_DOWNLOAD_GET", 64, false, 64, 0, 0},
    {0x0314, "P3_DOWNLOAD_SEEK", 32, false, 20, 0, 0},
    {0x0315, "P3_DOWNLOAD_QVIDEO", 0, false, 20, 0, 0},
    {0x0316, "P3_DOWNLOAD_ONLY_IFRAME", 40, false, 40, 0, 0},
    {0x0317, "P3_DOWNLOAD_RECOVER_ALLFRAME", 28, false, 20, 0, 0},
    {0x0318, "P3_DOWNLOAD_OPEN_BY_TIME", 308, false, 308, 0, 0},
    {0x0319, "P3_DOWNLOAD_SEEK_BY_TIME", 40, false, 20, 0, 0},
    {0x0401, "P4_TALK_START", 44, false, 44, 0, 0},
    {0x0402, "P4_TALK_STOP", 0, false, 20, 0, 0},
    {0x0501, "P5_GUARD", 24, false, 20, 0, 0},
    {0x0502, "P5_UNGUARD", 24, false, 20, 0, 0},
    {0x0503, "P5_UP_ALARM_INFO", 0, false, 44, 0, 0},
    {0x0504, "P5_SEND_ALARM_INFO", 0, false, 40, 0, 0},
    {0x0505, "P5_EX_SEND_ALARM_INFO", 0, false, 72, 0, 0},
    {0x0901, "P9_MODIFY_USER_PWD", 116, false, 20, 0, 0},
    {0x0902, "P9_GET_CONFIG", 32, true, 32, 0, 0},
    {0x0903, "P9_SET_CONFIG", 32, true, 20, 0, 0},
    {0x0904, "P9_GET_DEF_CONFIG", 36, false, 36, 0, 0},
    {0x0905, "P9_IEC_IMP_CONFIG", 28, true, 20, 0, 0},
    {0x0906, "P9_IEC_EXP_CONFIG", 28, false, 28, 0, 0},
    {0x0911, "P9_QUERY_NET_INFO", 0, false, 20, 0, 0},
    {0x0912, "P9_MODIFY_NET_ADDR", 110, false, 20, 0, 0},
    {0x0921, "P9_COM_OPEN", 48, false, 20, 0, 0},
    {0x0922, "P9_COM_CLOSE", 32, false, 20, 0, 0},
    {0x0923, "P9_COM_SEND_DATA", 36, true, 20, 0, 0},
    {0x0924, "P9_COM_SUBS_DATA", 0, false, 20, 0, 0},
    {0x0931, "P9_UNS_ADD_USER", 352, false, 20, 0, 0},
    {0x0932, "P9_UNS_DEL_USER", 56, false, 20, 0, 0},
    {0x0933, "P9_UNS_GET_USER_POP", 320, false, 64, 0, 0},
    {0x0934, "P9_UNS_SET_USER_POP", 320, false, 20, 0, 0},
    {0x0A01, "PA_CUSTOM", 28, true, 28, 0, 0},
    {0x0B01, "PB_RMY_QUERY_ABILITY", 32, false, 32, 0, 0},
    {0x0B02, "PB_RMY_REBOOT", 24, false, 20, 0, 0},
    {0x0B03, "PB_RMY_STOP", 24, false, 20, 0, 0},
    {0x0B21, "PB_DUP_QUERY_DEV_VER_INFO", 48, false, 40, 0, 0},
    {0x0B22, "PB_DUP_REQU_UPGRADE", 36, false, 36, 0, 0},
    {0x0B23, "PB_DUP_QUERY_PROGRESS", 28, false, 28, 0, 0},
    {0x0B24, "PB_DUP_QUERY_TRANS_POS", 28, false, 28, 0, 0},
    {0x0B25, "PB_DUP_UPGRADE_DATA", 28, true, 20, 0, 0},
    {0x0E01, "PE_VIDEO_FRAME", 0, false, 32, 0, 0},
    {0x0E02, "PE_AUDIO_FRAME", 32, true, 32, 0, 0},
};

}  // namespace

// Linear search by id, null for an id that has no row. The pointer leads into the static table, so
// it stays valid for the life of the program and must not be freed.
const _NPC_S_PVM_DP_ZVSP_MSG_INFO* NPC_F_PVM_ZVSP_FindMsgInfo(NPC_WORD msgId) {
  for (const auto& row : kTable)
    if (row.usMsgFuncId == msgId) return &row;
  return nullptr;
}

// count may be null when the caller wants just the table; otherwise it receives the number of
// rows, not of bytes.
const _NPC_S_PVM_DP_ZVSP_MSG_INFO* NPC_F_PVM_ZVSP_MsgTable(size_t* count) {
  if (count) *count = sizeof(kTable) / sizeof(kTable[0]);
  return kTable;
}

// Tells whether a list reply is exactly as long as its own item count says. For P3_QUERY_FILE the
// fixed part is 68 bytes, an item 220 and the count sits at 64, so a count of 2 demands 68 + 2 *
// 220 = 508 bytes.
bool NPC_F_PVM_ZVSP_CheckListLength(const _NPC_S_PVM_DP_ZVSP_MSG_INFO& info, const uint8_t* msg,
                                    size_t len) {
  // A zero item length marks a message without a list. It passes whatever len is, so true here
  // says nothing about the least length of such a message.
  if (info.dwListItemLen == 0) return true;
  // Must come first: it makes the 4-byte read of the count stay inside msg and keeps len - base
  // below from going negative and wrapping.
  if (len < info.dwMinRecvLen || len < size_t(info.dwListCountOffset) + 4) return false;
  uint64_t count = RdLe32(msg + info.dwListCountOffset);
  uint64_t base = info.dwMinRecvLen;
  // Bounds the count by what the bytes can hold before it is multiplied. With 507 bytes of
  // P3_QUERY_FILE, (507 - 68) / 220 is 1, so a count of 2 is refused here.
  if (count > (uint64_t(len) - base) / info.dwListItemLen) return false;
  // Trailing bytes are refused too: 509 bytes with a count of 2 pass the bound above but differ
  // from 508.
  return uint64_t(len) == base + uint64_t(info.dwListItemLen) * count;
}

// ---- Configuration blocks ------------------------------------------------------

namespace {

// type, the order length of a set (and of a get with its block), the block sent.
struct CfgRow {
  // The block length is kept as its own column because it can't be derived from the order length:
  // type 40 has 44 - 36 = 8, but type 6 has 1760 - 36 = 1724 against a block of 696.
  NPC_DWORD type;
  size_t orderLen;
  size_t blockLen;
};
constexpr CfgRow kCfgTable[] = {
    {5, 304, 268}, {6, 1760, 696}, {7, 600, 564}, {40, 44, 8}, {50, 912, 876},
};
// Pins the body offset to 36 through the first row, 304 - 268. Changing the offset without the
// table stops the build.
static_assert(kCfgTable[0].orderLen - NPC_D_PVM_DP_ZVSP_CFG_BODY_OFFSET == 268);

}  // namespace

// Classifies a configuration order by direction, type and length. blockLen must not be null; it
// becomes 0 for a type outside kCfgTable and the block length for a listed one, even when the
// answer is BAD_LEN, so the result has to be looked at first.
NPC_E_PVM_ZVSP_CFG NPC_F_PVM_ZVSP_CheckCfgOrder(bool set, NPC_DWORD type, size_t orderLen,
                                                size_t* blockLen) {
  *blockLen = 0;
  for (const CfgRow& r : kCfgTable) {
    if (r.type != type) continue;
    *blockLen = r.blockLen;
    if (orderLen == r.orderLen) return NPC_D_PVM_ZVSP_CFG_BLOCK;
    // A get may come without its block. For type 40, a get of 44 bytes is CFG_BLOCK and one of 36
    // is CFG_EMPTY, while a set of 36 falls through to CFG_BAD_LEN.
    if (!set && orderLen == NPC_D_PVM_DP_ZVSP_CFG_BODY_OFFSET) return NPC_D_PVM_ZVSP_CFG_EMPTY;
    return NPC_D_PVM_ZVSP_CFG_BAD_LEN;
  }
  // Sets of unlisted types pass with no length check, whereas gets of unlisted types are sorted by
  // the switch below, where an unknown type is turned down.
  if (set) return NPC_D_PVM_ZVSP_CFG_PASS;
  switch (type) {
    case 1: case 2: case 3: case 4: case 20: return NPC_D_PVM_ZVSP_CFG_PASS;
    case 21: return NPC_D_PVM_ZVSP_CFG_DEV_INFO;
    default: return NPC_D_PVM_ZVSP_CFG_UNKNOWN;
  }
}

// ---- Requests ------------------------------------------------------------------

NPC_PVM_ZVSP_BYTES NPC_F_PVM_ZVSP_NewRequest(NPC_WORD msgId, NPC_DWORD transId, size_t extraLen) {
  const _NPC_S_PVM_DP_ZVSP_MSG_INFO* info = NPC_F_PVM_ZVSP_FindMsgInfo(msgId);
  // A sent length of 0 in the table, as for P1_LOGOUT, means there is no request to build, and the
  // result is empty just as for an unknown id. Builders that pass a fixed id write without testing
  // for this, so their rows must keep a sent length that covers their last field.
  if (info == nullptr || info->dwSentLen == 0) return {};
  // Extra room is granted to rows with a variable body; for the others it is silently dropped and
  // the message keeps its fixed length.
  if (!info->bVarBody) extraLen = 0;
  // Compared by subtraction so that a huge extraLen can't wrap the sum. It also keeps the size
  // within the limit CheckFrame applies on receipt.
  if (extraLen > NPC_D_PVM_DP_ZVSP_MAX_MSG_LEN - info->dwSentLen) return {};
  // The zero fill matters: builders skip reserved bytes and absent optional fields and count on
  // them being zero.
  NPC_PVM_ZVSP_BYTES m(info->dwSentLen + extraLen, 0);
  _NPC_S_PVM_DP_ZVSP_MSG_HEAD h;
  // The total includes the head itself, which is how CheckFrame reads it as well. A P2_PTZ request
  // thus says 44, not 24.
  h.dwTotalLen = NPC_DWORD(m.size());
  h.usMsgFuncId = msgId;
  h.dwTransId = transId;
  h.Write(m.data());
  return m;
}

NPC_PVM_ZVSP_BYTES NPC_F_PVM_ZVSP_BuildHeartbeat() {
  NPC_PVM_ZVSP_BYTES m = NPC_F_PVM_ZVSP_NewRequest(NPC_D_PVM_DP_ZVSP_P0_HEARTBEAT, 0);
  // The 32 bytes after the head are the character '0' (0x30), not zero bytes, and fill the 52-byte
  // message to its end.
  std::memset(m.data() + 20, '0', 32);
  return m;
}

// Versions are 16-bit words from offset 20, with their count at 44. Three versions land at 20, 22
// and 24 and a 3 goes to 44; the unused slots stay zero.
NPC_PVM_ZVSP_BYTES NPC_F_PVM_ZVSP_BuildVerConsult(const NPC_WORD* versions, size_t count) {
  NPC_PVM_ZVSP_BYTES m = NPC_F_PVM_ZVSP_NewRequest(NPC_D_PVM_DP_ZVSP_P1_VER_CONSULT_GET_TOKEN, 0);
  // Twelve words take 24 bytes and end exactly at 44. A thirteenth would land on the count, so
  // surplus versions are dropped and the count is written after the cut.
  if (count > 12) count = 12;
  for (size_t i = 0; i < count; ++i) WrLe16(m.data() + 20 + 2 * i, versions[i]);
  WrLe16(m.data() + 44, NPC_WORD(count));
  return m;
}

// digest is the text from NPC_F_PVM_ZVSP_MakeLoginDigest: its 32 characters and a closing NUL fit
// the 33-byte field at 52. The rest of the message stays zero.
NPC_PVM_ZVSP_BYTES NPC_F_PVM_ZVSP_BuildLogin(std::string_view user, std::string_view digest) {
  NPC_PVM_ZVSP_BYTES m = NPC_F_PVM_ZVSP_NewRequest(NPC_D_PVM_DP_ZVSP_P1_LOGIN, 0);
  npc::WrFixedStr(m.data() + 20, 32, user);
  npc::WrFixedStr(m.data() + 52, 33, digest);
  return m;
}

NPC_PVM_ZVSP_BYTES NPC_F_PVM_ZVSP_BuildRealplay(NPC_WORD msgId, NPC_DWORD loginHandle,
                                                NPC_WORD channel, NPC_WORD stream) {
  NPC_PVM_ZVSP_BYTES m = NPC_F_PVM_ZVSP_NewRequest(msgId, 0);
  // msgId comes from the caller, so this stops both the empty result of NewRequest and messages
  // too short for the last field, which ends at 28. It does not check that the id is one for live
  // view.
  if (m.size() < 28) return {};
  WrLe32(m.data() + 20, loginHandle);
  WrLe16(m.data() + 24, channel);
  WrLe16(m.data() + 26, stream);
  return m;
}

NPC_PVM_ZVSP_BYTES NPC_F_PVM_ZVSP_BuildExRealplayOpen(NPC_DWORD loginHandle, NPC_WORD channel,
                                                      NPC_WORD stream, NPC_DWORD logicConnId) {
  NPC_PVM_ZVSP_BYTES m = NPC_F_PVM_ZVSP_BuildRealplay(NPC_D_PVM_DP_ZVSP_P2_EX_REALPLAY_OPEN,
                                                      loginHandle, channel, stream);
  // Within bounds because the row of this id is 36 bytes long. The word at 28 follows the fields
  // BuildRealplay wrote, and the last four bytes stay zero.
  WrLe32(m.data() + 28, logicConnId);
  return m;
}

// Six 32-bit words fill the message from 20 to its end at 44. Command and parameters are passed on
// as given, so any translation has to happen before the call.
NPC_PVM_ZVSP_BYTES NPC_F_PVM_ZVSP_BuildPtz(NPC_DWORD transId, NPC_DWORD loginHandle,
                                           NPC_DWORD channel, NPC_DWORD command,
                                           NPC_DWORD param1, NPC_DWORD param2, NPC_DWORD param3) {
  NPC_PVM_ZVSP_BYTES m = NPC_F_PVM_ZVSP_NewRequest(NPC_D_PVM_DP_ZVSP_P2_PTZ, transId);
  WrLe32(m.data() + 20, loginHandle);
  WrLe32(m.data() + 24, channel);
  WrLe32(m.data() + 28, command);
  WrLe32(m.data() + 32, param1);
  WrLe32(m.data() + 36, param2);
  WrLe32(m.data() + 40, param3);
  return m;
}

// The channel takes 32 bits here and the stream moves to 28, unlike the two 16-bit fields at 24
// and 26 in BuildRealplay. The layouts are not interchangeable.
NPC_PVM_ZVSP_BYTES NPC_F_PVM_ZVSP_BuildForceIFrame(NPC_DWORD loginHandle, NPC_DWORD channel,
                                                   NPC_WORD stream) {
  NPC_PVM_ZVSP_BYTES m = NPC_F_PVM_ZVSP_NewRequest(NPC_D_PVM_DP_ZVSP_P2_FORCE_I_FRAME, 0);
  WrLe32(m.data() + 20, loginHandle);
  WrLe32(m.data() + 24, channel);
  WrLe16(m.data() + 28, stream);
  return m;
}

// transId goes into the head. The two trailing words are written unchanged and fill the 36-byte
// message to its end.
NPC_PVM_ZVSP_BYTES NPC_F_PVM_ZVSP_BuildCtrlStream(NPC_DWORD transId, NPC_DWORD loginHandle,
                                                  NPC_DWORD streamHandle, NPC_DWORD word1,
                                                  NPC_DWORD word2) {
  NPC_PVM_ZVSP_BYTES m = NPC_F_PVM_ZVSP_NewRequest(NPC_D_PVM_DP_ZVSP_P2_CTRL_STREAM, transId);
  WrLe32(m.data() + 20, loginHandle);
  WrLe32(m.data() + 24, streamHandle);
  WrLe32(m.data() + 28, word1);
  WrLe32(m.data() + 32, word2);
  return m;
}

NPC_PVM_ZVSP_BYTES NPC_F_PVM_ZVSP_BuildOnlyIFrame(NPC_DWORD transId, NPC_DWORD loginHandle,
                                                  NPC_DWORD streamHandle, NPC_DWORD word) {
  NPC_PVM_ZVSP_BYTES m = NPC_F_PVM_ZVSP_NewRequest(NPC_D_PVM_DP_ZVSP_P2_ONLY_I_FRAME, transId);
  WrLe32(m.data() + 20, loginHandle);
  WrLe32(m.data() + 24, streamHandle);
  WrLe32(m.data() + 28, word);
  return m;
}

NPC_PVM_ZVSP_BYTES NPC_F_PVM_ZVSP_BuildQuality(NPC_WORD msgId, NPC_DWORD transId,
                                               NPC_DWORD loginHandle, NPC_WORD channel,
                                               NPC_WORD stream, NPC_DWORD level) {
  // Other ids give an empty result before anything is written, since the offsets below hold for
  // these three messages.
  if (msgId != NPC_D_PVM_DP_ZVSP_P2_GET_VIDEO_QUALITY_CAP &&
      msgId != NPC_D_PVM_DP_ZVSP_P2_GET_VIDEO_QUALITY_LEVEL &&
      msgId != NPC_D_PVM_DP_ZVSP_P2_SET_VIDEO_QUALITY_LEVEL)
    return {};
  NPC_PVM_ZVSP_BYTES m = NPC_F_PVM_ZVSP_NewRequest(msgId, transId);
  WrLe32(m.data() + 20, loginHandle);
  WrLe16(m.data() + 24, channel);
  WrLe16(m.data() + 26, stream);
  // For the two get requests level is ignored and bytes 28 to 31 stay zero.
  if (msgId == NPC_D_PVM_DP_ZVSP_P2_SET_VIDEO_QUALITY_LEVEL) WrLe32(m.data() + 28, level);
  return m;
}

// ---- Record search and file transfer -----------------------------------------

namespace {

// A null time leaves the destination as it was, which is zero in the buffers used here since they
// are cleared first. A time takes 12 bytes, hence pairs of offsets such as 40 and 52.
void PutTd(uint8_t* dst, const uint8_t* td) {
  if (td) std::memcpy(dst, td, NPC_D_PVM_DP_ZVSP_TD_LEN);
}

// A device's file name into a record: at most 127 bytes up to the first
// NUL of its 128-byte field, then zeros.
void PutName(uint8_t* dst, const uint8_t* name) {
  size_t n = 0;
  while (n < NPC_D_PVM_DP_ZVSP_FILE_NAME_LEN - 1 && name[n] != 0) ++n;
  // n stops at 127 at the latest, so the memset below has at least one byte to write and the name
  // in the record ends in a NUL even if the device sent none.
  std::memcpy(dst, name, n);
  std::memset(dst + n, 0, NPC_D_PVM_DP_ZVSP_FILE_NAME_LEN - n);
}

// Writes 20 bytes: sixteen one-byte types, then their count. A non-null types must point to 16
// readable bytes even when count is smaller, because the copy ignores count.
void PutTypes(uint8_t* dst, const uint8_t* types, NPC_DWORD count) {
  if (types) std::memcpy(dst, types, 16);
  // Capped at the number of slots, so a count of 20 goes out as 16.
  WrLe32(dst + 16, count > 16 ? 16 : count);
}

}  // namespace

// Looks for a row equal to the whole mask; it does not combine bits. 0x0400 gives file kind 2,
// record kind 2 and type 0, while 0x0003 matches nothing although both its bits have rows.
_NPC_S_PVM_DP_ZVSP_QUERY_SELECT NPC_F_PVM_ZVSP_MapRecFileMask(NPC_DWORD mask) {
  struct Row {
    NPC_DWORD mask, fileKind, recordKind, fileType;
  };
  static constexpr Row kRows[] = {
      {0x0001, 1, 3, 0},  {0x0002, 1, 1, 2},  {0x0004, 1, 2, 0},  {0x0008, 1, 1, 5},
      {0x0010, 1, 1, 6},  {0x0020, 1, 1, 7},  {0x0040, 1, 1, 10}, {0x0080, 1, 1, 11},
      {0x0100, 2, 3, 0},  {0x0200, 2, 1, 2},  {0x0400, 2, 2, 0},  {0x0800, 2, 1, 5},
      {0x1000, 2, 1, 6},  {0x2000, 2, 1, 7},  {0x4000, 2, 1, 10}, {0x8000, 2, 1, 11},
      {0xFF00, 2, 0, 0},
  };
  // With no match this goes back with the values its type gives a new object, so the caller gets
  // no sign that the mask was unknown.
  _NPC_S_PVM_DP_ZVSP_QUERY_SELECT sel;
  for (const Row& r : kRows) {
    if (r.mask == mask) {
      sel.dwFileKind = r.fileKind;
      sel.dwRecordKind = r.recordKind;
      sel.dwFileType = r.fileType;
      break;
    }
  }
  return sel;
}

// The end time stops at 64, leaving the last four of the 68 bytes zero. In the reply that same
// offset holds the item count that CheckListLength reads.
NPC_PVM_ZVSP_BYTES NPC_F_PVM_ZVSP_BuildQueryFile(NPC_DWORD transId, NPC_DWORD loginHandle,
                                                 NPC_DWORD channel,
                                                 const _NPC_S_PVM_DP_ZVSP_QUERY_SELECT& sel,
                                                 const uint8_t* start, const uint8_t* end) {
  NPC_PVM_ZVSP_BYTES m = NPC_F_PVM_ZVSP_NewRequest(NPC_D_PVM_DP_ZVSP_P3_QUERY_FILE, transId);
  WrLe32(m.data() + 20, loginHandle);
  WrLe32(m.data() + 24, channel);
  WrLe32(m.data() + 28, sel.dwFileKind);
  WrLe32(m.data() + 32, sel.dwRecordKind);
  WrLe32(m.data() + 36, sel.dwFileType);
  PutTd(m.data() + 40, start);
  PutTd(m.data() + 52, end);
  return m;
}

// Types start at 40 and take 20 bytes with their count, so the times follow at 60 and 72. The word
// at 84 stays zero and is the item count in the reply.
NPC_PVM_ZVSP_BYTES NPC_F_PVM_ZVSP_BuildNspQueryFile(NPC_DWORD transId, NPC_DWORD loginHandle,
                                                    NPC_DWORD channel, NPC_DWORD stream,
                                                    NPC_DWORD fileKind, NPC_DWORD recordKind,
                                                    const uint8_t* types, NPC_DWORD typeCount,
                                                    const uint8_t* start, const uint8_t* end) {
  NPC_PVM_ZVSP_BYTES m = NPC_F_PVM_ZVSP_NewRequest(NPC_D_PVM_DP_ZVSP_P3_NSP_QUERY_FILE, transId);
  WrLe32(m.data() + 20, loginHandle);
  WrLe32(m.data() + 24, channel);
  WrLe32(m.data() + 28, stream);
  WrLe32(m.data() + 32, fileKind);
  WrLe32(m.data() + 36, recordKind);
  PutTypes(m.data() + 40, types, typeCount);
  PutTd(m.data() + 60, start);
  PutTd(m.data() + 72, end);
  return m;
}

// Takes no file kind, so what follows the stream sits four bytes earlier than in
// BuildNspQueryFile: types at 36, times at 56 and 68, and the count of the reply at 80.
NPC_PVM_ZVSP_BYTES NPC_F_PVM_ZVSP_BuildNspQueryFileRange(NPC_DWORD transId, NPC_DWORD loginHandle,
                                                         NPC_DWORD channel, NPC_DWORD stream,
                                                         NPC_DWORD recordKind, const uint8_t* types,
                                                         NPC_DWORD typeCount, const uint8_t* start,
                                                         const uint8_t* end) {
  NPC_PVM_ZVSP_BYTES m =
      NPC_F_PVM_ZVSP_NewRequest(NPC_D_PVM_DP_ZVSP_P3_NSP_QUERY_FILE_RANGE, transId);
  WrLe32(m.data() + 20, loginHandle);
  WrLe32(m.data() + 24, channel);
  WrLe32(m.data() + 28, stream);
  WrLe32(m.data() + 32, recordKind);
  PutTypes(m.data() + 36, types, typeCount);
  PutTd(m.data() + 56, start);
  PutTd(m.data() + 68, end);
  return m;
}

NPC_PVM_ZVSP_BYTES NPC_F_PVM_ZVSP_BuildDownloadOpen(NPC_DWORD loginHandle, std::string_view name,
                                                    NPC_DWORD startOffset, NPC_DWORD offsetSec) {
  NPC_PVM_ZVSP_BYTES m = NPC_F_PVM_ZVSP_NewRequest(NPC_D_PVM_DP_ZVSP_P3_DOWNLOAD_OPEN, 0);
  WrLe32(m.data() + 20, loginHandle);
  // The name field is 128 bytes, 24 to 151, which is why the offsets continue at 152.
  npc::WrFixedStr(m.data() + 24, NPC_D_PVM_DP_ZVSP_FILE_NAME_LEN, name);
  WrLe32(m.data() + 152, startOffset);
  WrLe32(m.data() + 156, offsetSec);
  return m;
}

NPC_PVM_ZVSP_BYTES NPC_F_PVM_ZVSP_BuildDownloadOpenByTime(NPC_DWORD loginHandle, NPC_DWORD channel,
                                                          NPC_DWORD stream, const uint8_t* start,
                                                          const uint8_t* end) {
  // The type count and both times sit at the offsets BuildNspQueryFile uses. Bytes 32 to 55 are
  // left zero.
  NPC_PVM_ZVSP_BYTES m = NPC_F_PVM_ZVSP_NewRequest(NPC_D_PVM_DP_ZVSP_P3_DOWNLOAD_OPEN_BY_TIME, 0);
  WrLe32(m.data() + 20, loginHandle);
  WrLe32(m.data() + 24, channel);
  WrLe32(m.data() + 28, stream);
  WrLe32(m.data() + 56, 1);  // one file type, 0
  PutTd(m.data() + 60, start);
  PutTd(m.data() + 72, end);
  return m;
}

NPC_PVM_ZVSP_BYTES NPC_F_PVM_ZVSP_BuildFileRequest(NPC_WORD msgId, NPC_DWORD loginHandle,
                                                   NPC_DWORD fileHandle, NPC_DWORD word) {
  // Lets through just the messages that share the start of login handle at 20 and file handle at
  // 24. Any other id gives an empty result.
  switch (msgId) {
    case NPC_D_PVM_DP_ZVSP_P3_DOWNLOAD_CLOSE:
    case NPC_D_PVM_DP_ZVSP_P3_DOWNLOAD_GET:
    case NPC_D_PVM_DP_ZVSP_P3_DOWNLOAD_SEEK:
    case NPC_D_PVM_DP_ZVSP_P3_DOWNLOAD_ONLY_IFRAME:
    case NPC_D_PVM_DP_ZVSP_P3_DOWNLOAD_RECOVER_ALLFRAME: break;
    default: return {};
  }
  NPC_PVM_ZVSP_BYTES m = NPC_F_PVM_ZVSP_NewRequest(msgId, 0);
  WrLe32(m.data() + 20, loginHandle);
  WrLe32(m.data() + 24, fileHandle);
  // DOWNLOAD_CLOSE and DOWNLOAD_RECOVER_ALLFRAME are 28 bytes long and end after the file handle;
  // writing the word there would run past the buffer, so it is dropped for them.
  if (m.size() >= 32) WrLe32(m.data() + 28, word);
  if (msgId == NPC_D_PVM_DP_ZVSP_P3_DOWNLOAD_GET) {
    m[32] = 0;
    m[33] = 1;
  }
  return m;
}

NPC_PVM_ZVSP_BYTES NPC_F_PVM_ZVSP_BuildDownloadSeekByTime(NPC_DWORD loginHandle,
                                                          NPC_DWORD fileHandle,
                                                          const uint8_t* target) {
  NPC_PVM_ZVSP_BYTES m = NPC_F_PVM_ZVSP_NewRequest(NPC_D_PVM_DP_ZVSP_P3_DOWNLOAD_SEEK_BY_TIME, 0);
  WrLe32(m.data() + 20, loginHandle);
  WrLe32(m.data() + 24, fileHandle);
  // The 12-byte time ends at 40, the full length of the message. A null target leaves it zero.
  PutTd(m.data() + 28, target);
  return m;
}

// Reads the 12-byte wire time: 16-bit year and month, one byte each for day, hour, minute and
// second, then a 32-bit word. Taking it apart by offset means td needs no alignment, but it must
// not be null.
time_t NPC_F_PVM_ZVSP_TdToTimet(const uint8_t* td) {
  _NPC_S_TD_DATE_TIME t{};
  t.usYear = npc::RdLe16(td);
  t.usMonth = npc::RdLe16(td + 2);
  t.ucDay = td[4];
  t.ucHour = td[5];
  t.ucMinute = td[6];
  t.ucSecond = td[7];
  t.iMinSecond = NPC_INT(RdLe32(td + 8));
  return NPC_F_SYS_TdTime_To_Timet(&t);
}

// The inverse of TdToTimet, writing the same 12 bytes. The struct is cleared first, so a field the
// conversion leaves alone goes out as zero.
void NPC_F_PVM_ZVSP_TimetToTd(time_t t, uint8_t* td) {
  _NPC_S_TD_DATE_TIME r{};
  NPC_F_SYS_Timet_To_TdTime(t, &r);
  WrLe16(td, r.usYear);
  WrLe16(td + 2, r.usMonth);
  td[4] = r.ucDay;
  td[5] = r.ucHour;
  td[6] = r.ucMinute;
  td[7] = r.ucSecond;
  WrLe32(td + 8, uint32_t(r.iMinSecond));
}

// Length in whole seconds, computed in 64 bits so that the sign survives. An end 90 seconds after
// the start gives 90, the two swapped give 0, and a span past 32 bits gives the largest value.
NPC_DWORD NPC_F_PVM_ZVSP_TdSpanSec(const uint8_t* start, const uint8_t* end) {
  long long d = (long long)NPC_F_PVM_ZVSP_TdToTimet(end) - (long long)NPC_F_PVM_ZVSP_TdToTimet(start);
  if (d < 0) return 0;
  return d > 0xFFFFFFFFll ? 0xFFFFFFFFu : NPC_DWORD(d);
}

// Converts one P3_QUERY_FILE item of 220 bytes. mask is the caller's search mask and is stored as
// given, not worked out from the item.
void NPC_F_PVM_ZVSP_FileItemToRecFile(const uint8_t* item, NPC_DWORD mask, uint8_t* out) {
  std::memset(out, 0, NPC_D_PVM_DP_ZVSP_REC_FILE_LEN);
  PutName(out, item);
  WrLe32(out + 128, NPC_F_PVM_ZVSP_TdSpanSec(item + 140, item + 152));
  // Kilobytes to bytes; a size past 4 GiB saturates instead of wrapping.
  uint64_t bytes = uint64_t(RdLe32(item + 168)) * 1024u;
  // 4194303 kilobytes become 4294966272 bytes and still fit; 4194304 would be exactly 4 GiB and is
  // stored as 0xFFFFFFFF.
  WrLe32(out + 132, bytes > 0xFFFFFFFFull ? 0xFFFFFFFFu : NPC_DWORD(bytes));
  WrLe32(out + 136, mask);
  PutTd(out + 140, item + 140);
  PutTd(out + 152, item + 152);
  // The word at 128 of the item is the file kind: 1 stays 1, and any other value becomes 258.
  WrLe16(out + 164, RdLe32(item + 128) == 1 ? 1 : 258);
}

namespace {

// These four fold device values into the range the record uses, so an unexpected code becomes a
// default instead of passing through. A file kind of 0 or 7 becomes 1.
NPC_DWORD FileKindOf(NPC_DWORD v) { return v == 2 ? 2 : 1; }
NPC_DWORD RecordKindOf(NPC_DWORD v) { return v == 3 || v == 2 ? v : 1; }
// 2 to 15 are kept; 0, 1 and 16 all end up as 1.
NPC_DWORD FileTypeOf(NPC_DWORD v) { return v >= 2 && v <= 15 ? v : 1; }
// The default is 2 here, not 1: a device value of 0 becomes 2.
NPC_DWORD FlagOf(NPC_DWORD v) { return v == 1 ? 1 : 2; }

}  // namespace

// The channel comes from the caller and the word at 132 is set to zero, while NspItemToNspRecord
// takes both from its item. The output layout is the same in both.
void NPC_F_PVM_ZVSP_FileItemToNspRecord(const uint8_t* item, NPC_DWORD channel, uint8_t* out) {
  std::memset(out, 0, NPC_D_PVM_DP_ZVSP_NSP_REC_FILE_LEN);
  PutName(out, item);
  WrLe32(out + 128, channel);
  WrLe32(out + 132, 0);
  WrLe32(out + 136, FileKindOf(RdLe32(item + 128)));
  WrLe32(out + 140, RecordKindOf(RdLe32(item + 132)));
  WrLe32(out + 144, FileTypeOf(RdLe32(item + 136)));
  PutTd(out + 148, item + 140);
  PutTd(out + 160, item + 152);
  // Four 32-bit words are moved as raw bytes and so stay little-endian. The second is the size at
  // 168, which remains in kilobytes here, though FileItemToRecFile turns it into bytes.
  std::memcpy(out + 172, item + 164, 16);
  WrLe32(out + 188, NPC_F_PVM_ZVSP_MapVideoCodec(RdLe32(item + 184)));
  WrLe32(out + 192, RdLe32(item + 188));
  WrLe32(out + 196, RdLe32(item + 192));
  WrLe16(out + 200, npc::RdLe16(item + 196));
  WrLe16(out + 202, npc::RdLe16(item + 198));
  WrLe32(out + 204, NPC_F_PVM_ZVSP_MapFileAudioCodec(RdLe32(item + 200)));
  WrLe32(out + 208, RdLe32(item + 204));
  WrLe32(out + 212, RdLe32(item + 208));
  WrLe32(out + 216, RdLe32(item + 212));
  WrLe32(out + 220, FlagOf(RdLe32(item + 216)));
}

// Reads the packed 192-byte item, where many values are one or two bytes wide, and widens them to
// the 32-bit fields of the record. Its offsets differ from those of the 220-byte item, so the two
// converters can't be swapped.
void NPC_F_PVM_ZVSP_NspItemToNspRecord(const uint8_t* item, uint8_t* out) {
  std::memset(out, 0, NPC_D_PVM_DP_ZVSP_NSP_REC_FILE_LEN);
  PutName(out, item);
  WrLe32(out + 128, npc::RdLe16(item + 128));
  WrLe32(out + 132, item[130]);
  WrLe32(out + 136, FileKindOf(item[131]));
  WrLe32(out + 140, RecordKindOf(item[132]));
  WrLe32(out + 144, FileTypeOf(item[133]));
  PutTd(out + 148, item + 136);
  PutTd(out + 160, item + 148);
  WrLe32(out + 172, RdLe32(item + 160));
  WrLe32(out + 176, RdLe32(item + 164));
  WrLe32(out + 180, item[168]);
  WrLe32(out + 184, item[169]);
  WrLe32(out + 188, NPC_F_PVM_ZVSP_MapVideoCodec(item[170]));
  WrLe32(out + 192, item[171]);
  WrLe32(out + 196, RdLe32(item + 172));
  WrLe16(out + 200, npc::RdLe16(item + 176));
  WrLe16(out + 202, npc::RdLe16(item + 178));
  WrLe32(out + 204, NPC_F_PVM_ZVSP_MapFileAudioCodec(npc::RdLe16(item + 180)));
  WrLe32(out + 208, npc::RdLe16(item + 182));
  WrLe32(out + 212, RdLe32(item + 184));
  WrLe32(out + 216, npc::RdLe16(item + 188));
  WrLe32(out + 220, FlagOf(item[190]));
}

// A range item of 36 bytes carries no file name or codec, so those parts of the record stay zero.
// Record kind and file type are copied as sent, without the folding the other two converters
// apply.
void NPC_F_PVM_ZVSP_RangeItemToNspRecord(const uint8_t* item, uint8_t* out) {
  std::memset(out, 0, NPC_D_PVM_DP_ZVSP_NSP_REC_FILE_LEN);
  WrLe32(out + 140, RdLe32(item + 4));
  WrLe32(out + 144, RdLe32(item + 8));
  PutTd(out + 148, item + 12);
  PutTd(out + 160, item + 24);
}

// Builds the login digest as MD5 text over token, a colon and the password, so token "T" and
// password "pw" hash "T:pw". The same password thus gives a different digest with a new token.
std::string NPC_F_PVM_ZVSP_MakeLoginDigest(std::string_view token, std::string_view password,
                                           NPC_BYTE pwMode, NPC_DWORD clientFlag) {
  std::string pw(password);
  // In either of these cases the password is first replaced by an 8-character hash of itself, and
  // that text goes after the colon. Token and order stay the same.
  if (clientFlag == 10 || pwMode == 1) {
    char hashed[9] = {};
    NPC_TOOLS_MD5_MD5Encrypt(hashed, pw.c_str());
    pw.assign(hashed, 8);
  }
  std::string text;
  text.reserve(token.size() + 1 + pw.size());
  text.append(token).append(":").append(pw);
  char out[33] = {};
  NPC_TOOLS_MD5_EncodeString(out, text.c_str());
  // The fixed 32 characters leave out the NUL that the 33-byte array holds, as the login field
  // expects text of that length.
  return std::string(out, 32);
}

// ---- Framing -------------------------------------------------------------------

void NPC_C_PVM_ZVSP_RecvBuffer::Append(const uint8_t* data, size_t n) {
  // Leaves early so that a null data with n of 0 never reaches memcpy.
  if (n == 0) return;
  // Held bytes lie between begin_ and end_. When none are left, both go back to 0, which frees the
  // whole buffer without moving anything.
  if (begin_ == end_) begin_ = end_ = 0;
  if (buf_.size() - end_ < n) {
    // Move what is held to the front before growing.
    if (begin_ > 0) {
      // memmove, because the old and new places may overlap. This and the resize below shift the
      // held bytes, so a pointer into the buffer taken before Append must not be used after it.
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (buf_.size() - end_ < n) {
      size_t want = end_ + n;
      // Capacity starts at 4096 and doubles until the data fits, which keeps repeated small
      // appends from resizing every time. 5000 bytes into a new buffer give 8192.
      size_t cap = buf_.size() < 4096 ? 4096 : buf_.size();
      while (cap < want) cap *= 2;
      buf_.resize(cap);
    }
  }
  std::memcpy(buf_.data() + end_, data, n);
  end_ += n;
}

void NPC_C_PVM_ZVSP_RecvBuffer::Consume(size_t n) {
  // Asking for more than is held empties the buffer instead of pushing begin_ past end_. Otherwise
  // begin_ just advances, and the space is won back by a later Append.
  if (n >= end_ - begin_) {
    begin_ = end_ = 0;
  } else {
    begin_ += n;
  }
}

// Judges the bytes at p as the start of a message. msgLen is written once the flag has matched,
// even if the length is then refused; with less than a head or a wrong flag it keeps its old
// value. 100 bytes of a 112-byte message give NEED_MORE with msgLen 112.
NPC_E_PVM_ZVSP_FRAME NPC_F_PVM_ZVSP_CheckFrame(const uint8_t* p, size_t n, NPC_DWORD* msgLen) {
  if (n < NPC_D_PVM_DP_ZVSP_HEAD_LEN) return NPC_D_PVM_ZVSP_FRAME_NEED_MORE;
  if (RdLe32(p) != NPC_D_PVM_DP_ZVSP_PACKET_FLAG) return NPC_D_PVM_ZVSP_FRAME_BAD_FLAG;
  NPC_DWORD total = RdLe32(p + 4);
  if (msgLen) *msgLen = total;
  // Checked before waiting for the rest: a length below the head could never move the reader
  // forward, and an absurdly large one would keep it collecting bytes without end.
  if (total < NPC_D_PVM_DP_ZVSP_HEAD_LEN || total > NPC_D_PVM_DP_ZVSP_MAX_MSG_LEN)
    return NPC_D_PVM_ZVSP_FRAME_BAD_LEN;
  return n >= total ? NPC_D_PVM_ZVSP_FRAME_MESSAGE : NPC_D_PVM_ZVSP_FRAME_NEED_MORE;
}

// Finds a message start in a stream that may begin mid-message. A flag with a plausible length is
// believed when another flag stands right where that message ends, since the same four bytes can
// also occur inside media data. On false, bytes before *start can be dropped and the search
// resumed from there.
bool NPC_F_PVM_ZVSP_FindMediaFrameHead(const uint8_t* p, size_t n, size_t* start) {
  size_t pos = 0;
  for (; n - pos > NPC_D_PVM_DP_ZVSP_HEAD_LEN; ++pos) {
    if (RdLe32(p + pos) != NPC_D_PVM_DP_ZVSP_PACKET_FLAG) continue;
    NPC_DWORD len = RdLe32(p + pos + 4);
    if (len < NPC_D_PVM_DP_ZVSP_HEAD_LEN || len > NPC_D_PVM_DP_ZVSP_MAX_MSG_LEN) continue;
    // The flag of the next message is read at pos + len, so a full head beyond this message must
    // be present. A message of 100 bytes at position 5 needs 125 bytes in all.
    if (n - pos < size_t(len) + NPC_D_PVM_DP_ZVSP_HEAD_LEN) {
      *start = pos;  // wait here for the rest
      return false;
    }
    if (RdLe32(p + pos + len) == NPC_D_PVM_DP_ZVSP_PACKET_FLAG) {
      *start = pos;
      return true;
    }
  }
  *start = pos;
  // No candidate left: start points at the last head's length of bytes, or at 0 if there are
  // fewer, because a flag may have begun there and be cut off.
  return false;
}

// ---- Media ---------------------------------------------------------------------

NPC_DWORD NPC_F_PVM_ZVSP_MapVideoCodec(NPC_DWORD code) {
  // Unlisted codes count as H.264, so this never reports an unknown codec.
  switch (code) {
    case 2: return NPC_D_MON_VIDEO_CODEC_OTHER1;
    case 3: return NPC_D_MON_VIDEO_CODEC_PICTURE;
    case 4: return NPC_D_MON_VIDEO_CODEC_OTHER3;
    default: return NPC_D_MON_VIDEO_CODEC_H264;
  }
}

NPC_DWORD NPC_F_PVM_ZVSP_MapFileAudioCodec(NPC_DWORD code) {
  // Code 2 has no case of its own and shares the G.711 A-law default with unknown codes.
  switch (code) {
    case 1: return NPC_D_MON_AUDIO_CODEC_RAW;
    case 3: return NPC_D_MON_AUDIO_CODEC_G711U;
    case 4: return NPC_D_MON_AUDIO_CODEC_IMA_ADPCM;
    case 5: return NPC_D_MON_AUDIO_CODEC_DEV1;
    case 6: return NPC_D_MON_AUDIO_CODEC_DEV2;
    default: return NPC_D_MON_AUDIO_CODEC_G711A;
  }
}

NPC_DWORD NPC_F_PVM_ZVSP_MapFrameType(NPC_DWORD code) {
  if (code == 1) return NPC_D_MON_FRAME_TYPE_I;
  if (code == 3) return NPC_D_MON_FRAME_TYPE_OTHER;
  return NPC_D_MON_FRAME_TYPE_P;
}

// Unpacks two bit-packed words. In a, from the lowest bit: 4 bits codec, 4 frame type, 12 width,
// 12 height; in b: 7 bits frame rate, then 15 extra. a = 0x43878011 with b = 25 gives codec code
// 1, frame type 1, 1920 by 1080 at 25 frames per second.
_NPC_S_MON_MEDIA_FRAME_HEAD NPC_F_PVM_ZVSP_VideoFrameHead(NPC_DWORD a, NPC_DWORD b, NPC_DWORD stamp) {
  _NPC_S_MON_MEDIA_FRAME_HEAD h;
  h.dwMediaType = NPC_D_MON_MEDIA_TYPE_VIDEO;
  h.dwTimeStamp = stamp;
  h.dwVideoCodec = NPC_F_PVM_ZVSP_MapVideoCodec(a & 0xF);
  h.dwWidth = (a >> 8) & 0xFFF;
  h.dwHeight = (a >> 20) & 0xFFF;
  h.dwVideoExtra = (b >> 7) & 0x7FFF;
  h.dwFrameRate = b & 0x7F;
  h.dwFrameType = NPC_F_PVM_ZVSP_MapFrameType((a >> 4) & 0xF);
  return h;
}

// Turns a device result into the program's error code. text may be null; otherwise it is set on
// every path to a string literal the caller must not free.
NPC_INT NPC_F_PVM_ZVSP_TransProErrorCode(NPC_INT r, const char** text) {
  struct Row {
    NPC_INT dev;
    NPC_INT code;
    const char* text;
  };
  static constexpr Row kRows[] = {
      {0, 0, "success"},
      {1, 1001, "system error"},
      {2, 2002, "protocol parameter error"},
      {3, 2003, "user name error"},
      {4, 2004, "password error"},
      {5, 2005, "insufficient rights"},
      {6, 2006, "not logged in"},
      {7, 2007, "talk already in progress"},
      {8, 2008, "the device failed to query files"},
      {9, 2009, "not subscribed"},
      {10, 2010, "resource already in use"},
      {11, 2011, "resource not open"},
      {12, 2013, "no free resource"},
      {13, 2014, "resource does not exist"},
      {14, 2015, "opening the resource failed"},
      {15, 2023, "file operation failed"},
      {40, 2016, "operation not supported"},
      {41, 2017, "modification forbidden"},
      {42, 2024, "message function error"},
      {43, 2025, "id error"},
      {50, 2018, "opening live view failed"},
      {51, 2019, "sub-stream not supported"},
      {52, 2020, "PTZ not supported"},
      {53, 2021, "forced I-frame not supported"},
      {54, 2022, "talk not supported"},
      {55, 2026, "channel number error"},
      {56, 2027, "sub-stream number error"},
      {57, 2028, "starting talk failed"},
      {99, 1009, "other reason"},
      {200, 2012, "done, the device must be restarted for it to take effect"},
  };
  // The codes follow no fixed offset, which is why they are looked up: 11 becomes 2011, but 12
  // becomes 2013 and 200 becomes 2012.
  for (const Row& row : kRows) {
    if (row.dev == r) {
      if (text) *text = row.text;
      return row.code;
    }
  }
  // The device's own range is kept distinguishable by shifting it: 150 becomes 6150 and 179
  // becomes 6179. Other unknown values, such as 100, end in 1009, the same as device code 99.
  if (r >= 150 && r <= 179) {
    if (text) *text = "device-defined error";
    return r + 6000;
  }
  if (text) *text = "other reason";
  return 1009;
}
