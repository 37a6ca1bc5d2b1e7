/*
 * Recycles frame records between a list of parsed frames and a list of free ones, so that steady
 * parsing needs few allocations. Records in either list are owned here and deleted with it; one
 * taken out belongs to the taker until it is put back.
 */
#include "media/streamparser/FrameList.h"

#include <cstring>

namespace {
constexpr int kInitialRecords = 10;
}

CFrameList::CFrameList() {
  for (int i = 0; i < kInitialRecords; ++i) m_FreeList.push(new DH_FRAME_INFO{});
}

CFrameList::~CFrameList() {
  while (m_DataList.GetSize() > 0) delete static_cast<DH_FRAME_INFO*>(m_DataList.pop());
  while (m_FreeList.GetSize() > 0) delete static_cast<DH_FRAME_INFO*>(m_FreeList.pop());
}

DH_FRAME_INFO* CFrameList::GetFreeNote() {
  DH_FRAME_INFO* f = m_FreeList.GetSize() > 0 ? static_cast<DH_FRAME_INFO*>(m_FreeList.pop()) : nullptr;
  if (f)
    std::memset(f, 0, sizeof(*f));  // no field of an earlier frame survives
  else
    f = new DH_FRAME_INFO{};
  m_pLastNote = f;
  return f;
}

void CFrameList::AddToDataList(DH_FRAME_INFO* frame) {
  if (frame) m_DataList.push(frame);
}

DH_FRAME_INFO* CFrameList::GetDataNote() {
  return m_DataList.GetSize() > 0 ? static_cast<DH_FRAME_INFO*>(m_DataList.pop()) : nullptr;
}

void CFrameList::AddToFreeList(DH_FRAME_INFO* frame) {
  if (frame) m_FreeList.push(frame);
}

// Nothing is deleted, so the pool stays at its largest size.
void CFrameList::Reset() {
  while (m_DataList.GetSize() > 0) m_FreeList.push(m_DataList.pop());
}
