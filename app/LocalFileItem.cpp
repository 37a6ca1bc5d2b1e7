/*
 * Decodes a file's native path once into display text and cuts the title from that text on
 * request.
 */
#include "app/LocalFileItem.h"

#include <QFile>

namespace vigil {

// Initializers run in declaration order: the name needs the path, the length needs the name.
LocalFileItem::LocalFileItem(std::string nativePath, int fileSize)
    : _nativePath(std::move(nativePath)),
      _fileName(QFile::decodeName(QByteArray::fromStdString(_nativePath))),
      _fileNameLength(static_cast<int>(_fileName.size())),
      _fileSize(fileSize) {}

QString LocalFileItem::imageTitle() const {
  const qsizetype slash = _fileName.lastIndexOf(QLatin1Char('/'));
  return slash < 0 ? _fileName : _fileName.mid(slash + 1);
}

}  // namespace vigil
