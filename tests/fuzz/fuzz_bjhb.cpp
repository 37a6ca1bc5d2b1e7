// Fuzz target: Hanbang packet cutting, frame extraction and the module's
// dispatch. A logged-in device with a playing camera and an open talk link
// sits on the fake bus; the input is a sequence of records, each delivered
// as device bytes on the order, media or talk link (raw, or inside a
// well-formed command or media head), as an order from the camera, as a raw
// network message, as a clock step and timer call, or straight to the
// packet cutter and frame extractor. Nothing may fault, leak or grow
// without bound.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "npc/protocols/bjhb/NPC_PVM_DP_BJHB_Protocol.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "tests/protocols/DpFakeBus.h"

using namespace npc::test::kit;

namespace {

constexpr NPC_DWORD kCam = 0x80000001;
constexpr NPC_DWORD kVendor = 2050;
constexpr uint32_t kSession = 0x1234;

NPC_DWORD LastConnect(DpFakeBus& bus, Bytes* req) {
  auto v = bus.NetOf(NPC_D_PVM_NET_MSG_NET_TCP_CONNECT);
  if (v.empty()) return 0;
  *req = v.back();
  return GetLe32(*req, 184);
}

Bytes Sdvr(uint32_t session, uint16_t cmd, const Bytes& body, uint16_t result = 1) {
  Bytes b(16);
  PutLe32(b, 0, 0x52564453);
  PutLe32(b, 4, session);
  PutLe16(b, 8, cmd);
  PutLe16(b, 10, uint16_t(body.size()));
  PutLe16(b, 12, result);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    NPC_F_LOG_SR_SetIfShowLog(NPC_FALSE);
    npc::Clock::UseManual();
    return true;
  }();
  (void)once;
  auto bus = DpFakeBus::Make<NPC_C_PVM_DP_BJHB_Protocol>(kVendor);
  bus->Order(MakeConnectOrder(kVendor, kCam, "127.0.0.1", 8101, "admin", "pw", 1, 0));
  Bytes req;
  const NPC_DWORD md5 = LastConnect(*bus, &req);
  bus->AnswerConnect(req, 0, 1);
  bus->DeviceBytes(md5, 1, Sdvr(0, 64, {7, 0, 0, 0}));
  npc::Clock::Advance(1000);
  bus->Timer();
  const NPC_DWORD order = LastConnect(*bus, &req);
  bus->AnswerConnect(req, 0, 2);
  bus->DeviceBytes(order, 2, Sdvr(kSession, 0, {}));
  bus->Order(MakeOrder(NPC_D_PVM_ORDER_OPEN_REALPLAY, kVendor, kCam, 8));
  const NPC_DWORD media = LastConnect(*bus, &req);
  bus->AnswerConnect(req, 0, 3);
  bus->DeviceBytes(media, 3, Sdvr(kSession, 2, {}));
  bus->Order(MakeOrder(NPC_D_PVM_ORDER_START_TALK, kVendor, kCam, 8));
  const NPC_DWORD talk = LastConnect(*bus, &req);
  bus->AnswerConnect(req, 0, 4);
  npc::dp::NPC_C_PVM_DP_RecvBuffer cut(NPC_D_PVM_DP_BJHB_MAX_BUFFER), frames(NPC_D_PVM_DP_BJHB_MAX_BUFFER);
  std::vector<uint8_t> packet, payload;

  size_t pos = 0;
  while (pos + 3 <= size) {
    const uint8_t sel = data[pos];
    size_t len = size_t(data[pos + 1]) | size_t(data[pos + 2]) << 8;
    pos += 3;
    if (len > size - pos) len = size - pos;
    Bytes chunk(data + pos, data + pos + len);
    pos += len;
    const NPC_DWORD ids[4][2] = {{order, 2}, {media, 3}, {talk, 4}, {md5, 1}};
    switch (sel % 8) {
      case 0:
      case 1:
        bus->split = {size_t(sel >> 3) + 1};
        bus->backlog = sel & 0x80 ? 0x7FFFFFFF : 0;
        bus->DeviceBytes(ids[(sel >> 3) % 4][0], ids[(sel >> 3) % 4][1], chunk);
        bus->split.clear();
        bus->backlog = 0;
        break;
      case 2: {
        // A command head around the chunk: its first two bytes pick the command.
        const uint16_t cmd = chunk.size() >= 2 ? uint16_t(chunk[0] | chunk[1] << 8) % 256 : 255;
        const uint32_t session = sel & 0x80 ? 0 : kSession;
        bus->DeviceBytes(ids[(sel >> 3) % 4][0], ids[(sel >> 3) % 4][1], Sdvr(session, cmd, chunk, sel & 0x40 ? 0 : 1));
        break;
      }
      case 3: {
        // A media head of one of the three forms around the chunk.
        Bytes m(20, 0);
        const uint32_t n = uint32_t(chunk.size());
        if (sel & 0x10) {
          PutLe32(m, 0, 0xFF620068);
          PutLe32(m, 4, 20u | (uint32_t((sel >> 5) & 7) << 16));
          PutLe32(m, 12, n);
        } else {
          std::memcpy(m.data(), sel & 0x20 ? "MSV2" : "HBMS", 4);
          m.resize(16);
          PutLe32(m, 4, 16u | ((sel & 0x20 ? n / 4 : n) << 9) | (uint32_t(sel >> 6) << 28));
          m[8] = sel & 1;
          if (sel & 0x20) chunk.resize(chunk.size() / 4 * 4);
        }
        m.insert(m.end(), chunk.begin(), chunk.end());
        bus->DeviceBytes(media, 3, m);
        break;
      }
      case 4:
        if (chunk.size() >= 28) PutLe32(chunk, 24, kCam);
        if (chunk.size() >= 16) PutLe32(chunk, 12, kVendor);
        bus->Order(chunk);
        break;
      case 5:
        bus->Net(chunk);
        break;
      case 6:
        npc::Clock::Advance(uint64_t(sel) * 1000);
        bus->Timer();
        break;
      default: {
        cut.Append(chunk.data(), chunk.size());
        while (NPC_F_PVM_DP_BJHB_PPR_ParserNextProPacket(cut, packet) != 0) {
          if (packet.size() > NPC_D_PVM_DP_BJHB_MAX_BUFFER) __builtin_trap();
          frames.Append(packet.data(), packet.size());
        }
        _NPC_S_MON_MEDIA_FRAME_HEAD h;
        bool wait = false;
        while (NPC_F_PVM_DP_BJHB_SP_GetFrameData(frames, &h, payload, &wait) == 1)
          if (payload.size() > NPC_D_PVM_DP_BJHB_MAX_BUFFER) __builtin_trap();
        if (cut.Size() > NPC_D_PVM_DP_BJHB_MAX_BUFFER) __builtin_trap();
        break;
      }
    }
    bus->up.clear();
    bus->net.clear();
  }
  return 0;
}
