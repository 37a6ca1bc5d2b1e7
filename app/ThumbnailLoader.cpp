/*
 * Decodes images to a bounded size on pool threads and hands each result back on the object's own
 * thread. A request queues a key and starts a worker if fewer than the pool's maximum run; workers
 * take the newest key until none is left. One mutex guards queue, known keys and worker count, and
 * is not held while a file is read.
 */
#include "app/ThumbnailLoader.h"

#include <QFile>
#include <QImageReader>
#include <QThread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "npc/runtime/NPC_LOG_Log.h"

namespace vigil {

ThumbnailLoader::ThumbnailLoader(QObject* parent, int threads) : QObject(parent) {
  // Half the cores, kept between 1 and 4: 2 cores give 1 thread, 16 give 4.
  const int n = threads > 0 ? threads : std::clamp(QThread::idealThreadCount() / 2, 1, 4);
  _pool.setMaxThreadCount(n);
}

ThumbnailLoader::~ThumbnailLoader() {
  {
    std::lock_guard<std::mutex> lock(_shared->mutex);
    _shared->stopping = true;
    _shared->queue.clear();
  }
  _pool.waitForDone();
}

void ThumbnailLoader::request(const std::string& nativePath, int side) {
  bool start = false;
  {
    std::lock_guard<std::mutex> lock(_shared->mutex);
    if (_shared->stopping) return;
    Key k{nativePath, side};
    if (!_shared->known.insert(k).second) return;
    _shared->queue.push_back(std::move(k));
    if (_shared->queue.size() > kMaxPending) {
      // The dropped key must leave known too, or a later request for it would be refused as a
      // repeat.
      _shared->known.erase(_shared->queue.front());
      _shared->queue.pop_front();
    }
    if (_shared->running < _pool.maxThreadCount()) {
      ++_shared->running;
      start = true;
    }
  }
  if (start) _pool.start([this] { work(); });
}

void ThumbnailLoader::cancelAll() {
  std::lock_guard<std::mutex> lock(_shared->mutex);
  for (const Key& k : _shared->queue) _shared->known.erase(k);
  _shared->queue.clear();
}

size_t ThumbnailLoader::pending() const {
  std::lock_guard<std::mutex> lock(_shared->mutex);
  return _shared->known.size();
}

void ThumbnailLoader::work() {
  for (;;) {
    Key k;
    {
      std::lock_guard<std::mutex> lock(_shared->mutex);
      // The empty test and the lowered count share one lock, so a key queued just afterwards
      // starts a new worker instead of being left waiting.
      if (_shared->queue.empty() || _shared->stopping) {
        --_shared->running;
        return;
      }
      k = std::move(_shared->queue.back());
      _shared->queue.pop_back();
    }
    QImage image = readScaled(k.first, k.second);
    // Delivered on this object's thread; dropped with the object.
    QMetaObject::invokeMethod(
        this,
        [this, k, image = std::move(image)] {
          {
            std::lock_guard<std::mutex> lock(_shared->mutex);
            // Forgotten before ready runs, so ready may request the same file again.
            _shared->known.erase(k);
          }
          if (ready) ready(k.first, k.second, image);
        },
        Qt::QueuedConnection);
  }
}

QImage ThumbnailLoader::readScaled(const std::string& nativePath, int side) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer.
  const int fd = open(nativePath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) close(fd);
    npc::LogF(2, "thumbnail: %s is not a regular file that can be read", nativePath.c_str());
    return {};
  }
  QFile file;
  if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
    close(fd);
    return {};
  }
  QImageReader reader(&file);  // the format from the content, not the name
  const QSize full = reader.size();
  if (full.isValid() && side > 0 && (full.width() > side || full.height() > side)) {
    QSize s = full.scaled(side, side, Qt::KeepAspectRatio);
    // A 10000 x 10 image with side 100 scales to 100 x 0; expandedTo makes it 100 x 1.
    reader.setScaledSize(s.expandedTo(QSize(1, 1)));
  }
  QImage image = reader.read();
  if (image.isNull())
    npc::LogF(2, "thumbnail: %s cannot be read: %s", nativePath.c_str(),
              reader.errorString().toUtf8().constData());
  return image;
}

}  // namespace vigil
