/*
 * Provides a bounded message queue between threads, a linked list of byte buffers, and helpers for
 * growable malloc buffers. A put copies its message into the queue's ring under the mutex and
 * signals a waiting reader; a take copies the oldest message out, frees its slot and signals a
 * waiting writer. Two events mirror the queue's state for callers that wait on handles instead.
 * The list owns its nodes' buffers and uses a buffer helper to copy its head out to the caller.
 * Handles are plain pointers to these structures, so they become invalid once the queue or list is
 * freed.
 */
#include "npc/runtime/NPC_TOOLS_Queue.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "npc/runtime/NPC_SYS_Clock.h"
#include "npc/runtime/NPC_SYS_Thread.h"

namespace {

// A message copy that cannot be made ends the process: the queues carry
// orders and answers whose loss would leave callers waiting forever.
[[noreturn]] void AbortOnCopyFailure() {
  std::fprintf(stderr, "NPC_F_TOOLS_QUEUE_SetData malloc message fail, exiting.\n");
  std::abort();
}

// Messages sit in a ring of buffers. A slot keeps its buffer when its message
// is taken, so that a queue in steady use allocates nothing per message; at
// most kSpareBuffers empty slots keep one, and none above kSpareBytes.
constexpr size_t kSpareBuffers = 64;
// Together the two limits cap what empty slots hold at 64 times 64 KiB, or 4 MiB per queue.
constexpr size_t kSpareBytes = 64 * 1024;

// State of one queue. mu guards what changes after setup, and the member functions below expect
// the caller to hold it.
struct QueueData {
  std::mutex mu;
  std::condition_variable notEmpty;
  std::condition_variable notFull;
  int emptyWaiters = 0;  // threads waiting for a message
  int fullWaiters = 0;   // threads waiting for room
  std::vector<std::vector<uint8_t>> ring;  // slots; messages at head .. head + count - 1
  size_t head = 0;
  size_t count = 0;
  size_t spare = 0;  // empty slots that keep a buffer
  // Sum of the sizes of the queued messages, without the spare capacity of their buffers.
  int64_t totalBytes = 0;
  int capacity = 0;
  // 0 means no store limit.
  int maxStore = 0;
  // Waiters that gave up a slot reservation are not tracked: a put waits for
  // count < capacity, a take for a non-empty queue.
  NPC_HANDLE readEvent = nullptr;
  NPC_HANDLE writeEvent = nullptr;
  // The states the two events stand for. The events themselves are only kept
  // up to date once somebody has asked for their handle: until then nobody can
  // wait on them, and a put or take costs no event call.
  bool readSet = false;
  // Turns true when a message is taken and false when a put fills the queue.
  bool writeSet = false;
  bool readLive = false;
  bool writeLive = false;

  bool Empty() const { return count == 0; }
  std::vector<uint8_t>& Front() { return ring[head]; }

  // Both events follow the queue's state; they are set or reset only when
  // that state changes (an already set event holds no registered waiters).
  void UpdateEvents() {
    // The flag is updated even while nobody has the handle, so the first request for it can bring
    // the event up to date.
    bool nonEmpty = count != 0;
    if (nonEmpty != readSet) {
      readSet = nonEmpty;
      if (readLive) ApplyRead();
    }
  }
  void ApplyRead() {
    readSet ? NPC_F_THREAD_Event_SetEvent(readEvent) : NPC_F_THREAD_Event_ResetEvent(readEvent);
  }
  void ApplyWrite() {
    writeSet ? NPC_F_THREAD_Event_SetEvent(writeEvent) : NPC_F_THREAD_Event_ResetEvent(writeEvent);
  }
  void MarkTaken() {
    if (!writeSet) {
      writeSet = true;
      if (writeLive) ApplyWrite();
    }
  }
  void MarkFull() {
    if (int(count) >= capacity && writeSet) {
      writeSet = false;
      if (writeLive) ApplyWrite();
    }
  }
  // Needs a non-empty queue. It clears or frees the front buffer, so a reference from Front() must
  // be used up before this call.
  void PopFront() {
    std::vector<uint8_t>& m = ring[head];
    // The size has to be read before clear() below sets it to 0.
    totalBytes -= int64_t(m.size());
    if (spare < kSpareBuffers && m.capacity() <= kSpareBytes) {
      // clear() keeps the allocation, which is what makes the slot a spare. A message without an
      // allocation leaves nothing to count.
      m.clear();
      if (m.capacity() > 0) ++spare;
    } else {
      // Swapping with a temporary releases the memory, which clear() would not do.
      std::vector<uint8_t>().swap(m);
    }
    head = head + 1 == ring.size() ? 0 : head + 1;
    --count;
    // One freed slot admits one writer, so waking one is enough.
    if (fullWaiters > 0) notFull.notify_one();
    MarkTaken();
    UpdateEvents();
  }
  // Appends a copy of the message, in the slot's kept buffer when it has one.
  void PushBack(const uint8_t* p, size_t n) {
    if (count == ring.size()) Grow();
    // One subtraction is enough to wrap, since head and count are both below the ring size here.
    // With 16 slots, head 14 and count 5, the message goes to slot 19 - 16 = 3.
    size_t at = head + count;
    if (at >= ring.size()) at -= ring.size();
    std::vector<uint8_t>& slot = ring[at];
    // The slot is about to be filled, so its buffer no longer counts as spare.
    if (slot.capacity() > 0) --spare;
    slot.assign(p, p + n);
    ++count;
  }
  // Doubles the ring (up to the queue's capacity), keeping the order.
  void Grow() {
    size_t size = ring.empty() ? 16 : ring.size() * 2;
    // With a capacity of 20 the ring grows from 16 slots to 20, not 32.
    if (size > size_t(capacity)) size = size_t(capacity);
    // Ensures that a call adds at least one slot even when the cap above would allow no growth.
    if (size <= ring.size()) size = ring.size() + 1;
    std::vector<std::vector<uint8_t>> next(size);
    // Unrolls the ring so that the oldest message lands in slot 0, which is why head becomes 0
    // afterwards. The buffers are moved, so no message bytes are copied.
    for (size_t i = 0; i < ring.size(); ++i) {
      size_t from = head + i;
      if (from >= ring.size()) from -= ring.size();
      next[i] = std::move(ring[from]);
    }
    ring.swap(next);
    head = 0;
  }
  // Waits up to ms for pred; the waiter is counted so that a change only
  // signals when someone waits.
  template <class Pred>
  bool Wait(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, int* waiters,
            NPC_INT ms, Pred pred) {
    if (pred()) return true;
    // Counted under the lock, so that the next thread to change the queue sees that there is
    // someone to signal.
    ++*waiters;
    bool ok = npc::Clock::WaitFor(lk, cv, ms, pred);
    --*waiters;
    return ok;
  }
};

QueueData* Q(NPC_HANDLE h) { return static_cast<QueueData*>(h); }

}  // namespace

NPC_BOOL NPC_F_TOOLS_QUEUE_InitQueue(NPC_HANDLE* queue, NPC_INT capacity) {
  if (!queue) return NPC_FALSE;
  *queue = nullptr;
  if (capacity <= 0) return NPC_FALSE;
  auto* q = new (std::nothrow) QueueData;
  if (!q) return NPC_FALSE;
  q->capacity = capacity;
  q->readEvent = NPC_F_THREAD_Event_Create(1, 0);
  q->writeEvent = NPC_F_THREAD_Event_Create(1, 0);
  // If either event is missing, the partly built queue is taken down and *queue stays null.
  if (!q->readEvent || !q->writeEvent) {
    NPC_F_THREAD_Event_Destroy(q->readEvent);
    NPC_F_THREAD_Event_Destroy(q->writeEvent);
    delete q;
    return NPC_FALSE;
  }
  *queue = q;
  return NPC_TRUE;
}

// Takes no lock and wakes nobody, so all other threads must be finished with the queue and its
// event handles before this call.
void NPC_F_TOOLS_QUEUE_FreeQueue(NPC_HANDLE* queue) {
  if (!queue || !*queue) return;
  QueueData* q = Q(*queue);
  NPC_F_THREAD_Event_Destroy(q->readEvent);
  NPC_F_THREAD_Event_Destroy(q->writeEvent);
  delete q;
  *queue = nullptr;
}

NPC_BOOL NPC_F_TOOLS_QUEUE_SetData(NPC_HANDLE queue, const void* data, NPC_INT length, NPC_INT ms) {
  QueueData* q = Q(queue);
  // A length of 0 is accepted: an empty message takes a slot and is delivered like the others.
  if (!q || !data || length < 0) return NPC_FALSE;
  std::unique_lock<std::mutex> lk(q->mu);
  // Makes room for the new message within the limit: with maxStore 3 and 3 messages queued, one is
  // dropped and the put brings the count back to 3.
  if (q->maxStore > 0) {
    // With a store limit the oldest messages give way and the put never blocks.
    while (int(q->count) >= q->maxStore && !q->Empty()) q->PopFront();
  }
  if (!q->Wait(lk, q->notFull, &q->fullWaiters, ms,
               [q] { return int(q->count) < q->capacity; }))
    return NPC_FALSE;
  // Both growing the ring and copying the message can throw.
  try {
    q->PushBack(static_cast<const uint8_t*>(data), size_t(length));
  } catch (const std::bad_alloc&) {
    AbortOnCopyFailure();
  }
  q->totalBytes += length;
  if (q->emptyWaiters > 0) q->notEmpty.notify_one();
  q->UpdateEvents();
  q->MarkFull();
  return NPC_TRUE;
}

namespace {

// Waits for a message and returns with the lock held; false on time-out.
bool WaitForMessage(QueueData* q, std::unique_lock<std::mutex>& lk, NPC_INT ms) {
  return q->Wait(lk, q->notEmpty, &q->emptyWaiters, ms, [q] { return !q->Empty(); });
}

}  // namespace

// Returns false both on time-out and when the buffer is too small; *length is changed only on
// success.
NPC_BOOL NPC_F_TOOLS_QUEUE_GetData(NPC_HANDLE queue, void* buffer, NPC_INT* length, NPC_INT ms) {
  QueueData* q = Q(queue);
  if (!q || !buffer || !length) return NPC_FALSE;
  std::unique_lock<std::mutex> lk(q->mu);
  if (!WaitForMessage(q, lk, ms)) return NPC_FALSE;
  const std::vector<uint8_t>& m = q->Front();
  bool fits = int64_t(m.size()) <= int64_t(*length);
  if (fits) {
    if (!m.empty()) std::memcpy(buffer, m.data(), m.size());
    *length = NPC_INT(m.size());
  }
  q->PopFront();  // a message that does not fit is discarded
  return fits ? NPC_TRUE : NPC_FALSE;
}

// *buffer must be null or come from malloc, because it may be freed and replaced here. Its old
// contents are not kept.
NPC_BOOL NPC_F_TOOLS_QUEUE_GetDataEx(NPC_HANDLE queue, NPC_BYTE** buffer, NPC_INT* length,
                                     NPC_INT* capacity, NPC_INT ms) {
  QueueData* q = Q(queue);
  if (!q || !buffer || !length || !capacity) return NPC_FALSE;
  std::unique_lock<std::mutex> lk(q->mu);
  if (!WaitForMessage(q, lk, ms)) return NPC_FALSE;
  const std::vector<uint8_t>& m = q->Front();
  NPC_INT n = NPC_INT(m.size());
  if (!*buffer || *capacity < n) {
    std::free(*buffer);
    *buffer = static_cast<NPC_BYTE*>(std::malloc(size_t(n) + 10));
    // The old buffer is already gone at this point, so the caller is left with a null pointer and
    // a matching capacity of 0.
    if (!*buffer) {
      *capacity = 0;
      return NPC_FALSE;  // the message stays queued
    }
    *capacity = n;
  }
  if (n > 0) std::memcpy(*buffer, m.data(), size_t(n));
  *length = n;
  // Comes after the copy because m refers to the slot that this call empties.
  q->PopFront();
  return NPC_TRUE;
}

void NPC_F_TOOLS_QUEUE_FreeMemory(NPC_BYTE** buffer) {
  if (!buffer) return;
  std::free(*buffer);
  *buffer = nullptr;
}

// Drops the oldest message without copying it and without waiting.
NPC_BOOL NPC_F_TOOLS_QUEUE_MoveData(NPC_HANDLE queue) {
  QueueData* q = Q(queue);
  if (!q) return NPC_FALSE;
  std::lock_guard<std::mutex> lk(q->mu);
  if (q->Empty()) return NPC_FALSE;
  q->PopFront();
  return NPC_TRUE;
}

NPC_INT NPC_F_TOOLS_QUEUE_GetCount(NPC_HANDLE queue) {
  QueueData* q = Q(queue);
  if (!q) return 0;
  std::lock_guard<std::mutex> lk(q->mu);
  return NPC_INT(q->count);
}

NPC_INT NPC_F_TOOLS_QUEUE_QueryQueueDataTotalLen(NPC_HANDLE queue) {
  QueueData* q = Q(queue);
  if (!q) return 0;
  std::lock_guard<std::mutex> lk(q->mu);
  // The total is kept in 64 bits and capped here to fit the return type.
  return q->totalBytes > INT32_MAX ? INT32_MAX : NPC_INT(q->totalBytes);
}

NPC_HANDLE NPC_F_TOOLS_QUEUE_GetReadEventHandle(NPC_HANDLE queue) {
  QueueData* q = Q(queue);
  if (!q) return nullptr;
  std::lock_guard<std::mutex> lk(q->mu);
  // The first request copies the remembered state into the event, and later changes then reach it
  // directly. The queue keeps ownership of the handle.
  if (!q->readLive) {
    q->readLive = true;
    q->ApplyRead();
  }
  return q->readEvent;
}

NPC_HANDLE NPC_F_TOOLS_QUEUE_GetWriteEventHandle(NPC_HANDLE queue) {
  QueueData* q = Q(queue);
  if (!q) return nullptr;
  std::lock_guard<std::mutex> lk(q->mu);
  if (!q->writeLive) {
    q->writeLive = true;
    q->ApplyWrite();
  }
  return q->writeEvent;
}

void NPC_F_TOOLS_QUEUE_SetMaxStoreDataNum(NPC_HANDLE queue, NPC_INT n) {
  QueueData* q = Q(queue);
  if (!q || n < 0) return;
  std::lock_guard<std::mutex> lk(q->mu);
  // Surplus messages are not dropped here but by the next put.
  q->maxStore = n;
}

// ---------------------------------------------------------------- list

namespace {

// Owns buf. The address of buf also identifies the node to callers, as in DelData.
struct ListNode {
  NPC_BYTE* buf = nullptr;
  NPC_INT size = 0;
  ListNode* next = nullptr;
};

// head and tail are both null in an empty list. cursor is the node QueryNextNode returns next, or
// null, so code that removes a node must move cursor off it.
struct ListData {
  ListNode* head = nullptr;
  ListNode* tail = nullptr;
  ListNode* cursor = nullptr;
  bool safe = false;
  std::mutex mu;  // taken by a safe list in AddNode and GetListHeadData
};

ListData* L(NPC_HANDLE h) { return static_cast<ListData*>(h); }

}  // namespace

NPC_HANDLE NPC_F_TOOLS_LIST_CreateList() { return new (std::nothrow) ListData; }

NPC_HANDLE NPC_F_TOOLS_LIST_CreateSafeList() {
  ListData* l = new (std::nothrow) ListData;
  if (l) l->safe = true;
  return l;
}

void NPC_F_TOOLS_LIST_ReleaseList(NPC_HANDLE list) {
  ListData* l = L(list);
  if (!l) return;
  for (ListNode* n = l->head; n;) {
    // Read before the node is deleted.
    ListNode* next = n->next;
    std::free(n->buf);
    delete n;
    n = next;
  }
  delete l;
}

// Returns a zeroed buffer that stays owned by the list: it is valid until its node is removed or
// the list released, and the caller must not free it.
NPC_BYTE* NPC_F_TOOLS_LIST_AddNode(NPC_HANDLE list, NPC_INT size) {
  ListData* l = L(list);
  if (!l || size < 1 || size > NPC_D_TOOLS_LIST_MAX_NODE_SIZE) return nullptr;
  // The lock object starts out unlocked; a plain list leaves it that way, and its destructor then
  // does nothing.
  std::unique_lock<std::mutex> lk(l->mu, std::defer_lock);
  if (l->safe) lk.lock();
  auto* n = new (std::nothrow) ListNode;
  if (!n) return nullptr;
  n->buf = static_cast<NPC_BYTE*>(std::calloc(size_t(size), 1));
  if (!n->buf) {
    delete n;
    return nullptr;
  }
  n->size = size;
  // Linking comes last, so a failed allocation leaves the list as it was.
  if (l->tail)
    l->tail->next = n;
  else
    l->head = n;
  l->tail = n;
  return n->buf;
}

NPC_BOOL NPC_F_TOOLS_LIST_AddData(NPC_HANDLE list, const void* data, NPC_INT length) {
  if (!data) return NPC_FALSE;
  NPC_BYTE* b = NPC_F_TOOLS_LIST_AddNode(list, length);
  if (!b) return NPC_FALSE;
  std::memcpy(b, data, size_t(length));
  return NPC_TRUE;
}

NPC_BOOL NPC_F_TOOLS_LIST_DelData(NPC_HANDLE list, const void* buffer) {
  ListData* l = L(list);
  if (!l) return NPC_FALSE;
  ListNode* prev = nullptr;
  for (ListNode* n = l->head; n; prev = n, n = n->next) {
    // Compares addresses, not contents, so buffer must be a pointer the list handed out.
    if (n->buf != buffer) continue;
    if (prev)
      prev->next = n->next;
    else
      l->head = n->next;
    // For the sole node prev is null, which leaves the tail null to match the head.
    if (l->tail == n) l->tail = prev;
    if (l->cursor == n) l->cursor = n->next;
    std::free(n->buf);
    delete n;
    break;
  }
  // Also reached when no node matched, so true does not prove a removal.
  return NPC_TRUE;
}

NPC_BOOL NPC_F_TOOLS_LIST_GetListHeadData(NPC_HANDLE list, NPC_BYTE** buffer, NPC_INT* capacity,
                                          NPC_INT* length) {
  ListData* l = L(list);
  if (!l || !buffer || !capacity || !length) return NPC_FALSE;
  std::unique_lock<std::mutex> lk(l->mu, std::defer_lock);
  if (l->safe) lk.lock();
  ListNode* n = l->head;
  if (!n) return NPC_FALSE;
  // The copy comes before the unlinking: if it fails, the node stays at the head and can be
  // fetched again.
  if (!NPC_F_MEM_MG_SetDataToBuf(buffer, capacity, length, n->buf, n->size)) return NPC_FALSE;
  l->head = n->next;
  if (!l->head) l->tail = nullptr;
  if (l->cursor == n) l->cursor = n->next;
  std::free(n->buf);
  delete n;
  return NPC_TRUE;
}

void NPC_F_TOOLS_LIST_MoveFirst(NPC_HANDLE list) {
  if (ListData* l = L(list)) l->cursor = l->head;
}

NPC_BYTE* NPC_F_TOOLS_LIST_QueryNextNode(NPC_HANDLE list) {
  ListData* l = L(list);
  // A walk that has reached the end stays there, even if nodes are appended later, until MoveFirst
  // is called.
  if (!l || !l->cursor) return nullptr;
  NPC_BYTE* b = l->cursor->buf;
  l->cursor = l->cursor->next;
  return b;
}

NPC_HANDLE NPC_F_TOOLS_LIST_GetFirsNodetPos(NPC_HANDLE list) {
  ListData* l = L(list);
  // The position is the node pointer itself, so this walk is independent of the list's cursor.
  return l ? l->head : nullptr;
}

NPC_BYTE* NPC_F_TOOLS_LIST_GetNextNodeData(NPC_HANDLE list, NPC_HANDLE* position) {
  if (!list || !position || !*position) return nullptr;
  // The position moves on before the data is returned, so the caller may delete the returned node
  // and continue, but not the node that follows it.
  auto* n = static_cast<ListNode*>(*position);
  *position = n->next;
  return n->buf;
}

NPC_INT NPC_F_TOOLS_LIST_QueryNodeNum(NPC_HANDLE list) {
  ListData* l = L(list);
  if (!l) return 0;
  NPC_INT c = 0;
  // Counts by walking the list, so the cost grows with its length.
  for (ListNode* n = l->head; n; n = n->next) ++c;
  return c;
}

void NPC_F_TOOLS_LIST_ReleaseDataBuf(void* buffer) { std::free(buffer); }

// ---------------------------------------------------------------- growable buffer

NPC_BOOL NPC_F_MEM_MG_AllocDataBuf(NPC_BYTE** buf, NPC_INT* capacity, NPC_INT n) {
  if (!buf || !capacity || n < 0) return NPC_FALSE;
  if (!*buf || *capacity < n) {
    // Asks for at least 1 byte, since malloc(0) may return null and would look like a failure.
    auto* b = static_cast<NPC_BYTE*>(std::malloc(n > 0 ? size_t(n) : 1));
    if (!b) return NPC_FALSE;
    // The old block is freed only after the new one exists, so a failure leaves the caller's
    // buffer and capacity intact.
    std::free(*buf);
    *buf = b;
    *capacity = n;
  }
  if (n > 0) std::memset(*buf, 0, size_t(n));
  return NPC_TRUE;
}

NPC_BOOL NPC_F_MEM_MG_SetDataToBuf(NPC_BYTE** buf, NPC_INT* capacity, NPC_INT* length,
                                   const void* data, NPC_INT n) {
  if (!buf || !capacity || !length || n < 0 || (n > 0 && !data)) return NPC_FALSE;
  if (!*buf || *capacity < n) {
    auto* b = static_cast<NPC_BYTE*>(std::malloc(n > 0 ? size_t(n) : 1));
    if (!b) return NPC_FALSE;
    std::free(*buf);
    *buf = b;
    *capacity = n;
  }
  if (n > 0) std::memmove(*buf, data, size_t(n));
  *length = n;
  return NPC_TRUE;
}

NPC_BOOL NPC_F_MEM_MG_AddDataToBuf(NPC_BYTE** buf, NPC_INT* capacity, NPC_INT* length,
                                   const void* data, NPC_INT n) {
  if (!buf || !capacity || !length || !data || n <= 0 || *length < 0) return NPC_FALSE;
  // Added in 64 bits so that the sum cannot overflow before it is checked.
  int64_t need = int64_t(*length) + n;
  if (need > INT32_MAX) return NPC_FALSE;
  // Grows to exactly the size needed. With 6 bytes in a buffer of 8 and 4 more to add, a block of
  // 10 is allocated, the 6 are copied, and the new data starts at offset 6.
  if (!*buf || *capacity < need) {
    auto* b = static_cast<NPC_BYTE*>(std::malloc(size_t(need)));
    if (!b) return NPC_FALSE;
    if (*buf && *length > 0) std::memcpy(b, *buf, size_t(*length));
    std::free(*buf);
    *buf = b;
    *capacity = NPC_INT(need);
  }
  std::memcpy(*buf + *length, data, size_t(n));
  *length = NPC_INT(need);
  return NPC_TRUE;
}

NPC_BOOL NPC_F_MEM_MG_ExpandDataBuf(NPC_BYTE** buf, NPC_INT* capacity, NPC_INT length,
                                    NPC_INT size) {
  if (!buf || !capacity || size <= 0 || length < 0 || *capacity < 0) return NPC_FALSE;
  if (!*buf || *capacity < size) {
    auto* b = static_cast<NPC_BYTE*>(std::malloc(size_t(size)));
    if (!b) return NPC_FALSE;
    // Bounds the copy by the old block as well as by the data length, and the next line bounds it
    // by the new block.
    NPC_INT keep = length < *capacity ? length : *capacity;
    if (keep > size) keep = size;
    if (*buf && keep > 0) std::memcpy(b, *buf, size_t(keep));
    std::free(*buf);
    *buf = b;
    *capacity = size;
  }
  // Runs without a reallocation too. With length 5 and size 12, the last 7 bytes are zeroed.
  if (length < size) std::memset(*buf + length, 0, size_t(size - length));
  return NPC_TRUE;
}

NPC_BOOL NPC_F_MEM_MG_BufInsideCopy(NPC_BYTE* buf, NPC_INT* length, NPC_INT n) {
  if (!buf || !length || n <= 0 || *length <= 0) return NPC_FALSE;
  // Removing as many bytes as there are, or more, empties the buffer without touching its
  // contents.
  if (*length - n <= 0) {
    *length = 0;
    return NPC_TRUE;
  }
  *length -= n;
  // The ranges can overlap, hence memmove: dropping 4 of 10 bytes moves 6 bytes forward by 4.
  std::memmove(buf, buf + n, size_t(*length));
  return NPC_TRUE;
}
