// End to end through the real protocol bus and its transaction layer: the
// bus creates the ZVSP module from its vendor table, opens the direct TCP
// links to the ZVSP device simulator on loopback and carries orders down
// and answers, frames and notices up to the camera's callbacks.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "npc/bus/NPC_MPI_MON_VCP_ConnParam.h"
#include "npc/bus/NPC_NXTP_SynServer.h"
#include "npc/bus/NPC_PVM_Msg.h"
#include "npc/bus/NPC_PVM_VendorTable.h"
#include "tests/protocols/ZvspFakeBus.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TestPaths.h"

using namespace npc::test;

namespace {


// What reaches one camera's callbacks.
struct Sink {
  // Guards the three lists. The callbacks fill them under it, and a test that reads them after
  // Wait takes it again.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Bytes> video, audio;  // 64-byte head then payload
  std::vector<std::pair<NPC_DWORD, std::string>> states;

  static void Media(void* u, NPC_DWORD, NPC_INT kind, NPC_DWORD, const NPC_BYTE* head,
                    const NPC_BYTE* payload, NPC_INT len) {
    auto* s = static_cast<Sink*>(u);
    // Other media kinds and calls without a head are ignored, so the lists hold live frames only.
    if (kind != NPC_D_NXTP_SYN_MEDIA_KIND_LIVE || head == nullptr) return;
    // A null payload or a length of 0 or less leaves a frame of just the 64-byte head.
    size_t n = payload && len > 0 ? size_t(len) : 0;
    Bytes f(64 + n);
    std::memcpy(f.data(), head, 64);
    if (n > 0) std::memcpy(f.data() + 64, payload, n);
    // Taken only once the copy is built, so the lock covers no more than the push. Word 0 of the
    // head decides the list: 1 is audio, anything else goes to video.
    std::lock_guard<std::mutex> lk(s->mu);
    (GetLe32(f, 0) == 1 ? s->audio : s->video).push_back(std::move(f));
    s->cv.notify_all();
  }
  static void State(void* u, NPC_DWORD, NPC_INT kind, NPC_DWORD, NPC_DWORD code, const NPC_CHAR* text) {
    auto* s = static_cast<Sink*>(u);
    if (kind != NPC_D_NXTP_SYN_STATE_KIND_DISCONNECT) return;
    std::lock_guard<std::mutex> lk(s->mu);
    // A null text becomes an empty string, as std::string must not be built from null.
    s->states.emplace_back(code, text ? text : "");
    s->cv.notify_all();
  }
  // The predicate runs with mu held, so it may read the lists but must not lock mu itself. On
  // timeout the result is whatever the predicate says at that moment.
  template <class Pred>
  bool Wait(Pred pred, int ms) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return pred(*this); });
  }
};

// Every test gets its own bus. Orders go down through Call, which waits for the answer, while
// frames and disconnect notices come back through the camera's Sink.
class ZvspBus : public ::testing::Test {
 protected:
  void SetUp() override {
    syn_ = NPC_F_NXTP_SYN_CreateProtocolBusServer(0, "", 0, "", 0, "", 0, 0, "", 0, "", 0, 0,
                                                  nullptr, nullptr);
    ASSERT_NE(syn_, nullptr);
  }
  void TearDown() override {
    // Cameras go before the server, because deleting one needs the server's handle.
    for (NPC_DWORD c : cams_) NPC_F_NXTP_SYN_DeleteCameraData(syn_, c);
    NPC_F_NXTP_SYN_DestroyProtocolBusServer(syn_);
  }
  // The same sink is the user pointer of both callbacks. The id is remembered so that TearDown
  // deletes the camera even when a test stops early.
  NPC_DWORD NewCamera(Sink* sink) {
    NPC_DWORD c = NPC_F_NXTP_SYN_CreateCameraData(syn_, Sink::Media, sink, nullptr, nullptr, nullptr,
                                                  nullptr, Sink::State, sink, nullptr, nullptr);
    cams_.push_back(c);
    return c;
  }
  // An order through the transaction layer: the answer's result, or the
  // layer's own failure as a negative value.
  NPC_INT Call(NPC_DWORD orderId, const Bytes& body, Bytes* answer = nullptr, int waitMs = 10000) {
    NPC_INT result = 0, size = 0, len = 0;
    NPC_BYTE* buf = nullptr;
    NPC_INT r = NPC_F_NXTP_SYN_CallRemoteProcess(syn_, orderId, NPC_D_PVM_VENDOR_ID_ZVSP, body.data(),
                                                 NPC_INT(body.size()), &result, &buf, &size, &len, waitMs);
    // The answer is copied before the layer's buffer is released below; callers that pass no
    // answer still have the buffer released.
    if (answer && buf) answer->assign(buf, buf + len);
    NPC_F_NXTP_SYN_ReleaseDataBuf(buf);
    // A layer failure of 7 comes out as -1007, which cannot be mistaken for a module result such
    // as 2004.
    return r == 0 ? result : -1000 - r;
  }
  NPC_INT Connect(NPC_DWORD cam, int port, const std::string& pwd, int ch = 0,
                  const std::string& vendor = "", NPC_DWORD flag = 0) {
    Bytes order = MakeConnectOrder(cam, "127.0.0.1", port, "admin", pwd, ch, 0, vendor, flag);
    // MakeConnectOrder builds a whole message, but the transaction layer takes the order id and
    // vendor as arguments and wants the body alone, so the 24-byte head is cut off.
    return Call(NPC_D_PVM_ORDER_CAMERA_CONNECT, Bytes(order.begin() + 24, order.end()));
  }
  // Order bodies here start with the camera id; the words a test does not set stay zero, which for
  // an open means stream 0.
  Bytes Body(NPC_DWORD cam, size_t len) {
    Bytes b(len, 0);
    PutLe32(b, 0, cam);
    return b;
  }

  // Sinks outlive the cameras: TearDown deletes the cameras first, after
  // which no callback can reach a sink.
  Sink& NewSink() {
    // Each sink is allocated on its own: the callbacks hold its address, which must not move when
    // the vector grows.
    sinks_.push_back(std::make_unique<Sink>());
    return *sinks_.back();
  }

  std::vector<std::unique_ptr<Sink>> sinks_;
  NPC_HANDLE syn_ = nullptr;
  std::vector<NPC_DWORD> cams_;
};

TEST_F(ZvspBus, LoginMatrixAndRefusals) {
  // version and pwmode set up the simulator; flag, vendor and pwd go into the camera's connect
  // order.
  struct Case {
    const char* version;
    int pwmode;
    NPC_DWORD flag;
    const char* vendor;
    const char* pwd;
    NPC_INT want;
  };
  // The same wrong password ends in 2004 on 0x0103 but in 1009 on 0x0102. The last row has the
  // right password, yet flag 10 against mode 0 on 0x0103 is refused like a wrong one.
  const Case cases[] = {
      {"0x0103", 0, 0, "", "123456", 0},          {"0x0103", 1, 0, "", "123456", 0},
      {"0x0102", 1, 10, "", "123456", 0},         {"0x0101", 0, 0, "belqorak", "anything", 0},
      {"0x0210", 1, 0, "belqorak", "123456", 0},  {"0x0103", 0, 0, "", "wrong", 2004},
      {"0x0102", 0, 0, "", "wrong", 1009},        {"0x0103", 0, 10, "", "123456", 2004},
  };
  for (const Case& c : cases) {
    PeerProcess dev("zvsp_device.py", {"--version", c.version, "--pwmode", std::to_string(c.pwmode),
                                       "--password", "123456", "--strict", "--allow-empty"});
    ASSERT_TRUE(dev.started());
    Sink& sink = NewSink();
    NPC_DWORD cam = NewCamera(&sink);
    EXPECT_EQ(Connect(cam, dev.port(), c.pwd, 0, c.vendor, c.flag), c.want)
        << c.version << " mode " << c.pwmode << " flag " << c.flag << " " << c.vendor;
    // The result is not checked, since some rows never logged in. The camera lets go of the device
    // here, before the simulator ends with this round of the loop.
    Call(NPC_D_PVM_ORDER_CAMERA_DISCONNECT, Body(cam, 4));
  }
}

TEST_F(ZvspBus, TwoChannelsShareOneLoginSameChannelLogsInTwice) {
  PeerProcess dev("zvsp_device.py", {"--password", "123456"});
  ASSERT_TRUE(dev.started());
  NPC_DWORD a = NewCamera(&NewSink()), b = NewCamera(&NewSink()), c = NewCamera(&NewSink());
  ASSERT_EQ(Connect(a, dev.port(), "123456", 0), 0);
  ASSERT_EQ(Connect(b, dev.port(), "123456", 1), 0);
  // Channel 0 is already taken by the first camera's login, so this connect needs a second one,
  // while channel 1 above joined the first.
  ASSERT_EQ(Connect(c, dev.port(), "123456", 0), 0);
  // The device prints a login before it answers it: every connect has its
  // answer, so both logins are printed.
  ASSERT_TRUE(dev.WaitForCount(StartsWith("login ok"), 2));
  // And no third one: an order of each camera goes out on its camera's
  // login after anything sent there before; once the device has printed all
  // three, every login of theirs is among its lines.
  const NPC_DWORD cams[] = {a, b, c};
  for (NPC_DWORD i = 0; i < 3; ++i) {
    Bytes ptz = Body(cams[i], 20);
    PutLe32(ptz, 4, 25);
    // The values 1, 2 and 3 tell the three orders apart in the device's output, where the command
    // is the same each time.
    PutLe32(ptz, 8, i + 1);
    ASSERT_EQ(Call(NPC_D_PVM_ORDER_PTZ, ptz), 0);
    ASSERT_TRUE(dev.WaitForLine(ContainsAll({"ptz ch=", " cmd=25 p=" + std::to_string(i + 1) + ","})));
  }
  EXPECT_EQ(dev.CountPrinted(StartsWith("login ok")), 2u);
}

TEST_F(ZvspBus, LiveVideoAndAudioReachTheCamera) {
  std::string dir = MakeScratchDir("zvsp_bus_media");
  // The clip has 2 s at 25 frames, so 50 frames with an I-frame every 25 and no B-frames. The tone
  // has 2 s of 8000 one-byte samples, which gives the 16000 bytes checked below.
  std::string clip = dir + "/clip.h264", tone = dir + "/tone.al";
  Shell("ffmpeg -loglevel error -y -f lavfi -i testsrc=size=640x480:rate=25 -t 2 -c:v libx264 "
        "-g 25 -bf 0 -pix_fmt yuv420p -f h264 " + clip);
  Shell("sox -n -r 8000 -c 1 -t al " + tone + " synth 2 sine 440");
  ASSERT_GT(ReadFile(clip).size(), 1000u) << "ffmpeg with libx264 is installed by scripts/setup";
  ASSERT_EQ(ReadFile(tone).size(), 16000u) << "sox is installed by scripts/setup";
  // 55 frames are sent: 5 leading P-frames and then 50 that should reach the camera.
  PeerProcess dev("zvsp_device.py", {"--password", "123456", "--video", clip, "--width", "640",
                                     "--height", "480", "--fps", "50", "--start-on-p", "5", "--audio",
                                     tone, "--audio-codec", "2", "--disconnect-at-end", "--frames", "55"});
  ASSERT_TRUE(dev.started());
  Sink& sink = NewSink();
  NPC_DWORD cam = NewCamera(&sink);
  ASSERT_EQ(Connect(cam, dev.port(), "123456"), 0);
  ASSERT_EQ(Call(NPC_D_PVM_ORDER_OPEN_REALPLAY, Body(cam, 12)), 0);
  // The device drops the media connection after its last frame: the camera hears of it.
  ASSERT_TRUE(sink.Wait([](Sink& s) { return !s.states.empty(); }, 15000));
  std::lock_guard<std::mutex> lk(sink.mu);
  EXPECT_EQ(sink.states[0].first, 1u);
  ASSERT_EQ(sink.video.size(), 50u);  // the 5 leading P-frames never pass the gate
  Bytes es;
  for (const Bytes& f : sink.video) {
    EXPECT_EQ(GetLe32(f, 12), 640u);
    EXPECT_EQ(GetLe32(f, 16), 480u);
    es.insert(es.end(), f.begin() + 64, f.end());
  }
  EXPECT_EQ(GetLe32(sink.video[0], 28), 1u);
  std::string got = dir + "/received.h264";
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // ffprobe reads it.
  std::ofstream(got, std::ios::binary).write(reinterpret_cast<const char*>(es.data()), std::streamsize(es.size()));
  // ffprobe decodes in order to count, so 50 here means 50 decodable pictures, not just 50
  // messages.
  EXPECT_EQ(Shell("ffprobe -v error -count_frames -show_entries stream=nb_read_frames,width,height "
                  "-of csv=p=0 " + got),
            "640,480,50\n");
  ASSERT_EQ(sink.audio.size(), 50u);
  Bytes pcm;
  for (const Bytes& f : sink.audio) pcm.insert(pcm.end(), f.begin() + 64, f.end());
  std::string ref = dir + "/sox.raw";
  // The device sends A-law but the camera gets 16-bit little-endian PCM, so SoX decodes the same
  // tone as the reference. -D keeps dither out of it, as the comparison is byte for byte.
  Shell("sox -D -t raw -r 8000 -e a-law -b 8 -c 1 " + tone + " -t raw -e signed -b 16 -L " + ref);
  EXPECT_EQ(pcm, ReadFile(ref));
}

TEST_F(ZvspBus, PtzAndQualityOrdersReachTheDevice) {
  // The version matters for the end of this test: 0x0205 is just below what stream 2 asks for.
  PeerProcess dev("zvsp_device.py", {"--password", "123456", "--version", "0x0205"});
  ASSERT_TRUE(dev.started());
  Sink& sink = NewSink();
  NPC_DWORD cam = NewCamera(&sink);
  ASSERT_EQ(Connect(cam, dev.port(), "123456", 1), 0);
  Bytes ptz = Body(cam, 20);
  PutLe32(ptz, 4, 25);
  PutLe32(ptz, 8, 4);
  PutLe32(ptz, 12, 5);
  PutLe32(ptz, 16, 6);
  EXPECT_EQ(Call(NPC_D_PVM_ORDER_PTZ, ptz), 0);
  // The channel comes from the connect order, as the PTZ body has none. Three different parameters
  // would show any swap on the way.
  EXPECT_TRUE(dev.WaitForLine("ptz ch=1 cmd=25 p=4,5,6", 2000));
  Bytes set = Body(cam, 8);
  PutLe32(set, 4, 1);
  EXPECT_EQ(Call(NPC_D_PVM_ORDER_SET_VIDEO_QUALITY_LEVEL, set), 0);
  EXPECT_TRUE(dev.WaitForLine("quality set level=1", 2000));
  Bytes answer;
  EXPECT_EQ(Call(NPC_D_PVM_ORDER_GET_VIDEO_QUALITY_CAP, Body(cam, 232), &answer), 0);
  // The answer is as long as the request. Word 1 holds the number of levels, and the first level's
  // name starts at 8 and ends at its zero byte.
  ASSERT_EQ(answer.size(), 232u);
  EXPECT_EQ(GetLe32(answer, 4), 3u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&answer[8])), "high");
  // Stream 2 needs version 0x0206.
  Bytes open = Body(cam, 12);
  PutLe32(open, 4, 2);
  EXPECT_EQ(Call(NPC_D_PVM_ORDER_OPEN_REALPLAY, open), 2027);
}

}  // namespace
