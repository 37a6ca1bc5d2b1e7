// LAN device search.
//
// Finds devices on the local network by UDP broadcast and keeps a table of
// what they answer. Two message families share one UDP socket per search
// module:
//   - the first family (magic 0x1FAC07FF, devices on UDP 28450): search,
//     reachability echo, remote log trace, and one-shot transaction requests
//     that change a device's address, DHCP setting, password, name or id;
//   - the second family (magic 0xAB8C02FF, devices on UDP 28460): a separate
//     search with its own table, a remote log trace and a parameter request.
//
// A search module (_NPC_S_MPI_MON_SEARCH_DEV_MODULE) owns one socket, one
// thread and one mutex; several modules may run at once. The transaction
// requests use no module: each call opens its own socket, broadcasts one
// request and waits for the matching answer.
//
// All wire fields are little-endian. IPv4 addresses carried as 32-bit
// numbers are host-order values (first octet most significant).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "npc/runtime/NPC_TypeDefs.h"

// ---------------------------------------------------------------- wire constants

inline constexpr NPC_DWORD NPC_D_NSCOMMN_MAGIC = 0x1FAC07FF;    // first family
inline constexpr NPC_DWORD NPC_D_DPS_NPD_MAGIC = 0xAB8C02FF;    // second family
inline constexpr NPC_USHORT NPC_D_MPI_MON_SEARCH_DEV_PORT = 28450;
inline constexpr NPC_USHORT NPC_D_MPI_MON_SEARCH_SDK_PORT = 28460;
inline constexpr NPC_INT NPC_D_NSCOMMN_HEAD_LEN = 16;
inline constexpr NPC_INT NPC_D_DPS_NPD_HEAD_LEN = 16;

// Message types of the first family.
inline constexpr NPC_BYTE NPC_D_NSCOMMN_MSG_ECHO = 1;
inline constexpr NPC_BYTE NPC_D_NSCOMMN_MSG_QUERY_NTS_PARAM = 7;
inline constexpr NPC_BYTE NPC_D_NSCOMMN_MSG_SET_REG_SERVER = 8;
inline constexpr NPC_BYTE NPC_D_NSCOMMN_MSG_SET_TRACE_PARAM = 9;
inline constexpr NPC_BYTE NM_DEV_SEARCH_REQU = 10;
inline constexpr NPC_BYTE NM_DEV_SEARCH_RSP = 11;
inline constexpr NPC_BYTE NPC_D_NSCOMMN_MSG_MODIFY_IPADDR = 12;
inline constexpr NPC_BYTE NPC_D_NSCOMMN_MSG_MODIFY_DHCP = 13;
inline constexpr NPC_BYTE NPC_D_NSCOMMN_MSG_MODIFY_PASSWORD = 14;
inline constexpr NPC_BYTE NPC_D_NSCOMMN_MSG_MODIFY_NAME = 15;
inline constexpr NPC_BYTE NPC_D_NSCOMMN_MSG_MODIFY_DEVID = 16;
inline constexpr NPC_BYTE NM_DEV_SEARCH_RSP_V2 = 18;
inline constexpr NPC_BYTE NM_DEV_SEARCH_RSP_V3 = 19;
inline constexpr NPC_BYTE NM_SET_BROAD_TRACE_PARAM = 23;
inline constexpr NPC_BYTE NM_BROAD_LOG_INFO = 24;

// Message types of the second family.
inline constexpr NPC_BYTE NPC_D_DPS_NPD_MSG_SEARCH_REQU = 2;
inline constexpr NPC_BYTE SEARCH_DEV_RSP_V1 = 3;
inline constexpr NPC_BYTE NPC_D_DPS_NPD_MSG_SET_BROAD_TRACE_PARAM = 10;
inline constexpr NPC_BYTE NPC_D_DPS_NPD_MSG_BROAD_LOG_INFO = 11;
inline constexpr NPC_BYTE NM_SET_DEBUG_PARAM = 12;

// Fixed sizes of the messages.
inline constexpr NPC_INT NPC_D_NM_DEV_SEARCH_REQU_LEN = 28;
inline constexpr NPC_INT NPC_D_NM_DEV_SEARCH_RSP_MIN_LEN = 284;     // + 92 per adapter
inline constexpr NPC_INT NPC_D_NM_DEV_SEARCH_RSP_V2_MIN_LEN = 420;  // + 92 per adapter
inline constexpr NPC_INT NPC_D_NM_DEV_SEARCH_RSP_V3_MIN_LEN = 492;  // + 92 per adapter
inline constexpr NPC_INT NPC_D_NM_ADAPTER_WIRE_LEN = 92;
inline constexpr NPC_INT NPC_D_NM_SET_BROAD_TRACE_PARAM_LEN = 32;
inline constexpr NPC_INT NPC_D_NPD_SEARCH_REQU_LEN = 28;
inline constexpr NPC_INT NPC_D_NPD_SEARCH_RSP_MIN_LEN = 140;
inline constexpr NPC_INT NPC_D_NPD_SET_BROAD_TRACE_PARAM_LEN = 28;
inline constexpr NPC_INT NPC_D_NPD_SET_DEBUG_PARAM_LEN = 48;
inline constexpr NPC_DWORD NPC_D_NSCOMMN_ECHO_TAG = 200;

// Body sizes of the transaction requests.
inline constexpr NPC_INT NPC_D_TRANS_QUERY_NTS_PARAM_LEN = 200;
inline constexpr NPC_INT NPC_D_TRANS_SET_REG_SERVER_LEN = 164;
inline constexpr NPC_INT NPC_D_TRANS_SET_TRACE_PARAM_LEN = 68;
inline constexpr NPC_INT NPC_D_TRANS_MODIFY_IPADDR_LEN = 60;
inline constexpr NPC_INT NPC_D_TRANS_MODIFY_DHCP_LEN = 80;
inline constexpr NPC_INT NPC_D_TRANS_MODIFY_PASSWORD_LEN = 172;
inline constexpr NPC_INT NPC_D_TRANS_MODIFY_NAME_LEN = 76;
inline constexpr NPC_INT NPC_D_TRANS_MODIFY_DEVID_LEN = 38;
inline constexpr NPC_INT NPC_D_TRANS_NTS_PARAM_ANSWER_MIN_LEN = 198;

// Table sizes.
inline constexpr NPC_INT NPC_D_MPI_MON_SEARCH_MAX_DEV_NUM = 4000;
inline constexpr NPC_INT NPC_D_MPI_MON_SEARCH_MAX_ADAPTER = 5;
inline constexpr NPC_INT NPC_D_MPI_MON_SEARCH_LOG_QUEUE_SIZE = 10000;
inline constexpr NPC_INT NPC_D_MPI_MON_SEARCH_RECV_BUF_SIZE = 65536;
// A record is dropped when its device stays silent longer than this.
inline constexpr NPC_UINT64 NPC_D_MPI_MON_SEARCH_DEV_TIMEOUT_MS = 9000;

// ---------------------------------------------------------------- heads

// Head of every first-family datagram (16 bytes on the wire).
struct _NPC_S_NSCOMMN_HEAD {
  NPC_DWORD dwMagic = NPC_D_NSCOMMN_MAGIC;
  NPC_USHORT usTotalLen = 0;  // datagram length, head included
  NPC_BYTE ucMsgType = 0;
  NPC_BYTE ucFlag = 0;          // 0 request, 1 answer
  NPC_DWORD dwTransValue = 0;   // transaction value or tag, per type
  NPC_DWORD dwResult = 0;       // 0 success
};

// Head of every second-family datagram (16 bytes on the wire).
struct _NPC_S_DPS_NPD_HEAD {
  NPC_DWORD dwMagic = NPC_D_DPS_NPD_MAGIC;
  NPC_USHORT usTotalLen = 0;
  NPC_BYTE ucMsgType = 0;
  NPC_BYTE ucFlag = 0;
  NPC_DWORD dwTransValue = 0;
  NPC_DWORD dwReserved = 0;
};

// Write the 16 head bytes at p.
void NPC_F_NSCOMMN_WriteHead(NPC_BYTE* p, const _NPC_S_NSCOMMN_HEAD& head);
void NPC_F_DPS_NPD_WriteHead(NPC_BYTE* p, const _NPC_S_DPS_NPD_HEAD& head);
// Read a head from a datagram of len bytes: 0 when it is shorter than a
// head, when the magic is not the family's or when the length field differs
// from len.
NPC_BOOL NPC_F_NSCOMMN_ReadHead(const NPC_BYTE* p, NPC_INT len, _NPC_S_NSCOMMN_HEAD* head);
NPC_BOOL NPC_F_DPS_NPD_ReadHead(const NPC_BYTE* p, NPC_INT len, _NPC_S_DPS_NPD_HEAD* head);

// ---------------------------------------------------------------- public records

struct _NPC_S_MPI_MON_SEARCH_ADAPTER {
  NPC_CHAR sAdapterName[32];
  NPC_CHAR sAdapterMac[20];  // "%2.2X-%2.2X-%2.2X-%2.2X-%2.2X-%2.2X"
  NPC_CHAR sIpaddr[16];
  NPC_CHAR sNetmask[16];
  NPC_CHAR sGateway[16];
  NPC_INT iConnState;  // 0 not confirmed, 2 answered the echo from this address
};

// One device of the first family, as handed to callers.
struct _NPC_S_MPI_MON_SEARCH_DEV_DATA {
  NPC_INT iReplyVersion;  // 1, 2 or 3: the answer that last filled the record
  NPC_DWORD dwVendorId;
  NPC_CHAR sDevModel[32];
  NPC_CHAR sZVDevModel[32];
  NPC_CHAR sExtText1[16];
  NPC_CHAR sDevName[32];
  NPC_CHAR sDevId[32];
  NPC_CHAR sDevUserName[32];
  NPC_DWORD bIfSetPwd;
  NPC_CHAR sCloudServerAddr[64];
  NPC_USHORT usCloudServerPort;
  NPC_CHAR sExtText2[16];
  NPC_USHORT usNetAgentTcpPort;
  NPC_USHORT usChNum;
  NPC_USHORT usNetAgentUdpPort;
  NPC_USHORT usAgentVersion;
  NPC_DWORD dwExtValue;
  NPC_CHAR sExtText3[64];
  NPC_INT iDevIdType;
  NPC_INT bIfAllowSetIpaddr;
  NPC_INT bIfEnableDhcp;
  NPC_INT bExtStateValid;
  NPC_INT iExtStateLow;
  NPC_INT iExtStateHigh;
  NPC_INT iAdapterNum;  // at most 5
  _NPC_S_MPI_MON_SEARCH_ADAPTER adapters[NPC_D_MPI_MON_SEARCH_MAX_ADAPTER];
};

// One device of the second family; its fields are kept as received.
struct _NPC_S_MPI_MON_SEARCH_SDK_DEV_DATA {
  NPC_DWORD dwDevKey;
  NPC_CHAR sIpaddr[16];  // sender address
  NPC_CHAR sText1[12];
  NPC_CHAR sText2[32];
  NPC_CHAR sText3[32];
  NPC_BYTE ucData1[16];
  NPC_BYTE ucData2[16];
  NPC_DWORD dwValue1;
  NPC_DWORD dwValue2;
};

// Fields of the answer to the NTS-parameter query (request 7), as carried.
struct _NPC_S_MPI_MON_SEARCH_NTS_PARAM {
  NPC_CHAR sText1[129];
  NPC_USHORT usValue1;
  NPC_DWORD dwValue2;
  NPC_DWORD dwValue3;
  NPC_USHORT usValue4;
  NPC_DWORD dwValue5;
  NPC_CHAR sText2[17];
  NPC_USHORT usValue6;
};

// ---------------------------------------------------------------- module record

// Internal table records.
struct _NPC_S_MPI_MON_SEARCH_DEV_ITEM {
  NPC_INT iSlot = 0;
  NPC_DWORD dwWord16 = 0;  // offset 16 of the answer: kept, not read
  NPC_BYTE devKey[6] = {};
  _NPC_S_MPI_MON_SEARCH_DEV_DATA data{};
  NPC_UINT64 lastAnswerMs = 0;  // library clock
};

struct _NPC_S_MPI_MON_SEARCH_SDK_DEV_ITEM {
  NPC_INT iSlot = 0;
  _NPC_S_MPI_MON_SEARCH_SDK_DEV_DATA data{};
};

// One running search. Create it value-initialised (it starts idle), start it
// with NPC_F_MPI_MON_SEARCH_StartDevSearchServer and stop it with
// NPC_F_MPI_MON_SEARCH_StopDevSearchServer (the destructor stops it too).
// The fields are the module's own; callers use the functions below, except
// the two log-line queues, from which the client takes the traced lines.
struct _NPC_S_MPI_MON_SEARCH_DEV_MODULE {
  _NPC_S_MPI_MON_SEARCH_DEV_MODULE() = default;
  ~_NPC_S_MPI_MON_SEARCH_DEV_MODULE();
  _NPC_S_MPI_MON_SEARCH_DEV_MODULE(const _NPC_S_MPI_MON_SEARCH_DEV_MODULE&) = delete;
  _NPC_S_MPI_MON_SEARCH_DEV_MODULE& operator=(const _NPC_S_MPI_MON_SEARCH_DEV_MODULE&) = delete;

  std::atomic<NPC_BOOL> bRunFlag{0};
  NPC_HANDLE hThread = nullptr;
  NPC_USHORT usLocalPort = 0;  // 0 until bound, then the port the system chose
  NPC_USHORT usDevPort = 0;    // first family, 28450
  std::atomic<NPC_INT> iSearchPeriodSec{0};
  NPC_CHAR sFilterText[32] = {};  // empty: no filter
  std::atomic<NPC_DWORD> dwRefreshFlag{0};
  NPC_USHORT usSdkPort = 0;  // second family, 28460
  NPC_BOOL bSocketLibInit = 0;
  NPC_INT hUdpSock = 0;
  NPC_DWORD dwRandValue = 0;  // sent in every search request
  NPC_BOOL bFirstSearchSent = 0;
  NPC_DWORD dwTraceTag = 0;

  // First family trace (guarded by mutex).
  NPC_HANDLE hLogQueue = nullptr;  // text lines "%-6d  %s", NUL included
  NPC_BOOL bTraceOn = 0;
  NPC_BYTE traceMac[6] = {};
  NPC_UINT64 lastTraceSendSec = 0;
  NPC_UINT64 lastLogLineSec = 0;

  // Second family trace (guarded by mutex).
  NPC_HANDLE hSdkLogQueue = nullptr;
  NPC_BOOL bSdkTraceOn = 0;
  NPC_DWORD dwSdkTraceKey = 0;
  NPC_UINT64 lastSdkTraceSendSec = 0;
  NPC_UINT64 lastSdkLogLineSec = 0;
  NPC_DWORD dwParamFlag[3] = {};
  NPC_DWORD dwParamValue[3] = {};
  NPC_UINT64 lastParamSendSec = 0;
  NPC_DWORD dwParamTransValue = 0;

  // Receive buffer (search thread only).
  std::vector<NPC_BYTE> recvBuf;
  NPC_INT iRecvDataLen = 0;

  // Tables (guarded by mutex): NPC_D_MPI_MON_SEARCH_MAX_DEV_NUM slots each,
  // null when free, and an index from device key to slot.
  std::vector<std::unique_ptr<_NPC_S_MPI_MON_SEARCH_DEV_ITEM>> devTable;
  std::vector<std::unique_ptr<_NPC_S_MPI_MON_SEARCH_SDK_DEV_ITEM>> sdkDevTable;
  std::unordered_map<uint64_t, NPC_INT> devKeyIndex;
  std::unordered_map<NPC_DWORD, NPC_INT> sdkKeyIndex;
  NPC_INT iDevCount = 0;
  NPC_INT iSdkDevCount = 0;
  NPC_INT iFirstFreeHint = 0;
  bool bTableFullLogged = false;

  std::mutex mutex;  // tables, trace fields and every send

  // Timer state (search thread only).
  bool bSearchedOnce = false;
  NPC_UINT64 lastSearchMs = 0;
  NPC_UINT64 lastAgeingSec = 0;
};

// ---------------------------------------------------------------- module operations
// 1 success, 0 failure unless said.

NPC_BOOL NPC_F_MPI_MON_SEARCH_StartDevSearchServer(_NPC_S_MPI_MON_SEARCH_DEV_MODULE* module,
                                                  NPC_INT periodSec, const NPC_CHAR* filterText,
                                                  NPC_DWORD refreshFlag);
void NPC_F_MPI_MON_SEARCH_StopDevSearchServer(_NPC_S_MPI_MON_SEARCH_DEV_MODULE* module);
NPC_BOOL NPC_F_MPI_MON_SEARCH_SetRefreshMode(_NPC_S_MPI_MON_SEARCH_DEV_MODULE* module,
                                             NPC_DWORD refreshFlag, NPC_INT periodSec);
// Sends one search request (broadcast twice) at once.
NPC_BOOL NPC_F_MPI_MON_SEARCH_RequRefresh(_NPC_S_MPI_MON_SEARCH_DEV_MODULE* module);

// Copies the live first-family records, in slot order, into the caller's
// buffer: *records (null at first) holds *capacity records and is grown
// with realloc as needed; the caller frees it with free(). *count is the
// number copied (0 for an empty table, the buffer then left as it is).
NPC_BOOL NPC_F_MPI_MON_SEARCH_GetDevTable(_NPC_S_MPI_MON_SEARCH_DEV_MODULE* module,
                                          NPC_INT* count,
                                          _NPC_S_MPI_MON_SEARCH_DEV_DATA** records,
                                          NPC_INT* capacity);
NPC_BOOL NPC_F_MPI_MON_SEARCH_GetDevTable(_NPC_S_MPI_MON_SEARCH_DEV_MODULE* module,
                                          std::vector<_NPC_S_MPI_MON_SEARCH_DEV_DATA>* out);

NPC_BOOL NPC_F_MPI_MON_SEARCH_ModifySearchDevId(_NPC_S_MPI_MON_SEARCH_DEV_MODULE* module,
                                                const NPC_CHAR* oldDevId,
                                                const NPC_CHAR* newDevId);
NPC_BOOL NPC_F_MPI_MON_SEARCH_ModifySearchDevName(_NPC_S_MPI_MON_SEARCH_DEV_MODULE* module,
                                                  const NPC_CHAR* devId,
                                                  const NPC_CHAR* newName);
// macText: "XX-XX-XX-XX-XX-XX".
NPC_BOOL NPC_F_MPI_MON_SEARCH_TraceDevLogInfo(_NPC_S_MPI_MON_SEARCH_DEV_MODULE* module,
                                              const NPC_CHAR* macText, NPC_BOOL on);

NPC_BOOL NPC_F_MPI_MON_SEARCH_RequSearchSdkDev(_NPC_S_MPI_MON_SEARCH_DEV_MODULE* module);
// As GetDevTable, for the second family.
NPC_BOOL NPC_F_MPI_MON_SEARCH_GetSdkDevTable(_NPC_S_MPI_MON_SEARCH_DEV_MODULE* module,
                                             NPC_INT* count,
                                             _NPC_S_MPI_MON_SEARCH_SDK_DEV_DATA** records,
                                             NPC_INT* capacity);
NPC_BOOL NPC_F_MPI_MON_SEARCH_GetSdkDevTable(_NPC_S_MPI_MON_SEARCH_DEV_MODULE* module,
                                             std::vector<_NPC_S_MPI_MON_SEARCH_SDK_DEV_DATA>* out);
NPC_BOOL NPC_F_MPI_MON_SEARCH_TraceSdkDevLogInfo(_NPC_S_MPI_MON_SEARCH_DEV_MODULE* module,
                                                 NPC_DWORD devKey, NPC_BOOL on);
NPC_BOOL NPC_F_MPI_MON_SEARCH_SetSdkDevParam(_NPC_S_MPI_MON_SEARCH_DEV_MODULE* module,
                                             NPC_DWORD devKey, NPC_DWORD value);

// Handles one datagram as the search thread does with what it receives
// (the receive pass after the socket read); for tools and measurements that
// feed datagrams without a network.
void NPC_F_MPI_MON_SEARCH_DoUdpMsg(_NPC_S_MPI_MON_SEARCH_DEV_MODULE* module, const NPC_BYTE* data,
                                   NPC_INT len, const NPC_CHAR* senderIp, NPC_USHORT senderPort);

// ---------------------------------------------------------------- transaction requests

// Broadcasts one first-family request (head + body) and waits up to
// timeoutMs for its answer. An answer is taken only with the family's
// magic, a matching length field, the answer flag, the request's type and
// the call's random transaction value, and, when deviceIp is given, only
// from that address. Returns 1 when such an answer arrived: *result is its
// result field and *answerLen its body length (0 for a bare head; the
// answer buffer is then left as it was), the body being copied into the
// caller's growable buffer (*answerBuf/*answerBufSize, null/0 at first;
// freed by the caller with free()). Returns 0 on time-out or failure.
NPC_BOOL NPC_F_MPI_MON_SEARCH_ExecuteTransRequestEx(NPC_INT requestType, const NPC_BYTE* body,
                                                    NPC_INT bodyLen, NPC_BYTE** answerBuf,
                                                    NPC_INT* answerBufSize, NPC_INT* answerLen,
                                                    NPC_INT* result, NPC_INT timeoutMs,
                                                    const NPC_CHAR* deviceIp);
// The same with the device's address unknown.
NPC_BOOL NPC_F_MPI_MON_SEARCH_ExecuteTransRequest(NPC_INT requestType, const NPC_BYTE* body,
                                                  NPC_INT bodyLen, NPC_BYTE** answerBuf,
                                                  NPC_INT* answerBufSize, NPC_INT* answerLen,
                                                  NPC_INT* result, NPC_INT timeoutMs);

// Bodies of the transaction requests. Texts are cut to their field less its
// NUL; MACs are 6 bytes; addresses are host-order numbers.
namespace npc::lansearch {
std::vector<NPC_BYTE> BodyQueryNtsParam(const std::string& devId);
std::vector<NPC_BYTE> BodySetRegServer(const std::string& devId, const std::string& serverAddr,
                                       NPC_USHORT port);
std::vector<NPC_BYTE> BodySetTraceParam(const std::string& devId, NPC_DWORD value1,
                                        NPC_DWORD value2, NPC_USHORT value3, NPC_DWORD value4,
                                        const std::string& text, NPC_USHORT value5);
std::vector<NPC_BYTE> BodyModifyIpaddr(NPC_DWORD vendorId, const std::string& devId,
                                       const NPC_BYTE mac[6], NPC_DWORD oldIp, NPC_DWORD newIp,
                                       NPC_DWORD netmask, NPC_DWORD gateway);
std::vector<NPC_BYTE> BodyModifyDhcp(NPC_DWORD vendorId, const std::string& devId,
                                     const NPC_BYTE mac[6], const std::string& adapterName,
                                     NPC_DWORD enable);
// Carries both passwords in clear, as the devices require: never log it.
std::vector<NPC_BYTE> BodyModifyPassword(NPC_DWORD vendorId, const std::string& devId,
                                         const NPC_BYTE mac[6], const std::string& oldPassword,
                                         const std::string& newPassword);
std::vector<NPC_BYTE> BodyModifyName(NPC_DWORD vendorId, const std::string& devId,
                                     const NPC_BYTE mac[6], const std::string& newName);
std::vector<NPC_BYTE> BodyModifyDevId(const NPC_BYTE mac[6], const std::string& newDevId);
// Reads the answer body of request 7; 0 when it is too short.
NPC_BOOL ParseNtsParamAnswer(const NPC_BYTE* body, NPC_INT len,
                             _NPC_S_MPI_MON_SEARCH_NTS_PARAM* out);
}  // namespace npc::lansearch
