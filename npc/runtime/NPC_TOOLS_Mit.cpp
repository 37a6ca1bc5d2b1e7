#include "npc/runtime/NPC_TOOLS_Mit.h"

#include <new>

#include "npc/runtime/NPC_SYS_Clock.h"

namespace {

constexpr NPC_INT kSize = NPC_D_MIT_LEVEL_SIZE;
constexpr NPC_DWORD kPositions = NPC_DWORD(kSize) * kSize * kSize;

struct Entry {
  NPC_DWORD id = 0;  // 0: free
  void* data = nullptr;
};

struct Leaf {
  Entry entries[kSize];
};

struct Middle {
  Leaf* leaves[kSize] = {};
};

NPC_DWORD PosOf(NPC_DWORD id) { return id & 0x00FFFFFFu; }
NPC_INT First(NPC_DWORD pos) { return NPC_INT((pos >> 16) & 0xFF); }
NPC_INT Second(NPC_DWORD pos) { return NPC_INT((pos >> 8) & 0xFF); }
NPC_INT Third(NPC_DWORD pos) { return NPC_INT(pos & 0xFF); }

}  // namespace

struct _NPC_S_MIT_INDEX_TABLE_DATA {
  Middle* middles[kSize] = {};
  NPC_DWORD lastPos = 0;        // position of the last slot handed out
  NPC_INT deletions = 0;        // since the last restart from position 0
  NPC_UINT64 allocatedNum = 0;  // entries in allocated leaves
  NPC_UINT64 usedNum = 0;
  NPC_DWORD tagCounter = 0;

  ~_NPC_S_MIT_INDEX_TABLE_DATA() {
    for (Middle* m : middles) {
      if (!m) continue;
      for (Leaf* l : m->leaves) delete l;
      delete m;
    }
  }

  // The entry at pos, or null when its block does not exist.
  Entry* Find(NPC_DWORD pos) {
    Middle* m = middles[First(pos)];
    if (!m) return nullptr;
    Leaf* l = m->leaves[Second(pos)];
    return l ? &l->entries[Third(pos)] : nullptr;
  }

  // The entry at pos, making its blocks; null when memory runs out.
  Entry* Make(NPC_DWORD pos) {
    Middle*& m = middles[First(pos)];
    if (!m) {
      m = new (std::nothrow) Middle;
      if (!m) return nullptr;
    }
    Leaf*& l = m->leaves[Second(pos)];
    if (!l) {
      l = new (std::nothrow) Leaf;
      if (!l) return nullptr;
      allocatedNum += kSize;
    }
    return &l->entries[Third(pos)];
  }

  // The first position at or after from that holds a used slot; kPositions
  // when there is none. Missing blocks are skipped whole.
  NPC_DWORD NextUsed(NPC_DWORD from) {
    NPC_DWORD pos = from;
    while (pos < kPositions) {
      Middle* m = middles[First(pos)];
      if (!m) {
        pos = (pos | 0xFFFFu) + 1;
        continue;
      }
      Leaf* l = m->leaves[Second(pos)];
      if (!l) {
        pos = (pos | 0xFFu) + 1;
        continue;
      }
      for (NPC_INT i = Third(pos); i < kSize; ++i) {
        if (l->entries[i].id != 0) return (pos & ~0xFFu) | NPC_DWORD(i);
      }
      pos = (pos | 0xFFu) + 1;
    }
    return kPositions;
  }

  // The first free position at or after from (a missing block is free);
  // kPositions when the walk reaches the end.
  NPC_DWORD NextFree(NPC_DWORD from) {
    NPC_DWORD pos = from;
    while (pos < kPositions) {
      Middle* m = middles[First(pos)];
      if (!m) return pos;
      Leaf* l = m->leaves[Second(pos)];
      if (!l) return pos;
      for (NPC_INT i = Third(pos); i < kSize; ++i) {
        if (l->entries[i].id == 0) return (pos & ~0xFFu) | NPC_DWORD(i);
      }
      pos = (pos | 0xFFu) + 1;
    }
    return kPositions;
  }
};

_NPC_S_MIT_INDEX_TABLE_DATA* NPC_F_MIT_CreateIndexTableModule() {
  return new (std::nothrow) _NPC_S_MIT_INDEX_TABLE_DATA;
}

void NPC_F_MIT_DestroyIndexTableModule(_NPC_S_MIT_INDEX_TABLE_DATA* table) { delete table; }

NPC_DWORD NPC_F_MIT_AddDataItem(_NPC_S_MIT_INDEX_TABLE_DATA* t, void* data) {
  if (!t) return 0;
  NPC_DWORD start = t->lastPos;
  if (t->deletions > NPC_D_MIT_RESTART_DELETIONS) {
    start = 0;
    t->deletions = 0;
  }
  NPC_DWORD pos = t->NextFree(start);
  if (pos >= kPositions) return 0;
  Entry* e = t->Make(pos);
  if (!e) return 0;
  NPC_DWORD tag = (NPC_DWORD(npc::Clock::WallSec()) + t->tagCounter++) & 0xFFu;
  NPC_DWORD id = (tag << 24) | pos;
  if (id == 0) id = 1u << 24;  // 0 means a free slot: the first position takes tag 1
  e->id = id;
  e->data = data;
  t->lastPos = pos;
  ++t->usedNum;
  return id;
}

NPC_BOOL NPC_F_MIT_SetDataItem(_NPC_S_MIT_INDEX_TABLE_DATA* t, NPC_DWORD id, void* data) {
  if (!t || id == 0) return NPC_FALSE;
  Entry* e = t->Make(PosOf(id));
  if (!e) return NPC_FALSE;
  if (e->id == 0) ++t->usedNum;
  e->id = id;
  e->data = data;
  return NPC_TRUE;
}

void NPC_F_MIT_DeleteDataItem(_NPC_S_MIT_INDEX_TABLE_DATA* t, NPC_DWORD id) {
  if (!t) return;
  Entry* e = t->Find(PosOf(id));
  if (!e || e->id == 0) return;
  e->id = 0;
  e->data = nullptr;
  --t->usedNum;
  ++t->deletions;
}

void* NPC_F_MIT_QueryDataItemByDataId(_NPC_S_MIT_INDEX_TABLE_DATA* t, NPC_DWORD id) {
  if (!t || id == 0) return nullptr;
  Entry* e = t->Find(PosOf(id));
  return e && e->id == id ? e->data : nullptr;
}

void* NPC_F_MIT_QueryFirstData(_NPC_S_MIT_INDEX_TABLE_DATA* t, NPC_DWORD* id) {
  if (!t) return nullptr;
  NPC_DWORD pos = t->NextUsed(0);
  if (pos >= kPositions) return nullptr;
  Entry* e = t->Find(pos);
  if (id) *id = e->id;
  return e->data;
}

void* NPC_F_MIT_QueryNextData(_NPC_S_MIT_INDEX_TABLE_DATA* t, NPC_DWORD* id) {
  if (!t || !id) return nullptr;
  NPC_DWORD pos = t->NextUsed(PosOf(*id) + 1);
  if (pos >= kPositions) return nullptr;
  Entry* e = t->Find(pos);
  *id = e->id;
  return e->data;
}
