/*
 * Builds camera objects for a monitor client from a device id or from explicit login details. For
 * a device id, connection parameters come from the client's user device list when it holds a
 * usable entry, otherwise from a server query, and the connection mode then picks a server camera
 * or a bus camera. A configuration camera skips both lookups and formats its own connection text.
 * Settings such as language and timeouts are read from the shared client record at the moment of
 * creation. Local buffers of connection text are zeroed once the factory has been called.
 */
#include "npc/client/NPC_MPI_MON_ClientCamera.h"

#include <cstdio>
#include <cstring>

#include "npc/bus/NPC_MPI_MON_VCP_ConnParam.h"
#include "npc/camera/NPC_MPI_MON_CameraFactory.h"
#include "npc/client/NPC_MPI_MON_ClientPr.h"
#include "npc/client/NPC_MPI_MON_DevTree.h"
#include "npc/client/NPC_MPI_MON_ServerCall.h"
#include "npc/client/NPC_VP_COM_Server.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"

namespace {

using Client = _NPC_S_MPI_MON_CLIENT_DATA;

// Copies at most size - 1 bytes and terminates the result, so 40 characters into a 32-byte buffer
// keep the first 31. A null src gives an empty string. size must be at least 1, because size - 1
// would wrap at 0.
void CopyText(char* dst, size_t size, const char* src) {
  size_t n = src ? strnlen(src, size - 1) : 0;
  if (n) std::memcpy(dst, src, n);
  dst[n] = 0;
}

struct VendorTexts {
  char text1[32] = {};
  char text2[32] = {};
};

// Snapshots both vendor texts under one hold of clientLock, so the caller can go on to the camera
// factory without holding the lock.
VendorTexts Texts(Client* c) {
  VendorTexts v;
  std::lock_guard<std::mutex> lk(c->clientLock);
  CopyText(v.text1, sizeof v.text1, c->sVendorClientFlag1);
  CopyText(v.text2, sizeof v.text2, c->sVendorClientFlag2);
  return v;
}

}  // namespace

NPC_I_MPI_MON_Camera* NPC_F_MPI_MON_CLT_PR_NewBusCamera(Client* c, NPC_INT connMode,
                                                       const NPC_CHAR* ident, NPC_DWORD vendorId,
                                                       const NPC_CHAR* connText) {
  const VendorTexts vt = Texts(c);
  return NPC_F_MPI_MON_PR_NewCamera(connMode, c->hBus, c, c->hServerRpc.load(), ident, vendorId,
                                    vt.text1, vt.text2, connText, c->iMsgLanguage.load(),
                                    c->iCameraRequTimeoutMs.load(), c->iMediaTimeoutSec.load());
}

namespace {

void CreatedPrompt(Client* c) {
  NPC_F_LOG_SR_ShowInfo(NPC_F_MPI_MON_CLT_PR_Text(c, "Create camera success!", "创建摄像机成功！"));
}

}  // namespace

const NPC_CHAR* NPC_F_MPI_MON_CLT_VERSION() { return "2.7.4"; }

// Sends one fixed-size record and reads the answer by byte offset. Each output pointer may be null
// and is then skipped; connText needs room for 1024 bytes and each address for 128. Outputs are
// written only after the answer has passed the length check, so a failed call leaves them as they
// were.
NPC_BOOL NPC_F_MPI_MON_CLT_QueryDevConnParam(NPC_HANDLE h, const NPC_CHAR* devId, NPC_INT* devType,
                                             NPC_INT* connMode, NPC_INT* vendorId,
                                             NPC_CHAR* connText, NPC_CHAR* srvAddr,
                                             NPC_USHORT* srvPort, NPC_CHAR* srvAddr2,
                                             NPC_USHORT* srvPort2) {
  auto* c = static_cast<Client*>(h);
  if (!c) {
    npc::LogF(2, "NPC_F_MPI_MON_CLT_QueryDevConnParam in_hMonClient error.");
    return 0;
  }
  NPC_BYTE body[NPC_D_MONA_GET_DEV_CONNECT_INFO_SIZE] = {};
  npc::WrLe32(body, c->dwLoginId.load());
  npc::WrFixedStr(body + 4, 32, devId ? devId : "");
  npc::WrFixedStr(body + 36, 128, c->sAuthServerAddr);
  npc::WrLe16(body + 164, c->usAuthServerPort);
  NPC_C_MPI_MON_ServerAnswer ans;
  const char* op = NPC_F_MPI_MON_CLT_PR_Text(c, "Query dev connect param", "查询设备连接参数");
  if (!NPC_F_MPI_MON_CLT_PR_CallServer(c, NPC_D_MONA_GET_DEV_CONNECT_INFO, body, sizeof body, op,
                                       nullptr, &ans))
    return 0;
  // The last field read below is two bytes at offset 1462, so a shorter answer must not get past
  // this point. A longer one is accepted.
  if (!ans.pBuf || ans.iLength < NPC_INT(NPC_D_MONA_GET_DEV_CONNECT_INFO_SIZE)) {
    NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(
        9, npc::Format("%s: answer of %d bytes refused.", op, ans.pBuf ? ans.iLength : 0).c_str());
    return 0;
  }
  const NPC_BYTE* a = ans.pBuf;
  if (devType) *devType = NPC_INT(npc::RdLe32(a + 168));
  if (connMode) *connMode = NPC_INT(npc::RdLe32(a + 172));
  if (vendorId) *vendorId = NPC_INT(npc::RdLe32(a + 176));
  if (connText) CopyText(connText, 1024, npc::RdFixedStr(a + 180, 1024).c_str());
  if (srvAddr) CopyText(srvAddr, 128, npc::RdFixedStr(a + 1204, 128).c_str());
  if (srvPort) *srvPort = npc::RdLe16(a + 1332);
  const std::string second = npc::RdFixedStr(a + 1334, 128);
  const NPC_USHORT secondPort = npc::RdLe16(a + 1462);
  // The second server counts only as a complete pair: an address with port 0 is reported as an
  // empty string and port 0.
  const bool haveSecond = !second.empty() && secondPort != 0;
  if (srvAddr2) CopyText(srvAddr2, 128, haveSecond ? second.c_str() : "");
  if (srvPort2) *srvPort2 = haveSecond ? secondPort : 0;
  std::memset(ans.pBuf, 0, size_t(ans.iLength));
  return 1;
}

// Returns null on failure with the reason in the last error. A failed parameter query ends as code
// 2, replacing any code the query itself set, such as 9 for a short answer.
NPC_I_MPI_MON_Camera* NPC_F_MPI_MON_CreateCamera(NPC_HANDLE h, const NPC_CHAR* devId) {
  auto* c = static_cast<Client*>(h);
  if (!c) {
    NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(1, "客户端句柄为空。");
    return nullptr;
  }
  char id[32] = {};
  CopyText(id, sizeof id, devId);
  NPC_INT devType = 0, connMode = 0, vendor = 0;
  char connText[1024] = {};
  char srv[128] = {}, srv2[128] = {};
  NPC_USHORT port = 0, port2 = 0;
  _NPC_S_SMP_COM_BODY_MONA_DEV_PARAM p;
  bool fromList = false;
  // A list entry is used only for modes 0 and 2, since this path fills no server addresses or
  // ports. Any other mode, a missing entry or a null devId goes to the server query.
  if (devId && NPC_F_MPI_MON_CLT_PR_UserDevList_QueryDevParamByDevId(c, id, &p) &&
      (p.dwConnMode == 0 || p.dwConnMode == 2)) {
    devType = NPC_INT(p.dwDevType);
    connMode = NPC_INT(p.dwConnMode);
    vendor = NPC_INT(p.dwVendorId);
    CopyText(connText, sizeof connText, p.sConnParam);
    fromList = true;
  }
  // Runs whether or not the entry was used; connText already holds the copy that is needed.
  std::memset(p.sConnParam, 0, sizeof p.sConnParam);
  if (!fromList &&
      !NPC_F_MPI_MON_CLT_QueryDevConnParam(c, devId ? devId : "", &devType, &connMode, &vendor,
                                           connText, srv, &port, srv2, &port2)) {
    NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(2, "查询设备连接参数失败。");
    return nullptr;
  }
  // The translation works in place on a copy, and both camera branches below receive the mapped
  // id.
  NPC_DWORD mapped = NPC_DWORD(vendor);
  NPC_F_MPI_MON_CLT_PR_TransVendorId(c, &mapped);
  NPC_I_MPI_MON_Camera* cam = nullptr;
  if (NPC_F_MPI_MON_IsServerConnMode(connMode)) {
    cam = NPC_F_MPI_MON_PR_NewServerCamera(connMode, c, c->hServerRpc.load(), devId ? devId : "",
                                           mapped, connText, srv, port, srv2, port2,
                                           c->iMsgLanguage.load(), c->iCameraRequTimeoutMs.load(),
                                           c->iMediaTimeoutSec.load());
    // Cleared before the null check, so the text is wiped on failure as well.
    std::memset(connText, 0, sizeof connText);
    if (!cam) {
      NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(1, "创建摄像机失败。");
      return nullptr;
    }
    CreatedPrompt(c);
    return cam;
  }
  cam = NPC_F_MPI_MON_CLT_PR_NewBusCamera(c, connMode, devId ? devId : "", mapped, connText);
  std::memset(connText, 0, sizeof connText);
  if (!cam) {
    NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(1, "创建摄像机失败。");
    return nullptr;
  }
  CreatedPrompt(c);
  return cam;
}

// Needs no device list entry or server query: the connection text is formatted from the arguments,
// and the mode is fixed at 2. Unlike the device-id path, vendorId is passed on without
// translation.
NPC_I_MPI_MON_Camera* NPC_F_MPI_MON_CreateCfgCamera(NPC_HANDLE h, NPC_INT vendorId,
                                                   const NPC_CHAR* devId, const NPC_CHAR* user,
                                                   const NPC_CHAR* pwd) {
  auto* c = static_cast<Client*>(h);
  if (!c) {
    NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(1, "客户端句柄为空。");
    return nullptr;
  }
  char connText[1024] = {};
  if (!NPC_F_MPI_MON_VCP_P2PGeneral_SetConnParam(connText, vendorId, devId, "255.255.255.255", 0,
                                                 user, pwd, 0, 0)) {
    NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(1, "设置通用P2P连接参数失败。");
    return nullptr;
  }
  char id[64] = {};
  // The device id is cut to 31 characters before the suffix, so the result always fits: "cam7"
  // becomes "cam7:0", and a null devId becomes ":0".
  snprintf(id, sizeof id, "%.31s:0", devId ? devId : "");
  NPC_I_MPI_MON_Camera* cam =
      NPC_F_MPI_MON_CLT_PR_NewBusCamera(c, 2, id, NPC_DWORD(vendorId), connText);
  std::memset(connText, 0, sizeof connText);
  if (!cam) {
    NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(1, "创建摄像机失败。");
    return nullptr;
  }
  // The base of a configuration camera names no device.
  cam->NPC_F_MPI_MON_Camera_SetBaseFields(2, 0, c, c->hServerRpc.load(), "", "");
  CreatedPrompt(c);
  return cam;
}
