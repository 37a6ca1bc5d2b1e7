// LAN tools of the client: the LAN device connection (a broadcast link to one
// device by its id), the LAN search handle functions, the one-shot LAN
// requests and the per-vendor device managers that change a device's
// address, DHCP setting, password, name or id from the LAN search window.
//
// Every function blocks the calling thread until the device answers or its
// time limit passes; all time-outs run on the library clock. Passwords sent
// to devices are never logged.
#pragma once

#include <cstdint>
#include <string>

#include "npc/net/NPC_MPI_MON_SearchDev.h"
#include "npc/runtime/NPC_TypeDefs.h"

// ---------------------------------------------------------------- LAN device connection

inline constexpr NPC_INT NPC_D_MPI_MON_DNCW_CONNECT_WAIT_MS = 300000;
inline constexpr NPC_INT NPC_D_MPI_MON_DNCW_TEXT_LEN = 64;  // each of the connect answer's texts

// One broadcast link. The device's link id and the address that answered
// the connect are kept; everything else of the connect answer is not.
struct _NPC_S_MPI_MON_DNCW_CONN {
  NPC_CHAR sDevId[32] = {};
  NPC_INT hUdpSock = 0;
  NPC_DWORD dwExchangeNo = 0;  // transaction value of the link's messages
  NPC_DWORD dwDevLinkId = 0;
  NPC_CHAR sPeerIpaddr[16] = {};  // only datagrams from here are taken
};

// Broadcasts a connect to the device with that id and waits up to 300 s
// (library clock) for its answer. textA and textB (64 bytes each, may be
// null) receive the answer's two texts (user name, password), NUL-ended and
// cut to fit. The connection, or null.
_NPC_S_MPI_MON_DNCW_CONN* NPC_F_MPI_MON_DNCW_ConnectDev(const NPC_CHAR* devId, NPC_CHAR* textA,
                                                        NPC_CHAR* textB);
void NPC_F_MPI_MON_DNCW_DisconnectDev(_NPC_S_MPI_MON_DNCW_CONN* conn);
NPC_BOOL NPC_F_MPI_MON_DNCW_SendData(_NPC_S_MPI_MON_DNCW_CONN* conn, const NPC_BYTE* data,
                                     NPC_INT len);
// 1 with one data message in *buffer (grown with realloc when its capacity
// is not above the length; a NUL follows the data) and *moved 0, or 1 with
// *moved 1 when the device reports that the link is gone; 0 when nothing
// came within waitMs.
NPC_BOOL NPC_F_MPI_MON_DNCW_RecvData(_NPC_S_MPI_MON_DNCW_CONN* conn, NPC_BYTE** buffer,
                                     NPC_INT* capacity, NPC_INT* len, NPC_INT* moved,
                                     NPC_INT waitMs);

// ---------------------------------------------------------------- settings

struct NPC_S_MPI_MON_LanToolSettings {
  // Waits (library clock, ms).
  NPC_INT iZvspAnswerWaitMs = 9000;
  NPC_INT iXmWaitSec = 3;
  NPC_INT iGzjkWaitSec = 9;
  NPC_INT iGzjkPauseMs = 2000;
};
NPC_S_MPI_MON_LanToolSettings& NPC_F_MPI_MON_LanToolSettings();

// ---------------------------------------------------------------- ZVSP manager

NPC_BOOL NPC_F_MPI_MON_DEVMN_ZVSP_ModifyDevIpaddr(const NPC_CHAR* devId, const NPC_CHAR* macText,
                                                  const NPC_CHAR* oldIp, const NPC_CHAR* newIp,
                                                  const NPC_CHAR* netmask, const NPC_CHAR* gateway,
                                                  NPC_INT value);
NPC_BOOL NPC_F_MPI_MON_DEVMN_ZVSP_ModifyDevPwd(const NPC_CHAR* devId, const NPC_CHAR* macText,
                                               const NPC_CHAR* text, const NPC_CHAR* oldPwd,
                                               const NPC_CHAR* newPwd);
NPC_BOOL NPC_F_MPI_MON_DEVMN_ZVSP_ModifyDevDhcp(const NPC_CHAR* devId, const NPC_CHAR* macText,
                                                const NPC_CHAR* text, NPC_INT value);

// ---------------------------------------------------------------- common manager (LAN requests)

NPC_BOOL NPC_F_MPI_MON_DEVMN_Common_ModifyDevIpaddr(NPC_INT vendorId, const NPC_CHAR* devId,
                                                    const NPC_CHAR* macText, const NPC_CHAR* oldIp,
                                                    const NPC_CHAR* newIp, const NPC_CHAR* netmask,
                                                    const NPC_CHAR* gateway);
NPC_BOOL NPC_F_MPI_MON_DEVMN_Common_ModifyDevDhcp(NPC_INT vendorId, const NPC_CHAR* devId,
                                                  const NPC_CHAR* macText, const NPC_CHAR* ifName,
                                                  NPC_INT enable);
NPC_BOOL NPC_F_MPI_MON_DEVMN_Common_ModifyDevPwd(NPC_INT vendorId, const NPC_CHAR* devId,
                                                 const NPC_CHAR* macText, const NPC_CHAR* oldPwd,
                                                 const NPC_CHAR* newPwd);

// ---------------------------------------------------------------- XM manager

NPC_BOOL NPC_F_MPI_MON_DEVMN_HZXM_ModifyDevIpaddr(const NPC_CHAR* devId, const NPC_CHAR* macText,
                                                  const NPC_CHAR* oldIp, const NPC_CHAR* newIp,
                                                  const NPC_CHAR* netmask, const NPC_CHAR* gateway);
NPC_BOOL NPC_F_MPI_MON_DEVMN_HZXM_ModifyDevDhcp(const NPC_CHAR* devId, const NPC_CHAR* macText,
                                                const NPC_CHAR* ifName, NPC_INT enable);
NPC_BOOL NPC_F_MPI_MON_DEVMN_HZXM_ModifyDevPwd(const NPC_CHAR* devId, const NPC_CHAR* macText,
                                               const NPC_CHAR* oldPwd, const NPC_CHAR* newPwd);
// The XM address form of a dotted address: "0x%8.8X" of the address read as
// a little-endian number (198.51.100.7 is "0x076433C6"); empty when the text
// is no address.
std::string NPC_F_MPI_MON_DEVMN_HZXM_AddrText(const NPC_CHAR* dotted);

// ---------------------------------------------------------------- GZJK manager

NPC_BOOL NPC_F_MPI_MON_DEVMN_GZJK_ModifyDevPwd(const NPC_CHAR* devId, const NPC_CHAR* macText,
                                               const NPC_CHAR* oldPwd, const NPC_CHAR* newPwd);
NPC_BOOL NPC_F_MPI_MON_DEVMN_GZJK_ModifyDevIpaddr(const NPC_CHAR* devId, const NPC_CHAR* macText,
                                                  const NPC_CHAR* oldIp, const NPC_CHAR* newIp,
                                                  const NPC_CHAR* netmask, const NPC_CHAR* gateway);
NPC_BOOL NPC_F_MPI_MON_DEVMN_GZJK_ModifyDevDhcp(const NPC_CHAR* devId, const NPC_CHAR* macText,
                                                const NPC_CHAR* ifName, NPC_INT enable);

// ---------------------------------------------------------------- client interface

inline constexpr NPC_DWORD NPC_D_MPI_MON_VENDOR_ZVSP = 1009;
inline constexpr NPC_DWORD NPC_D_MPI_MON_VENDOR_HZXM = 2060;
inline constexpr NPC_DWORD NPC_D_MPI_MON_VENDOR_GZJK = 2160;

// Search handle (a search module this interface allocates and frees).
NPC_HANDLE NPC_F_MPI_MON_CLT_StartSearchDev(NPC_DWORD refreshFlag, NPC_INT periodSec);
// As StartSearchDev, for a client whose bus has its server flag: a null
// client records error 12 and gives null, as does a bus without the flag.
NPC_HANDLE NPC_F_MPI_MON_CLT_StartSearchDevEx(NPC_HANDLE client, NPC_DWORD refreshFlag,
                                             NPC_INT periodSec);
void NPC_F_MPI_MON_CLT_StopSearchDev(NPC_HANDLE search);
NPC_BOOL NPC_F_MPI_MON_CLT_SetRefreshMode(NPC_HANDLE search, NPC_DWORD refreshFlag,
                                          NPC_INT periodSec);
NPC_BOOL NPC_F_MPI_MON_CLT_RequRefresh(NPC_HANDLE search);
// *records stays owned by the search until its next call.
NPC_BOOL NPC_F_MPI_MON_CLT_GetSearchDevTable(NPC_HANDLE search, NPC_INT* count,
                                             _NPC_S_MPI_MON_SEARCH_DEV_DATA** records);
NPC_BOOL NPC_F_MPI_MON_CLT_ModifySearchDevId(NPC_HANDLE search, const NPC_CHAR* oldId,
                                             const NPC_CHAR* newId);
NPC_BOOL NPC_F_MPI_MON_CLT_ModifySearchDevName(NPC_HANDLE search, const NPC_CHAR* devId,
                                               const NPC_CHAR* newName);
NPC_BOOL NPC_F_MPI_MON_CLT_TraceDevLogInfo(NPC_HANDLE search, const NPC_CHAR* macText, NPC_BOOL on);
NPC_BOOL NPC_F_MPI_MON_CLT_GetDevLogInfo(NPC_HANDLE search, NPC_CHAR* text, NPC_INT size);
NPC_BOOL NPC_F_MPI_MON_CLT_RequSearchSdkDev(NPC_HANDLE search);
NPC_BOOL NPC_F_MPI_MON_CLT_GetSearchSdkDevTable(NPC_HANDLE search, NPC_INT* count,
                                                _NPC_S_MPI_MON_SEARCH_SDK_DEV_DATA** records);
NPC_BOOL NPC_F_MPI_MON_CLT_TraceSdkDevLogInfo(NPC_HANDLE search, NPC_DWORD devKey, NPC_BOOL on);
NPC_BOOL NPC_F_MPI_MON_CLT_SetSdkDevParam(NPC_HANDLE search, NPC_DWORD devKey, NPC_DWORD value);
NPC_BOOL NPC_F_MPI_MON_CLT_GetSdkDevLogInfo(NPC_HANDLE search, NPC_CHAR* text, NPC_INT size);

// NTS parameter record (answer to LAN request 7).
struct _NPC_S_MPI_MON_CLT_NTS_DEV_PARAM {
  NPC_CHAR sDevId[32];
  NPC_CHAR sText1[128];
  NPC_USHORT usValue1;
  NPC_DWORD dwValue2;
  NPC_DWORD dwValue3;
  NPC_USHORT usValue4;
  NPC_DWORD dwValue5;
  NPC_CHAR sText2[16];
  NPC_USHORT usValue6;
};

// One-shot LAN requests.
NPC_BOOL NPC_F_MPI_MON_CLT_QueryNtsDevParam(const NPC_CHAR* devId,
                                            _NPC_S_MPI_MON_CLT_NTS_DEV_PARAM* record);
NPC_BOOL NPC_F_MPI_MON_CLT_ModifyDevRegSrvAddr(const NPC_CHAR* devId, const NPC_CHAR* serverAddr,
                                               NPC_USHORT port);
NPC_BOOL NPC_F_MPI_MON_CLT_ModifyDevTraceParam(const NPC_CHAR* devId, NPC_DWORD value1,
                                               NPC_DWORD value2, NPC_USHORT value3,
                                               NPC_DWORD value4, const NPC_CHAR* text,
                                               NPC_USHORT value5);
// The device's result code (0 success), 9 when no answer came.
NPC_INT NPC_F_MPI_MON_CLT_ModifyDevId(const NPC_CHAR* macText, const NPC_CHAR* newDevId);
NPC_BOOL NPC_F_MPI_MON_CLT_ModifyDevName(NPC_INT vendorId, const NPC_CHAR* devId,
                                         const NPC_CHAR* macText, const NPC_CHAR* newName);

// Changes dispatched by vendor: 1 success, 0 failure (a vendor without a
// manager gives 0 and sends nothing).
NPC_BOOL NPC_F_MPI_MON_CLT_ModifyDevIpaddr(NPC_INT vendorId, const NPC_CHAR* devId,
                                           const NPC_CHAR* macText, const NPC_CHAR* oldIp,
                                           const NPC_CHAR* newIp, const NPC_CHAR* netmask,
                                           const NPC_CHAR* gateway, NPC_INT flag);
NPC_BOOL NPC_F_MPI_MON_CLT_EnableDevDhcp(NPC_INT vendorId, const NPC_CHAR* devId,
                                         const NPC_CHAR* macText, const NPC_CHAR* ifName,
                                         NPC_INT enable);
NPC_BOOL NPC_F_MPI_MON_CLT_ModifyDevPwd(NPC_INT vendorId, const NPC_CHAR* devId,
                                        const NPC_CHAR* macText, const NPC_CHAR* oldPwd,
                                        const NPC_CHAR* newPwd);
