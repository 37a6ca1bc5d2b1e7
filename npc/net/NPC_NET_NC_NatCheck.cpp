// NAT-type check. See NPC_NET_NC_NatCheck.h.
#include "npc/net/NPC_NET_NC_NatCheck.h"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>
#include <string>
#include <vector>

#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SMP_COM_Packet.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "npc/runtime/NPC_SYS_FuncShare.h"
#include "npc/runtime/NPC_SYS_Random.h"
#include "npc/runtime/NPC_TOOLS_Queue.h"

namespace {

// Both requests are repeated at this spacing, because a datagram or its answer can get lost on the
// way.
constexpr NPC_DWORD kResendMs = 200;
// Applies while answer 1 is missing. Once it is in, TimeoutMs works from the measured answer time
// instead.
constexpr NPC_DWORD kNoAnswerTimeoutMs = 8000;

// A datagram waiting for the owner to send it. It holds its own copy of the bytes, so the packet
// it was built from can be freed at once.
struct SendItem {
  std::string ip;
  NPC_USHORT port;
  std::vector<NPC_BYTE> bytes;
};

}  // namespace

struct _NPC_S_NET_NC_MODULE_DATA {
  NPC_CHAR szSrvIpaddr[16] = {};
  NPC_USHORT usSrvPort = 0;
  _NPC_S_NTS_CMN_LOCAL_ADDR_TABLE localTable{};
  std::deque<SendItem> sendList;
  NPC_INT iFlowState = NPC_D_NET_NC_FLOW_WAIT_FIRST;
  // Start of the current phase. It is set again when the second server is asked, so each phase has
  // a full deadline of its own.
  NPC_DWORD dwStartTick = 0;
  NPC_DWORD dwLastSendTick = 0;
  NPC_DWORD dwFirstRespMs = 0;
  // Goes out at the start of each request body; an answer that does not carry the same value is
  // ignored.
  NPC_DWORD dwCheckId = 0;
  NPC_INT iNatType = 0;
  NPC_INT iNatSubType = 0;
  NPC_CHAR szMappedIpaddr[16] = {};
  NPC_USHORT usMappedPort = 0;
  NPC_USHORT usSecondSrvPort = 0;
  NPC_CHAR szSecondSrvIpaddr[16] = {};
  bool bResp1 = false;
  bool bResp2 = false;
  bool bResp3 = false;
  // Answer 3 seen before answer 1 named the second server: its source.
  NPC_CHAR szEarlyResp3Src[16] = {};
  // Nonzero marks that an early answer 3 has been stored.
  NPC_USHORT usEarlyResp3Port = 0;
};

using NcModule = _NPC_S_NET_NC_MODULE_DATA;

namespace {

NcModule* Mod(NPC_HANDLE h) { return static_cast<NcModule*>(h); }

// Builds a request whose body carries the check id and puts a copy in the send list. If the copy
// finds no memory, the send time is still noted, so the timer tries again after a full interval;
// without a packet the time stays as it was and the next timer call tries again.
bool SendRequData(NcModule* m, const NPC_CHAR* ip, NPC_USHORT port, NPC_DWORD funcId,
                  NPC_INT bodyLen) {
  NPC_INT total = 0;
  NPC_BYTE* body = nullptr;
  NPC_BYTE* packet =
      NPC_F_MON_COM_PACKET_SetPacketHead(0, funcId, 0, 0, 0, NPC_DWORD(bodyLen), &total, &body);
  if (!packet) return false;
  npc::WrLe32(body, m->dwCheckId);
  bool ok = true;
  try {
    m->sendList.push_back(SendItem{ip, port, std::vector<NPC_BYTE>(packet, packet + total)});
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  std::free(packet);
  m->dwLastSendTick = NPC_F_SYS_GetTickCount();
  return ok;
}

// A failure is logged and not returned, since the timer repeats the request anyway.
void SendMultResp(NcModule* m) {
  if (!m->szSrvIpaddr[0] || m->usSrvPort == 0) {
    NPC_F_LOG_SR_WriteLog(
        "NPC_F_NET_NC_PR_SendMsg_USTP_NATC_REQU_MULT_RESP sSrvIpaddr or usSrvPort error.", 2);
    return;
  }
  if (!SendRequData(m, m->szSrvIpaddr, m->usSrvPort, NPC_D_NET_NC_USTP_NATC_REQU_MULT_RESP,
                    NPC_D_NET_NC_MULT_RESP_BODY_SIZE))
    NPC_F_LOG_SR_WriteLog(
        "NPC_F_NET_NC_PR_SendMsg_USTP_NATC_REQU_MULT_RESP NPC_F_NET_NC_PR_SendRequData fail.", 2);
}

// The target comes from answer 1. If that named no second server, nothing is queued and the second
// phase runs to its deadline.
void SendImmResp(NcModule* m) {
  if (!m->szSecondSrvIpaddr[0] || m->usSecondSrvPort == 0) {
    NPC_F_LOG_SR_WriteLog(
        "NPC_F_NET_NC_PR_SendMsg_USTP_NATC_REQU_IMM_RESP sSrvIpaddr or usSrvPort error.", 2);
    return;
  }
  if (!SendRequData(m, m->szSecondSrvIpaddr, m->usSecondSrvPort,
                    NPC_D_NET_NC_USTP_NATC_REQU_IMM_RESP, NPC_D_NET_NC_IMM_RESP_BODY_SIZE))
    NPC_F_LOG_SR_WriteLog(
        "NPC_F_NET_NC_PR_SendMsg_USTP_NATC_REQU_IMM_RESP NPC_F_NET_NC_PR_SendRequData fail.", 2);
}

// Ends the check: in this state the timer returns at once, late answers change nothing, and the
// result can be read.
void Finish(NcModule* m, NPC_INT type, NPC_INT subType) {
  m->iNatType = type;
  m->iNatSubType = subType;
  m->iFlowState = NPC_D_NET_NC_FLOW_OVER;
}

// Gives the deadline counted from the start of the phase. If answer 1 took 150 ms, it is 2 * 150 +
// 200 = 500 ms, so answers 2 and 3 get another 350 ms, and the second phase gets 500 ms from its
// own start.
NPC_DWORD TimeoutMs(const NcModule* m) {
  return m->bResp1 ? 2 * m->dwFirstRespMs + 200 : kNoAnswerTimeoutMs;
}

bool IsLocalMapping(const NcModule* m) {
  // The count comes from the owner, so it is cut to the table's four rows. Without a table it is 0
  // and type 1 cannot result.
  NPC_INT n = m->localTable.iIpaddrNum;
  if (n > 4) n = 4;
  for (NPC_INT i = 0; i < n; ++i)
    if (std::strncmp(m->localTable.szIpaddr[i], m->szMappedIpaddr, 16) == 0 &&
        m->usMappedPort == m->localTable.usUdpPort)
      return true;
  return false;
}

bool SameAddr(const NPC_CHAR* a, const NPC_CHAR* b) { return std::strncmp(a, b, 16) == 0; }

}  // namespace

NPC_HANDLE NPC_F_NET_NC_CreateModule(const NPC_CHAR* srvIpaddr, NPC_USHORT srvPort,
                                     const _NPC_S_NTS_CMN_LOCAL_ADDR_TABLE* localTable) {
  if (!srvIpaddr || !srvIpaddr[0] || srvPort == 0) {
    NPC_F_LOG_SR_WriteLog("NPC_F_NET_NC_CreateModule in_pSrvIpaddr or in_usSrvPort error.", 2);
    return nullptr;
  }
  NcModule* m = new (std::nothrow) NcModule();
  if (!m) {
    NPC_F_LOG_SR_WriteLog("NPC_F_NET_NC_CreateModule malloc fail.", 2);
    return nullptr;
  }
  npc::WrFixedStr(reinterpret_cast<uint8_t*>(m->szSrvIpaddr), 16, srvIpaddr);
  m->usSrvPort = srvPort;
  if (localTable) m->localTable = *localTable;
  // The low half is random and the high half holds the low 16 bits of the time in seconds: random
  // 0x1234ABCD at second 0x65A0B1C2 gives 0xB1C2ABCD. It has to be set before the first request,
  // which copies it.
  m->dwCheckId = (npc::Random32() & 0xFFFF) | (NPC_DWORD(npc::Clock::WallSec()) << 16);
  SendMultResp(m);
  m->iFlowState = NPC_D_NET_NC_FLOW_WAIT_FIRST;
  m->dwStartTick = NPC_F_SYS_GetTickCount();
  return m;
}

void NPC_F_NET_NC_DestroyModule(NPC_HANDLE h) { delete Mod(h); }

void NPC_F_NET_NC_Timer(NPC_HANDLE h) {
  NcModule* m = Mod(h);
  if (!m || m->iFlowState == NPC_D_NET_NC_FLOW_OVER) return;
  NPC_DWORD now = NPC_F_SYS_GetTickCount();
  // A tick before the start would turn the unsigned difference into a huge number and end the
  // phase at once, so the start moves to now.
  if (int32_t(now - m->dwStartTick) < 0) m->dwStartTick = now;
  NPC_DWORD elapsed = now - m->dwStartTick;
  bool expired = elapsed >= TimeoutMs(m);
  if (m->iFlowState == NPC_D_NET_NC_FLOW_WAIT_FIRST) {
    if (!expired) {
      // The request is also repeated after answer 1, as long as answer 2 or 3 is still missing.
      if (NPC_DWORD(now - m->dwLastSendTick) >= kResendMs) SendMultResp(m);
      return;
    }
    if (!m->bResp1) {
      Finish(m, 0, 0);
    } else if (m->bResp2 && !m->bResp3) {
      Finish(m, 3, 0);
    } else if (m->bResp3) {
      // Here answer 2 is missing, because all three answers together end the check on arrival.
      Finish(m, 2, 0);
    } else {
      // Neither answer 2 nor 3 came through. Whether the mapping changes with the target can be
      // told only by asking the second server.
      SendImmResp(m);
      m->iFlowState = NPC_D_NET_NC_FLOW_WAIT_SECOND;
      m->dwStartTick = now;
    }
    return;
  }
  // Waiting for the second server.
  if (expired) {
    Finish(m, 4, 0);
  } else if (NPC_DWORD(now - m->dwLastSendTick) >= kResendMs) {
    SendImmResp(m);
  }
}

NPC_BOOL NPC_F_NET_NC_InputRecvUdpData(NPC_HANDLE h, const NPC_CHAR* srcIpaddr, NPC_USHORT srcPort,
                                       const NPC_BYTE* packet, NPC_INT length) {
  NcModule* m = Mod(h);
  // False tells the caller that this is not a server packet. From here on the result is true, even
  // when the packet is ignored.
  if (!m || !packet || length < 4 || npc::RdLe32(packet) != 0xFFFFFFFFu) return NPC_FALSE;
  if (length < 40 || !srcIpaddr) return NPC_TRUE;
  // Decoding works in place and the caller's packet is const, so it is done on a copy.
  std::vector<NPC_BYTE> copy(packet, packet + length);
  NPC_F_COM_PACKET_DecodePacket(copy.data(), copy.size());
  NPC_DWORD funcId = npc::RdLe32(copy.data() + 20);
  NPC_DWORD bodyLen = npc::RdLe32(copy.data() + 36);
  // The length is at least 40 here, so the subtraction cannot wrap. The fixed answer body is
  // needed in full because the second server's address fills its bytes 28 to 43.
  if (bodyLen > NPC_DWORD(length - 40) || bodyLen < NPC_DWORD(NPC_D_NET_NC_ANSWER_BODY_SIZE)) {
    if (funcId == NPC_D_NET_NC_USTP_NATC_REQU_MULT_RESP ||
        funcId == NPC_D_NET_NC_USTP_NATC_REQU_IMM_RESP)
      NPC_F_LOG_SR_WriteLog("NPC_F_NET_NC_InputRecvUdpData in_iPacketDataLen error.", 2);
    return NPC_TRUE;
  }
  const NPC_BYTE* body = copy.data() + 40;
  if (npc::RdLe32(body) != m->dwCheckId) return NPC_TRUE;
  NPC_DWORD index = npc::RdLe32(body + 4);
  std::string mapped = npc::RdFixedStr(body + 8, 16);
  NPC_USHORT mappedPort = npc::RdLe16(body + 24);
  NPC_CHAR src[16] = {};
  npc::WrFixedStr(reinterpret_cast<uint8_t*>(src), 16, srcIpaddr);

  if (funcId == NPC_D_NET_NC_USTP_NATC_REQU_MULT_RESP &&
      m->iFlowState == NPC_D_NET_NC_FLOW_WAIT_FIRST) {
    if (index == 1 && !m->bResp1) {
      // Answer 1 counts only from the exact address and port that were asked.
      if (!SameAddr(src, m->szSrvIpaddr) || srcPort != m->usSrvPort) return NPC_TRUE;
      NPC_DWORD now = NPC_F_SYS_GetTickCount();
      int32_t t = int32_t(now - m->dwStartTick);
      // A zero or negative time would give a poor deadline, so 200 or 2000 ms stand in, which make
      // 600 or 4200 ms.
      m->dwFirstRespMs = t < 0 ? 2000 : (t == 0 ? 200 : NPC_DWORD(t));
      m->bResp1 = true;
      npc::WrFixedStr(reinterpret_cast<uint8_t*>(m->szMappedIpaddr), 16, mapped);
      m->usMappedPort = mappedPort;
      m->usSecondSrvPort = npc::RdLe16(body + 26);
      npc::WrFixedStr(reinterpret_cast<uint8_t*>(m->szSecondSrvIpaddr), 16,
                      npc::RdFixedStr(body + 28, 16));
      // An answer 3 that overtook answer 1 can be judged now that the second server's address is
      // known.
      if (m->usEarlyResp3Port != 0 && SameAddr(m->szEarlyResp3Src, m->szSecondSrvIpaddr))
        m->bResp3 = true;
      // With the host's own address and port seen from outside there is nothing left to test,
      // whatever the other answers say.
      if (IsLocalMapping(m)) {
        Finish(m, 1, 0);
        return NPC_TRUE;
      }
    } else if (index == 2) {
      // Same server address, another port.
      if (!SameAddr(src, m->szSrvIpaddr)) return NPC_TRUE;
      m->bResp2 = true;
    } else if (index == 3) {
      // From the second server's address, which answer 1 names.
      if (!m->bResp1) {
        std::memcpy(m->szEarlyResp3Src, src, 16);
        m->usEarlyResp3Port = srcPort;
        return NPC_TRUE;
      }
      if (!SameAddr(src, m->szSecondSrvIpaddr)) return NPC_TRUE;
      m->bResp3 = true;
    }
    // With all three answers in, the result is known before the deadline.
    if (m->bResp1 && m->bResp2 && m->bResp3) Finish(m, 2, 0);
    return NPC_TRUE;
  }
  if (funcId == NPC_D_NET_NC_USTP_NATC_REQU_IMM_RESP &&
      m->iFlowState == NPC_D_NET_NC_FLOW_WAIT_SECOND) {
    if (!SameAddr(src, m->szSecondSrvIpaddr) || srcPort != m->usSecondSrvPort) return NPC_TRUE;
    NPC_CHAR seen[16] = {};
    npc::WrFixedStr(reinterpret_cast<uint8_t*>(seen), 16, mapped);
    // If the first server saw port 5000 and the second sees 5000 at the same address, this is type
    // 4; port 5001 gives 5 with sub-type 2, and another address gives 5 with sub-type 3.
    if (SameAddr(seen, m->szMappedIpaddr) && mappedPort == m->usMappedPort) {
      Finish(m, 4, 0);
    } else {
      Finish(m, 5, SameAddr(seen, m->szMappedIpaddr) ? 2 : 3);
    }
  }
  return NPC_TRUE;
}

NPC_BOOL NPC_F_NET_NC_GetSendUdpData(NPC_HANDLE h, NPC_CHAR* peerIpaddr, NPC_USHORT* peerPort,
                                     NPC_BYTE** buffer, NPC_INT* capacity, NPC_INT* length) {
  NcModule* m = Mod(h);
  if (!m || m->sendList.empty() || !buffer || !capacity || !length) return NPC_FALSE;
  SendItem& it = m->sendList.front();
  // The item leaves the list only after its bytes are copied, so a failed copy keeps it for the
  // next call.
  if (!NPC_F_MEM_MG_SetDataToBuf(buffer, capacity, length, it.bytes.data(),
                                 NPC_INT(it.bytes.size())))
    return NPC_FALSE;
  if (peerIpaddr) npc::WrFixedStr(reinterpret_cast<uint8_t*>(peerIpaddr), 16, it.ip);
  if (peerPort) *peerPort = it.port;
  m->sendList.pop_front();
  return NPC_TRUE;
}

NPC_BOOL NPC_F_NET_NC_IfCheckOver(NPC_HANDLE h) {
  NcModule* m = Mod(h);
  return (m && m->iFlowState == NPC_D_NET_NC_FLOW_OVER) ? NPC_TRUE : NPC_FALSE;
}

NPC_BOOL NPC_F_NET_NC_GetCheckResult(NPC_HANDLE h, NPC_INT* natType, NPC_INT* natSubType,
                                     NPC_CHAR* mappedIpaddr, NPC_USHORT* mappedPort) {
  NcModule* m = Mod(h);
  if (!m || m->iFlowState != NPC_D_NET_NC_FLOW_OVER) return NPC_FALSE;
  if (natType) *natType = m->iNatType;
  if (natSubType) *natSubType = m->iNatSubType;
  // After type 0 the mapped address is empty and the port 0, since answer 1 never filled them in.
  if (mappedIpaddr) std::memcpy(mappedIpaddr, m->szMappedIpaddr, 16);
  if (mappedPort) *mappedPort = m->usMappedPort;
  return NPC_TRUE;
}

void NPC_F_NET_NC_ReleaseDataBuf(NPC_BYTE* buffer) { std::free(buffer); }
