// The synchronous transaction layer: wait slots, camera records and the
// dispatch of everything that comes up from the bus.
#include "npc/bus/NPC_NXTP_SynServer.h"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "npc/bus/NPC_NXTP_McServer.h"
#include "npc/bus/NPC_PVM_Msg.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "npc/runtime/NPC_SYS_Random.h"
#include "npc/runtime/NPC_SYS_Thread.h"
#include "npc/runtime/NPC_TOOLS_Queue.h"

namespace {

using Syn = _NPC_S_NXTP_SYN_MODULE_DATA;
using Camera = _NPC_S_NXTP_SYN_CAMERA_DATA;

void Log(const char* text) { NPC_F_LOG_SR_WriteLog(text, 2); }

// A null handle stays null through the cast, so callers test the result.
Syn* S(NPC_HANDLE h) { return static_cast<Syn*>(h); }

// Set while this thread runs a callback under the layer's mutex.
thread_local int tls_inSynCallback = 0;

// A call into the layer from one of its own callbacks would deadlock on the
// mutex: refused, and asserted in debug builds.
bool ReentryRefused(const char* fn) {
  // The counter is per thread, so only the thread that runs the callback is refused. Other threads
  // pass and block on the mutex until the callback has returned.
  if (tls_inSynCallback == 0) return false;
  npc::LogF(2, "%s called from a callback of the transaction layer: refused.", fn);
  // A negated string literal is false, so this fires whenever it is reached. With NDEBUG it
  // vanishes, and the caller gets true and must leave before it locks.
  assert(!"transaction layer re-entered from its own callback");
  return true;
}

// Holds the layer's mutex for a scope, so early returns release it too. The Syn must outlive the
// scope, since the destructor reads hMutex again.
class Locked {
 public:
  explicit Locked(Syn* syn) : syn_(syn) { NPC_F_THREAD_Mutex_Lock(syn_->hMutex); }
  ~Locked() { NPC_F_THREAD_Mutex_Unlock(syn_->hMutex); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  Syn* syn_;
};

// Marks a scope in which callbacks run. A new place that calls one under the mutex needs this
// guard, or a re-entering callback would hang instead of being refused.
struct InCallback {
  InCallback() { ++tls_inSynCallback; }
  ~InCallback() { --tls_inSynCallback; }
};

// Transaction ids (caller holds the mutex). A waited id has bit 31 set; a
// no-wait id never has it and is never 0.
NPC_DWORD DrawWaitedTransId(Syn* syn) {
  // The low 24 bits count up and bits 24 to 30 are random: counter 5 with a random low byte of
  // 0x12 gives 0x92000005. Both kinds of id share the counter, so a waited id can repeat only
  // after 16,777,216 draws.
  NPC_DWORD id = (syn->dwTransCounter & 0xFFFFFFu) | (npc::Random32() << 24) | 0x80000000u;
  ++syn->dwTransCounter;
  return id;
}

NPC_DWORD DrawNoWaitTransId(Syn* syn) {
  for (;;) {
    // The mask 0x7F keeps bit 31 clear, so the id cannot match a wait slot. Zero would mark a
    // message without a transaction. It comes up only when both parts are 0, and the counter has
    // then moved on, so the second round succeeds.
    NPC_DWORD id = ((npc::Random32() & 0x7Fu) << 24) | (syn->dwTransCounter & 0xFFFFFFu);
    ++syn->dwTransCounter;
    if (id != 0) return id;
  }
}

// Makes only the mutex: member initialisers cover the rest, and CreateTrans makes each event on
// first use. It must run before the bus exists, because the bus callbacks lock this mutex.
NPC_BOOL NPC_F_NXTP_SYN_TRANS_PR_InitData(Syn* syn) {
  syn->hMutex = NPC_F_THREAD_Mutex_Create();
  if (!syn->hMutex) {
    Log("NPC_F_NXTP_SYN_TRANS_PR_InitData NPC_F_THREAD_Mutex_Create fail.");
    return NPC_FALSE;
  }
  return NPC_TRUE;
}

// Takes no lock, since it ends by destroying the mutex. The bus must be gone and no other thread
// may be inside the layer.
void FreeData(Syn* syn) {
  for (auto& w : syn->waits) {
    NPC_F_THREAD_Event_Destroy(w.hEvent);
    std::free(w.pAnswerBuf);
    w = {};
  }
  for (Camera*& c : syn->cameras) {
    delete c;
    c = nullptr;
  }
  NPC_F_THREAD_Mutex_Destroy(syn->hMutex);
  syn->hMutex = nullptr;
}

// The slot index, or -1 when none is free (-2 when its event cannot be made).
NPC_INT NPC_F_NXTP_SYN_TRANS_PR_CreateTrans(Syn* syn, NPC_DWORD* transId) {
  Locked lk(syn);
  for (NPC_INT i = 0; i < NPC_D_NXTP_SYN_MAX_TRANS_NUM; ++i) {
    _NPC_S_NXTP_SYN_TRANS_WAIT_DATA& w = syn->waits[i];
    if (w.bUsed) continue;
    if (!w.hEvent) {
      w.hEvent = NPC_F_THREAD_Event_Create(1, 0);
      // The slot is still unused and its hEvent null, so a later call tries again here.
      if (!w.hEvent) {
        Log("NPC_F_NXTP_SYN_TRANS_PR_CreateTrans NPC_F_THREAD_Event_Create fail.");
        return -2;
      }
    } else {
      // The kept event may still be signalled from the slot's last use. Without the reset the new
      // caller's wait would end at once.
      NPC_F_THREAD_Event_ResetEvent(w.hEvent);
    }
    // A new id for each use keeps a late answer to the slot's previous use from matching this one.
    w.dwTransId = DrawWaitedTransId(syn);
    w.iResult = 0;
    w.bAnswered = 0;
    w.iAnswerLen = 0;
    w.bUsed = 1;
    *transId = w.dwTransId;
    return i;
  }
  Log("NPC_F_NXTP_SYN_TRANS_PR_CreateTrans no free pos.");
  return -1;
}

// Must follow each successful CreateTrans, or the slot stays taken. It also frees an answer that
// arrived after the caller's wait ran out. The event stays for the next use.
void NPC_F_NXTP_SYN_TRANS_PR_DeleteTrans(Syn* syn, NPC_INT slot) {
  Locked lk(syn);
  _NPC_S_NXTP_SYN_TRANS_WAIT_DATA& w = syn->waits[slot];
  w.bUsed = 0;
  w.dwTransId = 0;
  w.bAnswered = 0;
  std::free(w.pAnswerBuf);
  w.pAnswerBuf = nullptr;
  w.iAnswerBufSize = 0;
  w.iAnswerLen = 0;
}

// Builds head and body in one buffer and hands it to the bus. Callers must not hold the mutex: the
// send can wait, and the bus worker needs the mutex to deliver answers.
NPC_BOOL NPC_F_NXTP_SYN_TRANS_PR_SendRequData(Syn* syn, NPC_DWORD orderId, NPC_DWORD vendorId,
                                              NPC_DWORD transId, const NPC_BYTE* body,
                                              NPC_INT bodyLen, NPC_INT waitMs) {
  // A null body or a negative length becomes a message with a head only. A negative length would
  // otherwise turn into a huge size_t below.
  if (!body || bodyLen < 0) bodyLen = 0;
  std::vector<NPC_BYTE> msg;
  try {
    msg.resize(_NPC_S_PVM_ORDER_MSG_HEAD::kSize + size_t(bodyLen));
  } catch (const std::bad_alloc&) {
    Log("NPC_F_NXTP_SYN_TRANS_PR_SendRequData malloc fail.");
    return NPC_FALSE;
  }
  _NPC_S_PVM_ORDER_MSG_HEAD head;
  head.dwOrderId = orderId;
  head.dwMsgKind = NPC_D_PVM_ORDER_MSG_TYPE_REQUEST;
  head.dwTransId = transId;
  head.dwVendorId = vendorId;
  head.iResult = 0;
  head.dwBodyLen = NPC_DWORD(bodyLen);
  head.Write(msg.data());
  if (bodyLen > 0) std::memcpy(msg.data() + _NPC_S_PVM_ORDER_MSG_HEAD::kSize, body, size_t(bodyLen));
  if (!NPC_F_NXTP_SendMsgData(syn->hBus, msg.data(), NPC_INT(msg.size()), waitMs)) {
    Log("NPC_F_NXTP_SYN_TRANS_PR_SendRequData NPC_F_NXTP_SendMsgData fail.");
    return NPC_FALSE;
  }
  return NPC_TRUE;
}

// ---------------------------------------------------------------- upward

void NPC_F_NXTP_SYN_TRANS_PR_DoRecvTrans(Syn* syn, const NPC_BYTE* msg, NPC_INT len) {
  _NPC_S_PVM_ORDER_MSG_HEAD head;
  // The result of Read is not tested, because NPC_F_NXTP_SYN_EventDataCallback has already checked
  // that a full head is there.
  _NPC_S_PVM_ORDER_MSG_HEAD::Read(msg, size_t(len), &head);
  Locked lk(syn);
  for (auto& w : syn->waits) {
    if (!w.bUsed || w.dwTransId != head.dwTransId) continue;
    // Taken from the received length, not from dwBodyLen in the head, so the copy does not depend
    // on what the sender wrote there.
    NPC_INT bodyLen = len - NPC_INT(_NPC_S_PVM_ORDER_MSG_HEAD::kSize);
    if (!NPC_F_MEM_MG_SetDataToBuf(&w.pAnswerBuf, &w.iAnswerBufSize, &w.iAnswerLen,
                                   msg + _NPC_S_PVM_ORDER_MSG_HEAD::kSize, bodyLen)) {
      Log("NPC_F_NXTP_SYN_TRANS_PR_DoRecvTrans NPC_F_MEM_MG_SetDataToBuf fail.");
      return;  // the caller's wait runs out
    }
    // Result and flag are stored before the event is set. The woken caller then takes the mutex
    // and reads them.
    w.iResult = head.iResult;
    w.bAnswered = 1;
    NPC_F_THREAD_Event_SetEvent(w.hEvent);
    return;
  }
  // Answers that come after their caller gave up end here, and so do answers to no-wait ids, which
  // have no slot.
  npc::InfoF("NPC_F_NXTP_SYN_TRANS_PR_DoRecvTrans no find, iMsgId: 0x%4.4X, dwTransId: 0x%8.8X, "
             "iResult: %d.",
             head.dwOrderId, head.dwTransId, head.iResult);
}

// The camera of an event, or null (caller holds the mutex).
Camera* FindCamera(Syn* syn, NPC_DWORD id) {
  // The low half is the slot and the high half its use count. Id 0x00020003 means slot 3, second
  // use; once the slot is reused it holds 0x00030003, so the old id no longer matches.
  NPC_DWORD slot = id & 0xFFFFu;
  if (slot >= NPC_DWORD(NPC_D_NXTP_SYN_MAX_CAMERA_NUM)) return nullptr;
  Camera* c = syn->cameras[slot];
  return c && c->dwCameraConnId == id ? c : nullptr;
}

// True means the message is too short and already logged, so the caller must drop it.
bool ShortEvent(const char* name, NPC_INT len, NPC_INT need) {
  if (len >= need) return false;
  npc::LogF(2, "NPC_F_NXTP_SYN_TRANS_PR_DoNotTransEvent_%s message of %d bytes, need %d.", name, len,
            need);
  return true;
}

// Picks the receiver by order id; offsets count from the start of the message, head included. The
// mutex is held throughout, so a slow callback holds up other threads that need a slot, a camera
// or an id.
void NPC_F_NXTP_SYN_TRANS_PR_DoNotTransEventData(Syn* syn, const NPC_BYTE* msg, NPC_INT len) {
  NPC_DWORD orderId = npc::RdLe32(msg);
  Locked lk(syn);
  InCallback guard;
  // Checks the length before reading the id at offset 24, so need must be at least 28. Null stands
  // for a short message as well as for an unknown or deleted camera.
  auto camera = [&](const char* name, NPC_INT need) -> Camera* {
    if (ShortEvent(name, len, need)) return nullptr;
    return FindCamera(syn, npc::RdLe32(msg + 24));
  };
  switch (orderId) {
    case NPC_D_PVM_ORDER_MEDIA_DATA: {
      // Bytes 28 to 91 are the frame head and the payload follows: a message of 1092 bytes gives
      // 1000 bytes of payload, one of 92 bytes gives none.
      Camera* c = camera("ORDER_MEDIA_DATA", 92);
      if (c && c->pMediaCallback)
        c->pMediaCallback(c->pMediaUser, c->dwCameraConnId, NPC_D_NXTP_SYN_MEDIA_KIND_LIVE, 0,
                          msg + 28, msg + 92, len - 92);
      return;
    }
    case NPC_D_PVM_ORDER_ALARM_DATA: {
      Camera* c = camera("ORDER_ALARM_DATA", NPC_INT(_NPC_S_PVM_ORDER_ALARM_DATA::kSize));
      if (!c || !c->pAlarmCallback) return;
      // The fields written below add up to 4 + 4 + 12 + 4 + 64 + 4 + 4 = 96 bytes, and a change
      // must keep that sum. The record is on the stack, so a callback that needs it later must
      // copy it.
      NPC_BYTE rec[NPC_D_NXTP_SYN_ALARM_RECORD_LEN] = {};
      npc::ByteWriter w(rec, sizeof rec);
      w.Le32(c->dwCameraConnId);
      w.Le32(npc::RdLe32(msg + 60));  // alarm type
      w.Bytes(msg + 64, 12);          // alarm time
      w.Le32(npc::RdLe32(msg + 76));  // alarm value
      // The message has 512 bytes for this text and the record only 64, so a long text is cut.
      w.FixedStr(npc::RdFixedStr(msg + 80, 512), 64);
      w.Le32(npc::RdLe32(msg + 592));
      w.Le32(npc::RdLe32(msg + 596));
      c->pAlarmCallback(c->pAlarmUser, c->dwCameraConnId, rec, NPC_D_NXTP_SYN_ALARM_RECORD_LEN);
      return;
    }
    case NPC_D_PVM_ORDER_NOTIFY_DISCONNECT: {
      Camera* c = camera("ORDER_NOTIFY_DISCONNECT", NPC_INT(_NPC_S_PVM_ORDER_NOTIFY_DISCONNECT::kSize));
      if (!c) return;
      // Set before the callback test, so the state is recorded for a camera without a state
      // callback too.
      c->iState = NPC_D_NXTP_SYN_CAMERA_STATE_LOST;
      if (!c->pStateCallback) return;
      // The local string owns the text, so the callback's pointer is good only during the call.
      std::string text = npc::RdFixedStr(msg + 32, 64);
      c->pStateCallback(c->pStateUser, c->dwCameraConnId, NPC_D_NXTP_SYN_STATE_KIND_DISCONNECT, 0,
                        npc::RdLe32(msg + 28), text.c_str());
      return;
    }
    case NPC_D_PVM_ORDER_P2PPort_DATA: {
      // Checked apart from the lookup, so that the NULL log line below means an unknown camera and
      // not a short message.
      if (ShortEvent("ORDER_P2PPort_DATA", len, 32)) return;
      Camera* c = FindCamera(syn, npc::RdLe32(msg + 24));
      if (!c) {
        Log("NPC_F_NXTP_SYN_TRANS_PR_DoNotTransEvent_ORDER_P2PPort_DATA pCameraData NULL.");
        return;
      }
      if (c->pPortDataCallback)
        c->pPortDataCallback(c->pPortDataUser, c->dwCameraConnId, msg + 32, len - 32);
      return;
    }
    case NPC_D_PVM_EVENT_REC_DOWNLOAD_DATA: {
      // Unlike live data this has a value word at 28, so frame head and payload sit 4 bytes later,
      // at 32 and 96.
      Camera* c = camera("EVENT_REC_DOWNLOAD_DATA", 96);
      if (c && c->pMediaCallback)
        c->pMediaCallback(c->pMediaUser, c->dwCameraConnId, NPC_D_NXTP_SYN_MEDIA_KIND_DOWNLOAD,
                          npc::RdLe32(msg + 28), msg + 32, msg + 96, len - 96);
      return;
    }
    case NPC_D_PVM_EVENT_REC_DOWNLOAD_STATE: {
      Camera* c = camera("EVENT_REC_DOWNLOAD_STATE", NPC_INT(_NPC_S_PVM_ORDER_REC_DOWNLOAD_STATE::kSize));
      if (!c || !c->pStateCallback) return;
      // One message becomes two callbacks with this same value: the first carries the word at 32,
      // the second the word at 36.
      NPC_DWORD value = npc::RdLe32(msg + 28);
      c->pStateCallback(c->pStateUser, c->dwCameraConnId, NPC_D_NXTP_SYN_STATE_KIND_DOWNLOAD_1,
                        value, npc::RdLe32(msg + 32), nullptr);
      // Callbacks cannot delete the record (re-entry is refused): still valid.
      c->pStateCallback(c->pStateUser, c->dwCameraConnId, NPC_D_NXTP_SYN_STATE_KIND_DOWNLOAD_2,
                        value, npc::RdLe32(msg + 36), nullptr);
      return;
    }
    default:
      // The client gets the whole message with its head, and also runs under the mutex.
      if (syn->pClientCallback) syn->pClientCallback(syn->pClientUser, msg, len);
      return;
  }
}

}  // namespace

// ---------------------------------------------------------------- bus callbacks

void NPC_F_NXTP_SYN_EventDataCallback(void* user, const NPC_BYTE* msg, NPC_INT len) {
  Syn* syn = S(user);
  if (!syn || !msg) return;
  // Must come before the read at offset 8. DoRecvTrans also relies on it for a body length that is
  // not negative.
  if (len < NPC_INT(_NPC_S_PVM_ORDER_MSG_HEAD::kSize)) {
    npc::LogF(2, "NPC_F_NXTP_SYN_EventDataCallback message of %d bytes is shorter than its head.",
              len);
    return;
  }
  // A non-zero transaction id makes the message an answer; zero makes it an event. Both handlers
  // lock the mutex themselves, so it must not be held here.
  if (npc::RdLe32(msg + 8) != 0)
    NPC_F_NXTP_SYN_TRANS_PR_DoRecvTrans(syn, msg, len);
  else
    NPC_F_NXTP_SYN_TRANS_PR_DoNotTransEventData(syn, msg, len);
}

// The camera array cannot change during the walk: other threads wait for the mutex, and a callback
// that tries to create or delete a camera is refused.
void NPC_F_NXTP_SYN_TimerCallback(void* user) {
  Syn* syn = S(user);
  if (!syn) return;
  Locked lk(syn);
  InCallback guard;
  for (Camera* c : syn->cameras)
    if (c && c->pTimerCallback) c->pTimerCallback(c->pTimerUser, c->dwCameraConnId);
}

// ---------------------------------------------------------------- the layer's functions

NPC_HANDLE NPC_F_NXTP_SYN_CreateProtocolBusServer(
    NPC_USHORT localUdpPort, const NPC_CHAR* srvName, NPC_USHORT srvPort,
    const NPC_CHAR* lastSrvAddr, NPC_USHORT lastSrvPort, const NPC_CHAR* serverFlag,
    NPC_INT natValue1, NPC_INT natValue2, const NPC_CHAR* userId, NPC_DWORD clientType,
    const NPC_CHAR* clientId, NPC_BOOL keepNumericAddr, NPC_INT reserved,
    NPC_NXTP_SYN_CLIENT_CALLBACK clientCallback, void* clientUser) {
  Syn* syn = new (std::nothrow) Syn;
  if (!syn) {
    Log("NPC_F_NXTP_SYN_CreateProtocolBusServer malloc fail.");
    return nullptr;
  }
  // Set before the bus is created, because the bus is given syn and the callbacks and may use them
  // before this function returns.
  syn->pClientCallback = clientCallback;
  syn->pClientUser = clientUser;
  if (!NPC_F_NXTP_SYN_TRANS_PR_InitData(syn)) {
    Log("NPC_F_NXTP_SYN_CreateProtocolBusServer NPC_F_NXTP_SYN_TRANS_PR_InitData fail.");
    delete syn;
    return nullptr;
  }
  syn->hBus = NPC_F_NXTP_CreateProtocolBusServer(
      localUdpPort, srvName, srvPort, lastSrvAddr, lastSrvPort, serverFlag, natValue1, natValue2,
      userId, clientType, clientId, keepNumericAddr, reserved, NPC_F_NXTP_SYN_EventDataCallback, syn,
      NPC_F_NXTP_SYN_TimerCallback, syn);
  if (!syn->hBus) {
    Log("NPC_F_NXTP_SYN_CreateProtocolBusServer NPC_F_NXTP_CreateProtocolBusServer fail.");
    FreeData(syn);
    delete syn;
    return nullptr;
  }
  return syn;
}

// No other thread may still be in a call on this handle, since its slot, event and mutex go away
// here. The bus goes first because its callbacks use the mutex and the cameras.
void NPC_F_NXTP_SYN_DestroyProtocolBusServer(NPC_HANDLE h) {
  Syn* syn = S(h);
  if (!syn || ReentryRefused("NPC_F_NXTP_SYN_DestroyProtocolBusServer")) return;
  NPC_F_NXTP_DestroyProtocolBusServer(syn->hBus);  // joins the worker first
  syn->hBus = nullptr;
  FreeData(syn);
  delete syn;
}

// Goes straight to the bus without the layer's mutex, hence no re-entry check.
NPC_BOOL NPC_F_NXTP_SYN_SetUserClientInfo(NPC_HANDLE h, const NPC_CHAR* userId,
                                          NPC_DWORD clientType, const NPC_CHAR* clientId) {
  Syn* syn = S(h);
  return syn ? NPC_F_NXTP_SetUserClientInfo(syn->hBus, userId, clientType, clientId) : NPC_FALSE;
}

NPC_DWORD NPC_F_NXTP_SYN_CreateCameraData(NPC_HANDLE h, NPC_NXTP_SYN_MEDIA_CALLBACK media,
                                          void* mediaUser, NPC_NXTP_SYN_ALARM_CALLBACK alarm,
                                          void* alarmUser, NPC_NXTP_SYN_TIMER_CALLBACK timer,
                                          void* timerUser, NPC_NXTP_SYN_STATE_CALLBACK state,
                                          void* stateUser, NPC_NXTP_SYN_PORT_DATA_CALLBACK portData,
                                          void* portDataUser) {
  Syn* syn = S(h);
  if (!syn || ReentryRefused("NPC_F_NXTP_SYN_CreateCameraData")) return 0;
  Locked lk(syn);
  for (NPC_INT i = 0; i < NPC_D_NXTP_SYN_MAX_CAMERA_NUM; ++i) {
    if (syn->cameras[i]) continue;
    Camera* c = new (std::nothrow) Camera;
    if (!c) return 0;
    // Counted only after the allocation succeeded. When the count wraps to 0 it becomes 1, so no
    // id is 0, the value that reports failure: the first use of slot 0 gives 0x00010000.
    NPC_WORD gen = ++syn->cameraGen[i];
    if (gen == 0) gen = syn->cameraGen[i] = 1;
    c->iSlot = i;
    c->dwCameraConnId = NPC_DWORD(i) | (NPC_DWORD(gen) << 16);
    c->pMediaCallback = media;
    c->pMediaUser = mediaUser;
    c->pAlarmCallback = alarm;
    c->pAlarmUser = alarmUser;
    c->pTimerCallback = timer;
    c->pTimerUser = timerUser;
    c->pStateCallback = state;
    c->pStateUser = stateUser;
    c->pPortDataCallback = portData;
    c->pPortDataUser = portDataUser;
    syn->cameras[i] = c;
    return c->dwCameraConnId;
  }
  return 0;
}

// An unknown or already deleted id is ignored. Taking the mutex lets a running callback finish
// before the record is freed.
void NPC_F_NXTP_SYN_DeleteCameraData(NPC_HANDLE h, NPC_DWORD cameraConnId) {
  Syn* syn = S(h);
  if (!syn || ReentryRefused("NPC_F_NXTP_SYN_DeleteCameraData")) return;
  Locked lk(syn);
  Camera* c = FindCamera(syn, cameraConnId);
  if (!c) return;
  syn->cameras[c->iSlot] = nullptr;
  delete c;
}

// Takes a slot, sends, sleeps on the slot's event and copies the answer out. Send and wait run
// without the mutex, or the worker could not deliver the answer. The output arguments are written
// only once an answer has come; a timeout or failed send leaves them as they were.
NPC_INT NPC_F_NXTP_SYN_CallRemoteProcess(NPC_HANDLE h, NPC_DWORD orderId, NPC_DWORD vendorId,
                                         const NPC_BYTE* body, NPC_INT bodyLen, NPC_INT* result,
                                         NPC_BYTE** answerBuf, NPC_INT* answerBufSize,
                                         NPC_INT* answerLen, NPC_INT waitMs) {
  Syn* syn = S(h);
  if (!syn) {
    Log("NPC_F_NXTP_SYN_CallRemoteProcess in_hNxtpSrv is NULL.");
    return NPC_D_NXTP_SYN_RESULT_NO_HANDLE;
  }
  // A wait inside a callback would also block the very thread that has to deliver the answer.
  if (ReentryRefused("NPC_F_NXTP_SYN_CallRemoteProcess")) return NPC_D_NXTP_SYN_RESULT_NO_SLOT;
  NPC_DWORD transId = 0;
  NPC_INT slot = NPC_F_NXTP_SYN_TRANS_PR_CreateTrans(syn, &transId);
  // Both -1 (all slots taken) and -2 (no event) end as NO_SLOT, and neither leaves a slot to
  // delete.
  if (slot < 0) {
    Log("NPC_F_NXTP_SYN_TRANS_CallRemoteProcess NPC_F_NXTP_SYN_TRANS_PR_CreateTrans fail.");
    return NPC_D_NXTP_SYN_RESULT_NO_SLOT;
  }
  NPC_INT ret = NPC_D_NXTP_SYN_RESULT_OK;
  // The slots are an array inside Syn, so the reference stays good without the lock, and the slot
  // is this caller's until DeleteTrans.
  _NPC_S_NXTP_SYN_TRANS_WAIT_DATA& w = syn->waits[slot];
  if (!NPC_F_NXTP_SYN_TRANS_PR_SendRequData(syn, orderId, vendorId, transId, body, bodyLen,
                                            waitMs)) {
    Log("NPC_F_NXTP_SYN_TRANS_CallRemoteProcess NPC_F_NXTP_SYN_TRANS_PR_SendRequData fail.");
    ret = NPC_D_NXTP_SYN_RESULT_SEND_FAIL;
  } else if (!NPC_F_THREAD_Event_Wait(w.hEvent, waitMs)) {
    ret = NPC_D_NXTP_SYN_RESULT_TIMEOUT;
  } else {
    // Keeps the worker from replacing the answer during the copy, should a second one with the
    // same id arrive.
    Locked lk(syn);
    if (!w.bAnswered) {
      ret = NPC_D_NXTP_SYN_RESULT_TIMEOUT;
    } else {
      // Stored before the copy, so the caller has it even when the return is COPY_FAIL.
      if (result) *result = w.iResult;
      NPC_INT dummyLen = 0;
      if (answerBuf && answerBufSize) {
        if (!NPC_F_MEM_MG_SetDataToBuf(answerBuf, answerBufSize, answerLen ? answerLen : &dummyLen,
                                       w.pAnswerBuf, w.iAnswerLen)) {
          Log("NPC_F_NXTP_SYN_TRANS_CallRemoteProcess NPC_F_MEM_MG_SetDataToBuf fail.");
          ret = NPC_D_NXTP_SYN_RESULT_COPY_FAIL;
        }
      } else if (answerLen) {
        *answerLen = 0;
      }
    }
  }
  // Every path that got a slot comes through here, after the lock scope above has ended, because
  // DeleteTrans locks the mutex itself.
  NPC_F_NXTP_SYN_TRANS_PR_DeleteTrans(syn, slot);
  return ret;
}

NPC_BOOL NPC_F_NXTP_SYN_SendRequData(NPC_HANDLE h, NPC_DWORD orderId, NPC_DWORD vendorId,
                                     const NPC_BYTE* body, NPC_INT bodyLen, NPC_DWORD* transId,
                                     NPC_INT waitMs) {
  Syn* syn = S(h);
  if (!syn || ReentryRefused("NPC_F_NXTP_SYN_SendRequData")) return NPC_FALSE;
  NPC_DWORD id;
  {
    // Locked only to draw the id and released before the send, which may wait.
    Locked lk(syn);
    id = DrawNoWaitTransId(syn);
  }
  // Stored before the send, so the caller has the id even if the send fails.
  if (transId) *transId = id;
  if (!NPC_F_NXTP_SYN_TRANS_PR_SendRequData(syn, orderId, vendorId, id, body, bodyLen, waitMs)) {
    Log("NPC_F_NXTP_SYN_TRANS_SendRequData NPC_F_NXTP_SYN_TRANS_PR_SendRequData fail.");
    return NPC_FALSE;
  }
  return NPC_TRUE;
}

// Draws no id and takes no mutex, hence no re-entry check. The caller's message must already
// contain its head.
NPC_BOOL NPC_F_NXTP_SYN_SendNoTransRequData(NPC_HANDLE h, const NPC_BYTE* msg, NPC_INT len) {
  Syn* syn = S(h);
  if (!syn) return NPC_FALSE;
  if (!NPC_F_NXTP_SendMsgData(syn->hBus, msg, len, 0)) {
    Log("NPC_F_NXTP_SYN_SendNoTransRequData NPC_F_NXTP_SendMsgData fail.");
    return NPC_FALSE;
  }
  return NPC_TRUE;
}

// For answer buffers filled by NPC_F_NXTP_SYN_CallRemoteProcess; null is allowed, as with free.
void NPC_F_NXTP_SYN_ReleaseDataBuf(NPC_BYTE* buffer) { std::free(buffer); }

// This and the forwarding functions below take no mutex of the layer; a null handle gives 0 or
// NPC_FALSE.
NPC_INT NPC_F_NXTP_SYN_QueryServerConnState(NPC_HANDLE h) {
  Syn* syn = S(h);
  return syn ? NPC_F_NXTP_QueryServerConnState(syn->hBus) : 0;
}
NPC_BOOL NPC_F_NXTP_SYN_GetServerIpaddr(NPC_HANDLE h, NPC_CHAR* ipOut) {
  Syn* syn = S(h);
  return syn ? NPC_F_NXTP_GetServerIpaddr(syn->hBus, ipOut) : NPC_FALSE;
}
NPC_BOOL NPC_F_NXTP_SYN_GetServerFlag(NPC_HANDLE h, NPC_CHAR* flagOut) {
  Syn* syn = S(h);
  return syn ? NPC_F_NXTP_GetServerFlag(syn->hBus, flagOut) : NPC_FALSE;
}
NPC_BOOL NPC_F_NXTP_SYN_GetAuthSrvAddr(NPC_HANDLE h, NPC_CHAR* ipOut, NPC_USHORT* portOut) {
  Syn* syn = S(h);
  return syn ? NPC_F_NXTP_GetAuthSrvAddr(syn->hBus, ipOut, portOut) : NPC_FALSE;
}
NPC_BOOL NPC_F_NXTP_SYN_GetStorageSrvAddr(NPC_HANDLE h, NPC_BYTE* out) {
  Syn* syn = S(h);
  return syn ? NPC_F_NXTP_GetStorageSrvAddr(syn->hBus, out) : NPC_FALSE;
}
NPC_BOOL NPC_F_NXTP_SYN_CheckIfLoginServerOver(NPC_HANDLE h) {
  Syn* syn = S(h);
  return syn ? NPC_F_NXTP_CheckIfLoginServerOver(syn->hBus) : NPC_FALSE;
}
NPC_BOOL NPC_F_NXTP_SYN_SetIdleDevP2pConnTimeout(NPC_HANDLE h, NPC_INT seconds) {
  Syn* syn = S(h);
  return syn ? NPC_F_NXTP_SetIdleDevP2pConnTimeout(syn->hBus, seconds) : NPC_FALSE;
}
NPC_BOOL NPC_F_NXTP_SYN_SetConnectSpecServer(NPC_HANDLE h, NPC_BOOL flag) {
  Syn* syn = S(h);
  return syn ? NPC_F_NXTP_SetConnectSpecServer(syn->hBus, flag) : NPC_FALSE;
}
NPC_BOOL NPC_F_NXTP_SYN_SetUdpTransConn(NPC_HANDLE h, NPC_BOOL flag) {
  Syn* syn = S(h);
  return syn ? NPC_F_NXTP_SetUdpTransConn(syn->hBus, flag) : NPC_FALSE;
}
NPC_BOOL NPC_F_NXTP_SYN_SetNicState(NPC_HANDLE h, NPC_INT state) {
  Syn* syn = S(h);
  return syn ? NPC_F_NXTP_SetNicState(syn->hBus, state) : NPC_FALSE;
}

NPC_BOOL NPC_F_NXTP_SYN_WaitLoginServerState(NPC_HANDLE h, NPC_INT waitMs) {
  Syn* syn = S(h);
  if (!syn || waitMs < 100) return NPC_FALSE;
  // A wait of 250 gives two checks, each followed by a sleep of 100 ms if the login is not over.
  for (NPC_INT i = 0; i < waitMs / 100; ++i) {
    if (NPC_F_NXTP_CheckIfLoginServerOver(syn->hBus)) return NPC_TRUE;
    npc::Clock::SleepMs(100);
  }
  return NPC_FALSE;
}

NPC_BOOL NPC_F_NXTP_SYN_QueryDevState(NPC_HANDLE h, NPC_BYTE* records, NPC_INT n,
                                      NPC_DWORD* secondWord, NPC_INT waitMs) {
  Syn* syn = S(h);
  if (!syn || !records || n <= 0 || n > _NPC_S_PVM_ORDER_QUERY_DEV_STATE::kMaxDevices)
    return NPC_FALSE;
  // Two words come before the records: 3 devices give 8 + 3 * 36 = 116 bytes. The first word is
  // the count, the second stays 0 in the request.
  size_t bodyLen = 8 + size_t(n) * NPC_D_NXTP_SYN_DEV_STATE_RECORD_LEN;
  std::vector<NPC_BYTE> body(bodyLen, 0);
  npc::WrLe32(body.data(), NPC_DWORD(n));
  std::memcpy(body.data() + 8, records, size_t(n) * NPC_D_NXTP_SYN_DEV_STATE_RECORD_LEN);
  // Starts at -1 so that a result never written cannot pass for success.
  NPC_INT result = -1;
  NPC_BYTE* answer = nullptr;
  NPC_INT answerSize = 0;
  NPC_INT answerLen = 0;
  NPC_INT ret = NPC_F_NXTP_SYN_CallRemoteProcess(h, NPC_D_PVM_ORDER_SRV_QUERY_DEV_STATE, 0,
                                                 body.data(), NPC_INT(bodyLen), &result, &answer,
                                                 &answerSize, &answerLen, waitMs);
  // The answer must have the request's exact length and count, so the copy below stays inside both
  // buffers. Otherwise the caller's records stay unchanged.
  NPC_BOOL ok = ret == 0 && result == 0 && answer && answerLen == NPC_INT(bodyLen) &&
                NPC_INT(npc::RdLe32(answer)) == n;
  if (ok) {
    std::memcpy(records, answer + 8, size_t(n) * NPC_D_NXTP_SYN_DEV_STATE_RECORD_LEN);
    if (secondWord) *secondWord = npc::RdLe32(answer + 4);
  }
  // Needed on failure too, since an answer may have been received and then rejected by the checks
  // above.
  NPC_F_NXTP_SYN_ReleaseDataBuf(answer);
  return ok;
}
