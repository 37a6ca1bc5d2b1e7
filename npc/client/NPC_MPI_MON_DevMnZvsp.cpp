// ZVSP LAN device manager: changes a ZVSP device's network address or
// password over the LAN device connection, with one ZVSP message each way.
#include <cstdlib>
#include <cstring>
#include <string>

#include "npc/client/NPC_MPI_MON_LanTools.h"
#include "npc/protocols/zvsp/NPC_PVM_DP_ZVSP_ProMsg.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "npc/runtime/NPC_SYS_FuncShare.h"

using npc::RdLe16;
using npc::RdLe32;
using npc::WrFixedStr;
using npc::WrLe32;

namespace {

using Conn = _NPC_S_MPI_MON_DNCW_CONN;

// Makes each change with one fixed-size request whose fields are written at set byte offsets, sent
// over a link opened just for that call. The order is to check the given texts, connect, build the
// request, check its size, fill it in and pass it to SendAndWait. That function takes over the
// link and closes it, while paths that stop earlier disconnect themselves. The password delivered
// by the connect call is wiped at once, as no request here uses it.
constexpr NPC_INT kRecvSliceMs = 100;

// Null counts as length 0 and so passes the length checks; it is later written as an empty field.
size_t Len(const NPC_CHAR* s) { return s ? std::strlen(s) : 0; }

// Waits for the device's answer to msgId: 1 when it came with result 0.
NPC_BOOL WaitAnswer(Conn* c, NPC_WORD msgId) {
  NPC_BYTE* buf = nullptr;
  NPC_INT cap = 0;
  NPC_BOOL ok = NPC_FALSE;
  const uint64_t start = npc::Clock::NowMs();
  const uint64_t wait = uint64_t(NPC_F_MPI_MON_LanToolSettings().iZvspAnswerWaitMs);
  // Compares elapsed time with the limit; each receive waits one slice, so the limit is checked
  // regularly.
  while (npc::Clock::NowMs() - start < wait) {
    NPC_INT len = 0, moved = 0;
    if (!NPC_F_MPI_MON_DNCW_RecvData(c, &buf, &cap, &len, &moved, kRecvSliceMs)) continue;
    if (moved) break;
    _NPC_S_PVM_DP_ZVSP_MSG_HEAD h;
    if (!_NPC_S_PVM_DP_ZVSP_MSG_HEAD::Read(buf, size_t(len), &h)) continue;
    // Only the two low flag bits count: 5 passes because 5 & 3 is 1, while 2 does not. Packets
    // that fail a test are skipped without ending the wait.
    if (h.dwPacketFlag != NPC_D_PVM_DP_ZVSP_PACKET_FLAG || (h.byFlags & 3) != 1 ||
        h.usMsgFuncId != msgId)
      continue;
    // The first matching answer decides. A closed link or a timeout leaves ok false.
    ok = h.byResult == 0 ? NPC_TRUE : NPC_FALSE;
    break;
  }
  std::free(buf);
  return ok;
}

// Takes over the link and the message: on return the link is closed and the bytes are wiped,
// whatever the outcome, so the caller must use neither again.
NPC_BOOL SendAndWait(Conn* c, NPC_PVM_ZVSP_BYTES& msg, NPC_WORD msgId) {
  NPC_BOOL ok = NPC_F_MPI_MON_DNCW_SendData(c, msg.data(), NPC_INT(msg.size()));
  explicit_bzero(msg.data(), msg.size());
  if (ok) ok = WaitAnswer(c, msgId);
  NPC_F_MPI_MON_DNCW_DisconnectDev(c);
  return ok;
}

}  // namespace

NPC_BOOL NPC_F_MPI_MON_DEVMN_ZVSP_ModifyDevIpaddr(const NPC_CHAR* devId, const NPC_CHAR* macText,
                                                  const NPC_CHAR*, const NPC_CHAR* newIp,
                                                  const NPC_CHAR* netmask, const NPC_CHAR* gateway,
                                                  NPC_INT value) {
  // Checked before the link is made, so that nothing is sent for a text
  // that cannot go out.
  if (Len(newIp) > 15 || Len(netmask) > 15 || Len(gateway) > 15) return NPC_FALSE;
  char user[NPC_D_MPI_MON_DNCW_TEXT_LEN], pwd[NPC_D_MPI_MON_DNCW_TEXT_LEN];
  Conn* c = NPC_F_MPI_MON_DNCW_ConnectDev(devId, user, pwd);
  explicit_bzero(pwd, sizeof pwd);
  if (!c) return NPC_FALSE;
  NPC_BYTE mac[6] = {};
  NPC_F_SYS_GetBitMacAddr(macText ? macText : "", mac);
  NPC_PVM_ZVSP_BYTES m = NPC_F_PVM_ZVSP_NewRequest(NPC_D_PVM_DP_ZVSP_P9_MODIFY_NET_ADDR, 0);
  // The last field starts at 94 and takes 16 bytes, ending at 110; a buffer of another size would
  // not fit the offsets below.
  if (m.size() != 110) {
    NPC_F_MPI_MON_DNCW_DisconnectDev(c);
    return NPC_FALSE;
  }
  // The interface name is fixed, so the change is always addressed to eth0.
  WrFixedStr(m.data() + 20, 32, "eth0");
  std::memcpy(m.data() + 52, mac, 6);
  WrLe32(m.data() + 58, NPC_DWORD(value));
  WrFixedStr(m.data() + 62, 16, newIp ? newIp : "");
  WrFixedStr(m.data() + 78, 16, netmask ? netmask : "");
  WrFixedStr(m.data() + 94, 16, gateway ? gateway : "");
  return SendAndWait(c, m, NPC_D_PVM_DP_ZVSP_P9_MODIFY_NET_ADDR);
}

NPC_BOOL NPC_F_MPI_MON_DEVMN_ZVSP_ModifyDevPwd(const NPC_CHAR* devId, const NPC_CHAR*,
                                               const NPC_CHAR*, const NPC_CHAR* oldPwd,
                                               const NPC_CHAR* newPwd) {
  // Each password field has 32 bytes, so 31 characters leave room for the closing NUL.
  if (Len(oldPwd) >= 32 || Len(newPwd) >= 32) return NPC_FALSE;
  char user[NPC_D_MPI_MON_DNCW_TEXT_LEN], pwd[NPC_D_MPI_MON_DNCW_TEXT_LEN];
  Conn* c = NPC_F_MPI_MON_DNCW_ConnectDev(devId, user, pwd);
  explicit_bzero(pwd, sizeof pwd);
  if (!c) return NPC_FALSE;
  // The user name is known only after connecting, so its length is checked here and the link has
  // to be closed on refusal.
  if (std::strlen(user) >= 32) {
    NPC_F_MPI_MON_DNCW_DisconnectDev(c);
    return NPC_FALSE;
  }
  NPC_PVM_ZVSP_BYTES m = NPC_F_PVM_ZVSP_NewRequest(NPC_D_PVM_DP_ZVSP_P9_MODIFY_USER_PWD, 0);
  // Three 32-byte fields after the first 20 bytes make 116.
  if (m.size() != 116) {
    NPC_F_MPI_MON_DNCW_DisconnectDev(c);
    return NPC_FALSE;
  }
  WrFixedStr(m.data() + 20, 32, user);
  WrFixedStr(m.data() + 52, 32, oldPwd ? oldPwd : "");
  WrFixedStr(m.data() + 84, 32, newPwd ? newPwd : "");
  return SendAndWait(c, m, NPC_D_PVM_DP_ZVSP_P9_MODIFY_USER_PWD);
}

NPC_BOOL NPC_F_MPI_MON_DEVMN_ZVSP_ModifyDevDhcp(const NPC_CHAR* devId, const NPC_CHAR*,
                                                const NPC_CHAR*, NPC_INT) {
  char user[NPC_D_MPI_MON_DNCW_TEXT_LEN], pwd[NPC_D_MPI_MON_DNCW_TEXT_LEN];
  Conn* c = NPC_F_MPI_MON_DNCW_ConnectDev(devId, user, pwd);
  explicit_bzero(pwd, sizeof pwd);
  if (!c) return NPC_FALSE;
  NPC_F_MPI_MON_DNCW_DisconnectDev(c);
  return NPC_TRUE;
}
