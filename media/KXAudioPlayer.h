// Audio player: frames pulled from a data source and played through an
// output of our own interface (the desktop's default output through Qt
// Multimedia, or a file for tests and scripted runs), on a thread of its own.
// G.711 A-law (type 11) and IMA ADPCM (type 15) frames are decoded to 16-bit
// PCM first; PCM (type 10) is played as it comes.
//
// The output behaves as a queue of three buffers of one second each: three
// frames prime it, then each played buffer asks for the next frame and is
// played again with it, or with a second of silence when none is there.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/MediaData_FRAME.h"

// Hands the player its next frame, or null when none is ready. Called on the
// player's thread; never again once stop() has returned.
class KXAudioPlayerDataSource {
 public:
  virtual ~KXAudioPlayerDataSource() = default;
  virtual std::unique_ptr<MediaData_FRAME> getAudioData() = 0;
};

// The play format, chosen by the codec type of the first frame.
struct AudioPlayFormat {
  uint32_t formatId = 0;  // 0: none (the output cannot be made)
  double sampleRate = 0;
  uint32_t formatFlags = 0;
  uint32_t bytesPerPacket = 0;
  uint32_t framesPerPacket = 0;
  uint32_t bytesPerFrame = 0;
  uint32_t channelsPerFrame = 0;
  uint32_t bitsPerChannel = 0;
  bool isPcm() const;
  // Bytes the format plays in one second (0 when it has no packet size).
  double bytesPerSecond() const;
};

// Where the played buffers go. open, write and close run on the player's thread.
class AudioOutputDevice {
 public:
  virtual ~AudioOutputDevice() = default;
  // False with a reason when the format cannot be played.
  virtual bool open(const AudioPlayFormat& format, std::string* error) = 0;
  // Plays n bytes: returns once the output has taken them (at the format's
  // pace); false when the output failed.
  virtual bool write(const uint8_t* data, int n) = 0;
  virtual void close() = 0;
};

// The desktop's default output through Qt Multimedia (PCM formats only).
std::unique_ptr<AudioOutputDevice> MakeDefaultAudioOutputDevice();
bool HaveDefaultAudioOutput();
// The played bytes appended to a file as they are; paced by the monotonic
// clock at the format's rate when asked.
std::unique_ptr<AudioOutputDevice> MakeFileAudioOutputDevice(const std::string& path, bool paced);

class AudioPlayer {
 public:
  static constexpr int kBufferCount = 3;
  static constexpr int kMaxAlawBytes = 2048;   // per frame, into a 4096-byte buffer
  static constexpr int kMaxAdpcmBytes = 4000;  // per frame: four times that fits one second of PCM

  explicit AudioPlayer(std::unique_ptr<AudioOutputDevice> device);
  ~AudioPlayer();
  AudioPlayer(const AudioPlayer&) = delete;
  AudioPlayer& operator=(const AudioPlayer&) = delete;

  void SetupDataSource(KXAudioPlayerDataSource* s);
  void SetupDelegate(void* d) { _delegate = d; }
  // Fills the format of a codec type (10, 11, 15 PCM; 12, 13 'samr'; 14
  // 'aac '); any other type leaves it empty. False then.
  bool SetupAudioFormatForType(int codecType);
  // By format id: 'lpcm' gives 8 kHz mono 16-bit PCM; others leave it empty.
  void SetupAudioFormat(uint32_t formatId);
  // Bytes of `seconds` of the format (16,000 for one second of 8 kHz PCM).
  static int ComputeRecordBufferSize(const AudioPlayFormat& format, double seconds);
  // The frame's bytes as the output plays them: A-law and ADPCM decoded
  // (each ADPCM frame from a zero state), the input clamped as above.
  static std::vector<uint8_t> DecodeFrame(const MediaData_FRAME& frame);

  // Primes the three buffers and starts the output; throws CAXException when
  // the output cannot be made. False when the data source went or a stop
  // came first (the output is then not started).
  bool StartQueue();
  // Plays the next queued buffer and refills it; false when there is nothing
  // to play until a resume, a stop or a frame.
  bool PlayNextBuffer();
  void StopQueue();
  void DisposeQueue();
  void Pause();
  void Resume();
  // Ends a wait of the player thread (stop, resume).
  void Wake();
  // Waits until a buffer can be played or the stop flag is set.
  void WaitForWork();

  void SetMute(bool m) { _mute = m; }
  bool IsMute() const { return _mute; }
  void SetStop(bool s);
  bool IsRunning() const;
  int bufferSize() const { return _bufferSize; }
  const AudioPlayFormat& format() const { return _format; }

 private:
  struct Buffer {
    std::vector<uint8_t> data;
    size_t bytes = 0;
    uint32_t userData = 0;
  };
  void SetupNewQueue();
  void AQBufferCallback(int index);
  std::unique_ptr<MediaData_FRAME> NextFrame();
  void Enqueue(int index);
  // Copies what fits of the frame into the buffer; the bytes copied.
  size_t Fill(Buffer& b, const MediaData_FRAME& frame);

  std::atomic<bool> _mute{true};
  std::atomic<bool> _stop{false};
  int _bufferSize = 0;
  std::unique_ptr<AudioOutputDevice> _device;
  Buffer _buffers[kBufferCount];
  AudioPlayFormat _format;
  std::atomic<bool> _queueMade{false};
  bool _deviceOpen = false;
  std::atomic<bool> _running{false};
  std::atomic<bool> _priming{false};
  std::mutex _dsMutex;  // held across each call of the data source
  KXAudioPlayerDataSource* _dataSource = nullptr;
  void* _delegate = nullptr;

  std::mutex _queueMutex;
  std::condition_variable _queueCv;
  std::deque<int> _queue;
  bool _paused = false;
};

class KXAudioPlayer {
 public:
  // The output to play into; null takes the desktop's default output.
  explicit KXAudioPlayer(std::unique_ptr<AudioOutputDevice> device = nullptr);
  ~KXAudioPlayer();  // stops and waits for the player thread
  KXAudioPlayer(const KXAudioPlayer&) = delete;
  KXAudioPlayer& operator=(const KXAudioPlayer&) = delete;

  void setDelegate(void* d);
  void setDataSource(KXAudioPlayerDataSource* s);
  // Starts the player thread: 0, -1 when there is no output device (a clear
  // error, nothing started), -2 when this player was started before.
  int play();
  // Clears the data source and the delegate and ends the playing; returns at
  // once. The data source is not called after it returns.
  void stop();
  void join();
  void setMute(bool m);
  bool isMute() const;
  bool isRunning() const;
  void pause();
  void resume();

 private:
  void _play();

  std::mutex _mutex;  // the player's lock
  std::unique_ptr<AudioPlayer> _impl;
  std::thread _thread;
  bool _started = false;
  bool _noDevice = false;
  std::atomic<bool> _shouldStop{false};
};
