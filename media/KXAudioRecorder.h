// Talk capture: the microphone in blocks of 440 bytes of 16-bit PCM (8 kHz,
// mono, 27.5 ms), each block encoded in the talk format and handed to a data
// source on the capture thread. One recorder serves one talk.
//
// Talk types: 10 PCM as captured, 11 G.711 A-law (half the bytes), 15 IMA
// ADPCM (a quarter; the earlier sample in the high nibble, each block from a
// zero state); any other type hands on an empty block.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "media/MediaData_FRAME.h"

// Receives each encoded block on the capture thread. The record and its data
// are freed when the call returns: copy what you keep.
class KXAudioDataSource {
 public:
  virtual ~KXAudioDataSource() = default;
  virtual void sendAudioData(MediaData_FRAME* frame) = 0;
};

// Where the PCM comes from. open and read run on the capture thread.
class AudioCaptureDevice {
 public:
  virtual ~AudioCaptureDevice() = default;
  // 8 kHz, mono, signed 16-bit. False with a reason when it cannot start.
  virtual bool open(std::string* error) = 0;
  // Fills buf with exactly n bytes; false at the end of the input or on an
  // error (the capture then stops handing on blocks).
  virtual bool read(uint8_t* buf, int n) = 0;
  virtual void close() = 0;
};

// The default input of the desktop, through Qt Multimedia. Nothing when the
// machine has no input device.
std::unique_ptr<AudioCaptureDevice> MakeDefaultAudioCaptureDevice();
bool HaveDefaultAudioInput();

// Raw 16-bit native-order PCM from a file or pipe (tests, scripted talk),
// paced in real time (27.5 ms a block) when asked.
std::unique_ptr<AudioCaptureDevice> MakeFileAudioCaptureDevice(const std::string& path, bool paced);

// The error record of the audio classes: an operation text and a status,
// reported as "Error: <operation> (<status>)" with a status that reads as four
// printable characters shown as 'abcd', otherwise as a number.
struct CAXException {
  std::string operation;
  int32_t status = 0;
  std::string formatStatus() const;
};

class AudioRecorder {
 public:
  static constexpr int kBlockBytes = 440;  // 220 samples: 27.5 ms at 8 kHz
  static constexpr double kBlockSeconds = 0.0275;

  void SetupDataSource(KXAudioDataSource* s) { _dataSource.store(s); }
  void SetupDelegate(void* d) { _delegate = d; }
  KXAudioDataSource* GetDataSource() const { return _dataSource.load(); }
  void SetupAudioFormatEx(int talkType) { _talkType.store(talkType); }
  int talkType() const { return _talkType.load(); }
  // Fills the capture format for 'lpcm' (any other id leaves it cleared).
  void SetupAudioFormat(uint32_t formatId);
  // Bytes for `seconds` of the capture format (440 for 27.5 ms).
  static int ComputeRecordBufferSize(int sampleRate, int bytesPerFrame, double seconds);

  // Opens the device; throws CAXException on failure (the device's reason
  // is then openError()).
  void StartRecord(AudioCaptureDevice& device);
  const std::string& openError() const { return _openError; }
  void StopRecord(AudioCaptureDevice& device);
  // One captured block of n bytes: encoded and handed on.
  void MyInputBufferHandler(const uint8_t* pcm, int n);

  bool running() const { return _running.load(); }
  uint64_t packetCount() const { return _packetCount.load(); }
  int sampleRate() const { return _sampleRate; }

 private:
  std::atomic<KXAudioDataSource*> _dataSource{nullptr};
  void* _delegate = nullptr;
  std::atomic<int> _talkType{0};
  std::atomic<uint64_t> _packetCount{0};
  int _sampleRate = 0, _bytesPerFrame = 0, _channels = 0, _bits = 0;
  std::atomic<bool> _running{false};
  std::string _openError;
};

class KXAudioRecorder {
 public:
  // The device to capture from; null takes the desktop's default input.
  explicit KXAudioRecorder(std::unique_ptr<AudioCaptureDevice> device = nullptr);
  ~KXAudioRecorder();  // stops and waits for the capture thread
  KXAudioRecorder(const KXAudioRecorder&) = delete;
  KXAudioRecorder& operator=(const KXAudioRecorder&) = delete;

  void setDelegate(void* d);
  void setDataSource(KXAudioDataSource* s);
  bool isRunning() const;
  // Starts the capture thread and returns once the device has opened there:
  // 0, or -1 when there is no input device (a clear error, nothing started),
  // -2 when this recorder was started or stopped before, -3 when the device
  // refused to open (lastError() says why; the thread has ended).
  int start(int talkType);
  // Why the last start failed, or empty.
  std::string lastError() const;
  // Clears the data source and ends the capture; returns at once. No block is
  // handed on after it returns.
  void stop();
  // Waits until the capture thread has ended (tests, teardown).
  void join();

 private:
  void run(int talkType);

  mutable std::mutex _mutex;  // the recorder's lock: start, stop, the data source
  AudioRecorder _impl;
  std::unique_ptr<AudioCaptureDevice> _device;
  std::thread _thread;
  bool _started = false;
  std::atomic<bool> _shouldStop{false};
  // The capture thread's answer to the open: empty, or why it failed.
  std::promise<std::string> _opened;
  bool _openAnswered = false;  // under _mutex
  std::string _lastError;      // under _mutex
};
