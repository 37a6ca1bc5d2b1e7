// Fuzz target: the framings of the GZQH, TBQS, OWSP and ALRS modules. The
// first input byte picks the module; a camera is brought to live play on the
// fake bus (its links answered, a login accepted where there is one); the
// rest of the input is a sequence of records, each delivered as device bytes
// on one of the camera's links, as an order from the camera, as a raw
// network message, or as a clock step and timer call. Nothing may fault,
// leak or grow without bound.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "npc/protocols/alrs/NPC_PVM_DP_ALRS_Protocol.h"
#include "npc/protocols/gzqh/NPC_PVM_DP_GZQH_Protocol.h"
#include "npc/protocols/owsp/NPC_PVM_DP_OWSP_Protocol.h"
#include "npc/protocols/tbqs/NPC_PVM_DP_TBQS_Protocol.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "tests/protocols/DpFakeBus.h"

using namespace npc::test::kit;

namespace {

constexpr NPC_DWORD kCam = 0x80000001;

struct Link {
  NPC_DWORD mod, bus;
};

Link Accept(DpFakeBus& bus, NPC_DWORD busId) {
  auto v = bus.NetOf(NPC_D_PVM_NET_MSG_NET_TCP_CONNECT);
  if (v.empty()) return {0, 0};
  bus.AnswerConnect(v.back(), 0, busId);
  return {GetLe32(v.back(), 184), busId};
}

std::unique_ptr<DpFakeBus> Setup(int which, NPC_DWORD* vendor, std::vector<Link>* links) {
  static const NPC_DWORD kVendors[4] = {2140, 1007, 1004, 2150};
  *vendor = kVendors[which];
  std::unique_ptr<DpFakeBus> bus;
  switch (which) {
    case 0: bus = DpFakeBus::Make<NPC_C_PVM_DP_GZQH_Protocol>(*vendor); break;
    case 1: bus = DpFakeBus::Make<NPC_C_PVM_DP_TBQS_Protocol>(*vendor); break;
    case 2: bus = DpFakeBus::Make<NPC_C_PVM_DP_OWSP_Protocol>(*vendor); break;
    default: bus = DpFakeBus::Make<NPC_C_PVM_DP_ALRS_Protocol>(*vendor); break;
  }
  bus->Order(MakeConnectOrder(*vendor, kCam, "127.0.0.1", 7000, "admin", "pw", 1, 0));
  Link cmd = Accept(*bus, 1);
  links->push_back(cmd);
  if (which == 1) {  // TBQS login answer
    Bytes a(112, 0);
    PutLe32(a, 0, 0xFFFFFFFF);
    PutLe32(a, 4, 112);
    PutLe16(a, 16, 0x0100);
    PutLe32(a, 20, 0x60001);
    PutLe32(a, 36, 72);
    bus->DeviceBytes(cmd.mod, cmd.bus, a);
  } else if (which == 3) {  // ALRS login reply
    Bytes a(180, 0);
    PutLe16(a, 4, 31);
    PutLe32(a, 8, 164);
    bus->DeviceBytes(cmd.mod, cmd.bus, a);
  }
  bus->Order(MakeOrder(NPC_D_PVM_ORDER_OPEN_REALPLAY, *vendor, kCam, 8));
  if (which == 3) {
    Link media = Accept(*bus, 2);
    links->push_back(media);
    Bytes r(16, 0);
    PutLe16(r, 4, 71);
    bus->DeviceBytes(media.mod, media.bus, r);
  }
  return bus;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    NPC_F_LOG_SR_SetIfShowLog(NPC_FALSE);
    npc::Clock::UseManual();
    return true;
  }();
  (void)once;
  if (size == 0) return 0;
  NPC_DWORD vendor = 0;
  std::vector<Link> links;
  auto bus = Setup(data[0] % 4, &vendor, &links);
  size_t pos = 1;
  while (pos + 3 <= size) {
    const uint8_t sel = data[pos];
    size_t len = size_t(data[pos + 1]) | size_t(data[pos + 2]) << 8;
    pos += 3;
    if (len > size - pos) len = size - pos;
    Bytes chunk(data + pos, data + pos + len);
    pos += len;
    switch (sel % 5) {
      case 0:
      case 1: {
        const Link& l = links[(sel >> 3) % links.size()];
        bus->split = {size_t(sel >> 4) + 1};
        bus->backlog = sel & 0x80 ? 0x7FFFFFFF : 0;
        bus->DeviceBytes(l.mod, l.bus, chunk);
        bus->split.clear();
        bus->backlog = 0;
        break;
      }
      case 2:
        if (chunk.size() >= 28) PutLe32(chunk, 24, kCam);
        if (chunk.size() >= 16) PutLe32(chunk, 12, vendor);
        bus->Order(chunk);
        break;
      case 3:
        bus->Net(chunk);
        break;
      default:
        npc::Clock::Advance(uint64_t(sel) * 1000);
        bus->Timer();
        break;
    }
    bus->up.clear();
    bus->net.clear();
  }
  return 0;
}
