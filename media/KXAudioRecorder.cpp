/*
 * Captures PCM from a microphone or file on a thread of its own and hands it on block by block as
 * PCM, A-law or ADPCM. KXAudioRecorder::start launches run(), which opens the device, answers
 * through a promise and then loops: read a block without the lock, take _mutex, then encode and
 * deliver it in MyInputBufferHandler. Delivery and stop() share _mutex, which keeps a block from
 * being handed on once stop() has returned. A recorder starts once; stop() only clears the
 * receivers and raises a flag, and join() waits for the thread to finish.
 */
#include "media/KXAudioRecorder.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSource>
#include <QCoreApplication>
#include <QEventLoop>
#include <QIODevice>
#include <QMediaDevices>

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "media/TalkCodec.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SYS_Clock.h"

namespace {
constexpr uint32_t kFormatLpcm = 0x6C70636D;  // 'lpcm'

void Fail(const char* operation, int32_t status) { throw CAXException{operation, status}; }

void Report(const CAXException& e) {
  std::fprintf(stderr, "Error: %s (%s)\n", e.operation.c_str(), e.formatStatus().c_str());
}

// ---- Qt Multimedia input --------------------------------------------------
class QtCaptureDevice final : public AudioCaptureDevice {
 public:
  // The event loop and audio source made here belong to the thread that creates them, so this has
  // to run on the thread that later calls read().
  bool open(std::string* error) override {
    if (QCoreApplication::instance() == nullptr) {
      if (error) *error = "no application object";
      return false;
    }
    const QAudioDevice dev = QMediaDevices::defaultAudioInput();
    if (dev.isNull()) {
      if (error) *error = "no audio input device";
      return false;
    }
    QAudioFormat fmt;
    fmt.setSampleRate(8000);
    fmt.setChannelCount(1);
    fmt.setSampleFormat(QAudioFormat::Int16);
    if (!dev.isFormatSupported(fmt)) {
      if (error) *error = "the input device does not take 8 kHz mono 16-bit";
      return false;
    }
    _loop = std::make_unique<QEventLoop>();
    _source = std::make_unique<QAudioSource>(dev, fmt);
    _io = _source->start();
    if (_io == nullptr) {
      if (error) *error = "the audio input did not start";
      close();
      return false;
    }
    return true;
  }
  // Collects exactly n bytes from however many short reads the device gives. The two seconds cover
  // the whole block, not each read, so a device that trickles too slowly also ends the capture.
  bool read(uint8_t* buf, int n) override {
    int got = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (got < n) {
      if (_io == nullptr || _source->error() != QAudio::NoError) return false;
      const qint64 r = _io->read(reinterpret_cast<char*>(buf) + got, n - got);
      if (r < 0) return false;
      got += static_cast<int>(r);
      if (got < n) {
        if (std::chrono::steady_clock::now() > deadline) return false;  // the device went quiet
        _loop->processEvents(QEventLoop::AllEvents, 5);
      }
    }
    return true;
  }
  void close() override {
    // The source owns the object behind _io, so the pointer is dropped with it. open() comes here
    // too after a failed start.
    if (_source) _source->stop();
    _io = nullptr;
    _source.reset();
    _loop.reset();
  }

 private:
  std::unique_ptr<QEventLoop> _loop;
  std::unique_ptr<QAudioSource> _source;
  QIODevice* _io = nullptr;
};

// ---- raw PCM from a file or pipe -------------------------------------------
class FileCaptureDevice final : public AudioCaptureDevice {
 public:
  FileCaptureDevice(std::string path, bool paced) : _path(std::move(path)), _paced(paced) {}
  bool open(std::string* error) override {
    _in.open(_path, std::ios::binary);
    if (!_in) {
      if (error) *error = "cannot open " + _path;
      return false;
    }
    _next = static_cast<int64_t>(npc::Clock::NowMs());
    return true;
  }
  bool read(uint8_t* buf, int n) override {
    // A short last piece counts as the end: of a 1000-byte file two blocks of 440 are delivered
    // and the last 120 bytes are not.
    if (!_in.read(reinterpret_cast<char*>(buf), n)) return false;
    if (_paced) {
      // 16,000 bytes are one second, so a 440-byte block moves the schedule on by 27.5, rounded to
      // 28 ms. Sleeping towards a running target, not for a fixed time, absorbs what encoding and
      // delivery took.
      _next += static_cast<int64_t>(std::lround(1000.0 * n / 16000.0));
      const int64_t wait = _next - static_cast<int64_t>(npc::Clock::NowMs());
      if (wait > 0) npc::Clock::SleepMs(static_cast<uint32_t>(wait));
    }
    return true;
  }
  void close() override { _in.close(); }

 private:
  std::string _path;
  bool _paced;
  std::ifstream _in;
  int64_t _next = 0;
};
}  // namespace

std::unique_ptr<AudioCaptureDevice> MakeDefaultAudioCaptureDevice() {
  return std::make_unique<QtCaptureDevice>();
}

bool HaveDefaultAudioInput() {
  return QCoreApplication::instance() != nullptr && !QMediaDevices::defaultAudioInput().isNull();
}

std::unique_ptr<AudioCaptureDevice> MakeFileAudioCaptureDevice(const std::string& path, bool paced) {
  return std::make_unique<FileCaptureDevice>(path, paced);
}

// Takes the status apart high byte first: 0x6C70636D reads 'lpcm', while -1 gives four 0xFF bytes,
// not printable in the C locale, and is shown as -1.
std::string CAXException::formatStatus() const {
  const uint32_t u = static_cast<uint32_t>(status);
  char c[4] = {static_cast<char>(u >> 24), static_cast<char>(u >> 16), static_cast<char>(u >> 8),
               static_cast<char>(u)};
  bool printable = true;
  for (char ch : c) printable = printable && std::isprint(static_cast<unsigned char>(ch));
  char buf[32];
  if (printable) {
    std::snprintf(buf, sizeof buf, "'%c%c%c%c'", c[0], c[1], c[2], c[3]);
  } else {
    std::snprintf(buf, sizeof buf, "%d", static_cast<int>(status));
  }
  return buf;
}

void AudioRecorder::SetupAudioFormat(uint32_t formatId) {
  _sampleRate = _bytesPerFrame = _channels = _bits = 0;
  if (formatId != kFormatLpcm) return;
  _sampleRate = 8000;
  _bytesPerFrame = 2;
  _channels = 1;
  _bits = 16;
  npc::InfoF("%f,%ld,%ld,%ld,%ld,%ld", static_cast<double>(_sampleRate), 2L, 1L,
             static_cast<long>(_bytesPerFrame), static_cast<long>(_channels),
             static_cast<long>(_bits));
}

// Rounds up to whole frames before multiplying, so the result never splits a frame: 0.0275 s at
// 8000 Hz is 220 frames, 440 bytes at 2 bytes each.
int AudioRecorder::ComputeRecordBufferSize(int sampleRate, int bytesPerFrame, double seconds) {
  const int frames = static_cast<int>(std::ceil(seconds * sampleRate));
  return bytesPerFrame > 0 ? frames * bytesPerFrame : 0;
}

void AudioRecorder::StartRecord(AudioCaptureDevice& device) {
  SetupAudioFormat(kFormatLpcm);
  std::string why;
  if (!device.open(&why)) {
    npc::LogF(2, "AudioRecorder::StartRecord: %s", why.c_str());
    _openError = why.empty() ? std::string("the audio input did not open") : why;
    Fail("AudioQueueNewInput failed", -1);
  }
  _openError.clear();
  _packetCount = 0;
  _running = true;
}

void AudioRecorder::StopRecord(AudioCaptureDevice& device) {
  _running = false;
  device.close();
}

// run() calls this with the recorder's lock held, so sendAudioData() must not call start(), stop()
// or setDataSource() on the same recorder: the mutex is not recursive. With no data source the
// block is dropped before any encoding.
void AudioRecorder::MyInputBufferHandler(const uint8_t* pcm, int n) {
  KXAudioDataSource* ds = _dataSource.load();
  if (n < 2 || ds == nullptr) return;
  const int type = _talkType.load();
  std::vector<uint8_t> out;
  switch (type) {
    case 10:
      out.assign(pcm, pcm + n);
      break;
    case 11: {
      out.resize(static_cast<size_t>(n / 2));
      int count = 0;
      g711a_Encode(pcm, out.data(), n, &count);
      out.resize(static_cast<size_t>(count));
      break;
    }
    case 15: {
      std::vector<int16_t> samples(static_cast<size_t>(n / 2));
      std::memcpy(samples.data(), pcm, samples.size() * 2);
      // Two samples a byte, rounded up for an odd count: 220 samples need 110 bytes.
      out.resize((samples.size() + 1) / 2);
      adpcm_state_t state{};  // every block from a zero state: what a receiver can assume
      const int w = EncoderFrame(samples.data(), out.data(), static_cast<int>(samples.size()), &state);
      out.resize(static_cast<size_t>(w));
      break;
    }
    default:
      break;  // an empty block
  }
  auto frame = MediaData_FRAME::Make(out.data(), out.size());
  frame->kind = MEDIADATA_KIND_AUDIO;
  frame->codecType = static_cast<NPC_DWORD>(type);
  npc::Clock::SleepMs(10);
  ds->sendAudioData(frame.get());
  _packetCount += static_cast<uint64_t>(n / 2);
}

KXAudioRecorder::KXAudioRecorder(std::unique_ptr<AudioCaptureDevice> device)
    : _device(std::move(device)) {}

KXAudioRecorder::~KXAudioRecorder() {
  stop();
  join();
}

void KXAudioRecorder::setDelegate(void* d) {
  std::lock_guard<std::mutex> lock(_mutex);
  _impl.SetupDelegate(d);
}

void KXAudioRecorder::setDataSource(KXAudioDataSource* s) {
  std::lock_guard<std::mutex> lock(_mutex);
  _impl.SetupDataSource(s);
}

bool KXAudioRecorder::isRunning() const { return _impl.running(); }

int KXAudioRecorder::start(int talkType) {
  std::future<std::string> opened;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    // The promise gives out its future only once, so a second start is refused. The no-device
    // return below comes before _started is set, so start may be tried again after it.
    if (_started || _shouldStop) return -2;
    if (!_device) {
      if (!HaveDefaultAudioInput()) {
        npc::LogF(2, "KXAudioRecorder::start: no audio input device");
        _lastError = "no audio input device";
        return -1;
      }
      _device = MakeDefaultAudioCaptureDevice();
    }
    _started = true;
    _impl.SetupAudioFormatEx(talkType);
    opened = _opened.get_future();
    _thread = std::thread([this] { run(_impl.talkType()); });
  }
  // The device opens on the capture thread; its answer is the caller's.
  if (opened.wait_for(std::chrono::seconds(5)) == std::future_status::ready) {
    const std::string why = opened.get();
    if (!why.empty()) {
      // Waiting and joining happen without the lock, because run() needs _mutex to open the
      // device.
      join();
      std::lock_guard<std::mutex> lock(_mutex);
      _lastError = why;
      return -3;
    }
  }
  // Also reached when no answer came within five seconds; the thread then carries on with the
  // open.
  return 0;
}

std::string KXAudioRecorder::lastError() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _lastError;
}

// Waits for the lock, so a block being delivered is finished first. A read in progress is not
// interrupted; run() sees the flag when it returns.
void KXAudioRecorder::stop() {
  std::lock_guard<std::mutex> lock(_mutex);
  _impl.SetupDataSource(nullptr);
  _impl.SetupDelegate(nullptr);
  _shouldStop = true;
}

void KXAudioRecorder::join() {
  if (_thread.joinable() && _thread.get_id() != std::this_thread::get_id()) _thread.join();
}

void KXAudioRecorder::run(int /*talkType*/) {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    auto answer = [this](const std::string& why) {
      // A promise takes one value; a second set_value would throw.
      if (_openAnswered) return;
      _openAnswered = true;
      _opened.set_value(why);
    };
    if (_shouldStop) {
      answer("the talk was stopped before the input opened");
      return;
    }
    try {
      _impl.StartRecord(*_device);
      answer(std::string());
    } catch (const CAXException& e) {
      Report(e);
      answer(_impl.openError().empty() ? e.operation : _impl.openError());
      return;
    } catch (...) {
      std::fprintf(stderr, "An unknown error occurred\n");
      answer("an unknown error occurred");
      return;
    }
  }
  const int bytes = AudioRecorder::ComputeRecordBufferSize(_impl.sampleRate(), 2,
                                                           AudioRecorder::kBlockSeconds);
  std::vector<uint8_t> block(static_cast<size_t>(bytes));
  while (!_shouldStop) {
    // Read without the lock, so a slow device does not hold up stop(). The end of a file arrives
    // here as a failed read too and leads to the same cleanup.
    if (!_device->read(block.data(), bytes)) {
      Report(CAXException{"AudioQueueEnqueueBuffer failed", -1});
      break;
    }
    // Under the recorder's lock: after stop() returns no block is handed on.
    std::lock_guard<std::mutex> lock(_mutex);
    if (_shouldStop) break;
    _impl.MyInputBufferHandler(block.data(), bytes);
  }
  // The loop's own lock was released on leaving its scope, so taking it again here does not
  // deadlock.
  std::lock_guard<std::mutex> lock(_mutex);
  npc::InfoF("cleanup");
  _impl.StopRecord(*_device);
}
