// The bus's sign-in to the cloud's peer-to-peer server (UST): the login
// machine, the plain datagrams of the main UDP port, the framing and
// dispatch of the packets on every reliable-UDP link, and the CINP messages
// of the cloud link.
//
// Everything here runs on the bus worker. The results the application
// reads (login state, server addresses, storage table) are written under
// the bus's text lock or as atomics, so a getter sees one whole answer.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "npc/runtime/NPC_TypeDefs.h"

// Function ids of the cloud link and the plain datagrams.
inline constexpr NPC_DWORD NPC_D_NXTP_GCOM_HEARTBEAT = 0x000001;
inline constexpr NPC_DWORD NPC_D_NXTP_USTP_NATC_NET_ACTIVE_MSG = 0x110003;
inline constexpr NPC_DWORD NPC_D_NXTP_USTP_NATC_NET_ACTIVE_MSG_EX = 0x110004;
inline constexpr NPC_DWORD NPC_D_NXTP_STCP_SEND_TEST_MSG = 0x120002;
inline constexpr NPC_DWORD NPC_D_NXTP_CINP_QUERY_DEV_NET_PARAM = 0x140002;
inline constexpr NPC_DWORD NPC_D_NXTP_CINP_CLIENT_REG_SERVER = 0x140003;
inline constexpr NPC_DWORD NPC_D_NXTP_CINP_QUERY_DEV_STATE = 0x140004;
inline constexpr NPC_DWORD NPC_D_NXTP_CINP_QUERY_AUTH_SRV_ADDR = 0x140005;
inline constexpr NPC_DWORD NPC_D_NXTP_CINP_CLIENT_CHECK_UST = 0x140006;
inline constexpr NPC_DWORD NPC_D_NXTP_CINP_QUERY_ALL_AUTH_SRV_ADDR = 0x140007;
inline constexpr NPC_DWORD NPC_D_NXTP_CINP_QUERY_STORAGE_SRV_ADDR = 0x140008;
inline constexpr NPC_DWORD NPC_D_NXTP_CINP_REQU_UP_LOG_INFO = 0x140101;
inline constexpr NPC_DWORD NPC_D_NXTP_CINP_REQU_STOP_UP_LOG_INFO = 0x140102;
inline constexpr NPC_DWORD NPC_D_NXTP_CINP_PUSH_ALARM_INFO = 0x140110;
inline constexpr NPC_DWORD NPC_D_NXTP_CINP_PUSH_DEV_STATE = 0x140111;
inline constexpr NPC_DWORD NPC_D_NXTP_FUNCGROUP_STCP = 0x12;
inline constexpr NPC_DWORD NPC_D_NXTP_FUNCGROUP_CINP = 0x14;

// Body sizes (after the 40-byte front).
inline constexpr NPC_INT NPC_D_NXTP_CHECK_UST_BODY = 52;
inline constexpr NPC_INT NPC_D_NXTP_REG_SERVER_BODY = 360;
inline constexpr NPC_INT NPC_D_NXTP_QUERY_AUTH_BODY = 180;
inline constexpr NPC_INT NPC_D_NXTP_QUERY_STORAGE_BODY = 644;
inline constexpr NPC_INT NPC_D_NXTP_NET_ACTIVE_EX_BODY = 88;
inline constexpr NPC_INT NPC_D_NXTP_NET_ACTIVE_BODY = 40;
inline constexpr NPC_INT NPC_D_NXTP_DEV_STATE_RECORD = 36;
inline constexpr NPC_INT NPC_D_NXTP_PUSH_DEV_STATE_BODY = 36;
inline constexpr NPC_INT NPC_D_NXTP_UP_LOG_BODY = 18;
inline constexpr NPC_INT NPC_D_NXTP_MAX_STORAGE_NUM = 32;
inline constexpr NPC_INT NPC_D_NXTP_MAX_AUTH_ADDR_NUM = 32;
// A packet on a reliable link of this size or more ends the link.
inline constexpr NPC_DWORD NPC_D_NXTP_RB_MAX_PACKET_SIZE = 20u * 1024u * 1024u;

// Login states.
enum : NPC_INT {
  NPC_D_NXTP_LOGIN_STATE_PROBING = 0,
  NPC_D_NXTP_LOGIN_STATE_WAIT_CHECK = 1,
  NPC_D_NXTP_LOGIN_STATE_NET_CHECK = 2,
  NPC_D_NXTP_LOGIN_STATE_CONNECTING = 3,
  NPC_D_NXTP_LOGIN_STATE_CONNECTED = 4,
  NPC_D_NXTP_LOGIN_STATE_REGISTERING = 5,
  NPC_D_NXTP_LOGIN_STATE_QUERY_ADDR = 6,
  NPC_D_NXTP_LOGIN_STATE_LOGGED_IN = 7,
};

// Keep-alive echoes one peer may get from the bus per second.
inline constexpr NPC_INT NPC_D_NXTP_ECHO_PER_SOURCE_PER_SEC = 5;
inline constexpr size_t NPC_D_NXTP_ECHO_SOURCES_KEPT = 4096;

// A time mark that was never set.
inline constexpr int64_t NPC_D_NXTP_NEVER = -1;

// The cloud fields of the bus record. Times are whole seconds of the
// library clock; NPC_D_NXTP_NEVER until first set. The worker alone writes
// them; the words others may read are atomics.
struct _NPC_S_NXTP_CLOUD_DATA {
  std::atomic<int64_t> lastProbeSec{NPC_D_NXTP_NEVER};
  std::atomic<int64_t> lastCheckResendSec{NPC_D_NXTP_NEVER};
  std::atomic<int64_t> lastHeartbeatSendSec{NPC_D_NXTP_NEVER};
  std::atomic<int64_t> lastHeartbeatAnswerSec{NPC_D_NXTP_NEVER};
  std::atomic<int64_t> lastKeepAliveSendSec{NPC_D_NXTP_NEVER};
  std::atomic<int64_t> lastKeepAliveAnswerSec{NPC_D_NXTP_NEVER};
  std::atomic<int64_t> lastNatRecheckSec{NPC_D_NXTP_NEVER};
  std::atomic<int64_t> lastNicTestSec{NPC_D_NXTP_NEVER};

  // The outstanding check (transaction id of the probe) and keep-alive (tick).
  bool bCheckOutstanding = false;
  // Set on entering the network-check state: a check that finished before
  // is old news and runs again, so a server that moved is found anew.
  bool bNetCheckStale = false;
  NPC_DWORD dwCheckTransId = 0;
  std::atomic<NPC_BOOL> bKeepAliveOutstanding{0};
  NPC_DWORD dwKeepAliveTick = 0;
  std::atomic<NPC_INT> iKeepAliveRttMs{0};
  NPC_DWORD dwTransCounter = 0;

  // Under the bus's text lock: the address the server sees, the current NAT
  // values and the list of all authentication servers.
  std::string sMappedAddr;
  NPC_USHORT usMappedPort = 0;
  NPC_INT iNatValue1 = 0;
  NPC_INT iNatValue2 = 0;
  std::atomic<NPC_BOOL> bNatValid{0};
  NPC_DWORD dwAllAuthMode = 0;
  std::string sAllAuthText;
  NPC_INT iAllAuthNum = 0;
  std::string allAuthAddrs[NPC_D_NXTP_MAX_AUTH_ADDR_NUM];

  // The network test of the probing state (a name lookup on the resolver
  // thread): pending, and passed once since it was asked.
  bool bNicTestPending = false;
  bool bNicTestPassed = false;

  // Keep-alive echoes per source ("address:port" as a number) this second.
  struct EchoCount {
    int64_t sec = 0;
    NPC_INT n = 0;
  };
  std::unordered_map<uint64_t, EchoCount> echoCounts;

  // The log upload client: started by a request on the cloud link, and
  // only while allowed.
  std::atomic<NPC_BOOL> bAllowLogUpload{1};
  std::atomic<bool> bLogUploadStarted{false};

  // Diagnostics for tests: answers refused as forged.
  std::atomic<NPC_INT> iRefusedAnswers{0};
};

// The smoothed keep-alive round trip after one more sample (ms):
// max(50, old / 2 + (sample below 50 ? 25 : sample / 2)).
NPC_INT NPC_F_NXTP_MC_SmoothKeepAliveRtt(NPC_INT oldMs, NPC_INT sampleMs);
// The hole-punch duration kept from a registration answer (at least 2 s).
NPC_INT NPC_F_NXTP_MC_PunchDuration(NPC_INT answered);
