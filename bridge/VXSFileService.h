// The client bridge's file service: the thread that performs the library's
// queued file operations in the user's data folder. Every file is written
// whole and atomically (a temporary file in the same folder, fsync, rename),
// with mode 0600, since the lists hold device passwords. A file name that is
// empty, has a path separator or a leading dot, or does not fit the order's
// name field is refused, so nothing is read or written outside the folder.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

class VXSFileService {
 public:
  // folder empty: the application's data folder.
  explicit VXSFileService(std::string folder = {});
  ~VXSFileService();
  VXSFileService(const VXSFileService&) = delete;
  VXSFileService& operator=(const VXSFileService&) = delete;

  // Removes temporary files that interrupted writes left, starts the file
  // thread (once) and makes the library's file channel go
  // through the file-operation queues. False when the folder cannot be made.
  bool start();
  // Stops the thread (the application never does; tests and shutdown do).
  void stop();
  const std::string& folder() const { return folder_; }

  // The thread's body: takes one order at a time (waiting up to 100 ms) and
  // performs reads and writes; other operations are ignored.
  void updateLocalFileData();
  // Perform one order (head: the 80-byte order head; data: its bytes) and answer it.
  int updateFileDataToSave(const uint8_t* order, const uint8_t* data, size_t dataLen);
  int updateFileDataToRead(const uint8_t* order, const uint8_t* data, size_t dataLen);
  // Closes fd when it is one and hands the answer to the library.
  int returnOpFileResp(int fd, const uint8_t* answer);

  // The name as a path in the folder, or empty when the name is refused.
  std::string pathFor(const std::string& name) const;
  static bool isSafeName(const std::string& name);

 private:
  std::string folder_;
  std::atomic<bool> isUpdateFileData_{false};
  std::thread thread_;
};
