// The bus's links that need no cloud: direct TCP connections to an address
// and port, and LAN broadcast (VDC) links to a device known by its id, and
// the helper thread that resolves host names off the worker.
//
// All logic connections of both carriers hang off one shared device record
// of kind 1. Failed direct connects are counted per target address and
// port; the fourth failure in a row resets the other links to that same
// target only, so one offline camera never drops another device's links.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "npc/bus/NPC_NXTP_McServerPr.h"
#include "npc/bus/NPC_PVM_Msg.h"
#include "npc/net/NPC_MPI_MON_SearchDev.h"
#include "npc/net/NPC_NET_SELECT_McServer.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "npc/runtime/NPC_SYS_FuncShare.h"
#include "npc/runtime/NPC_SYS_Random.h"
#include "npc/runtime/NPC_SYS_Socket.h"
#include "npc/runtime/NPC_SYS_Thread.h"
#include "npc/runtime/NPC_TOOLS_Queue.h"

namespace {

using Bus = NPC_NXTP_BUS;

void Log(const char* text) { NPC_F_LOG_SR_WriteLog(text, 2); }
void Info(const char* text) { NPC_F_LOG_SR_ShowInfo(text); }

void CopyText(NPC_CHAR* out, size_t size, const std::string& text) {
  npc::WrFixedStr(reinterpret_cast<uint8_t*>(out), size, text);
}

bool IsDottedIpv4(const std::string& text) {
  in_addr a{};
  return text.size() <= 15 && inet_pton(AF_INET, text.c_str(), &a) == 1;
}

std::string TargetKey(const NPC_NXTP_LOGIC* lc) {
  return std::string(lc->sIpaddr) + ":" + std::to_string(lc->usPort);
}

void CopyOptions(NPC_NXTP_LOGIC* lc, const _NPC_S_PVM_NET_MSG_TCP_CONNECT& req) {
  lc->usPort2 = req.usPort2;
  lc->usMediaTransMode = req.tOptions.MediaTransMode();
  lc->ucDeviceFlag = req.tOptions.DeviceFlag() ? 1 : 0;
  lc->ucExtraPortIndex = req.tOptions.ExtraPortIndex();
  lc->ucAltSetup = req.tOptions.AltSetup();
}

// Deletes a link that the module has been (or is about to be) answered for
// already, so that the deletion itself sends nothing.
void DeleteQuietly(Bus* bus, NPC_NXTP_DEV* dev, NPC_NXTP_LOGIC* lc) {
  // Has to be set before the deletion. The link is gone afterwards, so callers copy whatever they
  // still need from it first.
  lc->bFinalAnswerSent = true;
  NPC_F_NXTP_MC_LOGIC_DeleteLogicTcpConnData(bus, dev, lc);
}

// Starts the non-blocking connect of a direct link and records its port.
bool StartDirectConnect(Bus* bus, NPC_NXTP_LOGIC* lc, const char* fn) {
  // Starts the connect and then makes the port record; sIpaddr and usPort must be filled in
  // before. The outcome arrives later in NPC_F_NXTP_MC_DoNetEvent_CONNECT_RESULT. On false the
  // link has no port, and the caller decides how the module is told.
  NPC_DWORD portId = 0;
  if (!NPC_F_NETCOM_AddTcpConnect(bus->hNetServer, lc->sIpaddr, lc->usPort, &portId)) {
    npc::LogF(2, "%s NPC_F_NETCOM_AddTcpConnect fail.", fn);
    return false;
  }
  // The record carries the link's bus id, by which the connect result finds the link again.
  if (!NPC_F_NXTP_MC_CreateNetPortData(bus, portId, NPC_D_NXTP_PORT_TYPE_LOGIC_TCP,
                                       NPC_D_NXTP_PORT_STATE_CONNECTING, lc->sIpaddr, lc->usPort,
                                       lc->dwBusConnId)) {
    npc::LogF(2, "%s NPC_F_NXTP_MC_CreateNetPortData fail.", fn);
    // No port record exists to close the connection with, so it is closed at the net server
    // directly; otherwise it would stay open with no owner.
    NPC_F_NETCOM_CloseTcpConnect(bus->hNetServer, portId);
    return false;
  }
  // Set only after both steps worked, because a port id other than 0 is read elsewhere as a
  // connection that can be sent on and closed.
  lc->dwTcpPortId = portId;
  lc->sTargetKey = TargetKey(lc);
  return true;
}

// ---------------------------------------------------------------- VDC messages

bool SendBroadRequ(Bus* bus, NPC_NXTP_LOGIC* lc, NPC_BYTE type, const NPC_BYTE* data,
                   NPC_INT n) {
  // The length depends on the type: a connect has a fixed one, data adds n bytes to its head, and
  // the rest carry only the ids. Data and n matter for VDC_SEND_DATA alone.
  NPC_INT total = type == NPC_D_NXTP_VDC_CONNECT      ? NPC_D_NXTP_VDC_CONNECT_LEN
                  : type == NPC_D_NXTP_VDC_SEND_DATA ? NPC_D_NXTP_VDC_DATA_HEAD_LEN + n
                                                     : NPC_D_NXTP_VDC_IDS_LEN;
  // Zero-filled, so bytes that none of the writes below reach go out as zeros.
  std::vector<NPC_BYTE> buf(size_t(total), 0);
  _NPC_S_NSCOMMN_HEAD head;
  // The field has 16 bits, so the caller must keep n small; the data path cuts its parts to
  // NPC_D_NXTP_VDC_MAX_DATA.
  head.usTotalLen = NPC_USHORT(total);
  head.ucMsgType = type;
  head.ucFlag = 0;
  head.dwTransValue = lc->dwBroadcastSessionNo;
  head.dwResult = 0;
  NPC_F_NSCOMMN_WriteHead(buf.data(), head);
  npc::WrFixedStr(buf.data() + 16, 32, lc->sDevId);
  // A connect has no link id to name yet: the device gives it in its answer, and
  // NPC_F_NXTP_MC_BU_DoBroadData stores it.
  if (type != NPC_D_NXTP_VDC_CONNECT) npc::WrLe32(buf.data() + 48, lc->dwDevLinkId);
  if (type == NPC_D_NXTP_VDC_SEND_DATA) {
    npc::WrLe32(buf.data() + 52, NPC_DWORD(n));
    if (n > 0) std::memcpy(buf.data() + 56, data, size_t(n));
  }
  // Goes to the broadcast address even when the link is up, so the device id and link id in the
  // message tell which device and link it is for. UDP reports no delivery, so true does not mean
  // that the device got it.
  return NPC_F_NETCOM_SendUdpData(bus->hNetServer, lc->dwBroadcastUdpPortId,
                                  NPC_D_PVM_NET_CONNECT_BROADCAST_ADDR,
                                  NPC_D_MPI_MON_SEARCH_DEV_PORT, buf.data(), total, 0, 0, 0) != 0;
}

// The broadcast step: a socket of its own, then VDC_CONNECT.
bool NPC_F_NXTP_MC_BU_StartBroadcastConnDevFlow(Bus* bus, NPC_NXTP_LOGIC* lc) {
  const char* fn = "NPC_F_NXTP_MC_BU_StartBroadcastConnDevFlow";
  // Leaves the search step: the timer no longer runs it for this link, and an answer to
  // VDC_CONNECT is accepted only while the sub-state is 0.
  lc->iSubState = 0;
  NPC_USHORT port = 0;
  NPC_DWORD portId = 0;
  if (!NPC_F_NETCOM_StartUdpListen(bus->hNetServer, &port, &portId)) {
    npc::LogF(2, "%s NPC_F_NETCOM_StartUdpListen fail.", fn);
    return false;
  }
  // A port id of 0 stands for "no socket" throughout the link code, so such a socket could not be
  // used or closed later.
  if (portId == 0) {
    npc::LogF(2, "%s dwBroadcastUdpPortId fail.", fn);
    return false;
  }
  // Without the broadcast option the system refuses datagrams to a broadcast address.
  if (!NPC_F_NETCOM_SetBroadcastFlag(bus->hNetServer, portId, 1)) {
    npc::LogF(2, "%s NPC_F_NETCOM_SetBroadcastFlag fail.", fn);
    NPC_F_NETCOM_CloseUdpListenByPortId(bus->hNetServer, portId);
    return false;
  }
  // Marked connected from the start, since UDP has no handshake. The bus id in it leads incoming
  // datagrams to the link.
  if (!NPC_F_NXTP_MC_CreateNetPortData(bus, portId, NPC_D_NXTP_PORT_TYPE_BROADCAST_UDP,
                                       NPC_D_NXTP_PORT_STATE_CONNECTED,
                                       NPC_D_PVM_NET_CONNECT_BROADCAST_ADDR,
                                       NPC_D_MPI_MON_SEARCH_DEV_PORT, lc->dwBusConnId)) {
    npc::LogF(2, "%s NPC_F_NXTP_MC_CreateNetPortData fail.", fn);
    NPC_F_NETCOM_CloseUdpListenByPortId(bus->hNetServer, portId);
    return false;
  }
  // Stored before the send, because SendBroadRequ sends through this port and the link's deletion
  // has to find it if the send fails.
  lc->dwBroadcastUdpPortId = portId;
  lc->dwBroadcastSessionNo = npc::Random32() + NPC_F_SYS_GetTickCount();
  if (!SendBroadRequ(bus, lc, NPC_D_NXTP_VDC_CONNECT, nullptr, 0)) {
    Log("NPC_F_NXTP_MC_BU_SendBroadRequData_VDC_CONNECT NPC_F_NETCOM_SendUdpData fail.");
    npc::LogF(2, "%s NPC_F_NXTP_MC_BU_SendBroadRequData_VDC_CONNECT fail.", fn);
    return false;  // the port goes with the link
  }
  NPC_F_NXTP_MC_LOGIC_SetState(lc, NPC_D_NXTP_LOGIC_CONN_STATE_WAIT_LOGIC_CONN_RESULT);
  return true;
}

// Builds the local address table of a LAN search record; false when the
// record names no address.
bool MakeLocalAddrTable(const _NPC_S_MPI_MON_SEARCH_DEV_DATA& rec,
                        _NPC_S_NTS_CMN_LOCAL_ADDR_TABLE* table, std::string* reachable) {
  std::memset(table, 0, sizeof *table);
  reachable->clear();
  // Keeps the index within the record's adapter array; a count of zero or less runs no pass at
  // all.
  NPC_INT n = rec.iAdapterNum < NPC_D_MPI_MON_SEARCH_MAX_ADAPTER ? rec.iAdapterNum
                                                                 : NPC_D_MPI_MON_SEARCH_MAX_ADAPTER;
  for (NPC_INT i = 0; i < n && table->iIpaddrNum < 4; ++i) {
    const _NPC_S_MPI_MON_SEARCH_ADAPTER& a = rec.adapters[i];
    std::string ip = npc::RdFixedStr(reinterpret_cast<const uint8_t*>(a.sIpaddr), sizeof a.sIpaddr);
    if (ip.empty()) continue;
    CopyText(table->szIpaddr[table->iIpaddrNum], 16, ip);
    ++table->iIpaddrNum;
    // The first listed adapter in connection state 2 is the one a TCP link will use; the others
    // only fill the table.
    if (reachable->empty() && a.iConnState == 2) *reachable = ip;
  }
  table->usTcpPort = rec.usNetAgentTcpPort;
  table->usUdpPort = rec.usNetAgentUdpPort;
  return table->iIpaddrNum > 0;
}

// The LAN table step of a broadcast link (timer pass).
void NPC_F_NXTP_MC_BU_DoLogicSubConnState_WAIT_SEARCH_DEV(Bus* bus, NPC_NXTP_DEV* dev,
                                                          NPC_NXTP_LOGIC* lc) {
  const char* fn = "NPC_F_NXTP_MC_BU_DoLogicSubConnState_WAIT_SEARCH_DEV";
  NPC_DWORD now = NPC_F_SYS_GetTickCount();
  // The table is polled until this step's time is up, then the broadcast is tried whether or not
  // the device was seen. The unsigned difference stays right when the tick count wraps: from
  // 0xFFFFFF00 to 0x100 is 512 ms.
  bool startBroadcast = now - lc->dwSubStateStartTick >= NPC_D_NXTP_LAN_TABLE_STEP_MS;
  if (!startBroadcast) {
    if (now - lc->dwSubStateTickMark < NPC_D_NXTP_LAN_TABLE_POLL_MS) return;
    lc->dwSubStateTickMark = now;
    std::vector<_NPC_S_MPI_MON_SEARCH_DEV_DATA> table;
    // Without a search module the table stays empty, and the link simply waits for the step to
    // end.
    if (bus->pSearch) NPC_F_MPI_MON_SEARCH_GetDevTable(bus->pSearch.get(), &table);
    const _NPC_S_MPI_MON_SEARCH_DEV_DATA* found = nullptr;
    for (const auto& rec : table) {
      // A record without adapters cannot give an address, so it is passed over and the same id may
      // still match a later one.
      if (rec.iAdapterNum > 0 &&
          npc::RdFixedStr(reinterpret_cast<const uint8_t*>(rec.sDevId), sizeof rec.sDevId) ==
              lc->sDevId) {
        found = &rec;
        break;
      }
    }
    if (!found) return;  // looked again in 200 ms
    _NPC_S_NTS_CMN_LOCAL_ADDR_TABLE addrs;
    std::string reachable;
    // Needs both a reachable address and a TCP port. A device that is found but lacks one of them
    // goes to the broadcast at once, without waiting for the rest of the step.
    if (MakeLocalAddrTable(*found, &addrs, &reachable) && !reachable.empty() &&
        addrs.usTcpPort != 0) {
      // Reachable on the LAN: a plain TCP link, no broadcast at all.
      CopyText(lc->sIpaddr, sizeof lc->sIpaddr, reachable);
      // Address and port replace the broadcast target before StartDirectConnect, which connects to
      // them and builds the failure key from them.
      lc->usPort = addrs.usTcpPort;
      // From here on the link is handled as TCP: data and disconnects take the TCP path, and
      // NPC_F_NXTP_MC_BU_DoBroadData ignores it.
      lc->iCarrier = NPC_D_NXTP_CARRIER_DIRECT_TCP;
      // Without this the next timer pass would run the search step again on a link that is already
      // connecting.
      lc->iSubState = 0;
      NPC_F_NXTP_MC_LOGIC_SetState(lc, NPC_D_NXTP_LOGIC_CONN_STATE_WAIT_LOGIC_CONN_RESULT);
      if (!StartDirectConnect(bus, lc, fn)) {
        // The module has already been told that the link is setting up, so this deletion is not a
        // quiet one: it has to hear of the failure.
        lc->iLogicConnFailCode = NPC_D_PVM_ERRORCODE_CONNECT_FAIL;
        NPC_F_NXTP_MC_LOGIC_DeleteLogicTcpConnData(bus, dev, lc);
      }
      return;
    }
    startBroadcast = true;
  }
  // A failed start may leave its socket on the link; the deletion below takes it along.
  if (!NPC_F_NXTP_MC_BU_StartBroadcastConnDevFlow(bus, lc)) {
    npc::LogF(2, "%s NPC_F_NXTP_MC_BU_StartBroadcastConnDevFlow fail.", fn);
    lc->iLogicConnFailCode = NPC_D_PVM_ERRORCODE_CONNECT_FAIL;
    NPC_F_NXTP_MC_LOGIC_DeleteLogicTcpConnData(bus, dev, lc);
  }
}

// ---------------------------------------------------------------- link set-up

void NPC_F_NXTP_MC_SDDC_SetupDirectDevConnect(Bus* bus, NPC_DWORD vendorId,
                                              const _NPC_S_PVM_NET_MSG_TCP_CONNECT& req,
                                              const std::vector<NPC_BYTE>& request) {
  const char* fn = "NPC_F_NXTP_MC_SDDC_SetupDirectDevConnect";
  // Every failure in this function that leaves no link behind refuses the saved request once, so
  // the module gets one answer and not two.
  if (req.sAddress.empty() || req.usPort == 0) {
    npc::LogF(2, "%s i_sMonDevIpaddr or i_usMonDevPort error.", fn);
    NPC_F_NXTP_MC_RefuseNetConnect(bus, vendorId, request);
    return;
  }
  NPC_NXTP_DEV* dev = NPC_F_NXTP_MC_NETDEV_GetSharedNetDev(bus);
  if (!dev) {
    npc::LogF(2, "%s NPC_F_NXTP_MC_NETDEV_CreateNetDevConnData fail.", fn);
    NPC_F_NXTP_MC_RefuseNetConnect(bus, vendorId, request);
    return;
  }
  bool numeric = IsDottedIpv4(req.sAddress);
  // A host name leaves the address empty for now; NPC_F_NXTP_MC_RESOLVE_DoResults fills it in
  // before connecting.
  NPC_NXTP_LOGIC* lc = NPC_F_NXTP_MC_LOGIC_CreateLogicTcpConnData(
      bus, dev, vendorId, numeric ? req.sAddress.c_str() : "", req.usPort, req.dwModuleConnId);
  if (!lc) {
    npc::LogF(2, "%s NPC_F_NXTP_MC_LOGIC_CreateLogicTcpConnData fail.", fn);
    NPC_F_NXTP_MC_RefuseNetConnect(bus, vendorId, request);
    return;
  }
  lc->iCarrier = NPC_D_NXTP_CARRIER_DIRECT_TCP;
  NPC_F_NXTP_MC_LOGIC_SetState(lc, NPC_D_NXTP_LOGIC_CONN_STATE_WAIT_LOGIC_CONN_RESULT);
  CopyOptions(lc, req);
  // Kept because a lookup may fail long after this call, and the refusal is made from the
  // request's bytes.
  lc->savedRequest = request;
  if (!numeric) {
    // A host name: the resolver thread answers; the first answer waits for it.
    lc->bResolving = true;
    // Only the bus id goes to the thread, not the link, so the link may be deleted while the
    // lookup runs.
    if (!NPC_F_NXTP_MC_RESOLVE_Request(bus, lc->dwBusConnId, req.sAddress)) {
      npc::LogF(2, "%s NPC_F_SYS_SOCKET_GetNetIpAddr fail.", fn);
      DeleteQuietly(bus, dev, lc);
      NPC_F_NXTP_MC_RefuseNetConnect(bus, vendorId, request);
    }
    return;
  }
  // A connect that cannot even be started is refused here and does not count towards the target's
  // failures; only connect results do.
  if (!StartDirectConnect(bus, lc, fn)) {
    DeleteQuietly(bus, dev, lc);
    NPC_F_NXTP_MC_RefuseNetConnect(bus, vendorId, request);
    return;
  }
  // An interim answer. The final one follows from the connect result or, if none comes, from the
  // timeout in the timer.
  NPC_F_NXTP_MC_SendNetRespDataToProtocol_NET_TCP_CONNECT(bus, lc, 0,
                                                          NPC_D_PVM_NET_CONNECT_STATE_SETTING_UP,
                                                          NPC_D_PVM_NET_CONNECT_DETAIL_NONE);
}

void NPC_F_NXTP_MC_SDDC_SetupBroadcastDevConnect(Bus* bus, NPC_DWORD vendorId,
                                                 const _NPC_S_PVM_NET_MSG_TCP_CONNECT& req,
                                                 const std::vector<NPC_BYTE>& request) {
  const char* fn = "NPC_F_NXTP_MC_SDDC_SetupBroadcastDevConnect";
  NPC_NXTP_DEV* dev = NPC_F_NXTP_MC_NETDEV_GetSharedNetDev(bus);
  if (!dev) {
    npc::LogF(2, "%s NPC_F_NXTP_MC_NETDEV_CreateNetDevConnData fail.", fn);
    NPC_F_NXTP_MC_RefuseNetConnect(bus, vendorId, request);
    return;
  }
  // The broadcast address and search port are only the starting target: if the device turns up in
  // the LAN table, the search step puts its own address and port in their place.
  NPC_NXTP_LOGIC* lc = NPC_F_NXTP_MC_LOGIC_CreateLogicTcpConnData(
      bus, dev, vendorId, NPC_D_PVM_NET_CONNECT_BROADCAST_ADDR, NPC_D_MPI_MON_SEARCH_DEV_PORT,
      req.dwModuleConnId);
  if (!lc) {
    npc::LogF(2, "%s NPC_F_NXTP_MC_LOGIC_CreateLogicTcpConnData fail.", fn);
    NPC_F_NXTP_MC_RefuseNetConnect(bus, vendorId, request);
    return;
  }
  // Both the search step and the filter on incoming datagrams compare this id, so it must be in
  // place before either runs.
  CopyText(lc->sDevId, sizeof lc->sDevId, req.sDevId);
  lc->iCarrier = NPC_D_NXTP_CARRIER_BROADCAST;
  NPC_F_NXTP_MC_LOGIC_SetState(lc, NPC_D_NXTP_LOGIC_CONN_STATE_WAIT_LOGIC_CONN_RESULT);
  lc->iSubState = NPC_D_NXTP_LOGIC_SUB_STATE_WAIT_SEARCH_DEV;
  lc->dwSubStateStartTick = NPC_F_SYS_GetTickCount();
  // Set one poll period back, so the first timer pass looks at the table at once instead of
  // waiting out a period.
  lc->dwSubStateTickMark = lc->dwSubStateStartTick - NPC_D_NXTP_LAN_TABLE_POLL_MS;
  // The LAN search is started by the first link that needs it; for later links the call returns
  // true at once.
  if (!NPC_F_NXTP_MC_INSS_StartInnerDevSearchServer(bus)) {
    npc::LogF(2, "%s NPC_F_NXTP_MC_INSS_StartInnerDevSearchServer fail.", fn);
    DeleteQuietly(bus, dev, lc);
    NPC_F_NXTP_MC_RefuseNetConnect(bus, vendorId, request);
    return;
  }
  CopyOptions(lc, req);
  lc->savedRequest = request;
  // Nothing has been sent to the device yet: the timer takes the link on from here, through the
  // LAN table and then a broadcast if needed.
  NPC_F_NXTP_MC_SendNetRespDataToProtocol_NET_TCP_CONNECT(bus, lc, 0,
                                                          NPC_D_PVM_NET_CONNECT_STATE_SETTING_UP,
                                                          NPC_D_PVM_NET_CONNECT_DETAIL_NONE);
}

// Resets every link of dev to the target key (the target failed too often).
void ResetTargetLinks(Bus* bus, NPC_NXTP_DEV* dev, const std::string& key) {
  // Each slot is read just before its link may be deleted. The deletions are not quiet, so the
  // modules that own these links learn that they are gone.
  for (NPC_INT i = 0; i < NPC_D_NXTP_MAX_LOGIC_CONN_NUM; ++i) {
    NPC_NXTP_LOGIC* other = dev->pLogicConns[i];
    if (!other || other->sTargetKey != key) continue;
    other->iLogicConnFailCode = NPC_D_PVM_ERRORCODE_OTHER_FAIL;
    NPC_F_NXTP_MC_LOGIC_DeleteLogicTcpConnData(bus, dev, other);
  }
}

// The module's link, or null (logged) when the id is unknown or the link
// belongs to another module.
NPC_NXTP_LOGIC* ModuleLink(Bus* bus, NPC_DWORD vendorId, NPC_DWORD busConnId, const char* fn,
                           NPC_NXTP_DEV** dev) {
  // Callers must test the returned link and not *dev, which the lookup may have set even when the
  // owner check below fails.
  NPC_NXTP_LOGIC* lc = NPC_F_NXTP_MC_LOGIC_QueryLogicTcpConnData(bus, busConnId, dev);
  if (!lc) {
    npc::LogF(2, "%s NPC_F_NXTP_MC_LOGIC_QueryLogicTcpConnData fail, conn id 0x%8.8X.", fn,
              busConnId);
    return nullptr;
  }
  // A bus id alone does not show who owns the link; without this comparison one module could write
  // into or close the link of another.
  if (lc->dwVendorId != vendorId) {
    npc::LogF(2, "%s link 0x%8.8X belongs to vendor %u, not %u.", fn, busConnId, lc->dwVendorId,
              vendorId);
    return nullptr;
  }
  return lc;
}

// The link a module opened under its own connection id, or null.
NPC_NXTP_LOGIC* LinkOfModule(Bus* bus, NPC_DWORD vendorId, NPC_DWORD moduleConnId,
                             NPC_NXTP_DEV** devOut) {
  // Looks through every device record, because the link may run over a device session and not over
  // the shared record.
  for (auto& d : bus->devConns) {
    if (!d || d->iLogicConnNum == 0) continue;
    for (NPC_NXTP_LOGIC* lc : d->pLogicConns) {
      // Modules choose their own connection ids, so two of them may use the same number; only
      // together with the vendor id does it name one link.
      if (lc && lc->dwVendorId == vendorId && lc->dwModuleConnId == moduleConnId) {
        *devOut = d.get();
        return lc;
      }
    }
  }
  return nullptr;
}

// Closes a link whose peer takes in nothing of what the module sends.
bool OverSendCap(Bus* bus, NPC_NXTP_DEV* dev, NPC_NXTP_LOGIC* lc, NPC_DWORD portId,
                 const char* fn) {
  // Looks at what is waiting before the new message is added, so one message may still carry the
  // queue past the cap. A queue exactly at the cap already closes the link.
  NPC_INT queued = NPC_F_NXTP_MC_QueuedSendBytes(bus, portId);
  if (queued < NPC_D_NXTP_LINK_SEND_QUEUE_CAP) return false;
  npc::LogF(2, "%s link 0x%8.8X holds %d bytes unsent, over the cap of %d: closed.", fn,
            lc->dwBusConnId, queued, NPC_D_NXTP_LINK_SEND_QUEUE_CAP);
  lc->iLogicConnFailCode = NPC_D_PVM_ERRORCODE_CONNECT_FAIL;
  NPC_F_NXTP_MC_LOGIC_DeleteLogicTcpConnData(bus, dev, lc);
  // True means that the link has been deleted: the caller must return without touching it.
  return true;
}

// ---------------------------------------------------------------- resolver thread

constexpr NPC_INT kResolveRespLen = 24;  // u32 id, i32 result, char[16] address

// Takes requests from one queue and puts results on the other. It never touches a device or link
// record, so those stay with the worker and need no lock against this thread.
void ResolverThread(void* arg) {
  Bus* bus = static_cast<Bus*>(arg);
  NPC_BYTE* buf = nullptr;
  NPC_INT cap = 0;
  NPC_INT len = 0;
  while (bus->bResolverRunFlag) {
    // The wait is limited so that a cleared run flag is noticed even when no request arrives.
    if (!NPC_F_TOOLS_QUEUE_GetDataEx(bus->hResolveRequQueue, &buf, &len, &cap, 200)) continue;
    // A request is a 4-byte id and at least one character of name. The single byte that
    // NPC_F_NXTP_MC_RESOLVE_Stop queues is dropped here, and the loop then sees the flag.
    if (len < 5) continue;
    NPC_DWORD id = npc::RdLe32(buf);
    // The name comes without a terminator; its length is what remains after the id.
    std::string name(reinterpret_cast<const char*>(buf + 4), size_t(len - 4));
    NPC_CHAR ip[16] = {};
    NPC_INT ret = NPC_F_SYS_SOCKET_GetNetIpAddr(name.c_str(), ip);
    NPC_BYTE resp[kResolveRespLen] = {};
    npc::WrLe32(resp, id);
    npc::WrLe32(resp + 4, NPC_DWORD(ret));
    // 15 bytes fill offsets 8 to 22, so byte 23 stays 0 and the address always ends within the 24
    // bytes.
    std::memcpy(resp + 8, ip, 15);
    if (!NPC_F_TOOLS_QUEUE_SetData(bus->hResolveRespQueue, resp, kResolveRespLen, 2000))
      Log("NPC_F_NXTP_MC_RESOLVE_Thread NPC_F_TOOLS_QUEUE_SetData fail.");
    // The results are read on the worker, which would otherwise find them only on its next pass.
    NPC_F_NXTP_MC_WakeWorker(bus);
  }
  NPC_F_TOOLS_QUEUE_FreeMemory(&buf);
}

}  // namespace

// ---------------------------------------------------------------- module requests

void NPC_F_NXTP_MC_SDDC_SetupDirectLink(NPC_NXTP_BUS* bus, NPC_DWORD vendorId,
                                        const _NPC_S_PVM_NET_MSG_TCP_CONNECT& req,
                                        const std::vector<NPC_BYTE>& request) {
  // Makes the direct set-up available outside this file's unnamed namespace, for a caller that has
  // already settled on a direct link.
  NPC_F_NXTP_MC_SDDC_SetupDirectDevConnect(bus, vendorId, req, request);
}

void NPC_F_NXTP_MC_WPVM_DoProtEvent_NET_TCP_CONNECT(NPC_NXTP_BUS* bus, NPC_DWORD vendorId,
                                                    const NPC_BYTE* msg, NPC_INT len) {
  _NPC_S_PVM_NET_MSG_TCP_CONNECT req;
  // A request that cannot be decoded is logged and dropped; no refusal goes back to the module.
  if (!_NPC_S_PVM_NET_MSG_TCP_CONNECT::Decode(msg, size_t(len), &req)) {
    npc::LogF(2, "NPC_F_NXTP_MC_WPVM_DoProtEvent_NET_TCP_CONNECT message of %d bytes is malformed.",
              len);
    return;
  }
  // A copy of the fixed-size message, because a link may need it for a refusal after this call has
  // returned.
  std::vector<NPC_BYTE> request(msg, msg + _NPC_S_PVM_NET_MSG_TCP_CONNECT::kSize);
  // The device session is the choice for whatever is neither direct nor LAN broadcast.
  if (req.IsDirectTcp()) {
    NPC_F_NXTP_MC_SDDC_SetupDirectDevConnect(bus, vendorId, req, request);
  } else if (req.IsLanBroadcast()) {
    NPC_F_NXTP_MC_SDDC_SetupBroadcastDevConnect(bus, vendorId, req, request);
  } else {
    NPC_F_NXTP_MC_SDDC_SetupP2pDevConnect(bus, vendorId, req, request);
  }
}

void NPC_F_NXTP_MC_WPVM_DoProtEvent_NET_TCP_DISCONNECT(NPC_NXTP_BUS* bus, NPC_DWORD vendorId,
                                                       const NPC_BYTE* msg, NPC_INT len) {
  const char* fn = "NPC_F_NXTP_MC_WPVM_DoProtEvent_NET_TCP_DISCONNECT";
  _NPC_S_PVM_NET_MSG_CONN_IDS m;
  if (!_NPC_S_PVM_NET_MSG_CONN_IDS::Decode(msg, size_t(len), &m)) {
    npc::LogF(2, "%s message of %d bytes is malformed.", fn, len);
    return;
  }
  NPC_NXTP_DEV* dev = nullptr;
  NPC_NXTP_LOGIC* lc = nullptr;
  if (m.dwBusConnId == 0) {
    // The module gave the link up before it learnt the bus's id (its
    // request and its disconnect were queued together, or a host name is
    // still being resolved): the link is the module's own by its id.
    lc = LinkOfModule(bus, vendorId, m.dwModuleConnId, &dev);
    if (!lc) {
      npc::LogF(2, "%s no link of module connection 0x%8.8X.", fn, m.dwModuleConnId);
      return;
    }
    npc::InfoF("%s link 0x%8.8X given up before its first answer.", fn, lc->dwBusConnId);
  } else {
    lc = ModuleLink(bus, vendorId, m.dwBusConnId, fn, &dev);
  }
  // Nothing is logged here because ModuleLink has already given the reason.
  if (!lc) return;
  if (lc->iCarrier == NPC_D_NXTP_CARRIER_BROADCAST) {
    // A link still in its search step has no socket, so there is nothing to tell the device. A
    // failed send is only logged: the link is deleted either way.
    if (lc->dwBroadcastUdpPortId && !SendBroadRequ(bus, lc, NPC_D_NXTP_VDC_DISCONNECT, nullptr, 0))
      Log("NPC_F_NXTP_MC_BU_SendBroadRequData_VDC_DISCONNECT NPC_F_NETCOM_SendUdpData fail.");
    NPC_F_NXTP_MC_LOGIC_DeleteLogicTcpConnData(bus, dev, lc);
    return;
  }
  // Returning is needed here, since the code below would otherwise work on a link that went with
  // its port.
  if (lc->dwTcpPortId && NPC_F_NXTP_MC_QueryNetPortData(bus, lc->dwTcpPortId)) {
    NPC_F_NXTP_MC_DeleteNetPortData(bus, lc->dwTcpPortId);  // deletes the link too
    return;
  }
  // A link the device opened hears of the close; one still being opened
  // has no id at the device yet.
  if (lc->iCarrier == NPC_D_NXTP_CARRIER_DEV_SESSION &&
      lc->iLogicConnState == NPC_D_NXTP_LOGIC_CONN_STATE_CONNECTED)
    NPC_F_NXTP_MC_LINK_SendDisconnect(bus, dev, lc);
  // Reached by session links and by direct links without a port, such as one whose name is still
  // being resolved.
  NPC_F_NXTP_MC_LOGIC_DeleteLogicTcpConnData(bus, dev, lc);
}

void NPC_F_NXTP_MC_WPVM_DoProtEvent_NET_SEND_DATA(NPC_NXTP_BUS* bus, NPC_DWORD vendorId,
                                                  const NPC_BYTE* msg, NPC_INT len) {
  const char* fn = "NPC_F_NXTP_MC_WPVM_DoProtEvent_NET_SEND_DATA";
  _NPC_S_PVM_NET_MSG_SEND_DATA m;
  if (!_NPC_S_PVM_NET_MSG_SEND_DATA::Decode(msg, size_t(len), &m)) {
    npc::LogF(2, "%s message of %d bytes is malformed.", fn, len);
    return;
  }
  NPC_NXTP_DEV* dev = nullptr;
  NPC_NXTP_LOGIC* lc = ModuleLink(bus, vendorId, m.dwBusConnId, fn, &dev);
  // An empty message is dropped without a word and does not close the link.
  if (!lc || m.dwDataLen == 0) return;
  if (lc->iCarrier == NPC_D_NXTP_CARRIER_BROADCAST) {
    if (!lc->dwBroadcastUdpPortId) return;  // no socket yet: dropped
    // Asked once for the whole message, before any part goes out, so the loop below is not cut
    // short by the cap.
    if (OverSendCap(bus, dev, lc, lc->dwBroadcastUdpPortId, fn)) return;
    // One message as a rule; what does not fit one datagram goes in parts.
    NPC_DWORD off = 0;
    // With twice NPC_D_NXTP_VDC_MAX_DATA plus one byte, three datagrams go out and the last
    // carries a single byte.
    while (off < m.dwDataLen) {
      NPC_DWORD n = m.dwDataLen - off;
      if (n > NPC_DWORD(NPC_D_NXTP_VDC_MAX_DATA)) n = NPC_D_NXTP_VDC_MAX_DATA;
      if (!SendBroadRequ(bus, lc, NPC_D_NXTP_VDC_SEND_DATA, m.pData + off, NPC_INT(n))) {
        // The bytes cannot reach the device: the module hears the link close.
        Log("NPC_F_NXTP_MC_BU_SendBroadRequData_VDC_SEND_DATA NPC_F_NETCOM_SendUdpData fail.");
        lc->iLogicConnFailCode = NPC_D_PVM_ERRORCODE_CONNECT_FAIL;
        NPC_F_NXTP_MC_LOGIC_DeleteLogicTcpConnData(bus, dev, lc);
        // The link is gone, so the remaining parts must not be tried.
        return;
      }
      off += n;
    }
    return;
  }
  if (lc->iCarrier == NPC_D_NXTP_CARRIER_DEV_SESSION) {
    // Data sent before the link is up is neither kept nor treated as an error: the link goes on
    // opening.
    if (lc->iLogicConnState != NPC_D_NXTP_LOGIC_CONN_STATE_CONNECTED) {
      npc::LogF(2, "%s link 0x%8.8X is not up: dropped.", fn, unsigned(lc->dwBusConnId));
      return;
    }
    // A stream that has lost bytes cannot go on, so a failed send ends the link and the module
    // hears of it.
    if (!NPC_F_NXTP_MC_LINK_SendStream(bus, dev, lc, m.pData, m.dwDataLen)) {
      Log("NPC_F_NXTP_MC_WPVM_DoProtEvent_NET_SEND_DATA NPC_F_NXTP_MC_SendMsgToNetDev_STCP_SEND_DATA "
          "fail.");
      lc->iLogicConnFailCode = NPC_D_PVM_ERRORCODE_CONNECT_FAIL;
      NPC_F_NXTP_MC_LOGIC_DeleteLogicTcpConnData(bus, dev, lc);
    }
    return;
  }
  if (lc->dwTcpPortId && OverSendCap(bus, dev, lc, lc->dwTcpPortId, fn)) return;
  // A direct link without a port, for example while its name is being resolved, counts as a failed
  // send and is closed; a broadcast link without its socket only drops the data.
  if (!lc->dwTcpPortId ||
      !NPC_F_NETCOM_SendTcpData(bus->hNetServer, lc->dwTcpPortId, m.pData, NPC_INT(m.dwDataLen), 0,
                                0, 0)) {
    Log("NPC_F_NXTP_MC_WPVM_DoProtEvent_NET_SEND_DATA NPC_F_NETCOM_SendTcpData fail.");
    lc->iLogicConnFailCode = NPC_D_PVM_ERRORCODE_CONNECT_FAIL;
    NPC_F_NXTP_MC_LOGIC_DeleteLogicTcpConnData(bus, dev, lc);
  }
}

// ---------------------------------------------------------------- link events

void NPC_F_NXTP_MC_DoNetEvent_CONNECT_RESULT(NPC_NXTP_BUS* bus, NPC_NXTP_PORT* port,
                                             bool connected) {
  const char* fn = "NPC_F_NXTP_MC_DoNetEvent_CONNECT_RESULT";
  NPC_NXTP_DEV* dev = nullptr;
  // The port names its link by id, so a link deleted in the meantime shows up as null and only the
  // port is left to remove.
  NPC_NXTP_LOGIC* lc = NPC_F_NXTP_MC_LOGIC_QueryLogicTcpConnData(bus, port->dwLogicConnId, &dev);
  if (!lc) {
    NPC_F_NXTP_MC_DeleteNetPortData(bus, port->dwPortId);
    return;
  }
  // Only the first result counts; a later one finds the link in another state and changes nothing.
  if (lc->iLogicConnState != NPC_D_NXTP_LOGIC_CONN_STATE_WAIT_LOGIC_CONN_RESULT) return;
  if (connected) {
    // The module is told before the state changes. If the answer cannot be delivered, nobody would
    // use the link, so it is dropped without a further message.
    if (!NPC_F_NXTP_MC_SendNetRespDataToProtocol_NET_TCP_CONNECT(
            bus, lc, 0, NPC_D_PVM_NET_CONNECT_STATE_FINISHED, NPC_D_PVM_NET_CONNECT_DETAIL_DIRECT)) {
      npc::LogF(2, "%s NPC_F_NXTP_MC_SendNetRespDataToProtocol_NET_TCP_CONNECT fail.", fn);
      DeleteQuietly(bus, dev, lc);
      return;
    }
    NPC_F_NXTP_MC_LOGIC_SetState(lc, NPC_D_NXTP_LOGIC_CONN_STATE_CONNECTED);
    port->iConnState = NPC_D_NXTP_PORT_STATE_CONNECTED;
    port->stateTimeSec = npc::Clock::NowSec();
    // A success ends the run of failures. Erasing the entry also keeps the map down to targets
    // that failed last time.
    dev->directFailCount.erase(lc->sTargetKey);
    return;
  }
  // This is the final answer, which is why the deletion below is a quiet one. If it fails it is
  // only logged, and the failure is counted all the same.
  if (!NPC_F_NXTP_MC_SendNetRespDataToProtocol_NET_TCP_CONNECT(
          bus, lc, NPC_D_PVM_ERRORCODE_CONNECT_FAIL, NPC_D_PVM_NET_CONNECT_STATE_FINISHED,
          NPC_D_PVM_NET_CONNECT_DETAIL_DIRECT))
    npc::LogF(2, "%s NPC_F_NXTP_MC_SendNetRespDataToProtocol_NET_TCP_CONNECT fail.", fn);
  Info("直连设备失败.");
  // Copied because the link, and its key with it, is gone after the next line.
  std::string key = lc->sTargetKey;
  DeleteQuietly(bus, dev, lc);  // port is gone with it
  // The count before this failure: a target not seen yet starts at 0, so the first failure reads 0
  // and the fourth reads 3.
  NPC_INT before = dev->directFailCount[key]++;
  if (before >= NPC_D_NXTP_DIRECT_FAIL_LIMIT) {
    Info("直连设备失败次数太多，重新连接设备.");
    // Cleared before the reset, so the target starts again from 0. The link that just failed is
    // already deleted, and the reset meets only the others.
    dev->directFailCount.erase(key);
    ResetTargetLinks(bus, dev, key);
  }
}

void NPC_F_NXTP_MC_BU_DoBroadData(NPC_NXTP_BUS* bus, NPC_NXTP_PORT* port, const NPC_CHAR* peerIp,
                                  const NPC_BYTE* data, NPC_INT len) {
  _NPC_S_NSCOMMN_HEAD head;
  // Whatever does not start with a proper message head is dropped silently.
  if (!NPC_F_NSCOMMN_ReadHead(data, len, &head)) return;
  NPC_NXTP_DEV* dev = nullptr;
  NPC_NXTP_LOGIC* lc = NPC_F_NXTP_MC_LOGIC_QueryLogicTcpConnData(bus, port->dwLogicConnId, &dev);
  if (!lc || lc->iCarrier != NPC_D_NXTP_CARRIER_BROADCAST) return;
  // Makes sure that the device id at 16 and the link id at 48 are there before they are read
  // below.
  if (len < NPC_D_NXTP_VDC_IDS_LEN) {
    npc::LogF(2, "NPC_F_NXTP_MC_BU_DoBroadData message type %d of %d bytes is too short.",
              head.ucMsgType, len);
    return;
  }
  std::string devId = npc::RdFixedStr(data + 16, 32);
  NPC_DWORD linkId = npc::RdLe32(data + 48);
  // Other devices on the LAN may send to this socket too, so each message type below requires the
  // id of the link's own device.
  bool sameDev = devId == lc->sDevId;
  switch (head.ucMsgType) {
    case NPC_D_NXTP_VDC_CONNECT: {
      // Requests go out with flag 0 and answers carry 1, so a request heard on the LAN is not
      // taken for an answer. A repeated answer is ignored, because the first one has changed the
      // state or removed the link.
      if (head.ucFlag != 1 || lc->iLogicConnState != NPC_D_NXTP_LOGIC_CONN_STATE_WAIT_LOGIC_CONN_RESULT ||
          lc->iSubState != 0 || !sameDev)
        return;
      if (head.dwResult == 0) {
        // Later data and disconnect messages must name this id, in both directions.
        lc->dwDevLinkId = linkId;
        // Remembers who answered; once the link is up, data from another address is not passed on.
        CopyText(lc->sVdcPeerIpaddr, sizeof lc->sVdcPeerIpaddr, peerIp ? peerIp : "");
        if (!NPC_F_NXTP_MC_SendNetRespDataToProtocol_NET_TCP_CONNECT(
                bus, lc, 0, NPC_D_PVM_NET_CONNECT_STATE_FINISHED,
                NPC_D_PVM_NET_CONNECT_DETAIL_DIRECT)) {
          Log("NPC_F_NXTP_MC_DoNetEvent_CONNECT_RESULT "
              "NPC_F_NXTP_MC_SendNetRespDataToProtocol_NET_TCP_CONNECT fail.");
          DeleteQuietly(bus, dev, lc);
          return;
        }
        NPC_F_NXTP_MC_LOGIC_SetState(lc, NPC_D_NXTP_LOGIC_CONN_STATE_CONNECTED);
        return;
      }
      // Whether the module could be told makes no difference here, as the link is deleted next in
      // either case.
      NPC_F_NXTP_MC_SendNetRespDataToProtocol_NET_TCP_CONNECT(
          bus, lc, NPC_D_PVM_ERRORCODE_CONNECT_FAIL, NPC_D_PVM_NET_CONNECT_STATE_FINISHED,
          NPC_D_PVM_NET_CONNECT_DETAIL_DIRECT);
      Info("VDC直连设备失败.");
      DeleteQuietly(bus, dev, lc);
      return;
    }
    case NPC_D_NXTP_VDC_DEV_DISCONNECT:
      Log("NPC_F_NXTP_MC_BU_DoBroadData_VDC_DEV_DISCONNECT.");
      // An empty peer address means that no answer has been accepted yet, and then the ids alone
      // decide. Otherwise the sender must also be the address that answered the connect.
      if (sameDev && linkId == lc->dwDevLinkId &&
          (lc->sVdcPeerIpaddr[0] == 0 ||
           std::strcmp(peerIp ? peerIp : "", lc->sVdcPeerIpaddr) == 0)) {
        // The deletion is not quiet, so the module learns with this code that the device closed
        // the link.
        lc->iLogicConnFailCode = NPC_D_PVM_ERRORCODE_CONN_CLOSED;
        NPC_F_NXTP_MC_LOGIC_DeleteLogicTcpConnData(bus, dev, lc);
      }
      return;
    case NPC_D_NXTP_VDC_DEV_SEND_DATA:
      // A message that ends with its head holds no data and is dropped, as is data that comes
      // before the connect answer, from another link id or from another address.
      if (len <= NPC_D_NXTP_VDC_DATA_HEAD_LEN || !sameDev || linkId != lc->dwDevLinkId ||
          lc->iLogicConnState != NPC_D_NXTP_LOGIC_CONN_STATE_CONNECTED ||
          std::strcmp(peerIp ? peerIp : "", lc->sVdcPeerIpaddr) != 0)
        return;
      NPC_F_NXTP_MC_SendLogicConnRecvDataToProtocol(bus, lc, data + NPC_D_NXTP_VDC_DATA_HEAD_LEN,
                                                    len - NPC_D_NXTP_VDC_DATA_HEAD_LEN, 0);
      return;
    default:
      return;
  }
}

void NPC_F_NXTP_MC_LA_DoLogicTcpConnTimer(NPC_NXTP_BUS* bus) {
  // Handles only the links on the shared record, and of those only the ones still waiting for a
  // connect result.
  NPC_NXTP_DEV* dev = NPC_F_NXTP_MC_NETDEV_QueryNetDevByKind(bus, NPC_D_NXTP_DEV_KIND_NET);
  if (!dev || dev->iLogicConnNum == 0) return;
  NPC_UINT64 nowSec = npc::Clock::NowSec();
  for (NPC_INT i = 0; i < NPC_D_NXTP_MAX_LOGIC_CONN_NUM; ++i) {
    NPC_NXTP_LOGIC* lc = dev->pLogicConns[i];
    if (!lc || lc->iLogicConnState != NPC_D_NXTP_LOGIC_CONN_STATE_WAIT_LOGIC_CONN_RESULT) continue;
    // One limit covers name lookup, LAN search and connecting alike. It is tested before the
    // search step, so a link that has run out of time starts nothing new.
    if (nowSec - lc->stateTimeSec >= NPC_UINT64(NPC_D_NXTP_LOGIC_CONN_TIMEOUT_SEC)) {
      Log("NPC_F_NXTP_MC_LA_DoLogicTcpConnTimer NPC_D_NXTP_LOGIC_CONN_STATE_WAIT_LOGIC_CONN_RESULT "
          "timeout.");
      lc->iLogicConnFailCode = NPC_D_PVM_ERRORCODE_OTHER_FAIL;
      NPC_F_NXTP_MC_LOGIC_DeleteLogicTcpConnData(bus, dev, lc);
      // The link no longer exists, so the check below must not see it.
      continue;
    }
    if (lc->iCarrier == NPC_D_NXTP_CARRIER_BROADCAST &&
        lc->iSubState == NPC_D_NXTP_LOGIC_SUB_STATE_WAIT_SEARCH_DEV)
      NPC_F_NXTP_MC_BU_DoLogicSubConnState_WAIT_SEARCH_DEV(bus, dev, lc);
  }
}

// ---------------------------------------------------------------- LAN search

NPC_BOOL NPC_F_NXTP_MC_INSS_StartInnerDevSearchServer(NPC_NXTP_BUS* bus) {
  // Makes repeated calls harmless: every broadcast set-up calls this without knowing whether the
  // search is already running.
  if (bus->bSearchStarted) return NPC_TRUE;
  // Held locally until the start has worked, so a failure frees it and leaves the bus as it was.
  auto search = std::make_unique<_NPC_S_MPI_MON_SEARCH_DEV_MODULE>();
  if (!NPC_F_MPI_MON_SEARCH_StartDevSearchServer(search.get(), NPC_D_NXTP_SEARCH_PERIOD_SEC,
                                                 nullptr, 1)) {
    Log("NPC_F_NXTP_MC_INSS_StartInnerDevSearchServer NPC_F_MPI_MON_SEARCH_StartDevSearchServer "
        "fail.");
    return NPC_FALSE;
  }
  // Moving the pointer does not move the module itself, so the address given to the search server
  // stays valid.
  bus->pSearch = std::move(search);
  bus->bSearchStarted = 1;
  bus->searchStartSec = npc::Clock::NowSec();
  return NPC_TRUE;
}

void NPC_F_NXTP_MC_INSS_StopInnerDevSearchServer(NPC_NXTP_BUS* bus) {
  // Stopped before it is freed, because a running search would still be using the module. Clearing
  // the flag afterwards lets a later link start it again.
  if (bus->pSearch) NPC_F_MPI_MON_SEARCH_StopDevSearchServer(bus->pSearch.get());
  bus->pSearch.reset();
  bus->bSearchStarted = 0;
}

// ---------------------------------------------------------------- name resolver

NPC_BOOL NPC_F_NXTP_MC_RESOLVE_Start(NPC_NXTP_BUS* bus) {
  // Set before the thread exists; otherwise the thread could read 0 on its first check and end at
  // once.
  bus->bResolverRunFlag = 1;
  bus->hResolverThread = NPC_F_THREAD_CreateThread(ResolverThread, bus);
  if (!bus->hResolverThread) {
    bus->bResolverRunFlag = 0;
    return NPC_FALSE;
  }
  return NPC_TRUE;
}

void NPC_F_NXTP_MC_RESOLVE_Stop(NPC_NXTP_BUS* bus) {
  // Covers a resolver that never started and a second call.
  if (!bus->hResolverThread) return;
  // Cleared before the wake-up is queued. The other way round, the thread could wake, find the
  // flag still set and go back to waiting.
  bus->bResolverRunFlag = 0;
  NPC_BYTE wake = 0;  // ends the thread's wait at once
  NPC_F_TOOLS_QUEUE_SetData(bus->hResolveRequQueue, &wake, 1, 0);
  NPC_F_THREAD_WaitExitThread(bus->hResolverThread, 1000);
  bus->hResolverThread = nullptr;
}

NPC_BOOL NPC_F_NXTP_MC_RESOLVE_Request(NPC_NXTP_BUS* bus, NPC_DWORD busConnId,
                                       const std::string& name) {
  // An empty name is refused here because the thread drops a request of only 4 bytes without a
  // result, and the link would wait for nothing.
  if (name.empty() || name.size() > 127) return NPC_FALSE;
  std::vector<NPC_BYTE> req(4 + name.size());
  npc::WrLe32(req.data(), busConnId);
  std::memcpy(req.data() + 4, name.data(), name.size());
  // Queued with a wait of 0, since this runs on the worker, which should not stand still for a
  // full queue; the caller turns a failure into a refusal.
  return NPC_F_TOOLS_QUEUE_SetData(bus->hResolveRequQueue, req.data(), NPC_INT(req.size()), 0);
}

void NPC_F_NXTP_MC_RESOLVE_DoResults(NPC_NXTP_BUS* bus) {
  // The log lines carry the name of the set-up function, whose work for host names is finished
  // here.
  const char* fn = "NPC_F_NXTP_MC_SDDC_SetupDirectDevConnect";
  NPC_BYTE resp[kResolveRespLen + 8];
  // The queue call takes the buffer size in len and returns the message size there, so len is set
  // back before each further call. The 8 spare bytes let a result that is too long be told from a
  // proper one.
  NPC_INT len = sizeof resp;
  while (NPC_F_TOOLS_QUEUE_GetData(bus->hResolveRespQueue, resp, &len, 0)) {
    if (len != kResolveRespLen) {
      len = sizeof resp;
      continue;
    }
    len = sizeof resp;
    NPC_DWORD id = npc::RdLe32(resp);
    NPC_INT ret = NPC_INT(npc::RdLe32(resp + 4));
    // The network card test shares the resolver under this reserved id and has no link, so it is
    // sorted out before the link lookup.
    if (id == NPC_D_NXTP_RESOLVE_ID_NIC_TEST) {
      NPC_F_NXTP_MC_LA_NicTestResult(bus, ret == 0);
      continue;
    }
    NPC_NXTP_DEV* dev = nullptr;
    NPC_NXTP_LOGIC* lc = NPC_F_NXTP_MC_LOGIC_QueryLogicTcpConnData(bus, id, &dev);
    if (!lc || !lc->bResolving) continue;  // the link went away meanwhile
    lc->bResolving = false;
    // The request and the vendor id are copied first, because the refusals below come after the
    // link is deleted.
    std::vector<NPC_BYTE> request = lc->savedRequest;
    NPC_DWORD vendorId = lc->dwVendorId;
    if (ret != 0) {
      npc::LogF(2, "%s NPC_F_SYS_SOCKET_GetNetIpAddr fail.", fn);
      DeleteQuietly(bus, dev, lc);
      NPC_F_NXTP_MC_RefuseNetConnect(bus, vendorId, request);
      continue;
    }
    CopyText(lc->sIpaddr, sizeof lc->sIpaddr,
             npc::RdFixedStr(resp + 8, 16));
    // The address is now filled in, so the link goes on just as one requested with a numeric
    // address. A failure to start is again a quiet deletion and one refusal.
    if (!StartDirectConnect(bus, lc, fn)) {
      DeleteQuietly(bus, dev, lc);
      NPC_F_NXTP_MC_RefuseNetConnect(bus, vendorId, request);
      continue;
    }
    // For a host name this is the first answer the module gets; a numeric address gets it within
    // the set-up call.
    NPC_F_NXTP_MC_SendNetRespDataToProtocol_NET_TCP_CONNECT(
        bus, lc, 0, NPC_D_PVM_NET_CONNECT_STATE_SETTING_UP, NPC_D_PVM_NET_CONNECT_DETAIL_NONE);
  }
}
