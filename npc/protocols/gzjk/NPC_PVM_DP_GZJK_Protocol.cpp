#include "npc/protocols/gzjk/NPC_PVM_DP_GZJK_Protocol.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "npc/bus/NPC_MPI_MON_VCP_ConnParam.h"
#include "npc/bus/NPC_PVM_Msg.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SYS_Clock.h"

namespace gz = npc::gzjk;

namespace {

constexpr uint64_t kLoginStepSec = 60;
constexpr uint64_t kKeepAliveSec = 60;
constexpr uint64_t kCameraWaitSec = 120;
constexpr size_t kTalkBufSize = 51200;
constexpr size_t kTalkChunk = 2 * gz::kTalkSamples;
constexpr size_t kMaxFrame = 4194305;  // a frame of this many bytes or more is dropped
constexpr size_t kDecodeBytes = 10240;
constexpr size_t kMaxAudioBody = kDecodeBytes / 2;
constexpr size_t kConfigRecord = 276;
constexpr size_t kWifiEntryIn = 36, kWifiEntryOut = 104;
constexpr size_t kRecPartHead = 12, kRecEntryIn = 24, kRecEntryOut = 172;
constexpr size_t kMaxRecEntries = 8192;
constexpr size_t kRecOrderSize = 60;
constexpr NPC_INT kBacklogFactor = 20;

// Small answer codes.
enum : NPC_INT {
  kOk = 0,
  kRefused = 1,
  kNoResource = 2,
  kNotSent = 3,
  kNoAnswer = 4,
  kCommandClosed = 5,
  kTimeoutConnect = 6,
  kTimeoutLogin = 7,
  kTimeoutVerify = 8,
  kLoginNotSent = 10,
  kStartRefused = 11,
  kPwdRefused1 = 21,
  kPwdRefused2 = 22,
  kTalkRefused2 = 23,
  kTalkRefused7 = 24,
  kUnmatched = 100,
};

constexpr NPC_INT kLevelValues[22] = {1,  5,  10, 15,  20,  32,  40,  45,  50,  60,  75,
                                      90, 105, 130, 145, 160, 175, 190, 205, 220, 235, 255};

uint64_t Now() { return npc::Clock::NowSec(); }

std::string Text(const uint8_t* p, size_t size) {
  size_t n = 0;
  while (n < size && p[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(p), n);
}

void PutText(uint8_t* p, size_t size, const std::string& s) {
  std::memset(p, 0, size);
  std::memcpy(p, s.data(), std::min(s.size(), size - 1));
}

int LevelUp(int l) { return l <= 0 ? 1 : l >= 22 ? 22 : l + 1; }
int LevelDown(int l) { return l <= 1 ? 1 : l >= 23 ? 22 : l - 1; }

int LevelOfValue(int v) {
  static constexpr int kValues[13] = {1, 5, 10, 15, 20, 32, 40, 45, 50, 60, 75, 90, 105};
  for (int i = 0; i < 13; ++i)
    if (kValues[i] == v) return i + 1;
  return 11;
}

int FrameRateOf(int v) {
  switch (v) {
    case 0:
    case 25: return 25;
    case 1: return 5;
    case 3: return 10;
    case 6: return 15;
    case 12: return 20;
    default: return 0;
  }
}

}  // namespace

NPC_C_PVM_DP_GZJK_Protocol::~NPC_C_PVM_DP_GZJK_Protocol() { NPC_F_PVM_UninitDevProtocolModule(); }

void NPC_C_PVM_DP_GZJK_Protocol::Log(const char* text, int level) const {
  char line[512];
  std::snprintf(line, sizeof(line), "[GZJK] %s", text);
  NPC_F_LOG_SR_WriteLog(line, level);
}

NPC_BOOL NPC_C_PVM_DP_GZJK_Protocol::NPC_F_PVM_InitDevProtocolModule(NPC_INT vendorId,
                                                                    NPC_PVM_EventCallback callback, void* user) {
  out_.Init(vendorId, callback, user);
  decode_.assign(kDecodeBytes, 0);
  return NPC_TRUE;
}

void NPC_C_PVM_DP_GZJK_Protocol::NPC_F_PVM_UninitDevProtocolModule() {
  devs_.ForEach([&](Dev& d) { NPC_F_PVM_GZJK_DeleteDevData(d.id); });
  conns_.ForEach([&](Conn& c) { NPC_F_PVM_GZJK_LogicConn_DeleteLogicTcpConnData(c.id); });
  NPC_F_PVM_DP_GZJK_PPR_ReleasePacketBuf(packet_);
  decode_.clear();
  decode_.shrink_to_fit();
  out_.Reset();
}

// ---- records ---------------------------------------------------------------

NPC_C_PVM_DP_GZJK_Protocol::Dev* NPC_C_PVM_DP_GZJK_Protocol::NPC_F_PVM_GZJK_CreateDevData(
    const std::string& devId, const std::string& addr, NPC_WORD port, const std::string& user,
    const std::string& pwd) {
  Dev* d = devs_.Create();
  if (d == nullptr) {
    Log("NPC_F_PVM_GZJK_CreateDevData not idle pos.");
    return nullptr;
  }
  d->rec.sDevId = devId;
  d->rec.sAddress = addr;
  d->rec.usPort = port;
  d->rec.sUser = user;
  d->rec.sPassword = pwd;
  d->rec.ulStateTime = Now();
  return d;
}

void NPC_C_PVM_DP_GZJK_Protocol::NPC_F_PVM_GZJK_DeleteDevData(NPC_DWORD devId) {
  Dev* d = devs_.Find(devId);
  if (d == nullptr) return;
  const NPC_DWORD links[3] = {d->rec.dwOrderProTcpConnId, d->rec.dwSecondConnId, d->rec.dwModifyPwdConnId};
  d->rec.dwOrderProTcpConnId = d->rec.dwSecondConnId = d->rec.dwModifyPwdConnId = 0;
  for (NPC_DWORD l : links) NPC_F_PVM_GZJK_LogicConn_DeleteLogicTcpConnData(l);
  for (auto& cam : d->rec.aCameras) cam.reset();
  devs_.Free(devId);
}

NPC_C_PVM_DP_GZJK_Protocol::Dev* NPC_C_PVM_DP_GZJK_Protocol::NPC_F_PVM_GZJK_QueryDevDataByDevParam(
    const std::string& devId, const std::string& addr, NPC_WORD port, const std::string& user,
    const std::string& pwd) {
  Dev* found = nullptr;
  devs_.ForEach([&](Dev& d) {
    // A password-change record serves its order only.
    if (found || d.rec.dwModifyPwdConnId != 0) return;
    if (d.rec.sDevId == devId && d.rec.sAddress == addr && d.rec.usPort == port && d.rec.sUser == user &&
        d.rec.sPassword == pwd)
      found = &d;
  });
  return found;
}

NPC_C_PVM_DP_GZJK_Protocol::Dev* NPC_C_PVM_DP_GZJK_Protocol::NPC_F_PVM_GZJK_QueryDevDataByLogicTcpConnData(Conn& c) {
  Dev* d = devs_.Find(c.rec.dwDevId);
  if (d == nullptr) return nullptr;
  if (d->rec.dwOrderProTcpConnId == c.id || d->rec.dwModifyPwdConnId == c.id ||
      d->rec.dwSecondConnId == c.id)
    return d;
  return nullptr;
}

NPC_C_PVM_DP_GZJK_Protocol::Camera* NPC_C_PVM_DP_GZJK_Protocol::NPC_F_PVM_GZJK_CreateCameraData(Dev& d, NPC_INT ch,
                                                                                            NPC_INT stream) {
  for (auto& slot : d.rec.aCameras) {
    if (slot) continue;
    slot = std::make_unique<Camera>();
    slot->iChannel = ch;
    slot->iStreamNo = stream;
    slot->ulStateTime = Now();
    return slot.get();
  }
  Log("NPC_F_PVM_GZJK_CreateCameraData not idle pos.");
  return nullptr;
}

void NPC_C_PVM_DP_GZJK_Protocol::NPC_F_PVM_GZJK_DeleteCameraData(Dev& d, size_t slot) {
  if (slot >= d.rec.aCameras.size() || !d.rec.aCameras[slot]) return;
  Camera& cam = *d.rec.aCameras[slot];
  // The camera's media link is the device's command link: the camera only
  // lets go of it; the link stays for the device's other cameras.
  if (cam.iRealplayFlowState != NPC_D_PVM_DP_GZJK_REALPLAY_FLOW_STATE_IDLE) NPC_F_PVM_GZJK_StopCameraRealplayFlow(d, cam);
  d.rec.aCameras[slot].reset();
  bool last = true;
  for (auto& c : d.rec.aCameras) last = last && !c;
  if (last) {
    NPC_F_PVM_GZJK_DeleteDevData(d.id);
    return;
  }
  UpdateLinkType(d);
}

NPC_C_PVM_DP_GZJK_Protocol::Camera* NPC_C_PVM_DP_GZJK_Protocol::NPC_F_PVM_GZJK_QueryCameraDataByCameraConnId(
    NPC_DWORD camId, Dev** dev) {
  Camera* found = nullptr;
  devs_.ForEach([&](Dev& d) {
    if (found) return;
    for (auto& c : d.rec.aCameras) {
      if (c && c->dwCameraConnId == camId) {
        found = c.get();
        if (dev) *dev = &d;
        return;
      }
    }
  });
  return found;
}

NPC_C_PVM_DP_GZJK_Protocol::Camera* NPC_C_PVM_DP_GZJK_Protocol::NPC_F_PVM_GZJK_QueryCameraDataByChNoStreamNo(
    Dev& d, NPC_INT ch, NPC_INT stream) {
  for (auto& c : d.rec.aCameras)
    if (c && c->iChannel == ch && c->iStreamNo == stream) return c.get();
  return nullptr;
}

NPC_C_PVM_DP_GZJK_Protocol::Conn* NPC_C_PVM_DP_GZJK_Protocol::NPC_F_PVM_GZJK_LogicConn_CreateLogicTcpConnData(
    NPC_INT type, NPC_DWORD devId) {
  Conn* c = conns_.Create();
  if (c == nullptr) {
    Log("NPC_F_PVM_GZJK_LogicConn_CreateLogicTcpConnData not idle pos.");
    return nullptr;
  }
  c->rec.iLogicConnType = type;
  c->rec.dwDevId = devId;
  c->rec.pTalkRecvDataBuf.assign(kTalkBufSize, 0);
  return c;
}

void NPC_C_PVM_DP_GZJK_Protocol::NPC_F_PVM_GZJK_LogicConn_DeleteLogicTcpConnData(NPC_DWORD connId, bool tellBus) {
  Conn* c = conns_.Find(connId);
  if (c == nullptr) return;
  if (tellBus) out_.Disconnect(c->id, c->rec.dwBusConnId);
  conns_.Free(connId);
}

bool NPC_C_PVM_DP_GZJK_Protocol::CommandLinkValid(const Dev& d) {
  return d.rec.dwOrderProTcpConnId != 0 && conns_.Find(d.rec.dwOrderProTcpConnId) != nullptr;
}

// The command link carries video while any camera of the device plays.
void NPC_C_PVM_DP_GZJK_Protocol::UpdateLinkType(Dev& d) {
  Conn* c = conns_.Find(d.rec.dwOrderProTcpConnId);
  if (c == nullptr) return;
  bool playing = false;
  for (auto& cam : d.rec.aCameras)
    playing = playing || (cam && cam->dwMediaConnId == c->id &&
                          cam->iRealplayFlowState != NPC_D_PVM_DP_GZJK_REALPLAY_FLOW_STATE_IDLE);
  c->rec.iLogicConnType = playing ? NPC_D_PVM_DP_GZJK_LOGIN_CONN_TYPE_MEDIA : NPC_D_PVM_DP_GZJK_LOGIN_CONN_TYPE_ORDER;
}

// ---- senders ---------------------------------------------------------------

bool NPC_C_PVM_DP_GZJK_Protocol::NPC_F_PVM_GZJK_SendProDataToUp(NPC_DWORD connId, const uint8_t* data, size_t len) {
  Conn* c = conns_.Find(connId);
  if (c == nullptr || c->rec.dwBusConnId == 0) return false;
  return out_.SendData(c->id, c->rec.dwBusConnId, data, len);
}

bool NPC_C_PVM_DP_GZJK_Protocol::SendMsg(NPC_DWORD connId, NPC_BOOL built, const Bytes& m) {
  return built && !m.empty() && NPC_F_PVM_GZJK_SendProDataToUp(connId, m.data(), m.size());
}

void NPC_C_PVM_DP_GZJK_Protocol::NPC_F_PVM_GZJK_SendDevAllCameraConnRespMsg(Dev& d, NPC_INT result) {
  for (auto& cam : d.rec.aCameras) {
    if (!cam || cam->iConnectState != 1) continue;
    cam->tOrder.Answer(out_, result);
    cam->iConnectState = result == kOk ? 2 : 0;
    cam->ulStateTime = Now();
  }
}

void NPC_C_PVM_DP_GZJK_Protocol::NPC_F_PVM_GZJK_SendDevAllCameraDisconnectNotify(Dev& d, NPC_INT code,
                                                                                 const char* text) {
  for (auto& cam : d.rec.aCameras)
    if (cam && cam->iConnectState == 2) out_.SendDisconnectNotice(cam->dwCameraConnId, code, text);
}

void NPC_C_PVM_DP_GZJK_Protocol::NPC_F_PVM_GZJK_SendMediaDataToUp(Camera& cam, const _NPC_S_MON_MEDIA_FRAME_HEAD& head,
                                                                  const uint8_t* payload, size_t len) {
  if (!out_.SendMedia(cam.dwCameraConnId, head, payload, len))
    Log("NPC_F_PVM_GZJK_SendMediaDataToUp fail.");
}

// ---- login flow ------------------------------------------------------------

bool NPC_C_PVM_DP_GZJK_Protocol::NPC_F_PVM_GZJK_StartDevLoginFlow(Dev& d, NPC_INT type) {
  Conn* c = NPC_F_PVM_GZJK_LogicConn_CreateLogicTcpConnData(type, d.id);
  if (c == nullptr) return false;
  if (!out_.Connect(d.rec.sDevId, d.rec.sAddress, d.rec.usPort, c->id, 0)) {
    Log("NPC_F_PVM_GZJK_StartDevLoginFlow NPC_F_PVM_GZJK_SendNetRequMsg_NET_TCP_CONNECT fail.");
    conns_.Free(c->id);
    return false;
  }
  if (type == NPC_D_PVM_DP_GZJK_LOGIN_CONN_TYPE_MODIFY_PWD)
    d.rec.dwModifyPwdConnId = c->id;
  else
    d.rec.dwOrderProTcpConnId = c->id;
  d.rec.iDevLoginState = NPC_D_PVM_DP_GZJK_DEV_LOGIN_STATE_CONNECTING;
  d.rec.ulStateTime = Now();
  return true;
}

// ---- net messages ----------------------------------------------------------

void NPC_C_PVM_DP_GZJK_Protocol::NPC_F_PVM_InputNetData(const NPC_BYTE* msg, NPC_INT len) {
  _NPC_S_PVM_NET_MSG_HEAD head;
  if (msg == nullptr || len <= 0 || !_NPC_S_PVM_NET_MSG_HEAD::Read(msg, size_t(len), &head)) return;
  switch (head.dwMsgType) {
    case NPC_D_PVM_NET_MSG_NET_TCP_CONNECT: NPC_F_PVM_GZJK_DoNetData_NET_TCP_CONNECT(msg, size_t(len)); break;
    case NPC_D_PVM_NET_MSG_NET_TCP_DISCONNECT: NPC_F_PVM_GZJK_DoNetData_NET_TCP_DISCONNECT(msg, size_t(len)); break;
    case NPC_D_PVM_NET_MSG_NET_SEND_DATA: NPC_F_PVM_GZJK_DoNetData_NET_SEND_DATA(msg, size_t(len)); break;
    case NPC_D_PVM_NET_MSG_NET_REDIRECT_DATA: NPC_F_PVM_GZJK_DoNetData_NET_REDIRECT_DATA(msg, size_t(len)); break;
    default: break;
  }
}

void NPC_C_PVM_DP_GZJK_Protocol::NPC_F_PVM_GZJK_DoNetData_NET_TCP_CONNECT(const uint8_t* msg, size_t len) {
  _NPC_S_PVM_NET_MSG_TCP_CONNECT a;
  if (!_NPC_S_PVM_NET_MSG_TCP_CONNECT::Decode(msg, len, &a) || a.dwMsgKind != NPC_D_PVM_NET_MSG_TYPE_RESPONSE) return;
  Conn* c = conns_.Find(a.dwModuleConnId);
  if (c == nullptr) return;
  c->rec.dwBusConnId = a.dwBusConnId;
  if (a.dwState != NPC_D_PVM_NET_CONNECT_STATE_FINISHED) return;
  Dev* d = NPC_F_PVM_GZJK_QueryDevDataByLogicTcpConnData(*c);
  const NPC_INT type = c->rec.iLogicConnType;
  if (d == nullptr ||
      (type != NPC_D_PVM_DP_GZJK_LOGIN_CONN_TYPE_ORDER && type != NPC_D_PVM_DP_GZJK_LOGIN_CONN_TYPE_MODIFY_PWD) ||
      d->rec.iDevLoginState != NPC_D_PVM_DP_GZJK_DEV_LOGIN_STATE_CONNECTING) {
    Log("NPC_F_PVM_GZJK_DoNetData_NET_TCP_CONNECT unexpected connect answer, ignored.");
    return;
  }
  if (a.iResult != 0) {
    char text[96];
    std::snprintf(text, sizeof(text), "NPC_F_PVM_GZJK_DoNetData_NET_TCP_CONNECT connect fail, result: %d.", a.iResult);
    Log(text);
    NPC_F_PVM_GZJK_SendDevAllCameraConnRespMsg(*d, kNotSent);
    NPC_F_PVM_GZJK_DeleteDevData(d->id);
    return;
  }
  const std::string head = type == NPC_D_PVM_DP_GZJK_LOGIN_CONN_TYPE_MODIFY_PWD ? NPC_F_PVM_DP_GZJK_LongPreamble()
                                                                                : NPC_F_PVM_DP_GZJK_ShortPreamble();
  if (!NPC_F_PVM_GZJK_SendProDataToUp(c->id, reinterpret_cast<const uint8_t*>(head.data()), head.size())) {
    Log("NPC_F_PVM_GZJK_DoNetData_NET_TCP_CONNECT NPC_F_PVM_GZJK_PRO_SendProData_HTTP_HEAD_REQ fail.");
    return;
  }
  d->rec.iDevLoginState = NPC_D_PVM_DP_GZJK_DEV_LOGIN_STATE_HEAD_SENT;
  d->rec.ulStateTime = Now();
}

void NPC_C_PVM_DP_GZJK_Protocol::NPC_F_PVM_GZJK_DoNetData_NET_TCP_DISCONNECT(const uint8_t* msg, size_t len) {
  _NPC_S_PVM_NET_MSG_CONN_IDS ids;
  if (!_NPC_S_PVM_NET_MSG_CONN_IDS::Decode(msg, len, &ids)) return;
  Conn* c = conns_.Find(ids.dwModuleConnId);
  if (c == nullptr) return;
  Log("NPC_F_PVM_GZJK_DoNetData_NET_TCP_DISCONNECT link closed.", 3);
  const NPC_DWORD connId = c->id;
  Dev* d = NPC_F_PVM_GZJK_QueryDevDataByLogicTcpConnData(*c);
  if (d == nullptr) {
    NPC_F_PVM_GZJK_LogicConn_DeleteLogicTcpConnData(connId, false);
    return;
  }
  // Cameras that play on the link: a pending order is answered, else the
  // media notice; each connected camera gets one notice in all.
  std::array<bool, 32> told{};
  for (size_t i = 0; i < d->rec.aCameras.size(); ++i) {
    auto& cam = d->rec.aCameras[i];
    if (!cam || cam->dwMediaConnId != connId) continue;
    if (cam->iConnectState != 1 && cam->tOrder.Pending()) {
      cam->tOrder.Answer(out_, kNoAnswer);
      told[i] = true;
    } else if (cam->iConnectState == 2 && cam->iRealplayFlowState != NPC_D_PVM_DP_GZJK_REALPLAY_FLOW_STATE_IDLE) {
      out_.SendDisconnectNotice(cam->dwCameraConnId, 1, "媒体连接断开");
      told[i] = true;
    }
    cam->dwMediaConnId = 0;
    cam->iRealplayFlowState = NPC_D_PVM_DP_GZJK_REALPLAY_FLOW_STATE_IDLE;
    cam->tFrame.clear();
    cam->bIFramePassed = false;
    cam->bAudioOn = false;
  }
  NPC_F_PVM_GZJK_SendDevAllCameraConnRespMsg(*d, kCommandClosed);
  for (size_t i = 0; i < d->rec.aCameras.size(); ++i) {
    auto& cam = d->rec.aCameras[i];
    if (!cam || cam->iConnectState != 2) continue;
    if (cam->tOrder.Pending()) cam->tOrder.Answer(out_, kCommandClosed);
    if (!told[i]) out_.SendDisconnectNotice(cam->dwCameraConnId, 200, "命令通道断开连接");
  }
  NPC_F_PVM_GZJK_LogicConn_DeleteLogicTcpConnData(connId, false);
  if (d->rec.dwModifyPwdConnId == connId) {
    // A password change without its link has nothing left to do.
    NPC_F_PVM_GZJK_DeleteDevData(d->id);
    return;
  }
  // The next camera connect logs in again.
  d->rec.dwOrderProTcpConnId = 0;
  d->rec.iDevLoginState = NPC_D_PVM_DP_GZJK_DEV_LOGIN_STATE_IDLE;
  d->rec.ulStateTime = Now();
}

void NPC_C_PVM_DP_GZJK_Protocol::NPC_F_PVM_GZJK_DoNetData_NET_REDIRECT_DATA(const uint8_t* msg, size_t len) {
  _NPC_S_PVM_NET_MSG_CONN_IDS ids;
  if (!_NPC_S_PVM_NET_MSG_CONN_IDS::Decode(msg, len, &ids)) return;
  Conn* c = conns_.Find(ids.dwModuleConnId);
  if (c == nullptr) return;
  Dev* d = NPC_F_PVM_GZJK_QueryDevDataByLogicTcpConnData(*c);
  if (d == nullptr) return;
  for (auto& cam : d->rec.aCameras) {
    if (!cam || cam->dwMediaConnId != c->id) continue;
    cam->bCacheClearSent = false;
    if (c->rec.iLogicConnType == NPC_D_PVM_DP_GZJK_LOGIN_CONN_TYPE_MEDIA) {
      _NPC_S_MON_MEDIA_FRAME_HEAD h;
      h.dwMediaType = NPC_D_MON_MEDIA_TYPE_REOPEN_DECODER;
      h.dwDataLen = 20;
      const uint8_t zero[20] = {};
      NPC_F_PVM_GZJK_SendMediaDataToUp(*cam, h, zero, sizeof(zero));
    }
    cam->tFrame.clear();
  }
}

void NPC_C_PVM_DP_GZJK_Protocol::NPC_F_PVM_GZJK_DoNetData_NET_SEND_DATA(const uint8_t* msg, size_t len) {
  _NPC_S_PVM_NET_MSG_SEND_DATA m;
  if (!_NPC_S_PVM_NET_MSG_SEND_DATA::Decode(msg, len, &m) || m.dwMsgKind != NPC_D_PVM_NET_MSG_TYPE_REQUEST ||
      m.dwDataLen == 0)
    return;
  Conn* c = conns_.Find(m.dwModuleConnId);
  if (c == nullptr || c->rec.dwBusConnId != m.dwBusConnId) return;
  Dev* d = NPC_F_PVM_GZJK_QueryDevDataByLogicTcpConnData(*c);
  if (d == nullptr) {
    Log("NPC_F_PVM_GZJK_DoRecvProData no device for the link.");
    return;
  }
  // A peer falling behind: ask the bus once to drop what it holds.
  for (auto& cam : d->rec.aCameras) {
    if (!cam || cam->dwMediaConnId != c->id || cam->bCacheClearSent) continue;
    if (cam->iAvgFrameBytes > 0 && cam->iFrameRate > 0 &&
        uint64_t(m.dwAuxWord) >= uint64_t(cam->iAvgFrameBytes) * uint64_t(cam->iFrameRate) * kBacklogFactor) {
      cam->bCacheClearSent = true;
      out_.ClearCache(c->id, c->rec.dwBusConnId);
      Log("NPC_F_PVM_GZJK_DoRecvProData send backlog high, clear cache requested.", 3);
    }
  }
  const NPC_DWORD connId = c->id;
  c->rec.tRecv.insert(c->rec.tRecv.end(), m.pData, m.pData + m.dwDataLen);
  for (;;) {
    c = conns_.Find(connId);
    if (c == nullptr) return;
    if (!NPC_F_PVM_DP_GZJK_PPR_ParserNextProPacket(c->rec.tRecv, packet_)) return;
    if (packet_.empty()) continue;
    Bytes p;
    p.swap(packet_);
    NPC_F_PVM_GZJK_DoSingleProPacket(connId, p);
    if (packet_.empty()) packet_.swap(p);  // keep the storage
  }
}

void NPC_C_PVM_DP_GZJK_Protocol::NPC_F_PVM_GZJK_DoSingleProPacket(NPC_DWORD connId, const Bytes& p) {
  Conn* c = conns_.Find(connId);
  if (c == nullptr || p.size() < gz::kHeadSize) return;
  Dev* d = NPC_F_PVM_GZJK_QueryDevDataByLogicTcpConnData(*c);
  if (d == nullptr) return;
  const uint32_t magic = npc::RdLe32(p.data()), op = npc::RdLe32(p.data() + 8);
  if (magic == gz::kMagicMedia) {
    if (op == gz::kOpMediaVideo) NPC_F_PVM_GZJK_DoDhProData_MEDIA_VIDEO_DATA(*c, *d, p);
    else if (op == gz::kOpMediaAudio) NPC_F_PVM_GZJK_DoDhProData_MEDIA_AUDIO_TALK_DATA(*c, *d, p);
    return;
  }
  switch (op) {
    case gz::kOpLoginResp: NPC_F_PVM_GZJK_DoDhProData_LOGIN_RESPONSE(*c, *d, p); break;
    case gz::kOpVerifyResp: NPC_F_PVM_GZJK_DoDhProData_VERIFY_RESPONSE(*c, *d, p); break;
    case gz::kOpStartVideoResp: NPC_F_PVM_GZJK_DoDhProData_VIDEO_START_RESPONSE(*c, *d, p); break;
    case gz::kOpStartAudioResp: NPC_F_PVM_GZJK_DoDhProData_AUDIO_START_RESPONSE(*c, *d, p); break;
    case gz::kOpStartTalkResp: NPC_F_PVM_GZJK_DoDhProData_START_TALK_RESPONSE(*c, *d, p); break;
    case gz::kOpGetVideoParamResp: NPC_F_PVM_GZJK_DoDhProData_GET_CAMERA_PARAM_RESPONSE(*c, *d, p); break;
    case gz::kOpModifyPwdResp: NPC_F_PVM_GZJK_DoDhProData_MODIFY_DEV_PWD_RESPONSE(*c, *d, p); break;
    case gz::kOpGetWifiListResp: NPC_F_PVM_GZJK_DoDhProData_GET_WIFIAP_LIST_RESPONSE(*c, *d, p); break;
    case gz::kOpSetWifiResp: NPC_F_PVM_GZJK_DoDhProData_SET_WIFI_RESPONSE(*c, *d, p); break;
    case gz::kOpQueryRecFileResp: NPC_F_PVM_GZJK_DoDhProData_QUERY_RECFILE_RESPONSE(*c, *d, p); break;
    default: break;
  }
}

// ---- replies ---------------------------------------------------------------

void NPC_C_PVM_DP_GZJK_Protocol::NPC_F_PVM_GZJK_DoDhProData_LOGIN_RESPONSE(Conn& c, Dev& d, const Bytes& p) {
  if (c.rec.iLogicConnType != NPC_D_PVM_DP_GZJK_LOGIN_CONN_TYPE_ORDER ||
      d.rec.iDevLoginState != NPC_D_PVM_DP_GZJK_DEV_LOGIN_STATE_WAIT_LOGIN_RESP) {
    Log("NPC_F_PVM_GZJK_DoDhProData_LOGIN_RESPONSE state fail.");
    return;
  }
  const uint16_t result = npc::RdLe16(p.data() + 36);
  if (result != 0) {
    Log("NPC_F_PVM_GZJK_DoDhProData_LOGIN_RESPONSE login refused.");
    NPC_F_PVM_GZJK_SendDevAllCameraConnRespMsg(d, kRefused);
    return;
  }
  const std::string fmt = Text(p.data() + 36 + 16, 12);
  d.rec.iVideoFormat = fmt.rfind("MJPG", 0) == 0 ? 1 : fmt.rfind("MPG4", 0) == 0 ? 2 : 0;
  Bytes m;
  if (!SendMsg(c.id, NPC_F_PVM_DP_GZJK_PGT_Generate_USER_VERIFY_REQ(d.rec.sUser, d.rec.sPassword, &m), m)) {
    Log("NPC_F_PVM_GZJK_DoDhProData_LOGIN_RESPONSE NPC_F_PVM_GZJK_PRO_SendProData_USER_VERIFY_REQ fail.");
    return;
  }
  d.rec.iDevLoginState = NPC_D_PVM_DP_GZJK_DEV_LOGIN_STATE_WAIT_VERIFY_RESP;
  d.rec.ulStateTime = Now();
}

void NPC_C_PVM_DP_GZJK_Protocol::NPC_F_PVM_GZJK_DoDhProData_VERIFY_RESPONSE(Conn& c, Dev& d, const Bytes& p) {
  if (c.rec.iLogicConnType != NPC_D_PVM_DP_GZJK_LOGIN_CONN_TYPE_ORDER ||
      d.rec.iDevLoginState != NPC_D_PVM_DP_GZJK_DEV_LOGIN_STATE_WAIT_VERIFY_RESP) {
    Log("NPC_F_PVM_GZJK_DoDhProData_VERIFY_RESPONSE state fail.");
    return;
  }
  const uint16_t result = npc::RdLe16(p.data() + 36);
  if (result == 0) {
    d.rec.iDevLoginState = NPC_D_PVM_DP_GZJK_DEV_LOGIN_STATE_LOGIN_OK;
    d.rec.ulStateTime = Now();
    d.rec.ulKeepAliveTime = Now();
    Log("登录设备成功.", 3);
  } else {
    Log("NPC_F_PVM_GZJK_DoDhProData_VERIFY_RESPONSE verification refused.");
  }
  NPC_F_PVM_GZJK_SendDevAllCameraConnRespMsg(d, result == 0 ? kOk : kRefused);
  const NPC_DWORD connId = c.id;
  for (NPC_INT type : {6, 1, 2, 4}) {
    Bytes m;
    if (!SendMsg(connId, NPC_F_PVM_DP_GZJK_PGT_Generate_GET_VIDEO_PARAM_REQ(type, &m), m)) {
      Log("NPC_F_PVM_GZJK_DoDhProData_VERIFY_RESPONSE NPC_F_PVM_GZJK_PRO_SendProData_GET_VIDEO_PARAM_REQ fail.");
      return;
    }
  }
  Bytes m;
  if (!SendMsg(connId, NPC_F_PVM_DP_GZJK_PGT_Generate_GET_SYNCHRONOUS_TIME_REQ(&m), m))
    Log("NPC_F_PVM_GZJK_DoDhProData_VERIFY_RESPONSE NPC_F_PVM_GZJK_PRO_SendProData_GET_SYNCHRONOUS_TIME_REQ fail.");
}

void NPC_C_PVM_DP_GZJK_Protocol::NPC_F_PVM_GZJK_DoDhProData_VIDEO_START_RESPONSE(Conn& c, Dev& d, const Bytes& p) {
  const uint16_t result = npc::RdLe16(p.data() + 36);
  for (auto& cam : d.rec.aCameras) {
    if (!cam || cam->dwMediaConnId != c.id ||
        cam->iRealplayFlowState != NPC_D_PVM_DP_GZJK_REALPLAY_FLOW_STATE_WAIT_PLAY_RESP)
      continue;
    if (result == 0) {
      cam->tOrder.Answer(out_, kOk);
      cam->iRealplayFlowState = NPC_D_PVM_DP_GZJK_REALPLAY_FLOW_STATE_REALPLAYING;
      cam->ulStateTime = Now();
    } else {
      Log("NPC_F_PVM_GZJK_DoDhProData_VIDEO_START_RESPONSE refused.");
      cam->tOrder.Answer(out_, kStartRefused);
    }
  }
}

void NPC_C_PVM_DP_GZJK_Protocol::NPC_F_PVM_GZJK_DoDhProData_AUDIO_START_RESPONSE(Conn& c, Dev& d, const Bytes& p) {
  const uint16_t result = npc::RdLe16(p.data() + 36);
  for (auto& cam : d.rec.aCameras) {
    if (!cam || cam->dwMediaConnId != c.id ||
        cam->iRealplayFlowState != NPC_D_PVM_DP_GZJK_REALPLAY_FLOW_STATE_REALPLAYING)
      continue;
    if (result != 0) {
      // The stream order was answered when it went out; a pending order of
      // another kind is not this reply's to answer.
      Log("NPC_F_PVM_GZJK_DoDhProData_AUDIO_START_RESPONSE refused.");
      if (cam->tOrder.Pending() && cam->tOrder.OrderId() == NPC_D_PVM_ORDER_CTRL_MEDIA_STREAM)
        cam->tOrder.Answer(out_, kStartRefused);
    } else {
      cam->bAudioGain = true;
      cam->bAudioOn = true;
    }
  }
}

void NPC_C_PVM_DP_GZJK_Protocol::NPC_F_PVM_GZJK_DoDhProData_START_TALK_RESPONSE(Conn&, Dev& d, const Bytes& p) {
  if (d.rec.iDevLoginState != NPC_D_PVM_DP_GZJK_DEV_LOGIN_STATE_LOGIN_OK) return;
  const uint16_t result = npc::RdLe16(p.data() + 36);
  const NPC_INT code = result == 7 ? kTalkRefused7 : result == 2 ? kTalkRefused2 : kOk;
  for (auto& cam : d.rec.aCameras) {
    if (!cam || !cam->bTalkOn) continue;
    cam->bAudioGain = true;
    // The talk order was answered when it went out; only a pending talk
    // order (never another kind) takes this reply's code.
    if (cam->tOrder.Pending() && cam->tOrder.OrderId() == NPC_D_PVM_ORDER_START_TALK) cam->tOrder.Answer(out_, code);
    if (code != kOk) {
      Log("NPC_F_PVM_GZJK_DoDhProData_START_TALK_RESPONSE talk refused by the device.");
      cam->bTalkOn = false;
    }
  }
}

void NPC_C_PVM_DP_GZJK_Protocol::NPC_F_PVM_GZJK_DoDhProData_GET_CAMERA_PARAM_RESPONSE(Conn&, Dev& d, const Bytes& p) {
  if (d.rec.iDevLoginState != NPC_D_PVM_DP_GZJK_DEV_LOGIN_STATE_LOGIN_OK) return;
  const int type = int8_t(p[36]), value = int8_t(p[37]);
  // The parameters are the device's: every camera of it learns them.
  for (auto& cam : d.rec.aCameras) {
    if (!cam) continue;
    switch (type) {
      case 1: cam->aLevels[0] = LevelOfValue(value); break;
      case 2: cam->aLevels[1] = LevelOfValue(value); break;
      case 4: cam->aLevels[2] = LevelOfValue(value); break;
      case 6: cam->iFrameRate = FrameRateOf(value); break;
      default: break;
    }
  }
}

void NPC_C_PVM_DP_GZJK_Protocol::NPC_F_PVM_GZJK_DoDhProData_MODIFY_DEV_PWD_RESPONSE(Conn& c, Dev& d, const Bytes& p) {
  if (c.rec.iLogicConnType != NPC_D_PVM_DP_GZJK_LOGIN_CONN_TYPE_MODIFY_PWD ||
      d.rec.iDevLoginState != NPC_D_PVM_DP_GZJK_DEV_LOGIN_STATE_LOGIN_OK)
    return;
  Camera* cam = NPC_F_PVM_GZJK_QueryCameraDataByChNoStreamNo(d, 0, 0);
  if (cam == nullptr) return;
  const int16_t result = int16_t(npc::RdLe16(p.data() + 36));
  cam->tOrder.Answer(out_, result == 0 ? kOk : result == 1 ? kPwdRefused1 : result == 2 ? kPwdRefused2 : kRefused);
  cam->iConnectState = 0;
}

void NPC_C_PVM_DP_GZJK_Protocol::NPC_F_PVM_GZJK_DoDhProData_GET_WIFIAP_LIST_RESPONSE(Conn&, Dev& d, const Bytes& p) {
  Camera* cam = nullptr;
  for (auto& c : d.rec.aCameras)
    if (!cam && c && c->tOrder.Pending() && c->tOrder.OrderId() == NPC_D_PVM_ORDER_GET_CONFIG) cam = c.get();
  if (cam == nullptr) return;  // nothing asked for it (any more)
  std::vector<uint8_t>& o = cam->tOrder.Bytes();
  const uint32_t type = o.size() >= 32 ? npc::RdLe32(o.data() + 28) : 0;
  if (d.rec.iDevLoginState != NPC_D_PVM_DP_GZJK_DEV_LOGIN_STATE_LOGIN_OK || type != 4) {
    if (type != 3) cam->tOrder.Answer(out_, kUnmatched);
    return;
  }
  const size_t body = p.size() - gz::kHeadSize;
  const uint32_t n = body >= 4 ? npc::RdLe32(p.data() + 36) : 0;
  if (body < 4 || n > (body - 4) / kWifiEntryIn) {
    Log("NPC_F_PVM_GZJK_DoDhProData_GET_WIFIAP_LIST_RESPONSE access point count beyond the reply.");
    cam->tOrder.Answer(out_, kUnmatched);
    return;
  }
  Bytes a(o.begin(), o.begin() + std::ptrdiff_t(std::min<size_t>(o.size(), 36)));
  a.resize(40 + kWifiEntryOut * n, 0);
  npc::WrLe32(a.data() + 20, uint32_t(a.size() - 24));
  npc::WrLe32(a.data() + 32, uint32_t(4 + kWifiEntryOut * n));
  npc::WrLe32(a.data() + 36, n);
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* e = p.data() + 40 + kWifiEntryIn * i;
    uint8_t* w = a.data() + 40 + kWifiEntryOut * i;
    PutText(w, 32, Text(e, 32));
    PutText(w + 32, 32, NPC_F_PVM_DP_GZJK_WifiModeText(e[32]));
    PutText(w + 64, 32, NPC_F_PVM_DP_GZJK_WifiAuthText(e[33]));
    npc::WrLe32(w + 96, uint32_t(int32_t(int8_t(e[34]))));
  }
  cam->tOrder.Drop();
  out_.AnswerOrder(a.data(), a.size(), kOk);
}

void NPC_C_PVM_DP_GZJK_Protocol::NPC_F_PVM_GZJK_DoDhProData_SET_WIFI_RESPONSE(Conn&, Dev& d, const Bytes& p) {
  Camera* cam = nullptr;
  for (auto& c : d.rec.aCameras)
    if (!cam && c && c->tOrder.Pending() && c->tOrder.OrderId() == NPC_D_PVM_ORDER_SET_CONFIG) cam = c.get();
  if (cam == nullptr) return;
  if (d.rec.iDevLoginState != NPC_D_PVM_DP_GZJK_DEV_LOGIN_STATE_LOGIN_OK) {
    cam->tOrder.Answer(out_, kUnmatched);
    return;
  }
  const NPC_INT result = p.size() >= 40 ? NPC_INT(npc::RdLe32(p.data() + 36)) : kUnmatched;
  cam->tOrder.Answer(out_, result);
}

void NPC_C_PVM_DP_GZJK_Protocol::NPC_F_PVM_GZJK_DoDhProData_QUERY_RECFILE_RESPONSE(Conn&, Dev& d, const Bytes& p) {
  Camera* cam = nullptr;
  for (auto& c : d.rec.aCameras)
    if (!cam && c && c->tOrder.Pending() && c->tOrder.OrderId() == NPC_D_PVM_ORDER_QUERY_RECFILE) cam = c.get();
  if (cam == nullptr) return;
  if (d.rec.iDevLoginState != NPC_D_PVM_DP_GZJK_DEV_LOGIN_STATE_LOGIN_OK) {
    cam->tOrder.Answer(out_, kUnmatched);
    return;
  }
  const size_t body = p.size() - gz::kHeadSize;
  const size_t n = body > 10 ? p[36 + 10] : 0;
  const bool last = body > 9 && p[36 + 9] == 1;
  if (n > 0 && (body < kRecPartHead || n > (body - kRecPartHead) / kRecEntryIn)) {
    Log("NPC_F_PVM_GZJK_DoDhProData_QUERY_RECFILE_RESPONSE entry count beyond the reply.");
    cam->tOrder.Answer(out_, kUnmatched);
    return;
  }
  std::vector<uint8_t>& o = cam->tOrder.Bytes();
  const uint32_t have = npc::RdLe32(o.data() + 56);
  const size_t room = have < kMaxRecEntries ? kMaxRecEntries - have : 0;
  const size_t take = std::min(n, room);
  if (take < n) Log("NPC_F_PVM_GZJK_DoDhProData_QUERY_RECFILE_RESPONSE too many record files, the rest dropped.");
  for (size_t i = 0; i < take; ++i) {
    const size_t at = o.size();
    o.resize(at + kRecEntryOut, 0);
    PutText(o.data() + at, 128, Text(p.data() + 36 + kRecPartHead + kRecEntryIn * i, kRecEntryIn));
  }
  npc::WrLe32(o.data() + 56, have + uint32_t(take));
  npc::WrLe32(o.data() + 20, uint32_t(o.size() - 24));
  if (last) cam->tOrder.Answer(out_, kOk);
}

void NPC_C_PVM_DP_GZJK_Protocol::NPC_F_PVM_GZJK_DoDhProData_MEDIA_VIDEO_DATA(Conn& c, Dev& d, const Bytes& p) {
  for (auto& cam : d.rec.aCameras)
    if (cam && cam->dwMediaConnId == c.id && cam->iRealplayFlowState != NPC_D_PVM_DP_GZJK_REALPLAY_FLOW_STATE_IDLE)
      VideoToCamera(d, *cam, p);
}

void NPC_C_PVM_DP_GZJK_Protocol::VideoToCamera(Dev& d, Camera& cam, const Bytes& p) {
  cam.ulMediaTime = Now();
  const size_t body = p.size() - gz::kHeadSize;
  if (cam.tFrame.size() + body >= kMaxFrame) {
    Log("NPC_F_PVM_GZJK_DoDhProData_MEDIA_VIDEO_DATA frame of 4 MB or more, dropped.");
    npc::gzjk::Bytes().swap(cam.tFrame);
    cam.bIFramePassed = false;
    return;
  }
  cam.tFrame.insert(cam.tFrame.end(), p.begin() + gz::kHeadSize, p.end());
  const size_t total = npc::RdLe32(p.data() + 16);
  if (cam.tFrame.size() < total) return;
  if (cam.tFrame.size() > total) {
    Log("NPC_F_PVM_GZJK_DoDhProData_MEDIA_VIDEO_DATA frame longer than announced, dropped.");
    cam.tFrame.clear();
    return;
  }
  const bool iframe = npc::RdLe32(p.data() + 20) == 1;
  _NPC_S_MON_MEDIA_FRAME_HEAD h;
  h.dwMediaType = NPC_D_MON_MEDIA_TYPE_VIDEO;
  h.dwVideoCodec = d.rec.iVideoFormat == 1 ? 12 : d.rec.iVideoFormat == 2 ? 11 : NPC_D_MON_VIDEO_CODEC_H264;
  h.dwFrameType = iframe ? NPC_D_MON_FRAME_TYPE_I : NPC_D_MON_FRAME_TYPE_P;
  h.dwDataLen = NPC_DWORD(total);
  if (iframe) {
    if (cam.iFramesSinceI > 0) {
      cam.iGroupFrames = cam.iFramesSinceI;
      if (cam.ulBytesSinceI > 0)
        cam.iAvgFrameBytes = NPC_INT(std::min<uint64_t>(cam.ulBytesSinceI / uint64_t(cam.iFramesSinceI), 0x7FFFFFFF));
    }
    cam.iFramesSinceI = 0;
    cam.ulBytesSinceI = 0;
  }
  cam.iFramesSinceI += 1;
  cam.ulBytesSinceI += total;
  bool pass = true;
  if (!cam.bIFramePassed && cam.iRealplayFlowState == NPC_D_PVM_DP_GZJK_REALPLAY_FLOW_STATE_REALPLAYING) {
    if (iframe) cam.bIFramePassed = true;
    else pass = false;
  }
  if (pass && total > 0) NPC_F_PVM_GZJK_SendMediaDataToUp(cam, h, cam.tFrame.data(), total);
  cam.tFrame.clear();
}

void NPC_C_PVM_DP_GZJK_Protocol::NPC_F_PVM_GZJK_DoDhProData_MEDIA_AUDIO_TALK_DATA(Conn& c, Dev& d, const Bytes& p) {
  const size_t body = p.size() - gz::kHeadSize;
  if (body == 0) return;
  const size_t n = std::min(body, kMaxAudioBody);
  if (body > kMaxAudioBody) Log("NPC_F_PVM_GZJK_DoDhProData_MEDIA_AUDIO_TALK_DATA audio beyond 5,120 bytes cut.");
  if (decode_.size() < kDecodeBytes) decode_.assign(kDecodeBytes, 0);
  for (auto& cam : d.rec.aCameras) {
    if (!cam || cam->dwMediaConnId != c.id) continue;
    cam->ulMediaTime = Now();
    const NPC_INT pcmLen = G711_Decode(decode_.data(), p.data() + gz::kHeadSize, NPC_INT(n));
    if (cam->bAudioGain) {
      for (NPC_INT i = 0; i < pcmLen; i += 2) {
        const int s = int16_t(npc::RdLe16(decode_.data() + i)) * 8;
        npc::WrLe16(decode_.data() + i, uint16_t(int16_t(std::clamp(s, -32768, 32767))));
      }
    }
    _NPC_S_MON_MEDIA_FRAME_HEAD h;
    h.dwMediaType = NPC_D_MON_MEDIA_TYPE_AUDIO;
    h.dwAudioCodec = NPC_D_MON_AUDIO_CODEC_PCM;
    h.dwAudioParam1 = 16;
    h.dwAudioParam2 = 8000;
    h.dwAudioParam3 = 1;
    h.dwDataLen = NPC_DWORD(pcmLen);
    if (!cam->bTalkOn) NPC_F_PVM_GZJK_SendMediaDataToUp(*cam, h, decode_.data(), size_t(pcmLen));
    // Audio between the pieces of a frame breaks that frame.
    cam->tFrame.clear();
  }
}

// ---- orders ----------------------------------------------------------------

void NPC_C_PVM_DP_GZJK_Protocol::NPC_F_PVM_InputUpOrderData(const NPC_BYTE* msg, NPC_INT len) {
  _NPC_S_PVM_ORDER_MSG_HEAD head;
  if (msg == nullptr || len <= 0 || !_NPC_S_PVM_ORDER_MSG_HEAD::Read(msg, size_t(len), &head)) return;
  if (head.dwMsgKind != NPC_D_PVM_ORDER_MSG_TYPE_REQUEST) return;
  const size_t n = size_t(len);
  NPC_DWORD camId = 0;
  if (n < 28 || !NPC_F_PVM_ORDER_GetCameraConnId(msg, n, &camId)) {
    Log("NPC_F_PVM_InputUpOrderData order without a camera id, dropped.");
    return;
  }
  switch (head.dwOrderId) {
    case NPC_D_PVM_ORDER_CAMERA_CONNECT: NPC_F_PVM_GZJK_DoOrderData_ORDER_CAMERA_CONNECT(msg, n); return;
    case NPC_D_PVM_ORDER_CAMERA_DISCONNECT: NPC_F_PVM_GZJK_DoOrderData_ORDER_CAMERA_DISCONNECT(msg, n, camId); return;
    case NPC_D_PVM_ORDER_OPEN_REALPLAY: NPC_F_PVM_GZJK_DoOrderData_ORDER_OPEN_REALPLAY(msg, n, camId); return;
    case NPC_D_PVM_ORDER_CLOSE_REALPLAY: NPC_F_PVM_GZJK_DoOrderData_ORDER_CLOSE_REALPLAY(msg, n, camId); return;
    case NPC_D_PVM_ORDER_PTZ: NPC_F_PVM_GZJK_DoOrderData_ORDER_PTZ(msg, n, camId); return;
    case NPC_D_PVM_ORDER_QUERY_RECFILE: NPC_F_PVM_GZJK_DoOrderData_ORDER_QUERY_RECFILE(msg, n, camId); return;
    case NPC_D_PVM_ORDER_START_PLAY_RECFILE:
    case NPC_D_PVM_ORDER_STOP_PLAY_RECFILE:
    case NPC_D_PVM_ORDER_CTRL_PLAY_RECFILE:
    case NPC_D_PVM_ORDER_START_GET_ALARM:
    case NPC_D_PVM_ORDER_STOP_GET_ALARM: out_.AnswerOrder(msg, n, kRefused); return;
    case NPC_D_PVM_ORDER_START_TALK: NPC_F_PVM_GZJK_DoOrderData_ORDER_START_TALK(msg, n, camId); return;
    case NPC_D_PVM_ORDER_STOP_TALK: NPC_F_PVM_GZJK_DoOrderData_ORDER_STOP_TALK(msg, n, camId); return;
    case NPC_D_PVM_ORDER_CTRL_MEDIA_STREAM: NPC_F_PVM_GZJK_DoOrderData_ORDER_CTRL_MEDIA_STREAM(msg, n, camId); return;
    case NPC_D_PVM_ORDER_GET_CONFIG: NPC_F_PVM_GZJK_DoOrderData_ORDER_GET_CONFIG(msg, n, camId); return;
    case NPC_D_PVM_ORDER_SET_CONFIG: NPC_F_PVM_GZJK_DoOrderData_ORDER_SET_CONFIG(msg, n, camId); return;
    case NPC_D_PVM_ORDER_MODIFY_DEV_PWD: NPC_F_PVM_GZJK_DoOrderData_ORDER_MODIFY_DEV_PWD(msg, n, camId); return;
    case NPC_D_PVM_ORDER_MEDIA_DATA: NPC_F_PVM_GZJK_DoOrderData_ORDER_MEDIA_DATA(msg, n, camId); return;
    default: return;  // not served, never answered
  }
}

void NPC_C_PVM_DP_GZJK_Protocol::NPC_F_PVM_GZJK_DoOrderData_ORDER_CAMERA_CONNECT(const uint8_t* msg, size_t len) {
  constexpr size_t kConnectMin = 28 + 512;
  if (len < kConnectMin) {
    out_.AnswerOrder(msg, len, kRefused);
    return;
  }
  char text[513] = {};
  std::memcpy(text, msg + 28, 512);
  NPC_INT vendor = 0, channel = 0, stream = 0;
  char devId[64] = {}, addr[128] = {}, user[64] = {}, pwd[64] = {};
  NPC_USHORT port = 0;
  const NPC_BOOL ok = NPC_F_MPI_MON_VCP_P2PGeneral_GetConnParam(text, &vendor, devId, sizeof(devId), addr, sizeof(addr),
                                                                &port, user, sizeof(user), pwd, sizeof(pwd), &channel,
                                                                &stream);
  std::memset(text, 0, sizeof(text));
  // The device takes names and passwords of at most 13 bytes; longer ones
  // (and device ids that do not fit the record) are refused, never cut.
  const bool fits = std::strlen(devId) < 32 && std::strlen(user) < gz::kShortText &&
                    std::strlen(pwd) < gz::kShortText && channel >= 0 && channel < 256 && stream >= 0 && stream < 256;
  const std::string sDev = devId, sAddr = addr, sUser = user, sPwd = pwd;
  std::memset(pwd, 0, sizeof(pwd));
  if (!ok || !fits) {
    Log("NPC_F_PVM_GZJK_DoOrderData_ORDER_CAMERA_CONNECT NPC_F_MPI_MON_VCP_P2PGeneral_GetConnParam fail.");
    out_.AnswerOrder(msg, len, kRefused);
    return;
  }
  Dev* d = NPC_F_PVM_GZJK_QueryDevDataByDevParam(sDev, sAddr, port, sUser, sPwd);
  if (d != nullptr && NPC_F_PVM_GZJK_QueryCameraDataByChNoStreamNo(*d, channel, stream) != nullptr) d = nullptr;
  if (d == nullptr) d = NPC_F_PVM_GZJK_CreateDevData(sDev, sAddr, port, sUser, sPwd);
  if (d == nullptr) {
    out_.AnswerOrder(msg, len, kNoResource);
    return;
  }
  Camera* cam = NPC_F_PVM_GZJK_CreateCameraData(*d, channel, stream);
  if (cam == nullptr) {
    out_.AnswerOrder(msg, len, kNoAnswer);
    bool empty = true;
    for (auto& c : d->rec.aCameras) empty = empty && !c;
    if (empty) NPC_F_PVM_GZJK_DeleteDevData(d->id);
    return;
  }
  cam->dwCameraConnId = npc::RdLe32(msg + 24);
  cam->iConnectState = 1;
  cam->ulStateTime = Now();
  if (!cam->tOrder.Save(msg, len)) {
    out_.AnswerOrder(msg, len, 5);
    cam->iConnectState = 0;
    return;
  }
  // A logged-in device whose command link was lost logs in again.
  if (d->rec.iDevLoginState == NPC_D_PVM_DP_GZJK_DEV_LOGIN_STATE_LOGIN_OK && !CommandLinkValid(*d)) {
    d->rec.dwOrderProTcpConnId = 0;
    d->rec.iDevLoginState = NPC_D_PVM_DP_GZJK_DEV_LOGIN_STATE_IDLE;
  }
  if (d->rec.iDevLoginState == NPC_D_PVM_DP_GZJK_DEV_LOGIN_STATE_LOGIN_OK) {
    cam->iConnectState = 2;
    cam->tOrder.Answer(out_, kOk);
    return;
  }
  if (d->rec.iDevLoginState == NPC_D_PVM_DP_GZJK_DEV_LOGIN_STATE_IDLE &&
      !NPC_F_PVM_GZJK_StartDevLoginFlow(*d, NPC_D_PVM_DP_GZJK_LOGIN_CONN_TYPE_ORDER)) {
    cam->tOrder.Answer(out_, 6);
    cam->iConnectState = 0;
  }
}

void NPC_C_PVM_DP_GZJK_Protocol::NPC_F_PVM_GZJK_DoOrderData_ORDER_CAMERA_DISCONNECT(const uint8_t* msg, size_t len,
                                                                                   NPC_DWORD camId) {
  Dev* d = nullptr;
  if (Camera* cam = NPC_F_PVM_GZJK_QueryCameraDataByCameraConnId(camId, &d)) {
    for (size_t i = 0; i < d->rec.aCameras.size(); ++i)
      if (d->rec.aCameras[i].get() == cam) {
        NPC_F_PVM_GZJK_DeleteCameraData(*d, i);
        break;
      }
  }
  out_.AnswerOrder(msg, len, kOk);
}

void NPC_C_PVM_DP_GZJK_Protocol::NPC_F_PVM_GZJK_DoOrderData_ORDER_OPEN_REALPLAY(const uint8_t* msg, size_t len,
                                                                               NPC_DWORD camId) {
  Dev* d = nullptr;
  Camera* cam = NPC_F_PVM_GZJK_QueryCameraDataByCameraConnId(camId, &d);
  if (cam == nullptr) {
    out_.AnswerOrder(msg, len, kRefused);
    return;
  }
  if (cam->tOrder.RefuseIfBusy(out_, msg, len, kNoResource, kNoAnswer)) return;
  if (cam->iRealplayFlowState != NPC_D_PVM_DP_GZJK_REALPLAY_FLOW_STATE_IDLE) {
    out_.AnswerOrder(msg, len, kNotSent);
    return;
  }
  if (!cam->tOrder.Save(msg, len)) {
    out_.AnswerOrder(msg, len, kNoResource);
    return;
  }
  if (len >= 32) {
    const NPC_DWORD s = npc::RdLe32(msg + 28);
    if (s < 2) cam->iStreamNo = NPC_INT(s);
  }
  Bytes m;
  if (!CommandLinkValid(*d) ||
      !SendMsg(d->rec.dwOrderProTcpConnId,
               NPC_F_PVM_DP_GZJK_PGT_Generate_START_VIDEO_REQ(NPC_BYTE(cam->iChannel), cam->iStreamNo, &m), m)) {
    Log("NPC_F_PVM_GZJK_DoOrderData_ORDER_OPEN_REALPLAY NPC_F_PVM_GZJK_StartCameraRealplayFlow fail.");
    cam->tOrder.Answer(out_, kNoAnswer);
    return;
  }
  cam->dwMediaConnId = d->rec.dwOrderProTcpConnId;
  cam->iRealplayFlowState = NPC_D_PVM_DP_GZJK_REALPLAY_FLOW_STATE_WAIT_PLAY_RESP;
  cam->ulStateTime = Now();
  cam->tFrame.clear();
  cam->bIFramePassed = false;
  UpdateLinkType(*d);
}

void NPC_C_PVM_DP_GZJK_Protocol::NPC_F_PVM_GZJK_StopCameraRealplayFlow(Dev& d, Camera& cam) {
  // The device sends one video stream: it stops when no other camera plays.
  bool others = false;
  for (auto& c : d.rec.aCameras)
    others = others || (c && c.get() != &cam && c->iRealplayFlowState != NPC_D_PVM_DP_GZJK_REALPLAY_FLOW_STATE_IDLE);
  if (!others && CommandLinkValid(d)) {
    Bytes m;
    if (!SendMsg(d.rec.dwOrderProTcpConnId, NPC_F_PVM_DP_GZJK_PGT_Generate_STOP_VIDEO_REQ(&m), m))
      Log("NPC_F_PVM_GZJK_StopCameraRealplayFlow NPC_F_PVM_GZJK_PRO_SendProData_STOP_VIDEO_REQ fail.");
    if (cam.bAudioOn) {
      Bytes a;
      SendMsg(d.rec.dwOrderProTcpConnId, NPC_F_PVM_DP_GZJK_PGT_Generate_STOP_AUDIO_REQ(&a), a);
    }
  }
  cam.iRealplayFlowState = NPC_D_PVM_DP_GZJK_REALPLAY_FLOW_STATE_IDLE;
  cam.bAudioOn = false;
  cam.dwMediaConnId = 0;
  cam.ulStateTime = Now();
  npc::gzjk::Bytes().swap(cam.tFrame);
  cam.bIFramePassed = false;
  UpdateLinkType(d);
}

void NPC_C_PVM_DP_GZJK_Protocol::NPC_F_PVM_GZJK_DoOrderData_ORDER_CLOSE_REALPLAY(const uint8_t* msg, size_t len,
                                                                                NPC_DWORD camId) {
  Dev* d = nullptr;
  if (Camera* cam = NPC_F_PVM_GZJK_QueryCameraDataByCameraConnId(camId, &d)) {
    if (cam->iRealplayFlowState == NPC_D_PVM_DP_GZJK_REALPLAY_FLOW_STATE_WAIT_PLAY_RESP)
      cam->tOrder.Answer(out_, kNoAnswer);
    NPC_F_PVM_GZJK_StopCameraRealplayFlow(*d, *cam);
  }
  out_.AnswerOrder(msg, len, kOk);
}

void NPC_C_PVM_DP_GZJK_Protocol::NPC_F_PVM_GZJK_DoOrderData_ORDER_PTZ(const uint8_t* msg, size_t len, NPC_DWORD camId) {
  Dev* d = nullptr;
  Camera* cam = NPC_F_PVM_GZJK_QueryCameraDataByCameraConnId(camId, &d);
  if (cam == nullptr || len < 32) {
    out_.AnswerOrder(msg, len, kRefused);
    return;
  }
  if (!CommandLinkValid(*d)) {
    out_.AnswerOrder(msg, len, kNoResource);
    return;
  }
  const NPC_INT cmd = NPC_INT(npc::RdLe32(msg + 28));
  Bytes m;
  NPC_BOOL built = NPC_FALSE;
  NPC_INT last = cam->iLastMove;
  auto param = [&](int idx, int type, bool up) {
    int& level = cam->aLevels[idx];
    level = up ? LevelUp(level) : LevelDown(level);
    built = NPC_F_PVM_DP_GZJK_PGT_Generate_PTZ_C2_REQ(type, kLevelValues[level - 1], &m);
    last = cmd;
  };
  switch (cmd) {
    case 21: case 22: case 23: case 24: case 25: case 26: case 27: case 28: {
      static constexpr int kMove[8] = {0, 2, 4, 6, 90, 91, 92, 93};
      last = kMove[cmd - 21];
      built = NPC_F_PVM_DP_GZJK_PGT_Generate_PTZ_REQ(last, 0, &m);
      break;
    }
    case 0:
      if (cam->iLastMove == 1 || (cam->iLastMove >= 11 && cam->iLastMove <= 16)) {
        out_.AnswerOrder(msg, len, kOk);
        return;
      }
      last = 1;
      built = NPC_F_PVM_DP_GZJK_PGT_Generate_PTZ_REQ(1, 0, &m);
      break;
    case 11: param(1, 2, true); break;
    case 12: param(1, 2, false); break;
    case 13: param(2, 4, true); break;
    case 14: param(2, 4, false); break;
    case 15: param(0, 1, true); break;
    case 16: param(0, 1, false); break;
    default:
      Log("NPC_F_PVM_GZJK_DoOrderData_ORDER_PTZ i_iPtzCmd fail.");
      out_.AnswerOrder(msg, len, kOk);
      return;
  }
  if (!SendMsg(d->rec.dwOrderProTcpConnId, built, m)) {
    out_.AnswerOrder(msg, len, kNotSent);
    return;
  }
  cam->iLastMove = last;
  out_.AnswerOrder(msg, len, kOk);
}

void NPC_C_PVM_DP_GZJK_Protocol::NPC_F_PVM_GZJK_DoOrderData_ORDER_QUERY_RECFILE(const uint8_t* msg, size_t len,
                                                                               NPC_DWORD camId) {
  Dev* d = nullptr;
  Camera* cam = NPC_F_PVM_GZJK_QueryCameraDataByCameraConnId(camId, &d);
  if (cam == nullptr) {
    out_.AnswerOrder(msg, len, kRefused);
    return;
  }
  if (cam->tOrder.RefuseIfBusy(out_, msg, len, kNoResource, kNoAnswer)) return;
  // The answer grows from the 60-byte order with its count at +56.
  Bytes order(msg, msg + std::min(len, kRecOrderSize));
  order.resize(kRecOrderSize, 0);
  npc::WrLe32(order.data() + 56, 0);
  npc::WrLe32(order.data() + 20, uint32_t(kRecOrderSize - 24));
  if (!CommandLinkValid(*d) || !cam->tOrder.Save(order.data(), order.size())) {
    out_.AnswerOrder(msg, len, kNoResource);
    return;
  }
  Bytes m;
  if (!SendMsg(d->rec.dwOrderProTcpConnId, NPC_F_PVM_DP_GZJK_PGT_Generate_QUERY_RECFILE(nullptr, nullptr, 0, &m), m)) {
    cam->tOrder.Drop();
    out_.AnswerOrder(msg, len, kNotSent);
  }
}

void NPC_C_PVM_DP_GZJK_Protocol::NPC_F_PVM_GZJK_DoOrderData_ORDER_START_TALK(const uint8_t* msg, size_t len,
                                                                            NPC_DWORD camId) {
  Dev* d = nullptr;
  Camera* cam = NPC_F_PVM_GZJK_QueryCameraDataByCameraConnId(camId, &d);
  if (cam == nullptr) {
    out_.AnswerOrder(msg, len, kRefused);
    return;
  }
  if (!CommandLinkValid(*d)) {
    out_.AnswerOrder(msg, len, kNoResource);
    return;
  }
  if (!cam->bTalkOn) {
    Bytes m;
    if (!SendMsg(d->rec.dwOrderProTcpConnId, NPC_F_PVM_DP_GZJK_PGT_Generate_START_TALK(0, 0, 0, &m), m)) {
      out_.AnswerOrder(msg, len, kNotSent);
      return;
    }
    cam->bTalkOn = true;
    if (Conn* c = conns_.Find(d->rec.dwOrderProTcpConnId)) c->rec.iTalkRecvDataLen = 0;
  }
  out_.AnswerOrder(msg, len, kOk);
}

void NPC_C_PVM_DP_GZJK_Protocol::NPC_F_PVM_GZJK_DoOrderData_ORDER_STOP_TALK(const uint8_t* msg, size_t len,
                                                                           NPC_DWORD camId) {
  Dev* d = nullptr;
  Camera* cam = NPC_F_PVM_GZJK_QueryCameraDataByCameraConnId(camId, &d);
  if (cam == nullptr) {
    out_.AnswerOrder(msg, len, kRefused);
    return;
  }
  if (!CommandLinkValid(*d)) {
    out_.AnswerOrder(msg, len, kNoResource);
    return;
  }
  cam->bTalkOn = false;
  out_.AnswerOrder(msg, len, kOk);
}

void NPC_C_PVM_DP_GZJK_Protocol::NPC_F_PVM_GZJK_DoOrderData_ORDER_CTRL_MEDIA_STREAM(const uint8_t* msg, size_t len,
                                                                                   NPC_DWORD camId) {
  Dev* d = nullptr;
  Camera* cam = NPC_F_PVM_GZJK_QueryCameraDataByCameraConnId(camId, &d);
  if (cam == nullptr || len < 36) {
    out_.AnswerOrder(msg, len, kRefused);
    return;
  }
  if (!CommandLinkValid(*d)) {
    out_.AnswerOrder(msg, len, kNoResource);
    return;
  }
  if (npc::RdLe32(msg + 28) == 1) {
    const bool on = npc::RdLe32(msg + 32) == 1;
    Bytes m;
    const NPC_BOOL built =
        on ? NPC_F_PVM_DP_GZJK_PGT_Generate_START_AUDIO_REQ(&m) : NPC_F_PVM_DP_GZJK_PGT_Generate_STOP_AUDIO_REQ(&m);
    if (!SendMsg(d->rec.dwOrderProTcpConnId, built, m)) {
      out_.AnswerOrder(msg, len, kNotSent);
      return;
    }
    if (!on) cam->bAudioOn = false;
  }
  out_.AnswerOrder(msg, len, kOk);
}

void NPC_C_PVM_DP_GZJK_Protocol::NPC_F_PVM_GZJK_DoOrderData_ORDER_GET_CONFIG(const uint8_t* msg, size_t len,
                                                                            NPC_DWORD camId) {
  Dev* d = nullptr;
  Camera* cam = NPC_F_PVM_GZJK_QueryCameraDataByCameraConnId(camId, &d);
  if (cam == nullptr || len < 36) {
    out_.AnswerOrder(msg, len, kRefused);
    return;
  }
  if (cam->tOrder.RefuseIfBusy(out_, msg, len, kNoResource, kNoAnswer)) return;
  if (!CommandLinkValid(*d)) {
    out_.AnswerOrder(msg, len, kNoResource);
    return;
  }
  const uint32_t type = npc::RdLe32(msg + 28);
  if (type == 3) {
    Bytes a(msg, msg + len);
    a.resize(len + kConfigRecord, 0);
    uint8_t* r = a.data() + len;
    PutText(r + 32, 18, "00-00-00-00-00-00");
    for (size_t off : {228u, 244u, 260u}) PutText(r + off, 16, "0.0.0.0");
    npc::WrLe32(a.data() + 32, uint32_t(kConfigRecord));
    npc::WrLe32(a.data() + 20, uint32_t(a.size() - 24));
    out_.AnswerOrder(a.data(), a.size(), kOk);
    return;
  }
  if (type != 4) {
    out_.AnswerOrder(msg, len, kNotSent);
    return;
  }
  if (!cam->tOrder.Save(msg, std::min<size_t>(len, 36))) {
    out_.AnswerOrder(msg, len, kNoResource);
    return;
  }
  Bytes m;
  if (!SendMsg(d->rec.dwOrderProTcpConnId, NPC_F_PVM_DP_GZJK_PGT_Generate_GET_WIFIAP_LIST(&m), m))
    cam->tOrder.Answer(out_, kNotSent);
}

void NPC_C_PVM_DP_GZJK_Protocol::NPC_F_PVM_GZJK_DoOrderData_ORDER_SET_CONFIG(const uint8_t* msg, size_t len,
                                                                            NPC_DWORD camId) {
  Dev* d = nullptr;
  Camera* cam = NPC_F_PVM_GZJK_QueryCameraDataByCameraConnId(camId, &d);
  if (cam == nullptr || len < 36) {
    out_.AnswerOrder(msg, len, kRefused);
    return;
  }
  if (cam->tOrder.RefuseIfBusy(out_, msg, len, kNoResource, kNoAnswer)) return;
  if (!CommandLinkValid(*d)) {
    out_.AnswerOrder(msg, len, kNoResource);
    return;
  }
  const uint32_t type = npc::RdLe32(msg + 28), dataLen = npc::RdLe32(msg + 32);
  if (type != 3) {
    cam->tOrder.Save(msg, len);  // kept, not answered
    return;
  }
  if (dataLen != kConfigRecord || len < 36 + kConfigRecord) {
    out_.AnswerOrder(msg, len, kNotSent);
    return;
  }
  const uint8_t* r = msg + 36;
  Bytes m;
  const NPC_BOOL built = NPC_F_PVM_DP_GZJK_PGT_Generate_SET_WIFI(Text(r + 68, 32), Text(r + 100, 32), Text(r, 32),
                                                                 Text(r + 32, 32), &m);
  if (!cam->tOrder.Save(msg, len)) {
    out_.AnswerOrder(msg, len, kNoResource);
    return;
  }
  if (!SendMsg(d->rec.dwOrderProTcpConnId, built, m)) cam->tOrder.Answer(out_, kNotSent);
}

void NPC_C_PVM_DP_GZJK_Protocol::NPC_F_PVM_GZJK_DoOrderData_ORDER_MODIFY_DEV_PWD(const uint8_t* msg, size_t len,
                                                                                NPC_DWORD camId) {
  Dev* d = nullptr;
  Camera* cam = NPC_F_PVM_GZJK_QueryCameraDataByCameraConnId(camId, &d);
  if (cam == nullptr || len < 124) {
    out_.AnswerOrder(msg, len, kRefused);
    return;
  }
  const std::string devId = d->rec.sDevId, addr = d->rec.sAddress, user = d->rec.sUser, pwd = d->rec.sPassword;
  const NPC_WORD port = d->rec.usPort;
  // The device's other cameras lose their record: they are told.
  for (auto& c : d->rec.aCameras)
    if (c && c.get() != cam && c->iConnectState != 0)
      out_.SendDisconnectNotice(c->dwCameraConnId, 200, "命令通道断开连接");
  NPC_F_PVM_GZJK_LogicConn_DeleteLogicTcpConnData(d->rec.dwOrderProTcpConnId);
  d->rec.dwOrderProTcpConnId = 0;
  NPC_F_PVM_GZJK_DeleteDevData(d->id);
  Dev* nd = NPC_F_PVM_GZJK_CreateDevData(devId, addr, port, user, pwd);
  if (nd == nullptr) {
    out_.AnswerOrder(msg, len, kNoResource);
    return;
  }
  Camera* nc = NPC_F_PVM_GZJK_CreateCameraData(*nd, 0, 0);
  if (nc == nullptr) {
    NPC_F_PVM_GZJK_DeleteDevData(nd->id);
    out_.AnswerOrder(msg, len, kNoAnswer);
    return;
  }
  nc->dwCameraConnId = npc::RdLe32(msg + 24);
  nc->iConnectState = 1;
  if (!nc->tOrder.Save(msg, len)) {
    NPC_F_PVM_GZJK_DeleteDevData(nd->id);
    out_.AnswerOrder(msg, len, 5);
    return;
  }
  if (!NPC_F_PVM_GZJK_StartDevLoginFlow(*nd, NPC_D_PVM_DP_GZJK_LOGIN_CONN_TYPE_MODIFY_PWD)) {
    NPC_F_PVM_GZJK_DeleteDevData(nd->id);
    out_.AnswerOrder(msg, len, 6);
  }
}

void NPC_C_PVM_DP_GZJK_Protocol::NPC_F_PVM_GZJK_DoCameraBufData_MODIFY_DEV_PWD(Dev& d) {
  Camera* cam = NPC_F_PVM_GZJK_QueryCameraDataByChNoStreamNo(d, 0, 0);
  if (cam == nullptr || !cam->tOrder.Pending() || cam->tOrder.Bytes().size() < 124) {
    NPC_F_PVM_GZJK_DeleteDevData(d.id);
    return;
  }
  const uint8_t* o = cam->tOrder.Bytes().data();
  Bytes m;
  const NPC_BOOL built =
      NPC_F_PVM_DP_GZJK_PGT_Generate_MODIFY_DEV_PWD(Text(o + 28, 32), Text(o + 60, 32), Text(o + 92, 32), &m);
  if (!SendMsg(d.rec.dwModifyPwdConnId, built, m)) {
    Log("NPC_F_PVM_GZJK_DoCameraBufData_MODIFY_DEV_PWD NPC_F_PVM_GZJK_PRO_SendProData_MODIFY_DEV_PWD fail.");
    cam->tOrder.Answer(out_, kNotSent);
    NPC_F_PVM_GZJK_DeleteDevData(d.id);
  }
  std::fill(m.begin(), m.end(), uint8_t(0));
}

void NPC_C_PVM_DP_GZJK_Protocol::NPC_F_PVM_GZJK_DoOrderData_ORDER_MEDIA_DATA(const uint8_t* msg, size_t len,
                                                                            NPC_DWORD camId) {
  if (len < 93) return;
  Dev* d = nullptr;
  Camera* cam = NPC_F_PVM_GZJK_QueryCameraDataByCameraConnId(camId, &d);
  if (cam == nullptr) return;
  Conn* c = conns_.Find(d->rec.dwOrderProTcpConnId);
  if (c == nullptr || c->rec.pTalkRecvDataBuf.size() != kTalkBufSize) return;
  const size_t n = len - 92;
  if (c->rec.iTalkRecvDataLen + n > kTalkBufSize) {
    Log("NPC_F_PVM_GZJK_DoOrderData_ORDER_MEDIA_DATA iTalkRecvDataLen is fail.");
    c->rec.iTalkRecvDataLen = 0;
    return;
  }
  std::memcpy(c->rec.pTalkRecvDataBuf.data() + c->rec.iTalkRecvDataLen, msg + 92, n);
  c->rec.iTalkRecvDataLen += n;
  NPC_F_PVM_GZJK_SendTalkMediaDataToDev(*c);
}

void NPC_C_PVM_DP_GZJK_Protocol::NPC_F_PVM_GZJK_SendTalkMediaDataToDev(Conn& c) {
  while (c.rec.iTalkRecvDataLen >= kTalkChunk) {
    Bytes m;
    const NPC_BOOL built = NPC_F_PVM_DP_GZJK_PGT_Generate_SendTalkMediaDataToDev(c.rec.pTalkRecvDataBuf.data(), kTalkChunk, &m);
    if (!SendMsg(c.id, built, m)) {
      Log("NPC_F_PVM_GZJK_SendTalkMediaDataToDev NPC_F_PVM_GZJK_SendProDataToUp fail.");
      return;
    }
    uint8_t* b = c.rec.pTalkRecvDataBuf.data();
    std::memmove(b, b + kTalkChunk, c.rec.iTalkRecvDataLen - kTalkChunk);
    c.rec.iTalkRecvDataLen -= kTalkChunk;
  }
}

// ---- timers ----------------------------------------------------------------

void NPC_C_PVM_DP_GZJK_Protocol::NPC_F_PVM_Timer() {
  const uint64_t now = Now();
  devs_.ForEach([&](Dev& d) {
    const NPC_DWORD id = d.id;
    NPC_F_PVM_GZJK_DoDevTimer(d, now);
    if (Dev* still = devs_.Find(id)) NPC_F_PVM_GZJK_DoCameraTimer(*still, now);
  });
}

void NPC_C_PVM_DP_GZJK_Protocol::NPC_F_PVM_GZJK_SendDevBeartMsg(Dev& d) {
  if (!CommandLinkValid(d)) return;
  Bytes m;
  if (!SendMsg(d.rec.dwOrderProTcpConnId, NPC_F_PVM_DP_GZJK_PGT_Generate_KEEPALIVE_REQ(&m), m))
    Log("NPC_F_PVM_GZJK_SendDevBeartMsg fail.");
}

void NPC_C_PVM_DP_GZJK_Protocol::NPC_F_PVM_GZJK_DoDevTimer(Dev& d, uint64_t now) {
  const uint64_t since = now >= d.rec.ulStateTime ? now - d.rec.ulStateTime : 0;
  switch (d.rec.iDevLoginState) {
    case NPC_D_PVM_DP_GZJK_DEV_LOGIN_STATE_CONNECTING:
      if (since >= kLoginStepSec) {
        Log("NPC_F_PVM_GZJK_DoDevTimer connect time-out.");
        NPC_F_PVM_GZJK_SendDevAllCameraConnRespMsg(d, kTimeoutConnect);
        NPC_F_PVM_GZJK_DeleteDevData(d.id);
      }
      return;
    case NPC_D_PVM_DP_GZJK_DEV_LOGIN_STATE_HEAD_SENT: {
      if (now <= d.rec.ulStateTime) return;
      if (CommandLinkValid(d)) {
        Bytes m;
        if (!SendMsg(d.rec.dwOrderProTcpConnId, NPC_F_PVM_DP_GZJK_PGT_Generate_LOGIN_REQ(&m), m)) {
          Log("NPC_F_PVM_GZJK_DoDevTimer NPC_F_PVM_GZJK_PRO_SendProData_LOGIN_REQ fail.");
          NPC_F_PVM_GZJK_SendDevAllCameraConnRespMsg(d, kLoginNotSent);
          NPC_F_PVM_GZJK_DeleteDevData(d.id);
          return;
        }
        d.rec.iDevLoginState = NPC_D_PVM_DP_GZJK_DEV_LOGIN_STATE_WAIT_LOGIN_RESP;
      } else if (d.rec.dwModifyPwdConnId != 0 && conns_.Find(d.rec.dwModifyPwdConnId) != nullptr) {
        d.rec.ulKeepAliveTime = now;
        d.rec.iDevLoginState = NPC_D_PVM_DP_GZJK_DEV_LOGIN_STATE_LOGIN_OK;
        d.rec.ulStateTime = now;
        NPC_F_PVM_GZJK_DoCameraBufData_MODIFY_DEV_PWD(d);
      }
      return;
    }
    case NPC_D_PVM_DP_GZJK_DEV_LOGIN_STATE_WAIT_LOGIN_RESP:
    case NPC_D_PVM_DP_GZJK_DEV_LOGIN_STATE_WAIT_VERIFY_RESP:
      if (since >= kLoginStepSec) {
        Log("NPC_F_PVM_GZJK_DoDevTimer login time-out.");
        NPC_F_PVM_GZJK_SendDevAllCameraConnRespMsg(
            d, d.rec.iDevLoginState == NPC_D_PVM_DP_GZJK_DEV_LOGIN_STATE_WAIT_LOGIN_RESP ? kTimeoutLogin : kTimeoutVerify);
        NPC_F_PVM_GZJK_DeleteDevData(d.id);
      }
      return;
    case NPC_D_PVM_DP_GZJK_DEV_LOGIN_STATE_LOGIN_OK:
      if (now < d.rec.ulKeepAliveTime + kKeepAliveSec) return;
      if (d.rec.dwModifyPwdConnId != 0) {
        // The password change is over; an order still waiting gets its answer.
        NPC_F_PVM_GZJK_SendDevAllCameraConnRespMsg(d, kNoAnswer);
        NPC_F_PVM_GZJK_DeleteDevData(d.id);
        return;
      }
      d.rec.ulKeepAliveTime = now;
      NPC_F_PVM_GZJK_SendDevBeartMsg(d);
      return;
    default:
      return;
  }
}

void NPC_C_PVM_DP_GZJK_Protocol::NPC_F_PVM_GZJK_DoCameraTimer(Dev& d, uint64_t now) {
  for (auto& cam : d.rec.aCameras) {
    if (!cam || cam->iConnectState != 1 || now < cam->ulStateTime + kCameraWaitSec) continue;
    cam->tOrder.Answer(out_, kNoAnswer);
    cam->iConnectState = 0;
    cam->ulStateTime = now;
  }
}
