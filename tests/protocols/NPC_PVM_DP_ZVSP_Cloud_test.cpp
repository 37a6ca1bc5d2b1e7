// A ZVSP camera behind the cloud: the bus logs in at the cloud simulator and
// sets up a device session to the camera's id, over the TCP relay, the
// punched UDP path or the UDP relay; the device's link end (the relay
// simulator or the device agent) carries every link of the session to the
// ZVSP device simulator. Runs inside the NAT test network
// (tests/net/natnet-run).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "npc/bus/NPC_NXTP_SynServer.h"
#include "npc/bus/NPC_PVM_Msg.h"
#include "npc/bus/NPC_PVM_VendorTable.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "tests/protocols/ZvspCloudRig.h"
#include "tests/protocols/ZvspFakeBus.h"
#include "tests/support/H264Units.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/ReExec.h"
#include "tests/support/TestPaths.h"

using namespace npc::test;

namespace {

const char* const kServerIp = kCloudServerIp;
std::string Net() { return NatNet(); }

struct Sink {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Bytes> video;  // 64-byte head then payload
  static void Media(void* u, NPC_DWORD, NPC_INT kind, NPC_DWORD, const NPC_BYTE* head,
                    const NPC_BYTE* payload, NPC_INT len) {
    auto* s = static_cast<Sink*>(u);
    if (kind != NPC_D_NXTP_SYN_MEDIA_KIND_LIVE || head == nullptr) return;
    size_t n = payload && len > 0 ? size_t(len) : 0;
    Bytes f(64 + n);
    std::memcpy(f.data(), head, 64);
    if (n > 0) std::memcpy(f.data() + 64, payload, n);
    std::lock_guard<std::mutex> lk(s->mu);
    if (GetLe32(f, 0) == 0) s->video.push_back(std::move(f));
    s->cv.notify_all();
  }
  template <class Pred>
  bool Wait(Pred pred, int ms) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return pred(*this); });
  }
};

// Access units of a clip held as bytes.
std::vector<std::pair<bool, std::string>> AccessUnits(const Bytes& b) {
  return npc::test::AccessUnits(std::string(b.begin(), b.end()));
}

using Path = CloudPath;

// A ZVSP camera (the simulator in the servers' namespace) behind the cloud:
// the device agent registers its id from behind the cone NAT. Over the TCP
// and the UDP relay the relay simulator is the device's link end and
// carries every link to the camera; over the punched path the agent is.
// The camera logs in and plays; every frame read back with ffprobe. With
// udpMedia (punched path only) the simulator sends one frame on the media
// link, then the camera is switched to UDP media and the agent sends the
// clip as out-of-band video packets of that link.
void LogsInAndPlays(Path path, bool udpMedia = false) {
  ASSERT_FALSE(Net().empty());
  std::string dir = MakeScratchDir("zvsp_cloud_media");
  std::string clip = dir + "/clip.h264";
  Shell("ffmpeg -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25 -t 2 -c:v libx264 "
        "-g 25 -bf 0 -pix_fmt yuv420p -x264-params aud=1 -f h264 " + clip);
  ASSERT_GT(ReadFile(clip).size(), 1000u) << "ffmpeg with libx264 is installed by scripts/setup";
  PeerProcess cam("zvsp_device.py", {"--netns", Net() + "-s", "--bind", kServerIp, "--password",
                                     "123456", "--video", clip, "--width", "320", "--height", "240",
                                     "--fps", "25", "--frames", udpMedia ? "1" : "30"});
  ASSERT_TRUE(cam.started());
  std::string camAddr = std::string(kServerIp) + ":" + std::to_string(cam.port());
  std::vector<std::string> agentExtra;
  if (udpMedia) agentExtra = {"--media", clip};
  ZvspCloudRig rig;
  ASSERT_NO_FATAL_FAILURE(rig.Start(path, camAddr, "zvsp-cam", agentExtra));
  PeerProcess &relay = *rig.relay, &server = *rig.server, &agent = *rig.agent;
  NPC_HANDLE syn = rig.syn;
  Sink sink;
  NPC_DWORD c = NPC_F_NXTP_SYN_CreateCameraData(syn, Sink::Media, &sink, nullptr, nullptr, nullptr,
                                                nullptr, nullptr, nullptr, nullptr, nullptr);
  auto call = [&](NPC_DWORD order, const Bytes& body) {
    NPC_INT result = 0, size = 0, len = 0;
    NPC_BYTE* buf = nullptr;
    NPC_INT r = NPC_F_NXTP_SYN_CallRemoteProcess(syn, order, NPC_D_PVM_VENDOR_ID_ZVSP, body.data(),
                                                 NPC_INT(body.size()), &result, &buf, &size, &len,
                                                 20000);
    NPC_F_NXTP_SYN_ReleaseDataBuf(buf);
    return r == 0 ? result : -1000 - r;
  };
  // The address and port are the device's own business: the device's link
  // end takes every link to the simulator.
  Bytes order = MakeConnectOrder(c, "192.168.1.10", 34567, "admin", "123456", 0, 0, "", 0, 0,
                                 "zvsp-cam");
  EXPECT_EQ(call(NPC_D_PVM_ORDER_CAMERA_CONNECT, Bytes(order.begin() + 24, order.end())), 0);
  Bytes open(12, 0);
  PutLe32(open, 0, c);
  EXPECT_EQ(call(NPC_D_PVM_ORDER_OPEN_REALPLAY, open), 0);
  std::vector<std::pair<bool, std::string>> units = AccessUnits(ReadFile(clip));
  size_t want = 25;
  if (udpMedia) {
    ASSERT_TRUE(sink.Wait([](Sink& s) { return s.video.size() >= 1; }, 20000));
    Bytes sw(8, 0);
    PutLe32(sw, 0, c);
    PutLe32(sw, 4, 2);
    EXPECT_EQ(call(NPC_D_PVM_ORDER_CAMERA_SWITCH_TRANS_MODE, sw), 0);
    EXPECT_TRUE(agent.WaitForLine("MEDIA_MODE 2", 5000));
    EXPECT_TRUE(agent.WaitForLine("MEDIA_DONE " + std::to_string(units.size()), 20000));
    want = 1 + units.size();
  }
  EXPECT_TRUE(sink.Wait([&](Sink& s) { return s.video.size() >= want; }, 20000));
  // Each path carried the links where it should: the login link and the
  // media link, each over its own reliable-UDP connection off the relay.
  PeerProcess& linkEnd = rig.LinkEnd();
  auto count = [](PeerProcess& p, const std::string& text, size_t atLeast = 0) {
    return int(p.CountPrinted(Contains(text), atLeast));
  };
  EXPECT_GE(count(linkEnd, "LINK_CONNECT", 2), 2);
  if (path == Path::kTcpRelay) {
    EXPECT_TRUE(relay.WaitForLine("RELAY_SETUP", 3000));
    EXPECT_EQ(count(relay, "RUDP_UP"), 0);
  } else {
    EXPECT_EQ(count(relay, "RELAY_CONNECT"), 0);
    EXPECT_EQ(count(linkEnd, "RUDP_UP"), count(linkEnd, "LINK_CONNECT"));
    EXPECT_EQ(count(path == Path::kPunched ? relay : agent, "LINK_CONNECT"), 0);
    EXPECT_TRUE(server.WaitForLine(path == Path::kUdpRelay ? "relay=1" : "relay=0", 3000));
  }
  NPC_F_NXTP_SYN_DeleteCameraData(syn, c);
  rig.StopBus();
  EXPECT_EQ(count(linkEnd, "BAD"), 0);
  std::lock_guard<std::mutex> lk(sink.mu);
  ASSERT_GE(sink.video.size(), want);
  if (udpMedia) {
    // The stream's one frame, then the whole clip over UDP, byte for byte.
    sink.video.erase(sink.video.begin());
    ASSERT_EQ(sink.video.size(), units.size());
    for (size_t i = 0; i < units.size(); ++i) {
      EXPECT_EQ(std::string(sink.video[i].begin() + 64, sink.video[i].end()), units[i].second)
          << "frame " << i;
      EXPECT_EQ(GetLe32(sink.video[i], 28), units[i].first ? 1u : 2u) << "frame " << i;
    }
  }
  Bytes es;
  for (const Bytes& f : sink.video) es.insert(es.end(), f.begin() + 64, f.end());
  EXPECT_EQ(GetLe32(sink.video[0], 28), 1u);  // an I-frame first
  std::string got = dir + "/received.h264";
  std::ofstream(got, std::ios::binary)
      .write(reinterpret_cast<const char*>(es.data()), std::streamsize(es.size()));
  EXPECT_EQ(Shell("ffprobe -v error -count_frames -show_entries stream=nb_read_frames,width,height "
                  "-of csv=p=0 " + got),
            "320,240," + std::to_string(sink.video.size()) + "\n");
}

TEST(ZvspCloud, CameraBehindTheRelayLogsInAndPlays) { LogsInAndPlays(Path::kTcpRelay); }

TEST(ZvspCloud, CameraOverThePunchedPathLogsInAndPlays) { LogsInAndPlays(Path::kPunched); }

TEST(ZvspCloud, CameraOverTheUdpRelayLogsInAndPlays) { LogsInAndPlays(Path::kUdpRelay); }

TEST(ZvspCloud, CameraOverThePunchedPathPlaysUdpMedia) { LogsInAndPlays(Path::kPunched, true); }

}  // namespace

int main(int argc, char** argv) {
  if (Net().empty())
    return ReExecThrough(SourceDir() + "/tests/net/natnet-run", argc, argv);
  NPC_F_LOG_SR_SetIfWriteLogToFile(0);
  NPC_F_LOG_SR_SetIfShowLog(0);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
