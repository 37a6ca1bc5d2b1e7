// Fuzz target: ZVSP framing and dispatch. A logged-in device with a playing
// camera, a second camera playing a recording over its file-transfer
// connection and a record search waiting for its answer sit on the fake
// bus; the input is a sequence of records, each delivered as device bytes
// on the order, the media or the file connection, as an order from a
// camera, as a raw network message, or as a clock step and timer call.
// File-list answers on the order connection get the waiting search's
// transaction id, so the list checks and conversions are reached; answers
// in the command range get the id of one of the waiting command orders, and
// the first camera talks (the device codec taken from the input) over a
// talk connection that takes device bytes too. Nothing
// may fault, leak or grow without bound.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "npc/protocols/zvsp/NPC_PVM_DP_ZVSP_ProMsg.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "tests/protocols/ZvspFakeBus.h"

using namespace npc::test;

namespace {

constexpr NPC_DWORD kCam = 0x80000001;
constexpr NPC_DWORD kFileCam = 0x80000002;

NPC_DWORD LastConnect(ZvspFakeBus& bus, Bytes* req) {
  auto v = bus.NetOf(NPC_D_PVM_NET_MSG_NET_TCP_CONNECT);
  if (v.empty()) return 0;
  *req = v.back();
  return GetLe32(*req, 184);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    NPC_F_LOG_SR_SetIfShowLog(NPC_FALSE);
    NPC_F_LOG_SR_SetIfWriteLogToFile(NPC_FALSE);  // no log files beside the corpus
    return true;
  }();
  (void)once;
  npc::Clock::UseManual();
  ZvspFakeBus bus;
  // The module's teardown stops its pacing timer service, whose tick thread
  // sleeps on the clock: the teardown runs on the real clock (this guard goes
  // before the bus does).
  struct RealClockAtTeardown {
    ~RealClockAtTeardown() { npc::Clock::UseReal(); }
  } realAtTeardown;
  bus.Order(MakeConnectOrder(kCam, "127.0.0.1", 34567, "admin", "pw", 0, 0));
  Bytes req;
  NPC_DWORD order = LastConnect(bus, &req);
  bus.Net(bus.ConnectAnswer(req, 0, 1));
  Bytes ver = MakeDevMsg(0x0101, 112, 1, 0);
  PutLe16(ver, 46, uint16_t(0x0103 + (size ? data[0] : 0)));
  bus.DeviceBytes(order, 1, ver);
  bus.DeviceBytes(order, 1, MakeDevMsg(0x0102, 548, 1, 0));
  bus.Order(MakeOrder(NPC_D_PVM_ORDER_OPEN_REALPLAY, kCam, 12));
  NPC_DWORD media = LastConnect(bus, &req);
  bus.Net(bus.ConnectAnswer(req, 0, 2));
  bus.DeviceBytes(media, 2, MakeDevMsg(0x0221, 36, 1, 0));
  // The second camera plays a file; its open answer carries a file item
  // taken from the input when there is one.
  bus.Order(MakeConnectOrder(kFileCam, "127.0.0.1", 34567, "admin", "pw", 1, 0));
  Bytes play = MakeOrder(NPC_D_PVM_ORDER_START_PLAY_RECFILE, kFileCam, 160);
  PutText(play, 28, 128, "rec");
  bus.Order(play);
  NPC_DWORD file = LastConnect(bus, &req);
  bus.Net(bus.ConnectAnswer(req, 0, 3));
  Bytes open = MakeDevMsg(0x0311, 384, 1, 0);
  for (size_t i = 0; i < 220 && 1 + i < size; ++i) open[164 + i] = data[1 + i];
  bus.DeviceBytes(file, 3, open);
  // A search waits for its answer.
  bus.Order(MakeOrder(NPC_D_PVM_ORDER_QUERY_RECFILE, kCam, 36));
  uint32_t searchTrans = 0;
  for (const Bytes& m : bus.SentOn(order))
    if (GetLe16(m, 8) == 0x0301) searchTrans = GetLe32(m, 12);
  // Command orders waiting for their answers.
  Bytes cfg = MakeOrder(NPC_D_PVM_ORDER_GET_CONFIG, kCam, 12);
  PutLe32(cfg, 28, 6);
  bus.Order(cfg);
  bus.Order(MakeOrder(NPC_D_PVM_ORDER_UNS_GET_USER_POP, kCam, 300));
  bus.Order(MakeOrder(NPC_D_PVM_ORDER_DUP_REQU_UPGRADE, kCam, 16));
  bus.Order(MakeOrder(NPC_D_PVM_ORDER_CUSTOM, kCam, 12));
  std::vector<uint32_t> cmdTrans;
  for (const Bytes& m : bus.SentOn(order))
    if (GetLe16(m, 8) >= 0x0900 && GetLe16(m, 8) <= 0x0B25) cmdTrans.push_back(GetLe32(m, 12));
  // Talk.
  bus.Order(MakeOrder(NPC_D_PVM_ORDER_START_TALK, kCam, 24));
  NPC_DWORD talk = LastConnect(bus, &req);
  bus.Net(bus.ConnectAnswer(req, 0, 4));
  Bytes talkStart = MakeDevMsg(0x0401, 44, 1, 0);
  PutLe32(talkStart, 28, size > 1 ? data[1] % 5 : 2);
  PutLe32(talkStart, 36, 8000);
  bus.DeviceBytes(talk, 4, talkStart);

  size_t pos = size ? 1 : 0;
  while (pos + 3 <= size) {
    uint8_t sel = data[pos];
    size_t len = size_t(data[pos + 1]) | size_t(data[pos + 2]) << 8;
    pos += 3;
    if (len > size - pos) len = size - pos;
    Bytes chunk(data + pos, data + pos + len);
    pos += len;
    switch (sel % 6) {
      case 0:
        if (chunk.size() >= 20 && GetLe16(chunk, 8) >= 0x0301 && GetLe16(chunk, 8) <= 0x0303)
          PutLe32(chunk, 12, searchTrans);
        if (chunk.size() >= 20 && GetLe16(chunk, 8) >= 0x0900 && GetLe16(chunk, 8) <= 0x0B25 &&
            !cmdTrans.empty())
          PutLe32(chunk, 12, cmdTrans[sel % cmdTrans.size()]);
        bus.DeviceBytes(order, 1, chunk, 0);
        break;
      case 1:
        if (sel & 0x40)
          bus.DeviceBytes(talk, 4, chunk, 0);
        else if (sel & 0x80)
          bus.DeviceBytes(file, 3, chunk, 0);
        else
          bus.DeviceBytes(media, 2, chunk, uint32_t(sel) << 16);
        break;
      case 2:
        if (chunk.size() >= 28) PutLe32(chunk, 24, (sel & 0x80) ? kFileCam : kCam);
        bus.Order(chunk);
        break;
      case 3: bus.Net(chunk); break;
      case 4:
        npc::Clock::Advance(uint64_t(sel) * 1000);
        bus.Timer();
        break;
      default: {
        // A well-formed head around the chunk, so deeper handlers are reached.
        Bytes m(20 + chunk.size(), 0);
        PutLe32(m, 0, 0xFFFFEEEE);
        PutLe32(m, 4, uint32_t(m.size()));
        PutLe16(m, 8, uint16_t(chunk.size() >= 2 ? chunk[0] | chunk[1] << 8 : 0x0E01));
        m[10] = uint8_t(sel >> 3);
        std::copy(chunk.begin(), chunk.end(), m.begin() + 20);
        bus.DeviceBytes((sel & 8) ? media : order, (sel & 8) ? 2 : 1, m, 0);
        break;
      }
    }
    // The recorded traffic is not what is under test; keep memory flat.
    bus.Clear();
  }
  return 0;
}
