// The first-generation node and device queries, PTZ names, coordinates and
// the vendors' connection-parameter table.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "npc/bus/NPC_MPI_MON_VCP_ConnParam.h"
#include "npc/client/NPC_MPI_MON_ClientPr.h"
#include "npc/client/NPC_MPI_MON_NodeApi.h"
#include "npc/client/NPC_MPI_MON_ServerCall.h"
#include "npc/client/NPC_VP_COM_Server.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_TOOLS_Queue.h"

namespace {

using Client = _NPC_S_MPI_MON_CLIENT_DATA;

// Each exported query or setter builds a fixed-size little-endian request in a zeroed byte vector,
// sends it under a numeric request id, and reads the answer at fixed offsets only after its length
// has been checked. The usual order is Ready, Body, field writes, CallGen1 or Call, Short, then
// copying to the caller's outputs, and each step relies on the one before it. Results come back as
// plain values, as a malloc'd block or as a list handle, and the last two have their own release
// functions. The closing section changes a device's stored connection parameters by reading them,
// checking the mode, rebuilding the text and sending it back.
Client* C(NPC_HANDLE h) { return static_cast<Client*>(h); }
const char* T(const Client* c, const char* en, const char* zh) {
  return NPC_F_MPI_MON_CLT_PR_Text(c, en, zh);
}
// The cap bounds the scan, so a field without a terminator is read no further than its width. Null
// counts as length 0.
size_t Len(const char* s, size_t cap) { return s ? strnlen(s, cap) : 0; }

// A null out is skipped, which lets callers pass null for results they don't want. Otherwise the
// output is always terminated: with cap 32, a text of 32 bytes keeps its first 31 and gets a zero
// in the last place.
void CopyOut(char* out, size_t cap, const std::string& s) {
  if (!out || cap == 0) return;
  const size_t n = s.size() < cap - 1 ? s.size() : cap - 1;
  if (n) std::memcpy(out, s.data(), n);
  out[n] = 0;
}

// n must be at least 4, because the login id takes bytes 0 to 3. The zero fill means that
// answer-only fields, which callers leave unwritten, go out as zeros.
std::vector<NPC_BYTE> Body(size_t n, NPC_DWORD loginId) {
  std::vector<NPC_BYTE> b(n, 0);
  npc::WrLe32(b.data(), loginId);
  return b;
}

// No bounds check is made here: off + width must fit inside the body the caller sized. At most
// width bytes of s are read, and null is written as empty text.
void Text(std::vector<NPC_BYTE>* b, size_t off, size_t width, const char* s) {
  npc::WrFixedStr(b->data() + off, width, s ? std::string_view(s, Len(s, width)) : "");
}

// A missing buffer counts as length 0 whatever iLength holds, so Short then refuses it before
// anything is dereferenced.
size_t AnsLen(const NPC_C_MPI_MON_ServerAnswer& a) { return a.pBuf ? size_t(a.iLength) : 0; }

// True means failure, with error 1 already recorded. Longer answers pass, since only the first
// need bytes are of interest. Callers place it after the call in an || chain, so a failed call
// keeps its own error text.
bool Short(const char* fn, const NPC_C_MPI_MON_ServerAnswer& a, size_t need) {
  if (AnsLen(a) >= need) return false;
  NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(
      1, npc::Format("%s answer of %d bytes is shorter than %d.", fn, int(AnsLen(a)), int(need))
             .c_str());
  return true;
}

// A call whose server results are recorded as code 7 with its own text.
bool CallGen1(Client* c, NPC_DWORD id, const std::vector<NPC_BYTE>& b, const char* op,
              const char* failFmt, NPC_C_MPI_MON_ServerAnswer* ans) {
  NPC_INT result = 0;
  const NPC_INT ret = NPC_F_VP_COM_TRANS_CallRemoteProcess(
      c->hServerRpc.load(), id, b.data(), NPC_INT(b.size()), &result, &ans->pBuf, &ans->iCapacity,
      &ans->iLength, c->iWaitRespTimeoutMs.load());
  // ret tells whether the call itself went through and result is what the server answered. ret is
  // tested first, so a failed call is recorded as code 6 and result is ignored.
  if (ret != 0) {
    std::string t = NPC_F_MPI_MON_CLT_PR_CallFailText(c->iMsgLanguage.load(), op, ret);
    NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(6, t.c_str());
    return false;
  }
  if (result != 0) {
    // failFmt must hold exactly one integer conversion, which receives result.
    NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(7, npc::Format(failFmt, result).c_str());
    return false;
  }
  return true;
}

bool Call(Client* c, NPC_DWORD id, const std::vector<NPC_BYTE>& b, const char* op,
          NPC_C_MPI_MON_ServerAnswer* ans) {
  return NPC_F_MPI_MON_CLT_PR_CallServer(c, id, b.data(), NPC_INT(b.size()), op, nullptr, ans);
}

// The client check comes first, so the login check and the callers' reads of c happen only once
// the handle has been accepted. Passing login as false lets a request go out without a login
// check.
bool Ready(Client* c, bool login = true) {
  if (!NPC_F_MPI_MON_CLT_PR_CheckClient(c, "in_hMonClient")) return false;
  return !login || NPC_F_MPI_MON_CLT_PR_CheckLogin(c);
}

}  // namespace

// Request and answer share one 80-byte layout: login id at 0, node id at 4, two integers at 8 and
// 12, and two 32-byte texts at 16 and 48. Outputs are touched only on success.
NPC_BOOL NPC_F_MPI_MON_CLT_QueryNodeInfo(NPC_HANDLE h, NPC_DWORD nodeId, NPC_INT* v1,
                                         NPC_DWORD* v2, NPC_CHAR* text1, NPC_CHAR* text2) {
  Client* c = C(h);
  if (!Ready(c, false)) return 0;
  auto b = Body(80, c->dwLoginId.load());
  npc::WrLe32(b.data() + 4, nodeId);
  NPC_C_MPI_MON_ServerAnswer a;
  if (!CallGen1(c, 0x30203, b, T(c, "Query node info", "查询节点信息"),
                "Query node info fail, ret is %d.", &a) ||
      Short("NPC_F_MPI_MON_CLT_QueryNodeInfo", a, 80))
    return 0;
  if (v1) *v1 = NPC_INT(npc::RdLe32(a.pBuf + 8));
  if (v2) *v2 = npc::RdLe32(a.pBuf + 12);
  CopyOut(text1, 32, npc::RdFixedStr(a.pBuf + 16, 32));
  CopyOut(text2, 32, npc::RdFixedStr(a.pBuf + 48, 32));
  return 1;
}

// The first 80 bytes match the layout of QueryNodeInfo. A third integer follows at 80 and a third
// text at 84, which ends at 84 + 32 = 116, the length demanded of the answer.
NPC_BOOL NPC_F_MPI_MON_CLT_QueryNodeData(NPC_HANDLE h, NPC_DWORD nodeId, NPC_INT* v1,
                                         NPC_DWORD* v2, NPC_CHAR* text1, NPC_CHAR* text2,
                                         NPC_INT* v3, NPC_CHAR* text3) {
  Client* c = C(h);
  if (!Ready(c, false)) return 0;
  auto b = Body(116, c->dwLoginId.load());
  npc::WrLe32(b.data() + 4, nodeId);
  NPC_C_MPI_MON_ServerAnswer a;
  if (!CallGen1(c, 0x38211, b, T(c, "Query node data", "查询节点数据"),
                "Query node data fail, ret is %d.", &a) ||
      Short("NPC_F_MPI_MON_CLT_QueryNodeData", a, 116))
    return 0;
  if (v1) *v1 = NPC_INT(npc::RdLe32(a.pBuf + 8));
  if (v2) *v2 = npc::RdLe32(a.pBuf + 12);
  CopyOut(text1, 32, npc::RdFixedStr(a.pBuf + 16, 32));
  CopyOut(text2, 32, npc::RdFixedStr(a.pBuf + 48, 32));
  if (v3) *v3 = NPC_INT(npc::RdLe32(a.pBuf + 80));
  CopyOut(text3, 32, npc::RdFixedStr(a.pBuf + 84, 32));
  return 1;
}

NPC_BOOL NPC_F_MPI_MON_CLT_QueryDevState(NPC_HANDLE h, const _NPC_S_MPI_MON_DEV_NODE* node,
                                         NPC_INT* state) {
  Client* c = C(h);
  if (!Ready(c)) return 0;
  // The comma operator records error 12 first and then yields 0 as the return value.
  if (!node) return NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(12, "参数错误：in_pDevNode"), 0;
  auto b = Body(40, c->dwLoginId.load());
  Text(&b, 4, 32, node->sDevId);
  NPC_C_MPI_MON_ServerAnswer a;
  if (!Call(c, 0x30209, b, T(c, "Query dev state", "查询设备状态"), &a) ||
      Short("NPC_F_MPI_MON_CLT_QueryDevState", a, 40))
    return 0;
  // The state sits right behind the 32-byte device id: 4 + 32 = 36.
  if (state) *state = NPC_INT(npc::RdLe32(a.pBuf + 36));
  return 1;
}

// The 1060 bytes are the login id (4), the connection text (1024) and the device id (32). The id
// therefore starts at 1028 in the answer. outDevId must have room for 32 bytes.
NPC_BOOL NPC_F_MPI_MON_CLT_QueryDevIdByConnParam(NPC_HANDLE h, const NPC_CHAR* connText,
                                                 NPC_CHAR* outDevId) {
  Client* c = C(h);
  if (!Ready(c)) return 0;
  auto b = Body(1060, c->dwLoginId.load());
  Text(&b, 4, 1024, connText);
  NPC_INT result = 0;
  NPC_C_MPI_MON_ServerAnswer a;
  const NPC_INT ret = NPC_F_VP_COM_TRANS_CallRemoteProcess(
      c->hServerRpc.load(), 0x3020D, b.data(), NPC_INT(b.size()), &result, &a.pBuf, &a.iCapacity,
      &a.iLength, c->iWaitRespTimeoutMs.load());
  // Connection text can carry a user name and password, so the request copy is cleared as soon as
  // the call returns, ahead of every later exit. The caller's own connText is left as it is.
  std::memset(b.data(), 0, b.size());
  if (ret != 0) {
    std::string t = NPC_F_MPI_MON_CLT_PR_CallFailText(c->iMsgLanguage.load(),
                                                      T(c, "Query dev id", "查询设备ID"), ret);
    NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(6, t.c_str());
    return 0;
  }
  if (result != 0) {
    NPC_F_MPI_MON_CLT_PR_SetRequFailMsg(
        c, result,
        T(c, "Connection parameters depending on the device to query the device ID",
          "根据连接参数查询设备ID"));
    return 0;
  }
  if (Short("NPC_F_MPI_MON_CLT_QueryDevIdByConnParam", a, 1060)) return 0;
  CopyOut(outDevId, 32, npc::RdFixedStr(a.pBuf + 1028, 32));
  return 1;
}

// On success the caller owns *entries and gives it back through ReleaseDevListBuf. Once the
// pointer check has passed, both outputs are reset, so a later failure leaves count 0 and a null
// pointer.
NPC_BOOL NPC_F_MPI_MON_CLT_QueryDevList(NPC_HANDLE h, NPC_INT value, NPC_INT* count,
                                        NPC_BYTE** entries) {
  Client* c = C(h);
  if (!Ready(c)) return 0;
  if (!count || !entries) return NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(12, "参数错误：out_pDevList"), 0;
  *count = 0;
  *entries = nullptr;
  auto b = Body(12, c->dwLoginId.load());
  npc::WrLe32(b.data() + 4, NPC_DWORD(value));
  NPC_C_MPI_MON_ServerAnswer a;
  if (!Call(c, 0x3020E, b, T(c, "Query dev list", "查询设备列表"), &a) ||
      Short("NPC_F_MPI_MON_CLT_QueryDevList", a, 12))
    return 0;
  const NPC_DWORD n = npc::RdLe32(a.pBuf + 8);
  // Dividing the space left avoids the overflow that multiplying a server-supplied count could
  // cause. The subtraction can't wrap, because Short has already ensured 12 bytes.
  if (n > (AnsLen(a) - 12) / NPC_D_MPI_MON_DEV_LIST_ENTRY_SIZE) {
    NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(
        1, npc::Format("NPC_F_MPI_MON_CLT_QueryDevList count %u exceeds the answer.", n).c_str());
    return 0;
  }
  // An empty list is a success with a null pointer. Returning here also keeps malloc(0), which may
  // give null, from being taken for a failure.
  if (n == 0) return 1;
  auto* out = static_cast<NPC_BYTE*>(malloc(size_t(n) * NPC_D_MPI_MON_DEV_LIST_ENTRY_SIZE));
  if (!out) {
    npc::LogF(2, "NPC_F_MPI_MON_CLT_QueryDevList malloc fail.");
    return 0;
  }
  // Entries are handed over as raw answer bytes, so the caller has to decode the fields of each
  // one.
  std::memcpy(out, a.pBuf + 12, size_t(n) * NPC_D_MPI_MON_DEV_LIST_ENTRY_SIZE);
  *entries = out;
  *count = NPC_INT(n);
  return 1;
}

// Pairs with the malloc in QueryDevList. The null pointer of an empty list is fine, as free
// ignores it.
void NPC_F_MPI_MON_CLT_ReleaseDevListBuf(NPC_BYTE* entries) { free(entries); }

// The fields fill the body exactly: 4 for the login id, 32 for the device id, 12 for three
// integers and 32 for the name make 80. Nothing is read from the answer, so its length isn't
// checked.
NPC_BOOL NPC_F_MPI_MON_CLT_SetPtzName(NPC_HANDLE h, const NPC_CHAR* devId, NPC_INT v1, NPC_INT v2,
                                      NPC_INT v3, const NPC_CHAR* name) {
  Client* c = C(h);
  if (!Ready(c)) return 0;
  auto b = Body(80, c->dwLoginId.load());
  Text(&b, 4, 32, devId);
  npc::WrLe32(b.data() + 36, NPC_DWORD(v1));
  npc::WrLe32(b.data() + 40, NPC_DWORD(v2));
  npc::WrLe32(b.data() + 44, NPC_DWORD(v3));
  Text(&b, 48, 32, name);
  NPC_C_MPI_MON_ServerAnswer a;
  return Call(c, 0x3020B, b, T(c, "Set ptz name", "设置云台名称"), &a) ? 1 : 0;
}

// Null means failure, while a device without names gives a valid empty list. The caller must
// release any list returned with PtzNameList_Release.
NPC_HANDLE NPC_F_MPI_MON_CLT_PtzNameList_Query(NPC_HANDLE h, const NPC_CHAR* devId) {
  Client* c = C(h);
  if (!Ready(c)) return nullptr;
  auto b = Body(40, c->dwLoginId.load());
  Text(&b, 4, 32, devId);
  NPC_C_MPI_MON_ServerAnswer a;
  if (!Call(c, 0x3020C, b, T(c, "Query ptz name list", "查询云台名称列表"), &a) ||
      Short("NPC_F_MPI_MON_CLT_PtzNameList_Query", a, 40))
    return nullptr;
  const NPC_DWORD n = npc::RdLe32(a.pBuf + 36);
  // Each record takes 40 bytes after a 40-byte header. An answer of 120 bytes has room for (120 -
  // 40) / 40 = 2 records, so a count of 3 is refused.
  if (n > (AnsLen(a) - 40) / 40) {
    NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(
        1, npc::Format("NPC_F_MPI_MON_CLT_PtzNameList_Query count %u exceeds the answer.", n)
               .c_str());
    return nullptr;
  }
  NPC_HANDLE list = NPC_F_TOOLS_LIST_CreateList();
  if (!list) {
    NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(4, T(c, "Create list fail.", "创建列表失败。"));
    return nullptr;
  }
  for (NPC_DWORD i = 0; i < n; ++i) {
    // Record 0 starts at byte 40 and record 1 at byte 80. Within a record, two integers fill 8
    // bytes and the name the other 32.
    const NPC_BYTE* p = a.pBuf + 40 + size_t(i) * 40;
    _NPC_S_MPI_MON_PTZ_NAME e;
    e.dwValue1 = npc::RdLe32(p);
    e.dwValue2 = npc::RdLe32(p + 4);
    CopyOut(e.sName, 32, npc::RdFixedStr(p + 8, 32));
    if (!NPC_F_TOOLS_LIST_AddData(list, &e, NPC_INT(sizeof e))) {
      NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(1, "添加云台名称数据失败。");
      // The half-filled list is released here because the caller gets null and would have no
      // handle to free it with.
      NPC_F_TOOLS_LIST_ReleaseList(list);
      return nullptr;
    }
  }
  NPC_F_TOOLS_LIST_MoveFirst(list);
  return list;
}

// The client handle is ignored in this and the next two functions, which work on the list alone
// and accept a null one.
void NPC_F_MPI_MON_CLT_PtzNameList_Release(NPC_HANDLE, NPC_HANDLE list) {
  if (list) NPC_F_TOOLS_LIST_ReleaseList(list);
}
void NPC_F_MPI_MON_CLT_PtzNameList_MoveFirst(NPC_HANDLE, NPC_HANDLE list) {
  if (list) NPC_F_TOOLS_LIST_MoveFirst(list);
}
const _NPC_S_MPI_MON_PTZ_NAME* NPC_F_MPI_MON_CLT_PtzNameList_GetNextDevNode(NPC_HANDLE,
                                                                            NPC_HANDLE list) {
  if (!list) return nullptr;
  // The cast holds only for lists made by PtzNameList_Query, which adds nothing but
  // _NPC_S_MPI_MON_PTZ_NAME records.
  return reinterpret_cast<const _NPC_S_MPI_MON_PTZ_NAME*>(NPC_F_TOOLS_LIST_QueryNextNode(list));
}

NPC_BOOL NPC_F_MPI_MON_CLT_Coordinate_SetDevCoor(NPC_HANDLE h, const NPC_CHAR* devId, NPC_INT v1,
                                                 NPC_INT v2) {
  Client* c = C(h);
  if (!Ready(c)) return 0;
  auto b = Body(44, c->dwLoginId.load());
  Text(&b, 4, 32, devId);
  // The unsigned cast keeps the bit pattern of negative values: -1 travels as FFFFFFFF.
  npc::WrLe32(b.data() + 36, NPC_DWORD(v1));
  npc::WrLe32(b.data() + 40, NPC_DWORD(v2));
  NPC_C_MPI_MON_ServerAnswer a;
  return Call(c, 0x30212, b,
              T(c, "Set the device's latitude and longitude coordinates", "设置设备经纬度坐标"), &a)
             ? 1
             : 0;
}

// Only the login id and device id are sent, 4 + 32 = 36 bytes.
NPC_BOOL NPC_F_MPI_MON_CLT_Coordinate_DelDevCoor(NPC_HANDLE h, const NPC_CHAR* devId) {
  Client* c = C(h);
  if (!Ready(c)) return 0;
  auto b = Body(36, c->dwLoginId.load());
  Text(&b, 4, 32, devId);
  NPC_C_MPI_MON_ServerAnswer a;
  return Call(c, 0x30213, b,
              T(c, "Remove the device's latitude and longitude coordinates", "删除设备经纬度坐标"),
              &a)
             ? 1
             : 0;
}

NPC_BOOL NPC_F_MPI_MON_CLT_Vendor_QueryConnParamTable(NPC_HANDLE h,
                                                      _NPC_S_MPI_MON_VENDOR_DEF** table,
                                                      NPC_INT* count) {
  Client* c = C(h);
  if (!Ready(c, false)) return 0;
  if (!table || !count) return NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(12, "参数错误：out_pTable"), 0;
  // Body isn't used here: the request is four zero bytes with no login id, in line with the
  // skipped login check above.
  std::vector<NPC_BYTE> b(4, 0);
  NPC_C_MPI_MON_ServerAnswer a;
  if (!Call(c, 0x30210, b,
            T(c, "Query vendor connection parameter definition table",
              "查询厂商连接参数定义表"),
            &a))
    return 0;
  if (!NPC_F_MPI_MON_CLT_PR_ParseVendorTable(a.pBuf, AnsLen(a), table, count)) {
    npc::LogF(2, "NPC_F_MPI_MON_CLT_Vendor_QueryConnParamTable answer of %d bytes refused.",
              int(AnsLen(a)));
    return 0;
  }
  return 1;
}

// ---------------------------------------------------------------- connection changes

namespace {
// Each kind stands for one stored dwConnMode value, mapped in ModifyCamera, and decides whether a
// device id or an address goes into the new text.
enum class Kind { kCloud, kDirect, kStream };

bool HasComma(const char* s) { return s && std::memchr(s, ',', Len(s, 4096)) != nullptr; }

// Vendor, channel and stream carry over from the stored parameters unless a change flag replaces
// the latter two. Id or address, port, user and password come from the arguments every time, and
// null becomes empty text, so a caller must pass the values it wants to keep.
NPC_BOOL ModifyCamera(Client* c, Kind kind, const _NPC_S_MPI_MON_DEV_NODE* node, NPC_BOOL cameraFlag,
                      const char* devId, const char* addr, NPC_USHORT port, const char* user,
                      const char* pwd, NPC_BOOL chChange, NPC_INT ch, NPC_BOOL stChange,
                      NPC_INT stream) {
  if (!NPC_F_MPI_MON_CLT_PR_CheckClient(c, "in_hMonClient")) return 0;
  if (kind != Kind::kStream) {
    // The first field found with a comma is the one reported. The message names the field and
    // leaves out its value, so a password doesn't reach the error text.
    const char* bad = HasComma(devId) ? "设备ID"
                      : HasComma(addr) ? "设备地址"
                      : HasComma(user) ? "用户名"
                      : HasComma(pwd)  ? "密码"
                                       : nullptr;
    if (bad) {
      NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(12, npc::Format("参数错误：%s含有逗号。", bad).c_str());
      return 0;
    }
  }
  // Type 2 is required when cameraFlag is set and type 1 otherwise. A null node takes the same
  // exit, before it could be dereferenced.
  if (!node || node->dwNodeType != (cameraFlag ? 2u : 1u)) {
    NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(1, cameraFlag ? "该节点不是摄像机。" : "该节点不是设备。");
    return 0;
  }
  _NPC_S_MPI_MON_DEV_INFO info;
  if (!NPC_F_MPI_MON_CLT_QueryDevNodeInfo(c, node, &info)) {
    NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(1, "查询设备信息失败。");
    return 0;
  }
  const NPC_DWORD want = kind == Kind::kCloud ? 2 : kind == Kind::kDirect ? 0 : 3;
  // The stored mode has to match already: this function replaces parameters within a mode and
  // never switches a device to another one.
  if (info.dwConnMode != want) {
    std::memset(info.sConnParam, 0, sizeof info.sConnParam);
    NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(1, "连接模式错误。");
    return 0;
  }
  NPC_INT vendor = 0, oldCh = 0, oldStream = 0;
  char id[32] = {}, ip[128] = {}, u[64] = {}, p[64] = {};
  NPC_USHORT oldPort = 0;
  const bool parsed = NPC_F_MPI_MON_VCP_P2PGeneral_GetConnParam(
                          info.sConnParam, &vendor, id, sizeof id, ip, sizeof ip, &oldPort, u,
                          sizeof u, p, sizeof p, &oldCh, &oldStream) != 0;
  // Both copies of the old credentials are cleared after parsing but before parsed is tested, so
  // the failure path is covered too. The new password comes from pwd, so p isn't needed again.
  std::memset(info.sConnParam, 0, sizeof info.sConnParam);
  std::memset(p, 0, sizeof p);
  if (!parsed) {
    NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(1, "解析连接参数失败。");
    return 0;
  }
  // For kStream the channel changes only on a camera node. With stored channel 3 and ch 5, a
  // kStream device node keeps 3, while the other kinds take 5 if chChange is set.
  if (chChange && (kind != Kind::kStream || cameraFlag)) oldCh = ch;
  if (stChange) oldStream = stream;
  char text[4096] = {};
  // True for kStream as well as kCloud: both write the device id with an empty address and port 0,
  // and kDirect does the reverse.
  const bool cloud = kind != Kind::kDirect;
  // The buffer holds 4096 bytes, but the text must stay below 1024, the width of the connection
  // text field in QueryDevIdByConnParam. 1023 characters pass and 1024 are refused. strlen runs
  // only if the builder succeeded.
  const bool built = NPC_F_MPI_MON_VCP_P2PGeneral_SetConnParam(
                         text, vendor, cloud ? (devId ? devId : "") : "",
                         cloud ? "" : (addr ? addr : ""), cloud ? 0 : port, user ? user : "",
                         pwd ? pwd : "", oldCh, oldStream) &&
                     std::strlen(text) < 1024;
  if (!built) {
    std::memset(text, 0, sizeof text);
    NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(1, "生成连接参数失败。");
    return 0;
  }
  // The result is held in ok so that the text, which contains the password, can be cleared before
  // returning.
  const NPC_BOOL ok = NPC_F_MPI_MON_CLT_ModifyDevConnParam(c, node, text);
  std::memset(text, 0, sizeof text);
  return ok;
}
}  // namespace

// Needs stored mode 2. The address and port are fixed to null and 0, as this kind doesn't use
// them.
NPC_BOOL NPC_F_MPI_MON_CLT_PR_ModifyP2pCloudCamera(NPC_HANDLE h, const _NPC_S_MPI_MON_DEV_NODE* node,
                                                   NPC_BOOL cameraFlag, const NPC_CHAR* devId,
                                                   const NPC_CHAR* user, const NPC_CHAR* pwd,
                                                   NPC_BOOL channelChange, NPC_INT channel,
                                                   NPC_BOOL streamChange, NPC_INT streamNo) {
  return ModifyCamera(C(h), Kind::kCloud, node, cameraFlag, devId, nullptr, 0, user, pwd,
                      channelChange, channel, streamChange, streamNo);
}

// Needs stored mode 0 and passes no device id, so the rebuilt text has an empty one.
NPC_BOOL NPC_F_MPI_MON_CLT_PR_ModifyDirectCamera(NPC_HANDLE h, const _NPC_S_MPI_MON_DEV_NODE* node,
                                                 NPC_BOOL cameraFlag, const NPC_CHAR* addr,
                                                 NPC_USHORT port, const NPC_CHAR* user,
                                                 const NPC_CHAR* pwd, NPC_BOOL channelChange,
                                                 NPC_INT channel, NPC_BOOL streamChange,
                                                 NPC_INT streamNo) {
  return ModifyCamera(C(h), Kind::kDirect, node, cameraFlag, nullptr, addr, port, user, pwd,
                      channelChange, channel, streamChange, streamNo);
}

// Needs stored mode 3. It takes the same arguments as the cloud variant but follows the kStream
// channel rule, so channelChange has no effect when cameraFlag is 0.
NPC_BOOL NPC_F_MPI_MON_CLT_PR_ModifyCloudStreamCamera(NPC_HANDLE h,
                                                      const _NPC_S_MPI_MON_DEV_NODE* node,
                                                      NPC_BOOL cameraFlag, const NPC_CHAR* devId,
                                                      const NPC_CHAR* user, const NPC_CHAR* pwd,
                                                      NPC_BOOL channelChange, NPC_INT channel,
                                                      NPC_BOOL streamChange, NPC_INT streamNo) {
  return ModifyCamera(C(h), Kind::kStream, node, cameraFlag, devId, nullptr, 0, user, pwd,
                      channelChange, channel, streamChange, streamNo);
}
