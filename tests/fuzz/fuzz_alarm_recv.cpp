// Fuzz target for the alarm receiver's input: the address answer check, the
// framing of the TCP stream and the mapping of every pushed message into a
// 1028-byte record. Input: the first byte picks the push id for the packets
// found; the rest is taken as an address answer and as a received stream.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "npc/client/NPC_MPI_MON_AlarmRecv.h"
#include "npc/client/NPC_MPI_MON_ClientRecords.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    NPC_F_LOG_SR_SetIfWriteLogToFile(NPC_FALSE);
    return true;
  }();
  (void)quiet;
  if (size < 1) return 0;
  static const NPC_DWORD kIds[] = {0x30407, 0x30408, 0x30409, 0x3040A, 0x3040B, 0x30153, 1};
  NPC_DWORD pick = kIds[data[0] % 7];
  std::vector<uint8_t> in(data + 1, data + size);  // exact size: overreads show
  NPC_CHAR addr[16];
  NPC_USHORT port = 0;
  if (NPC_F_MPI_MON_PR_ARWD_ParseQueryAnswer(in.data(), in.size(), addr, &port) &&
      std::memchr(addr, 0, sizeof addr) == nullptr)
    __builtin_trap();  // the address must come back terminated
  size_t pos = 0;
  NPC_BYTE rec[NPC_D_MPI_MON_PUSH_MSG_SIZE];
  while (pos < in.size()) {
    bool error = false;
    size_t n = NPC_F_MPI_MON_PR_ARWD_NextPacket(in.data() + pos, in.size() - pos, &error);
    if (error || n == 0) break;
    if (n < 40 || n > in.size() - pos) __builtin_trap();
    std::vector<uint8_t> body(in.begin() + std::ptrdiff_t(pos + 40),
                              in.begin() + std::ptrdiff_t(pos + n));
    NPC_DWORD id = n >= 24 ? npc::RdLe32(in.data() + pos + 20) : pick;
    if (NPC_F_MPI_MON_PR_ARWD_MapPush(id, body.data(), body.size(), rec) ||
        NPC_F_MPI_MON_PR_ARWD_MapPush(pick, body.data(), body.size(), rec)) {
      if (rec[NPC_D_MPI_MON_PUSH_MSG_SIZE - 1] != 0) __builtin_trap();  // texts stay terminated
    }
    pos += n;
  }
  return 0;
}
