// The ZVSP module against the ZVSP device simulator over loopback TCP, with
// the fake bus opening the sockets: the login matrix, sharing of logins,
// live video checked by ffprobe, audio checked against sox, PTZ and quality
// orders as the device sees them, and the device's fault switches.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "npc/bus/NPC_PVM_AudioCodec.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "tests/protocols/ZvspFakeBus.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TestPaths.h"

using namespace npc::test;

namespace {

// Runs the module and a simulated device in turn: a test starts the device as a process, sends
// orders through the fake bus, and compares the answers the bus collected with the lines the
// device printed. Orders and answers share one layout, with the order id at byte 0, the result at
// 16, the camera id at 24 and the order's own fields from 28. In a media message 28 starts a
// sub-header of sixteen 32-bit words, so the payload begins at 28 + 64 = 92. Waits for streamed
// data go through bus.RunUntil, which keeps the bus working while the device sends. Tests with
// several cameras count up from the id below.
constexpr NPC_DWORD kCam = 0x80000100;


void WriteFile(const std::string& path, const Bytes& b) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// The media made once for all tests: a 2-second 320x240 clip (I-frame every
// 25 frames), a sox tone in A-law, and the same tone as IMA ADPCM blocks.
struct Media {
  std::string dir, clip, alaw, adpcm, adpcmWav;
  bool ok = false;
};

// The static local runs the lambda on the first call only, so the tools run once per process and
// tests that need no media never start them. A tool that fails does not stop here: it shows as ok
// == false, which callers assert before using the paths.
const Media& GetMedia() {
  static Media m = [] {
    Media r;
    r.dir = MakeScratchDir("zvsp_media");
    r.clip = r.dir + "/clip.h264";
    r.alaw = r.dir + "/tone.al";
    r.adpcmWav = r.dir + "/tone-ima.wav";
    r.adpcm = r.dir + "/tone.ima";
    // Two seconds at 25 fps give 50 frames, and -g 25 puts I-frames at 0 and 25. The tests count
    // on both numbers. Without B-frames the stream order is also the display order.
    Shell("ffmpeg -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25 -t 2 -c:v libx264 "
        "-g 25 -bf 0 -pix_fmt yuv420p -f h264 " + r.clip);
    Shell("sox -n -r 8000 -c 1 -t al " + r.alaw + " synth 2 sine 440");
    Shell("sox -n -r 8000 -c 1 -e ima-adpcm " + r.adpcmWav + " synth 2 sine 300");
    // The WAV file's data chunk: the bare 256-byte blocks.
    Bytes wav = ReadFile(r.adpcmWav);
    // Starts at 12 to skip the RIFF tag, the file size and the WAVE tag. Each chunk then has an
    // 8-byte head, a tag and a length, and the loop ends when no whole head is left.
    for (size_t off = 12; off + 8 <= wav.size();) {
      uint32_t size = GetLe32(wav, off + 4);
      if (std::string(reinterpret_cast<const char*>(&wav[off]), 4) == "data") {
        // The end is clamped to the file, since a length in the chunk head may run past the bytes
        // that are there.
        WriteFile(r.adpcm, Bytes(wav.begin() + long(off + 8),
                                 wav.begin() + long(std::min<size_t>(wav.size(), off + 8 + size))));
        break;
      }
      // RIFF chunks are padded to an even length, and the pad byte is not in the size. A 20-byte
      // chunk at 12 puts the next one at 40, a 21-byte chunk puts it at 42.
      off += 8 + size + (size & 1);
    }
    // A-law is one byte per sample, so 2 s at 8000 Hz is exactly 16000 bytes. The other two have
    // no fixed size and are only checked for being more than a stub.
    r.ok = ReadFile(r.clip).size() > 1000 && ReadFile(r.alaw).size() == 16000 && ReadFile(r.adpcm).size() > 256;
    return r;
  }();
  return m;
}

// Of the lines printed so far (for a wait that keeps the bus running).
bool HasLine(PeerProcess& p, const std::string& text) {
  return !Matching(p.LinesPrinted(), Contains(text)).empty();
}

// Googletest builds a new fixture for each test, so each starts with its own bus and no messages
// from the one before. Within a test the collected messages add up, which is why a helper counts
// before it waits and why separate runs use separate camera ids.
class ZvspDevice : public ::testing::Test {
 protected:
  ZvspDevice() : bus(true) {}

  std::unique_ptr<PeerProcess> Start(std::vector<std::string> args) {
    auto p = std::make_unique<PeerProcess>("zvsp_device.py", args);
    // An EXPECT, because the fatal ASSERT form can only be used in a function that returns void.
    EXPECT_TRUE(p->started());
    return p;
  }
  NPC_INT Connect(PeerProcess& dev, NPC_DWORD cam, const std::string& pwd = "123456", int ch = 0,
                  int stream = 0, const std::string& vendor = "", NPC_DWORD flag = 0) {
    return OrderAndWait(MakeConnectOrder(cam, "127.0.0.1", dev.port(), "admin", pwd, ch, stream, vendor, flag));
  }
  // Sends an order and returns the result of its answer, or -1 when none came in time. The answer
  // is recognised by carrying the same order id and camera id as the order.
  NPC_INT OrderAndWait(const Bytes& order, int timeoutMs = 5000) {
    NPC_DWORD id = GetLe32(order, 0), cam = GetLe32(order, 24);
    // Counted before sending, so that an earlier answer to the same order and camera is not taken
    // for this one. With two answers already there, the wait ends at the third.
    size_t before = bus.Up(id, cam).size();
    bus.Order(order);
    if (!bus.RunUntil([&] { return bus.Up(id, cam).size() > before; }, timeoutMs)) return -1;
    return NPC_INT(GetLe32(bus.Up(id, cam).back(), 16));
  }
  NPC_INT OpenLive(NPC_DWORD cam) { return OrderAndWait(MakeOrder(NPC_D_PVM_ORDER_OPEN_REALPLAY, cam, 12)); }
  // Picks the camera's media messages by the first sub-header word, 0 for video and 1 for audio,
  // in the order they went up. The list is a fresh copy on each call, so take it once when several
  // frames are needed.
  std::vector<Bytes> Frames(NPC_DWORD cam, NPC_DWORD type) {
    std::vector<Bytes> out;
    for (const Bytes& f : bus.Up(NPC_D_PVM_ORDER_MEDIA_DATA, cam))
      if (GetLe32(f, 28) == type) out.push_back(f);
    return out;
  }

  ZvspFakeBus bus;
};

TEST_F(ZvspDevice, LoginMatrix) {
  for (const char* version : {"0x0101", "0x0102", "0x0103", "0x0210"}) {
    for (int pwmode : {0, 1}) {
      auto dev = Start({"--version", version, "--pwmode", std::to_string(pwmode), "--password", "123456",
                        "--strict", "--allow-empty"});
      uint16_t v = uint16_t(std::stoi(version, nullptr, 16));
      // The ids start over for each device, so kCam + 1 to kCam + 4 are used eight times. The
      // disconnect at the end of each round frees the id for the next device.
      NPC_DWORD cam = kCam;
      for (NPC_DWORD flag : {0u, 10u}) {
        for (const char* vendor : {"", "belqorak"}) {
          ++cam;
          // Only the oldest version together with this vendor name takes the empty-password form.
          // Flag 10 overrides that and forces the hashed form.
          bool empty = v == 0x0101 && std::string(vendor) == "belqorak";
          bool hashed = flag == 10 || (!empty && pwmode == 1);
          // A login passes when the form sent is the one the device expects. Version 0x0103 in
          // mode 0 with flag 10 sends hashed to a plain device and is refused with 2004; version
          // 0x0102 gives 1009 for the same mismatch, since the newer code starts above 0x0102.
          bool accepted = empty ? !hashed : hashed == (pwmode == 1);
          NPC_INT want = accepted ? 0 : (v > 0x0102 ? 2004 : 1009);
          EXPECT_EQ(Connect(*dev, cam, "123456", 0, 0, vendor, flag), want)
              << version << " mode " << pwmode << " flag " << flag << " vendor " << vendor;
          if (accepted) {
            const std::string form = empty ? "form=empty" : hashed ? "form=hashed" : "form=plain";
            EXPECT_TRUE(dev->WaitForLine(form, 2000)) << version << " " << form;
          }
          OrderAndWait(MakeOrder(NPC_D_PVM_ORDER_CAMERA_DISCONNECT, cam, 4));
        }
      }
    }
  }
}

TEST_F(ZvspDevice, WrongPasswordAndUserCodes) {
  auto dev = Start({"--version", "0x0103", "--password", "secret"});
  EXPECT_EQ(Connect(*dev, kCam, "wrong"), 2004);
  auto dev2 = Start({"--version", "0x0102", "--password", "secret"});
  EXPECT_EQ(Connect(*dev2, kCam + 1, "wrong"), 1009);
  auto dev3 = Start({"--version", "0x0103", "--login-result", "3"});
  EXPECT_EQ(Connect(*dev3, kCam + 2), 2003);
  // A refused login must leave no device entry behind, whichever code it ended with.
  EXPECT_EQ(bus.Module().TestDeviceCount(), 0);
}

TEST_F(ZvspDevice, TwoChannelsShareOneLoginSameChannelTwiceLogsInTwice) {
  auto dev = Start({"--password", "123456"});
  ASSERT_EQ(Connect(*dev, kCam, "123456", 0), 0);
  ASSERT_EQ(Connect(*dev, kCam + 1, "123456", 1), 0);
  ASSERT_EQ(Connect(*dev, kCam + 2, "123456", 0), 0);
  // The condition is never true, so the bus simply runs for the full 100 ms. A surplus third login
  // would have time to show before the count below.
  bus.RunUntil([] { return false; }, 100);
  EXPECT_EQ(dev->CountPrinted(StartsWith("login ok"), 2), 2u);
  // Channels 0 and 1 share the first entry. The third camera asks for channel 0 again, which is
  // taken there, so it gets an entry of its own.
  EXPECT_EQ(bus.Module().TestDeviceCount(), 2);
}

// The module keeps its links the way the bus does: every message names a
// link the bus has, a camera that goes closes every link it opened, and a
// connect given up before the bus's answer (a connect order and its
// disconnect in one go) leaves no link behind.
TEST_F(ZvspDevice, LinksAreNamedAndClosedAsTheBusKeepsThem) {
  const Media& m = GetMedia();
  ASSERT_TRUE(m.ok) << "ffmpeg with libx264 and sox are installed by scripts/setup";
  auto dev = Start({"--password", "123456", "--video", m.clip, "--width", "320", "--height", "240",
                    "--fps", "100", "--loop"});
  ASSERT_EQ(Connect(*dev, kCam), 0);
  ASSERT_EQ(OpenLive(kCam), 0);
  ASSERT_TRUE(bus.RunUntil([&] { return Frames(kCam, 0).size() >= 5; }, 10000));
  EXPECT_EQ(bus.OpenLinks(), 2u);  // the order and the media connection
  EXPECT_EQ(OrderAndWait(MakeOrder(NPC_D_PVM_ORDER_CAMERA_DISCONNECT, kCam, 4)), 0);
  EXPECT_TRUE(bus.RunUntil([&] { return bus.OpenLinks() == 0; }, 3000));

  bus.Order(MakeConnectOrder(kCam + 1, "127.0.0.1", dev->port(), "admin", "123456", 0, 0));
  bus.Order(MakeOrder(NPC_D_PVM_ORDER_CAMERA_DISCONNECT, kCam + 1, 4));
  bus.RunUntil([] { return false; }, 200);
  EXPECT_EQ(bus.OpenLinks(), 0u);
  EXPECT_EQ(bus.unknownLinkMessages, 0) << "a message named a link the bus does not have";
  EXPECT_EQ(bus.Module().TestConnCount(), 0);
}

TEST_F(ZvspDevice, LiveVideoFromTheFirstIFrameDecodesWithFfprobe) {
  const Media& m = GetMedia();
  ASSERT_TRUE(m.ok) << "ffmpeg with libx264 and sox are installed by scripts/setup";
  auto dev = Start({"--password", "123456", "--video", m.clip, "--width", "320", "--height", "240",
                    "--fps", "100", "--start-on-p", "5", "--audio", m.alaw, "--audio-codec", "2"});
  ASSERT_EQ(Connect(*dev, kCam), 0);
  ASSERT_EQ(OpenLive(kCam), 0);
  // Both conditions are needed: the device may be done sending while its last frames are still on
  // their way through the module.
  ASSERT_TRUE(bus.RunUntil([&] { return HasLine(*dev, "stream done") && Frames(kCam, 0).size() >= 50; },
                           kPeerWaitMs));
  // Gives surplus frames time to arrive, so that the exact count below also catches too many.
  bus.RunUntil([] { return false; }, 100);
  auto video = Frames(kCam, 0);
  ASSERT_EQ(video.size(), 50u);  // the 5 leading P-frames were held back
  EXPECT_EQ(GetLe32(video[0], 28 + 28), 1u);
  Bytes es;
  for (const Bytes& f : video) {
    EXPECT_EQ(GetLe32(f, 28 + 12), 320u);
    EXPECT_EQ(GetLe32(f, 28 + 16), 240u);
    // The last sub-header word is the payload length, the message size less the 92 bytes in front.
    EXPECT_EQ(GetLe32(f, 28 + 60), f.size() - 92);
    es.insert(es.end(), f.begin() + 92, f.end());
  }
  std::string out = m.dir + "/received.h264";
  WriteFile(out, es);
  // The received stream is the clip itself, byte for byte, and decodes whole.
  EXPECT_EQ(es, ReadFile(m.clip));
  std::string probe = Shell("ffprobe -v error -count_frames -show_entries stream=nb_read_frames,width,height "
                          "-of csv=p=0 " + out);
  EXPECT_EQ(probe, "320,240,50\n");

  // Audio passed the gate from the start; the PCM equals sox's decode of the same bytes.
  auto audio = Frames(kCam, 1);
  ASSERT_EQ(audio.size(), 50u);
  Bytes pcm;
  for (const Bytes& f : audio) {
    EXPECT_EQ(GetLe32(f, 28 + 32), 30u);
    EXPECT_EQ(GetLe32(f, 28 + 40), 8000u);
    pcm.insert(pcm.end(), f.begin() + 92, f.end());
  }
  std::string soxOut = m.dir + "/sox-alaw.raw";
  // -D turns off dither, which would add noise to the samples and spoil the byte comparison.
  Shell("sox -D -t raw -r 8000 -e a-law -b 8 -c 1 " + m.alaw + " -t raw -e signed -b 16 -L " + soxOut);
  EXPECT_EQ(pcm, ReadFile(soxOut));
}

TEST_F(ZvspDevice, AdpcmAudioMatchesSox) {
  const Media& m = GetMedia();
  ASSERT_TRUE(m.ok);
  auto dev = Start({"--password", "123456", "--video", m.clip, "--fps", "100", "--audio", m.adpcm,
                    "--audio-codec", "4", "--audio-chunk", "256"});
  ASSERT_EQ(Connect(*dev, kCam), 0);
  ASSERT_EQ(OpenLive(kCam), 0);
  size_t blocks = ReadFile(m.adpcm).size() / 256;
  ASSERT_TRUE(bus.RunUntil([&] { return Frames(kCam, 1).size() >= blocks; }, 10000));
  Bytes pcm;
  for (const Bytes& f : Frames(kCam, 1)) {
    // A mono IMA block of 256 bytes has a 4-byte head holding one sample, and 252 bytes of two
    // samples each: 1 + 504 = 505 samples, or 1010 bytes of 16-bit PCM.
    EXPECT_EQ(f.size(), 92u + 1010);
    pcm.insert(pcm.end(), f.begin() + 92, f.end());
  }
  std::string soxOut = m.dir + "/sox-ima.raw";
  Shell("sox -D " + m.adpcmWav + " -t raw -e signed -b 16 -L " + soxOut);
  Bytes ref = ReadFile(soxOut);
  ASSERT_GT(ref.size(), 30000u);
  // The two lengths may differ at the end, because the module yields 505 samples for each block
  // even when the tone stops within the last one. The common part must match exactly.
  size_t n = std::min(ref.size(), pcm.size());
  EXPECT_TRUE(std::equal(ref.begin(), ref.begin() + long(n), pcm.begin()));
}

TEST_F(ZvspDevice, FrameHeadWordsOfTheSubHeaderExample) {
  const Media& m = GetMedia();
  ASSERT_TRUE(m.ok);
  // The device announces 1280x720 although the clip is 320x240, so the checks below show that the
  // head carries the announced size and not one read from the video.
  auto dev = Start({"--password", "123456", "--video", m.clip, "--width", "1280", "--height", "720",
                    "--fps", "25", "--video-param", "1234", "--frames", "3"});
  ASSERT_EQ(Connect(*dev, kCam), 0);
  ASSERT_EQ(OpenLive(kCam), 0);
  ASSERT_TRUE(bus.RunUntil([&] { return Frames(kCam, 0).size() >= 3; }, 5000));
  // Copied, since the list that Frames returns is gone at the end of the statement and a reference
  // into it would dangle.
  const Bytes f = Frames(kCam, 0)[0];
  EXPECT_EQ(GetLe32(f, 28 + 8), 10u);   // H.264
  EXPECT_EQ(GetLe32(f, 28 + 12), 1280u);
  EXPECT_EQ(GetLe32(f, 28 + 16), 720u);
  EXPECT_EQ(GetLe32(f, 28 + 20), 1234u);
  EXPECT_EQ(GetLe32(f, 28 + 24), 25u);
  EXPECT_EQ(GetLe32(f, 28 + 28), 1u);
  EXPECT_EQ(GetLe32(Frames(kCam, 0)[1], 28 + 4), 40u);  // time stamps of 25 fps
}

TEST_F(ZvspDevice, PtzQualityAndStreamOrdersReachTheDevice) {
  auto dev = Start({"--password", "123456", "--version", "0x0210"});
  ASSERT_EQ(Connect(*dev, kCam, "123456", 2), 0);
  // The body is 20 bytes from 24: the camera id, the command at 28 and three parameters at 32, 36
  // and 40. No channel is among them, so the ch=2 the device prints comes from the connect.
  Bytes ptz = MakeOrder(NPC_D_PVM_ORDER_PTZ, kCam, 20);
  PutLe32(ptz, 28, 21);
  PutLe32(ptz, 32, 1);
  PutLe32(ptz, 36, 2);
  PutLe32(ptz, 40, 3);
  EXPECT_EQ(OrderAndWait(ptz), 0);
  EXPECT_TRUE(dev->WaitForLine("ptz ch=2 cmd=21 p=1,2,3", 2000));

  Bytes set = MakeOrder(NPC_D_PVM_ORDER_SET_VIDEO_QUALITY_LEVEL, kCam, 8);
  PutLe32(set, 28, 3);
  EXPECT_EQ(OrderAndWait(set), 0);
  EXPECT_TRUE(dev->WaitForLine("quality set level=3", 2000));
  EXPECT_EQ(OrderAndWait(MakeOrder(NPC_D_PVM_ORDER_GET_VIDEO_QUALITY_LEVEL, kCam, 8)), 0);
  EXPECT_EQ(GetLe32(bus.Up(NPC_D_PVM_ORDER_GET_VIDEO_QUALITY_LEVEL, kCam).back(), 28), 3u);
  EXPECT_EQ(OrderAndWait(MakeOrder(NPC_D_PVM_ORDER_GET_VIDEO_QUALITY_CAP, kCam, 232)), 0);
  const Bytes cap = bus.Up(NPC_D_PVM_ORDER_GET_VIDEO_QUALITY_CAP, kCam).back();
  EXPECT_EQ(GetLe32(cap, 28), 3u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&cap[32])), "high");
  // The first entry starts at 32 with its name, and a 16-bit field follows 20 bytes in.
  EXPECT_EQ(GetLe16(cap, 32 + 20), 1920);

  ASSERT_EQ(OpenLive(kCam), 0);
  Bytes ctrl = MakeOrder(NPC_D_PVM_ORDER_CTRL_MEDIA_STREAM, kCam, 12);
  PutLe32(ctrl, 28, 9);
  PutLe32(ctrl, 32, 1);
  EXPECT_EQ(OrderAndWait(ctrl), 0);
  // The device prints its words in decimal, so 0x5002 is looked for as 20482.
  EXPECT_TRUE(dev->WaitForLine("ctrl stream words=" + std::to_string(0x5002) + ",9,1", 2000));
  bus.Order(MakeOrder(NPC_D_PVM_ORDER_FORCE_I_FRAME, kCam, 4));
  // Nothing has waited for an answer to this order, so the bus is kept running until the device
  // reports it.
  EXPECT_TRUE(bus.RunUntil([&] { return HasLine(*dev, "force iframe ch=2 stream=0"); }, kPeerWaitMs));
}

TEST_F(ZvspDevice, DisconnectMidStreamSendsTheNotice) {
  const Media& m = GetMedia();
  ASSERT_TRUE(m.ok);
  auto dev = Start({"--password", "123456", "--video", m.clip, "--fps", "100", "--frames", "10",
                    "--disconnect-at-end"});
  ASSERT_EQ(Connect(*dev, kCam), 0);
  ASSERT_EQ(OpenLive(kCam), 0);
  ASSERT_TRUE(bus.RunUntil([&] { return !bus.Up(NPC_D_PVM_ORDER_NOTIFY_DISCONNECT, kCam).empty(); }, 5000));
  const Bytes n = bus.Up(NPC_D_PVM_ORDER_NOTIFY_DISCONNECT, kCam)[0];
  EXPECT_EQ(GetLe32(n, 28), 1u);
  // The wait above ended with the notice, so all ten frames had gone up by then: a closing
  // connection does not cost the frames sent before it.
  EXPECT_EQ(Frames(kCam, 0).size(), 10u);
  // Closing the camera afterwards is clean.
  EXPECT_EQ(OrderAndWait(MakeOrder(NPC_D_PVM_ORDER_CLOSE_REALPLAY, kCam, 4)), 0);
}

TEST_F(ZvspDevice, GarbageAndWrongLengthsOnTheLiveConnectionAreSurvived) {
  const Media& m = GetMedia();
  ASSERT_TRUE(m.ok);
  for (std::vector<std::string> fault : {std::vector<std::string>{"--garbage-every", "7"},
                                         std::vector<std::string>{"--wrong-length-at", "3"}}) {
    std::vector<std::string> args = {"--password", "123456", "--video", m.clip, "--fps", "50"};
    args.insert(args.end(), fault.begin(), fault.end());
    auto dev = Start(args);
    // Each fault gets its own camera id, because the bus still holds the first round's frames and
    // Frames would mix them into the second.
    NPC_DWORD cam = kCam + (fault[0] == "--garbage-every" ? 0 : 1);
    ASSERT_EQ(Connect(*dev, cam), 0);
    ASSERT_EQ(OpenLive(cam), 0);
    // Pump while the device streams, so faults meet the framing as they arrive.
    ASSERT_TRUE(bus.RunUntil([&] { return HasLine(*dev, "stream done"); }, kPeerWaitMs));
    bus.RunUntil([] { return false; }, 200);
    auto video = Frames(cam, 0);
    // Frames were lost to the faults, and the stream came back at the second I-frame.
    EXPECT_GT(video.size(), 0u) << fault[0];
    EXPECT_LT(video.size(), 50u) << fault[0];
    bool sawSecondI = false;
    // Starts at 1 because the first frame is itself an I-frame. Only a later one proves that the
    // stream was picked up again.
    for (size_t i = 1; i < video.size(); ++i) sawSecondI = sawSecondI || GetLe32(video[i], 28 + 28) == 1;
    EXPECT_TRUE(sawSecondI) << fault[0];
    OrderAndWait(MakeOrder(NPC_D_PVM_ORDER_CAMERA_DISCONNECT, cam, 4));
  }
}

TEST_F(ZvspDevice, SilentDeviceTimesOutOnTheManualClock) {
  auto dev = Start({"--silent"});
  npc::Clock::UseManual();
  bus.Order(MakeConnectOrder(kCam, "127.0.0.1", dev->port(), "admin", "x", 0, 0));
  // The clock may move only once the module is waiting for the device's reply, so that it is this
  // wait that runs out. The device pointer is tested first because the entry may not exist yet.
  ASSERT_TRUE(bus.RunUntil([&] {
    const auto* d = bus.Module().TestDevice(0);
    return d && d->iDevLoginState == NPC_D_PVM_DP_ZVSP_DEV_LOGIN_STATE_WAIT_TOKEN_RESP;
  }, 3000));
  npc::Clock::Advance(120000);
  bus.Pump(0);  // the timer answers and drops the device
  bus.Pump(0);  // the fake bus closes the socket
  npc::Clock::UseReal();
  // Exactly one answer: the timeout reports the failed connect, and dropping the device afterwards
  // must not report it again.
  ASSERT_EQ(bus.Up(NPC_D_PVM_ORDER_CAMERA_CONNECT, kCam).size(), 1u);
  EXPECT_EQ(GetLe32(bus.Up(NPC_D_PVM_ORDER_CAMERA_CONNECT, kCam)[0], 16), 1006u);
  EXPECT_TRUE(dev->WaitForLine("connection closed", 2000));
}

}  // namespace
