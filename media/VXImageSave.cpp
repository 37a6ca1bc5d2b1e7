/*
 * Converts the image to RGB, compresses it to a JPEG in memory and writes that out through a
 * temporary file, returning false as soon as a step fails.
 */
#include "media/VXImageSave.h"

#include <fcntl.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "npc/runtime/NPC_LOG_Log.h"

bool VXImageSave::saveAsJpegWithName(const QString& path, const QImage& image) {
  if (image.isNull() || path.isEmpty()) return false;
  const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
  tjhandle tj = tjInitCompress();
  if (tj == nullptr) return false;
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  // The row stride is passed because QImage pads rows to 4 bytes: 101 pixels take 303 bytes in a
  // 304-byte row.
  const int rc = tjCompress2(tj, rgb.constBits(), rgb.width(), static_cast<int>(rgb.bytesPerLine()),
                             rgb.height(), TJPF_RGB, &jpeg, &size, TJSAMP_444, 100, TJFLAG_ACCURATEDCT);
  tjDestroy(tj);
  // TurboJPEG allocated the buffer, so tjFree must release it; taking ownership before the check
  // covers the failure returns too.
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(jpeg, [](unsigned char* p) {
    tjFree(p);
  });
  if (rc != 0 || jpeg == nullptr || size == 0) {
    npc::LogF(2, "VXImageSave: JPEG encoding failed");
    return false;
  }
  // A temporary file beside the target, renamed over it once complete.
  const std::string target = path.toStdString();
  const std::string tmp = target + ".part";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    npc::LogF(2, "VXImageSave: cannot create %s", tmp.c_str());
    return false;
  }
  size_t done = 0;
  while (done < size) {
    const ssize_t w = ::write(fd, jpeg + done, size - done);
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  // Syncing before the rename keeps a crash from leaving the target name on unwritten data.
  const bool ok = done == size && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), target.c_str()) != 0) {
    ::unlink(tmp.c_str());
    npc::LogF(2, "VXImageSave: cannot write %s", target.c_str());
    return false;
  }
  npc::InfoF("Save Image Path %s", target.c_str());
  return true;
}
