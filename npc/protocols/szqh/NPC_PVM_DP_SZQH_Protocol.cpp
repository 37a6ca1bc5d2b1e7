/*
 * Runs a device through login, live view, playback, talk, alarms and configuration over one
 * command link. Bytes from the bus enter NPC_F_PVM_InputNetData, gather in the link's history and
 * leave as whole packets for DoSingleProPacket, which picks a handler by command code and state.
 * Orders enter NPC_F_PVM_InputUpOrderData; one that must wait for the device is saved in the
 * camera's tOrder and answered by a later packet or time-out. NPC_F_PVM_Timer drives keep-alives,
 * time-outs and playback pace. Initialisation must come first, and a request built in the shared
 * work buffer must be sent before the next is built.
 */
#include "npc/protocols/szqh/NPC_PVM_DP_SZQH_Protocol.h"

#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>

#include "npc/bus/NPC_MPI_MON_VCP_ConnParam.h"
#include "npc/bus/NPC_PVM_Msg.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "npc/runtime/NPC_SYS_FuncShare.h"
#include "npc/runtime/NPC_SYS_Timer.h"
#include "npc/runtime/NPC_TOOLS_Queue.h"

namespace {

// The byte count and the log latch describe the queue, so they are reset with it. A count left
// behind would make the byte cap in DoMonitorData drop frames of the next playback.
void ClearPlayFrames(_NPC_S_PVM_DP_SZQH_CAMERA_DATA& cam) {
  cam.qFrames.clear();
  cam.uQueuedBytes = 0;
  cam.bQueueCapLogged = false;
}

// Two minutes, measured on two clocks: DoDevTimer counts from ulLoginTime, which restarts when the
// login request goes out, and DoCameraTimer counts from ulStateTime, which does not.
constexpr uint64_t kLoginLimitMs = 120000;
constexpr uint64_t kKeepAliveMs = 3000;
// Counted from ulCfiTime, which DoCfiOrder sets once per order; answers that arrive in between do
// not restart it.
constexpr uint64_t kCfiLimitMs = 4000;
// The 24-byte order head plus the 4-byte camera connection id at +24.
constexpr size_t kCameraOrderMin = 28;
constexpr size_t kMaxPlayFrames = 5000;       // 10,000 queue items of head and payload
// Payload bytes a camera's playback queue holds at most (a device that goes
// on sending while the playback is paused fills it no further).
constexpr size_t kMaxPlayBytes = 64 * 1024 * 1024;
constexpr size_t kMaxMediaBuffer = 0x400000;  // two whole records of the largest size
// DoTalkAudio takes out each whole block on every call, so less than one block (320 or 640 bytes)
// stays behind. The cap of 65536 bytes therefore mainly limits the audio of a single order.
constexpr size_t kMaxPcm = 0x10000;
constexpr size_t kMaxSearchAnswer = NPC_D_PVM_DP_SZQH_MAX_ASSEMBLY;
constexpr size_t kSearchFront = 60;
// Entry layout as DoSearchRsp writes it: name at +0 (128 bytes), length in seconds at +128, type
// at +136, start time at +140 and end time at +152.
constexpr size_t kSearchEntry = 172;
// Result codes of this module.
constexpr NPC_INT kOk = 0;

// The alarm-on sequence of configuration items.
constexpr NPC_WORD kAlarmItems[] = {NPC_D_PVM_DP_SZQH_CFI_SWITCH_3, NPC_D_PVM_DP_SZQH_CFI_AREA,
                                    NPC_D_PVM_DP_SZQH_CFI_SCHEDULE_2, NPC_D_PVM_DP_SZQH_CFI_SWITCH_1,
                                    NPC_D_PVM_DP_SZQH_CFI_SWITCH_2, NPC_D_PVM_DP_SZQH_CFI_SCHEDULE_1};
// Six items, so the file limit below comes to 6 x 2097152 = 12582912 bytes. An item added to the
// list raises the limit with it.
constexpr size_t kAlarmItemCount = sizeof(kAlarmItems) / sizeof(kAlarmItems[0]);
// The keep file holds the originals of the alarm items, one packet each at most.
constexpr uint64_t kKeepFileMax = kAlarmItemCount * NPC_D_PVM_DP_SZQH_MAX_PACKET;

uint64_t NowMs() { return npc::Clock::NowMs(); }

// Guards g_keepDir, which is one value for the whole process and not one per module object.
std::mutex g_keepDirMu;
std::string g_keepDir;

// Gives the UTF-8 input back unchanged when no converter can be opened or a character cannot be
// converted, so a caller may get either encoding. The argument must not be null.
std::string ToGbk(const char* utf8) {
  std::string in(utf8);
  iconv_t cd = iconv_open("GBK", "UTF-8");
  if (cd == iconv_t(-1)) return in;
  std::string out(in.size() * 2 + 4, '\0');
  char* src = in.data();
  char* dst = out.data();
  size_t srcLeft = in.size(), dstLeft = out.size();
  size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
  iconv_close(cd);
  if (r == size_t(-1)) return in;
  // iconv lowers dstLeft by what it wrote. Six Chinese characters are 18 bytes of UTF-8, so the
  // buffer is 40 bytes; 12 are written, 28 are left and the string is cut to 12.
  out.resize(out.size() - dstLeft);
  return out;
}

// Looks at size and magic only; the two check words are tested later by Valid() in DoPretest, so a
// greeting with bad check words still reaches the code that refuses it.
bool IsGreeting(const uint8_t* p, size_t len) {
  return len >= NPC_D_PVM_DP_SZQH_PRETEST_SIZE && npc::RdLe32(p) == NPC_D_PVM_DP_SZQH_PRETEST_MAGIC;
}

}  // namespace

// ---- set-up ------------------------------------------------------------------

NPC_C_PVM_DP_SZQH_Protocol::NPC_C_PVM_DP_SZQH_Protocol() = default;

// The teardown may have run before by an explicit call. The tables then hold no entries and the
// timer handle is null, so those steps find nothing to do.
NPC_C_PVM_DP_SZQH_Protocol::~NPC_C_PVM_DP_SZQH_Protocol() { NPC_F_PVM_UninitDevProtocolModule(); }

void NPC_C_PVM_DP_SZQH_Protocol::SetConfigKeepDir(const std::string& dir) {
  std::lock_guard<std::mutex> lk(g_keepDirMu);
  g_keepDir = dir;
}

// Looks for a folder in a fixed order: the one set by SetConfigKeepDir, then XDG_STATE_HOME, then
// HOME. An environment value counts only when it is an absolute path. With HOME as /home/u the
// result is /home/u/.local/state/vigil/szqh. An empty result means there is no folder:
// LoadKeepFile then reports nothing kept, while SaveKeepFile and AppendKeepFile fail.
std::string NPC_C_PVM_DP_SZQH_Protocol::ConfigKeepDir() {
  {
    std::lock_guard<std::mutex> lk(g_keepDirMu);
    if (!g_keepDir.empty()) return g_keepDir;
  }
  if (const char* s = std::getenv("XDG_STATE_HOME"); s != nullptr && s[0] == '/') return std::string(s) + "/vigil/szqh";
  if (const char* h = std::getenv("HOME"); h != nullptr && h[0] == '/') return std::string(h) + "/.local/state/vigil/szqh";
  return "";
}

void NPC_C_PVM_DP_SZQH_Protocol::Log(const char* text) const { NPC_F_LOG_SR_WriteLog(text, 2); }
void NPC_C_PVM_DP_SZQH_Protocol::Info(const char* text) const { NPC_F_LOG_SR_ShowInfo(text); }

// Returns 1 when the module is ready and 0 when the timer server did not start. A repeated call
// keeps a timer server that is already running, so no second one is started.
NPC_BOOL NPC_C_PVM_DP_SZQH_Protocol::NPC_F_PVM_InitDevProtocolModule(NPC_INT vendorId,
                                                                    NPC_PVM_EventCallback callback,
                                                                    void* user) {
  out_.Init(vendorId, callback, user);
  work_.assign(NPC_D_PVM_DP_SZQH_WORK_BUF_SIZE, 0);
  // Index is the command of a PTZ order, value is the code sent to the device. Entries that stay 0
  // are commands without a code of their own; DoPtz still sends those, with code 0. Command 11
  // goes out as 12 and command 12 as 11.
  ptzCodes_.fill(0);
  ptzCodes_[11] = 12;
  ptzCodes_[12] = 11;
  ptzCodes_[13] = 9;
  ptzCodes_[14] = 10;
  ptzCodes_[15] = 13;
  ptzCodes_[16] = 14;
  ptzCodes_[21] = 3;
  ptzCodes_[22] = 4;
  ptzCodes_[23] = 1;
  ptzCodes_[24] = 2;
  ptzCodes_[29] = 29;
  if (hTimerServer_ == nullptr) hTimerServer_ = NPC_F_SYS_TIMER_StartTimerServer(1);
  if (hTimerServer_ == nullptr) {
    Log("NPC_F_PVM_InitDevProtocolModule NPC_F_SYS_TIMER_StartTimerServer fail.");
    return 0;
  }
  return 1;
}

// The order of steps matters. Devices go first because deleting one sends a disconnect through
// out_ and kills its playback timer through hTimerServer_, so both must still work. Links that
// belong to no device follow, then the buffers, the timer server and, last, out_.
void NPC_C_PVM_DP_SZQH_Protocol::NPC_F_PVM_UninitDevProtocolModule() {
  devs_.ForEach([&](Dev& d) { DeleteDevData(d.id); });
  conns_.ForEach([&](Conn& c) { DeleteConn(c.id, true); });
  NPC_F_PVM_DP_SZQH_PPR_ReleasePacketBuf(&pPacket_, &iPacketCap_, &iPacketLen_);
  NPC_F_PVM_DP_SZQH_PPR_ReleasePacketBuf(&pPayload_, &iPayloadCap_, &iPayloadLen_);
  work_.clear();
  work_.shrink_to_fit();
  if (hTimerServer_ != nullptr) {
    NPC_F_SYS_TIMER_StopTimerServer(hTimerServer_);
    hTimerServer_ = nullptr;
  }
  out_.Reset();
}

// ---- links, devices, cameras ----------------------------------------------------

void NPC_C_PVM_DP_SZQH_Protocol::DeleteConn(NPC_DWORD connId, bool tellBus) {
  // DeleteDevData comes here with id 0 when the link has dropped before, so an id without an entry
  // is a normal case.
  Conn* c = conns_.Find(connId);
  if (c == nullptr) return;
  // The bus is told only when this side ends the link. DoNetTcpDisconnect passes false, as the bus
  // itself reported that link as gone.
  if (tellBus) out_.Disconnect(c->id, c->rec.dwBusConnId);
  conns_.Free(connId);
}

// False when the link is gone, there is nothing to send, or the bus has not yet given its own id
// for the link (dwBusConnId is 0 until DoNetTcpConnect stores it). True is what out_ reports; an
// answer of the device arrives later as a packet of its own.
bool NPC_C_PVM_DP_SZQH_Protocol::SendToDev(Dev& d, const NPC_BYTE* data, NPC_INT len) {
  Conn* c = conns_.Find(d.rec.dwOrderProTcpConnId);
  if (c == nullptr || data == nullptr || len <= 0 || c->rec.dwBusConnId == 0) return false;
  return out_.SendData(c->id, c->rec.dwBusConnId, data, size_t(len));
}

// Walks the whole table. The callback cannot stop the walk, so the !found test is what makes the
// first match win.
NPC_C_PVM_DP_SZQH_Protocol::Dev* NPC_C_PVM_DP_SZQH_Protocol::FindCameraDev(NPC_DWORD cameraConnId) {
  Dev* found = nullptr;
  devs_.ForEach([&](Dev& d) {
    if (!found && d.rec.bHasCamera && d.rec.tCamera.dwCameraConnId == cameraConnId) found = &d;
  });
  return found;
}

// Ends the timer before its queue is freed, because the timer was given that queue for its ticks.
// An id of 0 and a null queue mean there is no pacing, so the method can be called at any time,
// and DoRecordBackplayTimer can set up a new timer afterwards.
void NPC_C_PVM_DP_SZQH_Protocol::StopPacing(Camera& cam) {
  if (cam.dwTimerId != 0 && hTimerServer_ != nullptr) NPC_F_SYS_TIMER_KillTimer(hTimerServer_, cam.dwTimerId);
  cam.dwTimerId = 0;
  cam.dwPeriodMs = 0;
  if (cam.hTickQueue != nullptr) NPC_F_TOOLS_QUEUE_FreeQueue(&cam.hTickQueue);
  cam.hTickQueue = nullptr;
}

void NPC_C_PVM_DP_SZQH_Protocol::DeleteCameraData(Dev& d) {
  if (!d.rec.bHasCamera) return;
  // Must come before the record is reset below: the reset overwrites the timer id and the queue
  // handle, and both could then no longer be released.
  StopPacing(d.rec.tCamera);
  // These bytes can hold a new device password. Replacing the vector would free its memory without
  // clearing it, so it is zeroed first.
  std::fill(d.rec.tCamera.vPwdOrder.begin(), d.rec.tCamera.vPwdOrder.end(), 0);
  d.rec.tCamera = Camera{};
  d.rec.bHasCamera = false;
}

// Frees the link, the camera and the record, after which any reference into the device is dead;
// callers return at once or look the device up again by id. A saved order is not answered here, so
// the login failure paths answer it before they call.
void NPC_C_PVM_DP_SZQH_Protocol::DeleteDevData(NPC_DWORD devId) {
  Dev* d = devs_.Find(devId);
  if (d == nullptr) return;
  DeleteConn(d->rec.dwOrderProTcpConnId, true);
  DeleteCameraData(*d);
  std::fill(d->rec.sPassword.begin(), d->rec.sPassword.end(), '\0');
  devs_.Free(devId);
}

// Gives the result of a login to the waiting connect order. iConnectState 1 means the order waits,
// 2 means connected and 0 not connected. Only state 1 passes the test, so when a failed login
// later runs into its time-out as well, the order is not answered a second time.
void NPC_C_PVM_DP_SZQH_Protocol::SendDevAllCameraConnRespMsg(Dev& d, NPC_INT result) {
  if (!d.rec.bHasCamera || d.rec.tCamera.iConnectState != 1) return;
  Camera& cam = d.rec.tCamera;
  cam.tOrder.Answer(out_, result);
  cam.iConnectState = result == 0 ? 2 : 0;
  cam.ulStateTime = NowMs();
}

// ---- net messages ----------------------------------------------------------------

void NPC_C_PVM_DP_SZQH_Protocol::NPC_F_PVM_InputNetData(const NPC_BYTE* msg, NPC_INT len) {
  _NPC_S_PVM_NET_MSG_HEAD head;
  if (msg == nullptr || len <= 0 || !_NPC_S_PVM_NET_MSG_HEAD::Read(msg, size_t(len), &head)) return;
  switch (head.dwMsgType) {
    case NPC_D_PVM_NET_MSG_NET_TCP_CONNECT: DoNetTcpConnect(msg, size_t(len)); break;
    case NPC_D_PVM_NET_MSG_NET_TCP_DISCONNECT: DoNetTcpDisconnect(msg, size_t(len)); break;
    case NPC_D_PVM_NET_MSG_NET_SEND_DATA: DoNetSendData(msg, size_t(len)); break;
    case NPC_D_PVM_NET_MSG_NET_REDIRECT_DATA: DoNetRedirect(msg, size_t(len)); break;
    default: break;
  }
}

// Follows the link that DoCameraConnect asked for, found by the module's own connection id. After
// a good result nothing is sent: the device speaks first, and its greeting makes DoPretest send
// the login.
void NPC_C_PVM_DP_SZQH_Protocol::DoNetTcpConnect(const uint8_t* msg, size_t len) {
  _NPC_S_PVM_NET_MSG_TCP_CONNECT a;
  if (!_NPC_S_PVM_NET_MSG_TCP_CONNECT::Decode(msg, len, &a) || a.dwMsgKind != NPC_D_PVM_NET_MSG_TYPE_RESPONSE)
    return;
  Conn* c = conns_.Find(a.dwModuleConnId);
  if (c == nullptr) {
    Log("NPC_F_PVM_SZQH_DoNetData_NET_TCP_CONNECT NPC_F_PVM_SZQH_LogicConn_QueryLogicTcpConnDataByProConnId fail.");
    return;
  }
  // The bus id is known before the link is up. Storing it now lets DeleteConn name the link to the
  // bus if the login is given up in the meantime.
  if (a.dwState == NPC_D_PVM_NET_CONNECT_STATE_SETTING_UP) {
    c->rec.dwBusConnId = a.dwBusConnId;
    return;
  }
  if (a.dwState != NPC_D_PVM_NET_CONNECT_STATE_FINISHED) return;
  c->rec.dwBusConnId = a.dwBusConnId;
  Dev* d = devs_.Find(c->rec.dwDevId);
  // A result counts only for the device's current command link while it is still connecting.
  // Without this test a late failure could delete a device that has moved on.
  if (d == nullptr || c->rec.iLogicConnType != NPC_D_PVM_DP_SZQH_LOGIN_CONN_TYPE_ORDER ||
      d->rec.dwOrderProTcpConnId != c->id || d->rec.iDevLoginState != NPC_D_PVM_DP_SZQH_DEV_LOGIN_STATE_CONNECTING)
    return;
  if (a.iResult != 0) {
    char text[96];
    std::snprintf(text, sizeof(text), "连接旗翰命令通道失败，失败码：%d.", a.iResult);
    Log(text);
    // The answer must go out before DeleteDevData, which throws away the saved order.
    SendDevAllCameraConnRespMsg(*d, 3);
    DeleteDevData(d->id);
    return;
  }
  Info("连接旗翰命令通道成功.");
}

// Frees the link but keeps the device record. With dwOrderProTcpConnId at 0 no keep-alives are
// sent and orders that need the link are refused. The record goes when a camera-disconnect order
// arrives or, if the login was not finished, when DoDevTimer finds it overdue.
void NPC_C_PVM_DP_SZQH_Protocol::DoNetTcpDisconnect(const uint8_t* msg, size_t len) {
  _NPC_S_PVM_NET_MSG_CONN_IDS ids;
  if (!_NPC_S_PVM_NET_MSG_CONN_IDS::Decode(msg, len, &ids)) return;
  Info("接收到网络事件：断开TCP连接（请求）.");
  Conn* c = conns_.Find(ids.dwModuleConnId);
  if (c == nullptr) {
    Log("NPC_F_PVM_SZQH_DoNetData_NET_TCP_DISCONNECT NPC_F_PVM_SZQH_LogicConn_QueryLogicTcpConnDataByProConnId fail.");
    return;
  }
  Dev* d = devs_.Find(c->rec.dwDevId);
  if (d != nullptr && d->rec.dwOrderProTcpConnId == c->id) {
    if (d->rec.bHasCamera) {
      Camera& cam = d->rec.tCamera;
      // A connect order that still waits gets a failure as its answer. A connected camera has had
      // its answer already, so it gets a separate notice instead.
      if (cam.iConnectState == 1) {
        SendDevAllCameraConnRespMsg(*d, 5);
      } else if (cam.iConnectState == 2) {
        out_.SendDisconnectNotice(cam.dwCameraConnId, 200, "命令通道断开连接");
      }
    }
    d->rec.dwOrderProTcpConnId = 0;
  }
  DeleteConn(c->id, false);
}

void NPC_C_PVM_DP_SZQH_Protocol::DoNetRedirect(const uint8_t* msg, size_t len) {
  _NPC_S_PVM_NET_MSG_CONN_IDS ids;
  if (!_NPC_S_PVM_NET_MSG_CONN_IDS::Decode(msg, len, &ids)) return;
  Conn* c = conns_.Find(ids.dwModuleConnId);
  if (c == nullptr) {
    Log("NPC_F_PVM_SZQH_DoNetData_NET_REDIRECT_DATA NPC_F_PVM_SZQH_LogicConn_QueryLogicTcpConnDataByProConnId fail.");
    return;
  }
  Dev* d = devs_.Find(c->rec.dwDevId);
  if (d == nullptr || !d->rec.bHasCamera) return;
  Camera& cam = d->rec.tCamera;
  // Arms the backlog rule of DoNetSendData again, which asks for a cache clear once and then holds
  // still until this message comes.
  cam.bCacheCleared = false;
  _NPC_S_MON_MEDIA_FRAME_HEAD h;
  h.dwMediaType = NPC_D_MON_MEDIA_TYPE_REOPEN_DECODER;
  const uint8_t zeros[20] = {};
  out_.SendMedia(cam.dwCameraConnId, h, zeros, sizeof(zeros));
  // Part of a record may be held here. It is dropped so that the next media packet is read from a
  // record start, in step with the decoder that was just told to reopen.
  cam.vMedia.clear();
}

// Packets do not follow message borders: one may span several messages, and one message may bring
// several. With 30 bytes held, an 8-byte keep-alive and 22 bytes of the next packet, the first
// round takes 8 and the second leaves 22 in the history for the next message.
void NPC_C_PVM_DP_SZQH_Protocol::DoNetSendData(const uint8_t* msg, size_t len) {
  _NPC_S_PVM_NET_MSG_SEND_DATA m;
  if (!_NPC_S_PVM_NET_MSG_SEND_DATA::Decode(msg, len, &m) || m.dwMsgKind != NPC_D_PVM_NET_MSG_TYPE_REQUEST ||
      m.dwDataLen == 0)
    return;
  Conn* c = conns_.Find(m.dwModuleConnId);
  if (c == nullptr) {
    Log("NPC_F_PVM_SZQH_DoNetData_NET_SEND_DATA NPC_F_PVM_SZQH_LogicConn_QueryLogicTcpConnDataByProConnId fail.");
    return;
  }
  // Kept by value because a handler may free the link. The loop below finds the link anew by this
  // id before each packet and stops when it is gone.
  const NPC_DWORD connId = c->id;
  // Backlog rule: a peer far behind is asked to drop what it holds.
  if (Dev* d = devs_.Find(c->rec.dwDevId); d != nullptr && d->rec.bHasCamera) {
    Camera& cam = d->rec.tCamera;
    // The threshold is dwBacklogFactor_ seconds of video at the measured size and rate: 4000 bytes
    // a frame at 25 frames and a factor of 3 gives 300000. Size and rate must both be known, since
    // a zero in the product would make the rule fire on the first message.
    if (!cam.bCacheCleared && cam.dwAvgFrameSize > 0 && cam.dwRate > 0 &&
        uint64_t(m.dwAuxWord) >= uint64_t(cam.dwAvgFrameSize) * cam.dwRate * dwBacklogFactor_) {
      out_.ClearCache(c->id, c->rec.dwBusConnId);
      cam.bCacheCleared = true;
      Info("请求对端清除缓存的数据.");
    }
  }
  std::vector<uint8_t>& h = c->rec.vHistory;
  h.insert(h.end(), m.pData, m.pData + m.dwDataLen);
  for (;;) {
    c = conns_.Find(connId);
    if (c == nullptr) return;
    std::vector<uint8_t>& hist = c->rec.vHistory;
    if (hist.empty()) return;
    NPC_INT held = NPC_INT(hist.size());
    const NPC_INT got = NPC_F_PVM_DP_SZQH_PPR_ParserNextProPacket(hist.data(), &held, &pPacket_, &iPacketCap_,
                                                                 &iPacketLen_);
    // Cut to the new length even when no packet came out, because the splitter may have dropped
    // junk from the front.
    hist.resize(size_t(held));
    if (!got) return;
    // The handlers never split again, so the shared packet buffer stays put.
    DoSingleProPacket(connId, pPacket_, size_t(iPacketLen_));
  }
}

// Sorts out one whole packet. Greeting and keep-alive come first because neither has the 24-byte
// head, so reading a command word at +8 would take greeting data for a command or run past the 8
// bytes of a keep-alive.
void NPC_C_PVM_DP_SZQH_Protocol::DoSingleProPacket(NPC_DWORD connId, const uint8_t* p, size_t len) {
  Conn* c = conns_.Find(connId);
  if (c == nullptr) return;
  Dev* d = devs_.Find(c->rec.dwDevId);
  if (d == nullptr) return;
  if (IsGreeting(p, len)) {
    DoPretest(*d, p, len);
    return;
  }
  if (len < 8 || npc::RdLe32(p + 4) == 0) return;  // keep-alive
  if (len < NPC_D_PVM_DP_SZQH_HEAD_SIZE) {
    Log("NPC_F_PVM_SZQH_DoSingleProPacket packet shorter than its head.");
    return;
  }
  const NPC_DWORD cmd = npc::RdLe32(p + 8);
  Camera* cam = d->rec.bHasCamera ? &d->rec.tCamera : nullptr;
  switch (cmd) {
    case NPC_D_PVM_DP_SZQH_RSP_LOGIN_OK:
    case NPC_D_PVM_DP_SZQH_RSP_LOGIN_FAIL:
      DoLoginRsp(*c, *d, cmd, p, len);
      return;
    case NPC_D_PVM_DP_SZQH_RSP_CFI_ACK:
    case NPC_D_PVM_DP_SZQH_RSP_CFI_FAIL:
      // These answers are told apart by the state of the flow alone: 0 waits for the enter
      // request, 1 for an item and 2 for a set request. With no configuration order running they
      // are dropped.
      if (cam == nullptr || cam->dwCfiOrder == 0) return;
      if (cam->iCfiState == 0) {
        DoCfiEnter(*d, cmd);
      } else if (cam->iCfiState == 1) {
        DoCfiGet(*d, cmd, p, len);
      } else {
        DoCfiSet(*d, cmd);
      }
      return;
    case NPC_D_PVM_DP_SZQH_RSP_CFI_DATA:
      // Data is taken in any state. The alarm-on flow asks for its next item straight after a set
      // request, so the item arrives while iCfiState is already 2.
      if (cam != nullptr && cam->dwCfiOrder != 0) DoCfiGet(*d, cmd, p, len);
      return;
    case NPC_D_PVM_DP_SZQH_RSP_SEARCH_OK:
    case NPC_D_PVM_DP_SZQH_RSP_SEARCH_FAIL:
      DoSearchRsp(*d, cmd, p, len);
      return;
    case NPC_D_PVM_DP_SZQH_RSP_PTZ_1:
    case NPC_D_PVM_DP_SZQH_RSP_PTZ_2:
      Info("云台控制响应.");
      return;
    case NPC_D_PVM_DP_SZQH_ALARM_VIDEO_LOSS:
    case NPC_D_PVM_DP_SZQH_ALARM_MOTION:
    case NPC_D_PVM_DP_SZQH_ALARM_SENSOR:
    case NPC_D_PVM_DP_SZQH_ALARM_SENSOR_2:
      DoAlarmData(*d, cmd);
      return;
    case NPC_D_PVM_DP_SZQH_ALARM_IGNORED_1:
    case NPC_D_PVM_DP_SZQH_ALARM_IGNORED_2:
      return;
    case NPC_D_PVM_DP_SZQH_RSP_MEDIA:
      // The first media packet after a live request serves as the device's consent. It completes
      // the open order, and its own content is not passed on.
      if (cam != nullptr && cam->iPlayState == NPC_D_PVM_DP_SZQH_PLAY_LIVE_REQUESTED) {
        DoMonitorRsp(*d);
      } else {
        DoMonitorData(*d, p, len);
      }
      return;
    case NPC_D_PVM_DP_SZQH_RSP_TALK_OK:
    case NPC_D_PVM_DP_SZQH_RSP_TALK_FAIL:
      DoTalkRsp(*d, cmd);
      return;
    case NPC_D_PVM_DP_SZQH_RSP_PACK:
      DoSubPacketData(*d, p, len);
      return;
    default:
      Log("NPC_F_PVM_SZQH_DoSingleProPacket iCmdCode fail.");
      return;
  }
}

// ---- login -------------------------------------------------------------------------

void NPC_C_PVM_DP_SZQH_Protocol::DoPretest(Dev& d, const uint8_t* p, size_t len) {
  _NPC_S_PVM_DP_SZQH_PretestToSend g;
  // A bad greeting fails the connect order but leaves the device in its connecting state, so the
  // login time-out removes the record later.
  if (!_NPC_S_PVM_DP_SZQH_PretestToSend::Read(p, len, &g) || !g.Valid()) {
    Log("非法设备");
    SendDevAllCameraConnRespMsg(d, 1);
    return;
  }
  // Lets one greeting per login through; a repeated one would send the user name and password
  // again.
  if (d.rec.iDevLoginState != NPC_D_PVM_DP_SZQH_DEV_LOGIN_STATE_CONNECTING) {
    Log("NPC_F_PVM_SZQH_DoDhProData_C1_Pertest greeting outside the login, ignored.");
    return;
  }
  // Needed beyond the login: DoTalkAudio chooses the audio coding and block sizes by this type.
  d.rec.iDevType = g.iDevType;
  NPC_INT n = 0;
  if (NPC_F_PVM_DP_SZQH_IsType300(g.iDevType)) {
    NPC_F_PVM_DP_SZQH_PGT_Generate_300_LOGIN_REQ(d.rec.sUser.c_str(), d.rec.sPassword.c_str(), work_.data(), &n);
  } else {
    NPC_F_PVM_DP_SZQH_PGT_Generate_C1_LOGIN_REQ(d.rec.sUser.c_str(), d.rec.sPassword.c_str(), work_.data(), &n);
  }
  const bool sent = SendToDev(d, work_.data(), n);
  std::memset(work_.data(), 0, size_t(n));  // the password does not linger in the work buffer
  if (!sent) {
    Log("NPC_F_PVM_SZQH_DoDhProData_C1_Pertest NPC_F_PVM_SZQH_PRO_SendXmProData_LOGIN fail.");
    return;
  }
  Info("旗翰协议数据：发送登录请求");
  d.rec.iDevLoginState = NPC_D_PVM_DP_SZQH_DEV_LOGIN_STATE_WAIT_LOGIN_RESP;
  // Gives the login answer its own two minutes. When the send above failed, neither state nor time
  // has changed and the connecting limit goes on running.
  d.rec.ulLoginTime = NowMs();
}

// Accepted only on the command link and only while a login answer is due. Success answers the
// connect order and moves to the logged-in state, in which DoDevTimer sends keep-alives. A refusal
// answers the order too but leaves the state as it is, so DoDevTimer deletes the device when the
// limit is reached.
void NPC_C_PVM_DP_SZQH_Protocol::DoLoginRsp(Conn& c, Dev& d, NPC_DWORD cmd, const uint8_t* p, size_t len) {
  if (c.rec.iLogicConnType != NPC_D_PVM_DP_SZQH_LOGIN_CONN_TYPE_ORDER) {
    Log("NPC_F_PVM_SZQH_DoDhProData_LOGIN_RSP iLogicConnType != NPC_D_PVM_DP_SZQH_LOGIN_CONN_TYPE_ORDER.");
    return;
  }
  if (d.rec.iDevLoginState != NPC_D_PVM_DP_SZQH_DEV_LOGIN_STATE_WAIT_LOGIN_RESP) {
    Log("NPC_F_PVM_SZQH_DoDhProData_LOGIN_RSP iDevLoginState != NPC_D_PVM_DP_SZQH_DEV_LOGIN_STATE_WAIT_LOGIN_RESP.");
    return;
  }
  if (cmd == NPC_D_PVM_DP_SZQH_RSP_LOGIN_OK) {
    SendDevAllCameraConnRespMsg(d, kOk);
    Info("登录旗翰设备成功.");
    d.rec.iDevLoginState = NPC_D_PVM_DP_SZQH_DEV_LOGIN_STATE_LOGGED_IN;
    d.rec.ulLoginTime = NowMs();
    // Starts the keep-alive clock, so the first one is due 3 seconds after the login.
    d.rec.ulKeepAliveTime = NowMs();
    return;
  }
  SendDevAllCameraConnRespMsg(d, 1);
  // The reason is the first word behind the 24-byte head, so it needs 28 bytes. A shorter packet
  // gives -1 and ends in the general message.
  const NPC_INT reason = len >= 28 ? NPC_INT(npc::RdLe32(p + 24)) : -1;
  char text[128];
  switch (reason) {
    case 2: std::snprintf(text, sizeof(text), "登录旗翰设备失败，原因：用户名密码错误."); break;
    case 3: std::snprintf(text, sizeof(text), "登录旗翰设备失败，原因：登录超载."); break;
    case 4: std::snprintf(text, sizeof(text), "登录旗翰设备失败，原因：登录拒绝."); break;
    default: std::snprintf(text, sizeof(text), "登录旗翰设备失败，失败码：%d.", reason); break;
  }
  Log(text);
  Log("登录旗翰设备失败.");
}

// ---- live view and media --------------------------------------------------------------

void NPC_C_PVM_DP_SZQH_Protocol::DoMonitorRsp(Dev& d) {
  Camera& cam = d.rec.tCamera;
  cam.tOrder.Answer(out_, kOk);
  cam.iPlayState = NPC_D_PVM_DP_SZQH_PLAY_LIVE;
  cam.ulStateTime = NowMs();
  Info("实时监视请求响应：成功.");
}

// Works on a copy of the head, so that dwDataLen agrees with the bytes sent whatever the caller's
// head held.
void NPC_C_PVM_DP_SZQH_Protocol::SendMediaDataToUp(Camera& cam, const _NPC_S_MON_MEDIA_FRAME_HEAD& head,
                                                   const uint8_t* data, size_t len) {
  _NPC_S_MON_MEDIA_FRAME_HEAD h = head;
  h.dwDataLen = NPC_DWORD(len);
  out_.SendMedia(cam.dwCameraConnId, h, data, len);
}

// Adds everything behind the packet's first 8 bytes to the camera's media buffer, then takes out
// records until none is whole; a record may thus be spread over several packets. Each frame
// updates the stream statistics and then goes by play state: playback frames into the queue, live
// frames up through the gate, and frames in other states nowhere.
void NPC_C_PVM_DP_SZQH_Protocol::DoMonitorData(Dev& d, const uint8_t* p, size_t len) {
  if (!d.rec.bHasCamera || len <= 8) return;
  Camera& cam = d.rec.tCamera;
  // The end state is set before this packet's records are read, so its frames are still queued.
  // DoRecordBackplayTimer plays out the queue and then sends the end mark.
  if (len >= 64 && npc::RdLe32(p + 60) == 4) cam.iPlayState = NPC_D_PVM_DP_SZQH_PLAY_BACK_ENDED;
  cam.ulMediaTime = NowMs();
  if (cam.vMedia.size() + (len - 8) > kMaxMediaBuffer) {
    Log("NPC_F_PVM_SZQH_DoDhProData_C14_MONITOR_DATA media buffer full, emptied.");
    // The bytes lost here break the run of records, so the gate starts over, as it does after a
    // broken record.
    cam.vMedia.clear();
    cam.tGate.Reset();
  }
  cam.vMedia.insert(cam.vMedia.end(), p + 8, p + len);
  _NPC_S_MON_MEDIA_FRAME_HEAD head;
  NPC_DWORD rawTime = 0;
  for (;;) {
    NPC_INT held = NPC_INT(cam.vMedia.size());
    if (held == 0) return;
    NPC_UINT broken = 0;
    // The last raw record time goes back into the head before each call, because the code below
    // replaces dwPosition with a value counted from the file start.
    head.dwPosition = rawTime;
    const NPC_INT got = NPC_F_PVM_DP_SZQH_SP_GetFrameData(&cam.tAudio, cam.vMedia.data(), &held, &head, &pPayload_,
                                                         &iPayloadCap_, &iPayloadLen_, &broken);
    const bool consumed = size_t(held) < cam.vMedia.size();
    cam.vMedia.resize(size_t(held));
    if (broken) cam.tGate.Reset();
    if (!got) {
      // A record without payload (an audio format, say) was taken: go on
      // with the records behind it; a record not yet whole waits.
      if (consumed && held > 0) continue;
      return;
    }
    rawTime = head.dwPosition;
    // With a file from 1000 to 1600 and a record time of 1090, the duration is 600 and the
    // position 90. The tests keep the unsigned differences from wrapping, so a record from before
    // the start is shown at position 0.
    head.dwDuration = cam.dwFileEnd >= cam.dwFileStart ? cam.dwFileEnd - cam.dwFileStart : 0;
    head.dwPosition = rawTime >= cam.dwFileStart ? rawTime - cam.dwFileStart : 0;
    cam.dwPosition = head.dwPosition;
    cam.dwLastWord5 = head.dwVideoExtra;
    const size_t n = size_t(iPayloadLen_);
    if (head.dwMediaType == NPC_D_MON_MEDIA_TYPE_VIDEO) {
      if (head.dwFrameType == NPC_D_MON_FRAME_TYPE_I) {
        cam.dwVideoCodec = head.dwVideoCodec;
        cam.dwWidth = head.dwWidth;
        cam.dwHeight = head.dwHeight;
        cam.dwWord5 = head.dwVideoExtra;
        cam.dwFrameRate = head.dwFrameRate;
        if (cam.dwFrameCount > 0) {
          cam.dwGroupLen = cam.dwFrameCount;
          if (cam.ulByteCount > 0) cam.dwAvgFrameSize = NPC_DWORD(cam.ulByteCount / cam.dwFrameCount);
        }
        cam.dwFrameCount = 0;
        cam.ulByteCount = 0;
      } else {
        head.dwFrameRate = cam.dwFrameRate;
      }
      // dwRate holds the last rate above 0 for the backlog rule, while dwFrameRate may fall to 0,
      // which makes the playback timer use its 100 ms period.
      if (head.dwFrameRate > 0) cam.dwRate = head.dwFrameRate;
      ++cam.dwFrameCount;
      cam.ulByteCount += n;
    }
    switch (cam.iPlayState) {
      case NPC_D_PVM_DP_SZQH_PLAY_BACK:
      case NPC_D_PVM_DP_SZQH_PLAY_BACK_PAUSED:
      case NPC_D_PVM_DP_SZQH_PLAY_BACK_ENDED:
        if (cam.sFileName.empty()) break;  // no playback of this camera: nothing to queue for
        if (cam.qFrames.size() >= kMaxPlayFrames || cam.uQueuedBytes + n > kMaxPlayBytes) {
          // Logged once per overflow; DoRecordBackplayTimer releases the latch when the queue has
          // drained to half. The return leaves the records behind this frame in vMedia, and the
          // next media packet goes on with them.
          if (!cam.bQueueCapLogged)
            npc::LogF(2, "NPC_F_PVM_SZQH_DoDhProData_C14_MONITOR_DATA playback queue holds %zu "
                         "frames, %zu bytes: frames dropped until it drains.",
                      cam.qFrames.size(), cam.uQueuedBytes);
          cam.bQueueCapLogged = true;
          return;
        }
        cam.qFrames.push_back({head, std::vector<uint8_t>(pPayload_, pPayload_ + n)});
        cam.uQueuedBytes += n;
        break;
      case NPC_D_PVM_DP_SZQH_PLAY_LIVE:
        if (cam.tGate.Pass(head)) SendMediaDataToUp(cam, head, pPayload_, n);
        break;
      default:
        break;
    }
  }
}

// Puts a large packet together from pieces. The first piece has 1 at +24 and brings the length
// word at +20; data starts at +36 in each piece. The first piece lays down an 8-byte front of
// magic and length, and later ones are appended as they arrive. With a length word of 3000 the
// packet is whole at 3008 bytes. A new first piece throws away an unfinished packet.
void NPC_C_PVM_DP_SZQH_Protocol::DoSubPacketData(Dev& d, const uint8_t* p, size_t len) {
  if (len < 36) {
    Log("NPC_F_PVM_SZQH_DoDhProData_C14_MONITOR_SubPacketDATA piece shorter than its head.");
    return;
  }
  std::vector<uint8_t>& b = d.rec.vPack;
  if (npc::RdLe32(p + 24) == 1) {
    b.assign(8, 0);
    npc::WrLe32(b.data(), NPC_D_PVM_DP_SZQH_MAGIC);
    npc::WrLe32(b.data() + 4, npc::RdLe32(p + 20));
  } else if (b.empty()) {
    Log("NPC_F_PVM_SZQH_DoDhProData_C14_MONITOR_SubPacketDATA piece without its first piece, dropped.");
    return;
  }
  if (b.size() + (len - 36) > NPC_D_PVM_DP_SZQH_MAX_ASSEMBLY) {
    Log("NPC_F_PVM_SZQH_DoDhProData_C14_MONITOR_SubPacketDATA packet over 2 MB, dropped.");
    b.clear();
    return;
  }
  b.insert(b.end(), p + 36, p + len);
  // Whole once the packet's own length word + 8 bytes are held.
  const size_t want = size_t(npc::RdLe32(b.data() + 4)) + 8;
  if (want > NPC_D_PVM_DP_SZQH_MAX_ASSEMBLY) {
    Log("NPC_F_PVM_SZQH_DoDhProData_C14_MONITOR_SubPacketDATA packet over 2 MB, dropped.");
    b.clear();
    return;
  }
  if (b.size() < want) return;
  std::vector<uint8_t> whole;
  // Taken out before it is handled, so the assembly buffer is empty again and a stray later piece
  // is refused until a new first piece comes.
  whole.swap(b);
  Camera* cam = d.rec.bHasCamera ? &d.rec.tCamera : nullptr;
  if (cam != nullptr && cam->iPlayState == NPC_D_PVM_DP_SZQH_PLAY_LIVE_REQUESTED) {
    DoMonitorRsp(d);
  } else {
    DoMonitorData(d, whole.data(), whole.size());
  }
}

// ---- search --------------------------------------------------------------------------

void NPC_C_PVM_DP_SZQH_Protocol::DoSearchRsp(Dev& d, NPC_DWORD cmd, const uint8_t* p, size_t len) {
  if (!d.rec.bHasCamera) return;
  Camera& cam = d.rec.tCamera;
  // An answer is used only while a search order waits; one that comes after the order is done is
  // ignored.
  if (!cam.tOrder.Pending() || cam.tOrder.OrderId() != NPC_D_PVM_ORDER_QUERY_RECFILE) return;
  if (cmd == NPC_D_PVM_DP_SZQH_RSP_SEARCH_FAIL) {
    Log("录像文件查询响应：失败");
    cam.tOrder.Answer(out_, 1);
    return;
  }
  Info("录像文件查询响应.");
  constexpr size_t kMaxEntries = (kMaxSearchAnswer - kSearchFront) / kSearchEntry;
  // Sized from the packet, 24 bytes an entry and one to spare, so a packet of 2440 bytes gets room
  // for 102. The upper bound is what fits a 2 MB answer: (2097152 - 60) / 172 = 12192 entries.
  std::vector<_NPC_S_PVM_DP_SZQH_REC_ENTRY> entries(std::min<size_t>(kMaxEntries, len / 24 + 1));
  size_t n = 0;
  if (!NPC_F_PVM_DP_SZQH_ReadSearchEntries(p, len, entries.size(), entries.data(), &n)) {
    Log("NPC_F_PVM_SZQH_DoDhProData_C17_FILESEARCH_RSP entry count does not fit the packet.");
    cam.tOrder.Answer(out_, 1);
    return;
  }
  // An entry that ends before it starts is no record: it is left out.
  const size_t read = n;
  n = size_t(std::remove_if(entries.begin(), entries.begin() + std::ptrdiff_t(n),
                            [](const _NPC_S_PVM_DP_SZQH_REC_ENTRY& e) { return e.dwEnd < e.dwStart; }) -
             entries.begin());
  if (n != read)
    npc::LogF(2, "NPC_F_PVM_SZQH_DoDhProData_C17_FILESEARCH_RSP %zu entries end before they start: "
                 "dropped.", read - n);
  std::vector<uint8_t> a(kSearchFront + kSearchEntry * n, 0);
  const std::vector<uint8_t>& saved = cam.tOrder.Bytes();
  // The answer begins as a copy of the saved order, so the fields that identify it go back
  // unchanged. Only the words at +4, +12, +16, +20 and +56 are written anew.
  std::memcpy(a.data(), saved.data(), std::min(saved.size(), kSearchFront));
  npc::WrLe32(a.data() + 4, NPC_D_PVM_ORDER_MSG_TYPE_RESPONSE);
  npc::WrLe32(a.data() + 12, NPC_DWORD(out_.VendorId()));
  npc::WrLe32(a.data() + 16, 0);
  // The length leaves out the 24-byte head: two entries make 60 + 344 = 404 bytes, and the word
  // says 380.
  npc::WrLe32(a.data() + 20, NPC_DWORD(a.size() - 24));
  npc::WrLe32(a.data() + 56, NPC_DWORD(n));
  for (size_t i = 0; i < n; ++i) {
    uint8_t* r = a.data() + kSearchFront + kSearchEntry * i;
    const _NPC_S_PVM_DP_SZQH_REC_ENTRY& e = entries[i];
    char name[128];
    // DoStartPlay reads start, end and channel back out of this name, so the format must stay the
    // same in both places.
    std::snprintf(name, sizeof(name), "%d-%d-ch%d", NPC_INT(e.dwStart), NPC_INT(e.dwEnd), NPC_INT(e.dwChannel));
    npc::WrFixedStr(r, 128, name);
    // Cannot wrap, because entries that end before they start were removed above.
    npc::WrLe32(r + 128, e.dwEnd - e.dwStart);
    NPC_INT type = 255;
    // Turns the device's record type into the type used in orders, so 1 is reported as 4. A type
    // not listed stays 255.
    switch (e.iRecType) {
      case 1: type = 4; break;
      case 2: type = 1; break;
      case 4:
      case 8: type = 8; break;
      default: break;
    }
    npc::WrLe32(r + 136, NPC_DWORD(type));
    _NPC_S_TD_DATE_TIME t{};
    NPC_F_SYS_Timet_To_TdTime(time_t(e.dwStart), &t);
    std::memcpy(r + 140, &t, sizeof(t));
    NPC_F_SYS_Timet_To_TdTime(time_t(e.dwEnd), &t);
    std::memcpy(r + 152, &t, sizeof(t));
  }
  // The answer is this one: the saved order is done with.
  cam.tOrder.Drop();
  out_.SendUp(a.data(), a.size());
}

// ---- talk ----------------------------------------------------------------------------

void NPC_C_PVM_DP_SZQH_Protocol::DoTalkRsp(Dev& d, NPC_DWORD cmd) {
  if (!d.rec.bHasCamera) return;
  Camera& cam = d.rec.tCamera;
  if (!cam.tOrder.Pending() || cam.tOrder.OrderId() != NPC_D_PVM_ORDER_START_TALK) return;
  if (cmd == NPC_D_PVM_DP_SZQH_RSP_TALK_FAIL) {
    cam.tOrder.Answer(out_, 1);
    return;
  }
  cam.tAudio.bTalking = true;
  cam.vPcm.clear();
  cam.vEncoded.clear();
  // The coder carries its prediction from block to block. A new talk must not begin with the
  // state, or the leftover audio, of the one before.
  cam.tAdpcm = adpcm_state_t{};
  const std::vector<uint8_t> zeros(1024, 0);
  NPC_INT n = 0;
  // The order succeeds only if a first packet of 1024 zero bytes goes out; real audio follows
  // through DoTalkAudio.
  const bool ok = NPC_F_PVM_DP_SZQH_PGT_Generate_C13_TALK_SEND_MEDIA(zeros.data(), NPC_INT(zeros.size()),
                                                                    work_.data(), &n) != nullptr &&
                  SendToDev(d, work_.data(), n);
  cam.tOrder.Answer(out_, ok ? kOk : 1);
}

// Gathers PCM from the orders, codes it in fixed blocks and sends it in fixed chunks; what does
// not fill a block or a chunk waits for the next order. For the 300 types, 640 bytes of PCM become
// a 168-byte block and five blocks fill a chunk of 840. For the others, 320 bytes become 160 A-law
// bytes and a chunk is 1024, so chunks and blocks do not line up.
void NPC_C_PVM_DP_SZQH_Protocol::DoTalkAudio(Dev& d, const uint8_t* msg, size_t len) {
  Camera& cam = d.rec.tCamera;
  if (!cam.tAudio.bTalking || len < 92) return;
  const size_t n = npc::RdLe32(msg + 88);
  // The length word at +88 comes from the order and must fit what follows it. The subtraction
  // cannot wrap because len is at least 92 here.
  if (n > len - 92) {
    Log("NPC_F_PVM_SZQH_DoOrderData_ORDER_SEND_MEDIA audio length outside the order.");
    return;
  }
  if (cam.vPcm.size() + n > kMaxPcm) {
    Log("NPC_F_PVM_SZQH_DoOrderData_ORDER_SEND_MEDIA PCM buffer full, dropped.");
    return;
  }
  cam.vPcm.insert(cam.vPcm.end(), msg + 92, msg + 92 + n);
  const bool dvr = NPC_F_PVM_DP_SZQH_IsType300(d.rec.iDevType);
  const size_t pcmBlock = dvr ? 640 : 320;
  size_t off = 0;
  int16_t samples[320];
  while (cam.vPcm.size() - off >= pcmBlock) {
    const size_t count = pcmBlock / 2;
    for (size_t i = 0; i < count; ++i) samples[i] = int16_t(npc::RdLe16(cam.vPcm.data() + off + 2 * i));
    if (dvr) {
      uint8_t block[168] = {0x00, 0x01, 0x52, 0x00};
      // Two samples go into one byte, so 320 samples fill the 160 bytes behind the 8-byte block
      // head.
      adpcm_coder(samples, block + 8, NPC_INT(count), &cam.tAdpcm);
      npc::WrLe16(block + 4, uint16_t(cam.tAdpcm.valprev));
      block[6] = uint8_t(cam.tAdpcm.index);
      block[7] = 0;
      cam.vEncoded.insert(cam.vEncoded.end(), block, block + sizeof(block));
    } else {
      uint8_t codes[160];
      g711a_encode(codes, samples, NPC_INT(count));
      cam.vEncoded.insert(cam.vEncoded.end(), codes, codes + count);
    }
    off += pcmBlock;
  }
  cam.vPcm.erase(cam.vPcm.begin(), cam.vPcm.begin() + std::ptrdiff_t(off));
  const size_t chunk = dvr ? 840 : 1024;
  size_t sentBytes = 0;
  while (cam.vEncoded.size() - sentBytes >= chunk) {
    NPC_INT m = 0;
    NPC_BYTE* r = dvr ? NPC_F_PVM_DP_SZQH_PGT_Generate_C13_TALK_SEND_MEDIA_DVR(cam.vEncoded.data() + sentBytes,
                                                                                NPC_INT(chunk), work_.data(), &m)
                      : NPC_F_PVM_DP_SZQH_PGT_Generate_C13_TALK_SEND_MEDIA(cam.vEncoded.data() + sentBytes,
                                                                            NPC_INT(chunk), work_.data(), &m);
    // An unsent chunk stays in vEncoded and is tried again with the next order. The limit of eight
    // chunks below, 6720 or 8192 bytes, ends this when the link stays down.
    if (r == nullptr || !SendToDev(d, work_.data(), m)) {
      Log("NPC_F_PVM_SZQH_DoOrderData_ORDER_SEND_MEDIA send fail.");
      break;
    }
    sentBytes += chunk;
  }
  cam.vEncoded.erase(cam.vEncoded.begin(), cam.vEncoded.begin() + std::ptrdiff_t(sentBytes));
  if (cam.vEncoded.size() > 8 * chunk) cam.vEncoded.clear();  // the link is failing: do not pile up
}

// ---- alarms --------------------------------------------------------------------------

void NPC_C_PVM_DP_SZQH_Protocol::DoAlarmData(Dev& d, NPC_DWORD cmd) {
  if (!d.rec.bHasCamera) return;
  Camera& cam = d.rec.tCamera;
  // Alarms go up only between an alarm-on and an alarm-off order, even if the device goes on
  // sending them.
  if (!cam.bAlarmReport || cam.dwCameraConnId == 0) return;
  NPC_INT type = 0;
  const char* text = "";
  switch (cmd) {
    case NPC_D_PVM_DP_SZQH_ALARM_VIDEO_LOSS: type = 4; text = "视频丢失报警"; break;
    case NPC_D_PVM_DP_SZQH_ALARM_MOTION: type = 2; text = "移动侦测报警"; break;
    // Covers both sensor codes; DoSingleProPacket passes on no other code besides the two above.
    default: type = 5; text = "探头报警"; break;
  }
  // A 24-byte head and a 576-byte body. The camera id is at +24, the type at +60 and the text in
  // the 512 bytes from +80; the rest stays zero.
  uint8_t m[600] = {};
  _NPC_S_PVM_ORDER_MSG_HEAD h;
  h.dwOrderId = NPC_D_PVM_ORDER_ALARM_DATA;
  h.dwVendorId = NPC_DWORD(out_.VendorId());
  h.dwBodyLen = 576;
  h.Write(m);
  npc::WrLe32(m + 24, cam.dwCameraConnId);
  npc::WrLe32(m + 60, NPC_DWORD(type));
  npc::WrFixedStr(m + 80, 512, ToGbk(text));
  out_.SendUp(m, sizeof(m));
}

// ---- configuration flows ------------------------------------------------------------------

std::string NPC_C_PVM_DP_SZQH_Protocol::KeepFilePath(const Dev& d) const {
  const std::string dir = ConfigKeepDir();
  if (dir.empty()) return "";
  // The name is the hex of the device's address, port and channel: no
  // text from outside steers the path.
  std::string key = d.rec.sAddress + ":" + std::to_string(d.rec.usPort) + ":" + std::to_string(d.rec.tCamera.iChannel);
  std::string hex;
  static const char* kDigits = "0123456789abcdef";
  // Each byte gives exactly two digits, so different keys always give different names: "A1:"
  // becomes 41313a.
  for (unsigned char ch : key) {
    hex.push_back(kDigits[ch >> 4]);
    hex.push_back(kDigits[ch & 15]);
  }
  return dir + "/alarm-" + hex + ".cfg";
}

namespace {
// Makes the folder of the keep file (and its parents) owner-only.
void MakeKeepDir(const std::string& path) {
  const std::string dir = path.substr(0, path.rfind('/'));
  // Starts at 1 to step over the leading slash, so /a/b creates /a and then /a/b. A folder that
  // exists already is accepted and keeps its mode. Any other error ends the loop without a report;
  // the caller notices when the file cannot be written.
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i == dir.size() || dir[i] == '/') {
      const std::string part = dir.substr(0, i);
      if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) break;
    }
  }
}
}  // namespace

// Writes the whole store, or removes the file when the store is empty, so that no file means
// nothing to restore. DoCfiSet calls it at the end of a restore, when the last original has left
// the store.
bool NPC_C_PVM_DP_SZQH_Protocol::SaveKeepFile(const Dev& d) {
  const std::string path = KeepFilePath(d);
  if (path.empty()) {
    Log("NPC_F_PVM_SZQH_SaveKeepFile no folder for the kept settings.");
    return false;
  }
  const std::vector<std::vector<uint8_t>>& store = d.rec.tCamera.vCfiStore;
  if (store.empty()) {
    std::remove(path.c_str());
    return true;
  }
  MakeKeepDir(path);
  // The new content is written beside the old file and then renamed over it. A failed write
  // therefore leaves the earlier originals in place.
  const std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    for (const std::vector<uint8_t>& p : store) f.write(reinterpret_cast<const char*>(p.data()), std::streamsize(p.size()));
    if (!f.good()) {
      Log("NPC_F_PVM_SZQH_SaveKeepFile write fail.");
      std::remove(tmp.c_str());
      return false;
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    Log("NPC_F_PVM_SZQH_SaveKeepFile rename fail.");
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

// Adds one original to the end of the file. DoCfiGet calls it before the edited item is sent, so
// the old settings can still be put back if the process ends halfway through alarm-on.
bool NPC_C_PVM_DP_SZQH_Protocol::AppendKeepFile(const Dev& d, const std::vector<uint8_t>& item) {
  const std::string path = KeepFilePath(d);
  if (path.empty()) {
    Log("NPC_F_PVM_SZQH_SaveKeepFile no folder for the kept settings.");
    return false;
  }
  MakeKeepDir(path);
  std::ofstream f(path, std::ios::binary | std::ios::app);
  f.write(reinterpret_cast<const char*>(item.data()), std::streamsize(item.size()));
  // Pushes the buffered bytes out first, so that a write failure shows in the test below.
  f.flush();
  if (!f.good()) {
    Log("NPC_F_PVM_SZQH_SaveKeepFile write fail.");
    return false;
  }
  return true;
}

// Returns true also when there is no folder or no file, which means nothing was kept. False means
// a file exists but cannot be relied on, and the callers then refuse to change or restore
// anything. The store is replaced only after every record has been read, so a bad file leaves it
// untouched.
bool NPC_C_PVM_DP_SZQH_Protocol::LoadKeepFile(Dev& d) {
  const std::string path = KeepFilePath(d);
  if (path.empty()) return true;
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  if (!f) return true;
  // The file holds at most the originals of the alarm items, each one packet.
  const std::streamoff size = f.tellg();
  if (size < 0 || uint64_t(size) > kKeepFileMax) {
    Log("NPC_F_PVM_SZQH_LoadKeepFile file too long: the kept settings are unknown.");
    return false;
  }
  f.seekg(0);
  std::vector<uint8_t> b(static_cast<size_t>(size));
  if (!f.read(reinterpret_cast<char*>(b.data()), std::streamsize(b.size()))) {
    Log("NPC_F_PVM_SZQH_LoadKeepFile read fail.");
    return false;
  }
  std::vector<std::vector<uint8_t>> store;
  size_t off = 0;
  while (off < b.size()) {
    // 24 + 14 = 38 bytes is the least a record can have, because the item id is the two bytes at
    // packet offset 36.
    if (b.size() - off < NPC_D_PVM_DP_SZQH_HEAD_SIZE + 14 || npc::RdLe32(b.data() + off) != NPC_D_PVM_DP_SZQH_MAGIC) {
      Log("NPC_F_PVM_SZQH_LoadKeepFile bad record, file ignored.");
      return false;
    }
    const size_t n = size_t(npc::RdLe32(b.data() + off + 4)) + 8;
    // The length comes from the file and is checked against the bytes left before anything is
    // copied. A length word of 92 means a record of 100 bytes, and the next one starts right
    // behind it.
    if (n < NPC_D_PVM_DP_SZQH_HEAD_SIZE + 14 || n > b.size() - off) {
      Log("NPC_F_PVM_SZQH_LoadKeepFile bad record length, file ignored.");
      return false;
    }
    store.emplace_back(b.begin() + std::ptrdiff_t(off), b.begin() + std::ptrdiff_t(off + n));
    off += n;
  }
  d.rec.tCamera.vCfiStore = std::move(store);
  Info("旗翰协议消息：读取保存的设备原配置.");
  return true;
}

bool NPC_C_PVM_DP_SZQH_Protocol::SendCfiRecAlarm(Dev& d, NPC_WORD item) {
  NPC_INT n = 0;
  NPC_F_PVM_DP_SZQH_PGT_Generate_C13_CFI_RecAlarm(item, work_.data(), &n);
  return SendToDev(d, work_.data(), n);
}

// Ends a configuration flow with any result. Clearing dwCfiOrder makes DoSingleProPacket ignore
// configuration answers that come later. vCfiStore is left alone, so the originals outlast a
// failed flow. No exit request is sent here; the paths that leave configuration mode send it
// before they call.
void NPC_C_PVM_DP_SZQH_Protocol::FinishCfi(Dev& d, NPC_INT result) {
  Camera& cam = d.rec.tCamera;
  cam.tOrder.Answer(out_, result);
  cam.dwCfiOrder = 0;
  cam.iCfiState = 0;
  cam.bUnaskedLogged = false;
  std::fill(cam.vPwdOrder.begin(), cam.vPwdOrder.end(), 0);
  cam.vPwdOrder.clear();
}

// Sends one kept original per call, and DoCfiSet calls again after each acknowledgement. With two
// originals kept, the first call leaves one and the second sets bCfiDone, so the second
// acknowledgement ends the restore.
bool NPC_C_PVM_DP_SZQH_Protocol::SendCfiStopAlarm(Dev& d) {
  Camera& cam = d.rec.tCamera;
  cam.bCfiDone = false;
  if (cam.vCfiStore.empty()) {
    cam.bCfiDone = true;
    return true;
  }
  std::vector<uint8_t> p = cam.vCfiStore.front();
  // The store holds the packets as the device sent them, so the command word is all that must
  // change to turn an answer into a set request.
  npc::WrLe32(p.data() + 8, NPC_D_PVM_DP_SZQH_CMD_CFI_SET);
  if (!SendToDev(d, p.data(), NPC_INT(p.size()))) return false;
  cam.iCfiState = 2;
  // Taken out only once it was sent. The keep file still has all originals until the last one is
  // acknowledged.
  cam.vCfiStore.erase(cam.vCfiStore.begin());
  if (cam.vCfiStore.empty()) {
    cam.bCfiDone = true;
    Info("旗翰协议消息：设备配置已还原");
  }
  return true;
}

// Handles the answer to the enter request, which is the same for all three orders, and takes the
// first step of its own for each: alarm-on asks for the first item, alarm-off sends the first
// original, and a password change asks for the user item.
void NPC_C_PVM_DP_SZQH_Protocol::DoCfiEnter(Dev& d, NPC_DWORD cmd) {
  Camera& cam = d.rec.tCamera;
  if (cmd == NPC_D_PVM_DP_SZQH_RSP_CFI_FAIL) {
    Log("旗翰协议数据：进入配置失败");
    FinishCfi(d, 1);
    return;
  }
  switch (cam.dwCfiOrder) {
    case NPC_D_PVM_ORDER_START_GET_ALARM:
      cam.uCfiItem = 0;
      if (!SendCfiRecAlarm(d, kAlarmItems[0])) {
        FinishCfi(d, 1);
        return;
      }
      cam.bCfiDone = false;
      cam.iCfiState = 1;
      return;
    case NPC_D_PVM_ORDER_STOP_GET_ALARM: {
      // After a restart the store in memory is empty although the device may still carry the
      // changes, so the file is consulted. If it cannot be read, the flow leaves configuration
      // mode and fails instead of reporting a restore that did not take place.
      if (cam.vCfiStore.empty() && !LoadKeepFile(d)) {
        NPC_INT n = 0;
        NPC_F_PVM_DP_SZQH_PGT_Generate_C13_CFI_EXIT(work_.data(), &n);
        SendToDev(d, work_.data(), n);
        FinishCfi(d, 1);
        return;
      }
      if (cam.vCfiStore.empty()) {
        // Nothing was changed on this device: leave the configuration at once.
        NPC_INT n = 0;
        NPC_F_PVM_DP_SZQH_PGT_Generate_C13_CFI_EXIT(work_.data(), &n);
        SendToDev(d, work_.data(), n);
        FinishCfi(d, kOk);
        return;
      }
      Info("旗翰协议消息：还原设备配置.");
      if (!SendCfiStopAlarm(d)) FinishCfi(d, 1);
      return;
    }
    case NPC_D_PVM_ORDER_MODIFY_DEV_PWD: {
      NPC_INT n = 0;
      NPC_F_PVM_DP_SZQH_PGT_Generate_C13_CFI_GETUserInfo(work_.data(), &n);
      if (!SendToDev(d, work_.data(), n)) {
        FinishCfi(d, 1);
        return;
      }
      cam.iCfiState = 1;
      return;
    }
    default:
      return;
  }
}

// Edits the item the device sent and returns the same packet as a set request. In the alarm-on
// flow the request for the next item follows at once, without waiting for the acknowledgement;
// DoCfiSet passes over these acknowledgements until the sixth item has set bCfiDone.
void NPC_C_PVM_DP_SZQH_Protocol::DoCfiGet(Dev& d, NPC_DWORD cmd, const uint8_t* p, size_t len) {
  Camera& cam = d.rec.tCamera;
  if (cmd == NPC_D_PVM_DP_SZQH_RSP_CFI_FAIL) {
    Log("旗翰协议数据：获取配置失败");
    FinishCfi(d, 1);
    return;
  }
  if (cmd != NPC_D_PVM_DP_SZQH_RSP_CFI_DATA) return;
  const size_t body = npc::RdLe32(p + 20);
  // Besides holding the item id at +36, the packet must be exactly as long as its length word
  // says. It is sent back whole and may go into the keep file, where LoadKeepFile finds the next
  // record by that same word.
  if (len < NPC_D_PVM_DP_SZQH_HEAD_SIZE + 14 || body > len - NPC_D_PVM_DP_SZQH_HEAD_SIZE ||
      size_t(npc::RdLe32(p + 4)) + 8 != len) {
    Log("NPC_F_PVM_SZQH_DoDhProData_CFI_GET item shorter than its head.");
    FinishCfi(d, 1);
    return;
  }
  // The edit is made on a copy, because the untouched packet is what gets stored as the original.
  std::vector<uint8_t> edited(p, p + len);
  uint8_t* item = edited.data() + NPC_D_PVM_DP_SZQH_HEAD_SIZE;
  const NPC_INT itemLen = NPC_INT(len - NPC_D_PVM_DP_SZQH_HEAD_SIZE);
  npc::WrLe32(edited.data() + 8, NPC_D_PVM_DP_SZQH_CMD_CFI_SET);
  if (cam.dwCfiOrder == NPC_D_PVM_ORDER_START_GET_ALARM) {
    const NPC_WORD id = npc::RdLe16(p + 36);
    // Only the item asked for is kept and changed; others are not ours.
    if (cam.uCfiItem >= kAlarmItemCount || id != kAlarmItems[cam.uCfiItem]) {
      if (!cam.bUnaskedLogged) {
        char text[96];
        std::snprintf(text, sizeof(text), "NPC_F_PVM_SZQH_DoDhProData_CFI_GET unasked item 0x%X ignored.", unsigned(id));
        Log(text);
        cam.bUnaskedLogged = true;
      }
      return;
    }
    if (!NPC_F_PVM_SZQH_Cfi_RecvAlarm(cam.iChannel, item, itemLen)) {
      Log("NPC_F_PVM_SZQH_DoDhProData_CFI_GET NPC_F_PVM_SZQH_Cfi_RecvAlarm item too short for the channel.");
      FinishCfi(d, 1);
      return;
    }
    // Keep the original unless an earlier run kept it already (a second
    // alarm-on must not take its own edits for the originals).
    bool kept = false;
    // The id can be read from each stored packet, since both ways into the store, the check above
    // and LoadKeepFile, demand at least 38 bytes.
    for (const std::vector<uint8_t>& s : cam.vCfiStore) kept = kept || npc::RdLe16(s.data() + 36) == id;
    if (!kept) {
      cam.vCfiStore.emplace_back(p, p + len);
      // A failed write is logged and the change goes ahead; the original is then held in vCfiStore
      // only, for as long as the device record lives.
      if (!AppendKeepFile(d, cam.vCfiStore.back())) Log("NPC_F_PVM_SZQH_DoDhProData_CFI_GET the original settings could not be kept.");
      char text[96];
      std::snprintf(text, sizeof(text), "旗翰协议消息：修改设备配置项 0x%X 以上报报警.", unsigned(id));
      Info(text);
    }
    if (!SendToDev(d, edited.data(), NPC_INT(edited.size()))) {
      FinishCfi(d, 1);
      return;
    }
    cam.iCfiState = 2;
    ++cam.uCfiItem;
    // uCfiItem now names the item awaited next. After the last one it equals the count, nothing
    // more is asked for, and bCfiDone lets the next acknowledgement complete the order.
    if (cam.uCfiItem < kAlarmItemCount) {
      if (!SendCfiRecAlarm(d, kAlarmItems[cam.uCfiItem])) FinishCfi(d, 1);
    } else {
      cam.bCfiDone = true;
    }
    return;
  }
  if (cam.dwCfiOrder == NPC_D_PVM_ORDER_MODIFY_DEV_PWD) {
    char pwd[33] = {};
    // The copy starts at order byte 24, so offset 68 is order byte 92, and 68 + 32 explains the
    // 100 bytes required. The 33rd byte of the buffer stays zero and ends the text.
    if (cam.vPwdOrder.size() >= 100) std::memcpy(pwd, cam.vPwdOrder.data() + 68, 32);
    const NPC_INT ok = NPC_F_PVM_SZQH_Cfi_ChangePWD(item, itemLen, pwd);
    std::memset(pwd, 0, sizeof(pwd));
    const bool sent = ok && SendToDev(d, edited.data(), NPC_INT(edited.size()));
    // The edited packet contains the new password, so it is wiped after sending just like the
    // local copy.
    std::fill(edited.begin(), edited.end(), 0);
    if (!sent) {
      Log("NPC_F_PVM_SZQH_DoDhProData_CFI_GET NPC_F_PVM_SZQH_Cfi_ChangePWD fail.");
      FinishCfi(d, 1);
      return;
    }
    cam.iCfiState = 2;
    cam.bCfiDone = true;
  }
}

void NPC_C_PVM_DP_SZQH_Protocol::DoCfiSet(Dev& d, NPC_DWORD cmd) {
  Camera& cam = d.rec.tCamera;
  if (cmd == NPC_D_PVM_DP_SZQH_RSP_CFI_FAIL) {
    Log("旗翰协议数据：保存配置失败");
    FinishCfi(d, 1);
    return;
  }
  // Set once the last set request of the flow has gone out, so this acknowledgement closes the
  // flow: leave configuration mode, remove the keep file after a restore, and answer the order.
  if (cam.bCfiDone) {
    Info("旗翰协议数据：保存配置成功");
    NPC_INT n = 0;
    NPC_F_PVM_DP_SZQH_PGT_Generate_C13_CFI_EXIT(work_.data(), &n);
    SendToDev(d, work_.data(), n);
    if (cam.dwCfiOrder == NPC_D_PVM_ORDER_STOP_GET_ALARM) SaveKeepFile(d);  // restored: the file goes
    FinishCfi(d, kOk);
    return;
  }
  if (cam.dwCfiOrder == NPC_D_PVM_ORDER_STOP_GET_ALARM && !SendCfiStopAlarm(d)) FinishCfi(d, 1);
}

void NPC_C_PVM_DP_SZQH_Protocol::DoCfiOrder(Dev& d, const uint8_t* msg, size_t len, NPC_DWORD orderId) {
  Camera& cam = d.rec.tCamera;
  if (cam.tOrder.RefuseIfBusy(out_, msg, len, 2, 4)) return;
  // The flag is switched before the link is tested, so reporting to the upper side starts or stops
  // even if the order itself then fails.
  if (orderId == NPC_D_PVM_ORDER_START_GET_ALARM) cam.bAlarmReport = true;
  if (orderId == NPC_D_PVM_ORDER_STOP_GET_ALARM) cam.bAlarmReport = false;
  if (conns_.Find(d.rec.dwOrderProTcpConnId) == nullptr) {
    out_.AnswerOrder(msg, len, 2);
    return;
  }
  if (orderId == NPC_D_PVM_ORDER_MODIFY_DEV_PWD) {
    if (len < 124) {
      out_.AnswerOrder(msg, len, 2);
      return;
    }
    // The body behind the 24-byte head, 100 bytes as DoCfiGet expects. It is kept because the
    // password is needed only when the device has delivered its user item, two answers later.
    cam.vPwdOrder.assign(msg + 24, msg + 124);
  }
  if (orderId == NPC_D_PVM_ORDER_START_GET_ALARM && cam.vCfiStore.empty() && !LoadKeepFile(d)) {
    out_.AnswerOrder(msg, len, 1);  // the originals kept before are unknown: nothing is changed
    return;
  }
  NPC_INT n = 0;
  NPC_F_PVM_DP_SZQH_PGT_Generate_C13_CFI_ENTER(work_.data(), &n);
  if (!SendToDev(d, work_.data(), n)) {
    out_.AnswerOrder(msg, len, 2);
    return;
  }
  cam.ulCfiTime = NowMs();
  cam.iCfiState = 0;
  cam.dwCfiOrder = orderId;
  if (!cam.tOrder.Save(msg, len)) {
    // Without a saved order nobody could be answered later, so the flow is called off and the
    // device's reply to the enter request will be ignored.
    cam.dwCfiOrder = 0;
    out_.AnswerOrder(msg, len, 4);
  }
}

// ---- orders -----------------------------------------------------------------------------

void NPC_C_PVM_DP_SZQH_Protocol::NPC_F_PVM_InputUpOrderData(const NPC_BYTE* msg, NPC_INT len) {
  _NPC_S_PVM_ORDER_MSG_HEAD head;
  if (msg == nullptr || len <= 0 || !_NPC_S_PVM_ORDER_MSG_HEAD::Read(msg, size_t(len), &head)) return;
  if (head.dwMsgKind != NPC_D_PVM_ORDER_MSG_TYPE_REQUEST) return;  // only requests come down to be served
  const size_t n = size_t(len);
  // Served before the camera lookup, because no device record exists yet for its connection id.
  if (head.dwOrderId == NPC_D_PVM_ORDER_CAMERA_CONNECT) {
    DoCameraConnect(msg, n);
    return;
  }
  NPC_DWORD camId = 0;
  const bool hasCam = n >= kCameraOrderMin && NPC_F_PVM_ORDER_GetCameraConnId(msg, n, &camId);
  Dev* d = hasCam ? FindCameraDev(camId) : nullptr;
  switch (head.dwOrderId) {
    case NPC_D_PVM_ORDER_CAMERA_DISCONNECT:
      if (d != nullptr) DeleteDevData(d->id);
      // Disconnecting an unknown camera also succeeds, since the wanted state already holds.
      out_.AnswerOrder(msg, n, kOk);
      return;
    case NPC_D_PVM_ORDER_OPEN_REALPLAY:
      if (d == nullptr) {
        out_.AnswerOrder(msg, n, 1);
        return;
      }
      DoOpenRealplay(*d, msg, n);
      return;
    case NPC_D_PVM_ORDER_CLOSE_REALPLAY:
      if (d != nullptr) {
        Camera& cam = d->rec.tCamera;
        if (d->rec.dwOrderProTcpConnId == 0) {
          Log("NPC_F_PVM_SZQH_StopCameraRealplayFlow in_pDevData->dwOrderProTcpConnId == 0.");
        } else {
          NPC_INT m = 0;
          NPC_F_PVM_DP_SZQH_PGT_Generate_C14_StopMONITOR_REQ(cam.iChannel, cam.iStreamNo, work_.data(), &m);
          SendToDev(*d, work_.data(), m);
        }
        // A live request that still waits for its first media packet is answered here; otherwise
        // its order would stay pending and block the next ones.
        if (cam.iPlayState == NPC_D_PVM_DP_SZQH_PLAY_LIVE_REQUESTED) cam.tOrder.Answer(out_, 4);
        cam.iPlayState = NPC_D_PVM_DP_SZQH_PLAY_NONE;
        cam.tGate.Reset();
        cam.vMedia.clear();
      }
      out_.AnswerOrder(msg, n, kOk);
      return;
    case NPC_D_PVM_ORDER_PTZ:
    case NPC_D_PVM_ORDER_STOP_PLAY_RECFILE:
    case NPC_D_PVM_ORDER_STOP_TALK: {
      if (d == nullptr) {
        out_.AnswerOrder(msg, n, 1);
        return;
      }
      if (conns_.Find(d->rec.dwOrderProTcpConnId) == nullptr) {
        out_.AnswerOrder(msg, n, 2);
        return;
      }
      if (head.dwOrderId == NPC_D_PVM_ORDER_PTZ) {
        DoPtz(*d, msg, n);
        return;
      }
      Camera& cam = d->rec.tCamera;
      NPC_INT m = 0;
      if (head.dwOrderId == NPC_D_PVM_ORDER_STOP_PLAY_RECFILE) {
        NPC_F_PVM_DP_SZQH_PGT_Generate_C13_REC_STOP_PLAY(work_.data(), &m);
        // The local side of the playback ends whether or not the stop request can be sent. With no
        // file name and the stopping state, DoMonitorData discards frames that are still on their
        // way.
        StopPacing(cam);
        ClearPlayFrames(cam);
        cam.sFileName.clear();
        cam.iPlayState = NPC_D_PVM_DP_SZQH_PLAY_BACK_STOPPING;
      } else {
        NPC_F_PVM_DP_SZQH_PGT_Generate_C13_TALK_STOP(work_.data(), &m);
        cam.tAudio.bTalking = false;
        cam.vPcm.clear();
        cam.vEncoded.clear();
      }
      out_.AnswerOrder(msg, n, SendToDev(*d, work_.data(), m) ? kOk : 3);
      return;
    }
    case NPC_D_PVM_ORDER_QUERY_RECFILE:
      if (d == nullptr) {
        out_.AnswerOrder(msg, n, 1);
        return;
      }
      DoSearch(*d, msg, n);
      return;
    case NPC_D_PVM_ORDER_START_PLAY_RECFILE:
      if (d == nullptr) {
        out_.AnswerOrder(msg, n, 1);
        return;
      }
      DoStartPlay(*d, msg, n);
      return;
    case NPC_D_PVM_ORDER_CTRL_PLAY_RECFILE:
      if (d == nullptr) {
        out_.AnswerOrder(msg, n, 1);
        return;
      }
      DoCtrlPlay(*d, msg, n);
      return;
    case NPC_D_PVM_ORDER_START_TALK:
      if (d == nullptr) {
        out_.AnswerOrder(msg, n, 1);
        return;
      }
      DoStartTalk(*d, msg, n);
      return;
    case NPC_D_PVM_ORDER_START_GET_ALARM:
    case NPC_D_PVM_ORDER_STOP_GET_ALARM:
    case NPC_D_PVM_ORDER_MODIFY_DEV_PWD:
      if (d == nullptr) {
        out_.AnswerOrder(msg, n, 1);
        return;
      }
      DoCfiOrder(*d, msg, n, head.dwOrderId);
      return;
    case NPC_D_PVM_ORDER_MEDIA_DATA:
      // Audio orders get no answer, whether or not their audio was used.
      if (d != nullptr) DoTalkAudio(*d, msg, n);
      return;
    default:
      Log("NPC_F_PVM_InputUpOrderData fail. 未定义的命令ID");
      return;
  }
}

// Creates the device with its camera and starts the login. On success no answer is given here: the
// order stays saved until the login result, a lost link or a time-out answers it. The order must
// hold the camera id at +24 and 512 bytes of parameter text from +28, 540 bytes in all.
void NPC_C_PVM_DP_SZQH_Protocol::DoCameraConnect(const uint8_t* msg, size_t len) {
  constexpr size_t kTextEnd = 28 + 512;
  if (len < kTextEnd) {
    out_.AnswerOrder(msg, len, 1);
    return;
  }
  // One byte more than is copied, so the text is terminated even when all 512 bytes are used. It
  // contains the password and is wiped right after parsing, on good and bad input alike.
  char text[513] = {};
  std::memcpy(text, msg + 28, 512);
  NPC_INT vendor = 0, channel = 0, stream = 0;
  char devId[64] = {}, addr[128] = {}, user[64] = {}, pwd[64] = {};
  NPC_USHORT port = 0;
  const bool read = NPC_F_MPI_MON_VCP_P2PGeneral_GetConnParam(text, &vendor, devId, sizeof(devId), addr, sizeof(addr),
                                                              &port, user, sizeof(user), pwd, sizeof(pwd), &channel,
                                                              &stream) != 0;
  std::memset(text, 0, sizeof(text));
  // The device record keeps 31-byte texts: longer values are refused, not cut.
  if (!read || std::strlen(devId) > 31 || std::strlen(user) > 31 || std::strlen(pwd) > 31 || channel < 0 ||
      channel > 31 || stream < 0 || stream > 1) {
    std::memset(pwd, 0, sizeof(pwd));
    Log("NPC_F_PVM_SZQH_DoOrderData_ORDER_CAMERA_CONNECT NPC_F_MPI_MON_VCP_P2PGeneral_GetConnParam fail.");
    out_.AnswerOrder(msg, len, 1);
    return;
  }
  Dev* d = devs_.Create();
  if (d == nullptr) {
    std::memset(pwd, 0, sizeof(pwd));
    Log("NPC_F_PVM_SZQH_CreateDevData not idle pos.");
    out_.AnswerOrder(msg, len, 2);
    return;
  }
  d->rec.sDevId = devId;
  d->rec.sAddress = addr;
  d->rec.usPort = port;
  d->rec.sUser = user;
  d->rec.sPassword = pwd;
  std::memset(pwd, 0, sizeof(pwd));
  d->rec.bHasCamera = true;
  Camera& cam = d->rec.tCamera;
  cam.iChannel = channel;
  cam.iStreamNo = stream;
  cam.dwCameraConnId = npc::RdLe32(msg + 24);
  if (!cam.tOrder.Save(msg, len)) {
    out_.AnswerOrder(msg, len, 5);
    DeleteDevData(d->id);
    return;
  }
  cam.iConnectState = 1;
  cam.ulStateTime = NowMs();
  // Login flow: the command link first; the device greets once it is up.
  Info("开始启动设备登录.");
  Conn* c = conns_.Create();
  if (c == nullptr) {
    Log("NPC_F_PVM_SZQH_StartDevLoginFlow NPC_F_PVM_SZQH_LogicConn_CreateLogicTcpConnData fail.");
    cam.tOrder.Answer(out_, 6);
    DeleteDevData(d->id);
    return;
  }
  c->rec.iLogicConnType = NPC_D_PVM_DP_SZQH_LOGIN_CONN_TYPE_ORDER;
  c->rec.dwDevId = d->id;
  if (!out_.Connect(d->rec.sDevId, d->rec.sAddress, d->rec.usPort, c->id, 0)) {
    Log("NPC_F_PVM_SZQH_StartDevLoginFlow NPC_F_PVM_SZQH_SendNetMsg_TCP_CONNECT fail.");
    // The device does not know this link yet, as dwOrderProTcpConnId is set only below.
    // DeleteDevData would not free it, so it is freed here.
    conns_.Free(c->id);
    cam.tOrder.Answer(out_, 6);
    DeleteDevData(d->id);
    return;
  }
  d->rec.dwOrderProTcpConnId = c->id;
  d->rec.iDevLoginState = NPC_D_PVM_DP_SZQH_DEV_LOGIN_STATE_CONNECTING;
  d->rec.ulLoginTime = NowMs();
}

// Sends the live request and leaves the order saved; the first media packet answers it through
// DoMonitorRsp. Result 3 refuses a camera whose play state is not idle, so live view and playback
// never share the media buffer.
void NPC_C_PVM_DP_SZQH_Protocol::DoOpenRealplay(Dev& d, const uint8_t* msg, size_t len) {
  Camera& cam = d.rec.tCamera;
  if (cam.tOrder.RefuseIfBusy(out_, msg, len, 2, 4)) return;
  if (cam.iPlayState != NPC_D_PVM_DP_SZQH_PLAY_NONE) {
    out_.AnswerOrder(msg, len, 3);
    return;
  }
  if (!cam.tOrder.Save(msg, len)) {
    out_.AnswerOrder(msg, len, 2);
    return;
  }
  // The stream word is optional. 0 or 1 replaces the stream chosen at connect time, and any other
  // value leaves that choice in force.
  if (len >= 32) {
    const NPC_DWORD s = npc::RdLe32(msg + 28);
    if (s < 2) cam.iStreamNo = NPC_INT(s);
  }
  Info("开始启动摄像机实时预览.");
  NPC_INT m = 0;
  NPC_F_PVM_DP_SZQH_PGT_Generate_C14_MONITOR_REQ(cam.iChannel, cam.iStreamNo, work_.data(), &m);
  if (!SendToDev(d, work_.data(), m)) {
    cam.tOrder.Answer(out_, 4);
    return;
  }
  // Remains of an earlier stream would otherwise be joined to the first record of the new one.
  cam.tGate.Reset();
  cam.vMedia.clear();
  cam.iPlayState = NPC_D_PVM_DP_SZQH_PLAY_LIVE_REQUESTED;
  cam.ulStateTime = NowMs();
}

void NPC_C_PVM_DP_SZQH_Protocol::DoPtz(Dev& d, const uint8_t* msg, size_t len) {
  if (len < 36) {
    out_.AnswerOrder(msg, len, 3);
    return;
  }
  const NPC_DWORD cmd = npc::RdLe32(msg + 28);
  // The bound keeps the lookup inside the table. Commands from 256 up go out with code 0, like
  // those without an entry.
  const NPC_DWORD code = cmd < 256 ? ptzCodes_[cmd] : 0;
  NPC_INT m = 0;
  NPC_F_PVM_DP_SZQH_PGT_Generate_C13_PTZ_REQ(d.rec.tCamera.iChannel, NPC_F_PVM_DP_SZQH_PtzSpeed(npc::RdLe32(msg + 32)),
                                             code, work_.data(), &m);
  out_.AnswerOrder(msg, len, SendToDev(d, work_.data(), m) ? kOk : 3);
}

void NPC_C_PVM_DP_SZQH_Protocol::DoSearch(Dev& d, const uint8_t* msg, size_t len) {
  Camera& cam = d.rec.tCamera;
  if (cam.tOrder.RefuseIfBusy(out_, msg, len, 2, 4)) return;
  // 56 bytes cover the start time at +28, the end time at +40 and the record type at +52.
  if (conns_.Find(d.rec.dwOrderProTcpConnId) == nullptr || len < 56) {
    out_.AnswerOrder(msg, len, 2);
    return;
  }
  NPC_INT type = -1;
  // Turns the type of the order into the device's own, so 1 is searched as 2. A type not listed is
  // sent as -1.
  switch (NPC_INT(npc::RdLe32(msg + 52))) {
    case 1: type = 2; break;
    case 2: type = 4; break;
    case 4: type = 1; break;
    case 8: type = 8; break;
    default: break;
  }
  _NPC_S_TD_DATE_TIME a{}, b{};
  std::memcpy(&a, msg + 28, sizeof(a));
  std::memcpy(&b, msg + 40, sizeof(b));
  const NPC_DWORD start = NPC_DWORD(NPC_F_SYS_TdTime_To_Timet(&a));
  const NPC_DWORD end = NPC_DWORD(NPC_F_SYS_TdTime_To_Timet(&b));
  if (!cam.tOrder.Save(msg, len)) {
    out_.AnswerOrder(msg, len, 2);
    return;
  }
  NPC_INT m = 0;
  NPC_F_PVM_DP_SZQH_PGT_Generate_C13_SEARCHREC_REQ(cam.iChannel, start, end, type, work_.data(), &m);
  if (!SendToDev(d, work_.data(), m)) cam.tOrder.Answer(out_, 3);
}

void NPC_C_PVM_DP_SZQH_Protocol::DoStartPlay(Dev& d, const uint8_t* msg, size_t len) {
  Camera& cam = d.rec.tCamera;
  if (cam.tOrder.RefuseIfBusy(out_, msg, len, 2, 4)) return;
  // Save stands last in the condition, so it runs only when the other tests have passed, and a
  // refused order is not left behind as pending.
  if (conns_.Find(d.rec.dwOrderProTcpConnId) == nullptr || len < 28 + 128 || !cam.tOrder.Save(msg, len)) {
    out_.AnswerOrder(msg, len, 1);
    return;
  }
  char name[129] = {};
  std::memcpy(name, msg + 28, 128);
  int start = 0, end = 0, ch = 0;
  // The name is one that DoSearchRsp made up: "100-400-ch2" plays 100 to 400 on channel 2. A range
  // that runs backwards is refused, since the duration is later taken as an unsigned difference.
  if (std::sscanf(name, "%d-%d-ch%d", &start, &end, &ch) != 3 || ch < 0 || ch > 31 || end < start) {
    Log("NPC_F_PVM_SZQH_DoOrderData_ORDER_START_PLAY_RECFILE file name fail.");
    cam.tOrder.Answer(out_, 1);
    return;
  }
  // Timer, ticks, frames and partial records of an earlier playback go before the new range is
  // set, or they would be shown as part of the new file.
  StopPacing(cam);
  ClearPlayFrames(cam);
  cam.vMedia.clear();
  cam.dwFileStart = NPC_DWORD(start);
  cam.dwFileEnd = NPC_DWORD(end);
  cam.dwPosition = 0;
  // Holds back the first request for more frames until the clock reaches the next second.
  cam.ulMoreFramesSec = npc::Clock::NowSec();
  NPC_INT m = 0;
  NPC_F_PVM_DP_SZQH_PGT_Generate_C13_REC_PLAY(ch, cam.dwFileStart, cam.dwFileEnd, work_.data(), &m);
  if (!SendToDev(d, work_.data(), m)) {
    cam.tOrder.Answer(out_, 1);
    return;
  }
  cam.iPlayState = NPC_D_PVM_DP_SZQH_PLAY_BACK;
  cam.ulPlayTime = NowMs();
  cam.sFileName = name;
  // Only the tick queue is made here. The timer is set by the first DoRecordBackplayTimer call,
  // which derives its period from the frame rate.
  if (!NPC_F_TOOLS_QUEUE_InitQueue(&cam.hTickQueue, NPC_D_SYS_TIMER_TICK_QUEUE_SIZE)) {
    Log("NPC_F_PVM_SZQH_DoOrderData_ORDER_START_PLAY_RECFILE NPC_F_TOOLS_QUEUE_InitQueue fail.");
    cam.tOrder.Answer(out_, 1);
    return;
  }
  cam.tOrder.Answer(out_, kOk);
}

// Code 4 jumps, 2 resumes and 1 pauses. Any other code changes nothing and is answered with
// success as well.
void NPC_C_PVM_DP_SZQH_Protocol::DoCtrlPlay(Dev& d, const uint8_t* msg, size_t len) {
  Camera& cam = d.rec.tCamera;
  if (conns_.Find(d.rec.dwOrderProTcpConnId) == nullptr) {
    out_.AnswerOrder(msg, len, 2);
    return;
  }
  const NPC_DWORD code = len >= 32 ? npc::RdLe32(msg + 28) : 0;
  switch (code) {
    case 4: {
      const NPC_DWORD offset = len >= 36 ? npc::RdLe32(msg + 32) : 0;
      NPC_INT m = 0;
      NPC_F_PVM_DP_SZQH_PGT_Generate_C13_REC_STOP_PLAY(work_.data(), &m);
      SendToDev(d, work_.data(), m);
      ClearPlayFrames(cam);
      cam.vMedia.clear();
      // Data of the old position may still wait on the bus. It is cleared after the stop and
      // before the new play request, so that it does not show up behind the jump.
      if (Conn* c = conns_.Find(d.rec.dwOrderProTcpConnId)) out_.ClearCache(c->id, c->rec.dwBusConnId);
      // The offset counts from the file start. With a file from 1000 to 1600, an offset of 700
      // gives 1700 and is held at 1600. The 64-bit sum keeps a huge offset from wrapping to an
      // early time.
      uint64_t from = uint64_t(cam.dwFileStart) + offset;
      if (from > cam.dwFileEnd) from = cam.dwFileEnd;
      NPC_F_PVM_DP_SZQH_PGT_Generate_C13_REC_PLAY(cam.iChannel, NPC_DWORD(from), cam.dwFileEnd, work_.data(), &m);
      SendToDev(d, work_.data(), m);
      // A jump after the end starts playing again, while a paused playback stays paused.
      if (cam.iPlayState == NPC_D_PVM_DP_SZQH_PLAY_BACK_ENDED) cam.iPlayState = NPC_D_PVM_DP_SZQH_PLAY_BACK;
      break;
    }
    case 2:
      cam.iPlayState = NPC_D_PVM_DP_SZQH_PLAY_BACK;
      if (cam.hTickQueue != nullptr) {
        uint8_t tick[64];
        // The timer runs on during a pause and its ticks pile up unread. All but one are thrown
        // away, or the frames would go up in one burst on resuming.
        while (NPC_F_TOOLS_QUEUE_GetCount(cam.hTickQueue) > 1) {
          NPC_INT l = sizeof(tick);
          NPC_F_TOOLS_QUEUE_GetData(cam.hTickQueue, tick, &l, 0);
        }
      }
      break;
    case 1:
      // The pause is local and the device is not told. DoCameraTimer just stops calling
      // DoRecordBackplayTimer, so no frames go up and no more are asked for.
      cam.iPlayState = NPC_D_PVM_DP_SZQH_PLAY_BACK_PAUSED;
      break;
    default:
      break;
  }
  out_.AnswerOrder(msg, len, kOk);
}

void NPC_C_PVM_DP_SZQH_Protocol::DoStartTalk(Dev& d, const uint8_t* msg, size_t len) {
  Camera& cam = d.rec.tCamera;
  if (cam.tOrder.RefuseIfBusy(out_, msg, len, 2, 4)) return;
  if (conns_.Find(d.rec.dwOrderProTcpConnId) == nullptr) {
    out_.AnswerOrder(msg, len, 2);
    return;
  }
  NPC_INT m = 0;
  NPC_F_PVM_DP_SZQH_PGT_Generate_C13_TALK_BEGIN(work_.data(), &m);
  if (!SendToDev(d, work_.data(), m)) {
    out_.AnswerOrder(msg, len, 3);
    return;
  }
  // DoTalkRsp accepts the device's reply only while this order is saved, and gives the answer
  // then.
  if (!cam.tOrder.Save(msg, len)) out_.AnswerOrder(msg, len, 4);
}

// ---- timers ------------------------------------------------------------------------------

void NPC_C_PVM_DP_SZQH_Protocol::DoRecordBackplayTimer(Dev& d) {
  Camera& cam = d.rec.tCamera;
  const NPC_INT rate = NPC_INT(cam.dwFrameRate);
  // At 25 frames a second the period is 1000 / 33 = 30 ms, shorter than the 40 ms between frames.
  // An unknown rate uses 100 ms, and a rate of 100 or more uses 20 ms.
  const NPC_DWORD period = rate <= 0 ? 100 : rate >= 100 ? 20 : NPC_DWORD(1000 / (rate + 8));
  if (cam.hTickQueue == nullptr && !NPC_F_TOOLS_QUEUE_InitQueue(&cam.hTickQueue, NPC_D_SYS_TIMER_TICK_QUEUE_SIZE)) {
    Log("NPC_F_PVM_SZQH_DoRecordBackplayTimer NPC_F_TOOLS_QUEUE_InitQueue fail.");
    return;
  }
  if (cam.dwTimerId == 0) {
    cam.dwTimerId = NPC_F_SYS_TIMER_SetTimer(hTimerServer_, 1, period, cam.hTickQueue, uintptr_t(cam.dwCameraConnId));
    if (cam.dwTimerId == 0) {
      Log("NPC_F_PVM_SZQH_DoRecordBackplayTimer NPC_F_SYS_TIMER_SetTimer fail.");
      return;
    }
    cam.dwPeriodMs = period;
  } else if (cam.dwPeriodMs != period) {
    if (NPC_F_SYS_TIMER_ReSetTimer(hTimerServer_, cam.dwTimerId, period)) {
      // Noted only when the change worked, so after a failure the periods still differ and the
      // next call tries again.
      cam.dwPeriodMs = period;
    } else {
      Log("NPC_F_PVM_SZQH_DoRecordBackplayTimer NPC_F_SYS_TIMER_ReSetTimer fail.");
    }
  }
  uint8_t tick[64];
  // Each tick releases one frame, so the pace comes from the timer and not from how often this
  // method is called. A tick that finds no frame is used up.
  for (;;) {
    NPC_INT l = sizeof(tick);
    if (!NPC_F_TOOLS_QUEUE_GetData(cam.hTickQueue, tick, &l, 0)) break;
    if (cam.qFrames.empty()) break;
    _NPC_S_PVM_DP_SZQH_PLAY_FRAME f = std::move(cam.qFrames.front());
    cam.qFrames.pop_front();
    // The minimum keeps the unsigned count from wrapping below zero.
    cam.uQueuedBytes -= std::min(cam.uQueuedBytes, f.vData.size());
    // The latch opens at half the caps, 32 MB and 2500 frames. A queue that hovers at its limit
    // thus does not log again for every dropped frame.
    if (cam.uQueuedBytes <= kMaxPlayBytes / 2 && cam.qFrames.size() <= kMaxPlayFrames / 2)
      cam.bQueueCapLogged = false;
    SendMediaDataToUp(cam, f.tHead, f.vData.data(), f.vData.size());
  }
  if (cam.iPlayState == NPC_D_PVM_DP_SZQH_PLAY_BACK_ENDED) {
    if (cam.qFrames.empty()) {
      // Every frame of the range is up: the empty frame marks the end.
      _NPC_S_MON_MEDIA_FRAME_HEAD h;
      h.dwEndMark = NPC_D_MON_END_MARK_PLAYBACK_STOP;
      h.dwPosition = cam.dwPosition;
      h.dwDuration = cam.dwFileEnd - cam.dwFileStart;
      SendMediaDataToUp(cam, h, nullptr, 0);
      // With the name empty and the state set to stopping, DoCameraTimer no longer comes here, so
      // the end frame goes up only once.
      StopPacing(cam);
      cam.sFileName.clear();
      cam.iPlayState = NPC_D_PVM_DP_SZQH_PLAY_BACK_STOPPING;
    }
    return;
  }
  const uint64_t sec = npc::Clock::NowSec();
  // Asks for more once fewer than ten frames are queued, but not twice in the same second, as the
  // frames need time to arrive. The request carries the extra word of the last frame received.
  if (cam.qFrames.size() < 10 && sec > cam.ulMoreFramesSec) {
    NPC_INT m = 0;
    NPC_F_PVM_DP_SZQH_PGT_Generate_C13_REC_PROFRAME(cam.dwLastWord5, work_.data(), &m);
    SendToDev(d, work_.data(), m);
    cam.ulMoreFramesSec = sec;
  }
}

void NPC_C_PVM_DP_SZQH_Protocol::NPC_F_PVM_Timer() {
  const uint64_t now = NowMs();
  devs_.ForEach([&](Dev& d) {
    // Copied first because DoDevTimer may delete the device; the camera part runs only if the id
    // is still found afterwards.
    const NPC_DWORD id = d.id;
    DoDevTimer(d, now);
    if (Dev* still = devs_.Find(id)) DoCameraTimer(*still, now);
  });
}

void NPC_C_PVM_DP_SZQH_Protocol::DoDevTimer(Dev& d, uint64_t nowMs) {
  switch (d.rec.iDevLoginState) {
    case NPC_D_PVM_DP_SZQH_DEV_LOGIN_STATE_LOGGED_IN:
      if (nowMs - d.rec.ulKeepAliveTime >= kKeepAliveMs && d.rec.dwOrderProTcpConnId != 0) {
        NPC_INT m = 0;
        NPC_F_PVM_DP_SZQH_PGT_Generate_C1_KEEPALIVE_REQ(work_.data(), &m);
        SendToDev(d, work_.data(), m);
        // The clock moves on even when the send failed, so the next attempt comes 3 seconds later
        // and not on every timer call.
        d.rec.ulKeepAliveTime = nowMs;
      }
      return;
    case NPC_D_PVM_DP_SZQH_DEV_LOGIN_STATE_CONNECTING:
    case NPC_D_PVM_DP_SZQH_DEV_LOGIN_STATE_WAIT_LOGIN_RESP:
      if (nowMs - d.rec.ulLoginTime >= kLoginLimitMs) {
        Log("NPC_F_PVM_SZQH_DoDevTimer login time-out.");
        // Result 6 means that no greeting was accepted in time, 7 that the login request got no
        // good answer. An order answered before is not answered again.
        SendDevAllCameraConnRespMsg(d, d.rec.iDevLoginState == NPC_D_PVM_DP_SZQH_DEV_LOGIN_STATE_CONNECTING ? 6 : 7);
        DeleteDevData(d.id);
      }
      return;
    default:
      return;
  }
}

void NPC_C_PVM_DP_SZQH_Protocol::DoCameraTimer(Dev& d, uint64_t nowMs) {
  if (!d.rec.bHasCamera) return;
  Camera& cam = d.rec.tCamera;
  // This limit runs from the connect order and can be reached before the one in DoDevTimer. If the
  // greeting comes after 100 seconds, the device may wait for its login answer until 220, but the
  // order is answered at 120. The device itself is kept.
  if (cam.iConnectState == 1 && nowMs - cam.ulStateTime >= kLoginLimitMs) {
    cam.tOrder.Answer(out_, 4);
    cam.iConnectState = 0;
    cam.ulStateTime = nowMs;
  }
  // A paused playback is left out on purpose of the state test: its frames stay queued until it is
  // resumed. An ended one is served only while it has a file name.
  if (cam.iPlayState == NPC_D_PVM_DP_SZQH_PLAY_BACK ||
      (cam.iPlayState == NPC_D_PVM_DP_SZQH_PLAY_BACK_ENDED && !cam.sFileName.empty()))
    DoRecordBackplayTimer(d);
  if (cam.dwCfiOrder != 0 && cam.iCfiState == 1 && nowMs - cam.ulCfiTime > kCfiLimitMs) {
    Log("NPC_F_PVM_SZQH_DoCameraTimer configuration time-out.");
    FinishCfi(d, 4);
  }
}
