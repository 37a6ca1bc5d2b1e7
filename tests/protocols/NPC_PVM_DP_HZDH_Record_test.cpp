// Record search and playback of the HZDH module on the fake bus in manual
// mode: the test plays the bus and the device (record lists, ZLAV frames in
// playback data) and the library clock is manual, so the 20-second query
// limit and the pacing by the timer service are stepped, never waited for.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "npc/bus/NPC_PVM_Msg.h"
#include "npc/bus/NPC_VPI_TOOLS_MediaFrameList.h"
#include "npc/protocols/hzdh/NPC_PVM_DP_HZDH_Protocol.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "npc/runtime/NPC_SYS_FuncShare.h"
#include "npc/runtime/NPC_TOOLS_Queue.h"
#include "tests/protocols/DpFakeBus.h"

using namespace npc::test::kit;

namespace {

// Camera id carried in the orders built below and used to look the camera up inside the module.
constexpr NPC_DWORD kCam = 0x91;
constexpr NPC_INT kVendor = 2190;  // ZLAV frames, built here byte by byte

// Builds a device message with a 32-byte head: command at byte 0, little-endian extension length
// at 4, extension from 32. The entries in fields overwrite single bytes by absolute offset after
// the length is set, so an offset must lie inside the message.
Bytes DevMsg(uint8_t cmd, std::map<size_t, uint8_t> fields = {}, const Bytes& ext = {}) {
  Bytes m(32 + ext.size(), 0);
  m[0] = cmd;
  PutLe32(m, 4, uint32_t(ext.size()));
  for (auto [off, v] : fields) m[off] = v;
  std::copy(ext.begin(), ext.end(), m.begin() + 32);
  return m;
}

// Packs a time into 32 bits: years since 2000 from bit 26, month from 22, day from 17, hour from
// 12, minute from 6, second from 0. 08:30:00 puts 8 << 12 | 30 << 6 = 34688 in the low 17 bits.
// Later times give larger numbers, but a second above 59 spills into the minute bits without a
// proper carry.
uint32_t Packed(int h, int mi, int s, int day = 26) {
  return uint32_t(2026 - 2000) << 26 | 12u << 22 | uint32_t(day) << 17 | uint32_t(h) << 12 | uint32_t(mi) << 6 |
         uint32_t(s);
}
// The same day as Packed and Td, as the library's time value; record file names carry times in
// this form.
int64_t T(int h, int mi, int s) { return int64_t(NPC_F_SYS_TimeParam_To_Timet(2026, 12, 26, h, mi, s)); }

// The 12-byte time of orders and answers: year and month as 16-bit values, then day, hour, minute
// and second as bytes. The last four bytes stay zero, which matters where whole blocks are
// compared.
Bytes Td(int h, int mi, int s) {
  Bytes b(12, 0);
  PutLe16(b, 0, 2026);
  PutLe16(b, 2, 12);
  b[4] = 26;
  b[5] = uint8_t(h);
  b[6] = uint8_t(mi);
  b[7] = uint8_t(s);
  return b;
}
// Overwrites bytes in place and does not grow the message, so off plus the part's size must fit in
// m.
void Put(Bytes& m, size_t off, const Bytes& part) { std::copy(part.begin(), part.end(), m.begin() + long(off)); }

// One recording in a device list. The defaults of p1, p2 and p3 match the "_1_131074_3" tail that
// Name() writes, since 0x00020002 is 131074. Member order matters, as the tests fill entries by
// position: start, end, sizeKb, p2, ch, p1, p3.
struct Entry {
  uint32_t start, end, sizeKb = 100, p2 = 0x00020002;
  uint8_t ch = 0, p1 = 1, p3 = 3;
};
// Each entry takes 24 bytes after the head, with unset bytes zero. An empty vector gives a bare
// head with length 0, which is how the device reports no recordings.
Bytes RecordList(const std::vector<Entry>& entries) {
  Bytes ext(24 * entries.size(), 0);
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    size_t o = 24 * i;
    ext[o] = e.ch;
    PutLe32(ext, o + 4, e.start);
    PutLe32(ext, o + 8, e.end);
    PutLe32(ext, o + 12, e.sizeKb);
    PutLe32(ext, o + 16, e.p2);
    ext[o + 20] = e.p1;
    ext[o + 21] = e.p3;
  }
  return DevMsg(0xB6, {}, ext);
}

// One ZLAV frame: type 0xFD I-frame (frame rate in its extension), 0xFC P-frame, 0xF0 audio.
Bytes Zlav(uint8_t type, uint32_t packedTime, const Bytes& payload, uint8_t fps = 0) {
  // The extension depends on the type: I-frames carry the rate in its last byte, audio has four
  // bytes, and a P-frame has none, so fps is ignored for it.
  Bytes ext;
  if (type == 0xFD) ext = {0x80, 0, 40, 30, 0x81, 0, 2, fps};
  if (type == 0xF0) ext = {0x83, 1, 14, 2};
  // The total covers the 24-byte head, extension, payload and 8-byte trailer. An I-frame with 10
  // payload bytes is 24 + 8 + 10 + 8 = 50. The same number is stored in the head and again in the
  // last four bytes.
  uint32_t n = uint32_t(24 + ext.size() + payload.size() + 8);
  Bytes f(n, 0);
  std::memcpy(f.data(), "ZLAV", 4);
  f[4] = type;
  PutLe32(f, 12, n);
  PutLe32(f, 16, packedTime);
  f[22] = uint8_t(ext.size());
  // The checksum is the low byte of the sum of bytes 0 to 22, so it has to be computed after the
  // length, time and extension size are in place.
  unsigned sum = 0;
  for (int i = 0; i < 23; ++i) sum += f[i];
  f[23] = uint8_t(sum);
  std::copy(ext.begin(), ext.end(), f.begin() + 24);
  std::copy(payload.begin(), payload.end(), f.begin() + 24 + long(ext.size()));
  std::memcpy(f.data() + n - 8, "zlav", 4);
  PutLe32(f, n - 4, n);
  return f;
}
// Wraps playback data; frames may hold several ZLAV frames back to back.
Bytes Playback(const Bytes& frames) { return DevMsg(0xBB, {}, frames); }

// The two ids of one connection: mod is the one the module put in its connect request, bus the one
// the test hands back. Device bytes are delivered with both, while sent messages are looked up by
// mod.
struct Link {
  NPC_DWORD mod = 0, bus = 0;
};

// Each test starts with a camera logged in over a command link. Searches and play control run on
// that link, and each played file gets a media link of its own. Tests send an order, act as the
// device with DeviceBytes, then read what the module sent down or passed up.
class HzdhRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    NPC_F_LOG_SR_SetIfWriteLogToFile(NPC_FALSE);
    bus_ = DpFakeBus::Make<NPC_C_PVM_DP_HZDH_Protocol>(kVendor);
    // The clock turns manual before the login, so no deadline of the module starts on real time.
    bus_->UseManualClock();
    order_ = LoggedIn();
  }
  // The pacing timer service sleeps on the clock: it stops on the real one.
  void TearDown() override {
    npc::Clock::UseReal();
    bus_.reset();
  }
  // The cast holds because SetUp creates the bus with exactly this module class.
  NPC_C_PVM_DP_HZDH_Protocol& Mod() { return static_cast<NPC_C_PVM_DP_HZDH_Protocol&>(bus_->Module()); }

  // Accepts the newest connect request, so call it right after the step that makes the module
  // connect. The module's link id is at offset 184 of the request, and every accepted link gets a
  // fresh bus id.
  Link Accept() {
    auto c = bus_->NetOf(NPC_D_PVM_NET_MSG_NET_TCP_CONNECT);
    EXPECT_FALSE(c.empty());
    Link l{GetLe32(c.back(), 184), nextBus_++};
    bus_->AnswerConnect(c.back(), 0, l.bus);
    return l;
  }
  // Connects and logs in, with 0xB0 as the device's login reply. The 2 in the connect order is the
  // camera channel; the module sends it to the device as 3.
  Link LoggedIn() {
    bus_->Order(MakeConnectOrder(kVendor, kCam, "127.0.0.1", 37777, "admin", "123456", 2, 0));
    Link order = Accept();
    Bytes ok = DevMsg(0xB0);
    PutLe32(ok, 16, 0xABCD1234);
    bus_->DeviceBytes(order.mod, order.bus, ok);
    EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_CAMERA_CONNECT), 0);
    return order;
  }
  // Result code of the newest answer to an order, or -1 when there is none, so a missing answer
  // cannot pass for success (0).
  NPC_INT LastResult(NPC_DWORD orderId) {
    auto u = bus_->Up(orderId);
    return u.empty() ? -1 : NPC_INT(GetLe32(u.back(), 16));
  }
  size_t Answers(NPC_DWORD orderId) { return bus_->Up(orderId).size(); }
  // Messages of one command the module sent on the command link.
  std::vector<Bytes> Sent(uint8_t cmd) {
    // Messages pile up until the bus is cleared, so counts taken from this are totals since the
    // last Clear() and not since the last order.
    std::vector<Bytes> out;
    for (const Bytes& m : bus_->SentOn(order_.mod))
      if (m[0] == cmd) out.push_back(m);
    return out;
  }
  // Fields start at offset 28: two 12-byte times at 28 and 40, then the record type at 52. Seconds
  // are 0 at both ends.
  Bytes QueryOrder(int h0, int m0, int h1, int m1, NPC_DWORD type = 0) {
    Bytes o = MakeOrder(NPC_D_PVM_ORDER_QUERY_RECFILE, kVendor, kCam, 36);
    Put(o, 28, Td(h0, m0, 0));
    Put(o, 40, Td(h1, m1, 0));
    PutLe32(o, 52, type);
    return o;
  }
  // Builds the file name that stands for a recording: channel, start, end, size, then the entry's
  // p1, p2 and p3. Playback takes all it needs from this name, so a test can play a file without
  // searching first.
  static std::string Name(int64_t start, int64_t end, uint32_t size = 60000, int ch = 0) {
    return "RF_" + std::to_string(ch) + "_" + std::to_string(start) + "_" + std::to_string(end) + "_" +
           std::to_string(size) + "_1_131074_3.dat";
  }
  // Starts a file playback up to playing: the media link.
  Link PlayFile(const std::string& name) {
    // Offset 156 is left alone, so no range inside the file is asked for; FileNameTable sets it to
    // 1 to give one.
    Bytes o = MakeOrder(NPC_D_PVM_ORDER_START_PLAY_RECFILE, kVendor, kCam, 160);
    PutText(o, 28, 128, name);
    bus_->Order(o);
    Link media = Accept();
    auto setup = bus_->SentOn(media.mod);
    EXPECT_EQ(setup.size(), 1u);
    if (!setup.empty()) {
      EXPECT_EQ(setup[0][12], 4) << "a playback connection";
    }
    // The 0xF1 reply on the media link lets the module send its play request on the command link
    // and answer the order. Before it, the order stays open.
    bus_->DeviceBytes(media.mod, media.bus, DevMsg(0xF1));
    EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_START_PLAY_RECFILE), 0);
    return media;
  }
  const _NPC_S_PVM_DP_HZDH_CAMERA_DATA* Cam() { return Mod().TestCamera(kCam); }
  // Counts video frames still waiting in the playback list; audio is left out. -1 means the camera
  // is gone, which keeps that apart from an empty list.
  NPC_INT Queued() {
    const auto* c = Cam();
    return c ? NPC_F_VPI_TOOLS_MFL_GetFrameNum(c->tBack.hFrameList, NPC_D_VPI_TOOLS_MFL_TYPE_VIDEO) : -1;
  }
  std::vector<Bytes> Frames() { return bus_->Up(NPC_D_PVM_ORDER_MEDIA_DATA, kCam); }
  // The word at offset 28 is the media type, and 0 is video. The end marker of a playback also
  // counts as video here.
  size_t VideoUp() {
    size_t n = 0;
    for (const Bytes& f : Frames()) n += GetLe32(f, 28) == 0;
    return n;
  }
  // One period of the pacing timer: once its tick thread sleeps, the clock
  // moves one period; once the tick is in the camera's queue, the module's
  // timer runs. False when no tick came.
  bool Step() {
    const auto* c = Cam();
    if (c == nullptr || c->tBack.dwPeriodMs == 0 || c->tBack.hTickQueue == nullptr) return false;
    // Moving the clock before the tick thread sleeps would let it start its wait from the later
    // time, and the tick would not come.
    if (!npc::Clock::AwaitBlocked("timer-tick")) return false;
    npc::Clock::Advance(c->tBack.dwPeriodMs);
    // The deadline uses the real clock, because the manual one stands still while the test waits
    // for the tick thread.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (NPC_F_TOOLS_QUEUE_GetCount(c->tBack.hTickQueue) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    // The tick is produced on another thread but consumed here, so frames go up on the test's own
    // thread at a known moment.
    bus_->Timer();
    return true;
  }
  // A step that sent one video frame up.
  bool Tick() {
    // Use this where exactly one video frame is due. Where none should go up, use Step() and
    // compare the counts.
    const size_t before = VideoUp();
    return Step() && VideoUp() == before + 1;
  }

  std::unique_ptr<DpFakeBus> bus_;
  // The command link, which stays open while media links come and go.
  Link order_;
  NPC_DWORD nextBus_ = 0x700;
};

// ---- search ------------------------------------------------------------------

TEST_F(HzdhRecord, PagingAndWindowEndTable) {
  struct Case {
    const char* what;
    std::vector<std::vector<Entry>> pages;  // what the device answers, page by page
    size_t queries;                         // 0xA5 sent
    size_t records;                         // in the answer
  };
  // The window is 08:00 to 10:00. In the first case page one ends at 09:00:00, so the next query
  // starts at 09:00:01; page two ends at 10:30, past the window, and no third query follows. In
  // the last case page two would lead to 07:30:01, which is no later than 08:10:01, so the search
  // stops but keeps that page's record.
  const Case cases[] = {
      {"a page ending before the window end asks again from that end + 1 s",
       {{{Packed(8, 0, 0), Packed(8, 30, 0)}, {Packed(8, 30, 1), Packed(9, 0, 0)}},
        {{Packed(9, 0, 1), Packed(9, 30, 0)}, {Packed(9, 30, 1), Packed(10, 30, 0)}}},
       2, 4},
      {"an entry starting at the window end ends the search without a record",
       {{{Packed(9, 0, 0), Packed(9, 59, 59)}, {Packed(10, 0, 0), Packed(10, 30, 0)}}}, 1, 1},
      {"an empty page ends the search", {{{Packed(8, 0, 0), Packed(8, 10, 0)}}, {}}, 2, 1},
      {"a page that would not start later ends the search",
       {{{Packed(8, 0, 0), Packed(8, 10, 0)}}, {{Packed(7, 0, 0), Packed(7, 30, 0)}}}, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bus_->Clear();
    bus_->Order(QueryOrder(8, 0, 10, 0, 8));
    // Each page answers the query that the page before it triggered, so they can be fed one after
    // the other.
    for (const auto& page : c.pages) bus_->DeviceBytes(order_.mod, order_.bus, RecordList(page));
    auto qs = Sent(0xA5);
    ASSERT_EQ(qs.size(), c.queries);
    EXPECT_EQ(qs[0][8], 3) << "camera channel 2 + 1";
    EXPECT_EQ(qs[0][16], 1) << "record type 8 is type byte 1";
    EXPECT_EQ(GetLe16(qs[0], 9), 2026);
    EXPECT_EQ(qs[0][13], 8);
    EXPECT_EQ(qs[0][14], 0);
    if (c.queries > 1) {
      const auto& last = c.pages[0].back();
      // Takes hour, minute and second back out of the packed end time. The plain + 1 below works
      // because the ends used here have second 0.
      EXPECT_EQ(qs[1][13], (last.end >> 12) & 0x1F);
      EXPECT_EQ(qs[1][14], (last.end >> 6) & 0x3F);
      EXPECT_EQ(qs[1][15], (last.end & 0x3F) + 1) << "from the last end + 1 s";
    }
    ASSERT_EQ(Answers(NPC_D_PVM_ORDER_QUERY_RECFILE), 1u);
    Bytes a = bus_->Up(NPC_D_PVM_ORDER_QUERY_RECFILE).back();
    EXPECT_EQ(GetLe32(a, 16), 0u);
    // The answer is a 60-byte head, with the record count in its last four bytes, followed by 172
    // bytes per record. The length at offset 20 leaves out the first 24 bytes.
    ASSERT_EQ(a.size(), 60 + 172 * c.records);
    EXPECT_EQ(GetLe32(a, 56), c.records);
    EXPECT_EQ(GetLe32(a, 20), a.size() - 24);
  }
  // The fields of one record; it ends at the window end, so one page.
  bus_->Clear();
  bus_->Order(QueryOrder(8, 0, 8, 30));
  bus_->DeviceBytes(order_.mod, order_.bus, RecordList({{Packed(8, 0, 0), Packed(8, 30, 0), 100, 0x00050007, 4, 1, 9}}));
  ASSERT_EQ(Answers(NPC_D_PVM_ORDER_QUERY_RECFILE), 1u);
  Bytes a = bus_->Up(NPC_D_PVM_ORDER_QUERY_RECFILE).back();
  ASSERT_EQ(a.size(), 60u + 172);
  // The name keeps the device's size in KB, while the size field below holds bytes: 100 * 1024 =
  // 102400. Parameter 2 goes into the name whole, 0x00050007 = 327687.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&a[60])),
            "RF_4_" + std::to_string(T(8, 0, 0)) + "_" + std::to_string(T(8, 30, 0)) + "_100_1_327687_9.dat");
  EXPECT_EQ(GetLe32(a, 60 + 128), 1800u);
  EXPECT_EQ(GetLe32(a, 60 + 132), 102400u);
  EXPECT_EQ(GetLe32(a, 60 + 136), 1u);
  EXPECT_EQ(Bytes(a.begin() + 60 + 140, a.begin() + 60 + 152), Td(8, 0, 0));
  EXPECT_EQ(Bytes(a.begin() + 60 + 152, a.begin() + 60 + 164), Td(8, 30, 0));
  EXPECT_EQ(GetLe16(a, 60 + 164), 1);
  EXPECT_EQ(GetLe16(a, 60 + 166), 7) << "the low half of parameter 2";
  EXPECT_EQ(GetLe32(a, 60 + 168), 9u);
}

// Channel 0xFFFFFFFF asks for all channels and is sent as 255, not as channel + 1. This answer has
// its own layout, a 92-byte head and 224 bytes per record.
TEST_F(HzdhRecord, ExtendedQueryAllChannels) {
  Bytes o = MakeOrder(NPC_D_PVM_ORDER_NSP_QUERY_FILE, kVendor, kCam, 68);
  PutLe32(o, 28, 0xFFFFFFFF);
  Put(o, 64, Td(8, 0, 0));
  Put(o, 76, Td(9, 0, 0));
  bus_->Order(o);
  ASSERT_EQ(Sent(0xA5).size(), 1u);
  EXPECT_EQ(Sent(0xA5)[0][8], 255);
  EXPECT_EQ(Sent(0xA5)[0][16], 0);
  bus_->DeviceBytes(order_.mod, order_.bus, RecordList({{Packed(8, 0, 0), Packed(9, 0, 0), 77, 0, 5}}));
  Bytes a = bus_->Up(NPC_D_PVM_ORDER_NSP_QUERY_FILE).back();
  ASSERT_EQ(a.size(), 92u + 224);
  EXPECT_EQ(GetLe32(a, 88), 1u);
  const size_t r = 92;
  EXPECT_EQ(GetLe32(a, r + 128), 5u);
  EXPECT_EQ(Bytes(a.begin() + r + 148, a.begin() + r + 160), Td(8, 0, 0));
  EXPECT_EQ(GetLe32(a, r + 172), 3600u);
  // The size stays in KB here, unlike in the plain query's answer.
  EXPECT_EQ(GetLe32(a, r + 176), 77u);
  for (auto [off, v] : std::vector<std::pair<size_t, uint32_t>>{{136, 1}, {180, 1}, {188, 1}, {192, 25}, {196, 0}})
    EXPECT_EQ(GetLe32(a, r + off), v) << off;
}

TEST_F(HzdhRecord, QueriesQueueOneAtATimeAndABadListEndsOnlyItsOwn) {
  bus_->Order(QueryOrder(8, 0, 9, 0));
  bus_->Order(QueryOrder(10, 0, 11, 0));
  EXPECT_EQ(Sent(0xA5).size(), 1u) << "the second waits";
  // The count includes the running query as well as the waiting one.
  EXPECT_EQ(Mod().TestQueries(kCam), 2u);
  // 30 bytes after the head: not whole entries.
  bus_->DeviceBytes(order_.mod, order_.bus, DevMsg(0xB6, {}, Bytes(30, 0)));
  // Entries are 24 bytes, so 30 bytes cannot be a list. The running query fails with 1001, and the
  // one behind it must still be sent.
  ASSERT_EQ(Answers(NPC_D_PVM_ORDER_QUERY_RECFILE), 1u);
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_QUERY_RECFILE), 1001);
  auto qs = Sent(0xA5);
  ASSERT_EQ(qs.size(), 2u) << "the next query starts";
  EXPECT_EQ(qs[1][13], 10);
  // An empty list is a successful search with no records: the result is 0, not an error.
  bus_->DeviceBytes(order_.mod, order_.bus, RecordList({}));
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_QUERY_RECFILE), 0);
  EXPECT_EQ(Mod().TestQueries(kCam), 0u);
  // A list nobody waits for is dropped.
  bus_->DeviceBytes(order_.mod, order_.bus, RecordList({{Packed(8, 0, 0), Packed(8, 1, 0)}}));
  EXPECT_EQ(Answers(NPC_D_PVM_ORDER_QUERY_RECFILE), 2u);
}

TEST_F(HzdhRecord, SilentDeviceQueryTimesOutAndTheNextStarts) {
  bus_->Order(QueryOrder(8, 0, 9, 0));
  bus_->Order(QueryOrder(10, 0, 11, 0));
  // One second short of the limit nothing may happen. The next step reaches 20 seconds, fails the
  // first query and sends the second.
  bus_->Advance(19000);
  EXPECT_EQ(Answers(NPC_D_PVM_ORDER_QUERY_RECFILE), 0u);
  EXPECT_EQ(Sent(0xA5).size(), 1u);
  bus_->Advance(1000);
  // One answer, not two: although both orders came at the same time, the waiting query's limit
  // starts when it is sent. It therefore runs out at 40 seconds.
  ASSERT_EQ(Answers(NPC_D_PVM_ORDER_QUERY_RECFILE), 1u);
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_QUERY_RECFILE), 1007);
  EXPECT_EQ(Sent(0xA5).size(), 2u);
  // Each page has its own limit; the late list of the first is not taken for the second's.
  bus_->Advance(20000);
  EXPECT_EQ(Answers(NPC_D_PVM_ORDER_QUERY_RECFILE), 2u);
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_QUERY_RECFILE), 1007);
}

TEST_F(HzdhRecord, RecordsAndWaitingQueriesAreBounded) {
  // A device with more recordings than one search keeps: pages of 200
  // one-second records; the search ends at 4096 with what it has.
  bus_->Order(QueryOrder(0, 0, 23, 59));
  // Each record covers sec to sec + 1 and the next starts two seconds on, directly at the previous
  // end + 1 s. As sec stays even, sec % 60 + 1 is at most 59 and never needs a carry.
  int sec = 0;
  size_t pages = 0;
  // The limit of 30 pages ends the loop with a failed check if the search should never finish.
  while (Answers(NPC_D_PVM_ORDER_QUERY_RECFILE) == 0 && pages < 30) {
    std::vector<Entry> page;
    for (int k = 0; k < 200; ++k, sec += 2)
      page.push_back({Packed(sec / 3600, sec / 60 % 60, sec % 60), Packed(sec / 3600, sec / 60 % 60, sec % 60 + 1)});
    bus_->DeviceBytes(order_.mod, order_.bus, RecordList(page));
    ++pages;
  }
  ASSERT_EQ(Answers(NPC_D_PVM_ORDER_QUERY_RECFILE), 1u);
  Bytes a = bus_->Up(NPC_D_PVM_ORDER_QUERY_RECFILE).back();
  EXPECT_EQ(GetLe32(a, 56), 4096u);
  EXPECT_EQ(a.size(), 60u + 172 * 4096);
  // Twenty pages give 4000 records. The 21st fills the last 96 places, its other 104 are left out,
  // and no further query is sent.
  EXPECT_EQ(pages, 21u);
  EXPECT_EQ(Sent(0xA5).size(), 21u);
  // One running and 64 waiting; the next is refused at once.
  bus_->Clear();
  for (int i = 0; i < 66; ++i) bus_->Order(QueryOrder(8, 0, 9, 0));
  // Of the 66 orders one runs, 64 wait and the last is refused, so the single answer counted below
  // is that refusal.
  EXPECT_EQ(Mod().TestQueries(kCam), 65u);
  ASSERT_EQ(Answers(NPC_D_PVM_ORDER_QUERY_RECFILE), 1u);
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_QUERY_RECFILE), 1001);
}

// ---- playback ------------------------------------------------------------------

TEST_F(HzdhRecord, FileNameTable) {
  const int64_t s = T(8, 0, 0), e = T(8, 10, 0);
  struct Case {
    std::string name;
    NPC_INT result;
  };
  // The name comes from the caller, so each malformed field must be refused before a connection is
  // opened. The checks below expect 1001 and no connect request for those names.
  const Case cases[] = {
      {Name(s, e), 0},
      {"RF_0_" + std::to_string(s) + "_" + std::to_string(e) + "_60000_1_131074_3", 1001},  // no "." field
      {"RF_0_" + std::to_string(s) + "_" + std::to_string(e) + "_0_1_2_3.dat", 1001},        // size 0
      {"RF_0_0_" + std::to_string(e) + "_5_1_2_3.dat", 1001},                                // start 0
      {"RF_0_" + std::to_string(s) + "__60000_1_2_3.dat", 1001},                            // an empty field
      {"RF_0_" + std::to_string(s) + "_-5_60000_1_2_3.dat", 1001},                          // a sign
      {"RF_0_" + std::to_string(s) + "_" + std::to_string(e) + "_60000_1_2.dat", 1001},      // a field short
      {"RF_0_99999999999999999999_5_1_1_2_3.dat", 1001},                                     // 20 digits
      {Name(e, s), 1001},                                                                     // ends before it starts
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bus_->Clear();
    Bytes o = MakeOrder(NPC_D_PVM_ORDER_START_PLAY_RECFILE, kVendor, kCam, 160);
    PutText(o, 28, 128, c.name);
    bus_->Order(o);
    if (c.result == 0) {
      EXPECT_EQ(Answers(NPC_D_PVM_ORDER_START_PLAY_RECFILE), 0u) << "answered once the device is asked";
      EXPECT_EQ(bus_->NetOf(NPC_D_PVM_NET_MSG_NET_TCP_CONNECT).size(), 1u);
    } else {
      EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_START_PLAY_RECFILE), c.result);
      EXPECT_EQ(bus_->NetOf(NPC_D_PVM_NET_MSG_NET_TCP_CONNECT).size(), 0u);
    }
  }
  // A range outside the file is 2002.
  bus_->Clear();
  Bytes o = MakeOrder(NPC_D_PVM_ORDER_START_PLAY_RECFILE, kVendor, kCam, 160);
  PutText(o, 28, 128, Name(s, e));
  // A 1 here makes the two times that follow count as a range. It starts at 07:59, a minute before
  // the file, which is enough for refusal although its end lies inside.
  PutLe32(o, 156, 1);
  Put(o, 160, Td(7, 59, 0));
  Put(o, 172, Td(8, 5, 0));
  bus_->Order(o);
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_START_PLAY_RECFILE), 2002);
}

TEST_F(HzdhRecord, PlaybackRequestAndSeekArithmeticTable) {
  const int64_t s = T(8, 0, 0), e = T(8, 10, 0);  // 600 s, play size 60,000
  PlayFile(Name(s, e));
  // The play request travels on the command link, not on the new media link. Its times, channel
  // and parameters are read from the file name: 131074 is the name's second parameter.
  auto c2 = Sent(0xC2);
  ASSERT_EQ(c2.size(), 1u);
  EXPECT_EQ(c2[0][8], 1) << "file channel 0 + 1";
  EXPECT_EQ(GetLe16(c2[0], 9), 2026);
  EXPECT_EQ(c2[0][13], 8);
  EXPECT_EQ(c2[0][16], 1);
  EXPECT_EQ(GetLe32(c2[0], 17), 131074u);
  EXPECT_EQ(c2[0][27], 1);
  EXPECT_EQ(GetLe32(c2[0], 28), Packed(8, 10, 0));
  struct Case {
    uint32_t offset, position;
  };
  // The position is (offset - 3) * 60000 / 600, kept within 1 to 60000. Offset 63 gives 60 * 100 =
  // 6000, offset 4 gives 100, and offsets 0 and 3 end at the lower bound. 603 reaches 60000
  // exactly, and 100000 is cut to it.
  for (Case c : {Case{3, 1}, Case{0, 1}, Case{4, 100}, Case{63, 6000}, Case{603, 60000}, Case{100000, 60000}}) {
    SCOPED_TRACE(c.offset);
    bus_->Clear();
    Bytes o = MakeOrder(NPC_D_PVM_ORDER_CTRL_PLAY_RECFILE, kVendor, kCam, 12);
    PutLe32(o, 28, 4);
    PutLe32(o, 32, c.offset);
    bus_->Order(o);
    EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_CTRL_PLAY_RECFILE), 0);
    auto sent = bus_->SentOn(order_.mod);
    // A seek is three messages in a fixed order: pause, new position, resume. The order is
    // answered without a reply from the device.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0][0], 0xCC);
    EXPECT_EQ(sent[0][1], 0) << "pause";
    EXPECT_EQ(sent[1][0], 0xCA);
    EXPECT_EQ(GetLe32(sent[1], 9), 0xFFFFFFFFu);
    EXPECT_EQ(GetLe32(sent[1], 16), c.position);
    EXPECT_EQ(sent[2][0], 0xCC);
    EXPECT_EQ(sent[2][1], 1) << "resume";
  }
  // Unknown control codes are 2016.
  Bytes o = MakeOrder(NPC_D_PVM_ORDER_CTRL_PLAY_RECFILE, kVendor, kCam, 12);
  PutLe32(o, 28, 3);
  bus_->Order(o);
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_CTRL_PLAY_RECFILE), 2016);
}

TEST_F(HzdhRecord, SeekDropsFramesOutsideTheTarget) {
  const int64_t s = T(8, 0, 0), e = T(8, 10, 0);
  Link media = PlayFile(Name(s, e));
  Bytes o = MakeOrder(NPC_D_PVM_ORDER_CTRL_PLAY_RECFILE, kVendor, kCam, 12);
  PutLe32(o, 28, 4);
  PutLe32(o, 32, 120);  // target 08:02:00
  bus_->Order(o);
  Bytes piece;
  // After a seek the device may still deliver frames from the old position, so frames are judged
  // by their own time. The window runs from the target to 60 seconds past it, and a P-frame is
  // useless until an I-frame has opened the gate.
  for (const Bytes& f : {Zlav(0xFD, Packed(8, 0, 30), Bytes(10, 1), 25),   // before the target
                         Zlav(0xFD, Packed(8, 3, 30), Bytes(10, 2), 25),   // more than 60 s after it
                         Zlav(0xFC, Packed(8, 2, 0), Bytes(10, 3)),        // within, but the gate waits
                         Zlav(0xFD, Packed(8, 2, 1), Bytes(10, 4), 25)})
    piece.insert(piece.end(), f.begin(), f.end());
  bus_->DeviceBytes(media.mod, media.bus, Playback(piece));
  EXPECT_EQ(Queued(), 1) << "only the I-frame at the target";
  ASSERT_TRUE(Tick());
  Bytes f = Frames().back();
  // An upward media message has 16 words from offset 28, so the payload starts at 92. Its first
  // byte tells which frame came through. Word 13 is the position in seconds, here 08:02:01 less
  // 08:00:00, and word 14 the total length.
  EXPECT_EQ(f[92], 4);
  EXPECT_EQ(GetLe32(f, 28 + 4 * 13), 121u) << "seconds into the range";
  EXPECT_EQ(GetLe32(f, 28 + 4 * 14), 600u);
}

TEST_F(HzdhRecord, PacingAndThe600And100Throttle) {
  const int64_t s = T(8, 0, 0), e = T(8, 10, 0);
  Link media = PlayFile(Name(s, e));
  ASSERT_NE(Cam(), nullptr);
  // 1000 / 15 rounds down to 66 ms; the I-frame's rate of 25 later changes it to 40.
  EXPECT_EQ(Cam()->tBack.dwPeriodMs, 66u) << "15 frames a second until an I-frame gives a rate";
  // The device sends at full speed: an I-frame at 25/s, then P-frames with audio between.
  Bytes piece = Zlav(0xFD, Packed(8, 0, 0), Bytes(50, 0xAA), 25);
  // With the I-frame this makes 650 video frames, 25 to each second of recording time. An audio
  // frame follows every even P-frame, and the data is delivered in pieces of 100 video frames so
  // the pause point can be checked.
  for (int i = 1; i < 650; ++i) {
    Bytes p = Zlav(0xFC, Packed(8, 0, i / 25), Bytes(20, uint8_t(i)));
    piece.insert(piece.end(), p.begin(), p.end());
    if (i % 2 == 0) {
      Bytes a = Zlav(0xF0, Packed(8, 0, i / 25), Bytes(160, 0x55));
      piece.insert(piece.end(), a.begin(), a.end());
    }
    if (i % 100 == 99 || i == 649) {
      bus_->DeviceBytes(media.mod, media.bus, Playback(piece));
      piece.clear();
      // At i = 599 the 600th video frame is queued and the pause goes out. The last piece arrives
      // after that and must not cause a second one.
      EXPECT_EQ(Sent(0xCC).size(), i + 1 >= 600 ? 1u : 0u) << "paused once at 600 queued video frames";
    }
  }
  EXPECT_EQ(Cam()->tBack.dwPeriodMs, 40u);
  // Frames that arrive after the pause are still kept; the pause holds back the device, not the
  // queue.
  ASSERT_EQ(Queued(), 650);
  auto pause = Sent(0xCC);
  ASSERT_EQ(pause.size(), 1u);
  EXPECT_EQ(pause[0][1], 0);
  EXPECT_EQ(pause[0][8], 1);
  // Nothing goes up before the first tick.
  for (int i = 0; i < 3; ++i) bus_->Timer();
  EXPECT_EQ(VideoUp(), 0u);
  // One video frame per tick, the audio before it with it; the clock time
  // of each as intervals.
  std::map<uint64_t, int> histogram;
  uint64_t last = npc::Clock::NowMs();
  size_t video = 0;
  // The count falls from 650 to 99, which takes 551 ticks. The resume is due at the tick that
  // leaves 99 frames.
  while (Queued() >= 100) {
    ASSERT_TRUE(Tick()) << "frame " << video;
    ++video;
    ASSERT_EQ(VideoUp(), video) << "one video frame per tick";
    uint64_t now = npc::Clock::NowMs();
    ++histogram[now - last];
    last = now;
    EXPECT_EQ(Sent(0xCC).size(), Queued() < 100 ? 2u : 1u) << "resumed below 100, not before";
  }
  std::ostringstream shape;
  for (const auto& [ms, n] : histogram) shape << ms << " ms: " << n << "; ";
  // A single bucket means every frame went up exactly one period after the one before it.
  EXPECT_EQ(histogram.size(), 1u) << shape.str();
  EXPECT_EQ(histogram[40], 551) << shape.str();
  auto resume = Sent(0xCC);
  ASSERT_EQ(resume.size(), 2u);
  EXPECT_EQ(resume[1][1], 1);
  // The frames went up in order, P-frames with the remembered rate.
  std::vector<Bytes> v;
  for (const Bytes& f : Frames())
    if (GetLe32(f, 28) == 0) v.push_back(f);
  // Word 7 is the frame kind, 1 for an I-frame and 2 for a P-frame. Word 6 is the rate, which a
  // P-frame does not carry itself, so it comes from the last I-frame.
  EXPECT_EQ(GetLe32(v[0], 28 + 4 * 7), 1u);
  EXPECT_EQ(GetLe32(v[1], 28 + 4 * 7), 2u);
  EXPECT_EQ(GetLe32(v[1], 28 + 4 * 6), 25u);
  EXPECT_EQ(v[5][92], 5);
  // Frame 500 at 25 frames a second lies 500 / 25 = 20 seconds into the file.
  EXPECT_EQ(GetLe32(v[500], 28 + 4 * 13), 20u);
  size_t audio = Frames().size() - v.size();
  // The last video frame sent is number 550. Audio was queued after frames 2, 4, up to 548 before
  // it, which makes 274; the one after 550 still waits.
  EXPECT_EQ(audio, 274u) << "the audio queued before the last video frame sent";
  // A user pause holds the frames; resume lets them go again.
  Bytes o = MakeOrder(NPC_D_PVM_ORDER_CTRL_PLAY_RECFILE, kVendor, kCam, 12);
  PutLe32(o, 28, 1);
  bus_->Order(o);
  // A tick still comes during a user pause, so Step() succeeds; it just sends nothing up.
  ASSERT_TRUE(Step());
  EXPECT_EQ(VideoUp(), video) << "nothing while paused";
  PutLe32(o, 28, 2);
  bus_->Order(o);
  EXPECT_TRUE(Tick());
  // Stop closes the media link and releases the timer and the list.
  bus_->Order(MakeOrder(NPC_D_PVM_ORDER_STOP_PLAY_RECFILE, kVendor, kCam, 4));
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_STOP_PLAY_RECFILE), 0);
  EXPECT_EQ(Cam()->tBack.hFrameList, nullptr);
  EXPECT_EQ(Cam()->tBack.dwTimerId, 0u);
  // The command link is the one left, so the camera stays connected after the stop.
  EXPECT_EQ(Mod().ConnCount(), 1u);
  EXPECT_TRUE(Sent(0x11).empty()) << "a playback sends no live stream stop";
}

// A section is played by searching for its recordings and then playing them one by one, each on
// its own media link. To the caller it looks like one playback: one answer, one time line and one
// end marker.
TEST_F(HzdhRecord, ThreeFileSectionPlaysInTurnWithOneEndMarker) {
  Bytes o = MakeOrder(NPC_D_PVM_ORDER_PLAYBACK_BY_TIMESECT, kVendor, kCam, 28);
  Put(o, 28, Td(10, 0, 0));
  Put(o, 40, Td(10, 30, 0));
  bus_->Order(o);
  EXPECT_EQ(Cam()->iPlayState, 5);
  auto qs = Sent(0xA5);
  ASSERT_EQ(qs.size(), 1u);
  EXPECT_EQ(qs[0][13], 10);
  bus_->DeviceBytes(order_.mod, order_.bus,
                    RecordList({{Packed(9, 50, 0), Packed(10, 5, 0), 900, 11, 2, 7},
                                {Packed(10, 5, 0), Packed(10, 20, 0), 900, 12, 2, 8},
                                {Packed(10, 20, 0), Packed(10, 40, 0), 1200, 13, 2, 9}}));
  EXPECT_EQ(Answers(NPC_D_PVM_ORDER_PLAYBACK_BY_TIMESECT), 0u);
  // Files are cut to the section: the first began at 09:50 but plays from 10:00, and the last runs
  // to 10:40 but stops at 10:30.
  const uint32_t starts[3] = {Packed(10, 0, 0), Packed(10, 5, 0), Packed(10, 20, 0)};
  const uint32_t ends[3] = {Packed(10, 5, 0), Packed(10, 20, 0), Packed(10, 30, 0)};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // From the second round on, this is the connection the module opened when the file before it
    // ended.
    Link media = Accept();
    bus_->DeviceBytes(media.mod, media.bus, DevMsg(0xF1));
    auto c2 = Sent(0xC2);
    ASSERT_EQ(c2.size(), size_t(i + 1));
    EXPECT_EQ(c2[i][8], 3) << "the file's channel 2 + 1";
    EXPECT_EQ(c2[i][13], (starts[i] >> 12) & 0x1F);
    EXPECT_EQ(c2[i][14], (starts[i] >> 6) & 0x3F);
    EXPECT_EQ(GetLe32(c2[i], 28), ends[i]);
    EXPECT_EQ(c2[i][16], 7 + i);
    EXPECT_EQ(GetLe32(c2[i], 17), uint32_t(11 + i));
    EXPECT_EQ(Answers(NPC_D_PVM_ORDER_PLAYBACK_BY_TIMESECT), 1u) << "answered once, at the first file";
    Bytes frames = Zlav(0xFD, starts[i], Bytes(8, uint8_t(0x10 * (i + 1))), 25);
    // Adding 1 to a packed time moves it on by one second, which is valid here because the start
    // times have second 0.
    Bytes p = Zlav(0xFC, starts[i] + 1, Bytes(8, uint8_t(0x10 * (i + 1) + 1)));
    frames.insert(frames.end(), p.begin(), p.end());
    bus_->DeviceBytes(media.mod, media.bus, Playback(frames));
    size_t closes = bus_->NetOf(NPC_D_PVM_NET_MSG_NET_TCP_DISCONNECT).size();
    // A playback message without frames and with 18 at byte 15 marks the end of the file. The
    // module closes the link and goes on to the next file, if there is one.
    bus_->DeviceBytes(media.mod, media.bus, DevMsg(0xBB, {{15, 18}}));
    EXPECT_EQ(bus_->NetOf(NPC_D_PVM_NET_MSG_NET_TCP_DISCONNECT).size(), closes + 1) << "the file's link closes";
  }
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_PLAYBACK_BY_TIMESECT), 0);
  // One link for the login and one for each of the three files.
  EXPECT_EQ(bus_->NetOf(NPC_D_PVM_NET_MSG_NET_TCP_CONNECT).size(), 4u) << "no link after the last file";
  EXPECT_EQ(Queued(), 7) << "six frames and the end marker";
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(Tick()) << i;
  std::vector<Bytes> v = Frames();
  ASSERT_EQ(v.size(), 7u);
  for (int i = 0; i < 6; ++i) {
    // The first payload byte is 0x10 times the file number, plus 1 for its P-frame, so the fourth
    // frame must hold 0x21.
    EXPECT_EQ(v[size_t(i)][92], 0x10 * (i / 2 + 1) + i % 2);
    EXPECT_EQ(GetLe32(v[size_t(i)], 28 + 4 * 12), 0u);
  }
  // Positions count from the start of the section, not of each file: 10:05 is second 300 and 10:20
  // is second 1200.
  EXPECT_EQ(GetLe32(v[0], 28 + 4 * 13), 0u);
  EXPECT_EQ(GetLe32(v[2], 28 + 4 * 13), 300u);
  EXPECT_EQ(GetLe32(v[4], 28 + 4 * 13), 1200u);
  const Bytes& end = v[6];
  // Word 12 is 0 for normal frames and 2 for the end marker. The marker's position equals the
  // total length, 30 * 60 = 1800.
  EXPECT_EQ(GetLe32(end, 28 + 4 * 12), 2u);
  EXPECT_EQ(GetLe32(end, 28 + 4 * 13), 1800u);
  EXPECT_EQ(GetLe32(end, 28 + 4 * 14), 1800u);
  EXPECT_EQ(GetLe32(end, 88), 0u) << "no payload";
  // Nothing follows the marker.
  ASSERT_TRUE(Step());
  EXPECT_EQ(Frames().size(), 7u);
}

TEST_F(HzdhRecord, TimeSectionJumpAndFailures) {
  // Start not before end.
  Bytes bad = MakeOrder(NPC_D_PVM_ORDER_PLAYBACK_BY_TIMESECT, kVendor, kCam, 28);
  Put(bad, 28, Td(10, 0, 0));
  Put(bad, 40, Td(10, 0, 0));
  // Equal start and end times make an empty section, which is refused with 2002.
  bus_->Order(bad);
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_PLAYBACK_BY_TIMESECT), 2002);
  // No recording in the section.
  Bytes o = MakeOrder(NPC_D_PVM_ORDER_PLAYBACK_BY_TIMESECT, kVendor, kCam, 28);
  Put(o, 28, Td(10, 0, 0));
  Put(o, 40, Td(10, 30, 0));
  bus_->Order(o);
  bus_->DeviceBytes(order_.mod, order_.bus, RecordList({}));
  // The same empty list that ends a plain search with 0 is the failure 2008 here, because there is
  // nothing to play. The play state returns to 0, so the order can be given again.
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_PLAYBACK_BY_TIMESECT), 2008);
  EXPECT_EQ(Cam()->iPlayState, 0);
  // A silent device: the query's limit ends the order with 1007.
  bus_->Order(o);
  bus_->Advance(20000);
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_PLAYBACK_BY_TIMESECT), 1007);
  EXPECT_EQ(Cam()->iPlayState, 0);
  // Two files with a gap; a jump into the gap plays the second from its start.
  bus_->Order(o);
  bus_->DeviceBytes(order_.mod, order_.bus,
                    RecordList({{Packed(10, 0, 0), Packed(10, 10, 0)}, {Packed(10, 20, 0), Packed(10, 30, 0)}}));
  Link media = Accept();
  bus_->DeviceBytes(media.mod, media.bus, DevMsg(0xF1));
  // The earlier failures are still recorded, so this 0 has to be the new, successful answer.
  ASSERT_EQ(LastResult(NPC_D_PVM_ORDER_PLAYBACK_BY_TIMESECT), 0);
  Bytes j = MakeOrder(NPC_D_PVM_ORDER_CTRL_PLAY_RECFILE, kVendor, kCam, 12);
  PutLe32(j, 28, 4);
  // The first file ends at 10:10 and the second starts at 10:20, so no recording covers second
  // 900.
  PutLe32(j, 32, 900);  // 10:15, in the gap
  bus_->Order(j);
  // The jump is answered at once, before the second file's link is up.
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_CTRL_PLAY_RECFILE), 0);
  Link second = Accept();
  EXPECT_NE(second.mod, media.mod);
  bus_->DeviceBytes(second.mod, second.bus, DevMsg(0xF1));
  auto c2 = Sent(0xC2);
  ASSERT_EQ(c2.size(), 2u);
  // The new request starts at 10:20, the second file's own start, and not at the 10:15 that was
  // asked for.
  EXPECT_EQ(c2[1][13], 10);
  EXPECT_EQ(c2[1][14], 20);
  EXPECT_EQ(GetLe32(c2[1], 28), Packed(10, 30, 0));
  // A jump past the range end ends the playback with its marker.
  PutLe32(j, 32, 1800);
  // The section is 1800 seconds long, so this offset is its very end. No file is left to play, and
  // the end marker alone is queued.
  bus_->Order(j);
  EXPECT_EQ(Queued(), 1);
  ASSERT_TRUE(Tick());
  EXPECT_EQ(GetLe32(Frames().back(), 28 + 4 * 12), 2u);
}

}  // namespace
