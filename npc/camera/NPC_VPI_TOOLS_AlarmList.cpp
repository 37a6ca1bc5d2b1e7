/*
 * Implements two bounded queues with one mutex-guarded template; a record kind tells it how to
 * build and free its records. Adding copies the caller's bytes into a heap record and wakes one
 * waiting consumer; taking removes the oldest record and passes its ownership on. The exported
 * functions check handles, pointers and lengths first, because the template relies on them.
 * Handles are untyped pointers, so an alarm handle may go only to the alarm calls and a port
 * handle only to the port calls.
 */
#include "npc/camera/NPC_VPI_TOOLS_AlarmList.h"

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>

#include "npc/runtime/NPC_SYS_Clock.h"

namespace {

// Record kinds: how a record owns its buffer and frees it.
struct AlarmKind {
  using Rec = _NPC_S_MPI_MON_ALARM_DATA;
  // Gives a complete record or null, freeing the half-built one. len must be positive: a negative
  // value would turn into a huge size_t. No terminator is added to the text, so readers must go by
  // iAlarmTextLen.
  static Rec* Make(const _NPC_S_MPI_MON_ALARM_HEAD* head, const NPC_BYTE* data, NPC_INT len) {
    auto* r = new (std::nothrow) Rec{};
    if (!r) return nullptr;
    r->pAlarmText = static_cast<NPC_CHAR*>(std::malloc(size_t(len)));
    if (!r->pAlarmText) {
      delete r;
      return nullptr;
    }
    std::memcpy(r->pAlarmText, data, size_t(len));
    r->iAlarmTextLen = len;
    r->tHead = *head;
    return r;
  }
  static void Free(Rec* r) {
    if (!r) return;
    std::free(r->pAlarmText);
    delete r;
  }
};

struct PortKind {
  using Rec = _NPC_S_MPI_MON_P2PPORT_DATA;
  // A port record has no head; the unnamed parameter lets the list call both kinds in the same
  // way.
  static Rec* Make(const void*, const NPC_BYTE* data, NPC_INT len) {
    auto* r = new (std::nothrow) Rec{};
    if (!r) return nullptr;
    r->pData = static_cast<NPC_BYTE*>(std::malloc(size_t(len)));
    if (!r->pData) {
      delete r;
      return nullptr;
    }
    std::memcpy(r->pData, data, size_t(len));
    r->iDataLen = len;
    return r;
  }
  static void Free(Rec* r) {
    if (!r) return;
    std::free(r->pData);
    delete r;
  }
};

template <class Kind>
class RecordList {
 public:
  using Rec = typename Kind::Rec;
  explicit RecordList(NPC_INT maxCount) : max_(maxCount) {}
  // Frees what is still queued. A record already taken out is no longer in the deque and may
  // outlive the list.
  ~RecordList() { Clear(); }

  template <class Head>
  bool Add(const Head* head, const NPC_BYTE* data, NPC_INT len) {
    std::lock_guard<std::mutex> lk(mu_);
    // Tested before the record is built, so a full list costs no allocation. With a maximum of 2
    // and two records held, the third is refused.
    if (NPC_INT(recs_.size()) >= max_) return false;
    Rec* r = Kind::Make(head, data, len);
    if (!r) return false;
    // push_back can throw when memory runs out. The record is not yet in the list then, so it has
    // to be freed here or it would leak.
    try {
      recs_.push_back(r);
    } catch (...) {
      Kind::Free(r);
      return false;
    }
    cv_.notify_one();
    return true;
  }

  Rec* Get(NPC_INT waitMs) {
    std::unique_lock<std::mutex> lk(mu_);
    // Another consumer may take the record first, so the wait goes by the queue's state and not by
    // the wake-up alone; front() on an empty deque is undefined.
    if (!npc::Clock::WaitFor(lk, cv_, waitMs, [this] { return !recs_.empty(); })) return nullptr;
    Rec* r = recs_.front();
    recs_.pop_front();
    return r;
  }

  void Clear() {
    std::lock_guard<std::mutex> lk(mu_);
    for (Rec* r : recs_) Kind::Free(r);
    recs_.clear();
  }

  NPC_INT Count() {
    std::lock_guard<std::mutex> lk(mu_);
    return NPC_INT(recs_.size());
  }

 private:
  const NPC_INT max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Rec*> recs_;
};

using AlarmList = RecordList<AlarmKind>;
using PortList = RecordList<PortKind>;
// The cast can't check which kind of list the handle names.
AlarmList* AL(NPC_HANDLE h) { return static_cast<AlarmList*>(h); }
PortList* PL(NPC_HANDLE h) { return static_cast<PortList*>(h); }

}  // namespace

NPC_HANDLE NPC_F_VPI_TOOLS_AL_CreateAlarmList(NPC_INT maxCount) {
  return new (std::nothrow) AlarmList(maxCount);
}

NPC_BOOL NPC_F_VPI_TOOLS_AL_AddAlarmData(NPC_HANDLE list, const _NPC_S_MPI_MON_ALARM_HEAD* head,
                                         const NPC_CHAR* text, NPC_INT textLen) {
  if (!list || !head || !text || textLen <= 0) return NPC_FALSE;
  return AL(list)->Add(head, reinterpret_cast<const NPC_BYTE*>(text), textLen) ? NPC_TRUE
                                                                              : NPC_FALSE;
}

_NPC_S_MPI_MON_ALARM_DATA* NPC_F_VPI_TOOLS_AL_GetAlarmData(NPC_HANDLE list, NPC_INT waitMs) {
  return list ? AL(list)->Get(waitMs) : nullptr;
}

void NPC_F_VPI_TOOLS_AL_ClearListData(NPC_HANDLE list) {
  if (list) AL(list)->Clear();
}

void NPC_F_VPI_TOOLS_AL_ReleaseAlarmList(NPC_HANDLE list) { delete AL(list); }

void NPC_F_VPI_TOOLS_AL_ReleaseAlarmData(_NPC_S_MPI_MON_ALARM_DATA* record) {
  AlarmKind::Free(record);
}

NPC_HANDLE NPC_F_VPI_TOOLS_AL_CreateP2pPortList(NPC_INT maxCount) {
  return new (std::nothrow) PortList(maxCount);
}

NPC_BOOL NPC_F_VPI_TOOLS_AL_AddP2pPortData(NPC_HANDLE list, const NPC_BYTE* data, NPC_INT len) {
  if (!list || !data || len <= 0) return NPC_FALSE;
  // The cast gives the null a pointer type, from which Head is deduced; a bare nullptr would not
  // compile.
  return PL(list)->Add(static_cast<const void*>(nullptr), data, len) ? NPC_TRUE : NPC_FALSE;
}

_NPC_S_MPI_MON_P2PPORT_DATA* NPC_F_VPI_TOOLS_AL_GetP2pPortData(NPC_HANDLE list, NPC_INT waitMs) {
  return list ? PL(list)->Get(waitMs) : nullptr;
}

void NPC_F_VPI_TOOLS_AL_ClearP2pPortListData(NPC_HANDLE list) {
  if (list) PL(list)->Clear();
}

void NPC_F_VPI_TOOLS_AL_ReleaseP2pPortList(NPC_HANDLE list) { delete PL(list); }

void NPC_F_VPI_TOOLS_AL_ReleaseP2pPortData(_NPC_S_MPI_MON_P2PPORT_DATA* record) {
  PortKind::Free(record);
}

NPC_INT NPC_F_VPI_TOOLS_AL_GetCount(NPC_HANDLE list) { return list ? AL(list)->Count() : 0; }
NPC_INT NPC_F_VPI_TOOLS_AL_GetP2pPortCount(NPC_HANDLE list) {
  return list ? PL(list)->Count() : 0;
}
