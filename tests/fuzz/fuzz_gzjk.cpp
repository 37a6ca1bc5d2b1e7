// Fuzz target: the GZJK parser and the module's dispatch. The input is a
// sequence of records: bytes for a bare receive buffer run through the
// parser (which must keep the buffer bounded), device bytes on the link of
// a logged-in device whose camera plays (raw, or inside a well-formed
// head), an order from the camera, a raw network message, or a clock step
// and timer call. Nothing may fault, leak or grow without bound.
#include <cstddef>
#include <cstdint>

#include "npc/protocols/gzjk/NPC_PVM_DP_GZJK_Protocol.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "tests/protocols/DpFakeBus.h"

using namespace npc::test::kit;

namespace {

constexpr NPC_DWORD kCam = 0x80000001, kVendor = 2160;

Bytes Msg(uint32_t magic, uint32_t op, const Bytes& body, uint32_t frameLen = 0, uint32_t type = 0) {
  Bytes m(36, 0);
  PutLe32(m, 0, magic);
  PutLe32(m, 8, op);
  PutLe32(m, 12, uint32_t(body.size()));
  PutLe32(m, 16, frameLen);
  PutLe32(m, 20, type);
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    NPC_F_LOG_SR_SetIfShowLog(NPC_FALSE);
    npc::Clock::UseManual();
    return true;
  }();
  (void)once;
  auto bus = DpFakeBus::Make<NPC_C_PVM_DP_GZJK_Protocol>(NPC_INT(kVendor));
  bus->Order(MakeConnectOrder(kVendor, kCam, "127.0.0.1", 80, "admin", "pw", 0, 0));
  auto connects = bus->NetOf(NPC_D_PVM_NET_MSG_NET_TCP_CONNECT);
  if (connects.empty()) return 0;
  const Bytes req = connects.back();
  const NPC_DWORD link = GetLe32(req, 184);
  bus->AnswerConnect(req, 0, 1);
  npc::Clock::Advance(1500);
  bus->Timer();
  bus->DeviceBytes(link, 1, Msg(0x4F5F4B4A, 1, Bytes(28, 0)));
  bus->DeviceBytes(link, 1, Msg(0x4F5F4B4A, 3, Bytes(4, 0)));
  bus->Order(MakeOrder(NPC_D_PVM_ORDER_OPEN_REALPLAY, kVendor, kCam, 12));
  bus->DeviceBytes(link, 1, Msg(0x4F5F4B4A, 5, Bytes(8, 0)));
  bus->Clear();

  Bytes raw;  // a bare receive buffer for the parser alone
  Bytes out;
  size_t pos = 0;
  while (pos + 3 <= size) {
    const uint8_t sel = data[pos];
    size_t len = size_t(data[pos + 1]) | size_t(data[pos + 2]) << 8;
    pos += 3;
    if (len > size - pos) len = size - pos;
    Bytes chunk(data + pos, data + pos + len);
    pos += len;
    switch (sel % 6) {
      case 0:
        raw.insert(raw.end(), chunk.begin(), chunk.end());
        while (NPC_F_PVM_DP_GZJK_PPR_ParserNextProPacket(raw, out)) {
        }
        // Garbage stays below 2 MB, a waited-for packet below 2 MB behind it.
        if (raw.size() > 0x200000 + 0x200000 + 0x10000) __builtin_trap();
        break;
      case 1:
        bus->split = {size_t(sel >> 3) + 1};
        bus->DeviceBytes(link, 1, chunk);
        bus->split.clear();
        break;
      case 2: {
        // A well-formed head around the chunk: opcode and magic from the selector.
        const uint32_t magic = (sel & 8) ? 0x565F4B4A : 0x4F5F4B4A;
        const uint32_t op = chunk.empty() ? 1 : chunk[0] % 64;
        const uint32_t frameLen = chunk.size() >= 2 ? uint32_t(chunk[1]) * 16 : 0;
        bus->DeviceBytes(link, 1, Msg(magic, op, chunk, frameLen, (sel >> 4) & 1));
        break;
      }
      case 3:
        if (chunk.size() >= 28) PutLe32(chunk, 24, kCam);
        if (chunk.size() >= 16) PutLe32(chunk, 12, kVendor);
        if (chunk.size() >= 8) PutLe32(chunk, 4, 0);
        bus->Order(chunk);
        break;
      case 4:
        bus->Net(chunk);
        break;
      default:
        npc::Clock::Advance(uint64_t(sel) * 1000);
        bus->Timer();
        break;
    }
    bus->Clear();
  }
  return 0;
}
