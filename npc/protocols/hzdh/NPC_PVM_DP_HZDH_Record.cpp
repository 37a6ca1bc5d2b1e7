// HZDH recordings: the per-device queue of record queries with its paging,
// file and time-section playback with seek and pause, and the pacing of the
// played frames by the timer service while the device is throttled.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "npc/bus/NPC_PVM_Msg.h"
#include "npc/bus/NPC_VPI_TOOLS_MediaFrameList.h"
#include "npc/protocols/hzdh/NPC_PVM_DP_HZDH_Protocol.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "npc/runtime/NPC_SYS_Timer.h"
#include "npc/runtime/NPC_TOOLS_Queue.h"

namespace hz = npc::hzdh;

namespace {

// Whole seconds, the unit in which query limits and play state times are kept here.
uint64_t Now() { return npc::Clock::NowSec(); }

// Order messages, head included.
constexpr size_t kRecFileOrderSize = 60;   // 0x220; the count goes to +56
constexpr size_t kNspFileOrderSize = 92;   // 0x221; the count goes to +88
constexpr size_t kOwnQueryOrderSize = 60;  // the time-section query
constexpr size_t kPlayFileOrderMin = 160;  // 0x223 up to the range flag
// Two 12-byte times follow the fixed part at +160 and +172, so 160 + 24 = 184.
constexpr size_t kPlayFileRangeMin = 184;  // with the range
constexpr size_t kTimeSectOrderMin = 52;   // 0x226
constexpr size_t kCtrlOrderMin = 36;       // 0x225

// Saturates instead of wrapping: -5 gives 0, and 5,000,000,000 gives 4,294,967,295. A frame
// stamped before the range start therefore reports position 0 and not a huge number.
NPC_DWORD Clamp32(int64_t v) { return v <= 0 ? 0 : v >= int64_t(UINT32_MAX) ? UINT32_MAX : NPC_DWORD(v); }

}  // namespace

// ---- for tests ---------------------------------------------------------------

const _NPC_S_PVM_DP_HZDH_CAMERA_DATA* NPC_C_PVM_DP_HZDH_Protocol::TestCamera(NPC_DWORD cameraConnId) {
  Dev* d = FindCameraDev(cameraConnId);
  return d ? &d->rec.tCamera : nullptr;
}

// Counts the query in progress as well as the waiting ones. A non-empty vCurrent is what marks a
// query as in progress.
size_t NPC_C_PVM_DP_HZDH_Protocol::TestQueries(NPC_DWORD cameraConnId) {
  Dev* d = FindCameraDev(cameraConnId);
  if (d == nullptr) return 0;
  return (d->rec.tQuery.vCurrent.empty() ? 0 : 1) + d->rec.tQuery.qWaiting.size();
}

// ---- record queries ----------------------------------------------------------

void NPC_C_PVM_DP_HZDH_Protocol::DoRecFileQueryRequest(const uint8_t* msg, size_t len, NPC_DWORD camId) {
  Dev* d = FindCameraDev(camId);
  if (d == nullptr) {
    out_.AnswerOrder(msg, len, NPC_D_PVM_ERRORCODE_RESOURCE_NOT_EXIST);
    return;
  }
  const NPC_DWORD id = npc::RdLe32(msg);
  // The id picks the minimum size, because the count field that the answer fills in lies at the
  // end of each fixed part. Any id other than the 0x220 query is held to the longer 92 bytes.
  if (len < (id == NPC_D_PVM_ORDER_QUERY_RECFILE ? kRecFileOrderSize : kNspFileOrderSize)) {
    Log("NPC_F_PVM_HZDH_REC_DoRecFileQueryRequest order too short.");
    out_.AnswerOrder(msg, len, NPC_D_PVM_ERRORCODE_PARAM_ERROR);
    return;
  }
  if (!QueueQuery(*d, msg, len)) {
    Log("NPC_F_PVM_HZDH_REC_DoRecFileQueryRequest queue full.");
    out_.AnswerOrder(msg, len, NPC_D_PVM_ERRORCODE_SYSTEM_ERROR);
  }
}

// False means only that the waiting list is full and nobody has answered the order yet. When the
// query is taken but cannot start, FailQuery has already dealt with it and the result is still
// true, so the caller must not answer again.
bool NPC_C_PVM_DP_HZDH_Protocol::QueueQuery(Dev& d, const uint8_t* msg, size_t len) {
  _NPC_S_PVM_DP_HZDH_REC_QUERY_DATA& q = d.rec.tQuery;
  if (!q.vCurrent.empty()) {
    if (q.qWaiting.size() >= NPC_D_PVM_DP_HZDH_QUERY_MAX_WAITING) return false;
    // One query runs per device at a time. The message is copied because it is read again when its
    // turn comes and once more for the answer.
    q.qWaiting.emplace_back(msg, msg + len);
    return true;
  }
  q.vCurrent.assign(msg, msg + len);
  if (!StartRecFileQueryFlow(d)) FailQuery(d, NPC_D_PVM_ERRORCODE_SYSTEM_ERROR);
  return true;
}

// Turns the order in vCurrent into search parameters and asks for the first page. It answers
// nothing on failure: the caller has to report the error and clear vCurrent, as QueueQuery and
// StartNextQuery do.
bool NPC_C_PVM_DP_HZDH_Protocol::StartRecFileQueryFlow(Dev& d) {
  _NPC_S_PVM_DP_HZDH_REC_QUERY_DATA& q = d.rec.tQuery;
  const std::vector<uint8_t>& m = q.vCurrent;
  if (m.size() < kOwnQueryOrderSize) return false;
  const NPC_DWORD id = npc::RdLe32(m.data());
  const NPC_INT camChannel = d.rec.tCamera.iChannel;
  // Offsets of the start and end times, 12 bytes each. The 0x220 order and the module's own query
  // share this layout; the 0x221 case moves them to 64 and 76.
  size_t startOff = 28, endOff = 40;
  switch (id) {
    case NPC_D_PVM_ORDER_QUERY_RECFILE: {
      q.iKind = NPC_D_PVM_DP_HZDH_QUERY_KIND_RECFILE;
      // The camera's channel counts from 0 while the device request counts from 1, so channel 0 is
      // sent as 1.
      q.byChannel = NPC_BYTE(camChannel + 1);
      const NPC_DWORD type = npc::RdLe32(m.data() + 52);
      // Maps the order's record type to the device's: 2 stays 2, 8 becomes 1, and everything else
      // becomes 0.
      q.byType = type == 2 ? 2 : type == 8 ? 1 : 0;
      break;
    }
    case NPC_D_PVM_ORDER_NSP_QUERY_FILE: {
      if (m.size() < kNspFileOrderSize) return false;
      q.iKind = NPC_D_PVM_DP_HZDH_QUERY_KIND_NSP_FILE;
      const int32_t ch = int32_t(npc::RdLe32(m.data() + 28));
      // The upper limit keeps ch + 1 clear of 255, the value used for -1: channel 253 becomes 254,
      // still distinct from it.
      if (ch != -1 && (ch < 0 || ch > 253)) {
        Log("NPC_F_PVM_HZDH_REC_StartRecFileQueryFlow channel out of range.");
        return false;
      }
      q.byChannel = ch == -1 ? 255 : NPC_BYTE(ch + 1);
      q.byType = 0;
      startOff = 64;
      endOff = 76;
      break;
    }
    case NPC_D_PVM_DP_HZDH_OWN_QUERY_ORDER_ID:
      q.iKind = NPC_D_PVM_DP_HZDH_QUERY_KIND_TIME_SECT;
      q.byChannel = NPC_BYTE(camChannel + 1);
      q.byType = 0;
      break;
    default:
      Log("NPC_F_PVM_HZDH_REC_StartRecFileQueryFlow iMsgId error.");
      return false;
  }
  q.dwCameraConnId = npc::RdLe32(m.data() + 24);
  q.tStart = hz::ReadTd(m.data() + startOff);
  q.tEnd = hz::ReadTd(m.data() + endOff);
  q.llStart = hz::TdToTimet(q.tStart);
  q.llEnd = hz::TdToTimet(q.tEnd);
  // A negative value marks a time that could not be converted. Both ends are needed: the start
  // opens the first page and the end decides when paging stops.
  if (q.llStart < 0 || q.llEnd < 0) {
    Log("NPC_F_PVM_HZDH_REC_StartRecFileQueryFlow time error.");
    return false;
  }
  // llPageStart moves forward with each page, while llStart keeps the requested start, which is
  // later compared with the playback's range.
  q.llPageStart = q.llStart;
  q.vRecords.clear();
  q.dwCount = 0;
  return SendQueryPage(d);
}

// Asks for one page of records from llPageStart on. Only the start of the search is passed to the
// request; DoRecordList applies the end when the entries arrive.
bool NPC_C_PVM_DP_HZDH_Protocol::SendQueryPage(Dev& d) {
  _NPC_S_PVM_DP_HZDH_REC_QUERY_DATA& q = d.rec.tQuery;
  if (d.rec.iLoginState != NPC_D_PVM_DP_HZDH_DEV_LOGIN_STATE_LOGGED_IN ||
      !SendDhProData(d.rec.dwOrderConnId, hz::BuildRecordQuery(q.byChannel, q.llPageStart, q.byType))) {
    Log("NPC_F_PVM_HZDH_REC_StartRecFileQueryFlow NPC_F_PVM_HZDH_PRO_SendDhProData_QUERY_RECFILE fail.");
    q.bAwaiting = false;
    return false;
  }
  // Set only after a successful send. DoRecordList drops lists that come while this is false, and
  // DoQueryTimer measures from ulSentTime, so the time limit applies to each page and not to the
  // whole search.
  q.bAwaiting = true;
  q.ulSentTime = Now();
  return true;
}

// Reports a failed query by its origin. An order from outside gets an error answer, while the
// module's own query has no sender to answer and fails the playback waiting for it. The queue is
// left untouched, so it must run before vCurrent is cleared.
void NPC_C_PVM_DP_HZDH_Protocol::AnswerQueryFailure(Dev& d, NPC_INT result) {
  _NPC_S_PVM_DP_HZDH_REC_QUERY_DATA& q = d.rec.tQuery;
  if (q.vCurrent.size() < 4) return;
  if (npc::RdLe32(q.vCurrent.data()) != NPC_D_PVM_DP_HZDH_OWN_QUERY_ORDER_ID) {
    out_.AnswerOrder(q.vCurrent.data(), q.vCurrent.size(), result);
    return;
  }
  // The module's own query: its time-section playback fails.
  Camera& cam = d.rec.tCamera;
  // Timeouts keep their own code; other causes are reported as a failed file query. A camera that
  // has left the QUERY_FILE state is not disturbed.
  if (d.rec.bHasCamera && cam.iPlayState == NPC_D_PVM_DP_HZDH_PLAY_FLOW_STATE_QUERY_FILE)
    FailPlay(d, result == NPC_D_PVM_ERRORCODE_OPERATION_TIMEOUT ? result : NPC_D_PVM_ERRORCODE_QUERY_FILE_FAIL,
             "NPC_F_PVM_HZDH_REC_TP_DoQueryFileOver record query fail.");
}

// The order matters: AnswerQueryFailure reads the order from vCurrent, and EndQuery clears it and
// may load the next one.
void NPC_C_PVM_DP_HZDH_Protocol::FailQuery(Dev& d, NPC_INT result) {
  AnswerQueryFailure(d, result);
  EndQuery(d);
}

void NPC_C_PVM_DP_HZDH_Protocol::EndQuery(Dev& d) {
  _NPC_S_PVM_DP_HZDH_REC_QUERY_DATA& q = d.rec.tQuery;
  q.vCurrent.clear();
  // Swapping with an empty vector gives the memory back, which clear() would not do; a long search
  // can leave a large buffer.
  std::vector<uint8_t>().swap(q.vRecords);
  q.dwCount = 0;
  q.bAwaiting = false;
  StartNextQuery(d);
}

void NPC_C_PVM_DP_HZDH_Protocol::StartNextQuery(Dev& d) {
  _NPC_S_PVM_DP_HZDH_REC_QUERY_DATA& q = d.rec.tQuery;
  // Tries waiting queries until one starts or none is left. Failures are handled inside the loop
  // and not through FailQuery, which would call back into this method and nest once for each
  // failing query.
  while (q.vCurrent.empty() && !q.qWaiting.empty()) {
    q.vCurrent = std::move(q.qWaiting.front());
    q.qWaiting.pop_front();
    if (StartRecFileQueryFlow(d)) return;
    AnswerQueryFailure(d, NPC_D_PVM_ERRORCODE_SYSTEM_ERROR);
    q.vCurrent.clear();
    q.bAwaiting = false;
  }
}

void NPC_C_PVM_DP_HZDH_Protocol::DoQueryTimer(Dev& d, uint64_t now) {
  _NPC_S_PVM_DP_HZDH_REC_QUERY_DATA& q = d.rec.tQuery;
  if (!q.bAwaiting || now - q.ulSentTime < NPC_D_PVM_DP_HZDH_QUERY_LIMIT_SEC) return;
  Log("NPC_F_PVM_HZDH_REC_DoRecFileQueryRequest no record list in time.");
  FailQuery(d, NPC_D_PVM_ERRORCODE_OPERATION_TIMEOUT);
}

// Adds one entry to the answer in the layout of the query kind. Time-section queries use the same
// layout as 0x220, and TpDoQueryFileOver steps through the result by that record size.
void NPC_C_PVM_DP_HZDH_Protocol::AppendRecord(_NPC_S_PVM_DP_HZDH_REC_QUERY_DATA& q, const hz::RecordEntry& e,
                                              int64_t start, int64_t end) {
  hz::RecordFile f;
  f.channel = e.channel;
  f.start = start;
  f.end = end;
  f.sizeKb = e.sizeKb;
  f.param1 = e.param1;
  f.param2 = e.param2;
  f.param3 = e.param3;
  // The name carries channel, times, size and parameters. Playback gets them back with
  // ParseRecordFileName, so a play order needs nothing from the earlier query.
  const std::string name = hz::MakeRecordFileName(f);
  const bool nsp = q.iKind == NPC_D_PVM_DP_HZDH_QUERY_KIND_NSP_FILE;
  const size_t at = q.vRecords.size();
  // The new bytes are zeroed, so fields not written below read as 0. The pointer is taken after
  // the resize because growing may move the buffer.
  q.vRecords.resize(at + (nsp ? NPC_D_PVM_DP_HZDH_NSP_FILE_RECORD_SIZE : NPC_D_PVM_DP_HZDH_RECFILE_RECORD_SIZE), 0);
  uint8_t* r = q.vRecords.data() + at;
  npc::WrFixedStr(r, 128, name);
  const NPC_DWORD duration = Clamp32(end - start);
  if (nsp) {
    npc::WrLe32(r + 128, NPC_DWORD(e.channel));
    npc::WrLe32(r + 136, 1);
    hz::WriteTd(r + 148, hz::TimetToTd(start));
    hz::WriteTd(r + 160, hz::TimetToTd(end));
    npc::WrLe32(r + 172, duration);
    npc::WrLe32(r + 176, e.sizeKb);
    npc::WrLe32(r + 180, 1);
    npc::WrLe32(r + 188, 1);
    npc::WrLe32(r + 192, 25);
  } else {
    npc::WrLe32(r + 128, duration);
    // Kilobytes to bytes, multiplied in 64 bits and then limited: 5,000,000 KB would be
    // 5,120,000,000 bytes and is written as 4,294,967,295.
    npc::WrLe32(r + 132, Clamp32(int64_t(e.sizeKb) * 1024));
    npc::WrLe32(r + 136, 1);
    hz::WriteTd(r + 140, hz::TimetToTd(start));
    hz::WriteTd(r + 152, hz::TimetToTd(end));
    npc::WrLe16(r + 164, 1);
    npc::WrLe16(r + 166, uint16_t(e.param2));
    npc::WrLe32(r + 168, e.param3);
  }
  ++q.dwCount;
}

// Takes one page of the device's list, then either asks for the next page and stays the current
// query, or delivers the collected records and lets the next query start.
void NPC_C_PVM_DP_HZDH_Protocol::DoRecordList(Dev& d, const uint8_t* m, size_t len) {
  _NPC_S_PVM_DP_HZDH_REC_QUERY_DATA& q = d.rec.tQuery;
  if (!q.bAwaiting || q.vCurrent.empty()) {
    Log("NPC_F_PVM_HZDH_DoDhProData_QUERY_RECFILE_RSP state error.");
    return;
  }
  // Cleared before anything else, so that a second list for the same request is dropped.
  // SendQueryPage sets it again if another page is needed.
  q.bAwaiting = false;
  // After the head the list must hold whole entries only; a remainder fails the query. A list with
  // no entries is valid and ends the search.
  if (len < hz::kHeadSize || (len - hz::kHeadSize) % hz::kRecordEntrySize != 0) {
    Log("NPC_F_PVM_HZDH_DoDhProData_QUERY_RECFILE_RSP record list length error.");
    FailQuery(d, NPC_D_PVM_ERRORCODE_SYSTEM_ERROR);
    return;
  }
  const size_t n = (len - hz::kHeadSize) / hz::kRecordEntrySize;
  bool done = false;
  int64_t lastEnd = 0;
  for (size_t i = 0; i < n && !done; ++i) {
    const hz::RecordEntry e = hz::ReadRecordEntry(m + hz::kHeadSize + i * hz::kRecordEntrySize);
    const int64_t start = hz::PackedToTimet(e.startPacked);
    const int64_t end = hz::PackedToTimet(e.endPacked);
    // Stored before the readability check, so it describes the last entry looked at even if that
    // one is skipped. If its end is unreadable there is no place to continue from, and the search
    // ends with what was collected.
    lastEnd = end;
    if (start < 0 || end < 0) {
      Log("NPC_F_PVM_HZDH_DoDhProData_QUERY_RECFILE_RSP entry time unreadable, skipped.");
      continue;
    }
    // The end of the window is exclusive. With a window ending at 9000, an entry starting at 9000
    // ends the search and is not added.
    if (start >= q.llEnd) {
      done = true;
      break;
    }
    // Reaching the limit is not an error: the records collected so far are delivered as the
    // result.
    if (q.dwCount >= NPC_D_PVM_DP_HZDH_QUERY_MAX_RECORDS) {
      Log("NPC_F_PVM_HZDH_DoDhProData_QUERY_RECFILE_RSP record limit reached, search ends.");
      done = true;
      break;
    }
    AppendRecord(q, e, start, end);
  }
  if (!done && n > 0 && lastEnd > 0 && lastEnd < q.llEnd) {
    // The next page begins one second after the last entry. If that ended at 5000 and the window
    // ends at 9000, the next request starts at 5001.
    const int64_t next = lastEnd + 1;
    if (next <= q.llPageStart) {
      // The device would hand the same page again.
      Log("NPC_F_PVM_HZDH_DoDhProData_QUERY_RECFILE_RSP next page not later, search ends.");
    } else {
      q.llPageStart = next;
      if (!SendQueryPage(d)) FailQuery(d, NPC_D_PVM_ERRORCODE_SYSTEM_ERROR);
      // The query stays current and keeps its records; the next list continues from here.
      return;
    }
  }
  // The query is over.
  if (q.iKind == NPC_D_PVM_DP_HZDH_QUERY_KIND_TIME_SECT) {
    std::vector<uint8_t> records;
    // Moves the records out before the playback starts, so that TpDoQueryFileOver works on its own
    // copy and not on the query's buffer.
    records.swap(q.vRecords);
    const NPC_DWORD count = q.dwCount;
    const int64_t ws = q.llStart, we = q.llEnd;
    Camera& cam = d.rec.tCamera;
    // The camera may have been stopped or given another section while the query ran. The records
    // are used only if it still waits for exactly this window; otherwise they are dropped.
    if (d.rec.bHasCamera && cam.dwCameraConnId == q.dwCameraConnId &&
        cam.iPlayState == NPC_D_PVM_DP_HZDH_PLAY_FLOW_STATE_QUERY_FILE && cam.tBack.llRangeStart == ws &&
        cam.tBack.llRangeEnd == we)
      TpDoQueryFileOver(d, records, count);
  } else {
    const size_t fixed = q.iKind == NPC_D_PVM_DP_HZDH_QUERY_KIND_NSP_FILE ? kNspFileOrderSize : kRecFileOrderSize;
    // The answer is the order's fixed part followed by the records. The count takes the last four
    // bytes of the fixed part, +56 or +88, and +20 holds the size after the first 24 bytes: with
    // no records that is 60 - 24 = 36 for 0x220.
    std::vector<uint8_t> a(fixed + q.vRecords.size(), 0);
    std::memcpy(a.data(), q.vCurrent.data(), std::min(fixed, q.vCurrent.size()));
    npc::WrLe32(a.data() + fixed - 4, q.dwCount);
    if (!q.vRecords.empty()) std::memcpy(a.data() + fixed, q.vRecords.data(), q.vRecords.size());
    npc::WrLe32(a.data() + 20, NPC_DWORD(a.size() - 24));
    out_.AnswerOrder(a.data(), a.size(), 0);
  }
  // Comes last because the answer above is built from vCurrent, which this call clears.
  EndQuery(d);
}

// ---- playback ----------------------------------------------------------------

void NPC_C_PVM_DP_HZDH_Protocol::DoStartPlayRecFile(const uint8_t* msg, size_t len, NPC_DWORD camId) {
  Dev* d = FindCameraDev(camId);
  if (d == nullptr) {
    out_.AnswerOrder(msg, len, NPC_D_PVM_ERRORCODE_RESOURCE_NOT_EXIST);
    return;
  }
  if (len < kPlayFileOrderMin) {
    out_.AnswerOrder(msg, len, NPC_D_PVM_ERRORCODE_PARAM_ERROR);
    return;
  }
  Camera& cam = d->rec.tCamera;
  if (RefusedWhileWaiting(cam, msg, len)) return;
  // A new play order replaces the running one. The old flow is stopped before the new order is
  // saved and tBack is filled.
  if (cam.iPlayState != NPC_D_PVM_DP_HZDH_PLAY_FLOW_STATE_IDLE || cam.dwMediaConnId != 0) StopPlayFlow(*d);
  if (!cam.tOrder.Save(msg, len)) {
    out_.AnswerOrder(msg, len, NPC_D_PVM_ERRORCODE_SYSTEM_ERROR);
    return;
  }
  hz::RecordFile f;
  // The play data comes entirely from the name. One that does not parse, or that describes a file
  // without positive length, cannot be played.
  if (!hz::ParseRecordFileName(npc::RdFixedStr(msg + 28, 128), &f) || f.end <= f.start) {
    FailPlay(*d, NPC_D_PVM_ERRORCODE_SYSTEM_ERROR, "NPC_F_PVM_HZDH_DoOrderData_ORDER_START_PLAY_RECFILE file name error.");
    return;
  }
  _NPC_S_PVM_DP_HZDH_BACKPLAY_DATA& b = cam.tBack;
  b.iFileChannel = f.channel;
  b.dwFileSize = f.sizeKb;
  b.byParam1 = NPC_BYTE(f.param1);
  b.dwParam2 = f.param2;
  b.llFileStart = f.start;
  b.llFileEnd = f.end;
  if (npc::RdLe32(msg + 156) != 0) {
    // An order that sets the range flag but is too short for the range yields -1 and fails the
    // check below, without reading past the message.
    const int64_t rs = len >= kPlayFileRangeMin ? hz::TdToTimet(hz::ReadTd(msg + 160)) : -1;
    const int64_t re = len >= kPlayFileRangeMin ? hz::TdToTimet(hz::ReadTd(msg + 172)) : -1;
    // The range must have a positive length and lie within the file. For a file from 1000 to 1600,
    // the range 1000 to 1600 passes, while 900 to 1200 is refused.
    if (rs < 0 || re < 0 || !(f.start <= rs && rs < re && re <= f.end)) {
      FailPlay(*d, NPC_D_PVM_ERRORCODE_PARAM_ERROR,
               "NPC_F_PVM_HZDH_DoOrderData_ORDER_NSP_QUERY_FILE ctrl time error.");
      return;
    }
    b.llRangeStart = rs;
    b.llRangeEnd = re;
    b.llDuration = re - rs;
    b.ullPlaySize = (rs == f.start || re == f.end) ? f.sizeKb : hz::CoveredSize(f.sizeKb, b.llDuration, f.end - f.start);
  } else {
    b.llRangeStart = f.start;
    b.llRangeEnd = f.end;
    b.llDuration = f.end - f.start;
    b.ullPlaySize = f.sizeKb;
  }
  b.bBackplay = true;
  if (!StartBackplayFlow(*d))
    FailPlay(*d, NPC_D_PVM_ERRORCODE_SYSTEM_ERROR,
             "NPC_F_PVM_HZDH_DoOrderData_ORDER_START_PLAY_RECFILE NPC_F_PVM_HZDH_StartCameraRealplayOrBackplayFlow fail.");
}

// Only opens the media connection. The play request itself goes out in SendPlaybackRequest, which
// reads tBack, so that must be filled before this call.
bool NPC_C_PVM_DP_HZDH_Protocol::StartBackplayFlow(Dev& d) { return OpenMediaConn(d); }

// Plays a time span that may cover several files. It first queues a record query of its own
// through the same queue as outside queries; TpDoQueryFileOver then builds the play list from the
// result.
void NPC_C_PVM_DP_HZDH_Protocol::DoPlaybackByTimeSect(const uint8_t* msg, size_t len, NPC_DWORD camId) {
  Dev* d = FindCameraDev(camId);
  if (d == nullptr) {
    out_.AnswerOrder(msg, len, NPC_D_PVM_ERRORCODE_RESOURCE_NOT_EXIST);
    return;
  }
  if (len < kTimeSectOrderMin) {
    out_.AnswerOrder(msg, len, NPC_D_PVM_ERRORCODE_PARAM_ERROR);
    return;
  }
  Camera& cam = d->rec.tCamera;
  if (RefusedWhileWaiting(cam, msg, len)) return;
  if (cam.iPlayState != NPC_D_PVM_DP_HZDH_PLAY_FLOW_STATE_IDLE || cam.dwMediaConnId != 0) StopPlayFlow(*d);
  if (!cam.tOrder.Save(msg, len)) {
    out_.AnswerOrder(msg, len, NPC_D_PVM_ERRORCODE_SYSTEM_ERROR);
    return;
  }
  const int64_t start = hz::TdToTimet(hz::ReadTd(msg + 28));
  const int64_t end = hz::TdToTimet(hz::ReadTd(msg + 40));
  if (start < 0 || end < 0 || start >= end) {
    FailPlay(*d, NPC_D_PVM_ERRORCODE_PARAM_ERROR,
             "NPC_F_PVM_HZDH_DoOrderData_ORDER_START_PLAY_RECFILE Start or end time error.");
    return;
  }
  _NPC_S_PVM_DP_HZDH_BACKPLAY_DATA& b = cam.tBack;
  b.llRangeStart = start;
  b.llRangeEnd = end;
  b.llDuration = end - start;
  b.bBackplay = true;
  b.bTimeSect = true;
  uint8_t own[kOwnQueryOrderSize] = {};
  npc::WrLe32(own, NPC_D_PVM_DP_HZDH_OWN_QUERY_ORDER_ID);
  npc::WrLe32(own + 20, NPC_DWORD(kOwnQueryOrderSize - 24));
  npc::WrLe32(own + 24, cam.dwCameraConnId);
  // Copies both 12-byte times at once. They land at +28 and +40, where StartRecFileQueryFlow reads
  // them.
  std::memcpy(own + 28, msg + 28, 24);
  // Must be set before QueueQuery. The query can fail inside that call, and AnswerQueryFailure
  // fails the playback only if it finds this state.
  cam.iPlayState = NPC_D_PVM_DP_HZDH_PLAY_FLOW_STATE_QUERY_FILE;
  cam.ulStateTime = Now();
  if (!QueueQuery(*d, own, sizeof(own)))
    FailPlay(*d, NPC_D_PVM_ERRORCODE_QUERY_FILE_FAIL, "NPC_F_PVM_HZDH_REC_DoRecFileQueryRequest queue full.");
}

void NPC_C_PVM_DP_HZDH_Protocol::TpDoQueryFileOver(Dev& d, const std::vector<uint8_t>& records, NPC_DWORD count) {
  Camera& cam = d.rec.tCamera;
  _NPC_S_PVM_DP_HZDH_BACKPLAY_DATA& b = cam.tBack;
  const size_t size = NPC_D_PVM_DP_HZDH_RECFILE_RECORD_SIZE;
  // Checked once here so that the loop can read a 128-byte name from each record without further
  // bounds checks.
  if (size_t(count) * size > records.size()) {
    FailPlay(d, NPC_D_PVM_ERRORCODE_SYSTEM_ERROR, "NPC_F_PVM_HZDH_REC_TP_DoQueryFileOver record count error.");
    return;
  }
  b.vItems.clear();
  for (NPC_DWORD i = 0; i < count; ++i) {
    hz::RecordFile f;
    if (!hz::ParseRecordFileName(npc::RdFixedStr(records.data() + i * size, 128), &f)) {
      FailPlay(d, NPC_D_PVM_ERRORCODE_SYSTEM_ERROR, "NPC_F_PVM_HZDH_REC_TP_DoQueryFileOver file name error.");
      return;
    }
    // Keeps files that overlap the section. For a section from 100 to 200, a file from 50 to 100
    // only touches it and is skipped; one from 150 to 260 stays and is clipped to 150 to 200.
    if (!(f.end > b.llRangeStart && f.start < b.llRangeEnd) || f.end <= f.start) continue;
    _NPC_S_PVM_DP_HZDH_PLAY_ITEM it;
    it.iChannel = f.channel;
    it.llFileStart = f.start;
    it.llFileEnd = f.end;
    it.dwFileSize = f.sizeKb;
    it.byParam1 = NPC_BYTE(f.param1);
    it.dwParam2 = f.param2;
    it.llClipStart = b.llRangeStart > f.start ? b.llRangeStart : f.start;
    it.llClipEnd = b.llRangeEnd < f.end ? b.llRangeEnd : f.end;
    const bool clipped = it.llClipStart != f.start || it.llClipEnd != f.end;
    // A clipped file counts with the part of its size that its clip covers, here 50 of 110 seconds
    // in the case of 150 to 260; a whole file keeps its full size.
    it.ullClipSize = clipped ? hz::CoveredSize(f.sizeKb, it.llClipEnd - it.llClipStart, f.end - f.start) : f.sizeKb;
    b.vItems.push_back(it);
  }
  if (b.vItems.empty()) {
    FailPlay(d, NPC_D_PVM_ERRORCODE_QUERY_FILE_FAIL, "NPC_F_PVM_HZDH_REC_TP_DoQueryFileOver no recording in the section.");
    return;
  }
  // Files play in time order, whatever order the device listed them in. The jump also relies on
  // this when it searches for the first clip ending after its target.
  std::stable_sort(b.vItems.begin(), b.vItems.end(),
                   [](const auto& x, const auto& y) { return x.llClipStart < y.llClipStart; });
  b.uNextItem = 0;
  b.bBackplay = true;
  b.bTimeSect = true;
  if (!StartBackplayFlow(d))
    FailPlay(d, NPC_D_PVM_ERRORCODE_SYSTEM_ERROR,
             "NPC_F_PVM_HZDH_REC_TP_DoQueryFileOver NPC_F_PVM_HZDH_StartCameraRealplayOrBackplayFlow fail.");
}

namespace {

// The channel of what is being played: the file's, or the current item's.
NPC_INT PlayChannel(const _NPC_S_PVM_DP_HZDH_BACKPLAY_DATA& b) {
  if (!b.bTimeSect) return b.iFileChannel;
  // SendPlaybackRequest has already moved uNextItem past the item it requested, so the playing one
  // is at uNextItem - 1.
  size_t i = b.uNextItem > 0 ? b.uNextItem - 1 : 0;
  return i < b.vItems.size() ? b.vItems[i].iChannel : 0;
}

}  // namespace

void NPC_C_PVM_DP_HZDH_Protocol::SendPlaybackRequest(Dev& d) {
  Camera& cam = d.rec.tCamera;
  _NPC_S_PVM_DP_HZDH_BACKPLAY_DATA& b = cam.tBack;
  hz::Bytes req;
  if (b.bTimeSect) {
    if (b.uNextItem >= b.vItems.size()) {
      FailPlay(d, NPC_D_PVM_ERRORCODE_CONNECT_FAIL,
               "NPC_F_PVM_HZDH_DoDhProData_SETUP_CONNECT iTpNextPlayFileIndex error.");
      return;
    }
    const _NPC_S_PVM_DP_HZDH_PLAY_ITEM& it = b.vItems[b.uNextItem];
    const int64_t start = b.bJump ? b.llJumpStart : it.llClipStart;
    // The jump start is good for one request. Cleared here, it leaves the following items to begin
    // at their own clip start.
    b.bJump = false;
    req = hz::BuildPlayback(it.iChannel, start, it.llClipEnd, it.byParam1, it.dwParam2);
    ++b.uNextItem;
  } else {
    req = hz::BuildPlayback(b.iFileChannel, b.llRangeStart, b.llRangeEnd, b.byParam1, b.dwParam2);
  }
  if (req.empty() || !SendDhProData(d.rec.dwOrderConnId, req)) {
    FailPlay(d, NPC_D_PVM_ERRORCODE_CONNECT_FAIL,
             "NPC_F_PVM_HZDH_DoDhProData_SETUP_CONNECT NPC_F_PVM_HZDH_PRO_SendDhProData_PLAYBACK fail.");
    return;
  }
  // The timer runs before the state becomes PLAYING, because frames leave the list only on its
  // ticks.
  if (!SetPaceTimer(cam)) {
    FailPlay(d, NPC_D_PVM_ERRORCODE_SYSTEM_ERROR, "NPC_F_PVM_HZDH_DoDhProData_SETUP_CONNECT NPC_F_SYS_TIMER_SetTimer fail.");
    return;
  }
  b.bDevPaused = false;  // a new request streams from its start
  cam.tOrder.Answer(out_, 0);
  cam.iPlayState = NPC_D_PVM_DP_HZDH_PLAY_FLOW_STATE_PLAYING;
  cam.ulStateTime = Now();
}

// In a time section the end of one file opens a connection for the next. If that fails, the
// playback ends normally with its end marker instead of as an error. The bEnded check keeps a
// second end from adding another marker.
void NPC_C_PVM_DP_HZDH_Protocol::BackplayFileEnd(Dev& d) {
  Camera& cam = d.rec.tCamera;
  _NPC_S_PVM_DP_HZDH_BACKPLAY_DATA& b = cam.tBack;
  if (b.bEnded) return;
  if (b.bTimeSect && b.uNextItem < b.vItems.size()) {
    if (OpenMediaConn(d)) return;
    Log("NPC_F_PVM_HZDH_REC_TP_PlayNextFile NPC_F_PVM_HZDH_StartCameraRealplayOrBackplayFlow fail.");
  }
  EndBackplay(d);
}

// Closes the media connection and puts an end marker behind the frames still in the list. Position
// and duration are equal in it, so the receiver sees the playback as complete. Without a frame
// list there is nobody to mark the end for.
void NPC_C_PVM_DP_HZDH_Protocol::EndBackplay(Dev& d) {
  Camera& cam = d.rec.tCamera;
  _NPC_S_PVM_DP_HZDH_BACKPLAY_DATA& b = cam.tBack;
  DeleteConn(cam.dwMediaConnId);
  cam.dwMediaConnId = 0;
  if (b.hFrameList == nullptr) return;
  _NPC_S_MON_MEDIA_FRAME_HEAD end;
  end.dwMediaType = NPC_D_MON_MEDIA_TYPE_VIDEO;
  end.dwEndMark = NPC_D_MON_END_MARK_PLAYBACK_STOP;
  end.dwPosition = Clamp32(b.llDuration);
  end.dwDuration = Clamp32(b.llDuration);
  if (!NPC_F_VPI_TOOLS_MFL_AddFrameData(b.hFrameList, &end, nullptr, 0))
    Log("NPC_F_PVM_HZDH_REC_EndBackplay NPC_F_VPI_TOOLS_MFL_AddFrameData fail.");
  // From now on AddBackplayFrame drops new frames, so nothing can follow the marker.
  b.bEnded = true;
  // The pacer hands the marker on after the frames before it.
  cam.iPlayState = NPC_D_PVM_DP_HZDH_PLAY_FLOW_STATE_PLAYING;
  SetPaceTimer(cam);
}

// Moves a time-section playback to an offset in seconds from the section start. The target may lie
// in another file, so it opens a new connection and does not send a seek on the running one.
void NPC_C_PVM_DP_HZDH_Protocol::TpJumpPlay(Dev& d, int64_t offset) {
  Camera& cam = d.rec.tCamera;
  _NPC_S_PVM_DP_HZDH_BACKPLAY_DATA& b = cam.tBack;
  const int64_t target = b.llRangeStart + offset;
  size_t found = b.vItems.size();
  if (target < b.llRangeEnd && offset >= 0) {
    for (size_t i = 0; i < b.vItems.size(); ++i) {
      // Takes the first clip that ends after the target. With clips at 0 to 100 and 150 to 200,
      // offset 40 plays the first from 40, and offset 120 falls in the gap and plays the second
      // from 150.
      if (b.vItems[i].llClipEnd <= target) continue;
      if (i > 0 && b.vItems[i - 1].llClipEnd > target) continue;
      found = i;
      break;
    }
  }
  // Frames from before the jump must not be shown after it. Clearing also removes an end marker
  // still in the list, which makes a jump possible after the last file has arrived.
  NPC_F_VPI_TOOLS_MFL_ClearListData(b.hFrameList);
  if (found == b.vItems.size()) {
    b.bEnded = false;
    EndBackplay(d);
    return;
  }
  b.uNextItem = found;
  cam.tGate.Reset();
  b.bJump = true;
  b.llJumpStart = std::max(target, b.vItems[found].llClipStart);
  b.bDevPaused = false;
  b.bEnded = false;
  if (!OpenMediaConn(d)) {
    Log("NPC_F_PVM_HZDH_REC_TP_JumpPlay NPC_F_PVM_HZDH_StartCameraRealplayOrBackplayFlow fail.");
    EndBackplay(d);
  }
}

void NPC_C_PVM_DP_HZDH_Protocol::DoCtrlPlayRecFile(const uint8_t* msg, size_t len, NPC_DWORD camId) {
  Dev* d = FindCameraDev(camId);
  if (d == nullptr) {
    out_.AnswerOrder(msg, len, NPC_D_PVM_ERRORCODE_RESOURCE_NOT_EXIST);
    return;
  }
  if (len < kCtrlOrderMin) {
    out_.AnswerOrder(msg, len, NPC_D_PVM_ERRORCODE_PARAM_ERROR);
    return;
  }
  Camera& cam = d->rec.tCamera;
  _NPC_S_PVM_DP_HZDH_BACKPLAY_DATA& b = cam.tBack;
  const NPC_DWORD code = npc::RdLe32(msg + 28);
  switch (code) {
    case 1:
    case 2:
      // Only a flag: the pacer discards its ticks while it is set. Frames then pile up until
      // AfterBackplayPiece pauses the device, and after the user resumes, the shrinking list
      // resumes it.
      if (b.bBackplay) b.bUserPaused = code == 1;
      break;
    case 4: {
      if (!b.bBackplay || cam.iPlayState != NPC_D_PVM_DP_HZDH_PLAY_FLOW_STATE_PLAYING) break;
      const int64_t offset = int64_t(npc::RdLe32(msg + 32));
      if (b.bTimeSect) {
        TpJumpPlay(*d, offset);
        break;
      }
      if (b.bEnded) break;  // the device's part of this playback is over
      NPC_F_VPI_TOOLS_MFL_ClearListData(b.hFrameList);
      b.llSeekOffset = offset;
      // Limited to the range end, so an offset past the end still gives a target that the last
      // frames can reach.
      b.llSeekTarget = std::min(b.llRangeEnd, b.llRangeStart + offset);
      const uint32_t pos = hz::SeekPosition(uint64_t(offset), b.ullPlaySize, uint64_t(std::max<int64_t>(b.llDuration, 0)));
      // The device is paused, moved and resumed, in this order. The chain stops at the first
      // command that cannot be sent.
      const bool sent = SendDhProData(d->rec.dwOrderConnId, hz::BuildPlayPause(b.iFileChannel, false)) &&
                        SendDhProData(d->rec.dwOrderConnId, hz::BuildPlaySeek(b.iFileChannel, pos)) &&
                        SendDhProData(d->rec.dwOrderConnId, hz::BuildPlayPause(b.iFileChannel, true));
      if (!sent) Log("NPC_F_PVM_HZDH_DoOrderData_ORDER_CTRL_PLAY_RECFILE seek not sent.");
      b.bSeeking = true;
      // The sequence ends with a resume, so a pause sent earlier to slow the device down no longer
      // holds.
      b.bDevPaused = false;
      cam.tGate.Reset();
      break;
    }
    default:
      Log("回放控制不支持.");
      out_.AnswerOrder(msg, len, NPC_D_PVM_ERRORCODE_NOT_SUPPORT_OP);
      return;
  }
  out_.AnswerOrder(msg, len, 0);
}

// ---- frames and pacing -------------------------------------------------------

void NPC_C_PVM_DP_HZDH_Protocol::AddBackplayFrame(Camera& cam, _NPC_S_MON_MEDIA_FRAME_HEAD head,
                                                  const uint8_t* payload, size_t len) {
  _NPC_S_PVM_DP_HZDH_BACKPLAY_DATA& b = cam.tBack;
  if (b.hFrameList == nullptr || b.bEnded) return;
  if (head.dwMediaType == NPC_D_MON_MEDIA_TYPE_VIDEO) {
    if (head.dwFrameType == NPC_D_MON_FRAME_TYPE_I && head.dwFrameRate > 0 && head.dwFrameRate <= 1000)
      b.dwFrameRate = head.dwFrameRate;
    else
      head.dwFrameRate = b.dwFrameRate;  // a rate of 0 never divides: the remembered one
  }
  const int64_t t = int64_t(head.dwTimeStamp);
  head.dwEndMark = 0;
  // Seconds from the range start: with a range starting at 1000, a frame stamped 1090 is at
  // position 90.
  head.dwPosition = Clamp32(t - b.llRangeStart);
  head.dwDuration = Clamp32(b.llDuration);
  b.llLastFrameTime = t;
  if (b.bSeeking) {
    // After a seek, frames the device had already sent may still arrive. They are dropped until
    // one falls between the target and the end of the seek window, which ends the seek.
    if (t < b.llSeekTarget || t > b.llSeekTarget + NPC_D_PVM_DP_HZDH_SEEK_WINDOW_SEC) return;
    b.bSeeking = false;
  }
  if (!cam.tGate.Pass(head)) return;
  if (len > size_t(INT32_MAX) || !NPC_F_VPI_TOOLS_MFL_AddFrameData(b.hFrameList, &head, payload, NPC_INT(len)))
    Log("NPC_F_PVM_HZDH_FRAME_ParserMediaDataToUp NPC_F_VPI_TOOLS_MFL_AddFrameData fail.");
}

void NPC_C_PVM_DP_HZDH_Protocol::AfterBackplayPiece(Dev& d) {
  Camera& cam = d.rec.tCamera;
  _NPC_S_PVM_DP_HZDH_BACKPLAY_DATA& b = cam.tBack;
  SetPaceTimer(cam);
  // The device sends faster than the pacer plays, so it is paused once enough video frames wait.
  // bDevPaused keeps the command from being repeated for each piece; if sending fails it stays
  // false and the next piece tries again.
  if (b.bDevPaused ||
      NPC_F_VPI_TOOLS_MFL_GetFrameNum(b.hFrameList, NPC_D_VPI_TOOLS_MFL_TYPE_VIDEO) < NPC_D_PVM_DP_HZDH_BACKPLAY_PAUSE_AT)
    return;
  if (SendDhProData(d.rec.dwOrderConnId, hz::BuildPlayPause(PlayChannel(b), false)))
    b.bDevPaused = true;
  else
    Log("NPC_F_PVM_HZDH_DoRecvMediaData NPC_F_PVM_HZDH_PRO_SendDhProData_PAUSE fail.");
}

// Creates what is missing of timer service, tick queue and timer, and otherwise only adjusts the
// period. It can therefore be called after each piece of media to follow a changed frame rate.
bool NPC_C_PVM_DP_HZDH_Protocol::SetPaceTimer(Camera& cam) {
  _NPC_S_PVM_DP_HZDH_BACKPLAY_DATA& b = cam.tBack;
  if (hTimerServer_ == nullptr) hTimerServer_ = NPC_F_SYS_TIMER_StartTimerServer(1);
  if (hTimerServer_ == nullptr) return false;
  if (b.hTickQueue == nullptr && !NPC_F_TOOLS_QUEUE_InitQueue(&b.hTickQueue, NPC_D_PVM_DP_HZDH_BACKPLAY_TICKS)) {
    b.hTickQueue = nullptr;
    return false;
  }
  const NPC_DWORD fps = b.dwFrameRate > 0 ? b.dwFrameRate : NPC_D_PVM_DP_HZDH_BACKPLAY_DEFAULT_FPS;
  // Whole milliseconds per video frame: 25 frames a second give 40 ms, 30 give 33 ms. The lower
  // bound keeps the period from becoming 0 at high rates.
  const NPC_DWORD period = std::max<NPC_DWORD>(1, 1000 / fps);
  if (b.dwTimerId == 0) {
    b.dwTimerId = NPC_F_SYS_TIMER_SetTimer(hTimerServer_, NPC_TRUE, period, b.hTickQueue, uintptr_t(cam.dwCameraConnId));
    if (b.dwTimerId == 0) return false;
    b.dwPeriodMs = period;
  } else if (period != b.dwPeriodMs) {
    // The stored period changes only if the reset worked, so a failed one is tried again on the
    // next call.
    if (NPC_F_SYS_TIMER_ReSetTimer(hTimerServer_, b.dwTimerId, period)) b.dwPeriodMs = period;
  }
  return true;
}

void NPC_C_PVM_DP_HZDH_Protocol::ReleaseBackplay(Camera& cam) {
  _NPC_S_PVM_DP_HZDH_BACKPLAY_DATA& b = cam.tBack;
  // The timer goes first because it posts its ticks to the queue freed next. Assigning a fresh
  // structure then clears the handles, so a second call releases nothing twice.
  if (b.dwTimerId != 0 && hTimerServer_ != nullptr) NPC_F_SYS_TIMER_KillTimer(hTimerServer_, b.dwTimerId);
  if (b.hTickQueue != nullptr) NPC_F_TOOLS_QUEUE_FreeQueue(&b.hTickQueue);
  if (b.hFrameList != nullptr) NPC_F_VPI_TOOLS_MFL_ReleaseFrameList(b.hFrameList);
  b = _NPC_S_PVM_DP_HZDH_BACKPLAY_DATA{};
}

void NPC_C_PVM_DP_HZDH_Protocol::DoCameraBackTimer(Dev& d) {
  Camera& cam = d.rec.tCamera;
  _NPC_S_PVM_DP_HZDH_BACKPLAY_DATA& b = cam.tBack;
  if (b.hTickQueue == nullptr || b.hFrameList == nullptr) return;
  _NPC_S_SYS_TIMER_NOTIFY_DATA tick{};
  NPC_INT n = NPC_INT(sizeof(tick));
  while (NPC_F_TOOLS_QUEUE_GetData(b.hTickQueue, &tick, &n, 0)) {
    // The call takes the buffer size in and may change it, so it is set again before the next
    // read.
    n = NPC_INT(sizeof(tick));
    // Ticks of an earlier timer are discarded. Those that arrive during a user pause are also
    // consumed, so they do not pile up and release a burst of frames on resume.
    if (tick.dwTimerId != b.dwTimerId || b.bUserPaused) continue;
    // Each tick sends one video frame and the other frames queued before it, which keeps sound in
    // step with the picture. The end marker is a video frame and so takes a tick of its own.
    while (_NPC_S_MPI_MON_MEDIA_FRAME* f = NPC_F_VPI_TOOLS_MFL_GetFrameData(b.hFrameList, 0)) {
      const bool video = f->tHead.dwMediaType == NPC_D_MON_MEDIA_TYPE_VIDEO;
      if (!out_.SendMedia(cam.dwCameraConnId, f->tHead, f->pMediaData, size_t(std::max(f->iMediaDataLen, 0))))
        Log("NPC_F_PVM_HZDH_BackplayTimer_DoCameraBackTimer NPC_F_PVM_HZDH_SendMediaDataToUp fail.");
      NPC_F_VPI_TOOLS_MFL_ReleaseFrame(f);
      if (video) break;
    }
  }
  // Resuming uses its own threshold and not the one for pausing. This is checked even when no tick
  // came, so a resume that could not be sent is tried again on the next call.
  if (b.bDevPaused &&
      NPC_F_VPI_TOOLS_MFL_GetFrameNum(b.hFrameList, NPC_D_VPI_TOOLS_MFL_TYPE_VIDEO) < NPC_D_PVM_DP_HZDH_BACKPLAY_RESUME_BELOW) {
    if (SendDhProData(d.rec.dwOrderConnId, hz::BuildPlayPause(PlayChannel(b), true)))
      b.bDevPaused = false;
    else
      Log("NPC_F_PVM_HZDH_BackplayTimer_DoCameraBackTimer NPC_F_PVM_HZDH_PRO_SendDhProData_RESUME fail.");
  }
}
