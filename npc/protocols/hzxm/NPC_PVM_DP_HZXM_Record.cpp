// The XM module's flows for recordings stored on a device: record search,
// playback of a file or a time section on a media connection of its own
// (paced to the camera by the recorded frame rate, with the backlog pause),
// playback control, and downloads on further connections.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "npc/bus/NPC_PVM_Msg.h"
#include "npc/protocols/hzxm/NPC_PVM_DP_HZXM_Protocol.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "npc/runtime/NPC_SYS_FuncShare.h"
#include "npc/runtime/NPC_SYS_Random.h"
#include "npc/runtime/NPC_SYS_Timer.h"
#include "npc/runtime/NPC_TOOLS_Queue.h"

using npc::RdLe32;
using npc::WrLe32;

namespace {

constexpr size_t kOrderHead = _NPC_S_PVM_ORDER_MSG_HEAD::kSize;
constexpr size_t kHead = NPC_D_PVM_DP_HZXM_HEAD_LEN;
constexpr size_t kNameField = 128;
// "XMRF[" 8 "-" 8 "-" 8 "]": the device name gets what is left of the field.
constexpr size_t kNamePrefix = 32;
// 128 bytes of field less the closing zero and the 32-character prefix (5 + 8 + 1 + 8 + 1 + 8 + 1)
// leave 95 characters. The search drops longer names, so a name it hands out can be read back
// whole by ReadRecFileName.
constexpr size_t kMaxDeviceName = kNameField - 1 - kNamePrefix;  // 95
constexpr size_t kRecFileLen = 172;
constexpr size_t kFileHeadInfoLen = 224;

uint64_t Now() { return npc::Clock::NowMs(); }

std::string TimeText(time_t t) {
  char text[32] = {};
  NPC_F_SYS_Time_To_Str(t, text);
  return text;
}

// Reads the 12-byte little-endian time of the bus orders: 16-bit year and month, one byte each for
// day, hour, minute and second, then a 32-bit millisecond field. Two times in a row therefore lie
// 12 bytes apart, as at offsets 28 and 40 of the plain search order.
_NPC_S_TD_DATE_TIME ReadTd(const uint8_t* p) {
  _NPC_S_TD_DATE_TIME t{};
  t.usYear = npc::RdLe16(p);
  t.usMonth = npc::RdLe16(p + 2);
  t.ucDay = p[4];
  t.ucHour = p[5];
  t.ucMinute = p[6];
  t.ucSecond = p[7];
  t.iMinSecond = NPC_INT(RdLe32(p + 8));
  return t;
}

// The exact inverse of ReadTd; both have to change together, since search answers are written with
// this one and orders are read with the other.
void WriteTd(uint8_t* p, const _NPC_S_TD_DATE_TIME& t) {
  npc::WrLe16(p, t.usYear);
  npc::WrLe16(p + 2, t.usMonth);
  p[4] = t.ucDay;
  p[5] = t.ucHour;
  p[6] = t.ucMinute;
  p[7] = t.ucSecond;
  WrLe32(p + 8, uint32_t(t.iMinSecond));
}

time_t TdToTime(const uint8_t* p) {
  _NPC_S_TD_DATE_TIME t = ReadTd(p);
  return NPC_F_SYS_TdTime_To_Timet(&t);
}

// "XMRF[begin-end-size]name": false when the text is not of that form or
// the device name would not fit its field.
bool ReadRecFileName(const uint8_t* field, time_t* begin, time_t* end, NPC_DWORD* size, std::string* name) {
  // One byte more than the field and zeroed, so the text is terminated even when all 128 bytes of
  // the field are used.
  char text[kNameField + 1] = {};
  std::memcpy(text, field, kNameField);
  uint32_t b = 0, e = 0, s = 0;
  char dev[kNameField + 1] = {};
  // All four parts must be present, so an empty device name is refused. The %s conversion ends at
  // white space and takes at most 128 characters, which with its zero just fits dev. The outputs
  // are written only after both checks, so a refused name leaves the caller's values alone.
  if (std::sscanf(text, "XMRF[%" SCNx32 "-%" SCNx32 "-%" SCNx32 "]%128s", &b, &e, &s, dev) != 4) return false;
  if (std::strlen(dev) > kMaxDeviceName) return false;
  *begin = time_t(b);
  *end = time_t(e);
  *size = s;
  *name = dev;
  return true;
}

}  // namespace

// ---------------------------------------------------------------- record search

void NPC_C_PVM_DP_HZXM_Protocol::DoOrder_QUERY_RECFILE(Bytes& order) {
  // Serves two order layouts, told apart by the order id: the plain one carries a single type
  // mask, the extended one separate file type, event type and alarm list fields. Both become a
  // file type and an event letter in one device request. The order is then held in the camera
  // until DoProData_C17_FILESEARCH_RSP or FailFileQuery ends the search.
  const NPC_DWORD id = RdLe32(order.data());
  const bool ext = id != NPC_D_PVM_ORDER_QUERY_RECFILE;
  // The extended layout is read at fixed offsets below and its whole fixed part is copied into the
  // answer later, so any other length is refused before a field is touched.
  if (ext && order.size() != kOrderHead + 68) {
    npc::LogF(2, "NPC_F_PVM_HZXM_DoOrderData_ORDER_NSP_QUERY_FILE length %zu error.", order.size());
    AnswerOrderNow(order, 2002);
    return;
  }
  Dev* dev = nullptr;
  Camera* cam = QueryCameraByConnId(RdLe32(order.data() + 24), &dev);
  if (cam == nullptr) {
    AnswerOrderNow(order, 1);
    return;
  }
  // The device's answer is matched to a camera only through dwFileQueryCameraConnId, so a second
  // search on the same device, even from another camera, is refused while one is running.
  if (dev->bFileQuery) {
    npc::LogF(2, "NPC_F_PVM_HZXM_DoOrderData_ORDER_QUERY_RECFILE 正在查询文件.");
    AnswerOrderNow(order, 1);
    return;
  }
  if (QueryConnById(dev->dwOrderProTcpConnId) == nullptr) {
    AnswerOrderNow(order, 2);
    return;
  }
  const char* type = "h264";
  const char* event = "*";
  time_t begin = 0, end = 0;
  if (!ext) {
    begin = TdToTime(order.data() + 28);
    end = TdToTime(order.data() + 40);
    const NPC_DWORD mask = RdLe32(order.data() + 52);
    // Single bits choose the event; the picture bits are the video bits times 256, so 2 asks for
    // h264 with M and 512 for jpg with M. Bits 4096 to 32768 and 65280 ask for pictures of every
    // event. Any other value, such as the combination 3, falls back to h264 with the wildcard.
    switch (mask) {
      case 1: event = "R"; break;
      case 2: event = "M"; break;
      case 4: event = "H"; break;
      case 8: event = "A"; break;
      case 256: type = "jpg"; event = "R"; break;
      case 512: type = "jpg"; event = "M"; break;
      case 1024: type = "jpg"; event = "H"; break;
      case 2048: type = "jpg"; event = "A"; break;
      case 4096: case 8192: case 16384: case 32768: case 65280: type = "jpg"; break;
      default: break;
    }
  } else {
    begin = TdToTime(order.data() + 64);
    end = TdToTime(order.data() + 76);
    if (RdLe32(order.data() + 36) == 2) type = "jpg";
    switch (RdLe32(order.data() + 40)) {
      case 1: {
        event = "A";
        NPC_DWORD n = RdLe32(order.data() + 60);
        // The alarm list occupies bytes 44 to 59, right before its own count at 60, so the count
        // is capped at 16 to keep the loop inside the list. A single entry of 2 turns the event
        // from A to M.
        if (n > 16) n = 16;
        for (NPC_DWORD i = 0; i < n; ++i)
          if (order[44 + i] == 2) event = "M";
        break;
      }
      case 2: event = "H"; break;
      case 3: event = "R"; break;
      default: break;
    }
  }
  const std::string b = TimeText(begin), e = TimeText(end);
  if (!SendOrderRequest(*dev, NPC_D_PVM_DP_HZXM_C17_FILESEARCH_REQ,
                        NPC_F_PVM_DP_HZXM_PGT_Generate_C17_FILESEARCH_REQ(vWork_.data(), vWork_.size(), b.c_str(),
                                                                          cam->iChNo, e.c_str(), event, type,
                                                                          dev->sSessionId.c_str()),
                        "NPC_F_PVM_HZXM_DoOrderData_ORDER_QUERY_RECFILE")) {
    AnswerOrderNow(order, 3);
    return;
  }
  if (!cam->vHeldOrder.empty()) {
    AnswerOrderNow(order, 5);
    return;
  }
  // From here the search is marked in both records: the device's flag blocks further searches and
  // names the camera, the camera's flag tells that its held order belongs to a search and not to a
  // playback start. Whoever ends the search must clear both.
  cam->vHeldOrder = order;
  cam->bFileQuery = true;
  dev->bFileQuery = true;
  dev->dwFileQueryCameraConnId = cam->dwCameraConnId;
  dev->tFileQueryTime = Now();
}

// Ends a running search without a file list. The device's marks are cleared even when the camera
// has gone meanwhile, so the device can take the next search; the order is answered only if the
// camera still exists and still waits for one.
void NPC_C_PVM_DP_HZXM_Protocol::FailFileQuery(Dev& dev, NPC_INT result, const char* why) {
  npc::LogF(2, "XM device %s:%u: record search ends: %s.", dev.sAddress.c_str(), unsigned(dev.usPort), why);
  Camera* cam = dev.dwFileQueryCameraConnId ? QueryCameraByConnId(dev.dwFileQueryCameraConnId) : nullptr;
  dev.bFileQuery = false;
  dev.dwFileQueryCameraConnId = 0;
  if (cam != nullptr && cam->bFileQuery) {
    cam->bFileQuery = false;
    SendOrderRespMsg(*cam, result);
  }
}

void NPC_C_PVM_DP_HZXM_Protocol::DoProData_C17_FILESEARCH_RSP(Dev& dev) {
  if (!dev.bFileQuery || dev.dwFileQueryCameraConnId == 0) {
    npc::LogF(2, "NPC_F_PVM_HZXM_DoProData_C17_FILESEARCH_RSP 没有查询文件, dropped.");
    return;
  }
  const NPC_DWORD camId = dev.dwFileQueryCameraConnId;
  // The device is released before anything is checked, so whatever this answer holds, the next
  // search can start. The camera id is copied first because the reset wipes it.
  dev.bFileQuery = false;
  dev.dwFileQueryCameraConnId = 0;
  Camera* cam = QueryCameraByConnId(camId);
  // The camera may have been deleted since the request went out, in which case there is nobody
  // left to answer.
  if (cam == nullptr || !cam->bFileQuery || cam->vHeldOrder.empty()) {
    npc::LogF(2, "NPC_F_PVM_HZXM_DoProData_C17_FILESEARCH_RSP 没有查询文件, dropped.");
    return;
  }
  cam->bFileQuery = false;
  const NPC_INT ret = NPC_F_PVM_DP_HZXM_RecInt(vRecord_, NPC_D_HZXM_REC_FILES_RET);
  if (ret != NPC_D_PVM_DP_HZXM_RET_OK) {
    npc::LogF(2, "NPC_F_PVM_HZXM_DoProData_C17_FILESEARCH_RSP the device refused the search, code %d.", ret);
    // Device code 119 gets a result of its own, 2014; every other refusal is reported as 2008.
    SendOrderRespMsg(*cam, ret == 119 ? 2014 : 2008);
    return;
  }
  Bytes held;
  // Moving the order out empties the camera's held slot, so the camera can hold its next order,
  // and the bytes stay at hand as the template of the answer.
  held.swap(cam->vHeldOrder);
  const bool ext = RdLe32(held.data()) != NPC_D_PVM_ORDER_QUERY_RECFILE;
  const size_t fixed = ext ? kOrderHead + 68 : kOrderHead + 36;
  const size_t recLen = ext ? kFileHeadInfoLen : kRecFileLen;
  // A negative count from the record is taken as zero, which gives an answer with the fixed part
  // alone and a count of 0.
  const size_t files = size_t(std::max(0, NPC_F_PVM_DP_HZXM_RecInt(vRecord_, NPC_D_HZXM_REC_FILES_COUNT)));
  const size_t recBase = kHead + NPC_D_HZXM_REC_FILES_LIST;
  // The count comes from the device's answer, so it is compared with the bytes present before the
  // loop walks the list.
  if (vRecord_.size() < recBase + files * NPC_D_HZXM_REC_FILE_SIZE) {
    npc::LogF(2, "NPC_F_PVM_HZXM_DoProData_C17_FILESEARCH_RSP record length error.");
    AnswerOrderNow(held, 2008);
    return;
  }
  // The answer starts as a copy of the order's fixed part, so ids and search terms go back
  // unchanged. Only the body length at 20 and the record count, in the last four bytes of the
  // fixed part, are filled in anew. Room is made for every listed file, zeroed.
  Bytes out(fixed + files * recLen, 0);
  std::memcpy(out.data(), held.data(), fixed);
  WrLe32(out.data() + 20, uint32_t(out.size() - kOrderHead));
  NPC_DWORD written = 0;
  for (size_t i = 0; i < files; ++i) {
    const uint8_t* f = vRecord_.data() + recBase + i * NPC_D_HZXM_REC_FILE_SIZE;
    const std::string name = NPC_F_PVM_DP_HZXM_RecText(vRecord_, NPC_D_HZXM_REC_FILES_LIST + i * NPC_D_HZXM_REC_FILE_SIZE + 8, 128);
    const std::string bt = NPC_F_PVM_DP_HZXM_RecText(vRecord_, NPC_D_HZXM_REC_FILES_LIST + i * NPC_D_HZXM_REC_FILE_SIZE + 136, 20);
    const std::string et = NPC_F_PVM_DP_HZXM_RecText(vRecord_, NPC_D_HZXM_REC_FILES_LIST + i * NPC_D_HZXM_REC_FILE_SIZE + 156, 20);
    const uint32_t fileLength = RdLe32(f + 176);
    // Such a name would be cut in the 128-byte field, and a cut name could not be used to ask the
    // device for the file.
    if (name.size() > kMaxDeviceName) {
      npc::LogF(2, "NPC_F_PVM_HZXM_DoProData_C17_FILESEARCH_RSP file name of %zu characters too long, skipped.",
                name.size());
      continue;
    }
    const time_t tb = NPC_F_SYS_Str_To_Time(bt.c_str());
    const time_t te = NPC_F_SYS_Str_To_Time(et.c_str());
    // The plain layout carries the size times 1024, the extended one carries it as the device gave
    // it. A length of 2048 becomes 2097152, printed as 00200000, in the first case and stays 2048,
    // printed as 00000800, in the second.
    const uint32_t size = ext ? fileLength : fileLength * 1024u;
    // Records are placed by the count written so far, not by the loop index, so a skipped name
    // leaves no gap between records. The prefix packs begin, end and size into the name itself:
    // later playback and download orders bring nothing but this text, and ReadRecFileName takes
    // the three values back out of it.
    uint8_t* r = out.data() + fixed + size_t(written) * recLen;
    std::snprintf(reinterpret_cast<char*>(r), kNameField, "XMRF[%8.8" PRIX32 "-%8.8" PRIX32 "-%8.8" PRIX32 "]%s",
                  uint32_t(tb), uint32_t(te), size, name.c_str());
    _NPC_S_TD_DATE_TIME db{}, de{};
    NPC_F_SYS_Timet_To_TdTime(tb, &db);
    NPC_F_SYS_Timet_To_TdTime(te, &de);
    const uint32_t duration = uint32_t(te - tb);
    // The two record layouts share only the name field. Search terms are copied from the held
    // order rather than from the device, and bytes that are not written here stay zero.
    if (!ext) {
      WrLe32(r + 128, duration);
      WrLe32(r + 132, size);
      WrLe32(r + 136, RdLe32(held.data() + 52));
      WriteTd(r + 140, db);
      WriteTd(r + 152, de);
    } else {
      WrLe32(r + 128, uint32_t(cam->iChNo));
      WrLe32(r + 132, uint32_t(cam->iStreamNo));
      WrLe32(r + 136, RdLe32(held.data() + 36));
      WrLe32(r + 140, RdLe32(held.data() + 40));
      std::memcpy(r + 144, held.data() + 44, 4);
      WriteTd(r + 148, db);
      WriteTd(r + 160, de);
      WrLe32(r + 172, duration);
      WrLe32(r + 176, fileLength);
      WrLe32(r + 180, 1);
      WrLe32(r + 184, 0);
      WrLe32(r + 188, 10);
    }
    ++written;
  }
  // Receivers must go by this count and not by the message length: after skipped names the message
  // keeps its allocated size, with zeroed space at the end.
  WrLe32(out.data() + fixed - 4, written);
  SendOrderEventData(out.data(), out.size());
}

// ---------------------------------------------------------------- playback

void NPC_C_PVM_DP_HZXM_Protocol::ClearPlaybackCounters(Camera& cam) {
  cam.tMedia.Clear();
  cam.bIFrameSeen = false;
  cam.dwLastIFrameRate = 0;
  cam.ullBytesRecv = 0;
  cam.dwVideoSent = 0;
  cam.bEof = false;
  cam.bBacklogPaused = false;
  cam.bStatStarted = false;
  cam.ullTicks = cam.ullStatTicks = cam.ullStatFrames = 0;
  cam.tBaseTime = 0;
  cam.dwSinceI = 0;
  cam.dwGopFrames = cam.dwAvgFrameSize = cam.dwRunFrames = 0;
  cam.ullRunBytes = 0;
  StopPacingTimer(cam);
}

void NPC_C_PVM_DP_HZXM_Protocol::StopPacingTimer(Camera& cam) {
  // The timer posts its ticks into the camera's queue, so it has to be killed before the queue is
  // freed; the other way round a late tick would be written to freed memory. Calling this with no
  // timer running does nothing.
  if (cam.dwTimerId != 0 && hTimerServer_ != nullptr) NPC_F_SYS_TIMER_KillTimer(hTimerServer_, cam.dwTimerId);
  cam.dwTimerId = 0;
  cam.dwTimerPeriod = 0;
  if (cam.hTickQueue != nullptr) NPC_F_TOOLS_QUEUE_FreeQueue(&cam.hTickQueue);
  cam.hTickQueue = nullptr;
}

// Common start of both playback kinds. The caller must have filled in file name, times and
// duration already, because the claim is built from them when the connection result arrives.
// Returns false with the order already answered: 4 when another order is held, which stays held,
// or 5 when the connection could not be asked for.
bool NPC_C_PVM_DP_HZXM_Protocol::BeginPlayback(Dev& dev, Camera& cam, Bytes& order, NPC_INT playMode) {
  if (!cam.vHeldOrder.empty()) {
    AnswerOrderNow(order, 4);
    return false;
  }
  cam.vHeldOrder = order;
  // The stream kind is set before the connect flow starts and put back to live when it fails.
  cam.iStreamKind = 1;
  if (!StartCameraConnectFlow(dev, cam)) {
    cam.iStreamKind = 0;
    SendOrderRespMsg(cam, 5);
    return false;
  }
  cam.iStreamKind = 1;
  cam.iPlayMode = playMode;
  // Clears what an earlier playback or live stream left behind, since both use the same media
  // buffer and frame counters.
  ClearPlaybackCounters(cam);
  return true;
}

// Plays one recording by the name a search handed out, over its whole length or over a section
// given in the order. The result is not known here: a start that goes well is answered from
// DoProData_C15_PLAY_CLAIM_RSP.
void NPC_C_PVM_DP_HZXM_Protocol::DoOrder_START_PLAY_RECFILE(Bytes& order) {
  Dev* dev = nullptr;
  Camera* cam = QueryCameraByConnId(RdLe32(order.data() + 24), &dev);
  if (cam == nullptr) {
    AnswerOrderNow(order, 1);
    return;
  }
  if (cam->iFlowState != NPC_D_PVM_DP_HZXM_FLOW_STATE_IDLE) {
    npc::LogF(2, "NPC_F_PVM_HZXM_DoOrderData_ORDER_START_PLAY_RECFILE iFlowState error.");
    AnswerOrderNow(order, 2);
    return;
  }
  time_t begin = 0, end = 0;
  NPC_DWORD size = 0;
  std::string name;
  if (!ReadRecFileName(order.data() + 28, &begin, &end, &size, &name)) {
    npc::LogF(2, "NPC_F_PVM_HZXM_DoOrderData_ORDER_START_PLAY_RECFILE record-file name error.");
    AnswerOrderNow(order, 3);
    return;
  }
  NPC_INT seek = 0;
  // A nonzero word at 156 says that a section follows. It is cut to the recording: for a file from
  // 10:00:00 to 11:00:00 and a section from 10:10:00 to 12:00:00, playback runs from 10:10:00 to
  // 11:00:00. An end before the start gives an empty section at the start.
  if (RdLe32(order.data() + 156) != 0) {
    time_t s = TdToTime(order.data() + 160);
    time_t e = TdToTime(order.data() + 172);
    s = std::clamp(s, begin, end);
    e = std::clamp(e, begin, end);
    if (e < s) e = s;
    // Taken before begin is overwritten, because it is the distance from the start of the file. In
    // the example it is 600 seconds, the value reported positions start from.
    seek = NPC_INT(s - begin);
    begin = s;
    end = e;
  }
  cam->sFileName = name;
  cam->tSectBegin = begin;
  cam->tSectEnd = end;
  cam->sBeginTime = TimeText(begin);
  cam->sEndTime = TimeText(end);
  cam->iFileDuration = NPC_INT(end - begin);
  cam->dwSizeWord = size;
  // Set only after BeginPlayback succeeded, so a refused order leaves the offset as it was.
  if (BeginPlayback(*dev, *cam, order, 0)) cam->iSeekOffset = seek;
}

void NPC_C_PVM_DP_HZXM_Protocol::DoOrder_PLAYBACK_BY_TIMESECT(Bytes& order) {
  Dev* dev = nullptr;
  Camera* cam = QueryCameraByConnId(RdLe32(order.data() + 24), &dev);
  if (cam == nullptr) {
    AnswerOrderNow(order, 1);
    return;
  }
  if (cam->iFlowState != NPC_D_PVM_DP_HZXM_FLOW_STATE_IDLE) {
    npc::LogF(2, "NPC_F_PVM_HZXM_DoOrderData_ORDER_PLAYBACK_BY_TIMESECT iFlowState error.");
    AnswerOrderNow(order, 2);
    return;
  }
  const time_t begin = TdToTime(order.data() + 28);
  const time_t end = TdToTime(order.data() + 40);
  // Unlike a file name, the section comes straight from the order, so both times must be valid and
  // the section must last at least a second.
  if (begin <= 0 || end <= 0 || begin >= end) {
    npc::LogF(2, "NPC_F_PVM_HZXM_DoOrderData_ORDER_PLAYBACK_BY_TIMESECT param error.");
    AnswerOrderNow(order, 3);
    return;
  }
  cam->tSectBegin = begin;
  cam->tSectEnd = end;
  cam->iFileDuration = NPC_INT(end - begin);
  cam->sBeginTime = TimeText(begin);
  cam->sEndTime = TimeText(end);
  cam->dwSizeWord = 0;
  // There is no file in this mode, so a label is made from the two-digit channel and the begin
  // time, for example 03_ followed by the time. It fills the name field of the play requests and
  // the log.
  char name[kNameField];
  std::snprintf(name, sizeof(name), "%2.2d_%s", cam->iChNo, cam->sBeginTime.c_str());
  cam->sFileName = name;
  if (BeginPlayback(*dev, *cam, order, 1)) cam->iSeekOffset = 0;
}

void NPC_C_PVM_DP_HZXM_Protocol::OnPlaybackConnResult(Conn& conn, Dev& dev, Camera& cam, NPC_INT result) {
  if (cam.iFlowState != NPC_D_PVM_DP_HZXM_FLOW_STATE_MEDIA_CONNECTING) {
    npc::LogF(2, "NPC_F_PVM_HZXM_DoNetData_NET_TCP_CONNECT iFlowState != "
                 "NPC_D_PVM_DP_HZXM_FLOW_STATE_MEDIA_CONNECTING.");
    return;
  }
  if (result != 0) {
    npc::LogF(2, "NPC_F_PVM_HZXM_DoNetData_NET_TCP_CONNECT Connect media ch fail.");
    // Live video and playback share this failure path: the held start order gets result 4 and the
    // connection is given up.
    FailLiveStart(cam, 4);
    return;
  }
  // The claim goes out on the new media connection and ties it to the session and recording. The
  // Start request follows on the order connection once the device has accepted the claim.
  const char* text = NPC_F_PVM_DP_HZXM_PGT_Generate_C15_PLAY_CLAIM(
      vWork_.data(), vWork_.size(), cam.sEndTime.c_str(), cam.sFileName.c_str(),
      cam.iPlayMode == 1 ? "ByTime" : "ByName", cam.sBeginTime.c_str(), dev.sSessionId.c_str());
  if (text == nullptr ||
      !SendXmProDataToUp(conn.dwConnId, NPC_F_PVM_DP_HZXM_PGT_CreateProDataPacket(NPC_D_PVM_DP_HZXM_C15_PLAY_CLAIM,
                                                                                  dev.dwSessionId, text)))
    npc::LogF(2, "NPC_F_PVM_HZXM_DoNetData_NET_TCP_CONNECT playback claim not sent.");
  cam.iFlowState = NPC_D_PVM_DP_HZXM_FLOW_STATE_CLAIM_SENT;
  cam.tStateTime = Now();
}

// Sends one playback action for the camera. It travels on the order connection, not on the media
// connection that brings the frames. The start time is a parameter because a seek passes its
// target there, while other callers pass the section's begin. False means that nothing was sent,
// and the caller decides what that ends.
bool NPC_C_PVM_DP_HZXM_Protocol::SendPlayRequest(Dev& dev, Camera& cam, const char* action, const char* start) {
  const char* text = NPC_F_PVM_DP_HZXM_PGT_Generate_C15_PLAY_REQ(
      vWork_.data(), vWork_.size(), action, cam.sEndTime.c_str(), cam.sFileName.c_str(),
      cam.iPlayMode == 1 ? "ByTime" : "ByName", start, dev.sSessionId.c_str());
  if (text == nullptr || dev.dwOrderProTcpConnId == 0) {
    npc::LogF(2, "NPC_F_PVM_HZXM_SendPlayRequest %s not sent.", action);
    return false;
  }
  // The text lies in vWork_, which all requests share, so it is packed before the next one is
  // printed.
  Bytes pkt = NPC_F_PVM_DP_HZXM_PGT_CreateProDataPacket(NPC_D_PVM_DP_HZXM_C15_PLAY_REQ, dev.dwSessionId, text);
  // The packet builder takes no channel, so the channel is put into byte 12 afterwards.
  pkt[12] = NPC_BYTE(cam.iChNo);
  if (!SendXmProDataToUp(dev.dwOrderProTcpConnId, pkt)) {
    npc::LogF(2, "NPC_F_PVM_HZXM_SendPlayRequest %s not sent.", action);
    return false;
  }
  return true;
}

void NPC_C_PVM_DP_HZXM_Protocol::DoProData_C15_PLAY_CLAIM_RSP(Dev& dev, Camera& cam) {
  if (cam.iFlowState != NPC_D_PVM_DP_HZXM_FLOW_STATE_CLAIM_SENT) {
    npc::LogF(2, "NPC_F_PVM_HZXM_DoProData_C15_PLAY_CLAIM_RSP iFlowState %d error.", cam.iFlowState);
    return;
  }
  const NPC_INT ret = NPC_F_PVM_DP_HZXM_RecInt(vRecord_, NPC_D_HZXM_REC_SIDNAME_RET);
  if (ret != NPC_D_PVM_DP_HZXM_RET_OK) {
    npc::LogF(2, "NPC_F_PVM_HZXM_DoProData_C15_PLAY_CLAIM_RSP the device refused the claim, code %d.", ret);
    FailLiveStart(cam, 4);
    return;
  }
  // The start order is answered with success only once Start has been sent; until then a failure
  // still reports 4 through the held order.
  if (!SendPlayRequest(dev, cam, "Start", cam.sBeginTime.c_str())) {
    FailLiveStart(cam, 4);
    return;
  }
  npc::InfoF("XM camera %08x: playback of %s started", cam.dwCameraConnId, cam.sFileName.c_str());
  SendOrderRespMsg(cam, 0);
  cam.iFlowState = NPC_D_PVM_DP_HZXM_FLOW_STATE_STREAMING;
  cam.tStateTime = Now();
  // Anything buffered before Start is thrown away, so the parser begins at the stream's first byte
  // and playback at an I-frame.
  cam.tMedia.Clear();
  cam.bIFrameSeen = false;
}

// Only stores the bytes; frames leave the buffer in DoRecordBackplayTimer at the pace of the
// recording. The device may send faster than that, which is why the fill level is watched here and
// the device paused.
void NPC_C_PVM_DP_HZXM_Protocol::DoProData_C15_PLAY_DATA(Dev& dev, Camera& cam, const uint8_t* body, size_t len) {
  if (len == 0 || cam.bEof) return;
  cam.tLastMediaTime = Now();
  cam.ullBytesRecv += len;
  // At the 16 MB limit the whole buffer is dropped along with the new bytes. What follows may
  // start in the middle of a group of pictures, so frames are held back until the next I-frame.
  if (cam.tMedia.Held() + len > NPC_D_PVM_DP_HZXM_MAX_PLAY_BUF || !cam.tMedia.Append(body, len)) {
    npc::LogF(2, "NPC_F_PVM_HZXM_DoProData_C15_PLAY_DATA playback buffer full, emptied; waiting for an I-frame.");
    cam.tMedia.Clear();
    cam.bIFrameSeen = false;
    return;
  }
  // The backlog is measured in frames of average size: at 10000 bytes a frame the device is paused
  // from 1000000 buffered bytes on. The average is 0 until a group of pictures has been completed,
  // and no pause is asked before that. If the request can't be sent, the flag stays clear and the
  // next packet tries again.
  if (!cam.bBacklogPaused && cam.dwAvgFrameSize > 0 && cam.tMedia.Held() / cam.dwAvgFrameSize >= 100) {
    npc::InfoF("XM camera %08x: 暂停回放 (%zu bytes buffered)", cam.dwCameraConnId, cam.tMedia.Held());
    if (SendPlayRequest(dev, cam, "Pause", cam.sBeginTime.c_str())) cam.bBacklogPaused = true;
  }
}

// Plays what is due: it makes sure that the camera's timer runs at the recorded frame rate, then
// takes each tick waiting in the queue and sends one video frame for it. Ticks that gathered
// between two calls are made up in one go, so the average speed holds although the calls
// themselves are not evenly spaced.
void NPC_C_PVM_DP_HZXM_Protocol::DoRecordBackplayTimer(Dev& dev, Camera& cam) {
  // Milliseconds per frame: a rate of 25 gives 40, 30 gives 33, anything above 99 gives 20. Until
  // the first I-frame the rate is 0 and the period is 100.
  NPC_DWORD period = 100;
  if (NPC_INT(cam.dwLastIFrameRate) > 99) period = 20;
  else if (NPC_INT(cam.dwLastIFrameRate) > 0) period = 1000 / cam.dwLastIFrameRate;
  if (cam.hTickQueue == nullptr && !NPC_F_TOOLS_QUEUE_InitQueue(&cam.hTickQueue, NPC_D_PVM_DP_HZXM_TICK_QUEUE_SIZE)) {
    npc::LogF(2, "NPC_F_PVM_HZXM_DoRecordBackplayTimer NPC_F_TOOLS_QUEUE_InitQueue fail.");
    return;
  }
  // One timer server serves all cameras of the module; each camera has its own timer and queue.
  if (hTimerServer_ == nullptr) hTimerServer_ = NPC_F_SYS_TIMER_StartTimerServer(5);
  if (cam.dwTimerId == 0) {
    cam.dwTimerPeriod = period;
    cam.dwTimerId = hTimerServer_ ? NPC_F_SYS_TIMER_SetTimer(hTimerServer_, NPC_TRUE, period, cam.hTickQueue, 0) : 0;
    if (cam.dwTimerId == 0) npc::LogF(2, "NPC_F_PVM_HZXM_DoRecordBackplayTimer NPC_F_SYS_TIMER_SetTimer fail.");
  } else if (cam.dwTimerPeriod != period) {
    // The rate can change at any I-frame, so the running timer is adjusted in place and the ticks
    // already queued are kept.
    cam.dwTimerPeriod = period;
    if (!NPC_F_SYS_TIMER_ReSetTimer(hTimerServer_, cam.dwTimerId, period))
      npc::LogF(2, "NPC_F_PVM_HZXM_DoRecordBackplayTimer NPC_F_SYS_TIMER_ReSetTimer fail.");
  }
  _NPC_S_SYS_TIMER_NOTIFY_DATA tick{};
  NPC_INT len = sizeof(tick);
  // An empty buffer, or a tick that finds no complete frame, counts as drained. The second case
  // matters at the end, when a cut-off last frame may stay in the buffer forever and would
  // otherwise hold back the end mark.
  bool drained = cam.tMedia.Held() == 0;
  while (cam.hTickQueue != nullptr && NPC_F_TOOLS_QUEUE_GetData(cam.hTickQueue, &tick, &len, 0)) {
    // The length was passed by address, so it is set back to the full size before the next read.
    len = sizeof(tick);
    ++cam.ullTicks;
    bool video = false;
    bool sent = false;
    while (!video && GetAndSendBackplayFrameData(cam, &video)) sent = true;
    if (!sent) drained = true;
  }
  // The end mark comes once the device has sent everything: what is still
  // buffered is played first.
  if (cam.bEof && (drained || cam.tMedia.Held() == 0)) {
    _NPC_S_MON_MEDIA_FRAME_HEAD h;
    h.dwEndMark = 2;
    h.dwPosition = NPC_DWORD(cam.iFileDuration);
    h.dwDuration = NPC_DWORD(cam.iFileDuration);
    const uint8_t zeros[32] = {};
    npc::InfoF("XM camera %08x: 回放结束, stop mark sent", cam.dwCameraConnId);
    SendMediaDataToUp(cam, h, zeros, sizeof(zeros));
    // This frees the tick queue and resets the counters the rest of the method works with, so the
    // method must return right after it.
    StopRecordBackplay(dev, cam);
    return;
  }
  const time_t sec = npc::Clock::WallSec();
  // The first call only takes the reference values; after that the ticks and video frames since
  // the last line are logged whenever the wall clock shows a new second.
  if (!cam.bStatStarted) {
    cam.bStatStarted = true;
    cam.tStatSec = sec;
    cam.ullStatTicks = cam.ullTicks;
    cam.ullStatFrames = cam.dwVideoSent;
  } else if (sec != cam.tStatSec) {
    npc::InfoF("%s    TimerNum: %" PRIu64 ", PlayFrameNum: %" PRIu64 ".", TimeText(sec).c_str(),
               cam.ullTicks - cam.ullStatTicks, uint64_t(cam.dwVideoSent) - cam.ullStatFrames);
    cam.tStatSec = sec;
    cam.ullStatTicks = cam.ullTicks;
    cam.ullStatFrames = cam.dwVideoSent;
  }
  if (cam.bBacklogPaused) {
    // The device resumes below 30 average frames although it was paused at 100. The gap between
    // the two limits keeps pause and continue requests from following each other at every packet.
    if (cam.dwAvgFrameSize > 0 && cam.tMedia.Held() / cam.dwAvgFrameSize >= 30) return;
    cam.bBacklogPaused = false;
    npc::InfoF("XM camera %08x: 继续回放", cam.dwCameraConnId);
    if (!SendPlayRequest(dev, cam, "Continue", cam.sBeginTime.c_str()))
      npc::LogF(2, "NPC_F_PVM_HZXM_DoRecordBackplayTimer NPC_F_PVM_HZXM_PauseContinueBackplay fail.");
  }
}

// Takes one frame from the buffer, completes its head with time, position and duration, and sends
// it. Returns false when no complete frame is there. *video is set when the frame ends the current
// tick, so the caller can go on past audio.
bool NPC_C_PVM_DP_HZXM_Protocol::GetAndSendBackplayFrameData(Camera& cam, bool* video) {
  if (cam.tMedia.Held() == 0) return false;
  _NPC_S_MON_MEDIA_FRAME_HEAD h;
  NPC_BOOL lost = NPC_FALSE;
  if (!NPC_F_PVM_DP_HZXM_SP_GetFrameData(cam.tMedia, &h, vPayload_, &lost)) {
    // A frame that is merely incomplete is left to wait for more bytes. After lost data the
    // pictures that follow may refer to missing ones, so nothing is sent before a new I-frame.
    if (lost) {
      npc::LogF(2, "XM camera %08x: 数据丢失, 重新查找I帧.", cam.dwCameraConnId);
      cam.bIFrameSeen = false;
    }
    return false;
  }
  const size_t n = h.dwDataLen;
  const bool isVideo = h.dwMediaType == NPC_D_MON_MEDIA_TYPE_VIDEO;
  const bool iframe = isVideo && h.dwFrameType == NPC_D_MON_FRAME_TYPE_I;
  // I-frames carry the rate themselves; for other frames the last I-frame's rate is used.
  const NPC_DWORD rate = iframe ? h.dwFrameRate : cam.dwLastIFrameRate;
  if (iframe) {
    // An I-frame's time is packed into 32 bits: 6 for the year from 2000, 4 month, 5 day, 5 hour,
    // 6 minute, 6 second. For example 0x60CAA51E gives 24, 3, 5, 10, 20 and 30, which is
    // 2024-03-05 10:20:30. It becomes the base time of the frames up to the next I-frame.
    const uint32_t t = h.dwTimeStamp;
    cam.tBaseTime = NPC_F_SYS_TimeParam_To_Timet(NPC_INT(t >> 26) + 2000, NPC_INT((t >> 22) & 0xF),
                                                 NPC_INT((t >> 17) & 0x1F), NPC_INT((t >> 12) & 0x1F),
                                                 NPC_INT((t >> 6) & 0x3F), NPC_INT(t & 0x3F));
    cam.dwSinceI = 0;
    h.dwTimeStamp = NPC_DWORD(cam.tBaseTime);
  } else {
    if (isVideo) ++cam.dwSinceI;
    // Other frames get a time counted from the last I-frame: at rate 25 the 30th video frame after
    // it is one second past the base. Audio does not advance the count.
    h.dwTimeStamp = NPC_DWORD(cam.tBaseTime + (rate > 0 ? time_t(cam.dwSinceI / rate) : 0));
  }
  if (isVideo) ++cam.dwVideoSent;
  h.dwEndMark = 0;
  h.dwDuration = NPC_DWORD(cam.iFileDuration);
  // By time, the position is the frame's own time less the section's begin. By name it is counted
  // from the video frames: 250 frames at rate 25 after a seek offset of 60 give 70 seconds. A zero
  // rate gives 0 instead of a division by zero.
  if (cam.iPlayMode == 1)
    h.dwPosition = NPC_DWORD(time_t(h.dwTimeStamp) - cam.tSectBegin);
  else
    h.dwPosition = rate > 0 ? NPC_DWORD(cam.dwVideoSent / rate + NPC_DWORD(cam.iSeekOffset)) : 0;
  if (iframe) {
    cam.dwLastICodec = h.dwVideoCodec;
    cam.dwLastIWidth = h.dwWidth;
    cam.dwLastIHeight = h.dwHeight;
    cam.dwLastIExtra = h.dwVideoExtra;
    cam.dwLastIFrameRate = h.dwFrameRate;
    // The I-frame closes the group before it: 50 frames with 500000 bytes set the average to
    // 10000, which the backlog limits are measured with. The new group starts with this I-frame
    // already counted in.
    if (cam.dwRunFrames > 0) {
      cam.dwGopFrames = cam.dwRunFrames;
      if (cam.ullRunBytes > 0) cam.dwAvgFrameSize = NPC_DWORD(cam.ullRunBytes / cam.dwRunFrames);
    }
    cam.dwRunFrames = 1;
    cam.ullRunBytes = n;
  } else if (isVideo) {
    h.dwFrameRate = cam.dwLastIFrameRate;
    cam.dwRunFrames += 1;
    cam.ullRunBytes += n;
  }
  if (isVideo) *video = true;
  // Until the first I-frame, and again after a loss or a seek, everything else is dropped, audio
  // included. Dropping ends the tick, so a long run without an I-frame is worked off at the normal
  // pace.
  if (!cam.bIFrameSeen) {
    if (!iframe) {
      npc::LogF(2, "NPC_F_PVM_HZXM_DoProData_C15_PLAY_DATA no I frame, iMediaType=%d, iVideoFrameType=%d",
                NPC_INT(h.dwMediaType), NPC_INT(h.dwFrameType));
      *video = true;  // the tick ends
      return true;
    }
    cam.bIFrameSeen = true;
  }
  if (h.dwMediaType == NPC_D_MON_MEDIA_TYPE_AUDIO)
    SendAudioUp(cam, h, vPayload_.data(), n);
  else
    SendMediaDataToUp(cam, h, vPayload_.data(), n);
  return true;
}

// Ends playback from any state and leaves the camera idle. It does not answer a start order that
// is still held; that is up to the caller.
void NPC_C_PVM_DP_HZXM_Protocol::StopRecordBackplay(Dev& dev, Camera& cam) {
  npc::InfoF("XM camera %08x: 停止回放", cam.dwCameraConnId);
  if (cam.iFlowState != NPC_D_PVM_DP_HZXM_FLOW_STATE_IDLE) {
    // Stop is sent only when Start has gone out before, which covers streaming (4) and paused (5).
    // It has to precede the deletion of the connection. In the two connecting states there is
    // nothing at the device to stop.
    if (cam.iFlowState >= 3 && cam.iFlowState <= 6) SendPlayRequest(dev, cam, "Stop", cam.sBeginTime.c_str());
    DeleteLogicConn(cam.dwMediaProTcpConnId);
    cam.dwMediaProTcpConnId = 0;
  }
  cam.iFlowState = NPC_D_PVM_DP_HZXM_FLOW_STATE_IDLE;
  cam.tStateTime = Now();
  cam.iStreamKind = 1;
  ClearPlaybackCounters(cam);
  cam.iSeekOffset = 0;
}

void NPC_C_PVM_DP_HZXM_Protocol::DoOrder_STOP_PLAY_RECFILE(Bytes& order) {
  Dev* dev = nullptr;
  Camera* cam = QueryCameraByConnId(RdLe32(order.data() + 24), &dev);
  if (cam == nullptr) {
    AnswerOrderNow(order, 1);
    return;
  }
  // In these two states the start order is still waiting for its result. It is answered with 4
  // first, since the reset below would otherwise leave it without an answer.
  if (cam->iFlowState == NPC_D_PVM_DP_HZXM_FLOW_STATE_MEDIA_CONNECTING ||
      cam->iFlowState == NPC_D_PVM_DP_HZXM_FLOW_STATE_CLAIM_SENT)
    SendOrderRespMsg(*cam, 4);
  StopRecordBackplay(*dev, *cam);
  AnswerOrderNow(order, 0);
}

// Control 1 pauses, 2 continues and 4 moves to a position in seconds. Pausing needs a streaming
// playback and continuing a paused one; every other combination is answered with 0 and changes
// nothing, so a repeated pause or continue does no harm.
void NPC_C_PVM_DP_HZXM_Protocol::DoOrder_CTRL_PLAY_RECFILE(Bytes& order) {
  Dev* dev = nullptr;
  Camera* cam = QueryCameraByConnId(RdLe32(order.data() + 24), &dev);
  if (cam == nullptr) {
    AnswerOrderNow(order, 1);
    return;
  }
  const NPC_DWORD ctrl = RdLe32(order.data() + 28);
  const NPC_INT value = NPC_INT(RdLe32(order.data() + 32));
  std::string start = cam->sBeginTime;
  if (ctrl == 4) {
    if (cam->iFlowState != NPC_D_PVM_DP_HZXM_FLOW_STATE_STREAMING) {
      npc::LogF(2, "NPC_F_PVM_HZXM_DoOrderData_ORDER_CTRL_PLAY_RECFILE 没有回放, 不能定位.");
      AnswerOrderNow(order, 4);
      return;
    }
    const time_t at = cam->tSectBegin + value;
    // The target must lie inside the section, its end excluded: in a section of 1800 seconds 1799
    // is accepted and 1800 refused.
    if (value < 0 || at >= cam->tSectEnd) {
      npc::LogF(2, "NPC_F_PVM_HZXM_DoOrderData_ORDER_CTRL_PLAY_RECFILE 定位位置错误.");
      AnswerOrderNow(order, 4);
      return;
    }
    start = TimeText(at);
    // The frame count restarts at zero and the offset takes over the position, so by-name
    // positions go on from the target. Buffered frames belong to the old place and are dropped,
    // and the pace falls back to 100 ms until the next I-frame brings a rate.
    cam->iSeekOffset = value;
    cam->dwVideoSent = 0;
    cam->tMedia.Clear();
    cam->bIFrameSeen = false;
    cam->dwLastIFrameRate = 0;
    cam->bStatStarted = false;
  } else if (!(ctrl == 2 && cam->iFlowState == NPC_D_PVM_DP_HZXM_FLOW_STATE_PAUSED) &&
             !(ctrl == 1 && cam->iFlowState == NPC_D_PVM_DP_HZXM_FLOW_STATE_STREAMING)) {
    AnswerOrderNow(order, 0);
    return;
  }
  // A pause also discards the ticks still queued. DoRecordBackplayTimer sets up a fresh timer when
  // it next runs for this camera.
  if (ctrl == 1) StopPacingTimer(*cam);
  if (QueryConnById(dev->dwOrderProTcpConnId) == nullptr) {
    AnswerOrderNow(order, 2);
    return;
  }
  bool ok = true;
  if (ctrl == 1) {
    ok = SendPlayRequest(*dev, *cam, "Pause", start.c_str());
  } else if (ctrl == 2) {
    // The two modes seek differently: by time the playback is stopped and started again at the new
    // time, by name it is paused, located and continued. The requests depend on their order, and
    // the first one that can't be sent ends the chain with result 3.
    ok = SendPlayRequest(*dev, *cam, "Continue", start.c_str());
  } else if (cam->iPlayMode == 1) {
    ok = SendPlayRequest(*dev, *cam, "Stop", start.c_str()) && SendPlayRequest(*dev, *cam, "Start", start.c_str());
  } else {
    ok = SendPlayRequest(*dev, *cam, "Pause", start.c_str()) && SendPlayRequest(*dev, *cam, "Locate", start.c_str()) &&
         SendPlayRequest(*dev, *cam, "Continue", start.c_str());
  }
  if (!ok) {
    AnswerOrderNow(order, 3);
    return;
  }
  cam->iFlowState = ctrl == 1 ? NPC_D_PVM_DP_HZXM_FLOW_STATE_PAUSED : NPC_D_PVM_DP_HZXM_FLOW_STATE_STREAMING;
  cam->tStateTime = Now();
  AnswerOrderNow(order, 0);
}

// ---------------------------------------------------------------- downloads

NPC_C_PVM_DP_HZXM_Protocol::Download* NPC_C_PVM_DP_HZXM_Protocol::DownloadOfConn(Camera& cam, NPC_DWORD connId) {
  // A slot has connection id 0 until its connection is made, so 0 must not match one.
  if (connId == 0) return nullptr;
  for (Download& d : cam.aDownload)
    if (d.bUsed && d.dwConnId == connId) return &d;
  return nullptr;
}

// Assigning a fresh record also releases the download's media buffer. References to the slot stay
// valid but describe a free slot from then on.
void NPC_C_PVM_DP_HZXM_Protocol::FreeDownload(Download& d) { d = Download{}; }

// Reports the download's progress to the side that ordered it. The callers use state 1 for a
// started connection, 2 with a percentage while data arrives, 3 at the end of the data and 4 for a
// download that broke off.
void NPC_C_PVM_DP_HZXM_Protocol::SendDownloadState(Camera& cam, const Download& d, NPC_INT state, NPC_INT value) {
  _NPC_S_PVM_ORDER_REC_DOWNLOAD_STATE m;
  m.dwVendorId = NPC_DWORD(iVendorId_);
  m.dwCameraConnId = cam.dwCameraConnId;
  m.dwDownloadValue = d.dwDownloadId;
  m.dwState1 = NPC_DWORD(state);
  m.dwState2 = NPC_DWORD(value);
  NPC_PVM_BYTES out = m.Encode();
  SendOrderEventData(out.data(), out.size());
}

void NPC_C_PVM_DP_HZXM_Protocol::SendDownloadFrame(Camera& cam, const Download& d,
                                                   const _NPC_S_MON_MEDIA_FRAME_HEAD& head,
                                                   const uint8_t* payload, size_t len) {
  _NPC_S_PVM_ORDER_REC_DOWNLOAD_DATA m;
  m.dwVendorId = NPC_DWORD(iVendorId_);
  m.dwCameraConnId = cam.dwCameraConnId;
  m.dwDownloadValue = d.dwDownloadId;
  m.tFrameHead = head;
  m.tFrameHead.dwDataLen = NPC_DWORD(len);
  m.pPayload = payload;
  m.dwPayloadLen = NPC_DWORD(len);
  NPC_PVM_BYTES out = m.Encode();
  SendOrderEventData(out.data(), out.size());
}

// Opens a connection for one more download of the camera, up to eight at once and independent of
// live video and playback. Its order is answered right away with the download id; everything later
// is told by state messages.
void NPC_C_PVM_DP_HZXM_Protocol::DoOrder_REC_DOWNLOAD_START(Bytes& order) {
  Dev* dev = nullptr;
  Camera* cam = QueryCameraByConnId(RdLe32(order.data() + 24), &dev);
  if (cam == nullptr) {
    AnswerOrderNow(order, 1);
    return;
  }
  if (dev->dwOrderProTcpConnId == 0) {
    AnswerOrderNow(order, 2);
    return;
  }
  if (QueryConnById(dev->dwOrderProTcpConnId) == nullptr) {
    AnswerOrderNow(order, 3);
    return;
  }
  time_t begin = 0, end = 0;
  NPC_DWORD size = 0;
  std::string name;
  if (!ReadRecFileName(order.data() + 28, &begin, &end, &size, &name)) {
    npc::LogF(2, "NPC_F_PVM_HZXM_DoOrderData_ORDER_REC_DOWNLOAD_START record-file name error.");
    AnswerOrderNow(order, 4);
    return;
  }
  const NPC_INT duration = NPC_INT(end - begin);
  time_t from = begin, to = end;
  if (RdLe32(order.data() + 156) != 0) {
    const time_t s = TdToTime(order.data() + 160);
    const time_t e = TdToTime(order.data() + 172);
    from = std::clamp(s, begin, end);
    to = std::clamp(e, begin, end);
  }
  NPC_INT slot = -1;
  for (NPC_INT i = 0; i < NPC_D_PVM_DP_HZXM_MAX_DOWNLOAD; ++i)
    if (!cam->aDownload[i].bUsed) {
      slot = i;
      break;
    }
  if (slot < 0) {
    AnswerOrderNow(order, 5);
    return;
  }
  Download& d = cam->aDownload[slot];
  d = Download{};
  d.bUsed = true;
  // The low 16 bits are the slot, the high 16 bits are random: slot 3 with the random value
  // 0xABCD1234 gives 0xABCD0003. The stop order finds the slot from the low half, and the high
  // half tells the present download from an earlier one in the same slot.
  d.dwDownloadId = NPC_DWORD(slot) | (npc::Random32() & 0xFFFF0000u);
  d.sFileName = name;
  d.sBeginTime = TimeText(from);
  d.sEndTime = TimeText(to);
  d.dwTransId = RdLe32(order.data() + 8);
  // At least 1, because progress is divided by it.
  d.iRangeLen = to - from > 0 ? NPC_INT(to - from) : 1;
  d.iFileDuration = duration;
  d.dwSizeWord = size;
  Conn* c = CreateLogicConn(NPC_D_PVM_DP_HZXM_LOGIN_CONN_TYPE_DOWNLOAD, dev->iDevPos, cam->iCameraPos);
  _NPC_S_PVM_NET_MSG_TCP_CONNECT m;
  NPC_PVM_BYTES out;
  if (c != nullptr) {
    m.sDevId = dev->sDevId;
    m.sAddress = dev->sAddress;
    m.usPort = dev->usPort;
    m.dwModuleConnId = c->dwConnId;
    out = m.Encode();
  }
  if (c == nullptr || out.empty() || pCallback_ == nullptr) {
    // Whatever was taken so far is given back before the order is refused, so a failed start uses
    // up neither a connection nor a download slot.
    if (c) FreeLogicConnSlot(*c);
    FreeDownload(d);
    AnswerOrderNow(order, 6);
    return;
  }
  SendNetEventData(out.data(), out.size());
  d.dwConnId = c->dwConnId;
  d.iState = NPC_D_PVM_DP_HZXM_DOWN_STATE_CONNECTING;
  d.tStateTime = Now();
  // The id is written into the order itself, whose bytes form the answer. The answer goes first,
  // so the receiver knows the id before the first state message refers to it.
  WrLe32(order.data() + kOrderHead + 160, d.dwDownloadId);
  AnswerOrderNow(order, 0);
  SendDownloadState(*cam, d, 1, 0);
}

// Second step of a download: claims the new connection for the file. On every failure
// StopDownloadFlow frees the slot, so d must not be used afterwards. The error number set before
// it goes to the log only.
void NPC_C_PVM_DP_HZXM_Protocol::OnDownloadConnResult(Dev& dev, Camera& cam, Download& d, NPC_INT result) {
  if (d.iState != NPC_D_PVM_DP_HZXM_DOWN_STATE_CONNECTING) {
    npc::LogF(2, "NPC_F_PVM_HZXM_DOWN_DoNetData_NET_TCP_CONNECT state %d error.", d.iState);
    return;
  }
  if (result != 0) {
    npc::LogF(2, "NPC_F_PVM_HZXM_DOWN_DoNetData_NET_TCP_CONNECT connect fail, code %d.", result);
    d.iError = 10;
    StopDownloadFlow(cam, d);
    return;
  }
  const char* text = NPC_F_PVM_DP_HZXM_PGT_Generate_C15_PLAY_CLAIM(vWork_.data(), vWork_.size(), d.sEndTime.c_str(),
                                                                   d.sFileName.c_str(), "ByName",
                                                                   d.sBeginTime.c_str(), dev.sSessionId.c_str());
  if (text == nullptr ||
      !SendXmProDataToUp(d.dwConnId, NPC_F_PVM_DP_HZXM_PGT_CreateProDataPacket(NPC_D_PVM_DP_HZXM_C15_PLAY_CLAIM,
                                                                               dev.dwSessionId, text))) {
    d.iError = 12;
    StopDownloadFlow(cam, d);
    return;
  }
  d.iState = NPC_D_PVM_DP_HZXM_DOWN_STATE_CLAIM_SENT;
  d.tStateTime = Now();
}

void NPC_C_PVM_DP_HZXM_Protocol::DoProData_C15_DOWNLOAD_CLAIM_RSP(Dev& dev, Camera& cam, Download& d) {
  if (d.iState != NPC_D_PVM_DP_HZXM_DOWN_STATE_CLAIM_SENT) {
    npc::LogF(2, "NPC_F_PVM_HZXM_DOWN_DoProData_C15_PLAY_CLAIM_RSP state %d error.", d.iState);
    return;
  }
  const NPC_INT ret = NPC_F_PVM_DP_HZXM_RecInt(vRecord_, NPC_D_HZXM_REC_SIDNAME_RET);
  if (ret != NPC_D_PVM_DP_HZXM_RET_OK) {
    npc::LogF(2, "NPC_F_PVM_HZXM_DOWN_DoProData_C15_PLAY_CLAIM_RSP the device refused the download, code %d.", ret);
    d.iError = 20;
    StopDownloadFlow(cam, d);
    return;
  }
  if (dev.dwOrderProTcpConnId == 0) {
    d.iError = 21;
    StopDownloadFlow(cam, d);
    return;
  }
  // The start request goes out on the order connection while the data arrives on the download's
  // own. The action is DownloadStart rather than Start, and the file is always named by name here.
  const char* text = NPC_F_PVM_DP_HZXM_PGT_Generate_C15_PLAY_REQ(vWork_.data(), vWork_.size(), "DownloadStart",
                                                                 d.sEndTime.c_str(), d.sFileName.c_str(), "ByName",
                                                                 d.sBeginTime.c_str(), dev.sSessionId.c_str());
  Bytes pkt;
  if (text != nullptr) {
    pkt = NPC_F_PVM_DP_HZXM_PGT_CreateProDataPacket(NPC_D_PVM_DP_HZXM_C15_PLAY_REQ, dev.dwSessionId, text);
    pkt[12] = NPC_BYTE(cam.iChNo);
  }
  if (text == nullptr || !SendXmProDataToUp(dev.dwOrderProTcpConnId, pkt)) {
    d.iError = 22;
    StopDownloadFlow(cam, d);
    return;
  }
  d.bStarted = true;
  d.iState = NPC_D_PVM_DP_HZXM_DOWN_STATE_DOWNLOADING;
  d.tStateTime = Now();
  SendDownloadState(cam, d, 2, 0);
}

// Takes frames out as fast as they arrive, since a download is not paced. Each call ends with a
// progress message, also when no frame was complete, and the end of the data may come with an
// empty body.
void NPC_C_PVM_DP_HZXM_Protocol::DoProData_C15_DOWNLOAD_DATA(Camera& cam, Download& d, const uint8_t* body,
                                                             size_t len, bool end) {
  if (len > 0 && !d.tBuf.Append(body, len)) {
    npc::LogF(2, "NPC_F_PVM_HZXM_DOWN_DoProData_C15_DOWNLOAD_DATA buffer full, emptied.");
    d.tBuf.Clear();
    d.bRealign = true;
  }
  d.ullBytesRecv += len;
  _NPC_S_MON_MEDIA_FRAME_HEAD h;
  while (d.tBuf.Held() > 0) {
    // At the beginning and after lost data the buffer does not start at a frame boundary, so the
    // next frame start is searched first. If none is found yet, the flag stays set and the search
    // goes on with the next data.
    if (d.bRealign) {
      if (!NPC_F_PVM_DP_HZXM_SP_QueryErrorNextFrameData(d.tBuf)) break;
      d.bRealign = false;
    }
    NPC_BOOL lost = NPC_FALSE;
    if (!NPC_F_PVM_DP_HZXM_SP_GetFrameData(d.tBuf, &h, vPayload_, &lost)) {
      // Without a loss the frame is just incomplete and waits for the next data. After a loss the
      // download realigns and holds frames back until an I-frame.
      if (lost) {
        d.bIFrameSeen = false;
        d.bRealign = true;
      }
      break;
    }
    ++d.dwFrames;
    const bool iframe = h.dwMediaType == NPC_D_MON_MEDIA_TYPE_VIDEO && h.dwFrameType == NPC_D_MON_FRAME_TYPE_I;
    if (!d.bIFrameSeen) {
      if (!iframe) continue;
      d.bIFrameSeen = true;
    }
    // A missing rate counts as 25, which also keeps the division for the position from failing.
    // Video frames without a rate of their own get the one in use.
    if (iframe) d.iFrameRate = h.dwFrameRate >= 1 ? NPC_INT(h.dwFrameRate) : 25;
    if (d.iFrameRate < 1) d.iFrameRate = 25;
    d.iPosition = NPC_INT(d.dwFrames / NPC_DWORD(d.iFrameRate));
    if (h.dwFrameRate < 1 && h.dwMediaType == NPC_D_MON_MEDIA_TYPE_VIDEO) h.dwFrameRate = NPC_DWORD(d.iFrameRate);
    h.dwEndMark = 0;
    h.dwPosition = NPC_DWORD(d.iPosition);
    h.dwDuration = NPC_DWORD(d.iRangeLen);
    SendDownloadFrame(cam, d, h, vPayload_.data(), h.dwDataLen);
  }
  NPC_INT progress = 0;
  if (d.iRangeLen > 0)
    progress = NPC_INT(int64_t(d.iPosition) * 100 / d.iRangeLen);
  else if (d.dwSizeWord > 0)
    progress = NPC_INT(d.ullBytesRecv * 100 / d.dwSizeWord);
  progress = std::clamp(progress, 0, 100);
  SendDownloadState(cam, d, 2, progress);
  if (end) {
    npc::InfoF("XM camera %08x: 下载数据结束标志, download %08x", cam.dwCameraConnId, d.dwDownloadId);
    // The end is told twice, as an empty frame with end mark 2 in the data and as state 3 with 100
    // percent. The slot and its connection stay in use until StopDownloadFlow runs.
    _NPC_S_MON_MEDIA_FRAME_HEAD e;
    e.dwEndMark = 2;
    SendDownloadFrame(cam, d, e, nullptr, 0);
    SendDownloadState(cam, d, 3, 100);
  }
}

// The one place here that ends a download after its connection was asked for: reports state 4
// unless bStopped is set already, deletes the connection and frees the slot. A failure without a
// number of its own is logged as 99.
void NPC_C_PVM_DP_HZXM_Protocol::StopDownloadFlow(Camera& cam, Download& d) {
  if (!d.bStopped) {
    if (d.iError == 0) d.iError = 99;
    SendDownloadState(cam, d, 4, 0);
    d.bStopped = true;
  }
  npc::InfoF("XM camera %08x: download %08x ends, code %d", cam.dwCameraConnId, d.dwDownloadId, d.iError);
  DeleteLogicConn(d.dwConnId);
  FreeDownload(d);
}

void NPC_C_PVM_DP_HZXM_Protocol::DoOrder_REC_DOWNLOAD_STOP(Bytes& order) {
  Camera* cam = QueryCameraByConnId(RdLe32(order.data() + 24));
  const NPC_DWORD id = RdLe32(order.data() + 28);
  const NPC_DWORD slot = id & 0xFFFF;
  // The checks run from left to right: the slot number is used as an index only after the range
  // test, and the whole id must match so that an old id can't stop a newer download. An unknown
  // download is answered with 0, since it is not running anyway.
  if (cam == nullptr || slot >= NPC_DWORD(NPC_D_PVM_DP_HZXM_MAX_DOWNLOAD) || !cam->aDownload[slot].bUsed ||
      cam->aDownload[slot].dwDownloadId != id) {
    npc::LogF(2, "NPC_F_PVM_HZXM_DoOrderData_ORDER_REC_DOWNLOAD_STOP download %08x not found.", id);
    AnswerOrderNow(order, 0);
    return;
  }
  Download& d = cam->aDownload[slot];
  // Set beforehand so that StopDownloadFlow sends no state 4: the side that ordered the stop gets
  // the answer to its order instead.
  d.bStopped = true;
  StopDownloadFlow(*cam, d);
  AnswerOrderNow(order, 0);
}
