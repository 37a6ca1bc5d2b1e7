// The local-list file readers over any bytes: the stored images (32-byte and
// 12-byte heads, checksum, scramble) and the records of every generation,
// through the same loader the client uses, then an id made and a subtree
// deleted on whatever was loaded.
//
// Input: byte 0 chooses the generation of the files (bits 0-1: 4, 3, 1, or 4
// with the records in the old size), whether the fuzzer's bytes are taken as
// the plain image to be scrambled here (bit 2) and whether its checksum is
// made right (bit 3); bytes 1-2 (u16) are the length of the device file, the
// rest is the node file.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "npc/client/NPC_MPI_MON_ClientPr.h"
#include "npc/client/NPC_MPI_MON_FileOp.h"
#include "npc/client/NPC_MPI_MON_LocalList.h"
#include "npc/client/NPC_MPI_MON_LocalListFile.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Service.h"
#include "npc/runtime/NPC_SYS_FuncShare.h"

namespace {

class FuzzFiles : public NPC_I_MPI_MON_FileOpPerformer {
 public:
  std::map<std::string, std::vector<uint8_t>> files;
  bool ReadFileData(const std::string& name, std::vector<uint8_t>* data,
                    NPC_DWORD* version) override {
    return ReadFileDataEx(name, data, version, nullptr);
  }
  bool WriteFileData(const std::string&, const uint8_t*, size_t, NPC_DWORD) override {
    return true;
  }
  bool ReadFileDataEx(const std::string& name, std::vector<uint8_t>* data, NPC_DWORD* version,
                      NPC_DWORD* count) override {
    auto it = files.find(name);
    if (it == files.end() || it->second.empty()) return false;
    _NPC_S_MPI_MON_MNLD_LOCAL_FILE_DATA_HEAD head;
    if (NPC_F_MPI_MON_MNLD_ParseImage(it->second.data(), it->second.size(), 32, &head, data) !=
        NPC_E_MPI_MON_MNLD_IMAGE_ERROR::kNone)
      return false;
    if (version) *version = head.usFileVer;
    if (count) *count = head.dwRecordNum;
    return true;
  }
  bool ReadOldFileData(const std::string& name, NPC_INT gen, std::vector<uint8_t>* data) override {
    auto it = files.find(name);
    if (it == files.end() || it->second.empty()) return false;
    if (gen == 1) {
      *data = it->second;
      return true;
    }
    _NPC_S_MPI_MON_MNLD_LOCAL_FILE_DATA_HEAD head;
    return NPC_F_MPI_MON_MNLD_ParseImage(it->second.data(), it->second.size(), 12, &head, data) ==
           NPC_E_MPI_MON_MNLD_IMAGE_ERROR::kNone;
  }
};

std::vector<uint8_t> Prepare(const uint8_t* p, size_t n, size_t headSize, bool plain, bool fix) {
  std::vector<uint8_t> img(p, p + n);
  if (!plain) return img;
  if (fix && img.size() > headSize && headSize >= 10)
    npc::WrLe16(img.data() + 8,
                NPC_F_SYS_CheckSum(img.data() + headSize, NPC_INT(img.size() - headSize)));
  NPC_F_MPI_MON_MNLD_DM_SaveFileDataEncrypt(img.data(), NPC_INT(img.size()));
  return img;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  static bool init = [] {
    NPC_F_LOG_SR_SetIfShowLog(0);
    return true;
  }();
  (void)init;
  const uint8_t mode = data[0];
  const size_t rest = size - 3;
  const size_t want = npc::RdLe16(data + 1);
  const size_t split = want < rest ? want : rest;
  const uint8_t* devBytes = data + 3;
  const uint8_t* nodeBytes = data + 3 + split;
  const size_t devLen = split, nodeLen = rest - split;
  const bool plain = mode & 4, fix = mode & 8;

  FuzzFiles files;
  switch (mode & 3) {
    case 0:
    case 3:
      files.files[NPC_D_MPI_MON_MNLD_V4_DEV_FILE] = Prepare(devBytes, devLen, 32, plain, fix);
      files.files[NPC_D_MPI_MON_MNLD_V4_NODE_FILE] = Prepare(nodeBytes, nodeLen, 32, plain, fix);
      break;
    case 1:
      files.files[NPC_D_MPI_MON_MNLD_V3_DEV_FILE] = Prepare(devBytes, devLen, 12, plain, fix);
      files.files[NPC_D_MPI_MON_MNLD_V3_NODE_FILE] = Prepare(nodeBytes, nodeLen, 12, plain, fix);
      break;
    case 2:
      files.files[NPC_D_MPI_MON_MNLD_V1_DEV_FILE].assign(devBytes, devBytes + devLen);
      files.files[NPC_D_MPI_MON_MNLD_V1_NODE_FILE].assign(nodeBytes, nodeBytes + nodeLen);
      break;
  }
  NPC_F_MPI_MON_CLT_SetFileOpPerformer(&files);
  auto* c = new _NPC_S_MPI_MON_CLIENT_DATA;
  if (NPC_F_MPI_MON_MNLD_DM_ReadLocalList(c)) {
    auto* l = NPC_F_MPI_MON_MNLD_DM_Lists(c);
    NPC_F_MPI_MON_MNLD_DM_CreateDevId(c);
    if (!l->nodes.empty()) {
      NPC_F_MPI_MON_MNLD_DM_AddNode(c, 0, l->nodes[0].dwNodeId, "x", "");
      NPC_F_MPI_MON_MNLD_DM_DelNode(c, l->nodes[l->nodes.size() / 2].dwNodeId);
    }
  }
  NPC_F_MPI_MON_MNLD_DM_FreeLists(c);
  delete c;
  NPC_F_MPI_MON_CLT_SetFileOpPerformer(nullptr);
  return 0;
}
