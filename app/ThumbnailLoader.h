// Makes the thumbnails of image files on worker threads: each file is opened
// without following a link, must be a regular file, and is decoded straight
// to the thumbnail's size (QImageReader::setScaledSize), never whole. The
// newest request is served first; at most kMaxPending wait, the oldest is
// dropped beyond that (a view asks again for what it still shows).
#pragma once

#include <QImage>
#include <QObject>
#include <QThreadPool>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace vigil {

class ThumbnailLoader : public QObject {
 public:
  static constexpr size_t kMaxPending = 4096;

  // threads 0: up to four, fewer on a small machine.
  explicit ThumbnailLoader(QObject* parent = nullptr, int threads = 0);
  ~ThumbnailLoader() override;  // drops what waits and waits for the running reads

  // The thumbnail of a file that fits a square of side pixels; ready is
  // called on this object's thread with it (a null image when the file could
  // not be read). A request already waiting or running is not repeated.
  void request(const std::string& nativePath, int side);
  void cancelAll();
  size_t pending() const;
  int thumbnailThreads() const { return _pool.maxThreadCount(); }
  std::function<void(const std::string& nativePath, int side, const QImage& image)> ready;

  // The read itself, on the calling thread.
  static QImage readScaled(const std::string& nativePath, int side);

 private:
  using Key = std::pair<std::string, int>;
  void work();

  struct Shared {
    mutable std::mutex mutex;
    std::deque<Key> queue;
    std::set<Key> known;  // waiting or running
    int running = 0;
    bool stopping = false;
  };
  std::shared_ptr<Shared> _shared = std::make_shared<Shared>();
  QThreadPool _pool;
};

}  // namespace vigil
