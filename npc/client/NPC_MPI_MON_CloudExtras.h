// Smaller account-server services: the custom configuration and vendor
// tables of a customised build (the vendor table also fills the client's
// vendor mapping), system messages, demonstration devices, camera
// thumbnails, and the two time helpers. Lists are lists of
// NPC_TOOLS_Queue.h walked with move-first and get-next.
#pragma once

#include <ctime>

#include "npc/runtime/NPC_TypeDefs.h"

inline constexpr size_t NPC_D_MPI_MON_CUSTOM_CONFIG_ENTRY_SIZE = 192;
inline constexpr size_t NPC_D_MPI_MON_CUSTOM_VENDOR_ENTRY_SIZE = 104;
inline constexpr size_t NPC_D_MPI_MON_SYS_MSG_SIZE = 1204;
inline constexpr size_t NPC_D_MPI_MON_DEMO_DEV_SIZE = 680;
inline constexpr size_t NPC_D_MPI_MON_THUMB_ENTRY_SIZE = 164;

// Lists of 192-byte {name (64), value (128)} entries; null on failure.
NPC_HANDLE NPC_F_MPI_MON_CLT_GetCustomConfigTable(NPC_HANDLE client, NPC_DWORD value,
                                                  const NPC_CHAR* text128, const NPC_CHAR* text32);
// Lists of 104-byte {u32 vendor id, name (32), u32 mapped id, 64 zero
// bytes} entries; the client's vendor mapping is replaced by the same
// entries (count 0: no mapping at all).
NPC_HANDLE NPC_F_MPI_MON_CLT_GetCustomVendorTable(NPC_HANDLE client, NPC_DWORD value,
                                                  const NPC_CHAR* text128, const NPC_CHAR* text32);

// System messages: 1204-byte records {message id (32), time text (20),
// title (128), content (1024)}.
NPC_HANDLE NPC_F_MPI_MON_CLT_SysMsgList_QuerySysMsgList(NPC_HANDLE client, const NPC_CHAR* text,
                                                        NPC_INT* count);
void NPC_F_MPI_MON_CLT_SysMsgList_MoveFirstMsg(NPC_HANDLE list);
NPC_BOOL NPC_F_MPI_MON_CLT_SysMsgList_GetNextMsg(NPC_HANDLE list, NPC_BYTE* record);
void NPC_F_MPI_MON_CLT_SysMsgList_ReleaseSysMsgList(NPC_HANDLE list);

// Demonstration devices: 680-byte records; outText needs 16 bytes.
NPC_HANDLE NPC_F_MPI_MON_CLT_DemoList_QueryVideodemoList(NPC_HANDLE client, const NPC_CHAR* text,
                                                         NPC_DWORD value, NPC_CHAR* outText,
                                                         NPC_USHORT* outValue, NPC_INT* count);
void NPC_F_MPI_MON_CLT_DemoList_MoveFirstDev(NPC_HANDLE list);
NPC_BOOL NPC_F_MPI_MON_CLT_DemoList_GetNextDev(NPC_HANDLE list, NPC_BYTE* record);
void NPC_F_MPI_MON_CLT_DemoList_ReleaseList(NPC_HANDLE list);

// Camera thumbnails (these need a login). address needs 128 bytes.
NPC_BOOL NPC_F_MPI_MON_CLT_THUMB_QueryCameraThumbUrl(NPC_HANDLE client, const NPC_CHAR* cameraId,
                                                     NPC_CHAR* address, NPC_INT* state);
NPC_BOOL NPC_F_MPI_MON_CLT_THUMB_RequUpCameraThumbUrl(NPC_HANDLE client, const NPC_CHAR* cameraId,
                                                      NPC_CHAR* address, NPC_INT* state);
NPC_HANDLE NPC_F_MPI_MON_CLT_THUMB_QueryUserAllCameraThumbUrl(NPC_HANDLE client,
                                                              const NPC_CHAR* id);
void NPC_F_MPI_MON_CLT_THUMB_MoveFirst(NPC_HANDLE list);
// cameraId needs 32 bytes, address 128.
NPC_BOOL NPC_F_MPI_MON_CLT_THUMB_GetNext(NPC_HANDLE list, NPC_CHAR* cameraId, NPC_CHAR* address,
                                         NPC_INT* state);
void NPC_F_MPI_MON_CLT_THUMB_ReleaseList(NPC_HANDLE list);
NPC_BOOL NPC_F_MPI_MON_CLT_THUMB_SetCameraThumbUrlIfEnable(NPC_HANDLE client,
                                                           const NPC_CHAR* cameraId,
                                                           NPC_INT enable);

// Local time as "YYYY-MM-DD hh:mm:ss" (buffer of 20 bytes at least) and
// back; Str2Timet gives -1 for a text it cannot read and for any time past
// 0x7FFFFFFF.
void NPC_F_MPI_MON_SNH_Timet2Str(time_t seconds, NPC_CHAR* buffer);
time_t NPC_F_MPI_MON_SNH_Str2Timet(const NPC_CHAR* text);
