// Fuzz target: datagrams from a hostile peer into the reliable-UDP module
// (on an established connection as well as without one) and answers into
// the NAT-type check. The input is a sequence of records:
//   u8 op, u16 length, length bytes
// op & 3: 0 a datagram as it stands; 1 the same with the destination id set
// to the live connection's id and the checksum made valid; 2 a NAT-check
// answer; 3 the clock moves by (first byte x 50) ms and the timers run.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "npc/net/NPC_NET_NC_NatCheck.h"
#include "npc/net/NPC_RB_UDP_PrWork.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "npc/runtime/NPC_SYS_FuncShare.h"

namespace {

struct Wire {
  std::vector<std::vector<uint8_t>> out;
  static void Send(void* user, NPC_DWORD, NPC_DWORD, NPC_WORD, const NPC_BYTE* d, NPC_INT n,
                   NPC_INT, NPC_INT, NPC_INT) {
    auto* w = static_cast<Wire*>(user);
    if (w->out.size() < 4096) w->out.emplace_back(d, d + n);
  }
};

void Deliver(Wire& from, NPC_HANDLE to) {
  auto msgs = std::move(from.out);
  from.out.clear();
  for (auto& d : msgs)
    NPC_F_RB_UDP_InputRecvUdpData(to, 1, 0x0A000001, 4000, d.data(), NPC_INT(d.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    NPC_F_LOG_SR_SetIfWriteLogToFile(NPC_FALSE);
    NPC_F_LOG_SR_SetIfShowLog(NPC_FALSE);
    npc::Clock::UseManual();
    return true;
  }();
  (void)once;
  Wire wa, wb;
  NPC_HANDLE a = NPC_F_RB_UDP_CreateRbUdpModule(&Wire::Send, &wa, nullptr, nullptr);
  NPC_HANDLE b = NPC_F_RB_UDP_CreateRbUdpModule(&Wire::Send, &wb, nullptr, nullptr);
  NPC_DWORD idA = 0;
  NPC_F_RB_UDP_SetupLogicConnect(a, 1, 0x0A000002, 5000, &idA);
  for (int i = 0; i < 3; ++i) {
    Deliver(wa, b);
    Deliver(wb, a);
  }
  _NPC_S_RB_UDP_BODY_MSG_DATA e;
  NPC_DWORD idB = 0;
  while (NPC_F_RB_UDP_GetMsgData(b, &e))
    if (e.dwMsgType == NPC_D_RB_UDP_MSG_CONNECT_REQU) idB = e.dwConnId;
  const NPC_BYTE hello[3000] = {1, 2, 3};
  NPC_F_RB_UDP_SendData(a, idA, hello, sizeof hello);
  _NPC_S_NTS_CMN_LOCAL_ADDR_TABLE table{};
  NPC_HANDLE nc = NPC_F_NET_NC_CreateModule("10.0.0.9", 8300, &table);

  size_t pos = 0;
  while (pos + 3 <= size) {
    uint8_t op = data[pos];
    size_t len = size_t(data[pos + 1]) | size_t(data[pos + 2]) << 8;
    pos += 3;
    if (len > size - pos) len = size - pos;
    std::vector<uint8_t> d(data + pos, data + pos + len);
    pos += len;
    switch (op & 3) {
      case 0:
        NPC_F_RB_UDP_InputRecvUdpData(b, 1, 0x0A000001, 4000, d.data(), NPC_INT(d.size()));
        break;
      case 1:
        if (d.size() >= 28) {
          std::memcpy(d.data(), "\xC1\xEF\xAB\xFF", 4);
          for (int i = 0; i < 4; ++i) d[4 + i] = uint8_t(idB >> (8 * i));
          d[26] = uint8_t(d.size());
          d[27] = uint8_t(d.size() >> 8);
          d[24] = d[25] = 0;
          uint16_t sum = NPC_F_SYS_CheckSum(d.data(), 28);
          d[24] = uint8_t(sum);
          d[25] = uint8_t(sum >> 8);
        }
        NPC_F_RB_UDP_InputRecvUdpData(b, 1, (op & 4) ? 0x0A000003 : 0x0A000001, 4000, d.data(),
                                      NPC_INT(d.size()));
        break;
      case 2:
        NPC_F_NET_NC_InputRecvUdpData(nc, (op & 4) ? "10.0.0.9" : "10.0.0.8", 8300, d.data(),
                                      NPC_INT(d.size()));
        break;
      case 3:
        npc::Clock::Advance(uint64_t(d.empty() ? 1 : d[0]) * 50);
        NPC_F_RB_UDP_Timer(a);
        NPC_F_RB_UDP_Timer(b);
        NPC_F_NET_NC_Timer(nc);
        break;
    }
    Deliver(wb, a);
    Deliver(wa, b);
    NPC_BYTE buf[4096];
    NPC_F_RB_UDP_RecvData(b, idB, buf, sizeof buf, nullptr, nullptr, nullptr);
    while (NPC_F_RB_UDP_GetMsgData(b, &e)) {
    }
    while (NPC_F_RB_UDP_GetMsgData(a, &e)) {
    }
  }
  NPC_F_NET_NC_DestroyModule(nc);
  NPC_F_RB_UDP_DestroyRbUdpModule(a);
  NPC_F_RB_UDP_DestroyRbUdpModule(b);
  return 0;
}
