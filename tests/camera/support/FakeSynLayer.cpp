/*
 * Implements the layer's function table on top of one test object, which each table function
 * recovers from the handle it is given. Creating a camera stores its callbacks, and the event
 * methods then call them until the camera is deleted. Two mutexes split the state: one covers the
 * camera record and is held during callbacks, the other covers the call log and the scripted
 * replies. A callback may therefore send orders, but creating or deleting a camera from inside one
 * would lock the same mutex twice.
 */
#include "tests/camera/support/FakeSynLayer.h"

#include <cstdlib>
#include <cstring>

#include "npc/bus/NPC_MON_MediaFrameHead.h"

namespace npc::test {

namespace {
// The cast checks nothing, so the handle must be the pointer that Syn() returned.
FakeSynLayer* F(NPC_HANDLE h) { return static_cast<FakeSynLayer*>(h); }
}  // namespace

const _NPC_S_VPI_NXTP_SYN_API* FakeSynLayer::Api() {
  // The entries are matched by position, so their order must follow the fields of the table type.
  // One table serves all fakes because the object comes in with each call.
  static const _NPC_S_VPI_NXTP_SYN_API api = {CreateCameraData, DeleteCameraData,
                                              CallRemoteProcess, SendRequData, ReleaseDataBuf};
  return &api;
}

// Replies for one order id are used up first in, first out, one per call.
void FakeSynLayer::Queue(NPC_DWORD orderId, Reply r) {
  std::lock_guard<std::mutex> lk(callsMu_);
  queued_[orderId].push_back(std::move(r));
}

void FakeSynLayer::Handle(NPC_DWORD orderId, Handler h) {
  std::lock_guard<std::mutex> lk(callsMu_);
  handlers_[orderId] = std::move(h);
}

// Returns a copy, so a test can inspect it while other threads keep sending.
std::vector<FakeSynLayer::Call> FakeSynLayer::Calls() {
  std::lock_guard<std::mutex> lk(callsMu_);
  return calls_;
}

std::vector<FakeSynLayer::Call> FakeSynLayer::CallsOf(NPC_DWORD orderId) {
  std::vector<Call> out;
  // Calls() takes the lock itself, so this method must not hold it as well.
  for (auto& c : Calls())
    if (c.orderId == orderId) out.push_back(c);
  return out;
}

// Only the log is emptied; queued replies and handlers stay in force.
void FakeSynLayer::ClearCalls() {
  std::lock_guard<std::mutex> lk(callsMu_);
  calls_.clear();
}

NPC_DWORD FakeSynLayer::CameraId() {
  std::lock_guard<std::mutex> lk(mu_);
  return camera_ ? camera_->dwCameraConnId : 0;
}

int FakeSynLayer::Deleted() {
  std::lock_guard<std::mutex> lk(mu_);
  return deleted_;
}

NPC_DWORD FakeSynLayer::CreateCameraData(NPC_HANDLE syn, NPC_VPI_NXTP_SYN_MEDIA_CALLBACK media,
                                         void* mediaUser, NPC_VPI_NXTP_SYN_ALARM_CALLBACK alarm,
                                         void* alarmUser, NPC_VPI_NXTP_SYN_TIMER_CALLBACK timer,
                                         void* timerUser, NPC_VPI_NXTP_SYN_STATE_CALLBACK state,
                                         void* stateUser, NPC_VPI_NXTP_SYN_PORT_DATA_CALLBACK port,
                                         void* portUser) {
  FakeSynLayer* f = F(syn);
  std::lock_guard<std::mutex> lk(f->mu_);
  // One camera exists at a time: a second create returns 0 until the first is deleted.
  if (!f->createOk_ || f->camera_) return 0;
  Camera c;
  // The first id is 0x20007 and the next 0x30007. The low bits keep an id from being 0, which
  // means failure, and the step keeps a deleted camera's id from matching its successor.
  c.dwCameraConnId = (f->nextId_ += 0x10000) | 7;
  c.pMediaCallback = media;
  c.pMediaUser = mediaUser;
  c.pAlarmCallback = alarm;
  c.pAlarmUser = alarmUser;
  c.pTimerCallback = timer;
  c.pTimerUser = timerUser;
  c.pStateCallback = state;
  c.pStateUser = stateUser;
  c.pPortDataCallback = port;
  c.pPortDataUser = portUser;
  f->camera_ = c;
  return c.dwCameraConnId;
}

// An unknown or already deleted id is ignored and not counted. The lock makes a delete from
// another thread wait until a running callback has returned.
void FakeSynLayer::DeleteCameraData(NPC_HANDLE syn, NPC_DWORD id) {
  FakeSynLayer* f = F(syn);
  std::lock_guard<std::mutex> lk(f->mu_);
  if (f->camera_ && f->camera_->dwCameraConnId == id) {
    f->camera_.reset();
    ++f->deleted_;
  }
}

NPC_INT FakeSynLayer::CallRemoteProcess(NPC_HANDLE syn, NPC_DWORD orderId, NPC_DWORD vendorId,
                                        const NPC_BYTE* body, NPC_INT bodyLen, NPC_INT* result,
                                        NPC_BYTE** answerBuf, NPC_INT* answerBufSize,
                                        NPC_INT* answerLen, NPC_INT waitMs) {
  FakeSynLayer* f = F(syn);
  if (!f) return -1;
  // A null body or a length of zero or less gives an empty request.
  Bytes req(body, body + (body && bodyLen > 0 ? bodyLen : 0));
  Reply r;
  {
    std::lock_guard<std::mutex> lk(f->callsMu_);
    // Logged before the reply is chosen, so calls that are scripted to fail show up too.
    f->calls_.push_back({orderId, vendorId, req, waitMs, false});
    auto q = f->queued_.find(orderId);
    if (q != f->queued_.end() && !q->second.empty()) {
      r = q->second.front();
      q->second.pop_front();
    } else if (auto h = f->handlers_.find(orderId); h != f->handlers_.end()) {
      // The handler runs with the script's mutex held, so it must not queue replies, read the log
      // or send orders on this fake.
      r = h->second(req);
    }
  }
  // A non-zero layer return leaves all the caller's outputs untouched.
  if (r.ret != 0) return r.ret;
  // A body that is present but empty gives an empty answer; only an absent one echoes the request.
  Bytes ans = r.body ? *r.body : req;
  *result = r.result;
  // The caller's old buffer is replaced, so it must be null or come from malloc. One spare byte
  // keeps the new one non-null for an empty answer: 12 bytes of answer report a size of 13 and a
  // length of 12.
  std::free(*answerBuf);
  *answerBuf = static_cast<NPC_BYTE*>(std::malloc(ans.size() + 1));
  if (!ans.empty()) std::memcpy(*answerBuf, ans.data(), ans.size());
  *answerBufSize = NPC_INT(ans.size() + 1);
  *answerLen = NPC_INT(ans.size());
  return 0;
}

NPC_BOOL FakeSynLayer::SendRequData(NPC_HANDLE syn, NPC_DWORD orderId, NPC_DWORD vendorId,
                                    const NPC_BYTE* body, NPC_INT bodyLen, NPC_DWORD* transId,
                                    NPC_INT waitMs) {
  FakeSynLayer* f = F(syn);
  std::lock_guard<std::mutex> lk(f->callsMu_);
  f->calls_.push_back(
      {orderId, vendorId, Bytes(body, body + (body && bodyLen > 0 ? bodyLen : 0)), waitMs, true});
  // The same id is given for every send, even one scripted to fail, and no queued reply or handler
  // is used.
  if (transId) *transId = 0x01000001;
  return f->sendOk_ ? NPC_TRUE : NPC_FALSE;
}

void FakeSynLayer::ReleaseDataBuf(NPC_BYTE* buffer) { std::free(buffer); }

void FakeSynLayer::Media(NPC_INT kind, NPC_DWORD value, const Bytes& head64, const Bytes& payload) {
  // Holding the mutex keeps the camera from being deleted during its callback. With no camera the
  // event is dropped. The head goes without a length, so it must be as long as the receiver
  // expects.
  std::lock_guard<std::mutex> lk(mu_);
  if (camera_ && camera_->pMediaCallback)
    camera_->pMediaCallback(camera_->pMediaUser, camera_->dwCameraConnId, kind, value,
                            head64.data(), payload.data(),
                   NPC_INT(payload.size()));
}

void FakeSynLayer::Alarm(const Bytes& record96) {
  std::lock_guard<std::mutex> lk(mu_);
  if (camera_ && camera_->pAlarmCallback)
    camera_->pAlarmCallback(camera_->pAlarmUser, camera_->dwCameraConnId, record96.data(),
                            NPC_INT(record96.size()));
}

void FakeSynLayer::Timer() {
  std::lock_guard<std::mutex> lk(mu_);
  if (camera_ && camera_->pTimerCallback)
    camera_->pTimerCallback(camera_->pTimerUser, camera_->dwCameraConnId);
}

void FakeSynLayer::State(NPC_INT kind, NPC_DWORD a, NPC_DWORD b, const char* text) {
  std::lock_guard<std::mutex> lk(mu_);
  if (camera_ && camera_->pStateCallback)
    camera_->pStateCallback(camera_->pStateUser, camera_->dwCameraConnId, kind, a, b, text);
}

void FakeSynLayer::Port(const Bytes& data) {
  std::lock_guard<std::mutex> lk(mu_);
  if (camera_ && camera_->pPortDataCallback)
    camera_->pPortDataCallback(camera_->pPortDataUser, camera_->dwCameraConnId, data.data(),
                               NPC_INT(data.size()));
}

_NPC_S_TD_DATE_TIME DateTime(int y, int mo, int d, int h, int mi, int s) {
  // Values are cast without a range check, so 300 in a byte field becomes 44.
  _NPC_S_TD_DATE_TIME t{};
  t.usYear = NPC_USHORT(y);
  t.usMonth = NPC_USHORT(mo);
  t.ucDay = NPC_BYTE(d);
  t.ucHour = NPC_BYTE(h);
  t.ucMinute = NPC_BYTE(mi);
  t.ucSecond = NPC_BYTE(s);
  return t;
}

std::vector<uint8_t> FrameHead(NPC_DWORD kind, NPC_DWORD frameType, NPC_DWORD width,
                               NPC_DWORD height) {
  _NPC_S_MON_MEDIA_FRAME_HEAD h;
  h.dwMediaType = kind;
  // Only kind 0 carries a video codec; the other kinds get 0.
  h.dwVideoCodec = kind == 0 ? NPC_D_MON_VIDEO_CODEC_H264 : 0;
  h.dwFrameType = frameType;
  h.dwWidth = width;
  h.dwHeight = height;
  std::vector<uint8_t> b(64);
  h.Write(b.data());
  return b;
}

}  // namespace npc::test
