/*
 * Queries the account server and turns each binary answer into a list or into the caller's output
 * buffers. A query checks the client (the thumbnail calls also the login), fills a zeroed
 * fixed-size request, sends it through Call, checks the answer's length where it reads one, and
 * copies the entries into a new list. That list comes back with its cursor at the start and
 * belongs to the caller, who must release it. A list that cannot be completed is released here, so
 * a null handle means failure and an empty list means no entries. The time helpers at the end need
 * no client.
 */
#include "npc/client/NPC_MPI_MON_CloudExtras.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "npc/client/NPC_MPI_MON_ClientPr.h"
#include "npc/client/NPC_MPI_MON_DevTree.h"
#include "npc/client/NPC_MPI_MON_ServerCall.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SYS_FuncShare.h"
#include "npc/runtime/NPC_TOOLS_Queue.h"

namespace {

using Client = _NPC_S_MPI_MON_CLIENT_DATA;

// One operation's name in English and Chinese; NPC_F_MPI_MON_CLT_PR_Text gets both together with
// the client and yields the one to use.
struct OpName {
  const char* en;
  const char* zh;
};
const OpName kCustomConfig{"Get custom config", "获取定制配置"};
const OpName kCustomVendor{"Get custom vendor", "获取定制厂商"};
const OpName kSysMsg{"Query system message list", "查询系统消息列表"};
const OpName kDemo{"Query video demo list", "查询视频演示列表"};
const OpName kThumb{"Query camera thumbnail url", "查询摄像机缩略图地址"};
const OpName kThumbUp{"Request up camera thumbnail url", "请求上传摄像机缩略图地址"};
const OpName kThumbAll{"Query user all camera thumbnail url", "查询用户所有摄像机缩略图地址"};
const OpName kThumbEnable{"Set the camera thumbnail URL is available", "设置摄像机缩略图地址是否可用"};

// Lets a null caller text go straight into WrFixedStr as an empty one.
const char* S(const NPC_CHAR* t) { return t ? t : ""; }

// Sends body under funcId and leaves the reply in answer. Success here says nothing about the
// reply's size, so callers that read it test the buffer and length themselves.
bool Call(Client* c, NPC_DWORD funcId, std::vector<NPC_BYTE>& body, const OpName& op,
          NPC_C_MPI_MON_ServerAnswer* answer) {
  const char* name = NPC_F_MPI_MON_CLT_PR_Text(c, op.en, op.zh);
  return NPC_F_MPI_MON_CLT_PR_CallServer(c, funcId, body.data(), NPC_INT(body.size()), name,
                                         nullptr, answer);
}

// Sentence and operation name are chosen for the same client, so their languages match, as in "Get
// custom vendor success!". Each format must keep exactly one %s.
void Success(Client* c, const OpName& op) {
  std::string t = npc::Format(NPC_F_MPI_MON_CLT_PR_Text(c, "%s success!", "%s成功！"),
                              NPC_F_MPI_MON_CLT_PR_Text(c, op.en, op.zh));
  NPC_F_LOG_SR_ShowInfo(t.c_str());
}

// Records code 1, used here for bad lengths and list failures; ThumbUrl records 6 for a short
// answer.
void Fail(const char* text) { NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(1, text); }

// The count at countOff when count entries of entryLen fit behind fixedLen;
// -1 (code 1 recorded) when they do not.
int64_t FittingCount(const NPC_C_MPI_MON_ServerAnswer& a, size_t countOff, size_t fixedLen,
                     size_t entryLen) {
  // A negative length becomes 0 first; cast directly to size_t it would turn huge and pass the
  // checks below.
  size_t len = a.iLength > 0 ? size_t(a.iLength) : 0;
  // Must precede the unsigned subtraction below, which would wrap for a short answer. It also
  // covers the read at countOff, because each caller's count field lies inside fixedLen.
  if (len < fixedLen || !a.pBuf) {
    Fail("iRespDataLen error");
    return -1;
  }
  int32_t count = int32_t(npc::RdLe32(a.pBuf + countOff));
  // Zero or a negative count is an empty result, not an error, so callers only test for n < 0.
  if (count <= 0) return 0;
  // Dividing the space rather than multiplying the count rules out overflow. A device answer of
  // 1160 bytes has 1104 behind its 56 fixed ones, and 1104 / 552 = 2: a count of 2 passes, 3 is
  // refused. Surplus bytes are accepted.
  if (uint64_t(count) > (len - fixedLen) / entryLen) {
    Fail("iRespDataLen error");
    return -1;
  }
  return count;
}

// Moves a text between fixed fields whose widths may differ; the read stops at srcWidth even when
// the source has no NUL.
void PutText(NPC_BYTE* out, size_t width, const NPC_BYTE* src, size_t srcWidth) {
  npc::WrFixedStr(out, width, npc::RdFixedStr(src, srcWidth));
}

// Request shared by both custom tables: value at 0, t128 in bytes 4 to 131, t32 in 132 to 163,
// zeros after that. The answer has its entry count in the last four of the same 296 bytes.
std::vector<NPC_BYTE> TableRequest(NPC_DWORD value, const NPC_CHAR* t128, const NPC_CHAR* t32) {
  std::vector<NPC_BYTE> b(296, 0);
  npc::WrLe32(b.data(), value);
  npc::WrFixedStr(b.data() + 4, 128, S(t128));
  npc::WrFixedStr(b.data() + 132, 32, S(t32));
  return b;
}

// size must not exceed what was added per node, so the wrappers pass the same size constants as
// the queries. A null out still takes the step and reports whether there was a node.
NPC_BOOL CopyNext(NPC_HANDLE list, NPC_BYTE* out, size_t size) {
  NPC_BYTE* node = NPC_F_TOOLS_LIST_QueryNextNode(list);
  if (!node) return 0;
  if (out) std::memcpy(out, node, size);
  return 1;
}

// 0x30510 and 0x30511.
NPC_BOOL ThumbUrl(NPC_HANDLE h, NPC_DWORD funcId, const OpName& op, const NPC_CHAR* cameraId,
                  NPC_CHAR* address, NPC_INT* state) {
  auto* c = static_cast<Client*>(h);
  // The client has to pass first: CheckLogin and the read of dwLoginId below both depend on it,
  // and || stops at the first failure.
  if (!NPC_F_MPI_MON_CLT_PR_CheckClient(c, "in_hMonClient") || !NPC_F_MPI_MON_CLT_PR_CheckLogin(c))
    return 0;
  // Login id at 0, camera id in bytes 4 to 35. Bytes 36 to 43 go out as zeros; the answer carries
  // state and flag there.
  std::vector<NPC_BYTE> b(44, 0);
  npc::WrLe32(b.data(), c->dwLoginId.load());
  npc::WrFixedStr(b.data() + 4, 32, S(cameraId));
  NPC_C_MPI_MON_ServerAnswer ans;
  if (!Call(c, funcId, b, op, &ans)) return 0;
  // Covers both numbers read below and keeps iLength - 44 from wrapping. Exactly 44 bytes is
  // accepted and simply leaves no room for an address.
  if (!ans.pBuf || ans.iLength < 44) {
    NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(6, "pRespDataBuf == NULL");
    return 0;
  }
  if (state) *state = NPC_INT(npc::RdLe32(ans.pBuf + 36));
  NPC_INT flag = NPC_INT(npc::RdLe32(ans.pBuf + 40));
  if (address) {
    // Only a flag of 2 or more brings an address. With flag 1 the caller gets an empty text, yet
    // the call succeeds and state is set. With flag 2 and a 60-byte answer, the address is read
    // from the last 16 bytes.
    std::string url = flag < 2 ? std::string()
                               : npc::RdFixedStr(ans.pBuf + 44, size_t(ans.iLength) - 44);
    npc::WrFixedStr(reinterpret_cast<NPC_BYTE*>(address), 128, url);
  }
  Success(c, op);
  return 1;
}

}  // namespace

// ---------------------------------------------------------------- custom tables

NPC_HANDLE NPC_F_MPI_MON_CLT_GetCustomConfigTable(NPC_HANDLE h, NPC_DWORD value,
                                                  const NPC_CHAR* text128, const NPC_CHAR* text32) {
  auto* c = static_cast<Client*>(h);
  if (!NPC_F_MPI_MON_CLT_PR_CheckClient(c, "in_hMonClient")) return nullptr;
  std::vector<NPC_BYTE> b = TableRequest(value, text128, text32);
  NPC_C_MPI_MON_ServerAnswer ans;
  if (!Call(c, 0x3A10E, b, kCustomConfig, &ans)) return nullptr;
  int64_t n = FittingCount(ans, 292, 296, NPC_D_MPI_MON_CUSTOM_CONFIG_ENTRY_SIZE);
  if (n < 0) return nullptr;
  NPC_HANDLE list = NPC_F_TOOLS_LIST_CreateList();
  if (!list) {
    Fail("NPC_F_TOOLS_LIST_CreateList fail.");
    return nullptr;
  }
  for (int64_t i = 0; i < n; ++i) {
    const NPC_BYTE* e = ans.pBuf + 296 + size_t(i) * NPC_D_MPI_MON_CUSTOM_CONFIG_ENTRY_SIZE;
    NPC_BYTE rec[NPC_D_MPI_MON_CUSTOM_CONFIG_ENTRY_SIZE] = {};
    PutText(rec, 64, e, 64);
    PutText(rec + 64, 128, e + 64, 128);
    // One failed add discards the whole list, so the caller gets all entries or null.
    if (!NPC_F_TOOLS_LIST_AddData(list, rec, NPC_INT(sizeof rec))) {
      Fail("NPC_F_TOOLS_LIST_AddData fail.");
      NPC_F_TOOLS_LIST_ReleaseList(list);
      return nullptr;
    }
  }
  NPC_F_TOOLS_LIST_MoveFirst(list);
  Success(c, kCustomConfig);
  return list;
}

// Works like the configuration table but also replaces the client's vendor mapping. A failure
// before the first add leaves the old mapping alone.
NPC_HANDLE NPC_F_MPI_MON_CLT_GetCustomVendorTable(NPC_HANDLE h, NPC_DWORD value,
                                                  const NPC_CHAR* text128, const NPC_CHAR* text32) {
  auto* c = static_cast<Client*>(h);
  if (!NPC_F_MPI_MON_CLT_PR_CheckClient(c, "in_hMonClient")) return nullptr;
  std::vector<NPC_BYTE> b = TableRequest(value, text128, text32);
  NPC_C_MPI_MON_ServerAnswer ans;
  if (!Call(c, 0x30401, b, kCustomVendor, &ans)) return nullptr;
  int64_t n = FittingCount(ans, 292, 296, NPC_D_MPI_MON_CUSTOM_VENDOR_ENTRY_SIZE);
  if (n < 0) return nullptr;
  NPC_HANDLE list = NPC_F_TOOLS_LIST_CreateList();
  if (!list) {
    Fail("NPC_F_TOOLS_LIST_CreateList fail.");
    return nullptr;
  }
  // The mapping is built aside and swapped in whole, under the lock its
  // readers take.
  std::vector<NPC_BYTE> mapping;
  // FittingCount has already held n to the answer's length, so this reserves no more than the
  // answer's own size.
  mapping.reserve(size_t(n) * NPC_D_MPI_MON_CUSTOM_VENDOR_ENTRY_SIZE);
  for (int64_t i = 0; i < n; ++i) {
    const NPC_BYTE* e = ans.pBuf + 296 + size_t(i) * NPC_D_MPI_MON_CUSTOM_VENDOR_ENTRY_SIZE;
    // Only 40 of the 104 bytes come from the answer: id at 0, name at 4, mapped id at 36. The
    // other 64 stay zero whatever the server sent.
    NPC_BYTE rec[NPC_D_MPI_MON_CUSTOM_VENDOR_ENTRY_SIZE] = {};
    npc::WrLe32(rec, npc::RdLe32(e));
    PutText(rec + 4, 32, e + 4, 32);
    npc::WrLe32(rec + 36, npc::RdLe32(e + 36));
    // An entry joins mapping only after its add succeeded, so on failure i equals the entries
    // gathered. Failing on the third (i = 2) installs two entries, 208 bytes.
    if (!NPC_F_TOOLS_LIST_AddData(list, rec, NPC_INT(sizeof rec))) {
      Fail("NPC_F_TOOLS_LIST_AddData fail.");
      NPC_F_TOOLS_LIST_ReleaseList(list);
      // What was appended before stays in the mapping.
      NPC_F_MPI_MON_CLT_PR_SetVendorMapList(c, mapping.data(), NPC_INT(i));
      return nullptr;
    }
    mapping.insert(mapping.end(), rec, rec + sizeof rec);
  }
  NPC_F_MPI_MON_CLT_PR_SetVendorMapList(c, mapping.data(), NPC_INT(n));
  NPC_F_TOOLS_LIST_MoveFirst(list);
  Success(c, kCustomVendor);
  return list;
}

// ---------------------------------------------------------------- system messages

NPC_HANDLE NPC_F_MPI_MON_CLT_SysMsgList_QuerySysMsgList(NPC_HANDLE h, const NPC_CHAR* text,
                                                        NPC_INT* count) {
  // Cleared before any check, so every failure leaves the count at 0.
  if (count) *count = 0;
  auto* c = static_cast<Client*>(h);
  if (!NPC_F_MPI_MON_CLT_PR_CheckClient(c, "in_hMonClient")) return nullptr;
  std::vector<NPC_BYTE> b(36, 0);
  npc::WrFixedStr(b.data(), 32, S(text));
  NPC_C_MPI_MON_ServerAnswer ans;
  if (!Call(c, 0x30305, b, kSysMsg, &ans)) return nullptr;
  if (!ans.pBuf || ans.iLength < 36) {
    Fail("iRespDataLen error");
    return nullptr;
  }
  NPC_HANDLE list = NPC_F_TOOLS_LIST_CreateList();
  if (!list) {
    Fail("NPC_F_TOOLS_LIST_CreateList fail.");
    return nullptr;
  }
  int32_t n = int32_t(npc::RdLe32(ans.pBuf + 32));
  // No messages is a success: the empty list is returned and count stays 0.
  if (n <= 0) {
    Success(c, kSysMsg);
    return list;
  }
  NPC_BYTE* records = nullptr;
  // The parser gets the remaining length along with n and hands back n records of 1204 bytes in a
  // buffer of its own. This function then owns that buffer and must free it on each path below.
  if (!NPC_F_MPI_MON_PR_ParserAnnoRespBody(ans.pBuf + 36, ans.iLength - 36, n, &records)) {
    Fail("NPC_F_MPI_MON_PR_ParserAnnoRespBody\tfail.");
    NPC_F_TOOLS_LIST_ReleaseList(list);
    return nullptr;
  }
  if (!records) {
    Fail("pAnnoRecDataBuf is NULL.");
    NPC_F_TOOLS_LIST_ReleaseList(list);
    return nullptr;
  }
  NPC_INT added = 0;
  for (int32_t i = 0; i < n; ++i) {
    const NPC_BYTE* r = records + size_t(i) * NPC_D_MPI_MON_SYS_MSG_SIZE;
    // The fields fill the record exactly: 32 + 20 + 128 + 1024 = 1204.
    NPC_BYTE rec[NPC_D_MPI_MON_SYS_MSG_SIZE] = {};
    PutText(rec, 32, r, 32);
    PutText(rec + 32, 20, r + 32, 20);
    PutText(rec + 52, 128, r + 52, 128);
    PutText(rec + 180, 1024, r + 180, 1024);
    if (!NPC_F_TOOLS_LIST_AddData(list, rec, NPC_INT(sizeof rec))) {
      Fail("NPC_F_TOOLS_LIST_AddData fail.");
      std::free(records);
      NPC_F_TOOLS_LIST_ReleaseList(list);
      return nullptr;
    }
    ++added;
  }
  std::free(records);
  // Set only when all records are in, so a non-zero count never comes with a null list.
  if (count) *count = added;
  NPC_F_TOOLS_LIST_MoveFirst(list);
  Success(c, kSysMsg);
  return list;
}

void NPC_F_MPI_MON_CLT_SysMsgList_MoveFirstMsg(NPC_HANDLE list) { NPC_F_TOOLS_LIST_MoveFirst(list); }

NPC_BOOL NPC_F_MPI_MON_CLT_SysMsgList_GetNextMsg(NPC_HANDLE list, NPC_BYTE* record) {
  return CopyNext(list, record, NPC_D_MPI_MON_SYS_MSG_SIZE);
}

void NPC_F_MPI_MON_CLT_SysMsgList_ReleaseSysMsgList(NPC_HANDLE list) {
  NPC_F_TOOLS_LIST_ReleaseList(list);
}

// ---------------------------------------------------------------- demonstration devices

NPC_HANDLE NPC_F_MPI_MON_CLT_DemoList_QueryVideodemoList(NPC_HANDLE h, const NPC_CHAR* text,
                                                         NPC_DWORD value, NPC_CHAR* outText,
                                                         NPC_USHORT* outValue, NPC_INT* count) {
  if (count) *count = 0;
  auto* c = static_cast<Client*>(h);
  if (!NPC_F_MPI_MON_CLT_PR_CheckClient(c, "in_hMonClient")) return nullptr;
  // Text in bytes 0 to 27, value at 28, zeros after that. The answer uses the tail for a text at
  // 32, a 16-bit number at 48 and the count at 52.
  std::vector<NPC_BYTE> b(56, 0);
  npc::WrFixedStr(b.data(), 28, S(text));
  npc::WrLe32(b.data() + 28, value);
  NPC_C_MPI_MON_ServerAnswer ans;
  if (!Call(c, 0x30304, b, kDemo, &ans)) return nullptr;
  int64_t n = FittingCount(ans, 52, 56, 552);
  if (n < 0) return nullptr;
  NPC_HANDLE list = NPC_F_TOOLS_LIST_CreateList();
  if (!list) {
    Fail("NPC_F_TOOLS_LIST_CreateList fail.");
    return nullptr;
  }
  if (n == 0) NPC_F_LOG_SR_ShowInfo("o_iDevNum is 0!");
  for (int64_t i = 0; i < n; ++i) {
    const NPC_BYTE* e = ans.pBuf + 56 + size_t(i) * 552;
    // The 552-byte wire entry grows to 680 because its first two texts widen from 64 to 128 bytes.
    // Later fields therefore shift by 128: 168 lands at 296 and 424 at 552.
    NPC_BYTE rec[NPC_D_MPI_MON_DEMO_DEV_SIZE] = {};
    PutText(rec, 128, e, 64);
    PutText(rec + 128, 128, e + 64, 64);
    PutText(rec + 256, 32, e + 128, 32);
    npc::WrLe32(rec + 288, npc::RdLe32(e + 164));  // the two numbers change places
    npc::WrLe32(rec + 292, npc::RdLe32(e + 160));
    PutText(rec + 296, 256, e + 168, 256);
    PutText(rec + 552, 128, e + 424, 128);
    if (!NPC_F_TOOLS_LIST_AddData(list, rec, NPC_INT(sizeof rec))) {
      Fail("NPC_F_TOOLS_LIST_AddData fail.");
      NPC_F_TOOLS_LIST_ReleaseList(list);
      return nullptr;
    }
  }
  // Outputs are filled after the last add; on failure outText and outValue keep the caller's
  // contents.
  if (count) *count = NPC_INT(n);
  if (outText) PutText(reinterpret_cast<NPC_BYTE*>(outText), 16, ans.pBuf + 32, 16);
  if (outValue) *outValue = npc::RdLe16(ans.pBuf + 48);
  NPC_F_TOOLS_LIST_MoveFirst(list);
  Success(c, kDemo);
  return list;
}

void NPC_F_MPI_MON_CLT_DemoList_MoveFirstDev(NPC_HANDLE list) { NPC_F_TOOLS_LIST_MoveFirst(list); }

// record must hold the widened 680 bytes, not the 552 of the wire entry.
NPC_BOOL NPC_F_MPI_MON_CLT_DemoList_GetNextDev(NPC_HANDLE list, NPC_BYTE* record) {
  return CopyNext(list, record, NPC_D_MPI_MON_DEMO_DEV_SIZE);
}

void NPC_F_MPI_MON_CLT_DemoList_ReleaseList(NPC_HANDLE list) { NPC_F_TOOLS_LIST_ReleaseList(list); }

// ---------------------------------------------------------------- thumbnails

NPC_BOOL NPC_F_MPI_MON_CLT_THUMB_QueryCameraThumbUrl(NPC_HANDLE h, const NPC_CHAR* cameraId,
                                                     NPC_CHAR* address, NPC_INT* state) {
  return ThumbUrl(h, 0x30510, kThumb, cameraId, address, state);
}

NPC_BOOL NPC_F_MPI_MON_CLT_THUMB_RequUpCameraThumbUrl(NPC_HANDLE h, const NPC_CHAR* cameraId,
                                                      NPC_CHAR* address, NPC_INT* state) {
  return ThumbUrl(h, 0x30511, kThumbUp, cameraId, address, state);
}

NPC_HANDLE NPC_F_MPI_MON_CLT_THUMB_QueryUserAllCameraThumbUrl(NPC_HANDLE h, const NPC_CHAR* id) {
  auto* c = static_cast<Client*>(h);
  if (!NPC_F_MPI_MON_CLT_PR_CheckClient(c, "in_hMonClient") || !NPC_F_MPI_MON_CLT_PR_CheckLogin(c))
    return nullptr;
  std::vector<NPC_BYTE> b(40, 0);
  npc::WrLe32(b.data(), c->dwLoginId.load());
  npc::WrFixedStr(b.data() + 4, 32, S(id));
  NPC_C_MPI_MON_ServerAnswer ans;
  if (!Call(c, 0x30512, b, kThumbAll, &ans)) return nullptr;
  // Tested ahead of FittingCount so that an answer without a buffer gets its own error text
  // instead of the length error.
  if (!ans.pBuf) {
    Fail("pRespDataBuf == NULL");
    return nullptr;
  }
  int64_t n = FittingCount(ans, 36, 40, NPC_D_MPI_MON_THUMB_ENTRY_SIZE);
  if (n < 0) return nullptr;
  NPC_HANDLE list = NPC_F_TOOLS_LIST_CreateList();
  if (!list) {
    Fail("NPC_F_TOOLS_LIST_CreateList fail");
    return nullptr;
  }
  for (int64_t i = 0; i < n; ++i) {
    // Unlike the other lists, entries are stored just as they arrived and decoded in
    // NPC_F_MPI_MON_CLT_THUMB_GetNext, so the wire layout is also the node layout.
    if (!NPC_F_TOOLS_LIST_AddData(list, ans.pBuf + 40 + size_t(i) * NPC_D_MPI_MON_THUMB_ENTRY_SIZE,
                                  NPC_INT(NPC_D_MPI_MON_THUMB_ENTRY_SIZE))) {
      Fail("NPC_F_TOOLS_LIST_AddData fail");
      NPC_F_TOOLS_LIST_ReleaseList(list);
      return nullptr;
    }
  }
  NPC_F_TOOLS_LIST_MoveFirst(list);
  Success(c, kThumbAll);
  return list;
}

void NPC_F_MPI_MON_CLT_THUMB_MoveFirst(NPC_HANDLE list) { NPC_F_TOOLS_LIST_MoveFirst(list); }

NPC_BOOL NPC_F_MPI_MON_CLT_THUMB_GetNext(NPC_HANDLE list, NPC_CHAR* cameraId, NPC_CHAR* address,
                                         NPC_INT* state) {
  if (!list) return 0;
  // Node layout: camera id at 0, address at 32, state at 160, 164 bytes in all. Each output may be
  // null on its own.
  NPC_BYTE* e = NPC_F_TOOLS_LIST_QueryNextNode(list);
  if (!e) return 0;
  // The server's texts may lack their NUL: copied within their widths.
  if (cameraId) PutText(reinterpret_cast<NPC_BYTE*>(cameraId), 32, e, 32);
  if (address) PutText(reinterpret_cast<NPC_BYTE*>(address), 128, e + 32, 128);
  if (state) *state = NPC_INT(npc::RdLe32(e + 160));
  return 1;
}

void NPC_F_MPI_MON_CLT_THUMB_ReleaseList(NPC_HANDLE list) { NPC_F_TOOLS_LIST_ReleaseList(list); }

NPC_BOOL NPC_F_MPI_MON_CLT_THUMB_SetCameraThumbUrlIfEnable(NPC_HANDLE h, const NPC_CHAR* cameraId,
                                                           NPC_INT enable) {
  auto* c = static_cast<Client*>(h);
  if (!NPC_F_MPI_MON_CLT_PR_CheckClient(c, "in_hMonClient") || !NPC_F_MPI_MON_CLT_PR_CheckLogin(c))
    return 0;
  std::vector<NPC_BYTE> b(40, 0);
  npc::WrLe32(b.data(), c->dwLoginId.load());
  npc::WrFixedStr(b.data() + 4, 32, S(cameraId));
  // Sent as the full 32-bit value, not reduced to 0 or 1.
  npc::WrLe32(b.data() + 36, NPC_DWORD(enable));
  NPC_C_MPI_MON_ServerAnswer ans;
  // The call's result alone decides; the answer's body is not read.
  if (!Call(c, 0x30513, b, kThumbEnable, &ans)) return 0;
  Success(c, kThumbEnable);
  return 1;
}

// ---------------------------------------------------------------- time helpers

void NPC_F_MPI_MON_SNH_Timet2Str(time_t seconds, NPC_CHAR* buffer) {
  if (buffer) NPC_F_SYS_Time_To_Str(seconds, buffer);
}

// The limit itself, 2147483647, is still returned; one second more gives -1. A -1 for unreadable
// text passes through the test unchanged.
time_t NPC_F_MPI_MON_SNH_Str2Timet(const NPC_CHAR* text) {
  time_t t = NPC_F_SYS_Str_To_Time(text);
  // The limit is that of a signed 32-bit count, in every time zone.
  if (int64_t(t) > 0x7FFFFFFF) return -1;
  return t;
}
