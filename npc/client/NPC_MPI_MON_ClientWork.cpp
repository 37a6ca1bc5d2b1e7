// The client's work thread: five queues behind one wait object, the bus's
// notices, the timer that asks the bus for the cloud devices' states and has
// the checker probe the directly reached devices, and the client's own
// transaction table over the up-order queue.
//
// The direct account-server link that the up-order and net-receive queues
// would serve is not built: nothing in the library starts it. Its packets are
// dropped with a log line.
#include <cstdlib>
#include <cstring>

#include "npc/client/NPC_MPI_MON_Client.h"
#include "npc/client/NPC_MPI_MON_ClientLists.h"
#include "npc/client/NPC_MPI_MON_LocalListOps.h"
#include "npc/client/NPC_MPI_MON_ServerCall.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SMP_COM_Packet.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "npc/runtime/NPC_SYS_FuncShare.h"
#include "npc/runtime/NPC_SYS_Random.h"
#include "npc/runtime/NPC_SYS_Thread.h"
#include "npc/runtime/NPC_TOOLS_Queue.h"

using npc::RdLe16;
using npc::RdLe32;

namespace {

// The number of queues, and also the first wait index that is not a queue: the stop event is added
// after them and so gets index 5.
constexpr NPC_INT kQueueCount = 5;

// Maps a wait index to its queue. StartServer adds the read events in this same order and
// DoQueueEntry switches on the same numbers, so the three must change together.
NPC_HANDLE QueueAt(_NPC_S_MPI_MON_CLIENT_DATA* c, NPC_INT index) {
  switch (index) {
    case 0: return c->hUpOrderQueue;
    case 1: return c->hBusNoticeQueue;
    case 2: return c->hStateEventQueue;
    case 3: return c->hNetRecvQueue;
    case 4: return c->tChecker.hResultQueue;
    default: return nullptr;
  }
}

// Routes one device state to whichever list is in use. In local-list mode it goes through the
// operations table, where a missing table or entry counts as a failure and is logged; otherwise it
// goes to the device parameter list.
void SetDevState(_NPC_S_MPI_MON_CLIENT_DATA* c, const char* devId, NPC_INT state) {
  if (c->bLocalList.load()) {
    const _NPC_S_MPI_MON_CLT_LOCAL_LIST_OPS* ops = NPC_F_MPI_MON_CLT_GetLocalListOps();
    if (!ops || !ops->SetDevState || !ops->SetDevState(c, devId, state))
      npc::LogF(2, "NPC_F_MPI_MON_CLT_PR_DoNxtpEventQueue NPC_F_MPI_MON_MNLD_SetDevState fail.");
    return;
  }
  NPC_F_MPI_MON_CLT_PR_DevParamList_SetCloudDevState(c, devId, state);
}

// Layout: a 24-byte head, the device count at 24, the query interval at 28, then 36 bytes per
// device, made of a 32-byte id and a 32-bit state.
void DoQueryDevStateAnswer(_NPC_S_MPI_MON_CLIENT_DATA* c, const NPC_BYTE* m, NPC_INT len) {
  if (len < 32) {
    npc::LogF(2, "NPC_F_MPI_MON_CLT_PR_DoNxtpNoTransData_SRV_QUERY_DEV_STATE in_iDataLen error.");
    return;
  }
  const NPC_INT count = NPC_INT(RdLe32(m + 24));
  const NPC_INT interval = NPC_INT(RdLe32(m + 28));
  // The answer may set the pace of later queries, but values of 9 seconds or less are ignored and
  // the current interval stays. This happens before the count is checked, so it holds even when
  // the device list is then rejected.
  if (interval > 9) c->iQueryDevStateIntervalSec = interval;
  if (count < 0) {
    npc::LogF(2, "NPC_F_MPI_MON_CLT_PR_DoNxtpNoTransData_SRV_QUERY_DEV_STATE i_iDevNum error.");
    return;
  }
  // The length must match the count exactly: two devices need 2 * 36 + 32 = 104 bytes. The 64-bit
  // arithmetic keeps a huge count from overflowing into a matching length, which is what makes the
  // loop below stay within the message.
  if (int64_t(len) != int64_t(count) * 36 + 32) {
    npc::LogF(2, "NPC_F_MPI_MON_CLT_PR_DoNxtpNoTransData_SRV_QUERY_DEV_STATE in_iDataLen error.");
    return;
  }
  for (NPC_INT i = 0; i < count; ++i) {
    const NPC_BYTE* item = m + 32 + size_t(i) * 36;
    std::string id = npc::RdFixedStr(item, 31);
    SetDevState(c, id.c_str(), NPC_INT(RdLe32(item + 32)));
  }
}

void DoConnSrvInfo(_NPC_S_MPI_MON_CLIENT_DATA* c, const NPC_BYTE* m) {
  {
    // The lock covers only the field updates, so other holders of cfgLock see either all the old
    // values or all the new ones. It is released before the configuration file is written.
    std::lock_guard<std::mutex> lk(c->cfgLock);
    _NPC_S_MPI_MON_CLIENT_CONFIG_IMAGE& cfg = c->tConfig;
    npc::WrFixedStr(reinterpret_cast<uint8_t*>(cfg.sUstServerAddr), 16,
                    npc::RdFixedStr(m + 24, 16));
    cfg.usUstServerPort = RdLe16(m + 40);
    cfg.usAuthServerPort = RdLe16(m + 42);
    npc::WrFixedStr(reinterpret_cast<uint8_t*>(cfg.sAuthServerAddr), 16,
                    npc::RdFixedStr(m + 44, 16));
    npc::WrFixedStr(reinterpret_cast<uint8_t*>(cfg.sServerFlag), 32,
                    npc::RdFixedStr(m + 60, 32));
    cfg.dwNatValue1 = RdLe32(m + 92);
    cfg.dwNatValue2 = RdLe32(m + 96);
  }
  // A failed write is only logged; the new addresses stay in effect in memory.
  if (!NPC_F_MPI_MON_CLT_PR_WriteConfigFile(c))
    npc::LogF(2, "NPC_F_MPI_MON_CLT_PR_DoNxtpNoTransData_EVENT_CONN_SRV_INFO_NOTIFY "
                 "NPC_F_MPI_MON_CLT_PR_WriteConfigFile fail.");
}

void DoBusNotice(_NPC_S_MPI_MON_CLIENT_DATA* c, const NPC_BYTE* m, NPC_INT len) {
  // The message id is read from the first four bytes and the handlers read from offset 24 on, so
  // anything shorter than the head is refused here.
  if (len < 24) {
    npc::LogF(2, "NPC_F_MPI_MON_CLT_PR_DoNxtpEventQueue in_iDataLen error.");
    return;
  }
  const NPC_DWORD id = RdLe32(m);
  switch (id) {
    case 0x101:
      DoQueryDevStateAnswer(c, m, len);
      break;
    case 0x151:
      // 60 is the 24-byte head, a 32-byte device id and a 4-byte state, the same item as in the
      // query answer.
      if (len != 60) {
        npc::LogF(2, "NPC_F_MPI_MON_CLT_PR_DoNxtpNoTransData_EVENT_SRV_DEV_STATE_NOTIFY "
                     "in_iDataLen error.");
        return;
      }
      SetDevState(c, npc::RdFixedStr(m + 24, 31).c_str(), NPC_INT(RdLe32(m + 56)));
      break;
    case 0x152:
      // 100 bytes is where the last field read by DoConnSrvInfo ends, 96 + 4. That function does
      // no length check of its own.
      if (len != 100) {
        npc::LogF(2, "NPC_F_MPI_MON_CLT_PR_DoNxtpNoTransData_EVENT_CONN_SRV_INFO_NOTIFY "
                     "in_iDataLen error.");
        return;
      }
      DoConnSrvInfo(c, m);
      break;
    default:
      npc::LogF(2, "NPC_F_MPI_MON_CLT_PR_DoNxtpEventQueue iMsgId error.");
      break;
  }
}

void DoUpOrder(_NPC_S_MPI_MON_CLIENT_DATA* c, const NPC_BYTE* p, NPC_INT len) {
  _NPC_S_SMP_COM_NET_HEAD net;
  _NPC_S_SMP_COM_PACKET_HEAD head;
  // The order of these tests matters: the length is checked before the heads are read, and the
  // heads are read before their fields are compared. The packet head starts at 16, behind the net
  // head, and the body length must account for every remaining byte.
  if (len < NPC_D_SMP_COM_FRONT_SIZE || !NPC_F_COM_PACKET_ReadNetHead(p, size_t(len), &net) ||
      net.dwNetHeadFlag != NPC_D_SMP_COM_NET_HEAD_FLAG ||
      !NPC_F_COM_PACKET_ReadPacketHead(p + 16, size_t(len) - 16, &head) ||
      int64_t(head.dwBodyLen) + NPC_D_SMP_COM_FRONT_SIZE != len) {
    npc::LogF(2, "NPC_F_MPI_MON_CLT_PR_DoOrderQueue in_iDataLen error.");
    return;
  }
  if (c->bLocalList.load()) {
    const _NPC_S_MPI_MON_CLT_LOCAL_LIST_OPS* ops = NPC_F_MPI_MON_CLT_GetLocalListOps();
    if (!ops || !ops->CallProcess) {
      npc::LogF(2, "NPC_F_MPI_MON_CLT_PR_ORDER_DoServerCallProc NPC_F_MPI_MON_MNLD_CallProcess fail.");
      return;
    }
    // The order is run for its effect alone. Result and answer are discarded, and the answer
    // buffer has to be released here with free, which also accepts the null left when there is no
    // answer.
    NPC_INT result = 0, cap = 0, alen = 0, extra = 0;
    NPC_BYTE* ans = nullptr;
    ops->CallProcess(c, head.dwFuncId, p + NPC_D_SMP_COM_FRONT_SIZE, NPC_INT(head.dwBodyLen),
                     &result, &ans, &cap, &alen, 2000, &extra);
    free(ans);
    return;
  }
  // These two login requests are dropped without the log line that other functions get.
  if (head.dwFuncId == NPC_D_MONA_GET_LOGIN_TOKEN || head.dwFuncId == NPC_D_MONA_LOGIN_EX) return;
  npc::LogF(2, "NPC_F_MPI_MON_CLT_PR_ORDER_DoServerCallProc function 0x%x dropped: "
               "no direct account-server link.", head.dwFuncId);
}

void ThreadWork(void* arg) {
  auto* c = static_cast<_NPC_S_MPI_MON_CLIENT_DATA*>(arg);
  while (c->bWorkRunFlag.load()) {
    c->uWorkLoops++;
    // The 100 ms limit lets the timer below run even when no queue has anything. The flag is
    // tested again right after the wait, so a stop request is not followed by another round of
    // work.
    NPC_INT idx = NPC_F_THREAD_WaitObj_WaitEvent(c->hWaitObj, 0, 100);
    if (!c->bWorkRunFlag.load()) break;
    // An index of -1 is not treated as an error and just falls through to the timer. Lower values
    // are, and the sleep keeps a lasting failure from turning into a busy loop that floods the
    // log.
    if (idx < -1) {
      npc::LogF(2, "NPC_F_MPI_MON_CLT_PR_DoEvent NPC_F_THREAD_WaitObj_WaitEvent fail.");
      NPC_F_SYS_Sleep(100);
    } else if (idx >= 0 && idx < kQueueCount) {
      NPC_INT len = 0;
      // One entry is taken per wake-up, so the timer gets its turn between entries even under
      // load. The buffer and its size live in the client and are passed by address, to be reused
      // from one entry to the next.
      if (NPC_F_TOOLS_QUEUE_GetDataEx(QueueAt(c, idx), &c->pWorkBuf, &len, &c->iWorkBufSize, 0))
        NPC_F_MPI_MON_CLT_PR_DoQueueEntry(c, idx, c->pWorkBuf, len);
    }
    NPC_F_MPI_MON_CLT_PR_DoTimer(c);
  }
}

}  // namespace

// Handles one entry on the caller's thread; index is the queue's position in QueueAt. Entries of
// the wrong length are dropped, and an unknown index does nothing.
void NPC_F_MPI_MON_CLT_PR_DoQueueEntry(_NPC_S_MPI_MON_CLIENT_DATA* c, NPC_INT index,
                                       const NPC_BYTE* data, NPC_INT len) {
  switch (index) {
    case 0:
      DoUpOrder(c, data, len);
      break;
    case 1:
      DoBusNotice(c, data, len);
      break;
    case 2:
      // 40 bytes: the kind at 0, the device id at 4..35 and the state at 36. Kinds other than the
      // device state are ignored.
      if (len != NPC_INT(NPC_D_MPI_MON_MNLD_STATE_EVENT_SIZE)) {
        npc::LogF(2, "NPC_F_MPI_MON_CLT_PR_DoStateEventQueue in_iDataLen error.");
        return;
      }
      if (RdLe32(data) == NPC_D_MPI_MON_MNLD_STATE_EVENT_DEV_STATE)
        NPC_F_MPI_MON_CLT_PR_DevList_SetDevOnline(c, npc::RdFixedStr(data + 4, 31).c_str(),
                                                  NPC_INT(RdLe32(data + 36)));
      break;
    case 3:
      break;  // socket events belong to the direct link, which is not built
    case 4: {
      if (len != NPC_INT(NPC_D_MPI_MON_DSCT_RECORD_SIZE)) return;
      char addr[128];
      NPC_USHORT port = 0, state = 0;
      NPC_F_MPI_MON_DSCT_DecodeRecord(data, addr, &port, &state);
      NPC_F_MPI_MON_CLT_PR_DevParamList_SetDirectDevState(c, addr, port, state);
      break;
    }
    default:
      break;
  }
}

// Runs once per pass of the work loop, so about every 100 ms when idle, and decides by the clock
// what is due.
void NPC_F_MPI_MON_CLT_PR_DoTimer(_NPC_S_MPI_MON_CLIENT_DATA* c) {
  if (c->iQueryDevStateIntervalSec.load() == 0)
    c->iQueryDevStateIntervalSec = NPC_D_MPI_MON_CLT_DEF_QUERY_INTERVAL_SEC;
  // Query times are kept one above the clock's seconds, so that 0 stays
  // "never" (the link monitor clears it to have the next pass query at once).
  const NPC_UINT64 now = npc::Clock::NowSec() + 1;
  const _NPC_S_MPI_MON_CLT_BUS_OPS* bus = NPC_F_MPI_MON_CLT_PR_GetBusOps();
  // Only connection state 2 counts as connected. It gates the first query alone; later ones are
  // sent without looking at busIn.
  const bool busIn = c->hBus && bus->QueryServerConnState(c->hBus) == 2;
  const bool local = c->bLocalList.load() != 0;
  auto query = [&] {
    if (local) {
      const _NPC_S_MPI_MON_CLT_LOCAL_LIST_OPS* ops = NPC_F_MPI_MON_CLT_GetLocalListOps();
      if (ops && ops->SendQueryDevStateMsgData) ops->SendQueryDevStateMsgData(c);
    } else {
      NPC_F_MPI_MON_DevParamList_SendQueryDevStateMsgData(c);
    }
    // The time is recorded whether or not anything could be sent, so a failed query is tried again
    // after a full interval and not on the next pass.
    c->tLastQueryDevStateSec = now;
  };
  // Nothing is queried or probed until the bus is connected and, outside local-list mode, the
  // lists are loaded. The pass that makes the first query returns at once, so probing starts with
  // a later pass.
  if (!c->bFirstQueryDone) {
    if (!busIn || (!local && !c->bListsLoaded.load())) return;
    c->bFirstQueryDone = 1;
    query();
    return;
  }
  const NPC_UINT64 last = c->tLastQueryDevStateSec.load();
  // With an interval of 10 and a last query at 101, the next one goes out when now reaches 111. A
  // last time of 0 makes it due immediately.
  if (last == 0 || now - last >= NPC_UINT64(c->iQueryDevStateIntervalSec.load())) query();
  // The loop passes here several times a second; comparing with the last step limits the probe
  // work to one step per clock second.
  if (c->tLastProbeStepSec != now) {
    c->tLastProbeStepSec = now;
    NPC_F_MPI_MON_CLT_PR_DevParamList_DoDevStateCheckWork(c);
  }
}

// ---------------------------------------------------------------- the client server


NPC_BOOL NPC_F_MPI_MON_CLT_PR_StartServer(_NPC_S_MPI_MON_CLIENT_DATA* c) {
  // The queues must exist before this is called, since their read events are added to the wait
  // object. On any later failure StopServer undoes what was set up, so the caller gets either a
  // running thread or nothing left behind.
  c->hWaitObj = NPC_F_THREAD_WaitObj_Create();
  if (!c->hWaitObj) {
    npc::LogF(2, "NPC_F_SMP_TRANS_PR_StartServer NPC_F_THREAD_WaitObj_Create fail.");
    return 0;
  }
  for (NPC_INT i = 0; i < kQueueCount; ++i) {
    if (!NPC_F_THREAD_WaitObj_AddEvent(c->hWaitObj,
                                       NPC_F_TOOLS_QUEUE_GetReadEventHandle(QueueAt(c, i)))) {
      npc::LogF(2, "NPC_F_SMP_TRANS_PR_StartServer NPC_F_THREAD_WaitObj_AddEvent fail.");
      NPC_F_MPI_MON_CLT_PR_StopServer(c);
      return 0;
    }
  }
  NPC_HANDLE stop = NPC_F_THREAD_Event_Create(1, 0);
  if (!stop || !NPC_F_THREAD_WaitObj_AddEvent(c->hWaitObj, stop)) {
    npc::LogF(2, "NPC_F_SMP_TRANS_PR_StartServer NPC_F_THREAD_WaitObj_AddEvent fail.");
    // The event is not yet stored in the client, so StopServer would not find it and it is
    // destroyed here.
    if (stop) NPC_F_THREAD_Event_Destroy(stop);
    NPC_F_MPI_MON_CLT_PR_StopServer(c);
    return 0;
  }
  c->hStopEvent = stop;
  // Has to be set before the thread is created: ThreadWork tests the flag first and would leave at
  // once if it were still 0.
  c->bWorkRunFlag = 1;
  c->hWorkThread = NPC_F_THREAD_CreateThread(ThreadWork, c);
  if (!c->hWorkThread) {
    c->bWorkRunFlag = 0;
    npc::LogF(2, "NPC_F_SMP_TRANS_PR_StartServer NPC_F_MPI_MON_CLT_PR_StartThread fail.");
    NPC_F_MPI_MON_CLT_PR_StopServer(c);
    return 0;
  }
  return 1;
}

// Also serves a half-finished start, as each handle is tested before use and the stored ones are
// set to null. The flag is cleared before the event is set, so the woken thread sees it and leaves
// its loop.
void NPC_F_MPI_MON_CLT_PR_StopServer(_NPC_S_MPI_MON_CLIENT_DATA* c) {
  c->bWorkRunFlag = 0;
  NPC_HANDLE stop = c->hStopEvent;
  c->hStopEvent = nullptr;
  if (stop) NPC_F_THREAD_Event_SetEvent(stop);
  if (c->hWorkThread) {
    NPC_F_THREAD_WaitExitThread(c->hWorkThread, 1000);
    c->hWorkThread = nullptr;
  }
  if (c->hWaitObj) {
    NPC_F_THREAD_WaitObj_Destroy(c->hWaitObj);
    c->hWaitObj = nullptr;
  }
  if (stop) NPC_F_THREAD_Event_Destroy(stop);
  // Wake any caller still waiting in the transaction table.
  std::lock_guard<std::mutex> lk(c->transLock);
  c->transCv.notify_all();
}

// Only copies the notice into the queue; the parsing is left to the work thread, through
// DoBusNotice. Empty or null notices are ignored.
void NPC_F_MPI_MON_CLT_PR_NxtpNoticeCallback(void* user, const NPC_BYTE* msg, NPC_INT len) {
  auto* c = static_cast<_NPC_S_MPI_MON_CLIENT_DATA*>(user);
  if (!c || !msg || len <= 0) return;
  if (!NPC_F_TOOLS_QUEUE_SetData(c->hBusNoticeQueue, msg, len, 0))
    npc::LogF(2, "NPC_F_MPI_MON_CLT_PR_NxtpNoticeCallback NPC_F_TOOLS_QUEUE_SetData fail.");
}

// ---------------------------------------------------------------- transaction table

NPC_INT NPC_F_MPI_MON_CLT_PR_TRANS_CallRemoteProcess(_NPC_S_MPI_MON_CLIENT_DATA* c,
                                                    NPC_DWORD funcId, const NPC_BYTE* body,
                                                    NPC_INT bodyLen, NPC_INT* result,
                                                    std::vector<NPC_BYTE>* answer,
                                                    NPC_INT waitMs) {
  // Returns 0 on success, -1 for bad arguments, -3 when no slot is free, -4 when the queue refuses
  // the packet, -5 on timeout or stop and -6 when the answer could not be handed over. A null
  // answer pointer means nobody waits: no slot is taken and 0 only says that the packet was
  // queued.
  if (!c) return -1;
  if (bodyLen < 0 || (bodyLen > 0 && !body)) return -1;
  const bool waited = answer != nullptr;
  NPC_INT slot = -1;
  NPC_DWORD transId = 0, serial = 0;
  {
    std::lock_guard<std::mutex> lk(c->transLock);
    if (waited) {
      for (NPC_INT i = 0; i < NPC_D_MPI_MON_CLT_TRANS_SLOTS; ++i) {
        if (!c->transSlots[i].bUsed) {
          slot = i;
          break;
        }
      }
      if (slot < 0) {
        npc::LogF(2, "NPC_F_MPI_MON_CLT_TRANS_PR_CreateTrans no free pos.");
        return -3;
      }
    }
    // Seven random bits sit above a 24-bit counter, and the top bit marks a call that waits.
    // Random bits 0x15 and counter 3 give 0x15000003, or 0x95000003 when waited for. The counter
    // part wraps, but the separate serial must match too, so an old answer does not fit a newer
    // call.
    transId = ((npc::Random32() & 0x7Fu) << 24) | (c->dwTransCounter & 0xFFFFFFu);
    if (waited) transId |= 0x80000000u;
    serial = c->dwTransSerial++;
    ++c->dwTransCounter;
    // The slot is filled in before the packet is queued, so an answer finds it however quickly it
    // comes.
    if (waited) {
      auto& s = c->transSlots[slot];
      s.bUsed = true;
      s.bAnswered = false;
      s.dwTransId = transId;
      s.dwTransSerial = serial;
      s.iResult = 0;
      s.answer.clear();
    }
  }
  std::vector<NPC_BYTE> pkt(size_t(NPC_D_SMP_COM_FRONT_SIZE) + size_t(bodyLen));
  _NPC_S_SMP_COM_NET_HEAD net;
  net.dwPacketSize = NPC_DWORD(pkt.size());
  _NPC_S_SMP_COM_PACKET_HEAD head;
  head.usPacketType = NPC_D_SMP_COM_PACKET_TYPE_REQUEST;
  head.dwFuncId = funcId;
  head.dwTransId = transId;
  head.dwTransSerial = serial;
  head.dwBodyLen = NPC_DWORD(bodyLen);
  NPC_F_COM_PACKET_WriteNetHead(pkt.data(), net);
  NPC_F_COM_PACKET_WritePacketHead(pkt.data() + 16, head);
  if (bodyLen) std::memcpy(pkt.data() + NPC_D_SMP_COM_FRONT_SIZE, body, size_t(bodyLen));
  // Must be called with transLock held; does nothing for a call that took no slot.
  auto freeSlot = [&] {
    if (slot < 0) return;
    auto& s = c->transSlots[slot];
    s.bUsed = false;
    s.answer.clear();
  };
  if (!NPC_F_TOOLS_QUEUE_SetData(c->hUpOrderQueue, pkt.data(), NPC_INT(pkt.size()), 0)) {
    std::lock_guard<std::mutex> lk(c->transLock);
    freeSlot();
    return -4;
  }
  if (!waited) return 0;
  std::unique_lock<std::mutex> lk(c->transLock);
  auto& s = c->transSlots[slot];
  // The condition variable is shared by all waiting calls, so each tests its own slot. Clearing
  // bWorkRunFlag ends the wait as well, which is why bAnswered is tested again below.
  bool got = npc::Clock::WaitFor(lk, c->transCv, waitMs,
                                 [&] { return s.bAnswered || !c->bWorkRunFlag.load(); });
  if (!got || !s.bAnswered) {
    // Once the slot is free, a late answer to this call no longer matches and DoRecvTrans reports
    // it as not found.
    freeSlot();
    return -5;
  }
  if (result) *result = s.iResult;
  try {
    *answer = std::move(s.answer);
  } catch (...) {
    freeSlot();
    return -6;
  }
  freeSlot();
  return 0;
}

// Hands an answer packet to the call waiting for it. Returns false when the lengths do not agree
// or when no open slot has both the same transaction id and the same serial.
bool NPC_F_MPI_MON_CLT_PR_DoRecvTrans(_NPC_S_MPI_MON_CLIENT_DATA* c, const NPC_BYTE* packet,
                                      NPC_INT len) {
  _NPC_S_SMP_COM_PACKET_HEAD head;
  if (len < NPC_D_SMP_COM_FRONT_SIZE ||
      !NPC_F_COM_PACKET_ReadPacketHead(packet + 16, size_t(len) - 16, &head) ||
      int64_t(head.dwBodyLen) + NPC_D_SMP_COM_FRONT_SIZE != len)
    return false;
  std::lock_guard<std::mutex> lk(c->transLock);
  for (auto& s : c->transSlots) {
    // Slots already answered are passed over, so a repeated answer cannot replace the first before
    // the caller has collected it.
    if (s.bUsed && !s.bAnswered && s.dwTransId == head.dwTransId &&
        s.dwTransSerial == head.dwTransSerial) {
      s.answer.assign(packet + NPC_D_SMP_COM_FRONT_SIZE, packet + len);
      s.iResult = head.iResult;
      // Set after the answer and result are stored, all under transLock, so the woken caller finds
      // both complete.
      s.bAnswered = true;
      c->transCv.notify_all();
      return true;
    }
  }
  npc::LogF(2, "NPC_F_MPI_MON_CLT_PR_DoRecvTrans no find.");
  return false;
}
