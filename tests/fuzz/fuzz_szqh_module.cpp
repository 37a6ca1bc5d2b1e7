// Fuzz target: the SZQH module's dispatch on the fake bus. A logged-in
// device with a live camera sits on the bus; the input is a sequence of
// records, each delivered as device bytes on the command link (raw and cut
// at the record's split, or as a well-formed headed packet of the record's
// command), as an order of a small table with the record behind the camera id (live,
// search, playback and its control, talk, alarm on and off, password), as
// a raw network message, or as a clock step and timer call. Nothing may
// fault, leak or grow without bound.
#include <cstddef>
#include <cstdint>
#include <string>

#include "npc/bus/NPC_PVM_Msg.h"
#include "npc/protocols/szqh/NPC_PVM_DP_SZQH_Protocol.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "tests/protocols/DpFakeBus.h"

using namespace npc::test::kit;

namespace {

constexpr NPC_DWORD kCam = 0x55;
constexpr NPC_INT kVendor = 2170;

Bytes Packet(uint32_t cmd, const Bytes& body, uint32_t marker = 0) {
  Bytes p(24, 0);
  PutLe32(p, 0, 0x41414141);
  PutLe32(p, 4, uint32_t(body.size() + 16));
  PutLe32(p, 8, cmd);
  PutLe32(p, 12, marker);
  PutLe32(p, 16, 10);
  PutLe32(p, 20, uint32_t(body.size()));
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

// Commands of the device's answers and notices, picked by a byte.
constexpr uint32_t kCmds[] = {NPC_D_PVM_DP_SZQH_RSP_LOGIN_OK,   NPC_D_PVM_DP_SZQH_RSP_LOGIN_FAIL,
                              NPC_D_PVM_DP_SZQH_RSP_MEDIA,      NPC_D_PVM_DP_SZQH_RSP_MEDIA,
                              NPC_D_PVM_DP_SZQH_RSP_CFI_ACK,    NPC_D_PVM_DP_SZQH_RSP_CFI_DATA,
                              NPC_D_PVM_DP_SZQH_RSP_CFI_FAIL,   NPC_D_PVM_DP_SZQH_RSP_SEARCH_OK,
                              NPC_D_PVM_DP_SZQH_RSP_SEARCH_FAIL, NPC_D_PVM_DP_SZQH_RSP_PTZ_1,
                              NPC_D_PVM_DP_SZQH_ALARM_MOTION,   NPC_D_PVM_DP_SZQH_ALARM_SENSOR_2,
                              NPC_D_PVM_DP_SZQH_RSP_TALK_OK,    NPC_D_PVM_DP_SZQH_RSP_PACK,
                              NPC_D_PVM_DP_SZQH_RSP_MEDIA,      NPC_D_PVM_DP_SZQH_ALARM_VIDEO_LOSS};
constexpr NPC_DWORD kOrders[] = {NPC_D_PVM_ORDER_OPEN_REALPLAY,     NPC_D_PVM_ORDER_CLOSE_REALPLAY,
                                 NPC_D_PVM_ORDER_PTZ,               NPC_D_PVM_ORDER_QUERY_RECFILE,
                                 NPC_D_PVM_ORDER_START_PLAY_RECFILE, NPC_D_PVM_ORDER_CTRL_PLAY_RECFILE,
                                 NPC_D_PVM_ORDER_STOP_PLAY_RECFILE, NPC_D_PVM_ORDER_START_TALK,
                                 NPC_D_PVM_ORDER_STOP_TALK,         NPC_D_PVM_ORDER_START_GET_ALARM,
                                 NPC_D_PVM_ORDER_STOP_GET_ALARM,    NPC_D_PVM_ORDER_MODIFY_DEV_PWD,
                                 NPC_D_PVM_ORDER_MEDIA_DATA,        NPC_D_PVM_ORDER_CAMERA_DISCONNECT};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    NPC_F_LOG_SR_SetIfShowLog(NPC_FALSE);
    NPC_C_PVM_DP_SZQH_Protocol::SetConfigKeepDir("fuzz_szqh_module_keep");
    return true;
  }();
  (void)once;
  auto bus = DpFakeBus::Make<NPC_C_PVM_DP_SZQH_Protocol>(kVendor);
  bus->UseManualClock();
  bus->Order(MakeConnectOrder(kVendor, kCam, "127.0.0.1", 5000, "admin", "pw", 0, 0));
  auto c = bus->NetOf(NPC_D_PVM_NET_MSG_NET_TCP_CONNECT);
  if (c.empty()) return 0;
  const NPC_DWORD mod = GetLe32(c.back(), 184), busId = 0x900;
  bus->AnswerConnect(c.back(), 0, busId);
  Bytes greet(64, 0);
  PutLe32(greet, 0, 0x64616568);
  PutLe32(greet, 8, size && (data[0] & 1) ? 300 : 1);
  PutLe32(greet, 12, 10);
  PutLe32(greet, 16, 3);
  bus->DeviceBytes(mod, busId, greet);
  bus->DeviceBytes(mod, busId, Packet(0x10001, Bytes(4, 0)));
  bus->Order(MakeOrder(NPC_D_PVM_ORDER_OPEN_REALPLAY, kVendor, kCam, 8));
  bus->Clear();

  size_t pos = size ? 1 : 0;
  while (pos + 3 <= size) {
    const uint8_t sel = data[pos];
    size_t len = size_t(data[pos + 1]) | size_t(data[pos + 2]) << 8;
    pos += 3;
    if (len > size - pos) len = size - pos;
    Bytes chunk(data + pos, data + pos + len);
    pos += len;
    switch (sel % 6) {
      case 0:
        bus->split = {size_t(sel >> 3) + 1};
        bus->DeviceBytes(mod, busId, chunk);
        bus->split.clear();
        break;
      case 1:
      case 2: {
        // A headed packet around the chunk; media packets carry the marker.
        const uint32_t cmd = kCmds[(sel >> 3) % (sizeof kCmds / sizeof kCmds[0])];
        bus->split = {size_t(sel >> 5) * 97 + 1};
        bus->DeviceBytes(mod, busId, Packet(cmd, chunk, cmd == NPC_D_PVM_DP_SZQH_RSP_MEDIA ? 0xFFFFFFFF : 0));
        bus->split.clear();
        break;
      }
      case 3: {
        const NPC_DWORD id = kOrders[(sel >> 3) % (sizeof kOrders / sizeof kOrders[0])];
        Bytes m = MakeOrder(id, kVendor, kCam, 4 + chunk.size());
        std::copy(chunk.begin(), chunk.end(), m.end() - std::ptrdiff_t(chunk.size()));
        bus->Order(m);
        break;
      }
      case 4:
        if (chunk.size() >= 16) PutLe32(chunk, 12, NPC_DWORD(kVendor));
        bus->Net(chunk);
        break;
      default:
        bus->Advance(uint64_t(sel) * 500);
        break;
    }
    bus->Clear();
  }
  return 0;
}
