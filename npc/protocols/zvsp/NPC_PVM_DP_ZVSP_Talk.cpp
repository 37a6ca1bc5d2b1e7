// Talk: the user's voice down to a ZVSP device over a talk connection of
// its own. The device names its codec in the talk start answer; PCM from
// the camera is coded to it here (G.711 in 320-byte frames, IMA ADPCM in
// whole 256-byte blocks with the encoder state carried across blocks).
#include <algorithm>
#include <cstring>

#include "npc/bus/NPC_PVM_AudioCodec.h"
#include "npc/bus/NPC_PVM_Msg.h"
#include "npc/protocols/zvsp/NPC_PVM_DP_ZVSP_Protocol.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SYS_Clock.h"

using npc::RdLe16;
using npc::RdLe32;
using npc::WrLe32;

namespace {

// Offset of the audio within a media order. An order of this size or less holds no audio and
// DoOrder_MEDIA_DATA drops it.
constexpr size_t kMediaOrderPayload = _NPC_S_PVM_ORDER_MEDIA_DATA::kFixedSize;  // 92
constexpr NPC_DWORD kTalkBitsPerSample = 16;

uint64_t Now() { return npc::Clock::NowMs(); }

}  // namespace

// Opens the talk connection and leaves the order unanswered on success. The copy in vTalkHeldOrder
// is answered later by DoPro_P4_TALK_START, by a failure in OnTalkConnResult or by
// DoOrder_STOP_TALK. Only failures met here are answered at once, and they leave the state IDLE,
// so a later start is accepted.
void NPC_C_PVM_DP_ZVSP_Protocol::DoOrder_START_TALK(Bytes& order) {
  Dev* dev = nullptr;
  Camera* cam = QueryCameraByConnId(RdLe32(order.data() + 24), &dev);
  if (cam == nullptr) {
    npc::LogF(2, "NPC_F_PVM_ZVSP_DoOrderData_ORDER_START_TALK camera not found.");
    AnswerOrderNow(order, NPC_D_PVM_ERRORCODE_CONN_CLOSED);
    return;
  }
  if (cam->iTalkFlowState != NPC_D_PVM_DP_ZVSP_TALK_FLOW_STATE_IDLE) {
    // A second start would leave the first talk connection behind.
    npc::LogF(2, "NPC_F_PVM_ZVSP_DoOrderData_ORDER_START_TALK talk already in state %d.",
              cam->iTalkFlowState);
    AnswerOrderNow(order, NPC_D_PVM_ERRORCODE_TALKING);
    return;
  }
  cam->vTalkHeldOrder = order;
  npc::InfoF("ZVSP camera %08x: start talk", cam->dwCameraConnId);
  Conn* c = CreateLogicConn(NPC_D_PVM_DP_ZVSP_LOGIN_CONN_TYPE_TALK, dev->iDevPos, cam->iCameraPos);
  if (c == nullptr || pCallback_ == nullptr) {
    // A connection made while no callback is set has to go again, because its id is not yet in the
    // camera and StopTalk could not find it.
    if (c) DeleteLogicConn(c->dwConnId);
    npc::LogF(2, "NPC_F_PVM_ZVSP_DoOrderData_ORDER_START_TALK requesting the talk connection failed.");
    Bytes held;
    // Swapping the held order out before answering empties the field, so no later path can answer
    // the same start twice.
    held.swap(cam->vTalkHeldOrder);
    AnswerOrderNow(held, NPC_D_PVM_ERRORCODE_CONNECT_FAIL);
    return;
  }
  _NPC_S_PVM_NET_MSG_TCP_CONNECT m;
  m.sDevId = dev->sDevId;
  m.sAddress = dev->sAddress;
  m.usPort = dev->usPort;
  // The logic connection's own id travels in the connect message and is also kept as
  // dwTalkProTcpConnId, the id used for sending and deleting.
  m.dwModuleConnId = c->dwConnId;
  if (!m.tOptions.SetMediaTransMode(cam->byMediaTransMode))
    npc::LogF(2, "NPC_C_PVM_DP_ZVSP_Protocol media transfer mode %u out of range, 0 used.",
              unsigned(cam->byMediaTransMode));
  NPC_PVM_BYTES out = m.Encode();
  SendNetMsg(out.data(), out.size());
  cam->dwTalkProTcpConnId = c->dwConnId;
  cam->iTalkFlowState = NPC_D_PVM_DP_ZVSP_TALK_FLOW_STATE_CONNECTING;
  cam->tTalkFlowTime = Now();
  // Each talk starts with a fresh ADPCM step index and no PCM left from the talk before.
  cam->iAdpcmIndex = 0;
  cam->vTalkBuf.clear();
}

// Can be repeated: an unknown camera or an idle talk is answered with success too. When a start is
// still held, its answer goes out before the stop's own.
void NPC_C_PVM_DP_ZVSP_Protocol::DoOrder_STOP_TALK(Bytes& order) {
  if (Camera* cam = QueryCameraByConnId(RdLe32(order.data() + 24))) {
    // A start still waiting hears that it was given up.
    if (!cam->vTalkHeldOrder.empty()) {
      Bytes held;
      held.swap(cam->vTalkHeldOrder);
      AnswerOrderNow(held, NPC_D_PVM_ERRORCODE_CONN_CLOSED);
    }
    StopTalk(*cam, "stop order");
  }
  AnswerOrderNow(order, NPC_D_PVM_ERRORCODE_SUCCESS);
}

// Common end of every talk: deletes the connection and resets the state, the device's format and
// the buffered audio. It does not touch vTalkHeldOrder, so a caller with a start pending must take
// and answer that order itself. An idle camera without a connection is reset without a log line.
void NPC_C_PVM_DP_ZVSP_Protocol::StopTalk(Camera& cam, const char* why) {
  if (cam.iTalkFlowState != NPC_D_PVM_DP_ZVSP_TALK_FLOW_STATE_IDLE || cam.dwTalkProTcpConnId != 0)
    npc::InfoF("ZVSP camera %08x: talk stopped (%s)", cam.dwCameraConnId, why);
  DeleteLogicConn(cam.dwTalkProTcpConnId);
  cam.dwTalkProTcpConnId = 0;
  cam.iTalkFlowState = NPC_D_PVM_DP_ZVSP_TALK_FLOW_STATE_IDLE;
  cam.tTalkFlowTime = Now();
  // Codec 0 matches no branch of the media code, so audio is refused until a device names its
  // codec again.
  cam.iDevAudioCodecId = 0;
  cam.dwDevAudioParamA = cam.dwDevAudioSampleRate = cam.dwDevAudioParamB = 0;
  // Swapping with an empty temporary gives the memory back; clear() would keep the capacity.
  Bytes().swap(cam.vTalkBuf);
  cam.iAdpcmIndex = 0;
}

// Second step of the start: once connected, asks the device to begin talking. The held order stays
// unanswered on success, since the device can still refuse.
void NPC_C_PVM_DP_ZVSP_Protocol::OnTalkConnResult(Conn& conn, Dev& dev, Camera& cam, NPC_INT result) {
  // A result that arrives after a stop finds the state IDLE and is dropped here.
  if (cam.iTalkFlowState != NPC_D_PVM_DP_ZVSP_TALK_FLOW_STATE_CONNECTING) {
    npc::LogF(2, "NPC_F_PVM_ZVSP_DoNetData_NET_TCP_CONNECT iTalkFlowState error.");
    return;
  }
  // Answers the held start, if there still is one, then resets the talk. StopTalk deletes the talk
  // connection, so the callers return straight after it and do not use conn again.
  auto fail = [&](NPC_INT code) {
    Bytes held;
    held.swap(cam.vTalkHeldOrder);
    if (!held.empty()) AnswerOrderNow(held, code);
    StopTalk(cam, "talk connection failed");
  };
  if (result != 0) {
    npc::LogF(2, "NPC_F_PVM_ZVSP_DoNetData_NET_TCP_CONNECT Connect talk ch fail, result: %d.", result);
    fail(NPC_D_PVM_ERRORCODE_CONNECT_FAIL);
    return;
  }
  NPC_PVM_ZVSP_BYTES req = NPC_F_PVM_ZVSP_NewRequest(NPC_D_PVM_DP_ZVSP_P4_TALK_START, 0);
  WrLe32(req.data() + 20, dev.dwLoginHandle);
  WrLe32(req.data() + 24, NPC_DWORD(cam.iChNo));
  if (!NPC_F_PVM_ZVSP_PRO_SendProDataToDev(conn.dwConnId, req)) {
    npc::LogF(2, "NPC_F_PVM_ZVSP_DoNetData_NET_TCP_CONNECT sending talk start failed.");
    fail(NPC_D_PVM_ERRORCODE_CONN_CLOSED);
    return;
  }
  // DoPro_P4_TALK_START accepts the device's answer only in this state.
  cam.iTalkFlowState = NPC_D_PVM_DP_ZVSP_TALK_FLOW_STATE_START_SENT;
  cam.tTalkFlowTime = Now();
}

// Last step of the start. Byte 11 of the message is the device's result; its translated value is 0
// for success and otherwise becomes the error code of the held order.
void NPC_C_PVM_DP_ZVSP_Protocol::DoPro_P4_TALK_START(Dev& /*dev*/, Camera& cam, const uint8_t* msg,
                                                     size_t /*len*/) {
  // The catalogue's least length (44) covers the four words read here.
  const char* text = nullptr;
  NPC_INT code = NPC_F_PVM_ZVSP_TransProErrorCode(msg[11], &text);
  npc::InfoF("ZVSP answer to talk start: %d (%s)", code, text);
  // An answer that comes after a stop is ignored, and whatever order is held stays untouched.
  if (cam.iTalkFlowState != NPC_D_PVM_DP_ZVSP_TALK_FLOW_STATE_START_SENT) {
    npc::LogF(2, "NPC_F_PVM_ZVSP_DoPro_P4_TALK_START iTalkFlowState %d error.", cam.iTalkFlowState);
    return;
  }
  // Taken before the result is looked at, so refusal and success both leave the field empty.
  Bytes held;
  held.swap(cam.vTalkHeldOrder);
  if (code != 0) {
    npc::LogF(2, "Start talk fail, fail code: %d.", msg[11]);
    if (!held.empty()) AnswerOrderNow(held, code);
    StopTalk(cam, "the device refused");
    return;
  }
  // The codec picks the coding branch in SendTalkPcm, and all four values are repeated in the
  // header of each audio frame.
  cam.iDevAudioCodecId = RdLe32(msg + 28);
  cam.dwDevAudioParamA = RdLe32(msg + 32);
  cam.dwDevAudioSampleRate = RdLe32(msg + 36);
  cam.dwDevAudioParamB = RdLe32(msg + 40);
  cam.iTalkFlowState = NPC_D_PVM_DP_ZVSP_TALK_FLOW_STATE_TALKING;
  cam.tTalkFlowTime = Now();
  npc::InfoF("ZVSP camera %08x: talking, device codec %u, rate %u", cam.dwCameraConnId,
             cam.iDevAudioCodecId, cam.dwDevAudioSampleRate);
  if (!held.empty()) AnswerOrderNow(held, NPC_D_PVM_ERRORCODE_SUCCESS);
}

// Sends one audio message made of two packed format words, the time stamp and the coded bytes.
// False means that no message could be built or the send failed; the caller decides what happens
// to the audio.
bool NPC_C_PVM_DP_ZVSP_Protocol::SendTalkFrame(Camera& cam, NPC_DWORD stamp, const uint8_t* data,
                                               size_t len) {
  NPC_PVM_ZVSP_BYTES m = NPC_F_PVM_ZVSP_NewRequest(NPC_D_PVM_DP_ZVSP_PE_AUDIO_FRAME, 0, len);
  if (m.empty()) return false;
  // Codec in bits 0-3, rate in bits 4-19, sample width from bit 20. Codec 2 at 8000 Hz gives 0x2 +
  // 0x1F400 + 0x1000000 = 0x0101F402. The masks keep a large value from spilling into its
  // neighbour.
  WrLe32(m.data() + 20, (cam.iDevAudioCodecId & 0xF) | ((cam.dwDevAudioSampleRate & 0xFFFF) << 4) |
                            (kTalkBitsPerSample << 20));
  // The first parameter fills bits 0-15 and the second bits 16-17: 320 and 1 give 0x00010140.
  WrLe32(m.data() + 24, (cam.dwDevAudioParamA & 0xFFFF) | ((cam.dwDevAudioParamB & 3) << 16));
  WrLe32(m.data() + 28, stamp);
  std::memcpy(m.data() + NPC_D_PVM_DP_ZVSP_MEDIA_PAYLOAD_OFFSET, data, len);
  return NPC_F_PVM_ZVSP_PRO_SendProDataToDev(cam.dwTalkProTcpConnId, m);
}

// Codes 16-bit little-endian PCM to the device's codec and sends what fills whole frames; the rest
// waits in vTalkBuf for the next call. The caller's buffer is overwritten in the G.711 branches.
// All frames sent by one call carry the same stamp.
void NPC_C_PVM_DP_ZVSP_Protocol::SendTalkPcm(Camera& cam, NPC_DWORD stamp, uint8_t* pcm, size_t len) {
  Bytes& buf = cam.vTalkBuf;
  // Rounds down, so an odd last byte is dropped: 641 bytes count as 320 samples.
  const size_t samples = len / 2;
  switch (cam.iDevAudioCodecId) {
    // Codec 2 is A-law and codec 3 is mu-law; both make one byte of each sample, so vTalkBuf holds
    // coded bytes here.
    case 2:
    case 3: {
      // In place: byte i is written after sample i (bytes 2i, 2i + 1) was read.
      for (size_t i = 0; i < samples; ++i) {
        int16_t s = int16_t(RdLe16(pcm + 2 * i));
        pcm[i] = cam.iDevAudioCodecId == 2 ? linear2alaw(s) : linear2ulaw(s);
      }
      buf.insert(buf.end(), pcm, pcm + samples);
      size_t sent = 0;
      // With 100 bytes left over and 700 new samples the buffer holds 800: two frames of 320 go
      // out and 160 bytes stay.
      while (buf.size() - sent >= NPC_D_PVM_DP_ZVSP_TALK_G711_FRAME_LEN) {
        if (!SendTalkFrame(cam, stamp, buf.data() + sent, NPC_D_PVM_DP_ZVSP_TALK_G711_FRAME_LEN)) {
          npc::LogF(2, "NPC_F_PVM_ZVSP_DoOrderData_ORDER_MEDIA_DATA sending talk audio failed.");
          // sent is not advanced, so the failed frame stays in the buffer and goes out ahead of
          // later audio.
          break;
        }
        sent += NPC_D_PVM_DP_ZVSP_TALK_G711_FRAME_LEN;
      }
      // One erase after the loop moves the remainder once instead of once per frame.
      buf.erase(buf.begin(), buf.begin() + long(sent));
      return;
    }
    // Here vTalkBuf holds uncoded PCM, because a block can only be coded when all its samples are
    // there. All blocks that are complete go out together in one frame.
    case 4: {
      buf.insert(buf.end(), pcm, pcm + samples * 2);
      const size_t blocks = buf.size() / NPC_D_PVM_DP_ZVSP_TALK_ADPCM_PCM_LEN;
      if (blocks == 0) return;
      Bytes coded(blocks * NPC_D_PVM_DP_ZVSP_ADPCM_BLOCK_LEN);
      std::vector<int16_t> block(NPC_D_PVM_DP_ZVSP_ADPCM_BLOCK_SAMPLES);
      adpcm_hdr state;
      state.index = cam.iAdpcmIndex;
      for (size_t b = 0; b < blocks; ++b) {
        const uint8_t* src = buf.data() + b * NPC_D_PVM_DP_ZVSP_TALK_ADPCM_PCM_LEN;
        for (size_t i = 0; i < block.size(); ++i) block[i] = int16_t(RdLe16(src + 2 * i));
        ima_adpcm_encoder(0, 0, &state, block.data(), coded.data() + b * NPC_D_PVM_DP_ZVSP_ADPCM_BLOCK_LEN,
                          NPC_D_PVM_DP_ZVSP_ADPCM_BLOCK_SAMPLES, 1);
      }
      // Saved whether or not the send works, and the PCM is removed below in both cases, so index
      // and buffer stay in step.
      cam.iAdpcmIndex = state.index;
      if (!SendTalkFrame(cam, stamp, coded.data(), coded.size()))
        npc::LogF(2, "NPC_F_PVM_ZVSP_DoOrderData_ORDER_MEDIA_DATA sending talk audio failed.");
      buf.erase(buf.begin(), buf.begin() + long(blocks * NPC_D_PVM_DP_ZVSP_TALK_ADPCM_PCM_LEN));
      return;
    }
    // Reached with codec 0, as StopTalk leaves it, and with codec 1, which takes only raw orders.
    // The PCM is dropped.
    default:
      npc::LogF(2, "NPC_F_PVM_ZVSP_DoOrderData_ORDER_MEDIA_DATA iDevAudioCodecId error.");
      return;
  }
}

// Passes one piece of the user's audio to the device. No answer is sent, so a refusal shows only
// in the log. The size check comes first because it also covers the fields read at 24, 32 and 60.
void NPC_C_PVM_DP_ZVSP_Protocol::DoOrder_MEDIA_DATA(Bytes& order) {
  if (order.size() <= kMediaOrderPayload) {
    npc::LogF(2, "NPC_F_PVM_ZVSP_DoOrderData_ORDER_MEDIA_DATA iDataLen <= 0.");
    return;
  }
  Camera* cam = QueryCameraByConnId(RdLe32(order.data() + 24));
  if (cam == nullptr || QueryConnById(cam->dwTalkProTcpConnId) == nullptr) {
    npc::LogF(2, "NPC_F_PVM_ZVSP_DoOrderData_ORDER_MEDIA_DATA no camera or talk connection.");
    return;
  }
  const NPC_DWORD stamp = RdLe32(order.data() + 32);
  const NPC_DWORD codec = RdLe32(order.data() + 60);
  uint8_t* payload = order.data() + kMediaOrderPayload;
  const size_t n = order.size() - kMediaOrderPayload;
  switch (codec) {
    case NPC_D_MON_AUDIO_CODEC_RAW:
    case NPC_D_MON_AUDIO_CODEC_G711A:
      // Audio that is already coded is never converted: a raw order needs device codec 1 and an
      // A-law order codec 2. It then goes out as one frame of whatever length it has, past
      // vTalkBuf.
      if (cam->iDevAudioCodecId != (codec == NPC_D_MON_AUDIO_CODEC_RAW ? 1u : 2u)) {
        npc::LogF(2, "NPC_F_PVM_ZVSP_DoOrderData_ORDER_MEDIA_DATA dev no acc.");
        return;
      }
      if (!SendTalkFrame(*cam, stamp, payload, n))
        npc::LogF(2, "NPC_F_PVM_ZVSP_DoOrderData_ORDER_MEDIA_DATA sending talk audio failed.");
      return;
    case NPC_D_MON_AUDIO_CODEC_PCM:
      SendTalkPcm(*cam, stamp, payload, n);
      return;
    default:
      npc::LogF(2, "NPC_F_PVM_ZVSP_DoOrderData_ORDER_MEDIA_DATA iAudioCodecId error, iAudioCodecId: %d.",
                NPC_INT(codec));
      return;
  }
}
