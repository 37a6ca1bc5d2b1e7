/*
 * Plays audio frames pulled from a data source on a thread of its own, through a sound device or
 * into a file. KXAudioPlayer owns the thread and the start and stop rules, while AudioPlayer holds
 * a fixed set of buffers and a queue of their indices. The first usable frame chooses the format
 * and opens the device; from then on the thread writes the front buffer, refills it with the next
 * frame and queues it again. One mutex guards the data source and another the queue and the pause
 * flag, and neither is held during a device write. A player starts once: after stop() it cannot
 * play again.
 */
#include "media/KXAudioPlayer.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QCoreApplication>
#include <QEventLoop>
#include <QIODevice>
#include <QMediaDevices>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "media/KXAudioRecorder.h"
#include "media/TalkCodec.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SYS_Clock.h"

namespace {
constexpr uint32_t kFormatLpcm = 0x6C70636D;  // 'lpcm'
constexpr uint32_t kFormatSamr = 0x73616D72;  // 'samr'
constexpr uint32_t kFormatAac = 0x61616320;   // 'aac '
constexpr uint32_t kFlagSignedInteger = 1u << 2;
constexpr uint32_t kFlagPacked = 1u << 3;
// Pause between two polls of the data source while the first buffers are being filled.
constexpr int kFrameWaitMs = 5;

// Errors during setup travel as exceptions up to KXAudioPlayer::_play, which reports them and
// closes the device.
void Fail(const char* operation, int32_t status) { throw CAXException{operation, status}; }

void Report(const CAXException& e) {
  std::fprintf(stderr, "Error: %s (%s)\n", e.operation.c_str(), e.formatStatus().c_str());
}

// ---- Qt Multimedia output -------------------------------------------------
class QtOutputDevice final : public AudioOutputDevice {
 public:
  bool open(const AudioPlayFormat& f, std::string* error) override {
    if (QCoreApplication::instance() == nullptr) {
      if (error) *error = "no application object";
      return false;
    }
    if (!f.isPcm() || f.bitsPerChannel != 16 || f.channelsPerFrame != 1) {
      if (error) *error = "the output plays 16-bit mono PCM only";
      return false;
    }
    const QAudioDevice dev = QMediaDevices::defaultAudioOutput();
    if (dev.isNull()) {
      if (error) *error = "no audio output device";
      return false;
    }
    QAudioFormat fmt;
    fmt.setSampleRate(static_cast<int>(f.sampleRate));
    fmt.setChannelCount(1);
    fmt.setSampleFormat(QAudioFormat::Int16);
    if (!dev.isFormatSupported(fmt)) {
      if (error) *error = "the output device does not take the format";
      return false;
    }
    // Loop and sink belong to the thread that calls open, here the play thread, and write runs
    // that thread's events.
    _loop = std::make_unique<QEventLoop>();
    _sink = std::make_unique<QAudioSink>(dev, fmt);
    _io = _sink->start();
    if (_io == nullptr) {
      if (error) *error = "the audio output did not start";
      close();
      return false;
    }
    return true;
  }
  // Blocks until the device has taken all n bytes. The five seconds count from the last progress,
  // not from the start, so a long buffer may take longer in total as long as some bytes keep going
  // in.
  bool write(const uint8_t* data, int n) override {
    int done = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (done < n) {
      if (_io == nullptr || _sink->error() == QAudio::OpenError ||
          _sink->error() == QAudio::FatalError)
        return false;
      const qint64 room = _sink->bytesFree();
      if (room > 0) {
        const qint64 w = _io->write(reinterpret_cast<const char*>(data) + done,
                                    std::min<qint64>(room, n - done));
        if (w < 0) return false;
        if (w > 0) deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        done += static_cast<int>(w);
      }
      if (done < n) {
        if (std::chrono::steady_clock::now() > deadline) return false;  // the device stalled
        // Handles this thread's pending Qt events, for at most 5 ms, before the free room is asked
        // for again.
        _loop->processEvents(QEventLoop::AllEvents, 5);
      }
    }
    return true;
  }
  void close() override {
    if (_sink) _sink->stop();
    // The QIODevice belongs to the sink, so the pointer is dropped before the sink is destroyed.
    _io = nullptr;
    _sink.reset();
    _loop.reset();
  }

 private:
  std::unique_ptr<QEventLoop> _loop;
  std::unique_ptr<QAudioSink> _sink;
  QIODevice* _io = nullptr;
};

// ---- a file ---------------------------------------------------------------
class FileOutputDevice final : public AudioOutputDevice {
 public:
  FileOutputDevice(std::string path, bool paced) : _path(std::move(path)), _paced(paced) {}
  bool open(const AudioPlayFormat& f, std::string* error) override {
    if (f.formatId == 0) {
      if (error) *error = "no format";
      return false;
    }
    _out.open(_path, std::ios::binary | std::ios::trunc);
    if (!_out) {
      if (error) *error = "cannot open " + _path;
      return false;
    }
    // A rate of 0 (no frames per packet) turns pacing off in write.
    _rate = f.bytesPerSecond();
    _start = npc::Clock::NowMs();
    _written = 0;
    return true;
  }
  bool write(const uint8_t* data, int n) override {
    // Flushed at each write, so that a failure shows up at the write that caused it and the file
    // grows as the audio plays.
    if (!_out.write(reinterpret_cast<const char*>(data), n) || !_out.flush()) return false;
    _written += static_cast<uint64_t>(n);
    if (_paced && _rate > 0) {
      // The due time comes from all bytes since open, so rounding and sleep errors do not add up.
      // At 16000 bytes per second, 8000 bytes written are due 500 ms after the start; a write
      // already late does not sleep.
      const uint64_t due = _start + static_cast<uint64_t>(std::llround(1000.0 * _written / _rate));
      const uint64_t now = npc::Clock::NowMs();
      if (due > now) npc::Clock::SleepMs(due - now);
    }
    return true;
  }
  void close() override { _out.close(); }

 private:
  std::string _path;
  bool _paced;
  std::ofstream _out;
  double _rate = 0;
  uint64_t _start = 0, _written = 0;
};
}  // namespace

std::unique_ptr<AudioOutputDevice> MakeDefaultAudioOutputDevice() {
  return std::make_unique<QtOutputDevice>();
}

bool HaveDefaultAudioOutput() {
  // The application object is tested first, so Qt Multimedia is not asked for devices without one.
  return QCoreApplication::instance() != nullptr && !QMediaDevices::defaultAudioOutput().isNull();
}

std::unique_ptr<AudioOutputDevice> MakeFileAudioOutputDevice(const std::string& path, bool paced) {
  return std::make_unique<FileOutputDevice>(path, paced);
}

bool AudioPlayFormat::isPcm() const { return formatId == kFormatLpcm; }

double AudioPlayFormat::bytesPerSecond() const {
  if (framesPerPacket == 0) return 0;
  // For the 8 kHz PCM format: 8000 * 2 / 1 = 16000 bytes per second.
  return sampleRate * bytesPerPacket / framesPerPacket;
}

// ---- AudioPlayer ------------------------------------------------------------

AudioPlayer::AudioPlayer(std::unique_ptr<AudioOutputDevice> device) : _device(std::move(device)) {}

AudioPlayer::~AudioPlayer() { DisposeQueue(); }

void AudioPlayer::SetupDataSource(KXAudioPlayerDataSource* s) {
  // NextFrame holds this mutex while it calls the source, so this waits for such a call. Once it
  // returns, the previous source is no longer in use here.
  std::lock_guard<std::mutex> lock(_dsMutex);
  _dataSource = s;
}

void AudioPlayer::SetupAudioFormat(uint32_t formatId) {
  // Any id but PCM leaves the format empty. StartQueue replaces what is set here by the format of
  // the first frame's codec type.
  _format = AudioPlayFormat{};
  if (formatId != kFormatLpcm) return;
  SetupAudioFormatForType(10);
}

bool AudioPlayer::SetupAudioFormatForType(int type) {
  AudioPlayFormat f;
  switch (type) {
    // Types 11 and 15 share the PCM format because DecodeFrame expands them to 16-bit samples;
    // type 10 passes through it unchanged. Types 12 to 14 are not decoded either, and
    // QtOutputDevice refuses their formats.
    case 10:
    case 11:
    case 15:
      f = {kFormatLpcm, 8000, kFlagSignedInteger | kFlagPacked, 2, 1, 2, 1, 16};
      break;
    case 12:
      f = {kFormatSamr, 8000, 0, 21, 10, 21, 1, 8};
      break;
    case 13:
      f = {kFormatSamr, 16000, 0, 21, 10, 21, 1, 16};
      break;
    case 14:
      f = {kFormatAac, 16000, 0, 21, 10, 21, 1, 16};
      break;
    // An unknown type leaves formatId 0, which SetupNewQueue turns into an exception.
    default:
      break;
  }
  _format = f;
  return f.formatId != 0;
}

int AudioPlayer::ComputeRecordBufferSize(const AudioPlayFormat& format, double seconds) {
  // Frames are rounded up: one second at 8000 Hz with 2 bytes per frame gives 16000 bytes.
  const int frames = static_cast<int>(std::ceil(seconds * format.sampleRate));
  if (format.bytesPerFrame > 0) return frames * static_cast<int>(format.bytesPerFrame);
  // Without a frame size: whole packets (none of this build's formats).
  const int packets = std::max(1, format.framesPerPacket > 0
                                      ? frames / static_cast<int>(format.framesPerPacket)
                                      : 1);
  return packets * static_cast<int>(format.bytesPerPacket);
}

std::vector<uint8_t> AudioPlayer::DecodeFrame(const MediaData_FRAME& frame) {
  std::vector<uint8_t> out;
  if (frame.data == nullptr || frame.length == 0) return out;
  switch (frame.codecType) {
    case 11: {
      int n = static_cast<int>(frame.length);
      if (n > kMaxAlawBytes) {
        npc::LogF(2, "KXAudioPlayer: an A-law frame of %d bytes, only %d played", n, kMaxAlawBytes);
        n = kMaxAlawBytes;
      }
      // Sized for the largest frame accepted, two bytes for each A-law byte, then cut to the count
      // the decoder reports.
      out.resize(2 * kMaxAlawBytes);
      int count = 0;
      g711a_Decode(frame.data.get(), out.data(), n, &count);
      out.resize(static_cast<size_t>(std::clamp(count, 0, 2 * kMaxAlawBytes)));
      break;
    }
    case 15: {
      int n = static_cast<int>(frame.length);
      if (n > kMaxAdpcmBytes) {
        npc::LogF(2, "KXAudioPlayer: an ADPCM frame of %d bytes, only %d played", n,
                  kMaxAdpcmBytes);
        n = kMaxAdpcmBytes;
      }
      // Each ADPCM byte holds two samples, so n bytes give up to 2n samples or 4n bytes of PCM: 80
      // bytes become at most 320.
      std::vector<int16_t> pcm(static_cast<size_t>(2 * n));
      adpcm_state_t state{};  // each frame from a zero state, as the talk capture sends them
      const int samples = DecoderFrame(frame.data.get(), pcm.data(), n, &state);
      out.resize(static_cast<size_t>(std::clamp(samples, 0, 2 * n)) * 2);
      std::memcpy(out.data(), pcm.data(), out.size());
      break;
    }
    default:
      out.assign(frame.data.get(), frame.data.get() + frame.length);
      break;
  }
  return out;
}

// The mutex stays held during getAudioData, which is what lets SetupDataSource wait for it. The
// source must therefore not call stop() or setDataSource() on this player from inside
// getAudioData, as that would lock the same mutex twice.
std::unique_ptr<MediaData_FRAME> AudioPlayer::NextFrame() {
  std::lock_guard<std::mutex> lock(_dsMutex);
  if (_dataSource == nullptr || _stop.load()) return nullptr;
  return _dataSource->getAudioData();
}

// Decodes the frame into the buffer and returns the bytes to play; 0 means that nothing usable
// came out. Only b.bytes are written to the device, so a short frame is not stretched to the full
// buffer.
size_t AudioPlayer::Fill(Buffer& b, const MediaData_FRAME& frame) {
  std::fill(b.data.begin(), b.data.end(), 0);
  b.bytes = 0;
  const std::vector<uint8_t> bytes = DecodeFrame(frame);
  size_t n = bytes.size();
  if (n > b.data.size()) {
    npc::LogF(2, "KXAudioPlayer: a frame of %zu bytes, the buffer holds %zu", n, b.data.size());
    n = b.data.size();  // clamped to the buffer
  }
  if (n > 0) std::memcpy(b.data.data(), bytes.data(), n);
  b.bytes = n;
  b.userData = frame.pts;
  return n;
}

void AudioPlayer::SetupNewQueue() {
  if (_format.formatId == 0 || _device == nullptr) Fail("AudioQueueNew failed", -50);
  std::string why;
  if (!_device->open(_format, &why)) {
    npc::LogF(2, "AudioPlayer: %s", why.c_str());
    Fail("AudioQueueNew failed", -1);
  }
  // Set right after the open, so that StopQueue also closes the device when a later step here
  // throws.
  _deviceOpen = true;
  _bufferSize = ComputeRecordBufferSize(_format, 1.0);
  if (_bufferSize <= 0) Fail("AudioQueueAllocateBuffer failed", -50);
  for (Buffer& b : _buffers) b.data.assign(static_cast<size_t>(_bufferSize), 0);
  _queueMade = true;
}

void AudioPlayer::Enqueue(int index) {
  std::lock_guard<std::mutex> lock(_queueMutex);
  // An index comes in either during the first fill or after PlayNextBuffer has taken it out, so it
  // is queued at most once and a buffer being filled is never in the queue.
  _queue.push_back(index);
  _queueCv.notify_all();
}

// Fills all buffers before playback begins, waiting as long as it takes for real frames. False
// means stopped or without a source; the caller then calls StopQueue, since the device may already
// be open.
bool AudioPlayer::StartQueue() {
  _priming = false;
  for (int i = 0; i < kBufferCount; ++i) {
    std::unique_ptr<MediaData_FRAME> frame;
    for (;;) {
      {
        // A null from NextFrame can mean no frame yet or stopped, so the two are told apart here.
        // The inner block releases the mutex before NextFrame locks it again.
        std::lock_guard<std::mutex> lock(_dsMutex);
        if (_dataSource == nullptr || _stop.load()) return false;
      }
      frame = NextFrame();
      if (frame && frame->data != nullptr && frame->length > 0) break;
      npc::Clock::SleepMs(kFrameWaitMs);
    }
    // Only the first frame sets the format and opens the device; later frames are decoded by their
    // own type into that same format.
    if (!_queueMade) {
      SetupAudioFormatForType(static_cast<int>(frame->codecType));
      SetupNewQueue();
    }
    Fill(_buffers[i], *frame);
    if (!_mute.load() && _buffers[i].bytes > 0) Enqueue(i);
  }
  _running = true;
  return true;
}

// Runs on the play thread once the buffer has been written. When no frame is ready it queues
// silence instead, so the queue keeps turning and the source is asked again after each buffer.
void AudioPlayer::AQBufferCallback(int index) {
  if (_priming.load() || _stop.load()) return;
  std::unique_ptr<MediaData_FRAME> frame = NextFrame();
  // A stop may have come while the source was being asked; the buffer then stays out of the queue.
  if (_stop.load()) return;
  Buffer& b = _buffers[index];
  if (!frame || Fill(b, *frame) == 0) {
    std::fill(b.data.begin(), b.data.end(), 0);
    b.bytes = b.data.size();  // a second of silence
  }
  Enqueue(index);
}

void AudioPlayer::WaitForWork() {
  std::unique_lock<std::mutex> lock(_queueMutex);
  // A stop ends the wait even while paused or with an empty queue, so the caller has to check for
  // it afterwards.
  _queueCv.wait(lock, [&] { return _stop.load() || (!_paused && !_queue.empty()); });
}

bool AudioPlayer::PlayNextBuffer() {
  int index;
  {
    std::lock_guard<std::mutex> lock(_queueMutex);
    // Checked again because WaitForWork has released the mutex and a pause or stop may have come
    // in between.
    if (_stop.load() || _paused || _queue.empty()) return false;
    index = _queue.front();
    _queue.pop_front();
  }
  Buffer& b = _buffers[index];
  // Written without the mutex, so Pause, Resume and SetStop need not wait for the device. A pause
  // takes effect after the buffer being written.
  if (!_device->write(b.data.data(), static_cast<int>(b.bytes))) {
    Report(CAXException{"AudioQueueEnqueueBuffer failed", -1});
    SetStop(true);
    return false;
  }
  AQBufferCallback(index);
  return true;
}

// May be called repeatedly: the flag lets the device be closed once for each open.
void AudioPlayer::StopQueue() {
  {
    std::lock_guard<std::mutex> lock(_queueMutex);
    _queue.clear();
  }
  _running = false;
  if (_deviceOpen) {
    _device->close();
    _deviceOpen = false;
  }
}

void AudioPlayer::DisposeQueue() {
  StopQueue();
  // Without this StartQueue would skip the setup and leave the device closed.
  _queueMade = false;
}

// Keeps the device open and the queued buffers in place, so Resume goes on with the next one.
void AudioPlayer::Pause() {
  npc::InfoF("PauseQueue");
  std::lock_guard<std::mutex> lock(_queueMutex);
  _paused = true;
  _running = false;
}

void AudioPlayer::Resume() {
  npc::InfoF("ResumeQueue");
  std::lock_guard<std::mutex> lock(_queueMutex);
  _paused = false;
  // Before the queue is made there is nothing to run, so a resume then does not report running.
  _running = _queueMade.load();
  _queueCv.notify_all();
}

void AudioPlayer::Wake() {
  // The stop flag is set without this mutex. Locking it before the notify means a waiter has
  // either seen the flag or is already waiting, so the wake-up cannot be lost.
  std::lock_guard<std::mutex> lock(_queueMutex);
  _queueCv.notify_all();
}

void AudioPlayer::SetStop(bool s) {
  _stop = s;
  Wake();
}

bool AudioPlayer::IsRunning() const { return _running.load(); }

// ---- KXAudioPlayer ----------------------------------------------------------

KXAudioPlayer::KXAudioPlayer(std::unique_ptr<AudioOutputDevice> device) {
  // A device passed in is used as it is. With none given and no default output the player is still
  // built, but play() gives -1.
  if (!device) {
    if (HaveDefaultAudioOutput()) {
      device = MakeDefaultAudioOutputDevice();
    } else {
      _noDevice = true;
    }
  }
  _impl = std::make_unique<AudioPlayer>(std::move(device));
}

// The thread uses _impl, so it must have ended before the members are destroyed.
KXAudioPlayer::~KXAudioPlayer() {
  stop();
  join();
}

void KXAudioPlayer::setDelegate(void* d) {
  std::lock_guard<std::mutex> lock(_mutex);
  _impl->SetupDelegate(d);
}

void KXAudioPlayer::setDataSource(KXAudioPlayerDataSource* s) { _impl->SetupDataSource(s); }

int KXAudioPlayer::play() {
  std::lock_guard<std::mutex> lock(_mutex);
  if (_noDevice) {
    npc::LogF(2, "KXAudioPlayer::play: no audio output device");
    return -1;
  }
  // -2 for a second start and for a start after stop(). A 0 says only that the thread was started;
  // a device that fails to open is reported later, on that thread.
  if (_started || _shouldStop) return -2;
  _started = true;
  _thread = std::thread([this] { _play(); });
  return 0;
}

void KXAudioPlayer::_play() {
  npc::InfoF("KXAudioPlayer _play");
  // An exception leaving the thread function would end the whole program, so everything is caught.
  // Each way out calls StopQueue, which closes the device on the thread that opened it.
  try {
    if (_shouldStop.load() || !_impl->StartQueue()) {
      _impl->StopQueue();
      return;
    }
  } catch (const CAXException& e) {
    Report(e);
    _impl->StopQueue();
    return;
  } catch (...) {
    std::fprintf(stderr, "An unknown error occurred\n");
    _impl->StopQueue();
    return;
  }
  while (!_shouldStop.load()) {
    _impl->WaitForWork();
    // The wait also ends on a stop, so this is checked before another buffer is taken.
    if (_shouldStop.load()) break;
    _impl->PlayNextBuffer();
  }
  _impl->StopQueue();
}

void KXAudioPlayer::stop() {
  // The stop flag goes first, so the play thread begins no new call of the source while the next
  // steps detach it. Does not wait for the thread; join() does that.
  _impl->SetStop(true);
  _impl->SetupDelegate(nullptr);
  _impl->SetupDataSource(nullptr);  // waits for a call of the data source in flight
  _shouldStop = true;
  _impl->Wake();
}

void KXAudioPlayer::join() {
  // A thread cannot join itself, so a call from the play thread returns at once. A repeated call
  // finds nothing to join.
  if (_thread.joinable() && _thread.get_id() != std::this_thread::get_id()) _thread.join();
}

void KXAudioPlayer::setMute(bool m) { _impl->SetMute(m); }
bool KXAudioPlayer::isMute() const { return _impl->IsMute(); }
bool KXAudioPlayer::isRunning() const { return _impl->IsRunning(); }
void KXAudioPlayer::pause() { _impl->Pause(); }
void KXAudioPlayer::resume() { _impl->Resume(); }
