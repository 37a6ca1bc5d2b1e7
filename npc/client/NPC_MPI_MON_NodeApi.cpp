/*
 * Adds, renames, changes, deletes and looks up device-tree nodes by sending fixed-layout
 * little-endian bodies to the server and then mirroring the outcome in the client's local lists.
 * An edit checks its arguments, fills a zeroed body, makes the server call and updates the local
 * copy. The server's answer decides: once it has accepted a change, a failed local update is
 * reported but the call still succeeds. The older calls add a device and its node separately, the
 * later ones in a single request, and the RAT wrappers reduce to the later ones by fixing the
 * connection mode.
 */
#include "npc/client/NPC_MPI_MON_NodeApi.h"

#include <iconv.h>

#include <cstring>
#include <string>
#include <vector>

#include "npc/bus/NPC_MPI_MON_VCP_ConnParam.h"
#include "npc/client/NPC_MPI_MON_ClientLists.h"
#include "npc/client/NPC_MPI_MON_ClientPr.h"
#include "npc/client/NPC_MPI_MON_DevTree.h"
#include "npc/client/NPC_MPI_MON_Login.h"
#include "npc/client/NPC_MPI_MON_ServerCall.h"
#include "npc/client/NPC_MPI_MON_Client.h"
#include "npc/client/NPC_VP_COM_Server.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_TOOLS_Queue.h"

namespace {

using Client = _NPC_S_MPI_MON_CLIENT_DATA;
using Node = _NPC_S_MPI_MON_DEV_NODE;
using Param = _NPC_S_SMP_COM_BODY_MONA_DEV_PARAM;

// The offsets below are written by hand, so these sizes are pinned at compile time. The common
// front ends at 376 and fits in 380; a camera answer adds a 4-byte id at 376 and a 32-byte device
// id at 380, giving 412; the connection change ends with a 4-byte field at 240, giving 244.
static_assert(NPC_D_MONA_MPR_ADD_DEV_NODE_BODY == 380);
static_assert(NPC_D_MONA_MPR_ADD_CAMERA_NODE_BODY == 412);
static_assert(NPC_D_MONA_MPR_MODIFY_CONN_BODY == 244);
static_assert(NPC_D_MONA_QUERY_DEV_INFO_BODY == 1612);

Client* C(NPC_HANDLE h) { return static_cast<Client*>(h); }

const char* T(const Client* c, const char* en, const char* zh) {
  return NPC_F_MPI_MON_CLT_PR_Text(c, en, zh);
}

// Null counts as length 0. The scan stops at cap, so a result equal to cap means no terminator was
// found within it; Len(s, 33) >= 32 thus detects a text too long for a 32-byte field after looking
// at 33 bytes at most.
size_t Len(const char* s, size_t cap = 4096) { return s ? strnlen(s, cap) : 0; }

// Returns false in every case so that a check can report and fail in one statement. Functions with
// a numeric result write "return ParamError(...), 0", where the comma operator discards the false
// and yields 0.
bool ParamError(const char* name) {
  std::string t = npc::Format("参数错误：%s", name);
  NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(12, t.c_str());
  return false;
}

bool HasComma(const char* s) { return s && std::memchr(s, ',', Len(s)) != nullptr; }

// Given, not empty, shorter than limit and without a comma.
bool GoodText(const char* s, size_t limit, bool comma = true) {
  // Scanning limit + 1 bytes is enough to tell a fitting text from a long one. With limit 32, a
  // text of 31 bytes passes and one of 32 fails, which leaves room for the terminator. Passing
  // comma as false allows commas, as the node names do.
  const size_t n = Len(s, limit + 1);
  return s && n > 0 && n < limit && !(comma && HasComma(s));
}

// Request bodies start with the login id in bytes 0 to 3. The rest is zero, so a field that a
// caller skips goes out as zero or as an empty text.
std::vector<NPC_BYTE> Body(size_t n, NPC_DWORD loginId) {
  std::vector<NPC_BYTE> b(n, 0);
  npc::WrLe32(b.data(), loginId);
  return b;
}

void Text(std::vector<NPC_BYTE>* b, size_t off, size_t width, const char* s) {
  // The source is read for at most width bytes, and null is written as an empty text, so optional
  // texts can be passed straight through.
  npc::WrFixedStr(b->data() + off, width, s ? std::string_view(s, Len(s, width)) : "");
}

// Copies at most cap - 1 bytes and then terminates, so a longer source is cut and a null source
// gives an empty text. A null destination is ignored, which lets callers pass optional outputs
// without testing them.
void CopyOut(char* out, size_t cap, const char* s) {
  if (!out || cap == 0) return;
  const size_t n = Len(s, cap - 1);
  if (n) std::memcpy(out, s, n);
  out[n] = 0;
}

void Wipe(std::vector<NPC_BYTE>* b) {
  if (!b->empty()) std::memset(b->data(), 0, b->size());
}

// Adds or replaces the device-parameter entry of p's device id, then saves
// the list (on the server's lists).
bool UpdateDevParam(Client* c, const Param& p) {
  bool ok;
  {
    // Deleting and adding happen under one lock, so another holder of this lock does not see the
    // device without its entry. The delete's result is ignored because a new device has no entry
    // to remove.
    std::lock_guard<std::mutex> lk(c->devParamLock);
    NPC_F_MPI_MON_CLT_PR_DevParamList_DelDevParam(c, p.sDevId);
    ok = NPC_F_MPI_MON_CLT_PR_DevParamList_AddDevParam(c, p) != 0;
  }
  // Saving comes after the lock is released. A failed save does not fail the update; it sets the
  // dirty flag instead. With a local list this save is skipped altogether.
  if (ok && !c->bLocalList.load() && !NPC_F_MPI_MON_CLT_PR_LocalData_SaveDevParamListToLocalFile(c))
    c->bDevParamDirty = 1;
  return ok;
}

// The connection text of a new entry; empty (and logged) when it cannot be made.
void MakeConnText(Param* p, const char* fn, NPC_INT vendorId, const char* zvid, const char* addr,
                  NPC_USHORT port, const char* user, const char* pwd, NPC_INT ch, NPC_INT stream) {
  // The text is composed in a larger scratch buffer so its length can be compared with the entry's
  // field before copying. One that does not fit, terminator included, is dropped whole instead of
  // being cut.
  char text[4096] = {};
  // The tests run from left to right, so a null user or password ends them before the composing
  // call. CheckUserPwd accepts a null password, and such a device therefore gets an entry with an
  // empty connection text.
  const bool ok = pwd && user &&
                  NPC_F_MPI_MON_VCP_P2PGeneral_SetConnParam(text, vendorId, zvid ? zvid : "",
                                                            addr ? addr : "", port, user, pwd, ch,
                                                            stream) &&
                  std::strlen(text) < sizeof(p->sConnParam);
  if (ok) {
    CopyOut(p->sConnParam, sizeof(p->sConnParam), text);
  } else {
    std::memset(p->sConnParam, 0, sizeof(p->sConnParam));
    npc::LogF(2, "%s NPC_F_MPI_MON_VCP_P2PGeneral_SetConnParam fail.", fn);
  }
  std::memset(text, 0, sizeof text);
}

// The checks of a device's texts by connection mode (zvid or address and port).
bool CheckConnTexts(NPC_INT mode, const char* zvid, const char* addr, NPC_USHORT port) {
  // Modes 2 and 3 identify the device by zvid, modes 0 and 1 by address and port; the texts of the
  // other kind are not examined. Any other mode would pass here, so callers must first limit the
  // mode to 0 to 3.
  if (mode == 2 || mode == 3) {
    if (!GoodText(zvid, 32)) return ParamError("in_pDevZvid.");
  } else if (mode == 0 || mode == 1) {
    if (!GoodText(addr, 128)) return ParamError("in_pDevAddr.");
    if (port == 0) return ParamError("in_usDevPort.");
  }
  return true;
}

bool CheckUserPwd(const char* user, const char* pwd) {
  if (!GoodText(user, 32)) return ParamError("in_pUserName.");
  // A null password is accepted, as is an empty one; a given password may have up to 31 bytes and
  // no comma. The user name, in contrast, is mandatory.
  if (pwd && (Len(pwd, 33) >= 32 || HasComma(pwd))) return ParamError("in_pUserPwd.");
  return true;
}

// The common front of MONA_MPR_ADD_DEV_NODE and MONA_MPR_ADD_CAMERA_NODE.
void AddFront(std::vector<NPC_BYTE>* b, NPC_DWORD parent, const char* name, NPC_INT mode,
              NPC_INT vendor, const char* zvid, const char* addr, NPC_USHORT port,
              const char* user, const char* pwd, NPC_USHORT chan, NPC_USHORT stream) {
  // Both add requests share this layout: parent at 4, name at 8, mode at 136, vendor at 140, zvid
  // at 144, address at 176, port at 304, user at 308, password at 340, and two 16-bit values at
  // 372 and 374. The body must therefore hold at least 376 bytes.
  npc::WrLe32(b->data() + 4, parent);
  Text(b, 8, 128, name);
  npc::WrLe32(b->data() + 136, NPC_DWORD(mode));
  npc::WrLe32(b->data() + 140, NPC_DWORD(vendor));
  // Just the fields that belong to the mode are filled. The others keep the zeros from Body, even
  // if the caller passed a text for them.
  if (mode == 2 || mode == 3) Text(b, 144, 32, zvid);
  if (mode == 0 || mode == 1) {
    Text(b, 176, 128, addr);
    npc::WrLe16(b->data() + 304, port);
  }
  Text(b, 308, 32, user);
  if (pwd) Text(b, 340, 32, pwd);
  // The meaning of chan depends on the request: a device add passes its number of channels, a
  // camera add the one channel it uses.
  npc::WrLe16(b->data() + 372, chan);
  npc::WrLe16(b->data() + 374, stream);
}

void NodeName(char* out, const char* name, NPC_INT i) {
  // The name is measured in bytes and 200 is ample, since whatever reaches 124 is treated alike in
  // the numbered case.
  const size_t n = Len(name, 200);
  std::string s;
  // Index 0 keeps the plain name, up to 127 bytes; higher indexes append a space and the number.
  // To keep the number visible, a long name is first cut to 123 bytes: a 126-byte name with index
  // 7 becomes 123 bytes plus " 7", 125 in total. Up to three digits fit in the 127 bytes
  // available.
  if (i == 0)
    s.assign(name, n < 127 ? n : 127);
  else if (n < 124)
    s = npc::Format("%s %d", name, int(i));
  else
    s = std::string(name, 123) + npc::Format(" %d", int(i));
  CopyOut(out, 128, s.c_str());
}

}  // namespace

// ================================================================ first generation

NPC_DWORD NPC_F_MPI_MON_CLT_AddNode(NPC_HANDLE h, NPC_INT nodeType, NPC_DWORD parentId,
                                    const NPC_CHAR* name, const NPC_CHAR* devId) {
  Client* c = C(h);
  // The handle is checked before anything is read through it. The result of this function is the
  // new node's id, so 0 stands for failure.
  if (!NPC_F_MPI_MON_CLT_PR_CheckClient(c, "in_hMonClient")) return 0;
  // The name field has 32 bytes here, so 31 are usable. An empty name is accepted; a missing one
  // is not.
  if (!name || Len(name, 33) >= 32) return ParamError("in_pNodeName"), 0;
  if (!NPC_F_MPI_MON_CLT_PR_CheckLogin(c)) return 0;
  auto b = Body(NPC_D_MONA_ADD_NODE_BODY, c->dwLoginId.load());
  // Body layout: type at 4, parent at 8, name at 12 and device id at 44. A null device id is sent
  // as an empty text.
  npc::WrLe32(b.data() + 4, NPC_DWORD(nodeType));
  npc::WrLe32(b.data() + 8, parentId);
  Text(&b, 12, 32, name);
  Text(&b, 44, 36, devId);
  NPC_INT result = 0;
  NPC_C_MPI_MON_ServerAnswer ans;
  const NPC_INT ret = NPC_F_VP_COM_TRANS_CallRemoteProcess(
      c->hServerRpc.load(), NPC_D_MONA_ADD_NODE, b.data(), NPC_INT(b.size()), &result, &ans.pBuf,
      &ans.iCapacity, &ans.iLength, c->iWaitRespTimeoutMs.load());
  // Two results have to be told apart: ret says whether the call itself worked and is recorded as
  // error 6, while result is the server's own verdict and becomes error 7. An answer too short to
  // read is error 1.
  if (ret != 0) {
    std::string t = NPC_F_MPI_MON_CLT_PR_CallFailText(c->iMsgLanguage.load(),
                                                      T(c, "Add node", "添加节点"), ret);
    NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(6, t.c_str());
    return 0;
  }
  if (result != 0) {
    NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(7, npc::Format("Add node fail, ret is %d.", result).c_str());
    return 0;
  }
  // The new id occupies bytes 76 to 79, so 80 is the smallest length that can be read.
  if (!ans.pBuf || ans.iLength < 80) {
    NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(1, "Add node fail, the answer is too short.");
    return 0;
  }
  return npc::RdLe32(ans.pBuf + 76);
}

namespace {
// A first-generation call: transport failures as the call pattern, server
// results as code 7 with the call's own text.
bool CallGen1(Client* c, NPC_DWORD id, const std::vector<NPC_BYTE>& b, const char* op,
              const char* failFmt, NPC_C_MPI_MON_ServerAnswer* ans) {
  NPC_INT result = 0;
  const NPC_INT ret = NPC_F_VP_COM_TRANS_CallRemoteProcess(
      c->hServerRpc.load(), id, b.data(), NPC_INT(b.size()), &result, &ans->pBuf, &ans->iCapacity,
      &ans->iLength, c->iWaitRespTimeoutMs.load());
  if (ret != 0) {
    std::string t = NPC_F_MPI_MON_CLT_PR_CallFailText(c->iMsgLanguage.load(), op, ret);
    NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(6, t.c_str());
    return false;
  }
  if (result != 0) {
    // The format must contain exactly one integer placeholder, because result is the single
    // argument supplied.
    NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(7, npc::Format(failFmt, result).c_str());
    return false;
  }
  return true;
}
}  // namespace

NPC_BOOL NPC_F_MPI_MON_CLT_AddDev(NPC_HANDLE h, NPC_INT devType, NPC_INT vendorId, NPC_INT connMode,
                                  const NPC_CHAR* connText, NPC_CHAR* outDevId) {
  Client* c = C(h);
  if (!NPC_F_MPI_MON_CLT_PR_CheckClient(c, "in_hMonClient")) return 0;
  auto b = Body(NPC_D_MONA_ADD_DEV_BODY, c->dwLoginId.load());
  // Body layout: device type at 4, vendor at 8, connection text at 12 and mode at 1036. The text
  // field is 1024 bytes wide, which is why the mode follows at 12 + 1024 = 1036.
  npc::WrLe32(b.data() + 4, NPC_DWORD(devType));
  npc::WrLe32(b.data() + 8, NPC_DWORD(vendorId));
  Text(&b, 12, 1024, connText);
  npc::WrLe32(b.data() + 1036, NPC_DWORD(connMode));
  NPC_C_MPI_MON_ServerAnswer ans;
  const bool ok = CallGen1(c, NPC_D_MONA_ADD_DEV, b, T(c, "Add dev", "添加设备"),
                           "Add dev fail, ret is %d.", &ans);
  // Done before the result is examined, so the success and failure paths both pass through it.
  Wipe(&b);
  if (!ok) return 0;
  // The server returns the device id in the 32 bytes from 1040, hence 1040 + 32 = 1072 as the
  // minimum length.
  if (!ans.pBuf || ans.iLength < 1072) {
    NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(1, "Add dev fail, the answer is too short.");
    return 0;
  }
  // The caller's buffer must hold 32 bytes; a null one is skipped and the device is still added.
  CopyOut(outDevId, 32, npc::RdFixedStr(ans.pBuf + 1040, 32).c_str());
  return 1;
}

NPC_BOOL NPC_F_MPI_MON_CLT_DelDev(NPC_HANDLE h, const NPC_CHAR* devId) {
  Client* c = C(h);
  if (!NPC_F_MPI_MON_CLT_PR_CheckClient(c, "in_hMonClient")) return 0;
  // This removes the device on the server and leaves the local lists alone. AddDevNodeEx relies on
  // it to take back a device whose node could not be added.
  auto b = Body(NPC_D_MONA_DEL_DEV_BODY, c->dwLoginId.load());
  Text(&b, 4, 32, devId);
  NPC_C_MPI_MON_ServerAnswer ans;
  return CallGen1(c, NPC_D_MONA_DEL_DEV, b, T(c, "Delete dev", "删除设备"),
                  "Delete dev fail, ret is %d.", &ans)
             ? 1
             : 0;
}

NPC_BOOL NPC_F_MPI_MON_CLT_KPS_DeleteCommonDev(NPC_HANDLE h, NPC_DWORD nodeId) {
  Client* c = C(h);
  if (!NPC_F_MPI_MON_CLT_PR_CheckClient(c, "in_hMonClient")) return 0;
  if (!NPC_F_MPI_MON_CLT_PR_CheckLogin(c)) return 0;
  auto b = Body(NPC_D_MONA_MPR_DEL_DEV_NODE_BODY, c->dwLoginId.load());
  npc::WrLe32(b.data() + 4, nodeId);
  // The local lists are touched after the server has agreed, so a refused delete leaves them as
  // they were.
  if (!NPC_F_MPI_MON_CLT_PR_CallServer(c, NPC_D_MONA_MPR_DEL_DEV_NODE, b.data(), NPC_INT(b.size()),
                                       T(c, "Delete common dev", "删除通用设备"), nullptr, nullptr))
    return 0;
  // The local delete covers the node together with its subnodes. Failure here is merely logged,
  // because the server no longer has the node and reporting an error would mislead the caller into
  // repeating the delete.
  if (!NPC_F_MPI_MON_CLT_PR_DevList_DeleteNodeAndSubNode_Lock(c, nodeId))
    npc::LogF(2, "NPC_F_MPI_MON_CLT_KPS_DeleteCommonDev "
                 "NPC_F_MPI_MON_CLT_PR_DevList_DeleteNodeAndSubNode_Lock fail.");
  return 1;
}

NPC_BOOL NPC_F_MPI_MON_CLT_ModifyDevConnParam(NPC_HANDLE h, const _NPC_S_MPI_MON_DEV_NODE* node,
                                              const NPC_CHAR* connText) {
  Client* c = C(h);
  if (!NPC_F_MPI_MON_CLT_PR_CheckClient(c, "in_hMonClient")) return 0;
  // From the node just the device id is used; its other fields need not be filled.
  if (!node) return ParamError("in_pDevNode"), 0;
  if (!connText) return ParamError("in_pConnParam"), 0;
  if (!NPC_F_MPI_MON_CLT_PR_CheckLogin(c)) return 0;
  auto b = Body(NPC_D_MONA_MODIFY_CONN_PARAM_BODY, c->dwLoginId.load());
  // The device id fills bytes 4 to 35 and the new connection text the 1024 bytes from 36. A longer
  // text is cut to that width by Text.
  Text(&b, 4, 32, node->sDevId);
  Text(&b, 36, 1024, connText);
  const bool ok = NPC_F_MPI_MON_CLT_PR_CallServer(
      c, NPC_D_MONA_MODIFY_CONN_PARAM, b.data(), NPC_INT(b.size()),
      T(c, "Modify dev connect param", "修改设备连接参数"), "Modify dev connect param success!",
      nullptr);
  Wipe(&b);
  if (!ok) return 0;
  // The server already holds the new text at this point, so a failure to change the local copy
  // produces a message and not an error result.
  if (!NPC_F_MPI_MON_CLT_PR_ModifyLocalDevData_ModifyConnParam(c, node->sDevId, connText, 1))
    NPC_F_LOG_SR_ShowInfo("修改本地设备连接参数失败。");
  return 1;
}

NPC_BOOL NPC_F_MPI_MON_CLT_ModifyNodeName(NPC_HANDLE h, const NPC_DWORD* nodeId,
                                          const NPC_CHAR* name) {
  Client* c = C(h);
  if (!NPC_F_MPI_MON_CLT_PR_CheckClient(c, "in_hMonClient")) return 0;
  if (!nodeId) return ParamError("in_pNodeId"), 0;
  // This older request carries a 32-byte name, so 31 bytes are the limit;
  // NPC_F_MPI_MON_CLT_KPS_ModifyNodeName takes up to 127.
  if (!name || Len(name, 33) >= 32) return ParamError("in_pNodeName"), 0;
  if (!NPC_F_MPI_MON_CLT_PR_CheckLogin(c)) return 0;
  auto b = Body(NPC_D_MONA_MODIFY_NODE_NAME_BODY, c->dwLoginId.load());
  npc::WrLe32(b.data() + 4, *nodeId);
  Text(&b, 8, 32, name);
  if (!NPC_F_MPI_MON_CLT_PR_CallServer(c, NPC_D_MONA_MODIFY_NODE_NAME, b.data(), NPC_INT(b.size()),
                                       T(c, "Modify node name", "修改节点名称"), nullptr, nullptr))
    return 0;
  // The shown tree follows the server's: the local name changes once the server has accepted it.
  if (!NPC_F_MPI_MON_CLT_PR_DevList_UpdateDevName(c, *nodeId, name))
    npc::LogF(2, "NPC_F_MPI_MON_CLT_ModifyNodeName NPC_F_MPI_MON_CLT_PR_DevList_UpdateDevName fail.");
  return 1;
}

NPC_BOOL NPC_F_MPI_MON_CLT_AtSrvQueryDevInfo(NPC_HANDLE h, const NPC_CHAR* devId,
                                             _NPC_S_MPI_MON_DEV_INFO* out) {
  Client* c = C(h);
  if (!NPC_F_MPI_MON_CLT_PR_CheckClient(c, "in_hMonClient")) return 0;
  // Either missing argument is reported under the same name, that of the device id.
  if (!devId || !out) return ParamError("in_pDevId"), 0;
  if (!NPC_F_MPI_MON_CLT_PR_CheckLogin(c)) return 0;
  auto b = Body(NPC_D_MONA_QUERY_DEV_INFO_BODY, c->dwLoginId.load());
  Text(&b, 4, 32, devId);
  NPC_C_MPI_MON_ServerAnswer ans;
  if (!NPC_F_MPI_MON_CLT_PR_CallServer(c, NPC_D_MONA_QUERY_DEV_INFO, b.data(), NPC_INT(b.size()),
                                       T(c, "Query dev node info", "查询设备节点信息"), nullptr,
                                       &ans))
    return 0;
  // Without an answer buffer the length is given as 0, so the parser's own length test rejects the
  // case and no separate branch is needed.
  if (!NPC_F_MPI_MON_CLT_PR_ParseDevInfoAnswer(ans.pBuf, ans.pBuf ? size_t(ans.iLength) : 0, out)) {
    NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(
        1, npc::Format("NPC_F_MPI_MON_CLT_AtSrvQueryDevInfo answer of %d bytes is too short.",
                       int(ans.iLength)).c_str());
    return 0;
  }
  return 1;
}

// ================================================================ composites

NPC_BOOL NPC_F_MPI_MON_CLT_AddDevNodeEx(NPC_HANDLE h, NPC_INT nodeType, NPC_DWORD parentId,
                                        const NPC_CHAR* name, NPC_INT connMode, NPC_INT vendorId,
                                        const NPC_CHAR* connText, _NPC_S_MPI_MON_DEV_NODE* out) {
  // Two server calls are made in a fixed order: the device first, because the node request carries
  // the device id it returns, then the node. Node type 0 has no device and goes directly to the
  // second call.
  Client* c = C(h);
  if (!NPC_F_MPI_MON_CLT_PR_CheckClient(c, "in_hMonClient")) return 0;
  Node local;
  if (!out) out = &local;  // the caller does not want the node back
  if (nodeType != 0) {
    // Node type 1 is added as device type 0, and other nonzero types as device type 1. The id is
    // written straight into the result node, where the node add below picks it up.
    if (!NPC_F_MPI_MON_CLT_AddDev(c, nodeType == 1 ? 0 : 1, vendorId, connMode, connText,
                                  out->sDevId))
      return 0;
    out->usVendorId = NPC_USHORT(vendorId);
  } else {
    // The caller's record may hold an id from earlier use; it is cleared so that the node request
    // goes out without a device.
    std::memset(out->sDevId, 0, sizeof(out->sDevId));
  }
  const NPC_DWORD nodeId = NPC_F_MPI_MON_CLT_AddNode(c, nodeType, parentId, name, out->sDevId);
  if (nodeId == 0) {
    if (nodeType != 0) {
      // Keep the failure of the node add as the call's error.
      char text[512] = {};
      // The code and text are saved first because the rollback below makes its own server call,
      // which can replace the last error. They are put back afterwards, so the caller learns why
      // the node failed and not how the cleanup went.
      const NPC_INT code = NPC_F_MPI_MON_CLT_GetLastErrorEx(sizeof text, text);
      if (!NPC_F_MPI_MON_CLT_DelDev(c, out->sDevId))
        npc::LogF(2, "NPC_F_MPI_MON_CLT_AddDevNodeEx NPC_F_MPI_MON_CLT_DelDev fail.");
      NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(code, text);
      // The device was to be taken back, so its id is not left in the caller's record.
      std::memset(out->sDevId, 0, sizeof(out->sDevId));
    }
    return 0;
  }
  // The node is assembled from the arguments and the returned id, not read back from the server.
  // The same record serves as the caller's result and as the local list entry.
  out->dwNodeId = nodeId;
  out->dwParentNodeId = parentId;
  out->dwNodeType = NPC_DWORD(nodeType);
  CopyOut(out->sNodeName, 128, name);
  out->ucIfPtz = 1;
  out->ucOnline = 1;
  // From here on the server has both parts, so local failures are logged and the function goes on
  // to report success.
  if (!NPC_F_MPI_MON_CLT_PR_DevList_AddUpdateDevNodeData(c, *out))
    npc::LogF(2, "NPC_F_MPI_MON_CLT_AddDevNodeEx NPC_F_MPI_MON_CLT_PR_DevList_AddUpdateDevNodeData fail.");
  // The connection entry is stored under the same device id as the node, which is how later
  // lookups get from one to the other.
  Param p;
  CopyOut(p.sDevId, 32, out->sDevId);
  p.dwConnMode = NPC_DWORD(connMode);
  p.dwDevType = nodeType == 1 || nodeType == 0 ? 0 : 1;
  p.dwVendorId = NPC_DWORD(vendorId);
  CopyOut(p.sConnParam, sizeof(p.sConnParam), connText);
  p.ucIfPtz = 1;
  p.ucIfVocTalk = 1;
  if (!UpdateDevParam(c, p))
    npc::LogF(2, "NPC_F_MPI_MON_CLT_AddDevNodeEx NPC_F_MPI_MON_CLT_PR_DevParamList_UpdateDevParam_Lock fail.");
  std::memset(p.sConnParam, 0, sizeof(p.sConnParam));
  NPC_F_MPI_MON_CLT_PR_SLPS_RequestListRefresh(c);
  NPC_F_LOG_SR_ShowInfo("Add dev node success!");
  return 1;
}

NPC_BOOL NPC_F_MPI_MON_CLT_AddDevNode(NPC_HANDLE h, NPC_INT nodeType, const NPC_DWORD* parentId,
                                      const NPC_CHAR* name, NPC_INT connMode, NPC_INT vendorId,
                                      const NPC_CHAR* connText, _NPC_S_MPI_MON_DEV_NODE* out) {
  // A null parent pointer is taken as parent id 0.
  return NPC_F_MPI_MON_CLT_AddDevNodeEx(h, nodeType, parentId ? *parentId : 0, name, connMode,
                                        vendorId, connText, out);
}

NPC_BOOL NPC_F_MPI_MON_CLT_DelDevNode(NPC_HANDLE h, const NPC_DWORD* nodeId) {
  Client* c = C(h);
  if (!NPC_F_MPI_MON_CLT_PR_CheckClient(c, "in_hMonClient")) return 0;
  if (!nodeId) return ParamError("in_pNodeId"), 0;
  Node n;
  // A node that the local list does not know counts as already deleted: the answer is success and
  // the server is not asked. Deleting the same node twice therefore succeeds both times once the
  // local list has dropped it.
  if (!NPC_F_MPI_MON_CLT_PR_DevList_QueryDevNodeDataByNodeId_Lock(c, *nodeId, &n)) return 1;
  if (!NPC_F_MPI_MON_CLT_KPS_DeleteCommonDev(c, *nodeId)) {
    npc::LogF(2, "NPC_F_MPI_MON_CLT_DelDevNode NPC_F_MPI_MON_CLT_KPS_DeleteCommonDev fail.");
    return 0;
  }
  NPC_F_LOG_SR_ShowInfo("Del dev node success!");
  return 1;
}

NPC_BOOL NPC_F_MPI_MON_CLT_QueryDevNodeInfo(NPC_HANDLE h, const _NPC_S_MPI_MON_DEV_NODE* node,
                                            _NPC_S_MPI_MON_DEV_INFO* out) {
  Client* c = C(h);
  if (!NPC_F_MPI_MON_CLT_PR_CheckClient(c, "in_hMonClient")) return 0;
  if (!node || !out) return ParamError(!node ? "in_pDevNode" : "out_pDevInfo"), 0;
  _NPC_S_MPI_MON_CLIENT_USER_DEV_PARAM_DATA e;
  // The local entry is preferred and saves a server call. The server is asked only when the device
  // has no entry, and the result has the same form either way.
  if (NPC_F_MPI_MON_CLT_PR_DevParamList_QueryDevConnParam_Lock(c, node->sDevId, &e)) {
    CopyOut(out->sDevId, 32, e.tParam.sDevId);
    out->dwConnMode = e.tParam.dwConnMode;
    out->dwVendorId = e.tParam.dwVendorId;
    CopyOut(out->sConnParam, sizeof(out->sConnParam), e.tParam.sConnParam);
    out->dwIfPtz = e.tParam.ucIfPtz;
    out->dwIfLongLat = e.tParam.ucIfLongLat;
    out->iLongitude = e.tParam.iLongitude;
    out->iLatitude = e.tParam.iLatitude;
    out->iOnline = e.iOnline;
    // The cached entry supplies nothing for these two values, so they are set to 0 and do not keep
    // what the caller's record held before.
    out->dwValue1 = 0;
    out->dwValue2 = 0;
    std::memset(e.sDevPwd, 0, sizeof e.sDevPwd);
    std::memset(e.tParam.sConnParam, 0, sizeof e.tParam.sConnParam);
    return 1;
  }
  if (!NPC_F_MPI_MON_CLT_AtSrvQueryDevInfo(c, node->sDevId, out)) {
    npc::LogF(2, "NPC_F_MPI_MON_CLT_QueryDevNodeInfo fail, cause: device does not exist.");
    return 0;
  }
  // Finding the device on the server but not locally shows that the local lists are behind, so a
  // refresh is requested.
  NPC_F_MPI_MON_CLT_PR_SLPS_RequestListRefresh(c);
  return 1;
}

NPC_HANDLE NPC_F_MPI_MON_CLT_DevList_Query(NPC_HANDLE h, NPC_DWORD parentId) {
  Client* c = C(h);
  if (!NPC_F_MPI_MON_CLT_PR_CheckClient(c, "in_hMonClient")) return nullptr;
  // The first query downloads the list when it has not been loaded yet, so this call may block on
  // the server. Later ones read the local data.
  if (!c->bListsLoaded.load()) {
    NPC_F_LOG_SR_ShowInfo("The device list is not loaded; downloading it.");
    if (!NPC_F_MPI_MON_CLT_PR_AuthAcc_MONA_UDMK_GET_DEV_LIST_V1(c)) {
      npc::LogF(2, "NPC_F_MPI_MON_CLT_DevList_Query "
                   "NPC_F_MPI_MON_CLT_PR_AuthAcc_MONA_UDMK_GET_DEV_LIST_V1 fail.");
      return nullptr;
    }
  }
  // Null means failure, while a parent without children gives an empty list. A list that is
  // returned belongs to the caller and has to go back through NPC_F_MPI_MON_CLT_DevList_Release.
  NPC_HANDLE list = NPC_F_TOOLS_LIST_CreateList();
  if (!list) {
    NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(4, T(c, "Create list fail.", "创建列表失败。"));
    return nullptr;
  }
  std::vector<Node> children;
  // The children are first gathered into a vector of nodes, so filling the result list does not
  // walk the client's own list.
  NPC_F_MPI_MON_CLT_PR_DevList_GetDevList(c, parentId, &children);
  for (const Node& n : children) {
    if (!NPC_F_TOOLS_LIST_AddData(list, &n, NPC_INT(sizeof n))) {
      NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(1, "下载设备列表失败，原因：添加节点数据失败。");
      // A partly filled list is released here, since the caller receives null and could not do it.
      NPC_F_TOOLS_LIST_ReleaseList(list);
      return nullptr;
    }
  }
  // Puts the position at the start, so the caller can begin with
  // NPC_F_MPI_MON_CLT_DevList_GetNextDevNode without rewinding first.
  NPC_F_TOOLS_LIST_MoveFirst(list);
  return list;
}

void NPC_F_MPI_MON_CLT_DevList_Release(NPC_HANDLE, NPC_HANDLE list) {
  if (list) NPC_F_TOOLS_LIST_ReleaseList(list);
}

void NPC_F_MPI_MON_CLT_DevList_MoveFirst(NPC_HANDLE, NPC_HANDLE list) {
  if (list) NPC_F_TOOLS_LIST_MoveFirst(list);
}

const _NPC_S_MPI_MON_DEV_NODE* NPC_F_MPI_MON_CLT_DevList_GetNextDevNode(NPC_HANDLE,
                                                                         NPC_HANDLE list) {
  if (!list) return nullptr;
  // The reading position belongs to the list handle, so two loops over one list would advance each
  // other. A null result ends the loop, and a null list behaves like an exhausted one.
  return reinterpret_cast<const Node*>(NPC_F_TOOLS_LIST_QueryNextNode(list));
}

namespace {
bool CachedConnParam(Client* c, const char* devId, bool cloud, NPC_INT* vendor, char* devIdOut,
                     char* addrOut, NPC_USHORT* port, char* userOut, char* pwdOut, NPC_INT* ch,
                     NPC_INT* stream) {
  _NPC_S_MPI_MON_CLIENT_USER_DEV_PARAM_DATA e;
  // A null device id and an unknown one give the same error. The lookup is purely local, so a
  // device that exists just on the server is not found here.
  if (!devId || !NPC_F_MPI_MON_CLT_PR_DevParamList_QueryDevConnParam_Lock(c, devId, &e)) {
    NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(6, "Dev id error.");
    return false;
  }
  std::memset(e.sDevPwd, 0, sizeof e.sDevPwd);
  const NPC_DWORD m = e.tParam.dwConnMode;
  // With cloud set, modes 2 and 3 are accepted; without it, mode 0 alone. An entry of mode 1 is
  // thus refused by both public queries.
  if (cloud ? (m != 2 && m != 3) : (m != 0)) {
    std::memset(e.tParam.sConnParam, 0, sizeof e.tParam.sConnParam);
    NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(6, "iConnMode error.");
    return false;
  }
  // Parsing goes into local buffers, and the outputs are written after it has succeeded. On any
  // failure the caller's variables keep their former values.
  char id[32] = {}, ip[128] = {}, user[64] = {}, pwd[64] = {};
  NPC_USHORT p = 0;
  NPC_INT v = 0, chNo = 0, st = 0;
  const bool ok = NPC_F_MPI_MON_VCP_P2PGeneral_GetConnParam(e.tParam.sConnParam, &v, id, sizeof id,
                                                            ip, sizeof ip, &p, user, sizeof user,
                                                            pwd, sizeof pwd, &chNo, &st) != 0;
  std::memset(e.tParam.sConnParam, 0, sizeof e.tParam.sConnParam);
  if (!ok) {
    std::memset(pwd, 0, sizeof pwd);
    NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(6, "Parser connect param fail.");
    return false;
  }
  if (vendor) *vendor = v;
  // Text outputs must have the sizes used here: 32 bytes for the id, 128 for the address and 64
  // each for user and password. Any output may be null if it is not wanted.
  CopyOut(devIdOut, 32, id);
  CopyOut(addrOut, 128, ip);
  if (port) *port = p;
  CopyOut(userOut, 64, user);
  CopyOut(pwdOut, 64, pwd);
  if (ch) *ch = chNo;
  if (stream) *stream = st;
  std::memset(pwd, 0, sizeof pwd);
  return true;
}
}  // namespace

NPC_BOOL NPC_F_MPI_MON_CLT_QueryP2pCloudDevConnParam(NPC_HANDLE h, const NPC_CHAR* devId,
                                                     NPC_INT* vendorId, NPC_CHAR* devIdOut,
                                                     NPC_CHAR* userOut, NPC_CHAR* pwdOut,
                                                     NPC_INT* channel, NPC_INT* streamNo) {
  Client* c = C(h);
  if (!NPC_F_MPI_MON_CLT_PR_CheckClient(c, "in_hMonClient")) return 0;
  // This form has no address or port to report, so both are passed as null and skipped.
  return CachedConnParam(c, devId, true, vendorId, devIdOut, nullptr, nullptr, userOut, pwdOut,
                         channel, streamNo)
             ? 1
             : 0;
}

NPC_BOOL NPC_F_MPI_MON_CLT_QueryDirectDevConnParam(NPC_HANDLE h, const NPC_CHAR* devId,
                                                   NPC_INT* vendorId, NPC_CHAR* addrOut,
                                                   NPC_USHORT* port, NPC_CHAR* userOut,
                                                   NPC_CHAR* pwdOut, NPC_INT* channel,
                                                   NPC_INT* streamNo) {
  Client* c = C(h);
  if (!NPC_F_MPI_MON_CLT_PR_CheckClient(c, "in_hMonClient")) return 0;
  // The stored id means nothing to a caller of this form, so its output is passed as null.
  return CachedConnParam(c, devId, false, vendorId, nullptr, addrOut, port, userOut, pwdOut,
                         channel, streamNo)
             ? 1
             : 0;
}

NPC_BOOL NPC_F_MPI_MON_CLT_GetDevPromptList(NPC_HANDLE, NPC_INT* count, void** list) {
  if (count) *count = 0;
  if (list) *list = nullptr;
  return 1;
}

void NPC_F_MPI_MON_CLT_ReleaseDevPromptList(NPC_HANDLE, void* list) { free(list); }

// ================================================================ second generation

NPC_BOOL NPC_F_MPI_MON_CLT_KPS_AddCommonDev(NPC_HANDLE h, NPC_DWORD parentId, NPC_INT connMode,
                                            NPC_INT vendorId, const NPC_CHAR* name,
                                            const NPC_CHAR* zvid, const NPC_CHAR* addr,
                                            NPC_USHORT port, const NPC_CHAR* user,
                                            const NPC_CHAR* pwd, NPC_INT streamNo,
                                            NPC_INT channelCount, NPC_INT bufferSize,
                                            NPC_CHAR* nodes, NPC_INT* itemCount) {
  static const char* fn = "NPC_F_MPI_MON_CLT_KPS_AddCommonDev";
  Client* c = C(h);
  if (!c) return ParamError("in_hMonClient"), 0;
  // The count travels in a 16-bit field, so 65535 is the largest that arrives unchanged. It is
  // tested first because the buffer size and the item vector are derived from it.
  if (channelCount <= 0 || channelCount > 0xFFFF) {
    NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(12, "参数错误：通道数错误。");
    return 0;
  }
  // Names may contain commas, unlike the connection texts checked next.
  if (!GoodText(name, 128, false)) return ParamError("in_pName."), 0;
  // The range has to be settled before CheckConnTexts, which lets modes outside 0 to 3 through.
  if (connMode < 0 || connMode > 3) return ParamError("i_iConnMode."), 0;
  if (!CheckConnTexts(connMode, zvid, addr, port) || !CheckUserPwd(user, pwd)) return 0;
  // One record is needed for the device itself and one for each channel: 4 channels require room
  // for 5 records. The buffer is checked before the server is called, so a small one cannot lead
  // to a device that is added but not reported.
  const size_t need = size_t(channelCount + 1) * NPC_D_MPI_MON_DEV_NODE_SIZE;
  if (!nodes || bufferSize < 0 || size_t(bufferSize) < need) return ParamError("in_iNodeBufSize."), 0;
  if (!NPC_F_MPI_MON_CLT_PR_CheckLogin(c)) return 0;

  auto b = Body(NPC_D_MONA_MPR_ADD_DEV_NODE_BODY, c->dwLoginId.load());
  AddFront(&b, parentId, name, connMode, vendorId, zvid, addr, port, user, pwd,
           NPC_USHORT(channelCount), NPC_USHORT(streamNo));
  NPC_C_MPI_MON_ServerAnswer ans;
  const bool ok = NPC_F_MPI_MON_CLT_PR_CallServer(
      c, NPC_D_MONA_MPR_ADD_DEV_NODE, b.data(), NPC_INT(b.size()),
      T(c, "Add common dev", "添加通用设备"), nullptr, &ans);
  Wipe(&b);
  if (!ok) return 0;
  // Sized for the device and its channels, and the same bound is handed to the parser, so an
  // answer naming more items cannot run past the vector.
  std::vector<_NPC_S_MPI_MON_MPR_DEV_ITEM> items(size_t(channelCount) + 1);
  NPC_DWORD declared = 0;
  const NPC_INT n = NPC_F_MPI_MON_CLT_PR_ParseAddDevNodeAnswer(
      ans.pBuf, ans.pBuf ? size_t(ans.iLength) : 0, channelCount + 1, items.data(), &declared);
  // The server accepted the request although its answer cannot be read, so the device may exist
  // there. A refresh is requested to pick it up, and the call itself fails.
  if (n < 0) {
    NPC_F_MPI_MON_CLT_PR_SLPS_RequestListRefresh(c);
    NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(
        1, npc::Format("%s answer of %d bytes is too short.", fn, int(ans.iLength)).c_str());
    return 0;
  }
  // A difference between the declared and the read number is logged; the items that were read are
  // still used.
  if (NPC_DWORD(n) != declared)
    npc::LogF(2, "%s answer names %u items, %d of them are read.", fn, declared, int(n));
  // Item 0 is the device, with node type 1, and the later items are its channels, with node type
  // 2. Parent ids come from the answer, so the tree's shape is the server's decision.
  for (NPC_INT i = 0; i < n; ++i) {
    Node node;
    node.dwNodeId = items[size_t(i)].dwNodeId;
    node.dwParentNodeId = items[size_t(i)].dwParentNodeId;
    node.dwNodeType = i == 0 ? 1 : 2;
    node.usVendorId = NPC_USHORT(vendorId & 0xFFFF);
    CopyOut(node.sDevId, 32, items[size_t(i)].sDevId);
    node.ucOnline = 1;
    // For a device named "Hall", item 0 becomes "Hall", item 1 "Hall 1" and item 2 "Hall 2". These
    // names are made here and do not come from the answer.
    NodeName(node.sNodeName, name, i);
    // The caller's buffer receives encoded records at a fixed stride, item i starting at i times
    // the record size. It has to be read by that stride and not by the size of the structure.
    NPC_F_MPI_MON_DevNode_Encode(node, reinterpret_cast<NPC_BYTE*>(nodes) +
                                           size_t(i) * NPC_D_MPI_MON_DEV_NODE_SIZE);
    if (!NPC_F_MPI_MON_CLT_PR_DevList_AddUpdateDevNodeData(c, node))
      npc::LogF(2, "%s NPC_F_MPI_MON_CLT_PR_DevList_AddUpdateDevNodeData fail.", fn);
  }
  // This is the number of records actually written, which can be lower than the channel count plus
  // one.
  if (itemCount) *itemCount = n;
  for (NPC_INT i = 0; i < n; ++i) {
    Param p;
    CopyOut(p.sDevId, 32, items[size_t(i)].sDevId);
    p.dwConnMode = NPC_DWORD(connMode);
    p.dwDevType = i == 0 ? 0 : 1;
    p.dwVendorId = NPC_DWORD(vendorId);
    // The device's entry carries the number of channels, and each channel's entry its own index
    // from 0. With 4 channels, item 0 gets 4, item 1 gets channel 0 and item 4 gets channel 3.
    MakeConnText(&p, fn, vendorId, zvid, addr, port, user, pwd, i == 0 ? channelCount : i - 1,
                 streamNo);
    p.ucIfPtz = 1;
    p.ucIfVocTalk = 1;
    // A failed entry does not stop the loop, so the remaining items still get theirs.
    if (!UpdateDevParam(c, p))
      npc::LogF(2, "%s NPC_F_MPI_MON_CLT_PR_DevParamList_UpdateDevParam_Lock fail.", fn);
    std::memset(p.sConnParam, 0, sizeof p.sConnParam);
  }
  // Requested once, after all items are in the lists.
  NPC_F_MPI_MON_CLT_PR_SLPS_RequestListRefresh(c);
  return 1;
}

NPC_BOOL NPC_F_MPI_MON_CLT_KPS_AddCommonCamera(NPC_HANDLE h, NPC_DWORD parentId,
                                               NPC_INT connMode, NPC_INT vendorId,
                                               const NPC_CHAR* name, const NPC_CHAR* zvid,
                                               const NPC_CHAR* addr, NPC_USHORT port,
                                               const NPC_CHAR* user, const NPC_CHAR* pwd,
                                               NPC_INT streamNo, NPC_INT channel,
                                               _NPC_S_MPI_MON_DEV_NODE* out) {
  static const char* fn = "NPC_F_MPI_MON_CLT_KPS_AddCommonCamera";
  Client* c = C(h);
  if (!c) return ParamError("in_hMonClient"), 0;
  if (!GoodText(name, 128, false)) return ParamError("in_pName."), 0;
  if (connMode < 0 || connMode > 3) return ParamError("i_iConnMode."), 0;
  if (!CheckConnTexts(connMode, zvid, addr, port) || !CheckUserPwd(user, pwd)) return 0;
  // Unlike the catalog and the older add, this call insists on an output node, and it does so
  // before anything is sent.
  if (!out) return ParamError("out_pDevNode."), 0;
  if (!NPC_F_MPI_MON_CLT_PR_CheckLogin(c)) return 0;
  auto b = Body(NPC_D_MONA_MPR_ADD_CAMERA_NODE_BODY, c->dwLoginId.load());
  // The common front leaves bytes 376 to 411 of this longer body at zero; in the answer the same
  // range carries the new ids.
  AddFront(&b, parentId, name, connMode, vendorId, zvid, addr, port, user, pwd,
           NPC_USHORT(channel), NPC_USHORT(streamNo));
  NPC_C_MPI_MON_ServerAnswer ans;
  const bool ok = NPC_F_MPI_MON_CLT_PR_CallServer(
      c, NPC_D_MONA_MPR_ADD_CAMERA_NODE, b.data(), NPC_INT(b.size()),
      T(c, "Add common camera", "添加通用摄像机"), nullptr, &ans);
  Wipe(&b);
  if (!ok) return 0;
  // Node id at 376 and device id at 380 with 32 bytes make 412 the least that can be read. As with
  // a device add, a short answer comes after the server accepted the request, hence the refresh
  // before failing.
  if (!ans.pBuf || ans.iLength < 412) {
    NPC_F_MPI_MON_CLT_PR_SLPS_RequestListRefresh(c);
    NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(
        1, npc::Format("%s answer of %d bytes is too short.", fn, int(ans.iLength)).c_str());
    return 0;
  }
  out->dwNodeId = npc::RdLe32(ans.pBuf + 376);
  // The parent is the one asked for; the answer is read for the two new ids alone.
  out->dwParentNodeId = parentId;
  CopyOut(out->sDevId, 32, npc::RdFixedStr(ans.pBuf + 380, 32).c_str());
  out->dwNodeType = 2;
  out->usVendorId = NPC_USHORT(vendorId & 0xFFFF);
  // Index 0 gives the name without a number, as a camera is a single item.
  NodeName(out->sNodeName, name, 0);
  out->ucOnline = 1;
  if (!NPC_F_MPI_MON_CLT_PR_DevList_AddUpdateDevNodeData(c, *out))
    npc::LogF(2, "%s NPC_F_MPI_MON_CLT_PR_DevList_AddUpdateDevNodeData fail.", fn);
  Param p;
  CopyOut(p.sDevId, 32, out->sDevId);
  p.dwConnMode = NPC_DWORD(connMode);
  // A camera is stored like a channel of a device: node type 2 with device type 1.
  p.dwDevType = 1;
  p.dwVendorId = NPC_DWORD(vendorId);
  // The channel is used as given, without the shift by one that a device's items need.
  MakeConnText(&p, fn, vendorId, zvid, addr, port, user, pwd, channel, streamNo);
  p.ucIfPtz = 1;
  p.ucIfVocTalk = 1;
  if (!UpdateDevParam(c, p))
    npc::LogF(2, "%s NPC_F_MPI_MON_CLT_PR_DevParamList_UpdateDevParam_Lock fail.", fn);
  std::memset(p.sConnParam, 0, sizeof p.sConnParam);
  NPC_F_MPI_MON_CLT_PR_SLPS_RequestListRefresh(c);
  return 1;
}

NPC_BOOL NPC_F_MPI_MON_CLT_KPS_AddCatalogNode(NPC_HANDLE h, NPC_DWORD parentId,
                                              const NPC_CHAR* name, _NPC_S_MPI_MON_DEV_NODE* out) {
  Client* c = C(h);
  if (!c) return ParamError("in_hMonClient"), 0;
  // The limit is 127 bytes. An empty name gets through, since this check does not go by GoodText.
  if (!name || Len(name, 129) >= 128) return ParamError("in_pNodeName"), 0;
  if (!NPC_F_MPI_MON_CLT_PR_CheckLogin(c)) return 0;
  auto b = Body(NPC_D_MONA_MPR_ADD_DIR_NODE_BODY, c->dwLoginId.load());
  npc::WrLe32(b.data() + 4, parentId);
  Text(&b, 8, 128, name);
  NPC_C_MPI_MON_ServerAnswer ans;
  if (!NPC_F_MPI_MON_CLT_PR_CallServer(c, NPC_D_MONA_MPR_ADD_DIR_NODE, b.data(), NPC_INT(b.size()),
                                       T(c, "Add catalog node", "添加目录节点"), nullptr, &ans))
    return 0;
  // The answer repeats the layout of the request, and the id follows the name: 8 + 128 = 136, so
  // at least 140 bytes are needed.
  if (!ans.pBuf || ans.iLength < 140) {
    NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(
        1, npc::Format("NPC_F_MPI_MON_CLT_KPS_AddCatalogNode answer of %d bytes is too short.",
                       int(ans.iLength)).c_str());
    return 0;
  }
  Node node;
  // The local list needs a node in any case, so a local one stands in when the caller wants none.
  Node* o = out ? out : &node;
  o->dwNodeId = npc::RdLe32(ans.pBuf + 136);
  o->dwParentNodeId = parentId;
  o->ucIdType = 0;
  // Type 0 marks a directory. It has no device, so no connection entry is made for it.
  o->dwNodeType = 0;
  CopyOut(o->sNodeName, 128, name);
  if (!NPC_F_MPI_MON_CLT_PR_DevList_AddUpdateDevNodeData(c, *o))
    npc::LogF(2, "NPC_F_MPI_MON_CLT_KPS_AddCatalogNode "
                 "NPC_F_MPI_MON_CLT_PR_DevList_AddUpdateDevNodeData fail.");
  return 1;
}

NPC_BOOL NPC_F_MPI_MON_CLT_KPS_ModifyNodeName(NPC_HANDLE h, NPC_DWORD nodeId, const NPC_CHAR* name) {
  Client* c = C(h);
  if (!c) return ParamError("in_hMonClient"), 0;
  // Id 0 is refused here, before the login check and the server call.
  if (nodeId == 0) return ParamError("in_dwNodeId"), 0;
  if (!name || Len(name, 129) >= 128) return ParamError("in_pNodeName"), 0;
  if (!NPC_F_MPI_MON_CLT_PR_CheckLogin(c)) return 0;
  auto b = Body(NPC_D_MONA_MPR_MODIFY_NODE_NAME_BODY, c->dwLoginId.load());
  npc::WrLe32(b.data() + 4, nodeId);
  Text(&b, 8, 128, name);
  if (!NPC_F_MPI_MON_CLT_PR_CallServer(c, NPC_D_MONA_MPR_MODIFY_NODE_NAME, b.data(),
                                       NPC_INT(b.size()), T(c, "Modify node name", "修改节点名称"),
                                       nullptr, nullptr))
    return 0;
  // Same order as in the other edits: the local name is changed after the server has accepted it,
  // and a failure there is logged.
  if (!NPC_F_MPI_MON_CLT_PR_DevList_UpdateDevName(c, nodeId, name))
    npc::LogF(2, "NPC_F_MPI_MON_CLT_KPS_ModifyNodeName NPC_F_MPI_MON_CLT_PR_DevList_UpdateDevName fail.");
  return 1;
}

NPC_BOOL NPC_F_MPI_MON_CLT_KPS_ModifyP2pDevConnParam(NPC_HANDLE h, NPC_DWORD nodeId,
                                                     const NPC_CHAR* text, const NPC_CHAR* zvid,
                                                     const NPC_CHAR* user, const NPC_CHAR* pwd,
                                                     NPC_INT streamChange, NPC_INT streamNo) {
  Client* c = C(h);
  if (!c) return ParamError("in_hMonClient"), 0;
  // A missing text counts as an empty one.
  auto bad = [](const char* s) { return HasComma(s) || Len(s, 33) >= 32; };
  // The comma operator discards whatever the call returns and yields 0. Each field has its own
  // message, so the caller can tell which one was refused.
  if (bad(zvid)) return NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(12, "参数错误：设备ZVID错误。"), 0;
  if (bad(user)) return NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(12, "参数错误：用户名错误。"), 0;
  if (bad(pwd)) return NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(12, "参数错误：密码错误。"), 0;
  if (!NPC_F_MPI_MON_CLT_PR_CheckLogin(c)) return 0;
  auto b = Body(NPC_D_MONA_MPR_MODIFY_P2P_BODY, c->dwLoginId.load());
  npc::WrLe32(b.data() + 4, nodeId);
  // The four texts take 32 bytes each from offset 8, which puts the last at 104 and the two
  // numbers at 136 and 140. The first text is not checked for length and is cut to its field.
  Text(&b, 8, 32, text);
  Text(&b, 40, 32, zvid);
  Text(&b, 72, 32, user);
  Text(&b, 104, 32, pwd);
  npc::WrLe32(b.data() + 136, NPC_DWORD(streamChange));
  npc::WrLe32(b.data() + 140, NPC_DWORD(streamNo));
  const bool ok = NPC_F_MPI_MON_CLT_PR_CallServer(
      c, NPC_D_MONA_MPR_MODIFY_P2P_DEV_PARAM, b.data(), NPC_INT(b.size()),
      T(c, "Modify p2p dev conn param", "修改P2P设备连接参数"), nullptr, nullptr);
  Wipe(&b);
  if (!ok) return 0;
  // The change is applied to the node and its subnodes alike. Address and port are passed as empty
  // and 0, as this request has neither. The server gets streamChange as given, the local lists get
  // it reduced to 1 or 0.
  if (!NPC_F_MPI_MON_CLT_PR_DevList_ModifyNodeAndSubNodeConnParam(
          c, nodeId, zvid ? zvid : "", "", 0, user ? user : "", pwd ? pwd : "", -1,
          streamChange ? 1 : 0, streamNo))
    npc::LogF(2, "NPC_F_MPI_MON_CLT_KPS_ModifyP2pDevConnParam "
                 "NPC_F_MPI_MON_CLT_PR_DevList_ModifyNodeAndSubNodeConnParam fail.");
  return 1;
}

NPC_BOOL NPC_F_MPI_MON_CLT_KPS_ModifyCommonDevAndCamera(NPC_HANDLE h, NPC_DWORD nodeId,
                                                        const NPC_CHAR* zvid, const NPC_CHAR* addr,
                                                        NPC_USHORT port, const NPC_CHAR* user,
                                                        const NPC_CHAR* pwd, NPC_INT channel,
                                                        NPC_INT streamNo, NPC_INT streamChange) {
  Client* c = C(h);
  if (!c) return ParamError("in_hMonClient."), 0;
  Node node;
  Param p;
  // The connection mode is not an argument; it is looked up from the local entry of the node's
  // device. The node must therefore be known locally, and a directory, type 0, is refused because
  // it has no device.
  if (!NPC_F_MPI_MON_CLT_PR_DevList_QueryDevNodeDataByNodeId_Lock(c, nodeId, &node) ||
      node.dwNodeType == 0 ||
      !NPC_F_MPI_MON_CLT_PR_UserDevList_QueryDevParamByDevId(c, node.sDevId, &p))
    return ParamError("in_pDevAddr."), 0;
  std::memset(p.sConnParam, 0, sizeof p.sConnParam);
  const NPC_DWORD mode = p.dwConnMode;
  // The stored mode decides which texts are required, so a caller has to pass the kind that fits
  // the existing device. Mode 1 can be added through the common calls but cannot be changed
  // through this one.
  if (mode == 2 || mode == 3) {
    if (!GoodText(zvid, 32)) return ParamError("in_pDevZvid."), 0;
  } else if (mode == 0) {
    if (!GoodText(addr, 128)) return ParamError("in_pDevAddr."), 0;
    if (port == 0) return ParamError("in_usDevPort."), 0;
  } else if (mode == 1) {
    return ParamError("in_pDevAddr."), 0;
  } else {
    return ParamError("i_iConnMode."), 0;
  }
  if (!CheckUserPwd(user, pwd)) return 0;
  if (!NPC_F_MPI_MON_CLT_PR_CheckLogin(c)) return 0;
  // Modes 0, 2 and 3 are what the checks above let through, so anything but 0 is one of the two
  // zvid modes.
  const bool cloud = mode != 0;
  auto b = Body(NPC_D_MONA_MPR_MODIFY_CONN_BODY, c->dwLoginId.load());
  npc::WrLe32(b.data() + 4, nodeId);
  // One of the two groups is filled: the zvid at 8, or the address at 40 with the port at 168. The
  // other stays zero.
  if (cloud) {
    Text(&b, 8, 32, zvid);
  } else {
    Text(&b, 40, 128, addr);
    npc::WrLe16(b.data() + 168, port);
  }
  Text(&b, 172, 32, user);
  if (pwd) Text(&b, 204, 32, pwd);
  // The value is reduced to 16 bits: the -1 that the device wrappers pass goes out as 65535. The
  // local update below receives it unreduced.
  npc::WrLe16(b.data() + 236, NPC_USHORT(channel));
  npc::WrLe16(b.data() + 238, NPC_USHORT(streamNo));
  npc::WrLe32(b.data() + 240, NPC_DWORD(streamChange));
  const bool ok = NPC_F_MPI_MON_CLT_PR_CallServer(
      c, NPC_D_MONA_MPR_MODIFY_DEV_CONN_PARAM, b.data(), NPC_INT(b.size()),
      T(c, "Modify common dev connect param", "修改通用设备连接参数"), nullptr, nullptr);
  Wipe(&b);
  if (!ok) return 0;
  // The choices by mode pass on just the texts that were checked above. The unused zvid or address
  // may be null and is replaced by an empty text.
  if (!NPC_F_MPI_MON_CLT_PR_DevList_ModifyNodeAndSubNodeConnParam(
          c, nodeId, cloud ? zvid : "", cloud ? "" : addr, cloud ? 0 : port, user,
          pwd ? pwd : "", channel, streamChange ? 1 : 0, streamNo))
    npc::LogF(2, "NPC_F_MPI_MON_CLT_KPS_ModifyCommonDevAndCamera "
                 "NPC_F_MPI_MON_CLT_PR_DevList_ModifyNodeAndSubNodeConnParam fail.");
  return 1;
}

// ---------------------------------------------------------------- wrappers

namespace {
NPC_INT VendorOf(const char* zvid) {
  // The parser's result is not examined; if it stores nothing, the vendor id remains 0.
  NPC_INT v = 0;
  NPC_F_MPI_MON_CLT_PR_ParserVendorIdByZvid(zvid ? zvid : "", &v);
  return v;
}
// Shared by the add wrappers for parent ids and by the modify wrappers for node ids; a null
// pointer becomes 0 in both.
NPC_DWORD Parent(const NPC_DWORD* p) { return p ? *p : 0; }
}  // namespace

NPC_BOOL NPC_F_MPI_MON_CLT_RAT_AddP2pCloudDev(NPC_HANDLE h, const NPC_DWORD* parentId,
                                              const NPC_CHAR* name, const NPC_CHAR* zvid,
                                              const NPC_CHAR* user, const NPC_CHAR* pwd,
                                              NPC_INT streamNo, NPC_INT channelCount,
                                              NPC_INT bufferSize, NPC_CHAR* nodes,
                                              NPC_INT* itemCount) {
  // The number after the parent is the connection mode, here 2. The vendor is derived from the
  // zvid, so the caller does not supply it, and address and port are not needed in this mode.
  return NPC_F_MPI_MON_CLT_KPS_AddCommonDev(h, Parent(parentId), 2, VendorOf(zvid), name, zvid,
                                            nullptr, 0, user, pwd, streamNo, channelCount,
                                            bufferSize, nodes, itemCount);
}

NPC_BOOL NPC_F_MPI_MON_CLT_RAT_AddCloudStreamDev(NPC_HANDLE h, const NPC_DWORD* parentId,
                                                 const NPC_CHAR* name, const NPC_CHAR* zvid,
                                                 const NPC_CHAR* user, const NPC_CHAR* pwd,
                                                 NPC_INT streamNo, NPC_INT channelCount,
                                                 NPC_INT bufferSize, NPC_CHAR* nodes,
                                                 NPC_INT* itemCount) {
  // Differs from the P2P form in the mode alone, which is 3.
  return NPC_F_MPI_MON_CLT_KPS_AddCommonDev(h, Parent(parentId), 3, VendorOf(zvid), name, zvid,
                                            nullptr, 0, user, pwd, streamNo, channelCount,
                                            bufferSize, nodes, itemCount);
}

NPC_BOOL NPC_F_MPI_MON_CLT_RAT_AddP2pCloudCamera(NPC_HANDLE h, const NPC_DWORD* parentId,
                                                 const NPC_CHAR* name, const NPC_CHAR* zvid,
                                                 const NPC_CHAR* user, const NPC_CHAR* pwd,
                                                 NPC_INT streamNo, NPC_INT channel,
                                                 _NPC_S_MPI_MON_DEV_NODE* out) {
  // Camera counterpart with mode 2; channel is the single channel to use, where the device form
  // takes a count.
  return NPC_F_MPI_MON_CLT_KPS_AddCommonCamera(h, Parent(parentId), 2, VendorOf(zvid), name, zvid,
                                               nullptr, 0, user, pwd, streamNo, channel, out);
}

NPC_BOOL NPC_F_MPI_MON_CLT_RAT_AddCloudStreamCamera(NPC_HANDLE h, const NPC_DWORD* parentId,
                                                    const NPC_CHAR* name, const NPC_CHAR* zvid,
                                                    const NPC_CHAR* user, const NPC_CHAR* pwd,
                                                    NPC_INT streamNo, NPC_INT channel,
                                                    _NPC_S_MPI_MON_DEV_NODE* out) {
  // Mode 3 for a single camera.
  return NPC_F_MPI_MON_CLT_KPS_AddCommonCamera(h, Parent(parentId), 3, VendorOf(zvid), name, zvid,
                                               nullptr, 0, user, pwd, streamNo, channel, out);
}

NPC_BOOL NPC_F_MPI_MON_CLT_RAT_AddDirectDev(NPC_HANDLE h, const NPC_DWORD* parentId,
                                            NPC_INT vendorId, const NPC_CHAR* name,
                                            const NPC_CHAR* addr, NPC_USHORT port,
                                            const NPC_CHAR* user, const NPC_CHAR* pwd,
                                            NPC_INT streamNo, NPC_INT channelCount,
                                            NPC_INT bufferSize, NPC_CHAR* nodes,
                                            NPC_INT* itemCount) {
  // Mode 0 needs address and port and has no zvid to derive a vendor from, so the vendor is the
  // caller's argument.
  return NPC_F_MPI_MON_CLT_KPS_AddCommonDev(h, Parent(parentId), 0, vendorId, name, nullptr, addr,
                                            port, user, pwd, streamNo, channelCount, bufferSize,
                                            nodes, itemCount);
}

NPC_BOOL NPC_F_MPI_MON_CLT_RAT_AddDirectCamera(NPC_HANDLE h, const NPC_DWORD* parentId,
                                               NPC_INT vendorId, const NPC_CHAR* name,
                                               const NPC_CHAR* addr, NPC_USHORT port,
                                               const NPC_CHAR* user, const NPC_CHAR* pwd,
                                               NPC_INT streamNo, NPC_INT channel,
                                               _NPC_S_MPI_MON_DEV_NODE* out) {
  // Mode 0 again, for one camera on the given channel.
  return NPC_F_MPI_MON_CLT_KPS_AddCommonCamera(h, Parent(parentId), 0, vendorId, name, nullptr,
                                               addr, port, user, pwd, streamNo, channel, out);
}

NPC_BOOL NPC_F_MPI_MON_CLT_RAT_ModifyP2pCloudDev(NPC_HANDLE h, const NPC_DWORD* nodeId,
                                                 const NPC_CHAR* zvid, const NPC_CHAR* user,
                                                 const NPC_CHAR* pwd, NPC_INT streamChange,
                                                 NPC_INT streamNo) {
  // The last two arguments change places: callers give streamChange before streamNo, the common
  // function takes them the other way round. Both are plain integers, so the compiler would not
  // notice a mix-up.
  return NPC_F_MPI_MON_CLT_KPS_ModifyCommonDevAndCamera(h, Parent(nodeId), zvid, "", 0, user, pwd,
                                                        -1, streamNo, streamChange);
}

NPC_BOOL NPC_F_MPI_MON_CLT_RAT_ModifyCloudStreamDev(NPC_HANDLE h, const NPC_DWORD* nodeId,
                                                    const NPC_CHAR* zvid, const NPC_CHAR* user,
                                                    const NPC_CHAR* pwd, NPC_INT streamChange,
                                                    NPC_INT streamNo) {
  // The call is identical to the P2P one because the common function reads the mode from the
  // stored entry. The name of the wrapper does not select it.
  return NPC_F_MPI_MON_CLT_KPS_ModifyCommonDevAndCamera(h, Parent(nodeId), zvid, "", 0, user, pwd,
                                                        -1, streamNo, streamChange);
}

NPC_BOOL NPC_F_MPI_MON_CLT_RAT_ModifyP2pCloudCamera(NPC_HANDLE h, const NPC_DWORD* nodeId,
                                                    const NPC_CHAR* zvid, const NPC_CHAR* user,
                                                    const NPC_CHAR* pwd, NPC_INT channel,
                                                    NPC_INT streamChange, NPC_INT streamNo) {
  // Camera forms pass a real channel where the device forms pass -1.
  return NPC_F_MPI_MON_CLT_KPS_ModifyCommonDevAndCamera(h, Parent(nodeId), zvid, "", 0, user, pwd,
                                                        channel, streamNo, streamChange);
}

NPC_BOOL NPC_F_MPI_MON_CLT_RAT_ModifyCloudStreamCamera(NPC_HANDLE h, const NPC_DWORD* nodeId,
                                                       const NPC_CHAR* zvid, const NPC_CHAR* user,
                                                       const NPC_CHAR* pwd, NPC_INT channel,
                                                       NPC_INT streamChange, NPC_INT streamNo) {
  return NPC_F_MPI_MON_CLT_KPS_ModifyCommonDevAndCamera(h, Parent(nodeId), zvid, "", 0, user, pwd,
                                                        channel, streamNo, streamChange);
}

NPC_BOOL NPC_F_MPI_MON_CLT_RAT_ModifyDirectDev(NPC_HANDLE h, const NPC_DWORD* nodeId, NPC_INT,
                                               const NPC_CHAR* addr, NPC_USHORT port,
                                               const NPC_CHAR* user, const NPC_CHAR* pwd,
                                               NPC_INT streamChange, NPC_INT streamNo) {
  // The vendor argument is left unnamed because it is not used: a change of connection keeps the
  // stored vendor.
  return NPC_F_MPI_MON_CLT_KPS_ModifyCommonDevAndCamera(h, Parent(nodeId), "", addr, port, user,
                                                        pwd, -1, streamNo, streamChange);
}

NPC_BOOL NPC_F_MPI_MON_CLT_RAT_ModifyDirectCamera(NPC_HANDLE h, const NPC_DWORD* nodeId, NPC_INT,
                                                  const NPC_CHAR* addr, NPC_USHORT port,
                                                  const NPC_CHAR* user, const NPC_CHAR* pwd,
                                                  NPC_INT channel, NPC_INT streamChange,
                                                  NPC_INT streamNo) {
  // As for the device form, the vendor is ignored; the channel is passed on.
  return NPC_F_MPI_MON_CLT_KPS_ModifyCommonDevAndCamera(h, Parent(nodeId), "", addr, port, user,
                                                        pwd, channel, streamNo, streamChange);
}

// ---------------------------------------------------------------- vendors

namespace {
struct VendorName {
  NPC_DWORD id;
  const char* name;
};
// The array has the declared count, so a surplus entry does not compile. A missing one would leave
// a null name, which the strlen in NPC_F_MPI_MON_CLT_GetProVendorList cannot take, so the count
// and this table have to change together. The names are UTF-8.
constexpr VendorName kVendors[NPC_D_MPI_MON_PRO_VENDOR_COUNT] = {
    {1004, "OWSP"},    {1009, "ZVSP"},    {2020, "大华"}, {2050, "汉邦"},
    {2060, "雄迈"},    {2150, "安联"},    {2160, "佳可"}, {2170, "qihan"},
};
}  // namespace

NPC_INT NPC_F_MPI_MON_CLT_GetProVendorList(NPC_INT* count, _NPC_S_MPI_MON_PRO_VENDOR* records) {
  // count is an output and is not read as a capacity, so the caller must provide room for
  // NPC_D_MPI_MON_PRO_VENDOR_COUNT records.
  if (!count || !records) return 0;
  for (NPC_INT i = 0; i < NPC_D_MPI_MON_PRO_VENDOR_COUNT; ++i) {
    records[i].dwVendorId = kVendors[i].id;
    const size_t n = std::strlen(kVendors[i].name);
    // n + 1 includes the terminator. The name is copied without a length check, so a name added to
    // the table has to fit the record's field.
    std::memcpy(records[i].sName, kVendors[i].name, n + 1);
  }
  *count = NPC_D_MPI_MON_PRO_VENDOR_COUNT;
  return NPC_D_MPI_MON_PRO_VENDOR_COUNT;
}

bool NPC_F_MPI_MON_CLT_PR_VendorNameGbk(const char* utf8, char* out, size_t outSize) {
  if (!utf8 || !out || outSize == 0) return false;
  iconv_t cd = iconv_open("GBK", "UTF-8");
  // iconv_open signals failure with -1 cast to its handle type, not with null.
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  // iconv advances a pointer to non-const text, so it is given a private copy and the caller's
  // string is left alone.
  std::string in(utf8);
  char* src = in.data();
  size_t srcLeft = in.size();
  char* dst = out;
  // One byte is held back for the terminator. Two Chinese characters take 6 bytes in UTF-8 and 4
  // in GBK, so outSize must be at least 5 for them.
  size_t dstLeft = outSize - 1;
  const size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
  // Closed before the result is judged, so no path leaves the descriptor open.
  iconv_close(cd);
  // Conversion fails for malformed input, for a character GBK lacks and for a full output buffer.
  // Part of the text may have been written by then, so the output is reset to empty and no half
  // name is seen.
  if (r == size_t(-1) || srcLeft != 0) {
    out[0] = 0;
    return false;
  }
  *dst = 0;
  return true;
}
