/*
 * Converts calendar times, texts, addresses, hex and bit codes in buffers that belong to the
 * caller, and passes tick, sleep and random calls on to the clock and the generator. Conversions
 * to time_t end in LocalToTimet and conversions from it start in TimetToLocal, so both directions
 * share one idea of local time. The pattern and JSON edits only locate a span and leave the bounds
 * check and the move to NPC_F_SYS_ReplaceString. No state is kept here: the bit reader's position
 * lives in three variables of the caller, which must go unchanged from one call to the next.
 */
#include "npc/runtime/NPC_SYS_FuncShare.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "npc/runtime/NPC_SYS_Clock.h"
#include "npc/runtime/NPC_SYS_Random.h"

// ---------------------------------------------------------------- tick, sleep, random

NPC_DWORD NPC_F_SYS_GetTickCount() { return NPC_DWORD(npc::Clock::NowMs()); }

// A negative ms counts as 0; cast directly to uint64_t, -1 would become an almost endless sleep.
void NPC_F_SYS_Sleep(NPC_INT ms) { npc::Clock::SleepMs(ms > 0 ? uint64_t(ms) : 0); }

// Clearing the top bit keeps the value within 0 to 2147483647, so the conversion to a signed
// NPC_INT cannot turn it negative.
NPC_INT NPC_F_SYS_GetRandomNumber() { return NPC_INT(npc::Random32() & 0x7FFFFFFF); }

// ---------------------------------------------------------------- calendar

namespace {

// Precision and width together pad with zeros, so a four-digit year gives exactly 19 characters
// and comparing two such texts as strings orders them by time.
constexpr const char* kTimeFmt = "%4.4d-%2.2d-%2.2d %2.2d:%2.2d:%2.2d";
// The last second of a signed 32-bit time is 03:14:07 UTC; this is that moment on a clock eight
// hours ahead. It is compared as text, so the limit does not move with the process's time zone.
constexpr const char* kLastTime = "2038-01-19 11:14:07";

// mktime normalises fields that are out of range instead of refusing them: month 13 of 2014
// becomes January 2015. It returns -1 when the time cannot be represented.
time_t LocalToTimet(int year, int month, int day, int hour, int minute, int second) {
  struct tm tmv = {};
  // struct tm counts years from 1900 and months from 0, so March 2014 is stored as 114 and 2.
  tmv.tm_year = year - 1900;
  tmv.tm_mon = month - 1;
  tmv.tm_mday = day;
  tmv.tm_hour = hour;
  tmv.tm_min = minute;
  tmv.tm_sec = second;
  tmv.tm_isdst = -1;  // the platform decides daylight saving time
  return mktime(&tmv);
}

// localtime_r fills a struct of this call, so threads converting at the same time do not overwrite
// each other's result as they could with localtime.
struct tm TimetToLocal(time_t t) {
  struct tm tmv = {};
  localtime_r(&t, &tmv);
  return tmv;
}

}  // namespace

void NPC_F_SYS_Time_To_Str(time_t t, NPC_CHAR* text) {
  if (!text) return;
  struct tm tmv = TimetToLocal(t);
  // 20 bytes hold the 19 characters and the terminator; anything longer is cut to fit.
  std::snprintf(text, 20, kTimeFmt, tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour,
                tmv.tm_min, tmv.tm_sec);
}

time_t NPC_F_SYS_Str_To_Time(const NPC_CHAR* text) {
  if (!text) return -1;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  // One field read is enough to go on. Fields that were not read stay 0, so "2014-03-05" means
  // midnight of that day.
  if (std::sscanf(text, "%4d-%2d-%2d %2d:%2d:%2d", &y, &mo, &d, &h, &mi, &s) < 1) return -1;
  char norm[64];
  // The limit check needs fixed-width text: "2014-3-5 7:8:9" is first rewritten as "2014-03-05
  // 07:08:09", since the raw form would not sort by time.
  std::snprintf(norm, sizeof norm, kTimeFmt, y, mo, d, h, mi, s);
  // Times past the 32-bit limit are refused, also where time_t is 64-bit.
  if (std::strcmp(norm, kLastTime) > 0) return -1;
  return LocalToTimet(y, mo, d, h, mi, s);
}

time_t NPC_F_SYS_TimeParam_To_Timet(NPC_INT year, NPC_INT month, NPC_INT day, NPC_INT hour,
                                    NPC_INT minute, NPC_INT second) {
  return LocalToTimet(year, month, day, hour, minute, second);
}

void NPC_F_SYS_Timet_To_TimeParam(time_t t, NPC_INT* year, NPC_INT* month, NPC_INT* day,
                                  NPC_INT* hour, NPC_INT* minute, NPC_INT* second) {
  struct tm tmv = TimetToLocal(t);
  // Each output may be null, so a caller can ask for just the parts it needs.
  if (year) *year = tmv.tm_year + 1900;
  if (month) *month = tmv.tm_mon + 1;
  if (day) *day = tmv.tm_mday;
  if (hour) *hour = tmv.tm_hour;
  if (minute) *minute = tmv.tm_min;
  if (second) *second = tmv.tm_sec;
}

void NPC_F_SYS_Timet_To_TdTime(time_t t, _NPC_S_TD_DATE_TIME* r) {
  if (!r) return;
  struct tm tmv = TimetToLocal(t);
  r->usYear = NPC_USHORT(tmv.tm_year + 1900);
  r->usMonth = NPC_USHORT(tmv.tm_mon + 1);
  r->ucDay = NPC_BYTE(tmv.tm_mday);
  r->ucHour = NPC_BYTE(tmv.tm_hour);
  r->ucMinute = NPC_BYTE(tmv.tm_min);
  r->ucSecond = NPC_BYTE(tmv.tm_sec);
  r->iMinSecond = 0;
}

time_t NPC_F_SYS_TdTime_To_Timet(const _NPC_S_TD_DATE_TIME* r) {
  if (!r) return -1;
  return LocalToTimet(r->usYear, r->usMonth, r->ucDay, r->ucHour, r->ucMinute, r->ucSecond);
}

void NPC_F_SYS_StrTime_To_TdTime(const NPC_CHAR* text, _NPC_S_TD_DATE_TIME* r) {
  if (!text || !r) return;
  // The values start from the record, so a text that ends early keeps the remaining fields:
  // "2014-03-05" changes the date and leaves the time of day. The ints are also needed because %d
  // stores a whole int, wider than the record's fields.
  int v[6] = {r->usYear, r->usMonth, r->ucDay, r->ucHour, r->ucMinute, r->ucSecond};
  std::sscanf(text, "%4d-%2d-%2d %2d:%2d:%2d", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
  r->usYear = NPC_USHORT(v[0]);
  r->usMonth = NPC_USHORT(v[1]);
  r->ucDay = NPC_BYTE(v[2]);
  r->ucHour = NPC_BYTE(v[3]);
  r->ucMinute = NPC_BYTE(v[4]);
  r->ucSecond = NPC_BYTE(v[5]);
  r->iMinSecond = 0;
}

void NPC_F_SYS_TdTime_To_TimeStr(const _NPC_S_TD_DATE_TIME* r, NPC_CHAR* text) {
  if (!r || !text) return;
  std::snprintf(text, 20, kTimeFmt, r->usYear, r->usMonth, r->ucDay, r->ucHour, r->ucMinute,
                r->ucSecond);
}

// The distance in seconds without its sign: 10:00:00 and 10:01:30 of one day give 90 in either
// order. A null record gives 0, the same as two equal times.
NPC_INT NPC_F_SYS_ComputeTdTimeLen(const _NPC_S_TD_DATE_TIME* a, const _NPC_S_TD_DATE_TIME* b) {
  if (!a || !b) return 0;
  long long d = (long long)NPC_F_SYS_TdTime_To_Timet(a) - (long long)NPC_F_SYS_TdTime_To_Timet(b);
  return NPC_INT(d < 0 ? -d : d);
}

void NPC_F_SYS_Str_To_Time(const NPC_CHAR* text, _NPC_S_TD_TIME* tod) {
  if (!text || !tod) return;
  const char* p = text;
  while (*p == ' ' || *p == '\t') ++p;
  // Fields are filled from left to right and parsing stops at the first missing section: "8:30"
  // sets hour and minute and leaves the second as it was.
  NPC_BYTE* fields[3] = {&tod->ucHour, &tod->ucMinute, &tod->ucSecond};
  for (NPC_BYTE* f : fields) {
    char part[12];
    if (NPC_F_SYS_StrOp_GetSectString(&p, ':', 12, part) != 0) return;
    *f = NPC_BYTE(std::atoi(part));
  }
}

void NPC_F_SYS_Time_To_Str(const _NPC_S_TD_TIME* tod, NPC_CHAR* text) {
  if (!tod || !text) return;
  // Three values of at most two digits, two colons and the terminator make 9 bytes.
  std::snprintf(text, 9, "%2.2d:%2.2d:%2.2d", tod->ucHour, tod->ucMinute, tod->ucSecond);
}

// ---------------------------------------------------------------- text scanning

void NPC_F_SYS_StrOp_JumpSpace(const NPC_CHAR** p) {
  if (!p || !*p) return;
  while (**p == ' ' || **p == '\t') ++*p;
}

// Copies the text up to the separator and moves *p past it: "a:b" yields "a", then "b", then 1. A
// separator at the very end gives no extra empty section. On 1 or 2 neither *p nor out changes, so
// the call can be repeated with a larger buffer.
NPC_INT NPC_F_SYS_StrOp_GetSectString(const NPC_CHAR** p, NPC_CHAR separator, NPC_INT maxLength,
                                      NPC_CHAR* out) {
  if (!p || !*p || !out) return 1;
  if (**p == '\0') return 1;
  const char* end = std::strchr(*p, separator);
  size_t n = end ? size_t(end - *p) : std::strlen(*p);
  // A section of exactly maxLength characters is refused too, because the terminator needs a byte.
  if (maxLength <= 0 || n >= size_t(maxLength)) return 2;
  std::memcpy(out, *p, n);
  out[n] = '\0';
  *p = end ? end + 1 : *p + n;
  return 0;
}

NPC_BOOL NPC_F_SYS_QueryStr(const NPC_BYTE* data, NPC_INT length, const NPC_CHAR* pattern,
                            NPC_INT* position, NPC_INT* remaining) {
  if (!data || length <= 0 || !pattern) return NPC_FALSE;
  size_t m = std::strlen(pattern);
  if (m == 0 || m > size_t(length)) return NPC_FALSE;
  // memmem is bounded by length, so the data may contain zero bytes and needs no terminator.
  const void* hit = memmem(data, size_t(length), pattern, m);
  if (!hit) return NPC_FALSE;
  NPC_INT pos = NPC_INT(static_cast<const NPC_BYTE*>(hit) - data);
  if (position) *position = pos;
  // The rest is counted from the start of the match, the pattern included: a hit at 4 in 10 bytes
  // leaves 6.
  if (remaining) *remaining = length - pos;
  return NPC_TRUE;
}

// The line length includes the CR LF pair: for "ab\r\ncd" it is 4, next points at "c" and 2 bytes
// remain. Without a complete line the outputs stay untouched, so the caller can collect more data
// and try again.
NPC_BOOL NPC_F_SYS_GetLineData(const NPC_BYTE* data, NPC_INT length, NPC_INT* lineLength,
                               const NPC_BYTE** next, NPC_INT* remaining) {
  NPC_INT pos = 0;
  if (!NPC_F_SYS_QueryStr(data, length, "\r\n", &pos, nullptr)) return NPC_FALSE;
  NPC_INT line = pos + 2;
  if (lineLength) *lineLength = line;
  if (next) *next = data + line;
  if (remaining) *remaining = length - line;
  return NPC_TRUE;
}

// ---------------------------------------------------------------- checksum

NPC_WORD NPC_F_SYS_CheckSum(const void* data, NPC_INT length) {
  const auto* p = static_cast<const NPC_BYTE*>(data);
  uint32_t total = 0;
  NPC_INT i = 0;
  if (p) {
    // Words are built by arithmetic, low byte first, so the sum does not depend on the machine's
    // byte order.
    for (; i + 1 < length; i += 2) total += uint32_t(p[i]) + uint32_t(p[i + 1]) * 256u;
    // An odd last byte counts as the low half of a word whose high half is 0.
    if (i < length) total += p[i];
  }
  // The carries are folded back in twice, because the first fold can carry again: 0x1FFFF gives
  // 0x10000, then 0x10001, whose low half is 1, and the result is 0xFFFE. Null or empty data gives
  // 0xFFFF.
  total = (total >> 16) + (total & 0xFFFF);
  total += total >> 16;
  return NPC_WORD(~total & 0xFFFF);
}

// ---------------------------------------------------------------- addresses

void NPC_F_SYS_GetIpaddrStrByHost(NPC_DWORD a, NPC_CHAR* text) {
  if (!text) return;
  // The number is in host order, highest byte first in the text; 16 bytes hold the longest form
  // and its terminator.
  std::snprintf(text, 16, "%u.%u.%u.%u", (a >> 24) & 0xFF, (a >> 16) & 0xFF, (a >> 8) & 0xFF,
                a & 0xFF);
}

NPC_DWORD NPC_F_SYS_IpaddrStrToHostIpaddr(const NPC_CHAR* text) {
  if (!text) return 0xFFFFFFFFu;
  unsigned v[4];
  char tail;
  // The extra %c catches trailing text: any character after the fourth number raises the count to
  // 5 and the text is refused.
  if (std::sscanf(text, "%3u.%3u.%3u.%3u%c", &v[0], &v[1], &v[2], &v[3], &tail) != 4)
    return 0xFFFFFFFFu;
  for (unsigned x : v)
    if (x > 255) return 0xFFFFFFFFu;
  // sscanf skips blanks before a number and accepts a sign, so this scan refuses texts such as "
  // 1" or "+1" within an otherwise valid address.
  for (const char* c = text; *c; ++c)
    if (!std::isdigit(static_cast<unsigned char>(*c)) && *c != '.') return 0xFFFFFFFFu;
  return (v[0] << 24) | (v[1] << 16) | (v[2] << 8) | v[3];
}

void NPC_F_SYS_GetStringMacAddr(const NPC_BYTE* b, NPC_CHAR* text) {
  if (!b || !text) return;
  std::snprintf(text, 18, "%2.2X-%2.2X-%2.2X-%2.2X-%2.2X-%2.2X", b[0], b[1], b[2], b[3], b[4],
                b[5]);
}

NPC_BOOL NPC_F_SYS_CheckMacStrAddr(const NPC_CHAR* text) {
  if (!text || std::strlen(text) != 17) return NPC_FALSE;
  for (int i = 0; i < 17; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Positions 2, 5, 8, 11 and 14 hold the dashes, the other twelve hold hex digits.
    if (i % 3 == 2) {
      if (c != '-') return NPC_FALSE;
    } else if (!std::isxdigit(c)) {
      return NPC_FALSE;
    }
  }
  return NPC_TRUE;
}

NPC_BOOL NPC_F_SYS_GetBitMacAddr(const NPC_CHAR* text, NPC_BYTE* b) {
  // The text is checked in full before the first byte is written, so b is unchanged on failure.
  if (!b || !NPC_F_SYS_CheckMacStrAddr(text)) return NPC_FALSE;
  for (int i = 0; i < 6; ++i) {
    char pair[3] = {text[i * 3], text[i * 3 + 1], 0};
    b[i] = NPC_BYTE(std::strtoul(pair, nullptr, 16));
  }
  return NPC_TRUE;
}

// ---------------------------------------------------------------- hex and strings

NPC_BOOL NPC_F_SYS_BitDataToHexStr(const NPC_BYTE* data, NPC_INT n, NPC_CHAR** text) {
  if (!text || n < 0 || (n > 0 && !data)) return NPC_FALSE;
  // A blank follows the last byte too: 0x0A 0xFF becomes "0A FF ". With n 0 the result is an empty
  // text that must still be freed.
  auto* t = static_cast<char*>(std::malloc(size_t(n) * 3 + 1));
  if (!t) return NPC_FALSE;
  static const char kHex[] = "0123456789ABCDEF";
  for (NPC_INT i = 0; i < n; ++i) {
    t[i * 3] = kHex[data[i] >> 4];
    t[i * 3 + 1] = kHex[data[i] & 0xF];
    t[i * 3 + 2] = ' ';
  }
  t[size_t(n) * 3] = '\0';
  *text = t;
  return NPC_TRUE;
}

NPC_DWORD NPC_F_SYS_HexStrToDWORD(const NPC_CHAR* text) {
  if (!text) return 0;
  // strtoul stops at the first character that is not a hex digit and accepts a leading "0x"; a
  // text without digits gives 0.
  return NPC_DWORD(std::strtoul(text, nullptr, 16));
}

// Replaces count characters from position, both clamped to the text. A refused edit leaves the
// text unchanged. The replacement must not lie inside text, since the tail is moved before it is
// copied.
NPC_BOOL NPC_F_SYS_ReplaceString(NPC_CHAR* text, NPC_INT capacity, NPC_INT position,
                                 NPC_INT count, const NPC_CHAR* replacement) {
  if (!text || !replacement || capacity <= 0) return NPC_FALSE;
  size_t len = strnlen(text, size_t(capacity));
  if (len >= size_t(capacity)) return NPC_FALSE;  // not terminated inside its buffer
  size_t pos = position < 0 ? 0 : size_t(position) > len ? len : size_t(position);
  size_t cnt = count < 0 ? 0 : size_t(count) > len - pos ? len - pos : size_t(count);
  size_t rep = std::strlen(replacement);
  // cnt is at most len, so subtracting first cannot wrap below zero.
  size_t newLen = len - cnt + rep;
  if (newLen + 1 > size_t(capacity)) return NPC_FALSE;
  // The tail moves first, with its terminator, to open or close the gap. In "abcdef" with position
  // 2, count 2 and "XYZ", the three bytes of "ef" move from 4 to 5 and the result is "abXYZef".
  std::memmove(text + pos + rep, text + pos + cnt, len - pos - cnt + 1);
  std::memcpy(text + pos, replacement, rep);
  return NPC_TRUE;
}

NPC_BOOL NPC_F_SYS_ReplaceStringEx(NPC_CHAR* text, NPC_INT capacity, const NPC_CHAR* pattern,
                                   const NPC_CHAR* replacement) {
  if (!text || !pattern || !*pattern || !replacement) return NPC_FALSE;
  // Only the first occurrence is replaced.
  const char* hit = std::strstr(text, pattern);
  if (!hit) return NPC_FALSE;
  return NPC_F_SYS_ReplaceString(text, capacity, NPC_INT(hit - text), NPC_INT(std::strlen(pattern)),
                                 replacement);
}

NPC_BOOL NPC_F_SYS_ReplaceJsonValue(NPC_CHAR* text, NPC_INT capacity, const NPC_CHAR* name,
                                    const NPC_CHAR* newValue) {
  if (!text || !name || !newValue) return NPC_FALSE;
  size_t nameLen = std::strlen(name);
  // 127 characters, two quotes and the terminator fit into quoted; a longer name would be cut and
  // could match another one.
  if (nameLen >= 128) return NPC_FALSE;
  char quoted[132];
  std::snprintf(quoted, sizeof quoted, "\"%s\"", name);
  char* hit = std::strstr(text, quoted);
  if (!hit) return NPC_FALSE;
  // The search starts behind the closing quote, so a colon within the name is not taken for the
  // separator.
  char* colon = std::strchr(hit + nameLen + 2, ':');
  if (!colon) return NPC_FALSE;
  char* v = colon + 1;
  while (*v == ' ' || *v == '\t' || *v == '\r' || *v == '\n') ++v;
  char* comma = std::strchr(v, ',');
  size_t oldLen = comma ? size_t(comma - v) : std::strlen(v);
  // The new value goes in as it stands, so a JSON string must bring its own quotes.
  return NPC_F_SYS_ReplaceString(text, capacity, NPC_INT(v - text), NPC_INT(oldLen), newValue);
}

NPC_INT NPC_F_SYS_StrCaseCmp(const NPC_CHAR* a, const NPC_CHAR* b) {
  // Null sorts before every string, and two nulls are equal.
  if (!a || !b) return a == b ? 0 : (a ? 1 : -1);
  return strcasecmp(a, b);
}

void NPC_F_SYS_RemoveLeftSpace(NPC_CHAR* text) {
  if (!text) return;
  size_t i = 0;
  while (text[i] == ' ' || text[i] == '\t') ++i;
  if (i) std::memmove(text, text + i, std::strlen(text + i) + 1);
}

void NPC_F_SYS_RemoveRightSpace(NPC_CHAR* text) {
  if (!text) return;
  size_t n = std::strlen(text);
  while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '\t')) text[--n] = '\0';
}

void NPC_F_SYS_RemoveTwoWaySpace(NPC_CHAR* text) {
  // Trimming the right end first leaves less to move on the left; a text of blanks only is already
  // empty after this step.
  NPC_F_SYS_RemoveRightSpace(text);
  NPC_F_SYS_RemoveLeftSpace(text);
}

NPC_BOOL NPC_F_SYS_BIT_Encode(const NPC_BYTE* data, NPC_INT length, const NPC_CHAR* alphabet,
                              NPC_CHAR* out) {
  if (!alphabet || std::strlen(alphabet) < 32 || !out || length < 0 || (length > 0 && !data))
    return NPC_FALSE;
  size_t o = 0;
  uint32_t acc = 0;
  int bits = 0;
  for (NPC_INT i = 0; i < length; ++i) {
    // At most 4 bits are left over from the byte before; older bits may stay in acc, as the 0x1F
    // mask removes them.
    acc = (acc << 8) | data[i];
    bits += 8;
    while (bits >= 5) {
      out[o++] = alphabet[(acc >> (bits - 5)) & 0x1F];
      bits -= 5;
    }
  }
  // The last bits are filled up with zeros on the right. The single byte 0xFF gives index 31, then
  // its remaining 111 becomes 11100, index 28.
  if (bits > 0) out[o++] = alphabet[(acc << (5 - bits)) & 0x1F];
  out[o] = '\0';
  return NPC_TRUE;
}

NPC_BOOL NPC_F_SYS_BIT_Decode(const NPC_CHAR* text, const NPC_CHAR* alphabet, NPC_BYTE* data,
                              NPC_INT* length) {
  (void)text;
  (void)alphabet;
  (void)data;
  if (length) *length = 0;
  return NPC_FALSE;
}

// ---------------------------------------------------------------- bit reader

NPC_INT NPC_F_SYS_MG_get_one_bit(const NPC_BYTE** p, NPC_INT* bitPos, NPC_INT* bytesLeft) {
  if (!p || !*p || !bitPos || !bytesLeft || *bytesLeft <= 0) return 0;
  // Position 0 shifts by 7 and so reads the top bit; bitPos must stay within 0 to 7.
  NPC_INT bit = ((**p) >> (7 - *bitPos)) & 1;
  if (++*bitPos == 8) {
    *bitPos = 0;
    ++*p;
    --*bytesLeft;
  }
  return bit;
}

NPC_DWORD NPC_F_SYS_MG_read_bits(const NPC_BYTE** p, NPC_INT* bitPos, NPC_INT* bytesLeft,
                                 NPC_INT n) {
  NPC_DWORD v = 0;
  // At most 32 bits are read; a larger n leaves the others unread in the stream.
  for (NPC_INT i = 0; i < n && i < 32; ++i)
    v = (v << 1) | NPC_DWORD(NPC_F_SYS_MG_get_one_bit(p, bitPos, bytesLeft));
  return v;
}

NPC_DWORD NPC_F_SYS_MG_get_ue(const NPC_BYTE** p, NPC_INT* bitPos, NPC_INT* bytesLeft) {
  if (!bytesLeft) return 0;
  NPC_INT zeros = 0;
  // The loop also consumes the 1 bit that ends the run. The bytesLeft check stops it at the end of
  // the data, where further reads would keep giving 0 and lengthen the run.
  while (zeros < 31 && *bytesLeft > 0 && NPC_F_SYS_MG_get_one_bit(p, bitPos, bytesLeft) == 0)
    ++zeros;
  // The bits 00101 have two leading zeros, then 01 behind the 1: 4 - 1 + 1 = 4. A lone 1 bit gives
  // 0.
  return (NPC_DWORD(1) << zeros) - 1 + NPC_F_SYS_MG_read_bits(p, bitPos, bytesLeft, zeros);
}
