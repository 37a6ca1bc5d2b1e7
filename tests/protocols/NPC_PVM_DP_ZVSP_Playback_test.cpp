// Record search, playback and download of the ZVSP module against the ZVSP
// device simulator and its catalogue of recordings made with ffmpeg
// (H.264 with G.711 A-law audio, several files across a day), over
// loopback with the fake bus opening the sockets. Pacing runs on the
// manual clock: the test moves it one period at a time, once the frames
// for the next tick are buffered.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "npc/bus/NPC_VPI_TOOLS_MediaFrameList.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "tests/protocols/ZvspFakeBus.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TestPaths.h"

using namespace npc::test;

namespace {

constexpr NPC_DWORD kCam = 0x80000700;

void WriteFile(const std::string& path, const Bytes& b) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}
void WriteText(const std::string& path, const std::string& s) { std::ofstream(path) << s; }

Bytes Td(int y, int mo, int d, int h, int mi, int s) {
  Bytes b(12, 0);
  PutLe16(b, 0, uint16_t(y));
  PutLe16(b, 2, uint16_t(mo));
  b[4] = uint8_t(d);
  b[5] = uint8_t(h);
  b[6] = uint8_t(mi);
  b[7] = uint8_t(s);
  return b;
}
void Put(Bytes& m, size_t off, const Bytes& part) { std::copy(part.begin(), part.end(), m.begin() + long(off)); }

// Made once: a 60-second recording and three 2-second ones (10:00, 10:30,
// 11:00), each as Annex B video, A-law audio and a muxed file.
struct Media {
  std::string dir, catalog, longCatalog;
  std::map<std::string, std::string> video, file;
  bool ok = false;
};

const Media& GetMedia() {
  static Media m = [] {
    Media r;
    r.dir = MakeScratchDir("zvsp_rec");
    auto make = [&](const std::string& base, int seconds, int tone) {
      std::string v = r.dir + "/" + base + ".h264", a = r.dir + "/" + base + ".al", f = r.dir + "/" + base + ".mov";
      Shell("ffmpeg -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25 -t " + std::to_string(seconds) +
            " -c:v libx264 -preset ultrafast -g 25 -bf 0 -pix_fmt yuv420p -f h264 " + v);
      Shell("ffmpeg -loglevel error -y -f lavfi -i sine=f=" + std::to_string(tone) + ":r=8000 -t " +
            std::to_string(seconds) + " -ac 1 -f alaw " + a);
      Shell("ffmpeg -loglevel error -y -i " + v + " -f alaw -ar 8000 -ac 1 -i " + a + " -c:v copy -c:a copy " + f);
      r.video[base] = v;
      r.file[base] = f;
      return ReadFile(v).size() > 1000 && ReadFile(a).size() == size_t(8000 * seconds) && ReadFile(f).size() > 1000;
    };
    bool ok = make("long", 60, 440);
    std::string entries;
    const char* names[3] = {"1000", "1030", "1100"};
    const char* starts[3] = {"10:00:00", "10:30:00", "11:00:00"};
    const char* ends[3] = {"10:30:00", "11:00:00", "11:30:00"};
    for (int i = 0; i < 3; ++i) {
      ok = make(names[i], 2, 300 + 100 * i) && ok;
      std::string d = r.dir + "/" + names[i];
      entries += std::string(i ? "," : "") + "{\"name\": \"ch0-" + names[i] + ".rec\", \"start\": \"2026-12-26 " +
                 starts[i] + "\", \"end\": \"2026-12-26 " + ends[i] + "\", \"video\": \"" + d + ".h264\", " +
                 "\"audio\": \"" + d + ".al\", \"file\": \"" + d + ".mov\", \"fps\": 25, \"width\": 320, " +
                 "\"height\": 240, \"kind\": " + (i == 1 ? "2" : "1") + ", \"record_kind\": " +
                 std::to_string(1 + i) + ", \"file_type\": " + std::to_string(2 + i) + "}";
    }
    r.catalog = r.dir + "/catalog.json";
    WriteText(r.catalog, "[" + entries + "]");
    r.longCatalog = r.dir + "/long.json";
    WriteText(r.longCatalog, "[{\"name\": \"ch0-0900.rec\", \"start\": \"2026-12-26 09:00:00\", \"end\": "
                             "\"2026-12-26 09:01:00\", \"video\": \"" + r.dir + "/long.h264\", \"audio\": \"" +
                             r.dir + "/long.al\", \"file\": \"" + r.dir + "/long.mov\", \"fps\": 25, "
                             "\"width\": 320, \"height\": 240}]");
    r.ok = ok;
    return r;
  }();
  return m;
}

std::string Sha256(const Bytes& b, const std::string& dir) {
  std::string path = dir + "/sha.bin";
  WriteFile(path, b);
  return Shell("sha256sum " + path + " | cut -d' ' -f1");
}

class ZvspPlayback : public ::testing::Test {
 protected:
  ZvspPlayback() : bus(true) {}
  void SetUp() override {
    ASSERT_TRUE(GetMedia().ok) << "ffmpeg could not make the recordings";
    npc::Clock::UseManual();
  }
  void TearDown() override { npc::Clock::UseReal(); }

  std::unique_ptr<PeerProcess> Start(std::vector<std::string> args, const std::string& catalog = "") {
    args.push_back("--catalog");
    args.push_back(catalog.empty() ? GetMedia().catalog : catalog);
    auto p = std::make_unique<PeerProcess>("zvsp_device.py", args);
    EXPECT_TRUE(p->started());
    return p;
  }
  NPC_INT OrderAndWait(const Bytes& order, int timeoutMs = 10000) {
    NPC_DWORD id = GetLe32(order, 0), cam = GetLe32(order, 24);
    size_t before = bus.Up(id, cam).size();
    bus.Order(order);
    if (!bus.RunUntil([&] { return bus.Up(id, cam).size() > before; }, timeoutMs)) return -1;
    return NPC_INT(GetLe32(bus.Up(id, cam).back(), 16));
  }
  NPC_INT Connect(PeerProcess& dev, NPC_DWORD cam = kCam) {
    return OrderAndWait(MakeConnectOrder(cam, "127.0.0.1", dev.port(), "admin", "", 0, 0));
  }
  Bytes TimeOrder(NPC_DWORD id, const Bytes& start, const Bytes& end, size_t bodyLen) {
    Bytes o = MakeOrder(id, kCam, bodyLen);
    if (id == NPC_D_PVM_ORDER_PLAYBACK_BY_TIMESECT) {
      Put(o, 28, start);
      Put(o, 40, end);
    }
    return o;
  }
  Bytes FileOrder(NPC_DWORD id, const std::string& name) {
    Bytes o = MakeOrder(id, kCam, 164);
    PutText(o, 28, 128, name);
    return o;
  }
  NPC_INT Ctrl(NPC_DWORD control, NPC_DWORD value) {
    Bytes c = MakeOrder(NPC_D_PVM_ORDER_CTRL_PLAY_RECFILE, kCam, 12);
    PutLe32(c, 28, control);
    PutLe32(c, 32, value);
    return OrderAndWait(c);
  }
  std::vector<Bytes> Video() {
    std::vector<Bytes> out;
    for (const Bytes& f : bus.Up(NPC_D_PVM_ORDER_MEDIA_DATA, kCam))
      if (GetLe32(f, 28) == NPC_D_MON_MEDIA_TYPE_VIDEO) out.push_back(f);
    return out;
  }
  // Waits for a line of the device while the bus keeps running.
  bool Line(PeerProcess& p, const std::string& text, int timeoutMs) {
    return p.WaitForLine(text, timeoutMs, [&] { bus.Pump(5); });
  }
  const _NPC_S_PVM_DP_ZVSP_CAMERA_DATA* Cam() { return bus.Module().TestCameraByConnId(kCam); }
  // Waits until the next tick has a video frame to release, then moves the
  // clock one period on and waits for the frame. The timer's tick thread
  // measures each sleep from when it starts it, so a period moved on
  // before it sleeps is not seen: then the clock moves one period more.
  bool Tick(uint64_t periodMs) {
    size_t before = Video().size();
    bool ready = bus.RunUntil([&] {
      const auto* c = Cam();
      return c && c->hFrameList && NPC_F_VPI_TOOLS_MFL_GetFrameNum(c->hFrameList, 1) > 0;
    }, 10000);
    if (!ready) return false;
    for (int i = 0; i < 5; ++i) {
      npc::Clock::Advance(periodMs);
      if (bus.RunUntil([&] { return Video().size() > before; }, 10000)) return true;
    }
    return false;
  }

  ZvspFakeBus bus;
};

// ---------------------------------------------------------------- search

TEST_F(ZvspPlayback, SearchRecordsMatchTheCatalogue) {
  auto dev = Start({"--version", "0x0204"});
  ASSERT_EQ(Connect(*dev), 0);
  Bytes o = MakeOrder(NPC_D_PVM_ORDER_QUERY_RECFILE, kCam, 36);
  Put(o, 28, Td(2026, 12, 26, 0, 0, 0));
  Put(o, 40, Td(2026, 12, 26, 23, 59, 59));
  PutLe32(o, 52, 0);  // file kind 1, any record kind
  ASSERT_EQ(OrderAndWait(o), 0);
  EXPECT_TRUE(Line(*dev, "query file ch=0 kind=1 rec=0 type=0 start=2026-12-26 00:00:00 "
                               "end=2026-12-26 23:59:59 count=2", 10000));
  Bytes a = bus.Up(NPC_D_PVM_ORDER_QUERY_RECFILE, kCam).back();
  ASSERT_EQ(a.size(), 60u + 2 * 172);
  EXPECT_EQ(GetLe32(a, 56), 2u);
  const char* names[2] = {"ch0-1000.rec", "ch0-1100.rec"};
  const char* files[2] = {"1000", "1100"};
  for (size_t i = 0; i < 2; ++i) {
    size_t r = 60 + 172 * i;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&a[r])), names[i]);
    EXPECT_EQ(GetLe32(a, r + 128), 1800u);
    size_t bytes = ReadFile(GetMedia().file.at(files[i])).size();
    EXPECT_EQ(GetLe32(a, r + 132), (bytes + 1023) / 1024 * 1024);
    EXPECT_EQ(Bytes(a.begin() + long(r + 140), a.begin() + long(r + 152)), Td(2026, 12, 26, 10 + int(i), 0, 0));
    EXPECT_EQ(GetLe16(a, r + 164), 1);
  }

  // 0x221 on a newer device: NSP records with the media fields.
  auto dev2 = Start({"--version", "0x0206"});
  ASSERT_EQ(OrderAndWait(MakeConnectOrder(kCam + 1, "127.0.0.1", dev2->port(), "admin", "", 0, 1)), 0);
  Bytes n = MakeOrder(NPC_D_PVM_ORDER_NSP_QUERY_FILE, kCam + 1, 68);
  PutLe32(n, 32, 1);
  Put(n, 64, Td(2026, 12, 26, 10, 15, 0));
  Put(n, 76, Td(2026, 12, 26, 11, 10, 0));
  ASSERT_EQ(OrderAndWait(n), 0);
  EXPECT_TRUE(Line(*dev2, "nsp query file ch=0 stream=1 kind=0 rec=0", 10000));
  a = bus.Up(NPC_D_PVM_ORDER_NSP_QUERY_FILE, kCam + 1).back();
  ASSERT_EQ(a.size(), 92u + 3 * 224);
  for (size_t i = 0; i < 3; ++i) {
    size_t r = 92 + 224 * i;
    EXPECT_EQ(GetLe32(a, r + 136), i == 1 ? 2u : 1u);
    EXPECT_EQ(GetLe32(a, r + 140), 1u + i);
    EXPECT_EQ(GetLe32(a, r + 144), 2u + i);
    EXPECT_EQ(GetLe32(a, r + 172), 2000u) << "length in ms";
    EXPECT_EQ(GetLe32(a, r + 188), 10u);
    EXPECT_EQ(GetLe32(a, r + 192), 25u);
    EXPECT_EQ(GetLe16(a, r + 200), 320);
    EXPECT_EQ(GetLe16(a, r + 202), 240);
    EXPECT_EQ(GetLe32(a, r + 204), 21u);
    EXPECT_EQ(GetLe32(a, r + 212), 8000u);
  }
}

TEST_F(ZvspPlayback, ListAnswersOneByteOffAreDropped) {
  for (const char* delta : {"1", "-1"}) {
    auto dev = Start({"--version", "0x0204", "--list-delta", delta});
    ASSERT_EQ(Connect(*dev), 0);
    Bytes o = MakeOrder(NPC_D_PVM_ORDER_QUERY_RECFILE, kCam, 36);
    Put(o, 28, Td(2026, 12, 26, 0, 0, 0));
    Put(o, 40, Td(2026, 12, 27, 0, 0, 0));
    bus.Order(o);
    ASSERT_TRUE(Line(*dev, "count=2", 10000));
    // The device answers in order: once the PTZ answer is in, the list was read and dropped.
    ASSERT_EQ(OrderAndWait(MakeOrder(NPC_D_PVM_ORDER_PTZ, kCam, 20)), 0) << delta;
    EXPECT_EQ(bus.Up(NPC_D_PVM_ORDER_QUERY_RECFILE, kCam).size(), 0u) << delta;
    OrderAndWait(MakeOrder(NPC_D_PVM_ORDER_CAMERA_DISCONNECT, kCam, 4));
  }
}

// ---------------------------------------------------------------- playback

TEST_F(ZvspPlayback, SixtySecondsPacedAt25FramesPerSecond) {
  auto dev = Start({"--version", "0x0206"}, GetMedia().longCatalog);
  ASSERT_EQ(Connect(*dev), 0);
  ASSERT_EQ(OrderAndWait(FileOrder(NPC_D_PVM_ORDER_START_PLAY_RECFILE, "ch0-0900.rec")), 0);
  // The clock time at which each video frame went up, as intervals.
  std::map<uint64_t, int> histogram;
  uint64_t last = 0;
  size_t frames = 0;
  bool end = false;
  while (!end && frames < 2000) {
    ASSERT_TRUE(Tick(40)) << "frame " << frames;
    auto v = Video();
    uint64_t now = npc::Clock::NowMs();
    for (; frames < v.size(); ++frames) {
      end = end || GetLe32(v[frames], 28 + 4 * 12) == 1;
      if (frames > 0) ++histogram[now - last];
      last = now;
    }
  }
  EXPECT_EQ(frames, 1500u);
  ASSERT_NE(Cam(), nullptr);
  EXPECT_EQ(Cam()->dwPacePeriodMs, 40u);
  std::ostringstream shape;
  for (const auto& [ms, n] : histogram) shape << ms << " ms: " << n << "; ";
  // One video frame per 40 ms tick; a tick the timer thread had not slept
  // for yet shows as one longer interval, a whole number of periods.
  EXPECT_GE(histogram[40], int(frames) * 95 / 100) << shape.str();
  for (const auto& [ms, n] : histogram) EXPECT_TRUE(ms % 40 == 0 && ms <= 200) << shape.str();
  // The frames are the recording's access units, in order: together the file.
  Bytes all;
  auto v = Video();
  for (const Bytes& f : v) all.insert(all.end(), f.begin() + 92, f.end());
  EXPECT_EQ(all, ReadFile(GetMedia().video.at("long")));
  EXPECT_EQ(GetLe32(v[0], 28 + 4 * 3), 320u);
  EXPECT_EQ(GetLe32(v[0], 28 + 4 * 6), 25u);
  EXPECT_EQ(GetLe32(v[0], 28 + 4 * 7), 1u);
  EXPECT_EQ(GetLe32(v[100], 28 + 4 * 13), 4000u) << "position in ms";
  EXPECT_EQ(GetLe32(v[100], 28 + 4 * 14), 60000u);
  // Audio went up decoded, beside the video.
  size_t pcm = 0;
  for (const Bytes& f : bus.Up(NPC_D_PVM_ORDER_MEDIA_DATA, kCam))
    if (GetLe32(f, 28) == NPC_D_MON_MEDIA_TYPE_AUDIO && GetLe32(f, 28 + 4 * 8) == NPC_D_MON_AUDIO_CODEC_PCM)
      pcm += f.size() - 92;
  EXPECT_GT(pcm, 2u * 8000 * 50);
  // Every request asked for the next sequence number.
  EXPECT_TRUE(Line(*dev, "get seq=30 ", 10000));
}

TEST_F(ZvspPlayback, NoFrameRateTicksEvery50Ms) {
  auto dev = Start({"--version", "0x0206", "--no-rate"}, GetMedia().longCatalog);
  ASSERT_EQ(Connect(*dev), 0);
  ASSERT_EQ(OrderAndWait(FileOrder(NPC_D_PVM_ORDER_START_PLAY_RECFILE, "ch0-0900.rec")), 0);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(Tick(50)) << i;
  EXPECT_EQ(Cam()->dwPacePeriodMs, 50u);
  EXPECT_GE(Video().size(), 20u);
}

TEST_F(ZvspPlayback, PauseResumeAndIFramesOnly) {
  auto dev = Start({"--version", "0x0206", "--gop-rate", "25", "--gop-answer", "25"}, GetMedia().longCatalog);
  ASSERT_EQ(Connect(*dev), 0);
  ASSERT_EQ(OrderAndWait(FileOrder(NPC_D_PVM_ORDER_START_PLAY_RECFILE, "ch0-0900.rec")), 0);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Tick(40));
  ASSERT_EQ(Ctrl(1, 0), 0);
  size_t held = Video().size();
  for (int i = 0; i < 10; ++i) {
    npc::Clock::Advance(40);
    bus.Pump();
  }
  EXPECT_EQ(Video().size(), held) << "nothing goes up while paused";
  ASSERT_EQ(Ctrl(2, 0), 0);
  ASSERT_TRUE(Tick(40));
  // The frames continue where they stopped: the next access unit of the file.
  Bytes src = ReadFile(GetMedia().video.at("long")), seen;
  for (const Bytes& f : Video()) seen.insert(seen.end(), f.begin() + 92, f.end());
  ASSERT_LE(seen.size(), src.size());
  EXPECT_TRUE(std::equal(seen.begin(), seen.end(), src.begin()));

  // I-frames only, step 0: one I-frame per group; the device answers 25 a
  // group at 25/s, so one tick a second.
  ASSERT_EQ(Ctrl(11, 0), 0);
  ASSERT_TRUE(Line(*dev, "iframe step=0", 10000));
  ASSERT_TRUE(bus.RunUntil([&] { return Cam()->dwTimerPeriodMs == 1000; }, 20000));
  size_t from = Video().size();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Tick(1000)) << i;
  auto v = Video();
  for (size_t i = from + 1; i < v.size(); ++i) EXPECT_EQ(GetLe32(v[i], 28 + 4 * 7), 1u) << i;
  ASSERT_EQ(Ctrl(12, 0), 0);
  ASSERT_TRUE(Line(*dev, "allframes", 10000));
  ASSERT_TRUE(bus.RunUntil([&] { return Cam()->dwTimerPeriodMs == 40; }, 20000));
}

TEST_F(ZvspPlayback, JumpByTimeSeeksOnNewerDevicesAndReopensOnOlder) {
  for (const char* version : {"0x0212", "0x0210"}) {
    SCOPED_TRACE(version);
    // The minute-long recording: the playback holds its frames (no clock
    // tick sends them on) long before the end, so the jump finds the
    // transfer open however slow the machine.
    auto dev = Start({"--version", version}, GetMedia().longCatalog);
    ASSERT_EQ(Connect(*dev), 0);
    ASSERT_EQ(OrderAndWait(TimeOrder(NPC_D_PVM_ORDER_PLAYBACK_BY_TIMESECT, Td(2026, 12, 26, 9, 0, 0),
                                     Td(2026, 12, 26, 9, 20, 0), 28)), 0);
    ASSERT_TRUE(Line(*dev, "open by time ch=0 stream=0 n=1 start=2026-12-26 09:00:00 "
                                 "end=2026-12-26 09:20:00 file=ch0-0900.rec", 10000));
    ASSERT_EQ(Ctrl(4, 1), 0);
    if (std::string(version) == "0x0212") {
      EXPECT_TRUE(Line(*dev, "seek by time handle=", 10000));
      EXPECT_TRUE(Line(*dev, "target=2026-12-26 09:00:01", 10000));
    } else {
      EXPECT_TRUE(Line(*dev, "close handle=", 10000));
      EXPECT_TRUE(Line(*dev, "start=2026-12-26 09:00:01 end=2026-12-26 09:20:00", 10000));
    }
    ASSERT_TRUE(bus.RunUntil([&] { return !Cam()->bJumping; }, 20000));
    ASSERT_TRUE(Tick(40));
    auto v = Video();
    EXPECT_EQ(GetLe32(v.back(), 28 + 4 * 14), 1200u) << "the requested span";
    OrderAndWait(MakeOrder(NPC_D_PVM_ORDER_STOP_PLAY_RECFILE, kCam, 4));
    OrderAndWait(MakeOrder(NPC_D_PVM_ORDER_CAMERA_DISCONNECT, kCam, 4));
  }
}

TEST_F(ZvspPlayback, JumpAfterTheEndOfTheRecordingOpensByTimeAgain) {
  // The two-second recording ends within the first request: the module
  // closes its transfer, and a newer device's jump has no handle to seek.
  auto dev = Start({"--version", "0x0212"});
  ASSERT_EQ(Connect(*dev), 0);
  ASSERT_EQ(OrderAndWait(TimeOrder(NPC_D_PVM_ORDER_PLAYBACK_BY_TIMESECT, Td(2026, 12, 26, 10, 0, 0),
                                   Td(2026, 12, 26, 10, 20, 0), 28)), 0);
  ASSERT_TRUE(Line(*dev, "close handle=", 10000));
  ASSERT_EQ(Ctrl(4, 1), 0);
  const auto lines = dev->LinesThrough(
      Contains("open by time ch=0 stream=0 n=1 start=2026-12-26 10:00:01 end=2026-12-26 10:20:00"),
      kPeerWaitMs, [&] { bus.Pump(5); });
  ASSERT_FALSE(lines.empty()) << Joined(dev->LinesPrinted());
  EXPECT_TRUE(Matching(lines, Contains("seek by time")).empty()) << Joined(lines);
  ASSERT_TRUE(bus.RunUntil([&] { return !Cam()->bJumping; }, kPeerWaitMs));
  ASSERT_TRUE(Tick(40));
  OrderAndWait(MakeOrder(NPC_D_PVM_ORDER_STOP_PLAY_RECFILE, kCam, 4));
  OrderAndWait(MakeOrder(NPC_D_PVM_ORDER_CAMERA_DISCONNECT, kCam, 4));
}

TEST_F(ZvspPlayback, OlderDevicePlaysTheChainOfFilesFromTheQuery) {
  auto dev = Start({"--version", "0x0206"});
  ASSERT_EQ(Connect(*dev), 0);
  ASSERT_EQ(OrderAndWait(TimeOrder(NPC_D_PVM_ORDER_PLAYBACK_BY_TIMESECT, Td(2026, 12, 26, 10, 40, 0),
                                   Td(2026, 12, 26, 11, 20, 0), 28)), 0);
  EXPECT_TRUE(Line(*dev, "query file ch=0 kind=0 rec=0 type=0 start=2026-12-26 10:40:00 "
                               "end=2026-12-26 11:20:00 count=2", 10000));
  EXPECT_TRUE(Line(*dev, "open name=ch0-1030.rec zero=0 offset=600 found=1", 10000));
  // The 10:30 file ends (its media is short): the 11:00 file follows at once.
  EXPECT_TRUE(Line(*dev, "open name=ch0-1100.rec zero=0 offset=0 found=1", 5000));
  EXPECT_TRUE(Line(*dev, "close handle=", 10000));
  ASSERT_TRUE(Tick(40));
  // Jump by close and re-open: 10 minutes after 10:40 lies in the 10:30
  // file, 20 minutes into it.
  ASSERT_EQ(Ctrl(4, 10 * 60), 0);
  EXPECT_TRUE(Line(*dev, "open name=ch0-1030.rec zero=0 offset=1200 found=1", 10000));
  ASSERT_TRUE(bus.RunUntil([&] { return !Cam()->bJumping; }, 20000));
  // A start with no file after it: 2008.
  OrderAndWait(MakeOrder(NPC_D_PVM_ORDER_STOP_PLAY_RECFILE, kCam, 4));
  EXPECT_EQ(OrderAndWait(TimeOrder(NPC_D_PVM_ORDER_PLAYBACK_BY_TIMESECT, Td(2026, 12, 26, 12, 0, 0),
                                   Td(2026, 12, 26, 13, 0, 0), 28)), 2008);
}

TEST_F(ZvspPlayback, DeviceCloseGives1005) {
  auto dev = Start({"--version", "0x0206", "--close-after-chunks", "3"}, GetMedia().longCatalog);
  ASSERT_EQ(Connect(*dev), 0);
  ASSERT_EQ(OrderAndWait(FileOrder(NPC_D_PVM_ORDER_START_PLAY_RECFILE, "ch0-0900.rec")), 0);
  ASSERT_TRUE(bus.RunUntil([&] { return !bus.Up(NPC_D_PVM_ORDER_NOTIFY_DISCONNECT, kCam).empty(); }, 20000));
  EXPECT_EQ(GetLe32(bus.Up(NPC_D_PVM_ORDER_NOTIFY_DISCONNECT, kCam).back(), 28), 1005u);
  EXPECT_EQ(Cam()->iCameraWorkMode, 0);
  // An unknown name is refused with the device's code.
  EXPECT_EQ(OrderAndWait(FileOrder(NPC_D_PVM_ORDER_START_PLAY_RECFILE, "../../etc/passwd")), 2014);
}

// ---------------------------------------------------------------- download

TEST_F(ZvspPlayback, DownloadEqualsTheSourceAndFfprobeReadsIt) {
  auto dev = Start({"--version", "0x0206", "--file-data", "--chunk-frames", "4", "--file-chunk", "4000"});
  ASSERT_EQ(Connect(*dev), 0);
  ASSERT_EQ(OrderAndWait(FileOrder(NPC_D_PVM_ORDER_REC_DOWNLOAD_START, "ch0-1030.rec")), 0);
  auto states = [&] { return bus.Up(NPC_D_PVM_EVENT_REC_DOWNLOAD_STATE, kCam); };
  ASSERT_TRUE(bus.RunUntil([&] { return !states().empty() && GetLe32(states().back(), 32) >= 3; }, 10000));
  EXPECT_EQ(GetLe32(states().back(), 32), 3u);
  EXPECT_EQ(GetLe32(states().back(), 36), 100u);
  NPC_DWORD last = 0;
  for (const Bytes& s : states()) {
    EXPECT_GE(GetLe32(s, 36), last);
    last = GetLe32(s, 36);
  }
  Bytes got;
  for (const Bytes& d : bus.Up(NPC_D_PVM_EVENT_REC_DOWNLOAD_DATA, kCam)) got.insert(got.end(), d.begin() + 96, d.end());
  const std::string src = GetMedia().file.at("1030");
  EXPECT_EQ(Sha256(got, GetMedia().dir), Shell("sha256sum " + src + " | cut -d' ' -f1"));
  std::string out = MakeScratchDir("zvsp_down") + "/down.mov";
  WriteFile(out, got);
  EXPECT_EQ(Shell("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + out), "h264\npcm_alaw\n");
  // A download asks again with the same sequence number.
  const auto lines = dev->LinesThrough(Contains("download done"), kPeerWaitMs, [&] { bus.Pump(5); });
  ASSERT_FALSE(lines.empty());
  int gets = 0;
  for (const std::string& l : lines) {
    if (l.rfind("get seq=", 0) != 0) continue;
    ++gets;
    EXPECT_EQ(l.rfind("get seq=1 ", 0), 0u) << l;
  }
  EXPECT_GT(gets, 1);
}

TEST_F(ZvspPlayback, DroppedConnectionFailsTheDownload) {
  auto dev = Start({"--version", "0x0206", "--file-data", "--chunk-frames", "2", "--file-chunk", "10000",
                    "--drop-after-chunks", "5"});
  ASSERT_EQ(Connect(*dev), 0);
  ASSERT_EQ(OrderAndWait(FileOrder(NPC_D_PVM_ORDER_REC_DOWNLOAD_START, "ch0-1030.rec")), 0);
  auto states = [&] { return bus.Up(NPC_D_PVM_EVENT_REC_DOWNLOAD_STATE, kCam); };
  ASSERT_TRUE(bus.RunUntil([&] { return !states().empty() && GetLe32(states().back(), 32) == 4; }, 10000));
  for (const Bytes& s : states()) EXPECT_NE(GetLe32(s, 32), 3u) << "never complete";
  EXPECT_EQ(Cam()->iCameraWorkMode, 0);
}

}  // namespace
