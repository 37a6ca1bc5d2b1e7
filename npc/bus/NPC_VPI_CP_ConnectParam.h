// Connection-parameter text: "Name=value,Name=value,..." and the record that
// builds and parses it.
//
// Everything a module needs to reach one camera travels as one such text.
// Names are case-sensitive; a value never holds a comma (it may hold '=');
// numbers are decimal; the whole text is at most 1023 characters. Every
// operation accepts a null record and then returns 0 or null; nothing here
// logs (connection texts carry passwords).
#pragma once

#include "npc/runtime/NPC_TypeDefs.h"

// Parameter ids; only 0-14 have names.
enum : NPC_INT {
  NPC_D_VPI_CP_PARAM_ID_VendorId = 0,
  NPC_D_VPI_CP_PARAM_ID_DevIp = 1,
  NPC_D_VPI_CP_PARAM_ID_DevPort = 2,
  NPC_D_VPI_CP_PARAM_ID_DevUserName = 3,
  NPC_D_VPI_CP_PARAM_ID_DevUserPwd = 4,
  NPC_D_VPI_CP_PARAM_ID_DevChNo = 5,
  NPC_D_VPI_CP_PARAM_ID_DevId = 6,
  NPC_D_VPI_CP_PARAM_ID_DevStreamNo = 7,
  NPC_D_VPI_CP_PARAM_ID_RtspUrl = 8,
  NPC_D_VPI_CP_PARAM_ID_SipUrl = 9,
  NPC_D_VPI_CP_PARAM_ID_HttpUrl = 10,
  NPC_D_VPI_CP_PARAM_ID_ExtParam1 = 11,
  NPC_D_VPI_CP_PARAM_ID_ExtParam2 = 12,
  NPC_D_VPI_CP_PARAM_ID_ExtParam3 = 13,
  NPC_D_VPI_CP_PARAM_ID_ExtParam4 = 14,
};

inline constexpr int NPC_D_VPI_CP_MAX_PARAM_ID_NUM = 50;   // ids 0-49, also the entry limit
inline constexpr int NPC_D_VPI_CP_NAME_SLOT_LEN = 32;
inline constexpr int NPC_D_VPI_CP_TEXT_BUF_LEN = 1024;     // text of at most 1023 characters
inline constexpr int NPC_D_VPI_CP_VALUE_BUF_LEN = 512;     // values of at most 511 characters
inline constexpr int NPC_D_VPI_CP_PARSE_NAME_LIMIT = 64;   // parser skips names this long

struct _NPC_S_VPI_CP_PARAM_DATA;  // opaque

_NPC_S_VPI_CP_PARAM_DATA* NPC_F_VPI_CP_CreateConnectParam();
void NPC_F_VPI_CP_DestroyConnectParam(_NPC_S_VPI_CP_PARAM_DATA* record);
void NPC_F_VPI_CP_ClearParam(_NPC_S_VPI_CP_PARAM_DATA* record);

// Stores the value (cut to 511 characters) and appends "name=value" (the
// whole value) to the text. Refuses (0) a null value, a value with a comma,
// an id without a name, a 51st value and a value that would leave fewer
// than 32 characters of room in the text.
NPC_BOOL NPC_F_VPI_CP_AddParam(_NPC_S_VPI_CP_PARAM_DATA* record, NPC_INT id, const char* value);

const char* NPC_F_VPI_CP_GetParamStr(_NPC_S_VPI_CP_PARAM_DATA* record);
const char* NPC_F_VPI_CP_GetParamNameStrByParamId(_NPC_S_VPI_CP_PARAM_DATA* record, NPC_INT id);

// Adds every known pair of the text to what the record holds; unknown
// names, names of 64 or more and values of 512 or more characters are
// skipped; an empty name ends the parse. 0 when an add failed (or on null).
NPC_BOOL NPC_F_VPI_CP_ParserParamStr(_NPC_S_VPI_CP_PARAM_DATA* record, const char* text);

// The first value stored under the id, or null.
const char* NPC_F_VPI_CP_GetParamValue(_NPC_S_VPI_CP_PARAM_DATA* record, NPC_INT id);
// Copies the first value of the id: with length >= 1 at most length - 1
// characters and a NUL; with length < 1 the whole value (the buffer must
// then hold 512 bytes). 0 when the id has no value.
NPC_BOOL NPC_F_VPI_CP_GetParamValue(_NPC_S_VPI_CP_PARAM_DATA* record, NPC_INT id, NPC_INT length,
                                    char* buffer);
// The value read as a decimal number as atoi does (no number gives 0).
NPC_BOOL NPC_F_VPI_CP_GetParamValueByInt(_NPC_S_VPI_CP_PARAM_DATA* record, NPC_INT id,
                                         NPC_INT* out);
// The same, truncated to its low 16 bits.
NPC_BOOL NPC_F_VPI_CP_GetParamValueByUShort(_NPC_S_VPI_CP_PARAM_DATA* record, NPC_INT id,
                                            NPC_USHORT* out);
