// UDP media of a punched link through a reordering network: the client's
// link runs through a wirefilter whose per-frame delay varies (20 ms +-
// 15 ms each way, frames leave in the order of their delays), set up by
// tests/net/natnet-run. The device agent behind the cone NAT is the link's
// end and sends an ffmpeg-made H.264 clip as out-of-band video packets once
// the bus announces the media mode, frame numbers wrapping past 0xFFFFFFFF.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "npc/bus/NPC_NXTP_McServer.h"
#include "npc/bus/NPC_PVM_Msg.h"
#include "npc/bus/NPC_PVM_VendorTable.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "tests/bus/support/BusTestKit.h"
#include "tests/bus/support/ScriptedModule.h"
#include "tests/support/NeedTool.h"
#include "tests/support/NetnsTools.h"
#include "tests/support/H264Units.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/ReExec.h"
#include "tests/support/TestPaths.h"

namespace npc::test {
namespace {

constexpr NPC_DWORD kVendor = 3103;
const char* kServerIp = "10.252.0.2";
constexpr int kDelayMs = 20;
constexpr int kJitterMs = 15;

std::string Net() {
  const char* v = std::getenv("NPC_NATNET");
  return v ? v : "";
}

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}


struct Frame {
  _NPC_S_PVM_NET_MSG_RECV_MEDIA_FRAME msg;
  std::string payload;
};

// The agent's packet size in these tests: a frame of n bytes goes out in
// ceil(n / kPart) datagrams.
constexpr size_t kPart = 300;

// A loss of media datagrams into the client, drawn once per run: each is
// lost with p = 5% (the seed is printed; NPC_MEDIA_LOSS_SEED repeats a run).
// Draws that leave nothing to show are drawn again from the same generator:
// a P-frame and an I-frame are hit, and an I-frame after the first hit one
// is whole, so delivery has to skip to it.
struct MediaLoss {
  uint64_t seed = 0;
  std::vector<std::pair<uint32_t, uint16_t>> datagrams;  // frame index, packet index
  std::vector<bool> hit;                                 // by frame index
  size_t hitFrames = 0;
  size_t firstHitIFrame = 0;
};

MediaLoss DrawLoss(const std::vector<std::pair<bool, std::string>>& frames) {
  MediaLoss l;
  if (const char* s = std::getenv("NPC_MEDIA_LOSS_SEED")) {
    l.seed = std::strtoull(s, nullptr, 0);
  } else {
    std::random_device rd;
    l.seed = (uint64_t(rd()) << 32) | rd();
  }
  std::mt19937_64 gen(l.seed);
  for (;;) {
    l.datagrams.clear();
    l.hit.assign(frames.size(), false);
    for (size_t i = 0; i < frames.size(); ++i)
      for (size_t k = 0; k * kPart < frames[i].second.size(); ++k)
        if (gen() % 20 == 0) {
          l.datagrams.emplace_back(uint32_t(i), uint16_t(k));
          l.hit[i] = true;
        }
    bool hitP = false, firstHit = false, wholeAfter = false;
    l.hitFrames = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
      l.hitFrames += l.hit[i];
      if (!frames[i].first) {
        hitP = hitP || l.hit[i];
      } else if (l.hit[i] && !firstHit) {
        firstHit = true;
        l.firstHitIFrame = i;
      } else if (!l.hit[i] && firstHit) {
        wholeAfter = true;
      }
    }
    if (hitP && wholeAfter) return l;
  }
}

std::string Describe(const MediaLoss& l) {
  std::string s = "media loss seed " + std::to_string(l.seed) + ":";
  for (const auto& [f, k] : l.datagrams) s += " " + std::to_string(f) + "/" + std::to_string(k);
  return s;
}

// Two tables: mediacount marks, and counts, each datagram of the loss (the
// 8-byte UDP head, the 28-byte reliable-UDP head with its magic first, then
// the video packet head: type 1, the packet index at 10, the agent's frame
// index at 20, little-endian); medialoss, behind it, drops what is marked.
std::string LossRules(const MediaLoss& l) {
  auto le = [](uint32_t v, int bytes) {
    std::string h = "0x";
    char b[3];
    for (int i = 0; i < bytes; ++i) {
      std::snprintf(b, sizeof b, "%02x", unsigned(v >> (8 * i)) & 0xFF);
      h += b;
    }
    return h;
  };
  std::string r = "table inet mediacount {\n chain in { type filter hook input priority -10;\n";
  for (const auto& [f, k] : l.datagrams)
    r += "  iifname \"wan0\" udp length > 60 @th,64,32 == " + le(0xFFABEFC1u, 4) +
         " @th,288,8 == 1 @th,368,16 == " + le(k, 2) + " @th,448,32 == " + le(f, 4) +
         " counter meta mark set 0x10ad\n";
  r += " }\n}\ntable inet medialoss {\n chain in { type filter hook input priority 0;\n"
       "  iifname \"wan0\" meta mark 0x10ad drop\n }\n}\n";
  return r;
}

class UdpMediaReorder : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Net().empty());
    NPC_NEED_TOOL(Sh("command -v ffmpeg >/dev/null && command -v ffprobe >/dev/null") == 0,
                  "ffmpeg");
    ScriptedModule::ResetScript();
    NPC_F_PVM_TEST_ResetVendorModules();
    ScriptedModule::Register(kVendor, "TEST");
    dir_ = MakeScratchDir("udpmedia-reorder-" + std::to_string(getpid()));
    // 4 s, a group of pictures every 12 frames, a delimiter before each.
    ASSERT_EQ(Sh("ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=25 -t 4 -c:v libx264 "
                 "-g 12 -bf 0 -pix_fmt yuv420p -x264-params aud=1 -f h264 " + dir_ + "/src.h264"),
              0);
    frames_ = AccessUnits(ReadAll(dir_ + "/src.h264"));
    ASSERT_GT(frames_.size(), 90u);
    ASSERT_TRUE(frames_[0].first);
  }
  void TearDown() override {
    Sh("nft delete table inet mediacount 2>/dev/null; nft delete table inet medialoss 2>/dev/null");
    if (bus_) NPC_F_NXTP_DestroyProtocolBusServer(bus_);
    bus_ = nullptr;
    agent_.reset();
    server_.reset();
    relay_.reset();
    NPC_F_PVM_TEST_ResetVendorModules();
    ScriptedModule::ResetScript();
  }

  // Datagrams from the servers' side to the client overtake each other.
  int Inversions() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(7011);
    a.sin_addr.s_addr = htonl(0x0AFC0001);  // 10.252.0.1
    timeval tv{3, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return -1;
    }
    Sh("ip netns exec " + Net() + "-s python3 -c 'import socket,struct\n"
       "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
       "[s.sendto(struct.pack(\"<I\",i),(\"10.252.0.1\",7011)) for i in range(200)]'");
    int inv = 0, n = 0;
    uint32_t last = 0, v = 0;
    while (n < 200 && recv(fd, &v, sizeof v, 0) == sizeof v) {
      if (n++ > 0 && v < last) ++inv;
      last = v;
    }
    close(fd);
    return inv;
  }

  // The session through the cone NAT, the link, the media mode; the agent
  // sends the clip once.
  void Play(std::vector<std::string> agentArgs) {
    relay_ = std::make_unique<PeerProcess>(
        "relay_server.py", std::vector<std::string>{"--netns", Net() + "-s", "--host", kServerIp});
    ASSERT_TRUE(relay_->started());
    server_ = std::make_unique<PeerProcess>(
        "p2p_server/main.py",
        std::vector<std::string>{"--netns", Net() + "-s", "--host", kServerIp, "--auth",
                                 std::string(kServerIp) + ":8300", "--relay",
                                 std::string(kServerIp) + ":" + std::to_string(relay_->port(0)),
                                 "--udp-relay",
                                 std::string(kServerIp) + ":" + std::to_string(relay_->port(1)),
                                 "--punch", "30"});
    ASSERT_TRUE(server_->started());
    NPC_USHORT port = NPC_USHORT(server_->port(0));
    bus_ = NPC_F_NXTP_CreateProtocolBusServer(0, kServerIp, port, kServerIp, port, "old-flag", 3, 4,
                                              "user-1", 7, "client-1", 0, 0, nullptr, nullptr,
                                              nullptr, nullptr);
    ASSERT_NE(bus_, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return NPC_F_NXTP_QueryServerConnState(bus_) == 2; }, 20000));
    m_ = ModuleOf(kVendor);
    ASSERT_NE(m_, nullptr);
    std::vector<std::string> a = {"--server",
                                  std::string(kServerIp) + ":" + std::to_string(server_->port(0)),
                                  "--id", "cam-media", "--netns", Net() + "-d1", "--media",
                                  dir_ + "/src.h264", "--media-size", "160x120"};
    a.insert(a.end(), agentArgs.begin(), agentArgs.end());
    agent_ = std::make_unique<PeerProcess>("p2p_device.py", a);
    ASSERT_TRUE(agent_->started());
    ASSERT_TRUE(server_->WaitForLine("DEVICE cam-media", 10000));
    m_->SendNet(ConnectRequest("192.168.1.10", 34567, 1, "cam-media"));
    ASSERT_TRUE(WaitUntil([&] {
      for (const auto& c : ConnectAnswers(*m_, 1))
        if (c.dwState == NPC_D_PVM_NET_CONNECT_STATE_FINISHED) {
          busId_ = c.dwBusConnId;
          return c.iResult == 0;
        }
      return false;
    }, 20000));
    _NPC_S_PVM_NET_MSG_SWITCH_MEDIA_TRANS_MODE sw;
    sw.dwModuleConnId = 1;
    sw.dwBusConnId = busId_;
    sw.iMediaTransMode = 2;
    m_->SendNet(sw.Encode());
    ASSERT_TRUE(agent_->WaitForLine("MEDIA_MODE 2", 5000));
    ASSERT_TRUE(agent_->WaitForLine("MEDIA_DONE " + std::to_string(frames_.size()), 30000));
  }

  std::vector<Frame> Delivered() {
    std::vector<Frame> out;
    for (const auto& b : m_->NetMessages()) {
      _NPC_S_PVM_NET_MSG_HEAD head;
      Frame f;
      if (_NPC_S_PVM_NET_MSG_HEAD::Read(b.data(), b.size(), &head) &&
          head.dwMsgType == NPC_D_PVM_NET_MSG_NET_RECV_MEDIA_FRAME &&
          _NPC_S_PVM_NET_MSG_RECV_MEDIA_FRAME::Decode(b.data(), b.size(), &f.msg) &&
          f.msg.dwBusConnId == busId_) {
        f.payload.assign(reinterpret_cast<const char*>(f.msg.pPayload), f.msg.dwPayloadLen);
        out.push_back(std::move(f));
      }
    }
    return out;
  }

  // Every delivered frame is a whole source frame, in order, from an
  // I-frame; the joined frames decode without a word from ffmpeg. The
  // number of frames ffprobe reads.
  int CheckDelivered(const std::vector<Frame>& got) {
    EXPECT_FALSE(got.empty());
    if (got.empty()) return 0;
    EXPECT_EQ(got[0].msg.tFrameHead.dwFrameType, 1u);
    std::string joined;
    for (size_t i = 0; i < got.size(); ++i) {
      uint32_t ts = got[i].msg.tFrameHead.dwTimeStamp;
      EXPECT_LT(ts, frames_.size());
      if (ts >= frames_.size()) return 0;
      if (i > 0) {
        EXPECT_GT(ts, got[i - 1].msg.tFrameHead.dwTimeStamp);
      }
      EXPECT_EQ(got[i].payload, frames_[ts].second) << "frame " << ts;
      EXPECT_EQ(got[i].msg.tFrameHead.dwFrameType, frames_[ts].first ? 1u : 2u);
      EXPECT_EQ(got[i].msg.tFrameHead.dwWidth, 160u);
      joined += got[i].payload;
    }
    std::ofstream(dir_ + "/got.h264", std::ios::binary) << joined;
    EXPECT_EQ(Sh("ffmpeg -v error -i " + dir_ + "/got.h264 -f null - > " + dir_ + "/dec.log 2>&1"),
              0);
    EXPECT_EQ(ReadAll(dir_ + "/dec.log"), "");
    EXPECT_EQ(Sh("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                 "stream=nb_read_frames -of csv=p=0 " + dir_ + "/got.h264 > " + dir_ + "/n.txt"),
              0);
    return std::atoi(ReadAll(dir_ + "/n.txt").c_str());
  }

  std::string dir_;
  std::vector<std::pair<bool, std::string>> frames_;
  std::unique_ptr<PeerProcess> relay_, server_, agent_;
  NPC_HANDLE bus_ = nullptr;
  ScriptedModule* m_ = nullptr;
  NPC_DWORD busId_ = 0;
};

TEST_F(UdpMediaReorder, ReorderedPacketsGiveWholeFramesInOrderAcrossTheFrameNumberWrap) {
  ASSERT_GT(Inversions(), 0) << "the network does not reorder";
  // Packets of 300 bytes: every frame in several, sent back to back, so
  // they arrive shuffled. Frames leave at least 1/25 s apart, more than the
  // delay's spread, so a frame rarely overtakes the one before it as a
  // whole; when an I-frame does (a stalled machine), the frames before it
  // that it overtook are skipped, as the skip rule says.
  ASSERT_NO_FATAL_FAILURE(Play({"--media-part", "300", "--media-first-frame", "0xFFFFFFF0"}));
  std::vector<Frame> got;
  // Nothing is lost: the last frame always completes.
  WaitUntil([&] {
    got = Delivered();
    return !got.empty() && got.back().msg.tFrameHead.dwTimeStamp + 1 == frames_.size();
  }, 20000);
  ASSERT_FALSE(got.empty());
  ASSERT_EQ(got.back().msg.tFrameHead.dwTimeStamp + 1, frames_.size());
  std::vector<bool> have(frames_.size(), false);
  for (const auto& f : got)
    if (f.msg.tFrameHead.dwTimeStamp < frames_.size()) have[f.msg.tFrameHead.dwTimeStamp] = true;
  // A frame missing is one of a run that ends right before a delivered
  // I-frame; every I-frame comes out.
  for (size_t i = 0; i < frames_.size(); ++i) {
    if (frames_[i].first) {
      EXPECT_TRUE(have[i]) << "I-frame " << i;
    }
    if (have[i]) continue;
    size_t j = i;
    while (j < frames_.size() && !have[j]) ++j;
    ASSERT_LT(j, frames_.size());
    EXPECT_TRUE(frames_[j].first) << "frames " << i << " to " << j - 1 << " missing before a P-frame";
    i = j;
  }
  EXPECT_EQ(CheckDelivered(got), int(got.size()));
  std::printf("%zu of %zu frames delivered\n", got.size(), frames_.size());
}

TEST_F(UdpMediaReorder, ReorderedAndLostPacketsGiveWholeFramesFromAnIFrameThatDecode) {
  // As above, and one media datagram in 20 into the client is lost, drawn
  // at random (MediaLoss). Not every 20th: a group of pictures is 19
  // datagrams here, so a fixed step would hit the I-frame of group after
  // group.
  const MediaLoss loss = DrawLoss(frames_);
  std::printf("%s\n", Describe(loss).c_str());
  SCOPED_TRACE(Describe(loss));
  ASSERT_TRUE(Nft(LossRules(loss)));
  ASSERT_NO_FATAL_FAILURE(Play({"--media-part", std::to_string(kPart)}));
  // The agent has sent the clip: each datagram of the loss is lost, once.
  std::string counts;
  std::vector<int> dropped;
  const std::vector<int> once(loss.datagrams.size(), 1);
  EXPECT_TRUE(WaitUntil([&] {
    Sh("nft list table inet mediacount > " + dir_ + "/count.txt");
    counts = ReadAll(dir_ + "/count.txt");
    dropped.clear();
    for (size_t at = counts.find("counter packets "); at != std::string::npos;
         at = counts.find("counter packets ", at + 1))
      dropped.push_back(std::atoi(counts.c_str() + at + 16));
    return dropped.size() == once.size() &&
           std::find(dropped.begin(), dropped.end(), 0) == dropped.end();
  }, kPeerWaitMs)) << counts;
  EXPECT_EQ(dropped, once) << counts;
  std::vector<Frame> got;
  // Lost packets leave frames that never complete: wait for the last frame
  // or for nothing new to come.
  size_t seen = 0;
  for (int quiet = 0; quiet < 10; ++quiet) {
    usleep(200 * 1000);
    got = Delivered();
    if (!got.empty() && got.back().msg.tFrameHead.dwTimeStamp + 1 == frames_.size()) break;
    if (got.size() != seen) quiet = 0;
    seen = got.size();
  }
  EXPECT_TRUE(Nft("delete table inet medialoss\n"));
  EXPECT_TRUE(Nft("delete table inet mediacount\n"));
  // A frame that lost a datagram never goes up; an I-frame after the first
  // hit one is whole, so something goes up, and delivery goes on past that
  // lost I-frame.
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front().msg.tFrameHead.dwFrameType, 1u) << "nothing goes up before an I-frame";
  for (const auto& f : got) {
    const uint32_t ts = f.msg.tFrameHead.dwTimeStamp;
    EXPECT_FALSE(ts < frames_.size() && loss.hit[ts]) << "frame " << ts << " lost a datagram";
  }
  EXPECT_LE(got.size(), frames_.size() - loss.hitFrames);
  EXPECT_GT(got.back().msg.tFrameHead.dwTimeStamp, loss.firstHitIFrame);
  int iFrames = 0;
  for (const auto& f : got) iFrames += f.msg.tFrameHead.dwFrameType == 1;
  int decoded = CheckDelivered(got);
  EXPECT_GE(decoded, iFrames);
  EXPECT_LE(decoded, int(got.size()));
}

}  // namespace
}  // namespace npc::test

int main(int argc, char** argv) {
  // Outside the NAT test network: run again inside a fresh one whose
  // client link reorders.
  if (npc::test::Net().empty()) {
    setenv("NPC_NATNET_DELAY_MS", std::to_string(npc::test::kDelayMs).c_str(), 1);
    setenv("NPC_NATNET_JITTER_MS", std::to_string(npc::test::kJitterMs).c_str(), 1);
    return npc::test::ReExecThrough(npc::test::SourceDir() + "/tests/net/natnet-run", argc, argv);
  }
  NPC_F_LOG_SR_SetIfWriteLogToFile(0);
  NPC_F_LOG_SR_SetIfShowLog(0);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
