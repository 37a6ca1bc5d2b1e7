// ZVSP playback and download over the file-transfer connection: opening a
// file (or a time range), pulling chunks, pacing the frames out with the
// timer service, the playback controls and the download events.
#include <algorithm>
#include <cstring>

#include "npc/bus/NPC_PVM_AudioCodec.h"
#include "npc/bus/NPC_PVM_Msg.h"
#include "npc/bus/NPC_VPI_TOOLS_MediaFrameList.h"
#include "npc/protocols/zvsp/NPC_PVM_DP_ZVSP_Protocol.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "npc/runtime/NPC_SYS_Random.h"
#include "npc/runtime/NPC_SYS_Timer.h"
#include "npc/runtime/NPC_TOOLS_Queue.h"

using npc::RdLe16;
using npc::RdLe32;
using npc::WrLe32;

namespace {

uint64_t Now() { return npc::Clock::NowMs(); }

// Chunk fields.
NPC_BYTE ChunkMedia(const uint8_t* m) { return m[34]; }
// Byte 35 packs two values: the low nibble is the frame type and bits 4 and 5 are the chunk state.
// For example, 0x21 reads as frame type 1 with state 2, the end of the file.
NPC_DWORD ChunkFrameType(const uint8_t* m) { return m[35] & 0xF; }
NPC_DWORD ChunkState(const uint8_t* m) { return (m[35] >> 4) & 3; }
// The current get request is used up but the file goes on. Playback notes this and asks again when
// its buffer runs low, while a download asks again at once.
constexpr NPC_DWORD kChunkLastOfRequest = 1;
constexpr NPC_DWORD kChunkEndOfFile = 2;

// File item fields.
NPC_DWORD ItemLength(const uint8_t* it) { return RdLe32(it + 164); }
// Counted in units of 1024 bytes; DownloadChunk multiplies it back before comparing it with a byte
// position.
NPC_DWORD ItemSizeKb(const uint8_t* it) { return RdLe32(it + 168); }
NPC_DWORD ItemFrameRate(const uint8_t* it) { return RdLe32(it + 188); }

}  // namespace

// ---------------------------------------------------------------- transfer

bool NPC_C_PVM_DP_ZVSP_Protocol::StartFileTransfer(Dev& dev, Camera& cam) {
  // A true return means only that the connect request went out. The result comes back to
  // OnFileConnResult, which sends the open request. Each failure below deletes the logic
  // connection again, so no id is left without an owner.
  Conn* c = CreateLogicConn(NPC_D_PVM_DP_ZVSP_LOGIN_CONN_TYPE_FILE_DOWN, dev.iDevPos, cam.iCameraPos);
  if (c == nullptr || pCallback_ == nullptr) {
    if (c) DeleteLogicConn(c->dwConnId);
    return false;
  }
  _NPC_S_PVM_NET_MSG_TCP_CONNECT m;
  m.sDevId = dev.sDevId;
  m.sAddress = dev.sAddress;
  m.usPort = dev.usPort;
  m.dwModuleConnId = c->dwConnId;
  NPC_PVM_BYTES out = m.Encode();
  if (out.empty()) {
    DeleteLogicConn(c->dwConnId);
    return false;
  }
  // The list is made before the connect goes out, so that playback chunks have a place to go once
  // the transfer runs. A list that already exists is reused. StopBackplay releases it.
  if (cam.hFrameList == nullptr)
    cam.hFrameList = NPC_F_VPI_TOOLS_MFL_CreateFrameList(NPC_D_PVM_DP_ZVSP_BACKPLAY_FRAMES);
  if (cam.hFrameList == nullptr) {
    DeleteLogicConn(c->dwConnId);
    return false;
  }
  SendNetMsg(out.data(), out.size());
  cam.dwMediaProTcpConnId = c->dwConnId;
  // OnFileConnResult accepts a connect result in this state alone.
  cam.iBackplayFlowState = NPC_D_PVM_DP_ZVSP_BACKPLAY_FLOW_STATE_CONNECTING;
  cam.tBackplayFlowTime = Now();
  return true;
}

// Common end of playback and download: it frees what the flow owns and puts the camera back to
// idle. It sends neither an answer nor an event and clears the fields those are built from, so
// callers send them first. A second call on an idle camera returns at once.
void NPC_C_PVM_DP_ZVSP_Protocol::StopBackplay(Dev& /*dev*/, Camera& cam) {
  if (cam.iCameraWorkMode != 2 && cam.iCameraWorkMode != 3 && cam.hFrameList == nullptr &&
      cam.iBackplayFlowState == NPC_D_PVM_DP_ZVSP_BACKPLAY_FLOW_STATE_IDLE)
    return;
  npc::InfoF("ZVSP camera %08x: %s stopped", cam.dwCameraConnId,
             cam.bDownload ? "download" : "playback");
  DeleteLogicConn(cam.dwMediaProTcpConnId);
  cam.dwMediaProTcpConnId = 0;
  // The timer posts its ticks into hTickQueue, so it has to be stopped before the queue is freed.
  KillPaceTimer(cam);
  if (cam.hTickQueue) NPC_F_TOOLS_QUEUE_FreeQueue(&cam.hTickQueue);
  cam.hTickQueue = nullptr;
  if (cam.hFrameList) NPC_F_VPI_TOOLS_MFL_ReleaseFrameList(cam.hFrameList);
  cam.hFrameList = nullptr;
  // A start order still held here is dropped without an answer.
  cam.vHeldOrder.clear();
  cam.bTimeBased = cam.bDownload = false;
  cam.sFileName.clear();
  cam.dwStartOffset = cam.dwOffsetSec = 0;
  cam.aFileItem.fill(0);
  cam.dwFileHandle = cam.dwGetSeq = 0;
  cam.aReqStart.fill(0);
  cam.aReqEnd.fill(0);
  cam.tReqStart = cam.tReqEnd = 0;
  // Swapping with an empty temporary gives the list's memory back, which clear() need not do.
  decltype(cam.vFileList)().swap(cam.vFileList);
  cam.iFileIndex = 0;
  cam.iBackplayFlowState = NPC_D_PVM_DP_ZVSP_BACKPLAY_FLOW_STATE_IDLE;
  cam.tBackplayFlowTime = Now();
  cam.dwDownloadId = 0;
  cam.dwPacePeriodMs = cam.dwTimerPeriodMs = cam.dwPaceRate = 0;
  cam.bWantMore = cam.bEndOfFile = cam.bPaused = cam.bJumping = cam.bIFrameOnly = false;
  cam.tLastRequest = 0;
  cam.dwIFrameStep = 0;
  cam.iIFrameGop = 0;
  // Mode 0 is what the start orders check for, so from here the camera can take a new playback or
  // download.
  cam.iCameraWorkMode = 0;
}

// Tells the viewer that the playback is over when no chunk can carry the end mark, as when the
// last file of a time range fails to open. The ten zero bytes are filler, not picture data.
void NPC_C_PVM_DP_ZVSP_Protocol::SendEndFrame(Camera& cam) {
  _NPC_S_MON_MEDIA_FRAME_HEAD h;
  h.dwMediaType = NPC_D_MON_MEDIA_TYPE_VIDEO;
  h.dwEndMark = NPC_D_MON_END_MARK_FILE_END;
  const uint8_t zeros[10] = {};
  SendMediaFrame(cam, h, zeros, sizeof(zeros));
}

// Asks for the next run of chunks. Clearing bWantMore and stamping tLastRequest here keeps
// PaceTimer from asking again until a chunk ends this request or the silence limit passes. Both
// happen even if the send fails, so a lost playback request is repeated after that limit.
bool NPC_C_PVM_DP_ZVSP_Protocol::SendFileGet(Dev& dev, Camera& cam) {
  ++cam.dwGetSeq;
  NPC_PVM_ZVSP_BYTES req = NPC_F_PVM_ZVSP_BuildFileRequest(NPC_D_PVM_DP_ZVSP_P3_DOWNLOAD_GET,
                                                           dev.dwLoginHandle, cam.dwFileHandle,
                                                           cam.dwGetSeq);
  cam.bWantMore = false;
  cam.tLastRequest = Now();
  return NPC_F_PVM_ZVSP_PRO_SendProDataToDev(cam.dwMediaProTcpConnId, req);
}

// The receiver matches the event to its download by dwDownloadId, so this must run before
// StopBackplay sets that id to 0. Progress is a percentage from 0 to 100.
void NPC_C_PVM_DP_ZVSP_Protocol::SendDownloadState(Camera& cam, NPC_DWORD state, NPC_DWORD progress) {
  _NPC_S_PVM_ORDER_REC_DOWNLOAD_STATE m;
  m.dwVendorId = NPC_DWORD(iVendorId_);
  m.dwCameraConnId = cam.dwCameraConnId;
  m.dwDownloadValue = cam.dwDownloadId;
  m.dwState1 = state;
  m.dwState2 = progress;
  NPC_PVM_BYTES out = m.Encode();
  SendOrderEventData(out.data(), out.size());
}

// ---------------------------------------------------------------- orders

void NPC_C_PVM_DP_ZVSP_Protocol::DoOrder_START_PLAY_RECFILE(Bytes& order) {
  Dev* dev = nullptr;
  Camera* cam = QueryCameraByConnId(RdLe32(order.data() + 24), &dev);
  if (cam == nullptr) {
    AnswerOrderNow(order, NPC_D_PVM_ERRORCODE_CONN_CLOSED);
    return;
  }
  // A camera runs one flow at a time. A held order counts as busy too, since a start may be
  // waiting for the device while the mode is still 0.
  if (cam->iCameraWorkMode != 0 || !cam->vHeldOrder.empty()) {
    npc::LogF(2, "NPC_F_PVM_ZVSP_DoOrderData_ORDER_START_PLAY_RECFILE iCameraWorkMode error.");
    AnswerOrderNow(order, NPC_D_PVM_ERRORCODE_CONN_CLOSED);
    return;
  }
  const uint8_t* o = order.data();
  // The order is answered later, when the device has accepted or refused the open. It is stored
  // before StartFileTransfer because the failure path below already answers through the held copy.
  cam->vHeldOrder = order;
  cam->dwStartOffset = cam->dwOffsetSec = 0;
  cam->sFileName = npc::RdFixedStr(o + 28, NPC_D_PVM_DP_ZVSP_FILE_NAME_LEN);
  if (!StartFileTransfer(*dev, *cam)) {
    SendOrderRespMsg(*cam, NPC_D_PVM_ERRORCODE_SYSTEM_ERROR);
    StopBackplay(*dev, *cam);
    return;
  }
  // A nonzero word at 156 says that a start time at 160 and an end time at 172 are filled in. They
  // are just stored here: with bTimeBased false the file is opened by its name, and positions
  // count within the file.
  if (RdLe32(o + 156) != 0) {
    std::memcpy(cam->aReqStart.data(), o + 160, NPC_D_PVM_DP_ZVSP_TD_LEN);
    std::memcpy(cam->aReqEnd.data(), o + 172, NPC_D_PVM_DP_ZVSP_TD_LEN);
    cam->tReqStart = NPC_F_PVM_ZVSP_TdToTimet(o + 160);
    cam->tReqEnd = NPC_F_PVM_ZVSP_TdToTimet(o + 172);
  }
  // Mode 2 is playback and mode 3 is download. Jump works in mode 2 alone.
  cam->iCameraWorkMode = 2;
  cam->bTimeBased = false;
  cam->bDownload = false;
}

void NPC_C_PVM_DP_ZVSP_Protocol::DoOrder_STOP_PLAY_RECFILE(Bytes& order) {
  Dev* dev = nullptr;
  Camera* cam = QueryCameraByConnId(RdLe32(order.data() + 24), &dev);
  if (cam != nullptr && (cam->iCameraWorkMode == 2 || cam->iCameraWorkMode == 3)) {
    // A held start is answered before its flow goes.
    SendOrderRespMsg(*cam, NPC_D_PVM_ERRORCODE_CONN_CLOSED);
    StopBackplay(*dev, *cam);
  }
  // Stopping a camera that is unknown or has nothing running also counts as success, so a repeated
  // stop does no harm.
  AnswerOrderNow(order, NPC_D_PVM_ERRORCODE_SUCCESS);
}

// Plays a time range in one of two ways. Devices that can open by time get the range directly on
// the file connection. The others are first asked on the order connection for the files in the
// range, and BuildTimeFileList then plays those one after another.
void NPC_C_PVM_DP_ZVSP_Protocol::DoOrder_PLAYBACK_BY_TIMESECT(Bytes& order) {
  Dev* dev = nullptr;
  Camera* cam = QueryCameraByConnId(RdLe32(order.data() + 24), &dev);
  // dev is read last on purpose: it is used only once the camera has been found. The order
  // connection is needed because the file query goes out on it.
  if (cam == nullptr || cam->iCameraWorkMode != 0 || !cam->vHeldOrder.empty() ||
      QueryConnById(dev->dwOrderProTcpConnId) == nullptr) {
    AnswerOrderNow(order, NPC_D_PVM_ERRORCODE_CONN_CLOSED);
    return;
  }
  const uint8_t* o = order.data();
  cam->vHeldOrder = order;
  auto storeTimes = [&](const uint8_t* start, const uint8_t* end) {
    std::memcpy(cam->aReqStart.data(), start, NPC_D_PVM_DP_ZVSP_TD_LEN);
    std::memcpy(cam->aReqEnd.data(), end, NPC_D_PVM_DP_ZVSP_TD_LEN);
    cam->tReqStart = NPC_F_PVM_ZVSP_TdToTimet(start);
    cam->tReqEnd = NPC_F_PVM_ZVSP_TdToTimet(end);
  };
  // The version holds its parts in hex digits, so 0x0210 is 2.10. OnFileConnResult and Jump repeat
  // this test and must agree with it, since it decides whether a file list exists.
  if (dev->usProVersion >= 0x0210 && dev->bySupportTimeDownload == 1) {
    npc::InfoF("ZVSP playback by time: verno >= 2.10");
    storeTimes(o + 28, o + 40);
    cam->tBackplayFlowTime = Now();
    // The mode is set before the transfer starts, so that StopBackplay does not take the camera
    // for idle if the start fails, and clears the fields set here.
    cam->iCameraWorkMode = 2;
    cam->bTimeBased = true;
    cam->bDownload = false;
    cam->sFileName.clear();
    cam->dwStartOffset = cam->dwOffsetSec = 0;
    if (!StartFileTransfer(*dev, *cam)) {
      SendOrderRespMsg(*cam, NPC_D_PVM_ERRORCODE_SYSTEM_ERROR);
      StopBackplay(*dev, *cam);
    }
    return;
  }
  npc::InfoF("ZVSP playback by time: verno < 2.10");
  NPC_DWORD transId = 0;
  // The transaction id travels in the query. Up to the send below nothing of the flow has been set
  // except the held order, so the failures here answer that order and need no StopBackplay.
  if (!CreateTrans(o, order.size(), cam->dwCameraConnId, &transId)) {
    SendOrderRespMsg(*cam, NPC_D_PVM_ERRORCODE_SYSTEM_ERROR);
    return;
  }
  // The start goes out normalised through time_t.
  uint8_t start[NPC_D_PVM_DP_ZVSP_TD_LEN];
  NPC_F_PVM_ZVSP_TimetToTd(NPC_F_PVM_ZVSP_TdToTimet(o + 28), start);
  _NPC_S_PVM_DP_ZVSP_QUERY_SELECT sel;
  sel.dwFileKind = 0;
  NPC_PVM_ZVSP_BYTES req = NPC_F_PVM_ZVSP_BuildQueryFile(transId, dev->dwLoginHandle,
                                                         NPC_DWORD(cam->iChNo), sel, start, o + 40);
  if (!NPC_F_PVM_ZVSP_PRO_SendProDataToDev(dev->dwOrderProTcpConnId, req)) {
    // No reply will come for a query that was not sent, so its transaction is freed here.
    if (Trans* t = QueryTrans(transId)) FreeTrans(*t);
    SendOrderRespMsg(*cam, NPC_D_PVM_ERRORCODE_SYSTEM_ERROR);
    return;
  }
  // BuildTimeFileList compares the files found with tReqStart, so the range must be in place
  // before the reply is handled.
  storeTimes(o + 28, o + 40);
  cam->iBackplayFlowState = NPC_D_PVM_DP_ZVSP_BACKPLAY_FLOW_STATE_QUERY_FILE;
  cam->tBackplayFlowTime = Now();
  cam->iCameraWorkMode = 2;
  cam->bTimeBased = true;
  cam->bDownload = false;
}

// Turns the device's query reply into the ordered play list and starts the transfer of its first
// file. Each false return has already answered the held order, but the camera's flow state is not
// reset here.
bool NPC_C_PVM_DP_ZVSP_Protocol::BuildTimeFileList(Dev& dev, Camera& cam, const uint8_t* msg,
                                                   size_t len) {
  const _NPC_S_PVM_DP_ZVSP_MSG_INFO* info = NPC_F_PVM_ZVSP_FindMsgInfo(NPC_D_PVM_DP_ZVSP_P3_QUERY_FILE);
  NPC_INT code = NPC_F_PVM_ZVSP_TransProErrorCode(msg[11]);
  if (code != 0) {
    SendOrderRespMsg(cam, code);
    return false;
  }
  // This check has to come before the count is used: the loop below reads that many items from the
  // message without checking the length again.
  if (!NPC_F_PVM_ZVSP_CheckListLength(*info, msg, len)) {
    npc::LogF(2, "NPC_F_PVM_ZVSP_DoPro_P3_QUERY_FILE list length %zu error.", len);
    SendOrderRespMsg(cam, NPC_D_PVM_ERRORCODE_QUERY_FILE_FAIL);
    return false;
  }
  const NPC_DWORD count = RdLe32(msg + info->dwListCountOffset);
  if (count == 0) {
    npc::LogF(2, "NPC_F_PVM_ZVSP_DoPro_P3_QUERY_FILE file count is 0.");
    SendOrderRespMsg(cam, NPC_D_PVM_ERRORCODE_QUERY_FILE_FAIL);
    return false;
  }
  struct Item {
    time_t start, end;
    const uint8_t* p;
  };
  std::vector<Item> items;
  items.reserve(count);
  for (NPC_DWORD i = 0; i < count; ++i) {
    // The items follow the fixed part of the reply back to back, with the start time at 140 and
    // the end time at 152 in each. Only pointers into msg are kept for sorting; the chosen items
    // are copied below, because the list must outlive this call.
    const uint8_t* p = msg + info->dwMinRecvLen + NPC_D_PVM_DP_ZVSP_FILE_ITEM_LEN * i;
    items.push_back({NPC_F_PVM_ZVSP_TdToTimet(p + 140), NPC_F_PVM_ZVSP_TdToTimet(p + 152), p});
  }
  // In start order, each start once (as repeated smallest-greater picks do).
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.start < b.start; });
  // The sort is stable, so of several items with the same start the one the device listed first is
  // kept.
  items.erase(std::unique(items.begin(), items.end(),
                          [](const Item& a, const Item& b) { return a.start == b.start; }),
              items.end());
  cam.vFileList.clear();
  bool taking = false;
  for (const Item& it : items) {
    // The list begins with the first file that covers the requested start or begins after it, and
    // takes all later ones. With a start of 10:00 and files 09:00-09:45, 09:45-10:15 and
    // 10:15-10:45, the first is skipped and the other two are kept. The end is exclusive, so a
    // file ending exactly at 10:00 is skipped as well.
    if (!taking && (it.start >= cam.tReqStart || (it.start <= cam.tReqStart && cam.tReqStart < it.end)))
      taking = true;
    if (!taking) continue;
    cam.vFileList.emplace_back();
    std::memcpy(cam.vFileList.back().data(), it.p, NPC_D_PVM_DP_ZVSP_FILE_ITEM_LEN);
  }
  if (cam.vFileList.empty()) {
    SendOrderRespMsg(cam, NPC_D_PVM_ERRORCODE_QUERY_FILE_FAIL);
    return false;
  }
  cam.iFileIndex = 0;
  // A working copy that holds until the device's open answer brings its own item and overwrites
  // it.
  cam.aFileItem = cam.vFileList[0];
  time_t fileStart = NPC_F_PVM_ZVSP_TdToTimet(cam.aFileItem.data() + 140);
  cam.dwStartOffset = 0;
  // Seconds to skip in the first file: a file from 09:45:00 and a request from 10:00:00 give 900.
  // A file that begins later is played from its start, and the test keeps the unsigned value from
  // wrapping.
  cam.dwOffsetSec = cam.tReqStart > fileStart ? NPC_DWORD(cam.tReqStart - fileStart) : 0;
  cam.sFileName = npc::RdFixedStr(cam.aFileItem.data(), NPC_D_PVM_DP_ZVSP_FILE_NAME_LEN);
  npc::InfoF("ZVSP playback by time: %zu files, first %s from %u s", cam.vFileList.size(),
             cam.sFileName.c_str(), cam.dwOffsetSec);
  if (!StartFileTransfer(dev, cam)) {
    SendOrderRespMsg(cam, NPC_D_PVM_ERRORCODE_QUERY_FILE_FAIL);
    return false;
  }
  return true;
}

// Closes the current file and opens the next one of the list on the same connection. False means
// that no file is left or the open was not sent; the current handle is given up either way.
bool NPC_C_PVM_DP_ZVSP_Protocol::OpenNextFile(Dev& dev, Camera& cam) {
  NPC_PVM_ZVSP_BYTES close = NPC_F_PVM_ZVSP_BuildFileRequest(NPC_D_PVM_DP_ZVSP_P3_DOWNLOAD_CLOSE,
                                                             dev.dwLoginHandle, cam.dwFileHandle);
  NPC_F_PVM_ZVSP_PRO_SendProDataToDev(cam.dwMediaProTcpConnId, close);
  cam.dwFileHandle = 0;
  // A playback opened by time on the device has no list and ends up here after its close. Jump
  // relies on the zero handle to see that it must open again instead of seeking.
  if (cam.vFileList.empty() || cam.iFileIndex + 1 >= NPC_INT(cam.vFileList.size())) return false;
  ++cam.iFileIndex;
  cam.aFileItem = cam.vFileList[size_t(cam.iFileIndex)];
  cam.sFileName = npc::RdFixedStr(cam.aFileItem.data(), NPC_D_PVM_DP_ZVSP_FILE_NAME_LEN);
  // Only the first file, or one reached by a jump, can start part-way in; the following ones play
  // from their beginning.
  cam.dwStartOffset = cam.dwOffsetSec = 0;
  npc::InfoF("ZVSP camera %08x: next file %s", cam.dwCameraConnId, cam.sFileName.c_str());
  NPC_PVM_ZVSP_BYTES req = NPC_F_PVM_ZVSP_BuildDownloadOpen(dev.dwLoginHandle, cam.sFileName, 0, 0);
  return NPC_F_PVM_ZVSP_PRO_SendProDataToDev(cam.dwMediaProTcpConnId, req);
}

void NPC_C_PVM_DP_ZVSP_Protocol::DoOrder_REC_DOWNLOAD_START(Bytes& order) {
  Dev* dev = nullptr;
  Camera* cam = QueryCameraByConnId(RdLe32(order.data() + 24), &dev);
  if (cam == nullptr || cam->iCameraWorkMode != 0 || !cam->vHeldOrder.empty()) {
    AnswerOrderNow(order, NPC_D_PVM_ERRORCODE_CONN_CLOSED);
    return;
  }
  uint8_t* o = order.data();
  // The low 16 bits come from the camera's connection id and the 15 bits above them are random,
  // which tells one download of a camera from the next. The top bit stays 0. Connection id 0x10005
  // and random value 0x1234 give 0x12340005.
  cam->dwDownloadId = (cam->dwCameraConnId & 0xFFFF) | ((npc::Random32() & 0x7FFF) << 16);
  // Written into the order before it is copied, so that the held order carries the id as well.
  WrLe32(o + 184, cam->dwDownloadId);
  cam->vHeldOrder = order;
  cam->dwStartOffset = cam->dwOffsetSec = 0;
  cam->sFileName = npc::RdFixedStr(o + 28, NPC_D_PVM_DP_ZVSP_FILE_NAME_LEN);
  if (!StartFileTransfer(*dev, *cam)) {
    SendOrderRespMsg(*cam, NPC_D_PVM_ERRORCODE_SYSTEM_ERROR);
    StopBackplay(*dev, *cam);
    return;
  }
  if (RdLe32(o + 156) != 0) {
    std::memcpy(cam->aReqStart.data(), o + 160, NPC_D_PVM_DP_ZVSP_TD_LEN);
    std::memcpy(cam->aReqEnd.data(), o + 172, NPC_D_PVM_DP_ZVSP_TD_LEN);
    cam->tReqStart = NPC_F_PVM_ZVSP_TdToTimet(o + 160);
    cam->tReqEnd = NPC_F_PVM_ZVSP_TdToTimet(o + 172);
  }
  cam->iCameraWorkMode = 3;
  cam->bTimeBased = false;
  cam->bDownload = true;
  // This event goes out before the connection is up; the order itself is answered after the device
  // has replied to the open.
  SendDownloadState(*cam, NPC_D_PVM_DP_ZVSP_DOWN_STATE_START, 0);
}

void NPC_C_PVM_DP_ZVSP_Protocol::DoOrder_CTRL_PLAY_RECFILE(Bytes& order) {
  Dev* dev = nullptr;
  Camera* cam = QueryCameraByConnId(RdLe32(order.data() + 24), &dev);
  if (cam == nullptr) {
    AnswerOrderNow(order, NPC_D_PVM_ERRORCODE_CONN_CLOSED);
    return;
  }
  const NPC_DWORD control = RdLe32(order.data() + 28);
  NPC_DWORD value = RdLe32(order.data() + 32);
  NPC_INT code = NPC_D_PVM_ERRORCODE_SUCCESS;
  switch (control) {
    // Pausing is local and the device is not told. PaceTimer throws the ticks away and the frames
    // stay in the list, which goes on filling until its limit stops further requests.
    case 1: cam->bPaused = true; break;
    case 2: cam->bPaused = false; break;
    case 4:
      if (Jump(*dev, *cam, value)) {
        // From now on DoPro_DOWNLOAD_GET drops incoming chunks, which still belong to the old
        // position. The answer to the seek or to the new open clears the flag.
        cam->bJumping = true;
      } else {
        npc::LogF(2, "ZVSP camera %08x: jump to %u s failed.", cam->dwCameraConnId, value);
        code = NPC_D_PVM_ERRORCODE_SYSTEM_ERROR;
      }
      break;
    case 11: {
      // The limited value is written back into the order, so the answer is built from the value
      // really used.
      value = std::min<NPC_DWORD>(value, 100);
      WrLe32(order.data() + 32, value);
      // Set before the device agrees, but PaceTimer does not filter until the answer has supplied
      // a group length. The flag and step are also kept for later files, where the open answer
      // asks for this mode again.
      cam->bIFrameOnly = true;
      cam->dwIFrameStep = value;
      NPC_PVM_ZVSP_BYTES req = NPC_F_PVM_ZVSP_BuildFileRequest(
          NPC_D_PVM_DP_ZVSP_P3_DOWNLOAD_ONLY_IFRAME, dev->dwLoginHandle, cam->dwFileHandle, value);
      if (!NPC_F_PVM_ZVSP_PRO_SendProDataToDev(cam->dwMediaProTcpConnId, req))
        code = NPC_D_PVM_ERRORCODE_SYSTEM_ERROR;
      break;
    }
    case 12: {
      cam->bIFrameOnly = false;
      cam->dwIFrameStep = 0;
      cam->iIFrameGop = 0;
      NPC_PVM_ZVSP_BYTES req = NPC_F_PVM_ZVSP_BuildFileRequest(
          NPC_D_PVM_DP_ZVSP_P3_DOWNLOAD_RECOVER_ALLFRAME, dev->dwLoginHandle, cam->dwFileHandle);
      if (!NPC_F_PVM_ZVSP_PRO_SendProDataToDev(cam->dwMediaProTcpConnId, req))
        code = NPC_D_PVM_ERRORCODE_SYSTEM_ERROR;
      break;
    }
    default: code = NPC_D_PVM_ERRORCODE_NOT_SUPPORT_OP; break;
  }
  AnswerOrderNow(order, code);
}

// Moves a playback to a position in seconds, by a seek on the open handle or by closing it and
// opening at the target. For a time range the seconds count from the requested start, otherwise
// from the start of the file. True means that the request was sent, not that the device has moved.
bool NPC_C_PVM_DP_ZVSP_Protocol::Jump(Dev& dev, Camera& cam, NPC_DWORD offsetSec) {
  const NPC_DWORD connId = cam.dwMediaProTcpConnId;
  if (QueryConnById(connId) == nullptr || cam.iCameraWorkMode != 2) return false;
  bool ok = false;
  if (!cam.bTimeBased) {
    ok = NPC_F_PVM_ZVSP_PRO_SendProDataToDev(
        connId, NPC_F_PVM_ZVSP_BuildFileRequest(NPC_D_PVM_DP_ZVSP_P3_DOWNLOAD_SEEK, dev.dwLoginHandle,
                                                cam.dwFileHandle, offsetSec));
  } else {
    const time_t target = cam.tReqStart + time_t(offsetSec);
    uint8_t td[NPC_D_PVM_DP_ZVSP_TD_LEN];
    NPC_F_PVM_ZVSP_TimetToTd(target, td);
    // Only a playback opened by time on the device seeks by time; one that
    // plays a file list found by a query moves within its list.
    if (dev.usProVersion >= 0x0210 && dev.bySupportTimeDownload == 1) {
      // A transfer that reached its end is closed already: there is no
      // handle to seek, so it opens again from the target as on older
      // devices.
      if (dev.usProVersion < 0x0212 || cam.dwFileHandle == 0) {
        // Keeps PaceTimer from asking for data without a handle. The answer to the new open clears
        // it.
        cam.bEndOfFile = true;
        if (cam.dwFileHandle != 0)
          NPC_F_PVM_ZVSP_PRO_SendProDataToDev(
              connId, NPC_F_PVM_ZVSP_BuildFileRequest(NPC_D_PVM_DP_ZVSP_P3_DOWNLOAD_CLOSE,
                                                      dev.dwLoginHandle, cam.dwFileHandle));
        cam.dwFileHandle = 0;
        cam.dwStartOffset = cam.dwOffsetSec = 0;
        ok = NPC_F_PVM_ZVSP_PRO_SendProDataToDev(
            connId, NPC_F_PVM_ZVSP_BuildDownloadOpenByTime(dev.dwLoginHandle, NPC_DWORD(cam.iChNo),
                                                           NPC_DWORD(cam.iStreamNo), td,
                                                           cam.aReqEnd.data()));
        // The open answer is accepted in this state, and chunks that still arrive from the old
        // transfer are ignored because the state is no longer TRANSFERRING.
        cam.iBackplayFlowState = NPC_D_PVM_DP_ZVSP_BACKPLAY_FLOW_STATE_WAIT_DOWN_OPEN_RSP;
        cam.tBackplayFlowTime = Now();
      } else {
        npc::InfoF("[dulp]verno >= 2.1.2,time seek");
        ok = NPC_F_PVM_ZVSP_PRO_SendProDataToDev(
            connId, NPC_F_PVM_ZVSP_BuildDownloadSeekByTime(dev.dwLoginHandle, cam.dwFileHandle, td));
      }
    } else {
      const time_t fs = NPC_F_PVM_ZVSP_TdToTimet(cam.aFileItem.data() + 140);
      const time_t fe = NPC_F_PVM_ZVSP_TdToTimet(cam.aFileItem.data() + 152);
      // The target lies in the file now open, so its handle is kept and the seek is given relative
      // to that file's start.
      if (fs <= target && target < fe) {
        ok = NPC_F_PVM_ZVSP_PRO_SendProDataToDev(
            connId, NPC_F_PVM_ZVSP_BuildFileRequest(NPC_D_PVM_DP_ZVSP_P3_DOWNLOAD_SEEK,
                                                    dev.dwLoginHandle, cam.dwFileHandle,
                                                    NPC_DWORD(target - fs)));
      } else {
        NPC_INT found = -1;
        for (size_t i = 0; i < cam.vFileList.size() && found < 0; ++i) {
          time_t s = NPC_F_PVM_ZVSP_TdToTimet(cam.vFileList[i].data() + 140);
          time_t e = NPC_F_PVM_ZVSP_TdToTimet(cam.vFileList[i].data() + 152);
          // The same choice as in BuildTimeFileList. With files 09:00-09:30 and 10:00-10:30 a
          // target of 09:45 falls in the gap and picks the second file, which then plays from its
          // beginning.
          if (s >= target || (s <= target && target < e)) found = NPC_INT(i);
        }
        // The target is past the last file. Nothing has been sent or changed yet, so the playback
        // goes on where it was.
        if (found < 0) return false;
        cam.iFileIndex = found;
        cam.aFileItem = cam.vFileList[size_t(found)];
        cam.sFileName = npc::RdFixedStr(cam.aFileItem.data(), NPC_D_PVM_DP_ZVSP_FILE_NAME_LEN);
        time_t s = NPC_F_PVM_ZVSP_TdToTimet(cam.aFileItem.data() + 140);
        cam.dwStartOffset = 0;
        cam.dwOffsetSec = target > s ? NPC_DWORD(target - s) : 0;
        // The flow stays in TRANSFERRING on this path, so this flag alone stops PaceTimer from
        // requesting data until the new file is open.
        cam.bEndOfFile = true;
        NPC_F_PVM_ZVSP_PRO_SendProDataToDev(
            connId, NPC_F_PVM_ZVSP_BuildFileRequest(NPC_D_PVM_DP_ZVSP_P3_DOWNLOAD_CLOSE,
                                                    dev.dwLoginHandle, cam.dwFileHandle));
        cam.dwFileHandle = 0;
        ok = NPC_F_PVM_ZVSP_PRO_SendProDataToDev(
            connId, NPC_F_PVM_ZVSP_BuildDownloadOpen(dev.dwLoginHandle, cam.sFileName, 0, cam.dwOffsetSec));
      }
    }
  }
  // Frames buffered from the old position must not play after the jump. If the request did not go
  // out they are kept, and playback continues with them.
  if (ok && cam.hFrameList) NPC_F_VPI_TOOLS_MFL_ClearListData(cam.hFrameList);
  return ok;
}

// ---------------------------------------------------------------- device messages

void NPC_C_PVM_DP_ZVSP_Protocol::OnFileConnResult(Conn& conn, Dev& dev, Camera& cam, NPC_INT result) {
  // A late or repeated result, for instance after a stop, must not open a file a second time.
  if (cam.iBackplayFlowState != NPC_D_PVM_DP_ZVSP_BACKPLAY_FLOW_STATE_CONNECTING) {
    npc::LogF(2, "NPC_F_PVM_ZVSP_DoNetData_NET_TCP_CONNECT playback state %d error.", cam.iBackplayFlowState);
    return;
  }
  if (result != 0) {
    npc::LogF(2, "NPC_F_PVM_ZVSP_DoNetData_NET_TCP_CONNECT Connect down ch fail, result: %d.", result);
    // The answer and the event come before StopBackplay, which clears the held order, bDownload
    // and the download id they need.
    SendOrderRespMsg(cam, NPC_D_PVM_ERRORCODE_CONNECT_FAIL);
    if (cam.bDownload) SendDownloadState(cam, NPC_D_PVM_DP_ZVSP_DOWN_STATE_FAIL, 0);
    StopBackplay(dev, cam);
    return;
  }
  NPC_PVM_ZVSP_BYTES req;
  // Must match the choice made when the order came in: a range opened by time has no file name,
  // while a queried file has a name and perhaps an offset.
  if (dev.usProVersion >= 0x0210 && cam.bTimeBased && dev.bySupportTimeDownload == 1)
    req = NPC_F_PVM_ZVSP_BuildDownloadOpenByTime(dev.dwLoginHandle, NPC_DWORD(cam.iChNo),
                                                 NPC_DWORD(cam.iStreamNo), cam.aReqStart.data(),
                                                 cam.aReqEnd.data());
  else
    req = NPC_F_PVM_ZVSP_BuildDownloadOpen(dev.dwLoginHandle, cam.sFileName, cam.dwStartOffset,
                                           cam.dwOffsetSec);
  if (!NPC_F_PVM_ZVSP_PRO_SendProDataToDev(conn.dwConnId, req)) {
    npc::LogF(2, "NPC_F_PVM_ZVSP_DoNetData_NET_TCP_CONNECT NPC_F_PVM_ZVSP_PRO_SendProDataToDev fail.");
    return;
  }
  cam.iBackplayFlowState = NPC_D_PVM_DP_ZVSP_BACKPLAY_FLOW_STATE_WAIT_DOWN_OPEN_RSP;
  cam.tBackplayFlowTime = Now();
}

void NPC_C_PVM_DP_ZVSP_Protocol::DoPro_DOWNLOAD_OPEN_RESP(Dev& dev, Camera& cam, const uint8_t* msg,
                                                          size_t /*len*/) {
  // Both kinds of open are answered here and differ in layout: the file handle is at 84 after an
  // open by time and at 160 after an open by name. The file item begins 4 bytes after the handle
  // in both.
  const bool byTime = RdLe16(msg + 8) == NPC_D_PVM_DP_ZVSP_P3_DOWNLOAD_OPEN_BY_TIME;
  const char* text = nullptr;
  NPC_INT code = NPC_F_PVM_ZVSP_TransProErrorCode(msg[11], &text);
  npc::InfoF("ZVSP camera %08x: answer to the download open: %d (%s)", cam.dwCameraConnId, code, text);
  const bool timePlay = cam.bTimeBased && !cam.bDownload;
  // Later files of a list are opened while the flow is still TRANSFERRING, so the state test is
  // skipped for them, and the request count restarts so that the first get carries 1. The first
  // file needs the waiting state, unless a jump has led back to it.
  if (timePlay && cam.iFileIndex > 0) {
    cam.dwGetSeq = 0;
  } else if (cam.iBackplayFlowState != NPC_D_PVM_DP_ZVSP_BACKPLAY_FLOW_STATE_WAIT_DOWN_OPEN_RSP &&
             !(cam.bJumping && cam.iBackplayFlowState == NPC_D_PVM_DP_ZVSP_BACKPLAY_FLOW_STATE_TRANSFERRING)) {
    npc::LogF(2, "NPC_F_PVM_ZVSP_DoPro_P3_DOWNLOAD_OPEN playback state %d error.", cam.iBackplayFlowState);
    return;
  }
  if (code == 0) {
    const size_t handleOff = byTime ? 84 : 160;
    cam.dwFileHandle = RdLe32(msg + handleOff);
    // From here codec, picture size, frame rate and length come from the item the device sent, not
    // from the one found by the query.
    std::memcpy(cam.aFileItem.data(), msg + handleOff + 4, NPC_D_PVM_DP_ZVSP_FILE_ITEM_LEN);
    cam.iBackplayFlowState = NPC_D_PVM_DP_ZVSP_BACKPLAY_FLOW_STATE_TRANSFERRING;
    cam.tBackplayFlowTime = Now();
    cam.bEndOfFile = false;
    if (cam.bDownload) SendDownloadState(cam, NPC_D_PVM_DP_ZVSP_DOWN_STATE_RUNNING, 0);
    // A jump in a time range may end in a new open, which is finished here. A jump within a single
    // file is finished by the seek answer instead.
    if (cam.bTimeBased) cam.bJumping = false;
    // I-frame mode was requested for the previous handle, so it is requested again for the new
    // one.
    if (cam.bIFrameOnly &&
        !NPC_F_PVM_ZVSP_PRO_SendProDataToDev(
            cam.dwMediaProTcpConnId,
            NPC_F_PVM_ZVSP_BuildFileRequest(NPC_D_PVM_DP_ZVSP_P3_DOWNLOAD_ONLY_IFRAME,
                                            dev.dwLoginHandle, cam.dwFileHandle, cam.dwIFrameStep)))
      code = NPC_D_PVM_ERRORCODE_CONNECT_FAIL;
    // Data flows only on request; this get brings the first chunks of the file.
    if (code == 0 && !SendFileGet(dev, cam)) code = NPC_D_PVM_ERRORCODE_CONNECT_FAIL;
    if (code == 0) {
      SendOrderRespMsg(cam, NPC_D_PVM_ERRORCODE_SUCCESS);
      return;
    }
  }
  // Reached when the device refused the open or a follow-up request could not be sent. A time
  // range then moves on to its next file, except after status 12, which ends the playback at once.
  if (timePlay) {
    SendOrderRespMsg(cam, code);
    if (msg[11] != 12 && OpenNextFile(dev, cam)) return;
    // Sent before StopBackplay, while the camera still has its playback state.
    SendEndFrame(cam);
  } else {
    SendOrderRespMsg(cam, code);
    if (cam.bDownload) SendDownloadState(cam, NPC_D_PVM_DP_ZVSP_DOWN_STATE_FAIL, 0);
  }
  StopBackplay(dev, cam);
}

void NPC_C_PVM_DP_ZVSP_Protocol::DoPro_DOWNLOAD_GET(Dev& dev, Camera& cam, const uint8_t* msg, size_t len) {
  // Chunks can still arrive after a stop or while a file is being opened again; they are dropped.
  if (cam.iBackplayFlowState != NPC_D_PVM_DP_ZVSP_BACKPLAY_FLOW_STATE_TRANSFERRING) return;
  if (cam.bDownload)
    DownloadChunk(dev, cam, msg, len);
  else if (!cam.bJumping)
    BackplayChunk(dev, cam, msg, len);
}

// Puts a playback chunk into the frame list under a complete frame head. Nothing is sent to the
// viewer here: PaceTimer takes the frames out again at the rate set through SetPaceTimer.
void NPC_C_PVM_DP_ZVSP_Protocol::BackplayChunk(Dev& dev, Camera& cam, const uint8_t* msg, size_t len) {
  const uint8_t* item = cam.aFileItem.data();
  const NPC_BYTE media = ChunkMedia(msg);
  // Codec and rate in the chunk win over those of the file item; 0 means that the chunk does not
  // state them.
  const NPC_BYTE codec = msg[36], rate = msg[37];
  const NPC_DWORD state = ChunkState(msg);
  _NPC_S_MON_MEDIA_FRAME_HEAD h;
  if (media == 1) {
    h.dwMediaType = NPC_D_MON_MEDIA_TYPE_VIDEO;
    h.dwVideoCodec = NPC_F_PVM_ZVSP_MapVideoCodec(codec != 0 ? codec : RdLe32(item + 184));
    h.dwWidth = RdLe16(item + 196);
    h.dwHeight = RdLe16(item + 198);
    h.dwVideoExtra = RdLe32(item + 192);
    h.dwFrameRate = rate != 0 ? rate : ItemFrameRate(item);
    h.dwFrameType = NPC_F_PVM_ZVSP_MapFrameType(ChunkFrameType(msg));
  } else if (media == 2) {
    h.dwMediaType = NPC_D_MON_MEDIA_TYPE_AUDIO;
    h.dwAudioCodec = NPC_F_PVM_ZVSP_MapFileAudioCodec(codec != 0 ? codec : RdLe32(item + 200));
    h.dwAudioParam1 = RdLe32(item + 204);
    h.dwAudioParam2 = RdLe32(item + 208);
    h.dwAudioParam3 = RdLe32(item + 212);
  } else {
    npc::LogF(2, "NPC_F_PVM_ZVSP_Backplay_DoRecvBackplayData iMediaType error, iMediaType: %d.CH is[%d]",
              media, cam.iChNo);
    return;
  }
  const NPC_DWORD fileLength = ItemLength(item);
  if (state == kChunkEndOfFile) {
    npc::InfoF("ZVSP camera %08x: end of file, channel %d", cam.dwCameraConnId, cam.iChNo);
    cam.bEndOfFile = true;
    // With another file in the list the end is hidden from the viewer: the next file is opened at
    // once and the mark stays 0. OpenNextFile overwrites aFileItem, which item points into, so the
    // head fields above have to be filled in first.
    h.dwEndMark = cam.bTimeBased && OpenNextFile(dev, cam) ? 0 : 1;
  }
  if (cam.bTimeBased) {
    // Position and length refer to the whole requested range, not to the file. For a range of
    // 10:00:00-11:00:00, a chunk stamped 10:15:00 has position 900 and duration 3600.
    time_t t = NPC_F_PVM_ZVSP_TdToTimet(msg + 48);
    h.dwTimeStamp = NPC_DWORD(t);
    h.dwPosition = NPC_DWORD(t - cam.tReqStart);
    h.dwDuration = NPC_DWORD(cam.tReqEnd - cam.tReqStart);
  } else {
    h.dwPosition = RdLe32(msg + 44);
    h.dwDuration = fileLength;
  }
  const uint8_t* payload = msg + NPC_D_PVM_DP_ZVSP_CHUNK_PAYLOAD_OFFSET;
  size_t plen = len - NPC_D_PVM_DP_ZVSP_CHUNK_PAYLOAD_OFFSET;
  if (media == 2) {
    NPC_DWORD zcodec = 0;
    // Maps the codec to the number the decoder takes. 1 passes the samples through undecoded, and
    // 0 keeps the chunk out of the list.
    switch (h.dwAudioCodec) {
      case NPC_D_MON_AUDIO_CODEC_RAW: zcodec = 1; break;
      case NPC_D_MON_AUDIO_CODEC_G711A: zcodec = 2; break;
      case NPC_D_MON_AUDIO_CODEC_G711U: zcodec = 3; break;
      case NPC_D_MON_AUDIO_CODEC_IMA_ADPCM: zcodec = 4; break;
      default:
        npc::LogF(2, "NPC_F_PVM_ZVSP_Backplay_DoRecvBackplayData audio codec %u dropped.", h.dwAudioCodec);
        zcodec = 0;
        break;
    }
    if (zcodec != 0 && zcodec != 1) {
      if (!DecodeAudioToPcm(zcodec, payload, plen)) zcodec = 0;
      h.dwAudioCodec = NPC_D_MON_AUDIO_CODEC_PCM;
      // payload now points into the module's shared decode buffer, which holds the result of the
      // latest decode only.
      payload = vPcmBytes_.data();
      plen = vPcmBytes_.size();
    }
    if (zcodec != 0)
      NPC_F_VPI_TOOLS_MFL_AddFrameData(cam.hFrameList, &h, payload, NPC_INT(plen));
  } else {
    NPC_F_VPI_TOOLS_MFL_AddFrameData(cam.hFrameList, &h, payload, NPC_INT(plen));
    // The last rate a chunk stated stays in force; the item's rate is used as long as none is
    // known.
    if (rate != 0) cam.dwPaceRate = rate;
    if (cam.dwPaceRate == 0) cam.dwPaceRate = ItemFrameRate(item);
  }
  SetPaceTimer(cam);
  // The request is answered in full. PaceTimer decides from the fill of the list when to send the
  // next one; at the end of the file bEndOfFile holds it back.
  if (state == kChunkLastOfRequest || state == kChunkEndOfFile) {
    npc::InfoF("ZVSP camera %08x: request %u finished", cam.dwCameraConnId, cam.dwGetSeq);
    cam.bWantMore = true;
  }
}

// Passes a chunk straight up as a data event, without frame list or pacing, and follows it with a
// state event. Codec and frame rate are taken from the file item alone, so the whole download is
// described alike.
void NPC_C_PVM_DP_ZVSP_Protocol::DownloadChunk(Dev& dev, Camera& cam, const uint8_t* msg, size_t len) {
  const uint8_t* item = cam.aFileItem.data();
  const NPC_BYTE media = ChunkMedia(msg);
  const NPC_DWORD state = ChunkState(msg);
  _NPC_S_MON_MEDIA_FRAME_HEAD h;
  if (media == 1) {
    h.dwMediaType = NPC_D_MON_MEDIA_TYPE_VIDEO;
    h.dwVideoCodec = NPC_F_PVM_ZVSP_MapVideoCodec(RdLe32(item + 184));
    h.dwWidth = RdLe16(item + 196);
    h.dwHeight = RdLe16(item + 198);
    h.dwVideoExtra = RdLe32(item + 192);
    h.dwFrameRate = ItemFrameRate(item);
    h.dwFrameType = NPC_F_PVM_ZVSP_MapFrameType(ChunkFrameType(msg));
  } else if (media == 2) {
    h.dwMediaType = NPC_D_MON_MEDIA_TYPE_AUDIO;
    h.dwAudioCodec = NPC_F_PVM_ZVSP_MapFileAudioCodec(RdLe32(item + 200));
    h.dwAudioParam1 = RdLe32(item + 204);
    h.dwAudioParam2 = RdLe32(item + 208);
    h.dwAudioParam3 = RdLe32(item + 212);
  } else {
    h.dwMediaType = NPC_D_MON_MEDIA_TYPE_PICTURE;
  }
  const bool eof = state == kChunkEndOfFile;
  h.dwEndMark = eof ? 1 : 0;
  // Pictures measure progress in bytes against the file size, while video and audio compare the
  // position at 44 with the item's length. The size needs 64 bits: 4194304 units of 1024 bytes are
  // already 2^32.
  const uint64_t position = media == 3 ? RdLe32(msg + 40) : RdLe32(msg + 44);
  const uint64_t total = media == 3 ? uint64_t(ItemSizeKb(item)) * 1024u : ItemLength(item);
  h.dwPosition = NPC_DWORD(position);
  // The head field has 32 bits, so a larger total is capped instead of wrapping to a small number.
  h.dwDuration = total > 0xFFFFFFFFull ? 0xFFFFFFFFu : NPC_DWORD(total);
  _NPC_S_PVM_ORDER_REC_DOWNLOAD_DATA m;
  m.dwVendorId = NPC_DWORD(iVendorId_);
  m.dwCameraConnId = cam.dwCameraConnId;
  m.dwDownloadValue = cam.dwDownloadId;
  m.tFrameHead = h;
  m.tFrameHead.dwDataLen = NPC_DWORD(len - NPC_D_PVM_DP_ZVSP_CHUNK_PAYLOAD_OFFSET);
  m.pPayload = msg + NPC_D_PVM_DP_ZVSP_CHUNK_PAYLOAD_OFFSET;
  m.dwPayloadLen = NPC_DWORD(len - NPC_D_PVM_DP_ZVSP_CHUNK_PAYLOAD_OFFSET);
  NPC_PVM_BYTES out = m.Encode();
  ullBytesUp_ += m.dwPayloadLen;
  SendOrderEventData(out.data(), out.size());
  if (eof) {
    // Lets DoPro_DOWNLOAD_CLOSE tell a finished download from a broken one, so that no failure is
    // reported after this.
    cam.bEndOfFile = true;
    SendDownloadState(cam, NPC_D_PVM_DP_ZVSP_DOWN_STATE_DONE, 100);
  } else {
    // A position of 300 in a total of 1200 gives 25. An unknown total of 0 gives 0 instead of a
    // division by zero, and a position beyond the total stays at 100.
    NPC_DWORD progress = total == 0 ? 0 : NPC_DWORD(std::min<uint64_t>(position * 100 / total, 100));
    SendDownloadState(cam, NPC_D_PVM_DP_ZVSP_DOWN_STATE_RUNNING, progress);
  }
  // Nothing is buffered for a download, so the next request goes out as soon as the last one is
  // used up. It carries dwGetSeq as it stands.
  if (state == kChunkLastOfRequest) {
    NPC_PVM_ZVSP_BYTES req = NPC_F_PVM_ZVSP_BuildFileRequest(NPC_D_PVM_DP_ZVSP_P3_DOWNLOAD_GET,
                                                             dev.dwLoginHandle, cam.dwFileHandle,
                                                             cam.dwGetSeq);
    NPC_F_PVM_ZVSP_PRO_SendProDataToDev(cam.dwMediaProTcpConnId, req);
  }
}

void NPC_C_PVM_DP_ZVSP_Protocol::DoPro_DOWNLOAD_SEEK_RESP(Dev& dev, Camera& cam) {
  if (cam.iBackplayFlowState != NPC_D_PVM_DP_ZVSP_BACKPLAY_FLOW_STATE_TRANSFERRING) return;
  // The device has moved, so chunks are let through again, and the get below asks for the first
  // ones from the new position. Clearing bEndOfFile makes a jump back from the end of a file work.
  cam.bJumping = false;
  cam.bEndOfFile = false;
  npc::InfoF("ZVSP camera %08x: seek answered, next chunk requested", cam.dwCameraConnId);
  if (!SendFileGet(dev, cam)) npc::LogF(2, "ZVSP camera %08x: get after the seek not sent.", cam.dwCameraConnId);
}

void NPC_C_PVM_DP_ZVSP_Protocol::DoPro_DOWNLOAD_ONLY_IFRAME_RESP(Dev& /*dev*/, Camera& cam,
                                                                 const uint8_t* msg, size_t /*len*/) {
  // Both numbers are read as signed, so values from 0x80000000 up count as missing too and get the
  // defaults below.
  NPC_INT gop = NPC_INT(RdLe32(msg + 36));
  NPC_INT fps = NPC_INT(RdLe32(msg + 32));
  if (gop <= 0) {
    npc::LogF(2, "ZVSP camera %08x: I-frame answer without a group length, 50 taken.", cam.dwCameraConnId);
    gop = 50;
  }
  if (fps <= 0) {
    npc::LogF(2, "ZVSP camera %08x: I-frame answer without a frame rate.", cam.dwCameraConnId);
    fps = NPC_INT(ItemFrameRate(cam.aFileItem.data()));
    if (fps <= 0) fps = 25;
  }
  // A group length of at least 1 is what turns on the I-frame filter in PaceTimer.
  cam.iIFrameGop = gop;
  // One I-frame is shown for every step + 1 groups, at the time those groups take at normal speed.
  // A group of 50 at 25 frames per second lasts 2000 ms, so step 0 gives 2000 ms and step 4 gives
  // 10000 ms.
  double period = double(cam.dwIFrameStep + 1) * (double(gop) / double(fps) * 1000.0);
  // Converting a double too large for the integer type is undefined in C++, so the limit is tested
  // first.
  NPC_DWORD ms = period >= 4294967295.0 ? 0xFFFFFFFFu : NPC_DWORD(period);
  if (ms == 0) ms = 1;
  // dwPacePeriodMs is left as it is. SetPaceTimer compares with that field, so chunks arriving at
  // an unchanged frame rate do not undo this period.
  if (cam.dwPaceTimerId != 0 && NPC_F_SYS_TIMER_ReSetTimer(hTimerServer_, cam.dwPaceTimerId, ms))
    cam.dwTimerPeriodMs = ms;
  npc::InfoF("ZVSP camera %08x: I-frames only, %d per group at %d/s, period %u ms", cam.dwCameraConnId,
             gop, fps, ms);
}

void NPC_C_PVM_DP_ZVSP_Protocol::DoPro_DOWNLOAD_CLOSE(Dev& dev, Camera& cam, const uint8_t* /*msg*/,
                                                      size_t /*len*/) {
  npc::InfoF("ZVSP camera %08x: the device closed the file transfer", cam.dwCameraConnId);
  // Exactly one party is told, depending on how far the flow had come: a waiting start order gets
  // its answer, a running download its failure event, and a running playback a disconnect notice.
  if (!cam.vHeldOrder.empty()) {
    SendOrderRespMsg(cam, NPC_D_PVM_ERRORCODE_CONN_CLOSED);
  } else if (cam.bDownload) {
    if (!cam.bEndOfFile) SendDownloadState(cam, NPC_D_PVM_DP_ZVSP_DOWN_STATE_FAIL, 0);
  } else {
    SendDisconnectNotice(cam, NPC_D_PVM_ERRORCODE_CONN_CLOSED, "playback closed by the device");
  }
  StopBackplay(dev, cam);
}

// ---------------------------------------------------------------- pacing

void NPC_C_PVM_DP_ZVSP_Protocol::SetPaceTimer(Camera& cam) {
  // One timer server is shared by the cameras and is started when first needed. BackplayChunk
  // calls this for each chunk it handles, so a step that fails here is tried again with the next
  // one.
  if (hTimerServer_ == nullptr) hTimerServer_ = NPC_F_SYS_TIMER_StartTimerServer(1);
  if (hTimerServer_ == nullptr) return;
  // One tick per video frame: 25 frames per second give 40 ms, and an unknown rate gives 50 ms.
  // Rates above 1000 would divide down to 0, so the period is at least 1 ms.
  NPC_DWORD period = cam.dwPaceRate > 0 ? 1000 / cam.dwPaceRate : 50;
  if (period == 0) period = 1;
  if (cam.hTickQueue == nullptr && !NPC_F_TOOLS_QUEUE_InitQueue(&cam.hTickQueue, NPC_D_SYS_TIMER_TICK_QUEUE_SIZE)) {
    cam.hTickQueue = nullptr;
    return;
  }
  if (cam.dwPaceTimerId == 0) {
    cam.dwPaceTimerId = NPC_F_SYS_TIMER_SetTimer(hTimerServer_, NPC_TRUE, period, cam.hTickQueue,
                                                 uintptr_t(cam.dwCameraConnId));
    cam.dwPacePeriodMs = period;
    if (cam.dwPaceTimerId != 0) cam.dwTimerPeriodMs = period;
  } else if (period != cam.dwPacePeriodMs) {
    if (NPC_F_SYS_TIMER_ReSetTimer(hTimerServer_, cam.dwPaceTimerId, period)) cam.dwTimerPeriodMs = period;
    cam.dwPacePeriodMs = period;
  }
}

void NPC_C_PVM_DP_ZVSP_Protocol::KillPaceTimer(Camera& cam) {
  if (cam.dwPaceTimerId != 0 && hTimerServer_ != nullptr)
    NPC_F_SYS_TIMER_KillTimer(hTimerServer_, cam.dwPaceTimerId);
  // With the id at 0 the next SetPaceTimer creates a new timer instead of resetting the old one.
  cam.dwPaceTimerId = 0;
}

// Does two jobs for a running playback: it sends the buffered frames that are due according to the
// waiting ticks, then asks the device for more data when the list runs low. The second part also
// runs while paused.
void NPC_C_PVM_DP_ZVSP_Protocol::PaceTimer(Dev& dev, Camera& cam, uint64_t now) {
  if (cam.hTickQueue != nullptr && cam.hFrameList != nullptr) {
    _NPC_S_SYS_TIMER_NOTIFY_DATA tick{};
    NPC_INT n = NPC_INT(sizeof(tick));
    while (NPC_F_TOOLS_QUEUE_GetData(cam.hTickQueue, &tick, &n, 0)) {
      // The call takes the buffer size in n and may change it, so it is set again for the next
      // read.
      n = NPC_INT(sizeof(tick));
      // Ticks left over from an earlier timer are ignored. Ticks during a pause or jump are used
      // up without sending, so they do not pile up and release a burst of frames afterwards.
      if (tick.dwTimerId != cam.dwPaceTimerId || cam.bPaused || cam.bJumping) continue;
      const bool iframesOnly = cam.bIFrameOnly && cam.iIFrameGop >= 1;
      // Each tick sends frames up to and including one video frame, so audio travels along with
      // the picture it precedes. A list of audio, audio, video, audio, video needs two ticks:
      // three frames, then two. In I-frame mode audio and other video frames are discarded on the
      // way.
      while (_NPC_S_MPI_MON_MEDIA_FRAME* f = NPC_F_VPI_TOOLS_MFL_GetFrameData(cam.hFrameList, 0)) {
        const bool video = f->tHead.dwMediaType == NPC_D_MON_MEDIA_TYPE_VIDEO;
        if (iframesOnly && !(video && f->tHead.dwFrameType == NPC_D_MON_FRAME_TYPE_I)) {
          NPC_F_VPI_TOOLS_MFL_ReleaseFrame(f);
          continue;
        }
        SendMediaFrame(cam, f->tHead, f->pMediaData, size_t(std::max(f->iMediaDataLen, 0)));
        NPC_F_VPI_TOOLS_MFL_ReleaseFrame(f);
        if (video) break;
      }
      // Sending may have ended the flow.
      if (cam.hTickQueue == nullptr || cam.hFrameList == nullptr) return;
    }
  }
  if (cam.hFrameList == nullptr) return;
  // If the answer to a request is lost, no chunk will ever set bWantMore, so a long silence counts
  // as a wish for more. Moving tLastRequest forward limits this to one try per silence period.
  if (now - cam.tLastRequest > NPC_D_PVM_DP_ZVSP_BACKPLAY_SILENCE_MS) {
    cam.bWantMore = true;
    cam.tLastRequest = now;
  } else if (!cam.bWantMore) {
    return;
  }
  // Covers the end of the file and the time until a newly opened file has been answered; there is
  // no data to ask for in either case.
  if (cam.bEndOfFile) return;
  const uint8_t* item = cam.aFileItem.data();
  const NPC_INT videoHeld = NPC_F_VPI_TOOLS_MFL_GetFrameNum(cam.hFrameList, NPC_D_VPI_TOOLS_MFL_TYPE_VIDEO);
  bool more = false;
  // Video decides how much to hold if the item's word at 172 is set: five seconds of frames, so
  // fewer than 125 at 25 per second, and 125 also when the rate is unknown. In I-frame mode more
  // is requested only once the video is used up. An item with just the word at 176 set goes by its
  // audio frames, fewer than 100.
  if (RdLe32(item + 172) != 0) {
    if (cam.bIFrameOnly)
      more = videoHeld == 0;
    else if (cam.dwPaceRate < 1)
      more = videoHeld < 125;
    else
      more = uint64_t(videoHeld) < 5ull * cam.dwPaceRate;
  } else if (RdLe32(item + 176) != 0) {
    more = NPC_F_VPI_TOOLS_MFL_GetFrameNum(cam.hFrameList, NPC_D_VPI_TOOLS_MFL_TYPE_AUDIO) <= 99;
  }
  if (!more) return;
  if (!SendFileGet(dev, cam))
    npc::LogF(2, "ZVSP camera %08x: request for more data not sent.", cam.dwCameraConnId);
  else
    npc::InfoF("ZVSP camera %08x: more data requested (%u)", cam.dwCameraConnId, cam.dwGetSeq);
}

// Downloads are left out because DownloadChunk sends its own follow-up requests and uses no frame
// list. The state is tested afresh for each camera, since sending a frame may end a flow.
void NPC_C_PVM_DP_ZVSP_Protocol::TestPace() {
  uint64_t now = Now();
  for (auto& d : vDev_) {
    if (!d || !d->bUsed) continue;
    for (Camera& cam : d->aCamera)
      if (cam.bUsed && cam.iBackplayFlowState == NPC_D_PVM_DP_ZVSP_BACKPLAY_FLOW_STATE_TRANSFERRING &&
          !cam.bDownload)
        PaceTimer(*d, cam, now);
  }
}
