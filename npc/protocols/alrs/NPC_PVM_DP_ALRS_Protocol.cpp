/*
 * Serves ALRS cameras by turning bus orders into device messages and device bytes into order
 * answers and media frames. A device has one order connection for login, heartbeats and PTZ,
 * shared by its cameras, and a playing camera has a media connection of its own. Orders, net
 * messages and the timer are the three entry points, and results leave through out_, which must be
 * initialised first. A connect or open order is saved in its camera's tOrder and answered later,
 * when the login or the realplay reply arrives or a limit passes. Devices and connections refer to
 * each other by id, because either may be freed while the other still exists.
 */
#include "npc/protocols/alrs/NPC_PVM_DP_ALRS_Protocol.h"

#include <cstdio>
#include <cstring>

#include "npc/bus/NPC_MPI_MON_VCP_ConnParam.h"
#include "npc/bus/NPC_PVM_Msg.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SYS_Clock.h"

namespace {

// Seconds. The same limit covers a connect or login step, a camera waiting for its connect answer,
// and silence after the last heartbeat reply.
constexpr uint64_t kLimitSec = 120;
// At this pace about 24 heartbeats fit into the 120 s limit before the device is given up.
constexpr uint64_t kHeartbeatSec = 5;
// The camera connection id lies at offset 24 and takes 4 bytes, so a shorter order cannot hold
// one.
constexpr size_t kCameraOrderMin = 28;

uint64_t Now() { return npc::Clock::NowSec(); }

// Makes a zeroed message of total bytes, so builders write only the fields that differ from zero.
// The length at offset 8 counts the bytes behind the head; total must therefore not be smaller
// than the head, or the subtraction wraps.
std::vector<uint8_t> Command(uint16_t type, uint16_t param, size_t total) {
  std::vector<uint8_t> m(total, 0);
  npc::WrLe16(m.data() + 4, type);
  npc::WrLe16(m.data() + 6, param);
  npc::WrLe32(m.data() + 8, uint32_t(total - NPC_D_PVM_DP_ALRS_HEAD_SIZE));
  return m;
}

}  // namespace

std::vector<uint8_t> NPC_F_PVM_DP_ALRS_BuildLogin(const std::string& user, const std::string& password) {
  // The name field runs from 16 to 51 and the password field from 52 to 87, 36 bytes each. A limit
  // of 35 leaves at least one zero byte behind either text. The empty result makes Send return
  // false.
  if (user.size() > 35 || password.size() > 35) return {};
  std::vector<uint8_t> m = Command(NPC_D_PVM_DP_ALRS_MSG_LOGIN, 0, 96);
  std::memcpy(m.data() + 16, user.data(), user.size());
  std::memcpy(m.data() + 52, password.data(), password.size());
  return m;
}

std::vector<uint8_t> NPC_F_PVM_DP_ALRS_BuildHeartbeat() { return Command(NPC_D_PVM_DP_ALRS_MSG_HEARTBEAT, 0, 16); }

std::vector<uint8_t> NPC_F_PVM_DP_ALRS_BuildRealplay(int channel, int stream, uint32_t loginId) {
  std::vector<uint8_t> m = Command(NPC_D_PVM_DP_ALRS_MSG_REALPLAY, 0, 28);
  // Only the low byte of the channel is sent: 257 would go out as 1. The stream number is likewise
  // cut to one byte.
  npc::WrLe32(m.data() + 16, uint32_t(channel) & 0xFF);
  m[20] = uint8_t(stream);
  npc::WrLe32(m.data() + 24, loginId);
  return m;
}

std::vector<uint8_t> NPC_F_PVM_DP_ALRS_BuildPtz(int channel, uint16_t code, uint32_t stop, uint32_t kind) {
  // The movement code travels in the head's parameter field, not in the body; the body carries
  // channel, stop flag and kind.
  std::vector<uint8_t> m = Command(NPC_D_PVM_DP_ALRS_MSG_PTZ, code, 28);
  npc::WrLe32(m.data() + 16, uint32_t(channel) & 0xFF);
  npc::WrLe32(m.data() + 20, stop);
  npc::WrLe32(m.data() + 24, kind);
  return m;
}

// Returns the offset of a packet with number 0 and the frame tag, which is the only place where
// decoding can start again after lost bytes. SIZE_MAX means none was found. Both fields are
// compared because the tag alone could also turn up inside media data.
size_t NPC_F_PVM_ALRS_FindMediaFrameHead(const uint8_t* p, size_t len) {
  if (len < NPC_D_PVM_DP_ALRS_FRAME_START + 1) return SIZE_MAX;
  for (size_t at = 0; at + NPC_D_PVM_DP_ALRS_FRAME_START < len; ++at)
    if (npc::RdLe16(p + at + 8) == 0 && npc::RdLe32(p + at + 12) == NPC_D_PVM_DP_ALRS_FRAME_TAG) return at;
  return SIZE_MAX;
}

NPC_C_PVM_DP_ALRS_Protocol::~NPC_C_PVM_DP_ALRS_Protocol() { NPC_F_PVM_UninitDevProtocolModule(); }

void NPC_C_PVM_DP_ALRS_Protocol::Log(const char* text) const {
  char line[512];
  // A longer text is cut to fit the buffer, prefix and final zero included.
  std::snprintf(line, sizeof(line), "[ALRS] %s", text);
  NPC_F_LOG_SR_WriteLog(line, 2);
}

NPC_BOOL NPC_C_PVM_DP_ALRS_Protocol::NPC_F_PVM_InitDevProtocolModule(NPC_INT vendorId,
                                                                    NPC_PVM_EventCallback callback,
                                                                    void* user) {
  out_.Init(vendorId, callback, user);
  return 1;
}

void NPC_C_PVM_DP_ALRS_Protocol::NPC_F_PVM_UninitDevProtocolModule() {
  // Devices go first and take their own connections along; the second pass removes connections
  // whose device no longer exists. out_ is reset last because DeleteConn still sends disconnects
  // through it. Both callbacks free the record being visited, so ForEach has to allow that.
  devs_.ForEach([&](Dev& d) { DeleteDev(d.id); });
  conns_.ForEach([&](Conn& c) { DeleteConn(c.id); });
  out_.Reset();
}

// Creates the record and asks the bus to connect. Success means only that the request went out:
// the bus's own connection id and the outcome arrive later in DoConnectAnswer, which finds the
// device and camera through the fields set here. Null leaves no record behind.
NPC_C_PVM_DP_ALRS_Protocol::Conn* NPC_C_PVM_DP_ALRS_Protocol::CreateConn(NPC_INT type, Dev& d, NPC_INT cameraSlot) {
  Conn* c = conns_.Create();
  if (c == nullptr) {
    Log("NPC_F_PVM_ALRS_LogicConn_CreateLogicTcpConnData not idle pos.");
    return nullptr;
  }
  c->rec.iConnType = type;
  c->rec.dwDevId = d.id;
  c->rec.iCameraSlot = cameraSlot;
  if (!out_.Connect(d.rec.sDevId, d.rec.sAddress, d.rec.usPort, c->id, 0)) {
    Log("NPC_F_PVM_ALRS_SendNetRequMsg_NET_TCP_CONNECT fail.");
    conns_.Free(c->id);
    return nullptr;
  }
  return c;
}

void NPC_C_PVM_DP_ALRS_Protocol::DeleteConn(NPC_DWORD id) {
  Conn* c = conns_.Find(id);
  // An id without a record is ignored, so callers can pass a camera's media id without first
  // checking that a link exists.
  if (c == nullptr) return;
  out_.Disconnect(c->id, c->rec.dwBusConnId);
  conns_.Free(id);
}

bool NPC_C_PVM_DP_ALRS_Protocol::Send(NPC_DWORD connId, const std::vector<uint8_t>& m) {
  Conn* c = conns_.Find(connId);
  // The bus id stays 0 until the connect answer brings it, so nothing can be sent before that. An
  // empty message is what a builder returns when it refuses its input.
  if (c == nullptr || c->rec.dwBusConnId == 0 || m.empty()) return false;
  return out_.SendData(c->id, c->rec.dwBusConnId, m.data(), m.size());
}

// Finds the camera by the connection id its connect order carried. ForEach visits the remaining
// devices too, so the found flag keeps the first match. On false, dev and slot are left untouched.
bool NPC_C_PVM_DP_ALRS_Protocol::FindCamera(NPC_DWORD cameraConnId, Dev** dev, size_t* slot) {
  bool found = false;
  devs_.ForEach([&](Dev& d) {
    for (size_t i = 0; !found && i < NPC_D_PVM_DP_ALRS_MAX_CAMERAS; ++i)
      if (d.rec.aCameras[i].bUsed && d.rec.aCameras[i].dwCameraConnId == cameraConnId) {
        *dev = &d;
        *slot = i;
        found = true;
      }
  });
  return found;
}

// Frees the camera slot and its media link. When no used camera is left, the device goes as well,
// so the caller must not touch d or its cameras afterwards.
void NPC_C_PVM_DP_ALRS_Protocol::DeleteCamera(Dev& d, size_t slot) {
  Camera& cam = d.rec.aCameras[slot];
  DeleteConn(cam.dwMediaConnId);
  cam = Camera{};
  for (const Camera& c : d.rec.aCameras)
    if (c.bUsed) return;
  DeleteDev(d.id);
}

// Drops the order link, the media links and the record. It answers no saved order and sends no
// notice; a caller that wants the cameras to hear of it must do that first, as the camera records
// are cleared here.
void NPC_C_PVM_DP_ALRS_Protocol::DeleteDev(NPC_DWORD devId) {
  Dev* d = devs_.Find(devId);
  if (d == nullptr) return;
  DeleteConn(d->rec.dwOrderProTcpConnId);
  for (Camera& cam : d->rec.aCameras) {
    if (!cam.bUsed) continue;
    DeleteConn(cam.dwMediaConnId);
    cam = Camera{};
  }
  // The password is overwritten before the record goes back to the pool, so it does not stay in a
  // free slot.
  std::fill(d->rec.sPassword.begin(), d->rec.sPassword.end(), '\0');
  devs_.Free(devId);
}

// Gives one result to every camera still waiting for this device's login. iConnectState is 1 while
// waiting and becomes 2 on result 0, or 0 on any other. Cameras in another state are passed over,
// so a connect order is not answered twice.
void NPC_C_PVM_DP_ALRS_Protocol::AnswerWaiting(Dev& d, NPC_INT result) {
  for (Camera& cam : d.rec.aCameras) {
    if (!cam.bUsed || cam.iConnectState != 1) continue;
    cam.tOrder.Answer(out_, result);
    cam.iConnectState = result == 0 ? 2 : 0;
    cam.ulStateTime = Now();
  }
}

// ---- net messages -------------------------------------------------------------------------

void NPC_C_PVM_DP_ALRS_Protocol::NPC_F_PVM_InputNetData(const NPC_BYTE* msg, NPC_INT len) {
  _NPC_S_PVM_NET_MSG_HEAD head;
  if (msg == nullptr || len <= 0 || !_NPC_S_PVM_NET_MSG_HEAD::Read(msg, size_t(len), &head)) return;
  switch (head.dwMsgType) {
    case NPC_D_PVM_NET_MSG_NET_TCP_CONNECT: DoConnectAnswer(msg, size_t(len)); break;
    case NPC_D_PVM_NET_MSG_NET_TCP_DISCONNECT: DoDisconnect(msg, size_t(len)); break;
    case NPC_D_PVM_NET_MSG_NET_SEND_DATA: DoRecvData(msg, size_t(len)); break;
    case NPC_D_PVM_NET_MSG_NET_REDIRECT_DATA: DoRedirect(msg, size_t(len)); break;
    default: break;
  }
}

void NPC_C_PVM_DP_ALRS_Protocol::DoConnectAnswer(const uint8_t* msg, size_t len) {
  _NPC_S_PVM_NET_MSG_TCP_CONNECT a;
  // Only responses count here.
  if (!_NPC_S_PVM_NET_MSG_TCP_CONNECT::Decode(msg, len, &a) || a.dwMsgKind != NPC_D_PVM_NET_MSG_TYPE_RESPONSE)
    return;
  Conn* c = conns_.Find(a.dwModuleConnId);
  if (c == nullptr) return;
  // Stored before the state is looked at, so an answer that is not yet final already makes the bus
  // id known for a later disconnect.
  c->rec.dwBusConnId = a.dwBusConnId;
  if (a.dwState != NPC_D_PVM_NET_CONNECT_STATE_FINISHED) return;
  Dev* d = devs_.Find(c->rec.dwDevId);
  if (d == nullptr) return;
  if (c->rec.iConnType == NPC_D_PVM_DP_ALRS_LOGIN_CONN_TYPE_ORDER) {
    // An answer counts only for the connection the device now uses and only while it is
    // connecting; a late one from a replaced link changes nothing.
    if (d->rec.dwOrderProTcpConnId != c->id || d->rec.iDevLoginState != NPC_D_PVM_DP_ALRS_DEV_LOGIN_STATE_CONNECTING)
      return;
    if (a.iResult != 0) {
      // Must come before DeleteDev, which clears the saved orders.
      AnswerWaiting(*d, 3);
      DeleteDev(d->id);
      return;
    }
    // A text that does not fit is never sent; the login then ends by its limit.
    if (!Send(c->id, NPC_F_PVM_DP_ALRS_BuildLogin(d->rec.sUser, d->rec.sPassword))) {
      Log("NPC_F_PVM_ALRS_PRO_SendProData_LoginReq fail.");
      return;
    }
    d->rec.iDevLoginState = NPC_D_PVM_DP_ALRS_DEV_LOGIN_STATE_WAIT_LOGIN_RESP;
    d->rec.ulStateTime = Now();
    return;
  }
  const NPC_INT slot = c->rec.iCameraSlot;
  if (c->rec.iConnType != NPC_D_PVM_DP_ALRS_CONN_TYPE_MEDIA || slot < 0 ||
      size_t(slot) >= NPC_D_PVM_DP_ALRS_MAX_CAMERAS)
    return;
  Camera& cam = d->rec.aCameras[size_t(slot)];
  // The camera may have been closed, or its slot given to another camera, while the connect was
  // under way. Comparing the connection id rules out a stale answer.
  if (!cam.bUsed || cam.dwMediaConnId != c->id ||
      cam.iRealplayFlowState != NPC_D_PVM_DP_ALRS_REALPLAY_FLOW_STATE_MEDIA_CONNECTING)
    return;
  if (a.iResult != 0) {
    Log("NPC_F_PVM_ALRS_DoNetData_NET_TCP_CONNECT Connect media ch fail.");
    cam.tOrder.Answer(out_, 4);
    return;
  }
  // The media link has no login of its own; it refers to the order link's login through the id
  // from the login reply.
  Send(c->id, NPC_F_PVM_DP_ALRS_BuildRealplay(cam.iChannel, cam.iStreamNo, d->rec.dwLoginId));
  cam.iRealplayFlowState = NPC_D_PVM_DP_ALRS_REALPLAY_FLOW_STATE_WAIT_REPLY;
  cam.ulStateTime = Now();
}

void NPC_C_PVM_DP_ALRS_Protocol::DoDisconnect(const uint8_t* msg, size_t len) {
  _NPC_S_PVM_NET_MSG_CONN_IDS ids;
  if (!_NPC_S_PVM_NET_MSG_CONN_IDS::Decode(msg, len, &ids) || ids.dwMsgKind != NPC_D_PVM_NET_MSG_TYPE_REQUEST)
    return;
  Conn* c = conns_.Find(ids.dwModuleConnId);
  // A bus id that differs from the stored one belongs to another connection and is ignored. A zero
  // bus id is accepted, and the module's own id then decides alone.
  if (c == nullptr || (ids.dwBusConnId != 0 && c->rec.dwBusConnId != ids.dwBusConnId)) return;
  Dev* d = devs_.Find(c->rec.dwDevId);
  if (d == nullptr) {
    DeleteConn(c->id);
    return;
  }
  const NPC_DWORD connId = c->id;
  if (c->rec.iConnType == NPC_D_PVM_DP_ALRS_CONN_TYPE_MEDIA) {
    const NPC_INT slot = c->rec.iCameraSlot;
    if (slot >= 0 && size_t(slot) < NPC_D_PVM_DP_ALRS_MAX_CAMERAS) {
      Camera& cam = d->rec.aCameras[size_t(slot)];
      if (cam.bUsed && cam.dwMediaConnId == connId) {
        // A camera whose open order is still waiting gets result 4 as its answer. The notice goes
        // out only when Answer reports that there was nothing to answer, so the camera hears of
        // the loss once.
        if (!cam.tOrder.Answer(out_, 4)) out_.SendDisconnectNotice(cam.dwCameraConnId, 1, "摄像机媒体连接断开");
        cam.dwMediaConnId = 0;
        cam.iRealplayFlowState = 0;
      }
    }
  } else if (d->rec.dwOrderProTcpConnId == connId) {
    // This order matters: waiting cameras get result 5 and fall to state 0, so the loop below
    // notifies just those that were already connected.
    AnswerWaiting(*d, 5);
    for (Camera& cam : d->rec.aCameras)
      if (cam.bUsed && cam.iConnectState == 2) out_.SendDisconnectNotice(cam.dwCameraConnId, 200, "命令通道断开连接");
    d->rec.dwOrderProTcpConnId = 0;
    // A new connect logs in again.
    d->rec.iDevLoginState = 0;
  }
  conns_.Free(connId);  // the bus has closed it already
}

void NPC_C_PVM_DP_ALRS_Protocol::DoRedirect(const uint8_t* msg, size_t len) {
  _NPC_S_PVM_NET_MSG_CONN_IDS ids;
  if (!_NPC_S_PVM_NET_MSG_CONN_IDS::Decode(msg, len, &ids)) return;
  Conn* c = conns_.Find(ids.dwModuleConnId);
  if (c == nullptr) return;
  // Bytes held from before the redirect cannot be joined to those that follow.
  c->rec.tRecv.Clear();
  Dev* d = devs_.Find(c->rec.dwDevId);
  const NPC_INT slot = c->rec.iCameraSlot;
  if (d == nullptr || slot < 0 || size_t(slot) >= NPC_D_PVM_DP_ALRS_MAX_CAMERAS) return;
  Camera& cam = d->rec.aCameras[size_t(slot)];
  if (!cam.bUsed) return;
  // Allows the next request to clear the peer's cache; DoRecvData sends no second one until a
  // redirect has come.
  cam.bClearCacheSent = false;
  if (c->rec.iConnType != NPC_D_PVM_DP_ALRS_CONN_TYPE_MEDIA) return;
  _NPC_S_MON_MEDIA_FRAME_HEAD h;
  // Tells the receiver to reopen its decoder before new frames arrive. The frame has no real
  // media, just 20 zero bytes as its body.
  h.dwMediaType = NPC_D_MON_MEDIA_TYPE_REOPEN_DECODER;
  const uint8_t zeros[20] = {};
  out_.SendMedia(cam.dwCameraConnId, h, zeros, sizeof(zeros));
  Log("向上层发送了重新打开解码器的帧数据.");
  // The new bytes may begin in the middle of a packet, so DoMediaData first searches for a frame
  // head.
  cam.bResync = true;
}

void NPC_C_PVM_DP_ALRS_Protocol::DoRecvData(const uint8_t* msg, size_t len) {
  _NPC_S_PVM_NET_MSG_SEND_DATA m;
  if (!_NPC_S_PVM_NET_MSG_SEND_DATA::Decode(msg, len, &m) || m.dwMsgKind != NPC_D_PVM_NET_MSG_TYPE_REQUEST ||
      m.dwDataLen == 0)
    return;
  Conn* c = conns_.Find(m.dwModuleConnId);
  // Data is accepted only when both ids match, so bytes of an earlier bus connection cannot get
  // into this buffer.
  if (c == nullptr || c->rec.dwBusConnId != m.dwBusConnId) return;
  Dev* d = devs_.Find(c->rec.dwDevId);
  if (d == nullptr) return;
  Camera* cam = nullptr;
  if (c->rec.iConnType == NPC_D_PVM_DP_ALRS_CONN_TYPE_MEDIA) {
    const NPC_INT slot = c->rec.iCameraSlot;
    if (slot < 0 || size_t(slot) >= NPC_D_PVM_DP_ALRS_MAX_CAMERAS) return;
    cam = &d->rec.aCameras[size_t(slot)];
    if (!cam->bUsed || cam->dwMediaConnId != c->id) return;
    // Bytes of a media link that is neither waiting nor playing are dropped.
    if (cam->iRealplayFlowState != NPC_D_PVM_DP_ALRS_REALPLAY_FLOW_STATE_WAIT_REPLY &&
        cam->iRealplayFlowState != NPC_D_PVM_DP_ALRS_REALPLAY_FLOW_STATE_PLAYING)
      return;
    // Asks for the cache to be cleared once dwAuxWord reaches the average frame size times the
    // frame rate times the factor. With 8000 bytes, 25 frames and a factor of 2 that is 400000.
    // Until a frame rate and a full group of frames are known, the test is skipped.
    if (!cam->bClearCacheSent && cam->ulAvgFrame > 0 && cam->iFrameRate > 0 &&
        uint64_t(m.dwAuxWord) >= cam->ulAvgFrame * uint64_t(cam->iFrameRate) * backlogFactor_) {
      cam->bClearCacheSent = true;
      out_.ClearCache(c->id, c->rec.dwBusConnId);
      Log("请求对端清除缓存的数据.");
    }
  }
  if (!c->rec.tRecv.Append(m.pData, m.dwDataLen)) {
    Log("NPC_F_PVM_ALRS_DoRecvProData receive buffer full; the held bytes were dropped.");
    c->rec.tRecv.Clear();
    // The dropped bytes break the packet sequence, so the next usable point is a frame head.
    if (cam != nullptr) cam->bResync = true;
    return;
  }
  if (cam != nullptr)
    DoMediaData(*c, *d, *cam);
  else
    DoCommandData(*c, *d);
}

void NPC_C_PVM_DP_ALRS_Protocol::DoCommandData(Conn& c, Dev& d) {
  const NPC_DWORD connId = c.id, devId = d.id;
  for (;;) {
    // Both records are looked up by id on every round, so no pointer is kept across a packet whose
    // handling may free them.
    Conn* cur = conns_.Find(connId);
    Dev* dev = devs_.Find(devId);
    if (cur == nullptr || dev == nullptr) return;
    npc::dp::NPC_C_PVM_DP_RecvBuffer& buf = cur->rec.tRecv;
    if (buf.Size() < NPC_D_PVM_DP_ALRS_HEAD_SIZE) return;
    // Added in 64 bits: a length field near 4 GB would wrap in 32 bits and pass the size check as
    // a tiny packet.
    const uint64_t total = NPC_D_PVM_DP_ALRS_HEAD_SIZE + uint64_t(npc::RdLe32(buf.Data() + 8));
    if (total >= NPC_D_PVM_DP_ALRS_MAX_BUFFER) {
      Log("NPC_F_PVM_ALRS_DoRecvProData packet of 2 MB or more; the held bytes were dropped.");
      buf.Clear();
      return;
    }
    // An incomplete packet stays in the buffer until more data arrives.
    if (buf.Size() < total) return;
    // Copied out so that the packet can be removed from the buffer before it is handled, and stays
    // readable even if the device and its connection are deleted.
    const std::vector<uint8_t> p(buf.Data(), buf.Data() + total);
    buf.Consume(size_t(total));
    const uint16_t type = npc::RdLe16(p.data() + 4);
    const uint16_t result = npc::RdLe16(p.data() + 2);
    if (type == NPC_D_PVM_DP_ALRS_MSG_LOGIN &&
        dev->rec.iDevLoginState == NPC_D_PVM_DP_ALRS_DEV_LOGIN_STATE_WAIT_LOGIN_RESP) {
      // A reply too short to hold the login id is a refusal of its own.
      const bool ok = result == 0 && p.size() >= 180;
      // A device result other than 0 is passed on as it is. Result 0 in a reply of, say, 100 bytes
      // becomes the packet format error, so the cameras do not take it for success.
      AnswerWaiting(*dev, ok ? 0 : (result != 0 ? NPC_INT(result) : NPC_D_PVM_ERRORCODE_PACKET_FORMAT_ERROR));
      if (!ok) {
        char text[96];
        std::snprintf(text, sizeof(text), "登录设备失败，结果：%u.", unsigned(result));
        Log(text);
        DeleteDev(devId);
        return;
      }
      dev->rec.dwLoginId = npc::RdLe32(p.data() + 176);
      dev->rec.iDevLoginState = NPC_D_PVM_DP_ALRS_DEV_LOGIN_STATE_LOGGED_IN;
      dev->rec.ulStateTime = Now();
      // Zero makes the next timer run send a heartbeat at once instead of waiting 5 s.
      dev->rec.ulHeartbeatSent = 0;
    } else if (type == NPC_D_PVM_DP_ALRS_MSG_HEARTBEAT) {
      dev->rec.ulHeartbeatReply = Now();
    }
  }
}

// Reads a media link in two phases: first the one reply to the realplay request, which has the
// command head, then a run of media packets with a different head. The flow state tells which
// layout the next bytes have.
void NPC_C_PVM_DP_ALRS_Protocol::DoMediaData(Conn& c, Dev& d, Camera& cam) {
  npc::dp::NPC_C_PVM_DP_RecvBuffer& buf = c.rec.tRecv;
  (void)d;
  while (buf.Size() > 0) {
    if (cam.iRealplayFlowState == NPC_D_PVM_DP_ALRS_REALPLAY_FLOW_STATE_WAIT_REPLY) {
      if (buf.Size() < NPC_D_PVM_DP_ALRS_HEAD_SIZE) return;
      if (npc::RdLe16(buf.Data() + 4) != NPC_D_PVM_DP_ALRS_MSG_REALPLAY) {
        Log("NPC_F_PVM_ALRS_DoMediaData usMsgType error.");
        buf.Clear();  // nothing of this link can be read any more
        return;
      }
      const uint64_t total = NPC_D_PVM_DP_ALRS_HEAD_SIZE + uint64_t(npc::RdLe32(buf.Data() + 8));
      if (total >= NPC_D_PVM_DP_ALRS_MAX_BUFFER) {
        buf.Clear();
        return;
      }
      if (buf.Size() < total) return;
      const NPC_INT result = npc::RdLe16(buf.Data() + 2);
      buf.Consume(size_t(total));
      cam.tOrder.Answer(out_, result);
      cam.iRealplayFlowState = NPC_D_PVM_DP_ALRS_REALPLAY_FLOW_STATE_PLAYING;
      cam.tGate.Reset();
      cam.vFrame.clear();
      cam.dwExpectedPacket = 0;
      // The same data block may already hold the first media packets, so the loop goes on with the
      // rest.
      continue;
    }
    if (cam.bResync) {
      const size_t at = NPC_F_PVM_ALRS_FindMediaFrameHead(buf.Data(), buf.Size());
      if (at == SIZE_MAX) {
        // The search did not test the last FRAME_START positions, as a head there would be
        // incomplete. Keeping exactly those bytes lets it be found once the rest has arrived.
        buf.KeepTail(NPC_D_PVM_DP_ALRS_FRAME_START);
        return;
      }
      // Drops what lies before the head, so the buffer starts with packet 0 and the expected
      // number must be 0 too.
      buf.Consume(at);
      cam.bResync = false;
      cam.tGate.Reset();
      cam.dwExpectedPacket = 0;
      Log("找到媒体帧头.");
    }
    if (buf.Size() < NPC_D_PVM_DP_ALRS_PACKET_HEAD_SIZE) return;
    // The 16-bit length at offset 10 counts only the bytes behind the packet head, so a packet's
    // size is bounded without a check of its own.
    const size_t total = NPC_D_PVM_DP_ALRS_PACKET_HEAD_SIZE + npc::RdLe16(buf.Data() + 10);
    if (buf.Size() < total) return;
    const std::vector<uint8_t> p(buf.Data(), buf.Data() + total);
    buf.Consume(total);
    DoSingleMediaPacket(cam, p.data(), p.size());
  }
}

// Joins numbered packets into one frame. Packet 0 brings the frame head and starts the frame,
// later ones append, and the last one sends it up. dwExpectedPacket is the number that must come
// next; a gap, repeat or early new frame drops the partial frame and starts a resync, so no frame
// goes out with a hole in it.
void NPC_C_PVM_DP_ALRS_Protocol::DoSingleMediaPacket(Camera& cam, const uint8_t* p, size_t len) {
  const uint16_t count = npc::RdLe16(p + 2);
  const uint16_t number = npc::RdLe16(p + 8);
  if (number != cam.dwExpectedPacket) {
    Log("包号错误.");
    cam.vFrame.clear();
    cam.dwExpectedPacket = 0;
    cam.bResync = true;
    return;
  }
  if (number > 0) {
    // Checked before appending, so a stream that never ends its frame cannot grow the buffer past
    // the limit.
    if (cam.vFrame.size() + (len - NPC_D_PVM_DP_ALRS_PACKET_HEAD_SIZE) > NPC_D_PVM_DP_ALRS_MAX_FRAME) {
      Log("NPC_F_PVM_ALRS_DoSingleMediaPacket frame over 4 MB; dropped.");
      cam.vFrame.clear();
      cam.dwExpectedPacket = 0;
      cam.bResync = true;
      return;
    }
    cam.vFrame.insert(cam.vFrame.end(), p + NPC_D_PVM_DP_ALRS_PACKET_HEAD_SIZE, p + len);
    ++cam.dwExpectedPacket;
  } else {
    if (len < NPC_D_PVM_DP_ALRS_FRAME_START) {
      // Packet 0 must hold the frame head.
      Log("NPC_F_PVM_ALRS_DoSingleMediaPacket packet 0 shorter than the frame head.");
      cam.bResync = true;
      return;
    }
    if (npc::RdLe32(p + 12) != NPC_D_PVM_DP_ALRS_FRAME_TAG) {
      Log("NPC_F_PVM_ALRS_DoSingleMediaPacket sFrameTag error.");
      cam.bResync = true;
      return;
    }
    const uint8_t type = p[16];
    _NPC_S_MON_MEDIA_FRAME_HEAD h;
    if (type == 'A') {
      h.dwMediaType = NPC_D_MON_MEDIA_TYPE_AUDIO;
      h.dwAudioCodec = NPC_D_MON_AUDIO_CODEC_G711A;
      h.dwAudioParam3 = p[49];
      h.dwAudioParam2 = npc::RdLe32(p + 44);
      h.dwAudioParam1 = p[48];
    } else if (type == 'I' || type == 'P') {
      // Width is in the low half and height in the high half: 0x02D00500 gives 1280 by 720.
      const uint32_t size = npc::RdLe32(p + 44);
      h.dwMediaType = NPC_D_MON_MEDIA_TYPE_VIDEO;
      h.dwVideoCodec = NPC_D_MON_VIDEO_CODEC_H264;
      h.dwWidth = size & 0xFFFF;
      h.dwHeight = size >> 16;
      h.dwFrameRate = p[48];
      // A rate of 0 does not replace the last known one, which the backlog test in DoRecvData
      // multiplies by.
      if (p[48] != 0) cam.iFrameRate = p[48];
      h.dwFrameType = type == 'I' ? NPC_D_MON_FRAME_TYPE_I : NPC_D_MON_FRAME_TYPE_P;
      const uint64_t bytes = len - NPC_D_PVM_DP_ALRS_FRAME_START;
      if (type == 'I') {
        if (cam.ulFramesSinceI > 0) {
          cam.ulGroupFrames = cam.ulFramesSinceI;
          if (cam.ulBytesSinceI > 0) cam.ulAvgFrame = cam.ulBytesSinceI / cam.ulFramesSinceI;
        }
        cam.ulFramesSinceI = 1;
        cam.ulBytesSinceI = bytes;
      } else {
        ++cam.ulFramesSinceI;
        cam.ulBytesSinceI += bytes;
      }
    } else {
      Log("NPC_F_PVM_ALRS_DoSingleMediaPacket ucFrameType error");
      // The expected number stays 0, so a further packet of this frame fails the number check and
      // starts a resync.
      return;
    }
    cam.tHead = h;
    // Replaces whatever was held, including a finished frame that the gate did not let through.
    cam.vFrame.assign(p + NPC_D_PVM_DP_ALRS_FRAME_START, p + len);
    cam.dwExpectedPacket = 1;
  }
  // With a count of 3 the packets are 0, 1 and 2, and 2 + 1 ends the frame. A count of 0 is taken
  // as a frame of one packet.
  if (count == 0 || number + 1u >= count) {
    cam.dwExpectedPacket = 0;
    if (cam.iRealplayFlowState != NPC_D_PVM_DP_ALRS_REALPLAY_FLOW_STATE_PLAYING || cam.vFrame.empty()) return;
    if (!cam.tGate.Pass(cam.tHead)) return;
    _NPC_S_MON_MEDIA_FRAME_HEAD h = cam.tHead;
    // The length is known only now, after the last packet, so it is set in a copy of the head kept
    // since packet 0.
    h.dwDataLen = NPC_DWORD(cam.vFrame.size());
    out_.SendMedia(cam.dwCameraConnId, h, cam.vFrame.data(), cam.vFrame.size());
    cam.vFrame.clear();
  }
}

// ---- orders ---------------------------------------------------------------------------------

void NPC_C_PVM_DP_ALRS_Protocol::NPC_F_PVM_InputUpOrderData(const NPC_BYTE* msg, NPC_INT len) {
  _NPC_S_PVM_ORDER_MSG_HEAD head;
  if (msg == nullptr || len <= 0 || !_NPC_S_PVM_ORDER_MSG_HEAD::Read(msg, size_t(len), &head)) return;
  const size_t n = size_t(len);
  // Media data orders are dropped without an answer.
  if (head.dwOrderId == NPC_D_PVM_ORDER_MEDIA_DATA) return;
  NPC_DWORD camId = 0;
  const bool hasCam = NPC_F_PVM_ORDER_GetCameraConnId(msg, n, &camId) && n >= kCameraOrderMin;
  Dev* d = nullptr;
  size_t slot = 0;
  switch (head.dwOrderId) {
    case NPC_D_PVM_ORDER_CAMERA_CONNECT:
      DoCameraConnect(msg, n);
      return;
    case NPC_D_PVM_ORDER_CAMERA_DISCONNECT:
      // An unknown camera is no error here: the order is answered with the result from its own
      // head either way.
      if (hasCam && FindCamera(camId, &d, &slot)) {
        // Has to come before DeleteCamera, which clears the saved order and may free the whole
        // device.
        d->rec.aCameras[slot].tOrder.Answer(out_, 4);  // a connect or open still waiting
        DeleteCamera(*d, slot);
      }
      out_.AnswerOrder(msg, n, head.iResult);
      return;
    case NPC_D_PVM_ORDER_OPEN_REALPLAY:
      DoOpenRealplay(msg, n, camId);
      return;
    case NPC_D_PVM_ORDER_CLOSE_REALPLAY: {
      if (!hasCam || !FindCamera(camId, &d, &slot)) {
        out_.AnswerOrder(msg, n, 1);
        return;
      }
      Camera& cam = d->rec.aCameras[slot];
      cam.tOrder.Answer(out_, 4);  // an open still waiting ends here
      // The media link goes in any case: its bytes have no reader any more.
      DeleteConn(cam.dwMediaConnId);
      // Zero ids and state mark the camera as not playing, so a new open is accepted. The camera
      // itself stays connected.
      cam.dwMediaConnId = 0;
      cam.iRealplayFlowState = 0;
      cam.vFrame.clear();
      out_.AnswerOrder(msg, n, 0);
      return;
    }
    case NPC_D_PVM_ORDER_PTZ:
      DoPtz(msg, n, camId);
      return;
    default:
      // Refused at once, so no caller waits out its own limit.
      out_.AnswerOrder(msg, n, NPC_D_PVM_ERRORCODE_NOT_SUPPORT_OP);
      return;
  }
}

// Takes a camera slot on a new or existing device and answers now or after the login. Refusals
// from here are 1 for unreadable parameters, 2 for no device record, 3 for a channel and stream
// already in use, 4 for no free slot, 5 when the order cannot be saved and 6 when no connection
// can be started.
void NPC_C_PVM_DP_ALRS_Protocol::DoCameraConnect(const uint8_t* msg, size_t len) {
  npc::dp::NPC_S_PVM_DP_CONNECT_PARAMS p;
  // Values longer than the device record holds are refused, never cut.
  if (!npc::dp::NPC_F_PVM_DP_ReadConnectOrder(msg, len, &p)) {
    Log("NPC_F_PVM_ALRS_DoOrderData_ORDER_CAMERA_CONNECT NPC_F_MPI_MON_VCP_P2PGeneral_GetConnParam fail.");
    out_.AnswerOrder(msg, len, 1);
    return;
  }
  bool made = false;
  Dev* d = npc::dp::NPC_F_PVM_DP_FindOrMakeDevice(devs_, p, &made);
  if (d == nullptr) {
    Log("NPC_F_PVM_ALRS_CreateDevData not idle pos.");
    out_.AnswerOrder(msg, len, 2);
    return;
  }
  for (const Camera& c : d->rec.aCameras) {
    if (c.bUsed && c.iChannel == p.iChannel && c.iStreamNo == p.iStream) {
      out_.AnswerOrder(msg, len, 3);  // never a silent replacement
      return;
    }
  }
  const NPC_DWORD devRecId = d->id;
  size_t slot = NPC_D_PVM_DP_ALRS_MAX_CAMERAS;
  for (size_t i = 0; i < NPC_D_PVM_DP_ALRS_MAX_CAMERAS && slot == NPC_D_PVM_DP_ALRS_MAX_CAMERAS; ++i)
    if (!d->rec.aCameras[i].bUsed) slot = i;
  if (slot == NPC_D_PVM_DP_ALRS_MAX_CAMERAS) {
    out_.AnswerOrder(msg, len, 4);
    return;
  }
  Camera& cam = d->rec.aCameras[slot];
  cam = Camera{};
  cam.bUsed = true;
  cam.iChannel = p.iChannel;
  cam.iStreamNo = p.iStream;
  cam.dwCameraConnId = npc::RdLe32(msg + 24);
  if (!cam.tOrder.Save(msg, len)) {
    cam = Camera{};
    out_.AnswerOrder(msg, len, 5);
    // Only a device made by this very order is removed; an existing one may serve other cameras.
    if (made) DeleteDev(devRecId);
    return;
  }
  cam.iConnectState = 1;
  cam.ulStateTime = Now();
  // The device is already logged in, so there is nothing to wait for.
  if (d->rec.iDevLoginState == NPC_D_PVM_DP_ALRS_DEV_LOGIN_STATE_LOGGED_IN) {
    cam.iConnectState = 2;
    cam.tOrder.Answer(out_, 0);
    return;
  }
  // Only the first camera starts the connection. One that arrives while the login is under way
  // just waits in state 1, and AnswerWaiting serves them together.
  if (d->rec.iDevLoginState == 0) {
    Conn* c = CreateConn(NPC_D_PVM_DP_ALRS_LOGIN_CONN_TYPE_ORDER, *d, 0);
    if (c == nullptr) {
      cam.tOrder.Answer(out_, 6);
      DeleteCamera(*d, slot);
      return;
    }
    d->rec.dwOrderProTcpConnId = c->id;
    d->rec.iDevLoginState = NPC_D_PVM_DP_ALRS_DEV_LOGIN_STATE_CONNECTING;
    d->rec.ulStateTime = Now();
  }
}

void NPC_C_PVM_DP_ALRS_Protocol::DoOpenRealplay(const uint8_t* msg, size_t len, NPC_DWORD camId) {
  Dev* d = nullptr;
  size_t slot = 0;
  if (!FindCamera(camId, &d, &slot)) {
    out_.AnswerOrder(msg, len, 1);
    return;
  }
  Camera& cam = d->rec.aCameras[slot];
  // Any state but 0 means that a media link is being set up or is playing, and a camera has room
  // for one.
  if (cam.iRealplayFlowState != 0) {
    out_.AnswerOrder(msg, len, 3);
    return;
  }
  if (!cam.tOrder.Save(msg, len)) {
    out_.AnswerOrder(msg, len, 2);
    return;
  }
  // The stream field at offset 28 is optional and needs 32 bytes. Values other than 0 and 1 leave
  // the stream from the connect order in place.
  if (len >= 32) {
    const uint32_t s = npc::RdLe32(msg + 28);
    if (s == 0 || s == 1) cam.iStreamNo = NPC_INT(s);
  }
  Conn* c = CreateConn(NPC_D_PVM_DP_ALRS_CONN_TYPE_MEDIA, *d, NPC_INT(slot));
  if (c == nullptr) {
    cam.tOrder.Answer(out_, 4);
    return;
  }
  // DoConnectAnswer and DoRecvData accept the link only if this id matches. The saved open order
  // is answered when the device's realplay reply arrives.
  cam.dwMediaConnId = c->id;
  cam.bResync = false;
  cam.iRealplayFlowState = NPC_D_PVM_DP_ALRS_REALPLAY_FLOW_STATE_MEDIA_CONNECTING;
  cam.ulStateTime = Now();
}

void NPC_C_PVM_DP_ALRS_Protocol::DoPtz(const uint8_t* msg, size_t len, NPC_DWORD camId) {
  Dev* d = nullptr;
  size_t slot = 0;
  if (!FindCamera(camId, &d, &slot)) {
    out_.AnswerOrder(msg, len, 1);
    return;
  }
  // PTZ goes over the order connection, so it works without a media link but not after that
  // connection is lost.
  if (conns_.Find(d->rec.dwOrderProTcpConnId) == nullptr) {
    out_.AnswerOrder(msg, len, 2);
    return;
  }
  Camera& cam = d->rec.aCameras[slot];
  // An order too short for a command gets a value outside the ranges below and ends in the last
  // branch.
  const uint32_t command = len >= 32 ? npc::RdLe32(msg + 28) : 0xFFFFFFFF;
  uint16_t code = 0;
  uint32_t kind = 0, stop = 0;
  if (command == 0) {
    // The last message sent was already a stop, so a repeated one is answered with 0 and not sent.
    if (cam.bIfSendPtzOrder) {
      Log("NPC_F_PVM_ALRS_DoOrderData_ORDER_PTZ bIfSendPtzOrder fail.");
      out_.AnswerOrder(msg, len, 0);
      return;
    }
    // A stop order names no movement, so the code of the last one sent is repeated with the stop
    // flag set.
    code = cam.usLastPtzCode;
    kind = 1;
    stop = 1;
  } else if (command >= 11 && command <= 16) {
    code = uint16_t(command);
    kind = 2;
  } else if (command >= 21 && command <= 28) {
    // Commands 21 to 28 become codes 1 to 8, so 23 is sent as 3. Commands 11 to 16 keep their
    // number; the kind tells the two groups apart.
    code = uint16_t(command - 20);
    kind = 4;
  } else {
    Log("NPC_F_PVM_ALRS_DoOrderData_ORDER_PTZ i_iPtzCmd fail.");
    out_.AnswerOrder(msg, len, 0);
    return;
  }
  if (!Send(d->rec.dwOrderProTcpConnId, NPC_F_PVM_DP_ALRS_BuildPtz(cam.iChannel, code, stop, kind))) {
    out_.AnswerOrder(msg, len, 3);
    return;
  }
  // Remembered only after a successful send, so a later stop refers to a movement that was really
  // sent.
  cam.usLastPtzCode = code;
  cam.iLastPtzKind = NPC_INT(kind);
  cam.bIfSendPtzOrder = stop == 1;
  out_.AnswerOrder(msg, len, 0);
}

// ---- timer -------------------------------------------------------------------------------------

void NPC_C_PVM_DP_ALRS_Protocol::NPC_F_PVM_Timer() {
  const uint64_t now = Now();
  devs_.ForEach([&](Dev& d) {
    const NPC_DWORD id = d.id;
    const NPC_INT state = d.rec.iDevLoginState;
    if (state == NPC_D_PVM_DP_ALRS_DEV_LOGIN_STATE_LOGGED_IN) {
      // Zero means no reply has come yet; the silence limit starts with the first one.
      if (d.rec.ulHeartbeatReply != 0 && now >= d.rec.ulHeartbeatReply + kLimitSec) {
        Log("心跳超时.");
        // The cameras hear it (the device would otherwise go silently).
        for (Camera& cam : d.rec.aCameras)
          if (cam.bUsed && !cam.tOrder.Answer(out_, NPC_D_PVM_ERRORCODE_CONN_CLOSED))
            out_.SendDisconnectNotice(cam.dwCameraConnId, NPC_D_PVM_ERRORCODE_CONN_CLOSED, "设备心跳超时");
        DeleteDev(id);
        return;
      }
      // Sent on the first run after the login and then at most once every 5 s, depending on how
      // often the timer is called.
      if (d.rec.ulHeartbeatSent == 0 || now >= d.rec.ulHeartbeatSent + kHeartbeatSec) {
        Send(d.rec.dwOrderProTcpConnId, NPC_F_PVM_DP_ALRS_BuildHeartbeat());
        d.rec.ulHeartbeatSent = now;
      }
    } else if ((state == NPC_D_PVM_DP_ALRS_DEV_LOGIN_STATE_CONNECTING ||
                state == NPC_D_PVM_DP_ALRS_DEV_LOGIN_STATE_WAIT_LOGIN_RESP) &&
               now >= d.rec.ulStateTime + kLimitSec) {
      // Result 6 tells that the connection was never made, 7 that the device did not reply to the
      // login.
      AnswerWaiting(d, state == NPC_D_PVM_DP_ALRS_DEV_LOGIN_STATE_CONNECTING ? 6 : 7);
      DeleteDev(id);
      return;
    }
    for (Camera& cam : d.rec.aCameras) {
      // Each camera has its own limit, counted from its connect order, so one that joined late is
      // not cut short by the device's earlier start.
      if (cam.bUsed && cam.iConnectState == 1 && now >= cam.ulStateTime + kLimitSec) {
        cam.tOrder.Answer(out_, 4);
        cam.iConnectState = 0;
      }
    }
  });
}
