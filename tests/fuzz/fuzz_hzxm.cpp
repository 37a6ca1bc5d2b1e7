// Fuzz target: XM framing, parsing and dispatch. The input is cut into
// records; each is parsed alone as one packet, and also delivered as device
// bytes to a logged-in XM module with a streaming camera, on the order or the
// media connection (the first byte of each record chooses), or as a clock
// step and timer call. Nothing may fault, leak or grow without bound.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "npc/bus/NPC_MPI_MON_VCP_ConnParam.h"
#include "npc/bus/NPC_PVM_Msg.h"
#include "npc/protocols/hzxm/NPC_PVM_DP_HZXM_ProPacket.h"
#include "npc/protocols/hzxm/NPC_PVM_DP_HZXM_Protocol.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SYS_Clock.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr NPC_DWORD kCam = 0x80000001;

struct Bus {
  std::vector<Bytes> connects;
  static void Cb(void* u, NPC_INT cls, NPC_DWORD, const NPC_BYTE* msg, NPC_INT len) {
    auto* b = static_cast<Bus*>(u);
    if (cls == NPC_D_PVM_EVENT_CLASS_NET_MSG && len >= 20 && npc::RdLe32(msg) == NPC_D_PVM_NET_MSG_NET_TCP_CONNECT)
      b->connects.emplace_back(msg, msg + len);
  }
};

void Net(NPC_C_PVM_DP_HZXM_Protocol& m, const Bytes& b) { m.NPC_F_PVM_InputNetData(b.data(), NPC_INT(b.size())); }

NPC_DWORD AnswerLastConnect(NPC_C_PVM_DP_HZXM_Protocol& m, Bus& bus, NPC_DWORD busId) {
  if (bus.connects.empty()) return 0;
  _NPC_S_PVM_NET_MSG_TCP_CONNECT c;
  if (!_NPC_S_PVM_NET_MSG_TCP_CONNECT::Decode(bus.connects.back().data(), bus.connects.back().size(), &c)) return 0;
  c.dwMsgKind = NPC_D_PVM_NET_MSG_TYPE_RESPONSE;
  c.dwBusConnId = busId;
  c.dwState = NPC_D_PVM_NET_CONNECT_STATE_FINISHED;
  Net(m, c.Encode());
  return c.dwModuleConnId;
}

void Data(NPC_C_PVM_DP_HZXM_Protocol& m, NPC_DWORD conn, NPC_DWORD busId, const uint8_t* p, size_t n) {
  _NPC_S_PVM_NET_MSG_SEND_DATA d;
  d.dwModuleConnId = conn;
  d.dwBusConnId = busId;
  d.pData = p;
  d.dwDataLen = NPC_DWORD(n);
  Net(m, d.Encode());
}

Bytes Packet(uint16_t id, const std::string& body, uint32_t session) {
  Bytes p(20 + body.size(), 0);
  p[0] = 0xFF;
  p[1] = 1;
  npc::WrLe32(p.data() + 4, session);
  npc::WrLe16(p.data() + 14, id);
  npc::WrLe32(p.data() + 16, uint32_t(body.size()));
  std::memcpy(p.data() + 20, body.data(), body.size());
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    NPC_F_LOG_SR_SetIfShowLog(NPC_FALSE);
    npc::Clock::UseManual();
    return true;
  }();
  (void)once;
  Bus bus;
  NPC_C_PVM_DP_HZXM_Protocol m;
  m.NPC_F_PVM_InitDevProtocolModule(2060, &Bus::Cb, &bus);
  Bytes order(24 + 588, 0);
  npc::WrLe32(order.data(), NPC_D_PVM_ORDER_CAMERA_CONNECT);
  npc::WrLe32(order.data() + 20, 588);
  npc::WrLe32(order.data() + 24, kCam);
  char text[1024] = {};
  NPC_F_MPI_MON_VCP_P2PGeneral_SetConnParam(text, 2060, "", "127.0.0.1", 34567, "admin", "", 0, 0);
  std::memcpy(order.data() + 28, text, std::strlen(text));
  m.NPC_F_PVM_InputUpOrderData(order.data(), NPC_INT(order.size()));
  const NPC_DWORD orderConn = AnswerLastConnect(m, bus, 1);
  Bytes login = Packet(1001, "{ \"AliveInterval\" : 21, \"ChannelNum\" : 4, \"DeviceType \" : \"DVR\", \"ExtraChannel\" : 0, "
                             "\"Ret\" : 100, \"SessionID\" : \"0x1A\" }", 0x1A);
  Data(m, orderConn, 1, login.data(), login.size());
  Bytes open(24 + 8, 0);
  npc::WrLe32(open.data(), NPC_D_PVM_ORDER_OPEN_REALPLAY);
  npc::WrLe32(open.data() + 20, 8);
  npc::WrLe32(open.data() + 24, kCam);
  m.NPC_F_PVM_InputUpOrderData(open.data(), NPC_INT(open.size()));
  const NPC_DWORD mediaConn = AnswerLastConnect(m, bus, 2);
  Bytes claim = Packet(1414, "{ \"Name\" : \"\", \"Ret\" : 100, \"SessionID\" : \"0x1A\" }", 0x1A);
  Data(m, mediaConn, 2, claim.data(), claim.size());

  // Records: u16 length, then the bytes; the first byte of each selects the target.
  Bytes rec;
  size_t pos = 0;
  while (pos + 2 <= size) {
    size_t n = npc::RdLe16(data + pos);
    pos += 2;
    if (n > size - pos) n = size - pos;
    const uint8_t* p = data + pos;
    pos += n;
    NPC_F_PVM_DP_HZXM_PPR_ParserSinglePacket(p, n, rec);
    if (n == 0) continue;
    if (p[0] >= 0xF0 && n >= 2) {
      // A configuration order: read or write, the function id, then the data.
      Bytes cfg(36 + n - 2, 0);
      npc::WrLe32(cfg.data(), (p[0] & 1) ? NPC_D_PVM_ORDER_SET_CONFIG : NPC_D_PVM_ORDER_GET_CONFIG);
      npc::WrLe32(cfg.data() + 20, uint32_t(cfg.size() - 24));
      npc::WrLe32(cfg.data() + 24, kCam);
      npc::WrLe32(cfg.data() + 28, p[1]);
      npc::WrLe32(cfg.data() + 32, uint32_t(n - 2));
      std::memcpy(cfg.data() + 36, p + 2, n - 2);
      m.NPC_F_PVM_InputUpOrderData(cfg.data(), NPC_INT(cfg.size()));
      continue;
    }
    switch (p[0] % 4) {
      case 0: Data(m, orderConn, 1, p + 1, n - 1); break;
      case 1:
      case 2: Data(m, mediaConn, 2, p + 1, n - 1); break;
      default:
        npc::Clock::Advance(uint64_t(p[0]) * 1000);
        m.NPC_F_PVM_Timer();
        break;
    }
  }
  m.NPC_F_PVM_UninitDevProtocolModule();
  return 0;
}
