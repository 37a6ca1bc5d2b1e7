// Device sessions of the bus: the path to one cloud device (by its device
// id) that may sit behind a NAT anywhere. A session is set up through the
// cloud link, then reaches the device over a punched UDP path (test
// datagrams to its local, other-candidate and public addresses), or falls
// back to a UDP relay (a new setup with the relay bit) or a TCP relay
// server. The module links to the device ride on the session.
//
// This header holds the session's fields of the device record, its states
// and time limits, and the bounded codecs of the session messages (they
// need nothing of the bus, so a fuzz target takes them alone).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "npc/bus/NPC_NXTP_CloudLogin.h"  // NPC_D_NXTP_STCP_SEND_TEST_MSG
#include "npc/net/NPC_NET_NC_NatCheck.h"  // _NPC_S_NTS_CMN_LOCAL_ADDR_TABLE
#include "npc/runtime/NPC_TypeDefs.h"

// Function ids.
inline constexpr NPC_DWORD NPC_D_NXTP_STCP_REQU_SETUP_CONNECT = 0x120001;
inline constexpr NPC_DWORD NPC_D_NXTP_STCP_CLOSE_SESSION = 0x120003;
inline constexpr NPC_DWORD NPC_D_NXTP_STCP_REQU_SETUP_TCP_TRANS_CONNECT = 0x120004;
inline constexpr NPC_DWORD NPC_D_NXTP_STCP_ACTIVE_MSG = 0x120106;
// Device-link messages of the logic links a session carries.
inline constexpr NPC_DWORD NPC_D_NXTP_STCP_TCP_CONNECT = 0x120101;
inline constexpr NPC_DWORD NPC_D_NXTP_STCP_TCP_DISCONNECT = 0x120102;
inline constexpr NPC_DWORD NPC_D_NXTP_STCP_SEND_DATA = 0x120103;
inline constexpr NPC_DWORD NPC_D_NXTP_STCP_REQU_CLEAR_CACHE = 0x120105;
inline constexpr NPC_DWORD NPC_D_NXTP_TRSP_HMA_SETUP_TCP_CONNECT = 0x160101;

// Body sizes (after the 40-byte front).
inline constexpr NPC_INT NPC_D_NXTP_SETUP_CONNECT_BODY = 524;
inline constexpr NPC_INT NPC_D_NXTP_SETUP_ANSWER_MIN_BODY = 494;  // up to the mode word
inline constexpr NPC_INT NPC_D_NXTP_CLOSE_SESSION_BODY = 104;
inline constexpr NPC_INT NPC_D_NXTP_TEST_MSG_BODY = 96;
inline constexpr NPC_INT NPC_D_NXTP_TCP_TRANS_BODY = 252;
inline constexpr NPC_INT NPC_D_NXTP_TRSP_SETUP_BODY = 200;
inline constexpr NPC_INT NPC_D_NXTP_ACTIVE_MSG_BODY = 32;
inline constexpr NPC_INT NPC_D_NXTP_SESSION_FLAG_SIZE = 64;
inline constexpr NPC_INT NPC_D_NXTP_STCP_TCP_CONNECT_BODY = 36;
inline constexpr NPC_INT NPC_D_NXTP_STCP_TCP_DISCONNECT_BODY = 8;
inline constexpr NPC_INT NPC_D_NXTP_STCP_CLEAR_CACHE_BODY = 12;
inline constexpr NPC_INT NPC_D_NXTP_STCP_SEND_DATA_HEAD = 56;  // front and 16-byte body head
// Stream bytes are acknowledged once more than this many came in.
inline constexpr NPC_INT NPC_D_NXTP_STCP_ACK_AFTER = 5119;
inline constexpr NPC_INT NPC_D_NXTP_MAX_EXTRA_PORTS = 4;
static_assert(40 + NPC_D_NXTP_TEST_MSG_BODY == 136, "a test datagram's packet is 136 bytes");
static_assert(40 + 16 == NPC_D_NXTP_STCP_SEND_DATA_HEAD, "a data packet's head is 56 bytes");
static_assert(40 + NPC_D_NXTP_ACTIVE_MSG_BODY == 72, "the relay keep-alive packet is 72 bytes");
static_assert(256 + 72 <= 490 && 494 <= NPC_D_NXTP_SETUP_CONNECT_BODY,
              "setup request fields lie within its body");

// Setup answer results.
inline constexpr NPC_INT NPC_D_NXTP_SETUP_RESULT_OK = 0;
inline constexpr NPC_INT NPC_D_NXTP_SETUP_RESULT_OFFLINE = 1;
inline constexpr NPC_INT NPC_D_NXTP_SETUP_RESULT_NO_UDP = 700;

// Test codes (also the way the peer was reached).
inline constexpr NPC_INT NPC_D_NXTP_TEST_CODE_OTHER = 0;
inline constexpr NPC_INT NPC_D_NXTP_TEST_CODE_PUBLIC = 1;
inline constexpr NPC_INT NPC_D_NXTP_TEST_CODE_LOCAL = 2;
inline constexpr NPC_INT NPC_D_NXTP_TEST_CODE_KEEPALIVE = 200;

// Session (flow) states.
inline constexpr NPC_INT NPC_D_NXTP_DEV_CONN_FLOW_IDLE = 0;
inline constexpr NPC_INT NPC_D_NXTP_DEV_CONN_FLOW_WAIT_P2P_CONN_RESP = 1;
inline constexpr NPC_INT NPC_D_NXTP_DEV_CONN_FLOW_P2P_NET_TEST = 2;
inline constexpr NPC_INT NPC_D_NXTP_DEV_CONN_FLOW_WAIT_TRANS_RESP = 6;
inline constexpr NPC_INT NPC_D_NXTP_DEV_CONN_FLOW_CONNECT_TRANS_SRV = 7;
inline constexpr NPC_INT NPC_D_NXTP_DEV_CONN_FLOW_WAIT_TRANS_SRV_RESP = 8;
inline constexpr NPC_INT NPC_D_NXTP_DEV_CONN_FLOW_CONNECTED = 9;

// Carrier modes.
inline constexpr NPC_INT NPC_D_NXTP_NET_DEV_CONN_MODE_P2P = 0;
inline constexpr NPC_INT NPC_D_NXTP_NET_DEV_CONN_MODE_RELAY = 1;

// Time limits (seconds unless named ms).
inline constexpr NPC_INT NPC_D_NXTP_SESS_SETUP_WAIT_SEC = 59;   // state 1: more than this
inline constexpr NPC_DWORD NPC_D_NXTP_SESS_TEST_PERIOD_MS = 199;  // state 2: more than this
// States 6, 7 and 8 (relay setup): at most this long in each.
inline constexpr NPC_INT NPC_D_NXTP_SESS_RELAY_SETUP_SEC = 20;
inline constexpr NPC_INT NPC_D_NXTP_SESS_KEEPALIVE_TIMEOUT_SEC = 120;
inline constexpr NPC_INT NPC_D_NXTP_SESS_RELAY_ACTIVE_PERIOD_SEC = 4;  // more than this
inline constexpr NPC_INT NPC_D_NXTP_SESS_P2P_ACTIVE_PERIOD_SEC = 1;    // more than this
// A module link waiting for its session (or for its opening over it).
inline constexpr NPC_INT NPC_D_NXTP_SESS_LOGIC_WAIT_SEC = 30;
// A link's own reliable-UDP connection must be up within this.
inline constexpr NPC_INT NPC_D_NXTP_LOGIC_RB_UDP_WAIT_SEC = 20;
// The largest packet a relay connection carries (its declared size is
// checked as soon as its head is in); a relay connection's receive buffer
// holds at most one unfinished packet and one read behind it.
inline constexpr NPC_INT NPC_D_NXTP_RELAY_MAX_PACKET = 0x13FFFFF;

// The session fields of a device record of kind 2. Times are seconds of the
// library clock, -1 while unset; ticks are milliseconds.
struct _NPC_S_NXTP_DEV_SESSION_DATA {
  NPC_DWORD dwTickMark = 0;
  int64_t idleMarkSec = -1;
  int64_t lastRetrySec = -1;
  int64_t lastKeepAliveSendSec = -1;
  int64_t lastKeepAliveAnswerSec = -1;
  int64_t lastActivitySec = -1;
  NPC_INT iNetDevConnMode = NPC_D_NXTP_NET_DEV_CONN_MODE_P2P;
  NPC_BOOL bUdpRelayAsked = 0;  // the relay bit of the last setup request

  NPC_INT iDevNatValue1 = 0;
  NPC_INT iDevNatValue2 = 0;
  NPC_CHAR sDevPublicAddr[16] = {};
  NPC_USHORT usDevPublicPort = 0;
  NPC_USHORT usDevPort2 = 0;
  _NPC_S_NTS_CMN_LOCAL_ADDR_TABLE devLocalTable = {};
  NPC_USHORT usExtraPorts[NPC_D_NXTP_MAX_EXTRA_PORTS] = {};
  NPC_INT iExtraPortNum = 0;
  NPC_INT iModeNibble = 0;
  NPC_BOOL bModeFlag5 = 0;
  NPC_DWORD dwRelayDirect = 0;
  NPC_DWORD dwWord464 = 0;
  NPC_DWORD dwWord468 = 0;

  NPC_CHAR sOtherAddr[16] = {};
  NPC_USHORT usOtherPort = 0;

  NPC_CHAR sPeerAddr[16] = {};
  NPC_USHORT usPeerPort = 0;
  NPC_INT iReachWay = 0;  // 1 public, 2 local, 0 other candidate
  NPC_BOOL bForward = 0;

  NPC_CHAR sSessionFlag[NPC_D_NXTP_SESSION_FLAG_SIZE] = {};
  NPC_DWORD dwSessionId = 0;
  NPC_DWORD dwDevSessionId = 0;

  NPC_CHAR sRelayAddr[16] = {};
  NPC_USHORT usRelayPort = 0;
  NPC_DWORD dwRelayPortId = 0;

  // Diagnostics for tests.
  NPC_INT iTestRounds = 0;
  NPC_INT iSetupRequests = 0;
};

// ---- session messages (bounded codecs; body means after the 40-byte front)

// The session flag text: device id, mapped address (host-order number, hex),
// mapped port, time, random number and counter, cut to the 64-byte field.
void NPC_F_NXTP_SESS_MakeSessionFlag(NPC_CHAR out[NPC_D_NXTP_SESSION_FLAG_SIZE],
                                     const std::string& devId, NPC_DWORD mappedIpHost,
                                     NPC_USHORT mappedPort, NPC_DWORD nowSec, NPC_DWORD rnd,
                                     NPC_DWORD counter);

struct _NPC_S_NXTP_SETUP_CONNECT_REQU {
  std::string sDevId;     // +0 char[32]
  std::string sClientId;  // +32 char[128]
  std::string sSessionFlag;  // +160 char[64]
  NPC_DWORD dwSessionId = 0;  // +224
  NPC_DWORD dwNatValue1 = 0;  // +228
  NPC_DWORD dwNatValue2 = 0;  // +232
  std::string sMappedAddr;    // +236 char[16]
  NPC_USHORT usMappedPort = 0;  // +252
  _NPC_S_NTS_CMN_LOCAL_ADDR_TABLE localTable = {};  // +256, 72 bytes
  NPC_USHORT usFlags = 0;  // +490: bit 4 asks for a UDP relay
  static constexpr NPC_USHORT kFlagUdpRelay = 0x10;
  void Encode(NPC_BYTE out[NPC_D_NXTP_SETUP_CONNECT_BODY]) const;
  static bool Decode(const NPC_BYTE* body, size_t len, _NPC_S_NXTP_SETUP_CONNECT_REQU* out);
};

struct _NPC_S_NXTP_SETUP_CONNECT_RESP {
  NPC_DWORD dwSessionId = 0;     // +224
  NPC_DWORD dwDevSessionId = 0;  // +328
  NPC_DWORD dwDevNat1 = 0;       // +332
  NPC_DWORD dwDevNat2 = 0;       // +336
  std::string sDevPublicAddr;    // +340 char[16]
  NPC_USHORT usDevPublicPort = 0;  // +356
  NPC_USHORT usDevPort2 = 0;       // +358
  _NPC_S_NTS_CMN_LOCAL_ADDR_TABLE localTable = {};  // +360 (count cut to 4)
  NPC_INT iRawLocalCount = 0;    // the count as sent
  NPC_DWORD dwRelayDirect = 0;   // +432
  NPC_DWORD dwWord464 = 0;
  NPC_DWORD dwWord468 = 0;
  std::string sOtherAddr;        // +472 char[16]
  NPC_USHORT usOtherPort = 0;    // +488
  NPC_USHORT usModeWord = 0;     // +490
  NPC_USHORT usExtraPorts[NPC_D_NXTP_MAX_EXTRA_PORTS] = {};  // +494
  NPC_INT iExtraPortNum = 0;     // kept: within nibble 1, bits 8-11, 4 and the body
  NPC_INT ModeNibble() const { return usModeWord & 0x0F; }
  bool Flag5() const { return (usModeWord & 0x20) != 0; }
  bool TcpRelay() const { return (usModeWord & 0x0E) != 0; }
  // False when the body is shorter than the fields up to the mode word.
  static bool Decode(const NPC_BYTE* body, size_t len, _NPC_S_NXTP_SETUP_CONNECT_RESP* out);
  void Encode(NPC_BYTE* out, size_t len) const;  // for simulators and tests (len >= 494)
};

struct _NPC_S_NXTP_TEST_MSG {
  std::string sSessionFlag;     // +0 char[64]
  NPC_DWORD dwRecvSessionId = 0;  // +64
  NPC_DWORD dwSendSessionId = 0;  // +68
  std::string sTargetAddr;      // +72 char[16]
  NPC_USHORT usTargetPort = 0;  // +88
  NPC_INT iCode = 0;            // +92
  void Encode(NPC_BYTE out[NPC_D_NXTP_TEST_MSG_BODY]) const;
  static bool Decode(const NPC_BYTE* body, size_t len, _NPC_S_NXTP_TEST_MSG* out);
};

void NPC_F_NXTP_SESS_EncodeCloseSession(NPC_BYTE out[NPC_D_NXTP_CLOSE_SESSION_BODY],
                                        const std::string& devId, const std::string& flag,
                                        NPC_DWORD devSessionId, NPC_DWORD sessionId);

void NPC_F_NXTP_SESS_EncodeTcpTransRequ(NPC_BYTE out[NPC_D_NXTP_TCP_TRANS_BODY],
                                        const std::string& devId, const std::string& clientId,
                                        const std::string& flag, NPC_DWORD sessionId);

struct _NPC_S_NXTP_TCP_TRANS_RESP {
  NPC_DWORD dwSessionId = 0;    // +224
  std::string sRelayAddr;       // +228 char[16]
  NPC_USHORT usRelayPort = 0;   // +244
  NPC_DWORD dwDevSessionId = 0;  // +248
  static bool Decode(const NPC_BYTE* body, size_t len, _NPC_S_NXTP_TCP_TRANS_RESP* out);
};

void NPC_F_NXTP_SESS_EncodeTrspSetup(NPC_BYTE out[NPC_D_NXTP_TRSP_SETUP_BODY],
                                     const std::string& flag, NPC_DWORD devSessionId,
                                     NPC_DWORD sessionId);

// A dotted IPv4 text of at most 15 characters.
bool NPC_F_NXTP_SESS_IsDottedIpv4(const std::string& text);

// Cuts the whole packets off the front of a relay stream: for each one
// calls onPacket(packet, size); returns the bytes used, or -1 when the
// stream is broken (a size below the front or over the limit, a bad front).
template <class F>
NPC_INT NPC_F_NXTP_SESS_SplitRelayStream(const NPC_BYTE* data, NPC_INT len, F&& onPacket);

// ---- template body
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_SMP_COM_Packet.h"

template <class F>
NPC_INT NPC_F_NXTP_SESS_SplitRelayStream(const NPC_BYTE* data, NPC_INT len, F&& onPacket) {
  NPC_INT pos = 0;
  while (len - pos >= NPC_D_SMP_COM_NET_HEAD_SIZE) {
    const NPC_BYTE* p = data + pos;
    if (npc::RdLe32(p) != NPC_D_SMP_COM_NET_HEAD_FLAG) return -1;
    NPC_DWORD size = npc::RdLe32(p + 4);
    if (size < NPC_DWORD(NPC_D_SMP_COM_FRONT_SIZE) || size > NPC_DWORD(NPC_D_NXTP_RELAY_MAX_PACKET))
      return -1;
    if (NPC_INT64(size) > len - pos) break;
    if (NPC_F_COM_PACKET_CheckFront(p, size_t(size), size, nullptr, nullptr) !=
        NPC_D_COM_PACKET_FRONT_OK)
      return -1;
    if (!onPacket(p, NPC_INT(size))) return pos + NPC_INT(size);
    pos += NPC_INT(size);
  }
  return pos;
}
