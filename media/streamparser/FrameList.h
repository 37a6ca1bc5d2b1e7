// The parsed-frame record and the pool of records each parser keeps.
#pragma once

#include <cstdint>

#include "media/streamparser/TervikVect.h"

// One parsed frame. The pointers designate bytes in the parser's memory or in
// the caller's chunk; both stay valid until the next chunk is fed, except
// for ShStream, whose frames stay valid only until GetNextFrame finds none
// (see shstream.h).
struct DH_FRAME_INFO {
  uint8_t* pHeader;         // first byte of the frame (its sign)
  uint8_t* pContent;        // first byte of the payload
  uint32_t nFrameLength;    // the whole frame as the container states it
  uint32_t nLength;         // payload bytes; 0 marks a frame that failed its check
  int32_t nType;            // 1 video, 2 audio, 3 other data
  int32_t nSubType;         // video: 0 key, 1 P, 2 B
  int32_t nEncodeType;      // the container's codec number
  int32_t nYear;
  uint32_t nMonth;
  uint32_t nDay;
  uint32_t nHour;
  uint32_t nMinute;
  uint32_t nSecond;
  uint32_t nTimeStamp;      // calendar seconds or seconds of the day
  uint32_t nFrameRate;
  int32_t nWidth;
  int32_t nHeight;
  int32_t nReserved;        // written by no parser
  int32_t nChannels;
  int32_t nBitsPerSample;
  int32_t nSamplesPerSecond;
  int32_t nParam1;          // further value
  int32_t nParam2;          // second further value
};

// Frame types and video subtypes.
enum : int32_t { DH_FRAME_TYPE_VIDEO = 1, DH_FRAME_TYPE_AUDIO = 2, DH_FRAME_TYPE_DATA = 3 };
enum : int32_t { DH_FRAME_KEY = 0, DH_FRAME_P = 1, DH_FRAME_B = 2 };

class CFrameList {
 public:
  CFrameList();
  virtual ~CFrameList();
  CFrameList(const CFrameList&) = delete;
  CFrameList& operator=(const CFrameList&) = delete;

  // A record from the free list (a new one when it is empty), always zeroed.
  DH_FRAME_INFO* GetFreeNote();
  void AddToDataList(DH_FRAME_INFO* frame);
  DH_FRAME_INFO* GetDataNote();
  void AddToFreeList(DH_FRAME_INFO* frame);
  // Moves every record of the data list, in order, to the free list.
  void Reset();
  int32_t DataCount() const { return m_DataList.GetSize(); }
  int32_t FreeCount() const { return m_FreeList.GetSize(); }

 private:
  CTervikStack m_DataList;
  CTervikStack m_FreeList;
  DH_FRAME_INFO* m_pLastNote = nullptr;
};
