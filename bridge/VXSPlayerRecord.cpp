// Recordings stored on the device: the search into record items and the
// playback of one record into the player's pane.
#include <cstring>

#include "bridge/VXSClient.h"
#include "bridge/VXSPlayer.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "platform/Dispatch.h"
#include "platform/Text.h"

using npc::InfoF;
using npc::LogF;

namespace {
// Passed to Connect in connectIfNeeded, so searching and playing share the same limit.
constexpr int kConnectWaitMs = 6000;
constexpr int kPlayPause = 1, kPlayResume = 2, kPlaySeek = 4;
// Reported when neither the library nor the camera recorded why a call failed.
constexpr int kUnknownFailure = -1;
}  // namespace

// Returns 0 both for a camera already connected and for one connected here. Callers treat every
// other value as a failure.
int VXSPlayer::connectIfNeeded(NPC_I_MPI_MON_Camera* cam) {
  // A camera left connected by an earlier search is used as it is.
  if (cam->NPC_F_MPI_MON_Camera_GetState() == NPC_D_MPI_MON_CAMERA_STATE_CONNECTED) return 0;
  return cam->NPC_F_MPI_MON_Camera_Connect(kConnectWaitMs);
}

// Asks lastErrorCode() first, then the camera if that gave 0, and falls back to -1. A failed call
// therefore never reports 0, which callers would read as success. With a null camera the second
// step is skipped.
int VXSPlayer::failureCode(NPC_I_MPI_MON_Camera* cam) const {
  int code = lastErrorCode();
  if (code == 0 && cam != nullptr) {
    char text[512] = {};
    code = cam->NPC_F_MPI_MON_Camera_GetLastError(sizeof text, text);
    // Ends the text whatever the call wrote, since %s reads up to a zero byte.
    text[sizeof text - 1] = 0;
    if (code != 0) LogF(2, "Error(%4d):%s", code, text);
  }
  return code != 0 ? code : kUnknownFailure;
}

// Collects the records in a local list and replaces _recordFiles only once the device's list has
// been read to its end. A search that fails leaves the earlier result in place; one that finds
// nothing empties it and still returns 0.
int VXSPlayer::searchRecoreFile(const _NPC_S_TD_DATE_TIME& start, const _NPC_S_TD_DATE_TIME& end,
                                uint32_t fileType) {
  NPC_I_MPI_MON_Camera* cam = _impl.load();
  if (cam == nullptr) return failureCode(nullptr);
  if (connectIfNeeded(cam) != 0) return failureCode(cam);
  _NPC_S_TD_DATE_TIME from = start, to = end;
  NPC_HANDLE list = cam->NPC_F_MPI_MON_Camera_SearchRecFileFromDev(&from, &to, fileType);
  if (list == nullptr) return failureCode(cam);
  cam->NPC_F_MPI_MON_Camera_SearchColl_MoveFirst(list);
  std::vector<VXSRecFile> found;
  _NPC_S_MPI_MON_REC_FILE rec;
  std::memset(&rec, 0, sizeof rec);
  while (cam->NPC_F_MPI_MON_Camera_SearchColl_GetNextRecFile(list, &rec) == 1) {
    rec.sFileName[sizeof rec.sFileName - 1] = 0;
    VXSRecFile item = VXSRecFile::initWithNPCRecFile(rec);
    item.devId = _deviceId;
    InfoF("Record: %s", item.fileName.c_str());
    found.push_back(std::move(item));
    // Cleared before the next read, so a field the library leaves unset cannot carry over from the
    // previous record.
    std::memset(&rec, 0, sizeof rec);
  }
  cam->NPC_F_MPI_MON_Camera_SearchColl_Release(list);
  // Locked only for the swap, so recordFiles() does not wait while the device is searched.
  std::lock_guard<std::mutex> lock(_recordFilesMutex);
  _recordFiles = std::move(found);
  return 0;
}

// Hands out a copy made under the lock, so a caller can walk it while a new search replaces the
// list.
std::vector<VXSRecFile> VXSPlayer::recordFiles() const {
  std::lock_guard<std::mutex> lock(_recordFilesMutex);
  return _recordFiles;
}

_NPC_S_MPI_MON_REC_FILE VXSPlayer::recordFromItem(const VXSRecFile& file) {
  _NPC_S_MPI_MON_REC_FILE rec;
  std::memset(&rec, 0, sizeof rec);
  npc::platform::copyUtf8(rec.sFileName, sizeof rec.sFileName, file.fileName);
  rec.dwFileSize = file.fileSize;
  rec.dwFileType = file.fileType;
  rec.tStartTime = file.startTime;
  rec.tEndTime = file.endTime;
  rec.dwRecLenSec = file.recTimeLen;
  return rec;
}

// The task holds its own copy of the item and only a weak pointer: if the player is gone before
// the task runs, nothing happens, and otherwise the locked pointer keeps it alive until playback
// has been started. Failures are logged, not returned.
void VXSPlayer::playRecord(const VXSRecFile& file) {
  std::weak_ptr<VXSPlayer> weak = weak_from_this();
  npc::platform::Dispatch::global([weak, file] {
    if (auto self = weak.lock()) self->runPlayRecord(file);
  });
}

void VXSPlayer::runPlayRecord(const VXSRecFile& file) {
  if (!VXSClient::shareClient().isLoginOK()) return;
  std::lock_guard<std::mutex> life(_lifeMutex);
  NPC_I_MPI_MON_Camera* cam = _impl.load();
  if (_stopped.load() || cam == nullptr) return;
  if (connectIfNeeded(cam) != 0) {
    // Destroys the camera only if _impl still held it, so one already taken out elsewhere is not
    // destroyed again here.
    if (_impl.exchange(nullptr) == cam && _provider) _provider->destroyCamera(cam);
    LogF(2, "NPC_F_MPI_MON_Camera_Connect fail");
    return;
  }
  const _NPC_S_MPI_MON_REC_FILE rec = recordFromItem(file);
  // Checked a second time because a stop may have been set while the connection was being made.
  if (_stopped.load()) return;
  if (cam->NPC_F_MPI_MON_Camera_StartPlayFile(&rec, _mediaType) != 0) {
    LogF(2, "NPC_F_MPI_MON_Camera_StartPlayFile fail");
    return;
  }
  // Set before the decode thread starts, so the thread cannot see the state from before this
  // playback.
  _playerState.store(1);
  startDecodeThread();
}

// The state moves to 2 only when the camera accepts the command; resume() sets it back to 1 in the
// same way.
int VXSPlayer::pause() {
  NPC_I_MPI_MON_Camera* cam = _impl.load();
  if (cam == nullptr) return failureCode(nullptr);
  const int rc = cam->NPC_F_MPI_MON_Camera_PlayControl(kPlayPause, 0);
  if (rc == 0) _playerState.store(2);
  return rc;
}

int VXSPlayer::resume() {
  NPC_I_MPI_MON_Camera* cam = _impl.load();
  if (cam == nullptr) return failureCode(nullptr);
  const int rc = cam->NPC_F_MPI_MON_Camera_PlayControl(kPlayResume, 0);
  if (rc == 0) _playerState.store(1);
  return rc;
}

// Sends the time of day as seconds since midnight and ignores the date: 01:02:03 gives 3600 + 120
// + 3 = 3723.
int VXSPlayer::seek(const _NPC_S_TD_DATE_TIME& time) {
  NPC_I_MPI_MON_Camera* cam = _impl.load();
  if (cam == nullptr) return failureCode(nullptr);
  const NPC_DWORD seconds = NPC_DWORD(time.ucHour) * 3600 + NPC_DWORD(time.ucMinute) * 60 +
                            NPC_DWORD(time.ucSecond);
  return cam->NPC_F_MPI_MON_Camera_PlayControl(kPlaySeek, seconds);
}
