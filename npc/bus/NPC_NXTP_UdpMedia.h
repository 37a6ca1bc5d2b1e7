// UDP media of links over device sessions: a device sends each frame cut
// into packets as out-of-band datagrams of the link's reliable-UDP
// connection; the per-link list below collects them and hands complete
// frames on in frame-number order, skipping lost frames up to the next
// complete video I-frame.
//
// Memory is bounded: at most NPC_D_NXTP_UDP_MEDIA_MAX_FRAMES frames wait per
// link (the oldest goes first), each of at most NPC_D_NXTP_UDP_MEDIA_MAX_PACKETS
// packets and NPC_D_NXTP_UDP_MEDIA_MAX_FRAME_BYTES bytes, and at most
// NPC_D_NXTP_UDP_MEDIA_MAX_LINK_BYTES bytes in all. After a jump of the frame
// numbers (an outage longer than the window, a device-side counter reset)
// the list starts over on NPC_D_NXTP_UDP_MEDIA_RESYNC_RUN packets in a row
// outside the window, or on a complete video I-frame outside it. A packet of
// a frame at most NPC_D_NXTP_UDP_MEDIA_MAX_FRAMES behind the expected number
// is late (a frame after it went up first) and dropped.
//
// Needs nothing of the bus, so tests and a fuzz target take it alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <vector>

#include "npc/bus/NPC_MON_MediaFrameHead.h"
#include "npc/runtime/NPC_TypeDefs.h"

// Out-of-band datagram types.
inline constexpr NPC_BYTE NPC_D_NXTP_OOB_TYPE_VIDEO = 1;
inline constexpr NPC_BYTE NPC_D_NXTP_OOB_TYPE_AUDIO = 2;
inline constexpr NPC_BYTE NPC_D_NXTP_OOB_TYPE_MEDIA_MODE = 5;
inline constexpr NPC_BYTE NPC_D_NXTP_OOB_TYPE_NET_REPORT = 7;
inline constexpr NPC_INT NPC_D_NXTP_OOB_VIDEO_HEAD = 24;
inline constexpr NPC_INT NPC_D_NXTP_OOB_AUDIO_HEAD = 20;
inline constexpr NPC_INT NPC_D_NXTP_OOB_MEDIA_MODE_LEN = 8;

inline constexpr NPC_DWORD NPC_D_NXTP_UDP_MEDIA_WINDOW = 1000;
inline constexpr size_t NPC_D_NXTP_UDP_MEDIA_MAX_FRAMES = 32;
inline constexpr NPC_WORD NPC_D_NXTP_UDP_MEDIA_MAX_PACKETS = 8192;
inline constexpr size_t NPC_D_NXTP_UDP_MEDIA_MAX_FRAME_BYTES = 8u * 1024 * 1024;
inline constexpr size_t NPC_D_NXTP_UDP_MEDIA_MAX_LINK_BYTES = 16u * 1024 * 1024;
inline constexpr NPC_INT NPC_D_NXTP_UDP_MEDIA_RESYNC_RUN = 32;
// Incomplete video I-frames that may wait before the skip to the second.
inline constexpr NPC_INT NPC_D_NXTP_UDP_MEDIA_MAX_WAITING_IFRAMES = 4;

inline constexpr NPC_WORD NPC_D_NXTP_UDP_MEDIA_KIND_VIDEO = 0;
inline constexpr NPC_WORD NPC_D_NXTP_UDP_MEDIA_KIND_AUDIO = 1;
inline constexpr NPC_WORD NPC_D_NXTP_UDP_MEDIA_FRAME_I = 1;

struct _NPC_S_NXTP_UDP_MEDIA_FRAME_HEAD {
  NPC_DWORD dwFrameNo = 0;
  NPC_WORD usPackNum = 0;
  NPC_WORD usPackIndex = 0;
  NPC_DWORD dwTimeStamp = 0;
  NPC_WORD usMediaKind = 0;  // 0 video, 1 audio
  NPC_WORD usCodec = 0;
  NPC_WORD usFrameType = 0;
  NPC_WORD usFrameRate = 0;
  NPC_WORD usWidth = 0;
  NPC_WORD usHeight = 0;
  NPC_WORD usAudioA = 0;
  NPC_WORD usAudioB = 0;
  bool IsVideoIFrame() const {
    return usMediaKind == NPC_D_NXTP_UDP_MEDIA_KIND_VIDEO && usFrameType == NPC_D_NXTP_UDP_MEDIA_FRAME_I;
  }
  // The head of a type 1 or 2 datagram (len bytes in all); false when the
  // datagram holds no payload after its head or is of another type.
  static bool Parse(const NPC_BYTE* data, size_t len, _NPC_S_NXTP_UDP_MEDIA_FRAME_HEAD* out,
                    size_t* headLen);
};

struct _NPC_S_NXTP_UDP_MEDIA_FRAME_DATA {
  _NPC_S_NXTP_UDP_MEDIA_FRAME_HEAD tHead;
  std::vector<std::vector<NPC_BYTE>> packets;  // by packet index
  std::vector<bool> present;
  NPC_INT iHave = 0;
  size_t total = 0;
  bool Complete() const { return iHave == NPC_INT(packets.size()); }
};

// A complete frame: the 60-byte media frame head and the joined payload.
using NPC_NXTP_UDP_MEDIA_DELIVER =
    std::function<void(const _NPC_S_MON_MEDIA_FRAME_HEAD& head, const std::vector<NPC_BYTE>& data)>;

struct _NPC_S_NXTP_UDP_MEDIA_LIST {
  std::list<_NPC_S_NXTP_UDP_MEDIA_FRAME_DATA> frames;  // in frame-number order
  NPC_DWORD dwNextFrameNo = 0;
  bool bNextFrameNoValid = false;
  bool bFirstIFrame = false;
  size_t bytes = 0;  // payload bytes held by frames
  // The frame being collected outside the window, and the run of packets
  // outside it.
  std::unique_ptr<_NPC_S_NXTP_UDP_MEDIA_FRAME_DATA> outside;
  NPC_INT iOutsideRun = 0;
  // Counters (diagnostics and tests).
  NPC_INT iDelivered = 0;
  NPC_INT iDropped = 0;  // packets or frames given up
  NPC_INT iResyncs = 0;

  // Starts over: no frames, no expected number (the first-I-frame rule stays).
  void Reset();
};

// Adds one packet; delivers what became deliverable.
void NPC_F_NXTP_MC_UDP_MEDIA_AddUdpMediaToList(_NPC_S_NXTP_UDP_MEDIA_LIST* list,
                                               const _NPC_S_NXTP_UDP_MEDIA_FRAME_HEAD& head,
                                               const NPC_BYTE* payload, NPC_INT len,
                                               const NPC_NXTP_UDP_MEDIA_DELIVER& deliver);

// Handles one type 1 or 2 datagram; false when it is malformed (dropped).
bool NPC_F_NXTP_MC_UDP_MEDIA_AddDatagram(_NPC_S_NXTP_UDP_MEDIA_LIST* list, const NPC_BYTE* data,
                                         size_t len, const NPC_NXTP_UDP_MEDIA_DELIVER& deliver);

// The 8-byte media transport mode announcement.
void NPC_F_NXTP_MC_UDP_MEDIA_MakeModeAnnouncement(NPC_BYTE out[NPC_D_NXTP_OOB_MEDIA_MODE_LEN],
                                                  NPC_INT mode);
