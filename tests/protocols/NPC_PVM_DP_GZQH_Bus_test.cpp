// End to end through the real protocol bus: the bus creates the GZQH module
// from its vendor table, opens the link to tests/peers/gzqh_device.py on
// loopback and carries orders down and answers, frames and notices up to
// the camera's callbacks. The clip is made with ffmpeg at test time.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "npc/bus/NPC_NXTP_SynServer.h"
#include "npc/bus/NPC_PVM_Msg.h"
#include "tests/protocols/DpFakeBus.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TestPaths.h"

using namespace npc::test;
using namespace npc::test::kit;

namespace {

constexpr NPC_DWORD kVendor = 2140;

struct Sink {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Bytes> video, audio;
  std::vector<NPC_DWORD> states;

  static void Media(void* u, NPC_DWORD, NPC_INT kind, NPC_DWORD, const NPC_BYTE* head, const NPC_BYTE* payload,
                    NPC_INT len) {
    auto* s = static_cast<Sink*>(u);
    if (kind != NPC_D_NXTP_SYN_MEDIA_KIND_LIVE || head == nullptr) return;
    size_t n = payload && len > 0 ? size_t(len) : 0;
    Bytes f(64 + n);
    std::memcpy(f.data(), head, 64);
    if (n > 0) std::memcpy(f.data() + 64, payload, n);
    std::lock_guard<std::mutex> lk(s->mu);
    (GetLe32(f, 0) == 1 ? s->audio : s->video).push_back(std::move(f));
    s->cv.notify_all();
  }
  static void State(void* u, NPC_DWORD, NPC_INT kind, NPC_DWORD, NPC_DWORD code, const NPC_CHAR*) {
    auto* s = static_cast<Sink*>(u);
    if (kind != NPC_D_NXTP_SYN_STATE_KIND_DISCONNECT) return;
    std::lock_guard<std::mutex> lk(s->mu);
    s->states.push_back(code);
    s->cv.notify_all();
  }
  template <class Pred>
  bool Wait(Pred pred, int ms) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return pred(*this); });
  }
};

class GzqhBus : public ::testing::Test {
 protected:
  void SetUp() override {
    syn_ = NPC_F_NXTP_SYN_CreateProtocolBusServer(0, "", 0, "", 0, "", 0, 0, "", 0, "", 0, 0, nullptr, nullptr);
    ASSERT_NE(syn_, nullptr);
  }
  void TearDown() override {
    for (NPC_DWORD c : cams_) NPC_F_NXTP_SYN_DeleteCameraData(syn_, c);
    NPC_F_NXTP_SYN_DestroyProtocolBusServer(syn_);
  }
  NPC_DWORD NewCamera(Sink* sink) {
    NPC_DWORD c = NPC_F_NXTP_SYN_CreateCameraData(syn_, Sink::Media, sink, nullptr, nullptr, nullptr, nullptr,
                                                  Sink::State, sink, nullptr, nullptr);
    cams_.push_back(c);
    return c;
  }
  NPC_INT Call(NPC_DWORD orderId, const Bytes& body) {
    NPC_INT result = 0, size = 0, len = 0;
    NPC_BYTE* buf = nullptr;
    NPC_INT r = NPC_F_NXTP_SYN_CallRemoteProcess(syn_, orderId, kVendor, body.data(), NPC_INT(body.size()), &result,
                                                 &buf, &size, &len, 10000);
    NPC_F_NXTP_SYN_ReleaseDataBuf(buf);
    return r == 0 ? result : -1000 - r;
  }
  NPC_INT Connect(NPC_DWORD cam, int port) {
    Bytes order = MakeConnectOrder(kVendor, cam, "127.0.0.1", port, "u", "p", 0, 0);
    return Call(NPC_D_PVM_ORDER_CAMERA_CONNECT, Bytes(order.begin() + 24, order.end()));
  }
  Bytes Body(NPC_DWORD cam, size_t len, std::vector<std::pair<size_t, uint32_t>> words = {}) {
    Bytes b(len, 0);
    PutLe32(b, 0, cam);
    for (auto [off, v] : words) PutLe32(b, off, v);
    return b;
  }
  static std::string Log(PeerProcess& p) {
    std::string s;
    for (const std::string& l : p.Lines()) s += l + "\n";
    return s;
  }

  // Sinks outlive the cameras: a simulator that ends with its test body
  // still sends the camera its lost-link notice.
  Sink& NewSink() {
    sinks_.push_back(std::make_unique<Sink>());
    return *sinks_.back();
  }

  std::vector<std::unique_ptr<Sink>> sinks_;
  NPC_HANDLE syn_ = nullptr;
  std::vector<NPC_DWORD> cams_;
};

TEST_F(GzqhBus, LiveVideoAndAudioEqualTheSource) {
  std::string dir = MakeScratchDir("gzqh_bus_media");
  std::string clip = dir + "/clip.h264", tone = dir + "/tone.al";
  Shell("ffmpeg -loglevel error -y -f lavfi -i testsrc=size=352x288:rate=25 -t 2 -c:v libx264 -g 25 -bf 0 "
        "-pix_fmt yuv420p -bsf:v h264_metadata=aud=insert -f h264 " + clip);
  Shell("sox -n -r 8000 -c 1 -t al " + tone + " synth 2 sine 440");
  Bytes h264 = ReadFile(clip), alaw = ReadFile(tone);
  ASSERT_GT(h264.size(), 1000u) << "ffmpeg with libx264 is installed by scripts/setup";
  ASSERT_EQ(alaw.size(), 16000u) << "sox is installed by scripts/setup";
  PeerProcess dev("gzqh_device.py", {"--video", clip, "--audio", tone, "--split", "999", "--junk-every", "9",
                                     "--sps-only-first", "--close-at-end"});
  ASSERT_TRUE(dev.started());
  Sink& sink = NewSink();
  NPC_DWORD cam = NewCamera(&sink);
  ASSERT_EQ(Connect(cam, dev.port()), 0);
  ASSERT_EQ(Call(NPC_D_PVM_ORDER_OPEN_REALPLAY, Body(cam, 8)), 0) << Log(dev);
  EXPECT_TRUE(dev.WaitForLine("audio start", 3000));
  ASSERT_TRUE(sink.Wait([](Sink& s) { return !s.states.empty(); }, 20000)) << Log(dev);
  std::lock_guard<std::mutex> lk(sink.mu);
  EXPECT_EQ(sink.states[0], 1u);
  // Every access unit, in order (the junk before some of them is searched past
  // without losing the packet after it).
  ASSERT_EQ(sink.video.size(), 50u) << Log(dev);
  EXPECT_EQ(GetLe32(sink.video[0], 28), 1u);
  Bytes es;
  for (const Bytes& f : sink.video) es.insert(es.end(), f.begin() + 64, f.end());
  EXPECT_EQ(es, h264);
  std::string got = dir + "/received.h264";
  std::FILE* f = std::fopen(got.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(es.data(), 1, es.size(), f);
  std::fclose(f);
  EXPECT_EQ(Shell("ffmpeg -v error -i " + got + " -f framemd5 -"),
            Shell("ffmpeg -v error -i " + clip + " -f framemd5 -"));
  Bytes pcm;
  for (const Bytes& a : sink.audio) {
    EXPECT_EQ(GetLe32(a, 32), 26u);
    EXPECT_EQ(GetLe32(a, 40), 8000u);
    pcm.insert(pcm.end(), a.begin() + 64, a.end());
  }
  EXPECT_EQ(pcm, Bytes(alaw.begin(), alaw.begin() + 25 * 160));
}

TEST_F(GzqhBus, PtzAndCloseReachTheDevice) {
  PeerProcess dev("gzqh_device.py", {});
  ASSERT_TRUE(dev.started());
  Sink& sink = NewSink();
  NPC_DWORD cam = NewCamera(&sink);
  ASSERT_EQ(Connect(cam, dev.port()), 0);
  EXPECT_EQ(Call(NPC_D_PVM_ORDER_PTZ, Body(cam, 8, {{4, 21}})), 0);
  EXPECT_TRUE(dev.WaitForLine("control value=1 param=4", 3000));
  EXPECT_TRUE(dev.WaitForLine("control value=4 param=4", 3000));
  ASSERT_EQ(Call(NPC_D_PVM_ORDER_OPEN_REALPLAY, Body(cam, 8)), 0);
  EXPECT_EQ(Call(NPC_D_PVM_ORDER_CLOSE_REALPLAY, Body(cam, 4)), 0);
  EXPECT_TRUE(dev.WaitForLine("video end", 3000));
  EXPECT_TRUE(dev.WaitForLine("audio end", 3000));
  // A refused start is answered with the device's result.
  PeerProcess refusing("gzqh_device.py", {"--start-result", "7"});
  ASSERT_TRUE(refusing.started());
  NPC_DWORD other = NewCamera(&sink);
  ASSERT_EQ(Connect(other, refusing.port()), 0);
  EXPECT_EQ(Call(NPC_D_PVM_ORDER_OPEN_REALPLAY, Body(other, 8)), 7);
}

}  // namespace
