/*
 * Turns list files and their device and node records into bytes and back, with little-endian
 * numbers at fixed offsets. BuildImage puts a head before the records and masks the whole;
 * ParseImage unmasks it, checks flag and checksum and hands out the plain data. The RecSize
 * functions then pick the record layout from version, count and length, and the Decode functions
 * read one record at a time. Records are written in the newest layout only but read in the older
 * ones too.
 */
#include "npc/client/NPC_MPI_MON_LocalListFile.h"

#include <cstring>

#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_SYS_FuncShare.h"

namespace {

// A text field into a fixed field of the record: cut to size - 1, ended, zero-padded.
void PutText(NPC_BYTE* field, size_t size, const char* text, size_t textCap) {
  std::memset(field, 0, size);
  // The search for the end stops at textCap, so a text without an ending zero is not read past its
  // array.
  size_t n = strnlen(text, textCap);
  if (n > size - 1) n = size - 1;
  std::memcpy(field, text, n);
}

// A fixed field of the record into a text: cut to cap - 1 and ended.
void GetText(char* text, size_t cap, const NPC_BYTE* field, size_t size) {
  // Stops at the first zero, the end of the field or cap - 1, so a 32-byte field without a zero
  // gives 31 characters in a 32-byte text.
  size_t n = 0;
  while (n < size && n < cap - 1 && field[n]) ++n;
  std::memcpy(text, field, n);
  std::memset(text + n, 0, cap - n);
}

}  // namespace

void NPC_F_MPI_MON_MNLD_FileHead_Encode(const _NPC_S_MPI_MON_MNLD_LOCAL_FILE_DATA_HEAD& in,
                                        NPC_BYTE* out) {
  std::memset(out, 0, NPC_D_MPI_MON_MNLD_FILE_HEAD_SIZE);
  npc::WrLe32(out, in.dwHeadFlag);
  npc::WrLe32(out + 4, in.dwDataLen);
  npc::WrLe16(out + 8, in.usCheckSum);
  npc::WrLe16(out + 10, in.usFileVer);
  npc::WrLe32(out + 12, in.dwRecordNum);
}

void NPC_F_MPI_MON_MNLD_FileHead_Decode(const NPC_BYTE* in,
                                        _NPC_S_MPI_MON_MNLD_LOCAL_FILE_DATA_HEAD* out) {
  out->dwHeadFlag = npc::RdLe32(in);
  out->dwDataLen = npc::RdLe32(in + 4);
  out->usCheckSum = npc::RdLe16(in + 8);
  out->usFileVer = npc::RdLe16(in + 10);
  out->dwRecordNum = npc::RdLe32(in + 12);
}

// XOR with the same byte twice gives the old value back, so this one loop both masks and unmasks.
// A byte's result does not depend on its position, which lets ParseImage treat head and data
// separately.
void NPC_F_MPI_MON_MNLD_DM_SaveFileDataEncrypt(NPC_BYTE* bytes, NPC_INT length) {
  if (!bytes) return;
  for (NPC_INT i = 0; i < length; ++i) bytes[i] ^= NPC_D_MPI_MON_MNLD_FILE_MASK;
}

void NPC_F_MPI_MON_MNLD_DM_SaveFileDataDecryption(NPC_BYTE* bytes, NPC_INT length) {
  NPC_F_MPI_MON_MNLD_DM_SaveFileDataEncrypt(bytes, length);
}

std::vector<NPC_BYTE> NPC_F_MPI_MON_MNLD_BuildImage(NPC_DWORD version, NPC_DWORD count,
                                                    const NPC_BYTE* data, size_t len) {
  std::vector<NPC_BYTE> img(NPC_D_MPI_MON_MNLD_FILE_HEAD_SIZE + len);
  _NPC_S_MPI_MON_MNLD_LOCAL_FILE_DATA_HEAD head;
  head.dwDataLen = NPC_DWORD(len);
  // Taken over the plain data before masking, so a reader has to unmask before it compares. Empty
  // data has checksum 0.
  head.usCheckSum = len ? NPC_F_SYS_CheckSum(data, NPC_INT(len)) : 0;
  head.usFileVer = NPC_USHORT(version);
  head.dwRecordNum = count;
  NPC_F_MPI_MON_MNLD_FileHead_Encode(head, img.data());
  if (len) std::memcpy(img.data() + NPC_D_MPI_MON_MNLD_FILE_HEAD_SIZE, data, len);
  NPC_F_MPI_MON_MNLD_DM_SaveFileDataEncrypt(img.data(), NPC_INT(img.size()));
  return img;
}

NPC_E_MPI_MON_MNLD_IMAGE_ERROR NPC_F_MPI_MON_MNLD_ParseImage(
    const NPC_BYTE* stored, size_t len, size_t headSize,
    _NPC_S_MPI_MON_MNLD_LOCAL_FILE_DATA_HEAD* head, std::vector<NPC_BYTE>* data) {
  // Both outputs are reset first, so an early error return leaves no data from a previous call.
  data->clear();
  *head = {};
  // The flag is needed in any case; the rest of the head may be missing.
  if (len < 4 || headSize < 4) return NPC_E_MPI_MON_MNLD_IMAGE_ERROR::kFlag;
  NPC_BYTE h[NPC_D_MPI_MON_MNLD_FILE_HEAD_SIZE] = {};
  // A file may end inside its head: with len 10 and headSize 12, 10 bytes are copied and unmasked,
  // and the rest of h stays 0. Unmasking those zeros as well would turn them into mask bytes.
  const size_t inHead = len < headSize ? len : headSize;
  std::memcpy(h, stored, inHead < sizeof(h) ? inHead : sizeof(h));
  NPC_F_MPI_MON_MNLD_DM_SaveFileDataDecryption(h, NPC_INT(inHead < sizeof(h) ? inHead : sizeof(h)));
  if (npc::RdLe32(h) != NPC_D_MPI_MON_MNLD_FILE_HEAD_FLAG) return NPC_E_MPI_MON_MNLD_IMAGE_ERROR::kFlag;
  if (headSize == NPC_D_MPI_MON_MNLD_FILE_HEAD_SIZE) {
    NPC_F_MPI_MON_MNLD_FileHead_Decode(h, head);
  } else {
    // A head of another size is read without version and record count; those two keep the values
    // set by the reset above.
    head->dwHeadFlag = npc::RdLe32(h);
    head->dwDataLen = npc::RdLe32(h + 4);
    head->usCheckSum = npc::RdLe16(h + 8);
  }
  // A file with nothing after the head is valid and empty; its checksum is not compared.
  if (len <= headSize) return NPC_E_MPI_MON_MNLD_IMAGE_ERROR::kNone;
  data->assign(stored + headSize, stored + len);
  NPC_F_MPI_MON_MNLD_DM_SaveFileDataDecryption(data->data(), NPC_INT(data->size()));
  if (NPC_F_SYS_CheckSum(data->data(), NPC_INT(data->size())) != head->usCheckSum) {
    // Data that fails the check is not handed out, though the head stays filled in.
    data->clear();
    return NPC_E_MPI_MON_MNLD_IMAGE_ERROR::kCheckSum;
  }
  return NPC_E_MPI_MON_MNLD_IMAGE_ERROR::kNone;
}

// The fields fill bytes 0 to 347 without gaps. Offsets here and in the V4 branch of the decoder
// have to change together, or existing files are misread.
void NPC_F_MPI_MON_MNLD_DevRec_EncodeV4(const _NPC_S_MPI_MON_MNLD_LOCAL_DEV_DATA& in,
                                        NPC_BYTE* out) {
  std::memset(out, 0, NPC_D_MPI_MON_MNLD_DEV_REC_V4);
  PutText(out, 32, in.sDevId, sizeof(in.sDevId));
  npc::WrLe32(out + 32, in.dwDevType);
  npc::WrLe32(out + 36, in.dwVendorId);
  PutText(out + 40, 256, in.sConnParam, sizeof(in.sConnParam));
  npc::WrLe32(out + 296, in.dwConnMode);
  npc::WrLe32(out + 300, in.dwWord1);
  npc::WrLe32(out + 304, in.dwWord2);
  PutText(out + 308, 32, in.sCloudDevId, sizeof(in.sCloudDevId));
  npc::WrLe32(out + 340, in.dwOnline);
  npc::WrLe32(out + 344, in.dwStateTime);
}

// The first 40 bytes are alike in all layouts. The connection text then takes 256 bytes in V4 and
// 128 in the older ones, so the mode sits at 40 + 256 = 296 or at 40 + 128 = 168. The caller must
// supply recSize readable bytes.
void NPC_F_MPI_MON_MNLD_DevRec_Decode(const NPC_BYTE* in, size_t recSize,
                                      _NPC_S_MPI_MON_MNLD_LOCAL_DEV_DATA* out) {
  *out = {};
  GetText(out->sDevId, sizeof(out->sDevId), in, 32);
  out->dwDevType = npc::RdLe32(in + 32);
  out->dwVendorId = npc::RdLe32(in + 36);
  if (recSize == NPC_D_MPI_MON_MNLD_DEV_REC_V4) {
    GetText(out->sConnParam, sizeof(out->sConnParam), in + 40, 256);
    out->dwConnMode = npc::RdLe32(in + 296);
    out->dwWord1 = npc::RdLe32(in + 300);
    out->dwWord2 = npc::RdLe32(in + 304);
    GetText(out->sCloudDevId, sizeof(out->sCloudDevId), in + 308, 32);
    out->dwOnline = npc::RdLe32(in + 340);
    out->dwStateTime = npc::RdLe32(in + 344);
    return;
  }
  GetText(out->sConnParam, sizeof(out->sConnParam), in + 40, 128);
  out->dwConnMode = npc::RdLe32(in + 168);
  out->dwWord1 = npc::RdLe32(in + 172);
  out->dwWord2 = npc::RdLe32(in + 176);
  // V3 adds these three fields after byte 180; in the oldest layout they keep their starting
  // values.
  if (recSize == NPC_D_MPI_MON_MNLD_DEV_REC_V3) {
    GetText(out->sCloudDevId, sizeof(out->sCloudDevId), in + 180, 32);
    out->dwOnline = npc::RdLe32(in + 212);
    out->dwStateTime = npc::RdLe32(in + 216);
  }
}

void NPC_F_MPI_MON_MNLD_NodeRec_EncodeV4(const _NPC_S_MPI_MON_MNLD_LOCAL_NODE_DATA& in,
                                         NPC_BYTE* out) {
  std::memset(out, 0, NPC_D_MPI_MON_MNLD_NODE_REC_V4);
  npc::WrLe32(out, in.dwNodeId);
  npc::WrLe32(out + 4, in.dwNodeType);
  npc::WrLe32(out + 8, in.dwParentNodeId);
  PutText(out + 12, 128, in.sName, sizeof(in.sName));
  PutText(out + 140, 32, in.sDevId, sizeof(in.sDevId));
}

// The layouts differ in the width of the name, 128 bytes or 32, which puts the device id at 12 +
// 128 = 140 or at 12 + 32 = 44.
void NPC_F_MPI_MON_MNLD_NodeRec_Decode(const NPC_BYTE* in, size_t recSize,
                                       _NPC_S_MPI_MON_MNLD_LOCAL_NODE_DATA* out) {
  *out = {};
  out->dwNodeId = npc::RdLe32(in);
  out->dwNodeType = npc::RdLe32(in + 4);
  out->dwParentNodeId = npc::RdLe32(in + 8);
  if (recSize == NPC_D_MPI_MON_MNLD_NODE_REC_V4) {
    GetText(out->sName, sizeof(out->sName), in + 12, 128);
    GetText(out->sDevId, sizeof(out->sDevId), in + 140, 32);
  } else {
    GetText(out->sName, sizeof(out->sName), in + 12, 32);
    GetText(out->sDevId, sizeof(out->sDevId), in + 44, 32);
  }
}

namespace {
// The current version selects the new size, a lower one the old size, and a higher one gives 0,
// meaning that no layout fits.
size_t PickRecSize(NPC_DWORD version, NPC_DWORD count, size_t dataLen, size_t newSize,
                   size_t oldSize) {
  const size_t size = version == NPC_D_MPI_MON_MNLD_LIST_FILE_VERSION ? newSize
                      : version < NPC_D_MPI_MON_MNLD_LIST_FILE_VERSION ? oldSize
                                                                       : 0;
  if (!size) return 0;
  // Without a stored count, the data has to divide evenly into records.
  if (count == NPC_D_MPI_MON_MNLD_NO_COUNT) return dataLen % size == 0 ? size : 0;
  // The division drops a remainder, so a tail shorter than one record is accepted: with size 76
  // and count 3, lengths 228 to 303 pass and 227 gives 0.
  return dataLen / size == count ? size : 0;
}
}  // namespace

// A file under the V4 name can carry a lower version with V3 records, so its name alone does not
// settle the layout.
size_t NPC_F_MPI_MON_MNLD_V4DevRecSize(NPC_DWORD version, NPC_DWORD count, size_t dataLen) {
  return PickRecSize(version, count, dataLen, NPC_D_MPI_MON_MNLD_DEV_REC_V4,
                     NPC_D_MPI_MON_MNLD_DEV_REC_V3);
}
size_t NPC_F_MPI_MON_MNLD_V4NodeRecSize(NPC_DWORD version, NPC_DWORD count, size_t dataLen) {
  return PickRecSize(version, count, dataLen, NPC_D_MPI_MON_MNLD_NODE_REC_V4,
                     NPC_D_MPI_MON_MNLD_NODE_REC_V3);
}
