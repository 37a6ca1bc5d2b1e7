/*
 * Finds devices on the local network by UDP broadcast and keeps their answers in tables that
 * callers read as snapshots. One thread per module alternates a receive pass, which sorts
 * datagrams by two kinds of head and updates tables or log queues, with a timer pass, which
 * repeats searches and trace requests and drops silent devices. Callers share the tables, socket
 * and trace settings with it under the module's mutex. Data and socket must be ready before the
 * thread starts, and it must have ended before they are freed. Transaction requests work apart
 * from this, each on its own socket.
 */
#include "npc/net/NPC_MPI_MON_SearchDev.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "npc/runtime/NPC_SYS_FuncShare.h"
#include "npc/runtime/NPC_SYS_Random.h"
#include "npc/runtime/NPC_SYS_Socket.h"
#include "npc/runtime/NPC_SYS_SocketWait.h"
#include "npc/runtime/NPC_SYS_Thread.h"
#include "npc/runtime/NPC_TOOLS_Queue.h"

using Module = _NPC_S_MPI_MON_SEARCH_DEV_MODULE;

namespace {

// Longest wait for one send. The module sends with its mutex held, so a blocked send also delays
// callers that read the tables.
constexpr NPC_INT kSendWaitMs = 2000;
// On a quiet network this is also the pace of the timer pass, which runs after each receive pass.
constexpr NPC_INT kRecvWaitMs = 100;
// Longest single wait inside a transaction request; the total time is checked between these waits.
constexpr NPC_INT kTransRecvWaitMs = 200;
constexpr int kRecvBatch = 64;
// Room for one full search burst of a busy LAN (4,000 answers).
constexpr NPC_INT kSocketRecvBufBytes = 4 * 1024 * 1024;
constexpr const char* kLimitedBroadcast = "255.255.255.255";

// Lines about datagrams that hosts of the LAN got wrong: at most
// kBadDatagramLogBurst in each window of kBadDatagramLogWindowMs (library
// clock), then one line that says how many went unlogged, so that a host
// sending malformed datagrams cannot flood the log.
constexpr int kBadDatagramLogBurst = 10;
constexpr NPC_UINT64 kBadDatagramLogWindowMs = 60000;

// Each instance has its own allowance. The window opens with the first line, and the count of
// dropped lines is written only when a line arrives after the window has ended. Example: of 25
// lines within a minute, 10 are logged and 15 counted; the next line after the 60 seconds first
// reports the 15, then itself.
class BadDatagramLog {
 public:
  void Line(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    NPC_UINT64 now = npc::Clock::NowMs();
    int dropped = 0;
    {
      std::lock_guard<std::mutex> lk(mu_);
      // started_ makes the first line open a window at its own time, whatever the clock reads.
      if (!started_ || now - windowStartMs_ >= kBadDatagramLogWindowMs) {
        dropped = dropped_;
        started_ = true;
        windowStartMs_ = now;
        logged_ = 0;
        dropped_ = 0;
      }
      if (logged_ >= kBadDatagramLogBurst) {
        ++dropped_;
        return;
      }
      ++logged_;
    }
    // The count was copied out under the lock, so formatting and writing happen without it and do
    // not hold up other threads.
    if (dropped > 0)
      npc::LogF(2, "NPC_F_MPI_MON_SEARCH %d more malformed datagrams were not logged.", dropped);
    // Longer lines are cut to 511 characters by vsnprintf, which also ends the text with a NUL.
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // Passed through "%s" so that a percent sign in the finished text is not taken as a format
    // directive.
    npc::LogF(2, "%s", text);
  }

 private:
  std::mutex mu_;
  bool started_ = false;
  NPC_UINT64 windowStartMs_ = 0;
  int logged_ = 0;
  int dropped_ = 0;
};

// The search's own datagrams (one log for every search of the process).
BadDatagramLog& BadDatagram() {
  // Built on first use, which the language makes thread-safe; several modules may each run a
  // search thread that comes here.
  static BadDatagramLog log;
  return log;
}

// Copies a fixed text field of srcSize bytes into dst (dstSize bytes):
// stops at the first NUL, keeps at most dstSize - 1 bytes, always ends with
// a NUL and zero-fills the rest.
void CopyText(NPC_CHAR* dst, size_t dstSize, const NPC_BYTE* src, size_t srcSize) {
  std::memset(dst, 0, dstSize);
  const void* nul = std::memchr(src, 0, srcSize);
  size_t n = nul ? size_t(static_cast<const NPC_BYTE*>(nul) - src) : srcSize;
  // dstSize must be at least 1, as 0 - 1 would wrap to a huge size. Example: a 32-byte field
  // without a NUL keeps all 32 bytes in a 33-byte array but 31 in a 32-byte one.
  if (n > dstSize - 1) n = dstSize - 1;
  std::memcpy(dst, src, n);
}

// The array size is deduced from dst, so a caller cannot pass a wrong one; a plain pointer does
// not match this overload.
template <size_t N>
void CopyText(NPC_CHAR (&dst)[N], const NPC_BYTE* src, size_t srcSize) {
  CopyText(dst, N, src, srcSize);
}

// Copies text field [off, off + n) of a record read through rec (an empty
// text when the field lies outside the record).
template <size_t N>
void ReadText(NPC_CHAR (&dst)[N], const npc::ByteReader& rec, size_t off, size_t n) {
  npc::ByteReader r = rec.At(off);
  // The position is taken before Skip moves past the field. If Skip fails, the length passed on is
  // 0 and the pointer is not read.
  const NPC_BYTE* field = r.Here();
  CopyText(dst, N, field, r.Skip(n) ? n : 0);
}

// A null src gives an empty text; a text that is too long is cut to N - 1 bytes.
template <size_t N>
void CopyCStr(NPC_CHAR (&dst)[N], const NPC_CHAR* src) {
  CopyText(dst, N, reinterpret_cast<const NPC_BYTE*>(src ? src : ""), src ? std::strlen(src) : 0);
}

// Packs the 6 key bytes into one integer for the index, first byte lowest: 01 02 03 04 05 06
// becomes 0x060504030201. The top 16 bits stay 0, so different keys cannot collide.
uint64_t KeyOf(const NPC_BYTE* key6) {
  uint64_t k = 0;
  for (int i = 0; i < 6; ++i) k |= uint64_t(key6[i]) << (8 * i);
  return k;
}

// Directed broadcast addresses of the local IPv4 interfaces that are up.
std::vector<std::string> DirectedBroadcastAddrs() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  // A failure gives an empty list, which leaves the callers with the limited broadcast alone.
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    // ifa_broadaddr shares its storage with the peer address of a point-to-point link, so it is a
    // broadcast address only when IFF_BROADCAST is set.
    if (!(a->ifa_flags & IFF_UP) || !(a->ifa_flags & IFF_BROADCAST) ||
        (a->ifa_flags & IFF_LOOPBACK) || !a->ifa_broadaddr)
      continue;
    char txt[16] = {};
    const auto* sa = reinterpret_cast<const sockaddr_in*>(a->ifa_broadaddr);
    if (!inet_ntop(AF_INET, &sa->sin_addr, txt, sizeof txt)) continue;
    // The limited address is left out because the callers send to it themselves.
    if (std::strcmp(txt, kLimitedBroadcast) == 0 || std::strcmp(txt, "0.0.0.0") == 0) continue;
    // Two interfaces on one subnet have the same broadcast address; listing it once avoids sending
    // the same datagram twice.
    if (std::find(out.begin(), out.end(), txt) == out.end()) out.push_back(txt);
  }
  freeifaddrs(list);
  return out;
}

// The result code and error text of the send are dropped; callers learn only whether the datagram
// was taken.
bool SendTo(NPC_INT sock, const NPC_BYTE* data, NPC_INT len, const char* ip, NPC_USHORT port) {
  NPC_INT result = 0;
  char err[128] = {};
  return NPC_F_SYS_SOCKET_SendTo_WaitSend(sock, data, len, ip, port, &result, err, sizeof err,
                                          kSendWaitMs) != 0;
}

// Sends to the limited broadcast address; also to each interface's directed
// broadcast address when alsoDirected, else only when the limited broadcast
// could not be sent (a host without a default route). True when any
// destination took the datagram.
bool Broadcast(NPC_INT sock, const NPC_BYTE* data, NPC_INT len, NPC_USHORT port,
               bool alsoDirected) {
  bool ok = SendTo(sock, data, len, kLimitedBroadcast, port);
  if (ok && !alsoDirected) return true;
  // The send stands to the left of ||, so an earlier success does not short-circuit the sends to
  // the remaining addresses.
  for (const std::string& ip : DirectedBroadcastAddrs())
    ok = SendTo(sock, data, len, ip.c_str(), port) || ok;
  return ok;
}

// Waits up to ms for the socket to become readable: 1 ready, 0 time-out,
// -1 error.
int WaitReadable(NPC_INT sock, NPC_INT ms) {
  // A signal restarts the wait with the full ms, so it can last longer than asked. An error
  // condition on the socket also counts as ready, since poll reports it as an event, and is left
  // to the receive that follows.
  pollfd p{sock, POLLIN, 0};
  for (;;) {
    int r = poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    return r < 0 ? -1 : (r == 0 ? 0 : 1);
  }
}

// ---------------------------------------------------------------- start and stop

// Runs with the search thread gone; the mutex keeps out callers on other
// threads that send on the socket.
void FreeResources(Module* m) {
  std::lock_guard<std::mutex> lk(m->mutex);
  // A socket value of 0 means none. Callers test it under this same mutex before they send, so
  // they cannot use a handle that has just been closed.
  if (m->hUdpSock > 0) NPC_F_SYS_SOCKET_Close(m->hUdpSock);
  m->hUdpSock = 0;
  // The flag is set only after a successful init, so init and uninit stay paired when a start
  // failed early.
  if (m->bSocketLibInit) NPC_F_SYS_SOCKET_UninitSocketLib();
  m->bSocketLibInit = 0;
  NPC_F_TOOLS_QUEUE_FreeQueue(&m->hLogQueue);
  NPC_F_TOOLS_QUEUE_FreeQueue(&m->hSdkLogQueue);
  m->devTable.clear();
  // clear() alone keeps the memory; shrink_to_fit asks for it to be given back while the module is
  // stopped.
  m->devTable.shrink_to_fit();
  m->sdkDevTable.clear();
  m->sdkDevTable.shrink_to_fit();
  m->devKeyIndex.clear();
  m->sdkKeyIndex.clear();
  m->iDevCount = 0;
  m->iSdkDevCount = 0;
  m->iFirstFreeHint = 0;
  m->bTableFullLogged = false;
  m->recvBuf.clear();
  m->recvBuf.shrink_to_fit();
  m->iRecvDataLen = 0;
  // Back to 0, so the next start takes a port picked by the system unless one is set again.
  m->usLocalPort = 0;
  // The timer's state goes back to its beginning, so a restarted module searches at once instead
  // of waiting out the old period.
  m->bFirstSearchSent = 0;
  m->bSearchedOnce = false;
  m->lastSearchMs = 0;
  m->lastAgeingSec = 0;
  m->bTraceOn = 0;
  m->lastTraceSendSec = 0;
  m->lastLogLineSec = 0;
  m->bSdkTraceOn = 0;
  m->lastSdkTraceSendSec = 0;
  m->lastSdkLogLineSec = 0;
  std::memset(m->dwParamFlag, 0, sizeof m->dwParamFlag);
  std::memset(m->dwParamValue, 0, sizeof m->dwParamValue);
  m->lastParamSendSec = 0;
}

// Builds what the thread needs. On failure it frees nothing itself: the start function calls
// FreeResources, which copes with a half-built module.
NPC_BOOL InitData(Module* m) {
  try {
    m->recvBuf.assign(NPC_D_MPI_MON_SEARCH_RECV_BUF_SIZE, 0);
    std::lock_guard<std::mutex> lk(m->mutex);
    m->devTable.clear();
    // Both tables get their full size now, filled with null pointers. A slot number therefore
    // stays valid for the life of its record, and the key indexes can store slot numbers.
    m->devTable.resize(NPC_D_MPI_MON_SEARCH_MAX_DEV_NUM);
    m->sdkDevTable.clear();
    m->sdkDevTable.resize(NPC_D_MPI_MON_SEARCH_MAX_DEV_NUM);
    m->devKeyIndex.reserve(NPC_D_MPI_MON_SEARCH_MAX_DEV_NUM);
  } catch (const std::bad_alloc&) {
    return NPC_FALSE;
  }
  m->usDevPort = NPC_D_MPI_MON_SEARCH_DEV_PORT;
  m->usSdkPort = NPC_D_MPI_MON_SEARCH_SDK_PORT;
  // Drawn once per start, so all searches of one run carry the same value.
  m->dwRandValue = npc::Random32();
  if (!NPC_F_TOOLS_QUEUE_InitQueue(&m->hLogQueue, NPC_D_MPI_MON_SEARCH_LOG_QUEUE_SIZE) ||
      !NPC_F_TOOLS_QUEUE_InitQueue(&m->hSdkLogQueue, NPC_D_MPI_MON_SEARCH_LOG_QUEUE_SIZE))
    return NPC_FALSE;
  // The tag has 16 random bits below and the low 16 bits of the wall-clock seconds above: seconds
  // 0x65A1B2C3 with random 0x1234 give 0xB2C31234. It is made only while it is 0, so it outlives a
  // stop and log lines requested before a restart still match.
  if (m->dwTraceTag == 0)
    m->dwTraceTag = (npc::Random32() & 0xFFFF) | (NPC_DWORD(npc::Clock::WallSec()) << 16);
  return NPC_TRUE;
}

// Each resource is stored in the module as soon as it is obtained, so after any failed step the
// caller's FreeResources finds and releases it.
NPC_BOOL StartNetServer(Module* m) {
  if (!NPC_F_SYS_SOCKET_InitSocketLib()) return NPC_FALSE;
  m->bSocketLibInit = 1;
  NPC_INT s = NPC_F_SYS_SOCKET_Create(1);
  if (s <= 0) return NPC_FALSE;
  m->hUdpSock = s;
  // DoEvent reads until nothing is queued, which would hang on a blocking socket. Without the
  // broadcast option the system refuses sends to broadcast addresses.
  if (!NPC_F_SYS_SOCKET_SetBlockMode(s, 0) || !NPC_F_SYS_SOCKET_SetBroadcastParam(s, 1))
    return NPC_FALSE;
  // The result is ignored, since the search also works with a smaller buffer and merely loses more
  // answers in a burst.
  NPC_F_SYS_SOCKET_SetRecvBufSize(s, kSocketRecvBufBytes);
  if (!NPC_F_SYS_SOCKET_Bind(s, nullptr, m->usLocalPort)) return NPC_FALSE;
  // With port 0 the system picked one at bind. The real number has to be read back because the
  // requests carry it in their body.
  if (m->usLocalPort == 0) {
    char ip[16] = {};
    NPC_USHORT port = 0;
    if (!NPC_F_SYS_SOCKET_GetSocketLocalAddr(s, ip, &port) || port == 0) return NPC_FALSE;
    m->usLocalPort = port;
  }
  return NPC_TRUE;
}

// ---------------------------------------------------------------- sends (mutex held)

NPC_BOOL SendSearchRequLocked(Module* m) {
  // The mutex must be held. Example: with two broadcast interfaces this sends 2 + 2 * 2 = 6
  // datagrams, and one accepted send is enough for success. Repeated answers do no harm, as
  // DoSearchRsp finds the existing record by its key.
  NPC_BYTE b[NPC_D_NM_DEV_SEARCH_REQU_LEN] = {};
  _NPC_S_NSCOMMN_HEAD h;
  h.usTotalLen = NPC_D_NM_DEV_SEARCH_REQU_LEN;
  h.ucMsgType = NM_DEV_SEARCH_REQU;
  NPC_F_NSCOMMN_WriteHead(b, h);
  npc::WrLe32(b + 16, m->dwRandValue);
  npc::WrLe32(b + 20, 0);
  npc::WrLe16(b + 24, m->usLocalPort);
  npc::WrLe16(b + 26, 3);
  // Twice in a row to the limited broadcast address, then twice to each
  // interface's own broadcast address (reached even without a default route).
  bool ok = false;
  for (int i = 0; i < 2; ++i)
    ok = SendTo(m->hUdpSock, b, sizeof b, kLimitedBroadcast, m->usDevPort) || ok;
  for (const std::string& ip : DirectedBroadcastAddrs())
    for (int i = 0; i < 2; ++i)
      ok = SendTo(m->hUdpSock, b, sizeof b, ip.c_str(), m->usDevPort) || ok;
  if (!ok) {
    NPC_F_LOG_SR_WriteLog(
        "NPC_F_MPI_MON_SEARCH_SendUdpMsg_NM_DEV_SEARCH_REQU NPC_F_MPI_MON_SEARCH_SendBroadcastMsg "
        "fail.",
        2);
    return NPC_FALSE;
  }
  return NPC_TRUE;
}

NPC_BOOL SendSearchRequ(Module* m) {
  // For the timer pass, which does not hold the mutex yet. Code that already holds it must call
  // SendSearchRequLocked, since a std::mutex cannot be locked twice by one thread.
  std::lock_guard<std::mutex> lk(m->mutex);
  return SendSearchRequLocked(m);
}

// Broadcast to all, with the MAC in the body naming the device that is meant. on is 1 to start or
// renew a trace and 0 to end it. The tag is what DoLogInfo later compares in the log lines.
void SendTraceParamLocked(Module* m, NPC_USHORT on) {
  NPC_BYTE b[NPC_D_NM_SET_BROAD_TRACE_PARAM_LEN] = {};
  _NPC_S_NSCOMMN_HEAD h;
  h.usTotalLen = sizeof b;
  h.ucMsgType = NM_SET_BROAD_TRACE_PARAM;
  NPC_F_NSCOMMN_WriteHead(b, h);
  std::memcpy(b + 16, m->traceMac, 6);
  npc::WrLe16(b + 22, on);
  npc::WrLe16(b + 24, m->usLocalPort);
  npc::WrLe16(b + 26, 0);
  npc::WrLe32(b + 28, m->dwTraceTag);
  if (!Broadcast(m->hUdpSock, b, sizeof b, m->usDevPort, false))
    NPC_F_LOG_SR_WriteLog(
        "NPC_F_MPI_MON_SEARCH_SendUdpMsg_NM_SET_BROAD_TRACE_PARAM "
        "NPC_F_MPI_MON_SEARCH_SendBroadcastMsg fail.",
        2);
}

// The counterpart for SDK devices: another head, another port, and a 32-bit key in place of the
// MAC.
void SendSdkTraceParamLocked(Module* m, NPC_USHORT on) {
  NPC_BYTE b[NPC_D_NPD_SET_BROAD_TRACE_PARAM_LEN] = {};
  _NPC_S_DPS_NPD_HEAD h;
  h.usTotalLen = sizeof b;
  h.ucMsgType = NPC_D_DPS_NPD_MSG_SET_BROAD_TRACE_PARAM;
  NPC_F_DPS_NPD_WriteHead(b, h);
  npc::WrLe32(b + 16, m->dwSdkTraceKey);
  npc::WrLe16(b + 20, on);
  npc::WrLe16(b + 22, m->usLocalPort);
  npc::WrLe32(b + 24, m->dwTraceTag);
  if (!Broadcast(m->hUdpSock, b, sizeof b, m->usSdkPort, false))
    NPC_F_LOG_SR_WriteLog(
        "NPC_F_MPI_MON_SEARCH_SendUdpMsg_SDK_SET_BROAD_TRACE_PARAM "
        "NPC_F_MPI_MON_SEARCH_SendBroadcastMsg fail.",
        2);
}

void SendSdkDebugParamLocked(Module* m) {
  NPC_BYTE b[NPC_D_NPD_SET_DEBUG_PARAM_LEN] = {};
  _NPC_S_DPS_NPD_HEAD h;
  h.usTotalLen = sizeof b;
  h.ucMsgType = NM_SET_DEBUG_PARAM;
  // Repeats of one setting carry the same value, because SetSdkDevParam draws a new one only when
  // a parameter is set.
  h.dwTransValue = m->dwParamTransValue;
  NPC_F_DPS_NPD_WriteHead(b, h);
  npc::WrLe32(b + 16, m->dwSdkTraceKey);
  npc::WrLe32(b + 20, m->dwTraceTag);
  // Three flags come first, at 24, 28 and 32, then their three values at 36, 40 and 44.
  for (int i = 0; i < 3; ++i) npc::WrLe32(b + 24 + 4 * i, m->dwParamFlag[i]);
  for (int i = 0; i < 3; ++i) npc::WrLe32(b + 36 + 4 * i, m->dwParamValue[i]);
  if (!Broadcast(m->hUdpSock, b, sizeof b, m->usSdkPort, false))
    NPC_F_LOG_SR_WriteLog(
        "NPC_F_MPI_MON_SEARCH_SendUdpMsg_NM_SET_DEBUG_PARAM NPC_F_MPI_MON_SEARCH_SendBroadcastMsg "
        "fail.",
        2);
}

// Goes straight to one address instead of being broadcast, so an answer shows that this address
// can be reached. DoEcho handles the answer and raises the connection state.
void SendEchoRequLocked(Module* m, const char* ip) {
  NPC_BYTE b[NPC_D_NSCOMMN_HEAD_LEN] = {};
  _NPC_S_NSCOMMN_HEAD h;
  h.usTotalLen = sizeof b;
  h.ucMsgType = NPC_D_NSCOMMN_MSG_ECHO;
  h.dwTransValue = NPC_D_NSCOMMN_ECHO_TAG;
  NPC_F_NSCOMMN_WriteHead(b, h);
  if (!SendTo(m->hUdpSock, b, sizeof b, ip, m->usDevPort))
    NPC_F_LOG_SR_WriteLog(
        "NPC_F_MPI_MON_SEARCH_SendUdpMsg_ECHO_RequMsg NPC_F_MPI_MON_SEARCH_SendLiveMsg fail.", 2);
}

// ---------------------------------------------------------------- received messages

void DoEcho(Module* m, const NPC_BYTE* p, NPC_INT len, const char* ip, NPC_USHORT port) {
  // Byte 7 is the head's flag, and the head was read before, so it exists. A request (0) goes back
  // unchanged except for flag 1, which marks it as an answer and keeps the two sides from echoing
  // it forever.
  if (p[7] == 0) {
    std::vector<NPC_BYTE> back(p, p + len);
    back[7] = 1;
    std::lock_guard<std::mutex> lk(m->mutex);
    if (!SendTo(m->hUdpSock, back.data(), len, ip, port))
      NPC_F_LOG_SR_WriteLog(
          "NPC_F_MPI_MON_SEARCH_DoUdpMsg_ECHO NPC_F_MPI_MON_SEARCH_SendLiveMsg fail.", 2);
    return;
  }
  // Only answers with the tag set by SendEchoRequLocked count as proof of a reachable address.
  if (npc::RdLe32(p + 8) != NPC_D_NSCOMMN_ECHO_TAG) return;
  std::lock_guard<std::mutex> lk(m->mutex);
  // An echo answer names no device, so every record with an adapter at the sender's address is
  // marked. The state is only raised to 2 here; a higher one is left alone.
  for (auto& rec : m->devTable) {
    if (!rec) continue;
    for (int i = 0; i < rec->data.iAdapterNum; ++i)
      if (std::strcmp(rec->data.adapters[i].sIpaddr, ip) == 0 &&
          rec->data.adapters[i].iConnState < 2)
        rec->data.adapters[i].iConnState = 2;
  }
}

// Finds the record of key or makes one in the first free slot; null when
// the table is full (mutex held).
_NPC_S_MPI_MON_SEARCH_DEV_ITEM* FindOrCreateDevLocked(Module* m, const NPC_BYTE* key6,
                                                      const char* rspName) {
  uint64_t key = KeyOf(key6);
  // The index saves a scan of the table for known devices. It must change together with devTable,
  // or it would lead to an empty or foreign slot.
  auto it = m->devKeyIndex.find(key);
  if (it != m->devKeyIndex.end()) return m->devTable[size_t(it->second)].get();
  NPC_INT slot = -1;
  // No slot below the hint is free, so the scan can start there. Example: with slots 0 to 4 taken
  // the hint is 5; when slot 2 ages out it drops to 2, the next new device takes slot 2, and the
  // hint becomes 3.
  for (NPC_INT i = m->iFirstFreeHint; i < NPC_INT(m->devTable.size()); ++i)
    if (!m->devTable[size_t(i)]) {
      slot = i;
      break;
    }
  if (slot < 0) {
    // With the hint at the end, further new devices skip the scan until ageing frees a slot and
    // lowers it.
    m->iFirstFreeHint = NPC_INT(m->devTable.size());
    // A full table drops every answer of a new device; say so once until a
    // slot frees again, so that a crowded LAN does not flood the log.
    if (!m->bTableFullLogged) {
      m->bTableFullLogged = true;
      npc::LogF(2, "NPC_F_MPI_MON_SEARCH_DoUdpMsg_%s NPC_F_MPI_MON_SEARCH_CreateDevData fail.",
                rspName);
    }
    return nullptr;
  }
  auto rec = std::make_unique<_NPC_S_MPI_MON_SEARCH_DEV_ITEM>();
  rec->iSlot = slot;
  std::memcpy(rec->devKey, key6, 6);
  // Taken before the move, which empties rec. The record itself stays at the same address on the
  // heap.
  auto* raw = rec.get();
  m->devTable[size_t(slot)] = std::move(rec);
  m->devKeyIndex[key] = slot;
  m->iFirstFreeHint = slot + 1;
  ++m->iDevCount;
  return raw;
}

// w starts at one adapter's entry, so the offsets count from there, not from the start of the
// datagram.
void FillAdapter(_NPC_S_MPI_MON_SEARCH_ADAPTER* a, const npc::ByteReader& w) {
  ReadText(a->sAdapterName, w, 0, 32);
  // Zeroed first, so the address text is made from defined bytes even if the read fails.
  NPC_BYTE macBytes[6] = {};
  w.At(32).Bytes(macBytes, 6);
  NPC_CHAR mac[20] = {};
  NPC_F_SYS_GetStringMacAddr(macBytes, mac);
  CopyCStr(a->sAdapterMac, mac);
  NPC_F_SYS_GetIpaddrStrByHost(w.At(52).Le32(), a->sIpaddr);
  NPC_F_SYS_GetIpaddrStrByHost(w.At(56).Le32(), a->sNetmask);
  NPC_F_SYS_GetIpaddrStrByHost(w.At(44).Le32(), a->sGateway);
  // iConnState is kept: a confirmed address stays confirmed.
}

void DoSearchRsp(Module* m, const NPC_BYTE* p, NPC_INT len, const char* ip, int version) {
  // Handles all three answer formats. Both length checks come before the lock and before a record
  // is made, so a short datagram can neither take a slot nor extend a device's life.
  const char* rspName = version == 1   ? "NM_DEV_SEARCH_RSP"
                        : version == 2 ? "NM_DEV_SEARCH_RSP_V2"
                                       : "NM_DEV_SEARCH_RSP_V3";
  const NPC_INT minLen = version == 1   ? NPC_D_NM_DEV_SEARCH_RSP_MIN_LEN
                         : version == 2 ? NPC_D_NM_DEV_SEARCH_RSP_V2_MIN_LEN
                                        : NPC_D_NM_DEV_SEARCH_RSP_V3_MIN_LEN;
  // The direct read of the adapter count below relies on this check.
  if (len < minLen) {
    BadDatagram().Line(
              "NPC_F_MPI_MON_SEARCH_DoUdpMsg_%s datagram of %d bytes from %s too short, dropped.",
              rspName, len, ip);
    return;
  }
  const NPC_INT countOff = version == 1 ? 280 : 384;
  NPC_INT count = NPC_INT(npc::RdLe32(p + countOff));
  // The count comes from the network. 0xFFFFFFFF reads as -1 and gives 0 adapters; more than the
  // record can hold is cut to the maximum and the surplus is ignored.
  NPC_INT n = count < 0 ? 0 : std::min(count, NPC_D_MPI_MON_SEARCH_MAX_ADAPTER);
  // Checked with the cut count n, so a device with more adapters than are kept still gets in.
  if (len < minLen + n * NPC_D_NM_ADAPTER_WIRE_LEN) {
    BadDatagram().Line(
              "NPC_F_MPI_MON_SEARCH_DoUdpMsg_%s datagram of %d bytes from %s too short for %d "
              "adapters, dropped.",
              rspName, len, ip, n);
    return;
  }
  NPC_BYTE reach = 0;
  std::lock_guard<std::mutex> lk(m->mutex);
  // Tested before the record is looked up, so a device with another text takes no slot. An empty
  // filter lets all pass, and the older formats are not filtered. The 33-byte array holds a full
  // 32-byte field plus its NUL.
  if (version == 3 && m->sFilterText[0] != 0) {
    NPC_CHAR filter[33];
    CopyText(filter, p + 392, 32);
    if (std::strcmp(filter, m->sFilterText) != 0) return;
  }
  _NPC_S_MPI_MON_SEARCH_DEV_ITEM* rec = FindOrCreateDevLocked(m, p + 20, rspName);
  if (!rec) return;
  const npc::ByteReader in(p, size_t(len));
  // Renews the device's life: AgeTableLocked drops records whose last answer is too old.
  rec->lastAnswerMs = npc::Clock::NowMs();
  rec->dwWord16 = in.At(16).Le32();
  _NPC_S_MPI_MON_SEARCH_DEV_DATA& d = rec->data;
  d.iReplyVersion = version;
  d.dwVendorId = in.At(28).Le32();
  ReadText(d.sDevModel, in, 32, 32);
  ReadText(d.sZVDevModel, in, 64, 32);
  size_t adapters;
  // The newer formats insert a 16-byte text at 96, which moves the following fields by 16: the
  // name from 96 to 112, the password flag from 192 to 208, the server port from 260 to 276. The
  // record is not cleared first, so fields that version 1 lacks keep what a newer answer left in
  // them.
  if (version == 1) {
    ReadText(d.sDevName, in, 96, 32);
    ReadText(d.sDevId, in, 128, 32);
    ReadText(d.sDevUserName, in, 160, 32);
    d.bIfSetPwd = in.At(192).Le32();
    ReadText(d.sCloudServerAddr, in, 196, 64);
    d.usCloudServerPort = in.At(260).Le16();
    d.usChNum = in.At(262).Le16();
    d.iDevIdType = NPC_INT(in.At(264).Le32());
    d.bIfAllowSetIpaddr = NPC_INT(in.At(268).Le32());
    d.bIfEnableDhcp = NPC_INT(in.At(272).Le32());
    adapters = 284;
  } else {
    ReadText(d.sExtText1, in, 96, 16);
    ReadText(d.sDevName, in, 112, 32);
    ReadText(d.sDevId, in, 144, 32);
    ReadText(d.sDevUserName, in, 176, 32);
    d.bIfSetPwd = in.At(208).Le32();
    ReadText(d.sCloudServerAddr, in, 212, 64);
    d.usCloudServerPort = in.At(276).Le16();
    ReadText(d.sExtText2, in, 278, 16);
    d.usNetAgentTcpPort = in.At(294).Le16();
    d.usChNum = in.At(296).Le16();
    d.dwExtValue = in.At(300).Le32();
    ReadText(d.sExtText3, in, 304, 64);
    d.iDevIdType = NPC_INT(in.At(368).Le32());
    d.bIfAllowSetIpaddr = NPC_INT(in.At(372).Le32());
    d.bIfEnableDhcp = NPC_INT(in.At(376).Le32());
    reach = in.At(388).U8();
    d.usNetAgentUdpPort = in.At(390).Le16();
    if (version == 3) {
      d.usAgentVersion = in.At(488).Le16();
      // Older agents get zeros with bExtStateValid 0, which sets them apart from real zeros.
      // Otherwise values out of range are mapped: a low byte of 7 becomes 0, a high byte of 7
      // becomes 99, and a high byte of 4 stays 4.
      if (d.usAgentVersion >= 0x0102) {
        const NPC_BYTE lo = in.At(424).U8(), hi = in.At(425).U8();
        d.bExtStateValid = 1;
        d.iExtStateLow = (lo >= 1 && lo <= 3) ? lo : 0;
        d.iExtStateHigh = hi <= 4 ? hi : 99;
      } else {
        d.bExtStateValid = 0;
        d.iExtStateLow = 0;
        d.iExtStateHigh = 0;
      }
      // The adapter list starts 72 bytes later than in version 2, at 492 instead of 420.
      adapters = 492;
    } else {
      adapters = 420;
    }
  }
  d.iAdapterNum = n;
  for (NPC_INT i = 0; i < n; ++i) {
    FillAdapter(&d.adapters[i], in.At(adapters + size_t(i) * NPC_D_NM_ADAPTER_WIRE_LEN));
    // The reported state is applied only to the adapter whose address the datagram came from, and
    // only if it is higher than the state already held.
    if (version != 1 && std::strcmp(d.adapters[i].sIpaddr, ip) == 0 &&
        d.adapters[i].iConnState < reach)
      d.adapters[i].iConnState = reach;
  }
  // Version 1 reports no connection state, and 0 in the others leaves it open, so the address is
  // probed by an echo. The answer arrives later as a datagram of its own.
  if (version == 1 || reach == 0) SendEchoRequLocked(m, ip);
}

void DoSdkSearchRsp(Module* m, const NPC_BYTE* p, NPC_INT len, const char* ip) {
  if (len < NPC_D_NPD_SEARCH_RSP_MIN_LEN) {
    BadDatagram().Line(
              "NPC_F_MPI_MON_SEARCH_DoUdpMsg_SEARCH_DEV_RSP_V1 datagram of %d bytes from %s "
              "too short, dropped.",
              len, ip);
    return;
  }
  const npc::ByteReader r(p, size_t(len));
  const NPC_DWORD key = r.At(20).Le32();
  // Held from the lookup to the last field, so a snapshot cannot show a half-filled record.
  std::lock_guard<std::mutex> lk(m->mutex);
  _NPC_S_MPI_MON_SEARCH_SDK_DEV_ITEM* rec = nullptr;
  auto it = m->sdkKeyIndex.find(key);
  if (it != m->sdkKeyIndex.end()) {
    rec = m->sdkDevTable[size_t(it->second)].get();
  } else {
    // A plain scan from the start: unlike devTable, this table has no free-slot hint. Ageing does
    // not touch it either, so an entry stays until the module stops.
    for (NPC_INT i = 0; i < NPC_INT(m->sdkDevTable.size()); ++i) {
      if (m->sdkDevTable[size_t(i)]) continue;
      m->sdkDevTable[size_t(i)] = std::make_unique<_NPC_S_MPI_MON_SEARCH_SDK_DEV_ITEM>();
      rec = m->sdkDevTable[size_t(i)].get();
      rec->iSlot = i;
      m->sdkKeyIndex[key] = i;
      ++m->iSdkDevCount;
      break;
    }
    if (!rec) return;  // table full
  }
  _NPC_S_MPI_MON_SEARCH_SDK_DEV_DATA& d = rec->data;
  d.dwDevKey = key;
  CopyCStr(d.sIpaddr, ip);
  ReadText(d.sText1, r, 24, 12);
  ReadText(d.sText2, r, 36, 32);
  ReadText(d.sText3, r, 68, 32);
  r.At(100).Bytes(d.ucData1, 16);
  r.At(116).Bytes(d.ucData2, 16);
  d.dwValue1 = r.At(132).Le32();
  d.dwValue2 = r.At(136).Le32();
}

// A traced log line: tag at tagOff, line number after it, text from textOff
// to the byte before the end.
void DoLogInfo(Module* m, const NPC_BYTE* p, NPC_INT len, NPC_INT tagOff, NPC_INT textOff,
               bool sdk) {
  // Keeps the text length below from going negative. Example: with textOff 32 and a datagram of 40
  // bytes, the text is the 7 bytes from 32 to 38; the last byte is left out.
  if (len < textOff + 1) return;
  npc::ByteReader r = npc::ByteReader(p, size_t(len)).At(size_t(tagOff));
  const NPC_DWORD tag = r.Le32();
  const NPC_INT line = NPC_INT(r.Le32());
  // Drops lines that answer a trace with another tag, such as one requested by another program on
  // the network.
  if (!r.ok() || tag != m->dwTraceTag) return;
  std::string text = npc::ByteReader(p, size_t(len)).At(size_t(textOff)).FixedStr(
      size_t(len - textOff - 1));
  std::lock_guard<std::mutex> lk(m->mutex);
  // At least 1, because 0 means that no line has come. The time is stored even when tracing is
  // off, since that is how DoTimer notices a device that is still sending and tells it to stop.
  NPC_UINT64 now = std::max<NPC_UINT64>(npc::Clock::NowSec(), 1);
  (sdk ? m->lastSdkLogLineSec : m->lastLogLineSec) = now;
  if (!(sdk ? m->bSdkTraceOn : m->bTraceOn)) return;
  // The line number is padded to 6 places and followed by two spaces, so 42 is followed by 6
  // spaces before the text.
  std::string out = npc::Format("%-6d  %s", line, text.c_str());
  // The queued length includes the terminating NUL, so a reader gets a complete C string.
  NPC_F_TOOLS_QUEUE_SetData(sdk ? m->hSdkLogQueue : m->hLogQueue, out.c_str(),
                            NPC_INT(out.size() + 1), 0);
}

void DoUdpMsg(Module* m, const NPC_BYTE* p, NPC_INT len, const char* ip, NPC_USHORT port);

// One receive pass: waits up to 100 ms for a datagram, then takes what
// has queued up behind it (at most a batch, so the timer pass still runs
// often) without waiting again.
void DoEvent(Module* m) {
  // A wait on the library clock, so a test's manual clock can see the
  // thread blocked; a stop ends it early.
  int w = npc::PollSocketFor(m->hUdpSock, POLLIN, kRecvWaitMs, nullptr, &m->bRunFlag);
  if (w <= 0) return;
  for (int i = 0; i < kRecvBatch; ++i) {
    // len is both input and output: it must be set back to the buffer's size before each read, or
    // a short datagram would limit the next one.
    NPC_INT len = NPC_INT(m->recvBuf.size());
    char ip[16] = {};
    NPC_USHORT port = 0;
    char err[128] = {};
    if (!NPC_F_SYS_SOCKET_RecvFrom(m->hUdpSock, m->recvBuf.data(), &len, ip, &port, err,
                                   sizeof err) ||
        len <= 0) {
      m->iRecvDataLen = 0;
      // Only the first read follows a ready signal; later ones end the batch.
      if (i == 0) NPC_F_LOG_SR_ShowInfo("NPC_F_MPI_MON_SEARCH_DoEvent iRecvDataLen <= 0.");
      return;
    }
    m->iRecvDataLen = len;
    DoUdpMsg(m, m->recvBuf.data(), len, ip, port);
  }
}

void DoUdpMsg(Module* m, const NPC_BYTE* p, NPC_INT len, const char* ip, NPC_USHORT port) {
  // Two protocols share the socket and are told apart by the magic word of their heads. What
  // matches neither is dropped without a log line. The mutex is not held here; the handlers take
  // it where they need it.
  _NPC_S_NSCOMMN_HEAD h;
  if (NPC_F_NSCOMMN_ReadHead(p, len, &h)) {
    switch (h.ucMsgType) {
      case NPC_D_NSCOMMN_MSG_ECHO:
        DoEcho(m, p, len, ip, port);
        break;
      case NM_DEV_SEARCH_RSP:
        DoSearchRsp(m, p, len, ip, 1);
        break;
      case NM_DEV_SEARCH_RSP_V2:
        DoSearchRsp(m, p, len, ip, 2);
        break;
      case NM_DEV_SEARCH_RSP_V3:
        DoSearchRsp(m, p, len, ip, 3);
        break;
      case NM_BROAD_LOG_INFO:
        DoLogInfo(m, p, len, 24, 32, false);
        break;
      default:
        break;
    }
    return;
  }
  _NPC_S_DPS_NPD_HEAD sh;
  if (NPC_F_DPS_NPD_ReadHead(p, len, &sh)) {
    switch (sh.ucMsgType) {
      case SEARCH_DEV_RSP_V1:
        DoSdkSearchRsp(m, p, len, ip);
        break;
      case NPC_D_DPS_NPD_MSG_BROAD_LOG_INFO:
        // Tag, line number and text come in the same order as in the other protocol, but start at
        // 20 instead of 24.
        DoLogInfo(m, p, len, 20, 28, true);
        break;
      default:
        break;
    }
  }
}

// ---------------------------------------------------------------- timer

void AgeTableLocked(Module* m, NPC_UINT64 nowMs) {
  for (auto& rec : m->devTable) {
    if (!rec || nowMs - rec->lastAnswerMs <= NPC_D_MPI_MON_SEARCH_DEV_TIMEOUT_MS) continue;
    // The index entry goes first, because its key is read from the record that reset() destroys.
    m->devKeyIndex.erase(KeyOf(rec->devKey));
    // Keeps the rule that no slot below the hint is free.
    m->iFirstFreeHint = std::min(m->iFirstFreeHint, rec->iSlot);
    rec.reset();
    --m->iDevCount;
    // A slot is free again, so the next time the table fills up it is logged once more.
    m->bTableFullLogged = false;
  }
}

void DoTimer(Module* m) {
  NPC_UINT64 nowMs = npc::Clock::NowMs();
  NPC_UINT64 nowSec = nowMs / 1000;
  // With the flag at 0 neither searching nor ageing runs, so the table keeps its present devices.
  if (m->dwRefreshFlag.load()) {
    // At least one second, so a period of 0 or less does not send a search on every pass.
    NPC_INT period = std::max<NPC_INT>(m->iSearchPeriodSec.load(), 1);
    // The first search goes out on the first pass and the second on the next one, because
    // bSearchedOnce is still false; only then does the period count. With a period of 5 on a quiet
    // network that is about 0 s, 0.1 s and 5.1 s.
    if (!m->bFirstSearchSent) {
      SendSearchRequ(m);
      m->bFirstSearchSent = 1;
    } else if (!m->bSearchedOnce || nowMs - m->lastSearchMs >= NPC_UINT64(period) * 1000) {
      SendSearchRequ(m);
      m->lastSearchMs = nowMs;
      m->bSearchedOnce = true;
    }
    // Ageing walks the whole table, so it runs at most once a second although passes are more
    // frequent.
    if (nowSec > m->lastAgeingSec) {
      m->lastAgeingSec = nowSec;
      std::lock_guard<std::mutex> lk(m->mutex);
      AgeTableLocked(m, nowMs);
    }
  }
  // Taken only here because SendSearchRequ above locks the same mutex, which is not recursive.
  std::lock_guard<std::mutex> lk(m->mutex);
  if (m->bTraceOn) {
    // Repeated once a second while tracing is on, so a lost request is made good by the next one.
    if (nowSec > m->lastTraceSendSec) {
      SendTraceParamLocked(m, 1);
      m->lastTraceSendSec = nowSec;
    }
  } else if (m->lastLogLineSec > 0) {
    // Tracing is off but a line has arrived, so a device is still sending and is told to stop.
    // Clearing the time means the request is repeated only if more lines come.
    SendTraceParamLocked(m, 0);
    m->lastLogLineSec = 0;
  }
  if (m->bSdkTraceOn) {
    if (nowSec > m->lastSdkTraceSendSec) {
      SendSdkTraceParamLocked(m, 1);
      m->lastSdkTraceSendSec = nowSec;
    }
    // A pending parameter is sent once a second, and only while the SDK trace is on.
    if ((m->dwParamFlag[0] || m->dwParamFlag[1] || m->dwParamFlag[2]) &&
        nowSec > m->lastParamSendSec) {
      SendSdkDebugParamLocked(m);
      m->lastParamSendSec = nowSec;
    }
  } else if (m->lastSdkLogLineSec > 0) {
    SendSdkTraceParamLocked(m, 0);
    // Clears the pending parameters as well, so that a later trace does not start by sending them
    // again.
    std::memset(m->dwParamFlag, 0, sizeof m->dwParamFlag);
    m->lastSdkLogLineSec = 0;
  }
}

void SearchThread(void* arg) {
  // Both passes run on this one thread and so cannot overlap, which is why the times of the last
  // search and ageing need no lock.
  auto* m = static_cast<Module*>(arg);
  npc::Clock::SetWaiterName("lan-search");
  while (m->bRunFlag.load()) {
    DoEvent(m);
    // A stop may have come during the wait; leaving here avoids another round of sends.
    if (!m->bRunFlag.load()) break;
    DoTimer(m);
  }
}

// Copies the live records into a buffer that the caller keeps between calls and that grows only
// when needed: with capacity 10, 4 devices reuse it, while 12 enlarge it to 12. The memory comes
// from realloc, so it is released with free() and Rec must be plain data.
template <class Rec, class Item>
NPC_BOOL SnapshotLocked(const std::vector<std::unique_ptr<Item>>& table, NPC_INT live,
                        NPC_INT* count, Rec** records, NPC_INT* capacity) {
  *count = 0;
  if (live <= 0) return NPC_TRUE;
  if (*capacity < live || !*records) {
    // On failure realloc leaves the old block alone, so the caller still owns a valid buffer with
    // its old capacity and sees a count of 0.
    void* p = std::realloc(*records, size_t(live) * sizeof(Rec));
    if (!p) return NPC_FALSE;
    *records = static_cast<Rec*>(p);
    *capacity = live;
  }
  NPC_INT n = 0;
  // The table has gaps where devices aged out; the copy closes them. The test against live keeps
  // the copy inside the buffer.
  for (const auto& rec : table)
    if (rec && n < live) (*records)[n++] = rec->data;
  *count = n;
  return NPC_TRUE;
}

template <class Rec, class Item>
NPC_BOOL SnapshotToVector(const std::vector<std::unique_ptr<Item>>& table, NPC_INT live,
                          std::vector<Rec>* out) {
  try {
    out->clear();
    // Room for all records is reserved before the first copy. A negative count is taken as 0,
    // because the cast would turn it into a huge size.
    out->reserve(size_t(std::max(live, 0)));
    for (const auto& rec : table)
      if (rec) out->push_back(rec->data);
  } catch (const std::bad_alloc&) {
    return NPC_FALSE;
  }
  return NPC_TRUE;
}

}  // namespace

// ---------------------------------------------------------------- heads

void NPC_F_NSCOMMN_WriteHead(NPC_BYTE* p, const _NPC_S_NSCOMMN_HEAD& h) {
  // p must have room for 16 bytes. The fields are written one by one in little-endian order, so
  // neither struct padding nor the processor's byte order reaches the wire.
  npc::WrLe32(p, h.dwMagic);
  npc::WrLe16(p + 4, h.usTotalLen);
  p[6] = h.ucMsgType;
  p[7] = h.ucFlag;
  npc::WrLe32(p + 8, h.dwTransValue);
  npc::WrLe32(p + 12, h.dwResult);
}

void NPC_F_DPS_NPD_WriteHead(NPC_BYTE* p, const _NPC_S_DPS_NPD_HEAD& h) {
  // The same 16-byte layout as the other head; the receiver tells the two apart by the magic word.
  npc::WrLe32(p, h.dwMagic);
  npc::WrLe16(p + 4, h.usTotalLen);
  p[6] = h.ucMsgType;
  p[7] = h.ucFlag;
  npc::WrLe32(p + 8, h.dwTransValue);
  npc::WrLe32(p + 12, h.dwReserved);
}

NPC_BOOL NPC_F_NSCOMMN_ReadHead(const NPC_BYTE* p, NPC_INT len, _NPC_S_NSCOMMN_HEAD* h) {
  // Reads all fields first and checks the reader once at the end, so a datagram that is too short
  // fails there. *h is written only on success.
  if (!p || !h || len < 0) return NPC_FALSE;
  npc::ByteReader r(p, size_t(len));
  _NPC_S_NSCOMMN_HEAD v;
  v.dwMagic = r.Le32();
  v.usTotalLen = r.Le16();
  v.ucMsgType = r.U8();
  v.ucFlag = r.U8();
  v.dwTransValue = r.Le32();
  v.dwResult = r.Le32();
  // The stated length must equal the received one, so cut or padded datagrams are refused: 100
  // bytes with a head that says 96 fail.
  if (!r.ok() || v.dwMagic != NPC_D_NSCOMMN_MAGIC || v.usTotalLen != len) return NPC_FALSE;
  *h = v;
  return NPC_TRUE;
}

NPC_BOOL NPC_F_DPS_NPD_ReadHead(const NPC_BYTE* p, NPC_INT len, _NPC_S_DPS_NPD_HEAD* h) {
  if (!p || !h || len < 0) return NPC_FALSE;
  npc::ByteReader r(p, size_t(len));
  _NPC_S_DPS_NPD_HEAD v;
  v.dwMagic = r.Le32();
  v.usTotalLen = r.Le16();
  v.ucMsgType = r.U8();
  v.ucFlag = r.U8();
  v.dwTransValue = r.Le32();
  v.dwReserved = r.Le32();
  // A datagram of the other protocol fails here on its magic word, which lets DoUdpMsg try one
  // head after the other.
  if (!r.ok() || v.dwMagic != NPC_D_DPS_NPD_MAGIC || v.usTotalLen != len) return NPC_FALSE;
  *h = v;
  return NPC_TRUE;
}

// ---------------------------------------------------------------- module operations

_NPC_S_MPI_MON_SEARCH_DEV_MODULE::~_NPC_S_MPI_MON_SEARCH_DEV_MODULE() {
  // The thread works on a plain pointer to the module and so must end before the module goes. For
  // a module that was never started this only resets empty state.
  NPC_F_MPI_MON_SEARCH_StopDevSearchServer(this);
}

NPC_BOOL NPC_F_MPI_MON_SEARCH_StartDevSearchServer(Module* m, NPC_INT periodSec,
                                                   const NPC_CHAR* filterText,
                                                   NPC_DWORD refreshFlag) {
  if (!m) return NPC_FALSE;
  // A thread handle marks a running module, and a second start must not touch its tables. The
  // handle is not guarded by the mutex, so start and stop must not run at the same time.
  if (m->hThread) {
    NPC_F_LOG_SR_WriteLog("NPC_F_MPI_MON_SEARCH_StartDevSearchServer already running fail.", 2);
    return NPC_FALSE;
  }
  NPC_F_LOG_SR_WriteLog("设备搜索服务启动。", 2);
  if (!InitData(m)) {
    NPC_F_LOG_SR_WriteLog(
        "NPC_F_MPI_MON_SEARCH_StartDevSearchServer NPC_F_MPI_MON_SEARCH_InitData fail.", 2);
    FreeResources(m);
    return NPC_FALSE;
  }
  if (!StartNetServer(m)) {
    NPC_F_LOG_SR_WriteLog(
        "NPC_F_MPI_MON_SEARCH_StartDevSearchServer NPC_F_MPI_MON_SEARCH_StartNetServer fail.", 2);
    FreeResources(m);
    return NPC_FALSE;
  }
  m->iSearchPeriodSec = periodSec;
  CopyCStr(m->sFilterText, filterText);
  m->dwRefreshFlag = refreshFlag;
  // The settings and this flag must be in place before the thread is created: the first timer pass
  // reads them, and the loop would end at once with the flag at 0.
  m->bRunFlag = 1;
  m->hThread = NPC_F_THREAD_CreateThread(SearchThread, m);
  if (!m->hThread) {
    m->bRunFlag = 0;
    NPC_F_LOG_SR_WriteLog(
        "NPC_F_MPI_MON_SEARCH_StartDevSearchServer NPC_F_MPI_MON_SEARCH_StartThread fail.", 2);
    FreeResources(m);
    return NPC_FALSE;
  }
  return NPC_TRUE;
}

void NPC_F_MPI_MON_SEARCH_StopDevSearchServer(Module* m) {
  if (!m) return;
  // Cleared before the wait, since this is what ends the loop and cuts short a receive wait.
  m->bRunFlag = 0;
  if (m->hThread) {
    // Waits up to a second for the loop to end, then joins: the tables are
    // freed only once the thread is gone.
    NPC_F_THREAD_WaitExitThread(m->hThread, 1000);
    m->hThread = nullptr;
  }
  // Also runs without a thread, so a repeated stop has no further effect.
  FreeResources(m);
}

NPC_BOOL NPC_F_MPI_MON_SEARCH_SetRefreshMode(Module* m, NPC_DWORD refreshFlag, NPC_INT periodSec) {
  if (!m) return NPC_FALSE;
  // Nothing is sent here; the timer pass picks up both values on its next turn.
  m->dwRefreshFlag = refreshFlag;
  m->iSearchPeriodSec = periodSec;
  return NPC_TRUE;
}

NPC_BOOL NPC_F_MPI_MON_SEARCH_RequRefresh(Module* m) {
  if (!m) return NPC_FALSE;
  std::lock_guard<std::mutex> lk(m->mutex);
  // There is no socket before a start or after a stop. The test is made under the mutex so that a
  // stop cannot close the socket before the send.
  if (m->hUdpSock <= 0) return NPC_FALSE;
  return SendSearchRequLocked(m);
}

// *records may be null with *capacity 0 at first; pass the same pair again on later calls so the
// buffer is reused.
NPC_BOOL NPC_F_MPI_MON_SEARCH_GetDevTable(Module* m, NPC_INT* count,
                                          _NPC_S_MPI_MON_SEARCH_DEV_DATA** records,
                                          NPC_INT* capacity) {
  if (!m || !count || !records || !capacity) return NPC_FALSE;
  std::lock_guard<std::mutex> lk(m->mutex);
  return SnapshotLocked(m->devTable, m->iDevCount, count, records, capacity);
}

NPC_BOOL NPC_F_MPI_MON_SEARCH_GetDevTable(Module* m,
                                          std::vector<_NPC_S_MPI_MON_SEARCH_DEV_DATA>* out) {
  if (!m || !out) return NPC_FALSE;
  std::lock_guard<std::mutex> lk(m->mutex);
  return SnapshotToVector(m->devTable, m->iDevCount, out);
}

NPC_BOOL NPC_F_MPI_MON_SEARCH_GetSdkDevTable(Module* m, NPC_INT* count,
                                             _NPC_S_MPI_MON_SEARCH_SDK_DEV_DATA** records,
                                             NPC_INT* capacity) {
  if (!m || !count || !records || !capacity) return NPC_FALSE;
  std::lock_guard<std::mutex> lk(m->mutex);
  return SnapshotLocked(m->sdkDevTable, m->iSdkDevCount, count, records, capacity);
}

NPC_BOOL NPC_F_MPI_MON_SEARCH_GetSdkDevTable(Module* m,
                                             std::vector<_NPC_S_MPI_MON_SEARCH_SDK_DEV_DATA>* out) {
  if (!m || !out) return NPC_FALSE;
  std::lock_guard<std::mutex> lk(m->mutex);
  return SnapshotToVector(m->sdkDevTable, m->iSdkDevCount, out);
}

NPC_BOOL NPC_F_MPI_MON_SEARCH_ModifySearchDevId(Module* m, const NPC_CHAR* oldDevId,
                                                const NPC_CHAR* newDevId) {
  if (!m || !oldDevId || !newDevId) return NPC_FALSE;
  std::lock_guard<std::mutex> lk(m->mutex);
  // Changes only the stored copy, so a list shows the new id before the device answers again; the
  // next answer overwrites it. The first match is changed, and no match still counts as success.
  for (auto& rec : m->devTable)
    if (rec && std::strcmp(rec->data.sDevId, oldDevId) == 0) {
      CopyCStr(rec->data.sDevId, newDevId);
      break;
    }
  return NPC_TRUE;
}

NPC_BOOL NPC_F_MPI_MON_SEARCH_ModifySearchDevName(Module* m, const NPC_CHAR* devId,
                                                  const NPC_CHAR* newName) {
  if (!m || !devId || !newName) return NPC_FALSE;
  std::lock_guard<std::mutex> lk(m->mutex);
  // Like the change of the id, this touches only the stored copy and reports success even if no
  // record has the id.
  for (auto& rec : m->devTable)
    if (rec && std::strcmp(rec->data.sDevId, devId) == 0) {
      CopyCStr(rec->data.sDevName, newName);
      break;
    }
  return NPC_TRUE;
}

NPC_BOOL NPC_F_MPI_MON_SEARCH_TraceDevLogInfo(Module* m, const NPC_CHAR* macText, NPC_BOOL on) {
  if (!m) return NPC_FALSE;
  std::lock_guard<std::mutex> lk(m->mutex);
  // traceMac is kept, because the request by which DoTimer ends the trace still has to name the
  // device.
  if (!on) {
    m->bTraceOn = 0;
    return NPC_TRUE;
  }
  // Parsed into a local first, so a text that is no MAC leaves a running trace and its target as
  // they were.
  NPC_BYTE mac[6];
  if (!NPC_F_SYS_GetBitMacAddr(macText, mac)) return NPC_FALSE;
  std::memcpy(m->traceMac, mac, 6);
  m->bTraceOn = 1;
  return NPC_TRUE;
}

// Sends one search at once on the caller's thread, with no repeats by the timer. The answers come
// in on the search thread, so the caller has to read the SDK table a little later.
NPC_BOOL NPC_F_MPI_MON_SEARCH_RequSearchSdkDev(Module* m) {
  if (!m) return NPC_FALSE;
  std::lock_guard<std::mutex> lk(m->mutex);
  if (m->hUdpSock <= 0) return NPC_FALSE;
  NPC_BYTE b[NPC_D_NPD_SEARCH_REQU_LEN] = {};
  _NPC_S_DPS_NPD_HEAD h;
  h.usTotalLen = sizeof b;
  h.ucMsgType = NPC_D_DPS_NPD_MSG_SEARCH_REQU;
  NPC_F_DPS_NPD_WriteHead(b, h);
  npc::WrLe32(b + 16, m->dwTraceTag);
  npc::WrLe32(b + 20, 1);
  npc::WrLe32(b + 24, 0);
  // Sent to the directed broadcast addresses as well, even when the limited broadcast went out.
  if (!Broadcast(m->hUdpSock, b, sizeof b, m->usSdkPort, true)) {
    NPC_F_LOG_SR_WriteLog(
        "NPC_F_MPI_MON_SEARCH_RequSearchSdkDev NPC_F_MPI_MON_SEARCH_SendBroadcastMsg fail.", 2);
    return NPC_FALSE;
  }
  return NPC_TRUE;
}

NPC_BOOL NPC_F_MPI_MON_SEARCH_TraceSdkDevLogInfo(Module* m, NPC_DWORD devKey, NPC_BOOL on) {
  if (!m) return NPC_FALSE;
  std::lock_guard<std::mutex> lk(m->mutex);
  // Switching off leaves the key in place, since DoTimer's closing request still needs it.
  if (on) m->dwSdkTraceKey = devKey;
  m->bSdkTraceOn = on ? 1 : 0;
  return NPC_TRUE;
}

NPC_BOOL NPC_F_MPI_MON_SEARCH_SetSdkDevParam(Module* m, NPC_DWORD devKey, NPC_DWORD value) {
  if (!m) return NPC_FALSE;
  std::lock_guard<std::mutex> lk(m->mutex);
  m->dwParamTransValue = (npc::Random32() & 0xFFFF) | (NPC_DWORD(npc::Clock::WallSec()) << 16);
  // The trace and the parameters share this key, so setting a parameter also points a running
  // trace at this device.
  m->dwSdkTraceKey = devKey;
  m->dwParamFlag[0] = 1;
  m->dwParamFlag[1] = 0;
  m->dwParamFlag[2] = 0;
  m->dwParamValue[0] = value;
  m->dwParamValue[1] = 0;
  m->dwParamValue[2] = 0;
  // Set to 0 so the next timer pass sends the new value without waiting for the second to change.
  m->lastParamSendSec = 0;
  return NPC_TRUE;
}

void NPC_F_MPI_MON_SEARCH_DoUdpMsg(Module* m, const NPC_BYTE* data, NPC_INT len,
                                   const NPC_CHAR* senderIp, NPC_USHORT senderPort) {
  // The tables exist only between start and stop, so without a thread the datagram is ignored.
  // Otherwise it is handled on the caller's thread, just like a received one.
  if (!m || !data || len <= 0 || !senderIp || !m->hThread) return;
  DoUdpMsg(m, data, len, senderIp, senderPort);
}

// ---------------------------------------------------------------- transaction requests

NPC_BOOL NPC_F_MPI_MON_SEARCH_ExecuteTransRequestEx(NPC_INT requestType, const NPC_BYTE* body,
                                                    NPC_INT bodyLen, NPC_BYTE** answerBuf,
                                                    NPC_INT* answerBufSize, NPC_INT* answerLen,
                                                    NPC_INT* result, NPC_INT timeoutMs,
                                                    const NPC_CHAR* deviceIp) {
  if (!answerBuf || !answerBufSize || !answerLen || !result) return NPC_FALSE;
  // The type must fit the head's one-byte field, and head and body together its 16-bit length,
  // which ends at 0xFFFF.
  if (requestType < 0 || requestType > 255 || bodyLen < 0 || (bodyLen > 0 && !body) ||
      bodyLen > 0xFFFF - NPC_D_NSCOMMN_HEAD_LEN) {
    NPC_F_LOG_SR_WriteLog("NPC_F_MPI_MON_SEARCH_ExecuteTransRequest parameter fail.", 2);
    return NPC_FALSE;
  }
  std::vector<NPC_BYTE> recv;
  try {
    recv.assign(NPC_D_MPI_MON_SEARCH_RECV_BUF_SIZE, 0);
  } catch (const std::bad_alloc&) {
    return NPC_FALSE;
  }
  NPC_F_SYS_SOCKET_InitSocketLib();
  NPC_INT sock = NPC_F_SYS_SOCKET_Create(1);
  if (sock <= 0) return NPC_FALSE;
  // Closes the socket on each of the many ways out below.
  struct SockCloser {
    NPC_INT s;
    ~SockCloser() { NPC_F_SYS_SOCKET_Close(s); }
  } closer{sock};
  // Port 0 lets the system pick one, so every request has a port of its own and its answers do not
  // mix with those of the search thread or of other requests.
  if (!NPC_F_SYS_SOCKET_SetBlockMode(sock, 0) || !NPC_F_SYS_SOCKET_SetBroadcastParam(sock, 1) ||
      !NPC_F_SYS_SOCKET_Bind(sock, nullptr, 0))
    return NPC_FALSE;

  // The value is unguessable, so an answer cannot be forged without seeing
  // the request.
  const NPC_DWORD trans = npc::Random32();
  std::vector<NPC_BYTE> pkt(size_t(NPC_D_NSCOMMN_HEAD_LEN + bodyLen), 0);
  _NPC_S_NSCOMMN_HEAD h;
  h.usTotalLen = NPC_USHORT(pkt.size());
  h.ucMsgType = NPC_BYTE(requestType);
  h.dwTransValue = trans;
  NPC_F_NSCOMMN_WriteHead(pkt.data(), h);
  if (bodyLen > 0) std::memcpy(pkt.data() + NPC_D_NSCOMMN_HEAD_LEN, body, size_t(bodyLen));
  bool sent =
      Broadcast(sock, pkt.data(), NPC_INT(pkt.size()), NPC_D_MPI_MON_SEARCH_DEV_PORT, false);
  // The body may carry passwords.
  explicit_bzero(pkt.data(), pkt.size());
  if (!sent) {
    NPC_F_LOG_SR_WriteLog(
        "NPC_F_MPI_MON_SEARCH_ExecuteTransRequest NPC_F_MPI_MON_SEARCH_SendBroadcastMsg fail.", 2);
    return NPC_FALSE;
  }

  // Answers from other hosts, logged within the limit of this request.
  BadDatagramLog refused;
  const NPC_DWORD start = NPC_F_SYS_GetTickCount();
  for (;;) {
    // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 it
    // gives 32 ms.
    NPC_DWORD elapsed = NPC_F_SYS_GetTickCount() - start;
    // With a time-out of 0 or less the request is still sent, but the call returns NPC_FALSE
    // without waiting for an answer.
    if (timeoutMs <= 0 || elapsed >= NPC_DWORD(timeoutMs)) return NPC_FALSE;
    // The last wait is cut to the time left: with a time-out of 500 and 450 ms gone it is 50, not
    // 200.
    NPC_INT wait = std::min<NPC_INT>(kTransRecvWaitMs, NPC_INT(NPC_DWORD(timeoutMs) - elapsed));
    if (WaitReadable(sock, wait) <= 0) continue;
    NPC_INT len = NPC_INT(recv.size());
    char ip[16] = {};
    NPC_USHORT port = 0;
    char err[128] = {};
    if (!NPC_F_SYS_SOCKET_RecvFrom(sock, recv.data(), &len, ip, &port, err, sizeof err)) continue;
    _NPC_S_NSCOMMN_HEAD a;
    if (!NPC_F_NSCOMMN_ReadHead(recv.data(), len, &a)) continue;
    // Flag 1 marks an answer; the type and the transaction value tie it to this request. Anything
    // else, such as a late answer to an earlier request, is skipped while the deadline keeps
    // running.
    if (a.ucMsgType != NPC_BYTE(requestType) || a.ucFlag != 1 || a.dwTransValue != trans) continue;
    // A null or empty deviceIp accepts an answer from any host.
    if (deviceIp && *deviceIp && std::strcmp(ip, deviceIp) != 0) {
      refused.Line(
                "NPC_F_MPI_MON_SEARCH_ExecuteTransRequest answer to request %d from %s, not the "
                "device's address %s, refused.",
                requestType, ip, deviceIp);
      continue;
    }
    NPC_INT n = len - NPC_D_NSCOMMN_HEAD_LEN;
    // An answer of a head alone leaves the caller's buffer untouched and reports length 0.
    if (n > 0) {
      NPC_INT used = 0;
      if (!NPC_F_MEM_MG_SetDataToBuf(answerBuf, answerBufSize, &used,
                                     recv.data() + NPC_D_NSCOMMN_HEAD_LEN, n))
        return NPC_FALSE;
    }
    *answerLen = n;
    *result = NPC_INT(a.dwResult);
    // NPC_TRUE means that an answer came; what the device made of the request is in *result.
    return NPC_TRUE;
  }
}

NPC_BOOL NPC_F_MPI_MON_SEARCH_ExecuteTransRequest(NPC_INT requestType, const NPC_BYTE* body,
                                                  NPC_INT bodyLen, NPC_BYTE** answerBuf,
                                                  NPC_INT* answerBufSize, NPC_INT* answerLen,
                                                  NPC_INT* result, NPC_INT timeoutMs) {
  // Without an address, the first matching answer wins, whichever host it came from.
  return NPC_F_MPI_MON_SEARCH_ExecuteTransRequestEx(
      requestType, body, bodyLen, answerBuf, answerBufSize, answerLen, result, timeoutMs, nullptr);
}

// ---------------------------------------------------------------- request bodies

namespace npc::lansearch {

namespace {
// off + size must lie within b; the builders below size b before they call this.
void Text(std::vector<NPC_BYTE>& b, size_t off, size_t size, const std::string& s) {
  WrFixedStr(b.data() + off, size, s);
}
}  // namespace

std::vector<NPC_BYTE> BodyQueryNtsParam(const std::string& devId) {
  // The body starts zeroed here and in the other builders, so gaps between fields go out as zeros.
  std::vector<NPC_BYTE> b(NPC_D_TRANS_QUERY_NTS_PARAM_LEN, 0);
  Text(b, 0, 32, devId);
  return b;
}

std::vector<NPC_BYTE> BodySetRegServer(const std::string& devId, const std::string& serverAddr,
                                       NPC_USHORT port) {
  std::vector<NPC_BYTE> b(NPC_D_TRANS_SET_REG_SERVER_LEN, 0);
  Text(b, 0, 32, devId);
  Text(b, 32, 128, serverAddr);
  // The port follows the two texts directly: 32 + 128 = 160.
  WrLe16(b.data() + 160, port);
  return b;
}

std::vector<NPC_BYTE> BodySetTraceParam(const std::string& devId, NPC_DWORD value1,
                                        NPC_DWORD value2, NPC_USHORT value3, NPC_DWORD value4,
                                        const std::string& text, NPC_USHORT value5) {
  std::vector<NPC_BYTE> b(NPC_D_TRANS_SET_TRACE_PARAM_LEN, 0);
  Text(b, 0, 32, devId);
  WrLe32(b.data() + 32, value1);
  WrLe32(b.data() + 36, value2);
  // A 16-bit value in a 4-byte place: bytes 42 and 43 stay 0 and the next field starts at 44.
  WrLe16(b.data() + 40, value3);
  WrLe32(b.data() + 44, value4);
  Text(b, 48, 16, text);
  WrLe16(b.data() + 64, value5);
  return b;
}

std::vector<NPC_BYTE> BodyModifyIpaddr(NPC_DWORD vendorId, const std::string& devId,
                                       const NPC_BYTE mac[6], NPC_DWORD oldIp, NPC_DWORD newIp,
                                       NPC_DWORD netmask, NPC_DWORD gateway) {
  std::vector<NPC_BYTE> b(NPC_D_TRANS_MODIFY_IPADDR_LEN, 0);
  WrLe32(b.data(), vendorId);
  Text(b, 4, 32, devId);
  // The MAC fills 36 to 41; two zero bytes follow, so the addresses start at 44.
  std::memcpy(b.data() + 36, mac, 6);
  WrLe32(b.data() + 44, oldIp);
  WrLe32(b.data() + 48, newIp);
  WrLe32(b.data() + 52, netmask);
  WrLe32(b.data() + 56, gateway);
  return b;
}

std::vector<NPC_BYTE> BodyModifyDhcp(NPC_DWORD vendorId, const std::string& devId,
                                     const NPC_BYTE mac[6], const std::string& adapterName,
                                     NPC_DWORD enable) {
  std::vector<NPC_BYTE> b(NPC_D_TRANS_MODIFY_DHCP_LEN, 0);
  WrLe32(b.data(), vendorId);
  Text(b, 4, 32, devId);
  std::memcpy(b.data() + 36, mac, 6);
  // Here the text follows the MAC without a gap, from 42 to 73; two zero bytes then bring the last
  // field to 76.
  Text(b, 42, 32, adapterName);
  WrLe32(b.data() + 76, enable);
  return b;
}

std::vector<NPC_BYTE> BodyModifyPassword(NPC_DWORD vendorId, const std::string& devId,
                                         const NPC_BYTE mac[6], const std::string& oldPassword,
                                         const std::string& newPassword) {
  std::vector<NPC_BYTE> b(NPC_D_TRANS_MODIFY_PASSWORD_LEN, 0);
  WrLe32(b.data(), vendorId);
  Text(b, 4, 32, devId);
  std::memcpy(b.data() + 36, mac, 6);
  Text(b, 42, 64, oldPassword);
  // The second text starts where the first ends, 42 + 64 = 106, and runs to 169.
  Text(b, 106, 64, newPassword);
  return b;
}

std::vector<NPC_BYTE> BodyModifyName(NPC_DWORD vendorId, const std::string& devId,
                                     const NPC_BYTE mac[6], const std::string& newName) {
  std::vector<NPC_BYTE> b(NPC_D_TRANS_MODIFY_NAME_LEN, 0);
  WrLe32(b.data(), vendorId);
  Text(b, 4, 32, devId);
  std::memcpy(b.data() + 36, mac, 6);
  Text(b, 42, 32, newName);
  return b;
}

std::vector<NPC_BYTE> BodyModifyDevId(const NPC_BYTE mac[6], const std::string& newDevId) {
  std::vector<NPC_BYTE> b(NPC_D_TRANS_MODIFY_DEVID_LEN, 0);
  // The MAC comes first and alone names the device; the only id in this body is the new one.
  std::memcpy(b.data(), mac, 6);
  Text(b, 6, 32, newDevId);
  return b;
}

NPC_BOOL ParseNtsParamAnswer(const NPC_BYTE* body, NPC_INT len,
                             _NPC_S_MPI_MON_SEARCH_NTS_PARAM* out) {
  // Checked before the memset, so a failed parse leaves *out as it was.
  if (!body || !out || len < NPC_D_TRANS_NTS_PARAM_ANSWER_MIN_LEN) return NPC_FALSE;
  std::memset(out, 0, sizeof *out);
  const npc::ByteReader r(body, size_t(len));
  // The first 32 bytes of the answer are not read; the fields taken over start behind them.
  ReadText(out->sText1, r, 32, 128);
  out->usValue1 = r.At(160).Le16();
  out->dwValue2 = r.At(164).Le32();
  out->dwValue3 = r.At(168).Le32();
  out->usValue4 = r.At(172).Le16();
  out->dwValue5 = r.At(176).Le32();
  ReadText(out->sText2, r, 180, 16);
  out->usValue6 = r.At(196).Le16();
  return NPC_TRUE;
}

}  // namespace npc::lansearch
