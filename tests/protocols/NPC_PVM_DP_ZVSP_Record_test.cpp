// Record search, playback and download of the ZVSP module on a fake bus
// played by the test, on the manual clock: the query chosen for each order,
// version, stream and range flag; the exact list lengths; the records; the
// file-transfer flow, its pacing periods, controls, download events and
// the ways a transfer ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "npc/bus/NPC_VPI_TOOLS_MediaFrameList.h"
#include "npc/protocols/zvsp/NPC_PVM_DP_ZVSP_ProMsg.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "tests/bus/support/BusTestKit.h"
#include "tests/protocols/ZvspFakeBus.h"

using namespace npc::test;

namespace {

// Tests that need a second or third device log in kCam + 1 and kCam + 2, so those ids must stay
// free. A download id has to repeat the low 16 bits of this value, 0x4321.
constexpr NPC_DWORD kCam = 0x80004321;
// The login answer carries this at offset 308, and the module must send it back at offset 20 of
// its search requests.
constexpr uint32_t kHandle = 0x0BADF00D;
// Handed out by the open answer at offset 160; the chunk request must repeat it at offset 24.
constexpr uint32_t kFile = 0x777;

// Builds the 12-byte time used in orders, requests and items: year and month as 16-bit words, then
// day, hour, minute and second as bytes. The last four bytes stay zero, so comparing a 12-byte
// slice with it also checks that they came through as zero.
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
// Copies without a bounds check: off plus the size of part must not pass the end of m. The same
// goes for the range given to Slice, so the tests assert a message's size before they slice an
// answer of variable length.
void Put(Bytes& m, size_t off, const Bytes& part) { std::copy(part.begin(), part.end(), m.begin() + long(off)); }
Bytes Slice(const Bytes& m, size_t off, size_t n) { return Bytes(m.begin() + long(off), m.begin() + long(off + n)); }

// A 220-byte file item.
Bytes FileItem(const std::string& name, int hour, int minute, uint32_t kind = 1, uint32_t fps = 25) {
  // The two times lie 29 min 59 s apart, that is 1799 s. The minute must be 30 or less, or the end
  // time gets a minute above 59.
  Bytes b(220, 0);
  PutText(b, 0, 128, name);
  PutLe32(b, 128, kind);
  PutLe32(b, 132, 2);
  PutLe32(b, 136, 7);
  Put(b, 140, Td(2026, 12, 26, hour, minute, 0));
  Put(b, 152, Td(2026, 12, 26, hour, minute + 29, 59));
  // Differs from the 1799 s between the two times, which shows where a result comes from: the
  // duration in a 0x220 record follows the times, while download progress is measured against this
  // 200.
  PutLe32(b, 164, 200);   // length
  PutLe32(b, 168, 3000);  // kilobytes
  PutLe32(b, 172, 1);
  PutLe32(b, 176, 1);
  PutLe32(b, 184, 1);
  PutLe32(b, 188, fps);
  PutLe32(b, 192, 0x155);
  PutLe16(b, 196, 352);
  PutLe16(b, 198, 288);
  PutLe32(b, 200, 2);
  PutLe32(b, 204, 5);
  PutLe32(b, 208, 8000);
  PutLe32(b, 212, 16);
  PutLe32(b, 216, 1);
  return b;
}

// Each test gets a new fixture, and with it a new bus and module. The bus is built before SetUp
// switches to the manual clock and destroyed after TearDown has switched back. In between, time
// moves by Clock::Advance, and the timer work is run by bus.Timer().
class ZvspRecord : public ::testing::Test {
 protected:
  void SetUp() override { npc::Clock::UseManual(); }
  void TearDown() override { npc::Clock::UseReal(); }

  // Returns the connection id, word 184 of the newest TCP connect request, or 0 with req left
  // alone when there was none. It has to be called right after the order that opens the
  // connection, since a later connect would hide the earlier one.
  NPC_DWORD LastConnect(Bytes* req = nullptr) {
    auto v = bus.NetOf(NPC_D_PVM_NET_MSG_NET_TCP_CONNECT);
    if (v.empty()) return 0;
    if (req) *req = v.back();
    return GetLe32(v.back(), 184);
  }
  // Logs camera cam in to a device of this version and file-range flag.
  NPC_DWORD Login(NPC_DWORD cam, uint16_t version, uint8_t fileRange = 0, uint8_t timeDown = 1) {
    bus.Order(MakeConnectOrder(cam, "127.0.0.1", port++, "admin", "123456", 3, 0));
    Bytes req;
    NPC_DWORD conn = LastConnect(&req);
    busId = 0x7000 + conn % 100;
    bus.AnswerConnect(req, 0, busId);
    Bytes ver = MakeDevMsg(0x0101, 112, 1, 0, 0);
    PutLe16(ver, 46, version);
    PutText(ver, 48, 60, "00112233445566778899aabbccddeeff");
    bus.DeviceBytes(conn, busId, ver);
    Bytes login = MakeDevMsg(0x0102, 548, 1, 0, 0);
    PutLe32(login, 308, kHandle);
    login[513] = timeDown;
    login[514] = fileRange;
    bus.DeviceBytes(conn, busId, login);
    return conn;
  }
  // Reads word 16 of the newest answer, so an older answer is still seen when no new one has come.
  // With no answer at all it gives -99999, which cannot be mistaken for the success code 0.
  NPC_INT LastResult(NPC_DWORD orderId, NPC_DWORD cam = kCam) {
    auto v = bus.Up(orderId, cam);
    return v.empty() ? -99999 : NPC_INT(GetLe32(v.back(), 16));
  }
  // Makes a 92-byte order: a 24-byte header and 68 bytes that begin with the camera id at offset
  // 24. That id is kCam; a test for another camera overwrites word 24. The types must fit the 16
  // bytes from offset 44 to 60, where the count starts.
  Bytes NspOrder(NPC_DWORD id, NPC_DWORD stream, NPC_DWORD fileKind, NPC_DWORD recKind,
                 const Bytes& types, NPC_DWORD typeCount) {
    Bytes o = MakeOrder(id, kCam, 68);
    PutLe32(o, 28, 5);  // channel
    PutLe32(o, 32, stream);
    PutLe32(o, 36, fileKind);
    PutLe32(o, 40, recKind);
    Put(o, 44, types);
    PutLe32(o, 60, typeCount);
    Put(o, 64, Td(2026, 12, 26, 0, 0, 0));
    Put(o, 76, Td(2026, 12, 26, 23, 59, 59));
    return o;
  }
  Bytes RecFileOrder(NPC_DWORD mask) {
    Bytes o = MakeOrder(NPC_D_PVM_ORDER_QUERY_RECFILE, kCam, 36);
    Put(o, 28, Td(2026, 12, 26, 0, 0, 0));
    Put(o, 40, Td(2026, 12, 26, 23, 59, 59));
    PutLe32(o, 52, mask);
    return o;
  }
  // The answer to the search request last sent on conn, with these items.
  Bytes ListAnswer(const Bytes& req, const std::vector<Bytes>& items, uint8_t result = 0) {
    uint16_t id = GetLe16(req, 8);
    size_t base = id == 0x0301 ? 68 : id == 0x0302 ? 88 : 84;
    size_t itemLen = id == 0x0301 ? 220 : id == 0x0302 ? 192 : 36;
    Bytes b = MakeDevMsg(id, base + itemLen * items.size(), 1, result, GetLe32(req, 12));
    PutLe32(b, base - 4, uint32_t(items.size()));
    for (size_t i = 0; i < items.size(); ++i) Put(b, base + itemLen * i, items[i]);
    return b;
  }

  // Playback: the order, the file connection answered; returns its id.
  NPC_DWORD StartPlay(NPC_DWORD orderId = NPC_D_PVM_ORDER_START_PLAY_RECFILE, const std::string& name = "ch3-1000.rec") {
    Bytes o = MakeOrder(orderId, kCam, 164);
    PutText(o, 28, 128, name);
    bus.Order(o);
    Bytes req;
    fileConn = LastConnect(&req);
    fileBus = busId + 50;
    bus.AnswerConnect(req, 0, fileBus);
    return fileConn;
  }
  // The item at offset 164 fills the message exactly: 164 + 220 = 384 bytes. A nonzero result
  // refuses the open.
  void OpenAnswer(const Bytes& item, uint8_t result = 0) {
    Bytes b = MakeDevMsg(0x0311, 384, 1, result, 0);
    PutLe32(b, 160, kFile);
    Put(b, 164, item);
    bus.DeviceBytes(fileConn, fileBus, b);
  }
  // A chunk: media type, frame type, state, rate byte, position.
  Bytes Chunk(uint8_t media, uint8_t ftype, uint8_t state, uint8_t rate, uint32_t pos,
              size_t payload = 100, uint32_t bytePos = 0) {
    Bytes b = MakeDevMsg(0x0313, 64 + payload, 0, 0, 0);
    b[34] = media;
    // Two values share this byte, the frame type in the low four bits and the state in the high
    // four: type 2 with state 1 gives 0x12. State 1 marks the last chunk of a request and state 2
    // the end of the file.
    b[35] = uint8_t(ftype | (state << 4));
    b[37] = rate;
    PutLe32(b, 40, bytePos);
    PutLe32(b, 44, pos);
    Put(b, 48, Td(2026, 12, 26, 10, 0, 1));
    // The step of 7 is odd, so the bytes run through 256 different values before they repeat, and
    // a payload copied from a shifted offset does not compare equal.
    for (size_t i = 0; i < payload; ++i) b[64 + i] = uint8_t(i * 7);
    return b;
  }
  void Dev(const Bytes& b) { bus.DeviceBytes(fileConn, fileBus, b); }
  std::vector<uint16_t> SentIds(NPC_DWORD conn) {
    std::vector<uint16_t> ids;
    for (const Bytes& m : bus.SentOn(conn)) ids.push_back(GetLe16(m, 8));
    return ids;
  }
  // Dereferences the lookup, so kCam must be known to the module. The reference shows the live
  // state, and each expectation sees what the last message or timer pass left behind.
  const _NPC_S_PVM_DP_ZVSP_CAMERA_DATA& Cam() { return *bus.Module().TestCameraByConnId(kCam); }

  ZvspFakeBus bus;
  NPC_DWORD busId = 0, fileConn = 0, fileBus = 0;
  int port = 35000;
};

// ---------------------------------------------------------------- search

TEST_F(ZvspRecord, QueryChosenByOrderVersionStreamAndRangeFlag) {
  struct Row {
    NPC_DWORD order;
    uint16_t version;
    int32_t stream;
    uint8_t rangeFlag;
    uint16_t sent;  // 0: answered 2027 at once
  };
  // In these rows 0x220 sends 0x0301 throughout. 0x221 ignores the range flag: version 0x0206
  // takes stream 2 with 0x0302, 0x0205 takes stream 1 but not 2, and 0x0204 takes streams 0 and -1
  // with the older 0x0301 and refuses 1 and 2. 0x303 sends 0x0303 when the flag is set and
  // otherwise chooses as 0x221 does.
  const Row rows[] = {
      {0x220, 0x0204, 0, 0, 0x0301},  {0x220, 0x0210, 0, 1, 0x0301},
      {0x221, 0x0206, 2, 0, 0x0302},  {0x221, 0x0205, 1, 0, 0x0302},
      {0x221, 0x0205, 2, 0, 0},       {0x221, 0x0204, 0, 0, 0x0301},
      {0x221, 0x0204, -1, 0, 0x0301}, {0x221, 0x0204, 1, 0, 0},
      {0x221, 0x0204, 2, 0, 0},       {0x221, 0x0204, 0, 1, 0x0301},
      {0x303, 0x0204, 1, 1, 0x0303},  {0x303, 0x0205, 1, 0, 0x0302},
      {0x303, 0x0204, 0, 0, 0x0301},  {0x303, 0x0204, 1, 0, 0},
      {0x303, 0x0206, 2, 0, 0x0302},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << "order " << r.order << " version " << r.version
                                    << std::dec << " stream " << r.stream << " range " << int(r.rangeFlag));
    bus.Clear();
    NPC_DWORD conn = Login(kCam, r.version, r.rangeFlag);
    // Login has already sent messages on this connection, so the test compares with counts taken
    // here instead of with zero.
    size_t before = bus.SentOn(conn).size();
    const NPC_INT trans = bus.Module().TestTransCount();
    bus.Order(r.order == 0x220 ? RecFileOrder(0) : NspOrder(r.order, NPC_DWORD(r.stream), 1, 2, Bytes(16, 3), 2));
    auto sent = bus.SentOn(conn);
    if (r.sent == 0) {
      EXPECT_EQ(sent.size(), before);
      EXPECT_EQ(LastResult(r.order), 2027);
      // A query refused at once must not leave a transaction behind, as no device answer would
      // come to end it.
      EXPECT_EQ(bus.Module().TestTransCount(), trans);
    } else {
      ASSERT_EQ(sent.size(), before + 1);
      EXPECT_EQ(GetLe16(sent.back(), 8), r.sent);
      EXPECT_EQ(sent.back().size(), r.sent == 0x0301 ? 68u : r.sent == 0x0302 ? 88u : 84u);
      EXPECT_EQ(bus.Up(r.order, kCam).size(), 0u);
    }
    // Every row logs in the same camera id, so the camera has to be disconnected before the next
    // row can connect it with another version.
    bus.Order(MakeOrder(NPC_D_PVM_ORDER_CAMERA_DISCONNECT, kCam, 4));
  }
}

TEST_F(ZvspRecord, MaskSelectorsAndOrderFieldsInTheRequests) {
  NPC_DWORD conn = Login(kCam, 0x0204);
  struct Row {
    NPC_DWORD mask, fileKind, recKind, fileType;
  };
  // In these rows a mask with bits in its high byte gives file kind 2, and one without gives 1. A
  // mask of several bits, 0xFF00 or 0x0003, sends record kind 0 and file type 0 just as mask 0
  // does, while 0x0040 and 0x8000 select types 10 and 11.
  for (Row r : {Row{0x0100, 2, 3, 0}, Row{0, 1, 0, 0}, Row{0x0040, 1, 1, 10}, Row{0xFF00, 2, 0, 0},
                Row{0x0003, 1, 0, 0}, Row{0x8000, 2, 1, 11}}) {
    bus.Order(RecFileOrder(r.mask));
    const Bytes req = bus.SentOn(conn).back();
    EXPECT_EQ(GetLe32(req, 20), kHandle);
    EXPECT_EQ(GetLe32(req, 24), 3u) << "the camera's channel";
    EXPECT_EQ(GetLe32(req, 28), r.fileKind) << std::hex << r.mask;
    EXPECT_EQ(GetLe32(req, 32), r.recKind) << std::hex << r.mask;
    EXPECT_EQ(GetLe32(req, 36), r.fileType) << std::hex << r.mask;
    EXPECT_EQ(Slice(req, 40, 12), Td(2026, 12, 26, 0, 0, 0));
    EXPECT_EQ(Slice(req, 52, 12), Td(2026, 12, 26, 23, 59, 59));
  }
  // 0x221 on a newer device: kinds and type bytes are clamped, the count cut to 16.
  NPC_DWORD conn2 = Login(kCam + 1, 0x0206);
  // A type above 15 turns into 0, not into 15: 16 and 200 are sent as 0, while 1, 15 and 9 pass
  // unchanged. The count of 40 would reach past the 16 type bytes, so 16 is sent.
  Bytes types = {1, 15, 16, 0, 200, 9, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
  Bytes o = NspOrder(0x221, 1, 3, 4, types, 40);
  PutLe32(o, 24, kCam + 1);
  bus.Order(o);
  Bytes req = bus.SentOn(conn2).back();
  // This order names its own channel, 5, which wins over the camera's channel 3 that the 0x220
  // request used.
  EXPECT_EQ(GetLe32(req, 24), 5u);
  EXPECT_EQ(GetLe32(req, 28), 1u);
  EXPECT_EQ(GetLe32(req, 32), 0u) << "file kind 3 becomes 0";
  EXPECT_EQ(GetLe32(req, 36), 0u) << "record kind 4 becomes 0";
  EXPECT_EQ(Slice(req, 40, 16), (Bytes{1, 15, 0, 0, 0, 9, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7}));
  EXPECT_EQ(GetLe32(req, 56), 16u);
  EXPECT_EQ(Slice(req, 60, 12), Td(2026, 12, 26, 0, 0, 0));
  // The range query keeps record kind 3 and sends no file kind.
  NPC_DWORD conn3 = Login(kCam + 2, 0x0206, 1);
  Bytes r = NspOrder(0x303, 0, 2, 3, types, 2);
  PutLe32(r, 24, kCam + 2);
  bus.Order(r);
  req = bus.SentOn(conn3).back();
  EXPECT_EQ(GetLe16(req, 8), 0x0303);
  // With no file kind in 0x0303, the fields behind it lie one word earlier than in 0x0302: record
  // kind at 32, types at 36 and count at 52.
  EXPECT_EQ(GetLe32(req, 32), 3u);
  EXPECT_EQ(Slice(req, 36, 2), (Bytes{1, 15}));
  EXPECT_EQ(GetLe32(req, 52), 2u);
  EXPECT_EQ(Slice(req, 68, 12), Td(2026, 12, 26, 23, 59, 59));
}

// An order one byte too long or too short is answered 2002, and one for a camera that was not
// logged in 1005. Each is refused before a transaction is made, which the count of 0 at the end
// confirms.
TEST_F(ZvspRecord, OrderLengthsCameraAndConnectionChecks) {
  Login(kCam, 0x0206);
  Bytes longer = RecFileOrder(0);
  longer.push_back(0);
  bus.Order(longer);
  EXPECT_EQ(LastResult(0x220), 2002);
  Bytes shorter = NspOrder(0x221, 0, 1, 1, Bytes(16, 0), 0);
  shorter.pop_back();
  bus.Order(shorter);
  EXPECT_EQ(LastResult(0x221), 2002);
  Bytes other = NspOrder(0x303, 0, 1, 1, Bytes(16, 0), 0);
  PutLe32(other, 24, kCam + 77);
  bus.Order(other);
  EXPECT_EQ(LastResult(0x303, kCam + 77), 1005);
  EXPECT_EQ(bus.Module().TestTransCount(), 0);
}

TEST_F(ZvspRecord, RecFileAnswerOfThreeItemsAndExactLengths) {
  NPC_DWORD conn = Login(kCam, 0x0204);
  std::vector<Bytes> items = {FileItem("ch3-1000.rec", 10, 0, 1), FileItem("ch3-1030.rec", 10, 30, 2),
                              FileItem(std::string(140, 'n'), 11, 0, 1)};
  // One byte too long and one too short: dropped, no answer; the transaction waits.
  for (int delta : {+1, -1}) {
    bus.Order(RecFileOrder(0x0100));
    Bytes ans = ListAnswer(bus.SentOn(conn).back(), items);
    if (delta > 0) ans.push_back(0);
    else ans.pop_back();
    // The message's own length word is set to the changed size, so the message is whole as the
    // connection sees it and it is the item count that disagrees with the length.
    PutLe32(ans, 4, uint32_t(ans.size()));
    bus.DeviceBytes(conn, busId, ans);
    EXPECT_EQ(bus.Up(0x220, kCam).size(), 0u) << delta;
  }
  // A count whose 32-bit product wraps to the length of the message.
  bus.Order(RecFileOrder(0x0100));
  Bytes wrap = ListAnswer(bus.SentOn(conn).back(), {});
  Bytes pad(220 * 1, 0);
  wrap.insert(wrap.end(), pad.begin(), pad.end());
  // The message is now 68 + 220 = 288 bytes. With the count set below, a 32-bit check would
  // compute 68 + 220 as well and accept it, then walk over a billion items; the product has to be
  // formed in 64 bits or the count bounded first.
  PutLe32(wrap, 4, uint32_t(wrap.size()));
  // 220 x (1 + 2^30) = 220 + 55 x 2^32: 220 in 32 bits.
  PutLe32(wrap, 64, 1u + (1u << 30));
  bus.DeviceBytes(conn, busId, wrap);
  EXPECT_EQ(bus.Up(0x220, kCam).size(), 0u);
  // Two answers of wrong length and the wrapped one leave three transactions open. The fourth
  // search below must still be matched to its own answer.
  EXPECT_EQ(bus.Module().TestTransCount(), 3);

  bus.Order(RecFileOrder(0x0100));
  bus.DeviceBytes(conn, busId, ListAnswer(bus.SentOn(conn).back(), items));
  auto up = bus.Up(0x220, kCam);
  ASSERT_EQ(up.size(), 1u);
  const Bytes& a = up[0];
  // Word 20 counts what follows the 24-byte header: 60 + 3 x 172 = 576 bytes in all, less 24,
  // gives 552.
  ASSERT_EQ(a.size(), 60u + 3 * 172);
  EXPECT_EQ(GetLe32(a, 4), 1u);
  EXPECT_EQ(GetLe32(a, 16), 0u);
  EXPECT_EQ(GetLe32(a, 20), 552u);
  EXPECT_EQ(GetLe32(a, 56), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const uint8_t* rec = a.data() + 60 + 172 * i;
    std::string name(reinterpret_cast<const char*>(rec));
    // The 140-character name comes back as 127 characters. Reading it as a C string also shows
    // that the 128-byte field ends in a zero.
    EXPECT_EQ(name, i == 2 ? std::string(127, 'n') : std::string(reinterpret_cast<const char*>(items[i].data())));
    EXPECT_EQ(GetLe32(a, 60 + 172 * i + 128), 29u * 60 + 59) << "duration";
    // The item gives kilobytes and this record bytes, 3000 x 1024 = 3072000. The NSP records of
    // 0x221 keep the kilobyte figure instead.
    EXPECT_EQ(GetLe32(a, 60 + 172 * i + 132), 3000u * 1024);
    EXPECT_EQ(GetLe32(a, 60 + 172 * i + 136), 0x0100u);
    EXPECT_EQ(Slice(a, 60 + 172 * i + 140, 12), Slice(items[i], 140, 12));
    EXPECT_EQ(Slice(a, 60 + 172 * i + 152, 12), Slice(items[i], 152, 12));
    EXPECT_EQ(GetLe16(a, 60 + 172 * i + 164), i == 1 ? 258 : 1);
  }
  // A refusal answers with the mapped code.
  bus.Order(RecFileOrder(0));
  bus.DeviceBytes(conn, busId, ListAnswer(bus.SentOn(conn).back(), {}, 8));
  EXPECT_EQ(LastResult(0x220), 2008);
}

TEST_F(ZvspRecord, NspRecordsFromFileItemsNspItemsAndRangeItems) {
  // 0x221 on 0x0204, stream 0: sent as P3_QUERY_FILE, answered with 224-byte records.
  NPC_DWORD conn = Login(kCam, 0x0204);
  bus.Order(NspOrder(0x221, 0, 1, 1, Bytes(16, 0), 0));
  Bytes item = FileItem("ch3-1000.rec", 10, 0, 2);
  PutLe32(item, 132, 9);   // record kind out of range: 1
  PutLe32(item, 136, 16);  // file type out of range: 1
  PutLe32(item, 184, 3);   // video codec 3: 12
  PutLe32(item, 216, 5);   // flag other than 1: 2
  bus.DeviceBytes(conn, busId, ListAnswer(bus.SentOn(conn).back(), {item, item}));
  Bytes a = bus.Up(0x221, kCam).back();
  ASSERT_EQ(a.size(), 92u + 2 * 224);
  EXPECT_EQ(GetLe32(a, 20), 68u + 2 * 224);
  EXPECT_EQ(GetLe32(a, 88), 2u);
  // Checks the second of two equal items, so a wrong record stride would show as well as a wrong
  // field offset.
  const size_t r = 92 + 224;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&a[r])), "ch3-1000.rec");
  EXPECT_EQ(GetLe32(a, r + 128), 3u);
  EXPECT_EQ(GetLe32(a, r + 132), 0u);
  EXPECT_EQ(GetLe32(a, r + 136), 2u);
  EXPECT_EQ(GetLe32(a, r + 140), 1u);
  EXPECT_EQ(GetLe32(a, r + 144), 1u);
  EXPECT_EQ(Slice(a, r + 148, 12), Slice(item, 140, 12));
  EXPECT_EQ(Slice(a, r + 160, 12), Slice(item, 152, 12));
  // Length, kilobytes and the two words after them are copied unchanged as one block of 16 bytes.
  EXPECT_EQ(Slice(a, r + 172, 16), Slice(item, 164, 16));
  EXPECT_EQ(GetLe32(a, r + 188), 12u);
  EXPECT_EQ(GetLe32(a, r + 192), 25u);
  EXPECT_EQ(GetLe32(a, r + 196), 0x155u);
  EXPECT_EQ(GetLe16(a, r + 200), 352);
  EXPECT_EQ(GetLe16(a, r + 202), 288);
  EXPECT_EQ(GetLe32(a, r + 204), 21u);
  EXPECT_EQ(GetLe32(a, r + 208), 5u);
  EXPECT_EQ(GetLe32(a, r + 212), 8000u);
  EXPECT_EQ(GetLe32(a, r + 216), 16u);
  EXPECT_EQ(GetLe32(a, r + 220), 2u);

  // NSP items on a newer device.
  NPC_DWORD conn2 = Login(kCam + 1, 0x0206);
  Bytes o = NspOrder(0x221, 1, 1, 1, Bytes(16, 0), 0);
  PutLe32(o, 24, kCam + 1);
  bus.Order(o);
  Bytes nsp(192, 0);
  PutText(nsp, 0, 128, "nsp.rec");
  PutLe16(nsp, 128, 6);
  nsp[130] = 1; nsp[131] = 2; nsp[132] = 3; nsp[133] = 15;
  Put(nsp, 136, Td(2026, 12, 26, 8, 0, 0));
  Put(nsp, 148, Td(2026, 12, 26, 8, 10, 0));
  PutLe32(nsp, 160, 600); PutLe32(nsp, 164, 123);
  nsp[168] = 1; nsp[169] = 1; nsp[170] = 4; nsp[171] = 30;
  PutLe32(nsp, 172, 0x22); PutLe16(nsp, 176, 1280); PutLe16(nsp, 178, 720);
  PutLe16(nsp, 180, 3); PutLe16(nsp, 182, 4); PutLe32(nsp, 184, 16000); PutLe16(nsp, 188, 8);
  nsp[190] = 1;
  bus.DeviceBytes(conn2, busId, ListAnswer(bus.SentOn(conn2).back(), {nsp}));
  a = bus.Up(0x221, kCam + 1).back();
  ASSERT_EQ(a.size(), 92u + 224);
  // The NSP item packs its fields into bytes and 16-bit words, and the record widens each to 32
  // bits. Values in range pass as they are, 15 being the highest file type that does, since 16
  // above became 1.
  const uint32_t want[] = {6, 1, 2, 3, 15};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(GetLe32(a, 92 + 128 + 4 * i), want[i]) << i;
  EXPECT_EQ(Slice(a, 92 + 148, 12), Td(2026, 12, 26, 8, 0, 0));
  const uint32_t tail[] = {600, 123, 1, 1, 13, 30, 0x22};
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(GetLe32(a, 92 + 172 + 4 * i), tail[i]) << i;
  EXPECT_EQ(GetLe16(a, 92 + 200), 1280);
  EXPECT_EQ(GetLe32(a, 92 + 204), 22u);
  EXPECT_EQ(GetLe32(a, 92 + 212), 16000u);
  EXPECT_EQ(GetLe32(a, 92 + 220), 1u);

  // Range items fill only four fields.
  NPC_DWORD conn3 = Login(kCam + 2, 0x0206, 1);
  Bytes ro = NspOrder(0x303, 0, 1, 1, Bytes(16, 0), 0);
  PutLe32(ro, 24, kCam + 2);
  bus.Order(ro);
  Bytes range(36, 0);
  PutLe32(range, 0, 9);
  PutLe32(range, 4, 2);
  PutLe32(range, 8, 6);
  Put(range, 12, Td(2026, 12, 26, 9, 0, 0));
  Put(range, 24, Td(2026, 12, 26, 9, 5, 0));
  bus.DeviceBytes(conn3, busId, ListAnswer(bus.SentOn(conn3).back(), {range}));
  a = bus.Up(0x303, kCam + 2).back();
  ASSERT_EQ(a.size(), 92u + 224);
  // Starting from zeros and comparing the whole record proves that nothing else is filled in. The
  // item's first word, 9, appears nowhere in the record.
  Bytes expect(224, 0);
  PutLe32(expect, 140, 2);
  PutLe32(expect, 144, 6);
  Put(expect, 148, Td(2026, 12, 26, 9, 0, 0));
  Put(expect, 160, Td(2026, 12, 26, 9, 5, 0));
  EXPECT_EQ(Slice(a, 92, 224), expect);
}

// ---------------------------------------------------------------- playback

TEST_F(ZvspRecord, PlaybackOpensPullsAndPacesAtTheFrameRate) {
  Login(kCam, 0x0206);
  StartPlay();
  EXPECT_EQ(Cam().iCameraWorkMode, 2);
  auto sent = bus.SentOn(fileConn);
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].size(), 384u);
  EXPECT_EQ(GetLe16(sent[0], 8), 0x0311);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&sent[0][24])), "ch3-1000.rec");
  EXPECT_EQ(GetLe32(sent[0], 156), 0u);
  // The play order is held while the file is being opened; its answer waits for the device's open
  // answer.
  EXPECT_EQ(bus.Up(0x223, kCam).size(), 0u);
  OpenAnswer(FileItem("ch3-1000.rec", 10, 0, 1, 0));
  EXPECT_EQ(LastResult(0x223), 0);
  sent = bus.SentOn(fileConn);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(GetLe16(sent[1], 8), 0x0313);
  EXPECT_EQ(GetLe32(sent[1], 24), kFile);
  EXPECT_EQ(GetLe32(sent[1], 28), 1u);
  EXPECT_EQ(sent[1][33], 1);
  // No rate in the chunk nor the file: 50 ms.
  Dev(Chunk(1, 1, 0, 0, 0));
  EXPECT_EQ(Cam().dwPacePeriodMs, 50u);
  // A rate of 25 in the chunk: 40 ms.
  Dev(Chunk(1, 2, 1, 25, 40));
  EXPECT_EQ(Cam().dwPacePeriodMs, 40u);
  EXPECT_TRUE(Cam().bWantMore);
  // Chunks are stored on arrival and leave by the timer. The clock has not moved since, so both
  // frames are still held.
  EXPECT_EQ(NPC_F_VPI_TOOLS_MFL_GetFrameNum(Cam().hFrameList, 1), 2);
  // Pacing asks for more while fewer than 125 video frames are held.
  bus.Timer();
  sent = bus.SentOn(fileConn);
  EXPECT_EQ(GetLe16(sent.back(), 8), 0x0313);
  EXPECT_EQ(GetLe32(sent.back(), 28), 2u);
  EXPECT_FALSE(Cam().bWantMore);
  size_t gets = sent.size();
  // Just the last chunk carries state 1, which sets bWantMore again. With the 2 frames already
  // there the list holds 126, over the limit of 5 x 25 = 125, so the next timer pass must not send
  // a request.
  for (int i = 0; i < 124; ++i) Dev(Chunk(1, 2, i == 123 ? 1 : 0, 25, 80 + i));
  bus.Timer();
  EXPECT_EQ(bus.SentOn(fileConn).size(), gets) << "126 frames held: 5 s at 25 fps";
  // Paused, nothing goes up; the wanted request waits, 4 s later too,
  // while 5 s of frames are held.
  Bytes pause = MakeOrder(NPC_D_PVM_ORDER_CTRL_PLAY_RECFILE, kCam, 12);
  PutLe32(pause, 28, 1);
  bus.Order(pause);
  bus.Timer();
  EXPECT_TRUE(Cam().bWantMore);
  npc::Clock::Advance(4001);
  bus.Timer();
  EXPECT_TRUE(Cam().bWantMore);
  EXPECT_EQ(bus.SentOn(fileConn).size(), gets);
  EXPECT_EQ(NPC_F_VPI_TOOLS_MFL_GetFrameNum(Cam().hFrameList, 1), 126);
  // Stop releases everything.
  bus.Order(MakeOrder(NPC_D_PVM_ORDER_STOP_PLAY_RECFILE, kCam, 4));
  EXPECT_EQ(LastResult(0x224), 0);
  EXPECT_EQ(Cam().iCameraWorkMode, 0);
  EXPECT_EQ(Cam().hFrameList, nullptr);
  EXPECT_EQ(Cam().dwPaceTimerId, 0u);
  // The connection left is the camera's login connection; the file connection is gone.
  EXPECT_EQ(bus.Module().TestConnCount(), 1);
}

// A device that pours playback chunks nobody asked for, faster than the
// pacing takes them: the frame list holds to its byte bound (64 MiB), drops
// the newest frames and logs that once per episode; once it has been
// emptied, a new flood is logged again.
TEST_F(ZvspRecord, UnaskedChunksHoldToTheFrameListsByteBound) {
  constexpr size_t kChunk = 1 << 20;
  // With 1 MiB chunks the 64 MiB bound is reached at exactly 64 frames. The byte count is expected
  // to equal the bound, so it covers payload alone.
  constexpr int kHeld = int(NPC_D_VPI_TOOLS_MFL_MAX_BYTES / NPC_INT64(kChunk));
  LogCapture log;
  const std::string dropped = "frames dropped until the list drains";
  Login(kCam, 0x0206);
  StartPlay();
  OpenAnswer(FileItem("ch3-1000.rec", 10, 0, 1, 25));
  uint32_t pos = 0;
  auto flood = [&](int n) {
    for (int i = 0; i < n; ++i, pos += 40) Dev(Chunk(1, i == 0 ? 1 : 2, 0, 25, pos, kChunk));
  };
  // Sends 80 chunks: 64 are kept and 16 dropped, with one log line for all 16.
  flood(kHeld + 16);
  EXPECT_EQ(NPC_F_VPI_TOOLS_MFL_GetFrameNum(Cam().hFrameList, 1), kHeld);
  EXPECT_EQ(NPC_F_VPI_TOOLS_MFL_GetByteNum(Cam().hFrameList), NPC_D_VPI_TOOLS_MFL_MAX_BYTES);
  EXPECT_EQ(log.Count(dropped), 1);
  // A jump in the file empties the list: the episode is over, and a new
  // flood after the seek's answer is logged again.
  Bytes jump = MakeOrder(NPC_D_PVM_ORDER_CTRL_PLAY_RECFILE, kCam, 12);
  PutLe32(jump, 28, 4);
  PutLe32(jump, 32, 90);
  bus.Order(jump);
  EXPECT_EQ(GetLe32(bus.Up(0x225, kCam).back(), 16), 0u);
  ASSERT_EQ(NPC_F_VPI_TOOLS_MFL_GetFrameNum(Cam().hFrameList, 0), 0);
  // Until the seek is answered, bJumping makes the module discard chunks, and the second flood
  // would not reach the list at all.
  Dev(MakeDevMsg(0x0314, 32, 1, 0, 0));
  ASSERT_FALSE(Cam().bJumping);
  pos = 0;
  // One chunk beyond the bound is enough to start a new episode and its log line.
  flood(kHeld + 1);
  EXPECT_LE(NPC_F_VPI_TOOLS_MFL_GetByteNum(Cam().hFrameList), NPC_D_VPI_TOOLS_MFL_MAX_BYTES);
  EXPECT_EQ(NPC_F_VPI_TOOLS_MFL_GetFrameNum(Cam().hFrameList, 1), kHeld);
  EXPECT_EQ(log.Count(dropped), 2);
}

TEST_F(ZvspRecord, FailuresOfTheFileTransfer) {
  Login(kCam, 0x0206);
  // Connect failure: 1003.
  Bytes o = MakeOrder(NPC_D_PVM_ORDER_START_PLAY_RECFILE, kCam, 164);
  bus.Order(o);
  Bytes req;
  LastConnect(&req);
  bus.AnswerConnect(req, -3, 0x9999);
  EXPECT_EQ(LastResult(0x223), 1003);
  // Work mode 0 means the camera is free again. Each case here relies on that, because StartPlay
  // on a camera still in use is answered 1005.
  EXPECT_EQ(Cam().iCameraWorkMode, 0);
  // Refused open: the mapped code.
  StartPlay();
  OpenAnswer(FileItem("x", 10, 0), 13);
  EXPECT_EQ(LastResult(0x223), 2014);
  EXPECT_EQ(Cam().iCameraWorkMode, 0);
  // No open answer in 32 s: 1007.
  StartPlay();
  npc::Clock::Advance(31000);
  bus.Timer();
  // This is still the answer to the refused open above: after 31 s the new order has had none. One
  // more second reaches the limit of 32 s.
  EXPECT_EQ(LastResult(0x223), 2014);
  npc::Clock::Advance(1000);
  bus.Timer();
  EXPECT_EQ(LastResult(0x223), 1007);
  // Busy camera: 1005 at once.
  StartPlay();
  bus.Order(MakeOrder(NPC_D_PVM_ORDER_START_PLAY_RECFILE, kCam, 164));
  EXPECT_EQ(LastResult(0x223), 1005);
  // The device closes the transfer: 1005 for the held order.
  Bytes close = MakeDevMsg(0x0312, 28, 0, 0, 0);
  Dev(close);
  EXPECT_EQ(LastResult(0x223), 1005);
  EXPECT_EQ(Cam().iCameraWorkMode, 0);
  EXPECT_EQ(bus.Module().TestConnCount(), 1);
}

TEST_F(ZvspRecord, ControlsPauseIFramesOnlyAndJump) {
  Login(kCam, 0x0206);
  StartPlay();
  OpenAnswer(FileItem("ch3-1000.rec", 10, 0));
  Dev(Chunk(1, 1, 0, 25, 0));
  // Sends a control order and returns its answer, which must go up at once without waiting for the
  // device. Controls 1 and 2 pause and resume, 11 and 12 switch I-frames only on and off, 4 jumps,
  // and 7 is refused with 2016.
  auto ctrl = [&](NPC_DWORD control, NPC_DWORD value) {
    Bytes c = MakeOrder(NPC_D_PVM_ORDER_CTRL_PLAY_RECFILE, kCam, 12);
    PutLe32(c, 28, control);
    PutLe32(c, 32, value);
    bus.Order(c);
    return bus.Up(0x225, kCam).back();
  };
  EXPECT_EQ(GetLe32(ctrl(1, 0), 16), 0u);
  EXPECT_TRUE(Cam().bPaused);
  EXPECT_EQ(GetLe32(ctrl(2, 0), 16), 0u);
  EXPECT_FALSE(Cam().bPaused);
  EXPECT_EQ(GetLe32(ctrl(7, 0), 16), 2016u);
  // I-frames only, step 150 clamped to 100 and written back.
  Bytes a = ctrl(11, 150);
  EXPECT_EQ(GetLe32(a, 16), 0u);
  EXPECT_EQ(GetLe32(a, 32), 100u);
  Bytes req = bus.SentOn(fileConn).back();
  EXPECT_EQ(GetLe16(req, 8), 0x0316);
  EXPECT_EQ(GetLe32(req, 28), 100u);
  // The answer's group and rate give the period: (step + 1) x gop / fps s.
  struct Row {
    NPC_DWORD step;
    int32_t fps, gop;
    NPC_DWORD periodMs;
  };
  // Worked through: 1 x 50 / 25 = 2 s, and 3 x 30 / 25 = 3.6 s. Zeros are replaced by a group of
  // 50 and a rate of 25, giving 2 s again. The last row uses the group of 50 at 30 fps: 2 x 50 /
  // 30 s, cut to 3333 ms.
  for (Row r : {Row{0, 25, 50, 2000}, Row{2, 25, 30, 3600}, Row{0, 0, 0, 2000}, Row{1, 30, 0, 3333}}) {
    ctrl(11, r.step);
    Bytes ans = MakeDevMsg(0x0316, 40, 1, 0, 0);
    PutLe32(ans, 32, uint32_t(r.fps));
    PutLe32(ans, 36, uint32_t(r.gop));
    Dev(ans);
    EXPECT_EQ(Cam().iIFrameGop, r.gop > 0 ? r.gop : 50);
    EXPECT_EQ(Cam().dwTimerPeriodMs, r.periodMs) << r.step << " " << r.fps << " " << r.gop;
    EXPECT_EQ(Cam().dwPacePeriodMs, 40u) << "the normal period is kept";
  }
  EXPECT_EQ(GetLe32(ctrl(12, 0), 16), 0u);
  EXPECT_EQ(GetLe16(bus.SentOn(fileConn).back(), 8), 0x0317);
  Dev(MakeDevMsg(0x0317, 28, 1, 0, 0));
  // Leaving the mode restores the timer from dwPacePeriodMs, which is why the answers above had to
  // leave that field at 40.
  EXPECT_EQ(Cam().dwTimerPeriodMs, 40u);
  EXPECT_FALSE(Cam().bIFrameOnly);
  EXPECT_EQ(Cam().iIFrameGop, 0);
  // Jump in a file: a seek; chunks until its answer are dropped, the list is cleared.
  EXPECT_EQ(GetLe32(ctrl(4, 90), 16), 0u);
  req = bus.SentOn(fileConn).back();
  EXPECT_EQ(GetLe16(req, 8), 0x0314);
  EXPECT_EQ(GetLe32(req, 28), 90u);
  EXPECT_TRUE(Cam().bJumping);
  EXPECT_EQ(NPC_F_VPI_TOOLS_MFL_GetFrameNum(Cam().hFrameList, 0), 0);
  // Such a chunk was sent by the device before it handled the seek and belongs to the old
  // position, so it must not enter the emptied list.
  Dev(Chunk(1, 2, 0, 25, 10));
  EXPECT_EQ(NPC_F_VPI_TOOLS_MFL_GetFrameNum(Cam().hFrameList, 0), 0);
  NPC_DWORD seq = Cam().dwGetSeq;
  Dev(MakeDevMsg(0x0314, 32, 1, 0, 0));
  EXPECT_FALSE(Cam().bJumping);
  EXPECT_EQ(GetLe16(bus.SentOn(fileConn).back(), 8), 0x0313);
  // The seek's answer makes the module ask for data again with the next sequence number; without
  // that request playback would stand still after a jump.
  EXPECT_EQ(Cam().dwGetSeq, seq + 1);
  Dev(Chunk(1, 1, 0, 25, 90000));
  EXPECT_EQ(NPC_F_VPI_TOOLS_MFL_GetFrameNum(Cam().hFrameList, 0), 1);
  // A chunk of an unknown media type is dropped.
  Dev(Chunk(9, 1, 0, 25, 90000));
  EXPECT_EQ(NPC_F_VPI_TOOLS_MFL_GetFrameNum(Cam().hFrameList, 0), 1);
}

TEST_F(ZvspRecord, DeviceCloseDuringPlaybackGives1005) {
  Login(kCam, 0x0206);
  StartPlay();
  OpenAnswer(FileItem("ch3-1000.rec", 10, 0));
  size_t notices = bus.Up(NPC_D_PVM_ORDER_NOTIFY_DISCONNECT, kCam).size();
  Dev(MakeDevMsg(0x0312, 28, 1, 0, 0));  // an answer: ignored
  EXPECT_EQ(Cam().iCameraWorkMode, 2);
  Dev(MakeDevMsg(0x0312, 28, 0, 0, 0));
  auto n = bus.Up(NPC_D_PVM_ORDER_NOTIFY_DISCONNECT, kCam);
  ASSERT_EQ(n.size(), notices + 1);
  EXPECT_EQ(GetLe32(n.back(), 28), 1005u);
  EXPECT_EQ(Cam().iCameraWorkMode, 0);
}

TEST_F(ZvspRecord, OlderDeviceOrdersTheListAndChainsItsFiles) {
  NPC_DWORD conn = Login(kCam, 0x0206);
  Bytes o = MakeOrder(NPC_D_PVM_ORDER_PLAYBACK_BY_TIMESECT, kCam, 28);
  Put(o, 28, Td(2026, 12, 26, 10, 40, 0));
  Put(o, 40, Td(2026, 12, 26, 11, 20, 0));
  bus.Order(o);
  Bytes q = bus.SentOn(conn).back();
  ASSERT_EQ(GetLe16(q, 8), 0x0301);
  EXPECT_EQ(GetLe32(q, 28), 0u);
  EXPECT_EQ(GetLe32(q, 32), 0u);
  EXPECT_EQ(Slice(q, 40, 12), Td(2026, 12, 26, 10, 40, 0));
  EXPECT_EQ(Cam().iBackplayFlowState, NPC_D_PVM_DP_ZVSP_BACKPLAY_FLOW_STATE_QUERY_FILE);
  // Out of order, one start twice: 11:00, 10:00, 10:30, 11:00.
  bus.DeviceBytes(conn, busId, ListAnswer(q, {FileItem("c.rec", 11, 0), FileItem("a.rec", 10, 0),
                                               FileItem("b.rec", 10, 30), FileItem("c2.rec", 11, 0)}));
  // Sorted by start, the 10:00 file ends at 10:29:59, before the wanted 10:40, and is left out.
  // The 10:30 file covers it and stays, and of the two files starting at 11:00 the first one
  // listed, c.rec, is kept.
  ASSERT_EQ(Cam().vFileList.size(), 2u) << "from the file holding 10:40 on, each start once";
  Bytes req;
  fileConn = LastConnect(&req);
  fileBus = busId + 50;
  bus.AnswerConnect(req, 0, fileBus);
  Bytes open = bus.SentOn(fileConn).back();
  ASSERT_EQ(GetLe16(open, 8), 0x0311);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&open[24])), "b.rec");
  // The first file is entered at an offset in seconds: 10:40 less its start at 10:30 is 600. Later
  // files play from their beginning.
  EXPECT_EQ(GetLe32(open, 156), 600u);
  OpenAnswer(FileItem("b.rec", 10, 30));
  EXPECT_EQ(LastResult(0x226), 0);
  // Its end opens the next file (close first); word 12 stays 0.
  Dev(Chunk(1, 1, 2, 25, 199));
  auto sent = SentIds(fileConn);
  ASSERT_GE(sent.size(), 2u);
  // The finished file is closed and the next one opened on the same connection, in that order.
  EXPECT_EQ(sent[sent.size() - 2], 0x0312);
  EXPECT_EQ(sent.back(), 0x0311);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bus.SentOn(fileConn).back()[24])), "c.rec");
  EXPECT_EQ(GetLe32(bus.SentOn(fileConn).back(), 156), 0u);
  OpenAnswer(FileItem("c.rec", 11, 0));
  EXPECT_EQ(GetLe16(bus.SentOn(fileConn).back(), 8), 0x0313);
  EXPECT_EQ(GetLe32(bus.SentOn(fileConn).back(), 28), 1u) << "a chained file counts its requests anew";
  // The last file's end: closed, nothing more opened, nothing more asked for.
  Dev(Chunk(1, 1, 2, 25, 199));
  sent = SentIds(fileConn);
  EXPECT_EQ(sent.back(), 0x0312);
  EXPECT_TRUE(Cam().bEndOfFile);
  auto gets = [&] {
    auto ids = SentIds(fileConn);
    return std::count(ids.begin(), ids.end(), uint16_t(0x0313));
  };
  // Counts chunk requests alone, as other messages could be sent. Five seconds of timer time must
  // not bring another request once the last file has ended.
  auto before = gets();
  npc::Clock::Advance(5000);
  bus.Timer();
  EXPECT_EQ(gets(), before);
}

// ---------------------------------------------------------------- download

TEST_F(ZvspRecord, DownloadEventsProgressAndFailure) {
  Login(kCam, 0x0206);
  StartPlay(NPC_D_PVM_ORDER_REC_DOWNLOAD_START);
  const NPC_DWORD id = Cam().dwDownloadId;
  EXPECT_EQ(id & 0xFFFF, kCam & 0xFFFF);
  EXPECT_EQ(Cam().iCameraWorkMode, 3);
  // Fetches the events anew on each call, so back() is the newest state. Word 32 is the state: 1
  // at the start, 2 while running, 3 complete, 4 failed; word 36 is the percentage.
  auto states = [&] { return bus.Up(NPC_D_PVM_EVENT_REC_DOWNLOAD_STATE, kCam); };
  ASSERT_EQ(states().size(), 1u);
  EXPECT_EQ(GetLe32(states()[0], 28), id);
  EXPECT_EQ(GetLe32(states()[0], 32), 1u);
  Bytes item = FileItem("ch3-1000.rec", 10, 0);
  OpenAnswer(item);
  auto ans = bus.Up(0x260, kCam);
  ASSERT_EQ(ans.size(), 1u);
  EXPECT_EQ(GetLe32(ans[0], 16), 0u);
  // The answer returns the id that the later state and data events carry, so a receiver can match
  // them to this download.
  EXPECT_EQ(GetLe32(ans[0], 184), id);
  EXPECT_EQ(GetLe32(states().back(), 32), 2u);
  EXPECT_EQ(GetLe32(states().back(), 36), 0u);
  // Position 50 of the item's length 200: 25 %.
  Dev(Chunk(1, 1, 0, 0, 50, 30));
  EXPECT_EQ(GetLe32(states().back(), 32), 2u);
  EXPECT_EQ(GetLe32(states().back(), 36), 25u);
  auto data = bus.Up(NPC_D_PVM_EVENT_REC_DOWNLOAD_DATA, kCam);
  ASSERT_EQ(data.size(), 1u);
  ASSERT_EQ(data[0].size(), 96u + 30);
  EXPECT_EQ(GetLe32(data[0], 28), id);
  EXPECT_EQ(GetLe32(data[0], 32 + 4 * 2), 10u);    // H.264
  EXPECT_EQ(GetLe32(data[0], 32 + 4 * 3), 352u);
  EXPECT_EQ(GetLe32(data[0], 32 + 4 * 7), 1u);     // I-frame
  EXPECT_EQ(GetLe32(data[0], 32 + 4 * 13), 50u);
  EXPECT_EQ(GetLe32(data[0], 32 + 4 * 14), 200u);
  EXPECT_EQ(Slice(data[0], 96, 30), Slice(Chunk(1, 1, 0, 0, 50, 30), 64, 30));
  // File data: position in bytes of the size in kilobytes; the last chunk of
  // a request asks again with the same sequence number.
  NPC_DWORD seq = GetLe32(bus.SentOn(fileConn).back(), 28);
  // Half of 3000 x 1024 bytes is 1536000, hence 50 %. File data is measured by the byte position,
  // as opposed to the stream chunk above, which used the position word against the length of 200.
  Dev(Chunk(3, 0, 1, 0, 0, 10, 3000u * 1024 / 2));
  EXPECT_EQ(GetLe32(states().back(), 36), 50u);
  EXPECT_EQ(GetLe32(bus.Up(NPC_D_PVM_EVENT_REC_DOWNLOAD_DATA, kCam).back(), 32), 2u);
  EXPECT_EQ(GetLe32(bus.SentOn(fileConn).back(), 28), seq);
  // The connection drops before the end: failed, never complete.
  bus.DeviceClosed(fileConn, fileBus);
  EXPECT_EQ(GetLe32(states().back(), 32), 4u);
  EXPECT_EQ(Cam().iCameraWorkMode, 0);

  // A file of total 0 reports 0 %, its end 3 / 100; a later drop is no failure.
  StartPlay(NPC_D_PVM_ORDER_REC_DOWNLOAD_START);
  Bytes empty = item;
  // With a length of 0 the percentage cannot be formed by division and is reported as 0. The end
  // is recognised by the chunk's state 2 and not by the position reaching the total.
  PutLe32(empty, 164, 0);
  OpenAnswer(empty);
  Dev(Chunk(1, 1, 0, 0, 50, 5));
  EXPECT_EQ(GetLe32(states().back(), 36), 0u);
  Dev(Chunk(1, 2, 2, 0, 60, 5));
  EXPECT_EQ(GetLe32(states().back(), 32), 3u);
  EXPECT_EQ(GetLe32(states().back(), 36), 100u);
  EXPECT_EQ(GetLe32(bus.Up(NPC_D_PVM_EVENT_REC_DOWNLOAD_DATA, kCam).back(), 32 + 4 * 12), 1u);
  // The end was already reported, so closing the connection must add no further state event that
  // would turn a complete download into a failed one.
  size_t n = states().size();
  bus.DeviceClosed(fileConn, fileBus);
  EXPECT_EQ(states().size(), n);
}

}  // namespace
