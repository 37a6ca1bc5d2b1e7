/*
 * Turns order parameters into little-endian byte bodies, and answers and alarm records back into
 * structures. A builder sizes a zero-filled Body, whose constructor puts the camera connection id
 * at offset 0, and then adds its fields in wire order; bytes it does not write stay zero. The
 * functions that take a whole answer or record check its length first and then pick fields by
 * fixed offset, so a layout change has to be made on both sides. No state is kept between calls.
 */
#include "npc/camera/NPC_MPI_MON_OrderBody.h"

#include <algorithm>
#include <cstring>

namespace {

// A zero-filled body of n bytes and a writer over it that starts with the
// camera connection id.
struct Body {
  // Declared before w because members are initialised in this order and the writer is built over
  // bytes.data(). The size has to be final at construction, as growing the vector could move its
  // storage away from the writer.
  NPC_PVM_BYTES bytes;
  npc::ByteWriter w;
  Body(size_t n, NPC_DWORD camId) : bytes(n, 0), w(bytes.data(), n) { w.Le32(camId); }
};

// Missing data or a non-positive length counts as 0, so builders can add the result to a size_t. A
// raw length of -1 would turn into a huge size there.
NPC_INT DataLen(const NPC_BYTE* data, NPC_INT len) { return data && len > 0 ? len : 0; }

// A missing time still takes its 12 bytes, which keeps later fields at their offsets.
void TimeOrZero(npc::ByteWriter& w, const _NPC_S_TD_DATE_TIME* t) {
  if (t)
    NPC_F_MPI_MON_OB_WriteTime(w, *t);
  else
    w.Zeros(12);
}

}  // namespace

// Lays a time out in 12 bytes: year at 0, month at 2, day to second at 4 to 7, iMinSecond at 8.
// NPC_F_MPI_MON_OB_ReadTime uses the same offsets, so both have to change together.
void NPC_F_MPI_MON_OB_WriteTime(npc::ByteWriter& w, const _NPC_S_TD_DATE_TIME& t) {
  w.Le16(t.usYear);
  w.Le16(t.usMonth);
  w.U8(t.ucDay);
  w.U8(t.ucHour);
  w.U8(t.ucMinute);
  w.U8(t.ucSecond);
  w.Le32(NPC_DWORD(t.iMinSecond));
}

// Reads 12 bytes from p unchecked; the caller must know that the record reaches that far.
_NPC_S_TD_DATE_TIME NPC_F_MPI_MON_OB_ReadTime(const NPC_BYTE* p) {
  _NPC_S_TD_DATE_TIME t{};
  t.usYear = npc::RdLe16(p);
  t.usMonth = npc::RdLe16(p + 2);
  t.ucDay = p[4];
  t.ucHour = p[5];
  t.ucMinute = p[6];
  t.ucSecond = p[7];
  t.iMinSecond = NPC_INT(npc::RdLe32(p + 8));
  return t;
}

// ---------------------------------------------------------------- builders

NPC_PVM_BYTES NPC_F_MPI_MON_OB_Connect(NPC_DWORD camId, std::string_view connParam,
                                       std::string_view clientText1, std::string_view clientText2,
                                       NPC_DWORD clientFlag, NPC_DWORD realMediaTransMode) {
  Body b(NPC_D_MPI_MON_OB_CONNECT_LEN, camId);
  b.w.FixedStr(connParam, NPC_D_MPI_MON_OB_CONN_PARAM_LEN);
  b.w.FixedStr(clientText1, NPC_D_MPI_MON_OB_CLIENT_TEXT_LEN);
  b.w.FixedStr(clientText2, NPC_D_MPI_MON_OB_CLIENT_TEXT_LEN);
  b.w.Le32(clientFlag);
  b.w.Le32(realMediaTransMode);
  return b.bytes;
}

NPC_PVM_BYTES NPC_F_MPI_MON_OB_IdOnly(NPC_DWORD camId) { return Body(4, camId).bytes; }

NPC_PVM_BYTES NPC_F_MPI_MON_OB_IdWord(NPC_DWORD camId, NPC_DWORD word) {
  Body b(8, camId);
  b.w.Le32(word);
  return b.bytes;
}

NPC_PVM_BYTES NPC_F_MPI_MON_OB_IdWord2(NPC_DWORD camId, NPC_DWORD a, NPC_DWORD c) {
  Body b(12, camId);
  b.w.Le32(a);
  b.w.Le32(c);
  return b.bytes;
}

NPC_PVM_BYTES NPC_F_MPI_MON_OB_OpenRealplay(NPC_DWORD camId, NPC_DWORD streamNo) {
  return NPC_F_MPI_MON_OB_IdWord2(camId, streamNo, 0);
}

NPC_PVM_BYTES NPC_F_MPI_MON_OB_Ptz(NPC_DWORD camId, NPC_DWORD command, NPC_DWORD v1, NPC_DWORD v2,
                                   NPC_DWORD v3) {
  Body b(20, camId);
  b.w.Le32(command);
  b.w.Le32(v1);
  b.w.Le32(v2);
  b.w.Le32(v3);
  return b.bytes;
}

NPC_PVM_BYTES NPC_F_MPI_MON_OB_SwitchChannel(NPC_DWORD camId, NPC_WORD channel, NPC_WORD streamNo) {
  Body b(8, camId);
  b.w.Le16(channel);
  b.w.Le16(streamNo);
  return b.bytes;
}

NPC_PVM_BYTES NPC_F_MPI_MON_OB_QualityCap(NPC_DWORD camId) {
  // Only the id is set, yet the request has the full length that NPC_F_MPI_MON_OB_ReadQualityCap
  // demands of the answer.
  return Body(NPC_D_MPI_MON_OB_QUALITY_CAP_LEN, camId).bytes;
}

NPC_PVM_BYTES NPC_F_MPI_MON_OB_QueryRecFile(NPC_DWORD camId, const _NPC_S_TD_DATE_TIME& start,
                                            const _NPC_S_TD_DATE_TIME& end, NPC_DWORD fileType) {
  // The id, two times and the file type fill offsets 0 to 31. In the answer,
  // NPC_F_MPI_MON_OB_ReadRecFileAnswer finds the entry count at offset 32.
  Body b(NPC_D_MPI_MON_OB_QUERY_RECFILE_LEN, camId);
  NPC_F_MPI_MON_OB_WriteTime(b.w, start);
  NPC_F_MPI_MON_OB_WriteTime(b.w, end);
  b.w.Le32(fileType);
  return b.bytes;
}

NPC_PVM_BYTES NPC_F_MPI_MON_OB_QueryFile(NPC_DWORD camId, NPC_DWORD channel, NPC_DWORD streamNo,
                                         NPC_DWORD fileKind, NPC_DWORD recordKind,
                                         const NPC_BYTE* typeCodes, NPC_INT typeCount,
                                         const _NPC_S_TD_DATE_TIME& start,
                                         const _NPC_S_TD_DATE_TIME& end) {
  Body b(NPC_D_MPI_MON_OB_QUERY_FILE_LEN, camId);
  b.w.Le32(channel);
  b.w.Le32(streamNo);
  b.w.Le32(fileKind);
  b.w.Le32(recordKind);
  // A null list counts as empty, and the clamp keeps the copy below inside codes: a typeCount of
  // -1 gives 0. typeCodes must hold at least n bytes.
  NPC_INT n = typeCodes ? std::clamp(typeCount, 0, NPC_D_MPI_MON_OB_MAX_TYPE_CODES) : 0;
  NPC_BYTE codes[NPC_D_MPI_MON_OB_MAX_TYPE_CODES] = {};
  if (n > 0) std::memcpy(codes, typeCodes, size_t(n));
  // The whole array goes out, zeros after the first n codes included, so the count and the times
  // keep fixed offsets.
  b.w.Bytes(codes, sizeof codes);
  b.w.Le32(NPC_DWORD(n));
  NPC_F_MPI_MON_OB_WriteTime(b.w, start);
  NPC_F_MPI_MON_OB_WriteTime(b.w, end);
  return b.bytes;
}

namespace {
// Common layout of the play and download orders: id, name, range flag, start, end. The size passed
// in must cover all of them.
NPC_PVM_BYTES FileOrder(size_t size, NPC_DWORD camId, std::string_view fileName,
                        NPC_DWORD rangeFlag, const _NPC_S_TD_DATE_TIME* start,
                        const _NPC_S_TD_DATE_TIME* end) {
  Body b(size, camId);
  b.w.FixedStr(fileName, NPC_D_MPI_MON_OB_FILE_NAME_LEN);
  b.w.Le32(rangeFlag);
  // A zero flag drops both times even if the caller passes them; with the flag set, a null time is
  // still sent as 12 zero bytes.
  TimeOrZero(b.w, rangeFlag ? start : nullptr);
  TimeOrZero(b.w, rangeFlag ? end : nullptr);
  return b.bytes;
}
}  // namespace

NPC_PVM_BYTES NPC_F_MPI_MON_OB_StartPlayRecFile(NPC_DWORD camId, std::string_view fileName,
                                                NPC_DWORD rangeFlag,
                                                const _NPC_S_TD_DATE_TIME* start,
                                                const _NPC_S_TD_DATE_TIME* end) {
  // Without 4 bytes for the id, 4 for the flag and 2 * 12 for the times, 160 leaves 128 for the
  // name.
  return FileOrder(160, camId, fileName, rangeFlag, start, end);
}

NPC_PVM_BYTES NPC_F_MPI_MON_OB_DownloadStart(NPC_DWORD camId, std::string_view fileName,
                                             NPC_DWORD rangeFlag, const _NPC_S_TD_DATE_TIME* start,
                                             const _NPC_S_TD_DATE_TIME* end) {
  return FileOrder(NPC_D_MPI_MON_OB_DOWNLOAD_START_LEN, camId, fileName, rangeFlag, start, end);
}

NPC_PVM_BYTES NPC_F_MPI_MON_OB_PlaybackByTimeSect(NPC_DWORD camId, const _NPC_S_TD_DATE_TIME& start,
                                                  const _NPC_S_TD_DATE_TIME& end) {
  Body b(28, camId);
  NPC_F_MPI_MON_OB_WriteTime(b.w, start);
  NPC_F_MPI_MON_OB_WriteTime(b.w, end);
  return b.bytes;
}

NPC_PVM_BYTES NPC_F_MPI_MON_OB_StartTalk(NPC_DWORD camId, NPC_DWORD codec, NPC_DWORD sampleRate,
                                         NPC_DWORD bitsPerSample) {
  // Six words: the id, the three audio settings, then a fixed 0 and 1 that callers cannot change.
  Body b(24, camId);
  b.w.Le32(codec);
  b.w.Le32(sampleRate);
  b.w.Le32(bitsPerSample);
  b.w.Le32(0);
  b.w.Le32(1);
  return b.bytes;
}

NPC_PVM_BYTES NPC_F_MPI_MON_OB_TalkData(NPC_DWORD camId, NPC_DWORD timeStamp, NPC_DWORD codec,
                                        NPC_DWORD bitsPerSample, NPC_DWORD sampleRate,
                                        const NPC_BYTE* data, NPC_INT len) {
  NPC_INT n = DataLen(data, len);
  Body b(NPC_D_MPI_MON_OB_MEDIA_DATA_FIXED_LEN + size_t(n), camId);
  _NPC_S_MON_MEDIA_FRAME_HEAD h;
  h.dwMediaType = NPC_D_MON_MEDIA_TYPE_AUDIO;
  h.dwTimeStamp = timeStamp;
  h.dwAudioCodec = codec;
  h.dwAudioParam1 = bitsPerSample;
  h.dwAudioParam2 = sampleRate;
  h.dwAudioParam3 = 1;  // channels
  // Uses n and not len, so null data with a positive len is announced as 0 bytes.
  h.dwDataLen = NPC_DWORD(n);
  // The head goes straight into the buffer behind the 4-byte id, bypassing b.w, whose position
  // therefore does not move. The audio is copied to an absolute offset for the same reason.
  h.Write(b.bytes.data() + 4);
  if (n > 0) std::memcpy(b.bytes.data() + NPC_D_MPI_MON_OB_MEDIA_DATA_FIXED_LEN, data, size_t(n));
  return b.bytes;
}

NPC_PVM_BYTES NPC_F_MPI_MON_OB_P2pPortData(NPC_DWORD camId, const NPC_BYTE* data, NPC_INT len) {
  NPC_INT n = DataLen(data, len);
  // With 5 data bytes the body is 13 long: the id, a length word of 5 at offset 4, and the data
  // from 8.
  Body b(8 + size_t(n), camId);
  b.w.Le32(NPC_DWORD(n));
  if (n > 0) b.w.Bytes(data, size_t(n));
  return b.bytes;
}

NPC_PVM_BYTES NPC_F_MPI_MON_OB_IdWordData(NPC_DWORD camId, NPC_DWORD word, bool lengthWord,
                                          const NPC_BYTE* data, NPC_INT len) {
  NPC_INT n = DataLen(data, len);
  Body b(12 + size_t(n), camId);
  b.w.Le32(word);
  // Without lengthWord this word is zero but the data is still appended, so its length follows
  // only from the body size, total minus 12.
  b.w.Le32(lengthWord ? NPC_DWORD(n) : 0);
  if (n > 0) b.w.Bytes(data, size_t(n));
  return b.bytes;
}

NPC_PVM_BYTES NPC_F_MPI_MON_OB_GetDefConfig(NPC_DWORD camId, NPC_DWORD a, NPC_DWORD c) {
  // Only 12 of the 16 bytes are written; the last word is sent as zero.
  Body b(16, camId);
  b.w.Le32(a);
  b.w.Le32(c);
  return b.bytes;
}

NPC_PVM_BYTES NPC_F_MPI_MON_OB_ImportConfig(NPC_DWORD camId, const NPC_BYTE* data, NPC_INT len) {
  NPC_INT n = DataLen(data, len);
  Body b(8 + size_t(n), camId);
  // This word is a constant zero, so the data length follows only from the body size, total minus
  // 8.
  b.w.Le32(0);
  if (n > 0) b.w.Bytes(data, size_t(n));
  return b.bytes;
}

NPC_PVM_BYTES NPC_F_MPI_MON_OB_ModifyDevPwd(NPC_DWORD camId, std::string_view user,
                                            std::string_view oldPwd, std::string_view newPwd) {
  // User at 4, old password at 36, new password at 68, ending at 100.
  Body b(100, camId);
  b.w.FixedStr(user, 32);
  b.w.FixedStr(oldPwd, 32);
  b.w.FixedStr(newPwd, 32);
  return b.bytes;
}

NPC_PVM_BYTES NPC_F_MPI_MON_OB_ComOpen(NPC_DWORD camId, const NPC_DWORD values[6]) {
  Body b(28, camId);
  // The caller must pass six words, since the bound in the parameter is not enforced by the
  // language. They fill offsets 4 to 27.
  for (int i = 0; i < 6; ++i) b.w.Le32(values[i]);
  return b.bytes;
}

NPC_PVM_BYTES NPC_F_MPI_MON_OB_ComSendData(NPC_DWORD camId, NPC_DWORD a, NPC_DWORD c,
                                           const NPC_BYTE* data, NPC_INT len) {
  NPC_INT n = DataLen(data, len);
  // Three words follow the id, with the data length at 12, so the data starts at 16.
  Body b(16 + size_t(n), camId);
  b.w.Le32(a);
  b.w.Le32(c);
  b.w.Le32(NPC_DWORD(n));
  if (n > 0) b.w.Bytes(data, size_t(n));
  return b.bytes;
}

namespace {
// Writes the full number of words whatever the count, with zeros after the first n, so the body
// length stays constant.
void RightsList(npc::ByteWriter& w, NPC_INT count, const NPC_DWORD* list) {
  NPC_INT n = list ? std::clamp(count, 0, NPC_D_MPI_MON_OB_MAX_CH_RIGHTS) : 0;
  for (NPC_INT i = 0; i < NPC_D_MPI_MON_OB_MAX_CH_RIGHTS; ++i) w.Le32(i < n ? list[i] : 0);
}
}  // namespace

NPC_PVM_BYTES NPC_F_MPI_MON_OB_AddUser(NPC_DWORD camId, std::string_view user,
                                       std::string_view password, NPC_DWORD rights, NPC_INT count,
                                       const NPC_DWORD* list) {
  Body b(NPC_D_MPI_MON_OB_ADD_USER_LEN, camId);
  b.w.FixedStr(user, 32);
  b.w.FixedStr(password, 32);
  b.w.Le32(rights);
  // Has to clamp exactly as RightsList does, so that the count sent matches the entries behind it;
  // a null list gives 0.
  b.w.Le32(NPC_DWORD(list ? std::clamp(count, 0, NPC_D_MPI_MON_OB_MAX_CH_RIGHTS) : 0));
  RightsList(b.w, count, list);
  return b.bytes;
}

NPC_PVM_BYTES NPC_F_MPI_MON_OB_DeleteUser(NPC_DWORD camId, std::string_view user) {
  Body b(36, camId);
  b.w.FixedStr(user, 32);
  return b.bytes;
}

NPC_PVM_BYTES NPC_F_MPI_MON_OB_UserPop(NPC_DWORD camId, std::string_view user, NPC_DWORD rights,
                                       NPC_INT count, const NPC_DWORD* list) {
  // NPC_F_MPI_MON_OB_ReadUserPop relies on this layout: user at 4, rights at 36, count at 40, list
  // from 44.
  Body b(NPC_D_MPI_MON_OB_USER_POP_LEN, camId);
  b.w.FixedStr(user, 32);
  b.w.Le32(rights);
  b.w.Le32(NPC_DWORD(list ? std::clamp(count, 0, NPC_D_MPI_MON_OB_MAX_CH_RIGHTS) : 0));
  RightsList(b.w, count, list);
  return b.bytes;
}

NPC_PVM_BYTES NPC_F_MPI_MON_OB_DevVerInfo(NPC_DWORD camId) {
  return Body(NPC_D_MPI_MON_OB_VER_INFO_LEN, camId).bytes;
}

NPC_PVM_BYTES NPC_F_MPI_MON_OB_RequUpgrade(NPC_DWORD camId, NPC_WORD a, NPC_WORD c, NPC_DWORD d) {
  // The id, two 16-bit values and a word take 12 bytes; the last 4 stay zero.
  Body b(16, camId);
  b.w.Le16(a);
  b.w.Le16(c);
  b.w.Le32(d);
  return b.bytes;
}

// ---------------------------------------------------------------- readers

_NPC_S_MPI_MON_REC_FILE NPC_F_MPI_MON_OB_RecFileFromEntry(const NPC_BYTE* e) {
  // Needs 172 readable bytes at e: the name fills 0 to 127, the times start at 140 and 152, and
  // the last word ends at 171. There is no length check here.
  _NPC_S_MPI_MON_REC_FILE r{};
  npc::WrFixedStr(reinterpret_cast<NPC_BYTE*>(r.sFileName), sizeof r.sFileName,
                  npc::RdFixedStr(e, 128));
  r.dwRecLenSec = npc::RdLe32(e + 128);
  r.dwFileSize = npc::RdLe32(e + 132);
  r.dwFileType = npc::RdLe32(e + 136);
  r.tStartTime = NPC_F_MPI_MON_OB_ReadTime(e + 140);
  r.tEndTime = NPC_F_MPI_MON_OB_ReadTime(e + 152);
  r.usFileParam1 = npc::RdLe16(e + 164);
  r.usFileParam2 = npc::RdLe16(e + 166);
  r.dwFileParam3 = npc::RdLe32(e + 168);
  return r;
}

namespace {
// The entries behind a list answer: count at countOff, entries from
// fixedLen on. False for a negative count or one the answer cannot hold.
template <class Rec, class Map>
bool ReadEntries(const NPC_BYTE* answer, NPC_INT len, size_t countOff, size_t fixedLen,
                 size_t entryLen, Map map, std::vector<Rec>* out) {
  // Cleared before the checks, so a failed call leaves an empty list and not the entries of an
  // earlier answer.
  out->clear();
  if (!answer || len < 0 || size_t(len) < fixedLen) return false;
  NPC_INT count = NPC_INT(npc::RdLe32(answer + countOff));
  // Dividing the remaining bytes avoids the overflow that count * entryLen could cause. With a
  // fixed part of 50, entries of 100 and a len of 320, 270 / 100 allows 2 entries, so a count of 3
  // fails. Left-over bytes are accepted.
  if (count < 0 || size_t(count) > (size_t(len) - fixedLen) / entryLen) return false;
  out->reserve(size_t(count));
  for (NPC_INT i = 0; i < count; ++i) out->push_back(map(answer + fixedLen + size_t(i) * entryLen));
  return true;
}
}  // namespace

bool NPC_F_MPI_MON_OB_ReadRecFileAnswer(const NPC_BYTE* answer, NPC_INT len,
                                        std::vector<_NPC_S_MPI_MON_REC_FILE>* out) {
  return ReadEntries(answer, len, 32, NPC_D_MPI_MON_OB_QUERY_RECFILE_LEN,
                     NPC_D_MPI_MON_OB_DEV_RECFILE_ENTRY_LEN, NPC_F_MPI_MON_OB_RecFileFromEntry, out);
}

_NPC_S_MON_FILE_HEAD_INFO NPC_F_MPI_MON_OB_FileInfoFromEntry(const NPC_BYTE* e) {
  // Needs 224 readable bytes at e; the last word read starts at 220.
  _NPC_S_MON_FILE_HEAD_INFO f{};
  npc::WrFixedStr(reinterpret_cast<NPC_BYTE*>(f.sFileName), sizeof f.sFileName,
                  npc::RdFixedStr(e, 128));
  f.dwChannel = npc::RdLe32(e + 128);
  f.dwStreamNo = npc::RdLe32(e + 132);
  f.dwFileKind = npc::RdLe32(e + 136);
  f.dwRecordKind = npc::RdLe32(e + 140);
  f.dwFileType = npc::RdLe32(e + 144);
  f.tStartTime = NPC_F_MPI_MON_OB_ReadTime(e + 148);
  f.tEndTime = NPC_F_MPI_MON_OB_ReadTime(e + 160);
  for (int i = 0; i < 4; ++i) f.dwFileValues[i] = npc::RdLe32(e + 172 + 4 * i);
  f.dwVideoCodec = npc::RdLe32(e + 188);
  f.dwVideoValue1 = npc::RdLe32(e + 192);
  f.dwVideoValue2 = npc::RdLe32(e + 196);
  f.usVideoValue3 = npc::RdLe16(e + 200);
  f.usVideoValue4 = npc::RdLe16(e + 202);
  f.dwAudioCodec = npc::RdLe32(e + 204);
  for (int i = 0; i < 3; ++i) f.dwAudioValues[i] = npc::RdLe32(e + 208 + 4 * i);
  f.dwClosingFlag = npc::RdLe32(e + 220);
  return f;
}

bool NPC_F_MPI_MON_OB_ReadFileAnswer(const NPC_BYTE* answer, NPC_INT len,
                                     std::vector<_NPC_S_MON_FILE_HEAD_INFO>* out) {
  return ReadEntries(answer, len, 64, NPC_D_MPI_MON_OB_QUERY_FILE_LEN,
                     NPC_D_MPI_MON_OB_FILE_ENTRY_LEN, NPC_F_MPI_MON_OB_FileInfoFromEntry, out);
}

_NPC_S_MON_FILE_RANGE_INFO NPC_F_MPI_MON_OB_FileRange(const _NPC_S_MON_FILE_HEAD_INFO& info) {
  // Keeps only the kinds, the type and the time span; name, channel and stream number are not
  // carried over.
  _NPC_S_MON_FILE_RANGE_INFO r{};
  r.dwFileKind = info.dwFileKind;
  r.dwRecordKind = info.dwRecordKind;
  r.dwFileType = info.dwFileType;
  r.tStartTime = info.tStartTime;
  r.tEndTime = info.tEndTime;
  return r;
}

bool NPC_F_MPI_MON_OB_ReadQualityCap(const NPC_BYTE* answer, NPC_INT len,
                                     _NPC_S_MPI_MON_VIDEO_CODEC_LEVEL_LIST* out) {
  // The length must match exactly, whereas the list answers may be longer than needed. On failure
  // *out is left untouched.
  if (!answer || len != NPC_INT(NPC_D_MPI_MON_OB_QUALITY_CAP_LEN) || !out) return false;
  *out = {};
  // The clamp bounds the loop whatever count the answer gives; a negative one yields no levels.
  out->iNum = std::clamp(NPC_INT(npc::RdLe32(answer + 4)), 0, NPC_D_MPI_MON_VIDEO_LEVEL_MAX);
  for (NPC_INT i = 0; i < out->iNum; ++i) {
    // An entry is 28 bytes: a 16-byte name, a word and four 16-bit values. Entry 2 starts at 8 +
    // 56 = 64.
    const NPC_BYTE* e = answer + 8 + 28 * i;
    auto& l = out->tLevels[i];
    npc::WrFixedStr(reinterpret_cast<NPC_BYTE*>(l.sName), sizeof l.sName, npc::RdFixedStr(e, 16));
    l.dwValue = npc::RdLe32(e + 16);
    for (int k = 0; k < 4; ++k) l.usValues[k] = npc::RdLe16(e + 20 + 2 * k);
  }
  return true;
}

bool NPC_F_MPI_MON_OB_ReadUserPop(const NPC_BYTE* answer, NPC_INT len, NPC_DWORD* rights,
                                  NPC_INT* count, NPC_DWORD* list) {
  if (!answer || len != NPC_INT(NPC_D_MPI_MON_OB_USER_POP_LEN)) return false;
  NPC_INT n = std::clamp(NPC_INT(npc::RdLe32(answer + 40)), 0, NPC_D_MPI_MON_OB_MAX_CH_RIGHTS);
  if (rights) *rights = npc::RdLe32(answer + 36);
  if (count) *count = n;
  // The list needs room for NPC_D_MPI_MON_OB_MAX_CH_RIGHTS words, because *count is output only
  // and does not state the caller's capacity. Words past n are not touched.
  if (list)
    for (NPC_INT i = 0; i < n; ++i) list[i] = npc::RdLe32(answer + 44 + 4 * i);
  return true;
}

bool NPC_F_MPI_MON_OB_ReadAlarmEvent(const NPC_BYTE* rec, NPC_INT len,
                                     _NPC_S_MPI_MON_OB_ALARM_EVENT* out) {
  if (!rec || len < NPC_INT(NPC_D_MPI_MON_OB_ALARM_RECORD_LEN) || !out) return false;
  out->dwCameraConnId = npc::RdLe32(rec);
  out->dwAlarmType = npc::RdLe32(rec + 4);
  out->tAlarmTime = NPC_F_MPI_MON_OB_ReadTime(rec + 8);
  out->dwAlarmParam = npc::RdLe32(rec + 20);
  // The last byte of the text field is left out of the read.
  out->sAlarmText = npc::RdFixedStr(rec + 24, NPC_D_MPI_MON_OB_ALARM_RECORD_TEXT_LEN - 1);
  out->dwWord1 = npc::RdLe32(rec + 88);
  out->dwWord2 = npc::RdLe32(rec + 92);
  return true;
}

_NPC_S_MPI_MON_ALARM_HEAD NPC_F_MPI_MON_OB_AlarmHead(std::string_view devId,
                                                    const _NPC_S_MPI_MON_OB_ALARM_EVENT& ev) {
  // The event holds a connection id but no device id, so the caller supplies devId. The alarm text
  // and the two trailing words are not passed on.
  _NPC_S_MPI_MON_ALARM_HEAD h{};
  npc::WrFixedStr(reinterpret_cast<NPC_BYTE*>(h.sDevId), sizeof h.sDevId, devId);
  h.dwAlarmType = ev.dwAlarmType;
  h.tAlarmTime = ev.tAlarmTime;
  h.dwAlarmParam = ev.dwAlarmParam;
  return h;
}
