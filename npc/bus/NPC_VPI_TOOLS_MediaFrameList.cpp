/*
 * Keeps frames in a mutex-guarded deque, paired with an event that lets consumers sleep while
 * nothing is held. Producers enter through AddFrame, which checks for room, copies the payload
 * with the lock released, then checks again and appends. Consumers enter through TakeOldest, or
 * through GetSpecTypeFrameData to pull one kind out of the middle. Taken and SettleIfEmpty must
 * follow a removal so that the byte total, the kind counts and the event stay in step with the
 * deque.
 */
#include "npc/bus/NPC_VPI_TOOLS_MediaFrameList.h"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>

#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SYS_Thread.h"

namespace {

// Gives a frame without payload a real buffer, so that a null result of calloc in NewFrame can
// only mean a failed allocation.
constexpr size_t kEmptyPayloadSize = 10;

struct FrameList {
  std::mutex mutex;
  NPC_HANDLE event = nullptr;  // manual reset, set while frames are held
  std::deque<_NPC_S_MPI_MON_MEDIA_FRAME*> frames;
  NPC_INT capacity = 0;
  NPC_INT64 bytes = 0;  // payload bytes held
  NPC_INT64 maxBytes = NPC_D_VPI_TOOLS_MFL_MAX_BYTES;
  bool capLogged = false;  // the byte bound was met; logged once until half drained or emptied
  NPC_INT videoCount = 0;
  NPC_INT audioCount = 0;
  NPC_INT markerCount = 0;

  // The result points into the shared counters, so it may be used only under the mutex. A type
  // without a counter, such as a picture, gives null, which callers that pass on a frame's own
  // type must test for.
  NPC_INT* CounterOf(NPC_DWORD mediaType) {
    switch (mediaType) {
      case NPC_D_MON_MEDIA_TYPE_VIDEO:
        return &videoCount;
      case NPC_D_MON_MEDIA_TYPE_AUDIO:
        return &audioCount;
      case NPC_D_MON_MEDIA_TYPE_REOPEN_DECODER:
        return &markerCount;
      default:
        return nullptr;
    }
  }

  // Called under the mutex whenever the list may have become empty.
  void SettleIfEmpty() {
    if (!frames.empty()) return;
    videoCount = audioCount = markerCount = 0;
    bytes = 0;
    capLogged = false;  // emptied, by takes or a clear: the episode is over
    // The event stays set until this reset; without it later waits on an empty list would return
    // at once instead of sleeping.
    NPC_F_THREAD_Event_ResetEvent(event);
  }

  // Leaves the kind counts and the event as they are, so a list that lives on needs SettleIfEmpty
  // afterwards, as ClearListData does.
  void FreeAll() {
    for (_NPC_S_MPI_MON_MEDIA_FRAME* f : frames) NPC_F_VPI_TOOLS_MFL_ReleaseFrame(f);
    frames.clear();
    bytes = 0;
  }

  // Under the mutex: whether a frame of n payload bytes finds room. One frame
  // of any size fits an empty list.
  bool Full(NPC_INT64 n) {
    // A capacity of 0 or less refuses every frame, even on an empty list.
    if (NPC_INT(frames.size()) >= capacity) return true;
    // The bound itself may be reached: with maxBytes 1000 and 900 held, a frame of 100 is stored
    // and one of 101 is dropped.
    if (frames.empty() || bytes + n <= maxBytes) return false;
    if (!capLogged)
      npc::LogF(2, "NPC_F_VPI_TOOLS_MFL_AddFrameData %lld bytes held in %d frames: frames dropped "
                   "until the list drains.", static_cast<long long>(bytes), NPC_INT(frames.size()));
    capLogged = true;
    return true;
  }

  // Under the mutex: a frame left the list.
  void Taken(const _NPC_S_MPI_MON_MEDIA_FRAME* f) {
    bytes -= f->iMediaDataLen;
    if (bytes < 0) bytes = 0;
    // Waiting for half keeps a list that hovers at the bound from logging again after each take.
    // With the default of 64 MiB the message can come again once 32 MiB or less are held.
    if (bytes <= maxBytes / 2) capLogged = false;
  }
};

FrameList* ToList(NPC_HANDLE h) { return static_cast<FrameList*>(h); }

// A frame record with its own copy of the payload, or null.
_NPC_S_MPI_MON_MEDIA_FRAME* NewFrame(const _NPC_S_MON_MEDIA_FRAME_HEAD* head, const NPC_BYTE* data,
                                     NPC_INT dataLen) {
  void* mem = std::malloc(sizeof(_NPC_S_MPI_MON_MEDIA_FRAME));
  if (!mem) {
    NPC_F_LOG_SR_WriteLog("NPC_F_VPI_TOOLS_MFL_AddFrameData malloc fail.", 2);
    return nullptr;
  }
  // The record is built in malloc memory and ReleaseFrame frees it without running a destructor,
  // so it must not gain a member that needs one.
  auto* f = new (mem) _NPC_S_MPI_MON_MEDIA_FRAME;
  bool hasPayload = data && dataLen > 0;
  size_t size = hasPayload ? size_t(dataLen) : kEmptyPayloadSize;
  f->pMediaData = static_cast<NPC_BYTE*>(std::calloc(1, size));
  if (!f->pMediaData) {
    NPC_F_LOG_SR_WriteLog(hasPayload ? "NPC_F_VPI_TOOLS_MFL_AddFrameData NPC_F_MEM_MG_SetDataToBuf fail."
                                     : "NPC_F_VPI_TOOLS_MFL_AddFrameData NPC_F_MEM_MG_AllocDataBuf fail.",
                          2);
    std::free(f);
    return nullptr;
  }
  if (hasPayload) std::memcpy(f->pMediaData, data, size);
  f->iMediaDataLen = hasPayload ? dataLen : 0;
  // Words 0-14 of the head; word 15 follows the stored payload.
  f->tHead = *head;
  // Overwrites the caller's length so that the head agrees with what was stored; a frame without
  // payload says 0 here, not the size of its placeholder buffer.
  f->tHead.dwDataLen = NPC_DWORD(f->iMediaDataLen);
  return f;
}

NPC_BOOL AddFrame(NPC_HANDLE h, const _NPC_S_MON_MEDIA_FRAME_HEAD* head, const NPC_BYTE* data,
                  NPC_INT dataLen, bool countKinds) {
  FrameList* l = ToList(h);
  if (!l) {
    NPC_F_LOG_SR_WriteLog("NPC_F_VPI_TOOLS_MFL_AddFrameData in_hFrameList is NULL.", 2);
    return NPC_FALSE;
  }
  // A negative length is refused only together with data; with null data the length is ignored and
  // the frame counts as empty.
  if (data && dataLen < 0) {
    NPC_F_LOG_SR_WriteLog("NPC_F_VPI_TOOLS_MFL_AddFrameData in_iMediaDataLen < 0.", 2);
    return NPC_FALSE;
  }
  if (!head) {
    NPC_F_LOG_SR_WriteLog("NPC_F_VPI_TOOLS_MFL_AddFrameData in_pFrameHead is NULL.", 2);
    return NPC_FALSE;
  }
  {
    std::lock_guard<std::mutex> lock(l->mutex);
    // An early look that spares the allocation and the copy when the frame would be dropped
    // anyway.
    if (l->Full(data ? dataLen : 0)) return NPC_TRUE;  // full: dropped
  }
  // The copy is made outside the lock so that consumers are not held up.
  _NPC_S_MPI_MON_MEDIA_FRAME* f = NewFrame(head, data, dataLen);
  if (!f) return NPC_FALSE;
  std::lock_guard<std::mutex> lock(l->mutex);
  // The room seen earlier may be gone because the lock was released. With capacity 1024 and 1023
  // held, two producers can both pass the first check; the second to arrive here finds 1024 and
  // frees its copy.
  if (l->Full(f->iMediaDataLen)) {
    NPC_F_VPI_TOOLS_MFL_ReleaseFrame(f);  // another producer filled it meanwhile
    return NPC_TRUE;
  }
  try {
    // Totals and counts change only after this succeeds, so a failed append has just the frame to
    // give back.
    l->frames.push_back(f);
  } catch (const std::bad_alloc&) {
    NPC_F_LOG_SR_WriteLog("NPC_F_VPI_TOOLS_MFL_AddFrameData malloc fail.", 2);
    NPC_F_VPI_TOOLS_MFL_ReleaseFrame(f);
    return NPC_FALSE;
  }
  l->bytes += f->iMediaDataLen;
  if (countKinds) {
    if (NPC_INT* c = l->CounterOf(f->tHead.dwMediaType)) ++*c;
  }
  // Set under the mutex, so a consumer that is emptying the list cannot reset the event after this
  // frame went in.
  NPC_F_THREAD_Event_SetEvent(l->event);
  return NPC_TRUE;
}

// Looks under the lock, waits without it, then locks and looks again. It waits at most once, so a
// null result can come before waitMs has passed, when another consumer took the frame or
// WakeWaiters ended the wait.
_NPC_S_MPI_MON_MEDIA_FRAME* TakeOldest(NPC_HANDLE h, NPC_INT waitMs, bool countKinds) {
  FrameList* l = ToList(h);
  if (!l) return nullptr;
  {
    std::unique_lock<std::mutex> lock(l->mutex);
    if (l->frames.empty()) {
      // Producers need the mutex to add the frame this wait is for, so it must be free while
      // waiting.
      lock.unlock();
      if (!NPC_F_THREAD_Event_Wait(l->event, waitMs)) return nullptr;
    }
  }
  std::lock_guard<std::mutex> lock(l->mutex);
  if (l->frames.empty()) {  // another consumer was faster
    l->SettleIfEmpty();
    return nullptr;
  }
  _NPC_S_MPI_MON_MEDIA_FRAME* f = l->frames.front();
  l->frames.pop_front();
  l->Taken(f);
  if (countKinds) {
    NPC_INT* c = l->CounterOf(f->tHead.dwMediaType);
    if (c && *c > 0) --*c;
  }
  l->SettleIfEmpty();
  return f;
}

}  // namespace

NPC_HANDLE NPC_F_VPI_TOOLS_MFL_CreateFrameList(NPC_INT capacity) {
  auto* l = new (std::nothrow) FrameList;
  if (!l) {
    NPC_F_LOG_SR_WriteLog("NPC_F_VPI_TOOLS_MFL_CreateFrameList malloc fail.", 2);
    return nullptr;
  }
  l->event = NPC_F_THREAD_Event_Create(NPC_TRUE, NPC_FALSE);
  if (!l->event) {
    NPC_F_LOG_SR_WriteLog("NPC_F_VPI_TOOLS_MFL_CreateFrameList NPC_F_THREAD_Event_Create fail.", 2);
    delete l;
    return nullptr;
  }
  l->capacity = capacity;
  return l;
}

// Takes no lock and wakes nobody: all producers and consumers must have finished with the list
// before this call.
void NPC_F_VPI_TOOLS_MFL_ReleaseFrameList(NPC_HANDLE list) {
  FrameList* l = ToList(list);
  if (!l) return;
  l->FreeAll();
  NPC_F_THREAD_Event_Destroy(l->event);
  delete l;
}

void NPC_F_VPI_TOOLS_MFL_ClearListData(NPC_HANDLE list) {
  FrameList* l = ToList(list);
  if (!l) return;
  std::lock_guard<std::mutex> lock(l->mutex);
  l->FreeAll();
  l->SettleIfEmpty();
}

NPC_BOOL NPC_F_VPI_TOOLS_MFL_AddFrameData(NPC_HANDLE list, const _NPC_S_MON_MEDIA_FRAME_HEAD* head,
                                          const NPC_BYTE* data, NPC_INT dataLen) {
  return AddFrame(list, head, data, dataLen, true);
}

_NPC_S_MPI_MON_MEDIA_FRAME* NPC_F_VPI_TOOLS_MFL_GetFrameData(NPC_HANDLE list, NPC_INT waitMs) {
  return TakeOldest(list, waitMs, true);
}

// Types 1 and 2 search from the oldest end, so frames of other kinds keep their places and their
// order. The cost grows with the number of frames ahead of the match.
_NPC_S_MPI_MON_MEDIA_FRAME* NPC_F_VPI_TOOLS_MFL_GetSpecTypeFrameData(NPC_HANDLE list, NPC_INT type) {
  FrameList* l = ToList(list);
  if (!l) return nullptr;
  NPC_DWORD wanted;
  switch (type) {
    case NPC_D_VPI_TOOLS_MFL_TYPE_ALL:
      return TakeOldest(list, 0, true);
    case NPC_D_VPI_TOOLS_MFL_TYPE_VIDEO:
      wanted = NPC_D_MON_MEDIA_TYPE_VIDEO;
      break;
    case NPC_D_VPI_TOOLS_MFL_TYPE_AUDIO:
      wanted = NPC_D_MON_MEDIA_TYPE_AUDIO;
      break;
    default:
      return nullptr;
  }
  std::lock_guard<std::mutex> lock(l->mutex);
  // Not null here, because wanted is either video or audio at this point.
  NPC_INT* counter = l->CounterOf(wanted);
  for (auto it = l->frames.begin(); it != l->frames.end(); ++it) {
    if ((*it)->tHead.dwMediaType != wanted) continue;
    _NPC_S_MPI_MON_MEDIA_FRAME* f = *it;
    // Invalidates the iterator, which is why the frame was saved before and the loop is left by
    // returning.
    l->frames.erase(it);
    l->Taken(f);
    if (*counter > 0) --*counter;
    l->SettleIfEmpty();
    return f;
  }
  *counter = 0;
  return nullptr;
}

// The total comes from the deque itself and therefore also holds for a list filled by
// OTH_AddFrameData, whose video and audio counts stay 0.
NPC_INT NPC_F_VPI_TOOLS_MFL_GetFrameNum(NPC_HANDLE list, NPC_INT type) {
  FrameList* l = ToList(list);
  if (!l) return 0;
  std::lock_guard<std::mutex> lock(l->mutex);
  switch (type) {
    case NPC_D_VPI_TOOLS_MFL_TYPE_ALL:
      return NPC_INT(l->frames.size());
    case NPC_D_VPI_TOOLS_MFL_TYPE_VIDEO:
      return l->videoCount;
    case NPC_D_VPI_TOOLS_MFL_TYPE_AUDIO:
      return l->audioCount;
    default:
      return 0;
  }
}

// Values of 0 or less leave the bound unchanged. Lowering it frees nothing: with 40 MiB held and a
// new bound of 10 MiB, new frames are dropped until consumers have taken enough.
void NPC_F_VPI_TOOLS_MFL_SetMaxBytes(NPC_HANDLE list, NPC_INT64 maxBytes) {
  FrameList* l = ToList(list);
  if (!l || maxBytes <= 0) return;
  std::lock_guard<std::mutex> lock(l->mutex);
  l->maxBytes = maxBytes;
}

NPC_INT64 NPC_F_VPI_TOOLS_MFL_GetByteNum(NPC_HANDLE list) {
  FrameList* l = ToList(list);
  if (!l) return 0;
  std::lock_guard<std::mutex> lock(l->mutex);
  return l->bytes;
}

NPC_INT NPC_F_VPI_TOOLS_MFL_GetNodeNum(NPC_HANDLE list) {
  return NPC_F_VPI_TOOLS_MFL_GetFrameNum(list, NPC_D_VPI_TOOLS_MFL_TYPE_ALL);
}

NPC_BOOL NPC_F_VPI_TOOLS_MFL_OTH_AddFrameData(NPC_HANDLE list,
                                              const _NPC_S_MON_MEDIA_FRAME_HEAD* head,
                                              const NPC_BYTE* data, NPC_INT dataLen) {
  return AddFrame(list, head, data, dataLen, false);
}

_NPC_S_MPI_MON_MEDIA_FRAME* NPC_F_VPI_TOOLS_MFL_OTH_GetFrameData(NPC_HANDLE list, NPC_INT waitMs) {
  return TakeOldest(list, waitMs, false);
}

void NPC_F_VPI_TOOLS_MFL_WakeWaiters(NPC_HANDLE list) {
  FrameList* l = ToList(list);
  if (!l) return;
  // The waiter finds the list empty and settles the event again.
  std::lock_guard<std::mutex> lock(l->mutex);
  NPC_F_THREAD_Event_SetEvent(l->event);
}

void NPC_F_VPI_TOOLS_MFL_ReleaseFrame(_NPC_S_MPI_MON_MEDIA_FRAME* frame) {
  if (!frame) return;
  std::free(frame->pMediaData);
  std::free(frame);
}
