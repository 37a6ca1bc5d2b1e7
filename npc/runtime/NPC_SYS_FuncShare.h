// Small shared helpers: the millisecond tick and sleep, calendar records and
// their conversions, checksums, address and hex texts, in-place text edits
// and an MSB-first bit reader for variable-length codes.
#pragma once

#include <ctime>

#include "npc/runtime/NPC_TypeDefs.h"

// Calendar date and time in local time (12 bytes; crosses interfaces and is
// carried inside order bodies). Text form "%4.4d-%2.2d-%2.2d %2.2d:%2.2d:%2.2d".
struct _NPC_S_TD_DATE_TIME {
  NPC_USHORT usYear;   // e.g. 2014
  NPC_USHORT usMonth;  // 1-12
  NPC_BYTE ucDay;      // 1-31
  NPC_BYTE ucHour;     // 0-23
  NPC_BYTE ucMinute;   // 0-59
  NPC_BYTE ucSecond;   // 0-59
  NPC_INT iMinSecond;  // trailing field, written 0 by the conversions
};
static_assert(sizeof(_NPC_S_TD_DATE_TIME) == 12, "date-time record is 12 bytes");

// Time of day; text form "%2.2d:%2.2d:%2.2d".
struct _NPC_S_TD_TIME {
  NPC_BYTE ucHour;
  NPC_BYTE ucMinute;
  NPC_BYTE ucSecond;
};
static_assert(sizeof(_NPC_S_TD_TIME) == 3, "time-of-day record is 3 bytes");

// ---- tick, sleep, random
// Unsigned 32-bit millisecond tick of the library clock; wraps about every
// 49.7 days, so elapsed time is always the unsigned difference of two ticks.
NPC_DWORD NPC_F_SYS_GetTickCount();
void NPC_F_SYS_Sleep(NPC_INT ms);
// A non-negative pseudo-random number from the library's private generator.
NPC_INT NPC_F_SYS_GetRandomNumber();

// ---- calendar conversions (local time)
// text needs at least 20 bytes.
void NPC_F_SYS_Time_To_Str(time_t t, NPC_CHAR* text);
// -1 when the text is later than 2038-01-19 11:14:07 or unreadable.
time_t NPC_F_SYS_Str_To_Time(const NPC_CHAR* text);
time_t NPC_F_SYS_TimeParam_To_Timet(NPC_INT year, NPC_INT month, NPC_INT day, NPC_INT hour,
                                    NPC_INT minute, NPC_INT second);
void NPC_F_SYS_Timet_To_TimeParam(time_t t, NPC_INT* year, NPC_INT* month, NPC_INT* day,
                                  NPC_INT* hour, NPC_INT* minute, NPC_INT* second);
void NPC_F_SYS_Timet_To_TdTime(time_t t, _NPC_S_TD_DATE_TIME* record);
time_t NPC_F_SYS_TdTime_To_Timet(const _NPC_S_TD_DATE_TIME* record);
void NPC_F_SYS_StrTime_To_TdTime(const NPC_CHAR* text, _NPC_S_TD_DATE_TIME* record);
void NPC_F_SYS_TdTime_To_TimeStr(const _NPC_S_TD_DATE_TIME* record, NPC_CHAR* text);
NPC_INT NPC_F_SYS_ComputeTdTimeLen(const _NPC_S_TD_DATE_TIME* a, const _NPC_S_TD_DATE_TIME* b);
// Time of day as "h:m:s".
void NPC_F_SYS_Str_To_Time(const NPC_CHAR* text, _NPC_S_TD_TIME* timeOfDay);
void NPC_F_SYS_Time_To_Str(const _NPC_S_TD_TIME* timeOfDay, NPC_CHAR* text);

// ---- text scanning
void NPC_F_SYS_StrOp_JumpSpace(const NPC_CHAR** p);
// 0 success, 1 already at the end, 2 section of maxLength characters or more.
NPC_INT NPC_F_SYS_StrOp_GetSectString(const NPC_CHAR** p, NPC_CHAR separator, NPC_INT maxLength,
                                      NPC_CHAR* out);
NPC_BOOL NPC_F_SYS_QueryStr(const NPC_BYTE* data, NPC_INT length, const NPC_CHAR* pattern,
                            NPC_INT* position, NPC_INT* remaining);
NPC_BOOL NPC_F_SYS_GetLineData(const NPC_BYTE* data, NPC_INT length, NPC_INT* lineLength,
                               const NPC_BYTE** next, NPC_INT* remaining);

// ---- checksum of the stored files (RFC 1071 over little-endian words)
NPC_WORD NPC_F_SYS_CheckSum(const void* data, NPC_INT length);

// ---- addresses
void NPC_F_SYS_GetIpaddrStrByHost(NPC_DWORD address, NPC_CHAR* text);
NPC_DWORD NPC_F_SYS_IpaddrStrToHostIpaddr(const NPC_CHAR* text);
void NPC_F_SYS_GetStringMacAddr(const NPC_BYTE* sixBytes, NPC_CHAR* text);
NPC_BOOL NPC_F_SYS_CheckMacStrAddr(const NPC_CHAR* text);
NPC_BOOL NPC_F_SYS_GetBitMacAddr(const NPC_CHAR* text, NPC_BYTE* sixBytes);

// ---- hex and strings
// Allocates 3n + 1 bytes ("%2.2X " per byte); the caller frees with free().
NPC_BOOL NPC_F_SYS_BitDataToHexStr(const NPC_BYTE* data, NPC_INT n, NPC_CHAR** text);
NPC_DWORD NPC_F_SYS_HexStrToDWORD(const NPC_CHAR* text);
// In-place edits take the buffer's capacity and refuse (0) to overflow it.
NPC_BOOL NPC_F_SYS_ReplaceString(NPC_CHAR* text, NPC_INT capacity, NPC_INT position,
                                 NPC_INT count, const NPC_CHAR* replacement);
NPC_BOOL NPC_F_SYS_ReplaceStringEx(NPC_CHAR* text, NPC_INT capacity, const NPC_CHAR* pattern,
                                   const NPC_CHAR* replacement);
NPC_BOOL NPC_F_SYS_ReplaceJsonValue(NPC_CHAR* text, NPC_INT capacity, const NPC_CHAR* name,
                                    const NPC_CHAR* newValue);
NPC_INT NPC_F_SYS_StrCaseCmp(const NPC_CHAR* a, const NPC_CHAR* b);
void NPC_F_SYS_RemoveLeftSpace(NPC_CHAR* text);
void NPC_F_SYS_RemoveRightSpace(NPC_CHAR* text);
void NPC_F_SYS_RemoveTwoWaySpace(NPC_CHAR* text);
// Five bits per character of a 32-character alphabet, MSB first; out needs
// (length * 8 + 4) / 5 + 1 bytes.
NPC_BOOL NPC_F_SYS_BIT_Encode(const NPC_BYTE* data, NPC_INT length, const NPC_CHAR* alphabet,
                              NPC_CHAR* out);
// Checks the alphabet and the text only; it decodes nothing, so it reports
// failure (0) and a length of 0 in every case.
NPC_BOOL NPC_F_SYS_BIT_Decode(const NPC_CHAR* text, const NPC_CHAR* alphabet, NPC_BYTE* data,
                              NPC_INT* length);

// ---- bit reader (MSB first). State: byte pointer, bit position within the
// byte (0 = most significant), bytes left. Reading past the end yields 0 bits
// and does not move.
NPC_INT NPC_F_SYS_MG_get_one_bit(const NPC_BYTE** p, NPC_INT* bitPos, NPC_INT* bytesLeft);
NPC_DWORD NPC_F_SYS_MG_read_bits(const NPC_BYTE** p, NPC_INT* bitPos, NPC_INT* bytesLeft,
                                 NPC_INT n);
// Unsigned Exp-Golomb; a run of more than 31 zero bits is capped at 31.
NPC_DWORD NPC_F_SYS_MG_get_ue(const NPC_BYTE** p, NPC_INT* bitPos, NPC_INT* bytesLeft);
