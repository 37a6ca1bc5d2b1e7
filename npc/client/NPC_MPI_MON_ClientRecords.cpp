/*
 * Turns the monitor client's records into fixed-size little-endian byte images and back. Each
 * Encode and Decode pair shares one set of literal offsets, and the static_asserts tie the end of
 * a layout to its declared size, so a moved field must be changed in both directions and in the
 * assert. Text goes through PutText and GetText, which keep it NUL-terminated. Most of these
 * functions take bare pointers and leave the buffer size to the caller; the configuration image
 * decoder checks a length, and the push record setters check their offsets.
 */
#include "npc/client/NPC_MPI_MON_ClientRecords.h"

#include <cstring>

#include "npc/runtime/NPC_ByteOrder.h"

using npc::RdLe16;
using npc::RdLe32;
using npc::WrLe16;
using npc::WrLe32;

namespace {

// A fixed text field: at most size - 1 characters and a NUL, rest zero.
void PutText(NPC_BYTE* field, size_t size, const char* text) {
  // Clearing the whole field first means no earlier bytes remain behind a short text, and a null
  // text gives an empty field. With size 4, "abcdef" is stored as "abc" and a NUL.
  std::memset(field, 0, size);
  if (!text) return;
  size_t n = strnlen(text, size - 1);
  std::memcpy(field, text, n);
}
// Accepts a field that has no NUL: at most size - 1 bytes are taken and the terminator is added
// here. out needs room for size bytes, and what lies behind the terminator is left as it was.
void GetText(const NPC_BYTE* field, size_t size, char* out) {
  size_t n = strnlen(reinterpret_cast<const char*>(field), size - 1);
  std::memcpy(out, field, n);
  out[n] = 0;
}

}  // namespace

// ---- login result
static_assert(4 + NPC_D_MPI_MON_POPEDOM_MAX + 4 == NPC_D_MPI_MON_LOGIN_OUT_SIZE);

// Needs no clearing first, because the three fields cover all 72 bytes: 0..3, 4..67 and 68..71.
void NPC_F_MPI_MON_LoginOut_Encode(const _NPC_S_MPI_MON_USER_LOGIN_PR_OUT_PARAM& in, NPC_BYTE* out) {
  WrLe32(out, in.dwAllPopedom);
  std::memcpy(out + 4, in.ucPopedom, NPC_D_MPI_MON_POPEDOM_MAX);
  WrLe32(out + 68, NPC_DWORD(in.iPopedomNum));
}

void NPC_F_MPI_MON_LoginOut_Decode(const NPC_BYTE* in, _NPC_S_MPI_MON_USER_LOGIN_PR_OUT_PARAM* out) {
  out->dwAllPopedom = RdLe32(in);
  std::memcpy(out->ucPopedom, in + 4, NPC_D_MPI_MON_POPEDOM_MAX);
  // The count comes from outside, so it is clamped to the table it describes: -1 becomes 0 and 100
  // becomes 64. Code that loops up to iPopedomNum therefore stays inside ucPopedom.
  NPC_INT n = NPC_INT(RdLe32(in + 68));
  out->iPopedomNum = n < 0 ? 0 : (n > NPC_D_MPI_MON_POPEDOM_MAX ? NPC_D_MPI_MON_POPEDOM_MAX : n);
}

// ---- configuration image
static_assert(1284 + NPC_D_MPI_MON_LOGIN_OUT_SIZE == NPC_D_MPI_MON_CONFIG_IMAGE_SIZE);
// The login block must end exactly where the login result starts: 440 + 844 = 1284.
static_assert(440 + NPC_D_MPI_MON_LOGIN_IN_SIZE == 1284);

void NPC_F_MPI_MON_ConfigImage_Encode(const _NPC_S_MPI_MON_CLIENT_CONFIG_IMAGE& in, NPC_BYTE* out) {
  // Zeroing first gives the gaps between fields, such as 134..135 and 376..439, a fixed value, and
  // it is also what leaves the password bytes zero.
  std::memset(out, 0, NPC_D_MPI_MON_CONFIG_IMAGE_SIZE);
  // The version is written as the caller set it. A default-constructed image carries 0, which the
  // decoder refuses, so it has to be set to 258 before encoding.
  WrLe32(out + 0, in.dwVersion);
  PutText(out + 4, 128, in.sServerAddr);
  WrLe16(out + 132, in.usServerPort);
  PutText(out + 136, 16, in.sUstServerAddr);
  WrLe16(out + 152, in.usUstServerPort);
  PutText(out + 156, 16, in.sAuthServerAddr);
  WrLe16(out + 172, in.usAuthServerPort);
  PutText(out + 176, 32, in.sServerFlag);
  WrLe32(out + 208, in.dwNatValue1);
  WrLe32(out + 212, in.dwNatValue2);
  PutText(out + 216, 32, in.sUserId);
  // 248..311: the password field stays zero; the password lives in the credential store.
  PutText(out + 312, 64, in.sClientId);
  std::memcpy(out + 440, in.ucLoginIn, NPC_D_MPI_MON_LOGIN_IN_SIZE);
  NPC_F_MPI_MON_LoginOut_Encode(in.tLoginOut, out + 1284);
}

bool NPC_F_MPI_MON_ConfigImage_Decode(const NPC_BYTE* in, size_t len,
                                      _NPC_S_MPI_MON_CLIENT_CONFIG_IMAGE* out) {
  if (!in || len != NPC_D_MPI_MON_CONFIG_IMAGE_SIZE) return false;
  if (RdLe32(in) != NPC_D_MPI_MON_CONFIG_IMAGE_VERSION) return false;
  // Decoding goes into a local image that is copied out at the end, so a refused input leaves *out
  // untouched.
  _NPC_S_MPI_MON_CLIENT_CONFIG_IMAGE img;
  img.dwVersion = RdLe32(in);
  GetText(in + 4, 128, img.sServerAddr);
  img.usServerPort = RdLe16(in + 132);
  GetText(in + 136, 16, img.sUstServerAddr);
  img.usUstServerPort = RdLe16(in + 152);
  GetText(in + 156, 16, img.sAuthServerAddr);
  img.usAuthServerPort = RdLe16(in + 172);
  GetText(in + 176, 32, img.sServerFlag);
  img.dwNatValue1 = RdLe32(in + 208);
  img.dwNatValue2 = RdLe32(in + 212);
  GetText(in + 216, 32, img.sUserId);
  GetText(in + 248, 64, img.sUserPwd);
  GetText(in + 312, 64, img.sClientId);
  std::memcpy(img.ucLoginIn, in + 440, NPC_D_MPI_MON_LOGIN_IN_SIZE);
  NPC_F_MPI_MON_LoginOut_Decode(in + 1284, &img.tLoginOut);
  *out = img;
  return true;
}

// ---- configuration table entry
void NPC_F_MPI_MON_ConfigEntry_Encode(const _NPC_S_MPI_MON_CLIENT_CONFIG_DATA& in, NPC_BYTE* out) {
  std::memset(out, 0, NPC_D_MPI_MON_CLIENT_CONFIG_ENTRY_SIZE);
  WrLe32(out, in.dwParamId);
  PutText(out + 4, 12, in.sParamName);
  // 16..67 stay zero
  WrLe32(out + 68, NPC_DWORD(in.iValueType));
  WrLe32(out + 72, NPC_DWORD(in.iIntValue));
  // The double travels as its 64-bit pattern. memcpy moves the bits without a pointer cast, and
  // WrLe64 then fixes the byte order.
  uint64_t bits;
  std::memcpy(&bits, &in.dRealValue, 8);
  npc::WrLe64(out + 76, bits);
  PutText(out + 84, 64, in.sTextValue);
}
static_assert(84 + 64 == NPC_D_MPI_MON_CLIENT_CONFIG_ENTRY_SIZE);

// Bytes 16..67 are skipped, as the encoder leaves them zero. The value type is taken over
// unchecked, so a reader must cope with values other than 0, 1 and 2.
void NPC_F_MPI_MON_ConfigEntry_Decode(const NPC_BYTE* in, _NPC_S_MPI_MON_CLIENT_CONFIG_DATA* out) {
  *out = {};
  out->dwParamId = RdLe32(in);
  GetText(in + 4, 12, out->sParamName);
  out->iValueType = NPC_INT(RdLe32(in + 68));
  out->iIntValue = NPC_INT(RdLe32(in + 72));
  uint64_t bits = npc::RdLe64(in + 76);
  std::memcpy(&out->dRealValue, &bits, 8);
  GetText(in + 84, 64, out->sTextValue);
}

// ---- device node
static_assert(264 + 4 == NPC_D_MPI_MON_DEV_NODE_SIZE);

// The text fields sit unaligned right behind the id type byte: 17 + 128 = 145 and 145 + 32 = 177.
// Bytes 13 and 183..187 carry nothing and stay zero.
void NPC_F_MPI_MON_DevNode_Encode(const _NPC_S_MPI_MON_DEV_NODE& in, NPC_BYTE* out) {
  std::memset(out, 0, NPC_D_MPI_MON_DEV_NODE_SIZE);
  WrLe32(out + 0, in.dwNodeId);
  WrLe32(out + 4, in.dwParentNodeId);
  WrLe32(out + 8, in.dwNodeType);
  out[12] = in.ucNodeKind;
  WrLe16(out + 14, in.usVendorId);
  out[16] = in.ucIdType;
  PutText(out + 17, 128, in.sNodeName);
  PutText(out + 145, 32, in.sDevId);
  out[177] = in.ucIfPtz;
  out[178] = in.ucIfVocTalk;
  out[179] = in.ucIfLongLat;
  out[180] = in.ucOnline;
  out[181] = in.ucRecording;
  out[182] = in.ucArming;
  WrLe32(out + 188, NPC_DWORD(in.iLongitude));
  // Coordinates are signed; the cast to an unsigned word keeps the bit pattern, and the decoder
  // casts it back, so negative values survive.
  WrLe32(out + 192, NPC_DWORD(in.iLatitude));
  std::memcpy(out + 196, in.ucPopedom, NPC_D_MPI_MON_POPEDOM_MAX);
  WrLe32(out + 260, NPC_DWORD(in.iPopedomNum));
  WrLe32(out + 264, in.dwPromptId);
}

void NPC_F_MPI_MON_DevNode_Decode(const NPC_BYTE* in, _NPC_S_MPI_MON_DEV_NODE* out) {
  *out = {};
  out->dwNodeId = RdLe32(in + 0);
  out->dwParentNodeId = RdLe32(in + 4);
  out->dwNodeType = RdLe32(in + 8);
  out->ucNodeKind = in[12];
  out->usVendorId = RdLe16(in + 14);
  out->ucIdType = in[16];
  GetText(in + 17, 128, out->sNodeName);
  GetText(in + 145, 32, out->sDevId);
  out->ucIfPtz = in[177];
  out->ucIfVocTalk = in[178];
  out->ucIfLongLat = in[179];
  out->ucOnline = in[180];
  out->ucRecording = in[181];
  out->ucArming = in[182];
  out->iLongitude = NPC_INT(RdLe32(in + 188));
  out->iLatitude = NPC_INT(RdLe32(in + 192));
  std::memcpy(out->ucPopedom, in + 196, NPC_D_MPI_MON_POPEDOM_MAX);
  // Same clamp as in the login result, since this count also describes a 64-byte table.
  NPC_INT n = NPC_INT(RdLe32(in + 260));
  out->iPopedomNum = n < 0 ? 0 : (n > NPC_D_MPI_MON_POPEDOM_MAX ? NPC_D_MPI_MON_POPEDOM_MAX : n);
  out->dwPromptId = RdLe32(in + 264);
}

// ---- device parameters
static_assert(312 + 4 == NPC_D_MPI_MON_DEV_PARAM_SIZE);

// The connection text ends at 44 + 256 = 300, where the three flag bytes begin. Byte 303 is a gap
// that puts the longitude at 304.
void NPC_F_MPI_MON_DevParam_Encode(const _NPC_S_SMP_COM_BODY_MONA_DEV_PARAM& in, NPC_BYTE* out) {
  std::memset(out, 0, NPC_D_MPI_MON_DEV_PARAM_SIZE);
  PutText(out + 0, 32, in.sDevId);
  WrLe32(out + 32, in.dwConnMode);
  WrLe32(out + 36, in.dwDevType);
  WrLe32(out + 40, in.dwVendorId);
  PutText(out + 44, 256, in.sConnParam);
  out[300] = in.ucIfPtz;
  out[301] = in.ucIfVocTalk;
  out[302] = in.ucIfLongLat;
  WrLe32(out + 304, NPC_DWORD(in.iLongitude));
  WrLe32(out + 308, NPC_DWORD(in.iLatitude));
  WrLe32(out + 312, in.dwPromptId);
}

void NPC_F_MPI_MON_DevParam_Decode(const NPC_BYTE* in, _NPC_S_SMP_COM_BODY_MONA_DEV_PARAM* out) {
  *out = {};
  GetText(in + 0, 32, out->sDevId);
  out->dwConnMode = RdLe32(in + 32);
  out->dwDevType = RdLe32(in + 36);
  out->dwVendorId = RdLe32(in + 40);
  GetText(in + 44, 256, out->sConnParam);
  out->ucIfPtz = in[300];
  out->ucIfVocTalk = in[301];
  out->ucIfLongLat = in[302];
  out->iLongitude = NPC_INT(RdLe32(in + 304));
  out->iLatitude = NPC_INT(RdLe32(in + 308));
  out->dwPromptId = RdLe32(in + 312);
}

// ---- push record
static_assert(4 + NPC_D_MPI_MON_PUSH_PAYLOAD_SIZE == NPC_D_MPI_MON_PUSH_MSG_SIZE);
static_assert(8 + NPC_D_MPI_MON_DEV_NODE_SIZE <= NPC_D_MPI_MON_PUSH_MSG_SIZE);
// A 12-byte head and 254 values of four bytes fill the record exactly: 12 + 1016 = 1028.
static_assert(12 + 4 * NPC_D_MPI_MON_PUSH_GPOP_MAX_VALUES <= NPC_D_MPI_MON_PUSH_MSG_SIZE);

void _NPC_S_MPI_MON_PUSH_MSG::SetType(NPC_DWORD type) { WrLe32(bytes, type); }
NPC_DWORD _NPC_S_MPI_MON_PUSH_MSG::Type() const { return RdLe32(bytes); }
void _NPC_S_MPI_MON_PUSH_MSG::SetU32(size_t offset, NPC_DWORD v) {
  // A value that would not fit is dropped silently; 1024 is the last offset accepted. Offset 0
  // would overwrite the type, so payload offsets start at 4.
  if (offset + 4 <= sizeof(bytes)) WrLe32(bytes + offset, v);
}
void _NPC_S_MPI_MON_PUSH_MSG::SetText(size_t offset, size_t width, const char* text,
                                      size_t maxLen) {
  if (offset + width > sizeof(bytes) || width == 0) return;
  // The width includes the NUL, so a width of 32 holds 31 characters even if maxLen asks for 40. A
  // smaller maxLen shortens the text further, while the whole width is still cleared.
  if (maxLen > width - 1) maxLen = width - 1;
  std::memset(bytes + offset, 0, width);
  if (!text) return;
  size_t n = strnlen(text, maxLen);
  std::memcpy(bytes + offset, text, n);
}

// ---- checker records
void NPC_F_MPI_MON_DSCT_EncodeRecord(const char* addr, NPC_USHORT port, NPC_USHORT state,
                                     NPC_BYTE* out) {
  PutText(out, 128, addr);
  WrLe16(out + 128, port);
  WrLe16(out + 130, state);
}

// addr128 must point to at least 128 bytes, because a full field yields 127 characters and a NUL.
void NPC_F_MPI_MON_DSCT_DecodeRecord(const NPC_BYTE* in, char* addr128, NPC_USHORT* port,
                                     NPC_USHORT* state) {
  GetText(in, 128, addr128);
  *port = RdLe16(in + 128);
  *state = RdLe16(in + 130);
}
