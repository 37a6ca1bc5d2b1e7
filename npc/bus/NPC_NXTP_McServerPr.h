// Private steps of the bus shared by its core (NPC_NXTP_McServer.cpp) and
// its links (NPC_NXTP_McLink.cpp). Everything here runs on the worker
// thread, except where a comment says otherwise.
#pragma once

#include <string>
#include <vector>

#include "npc/bus/NPC_NXTP_McServer.h"
#include "npc/bus/NPC_PVM_Msg.h"

using NPC_NXTP_BUS = _NPC_S_NXTP_MCSERVER_DATA;
using NPC_NXTP_PORT = _NPC_S_NXTP_NET_PORT_DATA;
using NPC_NXTP_DEV = _NPC_S_NXTP_NET_DEV_CONN_DATA;
using NPC_NXTP_LOGIC = _NPC_S_NXTP_LOGIC_TCP_CONN_DATA;
using NPC_NXTP_RBCONN = _NPC_S_NXTP_RB_UDP_CONN_DATA;

// ---- port records
NPC_NXTP_PORT* NPC_F_NXTP_MC_CreateNetPortData(NPC_NXTP_BUS* bus, NPC_DWORD portId, NPC_INT type,
                                               NPC_INT connState, const NPC_CHAR* ip,
                                               NPC_USHORT port, NPC_DWORD logicConnId);
NPC_NXTP_PORT* NPC_F_NXTP_MC_QueryNetPortData(NPC_NXTP_BUS* bus, NPC_DWORD portId);
// Closes the socket; a type 2 port also deletes its logic connection.
void NPC_F_NXTP_MC_DeleteNetPortData(NPC_NXTP_BUS* bus, NPC_DWORD portId);

// ---- device records
NPC_NXTP_DEV* NPC_F_NXTP_MC_NETDEV_CreateNetDevConnData(NPC_NXTP_BUS* bus, NPC_INT kind,
                                                        const NPC_CHAR* devId);
NPC_NXTP_DEV* NPC_F_NXTP_MC_NETDEV_QueryNetDevByKind(NPC_NXTP_BUS* bus, NPC_INT kind);
// The shared kind-1 record, created on first need; null when no slot is free.
NPC_NXTP_DEV* NPC_F_NXTP_MC_NETDEV_GetSharedNetDev(NPC_NXTP_BUS* bus);
void NPC_F_NXTP_MC_NETDEV_DeleteNetDevConnData(NPC_NXTP_BUS* bus, NPC_NXTP_DEV* dev);

// ---- logic TCP connections
NPC_NXTP_LOGIC* NPC_F_NXTP_MC_LOGIC_CreateLogicTcpConnData(NPC_NXTP_BUS* bus, NPC_NXTP_DEV* dev,
                                                           NPC_DWORD vendorId,
                                                           const NPC_CHAR* ip, NPC_USHORT port,
                                                           NPC_DWORD moduleConnId);
// The logic connection of a bus connection id (and its device record), or
// null: ids with bit 31 set, unknown slots and stale ids are refused.
NPC_NXTP_LOGIC* NPC_F_NXTP_MC_LOGIC_QueryLogicTcpConnData(NPC_NXTP_BUS* bus, NPC_DWORD busConnId,
                                                          NPC_NXTP_DEV** devOut);
void NPC_F_NXTP_MC_LOGIC_DeleteLogicTcpConnData(NPC_NXTP_BUS* bus, NPC_NXTP_DEV* dev,
                                                NPC_NXTP_LOGIC* lc);
void NPC_F_NXTP_MC_LOGIC_SetState(NPC_NXTP_LOGIC* lc, NPC_INT state);

// ---- reliable-UDP connection records
NPC_NXTP_RBCONN* NPC_F_NXTP_MC_CreateRbUdpConnData(NPC_NXTP_BUS* bus, NPC_DWORD rbConnId,
                                                   NPC_DWORD peerIp, NPC_USHORT peerPort,
                                                   NPC_INT type);
NPC_NXTP_RBCONN* NPC_F_NXTP_MC_QueryRbUdpConnDataByRbConnId(NPC_NXTP_BUS* bus,
                                                            NPC_DWORD rbConnId);
void NPC_F_NXTP_MC_DeleteRbUdpConnData(NPC_NXTP_BUS* bus, NPC_NXTP_RBCONN* rc);
NPC_BOOL NPC_F_NXTP_MC_SendRbUdpPacketData(NPC_NXTP_BUS* bus, NPC_NXTP_RBCONN* rc,
                                           const NPC_BYTE* data, NPC_INT len);
// Hands the reliable-UDP module what it takes of the record's send buffer,
// in pieces of the work buffer's size (the worker's pass and the module's
// send-ready event call it).
void NPC_F_NXTP_MC_FlushRbUdpSendBuf(NPC_NXTP_BUS* bus, NPC_NXTP_RBCONN* rc);
// Appends n bytes to a buffer that grows by doubling (so a long packet or
// backlog that comes in small pieces is not copied again for each), never
// beyond limit where the need stays below it. False when memory runs out.
bool NPC_F_NXTP_MC_AppendGrowing(NPC_BYTE** buf, NPC_INT* capacity, NPC_INT* length,
                                 const NPC_BYTE* data, NPC_INT n, NPC_INT limit);
// Bytes queued unsent on a port of the bus's socket engine.
NPC_INT NPC_F_NXTP_MC_QueuedSendBytes(NPC_NXTP_BUS* bus, NPC_DWORD portId);
// A packet to a TCP relay port. Refused (false) once the port would hold
// more than NPC_D_NXTP_LINK_SEND_QUEUE_CAP unsent: a relay that does not
// read loses the newest packets, logged once until it drains.
NPC_BOOL NPC_F_NXTP_MC_SendRelayTcpData(NPC_NXTP_BUS* bus, NPC_DWORD portId, const NPC_BYTE* data,
                                        NPC_INT len);

// ---- delivery to the modules and upward
NPC_BOOL NPC_F_NXTP_MC_SendNetDataToProtocol(NPC_NXTP_BUS* bus, NPC_DWORD vendorId,
                                             const NPC_BYTE* msg, NPC_INT len);
// Answers the saved NET_TCP_CONNECT of a logic connection.
NPC_BOOL NPC_F_NXTP_MC_SendNetRespDataToProtocol_NET_TCP_CONNECT(NPC_NXTP_BUS* bus,
                                                                 NPC_NXTP_LOGIC* lc,
                                                                 NPC_INT result, NPC_DWORD state,
                                                                 NPC_DWORD detail);
// The single answer to a request the bus could not begin (result 8, state 2).
void NPC_F_NXTP_MC_RefuseNetConnect(NPC_NXTP_BUS* bus, NPC_DWORD vendorId,
                                    const std::vector<NPC_BYTE>& request);
NPC_BOOL NPC_F_NXTP_MC_SendLogicConnRecvDataToProtocol(NPC_NXTP_BUS* bus, NPC_NXTP_LOGIC* lc,
                                                       const NPC_BYTE* data, NPC_INT len,
                                                       NPC_DWORD auxWord);
void NPC_F_NXTP_MC_SendOrderToUp(NPC_NXTP_BUS* bus, const NPC_BYTE* msg, NPC_INT len);

// ---- links (NPC_NXTP_McLink.cpp)
// A NET_TCP_CONNECT from a module.
void NPC_F_NXTP_MC_WPVM_DoProtEvent_NET_TCP_CONNECT(NPC_NXTP_BUS* bus, NPC_DWORD vendorId,
                                                    const NPC_BYTE* msg, NPC_INT len);
void NPC_F_NXTP_MC_WPVM_DoProtEvent_NET_TCP_DISCONNECT(NPC_NXTP_BUS* bus, NPC_DWORD vendorId,
                                                       const NPC_BYTE* msg, NPC_INT len);
void NPC_F_NXTP_MC_WPVM_DoProtEvent_NET_SEND_DATA(NPC_NXTP_BUS* bus, NPC_DWORD vendorId,
                                                  const NPC_BYTE* msg, NPC_INT len);
// The outcome of a direct connect (engine result, or the pending sweep).
void NPC_F_NXTP_MC_DoNetEvent_CONNECT_RESULT(NPC_NXTP_BUS* bus, NPC_NXTP_PORT* port,
                                             bool connected);
// A datagram on a LAN broadcast port.
void NPC_F_NXTP_MC_BU_DoBroadData(NPC_NXTP_BUS* bus, NPC_NXTP_PORT* port,
                                  const NPC_CHAR* peerIp, const NPC_BYTE* data, NPC_INT len);
// The timer of the logic connections of the shared record.
void NPC_F_NXTP_MC_LA_DoLogicTcpConnTimer(NPC_NXTP_BUS* bus);
// Starts the bus's LAN search unless it runs.
NPC_BOOL NPC_F_NXTP_MC_INSS_StartInnerDevSearchServer(NPC_NXTP_BUS* bus);
void NPC_F_NXTP_MC_INSS_StopInnerDevSearchServer(NPC_NXTP_BUS* bus);

// A direct TCP link to req's address and port; request is the module's
// message as it came (the answers echo it).
void NPC_F_NXTP_MC_SDDC_SetupDirectLink(NPC_NXTP_BUS* bus, NPC_DWORD vendorId,
                                        const _NPC_S_PVM_NET_MSG_TCP_CONNECT& req,
                                        const std::vector<NPC_BYTE>& request);

// ---- device sessions (NPC_NXTP_DevSession.cpp)
// A NET_TCP_CONNECT to a cloud device id.
void NPC_F_NXTP_MC_SDDC_SetupP2pDevConnect(NPC_NXTP_BUS* bus, NPC_DWORD vendorId,
                                           const _NPC_S_PVM_NET_MSG_TCP_CONNECT& req,
                                           const std::vector<NPC_BYTE>& request);
// A packet of the session group (0x12) on the cloud link; body after the front.
void NPC_F_NXTP_MC_SESS_DoCloudPacket(NPC_NXTP_BUS* bus, const _NPC_S_SMP_COM_PACKET_HEAD& h,
                                      const NPC_BYTE* body, NPC_INT bodyLen);
// A plain STCP_SEND_TEST_MSG datagram on the main UDP port.
void NPC_F_NXTP_MC_SESS_DoTestMsg(NPC_NXTP_BUS* bus, const NPC_CHAR* peerIp, NPC_USHORT peerPort,
                                  const _NPC_S_SMP_COM_PACKET_HEAD& h, const NPC_BYTE* body,
                                  NPC_INT bodyLen);
// Events of a relay port (type 4).
void NPC_F_NXTP_MC_SESS_DoRelayConnectResult(NPC_NXTP_BUS* bus, NPC_NXTP_PORT* port, bool ok);
void NPC_F_NXTP_MC_SESS_DoRelayData(NPC_NXTP_BUS* bus, NPC_NXTP_PORT* port, const NPC_BYTE* data,
                                    NPC_INT len);
void NPC_F_NXTP_MC_SESS_DoRelayDisconnect(NPC_NXTP_BUS* bus, NPC_NXTP_PORT* port);
// The timer of every session (each timer pass).
void NPC_F_NXTP_MC_LA_DoNetAgentDevTimer(NPC_NXTP_BUS* bus);
// The cloud link dropped: sessions in relay mode go with it.
void NPC_F_NXTP_MC_SESS_CloudDropped(NPC_NXTP_BUS* bus);
// Deletes a session with a failure code for its links (0: 1009), and
// closes its relay connection.
void NPC_F_NXTP_MC_SESS_DeleteSession(NPC_NXTP_BUS* bus, NPC_NXTP_DEV* dev, NPC_INT failCode);

// Logic links over device sessions (NPC_NXTP_DevLink.cpp).
NPC_BOOL NPC_F_NXTP_MC_CD_StartLogic_RbUdpConnect(NPC_NXTP_BUS* bus, NPC_NXTP_DEV* dev,
                                                  NPC_NXTP_LOGIC* lc);
NPC_BOOL NPC_F_NXTP_MC_StartLogicTcpConnect(NPC_NXTP_BUS* bus, NPC_NXTP_DEV* dev,
                                            NPC_NXTP_LOGIC* lc);
// Punched path up: every waiting link opens its reliable-UDP connection.
void NPC_F_NXTP_MC_DoProAllLogicConnRequWork(NPC_NXTP_BUS* bus, NPC_NXTP_DEV* dev);
// Relay up: every waiting link is asked of the device.
void NPC_F_NXTP_MC_DoProtLogicConnRequ(NPC_NXTP_BUS* bus, NPC_NXTP_DEV* dev);
void NPC_F_NXTP_MC_LINK_DoRbUdpConnectResult(NPC_NXTP_BUS* bus, NPC_DWORD rbConnId,
                                             NPC_DWORD result);
NPC_NXTP_LOGIC* NPC_F_NXTP_MC_GetLogicConnByRbUdp(NPC_NXTP_BUS* bus, NPC_NXTP_RBCONN* rc,
                                                 NPC_NXTP_DEV** devOut);
NPC_BOOL NPC_F_NXTP_MC_SendDataToDev(NPC_NXTP_BUS* bus, NPC_NXTP_DEV* dev, NPC_NXTP_LOGIC* lc,
                                     const NPC_BYTE* data, NPC_INT len);
// A module's bytes as STCP_SEND_DATA requests (parts of at most 32 KB).
NPC_BOOL NPC_F_NXTP_MC_LINK_SendStream(NPC_NXTP_BUS* bus, NPC_NXTP_DEV* dev, NPC_NXTP_LOGIC* lc,
                                       const NPC_BYTE* data, NPC_DWORD len);
void NPC_F_NXTP_MC_LINK_SendDisconnect(NPC_NXTP_BUS* bus, NPC_NXTP_DEV* dev, NPC_NXTP_LOGIC* lc);
void NPC_F_NXTP_MC_WPVM_DoProtEvent_NET_REQU_CLEAR_CACHE(NPC_NXTP_BUS* bus, NPC_DWORD vendorId,
                                                         const NPC_BYTE* msg, NPC_INT len);
// One whole device-link packet (decoded) from a link's reliable-UDP
// connection (rc) or from the relay connection of relayDev.
void NPC_F_NXTP_MC_LINK_DoDevLinkPacket(NPC_NXTP_BUS* bus, NPC_NXTP_DEV* relayDev,
                                        NPC_NXTP_RBCONN* rc, const _NPC_S_SMP_COM_PACKET_HEAD& h,
                                        std::vector<NPC_BYTE>& pkt);
// UDP media: one out-of-band datagram of a reliable-UDP connection, and
// the module's request to switch the media transport mode.
void NPC_F_NXTP_MC_DoRecvOobData(NPC_NXTP_BUS* bus, NPC_NXTP_RBCONN* rc, const NPC_BYTE* data,
                                 NPC_INT len);
void NPC_F_NXTP_MC_WPVM_DoProtEvent_NET_SWITCH_MEDIA_TRANS_MODE(NPC_NXTP_BUS* bus,
                                                                NPC_DWORD vendorId,
                                                                const NPC_BYTE* msg, NPC_INT len);
// A session link's time limits; 0 when it deleted the whole device record.
NPC_BOOL NPC_F_NXTP_MC_LA_DoLogicTcpConnTimer(NPC_NXTP_BUS* bus, NPC_NXTP_DEV* dev,
                                              NPC_NXTP_LOGIC* lc);

// ---- name resolver helper thread
NPC_BOOL NPC_F_NXTP_MC_RESOLVE_Start(NPC_NXTP_BUS* bus);
void NPC_F_NXTP_MC_RESOLVE_Stop(NPC_NXTP_BUS* bus);
// Asks for name to be resolved for the logic connection; the answer comes
// back through NPC_F_NXTP_MC_RESOLVE_DoResults.
NPC_BOOL NPC_F_NXTP_MC_RESOLVE_Request(NPC_NXTP_BUS* bus, NPC_DWORD busConnId,
                                       const std::string& name);
void NPC_F_NXTP_MC_RESOLVE_DoResults(NPC_NXTP_BUS* bus);

// ---- cloud login (NPC_NXTP_CloudLogin.cpp)
// Resolver requests with this id test the network for the login machine.
inline constexpr NPC_DWORD NPC_D_NXTP_RESOLVE_ID_NIC_TEST = 0xFFFFFFFFu;
void NPC_F_NXTP_MC_LA_DoUstSrvConnTimer(NPC_NXTP_BUS* bus);
void NPC_F_NXTP_MC_LA_AuthSrvDisconnect(NPC_NXTP_BUS* bus);
NPC_BOOL NPC_F_NXTP_MC_LA_StartLoginUstServerFlow(NPC_NXTP_BUS* bus);
NPC_BOOL NPC_F_NXTP_MC_NC_StartNetCheckFlow(NPC_NXTP_BUS* bus);
void NPC_F_NXTP_MC_NC_StopNetCheckFlow(NPC_NXTP_BUS* bus);
// The answer of the network test asked by the login machine.
void NPC_F_NXTP_MC_LA_NicTestResult(NPC_NXTP_BUS* bus, bool ok);
// A datagram on the main UDP port without the reliable-UDP flag.
void NPC_F_NXTP_MC_DoPlainUdpData(NPC_NXTP_BUS* bus, const NPC_CHAR* peerIp, NPC_USHORT peerPort,
                                  const NPC_BYTE* data, NPC_INT len);
// The type 4 event of the reliable-UDP module.
void NPC_F_NXTP_MC_RB_DoRbUdpMsg_CONNECT_RESULT(NPC_NXTP_BUS* bus, NPC_DWORD rbConnId,
                                                NPC_DWORD result);
// Parses the stream buffered on a reliable-UDP record and dispatches its
// packets; false when the record was deleted meanwhile.
bool NPC_F_NXTP_MC_RbUdp_DoRecvData(NPC_NXTP_BUS* bus, NPC_NXTP_RBCONN* rc);
// Order 0x101.
void NPC_F_NXTP_MC_DoSrvOrderMsg_ORDER_SRV_QUERY_DEV_STATE(NPC_NXTP_BUS* bus, const NPC_BYTE* msg,
                                                           NPC_INT len);
NPC_BOOL NPC_F_NXTP_MC_ToAuthSrvSendRequMsg(NPC_NXTP_BUS* bus, NPC_DWORD funcId,
                                            NPC_DWORD transId, NPC_DWORD serial,
                                            const NPC_BYTE* body, NPC_INT len);
// Stops what the cloud link started (the log upload) at teardown.
void NPC_F_NXTP_MC_LA_Teardown(NPC_NXTP_BUS* bus);

// Wakes the worker from its wait (any thread).
void NPC_F_NXTP_MC_WakeWorker(NPC_NXTP_BUS* bus);
