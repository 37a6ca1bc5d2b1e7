/*
 * Drives GZQH devices by turning bus orders into device requests and device packets into media
 * frames and order answers. Net messages, orders and timer calls enter separately and meet in two
 * slot tables, one of devices and one of links, whose records name each other by id. A connect
 * order fills both records, and the link's answer then makes the device usable. Received bytes
 * gather in the link's history, are cut into packets and go on by opcode. An order that can't be
 * answered at once is saved in the camera record, and a later packet, link event or timer pass
 * answers it.
 */
#include "npc/protocols/gzqh/NPC_PVM_DP_GZQH_Protocol.h"

#include <cstdio>
#include <cstring>

#include "npc/bus/NPC_MPI_MON_VCP_ConnParam.h"
#include "npc/bus/NPC_PVM_Msg.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SYS_Clock.h"

namespace {

// Seconds a connect may wait for its link, applied to the device and the camera separately.
constexpr uint64_t kLinkLimitSec = 120;
constexpr uint64_t kKeepaliveSec = 5;
constexpr uint64_t kSilenceLimitSec = 120;
// The camera connection id is a 32-bit value at +24, so an order needs 24 + 4 = 28 bytes before it
// can be read.
constexpr size_t kCameraOrderMin = 28;
constexpr size_t kVideoOffset = 36;
constexpr size_t kAudioOffset = 40;
constexpr size_t kAudioBytes = 160;
// The 16-bit value at +200 follows the samples (40 + 160 = 200), so the packet must reach 200 + 2
// = 202 bytes.
constexpr size_t kAudioPacketMin = 202;

// Whole seconds, so two events within one second carry the same time; the stop handling in
// DoCameraTimer depends on that.
uint64_t Now() { return npc::Clock::NowSec(); }

}  // namespace

// ---- wire ---------------------------------------------------------------------------

void _NPC_S_PVM_DP_GZQH_MSG_HEAD::Write(uint8_t* out) const {
  // Bytes 6 to 14 and 19 to 22 have no field here, so the clearing is what gives them a defined
  // value of zero.
  std::memset(out, 0, kSize);
  npc::WrLe32(out, dwMagic);
  npc::WrLe16(out + 4, usOpcode);
  npc::WrLe32(out + 15, dwBodyLen);
}

// Checks only the size and the magic, and leaves out untouched on failure. The body length is
// taken as it comes, so the caller must bound it before waiting for or copying that many bytes.
bool _NPC_S_PVM_DP_GZQH_MSG_HEAD::Read(const uint8_t* p, size_t len, _NPC_S_PVM_DP_GZQH_MSG_HEAD* out) {
  if (p == nullptr || len < kSize || !NPC_F_PVM_DP_GZQH_IsMagic(npc::RdLe32(p))) return false;
  out->dwMagic = npc::RdLe32(p);
  out->usOpcode = npc::RdLe16(p + 4);
  out->dwBodyLen = npc::RdLe32(p + 15);
  return true;
}

// The magic stays at its default, so each request is an order packet. A body of {1} gives 24
// bytes: the head with length 1 at +15, then the byte 1.
std::vector<uint8_t> NPC_F_PVM_DP_GZQH_BuildRequest(uint16_t opcode, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> m(NPC_D_PVM_DP_GZQH_HEAD_SIZE + body.size());
  _NPC_S_PVM_DP_GZQH_MSG_HEAD h;
  h.usOpcode = opcode;
  h.dwBodyLen = uint32_t(body.size());
  h.Write(m.data());
  // data() of an empty vector may be null, which memcpy must not be given even for zero bytes.
  if (!body.empty()) std::memcpy(m.data() + NPC_D_PVM_DP_GZQH_HEAD_SIZE, body.data(), body.size());
  return m;
}

bool NPC_F_PVM_DP_GZQH_IsMagic(uint32_t magic) {
  return magic == NPC_D_PVM_DP_GZQH_MAGIC_ORDER || magic == NPC_D_PVM_DP_GZQH_MAGIC_MEDIA;
}

// Finds a place to resume after lost or foreign bytes. A magic alone could be chance data inside a
// payload, so the length it announces must also lead exactly to another magic. The last packet
// held is therefore not accepted until the first four bytes of the next one arrive.
size_t NPC_F_PVM_DP_GZQH_FindPacketHead(const uint8_t* p, size_t len) {
  // The bound keeps a whole head readable at each position tried, so the reads at +0 and +15 stay
  // inside the buffer.
  for (size_t at = 0; at + NPC_D_PVM_DP_GZQH_HEAD_SIZE <= len; ++at) {
    // Both magics begin with 'M'.
    const void* m = std::memchr(p + at, 'M', len - NPC_D_PVM_DP_GZQH_HEAD_SIZE + 1 - at);
    if (m == nullptr) break;
    // Jumps straight to the 'M' found; a continue below then resumes at the byte after it.
    at = size_t(static_cast<const uint8_t*>(m) - p);
    if (!NPC_F_PVM_DP_GZQH_IsMagic(npc::RdLe32(p + at))) continue;
    // Summed in 64 bits, because a length near 0xFFFFFFFF plus 23 would wrap in 32 bits and pass
    // the size test.
    const uint64_t total = NPC_D_PVM_DP_GZQH_HEAD_SIZE + uint64_t(npc::RdLe32(p + at + 15));
    if (total >= NPC_D_PVM_DP_GZQH_MAX_PACKET) continue;
    // A body of 10 gives total 33, so 37 bytes must be held from here. The search goes on instead
    // of stopping, since a chance magic with a large length may stand before a real head.
    if (len - at < total + 4) continue;
    if (NPC_F_PVM_DP_GZQH_IsMagic(npc::RdLe32(p + at + total))) return at;
  }
  return SIZE_MAX;
}

uint32_t NPC_F_PVM_DP_GZQH_VideoFrameType(const uint8_t* p, size_t len) {
  // Annex B allows the short start code 00 00 01 too (encoders use it before
  // slices); both count.
  for (size_t i = 0; i + 3 < len; ++i) {
    if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1) continue;
    // The low five bits of the byte after the start code hold the NAL unit type; the upper bits
    // are its reference importance and must be masked off.
    const uint8_t nal = p[i + 3] & 0x1F;
    if (nal == 1) return NPC_D_MON_FRAME_TYPE_P;
    if (nal == 5) return NPC_D_MON_FRAME_TYPE_I;
  }
  return 0;
}

// ---- module -------------------------------------------------------------------------------

NPC_C_PVM_DP_GZQH_Protocol::~NPC_C_PVM_DP_GZQH_Protocol() { NPC_F_PVM_UninitDevProtocolModule(); }

void NPC_C_PVM_DP_GZQH_Protocol::Log(const char* text) const {
  // snprintf cuts longer text and still ends it with a null: after the 7-character prefix, 504
  // characters fit.
  char line[512];
  std::snprintf(line, sizeof(line), "[GZQH] %s", text);
  NPC_F_LOG_SR_WriteLog(line, 2);
}

NPC_BOOL NPC_C_PVM_DP_GZQH_Protocol::NPC_F_PVM_InitDevProtocolModule(NPC_INT vendorId,
                                                                    NPC_PVM_EventCallback callback,
                                                                    void* user) {
  out_.Init(vendorId, callback, user);
  return 1;
}

void NPC_C_PVM_DP_GZQH_Protocol::NPC_F_PVM_UninitDevProtocolModule() {
  // Devices go first and take their links with them; the second pass closes links that no device
  // names.
  devs_.ForEach([&](Dev& d) { DeleteDev(d.id); });
  conns_.ForEach([&](Conn& c) {
    out_.Disconnect(c.id, c.rec.dwBusConnId);
    conns_.Free(c.id);
  });
  // Comes last because the disconnects above are still sent through out_.
  out_.Reset();
}

NPC_C_PVM_DP_GZQH_Protocol::Dev* NPC_C_PVM_DP_GZQH_Protocol::FindCameraDev(NPC_DWORD cameraConnId) {
  Dev* found = nullptr;
  // ForEach visits all the slots, so the !found test is what keeps the first match.
  devs_.ForEach([&](Dev& d) {
    if (!found && d.rec.bHasCamera && d.rec.tCamera.dwCameraConnId == cameraConnId) found = &d;
  });
  return found;
}

// Removes a device together with its link; an unknown id does nothing. It answers no saved order,
// so callers with one waiting must answer it first. Pointers and references to the device or its
// camera must not be used afterwards.
void NPC_C_PVM_DP_GZQH_Protocol::DeleteDev(NPC_DWORD devId, bool sendDisconnect) {
  Dev* d = devs_.Find(devId);
  if (d == nullptr) return;
  if (Conn* c = conns_.Find(d->rec.dwConnId)) {
    // Has to precede the Free, which gives up the record holding the bus id.
    if (sendDisconnect) out_.Disconnect(c->id, c->rec.dwBusConnId);
    conns_.Free(c->id);
  }
  devs_.Free(devId);
}

bool NPC_C_PVM_DP_GZQH_Protocol::Send(Dev& d, uint16_t opcode, const std::vector<uint8_t>& body) {
  Conn* c = conns_.Find(d.rec.dwConnId);
  // The bus id stays 0 until the bus has answered the connect, so nothing is sent on a link that
  // isn't up yet.
  if (c == nullptr || c->rec.dwBusConnId == 0) return false;
  const std::vector<uint8_t> m = NPC_F_PVM_DP_GZQH_BuildRequest(opcode, body);
  return out_.SendData(c->id, c->rec.dwBusConnId, m.data(), m.size());
}

// ---- net messages -----------------------------------------------------------------------------

void NPC_C_PVM_DP_GZQH_Protocol::NPC_F_PVM_InputNetData(const NPC_BYTE* msg, NPC_INT len) {
  _NPC_S_PVM_NET_MSG_HEAD head;
  // The sign is tested before the cast, since a negative length would turn into a huge size_t.
  if (msg == nullptr || len <= 0 || !_NPC_S_PVM_NET_MSG_HEAD::Read(msg, size_t(len), &head)) return;
  switch (head.dwMsgType) {
    case NPC_D_PVM_NET_MSG_NET_TCP_CONNECT: DoConnectAnswer(msg, size_t(len)); break;
    case NPC_D_PVM_NET_MSG_NET_TCP_DISCONNECT: DoDisconnect(msg, size_t(len)); break;
    case NPC_D_PVM_NET_MSG_NET_SEND_DATA: DoRecvProData(msg, size_t(len)); break;
    case NPC_D_PVM_NET_MSG_NET_REDIRECT_DATA: DoRedirect(msg, size_t(len)); break;
    default: break;
  }
}

// Completes what DoCameraConnect began. The link is found by the module's own id, which was passed
// to Connect; the bus's id is learned here.
void NPC_C_PVM_DP_GZQH_Protocol::DoConnectAnswer(const uint8_t* msg, size_t len) {
  _NPC_S_PVM_NET_MSG_TCP_CONNECT a;
  if (!_NPC_S_PVM_NET_MSG_TCP_CONNECT::Decode(msg, len, &a) || a.dwMsgKind != NPC_D_PVM_NET_MSG_TYPE_RESPONSE)
    return;
  Conn* c = conns_.Find(a.dwModuleConnId);
  if (c == nullptr) return;
  // Stored before the state is tested, so even an answer that isn't final supplies the id a later
  // Disconnect needs.
  c->rec.dwBusConnId = a.dwBusConnId;
  if (a.dwState != NPC_D_PVM_NET_CONNECT_STATE_FINISHED) return;
  Dev* d = devs_.Find(c->rec.dwDevId);
  // The link and the device must name each other; a link that fails this has no owner and is
  // closed.
  if (d == nullptr || !d->rec.bHasCamera || d->rec.dwConnId != c->id) {
    Log("NPC_F_PVM_GZQH_DoNetData_NET_TCP_CONNECT no device for the link.");
    out_.Disconnect(c->id, c->rec.dwBusConnId);
    conns_.Free(c->id);
    return;
  }
  // A repeated answer for a device already logged in stops here, so it can't restart the timers or
  // answer a later order.
  if (d->rec.iLoginState != NPC_D_PVM_DP_GZQH_DEV_LOGIN_STATE_CONNECTING) {
    Log("NPC_F_PVM_GZQH_DoNetData_NET_TCP_CONNECT iDevLoginState != NPC_D_PVM_DP_GZQH_DEV_LOGIN_STATE_CONNECTING.");
    return;
  }
  Camera& cam = d->rec.tCamera;
  if (a.iResult != 0) {
    Log("连接奇幻命令通道失败.");
    // The saved order is the camera connect and lives in the device record, so it is answered
    // before DeleteDev.
    if (cam.iConnectState == 1) cam.tOrder.Answer(out_, 3);
    DeleteDev(d->id);
    return;
  }
  Log("连接奇幻设备成功.");
  if (cam.iConnectState == 1) {
    cam.tOrder.Answer(out_, 0);
    cam.iConnectState = 2;
    cam.ulStateTime = Now();
  }
  d->rec.iLoginState = NPC_D_PVM_DP_GZQH_DEV_LOGIN_STATE_LOGGED_IN;
  d->rec.ulStateTime = Now();
  // Counts as a keepalive just sent, so the first real one leaves about 5 seconds after the link
  // comes up.
  d->rec.ulKeepaliveSent = Now();
}

void NPC_C_PVM_DP_GZQH_Protocol::DoDisconnect(const uint8_t* msg, size_t len) {
  _NPC_S_PVM_NET_MSG_CONN_IDS ids;
  if (!_NPC_S_PVM_NET_MSG_CONN_IDS::Decode(msg, len, &ids) || ids.dwMsgKind != NPC_D_PVM_NET_MSG_TYPE_REQUEST)
    return;
  Conn* c = conns_.Find(ids.dwModuleConnId);
  // A bus id of 0 in the message matches any link; another value must equal the stored one, so a
  // late notice for an earlier link can't end the current one.
  if (c == nullptr || (ids.dwBusConnId != 0 && c->rec.dwBusConnId != ids.dwBusConnId)) return;
  Log("接收到网络事件：断开TCP连接（请求）.");
  Dev* d = devs_.Find(c->rec.dwDevId);
  if (d == nullptr || !d->rec.bHasCamera || d->rec.dwConnId != c->id) {
    Log("NPC_F_PVM_GZQH_DoNetData_NET_TCP_DISCONNECT no device for the link.");
    conns_.Free(c->id);
    return;
  }
  Camera& cam = d->rec.tCamera;
  // The upper layer hears of the loss once: as the result of the order it waits for, or else as a
  // notice.
  if (cam.tOrder.Pending())
    cam.tOrder.Answer(out_, 4);
  else
    out_.SendDisconnectNotice(cam.dwCameraConnId, 1, "摄像机媒体连接断开");
  // The bus has closed the link already.
  DeleteDev(d->id, false);
}

void NPC_C_PVM_DP_GZQH_Protocol::DoRedirect(const uint8_t* msg, size_t len) {
  _NPC_S_PVM_NET_MSG_CONN_IDS ids;
  if (!_NPC_S_PVM_NET_MSG_CONN_IDS::Decode(msg, len, &ids)) return;
  Conn* c = conns_.Find(ids.dwModuleConnId);
  if (c == nullptr) return;
  Dev* d = devs_.Find(c->rec.dwDevId);
  if (d == nullptr || !d->rec.bHasCamera) return;
  // Bytes from before and after the switch must not be joined into one packet, so the held ones go
  // and bResync makes the next data pass through the head search.
  c->rec.tHistory.Clear();
  _NPC_S_MON_MEDIA_FRAME_HEAD h;
  h.dwMediaType = NPC_D_MON_MEDIA_TYPE_REOPEN_DECODER;
  // The media type alone carries the message; the payload is 20 zero bytes.
  const uint8_t zeros[20] = {};
  out_.SendMedia(d->rec.tCamera.dwCameraConnId, h, zeros, sizeof(zeros));
  Log("向上层发送了重新打开解码器的帧数据.");
  d->rec.tCamera.bResync = true;
}

// Appends the new bytes and then cuts off as many whole packets as are held. A partial packet
// stays for the next call, so packet borders need not match the bus's messages.
void NPC_C_PVM_DP_GZQH_Protocol::DoRecvProData(const uint8_t* msg, size_t len) {
  _NPC_S_PVM_NET_MSG_SEND_DATA m;
  if (!_NPC_S_PVM_NET_MSG_SEND_DATA::Decode(msg, len, &m) || m.dwMsgKind != NPC_D_PVM_NET_MSG_TYPE_REQUEST ||
      m.dwDataLen == 0)
    return;
  Conn* c = conns_.Find(m.dwModuleConnId);
  if (c == nullptr || c->rec.dwBusConnId != m.dwBusConnId) return;
  Dev* d = devs_.Find(c->rec.dwDevId);
  if (d == nullptr || !d->rec.bHasCamera) {
    Log("NPC_F_PVM_GZQH_DoRecvProData no device or camera for the link.");
    return;
  }
  // The id is kept so the loop can look the device up afresh on each turn.
  const NPC_DWORD devId = d->id;
  npc::dp::NPC_C_PVM_DP_RecvBuffer& h = c->rec.tHistory;
  // The buffer holds 2 MB plus 64 KB and a packet must be under 2 MB, so a full buffer is emptied
  // and the new bytes tried once more.
  if (!h.Append(m.pData, m.dwDataLen)) {
    Log("NPC_F_PVM_GZQH_DoRecvProData history full; the held bytes were dropped.");
    h.Clear();
    d->rec.tCamera.bResync = true;
    if (!h.Append(m.pData, m.dwDataLen)) return;
  }
  for (;;) {
    d = devs_.Find(devId);
    // h refers into the link's record, so it may be used only while both the device and its link
    // still exist.
    if (d == nullptr || conns_.Find(d->rec.dwConnId) == nullptr) return;
    Camera& cam = d->rec.tCamera;
    if (cam.bResync) {
      const size_t at = NPC_F_PVM_DP_GZQH_FindPacketHead(h.Data(), h.Size());
      if (at == SIZE_MAX) {
        // Garbage is held up to the largest packet, then dropped but for a
        // tail that could still start a head.
        if (h.Size() > NPC_D_PVM_DP_GZQH_MAX_PACKET) h.KeepTail(NPC_D_PVM_DP_GZQH_HEAD_SIZE + 3);
        return;
      }
      // Drops the bytes before the head found; parsing then starts exactly on a magic.
      h.Consume(at);
      cam.bResync = false;
    }
    if (h.Size() < NPC_D_PVM_DP_GZQH_HEAD_SIZE) return;
    _NPC_S_PVM_DP_GZQH_MSG_HEAD head;
    if (!_NPC_S_PVM_DP_GZQH_MSG_HEAD::Read(h.Data(), h.Size(), &head)) {
      // Searched past rather than emptied, so the packet after the junk
      // is not lost with it.
      cam.bResync = true;
      continue;
    }
    // Widened to 64 bits so a huge announced length can't wrap past the limit below.
    const uint64_t total = NPC_D_PVM_DP_GZQH_HEAD_SIZE + uint64_t(head.dwBodyLen);
    if (total >= NPC_D_PVM_DP_GZQH_MAX_PACKET) {
      Log("NPC_F_PVM_GZQH_DoRecvProData packet of 2 MB or more; the held bytes were dropped.");
      h.Clear();
      cam.bResync = true;
      return;
    }
    if (h.Size() < total) return;
    // Copied out because Consume gives up these bytes in the buffer while the handlers still need
    // them.
    const std::vector<uint8_t> packet(h.Data(), h.Data() + total);
    h.Consume(size_t(total));
    DoSingleProPacket(*d, packet.data(), packet.size());
  }
}

// Routes one whole packet. Keepalives are taken under either magic, while the start answer needs
// the order magic and media needs the media magic; other packets are dropped silently.
void NPC_C_PVM_DP_GZQH_Protocol::DoSingleProPacket(Dev& d, const uint8_t* p, size_t len) {
  _NPC_S_PVM_DP_GZQH_MSG_HEAD head;
  if (!_NPC_S_PVM_DP_GZQH_MSG_HEAD::Read(p, len, &head)) return;
  Camera& cam = d.rec.tCamera;
  if (head.usOpcode == NPC_D_PVM_DP_GZQH_OP_KEEPALIVE) {
    d.rec.ulKeepaliveAnswer = Now();
    return;
  }
  if (head.dwMagic == NPC_D_PVM_DP_GZQH_MAGIC_ORDER && head.usOpcode == NPC_D_PVM_DP_GZQH_OP_VIDEO_START_ANSWER) {
    // Only an open that is waiting takes this answer; a late or repeated one would otherwise reach
    // some other saved order or restart a stopped camera.
    if (cam.iRealplayFlowState != NPC_D_PVM_DP_GZQH_REALPLAY_FLOW_STATE_WAIT_START) return;
    if (len < NPC_D_PVM_DP_GZQH_HEAD_SIZE + 2) {
      Log("NPC_F_PVM_GZQH_DoProData_VIDEO_START answer too short.");
      return;
    }
    // The result is the first two bytes of the body, little-endian, and goes to the caller
    // unchanged; 0 means started.
    const NPC_INT result = npc::RdLe16(p + NPC_D_PVM_DP_GZQH_HEAD_SIZE);
    cam.tOrder.Answer(out_, result);
    // A refused start leaves the camera free for another open.
    cam.iRealplayFlowState = result == 0 ? NPC_D_PVM_DP_GZQH_REALPLAY_FLOW_STATE_REALPLAYING
                                         : NPC_D_PVM_DP_GZQH_REALPLAY_FLOW_STATE_NONE;
    cam.ulStateTime = Now();
    return;
  }
  if (head.dwMagic == NPC_D_PVM_DP_GZQH_MAGIC_MEDIA && head.usOpcode == NPC_D_PVM_DP_GZQH_OP_VIDEO_DATA) {
    DoVideo(d, p, len);
    return;
  }
  if (head.dwMagic == NPC_D_PVM_DP_GZQH_MAGIC_MEDIA && head.usOpcode == NPC_D_PVM_DP_GZQH_OP_AUDIO_DATA) DoAudio(d, p, len);
}

void NPC_C_PVM_DP_GZQH_Protocol::DoVideo(Dev& d, const uint8_t* p, size_t len) {
  Camera& cam = d.rec.tCamera;
  if (cam.iRealplayFlowState != NPC_D_PVM_DP_GZQH_REALPLAY_FLOW_STATE_REALPLAYING) {
    Log("NPC_F_PVM_GZQH_DoProData_VA_VIDEO_DATA iRealplayFlowState != NPC_D_PVM_DP_GZQH_REALPLAY_FLOW_STATE_REALPLAYING.");
    return;
  }
  if (len <= kVideoOffset) {
    Log("NPC_F_PVM_GZQH_DoProData_VA_VIDEO_DATA iMediaDataLen <= 0.");
    return;
  }
  // The payload begins 13 bytes after the 23-byte head; those 13 bytes aren't read here.
  const uint8_t* payload = p + kVideoOffset;
  const size_t n = len - kVideoOffset;
  const uint32_t type = NPC_F_PVM_DP_GZQH_VideoFrameType(payload, n);
  if (type == 0) {
    // No picture in it: the next bytes go through the head search.
    cam.tGate.Reset();
    cam.bResync = true;
    return;
  }
  _NPC_S_MON_MEDIA_FRAME_HEAD h;
  h.dwMediaType = NPC_D_MON_MEDIA_TYPE_VIDEO;
  h.dwVideoCodec = NPC_D_MON_VIDEO_CODEC_H264;
  // A fixed value; the rate isn't read from the packet.
  h.dwFrameRate = 25;
  h.dwFrameType = type;
  // The gate judges the frame by the type set above, so the type must be filled in first.
  if (!cam.tGate.Pass(h)) return;
  h.dwDataLen = NPC_DWORD(n);
  out_.SendMedia(cam.dwCameraConnId, h, payload, n);
}

void NPC_C_PVM_DP_GZQH_Protocol::DoAudio(Dev& d, const uint8_t* p, size_t len) {
  Camera& cam = d.rec.tCamera;
  if (cam.iRealplayFlowState != NPC_D_PVM_DP_GZQH_REALPLAY_FLOW_STATE_REALPLAYING) {
    Log("NPC_F_PVM_GZQH_DoProData_VA_AUDIO_DATA iRealplayFlowState != NPC_D_PVM_DP_GZQH_REALPLAY_FLOW_STATE_REALPLAYING.");
    return;
  }
  if (len < kAudioPacketMin) return;
  _NPC_S_MON_MEDIA_FRAME_HEAD h;
  h.dwMediaType = NPC_D_MON_MEDIA_TYPE_AUDIO;
  h.dwAudioCodec = NPC_D_PVM_DP_GZQH_AUDIO_CODEC;
  h.dwAudioParam2 = npc::RdLe16(p + 200);
  h.dwDataLen = NPC_DWORD(kAudioBytes);
  // Sends 160 bytes whatever the packet's length; anything longer is left out.
  out_.SendMedia(cam.dwCameraConnId, h, p + kAudioOffset, kAudioBytes);
}

// ---- orders ----------------------------------------------------------------------------------

void NPC_C_PVM_DP_GZQH_Protocol::NPC_F_PVM_InputUpOrderData(const NPC_BYTE* msg, NPC_INT len) {
  _NPC_S_PVM_ORDER_MSG_HEAD head;
  if (msg == nullptr || len <= 0 || !_NPC_S_PVM_ORDER_MSG_HEAD::Read(msg, size_t(len), &head)) return;
  const size_t n = size_t(len);
  // Lets five camera orders through to the shared checks below; the rest end here. An order added
  // to the second switch must be listed here too.
  switch (head.dwOrderId) {
    case NPC_D_PVM_ORDER_CAMERA_CONNECT:
    case NPC_D_PVM_ORDER_CAMERA_DISCONNECT:
    case NPC_D_PVM_ORDER_OPEN_REALPLAY:
    case NPC_D_PVM_ORDER_CLOSE_REALPLAY:
    case NPC_D_PVM_ORDER_PTZ:
      break;
    case NPC_D_PVM_ORDER_MEDIA_DATA:
      return;  // no talk on these devices
    default:
      // Refused at once, so no caller waits out its limit.
      out_.AnswerOrder(msg, n, NPC_D_PVM_ERRORCODE_NOT_SUPPORT_OP);
      return;
  }
  NPC_DWORD camId = 0;
  // Makes the four bytes at +24 readable for the handlers, which don't check for them again.
  if (!NPC_F_PVM_ORDER_GetCameraConnId(msg, n, &camId) || n < kCameraOrderMin) {
    out_.AnswerOrder(msg, n, 1);
    return;
  }
  // The default can only be PTZ, because the first switch let nothing else past.
  switch (head.dwOrderId) {
    case NPC_D_PVM_ORDER_CAMERA_CONNECT: DoCameraConnect(msg, n); return;
    case NPC_D_PVM_ORDER_CAMERA_DISCONNECT: DoCameraDisconnect(msg, n, camId); return;
    case NPC_D_PVM_ORDER_OPEN_REALPLAY: DoOpenRealplay(msg, n, camId); return;
    case NPC_D_PVM_ORDER_CLOSE_REALPLAY: DoCloseRealplay(msg, n, camId); return;
    default: DoPtz(msg, n, camId); return;
  }
}

// Creates the device and link records and asks the bus to connect. The order normally stays saved,
// and DoConnectAnswer, DoDisconnect or a timer answers it. Each earlier failure has its own code:
// 1 bad parameters, 2 device already present, 3 no free slot, 5 order not saved, 6 connect not
// started.
void NPC_C_PVM_DP_GZQH_Protocol::DoCameraConnect(const uint8_t* msg, size_t len) {
  npc::dp::NPC_S_PVM_DP_CONNECT_PARAMS p;
  // Values longer than the device record holds are refused, never cut.
  if (!npc::dp::NPC_F_PVM_DP_ReadConnectOrder(msg, len, &p)) {
    Log("NPC_F_PVM_GZQH_DoOrderData_ORDER_CAMERA_CONNECT NPC_F_MPI_MON_VCP_P2PGeneral_GetConnParam fail.");
    out_.AnswerOrder(msg, len, 1);
    return;
  }
  bool exists = false;
  devs_.ForEach([&](Dev& d) { exists = exists || npc::dp::NPC_F_PVM_DP_SameDevice(d.rec, p); });
  if (exists) {
    out_.AnswerOrder(msg, len, 2);
    return;
  }
  Dev* d = devs_.Create();
  if (d == nullptr) {
    Log("NPC_F_PVM_GZQH_CreateDevData not idle pos.");
    out_.AnswerOrder(msg, len, 3);
    return;
  }
  npc::dp::NPC_F_PVM_DP_KeepDevice(d->rec, p);
  d->rec.bHasCamera = true;
  Camera& cam = d->rec.tCamera;
  cam.iChannel = p.iChannel;
  cam.iStreamNo = p.iStream;
  cam.dwCameraConnId = npc::RdLe32(msg + 24);
  // A failed connect leaves no record behind (a later connect would fail with 2).
  if (!cam.tOrder.Save(msg, len)) {
    out_.AnswerOrder(msg, len, 5);
    DeleteDev(d->id);
    return;
  }
  cam.iConnectState = 1;
  cam.ulStateTime = Now();
  Log("开始启动设备登录.");
  Conn* c = conns_.Create();
  // The link's slot is made first because its id goes to the bus and comes back in each message
  // about the link.
  if (c == nullptr || !out_.Connect(d->rec.sDevId, d->rec.sAddress, d->rec.usPort, c->id, 0)) {
    if (c != nullptr) conns_.Free(c->id);
    cam.tOrder.Answer(out_, 6);
    DeleteDev(d->id);
    return;
  }
  // The two ids tie the records together; DoConnectAnswer refuses a link whose device doesn't name
  // it back.
  c->rec.dwDevId = d->id;
  d->rec.dwConnId = c->id;
  d->rec.iLoginState = NPC_D_PVM_DP_GZQH_DEV_LOGIN_STATE_CONNECTING;
  d->rec.ulStateTime = Now();
}

bool NPC_C_PVM_DP_GZQH_Protocol::StopRealplay(Dev& d) {
  if (conns_.Find(d.rec.dwConnId) == nullptr) return false;
  // The send results are ignored, so the caller's stop goes ahead even when the device can't be
  // told.
  Send(d, NPC_D_PVM_DP_GZQH_OP_VIDEO_END);
  Send(d, NPC_D_PVM_DP_GZQH_OP_AUDIO_END);
  return true;
}

void NPC_C_PVM_DP_GZQH_Protocol::DoCameraDisconnect(const uint8_t* msg, size_t len, NPC_DWORD camId) {
  Dev* d = FindCameraDev(camId);
  if (d == nullptr) {
    // A camera that isn't there counts as disconnected, so repeating the order succeeds.
    out_.AnswerOrder(msg, len, 0);
    return;
  }
  Camera& cam = d->rec.tCamera;
  if (cam.iRealplayFlowState == NPC_D_PVM_DP_GZQH_REALPLAY_FLOW_STATE_REALPLAYING) {
    // Stopped first; the timer answers and then the camera goes.
    cam.tOrder.Drop();
    if (!cam.tOrder.Save(msg, len)) {
      out_.AnswerOrder(msg, len, 5);
      return;
    }
    StopRealplay(*d);
    cam.iRealplayFlowState = NPC_D_PVM_DP_GZQH_REALPLAY_FLOW_STATE_STOPPING;
    cam.ulStateTime = Now();
    // Makes DoCameraTimer delete the device after it has answered this order.
    cam.bDeleteAfterStop = true;
    return;
  }
  cam.tOrder.Answer(out_, 4);  // an open still waiting for its answer
  // msg is the caller's buffer and not part of the record, so it can still be answered after the
  // device is gone.
  DeleteDev(d->id);
  out_.AnswerOrder(msg, len, 0);
}

void NPC_C_PVM_DP_GZQH_Protocol::DoOpenRealplay(const uint8_t* msg, size_t len, NPC_DWORD camId) {
  Dev* d = FindCameraDev(camId);
  if (d == nullptr) {
    out_.AnswerOrder(msg, len, 1);
    return;
  }
  Camera& cam = d->rec.tCamera;
  // One open at a time: a camera that is waiting, playing or stopping refuses with 3.
  if (cam.iRealplayFlowState != NPC_D_PVM_DP_GZQH_REALPLAY_FLOW_STATE_NONE) {
    out_.AnswerOrder(msg, len, 3);
    return;
  }
  // Saved before anything is sent, so a failed send can be reported through the saved order.
  if (!cam.tOrder.Save(msg, len)) {
    out_.AnswerOrder(msg, len, 2);
    return;
  }
  if (len >= 32) {
    const uint32_t s = npc::RdLe32(msg + 28);
    if (s == 0 || s == 1) cam.iStreamNo = NPC_INT(s);
  }
  // {1} is a one-byte body of value 1. Both requests must go out; if either fails, the open is
  // answered with 4 and the flow state stays at none.
  if (!Send(*d, NPC_D_PVM_DP_GZQH_OP_VIDEO_START, {1}) || !Send(*d, NPC_D_PVM_DP_GZQH_OP_AUDIO_START, {1})) {
    cam.tOrder.Answer(out_, 4);
    return;
  }
  cam.tGate.Reset();
  cam.iRealplayFlowState = NPC_D_PVM_DP_GZQH_REALPLAY_FLOW_STATE_WAIT_START;
  cam.ulStateTime = Now();
}

void NPC_C_PVM_DP_GZQH_Protocol::DoCloseRealplay(const uint8_t* msg, size_t len, NPC_DWORD camId) {
  Dev* d = FindCameraDev(camId);
  if (d == nullptr) {
    out_.AnswerOrder(msg, len, 1);
    return;
  }
  Camera& cam = d->rec.tCamera;
  cam.tOrder.Answer(out_, 4);  // an open still waiting is ended by the close
  if (!cam.tOrder.Save(msg, len)) {
    out_.AnswerOrder(msg, len, 2);
    return;
  }
  StopRealplay(*d);
  // The device's reply to the stop isn't awaited; DoCameraTimer answers the order in a later
  // second.
  cam.iRealplayFlowState = NPC_D_PVM_DP_GZQH_REALPLAY_FLOW_STATE_STOPPING;
  cam.ulStateTime = Now();
}

// Answered at once from the send results, without using the saved order, so it can run while an
// open or close is waiting.
void NPC_C_PVM_DP_GZQH_Protocol::DoPtz(const uint8_t* msg, size_t len, NPC_DWORD camId) {
  Dev* d = FindCameraDev(camId);
  if (d == nullptr) {
    out_.AnswerOrder(msg, len, 1);
    return;
  }
  if (conns_.Find(d->rec.dwConnId) == nullptr) {
    out_.AnswerOrder(msg, len, 2);
    return;
  }
  std::vector<uint8_t> values;
  // The command is optional at +28. 0xFFFFFFFF matches no case, so a shorter order sends nothing.
  const uint32_t command = len >= 32 ? npc::RdLe32(msg + 28) : 0xFFFFFFFF;
  switch (command) {
    case 0: values = {0, 3}; break;
    case 21: values = {1, 4}; break;
    case 22: values = {2, 5}; break;
    case 23: values = {4}; break;
    case 24: values = {1}; break;
    default: break;
  }
  for (uint8_t v : values) {
    // One packet per value: command 21 sends the bodies 1 4 and then 4 4. The braces list two
    // bytes; they don't mean v copies of 4. If the second send fails, the first has already gone
    // out.
    if (!Send(*d, NPC_D_PVM_DP_GZQH_OP_DEVICE_CONTROL, {v, 4})) {
      out_.AnswerOrder(msg, len, 3);
      return;
    }
  }
  out_.AnswerOrder(msg, len, 0);
}

// ---- timers ------------------------------------------------------------------------------------

void NPC_C_PVM_DP_GZQH_Protocol::NPC_F_PVM_Timer() {
  const uint64_t now = Now();
  devs_.ForEach([&](Dev& d) {
    // Copied first, since DoDevTimer may free the slot that d refers to.
    const NPC_DWORD id = d.id;
    if (!DoDevTimer(d, now) || devs_.Find(id) == nullptr) return;
    DoCameraTimer(d, now);
  });
}

bool NPC_C_PVM_DP_GZQH_Protocol::DoDevTimer(Dev& d, uint64_t now) {
  if (d.rec.iLoginState == NPC_D_PVM_DP_GZQH_DEV_LOGIN_STATE_LOGGED_IN) {
    // The limit runs only from a first keepalive answer. With the last answer at 1000, the device
    // goes at 1120. Adding to the stored time avoids the unsigned wrap a subtraction could give if
    // the clock stepped back.
    if (d.rec.ulKeepaliveAnswer != 0 && now >= d.rec.ulKeepaliveAnswer + kSilenceLimitSec) {
      Log("奇幻设备心跳超时.");
      // The camera hears it (the device would otherwise go silently).
      if (d.rec.bHasCamera && !d.rec.tCamera.tOrder.Answer(out_, NPC_D_PVM_ERRORCODE_CONN_CLOSED))
        out_.SendDisconnectNotice(d.rec.tCamera.dwCameraConnId, NPC_D_PVM_ERRORCODE_CONN_CLOSED, "设备心跳超时");
      DeleteDev(d.id);
      return false;
    }
    if (now >= d.rec.ulKeepaliveSent + kKeepaliveSec) {
      Send(d, NPC_D_PVM_DP_GZQH_OP_KEEPALIVE);
      d.rec.ulKeepaliveSent = now;
    }
    return true;
  }
  // Checked before DoCameraTimer in each pass, so when both limits have run out the caller gets 6
  // and not 4.
  if (d.rec.iLoginState == NPC_D_PVM_DP_GZQH_DEV_LOGIN_STATE_CONNECTING && now >= d.rec.ulStateTime + kLinkLimitSec) {
    if (d.rec.bHasCamera && d.rec.tCamera.iConnectState == 1) d.rec.tCamera.tOrder.Answer(out_, 6);
    DeleteDev(d.id);
    return false;
  }
  return true;
}

void NPC_C_PVM_DP_GZQH_Protocol::DoCameraTimer(Dev& d, uint64_t now) {
  if (!d.rec.bHasCamera) return;
  Camera& cam = d.rec.tCamera;
  if (cam.iConnectState == 1 && now >= cam.ulStateTime + kLinkLimitSec) {
    cam.tOrder.Answer(out_, 4);
    cam.iConnectState = 0;
    DeleteDev(d.id);
    return;
  }
  // Strictly later, so a stop is never answered within its own second: one made at 100 is answered
  // by the first pass at 101 or after.
  if (cam.iRealplayFlowState == NPC_D_PVM_DP_GZQH_REALPLAY_FLOW_STATE_STOPPING && now > cam.ulStateTime) {
    cam.tOrder.Answer(out_, 0);
    cam.iRealplayFlowState = NPC_D_PVM_DP_GZQH_REALPLAY_FLOW_STATE_NONE;
    cam.ulStateTime = now;
    // Must stay the last step, as cam is part of the record being freed.
    if (cam.bDeleteAfterStop) DeleteDev(d.id);
  }
}
