// Fuzz target for the stream-server camera's server data: pushed media and
// alarm packets and download data records split across pulls. The transport
// client is replaced here: its "server" answers the connect and serves the
// download pulls from the input.
//
// Input: one byte n, then n pushes (u16 length + bytes, each handed to the
// receive callback as one packet from its 24-byte head on), then the rest is
// the download stream, cut into pulls by the byte that precedes each slice.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "npc/camera/NPC_VPI_NSPB_Camera.h"
#include "npc/net/NPC_SMP_COM_TRANS_PrWork.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"

namespace {
const uint8_t* g_down = nullptr;
size_t g_downLen = 0;
int g_dummy = 0;

NPC_BYTE* Copy(const std::vector<uint8_t>& v) {
  auto* p = static_cast<NPC_BYTE*>(std::malloc(v.size() ? v.size() : 1));
  if (p && !v.empty()) std::memcpy(p, v.data(), v.size());
  return p;
}
}  // namespace

// ---- the transport client, replaced
NPC_HANDLE NPC_F_SMP_COM_TRANS_StartClient(const NPC_CHAR*, NPC_USHORT,
                                           NPC_SMP_COM_TRANS_DATA_CALLBACK, NPC_PVOID, NPC_INT) {
  return &g_dummy;
}
void NPC_F_SMP_COM_TRANS_StopClient(NPC_HANDLE) {}
void NPC_F_SMP_COM_TRANS_SetStateNotifyCallback(NPC_HANDLE, NPC_SMP_COM_TRANS_STATE_CALLBACK,
                                                NPC_PVOID) {}
NPC_BOOL NPC_F_SMP_COM_TRANS_StartTimer(NPC_HANDLE, NPC_INT, NPC_DWORD,
                                        NPC_SMP_COM_TRANS_TIMER_CALLBACK, NPC_PVOID) {
  return 1;
}
NPC_BOOL NPC_F_SMP_COM_TRANS_SendRequData(NPC_HANDLE, NPC_DWORD, const NPC_BYTE*, NPC_INT,
                                          NPC_DWORD*, NPC_DWORD*, NPC_INT) {
  return 1;
}
void NPC_F_SMP_COM_TRANS_ReleaseDataBuf(NPC_BYTE* buffer) { std::free(buffer); }
NPC_INT NPC_F_SMP_COM_TRANS_CallRemoteProcess(NPC_HANDLE, NPC_DWORD funcId, const NPC_BYTE* body,
                                              NPC_INT bodyLen, NPC_INT* result, NPC_BYTE** answer,
                                              NPC_INT* capacity, NPC_INT* length, NPC_INT) {
  std::vector<uint8_t> out;
  *result = 0;
  if (funcId == NPC_D_VPI_NSPB_FUNC_CONNECT || funcId == NPC_D_VPI_NSPB_FUNC_START_DOWN) {
    out.assign(body, body + bodyLen);
  } else if (funcId == NPC_D_VPI_NSPB_FUNC_DOWN_PULL) {
    out.assign(20, 0);
    if (g_downLen > 0) {
      size_t n = 1 + size_t(g_down[0]) * 37;
      g_down++;
      g_downLen--;
      if (n > g_downLen) n = g_downLen;
      out.insert(out.end(), g_down, g_down + n);
      g_down += n;
      g_downLen -= n;
    } else {
      *result = 1;  // the end: the pull fails
    }
  }
  *answer = Copy(out);
  *capacity = *length = NPC_INT(out.size());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    NPC_F_LOG_SR_SetIfWriteLogToFile(NPC_FALSE);
    return true;
  }();
  (void)quiet;
  NPC_C_VPI_NSPB_Camera cam("127.0.0.1", 1, "", 0, 1, 1000, 15);
  cam.NPC_F_MPI_MON_Camera_SetBaseFields(3, 1, nullptr, nullptr, "FUZZ", "");
  if (cam.NPC_F_MPI_MON_Camera_Connect(1000) != 0) return 0;
  cam.NPC_F_MPI_MON_Camera_Play(0, 0);
  size_t pos = 0;
  size_t pushes = size ? data[pos++] : 0;
  for (size_t i = 0; i < pushes && pos + 2 <= size; ++i) {
    size_t len = npc::RdLe16(data + pos);
    pos += 2;
    if (len > size - pos) len = size - pos;
    std::vector<uint8_t> pkt(data + pos, data + pos + len);  // exact size: overreads show
    NPC_F_VPI_NSPB_TRANS_CALLBACK_RecvData(&cam, pkt.data(), NPC_INT(pkt.size()));
    pos += len;
  }
  while (_NPC_S_MPI_MON_MEDIA_FRAME* f = cam.NPC_F_MPI_MON_Camera_GetMediaFrame(0))
    cam.NPC_F_MPI_MON_Camera_ReleaseFrameData(f);
  while (_NPC_S_MPI_MON_ALARM_DATA* a = cam.NPC_F_MPI_MON_Camera_GetAlarmInfo(0))
    cam.NPC_F_MPI_MON_Camera_ReleaseAlarmBuf(a);
  g_down = data + pos;
  g_downLen = size - pos;
  NPC_DWORD id = 0;
  if (cam.NPC_F_MPI_MON_Camera_RecFile_StartDown("f", 0, nullptr, nullptr, &id)) {
    for (int i = 0; i < 10000 && g_downLen > 0; ++i) {
      if (_NPC_S_MPI_MON_MEDIA_FRAME* f = cam.NPC_F_MPI_MON_Camera_RecFile_GetDownFrameData(id, 0))
        cam.NPC_F_MPI_MON_Camera_ReleaseFrameData(f);
    }
    cam.NPC_F_MPI_MON_Camera_RecFile_StopDown(id);
  }
  cam.NPC_F_MPI_MON_Camera_Disconnect();
  return 0;
}
