#include "bridge/VXSPlayer.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "media/OpenDisplay.h"
#include "media/VXImageSave.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "platform/Dispatch.h"
#include "platform/Folders.h"
#include "platform/Text.h"
#include "platform/Texts.h"

using npc::InfoF;
using npc::LogF;

namespace {
std::mutex g_providerMutex;
std::shared_ptr<VXSCameraProvider> g_provider;

constexpr int kConnectWaitMs = 6000;
constexpr int kMediaVideoOnly = 1;  // media selector: video only (audio would fill the list)
constexpr int kTalkCodecPcm = 30;
constexpr int kDefaultRecordFps = 25;  // until a rate is known
constexpr NPC_DWORD kMaxRecordFps = 240;
constexpr uint64_t kRateMeasureMs = 500;  // arrival rate measured over at least this
constexpr int kMaxDrainPerCall = 256;

bool FileExists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}
}  // namespace

std::shared_ptr<VXSCameraProvider> VXSGetCameraProvider() {
  std::lock_guard<std::mutex> lock(g_providerMutex);
  return g_provider;
}

void VXSSetCameraProvider(std::shared_ptr<VXSCameraProvider> provider) {
  std::lock_guard<std::mutex> lock(g_providerMutex);
  g_provider = std::move(provider);
}

VXSPlayer::VXSPlayer(std::string deviceId) : _deviceId(std::move(deviceId)) {}

VXSPlayer::~VXSPlayer() {
  // A player is stopped before it goes; stop here too so nothing outlives it.
  stop();
}

std::shared_ptr<VXSPlayer> VXSPlayer::initWithDeviceId(const std::string& deviceId) {
  std::shared_ptr<VXSPlayer> p(new VXSPlayer(deviceId));
  if (!p->createPlayer()) return nullptr;
  return p;
}

bool VXSPlayer::createPlayer() {
  _provider = VXSGetCameraProvider();
  if (!_provider) return false;
  char id[32];
  npc::platform::copyUtf8(id, sizeof id, _deviceId);
  NPC_I_MPI_MON_Camera* cam = _provider->createCamera(id);
  if (cam == nullptr) return false;
  _impl.store(cam);
  return true;
}

NPC_I_MPI_MON_Camera* VXSPlayer::pCamera() const { return _impl.load(); }

int VXSPlayer::lastErrorCode() const {
  std::shared_ptr<VXSCameraProvider> p = _provider ? _provider : VXSGetCameraProvider();
  return p ? p->lastErrorCode() : 0;
}

int VXSPlayer::playerState() const {
  NPC_I_MPI_MON_Camera* cam = _impl.load();
  if (cam == nullptr) return 2;
  const int state = _playerState.load();
  // A camera that lost its device (closed, or no media for too long) is a
  // failed play: the panes show it and restart the player.
  if ((state == 1 || state == 5) &&
      cam->NPC_F_MPI_MON_Camera_GetState() == NPC_D_MPI_MON_CAMERA_STATE_LOST)
    return 3;
  return state;
}

void VXSPlayer::start() {
  _playerState.store(4);
  std::weak_ptr<VXSPlayer> weak = weak_from_this();
  npc::platform::Dispatch::global([weak] {
    if (auto self = weak.lock()) self->runStart();
  });
}

void VXSPlayer::runStart() {
  std::lock_guard<std::mutex> life(_lifeMutex);
  NPC_I_MPI_MON_Camera* cam = _impl.load();
  if (_stopped || cam == nullptr) return;
  if (cam->NPC_F_MPI_MON_Camera_Connect(kConnectWaitMs) != 0) {
    _playerState.store(3);
    return;
  }
  if (_stopped.load()) return;
  _playerState.store(5);
  if (cam->NPC_F_MPI_MON_Camera_Play(_streamType, kMediaVideoOnly) != 0) {
    char text[512] = {};
    cam->NPC_F_MPI_MON_Camera_GetLastError(sizeof text, text);
    LogF(2, "VXSPlayer start: play failed on %s", _deviceId.c_str());
    _playerState.store(3);
    return;
  }
  if (_stopped.load()) return;
  _playerState.store(1);
  startDecodeThread();
}

void VXSPlayer::stop() {
  _stopped.store(true);  // a start block in flight plays no more
  { std::lock_guard<std::mutex> life(_lifeMutex); }  // and is waited for
  stopDecodeThread();
  stopRecordToPath();
  stopPPTTalk();
  NPC_I_MPI_MON_Camera* cam = _impl.exchange(nullptr);
  if (cam != nullptr) {
    cam->NPC_F_MPI_MON_Camera_Stop();
    cam->NPC_F_MPI_MON_Camera_Disconnect();
    while (_NPC_S_MPI_MON_MEDIA_FRAME* f = cam->NPC_F_MPI_MON_Camera_GetMediaFrame(0)) {
      cam->NPC_F_MPI_MON_Camera_ReleaseFrameData(f);
    }
    if (_provider) _provider->destroyCamera(cam);
  }
  _playerState.store(2);
}

bool VXSPlayer::stopUntilDone() {
  {
    std::lock_guard<std::mutex> lock(_stopMutex);
    if (_bStopping) return false;
    _bStopping = true;
  }
  stop();
  std::lock_guard<std::mutex> lock(_stopMutex);
  _bStopping = false;
  return true;
}

int VXSPlayer::ptzControlWithCmd(int cmd, int data) {
  NPC_I_MPI_MON_Camera* cam = _impl.load();
  if (cam == nullptr) return -1;
  return cam->NPC_F_MPI_MON_Camera_PtzControl(cmd, static_cast<NPC_DWORD>(data), 0, 0);
}

void VXSPlayer::startDecodeThread() {
  std::lock_guard<std::mutex> lock(_decoderMutex);
  if (_decoderThread) return;
  _decoderThread = std::make_unique<VXDecoderThread>();
  _decoderThread->setDelegate(this);
  _decoderThread->setDataSource(this);
  if (_openDisplay != nullptr) {
    _decoderThread->setOpenDisplay(_openDisplay);
  } else if (_videoOutput) {
    _decoderThread->setVideoOutput(_videoOutput);
  }
  _decoderThread->start();
}

void VXSPlayer::stopDecodeThread() {
  std::unique_ptr<VXDecoderThread> t;
  {
    std::lock_guard<std::mutex> lock(_decoderMutex);
    t = std::move(_decoderThread);
  }
  if (t) t->stop();  // waits for the loop to end: no getVideoData runs after this
  t.reset();
  if (_openDisplay != nullptr) {
    _openDisplay->clear();
    _openDisplay = nullptr;
  }
}

std::unique_ptr<MediaData_FRAME> VXSPlayer::takeFrame(NPC_I_MPI_MON_Camera* cam,
                                                     _NPC_S_MPI_MON_MEDIA_FRAME* f) {
  std::unique_ptr<MediaData_FRAME> rec;
  const _NPC_S_MON_MEDIA_FRAME_HEAD& h = f->tHead;
  if (h.dwMediaType == NPC_D_MON_MEDIA_TYPE_VIDEO && f->pMediaData != nullptr &&
      f->iMediaDataLen > 0) {
    rec = MediaData_FRAME::Make(f->pMediaData, static_cast<size_t>(f->iMediaDataLen));
    rec->kind = MEDIADATA_KIND_VIDEO;
    rec->codecType = h.dwVideoCodec == 12 ? 2 : h.dwVideoCodec == 11 ? 1 : 0;
    rec->width = static_cast<NPC_INT>(h.dwWidth);
    rec->height = static_cast<NPC_INT>(h.dwHeight);
    rec->frameRate = h.dwFrameRate;
    rec->key = h.dwFrameType;
    rec->pts = h.dwPosition;
    localRecordHandle(rec.get());
  } else if (h.dwMediaType == MEDIADATA_KIND_REOPEN_DECODER) {
    rec = MediaData_FRAME::Make(nullptr, 0);
    rec->kind = MEDIADATA_KIND_REOPEN_DECODER;
  }
  cam->NPC_F_MPI_MON_Camera_ReleaseFrameData(f);
  return rec;
}

std::unique_ptr<MediaData_FRAME> VXSPlayer::getVideoData() {
  NPC_I_MPI_MON_Camera* cam = _impl.load();
  if (cam == nullptr) return nullptr;
  // Anything but video and decoder reopen marks is taken off the list and
  // dropped, so the list never fills with what the pane does not show.
  for (int i = 0; i < kMaxDrainPerCall; ++i) {
    _NPC_S_MPI_MON_MEDIA_FRAME* f = cam->NPC_F_MPI_MON_Camera_GetMediaFrame(0);
    if (f == nullptr) return nullptr;
    if (std::unique_ptr<MediaData_FRAME> rec = takeFrame(cam, f)) return rec;
  }
  return nullptr;
}

namespace {
// The library's own cameras can be woken; another one is polled.
NPC_C_MPI_MON_CameraBase* WakeableCamera(NPC_I_MPI_MON_Camera* cam) {
  return cam != nullptr ? dynamic_cast<NPC_C_MPI_MON_CameraBase*>(cam) : nullptr;
}
}  // namespace

bool VXSPlayer::canWaitForVideoData() { return WakeableCamera(_impl.load()) != nullptr; }

std::unique_ptr<MediaData_FRAME> VXSPlayer::waitVideoData(int waitMs) {
  NPC_I_MPI_MON_Camera* cam = _impl.load();
  if (cam == nullptr) return nullptr;
  // The list's event ends the wait the moment a frame is added (or a stop
  // wakes it); what follows the first frame is taken without waiting.
  _NPC_S_MPI_MON_MEDIA_FRAME* f = cam->NPC_F_MPI_MON_Camera_GetMediaFrameFromQueue(waitMs);
  if (f == nullptr) return nullptr;
  if (std::unique_ptr<MediaData_FRAME> rec = takeFrame(cam, f)) return rec;
  return getVideoData();
}

void VXSPlayer::wakeVideoWait() {
  if (NPC_C_MPI_MON_CameraBase* cam = WakeableCamera(_impl.load())) cam->WakeMediaFrameWaiters();
}

void VXSPlayer::decodeFeedback(int32_t pts, int32_t /*total*/) {
  if (VXPlayerDelegate* d = _delegate.load()) d->playerFeedback(this, pts);
}

QImage VXSPlayer::currentImage() {
  std::lock_guard<std::mutex> lock(_decoderMutex);
  return _decoderThread ? _decoderThread->currentImage() : QImage();
}

std::string VXSPlayer::safeFileComponent(const std::string& name) {
  std::string out;
  for (unsigned char c : name) {
    if (c == '/' || c == '\\' || c == 0 || c < 0x20 || c == 0x7F) {
      out.push_back('_');
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  size_t lead = 0;
  while (lead < out.size() && (out[lead] == '.' || out[lead] == ' ')) ++lead;
  out.erase(0, lead);
  // Room for the time and extension within a file name's 255 bytes.
  out = std::string(npc::platform::utf8PrefixBytes(out, 200));
  return out.empty() ? std::string("camera") : out;
}

std::string VXSPlayer::savePhotosToPath(const std::string& folder) {
  const QImage image = currentImage();
  if (image.isNull()) return {};
  npc::platform::Folders::makePath(folder);
  std::string stem = "Image-" + npc::platform::localTimeText(std::time(nullptr));
  {
    // Two snapshots in one second get distinct names.
    std::lock_guard<std::mutex> lock(_snapMutex);
    if (stem == _lastSnapshotStem) {
      stem += "-" + std::to_string(++_snapshotSerial);
    } else {
      _lastSnapshotStem = stem;
      _snapshotSerial = 1;
    }
  }
  std::string path = folder + "/" + stem + ".jpeg";
  for (int n = 2; FileExists(path) && n < 1000; ++n) {
    path = folder + "/" + stem + "-" + std::to_string(n) + ".jpeg";
  }
  if (!VXImageSave::saveAsJpegWithName(QString::fromStdString(path), image)) return {};
  return path;
}

void VXSPlayer::startRecordToPath(const std::string& folder) {
  {
    std::lock_guard<std::mutex> lock(_recMutex);
    _localRecPath = folder;
    npc::platform::Folders::makePath(folder);
    InfoF("startRecordToPath %s", folder.c_str());
    _bLocalRecing.store(true);
  }
  if (_openDisplay != nullptr) _openDisplay->setRecording(true);
}

std::string VXSPlayer::stopRecordToPath() {
  std::string path;
  std::unique_ptr<MP4Maker> maker;
  {
    std::lock_guard<std::mutex> lock(_recMutex);
    if (!_bLocalRecing.load()) return {};
    InfoF("stopRecordToPath");
    maker = std::move(_mp4Maker);
    _bLocalRecing.store(false);
  }
  if (maker) {
    path = maker->stopEx();
    maker.reset();
    if (VXPlayerDelegate* d = _delegate.load(); d != nullptr && !path.empty()) {
      d->playerFeedbackFinishRecord(this, path);
    }
  }
  if (_openDisplay != nullptr) _openDisplay->setRecording(false);
  return path;
}

void VXSPlayer::localRecordHandle(MediaData_FRAME* frame) {
  if (frame == nullptr || !_bLocalRecing.load()) return;
  // The frame's time is when it was taken, before the lock and before a new
  // file is opened: a slow open would otherwise start the measured time
  // late and raise the rate measured from arrival.
  const uint64_t now = npc::Clock::NowMs();
  bool budgetReached = false;
  {
    std::lock_guard<std::mutex> lock(_recMutex);
    if (!_bLocalRecing.load()) return;
    if (!_mp4Maker) {
      frame->key = isIframe(frame->data.get(), static_cast<int>(frame->length)) ? 1 : 0;
      if (frame->key != 1) return;
      const std::string name = safeFileComponent(_itemName) + "-" +
                               npc::platform::localTimeText(std::time(nullptr)) + ".mp4";
      const std::string path = _localRecPath + "/" + name;
      auto maker = std::make_unique<MP4Maker>();
      InfoF("Start Record MP4 %s", path.c_str());
      maker->startEx(path);
      if (!maker->isOpen()) {
        LogF(2, "VXSPlayer: cannot open the recording %s", path.c_str());
        return;
      }
      _mp4Maker = std::move(maker);
      _recStartMs = now;
      _recRate = kDefaultRecordFps;
    }
    int w = 0, h = 0;
    {
      std::lock_guard<std::mutex> dl(_decoderMutex);
      if (_decoderThread) {
        w = _decoderThread->width();
        h = _decoderThread->height();
      }
    }
    if (w == 0 || h == 0) {
      w = frame->width;
      h = frame->height;
    }
    // The recording plays at the camera's rate: the frame head's, else the
    // rate the frames came at so far.
    const uint64_t elapsed = now - _recStartMs;
    const bool headRate = frame->frameRate >= 1 && frame->frameRate <= kMaxRecordFps;
    if (headRate) {
      _recRate = static_cast<int>(frame->frameRate);
    } else if (elapsed >= kRateMeasureMs) {
      const uint64_t measured = (uint64_t{_mp4Maker->framesCount()} * 1000 + elapsed / 2) / elapsed;
      _recRate = static_cast<int>(std::clamp<uint64_t>(measured, 1, kMaxRecordFps));
    }
    _mp4Maker->initMP4Ex(_recRate, w, h);
    _mp4Maker->addH264FrameEx(frame->data.get(), frame->length);
    // The length limit is the recording's own time. Stamped at the frame
    // head's rate, that is its frames at that rate: frames that come late or
    // bunched (a busy machine, a slow link) neither lengthen nor shorten the
    // file. Stamped at the arrival rate, it is the wall time since the first
    // recorded frame. A file also ends when it holds all the samples it can.
    const uint64_t frames = _mp4Maker->framesCount();
    const uint64_t recordedMs =
        headRate ? frames * 1000 / static_cast<uint64_t>(_recRate) : elapsed;
    budgetReached = recordedMs >= static_cast<uint64_t>(std::max(_maxRecordTime.load(), 1)) * 1000 ||
                    frames >= static_cast<uint64_t>(MP4Chunk::kMaxSamples);
  }
  if (budgetReached) stopRecordToPath();
}

int VXSPlayer::talkState() const {
  NPC_I_MPI_MON_Camera* cam = _impl.load();
  return cam != nullptr ? cam->iTalkState.load() : 0;
}

int VXSPlayer::startPPTTalkWithType(int type) {
  auto fail = [this](const QString& why) {
    std::lock_guard<std::mutex> lock(_talkMutex);
    _talkFailure = why;
  };
  NPC_I_MPI_MON_Camera* cam = _impl.load();
  if (cam == nullptr) {
    fail(npc::platform::text("The camera is not connected."));
    return lastErrorCode();
  }
  // The capture is announced as what it sends: PCM, 16 bits, 8000 Hz.
  const int rc = cam->NPC_F_MPI_MON_Camera_StartTalk(kTalkCodecPcm, 16, 8000);
  if (rc != 0) {
    char text[512] = {};
    cam->NPC_F_MPI_MON_Camera_GetLastError(sizeof text, text);
    fail(npc::platform::text("The camera refused to talk (%1).")
             .arg(text[0] != 0 ? QString::fromUtf8(text) : QString::number(rc)));
    return rc;
  }
  std::lock_guard<std::mutex> lock(_talkMutex);
  if (_auRecorder) return 0;  // a second start keeps the running capture
  auto rec = std::make_unique<KXAudioRecorder>(std::move(_talkDevice));
  rec->setDataSource(this);
  const int started = rec->start(type);
  if (started != 0) {
    if (started == -1) {
      LogF(2, "VXSPlayer startPPTTalk: no audio input device");
      _talkFailure = npc::platform::text("No audio input device (no microphone, or no sound server).");
    } else {
      const std::string why = rec->lastError();
      LogF(2, "VXSPlayer startPPTTalk: the audio input refused: %s", why.c_str());
      _talkFailure = npc::platform::text("The audio input device refused to start (%1).")
                         .arg(QString::fromStdString(why));
    }
    cam->NPC_F_MPI_MON_Camera_StopTalk();
    return -1;
  }
  _talkFailure.clear();
  _auRecorder = std::move(rec);
  return 0;
}

QString VXSPlayer::talkFailure() const {
  std::lock_guard<std::mutex> lock(_talkMutex);
  return _talkFailure;
}

int VXSPlayer::stopPPTTalk() {
  NPC_I_MPI_MON_Camera* cam = _impl.load();
  std::unique_ptr<KXAudioRecorder> rec;
  {
    std::lock_guard<std::mutex> lock(_talkMutex);
    rec = std::move(_auRecorder);
  }
  if (rec) {
    rec->stop();  // after this no block reaches sendAudioData
    rec->join();
  }
  if (cam != nullptr && cam->iTalkState.load() != 0) cam->NPC_F_MPI_MON_Camera_StopTalk();
  return 0;
}

void VXSPlayer::setTalkCaptureDevice(std::unique_ptr<AudioCaptureDevice> device) {
  std::lock_guard<std::mutex> lock(_talkMutex);
  _talkDevice = std::move(device);
}

void VXSPlayer::sendAudioData(MediaData_FRAME* frame) {
  NPC_I_MPI_MON_Camera* cam = _impl.load();
  if (cam == nullptr || frame == nullptr ||
      cam->NPC_F_MPI_MON_Camera_SendVocData(0, frame->data.get(),
                                            static_cast<NPC_INT>(frame->length), 200) != 0) {
    LogF(2, "sendAudioData error");
  }
}
