/*
 * Turns reads and writes of kept files into orders on one queue and waits for the matching answers
 * on a second one. A call enters through QueueFilePerformer or the DM functions, which build or
 * parse the file image, and passes through Transact, which does the round trip. On the other side
 * the application's thread takes orders and returns answers through the SFI functions.
 * InitOpFileEnv has to run first; without queues an operation fails and counts as unanswered.
 * g_opLock is held for a whole round trip, g_envLock just long enough to copy or change the
 * handles. Buffers that held file bytes are zeroed before they are released.
 */
#include "npc/client/NPC_MPI_MON_LocalFileOp.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "npc/runtime/NPC_SYS_FuncShare.h"
#include "npc/runtime/NPC_SYS_Random.h"
#include "npc/runtime/NPC_TOOLS_Queue.h"

namespace {

std::mutex g_envLock;  // making the queues (never freed: see UninitOpFileEnv)
std::mutex g_opLock;   // one file operation at a time, library-wide; taken before g_envLock
// Users copy the handle under the lock and then wait on the copy without it. That works because a
// completed pair of queues is not freed.
NPC_HANDLE g_orders = nullptr;   // under g_envLock
NPC_HANDLE g_answers = nullptr;  // under g_envLock
NPC_USHORT g_readCounter = 0;    // under g_opLock
NPC_USHORT g_writeCounter = 0;   // under g_opLock

struct Answer {
  _NPC_S_MPI_MON_FILE_OP_ORDER head;
  std::vector<NPC_BYTE> data;
};

// Zeroes the contents but keeps the size; the memory is released later by the vector itself.
void Wipe(std::vector<NPC_BYTE>* v) {
  if (!v->empty()) std::memset(v->data(), 0, v->size());
}

// The callers here only tell kNone from the rest. kPut and kGet also mark the thread as
// unanswered, while kName and kLength do not.
enum class TxFail { kNone, kName, kPut, kGet, kLength };

// Per thread, so a timeout in one thread is not reported to another. It stays set through later
// successes until TakeUnanswered clears it.
thread_local bool t_unanswered = false;

// One order and its answer. The answer is the first one on the queue that
// carries the order's id and the matching answer operation; others are late
// answers of given-up operations and are dropped.
TxFail Transact(const char* fn, NPC_INT op, const NPC_CHAR* name, const NPC_BYTE* bytes,
                size_t n, Answer* out) {
  // The name needs its ending zero inside the 64-byte field, so 63 characters is the longest
  // accepted.
  if (!name || !name[0] || strnlen(name, NPC_D_MPI_MON_FILE_OP_NAME_SIZE) >=
                               NPC_D_MPI_MON_FILE_OP_NAME_SIZE) {
    npc::LogF(2, "%s in_pFileName error.", fn);
    return TxFail::kName;
  }
  // Held from the put to the answer. Another operation may therefore wait for this one's full 1 s
  // put and 12 s answer limits.
  std::lock_guard<std::mutex> op_lk(g_opLock);
  NPC_HANDLE orders = nullptr, answers = nullptr;
  {
    std::lock_guard<std::mutex> env_lk(g_envLock);
    orders = g_orders;
    answers = g_answers;
  }
  if (!orders || !answers) {
    npc::LogF(2, "%s NPC_F_TOOLS_QUEUE_SetData fail.", fn);
    t_unanswered = true;
    return TxFail::kPut;
  }
  _NPC_S_MPI_MON_FILE_OP_ORDER head;
  head.iOp = op;
  NPC_USHORT& counter = op == NPC_D_MPI_MON_FILE_OP_READ ? g_readCounter : g_writeCounter;
  // The low 16 bits count orders of this kind and the high 16 are random: 0x1234ABCD shifted gives
  // 0xABCD0000, and counter 5 makes it 0xABCD0005. The counter wraps from 65535 to 0. A read and a
  // write may share low bits, but the answer operation is checked as well.
  head.dwRequId = (npc::Random32() << 16) | counter++;
  // No ending zero is copied; the head starts zeroed and the name is at most 63 bytes, so it is
  // ended anyway.
  std::memcpy(head.sFileName, name, strnlen(name, NPC_D_MPI_MON_FILE_OP_NAME_SIZE - 1));
  head.dwDataLen = NPC_DWORD(n);
  std::vector<NPC_BYTE> order(NPC_D_MPI_MON_FILE_OP_HEAD_SIZE + n);
  NPC_F_MPI_MON_FileOpOrder_Encode(head, order.data());
  if (n) std::memcpy(order.data() + NPC_D_MPI_MON_FILE_OP_HEAD_SIZE, bytes, n);
  const bool put = NPC_F_TOOLS_QUEUE_SetData(orders, order.data(), NPC_INT(order.size()),
                                             NPC_D_MPI_MON_FILE_OP_PUT_WAIT_MS);
  // Done before the result is looked at, so neither path leaves file bytes in this buffer.
  Wipe(&order);
  if (!put) {
    npc::LogF(2, "%s NPC_F_TOOLS_QUEUE_SetData fail.", fn);
    t_unanswered = true;
    return TxFail::kPut;
  }
  const NPC_INT wantOp = op == NPC_D_MPI_MON_FILE_OP_READ ? NPC_D_MPI_MON_FILE_OP_READ_ANSWER
                                                          : NPC_D_MPI_MON_FILE_OP_WRITE_ANSWER;
  // One deadline for the whole loop, so dropped answers do not extend the wait. If stale ones use
  // up 3 s, the next wait gets the remaining 9000 ms.
  const uint64_t deadline = npc::Clock::NowMs() + NPC_D_MPI_MON_FILE_OP_ANSWER_WAIT_MS;
  NPC_BYTE* buf = nullptr;
  NPC_INT cap = 0;
  for (;;) {
    const uint64_t now = npc::Clock::NowMs();
    NPC_INT len = 0;
    // The deadline test comes first because the subtraction is unsigned and would wrap once the
    // deadline has passed.
    if (now >= deadline ||
        !NPC_F_TOOLS_QUEUE_GetDataEx(answers, &buf, &len, &cap, NPC_INT(deadline - now))) {
      npc::LogF(2, "%s NPC_F_TOOLS_QUEUE_GetDataEx fail.", fn);
      t_unanswered = true;
      if (buf) std::memset(buf, 0, size_t(cap));
      free(buf);
      return TxFail::kGet;
    }
    if (len < NPC_INT(NPC_D_MPI_MON_FILE_OP_HEAD_SIZE)) {
      npc::LogF(2, "%s answer of %d bytes dropped.", fn, len);
      continue;
    }
    // Overwrites the caller's head for stale answers too, so out->head means something only when
    // kNone is returned.
    NPC_F_MPI_MON_FileOpOrder_Decode(buf, &out->head);
    if (out->head.dwRequId != head.dwRequId || out->head.iOp != wantOp) {
      npc::LogF(2, "%s stale answer (operation %d, id %8.8x) dropped.", fn, out->head.iOp,
                out->head.dwRequId);
      continue;
    }
    // Added in 64 bits: in 32 bits a dwDataLen of 0xFFFFFFFF plus 80 would wrap to 79. An answer
    // of 112 bytes must announce exactly 32.
    const bool lengthOk =
        uint64_t(len) == NPC_D_MPI_MON_FILE_OP_HEAD_SIZE + uint64_t(out->head.dwDataLen);
    if (lengthOk)
      out->data.assign(buf + NPC_D_MPI_MON_FILE_OP_HEAD_SIZE, buf + len);
    // The full capacity is cleared, not just len, since the buffer is reused and an earlier,
    // longer answer may have left bytes behind.
    std::memset(buf, 0, size_t(cap));
    free(buf);
    // This is the answer to our order, so a wrong length ends the operation instead of waiting for
    // another one.
    if (!lengthOk) {
      npc::LogF(2, "%s dwDataLen fail.", fn);
      return TxFail::kLength;
    }
    return TxFail::kNone;
  }
}

// Hands the result to the caller's growable buffer. Empty data is a success with length 0 and
// leaves the buffer untouched, so it may still be null.
void ToGrowable(const char* fn, const std::vector<NPC_BYTE>& data, NPC_BYTE** buffer,
                NPC_INT* capacity, NPC_INT* length, bool* ok) {
  *length = 0;
  if (data.empty()) {
    *ok = true;
    return;
  }
  *ok = NPC_F_MEM_MG_SetDataToBuf(buffer, capacity, length, data.data(), NPC_INT(data.size()));
  if (!*ok) npc::LogF(2, "%s NPC_F_MEM_MG_SetDataToBuf fail.", fn);
}

}  // namespace

void NPC_F_MPI_MON_FileOpOrder_Encode(const _NPC_S_MPI_MON_FILE_OP_ORDER& in, NPC_BYTE* out) {
  // Clears the unused part of the name field; copying at most 63 bytes keeps offset 71 zero as the
  // name's end.
  std::memset(out, 0, NPC_D_MPI_MON_FILE_OP_HEAD_SIZE);
  npc::WrLe32(out, NPC_DWORD(in.iOp));
  npc::WrLe32(out + 4, in.dwRequId);
  std::memcpy(out + 8, in.sFileName, strnlen(in.sFileName, NPC_D_MPI_MON_FILE_OP_NAME_SIZE - 1));
  npc::WrLe32(out + 72, in.dwResult);
  npc::WrLe32(out + 76, in.dwDataLen);
}

// Reads a full 80 bytes without a length to check, so callers must test the size first, as
// Transact does.
void NPC_F_MPI_MON_FileOpOrder_Decode(const NPC_BYTE* in, _NPC_S_MPI_MON_FILE_OP_ORDER* out) {
  *out = {};
  out->iOp = NPC_INT(npc::RdLe32(in));
  out->dwRequId = npc::RdLe32(in + 4);
  size_t n = strnlen(reinterpret_cast<const char*>(in + 8), NPC_D_MPI_MON_FILE_OP_NAME_SIZE - 1);
  std::memcpy(out->sFileName, in + 8, n);
  out->dwResult = npc::RdLe32(in + 72);
  out->dwDataLen = npc::RdLe32(in + 76);
}

// Repeated calls are harmless: when both queues exist they are kept and 1 is returned.
NPC_BOOL NPC_F_MPI_MON_MNLD_DM_InitOpFileEnv() {
  std::lock_guard<std::mutex> lk(g_envLock);
  if (g_orders && g_answers) return 1;
  if (!g_orders && !NPC_F_TOOLS_QUEUE_InitQueue(&g_orders, NPC_D_MPI_MON_FILE_OP_QUEUE_SIZE)) {
    npc::LogF(2, "NPC_F_MPI_MON_MNLD_DM_InitOpFileEnv NPC_F_TOOLS_QUEUE_InitQueue fail.");
    return 0;
  }
  if (!g_answers && !NPC_F_TOOLS_QUEUE_InitQueue(&g_answers, NPC_D_MPI_MON_FILE_OP_QUEUE_SIZE)) {
    npc::LogF(2, "NPC_F_MPI_MON_MNLD_DM_InitOpFileEnv NPC_F_TOOLS_QUEUE_InitQueue fail.");
    // Transact needs both queues, so the order queue is not kept without its partner.
    NPC_F_TOOLS_QUEUE_FreeQueue(&g_orders);
    return 0;
  }
  return 1;
}

// The queues themselves stay for the life of the process (the file thread
// may wait on them at any time and is never stopped); what they hold is
// dropped, and an environment made again reuses them.
void NPC_F_MPI_MON_MNLD_DM_UninitOpFileEnv() {
  // Waits for a running operation to finish before draining, so its order or answer is not taken
  // away halfway. The locks follow the same order as in Transact.
  std::lock_guard<std::mutex> op_lk(g_opLock);
  std::lock_guard<std::mutex> lk(g_envLock);
  while (g_orders && NPC_F_TOOLS_QUEUE_MoveData(g_orders)) {
  }
  while (g_answers && NPC_F_TOOLS_QUEUE_MoveData(g_answers)) {
  }
}

// Wraps the data in an image with its version and count, sends it as a write order and waits. Zero
// length is allowed, also with null data, and writes an image without records' bytes.
NPC_BOOL NPC_F_MPI_MON_MNLD_DM_WriteFileData(const NPC_CHAR* name, NPC_DWORD version,
                                             NPC_DWORD count, const NPC_BYTE* data,
                                             NPC_INT length) {
  static const char kFn[] = "NPC_F_MPI_MON_MNLD_DM_WriteFileData";
  if (length < 0 || (length > 0 && !data) || NPC_DWORD(length) > NPC_D_MPI_MON_FILE_OP_MAX_DATA) {
    npc::LogF(2, "%s in_iDataLen error.", kFn);
    return 0;
  }
  std::vector<NPC_BYTE> img = NPC_F_MPI_MON_MNLD_BuildImage(version, count, data, size_t(length));
  Answer ans;
  const TxFail f = Transact(kFn, NPC_D_MPI_MON_FILE_OP_WRITE, name, img.data(), img.size(), &ans);
  Wipe(&img);
  if (f != TxFail::kNone) return 0;
  // The file thread did answer but reported a failure, so the thread is not marked as unanswered.
  if (ans.head.dwResult != 0) {
    npc::LogF(2, "%s dwRet fail.", kFn);
    return 0;
  }
  return 1;
}

// Asks for the whole file, then splits the image into head and data. The buffer belongs to the
// caller, who frees it with free() after a failure as well, as ReadFileDataEx does.
NPC_BOOL NPC_F_MPI_MON_MNLD_DM_ReadFileData(const NPC_CHAR* name,
                                            _NPC_S_MPI_MON_MNLD_LOCAL_FILE_DATA_HEAD* head,
                                            NPC_BYTE** buffer, NPC_INT* capacity,
                                            NPC_INT* length) {
  static const char kFn[] = "NPC_F_MPI_MON_MNLD_DM_ReadFileData";
  if (!head || !buffer || !capacity || !length) return 0;
  Answer ans;
  if (Transact(kFn, NPC_D_MPI_MON_FILE_OP_READ, name, nullptr, 0, &ans) != TxFail::kNone) return 0;
  if (ans.head.dwResult != 0) {
    npc::LogF(2, "%s dwRet fail.", kFn);
    return 0;
  }
  std::vector<NPC_BYTE> data;
  const auto err = NPC_F_MPI_MON_MNLD_ParseImage(ans.data.data(), ans.data.size(),
                                                 NPC_D_MPI_MON_MNLD_FILE_HEAD_SIZE, head, &data);
  Wipe(&ans.data);
  if (err == NPC_E_MPI_MON_MNLD_IMAGE_ERROR::kFlag) {
    npc::LogF(2, "%s dwFileHeadFlag error, dwFileHeadFlag: %8.8x.", kFn, head->dwHeadFlag);
    return 0;
  }
  if (err == NPC_E_MPI_MON_MNLD_IMAGE_ERROR::kCheckSum) {
    npc::LogF(2, "%s usCheckSum error.", kFn);
    return 0;
  }
  bool ok = false;
  ToGrowable(kFn, data, buffer, capacity, length, &ok);
  Wipe(&data);
  return ok ? 1 : 0;
}

// Same path as ReadFileData but with the other head size. The parsed head stays local, and a
// nonzero result returns 0 without a log line.
NPC_BOOL NPC_F_MPI_MON_MNLD_DM_ReadOldVer3_FileData(_NPC_S_MPI_MON_CLIENT_DATA*,
                                                    const NPC_CHAR* name, NPC_BYTE** buffer,
                                                    NPC_INT* capacity, NPC_INT* length) {
  static const char kFn[] = "NPC_F_MPI_MON_MNLD_DM_ReadOldVer3_FileData";
  if (!buffer || !capacity || !length) return 0;
  Answer ans;
  if (Transact(kFn, NPC_D_MPI_MON_FILE_OP_READ, name, nullptr, 0, &ans) != TxFail::kNone) return 0;
  if (ans.head.dwResult != 0) return 0;
  _NPC_S_MPI_MON_MNLD_LOCAL_FILE_DATA_HEAD head;
  std::vector<NPC_BYTE> data;
  const auto err = NPC_F_MPI_MON_MNLD_ParseImage(ans.data.data(), ans.data.size(),
                                                 NPC_D_MPI_MON_MNLD_V3_FILE_HEAD_SIZE, &head, &data);
  Wipe(&ans.data);
  if (err == NPC_E_MPI_MON_MNLD_IMAGE_ERROR::kFlag) {
    npc::LogF(2, "%s dwFileHeadFlag error.", kFn);
    return 0;
  }
  if (err == NPC_E_MPI_MON_MNLD_IMAGE_ERROR::kCheckSum) {
    npc::LogF(2, "%s usCheckSum error.", kFn);
    return 0;
  }
  bool ok = false;
  ToGrowable(kFn, data, buffer, capacity, length, &ok);
  Wipe(&data);
  return ok ? 1 : 0;
}

// This form is handed over as it was read: no head is split off and no flag or checksum is tested.
NPC_BOOL NPC_F_MPI_MON_MNLD_DM_ReadOldVerFileData(_NPC_S_MPI_MON_CLIENT_DATA*,
                                                  const NPC_CHAR* name, NPC_BYTE** buffer,
                                                  NPC_INT* capacity, NPC_INT* length) {
  static const char kFn[] = "NPC_F_MPI_MON_MNLD_DM_ReadOldVerFileData";
  if (!buffer || !capacity || !length) return 0;
  Answer ans;
  if (Transact(kFn, NPC_D_MPI_MON_FILE_OP_READ, name, nullptr, 0, &ans) != TxFail::kNone) return 0;
  if (ans.head.dwResult != 0) return 0;
  bool ok = false;
  ToGrowable(kFn, ans.data, buffer, capacity, length, &ok);
  Wipe(&ans.data);
  return ok ? 1 : 0;
}

NPC_BOOL NPC_F_MPI_MON_MNLD_DM_GetOpFileOrder(NPC_BYTE** buffer, NPC_INT* capacity,
                                              NPC_INT* length, NPC_INT ms) {
  NPC_HANDLE q = nullptr;
  {
    std::lock_guard<std::mutex> lk(g_envLock);
    q = g_orders;
  }
  if (!q) {
    // Keeps a thread that polls before InitOpFileEnv from spinning.
    NPC_F_SYS_Sleep(100);
    return 0;
  }
  // The queue call takes length before capacity, the reverse of this function's own parameters.
  return NPC_F_TOOLS_QUEUE_GetDataEx(q, buffer, length, capacity, ms);
}

// Checks just that a head is present. Whether its dwDataLen agrees with the length is tested by
// Transact on the receiving side.
NPC_BOOL NPC_F_MPI_MON_MNLD_DM_ReturnOpFileResp(const NPC_BYTE* answer, NPC_INT length) {
  if (!answer || length < NPC_INT(NPC_D_MPI_MON_FILE_OP_HEAD_SIZE)) return 0;
  NPC_HANDLE q = nullptr;
  {
    std::lock_guard<std::mutex> lk(g_envLock);
    q = g_answers;
  }
  if (!q) {
    NPC_F_SYS_Sleep(100);
    return 0;
  }
  return NPC_F_TOOLS_QUEUE_SetData(q, answer, length, NPC_D_MPI_MON_FILE_OP_ANSWER_PUT_WAIT_MS);
}

// On 1 the caller owns the buffer and returns it through ReleaseOpFileOrderBuf. On 0 the order
// pointer is null, unless order itself was null.
NPC_INT NPC_F_MPI_MON_SFI_GetOpFileOrder(NPC_CHAR** order, NPC_INT waitMs) {
  if (!order) return 0;
  *order = nullptr;
  NPC_BYTE* buf = nullptr;
  NPC_INT cap = 0, len = 0;
  if (!NPC_F_MPI_MON_MNLD_DM_GetOpFileOrder(&buf, &cap, &len, waitMs)) {
    // The buffer may be null here, which free() accepts.
    free(buf);
    return 0;
  }
  if (len < NPC_INT(NPC_D_MPI_MON_FILE_OP_HEAD_SIZE)) {
    free(buf);
    return 0;
  }
  *order = reinterpret_cast<NPC_CHAR*>(buf);
  return 1;
}

// There is no length argument, so the size comes from the answer itself: the caller's memory must
// really hold 80 bytes plus the number at offset 76.
NPC_INT NPC_F_MPI_MON_SFI_ReturnOpFileResp(const NPC_CHAR* answer) {
  if (!answer) return 0;
  const auto* p = reinterpret_cast<const NPC_BYTE*>(answer);
  const NPC_DWORD n = npc::RdLe32(p + 76);
  // Tested before the sum, which keeps it within NPC_INT: the largest answer is 67108864 + 80 =
  // 67108944 bytes.
  if (n > NPC_D_MPI_MON_FILE_OP_MAX_DATA) {
    npc::LogF(2, "NPC_F_MPI_MON_SFI_ReturnOpFileResp dwDataLen error.");
    return 0;
  }
  return NPC_F_MPI_MON_MNLD_DM_ReturnOpFileResp(p, NPC_INT(NPC_D_MPI_MON_FILE_OP_HEAD_SIZE + n));
}

void NPC_F_MPI_MON_SFI_ReleaseOpFileOrderBuf(NPC_CHAR* order) { free(order); }

// ---------------------------------------------------------------- the channel

namespace {

// Adapts the queue functions to the performer interface. It has no members of its own, so one
// shared instance can serve several threads; the locking happens in Transact.
class QueueFilePerformer : public NPC_I_MPI_MON_FileOpPerformer {
 public:
  bool ReadFileData(const std::string& name, std::vector<uint8_t>* data,
                    NPC_DWORD* fileVersion) override {
    return ReadFileDataEx(name, data, fileVersion, nullptr);
  }
  bool WriteFileData(const std::string& name, const uint8_t* data, size_t len,
                     NPC_DWORD fileVersion) override {
    return WriteFileDataEx(name, data, len, fileVersion, 0);
  }
  // The version and count pointers may be null, and both are written only on success.
  bool ReadFileDataEx(const std::string& name, std::vector<uint8_t>* data, NPC_DWORD* fileVersion,
                      NPC_DWORD* count) override {
    _NPC_S_MPI_MON_MNLD_LOCAL_FILE_DATA_HEAD head;
    NPC_BYTE* buf = nullptr;
    NPC_INT cap = 0, len = 0;
    if (!NPC_F_MPI_MON_MNLD_DM_ReadFileData(name.c_str(), &head, &buf, &cap, &len)) {
      free(buf);
      return false;
    }
    Take(buf, cap, len, data);
    if (fileVersion) *fileVersion = head.usFileVer;
    if (count) *count = head.dwRecordNum;
    return true;
  }
  bool WriteFileDataEx(const std::string& name, const uint8_t* data, size_t len,
                       NPC_DWORD fileVersion, NPC_DWORD count) override {
    // Compared as size_t before the cast, since a length such as 4 GiB + 1 would otherwise shrink
    // to 1.
    if (len > NPC_D_MPI_MON_FILE_OP_MAX_DATA) return false;
    return NPC_F_MPI_MON_MNLD_DM_WriteFileData(name.c_str(), fileVersion, count, data,
                                               NPC_INT(len)) != 0;
  }
  bool ReadOldFileData(const std::string& name, NPC_INT generation,
                       std::vector<uint8_t>* data) override {
    NPC_BYTE* buf = nullptr;
    NPC_INT cap = 0, len = 0;
    // Generation 3 has a head that is parsed and checked; any other value is read as raw bytes.
    const NPC_BOOL ok =
        generation == 3
            ? NPC_F_MPI_MON_MNLD_DM_ReadOldVer3_FileData(nullptr, name.c_str(), &buf, &cap, &len)
            : NPC_F_MPI_MON_MNLD_DM_ReadOldVerFileData(nullptr, name.c_str(), &buf, &cap, &len);
    if (!ok) {
      free(buf);
      return false;
    }
    Take(buf, cap, len, data);
    return true;
  }

 private:
  // Takes over the buffer: copies it out, zeroes its full capacity and frees it. A null buffer
  // gives an empty vector, and null data just discards the bytes.
  static void Take(NPC_BYTE* buf, NPC_INT cap, NPC_INT len, std::vector<uint8_t>* data) {
    if (data) data->assign(buf, buf + (buf ? len : 0));
    if (buf) std::memset(buf, 0, size_t(cap));
    free(buf);
  }
};

QueueFilePerformer g_queuePerformer;

}  // namespace

// Lets a caller tell a missing answer from a refused operation, as both return 0. Call it on the
// thread that ran the operation, and once beforehand if an older mark must not count.
bool NPC_F_MPI_MON_MNLD_DM_PR_TakeUnanswered() {
  const bool v = t_unanswered;
  t_unanswered = false;
  return v;
}

NPC_I_MPI_MON_FileOpPerformer* NPC_F_MPI_MON_MNLD_DM_QueueFilePerformer() {
  return &g_queuePerformer;
}

// With prefix "p_" and suffix ".dat", the id "ab-1" gives "p_ab-1.dat", while "a/b" gives
// "p_x612f62.dat". An empty id also takes the second form and adds just the "x".
std::string NPC_F_MPI_MON_MNLD_DM_UserFileName(const std::string& prefix, const std::string& userId,
                                               const std::string& suffix) {
  bool plain = !userId.empty() && userId[0] != '.';
  for (unsigned char ch : userId) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                    ch == '_' || ch == '-' || ch == '@' || ch == '.';
    plain = plain && ok;
  }
  std::string name = prefix;
  if (plain) {
    name += userId;
  } else {
    static const char kHex[] = "0123456789abcdef";
    name += 'x';
    // Read as unsigned char, because a negative char would index before the start of kHex.
    for (unsigned char ch : userId) {
      name += kHex[ch >> 4];
      name += kHex[ch & 15];
    }
  }
  name += suffix;
  // Hex doubles the length: a 30-byte id takes 61 characters with its "x", which leaves 2 of the
  // 63 for prefix and suffix. The last test catches a prefix that starts with a dot.
  if (name.empty() || name.size() >= NPC_D_MPI_MON_FILE_OP_NAME_SIZE || name[0] == '.') return {};
  return name;
}
