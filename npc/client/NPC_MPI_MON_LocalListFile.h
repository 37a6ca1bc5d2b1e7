// Stored forms of the client's kept files: the 32-byte list head, the
// one-byte scramble, the older 12-byte head, and the device and node records
// of the local lists in their three generations. Pure codecs over bytes; the
// file operations themselves are in NPC_MPI_MON_LocalFileOp.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "npc/runtime/NPC_TypeDefs.h"

inline constexpr NPC_DWORD NPC_D_MPI_MON_MNLD_FILE_HEAD_FLAG = 0xFFAABBCC;
inline constexpr size_t NPC_D_MPI_MON_MNLD_FILE_HEAD_SIZE = 32;
inline constexpr size_t NPC_D_MPI_MON_MNLD_V3_FILE_HEAD_SIZE = 12;
// The scramble mask of every stored image (the same for reading and writing).
inline constexpr NPC_BYTE NPC_D_MPI_MON_MNLD_FILE_MASK = 0x6B;
inline constexpr NPC_DWORD NPC_D_MPI_MON_MNLD_LIST_FILE_VERSION = 259;

// File names of the local lists.
inline constexpr const char* NPC_D_MPI_MON_MNLD_V4_DEV_FILE = "npc_mpi_mon_v4_local_dev_list.dat";
inline constexpr const char* NPC_D_MPI_MON_MNLD_V4_NODE_FILE = "npc_mpi_mon_v4_local_node_list.dat";
inline constexpr const char* NPC_D_MPI_MON_MNLD_V3_DEV_FILE = "npc_mpi_mon_v3_local_dev_list.dat";
inline constexpr const char* NPC_D_MPI_MON_MNLD_V3_NODE_FILE = "npc_mpi_mon_v3_local_node_list.dat";
inline constexpr const char* NPC_D_MPI_MON_MNLD_V1_DEV_FILE = "npc_local_dev_list.dat";
inline constexpr const char* NPC_D_MPI_MON_MNLD_V1_NODE_FILE = "npc_local_node_list.dat";

// Record sizes.
inline constexpr size_t NPC_D_MPI_MON_MNLD_DEV_REC_V4 = 352;
inline constexpr size_t NPC_D_MPI_MON_MNLD_DEV_REC_V3 = 224;
inline constexpr size_t NPC_D_MPI_MON_MNLD_DEV_REC_V1 = 184;
inline constexpr size_t NPC_D_MPI_MON_MNLD_NODE_REC_V4 = 180;
inline constexpr size_t NPC_D_MPI_MON_MNLD_NODE_REC_V3 = 80;  // also generation 1

struct _NPC_S_MPI_MON_MNLD_LOCAL_FILE_DATA_HEAD {
  NPC_DWORD dwHeadFlag = NPC_D_MPI_MON_MNLD_FILE_HEAD_FLAG;
  NPC_DWORD dwDataLen = 0;
  NPC_USHORT usCheckSum = 0;
  NPC_USHORT usFileVer = 0;
  NPC_DWORD dwRecordNum = 0;
};
void NPC_F_MPI_MON_MNLD_FileHead_Encode(const _NPC_S_MPI_MON_MNLD_LOCAL_FILE_DATA_HEAD& in,
                                        NPC_BYTE* out32);
void NPC_F_MPI_MON_MNLD_FileHead_Decode(const NPC_BYTE* in32,
                                        _NPC_S_MPI_MON_MNLD_LOCAL_FILE_DATA_HEAD* out);

// The XOR mask in place (the same operation both ways).
void NPC_F_MPI_MON_MNLD_DM_SaveFileDataEncrypt(NPC_BYTE* bytes, NPC_INT length);
void NPC_F_MPI_MON_MNLD_DM_SaveFileDataDecryption(NPC_BYTE* bytes, NPC_INT length);

// The stored (scrambled) image of the data under a 32-byte head.
std::vector<NPC_BYTE> NPC_F_MPI_MON_MNLD_BuildImage(NPC_DWORD version, NPC_DWORD count,
                                                    const NPC_BYTE* data, size_t len);

enum class NPC_E_MPI_MON_MNLD_IMAGE_ERROR { kNone, kFlag, kCheckSum };
// Unscrambles a stored image with a 32-byte head (headSize 32) or a 12-byte
// head (headSize 12) and checks its flag and the checksum of its data. An
// image no longer than its head has no data. The head's data-length field is
// not compared with the data. For 12-byte heads only flag, length and
// checksum are filled.
NPC_E_MPI_MON_MNLD_IMAGE_ERROR NPC_F_MPI_MON_MNLD_ParseImage(
    const NPC_BYTE* stored, size_t len, size_t headSize,
    _NPC_S_MPI_MON_MNLD_LOCAL_FILE_DATA_HEAD* head, std::vector<NPC_BYTE>* data);

// ---- local records --------------------------------------------------------
struct _NPC_S_MPI_MON_MNLD_LOCAL_DEV_DATA {
  NPC_CHAR sDevId[32] = {};
  NPC_DWORD dwDevType = 0;  // 1 made for a camera node, 0 a DVR
  NPC_DWORD dwVendorId = 0;
  NPC_CHAR sConnParam[256] = {};
  NPC_DWORD dwConnMode = 0;  // 2: reached by cloud device id
  NPC_DWORD dwWord1 = 0;
  NPC_DWORD dwWord2 = 0;
  NPC_CHAR sCloudDevId[32] = {};
  NPC_DWORD dwOnline = 0;
  NPC_DWORD dwStateTime = 0;
};

struct _NPC_S_MPI_MON_MNLD_LOCAL_NODE_DATA {
  NPC_DWORD dwNodeId = 0;
  NPC_DWORD dwNodeType = 0;  // 0 folder, 1 DVR, 2 camera
  NPC_DWORD dwParentNodeId = 0;
  NPC_CHAR sName[128] = {};
  NPC_CHAR sDevId[32] = {};
  NPC_INT iDelMark = 0;
};

// Generation 4 (352 bytes), the only one written.
void NPC_F_MPI_MON_MNLD_DevRec_EncodeV4(const _NPC_S_MPI_MON_MNLD_LOCAL_DEV_DATA& in,
                                        NPC_BYTE* out);
// recSize 352, 224 or 184; texts are cut at their field and always ended.
void NPC_F_MPI_MON_MNLD_DevRec_Decode(const NPC_BYTE* in, size_t recSize,
                                      _NPC_S_MPI_MON_MNLD_LOCAL_DEV_DATA* out);
void NPC_F_MPI_MON_MNLD_NodeRec_EncodeV4(const _NPC_S_MPI_MON_MNLD_LOCAL_NODE_DATA& in,
                                         NPC_BYTE* out);
// recSize 180 or 80.
void NPC_F_MPI_MON_MNLD_NodeRec_Decode(const NPC_BYTE* in, size_t recSize,
                                       _NPC_S_MPI_MON_MNLD_LOCAL_NODE_DATA* out);

// Which records a generation-4 file holds: its record size, or 0 when the
// file is not to be read (version and count as the head gives them; count
// UINT32_MAX: the channel keeps no count, take the length alone).
size_t NPC_F_MPI_MON_MNLD_V4DevRecSize(NPC_DWORD version, NPC_DWORD count, size_t dataLen);
size_t NPC_F_MPI_MON_MNLD_V4NodeRecSize(NPC_DWORD version, NPC_DWORD count, size_t dataLen);
inline constexpr NPC_DWORD NPC_D_MPI_MON_MNLD_NO_COUNT = 0xFFFFFFFFu;  // as NPC_D_MPI_MON_FILEOP_NO_COUNT
