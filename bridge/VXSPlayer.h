// One camera in one video pane: connect and play on a background queue, feed
// the pane's decoder thread, record MP4 from the first I-frame, snapshots as
// JPEG, PTZ, and push-to-talk from the microphone.
//
// States: 1 playing, 2 stopped, 3 failed (also once the camera has lost its
// device), 4 connecting, 5 connected (play not yet open); 2 whenever no
// camera exists. Playback of a record: 0 until it
// plays, 1 playing, 2 paused.
#pragma once

#include <QImage>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/VXSCameraProvider.h"
#include "bridge/VXSModelItems.h"
#include "media/KXAudioRecorder.h"
#include "media/MP4Maker.h"
#include "media/VXDecoderThread.h"

class OpenDisplay;
class VXSPlayer;

// Told of every decoded picture and of each finished recording; called on
// the decoder thread.
class VXPlayerDelegate {
 public:
  virtual ~VXPlayerDelegate() = default;
  virtual void playerFeedback(VXSPlayer* player, int32_t pts) {}
  virtual void playerFeedbackFinishRecord(VXSPlayer* player, const std::string& path) {}
};

class VXSPlayer final : public VXDecodeThreadDataSource,
                        public VXDecodeThreadDelegate,
                        public KXAudioDataSource,
                        public std::enable_shared_from_this<VXSPlayer> {
 public:
  // Null when no camera can be made for the device.
  static std::shared_ptr<VXSPlayer> initWithDeviceId(const std::string& deviceId);
  ~VXSPlayer() override;
  VXSPlayer(const VXSPlayer&) = delete;
  VXSPlayer& operator=(const VXSPlayer&) = delete;

  NPC_I_MPI_MON_Camera* pCamera() const;
  int lastErrorCode() const;
  int playerState() const;

  // State 4 and back at once; connect (6000 ms) and play run on the global
  // queue; then state 1 and the decoder thread, or 3.
  void start();
  // Synchronous: decoder thread, recording, stop, disconnect, drain, destroy.
  void stop();
  // False at once while another stop of this player runs.
  bool stopUntilDone();
  // True from the moment a stop begins.
  bool stopRequested() const { return _stopped.load(); }

  int ptzControlWithCmd(int cmd, int data);
  int ptzControlWithCmdEx(int cmd, int data) { return ptzControlWithCmd(cmd, data); }

  void startDecodeThread();
  void stopDecodeThread();
  std::unique_ptr<MediaData_FRAME> getVideoData() override;
  // The decoder thread sleeps on the camera's frame list until a frame comes.
  bool canWaitForVideoData() override;
  std::unique_ptr<MediaData_FRAME> waitVideoData(int waitMs) override;
  void wakeVideoWait() override;
  void decodeFeedback(int32_t pts, int32_t total) override;
  QImage currentImage();

  // The path of the JPEG written in the folder, or empty (no picture yet, or
  // the file could not be written).
  std::string savePhotosToPath(const std::string& folder);
  void startRecordToPath(const std::string& folder);
  // The path of the finished recording, or empty.
  std::string stopRecordToPath();
  void localRecordHandle(MediaData_FRAME* frame);
  // The length limit of the next recordings in seconds (60 by default): a
  // recording ends by itself once it holds that much of the camera's time
  // (its frames at the frame head's rate; without one, the wall time since
  // its first frame).
  void setMaxRecordTime(int seconds) { _maxRecordTime.store(seconds); }
  bool isRecording() const { return _bLocalRecing.load(); }

  // Talk: the microphone as PCM (the camera is told PCM, 16-bit, 8000 Hz).
  int talkState() const;
  // 0, the camera's code, or -1 when there is no input device (talk is then
  // stopped on the camera again).
  int startPPTTalkWithType(int type);
  int startPPTTalk() { return startPPTTalkWithType(10); }
  // Why the last start of talk failed, in the program's texts (empty after
  // one that worked).
  QString talkFailure() const;
  int stopPPTTalk();
  void sendAudioData(MediaData_FRAME* frame) override;
  // The capture device for the next talk (tests, scripted talk); null takes
  // the desktop's default input.
  void setTalkCaptureDevice(std::unique_ptr<AudioCaptureDevice> device);

  // ---- recordings on the device and their playback
  // Connects the camera (6000 ms) unless it is connected already, searches
  // the device and replaces the list with what it found: 0, or the failure's
  // code (the client's last error, else the camera's own; never 0). The
  // camera stays connected; a failed search leaves the list as it was.
  int searchRecoreFile(const _NPC_S_TD_DATE_TIME& start, const _NPC_S_TD_DATE_TIME& end,
                       uint32_t fileType);
  std::vector<VXSRecFile> recordFiles() const;
  // Opens the record on the global queue (nothing before login): connect,
  // play the file, then the decoder thread into the pane. State 1 while it
  // plays; a failed connect leaves the player without a camera.
  void playRecord(const VXSRecFile& file);
  // Play controls; their results are the camera's. Pause sets state 2 and
  // resume state 1 again (the playback screen's rule).
  int pause();
  int resume();
  // Only the hour, minute and second are used: seconds from the record's start.
  int seek(const _NPC_S_TD_DATE_TIME& time);
  bool stopRecord() { return stopUntilDone(); }
  // The camera's record of an item: name (at most 127 bytes), size, type,
  // times and length; the parameters 0.
  static _NPC_S_MPI_MON_REC_FILE recordFromItem(const VXSRecFile& file);

  const std::string& deviceId() const { return _deviceId; }
  int streamType() const { return _streamType; }
  void setStreamType(int v) { _streamType = v; }
  int mediaType() const { return _mediaType; }
  void setMediaType(int v) { _mediaType = v; }
  OpenDisplay* openDisplay() const { return _openDisplay; }
  void setOpenDisplay(OpenDisplay* v) { _openDisplay = v; }
  // Where pictures go when there is no view (tests, off-screen panes).
  void setVideoOutput(std::shared_ptr<VXVideoOutput> out) { _videoOutput = std::move(out); }
  bool mute() const { return _mute; }
  void setMute(bool v) { _mute = v; }
  bool smooth() const { return _smooth; }
  void setSmooth(bool v) { _smooth = v; }
  // The name recordings are named after (the node's name).
  const std::string& itemName() const { return _itemName; }
  void setItemName(const std::string& v) { _itemName = v; }
  VXPlayerDelegate* delegate() const { return _delegate.load(); }
  void setDelegate(VXPlayerDelegate* d) { _delegate.store(d); }

  // A file name component made safe from a device's name: no '/', NUL or
  // control characters, no leading dots, never empty.
  static std::string safeFileComponent(const std::string& name);

 private:
  explicit VXSPlayer(std::string deviceId);
  bool createPlayer();
  // The decoder's record of a frame taken off the camera's list (which gets
  // it back), or null for a frame the pane does not show.
  std::unique_ptr<MediaData_FRAME> takeFrame(NPC_I_MPI_MON_Camera* cam,
                                             _NPC_S_MPI_MON_MEDIA_FRAME* f);
  void runStart();
  void startAudioRecorder(int type);
  void stopAudioRecorder();
  void runPlayRecord(const VXSRecFile& file);
  // Connect unless connected; 0 or the camera's refusal.
  int connectIfNeeded(NPC_I_MPI_MON_Camera* cam);
  int failureCode(NPC_I_MPI_MON_Camera* cam) const;

  std::string _deviceId;
  std::shared_ptr<VXSCameraProvider> _provider;
  std::atomic<NPC_I_MPI_MON_Camera*> _impl{nullptr};
  int _streamType = -1;
  int _mediaType = 0;
  OpenDisplay* _openDisplay = nullptr;
  std::shared_ptr<VXVideoOutput> _videoOutput;
  bool _mute = false, _smooth = false;
  std::string _itemName;
  std::atomic<VXPlayerDelegate*> _delegate{nullptr};
  std::atomic<int> _playerState{0};

  std::mutex _decoderMutex;
  std::unique_ptr<VXDecoderThread> _decoderThread;

  // Recording: shared by the decoder thread and the callers.
  std::mutex _recMutex;
  std::string _localRecPath;
  std::atomic<bool> _bLocalRecing{false};
  std::unique_ptr<MP4Maker> _mp4Maker;
  std::atomic<int> _maxRecordTime{60};
  uint64_t _recStartMs = 0;  // the first recorded frame, on the monotonic clock
  int _recRate = 25;         // frames per second the recording is stamped at

  std::mutex _stopMutex;
  bool _bStopping = false;
  std::mutex _lifeMutex;  // start block against stop: no connect after the camera is gone
  std::atomic<bool> _stopped{false};

  mutable std::mutex _talkMutex;
  std::unique_ptr<KXAudioRecorder> _auRecorder;
  QString _talkFailure;
  std::unique_ptr<AudioCaptureDevice> _talkDevice;

  mutable std::mutex _recordFilesMutex;
  std::vector<VXSRecFile> _recordFiles;

  std::mutex _snapMutex;
  std::string _lastSnapshotStem;
  int _snapshotSerial = 0;
};
