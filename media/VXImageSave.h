// Snapshots: an image written as a JPEG file (libjpeg-turbo, quality 100,
// no chroma subsampling). The file appears whole or not at all.
#pragma once

#include <QImage>
#include <QString>

struct VXImageSave {
  // True when the file was written; logs "Save Image Path <path>".
  static bool saveAsJpegWithName(const QString& path, const QImage& image);
};
