/*
 * Drives one protocol module by playing the bus around it. What the module sends arrives in
 * Callback, which records it and, with loopback on, queues network messages for Pump. Pump lets
 * HandleNet act on them with real TCP sockets, passes received bytes back to the module and ends
 * with a timer tick. Without loopback a test plays the network itself through AnswerConnect,
 * DeviceBytes and DeviceClosed. The links are keyed by bus id, and one carries data only after
 * Pump has delivered its final connect answer. Nothing here takes a lock, so the module and the
 * test should share a thread.
 */
#include "tests/protocols/DpFakeBus.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "npc/runtime/NPC_SYS_Clock.h"

#include "npc/bus/NPC_MPI_MON_VCP_ConnParam.h"

namespace npc::test::kit {

// Lowest byte first, whatever the host's own order: 0x12345678 becomes 78 56 34 12. The four bytes
// must already exist, as the index is not checked.
void PutLe32(Bytes& m, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) m[off + i] = uint8_t(v >> (8 * i));
}
void PutLe16(Bytes& m, size_t off, uint16_t v) {
  m[off] = uint8_t(v);
  m[off + 1] = uint8_t(v >> 8);
}
// Each byte is widened to unsigned before its shift; as a plain int, a top byte of 0x80 or more
// would be shifted into the sign bit.
uint32_t GetLe32(const Bytes& m, size_t off) {
  return uint32_t(m[off]) | uint32_t(m[off + 1]) << 8 | uint32_t(m[off + 2]) << 16 |
         uint32_t(m[off + 3]) << 24;
}
uint16_t GetLe16(const Bytes& m, size_t off) { return uint16_t(m[off] | m[off + 1] << 8); }
// Clears the whole field first, then copies at most size - 1 bytes, so the text always ends in a
// NUL: a field of 512 holds 511 bytes. The size must be at least 1, because size - 1 would wrap
// around at 0.
void PutText(Bytes& m, size_t off, size_t size, const std::string& text) {
  std::memset(m.data() + off, 0, size);
  std::memcpy(m.data() + off, text.data(), std::min(text.size(), size - 1));
}

// Returns what the command printed to standard output. The exit status is not passed on, so a
// caller has to judge success by the output. The added redirection covers only the last command of
// a list or pipeline.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

Bytes ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// A head of 24 bytes, then the body. The camera id is the first word of the body, at offset 24,
// and is left out when the body is too short to hold it. Head words not set here stay 0.
Bytes MakeOrder(NPC_DWORD orderId, NPC_DWORD vendorId, NPC_DWORD cameraId, size_t bodyLen,
                NPC_DWORD transId) {
  Bytes m(24 + bodyLen, 0);
  PutLe32(m, 0, orderId);
  PutLe32(m, 8, transId);
  PutLe32(m, 12, vendorId);
  PutLe32(m, 20, uint32_t(bodyLen));
  if (bodyLen >= 4) PutLe32(m, 24, cameraId);
  return m;
}

Bytes MakeConnectOrder(NPC_DWORD vendorId, NPC_DWORD cameraId, const std::string& addr, int port,
                       const std::string& user, const std::string& pwd, int ch, int stream,
                       NPC_DWORD mediaMode, const std::string& devId) {
  // 24 + 588 makes 612 bytes: the camera id at 24, the connection text in the 512 bytes from 28,
  // and the media mode in the last word, at 608.
  Bytes m = MakeOrder(NPC_D_PVM_ORDER_CAMERA_CONNECT, vendorId, cameraId, 588);
  char text[1024] = {};
  NPC_F_MPI_MON_VCP_P2PGeneral_SetConnParam(text, NPC_INT(vendorId), devId.c_str(), addr.c_str(),
                                            NPC_USHORT(port), user.c_str(), pwd.c_str(), ch, stream);
  PutText(m, 28, 512, text);
  PutLe32(m, 608, mediaMode);
  return m;
}

DpFakeBus::DpFakeBus(NPC_I_PVM_DevProtocol* module, std::function<void(NPC_I_PVM_DevProtocol*)> destroy,
                     NPC_INT vendorId, bool loopback)
    : module_(module), destroy_(std::move(destroy)), vendorId_(vendorId), loopback_(loopback) {
  // The module keeps this object's address as its callback argument, so the object must not move.
  // The call stands in the body, after the members are set up, because the module may already send
  // from inside it.
  module_->NPC_F_PVM_InitDevProtocolModule(vendorId, &DpFakeBus::Callback, this);
}

// The module is shut down and destroyed while the records and links still exist, since it may send
// messages on its way out. The real clock comes back last, so the module sees one clock for its
// whole life.
DpFakeBus::~DpFakeBus() {
  module_->NPC_F_PVM_UninitDevProtocolModule();
  destroy_(module_);
  for (auto& [id, link] : links_)
    if (link.fd >= 0) ::close(link.fd);
  if (manualClock_) npc::Clock::UseReal();
}

void DpFakeBus::UseManualClock() {
  npc::Clock::UseManual();
  manualClock_ = true;
}

// However far the time jumps, the module gets a single tick. Work that needs several ticks needs
// several calls.
void DpFakeBus::Advance(uint64_t ms) {
  npc::Clock::Advance(ms);
  Timer();
}

// Only the module is told of the new pair of ids. The link table is not changed, so a looped-back
// link stays under its old bus id.
void DpFakeBus::Redirect(NPC_DWORD moduleConnId, NPC_DWORD busId) {
  _NPC_S_PVM_NET_MSG_CONN_IDS m;
  m.dwMsgType = NPC_D_PVM_NET_MSG_NET_REDIRECT_DATA;
  m.dwModuleConnId = moduleConnId;
  m.dwBusConnId = busId;
  Net(m.Encode());
}

bool DpFakeBus::DropLink(NPC_DWORD moduleConnId) {
  for (auto it = links_.begin(); it != links_.end(); ++it) {
    if (it->second.moduleConnId != moduleConnId) continue;
    // Copied before the erase, which ends the iterator's life. The link is gone from the table by
    // the time the module hears of it.
    NPC_DWORD busId = it->first;
    ::close(it->second.fd);
    links_.erase(it);
    DeviceClosed(moduleConnId, busId);
    return true;
  }
  return false;
}

// Messages are copied and queued, never acted on here: the module is still inside its own call,
// and an answer given now would enter it a second time.
void DpFakeBus::Callback(void* user, NPC_INT cls, NPC_DWORD, const NPC_BYTE* msg, NPC_INT len) {
  auto* self = static_cast<DpFakeBus*>(user);
  if (msg == nullptr || len <= 0) return;
  Bytes m(msg, msg + len);
  if (cls == NPC_D_PVM_EVENT_CLASS_NET_MSG) {
    self->net.push_back(m);
    if (self->loopback_) self->pending_.push_back(std::move(m));
  } else {
    self->up.push_back(std::move(m));
  }
}

void DpFakeBus::Order(const Bytes& m) { module_->NPC_F_PVM_InputUpOrderData(m.data(), NPC_INT(m.size())); }
void DpFakeBus::Net(const Bytes& m) { module_->NPC_F_PVM_InputNetData(m.data(), NPC_INT(m.size())); }
void DpFakeBus::Timer() { module_->NPC_F_PVM_Timer(); }

// 28 bytes are the head plus the camera id, the least that can be compared. A camera id of 0
// matches every camera.
std::vector<Bytes> DpFakeBus::Up(NPC_DWORD orderId, NPC_DWORD cameraId) const {
  std::vector<Bytes> out;
  for (const Bytes& m : up)
    if (m.size() >= 28 && GetLe32(m, 0) == orderId && (cameraId == 0 || GetLe32(m, 24) == cameraId))
      out.push_back(m);
  return out;
}

std::vector<Bytes> DpFakeBus::NetOf(NPC_DWORD type) const {
  std::vector<Bytes> out;
  for (const Bytes& m : net)
    if (m.size() >= 20 && GetLe32(m, 0) == type) out.push_back(m);
  return out;
}

// The data begins at byte 36 of a send message, after its fixed fields. Each message stays a
// separate entry, so a test can see how the module divided its writes.
std::vector<Bytes> DpFakeBus::SentOn(NPC_DWORD moduleConnId) const {
  std::vector<Bytes> out;
  for (const Bytes& m : net)
    if (m.size() >= 36 && GetLe32(m, 0) == NPC_D_PVM_NET_MSG_NET_SEND_DATA && GetLe32(m, 20) == moduleConnId)
      out.emplace_back(m.begin() + 36, m.end());
  return out;
}

// Begins with the decoded request, so fields not set here go back as the module sent them. The
// request must be a connect message.
Bytes DpFakeBus::ConnectAnswer(const Bytes& request, NPC_INT result, NPC_DWORD busId,
                                 NPC_DWORD detail, NPC_DWORD state) const {
  _NPC_S_PVM_NET_MSG_TCP_CONNECT m;
  _NPC_S_PVM_NET_MSG_TCP_CONNECT::Decode(request.data(), request.size(), &m);
  m.dwMsgKind = NPC_D_PVM_NET_MSG_TYPE_RESPONSE;
  m.iResult = result;
  m.dwBusConnId = busId;
  m.dwState = state;
  m.dwDetail = detail;
  return m.Encode();
}

// The module sees two answers, as from the bus: first "setting up" with result 0 and the bus id,
// then the outcome under the same id.
void DpFakeBus::AnswerConnect(const Bytes& request, NPC_INT result, NPC_DWORD busId, NPC_DWORD detail) {
  Net(ConnectAnswer(request, 0, busId, NPC_D_PVM_NET_CONNECT_DETAIL_NONE,
                    NPC_D_PVM_NET_CONNECT_STATE_SETTING_UP));
  Net(ConnectAnswer(request, result, busId, detail));
}

// Delivers the data in pieces to test reassembly. With split {1, 3}, six bytes arrive as 1, 3, 1,
// 1. The position in split carries over to the next call, and an entry of 0 counts as 1, or the
// loop would never advance.
void DpFakeBus::DeviceBytes(NPC_DWORD moduleConnId, NPC_DWORD busId, const Bytes& data) {
  size_t off = 0;
  while (off < data.size()) {
    size_t n = data.size() - off;
    if (!split.empty()) {
      size_t s = split[splitAt_++ % split.size()];
      n = std::min(n, std::max<size_t>(s, 1));
    }
    _NPC_S_PVM_NET_MSG_SEND_DATA m;
    m.dwModuleConnId = moduleConnId;
    m.dwBusConnId = busId;
    m.dwAuxWord = backlog;
    m.pData = data.data() + off;
    m.dwDataLen = NPC_DWORD(n);
    Net(m.Encode());
    off += n;
  }
}

// Only informs the module; closing the socket and erasing the link is the caller's part.
void DpFakeBus::DeviceClosed(NPC_DWORD moduleConnId, NPC_DWORD busId) {
  _NPC_S_PVM_NET_MSG_CONN_IDS m;
  m.dwMsgType = NPC_D_PVM_NET_MSG_NET_TCP_DISCONNECT;
  m.dwModuleConnId = moduleConnId;
  m.dwBusConnId = busId;
  Net(m.Encode());
}

void DpFakeBus::HandleNet(const Bytes& m) {
  _NPC_S_PVM_NET_MSG_HEAD head;
  if (!_NPC_S_PVM_NET_MSG_HEAD::Read(m.data(), m.size(), &head)) return;
  if (head.dwMsgType == NPC_D_PVM_NET_MSG_NET_TCP_CONNECT) {
    _NPC_S_PVM_NET_MSG_TCP_CONNECT req;
    if (!_NPC_S_PVM_NET_MSG_TCP_CONNECT::Decode(m.data(), m.size(), &req)) return;
    // Failed connects use up an id too, so no two attempts share one.
    NPC_DWORD busId = nextBusId_++;
    // The first answer at once, with the bus's id; the outcome on a later pass.
    Net(ConnectAnswer(m, 0, busId, NPC_D_PVM_NET_CONNECT_DETAIL_NONE,
                      NPC_D_PVM_NET_CONNECT_STATE_SETTING_UP));
    NPC_INT result = forceConnectResult;
    if (result == 0) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(req.usPort);
      inet_pton(AF_INET, req.sAddress.c_str(), &sa.sin_addr);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        ::close(fd);
        result = NPC_D_PVM_ERRORCODE_CONNECT_FAIL;
      } else {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        // Set after the connect, which therefore blocks and has its result ready at once. Later
        // reads must not block, or one quiet link would hold up the pass.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        links_[busId] = Link{fd, req.dwModuleConnId, false};
      }
    }
    // Held back until the next pass, which leaves a gap in which the module can give the connect
    // up, as it can on a real network.
    finalAnswers_.push_back(ConnectAnswer(m, result, busId));
    return;
  }
  if (head.dwMsgType == NPC_D_PVM_NET_MSG_NET_SEND_DATA) {
    _NPC_S_PVM_NET_MSG_SEND_DATA d;
    if (!_NPC_S_PVM_NET_MSG_SEND_DATA::Decode(m.data(), m.size(), &d)) return;
    auto it = links_.find(d.dwBusConnId);
    if (it == links_.end() || it->second.moduleConnId != d.dwModuleConnId || !it->second.up) {
      ++unknownLinkMessages;  // the bus logs the failed lookup and drops it
      return;
    }
    size_t off = 0;
    while (off < d.dwDataLen) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error; the signal would otherwise end
      // the test process. A send may take only part of the data, hence the loop.
      ssize_t w = ::send(it->second.fd, d.pData + off, d.dwDataLen - off, MSG_NOSIGNAL);
      if (w > 0) {
        off += size_t(w);
      } else if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
        pollfd p{it->second.fd, POLLOUT, 0};
        ::poll(&p, 1, 100);
      } else {
        break;
      }
    }
    return;
  }
  if (head.dwMsgType == NPC_D_PVM_NET_MSG_NET_TCP_DISCONNECT) {
    _NPC_S_PVM_NET_MSG_CONN_IDS d;
    if (!_NPC_S_PVM_NET_MSG_CONN_IDS::Decode(m.data(), m.size(), &d)) return;
    auto it = links_.find(d.dwBusConnId);
    if (d.dwBusConnId == 0) {
      // Given up before the first answer: the module's own link by its id.
      it = links_.begin();
      while (it != links_.end() && it->second.moduleConnId != d.dwModuleConnId) ++it;
    }
    if (it == links_.end() || it->second.moduleConnId != d.dwModuleConnId) {
      ++unknownLinkMessages;
      return;
    }
    NPC_DWORD busId = it->first;
    bool up = it->second.up;
    ::close(it->second.fd);
    links_.erase(it);
    // The bus tells the module of every link it deletes: an up link as a
    // disconnection, one still setting up as its final answer (1009).
    for (Bytes& a : finalAnswers_) {
      _NPC_S_PVM_NET_MSG_TCP_CONNECT f;
      if (_NPC_S_PVM_NET_MSG_TCP_CONNECT::Decode(a.data(), a.size(), &f) &&
          f.dwBusConnId == busId) {
        // The waiting answer may still say success. Turned into a failure, it passes the check in
        // Pump that drops successes without a link, and the module gets its one final answer.
        f.iResult = NPC_D_PVM_ERRORCODE_OTHER_FAIL;
        a = f.Encode();
      }
    }
    if (up) DeviceClosed(d.dwModuleConnId, busId);
  }
}

void DpFakeBus::Pump(int waitMs) {
  // The outcomes of the connects of the last pass, then what the module queued.
  std::vector<Bytes> answers;
  // Taken out before the work starts: connects handled further down add their outcomes to the
  // emptied list, for the next pass.
  answers.swap(finalAnswers_);
  for (const Bytes& a : answers) {
    _NPC_S_PVM_NET_MSG_TCP_CONNECT f;
    if (!_NPC_S_PVM_NET_MSG_TCP_CONNECT::Decode(a.data(), a.size(), &f)) continue;
    auto it = links_.find(f.dwBusConnId);
    // DropLink can cause this by removing a link between two passes; the module has then already
    // been told of the closing.
    if (f.iResult == 0 && it == links_.end()) continue;  // given up meanwhile: answered already
    if (it != links_.end()) it->second.up = true;
    Net(a);
  }
  // Handling a message can make the module queue more, so this goes on until nothing is left. The
  // swap keeps the loop from walking a vector that grows under it.
  while (!pending_.empty()) {
    std::vector<Bytes> work;
    work.swap(pending_);
    for (const Bytes& m : work) HandleNet(m);
  }
  std::vector<pollfd> fds;
  std::vector<NPC_DWORD> ids;
  // Links still setting up are left out, so no data can reach the module ahead of its connect
  // answer. The ids run parallel to the poll entries and stay usable when links are erased below.
  for (auto& [id, link] : links_) {
    if (!link.up) continue;
    fds.push_back(pollfd{link.fd, POLLIN, 0});
    ids.push_back(id);
  }
  if (!fds.empty()) ::poll(fds.data(), fds.size(), waitMs);
  else if (waitMs > 0) ::usleep(useconds_t(waitMs) * 1000);
  // As the bus's socket engine: reads of at most 8192 bytes, at most 16 a pass.
  static thread_local uint8_t buf[8192];
  for (size_t i = 0; i < fds.size(); ++i) {
    // Hang-ups and errors are read as well, because it is the recv that tells how the link ended.
    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    for (int k = 0; k < 16; ++k) {
      auto it = links_.find(ids[i]);
      if (it == links_.end()) break;
      ssize_t r = ::recv(fds[i].fd, buf, sizeof(buf), 0);
      if (r > 0) {
        bytesIn += size_t(r);
        DeviceBytes(it->second.moduleConnId, ids[i], Bytes(buf, buf + r));
        // A short read means the socket is most likely empty. A full buffer reads on, up to 16 *
        // 8192 = 131072 bytes, so one busy link can't starve the others.
        if (size_t(r) < sizeof(buf)) break;
        continue;
      }
      // Zero is an orderly close by the peer. EAGAIN and EINTR only end this round of reading and
      // leave the link as it is.
      if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        NPC_DWORD modId = it->second.moduleConnId;
        ::close(it->second.fd);
        links_.erase(it);
        DeviceClosed(modId, ids[i]);
      }
      break;
    }
  }
  Timer();
}

// The limit runs on the steady clock and not on the module's clock, which may be set to stand
// still. The last check after the deadline counts a condition met by the final pass; with a
// timeout of 0 it is the only check and nothing is pumped.
bool DpFakeBus::RunUntil(const std::function<bool()>& pred, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    Pump(5);
  }
  return pred();
}

}  // namespace npc::test::kit
