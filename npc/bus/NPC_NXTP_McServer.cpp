// The protocol bus: record, start and teardown, worker loop, routing, link
// tables and the bus's own functions. The two non-cloud carriers (direct
// TCP and LAN broadcast) and the name resolver are in NPC_NXTP_McLink.cpp.
#include "npc/bus/NPC_NXTP_McServer.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "npc/bus/NPC_NXTP_McServerPr.h"
#include "npc/bus/NPC_PVM_Msg.h"
#include "npc/net/NPC_NET_SELECT_McServer.h"
#include "npc/net/NPC_NET_STP_McServer.h"
#include "npc/net/NPC_RB_UDP_PrWork.h"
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

// Undoes the void pointer cast for callback user pointers and public handles alike. It checks
// nothing: a null handle stays null, so callers test the result before using it.
Bus* B(NPC_HANDLE h) { return static_cast<Bus*>(h); }

// True just while the calling thread is inside NPC_F_NXTP_MC_WorkThread, which stores its id on
// entry and resets it on exit. Before start and after exit the stored id is the default one, which
// equals no running thread's id, so the answer is false.
bool OnWorker(const Bus* bus) { return bus->workerId.load() == std::this_thread::get_id(); }

// Reads at most max characters, so a field without a terminator is not overrun. Null gives an
// empty string, and "abcdef" with max 3 gives "abc".
std::string Cut(const NPC_CHAR* text, size_t max) {
  if (!text) return {};
  size_t n = strnlen(text, max);
  return std::string(text, n);
}

void CopyText(NPC_CHAR* out, size_t size, const std::string& text) {
  npc::WrFixedStr(reinterpret_cast<uint8_t*>(out), size, text);
}

// Module-event queue entries: u32 event class, u32 vendor id, the message.
constexpr NPC_INT kModuleEventHead = 8;
// A reliable-UDP link's send buffer keeps at most this much memory once empty.
constexpr NPC_INT kSendBufKeep = 256 * 1024;

// ---------------------------------------------------------------- callbacks

void NPC_F_NXTP_MC_NETCOM_EventCallback(void* user, NPC_BYTE* block, NPC_INT len) {
  // The user pointer is the bus that NPC_F_NXTP_MC_StartNetServer registered with the engine. The
  // block is queued whole and taken apart later by NPC_F_NXTP_MC_DoRecvNetEvent, so nothing is
  // handled from inside the engine's own call.
  Bus* bus = B(user);
  if (!bus || !block || len <= 0) return;
  // The engine calls this on the worker, the queue's only reader: waiting
  // for room could not help.
  if (!NPC_F_TOOLS_QUEUE_SetData(bus->hNetEventQueue, block, len,
                                 OnWorker(bus) ? 0 : NPC_D_NXTP_NET_EVENT_PUT_WAIT_MS))
    Log("NPC_F_NXTP_MC_NETCOM_EventCallback NPC_F_TOOLS_QUEUE_SetData fail.");
}

// Puts a module's event on the worker's queue instead of handling it here, because the link tables
// belong to the worker. The event class and vendor id travel in front of the message: a 100-byte
// message becomes a 108-byte entry, which HandleModuleEvent takes apart again.
void NPC_F_NXTP_MC_PVM_EventCallback(void* user, NPC_INT eventClass, NPC_DWORD vendorId,
                                     const NPC_BYTE* msg, NPC_INT len) {
  Bus* bus = B(user);
  if (!bus || !msg || len <= 0) return;
  // Each calling thread has its own scratch entry, so modules posting at the same moment do not
  // overwrite each other, and its memory is reused from one event to the next.
  thread_local std::vector<NPC_BYTE> entry;
  entry.resize(size_t(len) + kModuleEventHead);
  npc::WrLe32(entry.data(), NPC_DWORD(eventClass));
  npc::WrLe32(entry.data() + 4, vendorId);
  std::memcpy(entry.data() + kModuleEventHead, msg, size_t(len));
  // Only the worker drains this queue: on the worker itself a full queue
  // cannot empty by waiting, so the event is dropped at once.
  bool onWorker = OnWorker(bus);
  if (!NPC_F_TOOLS_QUEUE_SetData(bus->hModuleEventQueue, entry.data(), NPC_INT(entry.size()),
                                 onWorker ? 0 : NPC_D_NXTP_MODULE_EVENT_PUT_WAIT_MS)) {
    Log("NPC_F_NXTP_MC_PVM_EventCallback NPC_F_TOOLS_QUEUE_SetData fail.");
    return;
  }
  // The worker may be asleep in the network wait and would otherwise see the event only when that
  // wait ends. An event posted on the worker needs no wake-up, since NPC_F_NXTP_MC_DoEvent counts
  // this queue before it decides whether to wait.
  if (!onWorker) NPC_F_NXTP_MC_WakeWorker(bus);
}

// The reliable-UDP module has no socket of its own here. Its datagrams leave through the main UDP
// port, the same one whose incoming datagrams NPC_F_NXTP_MC_DoUdpRecvEvent passes to the module.
void NPC_F_NXTP_MC_RB_UDP_SendUdpDataCallback(void* user, NPC_DWORD portId, NPC_DWORD peerIp,
                                              NPC_WORD peerPort, const NPC_BYTE* data,
                                              NPC_INT len, NPC_INT priority, NPC_INT, NPC_INT) {
  Bus* bus = B(user);
  if (!bus || !data || len <= 0) return;
  NPC_CHAR ip[16] = {};
  NPC_F_SYS_GetIpaddrStrByHost(peerIp, ip);
  if (!NPC_F_NETCOM_SendUdpData(bus->hNetServer, bus->dwMainUdpPortId, ip, peerPort, data, len,
                                priority, 0, 0))
    Log("NPC_F_NXTP_MC_RB_UDP_SendUdpDataCallback NPC_F_NETCOM_SendUdpData fail.");
}

void NPC_F_NXTP_MC_RB_UDP_RecvOobDataCallback(void* user, NPC_DWORD connId, NPC_DWORD,
                                              NPC_WORD, NPC_DWORD, const NPC_BYTE* data,
                                              NPC_INT len) {
  Bus* bus = B(user);
  if (!bus) return;
  // Out-of-band datagrams carry UDP media of links over device sessions.
  NPC_NXTP_RBCONN* rc = NPC_F_NXTP_MC_QueryRbUdpConnDataByRbConnId(bus, connId);
  // The bus may have dropped its record of this connection already; a datagram that still arrives
  // for it is discarded without a log entry.
  if (!rc) return;
  NPC_F_NXTP_MC_DoRecvOobData(bus, rc, data, len);
}

// ---------------------------------------------------------------- routing

void NPC_F_NXTP_MC_SendOrderDataToProtocol(Bus* bus, const NPC_BYTE* msg, NPC_INT len) {
  // Runs on the worker for each entry of the order queue. The head is read first because both the
  // order id and the vendor id that choose the receiver are in it; an order too short to hold a
  // head is logged and dropped.
  _NPC_S_PVM_ORDER_MSG_HEAD head;
  if (!_NPC_S_PVM_ORDER_MSG_HEAD::Read(msg, size_t(len), &head)) {
    npc::LogF(2, "NPC_F_NXTP_MC_SendOrderDataToProtocol order of %d bytes is shorter than its head.",
              len);
    return;
  }
  // This order is answered by the bus itself. It is tested before the vendor lookup, so its vendor
  // id does not have to name a registered module.
  if (head.dwOrderId == NPC_D_PVM_ORDER_SRV_QUERY_DEV_STATE) {
    NPC_F_NXTP_MC_DoSrvOrderMsg_ORDER_SRV_QUERY_DEV_STATE(bus, msg, len);
    return;
  }
  _NPC_S_NXTP_VENDOR_DATA* v = bus->vendors.NPC_F_NXTP_MC_QueryVendorDataByVendorId(head.dwVendorId);
  if (!v) {
    npc::LogF(2,
              "NPC_F_NXTP_MC_SendOrderDataToProtocol NPC_F_NXTP_MC_QueryVendorDataByVendorId fail. "
              "vendor id: %u, order id: 0x%4.4X.",
              head.dwVendorId, head.dwOrderId);
    Log("NPC_F_NXTP_MC_DoMsgQueue NPC_F_NXTP_MC_SendOrderDataToProtocol fail.");
    return;
  }
  // A vendor can be registered and still have no module object, so finding the record is not
  // enough to deliver.
  if (!v->pModule) {
    Log("NPC_F_NXTP_MC_SendOrderDataToProtocol pVendorProtObj is NULL.");
    Log("NPC_F_NXTP_MC_DoMsgQueue NPC_F_NXTP_MC_SendOrderDataToProtocol fail.");
    return;
  }
  v->pModule->NPC_F_PVM_InputUpOrderData(msg, len);
}

void NPC_F_NXTP_MC_WPVM_DoVendorProtEvent(Bus* bus, NPC_INT eventClass, NPC_DWORD vendorId,
                                          const NPC_BYTE* msg, NPC_INT len) {
  // Only network messages are meant for the bus. Events of other classes are passed to the
  // application's callback unchanged, without looking at their head.
  if (eventClass != NPC_D_PVM_EVENT_CLASS_NET_MSG) {
    NPC_F_NXTP_MC_SendOrderToUp(bus, msg, len);
    return;
  }
  _NPC_S_PVM_NET_MSG_HEAD head;
  if (!_NPC_S_PVM_NET_MSG_HEAD::Read(msg, size_t(len), &head)) {
    npc::LogF(2, "NPC_F_NXTP_MC_WPVM_DoVendorProtEvent network message of %d bytes is too short.",
              len);
    return;
  }
  // A message type without a case here is ignored without a log entry.
  switch (head.dwMsgType) {
    case NPC_D_PVM_NET_MSG_NET_TCP_CONNECT:
      NPC_F_NXTP_MC_WPVM_DoProtEvent_NET_TCP_CONNECT(bus, vendorId, msg, len);
      break;
    case NPC_D_PVM_NET_MSG_NET_TCP_DISCONNECT:
      NPC_F_NXTP_MC_WPVM_DoProtEvent_NET_TCP_DISCONNECT(bus, vendorId, msg, len);
      break;
    case NPC_D_PVM_NET_MSG_NET_SEND_DATA:
      NPC_F_NXTP_MC_WPVM_DoProtEvent_NET_SEND_DATA(bus, vendorId, msg, len);
      break;
    case NPC_D_PVM_NET_MSG_NET_REQU_CLEAR_CACHE:
      NPC_F_NXTP_MC_WPVM_DoProtEvent_NET_REQU_CLEAR_CACHE(bus, vendorId, msg, len);
      break;
    case NPC_D_PVM_NET_MSG_NET_SWITCH_MEDIA_TRANS_MODE:
      NPC_F_NXTP_MC_WPVM_DoProtEvent_NET_SWITCH_MEDIA_TRANS_MODE(bus, vendorId, msg, len);
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------- network events

void NPC_F_NXTP_MC_DoUdpRecvEvent(Bus* bus, const _NPC_S_NETCOM_DATA_HEAD& head,
                                  const NPC_BYTE* data, NPC_INT len) {
  // Reliable and plain datagrams share the main UDP port and the same head. A datagram without the
  // packet flag is dropped silently; after that one flag bit decides between the reliable-UDP
  // module and the plain handler.
  _NPC_S_RB_UDP_COM_HEAD rh;
  if (!NPC_F_RB_UDP_ReadHead(data, size_t(len), &rh) || rh.dwPacketFlag != NPC_D_RB_UDP_PACKET_FLAG)
    return;
  NPC_DWORD peerIp = NPC_F_SYS_IpaddrStrToHostIpaddr(head.szPeerIpaddr);
  if (rh.usFlags & NPC_D_RB_UDP_FLAG_RUT) {
    if (!NPC_F_RB_UDP_InputRecvUdpData(bus->hRbUdpModule, head.dwPortId, peerIp, head.usPeerPort,
                                       data, len))
      Log("NPC_F_NXTP_MC_DoUdpRecvEvent NPC_F_RB_UDP_InputRecvUdpData fail.");
    return;
  }
  NPC_F_NXTP_MC_DoPlainUdpData(bus, head.szPeerIpaddr, head.usPeerPort, data, len);
}

// Sorts one engine event by type and then by the kind of port it came from. The handlers called
// here may delete the port or its logic connection, so each branch returns straight after its
// handler and does not touch those pointers again.
void NPC_F_NXTP_MC_DoRecvNetEvent(Bus* bus, const NPC_BYTE* block, NPC_INT len) {
  _NPC_S_NETCOM_DATA_HEAD head;
  if (!NPC_F_NETCOM_ParseDataHead(block, len, &head)) {
    npc::LogF(2, "NPC_F_NXTP_MC_DoRecvNetEvent event of %d bytes is malformed.", len);
    return;
  }
  const NPC_BYTE* body = block + NPC_D_NETCOM_DATA_HEAD_SIZE;
  NPC_INT bodyLen = NPC_INT(head.dwBodyLen);
  switch (head.dwEventType) {
    case NPC_D_NETCOM_EVENT_CONNECT_RESULT: {
      if (bodyLen < 4) return;  // the head and the result word
      // Events wait in a queue, so the port may be gone by now. The lookup compares the whole port
      // id, which keeps a late event from reaching a newer port in the same slot.
      NPC_NXTP_PORT* port = NPC_F_NXTP_MC_QueryNetPortData(bus, head.dwPortId);
      if (!port) return;
      // The first four body bytes are a little-endian result code. Every value other than the OK
      // code counts as a failed connect.
      bool ok = NPC_INT(npc::RdLe32(body)) == NPC_D_NETCOM_CONNECT_OK;
      if (port->iPortType == NPC_D_NXTP_PORT_TYPE_LOGIC_TCP)
        NPC_F_NXTP_MC_DoNetEvent_CONNECT_RESULT(bus, port, ok);
      else if (port->iPortType == NPC_D_NXTP_PORT_TYPE_RELAY_TCP)
        NPC_F_NXTP_MC_SESS_DoRelayConnectResult(bus, port, ok);
      return;
    }
    case NPC_D_NETCOM_EVENT_DISCONNECT: {
      NPC_NXTP_PORT* port = NPC_F_NXTP_MC_QueryNetPortData(bus, head.dwPortId);
      if (port && port->iPortType == NPC_D_NXTP_PORT_TYPE_RELAY_TCP) {
        NPC_F_NXTP_MC_SESS_DoRelayDisconnect(bus, port);
        return;
      }
      if (!port || port->iPortType != NPC_D_NXTP_PORT_TYPE_LOGIC_TCP) return;
      NPC_NXTP_DEV* dev = nullptr;
      // A port with no logic connection carries id 0 here, and the lookup is skipped for it.
      NPC_NXTP_LOGIC* lc = port->dwLogicConnId
                               ? NPC_F_NXTP_MC_LOGIC_QueryLogicTcpConnData(bus, port->dwLogicConnId, &dev)
                               : nullptr;
      if (lc) {
        // The reason must be set before the deletion, which reports it to the module when the link
        // had not yet connected. For a connected link the module gets a disconnect message
        // instead, without this code.
        lc->iLogicConnFailCode = NPC_D_PVM_ERRORCODE_CONNECT_FAIL;
        // For a link carried by this TCP port the deletion also removes the port record, so the
        // port needs no separate delete in this branch.
        NPC_F_NXTP_MC_LOGIC_DeleteLogicTcpConnData(bus, dev, lc);
      } else {
        NPC_F_NXTP_MC_DeleteNetPortData(bus, head.dwPortId);
      }
      return;
    }
    case NPC_D_NETCOM_EVENT_DATA: {
      if (bodyLen < 1) return;
      if (head.usSocketKind == NPC_D_NETCOM_SOCKET_KIND_UDP) {
        // The main port is recognised by its id alone. Data on another UDP port is accepted only
        // when its record is a broadcast listener.
        if (head.dwPortId == bus->dwMainUdpPortId) {
          NPC_F_NXTP_MC_DoUdpRecvEvent(bus, head, body, bodyLen);
          return;
        }
        NPC_NXTP_PORT* port = NPC_F_NXTP_MC_QueryNetPortData(bus, head.dwPortId);
        if (port && port->iPortType == NPC_D_NXTP_PORT_TYPE_BROADCAST_UDP)
          NPC_F_NXTP_MC_BU_DoBroadData(bus, port, head.szPeerIpaddr, body, bodyLen);
        return;
      }
      NPC_NXTP_PORT* port = NPC_F_NXTP_MC_QueryNetPortData(bus, head.dwPortId);
      if (port && port->iPortType == NPC_D_NXTP_PORT_TYPE_RELAY_TCP) {
        NPC_F_NXTP_MC_SESS_DoRelayData(bus, port, body, bodyLen);
        return;
      }
      if (!port || port->iPortType != NPC_D_NXTP_PORT_TYPE_LOGIC_TCP) return;
      NPC_NXTP_DEV* dev = nullptr;
      NPC_NXTP_LOGIC* lc = NPC_F_NXTP_MC_LOGIC_QueryLogicTcpConnData(bus, port->dwLogicConnId, &dev);
      // Payload goes to the module only while the link is connected; data that comes earlier or
      // finds no link is discarded.
      if (!lc || lc->iLogicConnState != NPC_D_NXTP_LOGIC_CONN_STATE_CONNECTED) return;
      NPC_F_NXTP_MC_SendLogicConnRecvDataToProtocol(bus, lc, body, bodyLen, 0);
      return;
    }
    default:
      return;
  }
}

// ---------------------------------------------------------------- reliable UDP

}  // namespace

// Hands the module what it takes in pieces of the work buffer's size; the
// rest moves to the front once, after the pass.
void NPC_F_NXTP_MC_FlushRbUdpSendBuf(NPC_NXTP_BUS* bus, NPC_NXTP_RBCONN* rc) {
  // Called after each append, when the module reports that it allows sending again, and from the
  // timer while bytes are waiting. The offset counts what the module has taken, so a backlog of
  // two and a half work buffers goes out as two full pieces and one half, with a single move at
  // the end.
  NPC_INT off = 0;
  while (off < rc->iSendDataLen &&
         NPC_F_RB_UDP_CheckConnIfAllowSend(bus->hRbUdpModule, rc->dwRbConnId)) {
    const NPC_INT left = rc->iSendDataLen - off;
    const NPC_INT n = left < NPC_D_NXTP_WORK_BUF_SIZE ? left : NPC_D_NXTP_WORK_BUF_SIZE;
    // A piece the module refuses is not counted in the offset. It stays at the front of the buffer
    // and is offered again by the next flush, so the byte order is kept.
    if (!NPC_F_RB_UDP_SendData(bus->hRbUdpModule, rc->dwRbConnId, rc->pSendBuf + off, n)) break;
    off += n;
  }
  if (off > 0) NPC_F_MEM_MG_BufInsideCopy(rc->pSendBuf, &rc->iSendDataLen, off);
  // The log flag is cleared only once the backlog is below half the cap. A link hovering around
  // the cap therefore logs once and not for each dropped packet.
  if (rc->iSendDataLen < NPC_D_NXTP_LINK_SEND_QUEUE_CAP / 2) rc->bSendCapLogged = false;
  // A backlog's memory is given back once it is gone.
  if (rc->iSendDataLen == 0 && rc->iSendBufSize > kSendBufKeep) {
    // Pointer and size are reset together, because the next append decides from the size whether
    // it has to allocate.
    std::free(rc->pSendBuf);
    rc->pSendBuf = nullptr;
    rc->iSendBufSize = 0;
  }
}

namespace {

// Takes messages from the reliable-UDP module until it has none left. NPC_F_NXTP_MC_DoTimer calls
// this right after the module's own timer, so what that timer produces is handled in the same
// pass.
void NPC_F_NXTP_MC_DoRbUdpData(Bus* bus) {
  _NPC_S_RB_UDP_BODY_MSG_DATA m;
  while (NPC_F_RB_UDP_GetMsgData(bus->hRbUdpModule, &m)) {
    switch (m.dwMsgType) {
      case NPC_D_RB_UDP_MSG_CONNECT_REQU:
        // The bus accepts no incoming reliable connections: a request is answered by closing it,
        // and no record is created.
        NPC_F_RB_UDP_CloseLogicConnect(bus->hRbUdpModule, m.dwConnId);
        break;
      case NPC_D_RB_UDP_MSG_DISCONNECT: {
        Info("可靠UDP连接接收到断开连接消息.");
        // The record may already have been deleted by the bus, in which case there is nothing left
        // to clean up.
        NPC_NXTP_RBCONN* rc = NPC_F_NXTP_MC_QueryRbUdpConnDataByRbConnId(bus, m.dwConnId);
        if (!rc) {
          Log("NPC_F_NXTP_MC_RB_DoRbUdpMsg_DISCONNECT NPC_F_NXTP_MC_QueryRbUdpConnDataByRbConnId "
              "fail.");
          break;
        }
        NPC_F_NXTP_MC_DeleteRbUdpConnData(bus, rc);
        break;
      }
      case NPC_D_RB_UDP_MSG_RECV_DATA: {
        NPC_NXTP_RBCONN* rc = NPC_F_NXTP_MC_QueryRbUdpConnDataByRbConnId(bus, m.dwConnId);
        if (!rc) break;
        // One notification can stand for more bytes than the work buffer holds, so reading goes on
        // until nothing comes back. Each piece is appended to the link's history buffer before the
        // packet handler runs, which lets a packet split over two reads be completed.
        for (;;) {
          NPC_INT n = NPC_F_RB_UDP_RecvData(bus->hRbUdpModule, m.dwConnId, bus->pRecvWorkBuf,
                                            NPC_D_NXTP_WORK_BUF_SIZE, nullptr, nullptr, nullptr);
          if (n <= 0) break;
          if (!NPC_F_MEM_MG_AddDataToBuf(&rc->pHisPacketDataBuf, &rc->iHisPacketDataBufSize,
                                         &rc->iHisPacketDataLen, bus->pRecvWorkBuf, n)) {
            Log("NPC_F_NXTP_MC_DoMsg_RECV_DATA_NOTIFY NPC_F_MEM_MG_AddDataToBuf fail.");
            break;
          }
          // A false result means rc has been freed, so neither the loop nor the code after it may
          // use the pointer again.
          if (!NPC_F_NXTP_MC_RbUdp_DoRecvData(bus, rc)) break;  // the link is gone
        }
        break;
      }
      case NPC_D_RB_UDP_MSG_CONNECT_RESULT:
        NPC_F_NXTP_MC_RB_DoRbUdpMsg_CONNECT_RESULT(bus, m.dwConnId, m.dwResult);
        break;
      case NPC_D_RB_UDP_MSG_ALLOW_SEND:
        if (NPC_NXTP_RBCONN* rc = NPC_F_NXTP_MC_QueryRbUdpConnDataByRbConnId(bus, m.dwConnId))
          NPC_F_NXTP_MC_FlushRbUdpSendBuf(bus, rc);
        break;
      default:
        break;
    }
  }
}

// ---------------------------------------------------------------- worker

void DrainQueue(Bus* bus, NPC_HANDLE queue, void (*handle)(Bus*, const NPC_BYTE*, NPC_INT)) {
  // The run flag is tested between entries, so a long queue does not hold up a stop. The handler's
  // data lies in pQueueBuf, which the next read from any of these queues overwrites or
  // reallocates: a handler must copy what it keeps and must not drain another queue into this
  // buffer.
  NPC_INT len = 0;
  while (bus->bRunFlag &&
         NPC_F_TOOLS_QUEUE_GetDataEx(queue, &bus->pQueueBuf, &len, &bus->iQueueBufSize, 0))
    handle(bus, bus->pQueueBuf, len);
}

// Reverses the packing done in NPC_F_NXTP_MC_PVM_EventCallback. An entry of 8 bytes or fewer has
// no message behind its head and is dropped.
void HandleModuleEvent(Bus* bus, const NPC_BYTE* entry, NPC_INT len) {
  if (len <= kModuleEventHead) return;
  NPC_INT eventClass = NPC_INT(npc::RdLe32(entry));
  NPC_DWORD vendorId = npc::RdLe32(entry + 4);
  NPC_F_NXTP_MC_WPVM_DoVendorProtEvent(bus, eventClass, vendorId, entry + kModuleEventHead,
                                       len - kModuleEventHead);
}

// Holds an event of a link that used up its budget (or already has events
// waiting); the link's socket is not read until they are handled.
void HoldNetEvent(Bus* bus, NPC_DWORD portId, const NPC_BYTE* block, NPC_INT len) {
  auto& held = bus->heldNetEvents[portId];
  // Reading is switched off just for the first held event. DoNetEventQueue switches it on again
  // when the list has run empty, so the two calls come in pairs.
  if (held.empty()) NPC_F_NETCOM_SetRecvDataState(bus->hNetServer, portId, 0);
  // The bytes are copied because the block lies in the shared queue buffer, which the next queue
  // read overwrites.
  held.emplace_back(block, block + len);
}

// One network event within the per-link budget: events of logic TCP links
// count their received bytes; a link over its budget waits for a later pass.
void DoBudgetedNetEvent(Bus* bus, const NPC_BYTE* block, NPC_INT len, bool fromHeld) {
  _NPC_S_NETCOM_DATA_HEAD head;
  // An event whose head cannot be parsed skips the budget and falls through to
  // NPC_F_NXTP_MC_DoRecvNetEvent, which logs and drops it. UDP events and relay ports are not
  // budgeted either.
  if (NPC_F_NETCOM_ParseDataHead(block, len, &head) &&
      head.usSocketKind == NPC_D_NETCOM_SOCKET_KIND_TCP) {
    NPC_NXTP_PORT* port = NPC_F_NXTP_MC_QueryNetPortData(bus, head.dwPortId);
    if (port && port->iPortType == NPC_D_NXTP_PORT_TYPE_LOGIC_TCP) {
      // Once a link has held events, its later ones are held too, whatever their type; otherwise a
      // disconnect could overtake data that came before it. The budget is tested before the
      // event's bytes are added, so a link one byte below its limit still gets one whole event
      // through.
      if (!fromHeld && (bus->heldNetEvents.count(head.dwPortId) ||
                        bus->passRecvBytes[head.dwPortId] >= NPC_D_NXTP_LINK_RECV_BYTES_PER_PASS)) {
        HoldNetEvent(bus, head.dwPortId, block, len);
        return;
      }
      if (head.dwEventType == NPC_D_NETCOM_EVENT_DATA)
        bus->passRecvBytes[head.dwPortId] += NPC_INT(head.dwBodyLen);
    }
  }
  NPC_F_NXTP_MC_DoRecvNetEvent(bus, block, len);
}

// The held events first, each link within its budget, then the queue.
void DoNetEventQueue(Bus* bus) {
  // The budget applies to one pass, so the counts of the previous pass are dropped first.
  bus->passRecvBytes.clear();
  if (!bus->heldNetEvents.empty()) {
    // The port ids are copied out because the loop below, and the handlers it calls, erase entries
    // from the map while it runs.
    std::vector<NPC_DWORD> ports;
    ports.reserve(bus->heldNetEvents.size());
    for (const auto& [id, q] : bus->heldNetEvents) ports.push_back(id);
    for (NPC_DWORD id : ports) {
      // Handling an event may delete the link and with it its held events.
      for (;;) {
        auto it = bus->heldNetEvents.find(id);
        if (it == bus->heldNetEvents.end()) break;
        if (it->second.empty()) {
          // The list is empty, so order is no longer at risk and the socket may be read again. The
          // port is looked up first, since it may have been deleted in the meantime.
          bus->heldNetEvents.erase(it);
          if (NPC_F_NXTP_MC_QueryNetPortData(bus, id))
            NPC_F_NETCOM_SetRecvDataState(bus->hNetServer, id, 1);
          break;
        }
        // The rest stays held with reading still off. NPC_F_NXTP_MC_DoEvent sees that the map is
        // not empty and starts the next pass without waiting.
        if (bus->passRecvBytes[id] >= NPC_D_NXTP_LINK_RECV_BYTES_PER_PASS) break;
        // The event is moved out and removed before it is handled: deleting the port erases this
        // whole list, and the data in use must not go with it.
        std::vector<NPC_BYTE> ev = std::move(it->second.front());
        it->second.pop_front();
        DoBudgetedNetEvent(bus, ev.data(), NPC_INT(ev.size()), true);
      }
    }
  }
  NPC_INT len = 0;
  // Queue entries come after the held ones. If a link still has held events at this point, its new
  // ones join the end of its list, so it sees its events in the order they arrived.
  while (bus->bRunFlag && NPC_F_TOOLS_QUEUE_GetDataEx(bus->hNetEventQueue, &bus->pQueueBuf, &len,
                                                      &bus->iQueueBufSize, 0))
    DoBudgetedNetEvent(bus, bus->pQueueBuf, len, false);
}

// One pass of the worker's input. It lets the network engine run, then handles network events,
// name results, orders from the application and module events, in that order.
void NPC_F_NXTP_MC_DoEvent(Bus* bus) {
  // Work that is already waiting makes the network wait zero. Without this, held events or an
  // order queued by the worker itself would sit through a full select wait.
  bool pending = NPC_F_TOOLS_QUEUE_GetCount(bus->hOrderQueue) > 0 ||
                 NPC_F_TOOLS_QUEUE_GetCount(bus->hModuleEventQueue) > 0 ||
                 NPC_F_TOOLS_QUEUE_GetCount(bus->hResolveRespQueue) > 0 ||
                 !bus->heldNetEvents.empty();
  NPC_F_NETCOM_DoNetEvent(bus->hNetServer, pending ? 0 : NPC_D_NXTP_SELECT_WAIT_MS);
  DoNetEventQueue(bus);
  NPC_F_NXTP_MC_RESOLVE_DoResults(bus);
  DrainQueue(bus, bus->hOrderQueue, NPC_F_NXTP_MC_SendOrderDataToProtocol);
  DrainQueue(bus, bus->hModuleEventQueue, HandleModuleEvent);
}

// The second half of each worker pass: timers, retries, once-a-second work and finally a pending
// stop request. It runs after every round of events, so its rate depends on traffic and on the
// select wait.
void NPC_F_NXTP_MC_DoTimer(Bus* bus) {
  NPC_F_RB_UDP_Timer(bus->hRbUdpModule);
  NPC_F_NXTP_MC_DoRbUdpData(bus);
  // Offers waiting bytes again in each pass, so a backlog does not depend on an ALLOW_SEND message
  // alone.
  for (auto& rc : bus->rbUdpConns)
    if (rc && rc->iSendDataLen > 0) NPC_F_NXTP_MC_FlushRbUdpSendBuf(bus, rc.get());

  NPC_F_NXTP_MC_LA_DoUstSrvConnTimer(bus);

  for (auto& dev : bus->devConns) {
    if (!dev) continue;
    if (dev->iKind == NPC_D_NXTP_DEV_KIND_NET) {
      // The timer takes the bus and not this record, so one call is enough. The loop only finds
      // out whether a record of this kind exists.
      NPC_F_NXTP_MC_LA_DoLogicTcpConnTimer(bus);
      break;  // one shared record
    }
  }
  NPC_F_NXTP_MC_LA_DoNetAgentDevTimer(bus);

  for (const _NPC_S_NXTP_VENDOR_DATA& r : bus->vendors.Registrations())
    if (r.pModule) r.pModule->NPC_F_PVM_Timer();

  NPC_UINT64 nowSec = npc::Clock::NowSec();
  // Limits this block to once per clock second. Seconds missed in a long pass are not made up:
  // going from second 100 to 103 runs it once.
  if (nowSec > bus->lastSecondPassSec) {
    bus->lastSecondPassSec = nowSec;
    if (bus->pSecondCallback) bus->pSecondCallback(bus->pSecondUser);
    for (auto& slot : bus->ports) {
      NPC_NXTP_PORT* port = slot.get();
      if (!port || port->iConnState != NPC_D_NXTP_PORT_STATE_CONNECTING) continue;
      // Whole seconds are compared with "greater than", so a connect started in second 100 with a
      // limit of N is given up in second 100 + N + 1 at the earliest.
      if (nowSec - port->stateTimeSec > NPC_UINT64(NPC_D_NXTP_PENDING_CONNECT_SEC)) {
        Info("TCP连接超时.");
        // A timeout takes the same path as a failed connect reported by the engine, so the owner
        // of the port has just one failure case to handle. A port type without such a handler is
        // simply deleted.
        if (port->iPortType == NPC_D_NXTP_PORT_TYPE_LOGIC_TCP)
          NPC_F_NXTP_MC_DoNetEvent_CONNECT_RESULT(bus, port, false);
        else if (port->iPortType == NPC_D_NXTP_PORT_TYPE_RELAY_TCP)
          NPC_F_NXTP_MC_SESS_DoRelayConnectResult(bus, port, false);
        else
          NPC_F_NXTP_MC_DeleteNetPortData(bus, port->dwPortId);
      }
    }
  }

  // The worker's side of the stop handshake. The cloud link is dropped here because its state is
  // used on this thread; then 2 tells NPC_F_NXTP_MC_StopProtocolBusServer that this is done.
  if (bus->iStopRequest.load() == 1) {
    NPC_F_NXTP_MC_LA_AuthSrvDisconnect(bus);
    {
      // The value changes under the mutex the stopping thread waits with. Without it the change
      // could fall between that thread's test and its sleep, and the notification would be lost.
      std::lock_guard<std::mutex> lk(bus->stopMutex);
      bus->iStopRequest = 2;
    }
    bus->stopCv.notify_all();
  }
}

void NPC_F_NXTP_MC_WorkThread(void* arg) {
  Bus* bus = B(arg);
  // Stored before the first pass, so callbacks raised from inside the loop already see that they
  // run on the worker and do not wait for queue room.
  bus->workerId = std::this_thread::get_id();
  npc::Clock::SetWaiterName("bus-worker");
  while (bus->bRunFlag) {
    NPC_F_NXTP_MC_DoEvent(bus);
    // The flag may have been cleared while events were handled; the timers and module calls are
    // then left out.
    if (!bus->bRunFlag) break;
    NPC_F_NXTP_MC_DoTimer(bus);
  }
  bus->workerId = std::thread::id();
}

// ---------------------------------------------------------------- start and stop

NPC_BOOL NPC_F_NXTP_MC_InitData(Bus* bus) {
  // Queues, buffers and defaults, prepared before anything can post an event. On failure the parts
  // already created are left as they are: NPC_F_NXTP_MC_StartProtocolBusServer calls the stop
  // function, which frees them.
  if (!NPC_F_TOOLS_QUEUE_InitQueue(&bus->hNetEventQueue, NPC_D_NXTP_QUEUE_SIZE) ||
      !NPC_F_TOOLS_QUEUE_InitQueue(&bus->hOrderQueue, NPC_D_NXTP_QUEUE_SIZE) ||
      !NPC_F_TOOLS_QUEUE_InitQueue(&bus->hModuleEventQueue, NPC_D_NXTP_QUEUE_SIZE) ||
      !NPC_F_TOOLS_QUEUE_InitQueue(&bus->hResolveRequQueue, NPC_D_NXTP_QUEUE_SIZE) ||
      !NPC_F_TOOLS_QUEUE_InitQueue(&bus->hResolveRespQueue, NPC_D_NXTP_QUEUE_SIZE)) {
    Log("NPC_F_NXTP_MC_InitData NPC_F_TOOLS_QUEUE_InitQueue fail.");
    return NPC_FALSE;
  }
  bus->pRecvWorkBuf = static_cast<NPC_BYTE*>(std::calloc(1, NPC_D_NXTP_WORK_BUF_SIZE));
  bus->pLogWorkBuf = static_cast<NPC_BYTE*>(std::calloc(1, NPC_D_NXTP_WORK_BUF_SIZE));
  if (!bus->pRecvWorkBuf || !bus->pLogWorkBuf) {
    Log("NPC_F_NXTP_MC_InitData malloc fail.");
    return NPC_FALSE;
  }
  try {
    // One use counter for each pair of device slot and link slot, found at device slot *
    // NPC_D_NXTP_MAX_LOGIC_CONN_NUM + link slot. The counters live outside the link records
    // because they must outlast them.
    bus->logicGen.assign(size_t(NPC_D_NXTP_MAX_DEV_CONN_NUM) * NPC_D_NXTP_MAX_LOGIC_CONN_NUM, 0);
  } catch (const std::bad_alloc&) {
    Log("NPC_F_NXTP_MC_InitData malloc fail.");
    return NPC_FALSE;
  }
  // Defaults are set during creation, before the caller has a handle, so a later call such as
  // NPC_F_NXTP_SetIdleDevP2pConnTimeout replaces them and is not overwritten.
  bus->iPunchDurationSec = 6;
  bus->iIdleDevP2pTimeoutSec = 600;
  bus->iNicState = 1;
  return NPC_TRUE;
}

NPC_BOOL NPC_F_NXTP_MC_StartNetServer(Bus* bus) {
  // The engine gets no thread of its own. It runs when the worker calls NPC_F_NETCOM_DoNetEvent,
  // which is why its callback normally arrives on the worker.
  bus->hNetServer = NPC_F_NETCOM_StartNetServerByNoThread(NPC_F_NXTP_MC_NETCOM_EventCallback, bus);
  if (!bus->hNetServer) {
    Log("NPC_F_NXTP_MC_StartNetServer NPC_F_NETCOM_StartNetServerByNoThread fail.");
    return NPC_FALSE;
  }
  NPC_USHORT port = bus->usLocalUdpPort;
  NPC_DWORD portId = 0;
  if (!NPC_F_NETCOM_StartUdpListen(bus->hNetServer, &port, &portId)) {
    Log("NPC_F_NXTP_MC_StartNetServer NPC_F_NETCOM_StartUdpListen fail.");
    return NPC_FALSE;
  }
  // The listener gets the port by address, so the value it leaves there is recorded and not the
  // one asked for.
  bus->usLocalUdpPort = port;
  bus->dwMainUdpPortId = portId;
  // The main port gets a record like other ports but belongs to no logic connection, hence the 0.
  if (!NPC_F_NXTP_MC_CreateNetPortData(bus, portId, NPC_D_NXTP_PORT_TYPE_MAIN_UDP,
                                       NPC_D_NXTP_PORT_STATE_CONNECTED, "", port, 0)) {
    Log("NPC_F_NXTP_MC_StartNetServer NPC_F_NXTP_MC_CreateNetPortData fail.");
    return NPC_FALSE;
  }
  // Created last because its send callback needs the engine and the main port id set above.
  bus->hRbUdpModule = NPC_F_RB_UDP_CreateRbUdpModule(NPC_F_NXTP_MC_RB_UDP_SendUdpDataCallback, bus,
                                                     NPC_F_NXTP_MC_RB_UDP_RecvOobDataCallback, bus);
  if (!bus->hRbUdpModule) {
    Log("NPC_F_NXTP_MC_StartNetServer NPC_F_RB_UDP_CreateRbUdpModule fail.");
    return NPC_FALSE;
  }
  return NPC_TRUE;
}

void FreeLinkRecords(Bus* bus) {
  // Modules are gone or going: records are freed without messages.
  bus->bTearingDown = true;
  // Links are held by raw pointers and must be deleted by hand before their device record goes. No
  // socket or connection is closed here: the stop function has already closed the engine and the
  // reliable-UDP module.
  for (auto& dev : bus->devConns) {
    if (!dev) continue;
    for (NPC_NXTP_LOGIC*& lc : dev->pLogicConns) {
      delete lc;
      lc = nullptr;
    }
    dev.reset();
  }
  for (auto& rc : bus->rbUdpConns) {
    if (!rc) continue;
    // These buffers come from the C allocator and are not released by the record itself, so they
    // are freed before it.
    std::free(rc->pHisPacketDataBuf);
    std::free(rc->pSendBuf);
    rc.reset();
  }
  for (auto& port : bus->ports) {
    if (!port) continue;
    std::free(port->pRecvBuf);
    port.reset();
  }
}

// Serves both a normal stop and a start that failed halfway, so it must cope with parts that were
// not created. Handles are cleared once closed, which also turns later calls of
// NPC_F_NXTP_MC_WakeWorker into no-ops.
void NPC_F_NXTP_MC_StopProtocolBusServer(Bus* bus) {
  if (bus->hThread) {
    {
      // The mutex is held from the request until the wait releases it, so the worker cannot
      // acknowledge before this thread is ready to notice.
      std::unique_lock<std::mutex> lk(bus->stopMutex);
      bus->iStopRequest = 1;
      NPC_F_NXTP_MC_WakeWorker(bus);
      // The worker drops the cloud link and acknowledges (at most 200 ms).
      npc::Clock::WaitFor(lk, bus->stopCv, 200, [bus] { return bus->iStopRequest.load() == 2; });
    }
    // Cleared only after the acknowledgement or its timeout. Cleared earlier, the loop could end
    // before NPC_F_NXTP_MC_DoTimer has seen the request, and the cloud link would not be dropped
    // on the worker.
    bus->bRunFlag = 0;
    NPC_F_NXTP_MC_WakeWorker(bus);
    // The teardown below frees tables and queues the worker uses, so it has to come after this
    // wait for the thread's exit.
    NPC_F_THREAD_WaitExitThread(bus->hThread, 5000);
    bus->hThread = nullptr;
  }
  bus->bRunFlag = 0;
  NPC_F_NXTP_MC_LA_Teardown(bus);
  NPC_F_NXTP_MC_RESOLVE_Stop(bus);
  if (bus->hNetServer) {
    NPC_F_NETCOM_CloseNetServer(bus->hNetServer);
    bus->hNetServer = nullptr;
  }
  if (bus->hRbUdpModule) {
    NPC_F_RB_UDP_DestroyRbUdpModule(bus->hRbUdpModule);
    bus->hRbUdpModule = nullptr;
  }
  NPC_F_NXTP_MC_INSS_StopInnerDevSearchServer(bus);
  NPC_F_NXTP_MC_NC_StopNetCheckFlow(bus);
  // Records go before the modules are shut down. The teardown flag set in there makes
  // NPC_F_NXTP_MC_SendNetDataToProtocol refuse deliveries from then on.
  FreeLinkRecords(bus);
  bus->vendors.NPC_F_NXTP_MC_UninitVendorModule();
  // The queues are freed after the modules, because a module that is shutting down can still post
  // an event through its callback.
  NPC_F_TOOLS_QUEUE_FreeQueue(&bus->hNetEventQueue);
  NPC_F_TOOLS_QUEUE_FreeQueue(&bus->hOrderQueue);
  NPC_F_TOOLS_QUEUE_FreeQueue(&bus->hModuleEventQueue);
  NPC_F_TOOLS_QUEUE_FreeQueue(&bus->hResolveRequQueue);
  NPC_F_TOOLS_QUEUE_FreeQueue(&bus->hResolveRespQueue);
  NPC_F_TOOLS_QUEUE_FreeMemory(&bus->pQueueBuf);
  bus->iQueueBufSize = 0;
  std::free(bus->pRecvWorkBuf);
  std::free(bus->pLogWorkBuf);
  bus->pRecvWorkBuf = nullptr;
  bus->pLogWorkBuf = nullptr;
}

// Runs the start steps in order and ends at the first failure, whose name is logged. The stop
// function then undoes whatever had been set up, so a failed start leaves no thread, socket or
// queue behind.
NPC_BOOL NPC_F_NXTP_MC_StartProtocolBusServer(Bus* bus) {
  const char* failed = nullptr;
  if (!NPC_F_NXTP_MC_InitData(bus)) {
    failed = "NPC_F_NXTP_MC_InitData";
  } else if (!NPC_F_NXTP_MC_StartNetServer(bus)) {
    failed = "NPC_F_NXTP_MC_StartNetServer";
  } else if (!bus->bConnectSpecServer && !NPC_F_NXTP_MC_NC_StartNetCheckFlow(bus)) {
    failed = "NPC_F_NXTP_MC_NC_StartNetCheckFlow";
  } else if (!bus->vendors.NPC_F_NXTP_MC_InitVendorModule(NPC_F_NXTP_MC_PVM_EventCallback, bus)) {
    failed = "NPC_F_NXTP_MC_InitVendorModule";
  } else if (!NPC_F_NXTP_MC_INSS_StartInnerDevSearchServer(bus)) {
    failed = "NPC_F_NXTP_MC_INSS_StartInnerDevSearchServer";
  } else if (!NPC_F_NXTP_MC_RESOLVE_Start(bus)) {
    failed = "NPC_F_NXTP_MC_RESOLVE_Start";
  } else {
    // With the present second as the starting point, the once-a-second work first runs in the next
    // second and not in the first pass.
    bus->lastSecondPassSec = npc::Clock::NowSec();
    // Must be set before the thread exists: the worker loop tests it first and would end at once
    // if it were still 0.
    bus->bRunFlag = 1;
    bus->hThread = NPC_F_THREAD_CreateThread(NPC_F_NXTP_MC_WorkThread, bus);
    if (!bus->hThread) {
      bus->bRunFlag = 0;
      failed = "NPC_F_NXTP_MC_StartThread";
    }
  }
  if (!failed) return NPC_TRUE;
  npc::LogF(2, "NPC_F_NXTP_MC_StartProtocolBusServer %s fail.", failed);
  NPC_F_NXTP_MC_StopProtocolBusServer(bus);
  return NPC_FALSE;
}

}  // namespace

// ---------------------------------------------------------------- record

_NPC_S_NXTP_MCSERVER_DATA::_NPC_S_NXTP_MCSERVER_DATA() = default;
_NPC_S_NXTP_MCSERVER_DATA::~_NPC_S_NXTP_MCSERVER_DATA() = default;

// Ends the worker's network wait early. It does nothing without a bus or an engine, so it can be
// called during start and teardown.
void NPC_F_NXTP_MC_WakeWorker(NPC_NXTP_BUS* bus) {
  if (bus && bus->hNetServer) NPC_F_NETCOM_WakeUpNetEvent(bus->hNetServer);
}

// ---------------------------------------------------------------- port records

NPC_NXTP_PORT* NPC_F_NXTP_MC_CreateNetPortData(NPC_NXTP_BUS* bus, NPC_DWORD portId, NPC_INT type,
                                               NPC_INT connState, const NPC_CHAR* ip,
                                               NPC_USHORT port, NPC_DWORD logicConnId) {
  // The low 16 bits of a port id choose the slot, and the whole id is stored for comparison. Ids
  // 0x00030005 and 0x00040005 both use slot 5, but a lookup with the older one fails once the
  // newer record is there.
  NPC_DWORD slot = portId & 0xFFFFu;
  if (slot >= NPC_DWORD(NPC_D_NXTP_MAX_PORT_NUM)) {
    npc::LogF(2, "NPC_F_NXTP_MC_CreateNetPortData port id 0x%8.8X has no slot.", portId);
    return nullptr;
  }
  // A record still in the slot is removed through the full delete, so its socket, its buffer and a
  // linked logic connection do not stay behind without an owner.
  if (bus->ports[slot]) NPC_F_NXTP_MC_DeleteNetPortData(bus, bus->ports[slot]->dwPortId);
  auto rec = std::unique_ptr<NPC_NXTP_PORT>(new (std::nothrow) NPC_NXTP_PORT);
  // Nothing has been stored at this point, and the socket behind portId is not closed here; the
  // caller has to deal with it.
  if (!rec) return nullptr;
  rec->dwPortId = portId;
  rec->dwFlag = (type == NPC_D_NXTP_PORT_TYPE_MAIN_UDP || type == NPC_D_NXTP_PORT_TYPE_BROADCAST_UDP);
  rec->iPortType = type;
  rec->iConnState = connState;
  rec->stateTimeSec = npc::Clock::NowSec();
  rec->usPort = port;
  CopyText(rec->sIpaddr, sizeof rec->sIpaddr, Cut(ip, 15));
  rec->dwLogicConnId = logicConnId;
  bus->ports[slot] = std::move(rec);
  return bus->ports[slot].get();
}

// Returns the record only when the complete id matches. The bus keeps ownership, and the pointer
// is valid until the port is deleted, which many handlers can cause.
NPC_NXTP_PORT* NPC_F_NXTP_MC_QueryNetPortData(NPC_NXTP_BUS* bus, NPC_DWORD portId) {
  NPC_DWORD slot = portId & 0xFFFFu;
  if (slot >= NPC_DWORD(NPC_D_NXTP_MAX_PORT_NUM)) return nullptr;
  NPC_NXTP_PORT* p = bus->ports[slot].get();
  return p && p->dwPortId == portId ? p : nullptr;
}

void NPC_F_NXTP_MC_DeleteNetPortData(NPC_NXTP_BUS* bus, NPC_DWORD portId) {
  NPC_NXTP_PORT* p = NPC_F_NXTP_MC_QueryNetPortData(bus, portId);
  if (!p) return;
  // The record leaves the table before anything else happens, so a nested delete of the same id
  // finds nothing and returns. The local owner keeps it alive until the end of the function.
  std::unique_ptr<NPC_NXTP_PORT> rec = std::move(bus->ports[portId & 0xFFFFu]);
  bus->heldNetEvents.erase(portId);  // what it still had to hand on goes with it
  // What is still queued (a last message, a VDC_DISCONNECT) leaves before
  // the socket closes, as far as the socket takes it now.
  auto* engine = static_cast<NPC_SELECT_SERVER*>(bus->hNetServer);
  // Pushes out queued bytes without blocking, for at most 64 rounds. It stops early when a round
  // does not shrink the queue, since the socket is then taking no more.
  for (int i = 0; i < 64 && NPC_F_NET_SELECT_QuerySendQueueSize(engine, rec->dwPortId, false, 0) > 0;
       ++i) {
    NPC_INT before = NPC_F_NET_SELECT_QuerySendQueueSize(engine, rec->dwPortId, false, 0);
    NPC_F_NET_SELECT_ImmWritePoll(engine, rec->dwPortId);
    if (NPC_F_NET_SELECT_QuerySendQueueSize(engine, rec->dwPortId, false, 0) >= before) break;
  }
  switch (rec->iPortType) {
    case NPC_D_NXTP_PORT_TYPE_MAIN_UDP:
    case NPC_D_NXTP_PORT_TYPE_BROADCAST_UDP:
      NPC_F_NETCOM_CloseUdpListenByPortId(bus->hNetServer, rec->dwPortId);
      break;
    default:
      NPC_F_NETCOM_CloseTcpConnect(bus->hNetServer, rec->dwPortId);
      break;
  }
  // Port and logic connection each delete the other. The side that starts clears the other's
  // reference first, so the deletion passes across once and does not come back.
  if (rec->iPortType == NPC_D_NXTP_PORT_TYPE_LOGIC_TCP && rec->dwLogicConnId) {
    NPC_NXTP_DEV* dev = nullptr;
    NPC_NXTP_LOGIC* lc = NPC_F_NXTP_MC_LOGIC_QueryLogicTcpConnData(bus, rec->dwLogicConnId, &dev);
    if (lc) {
      lc->dwTcpPortId = 0;  // unlinked: the logic connection does not delete the port again
      NPC_F_NXTP_MC_LOGIC_DeleteLogicTcpConnData(bus, dev, lc);
    }
  }
  std::free(rec->pRecvBuf);
}

// ---------------------------------------------------------------- device records

NPC_NXTP_DEV* NPC_F_NXTP_MC_NETDEV_CreateNetDevConnData(NPC_NXTP_BUS* bus, NPC_INT kind,
                                                        const NPC_CHAR* devId) {
  // Takes the first free slot, so a low slot is reused soon after it is released; the generation
  // in the id tells the old record from the new one.
  for (NPC_INT i = 0; i < NPC_D_NXTP_MAX_DEV_CONN_NUM; ++i) {
    if (bus->devConns[i]) continue;
    auto rec = std::unique_ptr<NPC_NXTP_DEV>(new (std::nothrow) NPC_NXTP_DEV);
    if (!rec) {
      Log("NPC_F_NXTP_MC_NETDEV_CreateNetDevConnData malloc fail.");
      return nullptr;
    }
    // The generation is a 16-bit counter that skips 0 when it wraps, so no record has id 0. The
    // first use of slot 0 gives 0x00010000 and the second use of slot 3 gives 0x00020003.
    NPC_WORD gen = ++bus->devGen[i];
    if (gen == 0) gen = bus->devGen[i] = 1;
    rec->dwId = NPC_DWORD(i) | (NPC_DWORD(gen) << 16);
    rec->iSlot = i;
    rec->iKind = kind;
    CopyText(rec->sDevId, sizeof rec->sDevId, Cut(devId, 31));
    bus->devConns[i] = std::move(rec);
    return bus->devConns[i].get();
  }
  Log("NPC_F_NXTP_MC_NETDEV_CreateNetDevConnData no idle pos.");
  return nullptr;
}

NPC_NXTP_DEV* NPC_F_NXTP_MC_NETDEV_QueryNetDevByKind(NPC_NXTP_BUS* bus, NPC_INT kind) {
  for (auto& d : bus->devConns)
    if (d && d->iKind == kind) return d.get();
  return nullptr;
}

// Creates the shared network record on first use and returns the same one afterwards. The result
// is null when the table is full or memory runs out, so callers must check it.
NPC_NXTP_DEV* NPC_F_NXTP_MC_NETDEV_GetSharedNetDev(NPC_NXTP_BUS* bus) {
  NPC_NXTP_DEV* dev = NPC_F_NXTP_MC_NETDEV_QueryNetDevByKind(bus, NPC_D_NXTP_DEV_KIND_NET);
  return dev ? dev : NPC_F_NXTP_MC_NETDEV_CreateNetDevConnData(bus, NPC_D_NXTP_DEV_KIND_NET, "");
}

void NPC_F_NXTP_MC_NETDEV_DeleteNetDevConnData(NPC_NXTP_BUS* bus, NPC_NXTP_DEV* dev) {
  // Only the record the table holds in this slot is deleted. The slot number is read from dev, so
  // the pointer itself must still be valid.
  if (!dev || dev->iSlot < 0 || dev->iSlot >= NPC_D_NXTP_MAX_DEV_CONN_NUM ||
      bus->devConns[dev->iSlot].get() != dev)
    return;
  // Out of the table first: while its links are being deleted, lookups by connection id no longer
  // find this device or its links.
  std::unique_ptr<NPC_NXTP_DEV> rec = std::move(bus->devConns[dev->iSlot]);
  for (NPC_NXTP_LOGIC* lc : rec->pLogicConns) {
    if (!lc) continue;
    // A reason known for the whole device replaces the link's own one, so modules are told why the
    // device failed. Without such a reason each link keeps its own.
    if (rec->iFailCode) lc->iLogicConnFailCode = rec->iFailCode;
    NPC_F_NXTP_MC_LOGIC_DeleteLogicTcpConnData(bus, rec.get(), lc);
  }
}

// ---------------------------------------------------------------- logic connections

NPC_NXTP_LOGIC* NPC_F_NXTP_MC_LOGIC_CreateLogicTcpConnData(NPC_NXTP_BUS* bus, NPC_NXTP_DEV* dev,
                                                           NPC_DWORD vendorId,
                                                           const NPC_CHAR* ip, NPC_USHORT port,
                                                           NPC_DWORD moduleConnId) {
  if (!dev) return nullptr;
  // The first free slot under the device is used. The bus owns the new link through the device's
  // raw pointer until NPC_F_NXTP_MC_LOGIC_DeleteLogicTcpConnData frees it.
  for (NPC_INT i = 0; i < NPC_D_NXTP_MAX_LOGIC_CONN_NUM; ++i) {
    if (dev->pLogicConns[i]) continue;
    NPC_NXTP_LOGIC* lc = new (std::nothrow) NPC_NXTP_LOGIC;
    if (!lc) {
      Log("NPC_F_NXTP_MC_LOGIC_CreateLogicTcpConnData malloc fail.");
      return nullptr;
    }
    // The low byte counts the uses of this slot, so a late message for a
    // deleted link never reaches its successor.
    NPC_BYTE& gen = bus->logicGen[size_t(dev->iSlot) * NPC_D_NXTP_MAX_LOGIC_CONN_NUM + size_t(i)];
    if (++gen == 0) gen = 1;
    lc->iSlot = i;
    CopyText(lc->sIpaddr, sizeof lc->sIpaddr, Cut(ip, 15));
    lc->usPort = port;
    lc->dwVendorId = vendorId;
    lc->dwModuleConnId = moduleConnId;
    // Link slot from bit 20, device slot in bits 10 to 19, use counter in the low byte. Link slot
    // 2 on device slot 3 in its fifth use gives 0x200000 + 0xC00 + 5 = 0x00200C05. The counter is
    // never 0, so neither is the id, and 0 can stand for "no link".
    lc->dwBusConnId = (NPC_DWORD(i) << 20) | ((NPC_DWORD(dev->iSlot) << 10) & 0xFFC00u) | gen;
    lc->stateTimeSec = npc::Clock::NowSec();
    dev->pLogicConns[i] = lc;
    ++dev->iLogicConnNum;
    return lc;
  }
  Log("NPC_F_NXTP_MC_LOGIC_CreateLogicTcpConnData no idle pos.");
  return nullptr;
}

NPC_NXTP_LOGIC* NPC_F_NXTP_MC_LOGIC_QueryLogicTcpConnData(NPC_NXTP_BUS* bus, NPC_DWORD busConnId,
                                                          NPC_NXTP_DEV** devOut) {
  // Reverses the packing: 0x00200C05 gives device slot 3 and link slot 2. The masks allow device
  // slots up to 1023 and link slots up to 2047, and these index the tables directly, so the table
  // sizes must stay in step with the masks.
  if (busConnId & 0x80000000u) return nullptr;
  NPC_DWORD devSlot = (busConnId >> 10) & 0x3FFu;
  NPC_DWORD slot = (busConnId >> 20) & 0x7FFu;
  NPC_NXTP_DEV* dev = bus->devConns[devSlot].get();
  if (!dev) return nullptr;
  NPC_NXTP_LOGIC* lc = dev->pLogicConns[slot];
  // The slot may have been given to a newer link; comparing the whole id, use counter included,
  // rejects the older one's messages.
  if (!lc || lc->dwBusConnId != busConnId) return nullptr;
  // Written only on success. Callers that read it after a failed lookup must have set it
  // beforehand.
  if (devOut) *devOut = dev;
  return lc;
}

void NPC_F_NXTP_MC_LOGIC_SetState(NPC_NXTP_LOGIC* lc, NPC_INT state) {
  lc->stateTimeSec = npc::Clock::NowSec();  // the time first, then the state it goes with
  lc->iLogicConnState = state;
}

// Takes the link out of its device, closes whatever carries it and tells the module how it ended.
// It is reached from port, device and reliable-UDP deletion as well, so those references are
// cleared before the call crosses over.
void NPC_F_NXTP_MC_LOGIC_DeleteLogicTcpConnData(NPC_NXTP_BUS* bus, NPC_NXTP_DEV* dev,
                                                NPC_NXTP_LOGIC* lc) {
  if (!dev || !lc || lc->iSlot < 0 || lc->iSlot >= NPC_D_NXTP_MAX_LOGIC_CONN_NUM) return;
  Info("删除逻辑TCP连接数据1.");
  if (dev->pLogicConns[lc->iSlot] == lc) {
    dev->pLogicConns[lc->iSlot] = nullptr;
    --dev->iLogicConnNum;
  }
  // The link is owned here from now on and freed on return, so its fields can still be read for
  // the closing message below. Callers must not use lc afterwards.
  std::unique_ptr<NPC_NXTP_LOGIC> owned(lc);
  if (lc->iCarrier == NPC_D_NXTP_CARRIER_BROADCAST) {
    if (lc->dwBroadcastUdpPortId) NPC_F_NXTP_MC_DeleteNetPortData(bus, lc->dwBroadcastUdpPortId);
  } else {
    if (lc->dwTcpPortId) {
      if (NPC_NXTP_PORT* p = NPC_F_NXTP_MC_QueryNetPortData(bus, lc->dwTcpPortId))
        p->dwLogicConnId = 0;  // unlinked: the port does not delete this record again
      NPC_F_NXTP_MC_DeleteNetPortData(bus, lc->dwTcpPortId);
    }
    if (lc->dwDevRbUdpConnId) {
      if (NPC_NXTP_RBCONN* rc = NPC_F_NXTP_MC_QueryRbUdpConnDataByRbConnId(bus, lc->dwDevRbUdpConnId)) {
        // A slot of -1 makes NPC_F_NXTP_MC_DeleteRbUdpConnData skip its link branch, so it does
        // not come back to this link.
        rc->iLogicSlot = -1;
        NPC_F_NXTP_MC_DeleteRbUdpConnData(bus, rc);
      }
    }
  }
  if (bus->bTearingDown) return;
  // The module is told of one ending. A connected link gives a disconnect message; a link still
  // connecting gives the final connect answer, unless that has been sent already.
  if (lc->iLogicConnState == NPC_D_NXTP_LOGIC_CONN_STATE_CONNECTED) {
    _NPC_S_PVM_NET_MSG_CONN_IDS m;
    m.dwMsgType = NPC_D_PVM_NET_MSG_NET_TCP_DISCONNECT;
    m.dwModuleConnId = lc->dwModuleConnId;
    m.dwBusConnId = lc->dwBusConnId;
    NPC_PVM_BYTES bytes = m.Encode();
    NPC_F_NXTP_MC_SendNetDataToProtocol(bus, lc->dwVendorId, bytes.data(), NPC_INT(bytes.size()));
  } else if (!lc->bFinalAnswerSent) {
    // The final answer here always reports a failure, so a missing reason is replaced by the
    // general failure code.
    if (lc->iLogicConnFailCode == 0) {
      Log("NPC_F_NXTP_MC_LOGIC_DeleteLogicTcpConnData iLogicConnFailCode == 0.");
      lc->iLogicConnFailCode = NPC_D_PVM_ERRORCODE_OTHER_FAIL;
    }
    NPC_F_NXTP_MC_SendNetRespDataToProtocol_NET_TCP_CONNECT(
        bus, lc, lc->iLogicConnFailCode, NPC_D_PVM_NET_CONNECT_STATE_FINISHED,
        NPC_D_PVM_NET_CONNECT_DETAIL_NONE);
  }
}

// ---------------------------------------------------------------- reliable-UDP records

NPC_NXTP_RBCONN* NPC_F_NXTP_MC_CreateRbUdpConnData(NPC_NXTP_BUS* bus, NPC_DWORD rbConnId,
                                                   NPC_DWORD peerIp, NPC_USHORT peerPort,
                                                   NPC_INT type) {
  // Uses the same id scheme as the device records: slot in the low half, a generation other than 0
  // in the high half. This id belongs to the bus, while dwRbConnId is the module's. The device
  // index and link slot of the new record are not set here.
  for (NPC_INT i = 0; i < NPC_D_NXTP_MAX_RB_UDP_CONN_NUM; ++i) {
    if (bus->rbUdpConns[i]) continue;
    auto rec = std::unique_ptr<NPC_NXTP_RBCONN>(new (std::nothrow) NPC_NXTP_RBCONN);
    if (!rec) return nullptr;
    NPC_WORD gen = ++bus->rbUdpGen[i];
    if (gen == 0) gen = bus->rbUdpGen[i] = 1;
    rec->dwId = NPC_DWORD(i) | (NPC_DWORD(gen) << 16);
    rec->dwRbConnId = rbConnId;
    rec->dwPeerIpaddr = peerIp;
    rec->usPeerPort = peerPort;
    rec->iType = type;
    bus->rbUdpConns[i] = std::move(rec);
    return bus->rbUdpConns[i].get();
  }
  return nullptr;
}

NPC_NXTP_RBCONN* NPC_F_NXTP_MC_QueryRbUdpConnDataByRbConnId(NPC_NXTP_BUS* bus,
                                                            NPC_DWORD rbConnId) {
  // 0 marks "no connection" in the fields that hold these ids, so it must not match a record.
  // Other ids are found by walking the table.
  if (rbConnId == 0) return nullptr;
  for (auto& rc : bus->rbUdpConns)
    if (rc && rc->dwRbConnId == rbConnId) return rc.get();
  return nullptr;
}

void NPC_F_NXTP_MC_DeleteRbUdpConnData(NPC_NXTP_BUS* bus, NPC_NXTP_RBCONN* rc) {
  if (!rc) return;
  NPC_INT slot = NPC_INT(rc->dwId & 0xFFFFu);
  // The low half of the id names the slot. If that slot holds another record, or none, nothing is
  // deleted.
  if (slot >= NPC_D_NXTP_MAX_RB_UDP_CONN_NUM || bus->rbUdpConns[slot].get() != rc) return;
  // Removed from the table before the calls below, which can lead back here; a second lookup by
  // connection id then finds nothing.
  std::unique_ptr<NPC_NXTP_RBCONN> rec = std::move(bus->rbUdpConns[slot]);
  // The range checks also sort out a record whose link slot was set to -1 because the link is
  // already being deleted.
  if (rec->iType == NPC_D_NXTP_RB_UDP_CONN_TYPE_LOGIC && rec->iDevIndex >= 0 &&
      rec->iDevIndex < NPC_D_NXTP_MAX_DEV_CONN_NUM && rec->iLogicSlot >= 0 &&
      rec->iLogicSlot < NPC_D_NXTP_MAX_LOGIC_CONN_NUM) {
    if (NPC_NXTP_DEV* dev = bus->devConns[rec->iDevIndex].get()) {
      if (NPC_NXTP_LOGIC* lc = dev->pLogicConns[rec->iLogicSlot]) {
        Log("NPC_F_NXTP_MC_DeleteRbUdpConnData NPC_D_NXTP_RB_UDP_CONN_TYPE_LOGIC "
            "NPC_F_NXTP_MC_LOGIC_DeleteLogicTcpConnData....");
        lc->dwDevRbUdpConnId = 0;
        NPC_F_NXTP_MC_LOGIC_DeleteLogicTcpConnData(bus, dev, lc);
      }
    }
  } else if (rec->iType == NPC_D_NXTP_RB_UDP_CONN_TYPE_SERVER &&
             rec->dwRbConnId == bus->dwAuthRbUdpConnId) {
    Info("UST服务器的可靠UDP连接接收到断开连接消息.");
    // Cleared before the disconnect is handled, so that by then neither this field nor the table
    // names the closing connection.
    bus->dwAuthRbUdpConnId = 0;
    NPC_F_NXTP_MC_LA_AuthSrvDisconnect(bus);
  }
  NPC_F_RB_UDP_CloseLogicConnect(bus->hRbUdpModule, rec->dwRbConnId);
  std::free(rec->pHisPacketDataBuf);
  std::free(rec->pSendBuf);
}

// Appends to the link's buffer and then flushes, so a new packet cannot pass older bytes that are
// still waiting. A true result means the packet was accepted, not that it has been sent.
NPC_BOOL NPC_F_NXTP_MC_SendRbUdpPacketData(NPC_NXTP_BUS* bus, NPC_NXTP_RBCONN* rc,
                                           const NPC_BYTE* data, NPC_INT len) {
  if (!rc || !data || len <= 0) return NPC_FALSE;
  // A peer that never reads (and keeps asking for echoes) stops here: the
  // newest packet is dropped.
  if (NPC_INT64(rc->iSendDataLen) + len > NPC_D_NXTP_LINK_SEND_QUEUE_CAP) {
    // Logged once for each backlog; NPC_F_NXTP_MC_FlushRbUdpSendBuf rearms the message when less
    // than half the cap is waiting.
    if (!rc->bSendCapLogged)
      npc::LogF(2, "NPC_F_NXTP_MC_SendRbUdpPacketData link 0x%8.8X holds %d bytes unsent: "
                   "packets dropped until it drains.", unsigned(rc->dwRbConnId), rc->iSendDataLen);
    rc->bSendCapLogged = true;
    return NPC_FALSE;
  }
  if (!NPC_F_NXTP_MC_AppendGrowing(&rc->pSendBuf, &rc->iSendBufSize, &rc->iSendDataLen, data, len,
                                   NPC_D_NXTP_LINK_SEND_QUEUE_CAP)) {
    Log("NPC_F_NXTP_MC_SendRbUdpPacketData NPC_F_MEM_MG_AddDataToBuf fail.");
    return NPC_FALSE;
  }
  NPC_F_NXTP_MC_FlushRbUdpSendBuf(bus, rc);
  return NPC_TRUE;
}

bool NPC_F_NXTP_MC_AppendGrowing(NPC_BYTE** buf, NPC_INT* capacity, NPC_INT* length,
                                 const NPC_BYTE* data, NPC_INT n, NPC_INT limit) {
  if (!buf || !capacity || !length || !data || n <= 0 || *length < 0) return false;
  const NPC_INT64 need = NPC_INT64(*length) + n;
  if (need > INT32_MAX) return false;
  if (*capacity < need) {
    // Doubling keeps the number of reallocations low for many small appends. With capacity 4000,
    // length 3900, 200 new bytes and a limit of 100000, need is 4100 and the buffer grows to 8000.
    // From half the limit upwards it goes straight to the limit.
    NPC_INT64 grown = *capacity < limit / 2 ? 2 * NPC_INT64(*capacity) : NPC_INT64(limit);
    // Covers an empty buffer, where doubling gives 0, and a large append. The limit only guides
    // growth and refuses nothing: callers that want a cap test it themselves.
    if (grown < need) grown = need;
    if (!NPC_F_MEM_MG_ExpandDataBuf(buf, capacity, *length, NPC_INT(grown))) return false;
  }
  return NPC_F_MEM_MG_AddDataToBuf(buf, capacity, length, data, n) != 0;
}

// Bytes the engine has accepted for this socket but not yet written. An unknown port or a missing
// engine counts as 0.
NPC_INT NPC_F_NXTP_MC_QueuedSendBytes(NPC_NXTP_BUS* bus, NPC_DWORD portId) {
  auto* engine = static_cast<NPC_SELECT_SERVER*>(bus->hNetServer);
  NPC_SELECT_SOCKET* s = engine ? NPC_F_NET_SELECT_QuerySocketByPortId(engine, portId) : nullptr;
  return s ? s->sendQueue.iDataLen : 0;
}

// Relay data has no buffer in the bus, so the cap is measured on the engine's own send queue. A
// packet that would exceed it is dropped whole, which keeps the stream free of partial packets.
NPC_BOOL NPC_F_NXTP_MC_SendRelayTcpData(NPC_NXTP_BUS* bus, NPC_DWORD portId, const NPC_BYTE* data,
                                        NPC_INT len) {
  if (!data || len <= 0 || portId == 0) return NPC_FALSE;
  NPC_NXTP_PORT* port = NPC_F_NXTP_MC_QueryNetPortData(bus, portId);
  const NPC_INT queued = NPC_F_NXTP_MC_QueuedSendBytes(bus, portId);
  if (NPC_INT64(queued) + len > NPC_D_NXTP_LINK_SEND_QUEUE_CAP) {
    if (!port || !port->bSendCapLogged)
      npc::LogF(2, "NPC_F_NXTP_MC_SendRelayTcpData relay port 0x%8.8X holds %d bytes unsent: "
                   "packets dropped until it drains.", unsigned(portId), queued);
    if (port) port->bSendCapLogged = true;
    return NPC_FALSE;
  }
  // As with reliable UDP, the message is rearmed below half the cap and not just under it.
  if (port && queued < NPC_D_NXTP_LINK_SEND_QUEUE_CAP / 2) port->bSendCapLogged = false;
  return NPC_F_NETCOM_SendTcpData(bus->hNetServer, portId, data, len, 0, 0, 0);
}

// ---------------------------------------------------------------- delivery

NPC_BOOL NPC_F_NXTP_MC_SendNetDataToProtocol(NPC_NXTP_BUS* bus, NPC_DWORD vendorId,
                                             const NPC_BYTE* msg, NPC_INT len) {
  // During teardown the link records are freed while modules may still exist; nothing may be
  // delivered to them any more.
  if (bus->bTearingDown) return NPC_FALSE;
  _NPC_S_NXTP_VENDOR_DATA* v = bus->vendors.NPC_F_NXTP_MC_QueryVendorDataByVendorId(vendorId);
  if (!v) {
    Log("NPC_F_NXTP_MC_SendNetDataToProtocol NPC_F_NXTP_MC_QueryVendorDataByVendorId fail.");
    return NPC_FALSE;
  }
  if (!v->pModule) {
    Log("NPC_F_NXTP_MC_SendNetDataToProtocol pVendorProtObj is NULL.");
    return NPC_FALSE;
  }
  // The module runs inside this call, on the caller's thread, and msg is only lent to it. The true
  // returned below means the message was handed over and says nothing about what the module did
  // with it.
  v->pModule->NPC_F_PVM_InputNetData(msg, len);
  return NPC_TRUE;
}

NPC_BOOL NPC_F_NXTP_MC_SendNetRespDataToProtocol_NET_TCP_CONNECT(NPC_NXTP_BUS* bus,
                                                                 NPC_NXTP_LOGIC* lc,
                                                                 NPC_INT result, NPC_DWORD state,
                                                                 NPC_DWORD detail) {
  _NPC_S_PVM_NET_MSG_TCP_CONNECT m;
  // The answer is built from the saved request, so the module gets back the fields it sent, with
  // kind, result, connection id, state and detail replaced.
  if (!_NPC_S_PVM_NET_MSG_TCP_CONNECT::Decode(lc->savedRequest.data(), lc->savedRequest.size(), &m))
    return NPC_FALSE;
  m.dwMsgKind = NPC_D_PVM_NET_MSG_TYPE_RESPONSE;
  m.iResult = result;
  m.dwBusConnId = lc->dwBusConnId;
  m.dwState = state;
  m.dwDetail = detail;
  // The flag is set before the message goes out. If the module reacts by causing the link's
  // deletion, that deletion already sees the final answer as sent and does not send another.
  if (state == NPC_D_PVM_NET_CONNECT_STATE_FINISHED)
    lc->bFinalAnswerSent = true;
  else
    lc->bFirstAnswerSent = true;
  NPC_PVM_BYTES bytes = m.Encode();
  return NPC_F_NXTP_MC_SendNetDataToProtocol(bus, lc->dwVendorId, bytes.data(),
                                             NPC_INT(bytes.size()));
}

// Answers a connect request for which no link record exists. It works from the raw request and
// reports connection id 0 with the finished state, so the module has nothing left to wait for.
void NPC_F_NXTP_MC_RefuseNetConnect(NPC_NXTP_BUS* bus, NPC_DWORD vendorId,
                                    const std::vector<NPC_BYTE>& request) {
  _NPC_S_PVM_NET_MSG_TCP_CONNECT m;
  if (!_NPC_S_PVM_NET_MSG_TCP_CONNECT::Decode(request.data(), request.size(), &m)) return;
  m.dwMsgKind = NPC_D_PVM_NET_MSG_TYPE_RESPONSE;
  m.iResult = NPC_D_PVM_NET_RESULT_BUS_CANNOT_BEGIN;
  m.dwBusConnId = 0;
  m.dwState = NPC_D_PVM_NET_CONNECT_STATE_FINISHED;
  m.dwDetail = NPC_D_PVM_NET_CONNECT_DETAIL_NONE;
  NPC_PVM_BYTES bytes = m.Encode();
  NPC_F_NXTP_MC_SendNetDataToProtocol(bus, vendorId, bytes.data(), NPC_INT(bytes.size()));
}

NPC_BOOL NPC_F_NXTP_MC_SendLogicConnRecvDataToProtocol(NPC_NXTP_BUS* bus, NPC_NXTP_LOGIC* lc,
                                                       const NPC_BYTE* data, NPC_INT len,
                                                       NPC_DWORD auxWord) {
  if (!data || len < 0) return NPC_FALSE;
  // The message is built in a buffer kept by the bus, which grows and is not shrunk here. It can
  // be longer than the present message, so the length handed on is total and not its size. The
  // next delivery overwrites it.
  std::vector<NPC_BYTE>& w = bus->netMsgWork;
  size_t total = _NPC_S_PVM_NET_MSG_SEND_DATA::kFixedSize + size_t(len);
  try {
    if (w.size() < total) w.resize(total);
  } catch (const std::bad_alloc&) {
    Log("NPC_F_NXTP_MC_SendLogicConnRecvDataToProtocol malloc fail.");
    return NPC_FALSE;
  }
  _NPC_S_PVM_NET_MSG_HEAD head;
  head.dwMsgType = NPC_D_PVM_NET_MSG_NET_SEND_DATA;
  head.dwMsgKind = NPC_D_PVM_NET_MSG_TYPE_REQUEST;
  // The body is four words plus the data. For 100 bytes it is 116: module id, bus id, length and
  // the extra word at offsets 20 to 35, then the data from offset 36.
  head.dwBodyLen = NPC_DWORD(len) + 16;
  head.Write(w.data());
  npc::WrLe32(w.data() + 20, lc->dwModuleConnId);
  npc::WrLe32(w.data() + 24, lc->dwBusConnId);
  npc::WrLe32(w.data() + 28, NPC_DWORD(len));
  npc::WrLe32(w.data() + 32, auxWord);
  if (len > 0) std::memcpy(w.data() + 36, data, size_t(len));
  _NPC_S_NXTP_VENDOR_DATA* v = bus->vendors.NPC_F_NXTP_MC_QueryVendorDataByVendorId(lc->dwVendorId);
  if (!v) {
    Log("NPC_F_NXTP_MC_SendLogicConnRecvDataToProtocol NPC_F_NXTP_MC_QueryVendorDataByVendorId "
        "fail.");
    return NPC_FALSE;
  }
  if (!v->pModule) {
    Log("NPC_F_NXTP_MC_SendLogicConnRecvDataToProtocol pVendorProtObj is NULL.");
    return NPC_FALSE;
  }
  v->pModule->NPC_F_PVM_InputNetData(w.data(), NPC_INT(total));
  return NPC_TRUE;
}

// Calls the application directly on the current thread, which is the worker for module events. A
// slow callback therefore holds up the whole bus. Without a callback the message is dropped.
void NPC_F_NXTP_MC_SendOrderToUp(NPC_NXTP_BUS* bus, const NPC_BYTE* msg, NPC_INT len) {
  if (bus->pUpCallback && msg && len > 0) bus->pUpCallback(bus->pUpUser, msg, len);
}

// ---------------------------------------------------------------- the bus's functions

NPC_HANDLE NPC_F_NXTP_CreateProtocolBusServer(
    NPC_USHORT localUdpPort, const NPC_CHAR* srvName, NPC_USHORT srvPort,
    const NPC_CHAR* lastSrvAddr, NPC_USHORT lastSrvPort, const NPC_CHAR* serverFlag,
    NPC_INT natValue1, NPC_INT natValue2, const NPC_CHAR* userId, NPC_DWORD clientType,
    const NPC_CHAR* clientId, NPC_BOOL keepNumericAddr, NPC_INT /*reserved*/,
    NPC_NXTP_UP_CALLBACK upCallback, void* upUser, NPC_NXTP_SECOND_CALLBACK secondCallback,
    void* secondUser) {
  // The settings are stored before the start because the worker reads them as soon as it runs.
  // Each text is cut to a fixed length, and null becomes an empty text.
  Bus* bus = new (std::nothrow) Bus;
  if (!bus) {
    Log("NPC_F_NXTP_CreateProtocolBusServer malloc fail.");
    return nullptr;
  }
  // Port 0 asks for a random one from the configured range, base included.
  bus->usLocalUdpPort = localUdpPort != 0
                            ? localUdpPort
                            : NPC_USHORT(NPC_D_NXTP_RANDOM_PORT_BASE +
                                         npc::RandomBelow(NPC_D_NXTP_RANDOM_PORT_RANGE));
  bus->sSrvName = Cut(srvName, 127);
  bus->usSrvPort = srvPort;
  bus->sLastSrvAddr = Cut(lastSrvAddr, 15);
  bus->usLastSrvPort = lastSrvPort;
  bus->sServerFlag = Cut(serverFlag, 33);
  bus->iNatValue1 = natValue1;
  bus->iNatValue2 = natValue2;
  bus->sUserId = Cut(userId, 31);
  bus->dwClientType = clientType;
  bus->sClientId = Cut(clientId, 127);
  bus->bKeepNumericAddr = keepNumericAddr;
  bus->sCurSrvAddr = bus->sLastSrvAddr;
  bus->usCurSrvPort = srvPort;
  bus->pUpCallback = upCallback;
  bus->pUpUser = upUser;
  bus->pSecondCallback = secondCallback;
  bus->pSecondUser = secondUser;
  // With no cloud server there is no login to wait for.
  if (bus->sSrvName.empty()) bus->bLoginOver = 1;
  if (!NPC_F_NXTP_MC_StartProtocolBusServer(bus)) {
    Log("NPC_F_NXTP_CreateProtocolBusServer NPC_F_NXTP_MC_StartProtocolBusServer fail.");
    // The failed start has already released everything the bus held, so only the record itself is
    // left to free.
    delete bus;
    return nullptr;
  }
  return bus;
}

// Must not be called from a callback on the worker: the stop waits for an acknowledgement and a
// thread exit that only the worker can give. No other thread may still use the handle.
void NPC_F_NXTP_DestroyProtocolBusServer(NPC_HANDLE h) {
  Bus* bus = B(h);
  if (!bus) return;
  NPC_F_NXTP_MC_StopProtocolBusServer(bus);
  delete bus;
}

// Queues an order for the worker, which passes it to the vendor's module later. True means queued,
// not carried out. Only the worker empties this queue, so a waiting time is of use just to callers
// on other threads.
NPC_BOOL NPC_F_NXTP_SendMsgData(NPC_HANDLE h, const NPC_BYTE* msg, NPC_INT len, NPC_INT waitMs) {
  Bus* bus = B(h);
  if (!bus || !msg || len <= 0) return NPC_FALSE;
  if (!NPC_F_TOOLS_QUEUE_SetData(bus->hOrderQueue, msg, len, waitMs)) return NPC_FALSE;
  if (!OnWorker(bus)) NPC_F_NXTP_MC_WakeWorker(bus);
  return NPC_TRUE;
}

NPC_BOOL NPC_F_NXTP_SetUserClientInfo(NPC_HANDLE h, const NPC_CHAR* userId, NPC_DWORD clientType,
                                      const NPC_CHAR* clientId) {
  Bus* bus = B(h);
  if (!bus) return NPC_FALSE;
  {
    // The texts are shared with other threads and a string must not be read while it is assigned,
    // so both change under the same lock as the getters use.
    std::lock_guard<std::mutex> lk(bus->textMutex);
    bus->sUserId = Cut(userId, 31);
    bus->sClientId = Cut(clientId, 127);
  }
  bus->dwClientType = clientType;
  // Raised last, so whoever acts on the request finds the new user, client id and client type in
  // place.
  bus->bReRegisterRequest = 1;
  return NPC_TRUE;
}

NPC_INT NPC_F_NXTP_QueryServerConnState(NPC_HANDLE h) {
  Bus* bus = B(h);
  if (!bus) return 0;
  // Reduces the internal login states to three values for the caller: states 3 and 5 give 1, state
  // 7 gives 2, the others give 0. A state outside 0 to 7 also gives 0.
  static constexpr NPC_INT kMap[8] = {0, 0, 0, 1, 0, 1, 0, 2};
  NPC_INT s = bus->iLoginState.load();
  return s >= 0 && s < 8 ? kMap[s] : 0;
}

// ipOut must have room for 16 bytes. Until an address is known the result is false and the buffer
// is left untouched.
NPC_BOOL NPC_F_NXTP_GetServerIpaddr(NPC_HANDLE h, NPC_CHAR* ipOut) {
  Bus* bus = B(h);
  if (!bus || !ipOut || !bus->bSrvAddrKnown) return NPC_FALSE;
  std::lock_guard<std::mutex> lk(bus->textMutex);
  CopyText(ipOut, 16, bus->sCurSrvAddr);
  return NPC_TRUE;
}

NPC_BOOL NPC_F_NXTP_GetServerFlag(NPC_HANDLE h, NPC_CHAR* flagOut) {
  Bus* bus = B(h);
  if (!bus || !flagOut) return NPC_FALSE;
  std::lock_guard<std::mutex> lk(bus->textMutex);
  // The buffer must hold 34 bytes, one more than the 33 characters the flag is cut to at creation.
  CopyText(flagOut, 34, bus->sServerFlag);
  return NPC_TRUE;
}

// Either output may be null when the caller does not need it. Both are read under one lock, so
// address and port belong together.
NPC_BOOL NPC_F_NXTP_GetAuthSrvAddr(NPC_HANDLE h, NPC_CHAR* ipOut, NPC_USHORT* portOut) {
  Bus* bus = B(h);
  if (!bus || !bus->bAuthAddrKnown) return NPC_FALSE;
  std::lock_guard<std::mutex> lk(bus->textMutex);
  if (ipOut) CopyText(ipOut, 16, bus->sAuthSrvAddr);
  if (portOut) *portOut = bus->usAuthSrvPort;
  return NPC_TRUE;
}

NPC_BOOL NPC_F_NXTP_GetStorageSrvAddr(NPC_HANDLE h, NPC_BYTE* out) {
  Bus* bus = B(h);
  if (!bus || !out || !bus->bStorageKnown) return NPC_FALSE;
  std::lock_guard<std::mutex> lk(bus->textMutex);
  // Copied as raw bytes, so out must be at least as large as the whole table.
  std::memcpy(out, bus->storageTable, sizeof bus->storageTable);
  return NPC_TRUE;
}

NPC_BOOL NPC_F_NXTP_CheckIfLoginServerOver(NPC_HANDLE h) {
  Bus* bus = B(h);
  // Already true after creation when no server name was given, since no login will take place. A
  // null handle gives false.
  return bus ? bus->bLoginOver.load() : NPC_FALSE;
}

NPC_BOOL NPC_F_NXTP_SetIdleDevP2pConnTimeout(NPC_HANDLE h, NPC_INT seconds) {
  Bus* bus = B(h);
  if (!bus) return NPC_FALSE;
  // Anything below 10 seconds, zero and negative values included, becomes 10.
  bus->iIdleDevP2pTimeoutSec = seconds < 10 ? 10 : seconds;
  return NPC_TRUE;
}

NPC_BOOL NPC_F_NXTP_SetConnectSpecServer(NPC_HANDLE h, NPC_BOOL flag) {
  Bus* bus = B(h);
  if (!bus) return NPC_FALSE;
  bus->bConnectSpecServer = flag;
  return NPC_TRUE;
}

NPC_BOOL NPC_F_NXTP_SetUdpTransConn(NPC_HANDLE h, NPC_BOOL flag) {
  Bus* bus = B(h);
  if (!bus) return NPC_FALSE;
  bus->bUdpTransConn = flag;
  return NPC_TRUE;
}

NPC_BOOL NPC_F_NXTP_SetNicState(NPC_HANDLE h, NPC_INT state) {
  Bus* bus = B(h);
  if (!bus) return NPC_FALSE;
  // The time of the change is set before the new state is published: the
  // worker reading the state must not pair it with the previous change's
  // time (an interface just gone down would count as down for long).
  if (bus->iNicState.load() != state) {
    bus->nicStateTimeSec = npc::Clock::NowSec();
    bus->iNicState = state;
  }
  return NPC_TRUE;
}

NPC_BOOL NPC_F_NXTP_SetAllowLogUpload(NPC_HANDLE h, NPC_BOOL flag) {
  Bus* bus = B(h);
  if (!bus) return NPC_FALSE;
  bus->cloud.bAllowLogUpload = flag ? 1 : 0;
  return NPC_TRUE;
}
