/*
 * Relays a byte stream between callers of this module and devices reached over bus links, in one
 * of two modes chosen by the listen port in the connect order. With port 0, one device link
 * carries the stream inside port-data orders and events. With another port, a first link only
 * tests the device, then a local TCP listener opens and each accepted client gets a bus link of
 * its own. Orders and bus messages are handled as they come in, while socket events wait in a
 * queue until the timer drains it. Devices and ports refer to each other by key and id, not by
 * pointer, so either can be deleted first.
 */
#include "npc/protocols/epmy/NPC_PVM_DP_EPMY_Protocol.h"

#include <cstdio>
#include <cstring>

#include "npc/bus/NPC_MPI_MON_VCP_ConnParam.h"
#include "npc/bus/NPC_PVM_Msg.h"
#include "npc/net/NPC_NET_SELECT_McServer.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "npc/runtime/NPC_SYS_Random.h"

namespace {

uint64_t Now() { return npc::Clock::NowSec(); }

// The connect order is read at offset 24 (camera connection id, 4 bytes) and at 28 to 539
// (parameter text, 512 bytes), so this minimum covers both reads.
constexpr size_t kConnectOrderSize = 612;
// Port-data orders and events put the camera connection id at offset 24 and the stream bytes from
// offset 32 on.
constexpr size_t kPortDataFixed = 32;

}  // namespace

// Repeating the uninit after an explicit one does no harm: the tables are empty and the server
// handle is null by then.
NPC_C_PVM_DP_EPMY_Protocol::~NPC_C_PVM_DP_EPMY_Protocol() { NPC_F_PVM_UninitDevProtocolModule(); }

void NPC_C_PVM_DP_EPMY_Protocol::Log(const char* text) const {
  char line[512];
  std::snprintf(line, sizeof(line), "[EPMY] %s", text);
  NPC_F_LOG_SR_WriteLog(line, 2);
}

// The socket server gets no thread of its own, so local sockets make progress only when
// NPC_F_PVM_Timer runs. If it cannot start, the sender is reset again and 0 is returned.
NPC_BOOL NPC_C_PVM_DP_EPMY_Protocol::NPC_F_PVM_InitDevProtocolModule(NPC_INT vendorId,
                                                                    NPC_PVM_EventCallback callback,
                                                                    void* user) {
  out_.Init(vendorId, callback, user);
  hNetServer_ = NPC_F_NETCOM_StartNetServerByNoThread(&NPC_F_PVM_DP_EPMY_NETCOM_EventCallback, this);
  if (hNetServer_ == nullptr) {
    Log("NPC_F_PVM_InitDevProtocolModule NPC_F_NETCOM_StartNetServerByNoThread fail.");
    out_.Reset();
    return 0;
  }
  return 1;
}

// The order matters: deleting devices and ports still uses the server handle and the sender, so
// these two go last. The second loop takes ports that belong to no device. Events queued while
// sockets close are dropped.
void NPC_C_PVM_DP_EPMY_Protocol::NPC_F_PVM_UninitDevProtocolModule() {
  for (auto& d : devs_)
    if (d) DeleteDev(d->dwDevKey);
  while (!ports_.empty()) DeletePort(ports_.begin()->first);
  if (hNetServer_ != nullptr) NPC_F_NETCOM_CloseNetServer(hNetServer_);
  hNetServer_ = nullptr;
  events_.clear();
  out_.Reset();
}

// Only copies the block into the queue; no port or device changes here. The handlers run later
// from the timer, so they may close sockets without doing so inside this callback. When the queue
// is full the new event is lost and the older ones stay.
void NPC_C_PVM_DP_EPMY_Protocol::NPC_F_PVM_DP_EPMY_NETCOM_EventCallback(void* user, NPC_BYTE* event,
                                                                      NPC_INT len) {
  auto* self = static_cast<NPC_C_PVM_DP_EPMY_Protocol*>(user);
  if (self == nullptr || event == nullptr || len < NPC_D_NETCOM_DATA_HEAD_SIZE) return;
  if (self->events_.size() >= NPC_D_PVM_DP_EPMY_EVENT_QUEUE) {
    self->Log("NPC_F_PVM_DP_EPMY_NETCOM_EventCallback event queue full, event lost.");
    return;
  }
  self->events_.emplace_back(event, event + len);
}

// ---- records -------------------------------------------------------------------

size_t NPC_C_PVM_DP_EPMY_Protocol::DeviceCount() const {
  size_t n = 0;
  for (const auto& d : devs_) n += d != nullptr;
  return n;
}

// The pointer is good only until the device is deleted.
const _NPC_S_PVM_DP_EPMY_DEV_DATA* NPC_C_PVM_DP_EPMY_Protocol::TestDevice(NPC_DWORD cameraConnId) const {
  for (const auto& d : devs_)
    if (d && d->dwCameraConnId == cameraConnId) return d.get();
  return nullptr;
}

// The low 16 bits of a key are the slot and the high 16 bits a generation, e.g. slot 3 with
// generation 0x12 gives 0x00120003. Comparing the whole key makes an old key fail once its slot
// holds another device.
NPC_C_PVM_DP_EPMY_Protocol::Dev* NPC_C_PVM_DP_EPMY_Protocol::FindDev(NPC_DWORD devKey) {
  size_t slot = devKey & 0xFFFF;
  if (slot >= devs_.size() || !devs_[slot] || devs_[slot]->dwDevKey != devKey) return nullptr;
  return devs_[slot].get();
}

NPC_C_PVM_DP_EPMY_Protocol::Dev* NPC_C_PVM_DP_EPMY_Protocol::FindDevByCamera(NPC_DWORD cameraConnId) {
  for (auto& d : devs_)
    if (d && d->dwCameraConnId == cameraConnId) return d.get();
  return nullptr;
}

// A device matches only while its listener is registered, so one that is still linking is not
// found by its configured port.
NPC_C_PVM_DP_EPMY_Protocol::Dev* NPC_C_PVM_DP_EPMY_Protocol::FindDevByListenPort(NPC_USHORT port) {
  for (auto& d : devs_)
    if (d && d->usListenPort == port && d->dwListenPortId != 0) return d.get();
  return nullptr;
}

NPC_C_PVM_DP_EPMY_Protocol::Port* NPC_C_PVM_DP_EPMY_Protocol::FindPort(NPC_DWORD portId) {
  auto it = ports_.find(portId);
  return it == ports_.end() ? nullptr : &it->second;
}

// Listeners, local clients and device links share this one table. Id 0 is refused because the
// device fields use 0 for "no port". A record already under the id is closed and removed before
// the new one is made.
NPC_C_PVM_DP_EPMY_Protocol::Port* NPC_C_PVM_DP_EPMY_Protocol::CreatePort(NPC_DWORD portId) {
  if (portId == 0) return nullptr;
  if (ports_.count(portId)) DeletePort(portId);
  Port& p = ports_[portId];
  p.dwPortId = portId;
  return &p;
}

// Closes both sides of a port: the local socket or listener, if it has one, and the bus link, if
// the bus has given it an id. Pointers to the record are dead afterwards, so callers copy what
// they still need first.
void NPC_C_PVM_DP_EPMY_Protocol::DeletePort(NPC_DWORD portId) {
  auto it = ports_.find(portId);
  if (it == ports_.end()) return;
  // The record leaves the table before anything is closed, so a lookup made during the close no
  // longer finds it.
  Port p = std::move(it->second);
  ports_.erase(it);
  Log("删除网络端口数据.");
  if (!p.bNoLocalSocket) {
    if (p.iKind == NPC_D_PVM_DP_EPMY_PORT_LISTEN)
      NPC_F_NETCOM_CloseTcpListenByPortId(hNetServer_, p.dwPortId);
    else
      NPC_F_NETCOM_CloseTcpConnect(hNetServer_, p.dwPortId);
  }
  if (p.dwBusConnId != 0) out_.Disconnect(p.dwPortId, p.dwBusConnId);
}

// Removes the device with its listener, clients and device link. A saved order is not answered
// here; callers that owe an answer must call AnswerDev first, since the order lives in the record.
void NPC_C_PVM_DP_EPMY_Protocol::DeleteDev(NPC_DWORD devKey) {
  Dev* d = FindDev(devKey);
  if (d == nullptr) return;
  Log("删除设备数据.");
  // The ids are collected first because DeletePort erases from ports_, which would invalidate the
  // iterator of a loop over it.
  std::vector<NPC_DWORD> mine;
  for (const auto& [id, p] : ports_)
    if (p.dwDevKey == devKey) mine.push_back(id);
  for (NPC_DWORD id : mine) DeletePort(id);
  devs_[devKey & 0xFFFF].reset();
}

void NPC_C_PVM_DP_EPMY_Protocol::AnswerDev(Dev& d, NPC_INT result) { d.tOrder.Answer(out_, result); }

// ---- links ---------------------------------------------------------------------

bool NPC_C_PVM_DP_EPMY_Protocol::ConnectPort(Port& p, const Dev& d) {
  _NPC_S_PVM_NET_MSG_TCP_CONNECT m;
  m.sDevId = d.sDevId;
  m.sAddress = d.sAddress;
  m.usPort = d.usPort;
  m.dwModuleConnId = p.dwPortId;
  // Only the low four bits of iExtParam2 are used as the index, e.g. 0x13 gives 3. Bit 0 of
  // iExtParam1 becomes the device flag below.
  if (!m.tOptions.SetMediaTransMode(1) || !m.tOptions.SetExtraPortIndex(unsigned(d.iExtParam2) & 0xF)) return false;
  m.tOptions.SetDeviceFlag((d.iExtParam1 & 1) != 0);
  m.dwCloudFirst = 1;
  if (!out_.Ready()) return false;
  NPC_PVM_BYTES b = m.Encode();
  if (b.empty()) return false;
  if (!out_.SendNet(b.data(), b.size())) return false;
  p.iLinkState = NPC_D_PVM_DP_EPMY_LINK_REQUESTED;
  p.ulRequestTime = Now();
  return true;
}

// Opens the device's own link, used for the stream without a listen port and only as a test with
// one. The state becomes LINKING after the request is sent, which also starts the time limit
// checked by the timer.
bool NPC_C_PVM_DP_EPMY_Protocol::StartDevLink(Dev& d) {
  Log("开始启动设备登录.");
  NPC_DWORD id = 0;
  do {
    // The id is made here because no local socket supplies one: the device slot in the low 16
    // bits, random bits above. The loop draws again on 0 or on an id in use, which CreatePort
    // would otherwise close.
    id = (d.dwDevKey & 0xFFFF) | (NPC_DWORD(npc::Random32() & 0xFFFF) << 16);
  } while (id == 0 || ports_.count(id));
  Port* p = CreatePort(id);
  if (p == nullptr) return false;
  p->iKind = NPC_D_PVM_DP_EPMY_PORT_TCP;
  // Keeps DeletePort from closing a socket that does not exist, and makes DoBusData send this
  // link's bytes up as events.
  p->bNoLocalSocket = true;
  p->dwDevKey = d.dwDevKey;
  if (!ConnectPort(*p, d)) {
    // A plain erase is enough: the request failed, so there is neither a socket nor a bus link to
    // close.
    ports_.erase(id);
    return false;
  }
  d.dwDevLinkPortId = id;
  d.iState = NPC_D_PVM_DP_EPMY_DEV_STATE_LINKING;
  d.ulStateTime = Now();
  return true;
}

bool NPC_C_PVM_DP_EPMY_Protocol::SendToBus(Port& p, const uint8_t* data, size_t len) {
  // An empty block counts as sent, so callers can flush a pending buffer without testing it first.
  if (len == 0) return true;
  return out_.SendData(p.dwPortId, p.dwBusConnId, data, len);
}

// ---- orders --------------------------------------------------------------------

void NPC_C_PVM_DP_EPMY_Protocol::NPC_F_PVM_InputUpOrderData(const NPC_BYTE* msg, NPC_INT len) {
  _NPC_S_PVM_ORDER_MSG_HEAD head;
  if (msg == nullptr || len <= 0 || !_NPC_S_PVM_ORDER_MSG_HEAD::Read(msg, size_t(len), &head)) return;
  switch (head.dwOrderId) {
    case NPC_D_PVM_ORDER_CAMERA_CONNECT: DoCameraConnect(msg, size_t(len)); return;
    case NPC_D_PVM_ORDER_CAMERA_DISCONNECT: DoCameraDisconnect(msg, size_t(len)); return;
    case NPC_D_PVM_ORDER_P2PPort_DATA: DoPortDataDown(msg, size_t(len)); return;
    default: return;  // other orders get no answer: the caller's own wait ends them
  }
}

// Finds or creates the device record, saves the order and answers it now or later, depending on
// the state. READY is answered at once and NEW starts the link. A device that is still LINKING
// gets no second link; the saved order waits for the outcome of the first.
void NPC_C_PVM_DP_EPMY_Protocol::DoCameraConnect(const uint8_t* msg, size_t len) {
  Log("上层命令数据：连接摄像机.");
  if (len < kConnectOrderSize) {
    out_.AnswerOrder(msg, len, NPC_D_PVM_DP_EPMY_RESULT_PARAM);
    return;
  }
  // One byte more than the 512 copied, so the text ends in a zero even when the field is full.
  char text[513] = {};
  std::memcpy(text, msg + 28, 512);
  char devId[32] = {}, addr[16] = {};
  NPC_INT ext1 = 0, ext2 = 0;
  NPC_USHORT port = 0, listenPort = 0;
  if (!NPC_F_MPI_MON_VCP_EPMY_GetConnParam(text, devId, &ext1, addr, &port, &ext2, &listenPort)) {
    Log("NPC_F_PVM_EPMY_DoNetData_ORDER_CAMERA_CONNECT NPC_F_MPI_MON_VCP_EPMY_GetConnParam fail.");
    out_.AnswerOrder(msg, len, NPC_D_PVM_DP_EPMY_RESULT_PARAM);
    return;
  }
  // A device is the same one when both its id and iExtParam2 match; the same id with another
  // iExtParam2 gets its own record and link.
  Dev* d = nullptr;
  for (auto& e : devs_)
    if (e && e->sDevId == devId && e->iExtParam2 == ext2) d = e.get();
  if (d == nullptr) {
    for (size_t i = 0; i < devs_.size() && d == nullptr; ++i) {
      if (devs_[i]) continue;
      devs_[i] = std::make_unique<Dev>();
      d = devs_[i].get();
      d->dwDevKey = NPC_DWORD(i) | (NPC_DWORD(npc::dp::NewGeneration()) << 16);
      d->sDevId = devId;
      d->iExtParam2 = ext2;
      // The listen port is set only on creation, so a later order that finds this record cannot
      // change its mode.
      d->usListenPort = listenPort;
    }
    if (d == nullptr) {
      Log("NPC_F_PVM_EPMY_CreateDevData not idle pos.");
      out_.AnswerOrder(msg, len, NPC_D_PVM_DP_EPMY_RESULT_NO_DEVICE);
      return;
    }
  }
  d->iExtParam1 = ext1;
  d->sAddress = addr;
  d->usPort = port;
  if (!d->tOrder.Save(msg, len)) {
    out_.AnswerOrder(msg, len, NPC_D_PVM_DP_EPMY_RESULT_NOT_SAVED);
    return;
  }
  // The newest order takes over the record: from here on, events carry its camera connection id
  // and lookups match that id only.
  d->dwCameraConnId = npc::RdLe32(msg + 24);
  // For a device still linking this also restarts the time limit.
  d->ulStateTime = Now();
  if (d->iState == NPC_D_PVM_DP_EPMY_DEV_STATE_READY) {
    AnswerDev(*d, 0);
  } else if (d->iState == NPC_D_PVM_DP_EPMY_DEV_STATE_NEW) {
    if (!StartDevLink(*d)) {
      Log("NPC_F_PVM_EPMY_DoNetData_ORDER_CAMERA_CONNECT NPC_F_PVM_EPMY_StartDevLoginFlow fail.");
      AnswerDev(*d, NPC_D_PVM_DP_EPMY_RESULT_LINK);
      DeleteDev(d->dwDevKey);
    }
  }
}

// Answers 0 even when no device matches, so repeating the order does no harm.
void NPC_C_PVM_DP_EPMY_Protocol::DoCameraDisconnect(const uint8_t* msg, size_t len) {
  Log("上层命令数据：断开摄像机连接.");
  NPC_DWORD cam = 0;
  if (NPC_F_PVM_ORDER_GetCameraConnId(msg, len, &cam))
    if (Dev* d = FindDevByCamera(cam)) DeleteDev(d->dwDevKey);
  out_.AnswerOrder(msg, len, 0);
}

// Carries caller bytes to the device over the device link, so it works only in the mode without a
// listen port; with one, that link is closed after the test. Errors are logged and the order gets
// no answer.
void NPC_C_PVM_DP_EPMY_Protocol::DoPortDataDown(const uint8_t* msg, size_t len) {
  Log("上层命令数据：请求发送透传数据.");
  if (len < kPortDataFixed) return;
  const size_t n = npc::RdLe32(msg + 28);
  // The subtraction cannot wrap because len is at least 32 here. An order of 40 bytes may
  // therefore announce at most 8; bytes beyond the announced length are ignored.
  if (n == 0 || n > len - kPortDataFixed) {
    Log("NPC_F_PVM_EPMY_DoNetData_ORDER_P2PPORT_DATA data length error.");
    return;
  }
  Dev* d = FindDevByCamera(npc::RdLe32(msg + 24));
  Port* p = d ? FindPort(d->dwDevLinkPortId) : nullptr;
  if (p == nullptr || p->iLinkState != NPC_D_PVM_DP_EPMY_LINK_CONNECTED) {
    Log("NPC_F_PVM_EPMY_DoNetData_ORDER_P2PPORT_DATA no device link.");
    return;
  }
  if (!SendToBus(*p, msg + kPortDataFixed, n)) {
    Log("NPC_F_PVM_EPMY_DoNetData_ORDER_P2PPORT_DATA NPC_F_PVM_EPMY_SendNetMsg_SEND_DATA fail.");
    d->dwDevLinkPortId = 0;
    DeletePort(p->dwPortId);
  }
}

// ---- net messages from the bus -------------------------------------------------

void NPC_C_PVM_DP_EPMY_Protocol::NPC_F_PVM_InputNetData(const NPC_BYTE* msg, NPC_INT len) {
  _NPC_S_PVM_NET_MSG_HEAD head;
  if (msg == nullptr || len <= 0 || !_NPC_S_PVM_NET_MSG_HEAD::Read(msg, size_t(len), &head)) return;
  switch (head.dwMsgType) {
    case NPC_D_PVM_NET_MSG_NET_TCP_CONNECT: DoConnectAnswer(msg, size_t(len)); return;
    case NPC_D_PVM_NET_MSG_NET_TCP_DISCONNECT: DoBusDisconnect(msg, size_t(len)); return;
    case NPC_D_PVM_NET_MSG_NET_SEND_DATA: DoBusData(msg, size_t(len)); return;
    default: return;
  }
}

// Handles the progress and the outcome of every link asked for by ConnectPort. What a finished
// link means depends on the mode and state: the device link itself, the test before listening, or
// the link of one local client.
void NPC_C_PVM_DP_EPMY_Protocol::DoConnectAnswer(const uint8_t* msg, size_t len) {
  _NPC_S_PVM_NET_MSG_TCP_CONNECT a;
  if (!_NPC_S_PVM_NET_MSG_TCP_CONNECT::Decode(msg, len, &a) || a.dwMsgKind != NPC_D_PVM_NET_MSG_TYPE_RESPONSE)
    return;
  Port* p = FindPort(a.dwModuleConnId);
  if (p == nullptr) return;
  if (a.dwState == NPC_D_PVM_NET_CONNECT_STATE_SETTING_UP) {
    Log("接收到网络事件：建立TCP连接（应答），正在连接状态.");
    // Keeping the bus id this early lets DeletePort disconnect a link that is still being set up.
    p->dwBusConnId = a.dwBusConnId;
    return;
  }
  if (a.dwState != NPC_D_PVM_NET_CONNECT_STATE_FINISHED) {
    Log("接收到网络事件：建立TCP连接（应答），初始状态.");
    return;
  }
  Log("接收到网络事件：建立TCP连接（应答），连接完成.");
  p->dwBusConnId = a.dwBusConnId;
  // Copied because several paths below delete the port and need the id afterwards or for the log.
  const NPC_DWORD portId = p->dwPortId;
  Dev* d = FindDev(p->dwDevKey);
  if (d == nullptr) {
    DeletePort(portId);
    return;
  }
  const NPC_INT result = a.iResult;
  if (d->usListenPort == 0) {
    // An answer counts only for the current device link and only while it is awaited, so a
    // repeated one changes nothing.
    if (portId != d->dwDevLinkPortId || d->iState != NPC_D_PVM_DP_EPMY_DEV_STATE_LINKING) return;
    Log("连接完成,发送命定应答消息.");
    AnswerDev(*d, result);
    if (result != 0) {
      // A failed link is a failure: the next connect tries again.
      d->iState = NPC_D_PVM_DP_EPMY_DEV_STATE_FAILED;
      DeleteDev(d->dwDevKey);
      return;
    }
    p->iLinkState = NPC_D_PVM_DP_EPMY_LINK_CONNECTED;
    d->iState = NPC_D_PVM_DP_EPMY_DEV_STATE_READY;
    d->ulStateTime = Now();
    return;
  }
  if (d->iState == NPC_D_PVM_DP_EPMY_DEV_STATE_LINKING && portId == d->dwDevLinkPortId) {
    // The device answered; its link is no longer needed.
    d->dwDevLinkPortId = 0;
    DeletePort(portId);
    if (result != 0) {
      d->iState = NPC_D_PVM_DP_EPMY_DEV_STATE_FAILED;
      AnswerDev(*d, result);
      DeleteDev(d->dwDevKey);
      return;
    }
    // The listener opens only after the device has answered, and the order is answered with 0 only
    // once the listener is registered, so the caller can connect as soon as it has the answer.
    NPC_USHORT port = d->usListenPort;
    NPC_DWORD listenId = 0;
    if (!NPC_F_NETCOM_StartTcpListenOn(hNetServer_, sListenAddr_.c_str(), &port, &listenId)) {
      Log("NPC_F_PVM_EPMY_DoNetData_NET_TCP_CONNECT NPC_F_NETCOM_StartTcpListen fail.");
      AnswerDev(*d, NPC_D_PVM_DP_EPMY_RESULT_LISTEN);
      return;  // state 1 until the time limit deletes the device
    }
    Port* l = CreatePort(listenId);
    if (l == nullptr) {
      Log("NPC_F_PVM_EPMY_DoNetData_NET_TCP_CONNECT NPC_F_PVM_EPMY_NetData_CreateNetPortData fail.");
      // No port record owns the listener yet, so DeletePort could not close it.
      NPC_F_NETCOM_CloseTcpListenByPortId(hNetServer_, listenId);
      AnswerDev(*d, NPC_D_PVM_DP_EPMY_RESULT_NO_PORT);
      return;
    }
    l->iKind = NPC_D_PVM_DP_EPMY_PORT_LISTEN;
    l->usLocalPort = port;
    l->dwDevKey = d->dwDevKey;
    // From here on FindDevByListenPort finds the device and clients can be accepted.
    d->dwListenPortId = listenId;
    d->iState = NPC_D_PVM_DP_EPMY_DEV_STATE_READY;
    d->ulStateTime = Now();
    AnswerDev(*d, 0);
    return;
  }
  // With a listen port and a READY device, the answer belongs to a local client. A failed link
  // closes only that client; the device and its listener stay.
  if (d->iState == NPC_D_PVM_DP_EPMY_DEV_STATE_READY) {
    char line[96];
    if (result != 0) {
      std::snprintf(line, sizeof(line), "设备连接失败，dwPortId: 0x%8.8x.", unsigned(portId));
      Log(line);
      DeletePort(portId);
      return;
    }
    std::snprintf(line, sizeof(line), "设备连接成功，dwPortId: 0x%8.8x.", unsigned(portId));
    Log(line);
    p->iLinkState = NPC_D_PVM_DP_EPMY_LINK_CONNECTED;
    std::vector<uint8_t> pending;
    // Bytes the client sent before the link was up go out now, ahead of later data. With nothing
    // pending, SendToBus returns true.
    pending.swap(p->vPending);
    if (!SendToBus(*p, pending.data(), pending.size())) {
      Log("NPC_F_PVM_EPMY_DoNetData_NET_TCP_CONNECT NPC_F_PVM_EPMY_SendNetMsg_SEND_DATA fail.");
      DeletePort(portId);
    }
  }
}

// With the bus id cleared, DeletePort sends no disconnect back but still closes the local socket
// of a client. A device that loses its link while LINKING is left to the time limit.
void NPC_C_PVM_DP_EPMY_Protocol::DoBusDisconnect(const uint8_t* msg, size_t len) {
  _NPC_S_PVM_NET_MSG_CONN_IDS ids;
  if (!_NPC_S_PVM_NET_MSG_CONN_IDS::Decode(msg, len, &ids) || ids.dwMsgKind != NPC_D_PVM_NET_MSG_TYPE_REQUEST)
    return;
  Log("接收到网络事件：断开TCP连接（请求）.");
  Port* p = FindPort(ids.dwModuleConnId);
  if (p == nullptr) return;
  p->dwBusConnId = 0;  // the bus has closed it already
  p->iLinkState = 0;
  if (Dev* d = FindDev(p->dwDevKey))
    if (d->dwDevLinkPortId == p->dwPortId) d->dwDevLinkPortId = 0;
  DeletePort(ids.dwModuleConnId);
}

// Device bytes go to the local socket if the port has one, otherwise up to the caller as a
// port-data event.
void NPC_C_PVM_DP_EPMY_Protocol::DoBusData(const uint8_t* msg, size_t len) {
  _NPC_S_PVM_NET_MSG_SEND_DATA m;
  if (!_NPC_S_PVM_NET_MSG_SEND_DATA::Decode(msg, len, &m) || m.dwMsgKind != NPC_D_PVM_NET_MSG_TYPE_REQUEST ||
      m.dwDataLen == 0)
    return;
  Port* p = FindPort(m.dwModuleConnId);
  // Data with another bus id than the recorded one is ignored. While no id is recorded yet, it is
  // accepted.
  if (p == nullptr || (p->dwBusConnId != 0 && p->dwBusConnId != m.dwBusConnId)) return;
  if (!p->bNoLocalSocket) {
    const NPC_INT held = NPC_F_NETCOM_QuerySendQueueBytes(hNetServer_, p->dwPortId);
    // Bounds what a slow client can pile up in memory. The first test keeps the subtraction from
    // going below zero, and subtracting avoids the overflow that held plus length could cause. If
    // the limit were 1000, a block of 300 would pass with up to 700 bytes held.
    if (m.dwDataLen > NPC_DWORD(NPC_D_PVM_DP_EPMY_MAX_CLIENT_BACKLOG) ||
        held > NPC_D_PVM_DP_EPMY_MAX_CLIENT_BACKLOG - NPC_INT(m.dwDataLen)) {
      npc::LogF(2, "EPMY: local client %u leaves %d bytes of the device unread, closed with its link.",
                unsigned(p->dwPortId), held);
      DeletePort(p->dwPortId);
      return;
    }
    if (!NPC_F_NETCOM_SendTcpData(hNetServer_, p->dwPortId, m.pData, NPC_INT(m.dwDataLen), 0, 0, 0))
      Log("NPC_F_PVM_EPMY_DoNetData_NET_SEND_DATA NPC_F_NETCOM_SendTcpData fail.");
    return;
  }
  Dev* d = FindDev(p->dwDevKey);
  if (d == nullptr) return;
  // Keeps the whole event, fixed part included, within a signed 32-bit length.
  if (m.dwDataLen > 0x7FFFFFFF - kPortDataFixed) return;
  std::vector<uint8_t> ev(kPortDataFixed + m.dwDataLen, 0);
  npc::WrLe32(ev.data(), NPC_D_PVM_ORDER_P2PPort_DATA);
  npc::WrLe32(ev.data() + 12, NPC_DWORD(out_.VendorId()));
  // The length counts what follows the first 24 bytes: 8 fixed bytes plus the data. For 100 data
  // bytes it is 108, and the event is 132 bytes long.
  npc::WrLe32(ev.data() + 20, NPC_DWORD(8 + m.dwDataLen));
  npc::WrLe32(ev.data() + 24, d->dwCameraConnId);
  std::memcpy(ev.data() + kPortDataFixed, m.pData, m.dwDataLen);
  out_.SendUp(ev.data(), ev.size());
}

// ---- local clients ---------------------------------------------------------------

void NPC_C_PVM_DP_EPMY_Protocol::DoClientEvent(const uint8_t* block, size_t len) {
  _NPC_S_NETCOM_DATA_HEAD h;
  if (!NPC_F_NETCOM_ParseDataHead(block, NPC_INT(len), &h)) return;
  switch (h.dwEventType) {
    case NPC_D_NETCOM_EVENT_CONNECT: DoClientConnect(h); return;
    case NPC_D_NETCOM_EVENT_DATA:
      DoClientData(h, block + NPC_D_NETCOM_DATA_HEAD_SIZE, h.dwBodyLen);
      return;
    case NPC_D_NETCOM_EVENT_DISCONNECT:
      // A port closed from this side is already gone from the table, so its late disconnect event
      // is ignored.
      if (FindPort(h.dwPortId) != nullptr) {
        Log("客户端断开连接");
        DeletePort(h.dwPortId);
      }
      return;
    default: return;
  }
}

// Accepts a local client and asks for its bus link at once. Until a port record exists, each
// refusal has to close the socket directly; after that DeletePort does it.
void NPC_C_PVM_DP_EPMY_Protocol::DoClientConnect(const _NPC_S_NETCOM_DATA_HEAD& h) {
  Dev* d = FindDevByListenPort(h.usLocalPort);
  if (d == nullptr) {
    Log("NPC_F_PVM_EPMY_DoClientNetEvent_CONNECT NPC_F_PVM_EPMY_LogicConn_QueryDevDataByListenPort fail.");
    NPC_F_NETCOM_CloseTcpConnect(hNetServer_, h.dwPortId);
    return;
  }
  size_t clients = 0;
  // Counts only accepted sockets of this device; its listener and a link without a local socket do
  // not use up the limit.
  for (const auto& [id, p] : ports_)
    clients += p.dwDevKey == d->dwDevKey && p.iKind == NPC_D_PVM_DP_EPMY_PORT_TCP && !p.bNoLocalSocket;
  if (clients >= NPC_D_PVM_DP_EPMY_MAX_CLIENTS) {
    Log("NPC_F_PVM_EPMY_DoClientNetEvent_CONNECT too many local clients, refused.");
    NPC_F_NETCOM_CloseTcpConnect(hNetServer_, h.dwPortId);
    return;
  }
  Port* p = CreatePort(h.dwPortId);
  if (p == nullptr) {
    NPC_F_NETCOM_CloseTcpConnect(hNetServer_, h.dwPortId);
    return;
  }
  p->iKind = NPC_D_PVM_DP_EPMY_PORT_TCP;
  p->usLocalPort = h.usLocalPort;
  // strnlen stops at the end of the field, so an address that fills it without a closing zero is
  // still read within bounds.
  p->sPeerAddr = std::string(h.szPeerIpaddr, strnlen(h.szPeerIpaddr, sizeof(h.szPeerIpaddr)));
  p->usPeerPort = h.usPeerPort;
  p->dwDevKey = d->dwDevKey;
  if (!ConnectPort(*p, *d)) {
    Log("NPC_F_PVM_EPMY_DoClientNetEvent_CONNECT NPC_F_PVM_EPMY_SendNetMsg_TCP_CONNECT fail.");
    DeletePort(h.dwPortId);
  }
}

// Forwards client bytes when the link is up and otherwise holds them for DoConnectAnswer to send.
void NPC_C_PVM_DP_EPMY_Protocol::DoClientData(const _NPC_S_NETCOM_DATA_HEAD& h, const uint8_t* data, size_t len) {
  Port* p = FindPort(h.dwPortId);
  if (p == nullptr || p->bNoLocalSocket || len == 0) return;
  if (p->iLinkState == NPC_D_PVM_DP_EPMY_LINK_CONNECTED) {
    std::vector<uint8_t> pending;
    pending.swap(p->vPending);
    // Held bytes go first and the new block only after they succeed, which keeps the stream in
    // order. A failure closes the client, since a gap in the stream could not be made good.
    if (!SendToBus(*p, pending.data(), pending.size()) || !SendToBus(*p, data, len)) {
      Log("NPC_F_PVM_EPMY_DoClientNetEvent_DATA NPC_F_PVM_EPMY_SendNetMsg_SEND_DATA fail.");
      DeletePort(h.dwPortId);
    }
    return;
  }
  // A client that would pass the limit is closed whole rather than having part of its stream
  // dropped.
  if (p->vPending.size() + len > NPC_D_PVM_DP_EPMY_MAX_PENDING) {
    Log("NPC_F_PVM_EPMY_DoClientNetEvent_DATA too many bytes before the link is up, client closed.");
    DeletePort(h.dwPortId);
    return;
  }
  p->vPending.insert(p->vPending.end(), data, data + len);
}

// ---- timer ---------------------------------------------------------------------

void NPC_C_PVM_DP_EPMY_Protocol::NPC_F_PVM_Timer() {
  if (hNetServer_ == nullptr) return;
  NPC_F_NETCOM_DoNetEvent(hNetServer_, 0);
  while (!events_.empty()) {
    // The event is moved out and removed before it is handled, so the handler does not depend on
    // the queue staying unchanged.
    std::vector<uint8_t> e = std::move(events_.front());
    events_.pop_front();
    DoClientEvent(e.data(), e.size());
  }
  const uint64_t now = Now();
  for (auto& d : devs_) {
    // Only LINKING devices expire; a READY one stays until it is disconnected or the module
    // closes. DeleteDev empties the slot without removing it, so the loop may go on.
    if (!d || d->iState != NPC_D_PVM_DP_EPMY_DEV_STATE_LINKING || now - d->ulStateTime < NPC_D_PVM_DP_EPMY_LINK_LIMIT_SEC)
      continue;
    Log("NPC_F_PVM_EPMY_DoTimer device link time-out.");
    // The answer goes first because the saved order is destroyed with the device.
    AnswerDev(*d, NPC_D_PVM_DP_EPMY_RESULT_LINK);
    DeleteDev(d->dwDevKey);
  }
}
