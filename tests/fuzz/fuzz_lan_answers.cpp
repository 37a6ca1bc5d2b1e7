// Fuzz target: what devices on the LAN answer. The first input byte picks
// the reader: search answers and log lines of both families (the rest cut
// into datagrams, each behind a two-byte length, from one of four senders,
// into a running search module that sends no search of its own, with its
// tables read and edited in between); the data messages of a LAN device
// link (datagrams sent on loopback to the link's socket, the device id and
// link id put in place when the second byte says so); or the answer body
// of the device's network parameters. Nothing may fault, leak or grow
// without bound.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "npc/client/NPC_MPI_MON_LanTools.h"
#include "npc/net/NPC_MPI_MON_SearchDev.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"

namespace {

_NPC_S_MPI_MON_SEARCH_DEV_MODULE* Search() {
  static _NPC_S_MPI_MON_SEARCH_DEV_MODULE* m = [] {
    auto* r = new _NPC_S_MPI_MON_SEARCH_DEV_MODULE;
    if (!NPC_F_MPI_MON_SEARCH_StartDevSearchServer(r, 60, nullptr, 0)) std::abort();
    return r;
  }();
  return m;
}

// A bound loopback datagram socket; its port in *port.
int Bound(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof sa;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &n) != 0)
    std::abort();
  *port = ntohs(sa.sin_port);
  return fd;
}

void SearchAnswers(const uint8_t* data, size_t size) {
  static const char* const kSenders[] = {"127.0.0.1", "10.0.0.7", "192.168.1.20", "127.0.0.2"};
  auto* m = Search();
  size_t pos = 0;
  while (pos + 2 <= size) {
    const uint8_t sel = data[pos];
    size_t len = data[pos + 1];
    pos += 2;
    if (sel & 0x40) len = len << 4 | (sel & 0x0F);
    if (len > size - pos) len = size - pos;
    std::vector<NPC_BYTE> d(data + pos, data + pos + len);
    pos += len;
    // Most datagrams get a consistent length field and magic, so the bodies are read.
    if (d.size() >= 16 && (sel & 0x80) == 0) {
      npc::WrLe32(d.data(), (sel & 0x20) ? NPC_D_DPS_NPD_MAGIC : NPC_D_NSCOMMN_MAGIC);
      npc::WrLe16(d.data() + 4, NPC_USHORT(d.size()));
    }
    if (!d.empty())
      NPC_F_MPI_MON_SEARCH_DoUdpMsg(m, d.data(), NPC_INT(d.size()), kSenders[sel >> 4 & 3], 28450);
    if ((sel & 0x0F) == 0x0F) {
      std::vector<_NPC_S_MPI_MON_SEARCH_DEV_DATA> t;
      std::vector<_NPC_S_MPI_MON_SEARCH_SDK_DEV_DATA> s;
      NPC_F_MPI_MON_SEARCH_GetDevTable(m, &t);
      NPC_F_MPI_MON_SEARCH_GetSdkDevTable(m, &s);
      if (!t.empty()) {
        NPC_F_MPI_MON_SEARCH_ModifySearchDevName(m, t[0].sDevId, "renamed");
        NPC_F_MPI_MON_SEARCH_ModifySearchDevId(m, t[0].sDevId, "renamed-id");
      }
    }
  }
}

void LinkData(const uint8_t* data, size_t size) {
  if (size < 1) return;
  const uint8_t opt = data[0];
  ++data;
  --size;
  uint16_t linkPort = 0, devPort = 0;
  _NPC_S_MPI_MON_DNCW_CONN conn;
  std::strcpy(conn.sDevId, "FUZZ-DEV-1");
  std::strcpy(conn.sPeerIpaddr, "127.0.0.1");
  conn.dwDevLinkId = 0x1234;
  conn.hUdpSock = Bound(&linkPort);
  const int dev = Bound(&devPort);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(linkPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  size_t pos = 0, sent = 0;
  while (pos + 2 <= size && sent < 64) {
    size_t len = size_t(data[pos]) << 8 | data[pos + 1];
    pos += 2;
    if (len > size - pos) len = size - pos;
    std::vector<NPC_BYTE> d(data + pos, data + pos + len);
    pos += len;
    if ((opt & 1) && d.size() >= 16) {
      npc::WrLe32(d.data(), NPC_D_NSCOMMN_MAGIC);
      npc::WrLe16(d.data() + 4, NPC_USHORT(d.size()));
    }
    if ((opt & 2) && d.size() >= 52) npc::WrFixedStr(d.data() + 16, 32, conn.sDevId);
    if ((opt & 4) && d.size() >= 52) npc::WrLe32(d.data() + 48, conn.dwDevLinkId);
    if ((opt & 8) && d.size() >= 56) npc::WrLe32(d.data() + 52, NPC_DWORD(d.size() - 56));
    ::sendto(dev, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ++sent;
  }
  NPC_BYTE* buf = nullptr;
  NPC_INT cap = 0, len = 0, moved = 0;
  for (size_t i = 0; i <= sent; ++i) {
    if (!NPC_F_MPI_MON_DNCW_RecvData(&conn, &buf, &cap, &len, &moved, 1)) break;
    if (!moved && (len < 0 || len >= cap || buf[len] != 0)) std::abort();
  }
  std::free(buf);
  ::close(dev);
  ::close(conn.hUdpSock);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    NPC_F_LOG_SR_SetIfShowLog(NPC_FALSE);
    return true;
  }();
  (void)once;
  if (size < 1) return 0;
  const uint8_t which = data[0] % 4;
  std::vector<NPC_BYTE> rest(data + 1, data + size);
  switch (which) {
    case 0:
    case 1:
      SearchAnswers(rest.data(), rest.size());
      break;
    case 2:
      LinkData(rest.data(), rest.size());
      break;
    default: {
      _NPC_S_MPI_MON_SEARCH_NTS_PARAM p;
      if (npc::lansearch::ParseNtsParamAnswer(rest.empty() ? nullptr : rest.data(), NPC_INT(rest.size()), &p) &&
          (strnlen(p.sText1, sizeof p.sText1) >= sizeof p.sText1 || strnlen(p.sText2, sizeof p.sText2) >= sizeof p.sText2))
        std::abort();
      break;
    }
  }
  return 0;
}
