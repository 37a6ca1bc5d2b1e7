// Reassembly of UDP media frames per link.
//
// Frames are kept in frame-number order counted from the expected number
// (or, before the first delivery, from the list's first frame) modulo 2^32,
// so a list running across the wrap keeps its order.
#include "npc/bus/NPC_NXTP_UdpMedia.h"

#include <cstring>

#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"

namespace {

using List = _NPC_S_NXTP_UDP_MEDIA_LIST;
using Frame = _NPC_S_NXTP_UDP_MEDIA_FRAME_DATA;
using Head = _NPC_S_NXTP_UDP_MEDIA_FRAME_HEAD;

void Log(const char* text) { NPC_F_LOG_SR_WriteLog(text, 2); }

// Signed distance of a frame number from a reference.
int32_t Dist(NPC_DWORD f, NPC_DWORD ref) { return int32_t(f - ref); }

// Before anything has gone up, the front frame is the reference. In an empty list the frame is its
// own reference, so its distance is 0.
NPC_DWORD Reference(const List* l, NPC_DWORD f) {
  if (l->bNextFrameNoValid) return l->dwNextFrameNo;
  return l->frames.empty() ? f : l->frames.front().tHead.dwFrameNo;
}

bool InWindow(const List* l, NPC_DWORD f) {
  // Once a number is expected the window reaches forward only, because a frame behind it wraps to
  // a huge unsigned distance. With 100 expected, 100 to 1100 pass, while 99 gives 4294967295 and
  // fails.
  if (l->bNextFrameNoValid) return NPC_DWORD(f - l->dwNextFrameNo) <= NPC_D_NXTP_UDP_MEDIA_WINDOW;
  if (l->frames.empty()) return true;
  NPC_DWORD h = l->frames.front().tHead.dwFrameNo;
  // Without an expected number, either side of the front frame is accepted. Adding the window maps
  // distances -1000..1000 onto 0..2000, so one unsigned compare covers both ends, across the wrap
  // too.
  return NPC_DWORD(f - h + NPC_D_NXTP_UDP_MEDIA_WINDOW) <= 2 * NPC_D_NXTP_UDP_MEDIA_WINDOW;
}

void PopFront(List* l) {
  // The total has to be read while the frame still exists. Callers must make sure the list is not
  // empty.
  l->bytes -= l->frames.front().total;
  l->frames.pop_front();
}

Frame NewFrame(const Head& h) {
  Frame f;
  f.tHead = h;
  f.packets.resize(h.usPackNum);
  f.present.assign(h.usPackNum, false);
  return f;
}

// Adds a packet to a frame; false when the frame must be given up (over
// its byte cap). *added tells whether the bytes were taken.
bool AddPacket(Frame* fr, const Head& h, const NPC_BYTE* p, NPC_INT len, bool* added) {
  *added = false;
  // A packet whose count disagrees with the one the frame was created with is ignored, but the
  // frame stays, hence true.
  if (h.usPackNum != fr->packets.size() || h.usPackIndex >= fr->packets.size()) {
    Log("NPC_F_NXTP_MC_UDP_MEDIA_AddUdpMediaToList usFramePackIndex error.");
    return true;
  }
  // A repeated packet must not raise iHave again, or Complete() would hold while another packet is
  // still missing.
  if (fr->present[h.usPackIndex]) return true;
  if (fr->total + size_t(len) > NPC_D_NXTP_UDP_MEDIA_MAX_FRAME_BYTES) {
    npc::LogF(2, "NPC_F_NXTP_MC_UDP_MEDIA_AddUdpMediaToList frame %u over %zu bytes: dropped.",
              unsigned(h.dwFrameNo), NPC_D_NXTP_UDP_MEDIA_MAX_FRAME_BYTES);
    return false;
  }
  fr->packets[h.usPackIndex].assign(p, p + len);
  fr->present[h.usPackIndex] = true;
  ++fr->iHave;
  fr->total += size_t(len);
  *added = true;
  return true;
}

// False means that a complete frame is not handed on. Fetch then counts it as dropped and still
// moves past it.
bool Combine(List* l, const Frame& fr, const NPC_NXTP_UDP_MEDIA_DELIVER& deliver) {
  const Head& h = fr.tHead;
  // Until the first video I-frame everything else is turned away here, audio included.
  if (!l->bFirstIFrame) {
    if (!h.IsVideoIFrame()) return false;
    l->bFirstIFrame = true;
  }
  _NPC_S_MON_MEDIA_FRAME_HEAD m;
  m.dwMediaType = h.usMediaKind;
  m.dwTimeStamp = h.dwTimeStamp;
  if (h.usMediaKind == NPC_D_NXTP_UDP_MEDIA_KIND_VIDEO) {
    if (h.usCodec < 1 || h.usCodec > 4) {
      Log("NPC_F_NXTP_MC_UDP_MEDIA_CombinedFrameData usMediaCodec error.");
      return false;
    }
    if (h.usFrameType < 1 || h.usFrameType > 3) {
      Log("NPC_F_NXTP_MC_UDP_MEDIA_CombinedFrameData usVideoFrameType error.");
      return false;
    }
    // Wire codes 1 to 4 become 10 to 13 in the delivered head; audio codes 1 to 6 become 20 to 25
    // below.
    m.dwVideoCodec = 9u + h.usCodec;
    m.dwWidth = h.usWidth;
    m.dwHeight = h.usHeight;
    m.dwFrameRate = h.usFrameRate;
    m.dwFrameType = h.usFrameType;
  } else {
    if (h.usCodec < 1 || h.usCodec > 6) {
      Log("NPC_F_NXTP_MC_UDP_MEDIA_CombinedFrameData usMediaCodec error.");
      return false;
    }
    m.dwAudioCodec = 19u + h.usCodec;
    m.dwAudioParam2 = h.usAudioB;
    m.dwAudioParam3 = h.usAudioA;
  }
  if (fr.total == 0) {
    Log("NPC_F_NXTP_MC_UDP_MEDIA_CombinedFrameData iFrameDataLen is 0.");
    return false;
  }
  std::vector<NPC_BYTE> data;
  data.reserve(fr.total);
  // Slots are joined by packet index, so the order of arrival does not matter.
  for (const auto& p : fr.packets) data.insert(data.end(), p.begin(), p.end());
  m.dwDataLen = NPC_DWORD(data.size());
  // With no callback set, the frame still counts as delivered.
  if (deliver) deliver(m, data);
  return true;
}

void Fetch(List* l, const NPC_NXTP_UDP_MEDIA_DELIVER& deliver) {
  // The front's number is not compared with the expected one, so a frame of which no packet came
  // holds nothing up: after 10, a complete 12 goes up at once, and 11 is late from then on. Only
  // an incomplete front frame stops the loop.
  while (!l->frames.empty() && l->frames.front().Complete()) {
    const Frame& fr = l->frames.front();
    if (Combine(l, fr, deliver))
      ++l->iDelivered;
    else
      ++l->iDropped;
    // fr refers to the front frame, so its number is read before PopFront destroys it. The
    // addition wraps to 0 after 4294967295.
    l->dwNextFrameNo = fr.tHead.dwFrameNo + 1;
    l->bNextFrameNoValid = true;
    PopFront(l);
  }
}

// The skip rules; true when frames were freed up to a complete I-frame.
bool SkipLost(List* l) {
  NPC_INT waitingI = 0;
  for (auto it = l->frames.begin(); it != l->frames.end(); ++it) {
    if (!it->tHead.IsVideoIFrame()) continue;
    if (it->Complete()) {
      // Popping other elements leaves it valid, as std::list erases do not disturb other
      // iterators. With 10 and 11 in front of a complete I-frame 12, both are dropped and 12
      // becomes the front.
      while (&l->frames.front() != &*it) {
        ++l->iDropped;
        PopFront(l);
      }
      return true;
    }
    ++waitingI;
  }
  // Reached only when no waiting I-frame is complete. The fifth incomplete one triggers the cut
  // below.
  if (waitingI <= NPC_D_NXTP_UDP_MEDIA_MAX_WAITING_IFRAMES) return false;
  NPC_INT seen = 0;
  while (!l->frames.empty()) {
    // Everything before the second I-frame goes, the first I-frame included. With I-frames 1, 3,
    // 4, 5 and 6 and another frame 2, frames 1 and 2 are dropped and 3 leads.
    if (l->frames.front().tHead.IsVideoIFrame() && ++seen == 2) break;
    ++l->iDropped;
    PopFront(l);
  }
  // The new front is an incomplete I-frame, so another Fetch would find nothing to deliver.
  return false;
}

void Settle(List* l, const NPC_NXTP_UDP_MEDIA_DELIVER& deliver) {
  // Fetch leaves an incomplete front or an empty list, so a SkipLost that returns true has removed
  // at least one frame. That is what ends the loop below.
  Fetch(l, deliver);
  while (SkipLost(l)) Fetch(l, deliver);
}

void Insert(List* l, Frame&& fr) {
  // Sorting by distance keeps order across the wrap: with reference 4294967294, frame 0 has
  // distance 2 and lands before frame 1 at distance 3. Before the first delivery, a negative
  // distance makes the frame the new front.
  NPC_DWORD ref = Reference(l, fr.tHead.dwFrameNo);
  int32_t d = Dist(fr.tHead.dwFrameNo, ref);
  auto it = l->frames.begin();
  while (it != l->frames.end() && Dist(it->tHead.dwFrameNo, ref) < d) ++it;
  // The frame may already hold packets, as the one handed over by Outside does. Its total is read
  // before the move.
  l->bytes += fr.total;
  l->frames.insert(it, std::move(fr));
}

// A frame just behind the expected number (no further back than the list
// can hold) is late: the network brought it after a later frame went up.
bool Late(const List* l, NPC_DWORD f) {
  if (!l->bNextFrameNoValid) return false;
  const int32_t d = Dist(f, l->dwNextFrameNo);
  // With 100 expected, 68 to 99 are late, while 67 counts as a jump.
  return d < 0 && d >= -int32_t(NPC_D_NXTP_UDP_MEDIA_MAX_FRAMES);
}

// A packet outside the window: collected on its own; a run of them, or a
// complete I-frame among them, starts the list over. A late packet is
// dropped (handing its frame on would break the order) and only counts
// towards a run.
void Outside(List* l, const Head& h, const NPC_BYTE* p, NPC_INT len,
             const NPC_NXTP_UDP_MEDIA_DELIVER& deliver) {
  ++l->iOutsideRun;
  bool iFrame = false;
  if (Late(l, h.dwFrameNo)) {
    ++l->iDropped;
  } else {
    // There is a single slot: a packet of another frame, or with another packet count, replaces
    // whatever was being collected.
    if (!l->outside || l->outside->tHead.dwFrameNo != h.dwFrameNo ||
        l->outside->packets.size() != h.usPackNum)
      l->outside = std::make_unique<Frame>(NewFrame(h));
    bool added = false;
    if (!AddPacket(l->outside.get(), h, p, len, &added)) l->outside.reset();
    iFrame = l->outside && l->outside->Complete() && l->outside->tHead.IsVideoIFrame();
  }
  // A complete I-frame restarts the list at once; otherwise the 32nd packet of the run does.
  if (!iFrame && l->iOutsideRun < NPC_D_NXTP_UDP_MEDIA_RESYNC_RUN) return;
  npc::LogF(2, "NPC_F_NXTP_MC_UDP_MEDIA_AddUdpMediaToList frame numbers jumped to %u: "
            "reassembly starts over.", unsigned(h.dwFrameNo));
  // Taken out first, because Reset clears outside.
  std::unique_ptr<Frame> keep = std::move(l->outside);
  l->iDropped += NPC_INT(l->frames.size());
  l->Reset();
  ++l->iResyncs;
  // Empty when the last packet overfilled its frame, or when the run held late packets only. The
  // list then starts empty and takes the next frame number as it comes. An incomplete frame is
  // kept too, so that its remaining packets find it.
  if (keep) {
    Insert(l, std::move(*keep));
    Settle(l, deliver);
  }
}

}  // namespace

void _NPC_S_NXTP_UDP_MEDIA_LIST::Reset() {
  // frames and bytes must be cleared together, since bytes is the sum of the frames' totals. The
  // counters survive.
  frames.clear();
  bytes = 0;
  bNextFrameNoValid = false;
  dwNextFrameNo = 0;
  outside.reset();
  iOutsideRun = 0;
}

bool _NPC_S_NXTP_UDP_MEDIA_FRAME_HEAD::Parse(const NPC_BYTE* d, size_t len,
                                             _NPC_S_NXTP_UDP_MEDIA_FRAME_HEAD* out,
                                             size_t* headLen) {
  // On false neither output is written. Packet count and index are passed on unchecked;
  // AddUdpMediaToList tests them.
  if (!d || len < 1) return false;
  Head h;
  if (d[0] == NPC_D_NXTP_OOB_TYPE_VIDEO) {
    // A datagram of exactly 24 bytes fails, so at least one payload byte follows the head.
    if (len <= size_t(NPC_D_NXTP_OOB_VIDEO_HEAD)) return false;
    h.usMediaKind = NPC_D_NXTP_UDP_MEDIA_KIND_VIDEO;
    h.dwFrameNo = npc::RdLe32(d + 4);
    h.usPackNum = npc::RdLe16(d + 8);
    h.usPackIndex = npc::RdLe16(d + 10);
    h.usCodec = d[12];
    h.usFrameType = d[13];
    h.usFrameRate = d[14];
    h.usWidth = npc::RdLe16(d + 16);
    h.usHeight = npc::RdLe16(d + 18);
    h.dwTimeStamp = npc::RdLe32(d + 20);
    *headLen = NPC_D_NXTP_OOB_VIDEO_HEAD;
  } else if (d[0] == NPC_D_NXTP_OOB_TYPE_AUDIO) {
    if (len <= size_t(NPC_D_NXTP_OOB_AUDIO_HEAD)) return false;
    h.usMediaKind = NPC_D_NXTP_UDP_MEDIA_KIND_AUDIO;
    h.dwFrameNo = npc::RdLe32(d + 4);
    h.usPackNum = npc::RdLe16(d + 8);
    h.usPackIndex = npc::RdLe16(d + 10);
    h.usCodec = d[12];
    h.usAudioA = d[13];
    h.usAudioB = npc::RdLe16(d + 14);
    h.dwTimeStamp = npc::RdLe32(d + 16);
    *headLen = NPC_D_NXTP_OOB_AUDIO_HEAD;
  } else {
    return false;
  }
  *out = h;
  return true;
}

void NPC_F_NXTP_MC_UDP_MEDIA_AddUdpMediaToList(_NPC_S_NXTP_UDP_MEDIA_LIST* l,
                                               const _NPC_S_NXTP_UDP_MEDIA_FRAME_HEAD& h,
                                               const NPC_BYTE* payload, NPC_INT len,
                                               const NPC_NXTP_UDP_MEDIA_DELIVER& deliver) {
  if (!payload || len <= 0) {
    Log("NPC_F_NXTP_MC_UDP_MEDIA_AddUdpMediaToList in_pMediaDataBuf is NULL or "
        "in_iMediaDataLen <= 0.");
    return;
  }
  // Checked before a frame is created, since NewFrame allocates one slot per announced packet.
  if (h.usPackNum == 0 || h.usPackNum > NPC_D_NXTP_UDP_MEDIA_MAX_PACKETS ||
      h.usPackIndex >= h.usPackNum) {
    npc::LogF(2, "NPC_F_NXTP_MC_UDP_MEDIA_AddUdpMediaToList packet %u of %u of frame %u: dropped.",
              unsigned(h.usPackIndex), unsigned(h.usPackNum), unsigned(h.dwFrameNo));
    ++l->iDropped;
    return;
  }
  if (!InWindow(l, h.dwFrameNo)) {
    Outside(l, h, payload, len, deliver);
    return;
  }
  // A packet inside the window breaks the run, but the frame held in outside stays.
  l->iOutsideRun = 0;
  auto it = l->frames.begin();
  while (it != l->frames.end() && it->tHead.dwFrameNo != h.dwFrameNo) ++it;
  if (it == l->frames.end()) {
    if (l->frames.size() >= NPC_D_NXTP_UDP_MEDIA_MAX_FRAMES) {
      npc::LogF(2, "NPC_F_NXTP_MC_UDP_MEDIA_AddUdpMediaToList %zu frames wait: the oldest (%u) is "
                "dropped.", l->frames.size(), unsigned(l->frames.front().tHead.dwFrameNo));
      ++l->iDropped;
      PopFront(l);
      Settle(l, deliver);
      // Settle may have moved the expected number past this frame. If 10 is incomplete and 12 to
      // 42 wait complete, a packet of 11 finds 32 frames: 10 is dropped, the others go up, 43 is
      // expected and 11 no longer fits.
      if (!InWindow(l, h.dwFrameNo)) return;
    }
    Insert(l, NewFrame(h));
    it = l->frames.begin();
    while (it->tHead.dwFrameNo != h.dwFrameNo) ++it;
  }
  // The link's bytes in all: older frames make room, never the one in hand.
  while (l->bytes + size_t(len) > NPC_D_NXTP_UDP_MEDIA_MAX_LINK_BYTES &&
         &l->frames.front() != &*it) {
    ++l->iDropped;
    PopFront(l);
  }
  // Later frames may hold the bytes. Only this packet is given up; its slot stays open for a
  // repeat.
  if (l->bytes + size_t(len) > NPC_D_NXTP_UDP_MEDIA_MAX_LINK_BYTES) {
    ++l->iDropped;
    return;
  }
  bool added = false;
  if (!AddPacket(&*it, h, payload, len, &added)) {
    ++l->iDropped;
    // The frame's earlier packets leave the sum before erase makes it invalid; the refused packet
    // was never counted.
    l->bytes -= it->total;
    l->frames.erase(it);
  } else if (added) {
    l->bytes += size_t(len);
  }
  // Needed after a removal as well, since it can bring a complete frame to the front.
  Settle(l, deliver);
}

bool NPC_F_NXTP_MC_UDP_MEDIA_AddDatagram(_NPC_S_NXTP_UDP_MEDIA_LIST* l, const NPC_BYTE* data,
                                         size_t len, const NPC_NXTP_UDP_MEDIA_DELIVER& deliver) {
  Head h;
  size_t headLen = 0;
  // The size limit keeps the cast to NPC_INT below in range. Parse ensures that len exceeds
  // headLen.
  if (len > 65536 || !Head::Parse(data, len, &h, &headLen)) return false;
  // A packet dropped in here still yields true, as the result speaks only for the datagram's head.
  NPC_F_NXTP_MC_UDP_MEDIA_AddUdpMediaToList(l, h, data + headLen, NPC_INT(len - headLen), deliver);
  return true;
}

void NPC_F_NXTP_MC_UDP_MEDIA_MakeModeAnnouncement(NPC_BYTE out[NPC_D_NXTP_OOB_MEDIA_MODE_LEN],
                                                  NPC_INT mode) {
  // All eight bytes are written: type, the constant 1, two zero bytes, then the mode in
  // little-endian order.
  out[0] = NPC_D_NXTP_OOB_TYPE_MEDIA_MODE;
  out[1] = 1;
  npc::WrLe16(out + 2, 0);
  npc::WrLe32(out + 4, NPC_DWORD(mode));
}
