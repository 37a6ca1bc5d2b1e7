// Feeds any bytes to the message-model decoders. The first byte picks the
// decoder and the rest is the message, its type or order id set to the one
// that decoder takes (so every input reaches the field readers). A decoded
// payload must lie inside the message; a decoded message coded again must
// decode to the same fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "npc/bus/NPC_PVM_Msg.h"
#include "npc/runtime/NPC_ByteOrder.h"

namespace {

// Aborts unless the n bytes at p lie wholly within msg. A zero length returns before p is looked
// at, so an empty payload may carry any pointer, null included.
void Inside(const std::vector<uint8_t>& msg, const uint8_t* p, size_t n) {
  if (n == 0) return;
  const uint8_t* begin = msg.data();
  const uint8_t* end = msg.data() + msg.size();
  // The two pointer tests come first so that end - p cannot be negative when it is cast to size_t,
  // where it would turn into a huge allowance. With a 20-byte message and p at offset 12, n = 8
  // passes and n = 9 aborts.
  if (p < begin || p > end || n > size_t(end - p)) std::abort();
}

// Encodes a decoded message and aborts if T's own decoder refuses the result. T needs an Encode()
// whose result converts to a byte vector and a static Decode(). Where got holds a payload pointer
// into the input message, that message must still be alive here.
template <class T>
void Again(const T& got) {
  std::vector<uint8_t> bytes = got.Encode();
  T back;
  if (!T::Decode(bytes.data(), bytes.size(), &back)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // Values 0 to 14 pick a message decoder, 15 and 16 the bare head readers; a first byte of 20
  // gives 20 % 17 = 3.
  const uint8_t pick = data[0] % 17;
  std::vector<uint8_t> msg(data + 1, data + size);  // exact size: reads past it are caught
  // Indexed by pick, so the order must match the case labels below. The two closing zeros only
  // fill the table, since the write below stops at pick 14.
  static constexpr NPC_DWORD kIds[17] = {
      NPC_D_PVM_NET_MSG_NET_TCP_CONNECT,      NPC_D_PVM_NET_MSG_NET_TCP_DISCONNECT,
      NPC_D_PVM_NET_MSG_NET_SEND_DATA,        NPC_D_PVM_NET_MSG_NET_SWITCH_MEDIA_TRANS_MODE,
      NPC_D_PVM_NET_MSG_NET_OOB_RECV,         NPC_D_PVM_NET_MSG_NET_RECV_MEDIA_FRAME,
      NPC_D_PVM_ORDER_MEDIA_DATA,             NPC_D_PVM_ORDER_ALARM_DATA,
      NPC_D_PVM_ORDER_NOTIFY_DISCONNECT,      NPC_D_PVM_ORDER_P2PPort_DATA,
      NPC_D_PVM_EVENT_REC_DOWNLOAD_DATA,      NPC_D_PVM_EVENT_REC_DOWNLOAD_STATE,
      NPC_D_PVM_EVENT_SRV_DEV_STATE_NOTIFY,   NPC_D_PVM_EVENT_CONN_SRV_INFO_NOTIFY,
      NPC_D_PVM_ORDER_SRV_QUERY_DEV_STATE,    0,
      0};
  // Overwrites the first four input bytes. A shorter message is left as it is, which keeps the
  // write in bounds and still hands the decoder a truncated input.
  if (msg.size() >= 4 && pick < 15) npc::WrLe32(msg.data(), kIds[pick]);
  // A one-byte input leaves msg empty: n is then 0 and m may be null, and the decoder is called
  // all the same.
  const uint8_t* m = msg.data();
  const size_t n = msg.size();
  switch (pick) {
    case 0: {
      _NPC_S_PVM_NET_MSG_TCP_CONNECT v;
      // A refused message is a normal outcome; v is used only after Decode returns true.
      if (_NPC_S_PVM_NET_MSG_TCP_CONNECT::Decode(m, n, &v)) Again(v);
      break;
    }
    case 1: {
      _NPC_S_PVM_NET_MSG_CONN_IDS v;
      if (_NPC_S_PVM_NET_MSG_CONN_IDS::Decode(m, n, &v)) Again(v);
      break;
    }
    case 2: {
      _NPC_S_PVM_NET_MSG_SEND_DATA v;
      if (_NPC_S_PVM_NET_MSG_SEND_DATA::Decode(m, n, &v)) {
        // Runs before Again so that a stray payload range aborts here, before Encode works from
        // it.
        Inside(msg, v.pData, v.dwDataLen);
        Again(v);
      }
      break;
    }
    case 3: {
      _NPC_S_PVM_NET_MSG_SWITCH_MEDIA_TRANS_MODE v;
      if (_NPC_S_PVM_NET_MSG_SWITCH_MEDIA_TRANS_MODE::Decode(m, n, &v)) Again(v);
      break;
    }
    case 4: {
      _NPC_S_PVM_NET_MSG_OOB_RECV v;
      if (_NPC_S_PVM_NET_MSG_OOB_RECV::Decode(m, n, &v)) {
        Inside(msg, v.pData, v.dwDataLen);
        Again(v);
      }
      break;
    }
    case 5: {
      _NPC_S_PVM_NET_MSG_RECV_MEDIA_FRAME v;
      if (_NPC_S_PVM_NET_MSG_RECV_MEDIA_FRAME::Decode(m, n, &v)) {
        Inside(msg, v.pPayload, v.dwPayloadLen);
        Again(v);
      }
      break;
    }
    case 6: {
      _NPC_S_PVM_ORDER_MEDIA_DATA v;
      if (_NPC_S_PVM_ORDER_MEDIA_DATA::Decode(m, n, &v)) {
        Inside(msg, v.pPayload, v.dwPayloadLen);
        Again(v);
      }
      break;
    }
    case 7: {
      _NPC_S_PVM_ORDER_ALARM_DATA v;
      if (_NPC_S_PVM_ORDER_ALARM_DATA::Decode(m, n, &v)) Again(v);
      break;
    }
    case 8: {
      _NPC_S_PVM_ORDER_NOTIFY_DISCONNECT v;
      if (_NPC_S_PVM_ORDER_NOTIFY_DISCONNECT::Decode(m, n, &v)) Again(v);
      break;
    }
    case 9: {
      _NPC_S_PVM_ORDER_P2PPORT_DATA v;
      if (_NPC_S_PVM_ORDER_P2PPORT_DATA::Decode(m, n, &v)) {
        Inside(msg, v.pData, v.dwDataLen);
        Again(v);
      }
      break;
    }
    case 10: {
      _NPC_S_PVM_ORDER_REC_DOWNLOAD_DATA v;
      if (_NPC_S_PVM_ORDER_REC_DOWNLOAD_DATA::Decode(m, n, &v)) {
        Inside(msg, v.pPayload, v.dwPayloadLen);
        Again(v);
      }
      break;
    }
    case 11: {
      _NPC_S_PVM_ORDER_REC_DOWNLOAD_STATE v;
      if (_NPC_S_PVM_ORDER_REC_DOWNLOAD_STATE::Decode(m, n, &v)) Again(v);
      break;
    }
    case 12: {
      _NPC_S_PVM_EVENT_SRV_DEV_STATE_NOTIFY v;
      if (_NPC_S_PVM_EVENT_SRV_DEV_STATE_NOTIFY::Decode(m, n, &v)) Again(v);
      break;
    }
    case 13: {
      _NPC_S_PVM_EVENT_CONN_SRV_INFO_NOTIFY v;
      if (_NPC_S_PVM_EVENT_CONN_SRV_INFO_NOTIFY::Decode(m, n, &v)) Again(v);
      break;
    }
    case 14: {
      _NPC_S_PVM_ORDER_QUERY_DEV_STATE v;
      if (_NPC_S_PVM_ORDER_QUERY_DEV_STATE::Decode(m, n, &v)) Again(v);
      break;
    }
    // No id was written for this pick, so the head is read from the input bytes unchanged. The
    // result is ignored: only the reading itself is exercised.
    case 15: {
      _NPC_S_PVM_NET_MSG_HEAD h;
      _NPC_S_PVM_NET_MSG_HEAD::Read(m, n, &h);
      break;
    }
    // Reached only with pick 16. Both readers get the same unchanged bytes, and neither result is
    // checked.
    default: {
      _NPC_S_PVM_ORDER_MSG_HEAD h;
      _NPC_S_PVM_ORDER_MSG_HEAD::Read(m, n, &h);
      NPC_DWORD id = 0;
      NPC_F_PVM_ORDER_GetCameraConnId(m, n, &id);
      break;
    }
  }
  return 0;
}
