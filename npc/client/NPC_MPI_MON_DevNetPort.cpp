// Device net-port server.
#include "npc/client/NPC_MPI_MON_DevNetPort.h"

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "npc/bus/NPC_MPI_MON_VCP_ConnParam.h"
#include "npc/camera/NPC_MPI_MON_CameraFactory.h"
#include "npc/camera/NPC_VPI_NXTP_Camera.h"
#include "npc/client/NPC_MPI_MON_Client.h"
#include "npc/client/NPC_MPI_MON_ClientPr.h"
#include "npc/client/NPC_MPI_MON_LocalFileOp.h"
#include "npc/client/NPC_MPI_MON_RtsClient.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "npc/runtime/NPC_SYS_Random.h"

// The settings live in one static object, built on the first call. The UDP user name is read while
// a server is being created, so a change made here afterwards reaches later servers only.
NPC_S_MPI_MON_DNP_Settings& NPC_F_MPI_MON_DNP_Settings() {
  static NPC_S_MPI_MON_DNP_Settings s;
  return s;
}

namespace {

using Server = _NPC_MPI_MON_DNP_MCSERVER_DATA;
using Map = _NPC_MPI_MON_DNP_PORT_MAP_DATA;

constexpr NPC_INT kRequTimeoutMs = 32000;
constexpr NPC_INT kMediaTimeoutSec = 60;
// Automatic local ports start at 32300 and spread over 10000 values, 32300 to 42299. Each
// collision shifts the next draw up by one, so after 999 collisions the highest candidate is
// 43298, still inside 16 bits.
constexpr NPC_INT kPortBase = 32300;
constexpr NPC_INT kPortSpan = 10000;
constexpr NPC_INT kMaxCollisions = 1000;

// Cuts src to size - 1 characters and ends it with NUL, so a 64-byte field keeps at most 63. A
// null src gives an empty string. The size must be at least 1, or size - 1 wraps around.
void Copy(char* dst, size_t size, const char* src) {
  size_t n = src ? strnlen(src, size - 1) : 0;
  if (n) std::memcpy(dst, src, n);
  dst[n] = 0;
}

// Turns the opaque handle into the client's real type. A null server gives null, so callers need
// one test for both a missing server and a missing client.
_NPC_S_MPI_MON_CLIENT_DATA* Client(Server* s) {
  return static_cast<_NPC_S_MPI_MON_CLIENT_DATA*>(s ? s->hMonClient : nullptr);
}

// Makes and connects the relay camera of one mapping: 0 with *out, or a
// mapping result.
NPC_INT MakeMapping(Server* s, const char* devId, NPC_INT destFlag, const char* destAddr,
                    NPC_USHORT destPort, NPC_INT chNo, NPC_USHORT localPort, NPC_INT waitMs,
                    Map** out) {
  // The client is used below without a test, so callers must have checked it first, as AddPort and
  // ConnDevAtCloud do.
  _NPC_S_MPI_MON_CLIENT_DATA* c = Client(s);
  char text[1024] = {};
  if (!NPC_F_MPI_MON_VCP_EPMY_SetConnParam(text, devId, destFlag, destAddr, destPort, chNo,
                                           localPort))
    return 1;
  char t1[32], t2[32];
  {
    // The two flags are copied under clientLock and used after it is released, so the lock is not
    // held while the camera is made and connected.
    std::lock_guard<std::mutex> lk(c->clientLock);
    Copy(t1, sizeof t1, c->sVendorClientFlag1);
    Copy(t2, sizeof t2, c->sVendorClientFlag2);
  }
  NPC_I_MPI_MON_Camera* cam =
      NPC_F_MPI_MON_PR_NewCamera(2, c->hBus, c, c->hServerRpc.load(), devId,
                                 NPC_D_MPI_MON_DNP_VENDOR_ID, t1, t2, text, 0, kRequTimeoutMs,
                                 kMediaTimeoutSec);
  if (!cam) return 1;
  NPC_INT r = cam->NPC_F_MPI_MON_Camera_Connect(waitMs);
  // A camera that failed to connect is still disconnected and destroyed here, because no mapping
  // owns it yet. The result is moved up by 3000: a connect result of 5 returns 3005, which AddPort
  // reports as 63005.
  if (r != 0) {
    cam->NPC_F_MPI_MON_Camera_Disconnect();
    NPC_F_MPI_MON_DestroyCamera(c, cam);
    return r + 3000;
  }
  // The lowest free slot is taken, and only after the connect succeeded. With all 256 slots in use
  // the connected camera has to be torn down again and the result is 4, seen by AddPort callers as
  // 60004.
  int slot = -1;
  for (int i = 0; i < NPC_D_MPI_MON_DNP_MAX_PORT_MAP && slot < 0; ++i)
    if (!s->portMap[i]) slot = i;
  Map* m = slot < 0 ? nullptr : new (std::nothrow) Map;
  if (!m) {
    cam->NPC_F_MPI_MON_Camera_Disconnect();
    NPC_F_MPI_MON_DestroyCamera(c, cam);
    return 4;
  }
  // The low 16 bits hold the slot and the high 16 bits a random number: slot 5 with random 0x1234
  // gives 0x12340005. DeleteMapping gets the slot back by masking with 0xFFFF.
  m->dwId = NPC_DWORD(slot) | (npc::Random32() << 16);
  m->usLocalPort = localPort;
  Copy(m->sDevId, sizeof m->sDevId, devId);
  m->usChNo = NPC_USHORT(chNo);
  m->pCamera = cam;
  // From here the table owns the mapping, and the mapping its camera. DeleteMapping releases both.
  s->portMap[slot] = m;
  *out = m;
  return 0;
}

// Looks only at this server's own mappings. A port held by another process is not noticed here.
bool PortUsed(Server* s, NPC_USHORT port) {
  for (Map* m : s->portMap)
    if (m && m->usLocalPort == port) return true;
  return false;
}

// Shared body of the three public add calls. It waits for the cloud login, then makes the mapping
// on the caller's port, or on a random one when *localPort is 0. waitMs is handed to the login
// wait and again to the connect, so the two waits can add up.
NPC_INT AddPort(Server* s, const char* devId, NPC_INT destFlag, const char* destAddr,
                NPC_USHORT destPort, NPC_INT chNo, NPC_USHORT* localPort, NPC_INT waitMs) {
  _NPC_S_MPI_MON_CLIENT_DATA* c = Client(s);
  if (!c || !localPort) return NPC_D_MPI_MON_DNP_NO_CLIENT;
  if (!NPC_F_MPI_MON_RTS_WaitCloudLogin(c, waitMs)) return NPC_D_MPI_MON_DNP_NOT_LOGGED_IN;
  Map* m = nullptr;
  if (*localPort != 0) {
    NPC_INT r = MakeMapping(s, devId, destFlag, destAddr, destPort, chNo, *localPort, waitMs, &m);
    // Moves mapping results into the 60000 range, which keeps them apart from 7, 8 and 9, returned
    // for a missing login, port or client.
    return r == 0 ? 0 : r + 60000;
  }
  // Draws ports until one is unused in the table. The counter serves both as the limit on tries
  // and as an offset added to the next draw.
  for (NPC_INT collisions = 0;;) {
    NPC_USHORT port = NPC_USHORT(collisions + NPC_INT(npc::RandomBelow(kPortSpan)) + kPortBase);
    if (PortUsed(s, port)) {
      if (++collisions >= kMaxCollisions) return NPC_D_MPI_MON_DNP_NO_FREE_PORT;
      continue;
    }
    NPC_INT r = MakeMapping(s, devId, destFlag, destAddr, destPort, chNo, port, waitMs, &m);
    // A failed mapping ends the call without trying another port, and *localPort keeps its 0. It
    // is written only once the mapping exists.
    if (r != 0) return r + 60000;
    *localPort = port;
    return 0;
  }
}

// Disconnects and destroys the camera before freeing the mapping, so the client must still exist.
// The caller's pointer is dead afterwards.
void DeleteMapping(Server* s, Map* m) {
  if (!m) return;
  if (m->pCamera) {
    m->pCamera->NPC_F_MPI_MON_Camera_Disconnect();
    NPC_F_MPI_MON_DestroyCamera(s->hMonClient, m->pCamera);
  }
  NPC_DWORD slot = m->dwId & 0xFFFF;
  // The slot is cleared only if it still points at this very mapping, so an id that does not match
  // the table cannot drop another mapping's entry.
  if (slot < NPC_DWORD(NPC_D_MPI_MON_DNP_MAX_PORT_MAP) && s->portMap[slot] == m)
    s->portMap[slot] = nullptr;
  delete m;
}

// Answers every file order at once: this process keeps no local files.
void Worker(Server* s) {
  npc::Clock::SetWaiterName("dnp-worker");
  while (s->bRunFlag.load()) {
    NPC_CHAR* order = nullptr;
    // The wait is bounded by the argument 100, so the loop comes back to test bRunFlag even when
    // no orders arrive. Destroy depends on this for its join.
    if (NPC_F_MPI_MON_SFI_GetOpFileOrder(&order, 100) <= 0 || !order) continue;
    uint8_t a[NPC_D_MPI_MON_FILE_OP_HEAD_SIZE];
    // The answer is built in a copy of the order's head, so fields not written below go back as
    // they came.
    std::memcpy(a, order, sizeof a);
    const NPC_DWORD op = npc::RdLe32(a);
    // Operations 0 and 1 are answered as 2 and 3 with result 0 at offset 72. Other operations keep
    // their number and get result 8 there.
    if (op == 0 || op == 1) {
      npc::WrLe32(a, op + 2);
      npc::WrLe32(a + 72, 0);
    } else {
      npc::WrLe32(a + 72, 8);
    }
    npc::WrLe32(a + 76, 0);
    NPC_F_MPI_MON_SFI_ReturnOpFileResp(reinterpret_cast<const NPC_CHAR*>(a));
    // The order buffer belongs to the library and is given back once per order taken, after the
    // answer has been sent.
    NPC_F_MPI_MON_SFI_ReleaseOpFileOrderBuf(order);
  }
}

// Receiving data needs calls that only the NXTP camera type offers. A null mapping, a null camera
// or a camera of another type gives null, which callers report as failure.
NPC_C_VPI_NXTP_Camera* Nxtp(Map* m) {
  return m ? dynamic_cast<NPC_C_VPI_NXTP_Camera*>(m->pCamera) : nullptr;
}

}  // namespace

_NPC_MPI_MON_DNP_MCSERVER_DATA* NPC_F_MPI_MON_DNP_CreateDevNetPortServer(const NPC_CHAR* addr,
                                                                        NPC_USHORT port,
                                                                        const NPC_CHAR* user,
                                                                        const NPC_CHAR*) {
  auto* s = new (std::nothrow) Server;
  if (!s) return nullptr;
  Copy(s->sServerAddr, sizeof s->sServerAddr, addr);
  s->usServerPort = port;
  Copy(s->sUserName, sizeof s->sUserName, user);
  // The password is not kept: nothing here reads it.
  s->hMonClient = NPC_F_MPI_MON_RTS_CreateClient(addr, port);
  if (!s->hMonClient) {
    delete s;
    return nullptr;
  }
  // The transport choice is made right after the client is created and before the worker starts or
  // any mapping can connect.
  if (user && NPC_F_MPI_MON_DNP_Settings().sUdpTransUserName == user)
    NPC_F_MPI_MON_CLT_SetIfUdpTransConn(s->hMonClient, 1);
  // The flag must be set before the thread starts, since the worker leaves its loop as soon as it
  // reads 0.
  s->bRunFlag = 1;
  try {
    s->worker = std::thread(Worker, s);
  } catch (...) {
    // std::thread throws when no thread can be started. The client already exists at that point
    // and is destroyed with the server, so the caller gets null and nothing to release.
    NPC_F_MPI_MON_RTS_DestroyClient(s->hMonClient);
    delete s;
    return nullptr;
  }
  return s;
}

void NPC_F_MPI_MON_DNP_DestroyDevNetPortServer(_NPC_MPI_MON_DNP_MCSERVER_DATA* s) {
  if (!s) return;
  // The worker is stopped and joined first, then the mappings go, then the client their cameras
  // run on, and last the server that the worker was reading.
  s->bRunFlag = 0;
  if (s->worker.joinable()) s->worker.join();
  // Mappings still present go with the server: their cameras would
  // otherwise outlive the client they run on.
  for (Map* m : s->portMap)
    if (m) DeleteMapping(s, m);
  NPC_F_MPI_MON_RTS_DestroyClient(s->hMonClient);
  delete s;
}

NPC_INT NPC_F_MPI_MON_DNP_AddPort(_NPC_MPI_MON_DNP_MCSERVER_DATA* s, const NPC_CHAR* devId,
                                  NPC_USHORT* localPort, NPC_INT waitMs) {
  return AddPort(s, devId, 0, nullptr, 0, 0, localPort, waitMs);
}

NPC_INT NPC_F_MPI_MON_DNP_AddPortByChNo(_NPC_MPI_MON_DNP_MCSERVER_DATA* s, const NPC_CHAR* devId,
                                        NPC_INT chNo, NPC_USHORT* localPort, NPC_INT waitMs) {
  return AddPort(s, devId, 0, nullptr, 0, chNo, localPort, waitMs);
}

NPC_INT NPC_F_MPI_MON_DNP_AddPortByDestAddr(_NPC_MPI_MON_DNP_MCSERVER_DATA* s,
                                            const NPC_CHAR* devId, const NPC_CHAR* destAddr,
                                            NPC_USHORT destPort, NPC_USHORT* localPort,
                                            NPC_INT waitMs) {
  // Destination flag 1 passes the given address and port into the connection text. The other add
  // calls pass 0 with no address.
  return AddPort(s, devId, 1, destAddr, destPort, 0, localPort, waitMs);
}

void NPC_F_MPI_MON_DNP_DelPort(_NPC_MPI_MON_DNP_MCSERVER_DATA* s, NPC_USHORT localPort) {
  if (!s) return;
  for (Map* m : s->portMap)
    if (m && m->usLocalPort == localPort) {
      // Returning at once matters: the mapping is freed, and at most one mapping is removed per
      // call.
      DeleteMapping(s, m);
      return;
    }
}

// Connects a device without a chosen local port: the mapping is stored with port 0. The returned
// pointer stays owned by the server's table, so end it with DisconnectDevAtCloud, or let the
// server's destruction do so, and do not delete it.
_NPC_MPI_MON_DNP_PORT_MAP_DATA* NPC_F_MPI_MON_DNP_ConnDevAtCloud(
    _NPC_MPI_MON_DNP_MCSERVER_DATA* s, const NPC_CHAR* devId, NPC_INT waitMs) {
  _NPC_S_MPI_MON_CLIENT_DATA* c = Client(s);
  if (!c || !NPC_F_MPI_MON_RTS_WaitCloudLogin(c, waitMs)) return nullptr;
  Map* m = nullptr;
  return MakeMapping(s, devId, 0, nullptr, 0, 0, 0, waitMs, &m) == 0 ? m : nullptr;
}

void NPC_F_MPI_MON_DNP_DisconnectDevAtCloud(_NPC_MPI_MON_DNP_MCSERVER_DATA* s,
                                           _NPC_MPI_MON_DNP_PORT_MAP_DATA* map) {
  if (s && map) DeleteMapping(s, map);
}

NPC_BOOL NPC_F_MPI_MON_DNP_SendData(_NPC_MPI_MON_DNP_PORT_MAP_DATA* map, const NPC_BYTE* data,
                                    NPC_INT len, NPC_INT waitMs) {
  if (!map || !map->pCamera || !data || len <= 0) return NPC_FALSE;
  return map->pCamera->NPC_F_MPI_MON_Camera_SendP2PPortData(data, len, waitMs) == 0;
}

NPC_BOOL NPC_F_MPI_MON_DNP_GetData(_NPC_MPI_MON_DNP_PORT_MAP_DATA* map, NPC_BYTE* buffer,
                                   NPC_INT bufSize, NPC_INT* len, NPC_INT waitMs) {
  // The length is cleared before any check, so a failed call leaves 0 there rather than an old
  // value.
  if (len) *len = 0;
  NPC_C_VPI_NXTP_Camera* cam = Nxtp(map);
  if (!cam || !buffer || !len || bufSize <= 0) return NPC_FALSE;
  _NPC_S_MPI_MON_P2PPORT_DATA* d = cam->NPC_F_MPI_MON_Camera_GetP2pPortData(waitMs);
  if (!d) return NPC_FALSE;
  NPC_BOOL ok = NPC_FALSE;
  if (d->pData && d->iDataLen > 0) {
    // A record of n bytes gives its first n - 1, NUL-ended, within the buffer.
    NPC_INT n = std::min(d->iDataLen - 1, bufSize - 1);
    // A 10-byte record read into a 6-byte buffer gives min(9, 5) = 5 bytes plus the NUL, and the
    // rest of the record is dropped. A 1-byte record gives an empty string with length 0 and still
    // counts as success.
    if (n > 0) std::memcpy(buffer, d->pData, size_t(n));
    buffer[n] = 0;
    *len = n;
    ok = NPC_TRUE;
  }
  // Reached for empty records too, so whatever the camera handed out goes back to it.
  cam->NPC_F_MPI_MON_Camera_ReleaseP2pPortBuf(d);
  return ok;
}

NPC_BOOL NPC_F_MPI_MON_DNP_SetP2pPortDataCallback(NPC_MPI_MON_P2PPORT_CALLBACK callback,
                                                  void* user,
                                                  _NPC_MPI_MON_DNP_PORT_MAP_DATA* map) {
  NPC_C_VPI_NXTP_Camera* cam = Nxtp(map);
  if (!cam) return NPC_FALSE;
  return cam->NPC_F_MPI_MON_Camera_SetP2pPortDataCallback(callback, user, map) == 0;
}

NPC_INT NPC_F_MPI_MON_DNP_CheckSrvConnState(_NPC_MPI_MON_DNP_MCSERVER_DATA* s) {
  // Codes 9, 8 and 7 stand for no server, no client and no bus. Anything else is the bus's own
  // answer, passed on unchanged.
  if (!s) return 9;
  _NPC_S_MPI_MON_CLIENT_DATA* c = Client(s);
  if (!c) return 8;
  if (!c->hBus) return 7;
  return NPC_F_MPI_MON_CLT_PR_GetBusOps()->QueryServerConnState(c->hBus);
}

void NPC_F_MPI_MON_DNP_DevState_ClearList(_NPC_MPI_MON_DNP_MCSERVER_DATA* s) {
  if (!s) return;
  std::lock_guard<std::mutex> lk(s->devStateLock);
  s->devStateList.clear();
  s->iDevStateNum = 0;
}

NPC_BOOL NPC_F_MPI_MON_DNP_DevState_AddDev(_NPC_MPI_MON_DNP_MCSERVER_DATA* s,
                                           const NPC_CHAR* devId) {
  if (!s || !devId) return NPC_FALSE;
  std::lock_guard<std::mutex> lk(s->devStateLock);
  try {
    // New entries are zero-filled, so the state reads 0 until a query fills it. If the growth
    // fails, the list and its count stay as they were and still match.
    s->devStateList.resize(s->devStateList.size() + NPC_D_MPI_MON_DNP_DEV_STATE_LEN, 0);
  } catch (const std::bad_alloc&) {
    return NPC_FALSE;
  }
  // The entry's place comes from the count before it is raised: with two devices listed, the third
  // starts at byte 72. Ids are not checked for duplicates.
  npc::WrFixedStr(s->devStateList.data() + size_t(s->iDevStateNum) * NPC_D_MPI_MON_DNP_DEV_STATE_LEN,
                  32, devId);
  ++s->iDevStateNum;
  return NPC_TRUE;
}

NPC_BOOL NPC_F_MPI_MON_DNP_DevState_RequQueryDevState(_NPC_MPI_MON_DNP_MCSERVER_DATA* s,
                                                      NPC_INT* result, NPC_INT waitMs) {
  _NPC_S_MPI_MON_CLIENT_DATA* c = Client(s);
  if (!c || !c->hBus) return NPC_FALSE;
  // The query runs on a copy: the list's lock is not held across the wait.
  std::vector<NPC_BYTE> records;
  NPC_INT n = 0;
  {
    std::lock_guard<std::mutex> lk(s->devStateLock);
    n = s->iDevStateNum;
    // The byte size must be exactly 36 times the count, because the bus call is told only the
    // count and works on the raw records.
    if (n <= 0 || s->devStateList.size() != size_t(n) * NPC_D_MPI_MON_DNP_DEV_STATE_LEN)
      return NPC_FALSE;
    records = s->devStateList;
  }
  NPC_DWORD word = 0;
  if (!NPC_F_MPI_MON_CLT_PR_GetBusOps()->QueryDevState(c->hBus, records.data(), n, &word, waitMs))
    return NPC_FALSE;
  std::lock_guard<std::mutex> lk(s->devStateLock);
  // Entries are only appended or cleared meanwhile: the answer's states go
  // to the entries still in their places under the same ids.
  const NPC_INT keep = std::min(n, s->iDevStateNum);
  for (NPC_INT i = 0; i < keep; ++i) {
    const size_t off = size_t(i) * NPC_D_MPI_MON_DNP_DEV_STATE_LEN;
    NPC_BYTE* e = s->devStateList.data() + off;
    const NPC_BYTE* r = records.data() + off;
    // Comparing the whole 32-byte id field guards against a list that was cleared and refilled
    // during the wait: a different device now in this place keeps its own state.
    if (std::memcmp(e, r, 32) == 0) npc::WrLe32(e + 32, npc::RdLe32(r + 32));
  }
  s->iLastQueryResult = NPC_INT(word);
  if (result) *result = NPC_INT(word);
  return NPC_TRUE;
}

NPC_BOOL NPC_F_MPI_MON_DNP_DevState_GetDevState(_NPC_MPI_MON_DNP_MCSERVER_DATA* s,
                                                const NPC_CHAR* devId, NPC_DWORD* state) {
  if (!s || !devId || !state) return NPC_FALSE;
  std::lock_guard<std::mutex> lk(s->devStateLock);
  // Returns the state stored by the last query without asking the cloud. If an id was added twice,
  // the first entry answers.
  for (NPC_INT i = 0; i < s->iDevStateNum; ++i) {
    const NPC_BYTE* e = s->devStateList.data() + size_t(i) * NPC_D_MPI_MON_DNP_DEV_STATE_LEN;
    if (npc::RdFixedStr(e, 32) == devId) {
      *state = npc::RdLe32(e + 32);
      return NPC_TRUE;
    }
  }
  return NPC_FALSE;
}

NPC_BOOL NPC_F_MPI_MON_DNP_GetLogData(NPC_INT bufLen, NPC_INT* logKind, NPC_CHAR* buffer,
                                      NPC_INT waitMs) {
  return NPC_F_MPI_MON_CLT_GetLogData(bufLen, logKind, buffer, waitMs);
}
