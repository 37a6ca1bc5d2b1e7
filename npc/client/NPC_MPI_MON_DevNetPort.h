// Device net-port server: maps cloud devices to local TCP ports through
// cameras of the port-relay vendor (1010), whose connect makes the relay
// listen on the local port and carry every accepted connection to the
// device through the cloud. It runs its own monitor client (made by the RTS
// client) and a worker that answers the library's file orders without
// touching any file.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "npc/camera/NPC_MPI_MON_Camera.h"
#include "npc/runtime/NPC_TypeDefs.h"

inline constexpr NPC_DWORD NPC_D_MPI_MON_DNP_VENDOR_ID = 1010;
inline constexpr NPC_INT NPC_D_MPI_MON_DNP_MAX_PORT_MAP = 256;
inline constexpr NPC_INT NPC_D_MPI_MON_DNP_DEV_STATE_LEN = 36;

// Mapping results.
inline constexpr NPC_INT NPC_D_MPI_MON_DNP_NOT_LOGGED_IN = 7;
inline constexpr NPC_INT NPC_D_MPI_MON_DNP_NO_FREE_PORT = 8;
inline constexpr NPC_INT NPC_D_MPI_MON_DNP_NO_CLIENT = 9;
inline constexpr NPC_INT NPC_D_MPI_MON_DNP_NO_CONN_TEXT = 60001;
inline constexpr NPC_INT NPC_D_MPI_MON_DNP_NO_FREE_SLOT = 60004;
inline constexpr NPC_INT NPC_D_MPI_MON_DNP_CONNECT_FAIL = 63000;

// The server's settings. A creation call with this user name switches the
// client's links to UDP transport.
struct NPC_S_MPI_MON_DNP_Settings {
  std::string sUdpTransUserName = "mesktrolvand";
};
NPC_S_MPI_MON_DNP_Settings& NPC_F_MPI_MON_DNP_Settings();

struct _NPC_MPI_MON_DNP_PORT_MAP_DATA {
  NPC_DWORD dwId = 0;  // slot index | random << 16
  NPC_USHORT usLocalPort = 0;
  NPC_CHAR sDevId[64] = {};
  NPC_USHORT usChNo = 0;
  NPC_I_MPI_MON_Camera* pCamera = nullptr;
};

struct _NPC_MPI_MON_DNP_MCSERVER_DATA {
  std::atomic<NPC_BOOL> bRunFlag{0};
  std::thread worker;
  NPC_CHAR sServerAddr[128] = {};
  NPC_USHORT usServerPort = 0;
  NPC_CHAR sUserName[64] = {};
  NPC_HANDLE hMonClient = nullptr;
  _NPC_MPI_MON_DNP_PORT_MAP_DATA* portMap[NPC_D_MPI_MON_DNP_MAX_PORT_MAP] = {};
  std::mutex devStateLock;
  std::vector<NPC_BYTE> devStateList;  // 36-byte entries: char id[32], u32 state
  NPC_INT iDevStateNum = 0;
  NPC_INT iLastQueryResult = 0;
};

_NPC_MPI_MON_DNP_MCSERVER_DATA* NPC_F_MPI_MON_DNP_CreateDevNetPortServer(const NPC_CHAR* addr,
                                                                        NPC_USHORT port,
                                                                        const NPC_CHAR* user,
                                                                        const NPC_CHAR* pwd);
// Stops the worker, deletes the mappings still present and destroys the client.
void NPC_F_MPI_MON_DNP_DestroyDevNetPortServer(_NPC_MPI_MON_DNP_MCSERVER_DATA* server);
NPC_INT NPC_F_MPI_MON_DNP_AddPort(_NPC_MPI_MON_DNP_MCSERVER_DATA* server, const NPC_CHAR* devId,
                                  NPC_USHORT* localPort, NPC_INT waitMs);
NPC_INT NPC_F_MPI_MON_DNP_AddPortByChNo(_NPC_MPI_MON_DNP_MCSERVER_DATA* server,
                                        const NPC_CHAR* devId, NPC_INT chNo,
                                        NPC_USHORT* localPort, NPC_INT waitMs);
NPC_INT NPC_F_MPI_MON_DNP_AddPortByDestAddr(_NPC_MPI_MON_DNP_MCSERVER_DATA* server,
                                            const NPC_CHAR* devId, const NPC_CHAR* destAddr,
                                            NPC_USHORT destPort, NPC_USHORT* localPort,
                                            NPC_INT waitMs);
void NPC_F_MPI_MON_DNP_DelPort(_NPC_MPI_MON_DNP_MCSERVER_DATA* server, NPC_USHORT localPort);
_NPC_MPI_MON_DNP_PORT_MAP_DATA* NPC_F_MPI_MON_DNP_ConnDevAtCloud(
    _NPC_MPI_MON_DNP_MCSERVER_DATA* server, const NPC_CHAR* devId, NPC_INT waitMs);
void NPC_F_MPI_MON_DNP_DisconnectDevAtCloud(_NPC_MPI_MON_DNP_MCSERVER_DATA* server,
                                           _NPC_MPI_MON_DNP_PORT_MAP_DATA* map);
NPC_BOOL NPC_F_MPI_MON_DNP_SendData(_NPC_MPI_MON_DNP_PORT_MAP_DATA* map, const NPC_BYTE* data,
                                    NPC_INT len, NPC_INT waitMs);
// buffer holds at least the record's length.
NPC_BOOL NPC_F_MPI_MON_DNP_GetData(_NPC_MPI_MON_DNP_PORT_MAP_DATA* map, NPC_BYTE* buffer,
                                   NPC_INT bufSize, NPC_INT* len, NPC_INT waitMs);
NPC_BOOL NPC_F_MPI_MON_DNP_SetP2pPortDataCallback(NPC_MPI_MON_P2PPORT_CALLBACK callback,
                                                  void* user,
                                                  _NPC_MPI_MON_DNP_PORT_MAP_DATA* map);
NPC_INT NPC_F_MPI_MON_DNP_CheckSrvConnState(_NPC_MPI_MON_DNP_MCSERVER_DATA* server);
void NPC_F_MPI_MON_DNP_DevState_ClearList(_NPC_MPI_MON_DNP_MCSERVER_DATA* server);
NPC_BOOL NPC_F_MPI_MON_DNP_DevState_AddDev(_NPC_MPI_MON_DNP_MCSERVER_DATA* server,
                                           const NPC_CHAR* devId);
// Asks the cloud for the states of every listed device, which fill the
// entries; 1 with the answer's result word in *result (also kept as the last
// query result), 0 without client or bus, with an empty or inconsistent list,
// or when the query failed.
NPC_BOOL NPC_F_MPI_MON_DNP_DevState_RequQueryDevState(_NPC_MPI_MON_DNP_MCSERVER_DATA* server,
                                                      NPC_INT* result, NPC_INT waitMs);
NPC_BOOL NPC_F_MPI_MON_DNP_DevState_GetDevState(_NPC_MPI_MON_DNP_MCSERVER_DATA* server,
                                                const NPC_CHAR* devId, NPC_DWORD* state);
NPC_BOOL NPC_F_MPI_MON_DNP_GetLogData(NPC_INT bufLen, NPC_INT* logKind, NPC_CHAR* buffer,
                                      NPC_INT waitMs);
