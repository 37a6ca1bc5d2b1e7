// Index-addressed doubly linked list of untyped element pointers, and the
// first-in-first-out stack built on it. The frame pool keeps its records here.
#pragma once

#include <cstdint>

typedef void (*TERVIK_RELEASE_FUNC)(void* element);
typedef int (*TERVIK_COMPARE_FUNC)(void* key, void* element);

struct TERVIK_NODE {
  void* pElement = nullptr;
  TERVIK_NODE* pNext = nullptr;
  TERVIK_NODE* pPrev = nullptr;
};

class CTERVIKVect {
 public:
  CTERVIKVect(bool owns = false, TERVIK_RELEASE_FUNC release = nullptr);
  ~CTERVIKVect();
  CTERVIKVect(const CTERVIKVect&) = delete;
  CTERVIKVect& operator=(const CTERVIKVect&) = delete;

  void Init(bool owns, TERVIK_RELEASE_FUNC release);
  void RemoveAll();
  int32_t GetSize() const { return m_nSize; }
  bool Append(void* element);
  bool AppendFirst(void* element);
  bool InsertElementAt(int32_t index, void* element);
  void* GetElementAt(int32_t index) const;
  bool SetElementAt(int32_t index, void* element);
  bool SetElementAtEx(int32_t index, void* element, void** old);
  void* RemoveElementAt(int32_t index);
  int32_t Find(void* key, void** found, TERVIK_COMPARE_FUNC comparator) const;
  int32_t FindIndex(void* element, TERVIK_COMPARE_FUNC comparator) const;
  void Reverse();

 protected:
  TERVIK_NODE* NodeAt(int32_t index) const;
  TERVIK_NODE* LinkAfter(TERVIK_NODE* where, void* element);
  void Release(void* element);

  TERVIK_NODE* m_pHead = nullptr;  // sentinel, element null
  TERVIK_NODE* m_pTail = nullptr;  // the sentinel while empty
  int32_t m_nSize = 0;
  int32_t m_nInited = 0;
  bool m_bOwns = false;
  TERVIK_RELEASE_FUNC m_pRelease = nullptr;
};

class CTervikStack : public CTERVIKVect {
 public:
  CTervikStack(bool owns = false, TERVIK_RELEASE_FUNC release = nullptr) : CTERVIKVect(owns, release) {}
  // Appends at the tail; returns the new node.
  TERVIK_NODE* push(void* element);
  // Removes and returns element 0 (null when empty or when it was owned).
  void* pop() { return RemoveElementAt(0); }
};
