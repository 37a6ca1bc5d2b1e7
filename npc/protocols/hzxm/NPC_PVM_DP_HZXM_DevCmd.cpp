// The XM module's flows that act on a logged-in device without video: PTZ,
// talk, alarm subscription and the alarms the device pushes, and the serial
// port.
#include <algorithm>
#include <cstring>

#include "npc/bus/NPC_PVM_AudioCodec.h"
#include "npc/bus/NPC_PVM_Msg.h"
#include "npc/protocols/hzxm/NPC_PVM_DP_HZXM_Protocol.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "npc/runtime/NPC_SYS_FuncShare.h"

using npc::RdLe32;
using npc::WrLe16;
using npc::WrLe32;

namespace {

// Length of the common order head, 24 bytes. The fields that the order handlers below read start
// right after it: the camera connection id at offset 24, the order's own parameters from offset
// 28.
constexpr size_t kOrderHead = _NPC_S_PVM_ORDER_MSG_HEAD::kSize;
constexpr size_t kHead = NPC_D_PVM_DP_HZXM_HEAD_LEN;

uint64_t Now() { return npc::Clock::NowMs(); }

// PTZ commands: the device's command text and where Preset, Step and Tour
// come from. Values: a number, or kP1 / kP3 for the order's parameters.
constexpr NPC_INT kP1 = -1000001;
constexpr NPC_INT kP3 = -1000003;
struct PtzRow {
  NPC_INT cmd;
  const char* text;
  NPC_INT preset, step, tour;
};
// Command ids must stay unique, since the lookup in DoOrder_PTZ does not stop at the first match
// and a later duplicate would win. A command missing here is never sent. Example: AddTour (30)
// with first parameter 1 and third parameter 5 goes out as preset 5, step 4, tour 1.
constexpr PtzRow kPtz[] = {
    {8, "SetPreset", kP1, 1, 0},          {9, "ClearPreset", kP1, 1, 0},
    {11, "ZoomTile", 65535, kP1, 0},      {12, "ZoomWide", 65535, kP1, 0},
    {13, "FocusFar", 65535, kP1, 0},      {14, "FocusNear", 65535, kP1, 0},
    {15, "IRISLarge", 65535, kP1, 0},     {16, "IRISSmall", 65535, kP1, 0},
    {21, "DirectionUp", 65535, kP1, 0},   {22, "DirectionDown", 65535, kP1, 0},
    {23, "DirectionLeft", 65535, kP1, 0}, {24, "DirectionRight", 65535, kP1, 0},
    {25, "DirectionLeftUp", 65535, kP1, 0},   {26, "DirectionRightUp", 65535, kP1, 0},
    {27, "DirectionLeftDown", 65535, kP1, 0}, {28, "DirectionRightDown", 65535, kP1, 0},
    {29, "AutoPanOn", 0, 0, 0},           {30, "AddTour", kP3, 4, kP1},
    {33, "DeleteTour", kP3, 0, kP1},      {37, "StartTour", 0, 0, kP1},
    {38, "StopTour", 0, 0, kP1},          {39, "GotoPreset", kP1, 1, 0},
    {40, "ClearTour", 0, 1, kP1},
};

// Only the table value is compared with the markers; the order's parameters pass through
// unchanged, whatever they hold.
NPC_INT PtzValue(NPC_INT v, NPC_INT p1, NPC_INT p3) { return v == kP1 ? p1 : v == kP3 ? p3 : v; }

// Maps the event name a device pushes to the alarm type and text sent up. The text is a stem:
// DoProData_C21_ALARM_REQ appends the start or stop word to it.
struct AlarmEventRow {
  const char* event;
  NPC_INT type;
  const char* text;
};
// Texts are UTF-8 inside the system; a GBK peer gets them converted at its edge.
constexpr AlarmEventRow kAlarmEvents[] = {
    {"VideoMotion", 2, "移动侦测报警"},
    {"VideoBlind", 3, "视频遮挡报警"},
    {"VideoLoss", 4, "视频丢失报警"},
    {"LocalIO", 5, "探头报警"},
};

}  // namespace

// ---------------------------------------------------------------- PTZ

void NPC_C_PVM_DP_HZXM_Protocol::DoOrder_PTZ(Bytes& order) {
  Dev* dev = nullptr;
  Camera* cam = QueryCameraByConnId(RdLe32(order.data() + 24), &dev);
  if (cam == nullptr) {
    AnswerOrderNow(order, 1);
    return;
  }
  // Checked ahead of the send so that a missing connection gets its own code, 2, apart from a
  // failed send, 3.
  if (QueryConnById(dev->dwOrderProTcpConnId) == nullptr) {
    AnswerOrderNow(order, 2);
    return;
  }
  const NPC_DWORD cmd = RdLe32(order.data() + 28);
  const NPC_INT p1 = NPC_INT(RdLe32(order.data() + 32));
  const NPC_INT p3 = NPC_INT(RdLe32(order.data() + 40));
  std::string text;
  NPC_INT preset = 0, step = 0, tour = 0;
  // A stop repeats the last command's text and step, with preset -1 in place of the table's value.
  // Example: command 21 with first parameter 4 sends DirectionUp, preset 65535, step 4; the
  // following 0 sends DirectionUp, preset -1, step 4. Auto pan is the exception, as it has a
  // separate off command.
  if (cmd == 0) {
    // The last command has already been stopped, so a second stop is answered as done without
    // troubling the device.
    if (cam->bPtzStopped) {
      npc::LogF(2, "NPC_F_PVM_HZXM_DoOrderData_ORDER_PTZ bIfSendPtzOrder fail.");
      AnswerOrderNow(order, 0);
      return;
    }
    text = cam->sLastPtzCmd == "AutoPanOn" ? "AutoPanOff" : cam->sLastPtzCmd;
    preset = -1;
    step = cam->iLastPtzStep;
  } else {
    const PtzRow* row = nullptr;
    for (const PtzRow& r : kPtz)
      if (NPC_DWORD(r.cmd) == cmd) row = &r;
    if (row == nullptr) {
      npc::LogF(2, "NPC_F_PVM_HZXM_DoOrderData_ORDER_PTZ i_iPtzCmd fail.");
      AnswerOrderNow(order, 0);
      return;
    }
    text = row->text;
    preset = PtzValue(row->preset, p1, p3);
    step = PtzValue(row->step, p1, p3);
    tour = PtzValue(row->tour, p1, p3);
  }
  if (!SendOrderRequest(*dev, NPC_D_PVM_DP_HZXM_C13_PTZ_REQ,
                        NPC_F_PVM_DP_HZXM_PGT_Generate_C13_PTZ_REQ(vWork_.data(), vWork_.size(), text.c_str(),
                                                                   cam->iChNo, preset, step, tour,
                                                                   dev->sSessionId.c_str()),
                        "NPC_F_PVM_HZXM_DoOrderData_ORDER_PTZ")) {
    AnswerOrderNow(order, 3);
    return;
  }
  // Recorded only after a successful send, so a later stop refers to a command that really went
  // out, and a stop that failed to go out can be tried again.
  cam->sLastPtzCmd = text;
  cam->iLastPtzStep = step;
  cam->bPtzStopped = cmd == 0;
  AnswerOrderNow(order, 0);
}

// ---------------------------------------------------------------- talk

void NPC_C_PVM_DP_HZXM_Protocol::DoOrder_START_TALK(Bytes& order) {
  Dev* dev = nullptr;
  Camera* cam = QueryCameraByConnId(RdLe32(order.data() + 24), &dev);
  if (cam == nullptr) {
    AnswerOrderNow(order, 1);
    return;
  }
  if (dev->iTalkFlowState != NPC_D_PVM_DP_HZXM_TALK_FLOW_STATE_IDLE) {
    npc::LogF(2, "NPC_F_PVM_HZXM_DoOrderData_ORDER_START_TALK 设备正在对讲, 只支持一路对讲.");
    AnswerOrderNow(order, 1);
    return;
  }
  // A camera has room for one held order; starting now would overwrite one that still waits for
  // its answer.
  if (!cam->vHeldOrder.empty()) {
    AnswerOrderNow(order, 3);
    return;
  }
  // The three parameters are not stored in message order: offsets 32 and 36 come first, offset 28
  // last. StopTalkFlow zeroes them.
  dev->aTalkParam[0] = RdLe32(order.data() + 32);
  dev->aTalkParam[1] = RdLe32(order.data() + 36);
  dev->aTalkParam[2] = RdLe32(order.data() + 28);
  if (!StartTalkFlow(*dev, *cam)) {
    AnswerOrderNow(order, 2);
    return;
  }
  // Held only once the flow has begun. The failure paths above have answered the order already,
  // and holding it there would block the camera's next start.
  cam->vHeldOrder = order;
}

// Asks for a second TCP connection to the device, used for talk alone, and puts the flow into its
// first state. The states then run: waiting for the connection, claim sent, talk request sent,
// talking. Returns false with the device's talk fields untouched if no connection slot is free or
// the connect message can't go out.
bool NPC_C_PVM_DP_HZXM_Protocol::StartTalkFlow(Dev& dev, Camera& cam) {
  Conn* c = CreateLogicConn(NPC_D_PVM_DP_HZXM_LOGIN_CONN_TYPE_TALK, dev.iDevPos, cam.iCameraPos);
  if (c == nullptr) return false;
  _NPC_S_PVM_NET_MSG_TCP_CONNECT m;
  m.sDevId = dev.sDevId;
  m.sAddress = dev.sAddress;
  m.usPort = dev.usPort;
  m.dwModuleConnId = c->dwConnId;
  // A bad transport mode is only logged; the connection is still requested.
  if (!m.tOptions.SetMediaTransMode(cam.byMediaTransMode))
    npc::LogF(2, "NPC_F_PVM_HZXM_StartTalkFlow media transport mode %u out of range, 0 used.",
              unsigned(cam.byMediaTransMode));
  NPC_PVM_BYTES out = m.Encode();
  // The slot was taken above but no connect request will go out for it, so it has to be given back
  // here.
  if (out.empty() || pCallback_ == nullptr) {
    FreeLogicConnSlot(*c);
    return false;
  }
  SendNetEventData(out.data(), out.size());
  // This id ties the device to its talk connection: DoOrder_TALK_AUDIO sends on it and
  // StopTalkFlow deletes it.
  dev.dwTalkProTcpConnId = c->dwConnId;
  dev.iTalkCameraPos = cam.iCameraPos;
  dev.iTalkFlowState = NPC_D_PVM_DP_HZXM_TALK_FLOW_STATE_WAIT_CONN_RESULT;
  dev.tTalkStateTime = Now();
  dev.tTalkRecv.Clear();
  dev.tLastTalkData = 0;
  return true;
}

// Returns the device to idle from whichever state the talk is in, dropping the connection, the
// receive buffer and the stored parameters. It sends nothing to the device and answers no order;
// that is left to the callers. DoOrder_STOP_TALK runs it even when no talk is active.
void NPC_C_PVM_DP_HZXM_Protocol::StopTalkFlow(Dev& dev) {
  DeleteLogicConn(dev.dwTalkProTcpConnId);
  dev.dwTalkProTcpConnId = 0;
  dev.iTalkFlowState = NPC_D_PVM_DP_HZXM_TALK_FLOW_STATE_IDLE;
  dev.tTalkStateTime = Now();
  dev.tTalkRecv.Release();
  dev.iTalkCameraPos = -1;
  std::memset(dev.aTalkParam, 0, sizeof(dev.aTalkParam));
}

// Second step of the talk: once the connection is up, claims it for the login session by sending
// that session's id over it. A nonzero result means the connect failed, and the held start order
// is answered with 4. The state check drops a result that arrives when the flow no longer waits
// for one.
void NPC_C_PVM_DP_HZXM_Protocol::OnTalkConnResult(Conn& conn, Dev& dev, NPC_INT result) {
  if (dev.iTalkFlowState != NPC_D_PVM_DP_HZXM_TALK_FLOW_STATE_WAIT_CONN_RESULT) {
    npc::LogF(2, "NPC_F_PVM_HZXM_DoNetData_NET_TCP_CONNECT iTalkFlowState != "
                 "NPC_D_PVM_DP_HZXM_TALK_FLOW_STATE_WAIT_CONN_RESULT.");
    return;
  }
  // Position -1 means no camera is tied to the talk; the flow can go on, but there is nobody to
  // answer.
  Camera* cam = dev.iTalkCameraPos >= 0 ? &dev.aCamera[dev.iTalkCameraPos] : nullptr;
  if (result != 0) {
    npc::LogF(2, "NPC_F_PVM_HZXM_DoNetData_NET_TCP_CONNECT Connect media ch fail.");
    if (cam) SendOrderRespMsg(*cam, 4);
    return;
  }
  const char* text = NPC_F_PVM_DP_HZXM_PGT_Generate_C16_TALK_CLAIM(vWork_.data(), vWork_.size(),
                                                                   dev.sSessionId.c_str());
  if (text == nullptr ||
      !SendXmProDataToUp(conn.dwConnId, NPC_F_PVM_DP_HZXM_PGT_CreateProDataPacket(NPC_D_PVM_DP_HZXM_C16_TALK_CLAIM,
                                                                                  dev.dwSessionId, text)))
    npc::LogF(2, "NPC_F_PVM_HZXM_DoNetData_NET_TCP_CONNECT talk claim not sent.");
  dev.iTalkFlowState = NPC_D_PVM_DP_HZXM_TALK_FLOW_STATE_CLAIM_SENT;
  dev.tTalkStateTime = Now();
}

// Third step: with the claim accepted, sends the "Start" request and answers the held start order.
// Code 0 therefore means that the request was sent, not that the device agreed to talk. A refused
// claim or a failed send answers 4. The return code is read from vRecord_, which must already hold
// this answer.
void NPC_C_PVM_DP_HZXM_Protocol::DoProData_C16_TALK_CLAIM_RSP(Dev& dev) {
  if (dev.iTalkFlowState != NPC_D_PVM_DP_HZXM_TALK_FLOW_STATE_CLAIM_SENT) {
    npc::LogF(2, "NPC_F_PVM_HZXM_DoProData_C16_TALK_CLAIM_RSP iTalkFlowState %d error.", dev.iTalkFlowState);
    return;
  }
  Camera* cam = dev.iTalkCameraPos >= 0 ? &dev.aCamera[dev.iTalkCameraPos] : nullptr;
  const NPC_INT ret = NPC_F_PVM_DP_HZXM_RecInt(vRecord_, NPC_D_HZXM_REC_SIDNAME_RET);
  if (ret != NPC_D_PVM_DP_HZXM_RET_OK) {
    npc::LogF(2, "NPC_F_PVM_HZXM_DoProData_C16_TALK_CLAIM_RSP the device refused the talk claim, code %d.", ret);
    if (cam) SendOrderRespMsg(*cam, 4);
    return;
  }
  npc::InfoF("XM device %s:%u: talk connection claimed", dev.sAddress.c_str(), unsigned(dev.usPort));
  if (!SendOrderRequest(dev, NPC_D_PVM_DP_HZXM_C16_TALK_REQ,
                        NPC_F_PVM_DP_HZXM_PGT_Generate_C16_TALK_REQ(vWork_.data(), vWork_.size(), "Start",
                                                                    dev.sSessionId.c_str()),
                        "NPC_F_PVM_HZXM_DoProData_C16_TALK_CLAIM_RSP")) {
    if (cam) SendOrderRespMsg(*cam, 4);
    return;
  }
  if (cam) SendOrderRespMsg(*cam, 0);
  // From here DoProData_C16_TALK_RSP accepts the device's answer. The receive buffer is emptied so
  // that audio parsing starts at a clean frame boundary.
  dev.iTalkFlowState = NPC_D_PVM_DP_HZXM_TALK_FLOW_STATE_TALK_REQ_SENT;
  dev.tTalkStateTime = Now();
  dev.tTalkRecv.Clear();
}

// Last step: on the device's consent the state becomes talking, the only state in which
// DoOrder_TALK_AUDIO passes audio on. An answer in another state is ignored, for example one that
// comes in after a stop.
void NPC_C_PVM_DP_HZXM_Protocol::DoProData_C16_TALK_RSP(Dev& dev) {
  if (dev.iTalkFlowState != NPC_D_PVM_DP_HZXM_TALK_FLOW_STATE_TALK_REQ_SENT) {
    npc::InfoF("XM answer to the talk request outside its state (%d)", dev.iTalkFlowState);
    return;
  }
  const NPC_INT ret = NPC_F_PVM_DP_HZXM_RecInt(vRecord_, NPC_D_HZXM_REC_SIDNAME_RET);
  if (ret == NPC_D_PVM_DP_HZXM_RET_OK) {
    npc::InfoF("XM device %s:%u: talking", dev.sAddress.c_str(), unsigned(dev.usPort));
    dev.iTalkFlowState = NPC_D_PVM_DP_HZXM_TALK_FLOW_STATE_TALKING;
    dev.tTalkStateTime = Now();
    return;
  }
  npc::LogF(2, "NPC_F_PVM_HZXM_DoProData_C16_TALK_RSP the device refused the talk, code %d.", ret);
  // The start order was answered at the claim: nothing more goes up.
  StopTalkFlow(dev);
}

void NPC_C_PVM_DP_HZXM_Protocol::DoOrder_STOP_TALK(Bytes& order) {
  Dev* dev = nullptr;
  Camera* cam = QueryCameraByConnId(RdLe32(order.data() + 24), &dev);
  if (cam == nullptr) {
    AnswerOrderNow(order, 1);
    return;
  }
  // Must be read before StopTalkFlow, which resets the state to idle. It is true for every state
  // but idle, so a talk still being set up also gets a "Stop".
  const bool wasTalking = dev->iTalkFlowState != NPC_D_PVM_DP_HZXM_TALK_FLOW_STATE_IDLE;
  StopTalkFlow(*dev);
  // The "Stop" can follow the closing of the talk connection because it depends on the order
  // connection. Its outcome is not checked: the talk is already over on this side, and the order
  // is answered 0.
  if (wasTalking && dev->dwOrderProTcpConnId != 0)
    SendOrderRequest(*dev, NPC_D_PVM_DP_HZXM_C16_TALK_REQ,
                     NPC_F_PVM_DP_HZXM_PGT_Generate_C16_TALK_REQ(vWork_.data(), vWork_.size(), "Stop",
                                                                 dev->sSessionId.c_str()),
                     "NPC_F_PVM_HZXM_DoOrderData_ORDER_STOP_TALK");
  AnswerOrderNow(order, 0);
}

// Turns 16-bit little-endian PCM from the order into G.711 A-law frames and sends them on the talk
// connection. It gives no answer; audio that comes while the device is not talking is dropped.
// Example: an order of 412 bytes holds 320 bytes of PCM, so 160 samples, and yields one packet
// with a body of 168 bytes: 8 of frame head and 160 of audio.
void NPC_C_PVM_DP_HZXM_Protocol::DoOrder_TALK_AUDIO(const Bytes& order) {
  constexpr size_t kFixed = _NPC_S_PVM_ORDER_MEDIA_DATA::kFixedSize;  // 92
  // At least one whole sample, two bytes, must follow the fixed part. This also guarantees that
  // the id at offset 24 can be read and that the subtraction below does not wrap.
  if (order.size() <= kFixed + 1) return;
  Dev* dev = nullptr;
  Camera* cam = QueryCameraByConnId(RdLe32(order.data() + 24), &dev);
  if (cam == nullptr || dev->iTalkFlowState != NPC_D_PVM_DP_HZXM_TALK_FLOW_STATE_TALKING) return;
  if (QueryConnById(dev->dwTalkProTcpConnId) == nullptr) return;
  // Rounds down, so an odd last byte is ignored.
  const size_t samples = (order.size() - kFixed) / 2;
  // Frames carry a u16 length: longer input goes as several frames.
  constexpr size_t kMaxFrame = 65535;
  for (size_t done = 0; done < samples;) {
    // Example: 70000 samples go as one frame of 65535 and a second of 4465.
    const size_t n = std::min(kMaxFrame, samples - done);
    vPcm_.resize(n);
    const uint8_t* src = order.data() + kFixed + 2 * done;
    for (size_t i = 0; i < n; ++i) vPcm_[i] = int16_t(npc::RdLe16(src + 2 * i));
    // A-law takes one byte per sample, so n serves both as the sample count and as the audio
    // length in bytes.
    Bytes pkt(kHead + 8 + n);
    _NPC_S_PVM_DP_HZXM_PRO_HEAD h;
    h.byVersion = 0;
    h.dwSessionId = dev->dwSessionId;
    h.usMessageId = NPC_D_PVM_DP_HZXM_C16_TALK_CU_PU_DATA;
    h.dwBodyLen = NPC_DWORD(n + 8);
    h.Write(pkt.data());
    uint8_t* f = pkt.data() + kHead;
    // Frame head inside the body: the start bytes 0, 0, 1, then frame type, codec, a fixed 0x02
    // and the little-endian audio length. The length leaves out these 8 bytes, while dwBodyLen
    // includes them.
    f[0] = 0;
    f[1] = 0;
    f[2] = 1;
    f[3] = NPC_D_PVM_DP_HZXM_FRAME_AUDIO;
    f[4] = NPC_D_PVM_DP_HZXM_TALK_AUDIO_CODEC;
    f[5] = 0x02;
    WrLe16(f + 6, NPC_WORD(n));
    g711a_encode(f + 8, vPcm_.data(), NPC_INT(n));
    if (!SendXmProDataToUp(dev->dwTalkProTcpConnId, pkt)) {
      npc::LogF(2, "NPC_F_PVM_HZXM_DoOrderData_ORDER_MEDIA_DATA talk audio not sent.");
      return;
    }
    done += n;
  }
}

// Collects talk bytes from the device and passes on each audio frame that can be taken out of
// them. Frames need not line up with messages: what can't be parsed yet stays in tTalkRecv for the
// next call.
void NPC_C_PVM_DP_HZXM_Protocol::DoProData_C16_TALK_DATA(Dev& dev, const uint8_t* body, size_t len) {
  // Stamped before the length check, so an empty message counts as talk activity too.
  dev.tLastTalkData = Now();
  if (len == 0) return;
  if (!dev.tTalkRecv.Append(body, len)) {
    npc::LogF(2, "NPC_F_PVM_HZXM_DoProData_C16_TALK_DATA talk buffer full, emptied.");
    // Everything held is dropped, not just the new piece: with a piece missing, the remaining
    // bytes would no longer form whole frames.
    dev.tTalkRecv.Clear();
    return;
  }
  if (dev.iTalkCameraPos < 0 || !dev.aCamera[dev.iTalkCameraPos].bUsed) return;
  Camera& cam = dev.aCamera[dev.iTalkCameraPos];
  _NPC_S_MON_MEDIA_FRAME_HEAD h;
  NPC_BOOL lost = NPC_FALSE;
  while (dev.tTalkRecv.Held() > 0) {
    if (!NPC_F_PVM_DP_HZXM_SP_GetFrameData(dev.tTalkRecv, &h, vPayload_, &lost)) return;
    // Frames of other types and empty ones have already been taken out of the buffer, so skipping
    // them still moves the loop forward.
    if (h.dwMediaType != NPC_D_MON_MEDIA_TYPE_AUDIO || h.dwDataLen == 0) continue;
    SendAudioUp(cam, h, vPayload_.data(), h.dwDataLen);
  }
}

// ---------------------------------------------------------------- alarms

void NPC_C_PVM_DP_HZXM_Protocol::DoOrder_GET_ALARM(Bytes& order, bool start) {
  const char* routine = start ? "NPC_F_PVM_HZXM_DoOrderData_ORDER_START_GET_ALARM"
                              : "NPC_F_PVM_HZXM_DoOrderData_ORDER_STOP_GET_ALARM";
  Dev* dev = nullptr;
  Camera* cam = QueryCameraByConnId(RdLe32(order.data() + 24), &dev);
  if (cam == nullptr) {
    AnswerOrderNow(order, 1);
    return;
  }
  // Two separate cases: code 2 when the device has no order connection id at all, code 3 when it
  // has one but the connection is not found.
  if (dev->dwOrderProTcpConnId == 0) {
    npc::LogF(2, "%s dwOrderProTcpConnId is 0.", routine);
    AnswerOrderNow(order, 2);
    return;
  }
  if (QueryConnById(dev->dwOrderProTcpConnId) == nullptr) {
    AnswerOrderNow(order, 3);
    return;
  }
  if (!SendOrderRequest(*dev, start ? NPC_D_PVM_DP_HZXM_C21_GUARD_REQ : NPC_D_PVM_DP_HZXM_C21_UNGUARD_REQ,
                        NPC_F_PVM_DP_HZXM_PGT_Generate_C21_GUARD_REQ(vWork_.data(), vWork_.size(),
                                                                     dev->sSessionId.c_str()),
                        routine)) {
    AnswerOrderNow(order, 4);
    return;
  }
  AnswerOrderNow(order, 0);
}

// Turns an alarm pushed by the device into an alarm order event for the matching camera. Alarms
// for a channel with no open camera are logged and dropped, since the event needs a camera
// connection id to go to. Example: VideoMotion with status Start becomes type 2 with the text
// 移动侦测报警开始.
void NPC_C_PVM_DP_HZXM_Protocol::DoProData_C21_ALARM_REQ(Dev& dev) {
  const NPC_INT ch = NPC_F_PVM_DP_HZXM_RecInt(vRecord_, NPC_D_HZXM_REC_ALARM_CHANNEL);
  // Channels count from 0, so 0 to 31 are accepted.
  if (ch < 0 || ch >= 32) {
    npc::LogF(2, "NPC_F_PVM_HZXM_DoProData_C21_ALARM_REQ iChNo error.");
    return;
  }
  Camera* cam = nullptr;
  for (Camera& c : dev.aCamera)
    if (c.bUsed && c.iChNo == ch) {
      cam = &c;
      break;
    }
  if (cam == nullptr) {
    npc::LogF(2, "NPC_F_PVM_HZXM_DoProData_C21_ALARM_REQ 通道未打开, 通道号: %d.", ch);
    return;
  }
  if (cam->dwCameraConnId == 0) {
    npc::LogF(2, "NPC_F_PVM_HZXM_DoProData_C21_ALARM_REQ dwCameraConnId is 0.");
    return;
  }
  const std::string event = NPC_F_PVM_DP_HZXM_RecText(vRecord_, NPC_D_HZXM_REC_ALARM_EVENT, 32);
  const std::string status = NPC_F_PVM_DP_HZXM_RecText(vRecord_, NPC_D_HZXM_REC_ALARM_STATUS, 20);
  const std::string start = NPC_F_PVM_DP_HZXM_RecText(vRecord_, NPC_D_HZXM_REC_ALARM_START, 20);
  _NPC_S_PVM_ORDER_ALARM_DATA a;
  a.dwVendorId = NPC_DWORD(iVendorId_);
  a.dwCameraConnId = cam->dwCameraConnId;
  // Default for an event name that is not in the table: it still goes up, as type 1, a device
  // fault. The loop below replaces both fields on a match.
  a.iAlarmType = 1;
  a.sAlarmText = "设备故障报警";
  for (const AlarmEventRow& r : kAlarmEvents)
    if (event == r.event) {
      a.iAlarmType = r.type;
      a.sAlarmText = r.text;
    }
  // Only a stop sets iAlarmValue. With a status that is neither word, the text stays without a
  // suffix and the value keeps its default.
  if (status == "Start") {
    a.sAlarmText += "开始";
  } else if (status == "Stop") {
    a.iAlarmValue = 1;
    a.sAlarmText += "停止";
  }
  NPC_F_SYS_StrTime_To_TdTime(start.c_str(), &a.tAlarmTime);
  NPC_PVM_BYTES out = a.Encode();
  SendOrderEventData(out.data(), out.size());
}

// ---------------------------------------------------------------- serial port

void NPC_C_PVM_DP_HZXM_Protocol::DoOrder_COM_OPEN(Bytes& order) {
  Dev* dev = nullptr;
  Camera* cam = QueryCameraByConnId(RdLe32(order.data() + 24), &dev);
  if (cam == nullptr) {
    AnswerOrderNow(order, 1);
    return;
  }
  // Zero selects RS232 and any other value RS485. DoOrder_COM_CLOSE uses the same rule, so a close
  // has to carry the same value as the open to reach the same port.
  const char* port = RdLe32(order.data() + 28) != 0 ? "RS485" : "RS232";
  if (!SendOrderRequest(*dev, NPC_D_PVM_DP_HZXM_C27_TRANSPARENT_COMM_REQ,
                        NPC_F_PVM_DP_HZXM_PGT_Generate_C27_TRANSPARENT_COMM_REQ(
                            vWork_.data(), vWork_.size(), "Start", port, dev->sSessionId.c_str()),
                        "NPC_F_PVM_HZXM_DoOrderData_ORDER_COM_OPEN")) {
    AnswerOrderNow(order, 2);
    return;
  }
  if (!SendOrderRequest(*dev, NPC_D_PVM_DP_HZXM_C3_CONFIG_SET,
                        NPC_F_PVM_DP_HZXM_PGT_Generate_C3_CONFIG_SET_Uart(
                            vWork_.data(), vWork_.size(), port, dev->sSessionId.c_str(),
                            NPC_INT(RdLe32(order.data() + 36)), NPC_INT(RdLe32(order.data() + 40))),
                        "NPC_F_PVM_HZXM_DoOrderData_ORDER_COM_OPEN")) {
    npc::LogF(2, "NPC_F_PVM_HZXM_DoOrderData_ORDER_COM_OPEN 发送配置请求失败.");
    AnswerOrderNow(order, 3);
    return;
  }
  AnswerOrderNow(order, 0);
}

// Counterpart of DoOrder_COM_OPEN: the same request with "Stop". No settings are sent, so one
// request is enough.
void NPC_C_PVM_DP_HZXM_Protocol::DoOrder_COM_CLOSE(Bytes& order) {
  Dev* dev = nullptr;
  Camera* cam = QueryCameraByConnId(RdLe32(order.data() + 24), &dev);
  if (cam == nullptr) {
    AnswerOrderNow(order, 1);
    return;
  }
  const char* port = RdLe32(order.data() + 28) != 0 ? "RS485" : "RS232";
  if (!SendOrderRequest(*dev, NPC_D_PVM_DP_HZXM_C27_TRANSPARENT_COMM_REQ,
                        NPC_F_PVM_DP_HZXM_PGT_Generate_C27_TRANSPARENT_COMM_REQ(
                            vWork_.data(), vWork_.size(), "Stop", port, dev->sSessionId.c_str()),
                        "NPC_F_PVM_HZXM_DoOrderData_ORDER_COM_CLOSE")) {
    AnswerOrderNow(order, 2);
    return;
  }
  AnswerOrderNow(order, 0);
}

// Passes raw serial bytes to the device unchanged, as the body of one message. The data starts at
// offset 40, after the 24-byte head and 16 bytes of fields. Example: an order of 48 bytes carries
// 8 bytes for the port.
void NPC_C_PVM_DP_HZXM_Protocol::DoOrder_COM_SEND_DATA(Bytes& order) {
  constexpr size_t kData = kOrderHead + 16;  // 40
  // Runs before the camera lookup because it also proves that the id at offset 24 lies inside the
  // order. Exactly 40 bytes means no data and is refused as well.
  if (order.size() <= kData) {
    npc::LogF(2, "NPC_F_PVM_HZXM_DoOrderData_ORDER_COM_SEND_DATA iComDataLen fail.");
    AnswerOrderNow(order, 1);
    return;
  }
  Dev* dev = nullptr;
  Camera* cam = QueryCameraByConnId(RdLe32(order.data() + 24), &dev);
  if (cam == nullptr) {
    AnswerOrderNow(order, 2);
    return;
  }
  const size_t n = order.size() - kData;
  Bytes pkt(kHead + n);
  _NPC_S_PVM_DP_HZXM_PRO_HEAD h;
  h.byVersion = 0;
  h.dwSessionId = dev->dwSessionId;
  h.usMessageId = NPC_D_PVM_DP_HZXM_C27_RS485_WRITE_REQ;
  h.dwBodyLen = NPC_DWORD(n);
  h.Write(pkt.data());
  std::memcpy(pkt.data() + kHead, order.data() + kData, n);
  // The packet is built by hand here rather than through SendOrderRequest, because its body is
  // binary and not generated text. The connection id is therefore checked on the spot; a missing
  // connection and a failed send share code 3.
  if (dev->dwOrderProTcpConnId == 0 || !SendXmProDataToUp(dev->dwOrderProTcpConnId, pkt)) {
    npc::LogF(2, "NPC_F_PVM_HZXM_DoOrderData_ORDER_COM_SEND_DATA NPC_F_PVM_HZXM_SendXmProDataToUp fail.");
    AnswerOrderNow(order, 3);
    return;
  }
  AnswerOrderNow(order, 0);
}
