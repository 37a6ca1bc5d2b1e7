// Fuzz target: HZDH framing, the ZLAV parser and the module's dispatch. A
// logged-in device with a playing camera and an open talk link sits on the
// fake bus (vendor 2020 or 2190 by the first input byte), with a record
// query waiting for its list and, by the first byte, a file playing on a
// playback link. The input is a sequence of records, each delivered as
// device bytes on the command, media, talk or playback connection (raw, or
// inside a well-formed head: record lists and playback data among them), as
// an order from the camera (any, or one of the record orders with the
// record as its body, whose new link is answered and becomes the playback
// link), as a raw network message, as a clock step and timer call, or
// straight to a ZLAV parser. Nothing may fault, leak or grow without bound.
#include <cstddef>
#include <cstdint>

#include "npc/protocols/hzdh/NPC_PVM_DP_HZDH_Protocol.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "tests/protocols/DpFakeBus.h"

using namespace npc::test::kit;

namespace {

constexpr NPC_DWORD kCam = 0x80000001;

NPC_DWORD LastConnect(DpFakeBus& bus, Bytes* req) {
  auto v = bus.NetOf(NPC_D_PVM_NET_MSG_NET_TCP_CONNECT);
  if (v.empty()) return 0;
  *req = v.back();
  return GetLe32(*req, 184);
}

Bytes Msg(uint8_t cmd, const Bytes& ext = {}) {
  Bytes m(32 + ext.size(), 0);
  m[0] = cmd;
  PutLe32(m, 4, uint32_t(ext.size()));
  std::copy(ext.begin(), ext.end(), m.begin() + 32);
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    NPC_F_LOG_SR_SetIfShowLog(NPC_FALSE);
    return true;
  }();
  (void)once;
  npc::Clock::UseManual();
  const NPC_INT vendor = size && (data[0] & 1) ? 2190 : 2020;
  auto bus = DpFakeBus::Make<NPC_C_PVM_DP_HZDH_Protocol>(vendor);
  // A playback the input starts runs the pacing timer service, whose
  // threads sleep on the clock: the teardown runs on the real clock (this
  // guard goes before the bus does).
  struct RealClockAtTeardown {
    ~RealClockAtTeardown() { npc::Clock::UseReal(); }
  } realAtTeardown;
  bus->Order(MakeConnectOrder(NPC_DWORD(vendor), kCam, "127.0.0.1", 37777, "admin", "pw", 0, 0));
  Bytes req;
  NPC_DWORD order = LastConnect(*bus, &req);
  bus->AnswerConnect(req, 0, 1);
  bus->DeviceBytes(order, 1, Msg(0xB0));
  bus->Order(MakeOrder(NPC_D_PVM_ORDER_OPEN_REALPLAY, NPC_DWORD(vendor), kCam, 12));
  NPC_DWORD media = LastConnect(*bus, &req);
  bus->AnswerConnect(req, 0, 2);
  bus->DeviceBytes(media, 2, Msg(0xF1));
  bus->Order(MakeOrder(NPC_D_PVM_ORDER_START_TALK, NPC_DWORD(vendor), kCam, 8));
  NPC_DWORD talk = LastConnect(*bus, &req);
  bus->AnswerConnect(req, 0, 3);
  Bytes claim = Msg(0xC0);
  claim[8] = 1;
  bus->DeviceBytes(talk, 3, claim);
  bus->DeviceBytes(talk, 3, Msg(0x1D));
  // A record query waiting for its list, and (by the first byte: its pacing
  // timer service takes a while to stop) a file playing.
  bus->Order(MakeOrder(NPC_D_PVM_ORDER_QUERY_RECFILE, NPC_DWORD(vendor), kCam, 36));
  NPC_DWORD back = 0, backBus = 4;
  if (size && (data[0] & 2)) {
    Bytes play = MakeOrder(NPC_D_PVM_ORDER_START_PLAY_RECFILE, NPC_DWORD(vendor), kCam, 160);
    PutText(play, 28, 128, "RF_0_1798300800_1798304400_60000_1_131074_3.dat");
    bus->Order(play);
    back = LastConnect(*bus, &req);
    bus->AnswerConnect(req, 0, backBus);
    bus->DeviceBytes(back, backBus, Msg(0xF1));
  }
  size_t connects = bus->NetOf(NPC_D_PVM_NET_MSG_NET_TCP_CONNECT).size();
  const NPC_DWORD kRecordOrders[] = {NPC_D_PVM_ORDER_QUERY_RECFILE, NPC_D_PVM_ORDER_START_PLAY_RECFILE,
                                     NPC_D_PVM_ORDER_CTRL_PLAY_RECFILE, NPC_D_PVM_ORDER_STOP_PLAY_RECFILE,
                                     NPC_D_PVM_ORDER_PLAYBACK_BY_TIMESECT};
  NPC_C_PVM_DP_HZDH_ZlavParser zlav;
  size_t frames = 0;

  size_t pos = size ? 1 : 0;
  while (pos + 3 <= size) {
    uint8_t sel = data[pos];
    size_t len = size_t(data[pos + 1]) | size_t(data[pos + 2]) << 8;
    pos += 3;
    if (len > size - pos) len = size - pos;
    Bytes chunk(data + pos, data + pos + len);
    pos += len;
    const NPC_DWORD ids[4][2] = {{order, 1}, {media, 2}, {talk, 3}, {back, backBus}};
    switch (sel % 8) {
      case 0:
      case 1:
      case 2: {
        auto& id = ids[sel & 0x80 ? 3 : sel % 3];
        bus->split = {size_t(sel >> 3 & 0x0F) + 1};
        bus->DeviceBytes(id[0], id[1], chunk);
        bus->split.clear();
        break;
      }
      case 3:
        if (chunk.size() >= 28) PutLe32(chunk, 24, kCam);
        if (chunk.size() >= 16) PutLe32(chunk, 12, NPC_DWORD(vendor));
        bus->Order(chunk);
        break;
      case 4:
        bus->Net(chunk);
        break;
      case 5:
        npc::Clock::Advance(uint64_t(sel) * 1000);
        bus->Timer();
        break;
      case 6: {
        // A record order with the chunk as its body; a link it opens is
        // answered and becomes the playback link.
        const NPC_DWORD id = kRecordOrders[(sel >> 3) % (sizeof kRecordOrders / sizeof kRecordOrders[0])];
        Bytes m = MakeOrder(id, NPC_DWORD(vendor), kCam, 4 + chunk.size());
        std::copy(chunk.begin(), chunk.end(), m.begin() + 28);
        bus->Order(m);
        auto c = bus->NetOf(NPC_D_PVM_NET_MSG_NET_TCP_CONNECT);
        if (c.size() > connects) {
          back = GetLe32(c.back(), 184);
          ++backBus;
          bus->AnswerConnect(c.back(), 0, backBus);
          bus->DeviceBytes(back, backBus, Msg(0xF1));
        }
        break;
      }
      default: {
        // A well-formed head around the chunk, so deeper handlers are reached
        // (record lists 0xB6 and playback data 0xBB among them).
        uint8_t cmd = chunk.empty() ? 0xBC : (sel & 0x40) ? uint8_t(sel & 0x80 ? 0xBB : 0xB6) : chunk[0];
        Bytes m = Msg(cmd, chunk);
        auto& id = ids[(sel >> 3) % 4];
        bus->DeviceBytes(id[0], id[1], m);
        zlav.Feed(chunk.data(), chunk.size(),
                  [&](const _NPC_S_MON_MEDIA_FRAME_HEAD&, const uint8_t*, size_t) { ++frames; });
        if (zlav.Held() > NPC_C_PVM_DP_HZDH_ZlavParser::kMaxFrame + 0x10000) __builtin_trap();
        break;
      }
    }
    bus->up.clear();
    bus->net.clear();
    connects = 0;
  }
  return 0;
}
