// Fuzz target: the EPMY port relay's dispatch on the fake bus. A camera
// without a local port has its device link up; the input is a sequence of
// records, each delivered as device bytes on that link (cut at the
// record's split), as port data down from the camera (stated length from
// the record), as a connect order whose parameter text is the record, as a
// raw network message, as a disconnect, or as a clock step and timer call.
// Nothing may fault, leak or grow without bound.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "npc/bus/NPC_MPI_MON_VCP_ConnParam.h"
#include "npc/bus/NPC_PVM_Msg.h"
#include "npc/protocols/epmy/NPC_PVM_DP_EPMY_Protocol.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "tests/protocols/DpFakeBus.h"

using namespace npc::test::kit;

namespace {

constexpr NPC_DWORD kCam = 0x4E01;
constexpr NPC_INT kVendor = 1010;

Bytes Connect(NPC_DWORD cam) {
  Bytes m = MakeOrder(NPC_D_PVM_ORDER_CAMERA_CONNECT, kVendor, cam, 588);
  char text[1024] = {};
  NPC_F_MPI_MON_VCP_EPMY_SetConnParam(text, "CLOUD-1", 0, "", 0, 0, 0);
  PutText(m, 28, 512, text);
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    NPC_F_LOG_SR_SetIfShowLog(NPC_FALSE);
    return true;
  }();
  (void)once;
  auto bus = DpFakeBus::Make<NPC_C_PVM_DP_EPMY_Protocol>(kVendor);
  bus->UseManualClock();
  bus->Order(Connect(kCam));
  auto c = bus->NetOf(NPC_D_PVM_NET_MSG_NET_TCP_CONNECT);
  if (c.empty()) return 0;
  const NPC_DWORD mod = GetLe32(c.back(), 184), busId = 0x900;
  bus->AnswerConnect(c.back(), 0, busId);
  bus->Clear();
  NPC_DWORD nextBus = 0x901;

  size_t pos = 0;
  while (pos + 3 <= size) {
    const uint8_t sel = data[pos];
    size_t len = size_t(data[pos + 1]) | size_t(data[pos + 2]) << 8;
    pos += 3;
    if (len > size - pos) len = size - pos;
    Bytes chunk(data + pos, data + pos + len);
    pos += len;
    switch (sel % 7) {
      case 0:
      case 1:
        bus->split = {size_t(sel >> 3) + 1};
        bus->DeviceBytes(mod, busId, chunk);
        bus->split.clear();
        break;
      case 2: {
        Bytes m = MakeOrder(NPC_D_PVM_ORDER_P2PPort_DATA, kVendor, kCam, 8 + chunk.size());
        PutLe32(m, 28, (sel & 0x80) ? uint32_t(chunk.size()) + (sel >> 3) : uint32_t(chunk.size()));
        if (!chunk.empty()) std::memcpy(m.data() + 32, chunk.data(), chunk.size());
        bus->Order(m);
        break;
      }
      case 3: {
        // A second camera with the record as its parameters; its link is
        // answered with the record's first byte as the result.
        Bytes m = MakeOrder(NPC_D_PVM_ORDER_CAMERA_CONNECT, kVendor, kCam + 1 + (sel >> 6), 588);
        std::string text(chunk.begin(), chunk.end());
        PutText(m, 28, 512, text.c_str());
        bus->Order(m);
        auto r = bus->NetOf(NPC_D_PVM_NET_MSG_NET_TCP_CONNECT);
        if (!r.empty()) bus->AnswerConnect(r.back(), chunk.empty() ? 0 : chunk[0] % 3, nextBus++);
        break;
      }
      case 4:
        if (chunk.size() >= 16) PutLe32(chunk, 12, NPC_DWORD(kVendor));
        bus->Net(chunk);
        break;
      case 5:
        if (sel & 0x80) {
          bus->Order(MakeOrder(NPC_D_PVM_ORDER_CAMERA_DISCONNECT, kVendor, kCam + (sel >> 3 & 3), 4));
        } else {
          bus->DeviceClosed(mod, busId);
        }
        break;
      default:
        bus->Advance(uint64_t(sel) * 1000);
        break;
    }
    bus->Clear();
  }
  return 0;
}
