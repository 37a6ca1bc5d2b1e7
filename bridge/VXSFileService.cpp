/*
 * Performs queued file orders on a worker thread and answers each save or read with a copy of the
 * order's own head. start() settles the folder, clears leftovers, launches the thread and only
 * then routes the library's file operations to the queue. The loop hands each order to the save or
 * read step by its operation code, and both end in returnOpFileResp(). An atomic flag keeps the
 * loop running; stop() clears it and joins the thread, and the destructor does the same.
 */
#include "bridge/VXSFileService.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "npc/client/NPC_MPI_MON_FileOp.h"
#include "npc/client/NPC_MPI_MON_LocalFileOp.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "platform/Folders.h"

namespace {

constexpr size_t kHead = NPC_D_MPI_MON_FILE_OP_HEAD_SIZE;
// Also roughly bounds how long stop() waits for an idle thread, since the loop rechecks its flag
// after each wait that brings no order.
constexpr int kOrderWaitMs = 100;

std::string OrderName(const uint8_t* order) {
  return npc::RdFixedStr(order + 8, NPC_D_MPI_MON_FILE_OP_NAME_SIZE);
}

// The answer: the order's head with operation, result and length changed.
std::vector<uint8_t> AnswerHead(const uint8_t* order, uint32_t op, uint32_t result,
                                uint32_t len) {
  // The whole head is copied first, so the name and the other fields not overwritten below go back
  // exactly as the order sent them.
  std::vector<uint8_t> a(order, order + kHead);
  npc::WrLe32(a.data(), op);
  npc::WrLe32(a.data() + 72, result);
  npc::WrLe32(a.data() + 76, len);
  return a;
}

bool WriteAll(int fd, const uint8_t* p, size_t n) {
  // write() may take fewer bytes than asked: if it accepts 4 of 10, p moves on by 4 and 6 remain.
  // With n at 0 nothing is written and the result is true.
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

// A temporary file that a killed writer left: "<name>.tmp.XXXXXX".
bool IsStaleTemp(const std::string& name) {
  const size_t at = name.rfind(".tmp.");
  // Five characters for ".tmp." and six that mkstemp puts in place of the Xs: "a.tmp.Ab12Cd" has
  // at = 1 and size 12.
  return at != std::string::npos && at > 0 && name.size() == at + 5 + 6;
}

// Removes what writes that never finished left behind (it may hold device
// passwords).
void RemoveStaleTemps(const std::string& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (!IsStaleTemp(name)) continue;
    const std::string path = folder + "/" + name;
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link or folder with a matching name is left
    // alone.
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path.c_str());
  }
  ::closedir(d);
}

void SyncFolder(const std::string& folder) {
  int d = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d < 0) return;
  ::fsync(d);
  ::close(d);
}

}  // namespace

VXSFileService::VXSFileService(std::string folder) : folder_(std::move(folder)) {}

VXSFileService::~VXSFileService() { stop(); }

bool VXSFileService::isSafeName(const std::string& name) {
  if (name.empty() || name.size() >= NPC_D_MPI_MON_FILE_OP_NAME_SIZE || name[0] == '.')
    return false;
  // The unsigned type matters: as signed chars, the bytes of UTF-8 names from 0x80 up would be
  // negative and be refused as control characters.
  for (unsigned char ch : name)
    if (ch == '/' || ch == '\\' || ch < 0x20 || ch == 0x7F) return false;
  return true;
}

std::string VXSFileService::pathFor(const std::string& name) const {
  if (!isSafeName(name) || folder_.empty()) return {};
  return folder_ + "/" + name;
}

bool VXSFileService::start() {
  if (thread_.joinable()) return true;
  if (folder_.empty()) folder_ = npc::platform::Folders::dataFolder();
  if (folder_.empty() || !npc::platform::Folders::makePath(folder_)) {
    npc::LogF(2, "VXSFileService::start data folder fail.");
    return false;
  }
  // Must run before the thread starts, because the temporary file of a save in progress matches
  // the same pattern.
  RemoveStaleTemps(folder_);
  // Set before the thread exists; otherwise the loop could see false and end at once.
  isUpdateFileData_ = true;
  thread_ = std::thread([this] { updateLocalFileData(); });
  NPC_F_MPI_MON_CLT_SetFileOpPerformer(NPC_F_MPI_MON_MNLD_DM_QueueFilePerformer());
  return true;
}

void VXSFileService::stop() {
  isUpdateFileData_ = false;
  if (thread_.joinable()) thread_.join();
}

void VXSFileService::updateLocalFileData() {
  while (isUpdateFileData_.load()) {
    NPC_CHAR* order = nullptr;
    if (!NPC_F_MPI_MON_SFI_GetOpFileOrder(&order, kOrderWaitMs) || !order) continue;
    const auto* o = reinterpret_cast<const uint8_t*>(order);
    const uint32_t op = npc::RdLe32(o);
    const uint32_t len = npc::RdLe32(o + 76);
    if (op == NPC_D_MPI_MON_FILE_OP_WRITE)
      updateFileDataToSave(o, o + kHead, len);
    else if (op == NPC_D_MPI_MON_FILE_OP_READ)
      updateFileDataToRead(o, o + kHead, len);
    // Released only after the handler returns, since o and the data pointer point into this
    // buffer. Ignored operations are released here too.
    NPC_F_MPI_MON_SFI_ReleaseOpFileOrderBuf(order);
  }
}

int VXSFileService::updateFileDataToSave(const uint8_t* order, const uint8_t* data,
                                         size_t dataLen) {
  const std::string path = pathFor(OrderName(order));
  uint32_t result = 1;
  if (path.empty()) {
    npc::LogF(2, "VXSFileService::updateFileDataToSave file name refused.");
  } else {
    std::string tmp = path + ".tmp.XXXXXX";
    int fd = ::mkstemp(tmp.data());  // mode 0600, in the same folder as the file
    if (fd < 0) {
      npc::LogF(2, "VXSFileService::updateFileDataToSave mkstemp fail (%s).", std::strerror(errno));
    } else {
      // The data is flushed before the rename below, so the final name does not come to refer to
      // content that was not yet synced.
      const bool ok = ::fchmod(fd, 0600) == 0 && WriteAll(fd, data, dataLen) && ::fsync(fd) == 0;
      const bool closed = ::close(fd) == 0;
      if (ok && closed && ::rename(tmp.c_str(), path.c_str()) == 0) {
        SyncFolder(folder_);
        result = 0;
      } else {
        npc::LogF(2, "VXSFileService::updateFileDataToSave write fail (%s).", std::strerror(errno));
        ::unlink(tmp.c_str());
      }
    }
  }
  std::vector<uint8_t> a = AnswerHead(order, NPC_D_MPI_MON_FILE_OP_WRITE_ANSWER, result, 0);
  return returnOpFileResp(-1, a.data());
}

int VXSFileService::updateFileDataToRead(const uint8_t* order, const uint8_t*, size_t) {
  const std::string path = pathFor(OrderName(order));
  std::vector<uint8_t> bytes;
  int fd = -1;
  if (path.empty()) {
    npc::LogF(2, "VXSFileService::updateFileDataToRead file name refused.");
  } else {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    // A missing file is created empty, and the order is still answered with result 1 because there
    // are no bytes to return.
    if (fd < 0 && errno == ENOENT)
      fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        uint64_t(st.st_size) <= NPC_D_MPI_MON_FILE_OP_MAX_DATA) {
      bytes.resize(size_t(st.st_size));
      size_t got = 0;
      while (got < bytes.size()) {
        ssize_t r = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += size_t(r);
      }
      bytes.resize(got);
    } else if (fd >= 0) {
      npc::LogF(2, "VXSFileService::updateFileDataToRead not a readable file.");
    }
  }
  std::vector<uint8_t> a;
  // No bytes stands for every failure alike: a refused name, a failed open, an unsuitable or
  // oversized file, and also an empty one.
  if (!bytes.empty()) {
    a = AnswerHead(order, NPC_D_MPI_MON_FILE_OP_READ_ANSWER, 0, uint32_t(bytes.size()));
    a.insert(a.end(), bytes.begin(), bytes.end());
    std::memset(bytes.data(), 0, bytes.size());
  } else {
    a = AnswerHead(order, NPC_D_MPI_MON_FILE_OP_READ_ANSWER, 1, 0);
  }
  const int ret = returnOpFileResp(fd, a.data());
  std::memset(a.data(), 0, a.size());
  return ret;
}

int VXSFileService::returnOpFileResp(int fd, const uint8_t* answer) {
  if (fd >= 0) ::close(fd);
  return NPC_F_MPI_MON_SFI_ReturnOpFileResp(reinterpret_cast<const NPC_CHAR*>(answer));
}
