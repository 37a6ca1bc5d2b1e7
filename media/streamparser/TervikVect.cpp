/*
 * Keeps untyped pointers in a doubly linked chain that starts at a sentinel node, so linking and
 * unlinking need no special case at the front. Insertions go through LinkAfter and index lookups
 * through NodeAt, which walks from the front, so access takes longer the higher the index. m_pTail
 * and m_nSize must change together with the links. With m_bOwns set, dropped elements pass through
 * Release; otherwise they stay the caller's.
 */
#include "media/streamparser/TervikVect.h"

#include <new>

CTERVIKVect::CTERVIKVect(bool owns, TERVIK_RELEASE_FUNC release) {
  m_pHead = new TERVIK_NODE;
  m_pTail = m_pHead;
  m_nInited = 1;
  m_bOwns = owns;
  m_pRelease = release;
}

CTERVIKVect::~CTERVIKVect() {
  RemoveAll();
  delete m_pHead;
}

void CTERVIKVect::Init(bool owns, TERVIK_RELEASE_FUNC release) {
  RemoveAll();
  m_bOwns = owns;
  m_pRelease = release;
}

void CTERVIKVect::Release(void* element) {
  if (!m_bOwns || !element) return;
  if (m_pRelease)
    m_pRelease(element);
  else
    ::operator delete(element);  // untyped: raw storage from operator new
}

void CTERVIKVect::RemoveAll() {
  TERVIK_NODE* n = m_pHead->pNext;
  while (n) {
    TERVIK_NODE* next = n->pNext;
    Release(n->pElement);
    delete n;
    n = next;
  }
  m_pHead->pNext = nullptr;
  m_pTail = m_pHead;
  m_nSize = 0;
}

TERVIK_NODE* CTERVIKVect::NodeAt(int32_t index) const {
  if (index < 0 || index >= m_nSize) return nullptr;
  TERVIK_NODE* n = m_pHead->pNext;
  while (index-- > 0 && n) n = n->pNext;
  return n;
}

TERVIK_NODE* CTERVIKVect::LinkAfter(TERVIK_NODE* where, void* element) {
  TERVIK_NODE* n = new TERVIK_NODE;
  n->pElement = element;
  n->pPrev = where;
  n->pNext = where->pNext;
  if (where->pNext)
    where->pNext->pPrev = n;
  else
    m_pTail = n;
  where->pNext = n;
  ++m_nSize;
  return n;
}

bool CTERVIKVect::Append(void* element) {
  LinkAfter(m_pTail, element);
  return true;
}

bool CTERVIKVect::AppendFirst(void* element) {
  LinkAfter(m_pHead, element);
  return true;
}

// On an empty list the index is ignored and the element is appended. Otherwise it must name an
// existing element: with three elements, 0 to 2 insert in front of that one and 3 returns false,
// so adding at the end is left to Append.
bool CTERVIKVect::InsertElementAt(int32_t index, void* element) {
  if (m_nSize == 0) return Append(element);
  TERVIK_NODE* n = NodeAt(index);
  if (!n) return false;
  LinkAfter(n->pPrev, element);
  return true;
}

void* CTERVIKVect::GetElementAt(int32_t index) const {
  TERVIK_NODE* n = NodeAt(index);
  return n ? n->pElement : nullptr;
}

bool CTERVIKVect::SetElementAt(int32_t index, void* element) {
  TERVIK_NODE* n = NodeAt(index);
  if (!n) return false;
  // Storing the same pointer again must not release it, or the list would keep a dangling element.
  if (n->pElement != element) Release(n->pElement);
  n->pElement = element;
  return true;
}

// Does not call Release even on an owning list: the replaced element passes to the caller through
// old.
bool CTERVIKVect::SetElementAtEx(int32_t index, void* element, void** old) {
  TERVIK_NODE* n = NodeAt(index);
  if (!n) return false;
  if (old) *old = n->pElement;
  n->pElement = element;
  return true;
}

void* CTERVIKVect::RemoveElementAt(int32_t index) {
  TERVIK_NODE* n = NodeAt(index);
  if (!n) return nullptr;
  n->pPrev->pNext = n->pNext;
  if (n->pNext)
    n->pNext->pPrev = n->pPrev;
  else
    m_pTail = n->pPrev;
  --m_nSize;
  void* e = n->pElement;
  delete n;
  // An owning list frees the element here and returns null in place of a dead pointer, so the
  // caller can't tell this from a bad index.
  if (m_bOwns) {
    Release(e);
    return nullptr;
  }
  return e;
}

int32_t CTERVIKVect::Find(void* key, void** found, TERVIK_COMPARE_FUNC comparator) const {
  int32_t i = 0;
  for (TERVIK_NODE* n = m_pHead->pNext; n; n = n->pNext, ++i) {
    bool match = comparator ? comparator(key, n->pElement) == 0 : key == n->pElement;
    if (match) {
      if (found) *found = n->pElement;
      return i;
    }
  }
  return -1;
}

int32_t CTERVIKVect::FindIndex(void* element, TERVIK_COMPARE_FUNC) const {
  int32_t i = 0;
  for (TERVIK_NODE* n = m_pHead->pNext; n; n = n->pNext, ++i)
    if (n->pElement == element) return i;
  return -1;
}

void CTERVIKVect::Reverse() {
  TERVIK_NODE* first = m_pHead->pNext;
  if (!first) return;
  TERVIK_NODE* n = first;
  TERVIK_NODE* prevNode = nullptr;
  while (n) {
    // Both links of n are overwritten below, so the way forward has to be saved first.
    TERVIK_NODE* next = n->pNext;
    n->pNext = prevNode;
    n->pPrev = next;
    prevNode = n;
    n = next;
  }
  // prevNode is the old tail, now the first element.
  m_pHead->pNext = prevNode;
  prevNode->pPrev = m_pHead;
  m_pTail = first;
  first->pNext = nullptr;
}

TERVIK_NODE* CTervikStack::push(void* element) {
  return LinkAfter(m_pTail, element);
}
