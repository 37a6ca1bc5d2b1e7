// The module kit: slot ids, the saved order, the senders' messages, the
// I-frame gate and the bounded buffer; and the fake bus's piece cutting.
#include <gtest/gtest.h>

#include <set>

#include "npc/protocols/kit/NPC_PVM_DP_Kit.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "tests/bus/support/BusTestKit.h"
#include "tests/protocols/DpFakeBus.h"

using namespace npc::dp;
using namespace npc::test::kit;

namespace {

// Tests the kit classes one by one. Where a class sends messages, its sender gets Captured::Cb as
// callback, and the bytes are then read back at fixed offsets, so these checks pin the wire layout
// as well as the return values. Only the last test runs a module, Recorder, behind the fake bus.
// The saved order and repeat log tests put the shared static clock on manual first and back to
// real at the end, because age is what they measure.
struct Rec {
  int value = 0;
};

// The object's own address is the callback's user pointer, so it must outlive each sender that was
// initialised with it.
struct Captured {
  std::vector<std::pair<NPC_INT, Bytes>> events;
  static void Cb(void* u, NPC_INT cls, NPC_DWORD, const NPC_BYTE* m, NPC_INT n) {
    // The bytes are copied here, so a test can read a message after the send call has returned.
    static_cast<Captured*>(u)->events.emplace_back(cls, Bytes(m, m + n));
  }
};

// An id holds the slot index in its low 16 bits and a nonzero generation above them, so a stale id
// can be told from the slot's present one.
TEST(KitSlots, IdsNameOnlyTheRecordTheyWereGivenTo) {
  SlotTable<Rec, 4> t;
  std::set<NPC_DWORD> ids;
  std::vector<NPC_DWORD> live;
  for (int i = 0; i < 4; ++i) {
    auto* s = t.Create();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->id & 0xFFFF, NPC_DWORD(i));
    EXPECT_NE(s->id >> 16, 0u);
    // Starts at 1, so that the 0 found after reuse proves the record was reset.
    s->rec.value = i + 1;
    live.push_back(s->id);
  }
  EXPECT_EQ(t.Create(), nullptr);  // full
  // Index 0 is in use here, but a live generation is not 0, so id 0 finds nothing.
  EXPECT_EQ(t.Find(0), nullptr);
  NPC_DWORD old = live[2];
  t.Free(old);
  EXPECT_EQ(t.Find(old), nullptr);
  // The slot is reused with a fresh record and a new generation.
  auto* again = t.Create();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->id & 0xFFFF, 2u);
  EXPECT_EQ(again->rec.value, 0);
  // If the generation came round to the same value, the old id would rightly find the new record,
  // so the check is made only when the ids differ.
  if (again->id != old) {
    EXPECT_EQ(t.Find(old), nullptr);
  }
  EXPECT_EQ(t.Find(live[1] ^ 0x10000), nullptr);  // right slot, wrong generation
  EXPECT_EQ(t.Find(0x7FFF0004u), nullptr);        // beyond the table
  EXPECT_EQ(t.Find(live[1])->rec.value, 2);
  // Four created, one freed and one created again: 4 - 1 + 1 = 4.
  EXPECT_EQ(t.Used(), 4u);
}

TEST(KitSender, MessagesAndTheSavedOrderAnsweredOnce) {
  Captured c;
  NPC_C_PVM_DP_Sender out;
  EXPECT_FALSE(out.SendUp(reinterpret_cast<const uint8_t*>("x"), 1));  // no callback yet
  out.Init(2190, &Captured::Cb, &c);
  ASSERT_TRUE(out.Connect("", "10.0.0.1", 37777, 0x10005, 3));
  _NPC_S_PVM_NET_MSG_TCP_CONNECT conn;
  // The refused SendUp left no event, so the connect message is events[0].
  ASSERT_TRUE(_NPC_S_PVM_NET_MSG_TCP_CONNECT::Decode(c.events[0].second.data(), c.events[0].second.size(), &conn));
  EXPECT_EQ(c.events[0].first, NPC_D_PVM_EVENT_CLASS_NET_MSG);
  EXPECT_EQ(conn.sAddress, "10.0.0.1");
  EXPECT_EQ(conn.usPort, 37777);
  EXPECT_EQ(conn.dwModuleConnId, 0x10005u);
  EXPECT_EQ(conn.tOptions.MediaTransMode(), 3);
  EXPECT_FALSE(out.Connect("", "10.0.0.1", 1, 0, 0));   // id 0 names nothing
  EXPECT_FALSE(out.Connect("", "10.0.0.1", 1, 5, 8));   // no such transport mode
  EXPECT_FALSE(out.SendData(1, 2, nullptr, 0));

  _NPC_S_MON_MEDIA_FRAME_HEAD h;
  h.dwFrameType = 1;
  h.dwDataLen = 3;
  c.events.clear();
  const uint8_t payload[3] = {7, 8, 9};
  ASSERT_TRUE(out.SendMedia(0x42, h, payload, 3));
  const Bytes& m = c.events[0].second;
  // The payload starts at 92, so 3 bytes of it make 95. The length word at 20 leaves out the first
  // 24 bytes: 95 - 24 = 71.
  ASSERT_EQ(m.size(), 95u);
  EXPECT_EQ(GetLe32(m, 0), NPC_D_PVM_ORDER_MEDIA_DATA);
  EXPECT_EQ(GetLe32(m, 12), 2190u);
  EXPECT_EQ(GetLe32(m, 20), 71u);
  EXPECT_EQ(GetLe32(m, 24), 0x42u);
  // The frame head starts at 28 and its frame type lies 28 bytes into it, so at 56 in the message.
  EXPECT_EQ(GetLe32(m, 28 + 28), 1u);
  EXPECT_EQ(GetLe32(m, 88), 3u);
  EXPECT_EQ(Bytes(m.begin() + 92, m.end()), Bytes(payload, payload + 3));

  // This also destroys the message that m refers to, so m must not be read below.
  c.events.clear();
  ASSERT_TRUE(out.SendDisconnectNotice(0x42, 1005, std::string(100, 'x')));
  const Bytes& n = c.events[0].second;
  // The 100 characters cannot fit in 96 bytes: the text is cut and the size stays fixed.
  ASSERT_EQ(n.size(), 96u);
  EXPECT_EQ(GetLe32(n, 20), 72u);
  EXPECT_EQ(GetLe32(n, 28), 1005u);
  EXPECT_EQ(n[95], 0);  // the text keeps its terminator

  NPC_C_PVM_DP_SavedOrder saved;
  EXPECT_FALSE(saved.Answer(out, 0));  // nothing saved, nothing sent
  Bytes order = MakeOrder(NPC_D_PVM_ORDER_OPEN_REALPLAY, 2190, 0x42, 12, 0x80000007u);
  ASSERT_TRUE(saved.Save(order.data(), order.size()));
  EXPECT_EQ(saved.OrderId(), NPC_D_PVM_ORDER_OPEN_REALPLAY);
  c.events.clear();
  // The answer copies the saved transaction id and empties the store, which is why the next Answer
  // sends nothing.
  EXPECT_TRUE(saved.Answer(out, 1003));
  EXPECT_FALSE(saved.Answer(out, 0));
  ASSERT_EQ(c.events.size(), 1u);
  const Bytes& a = c.events[0].second;
  EXPECT_EQ(GetLe32(a, 4), NPC_D_PVM_ORDER_MSG_TYPE_RESPONSE);
  EXPECT_EQ(GetLe32(a, 8), 0x80000007u);
  EXPECT_EQ(GetLe32(a, 16), 1003u);
  // 23 bytes is one short of an order head. Nothing is pending by now, so the length alone causes
  // the refusal.
  EXPECT_FALSE(saved.Save(order.data(), 23));
}

// One order waits at a time: a second is refused at once and never
// overwrites the first; an order that waited 120 s is answered as timed out
// and the new one goes ahead. Each order gets exactly one answer.
TEST(KitSavedOrder, ASecondOrderIsRefusedAndAStaleOneTimesOut) {
  npc::Clock::UseManual();
  Captured c;
  NPC_C_PVM_DP_Sender out;
  out.Init(2190, &Captured::Cb, &c);
  NPC_C_PVM_DP_SavedOrder saved;
  Bytes first = MakeOrder(NPC_D_PVM_ORDER_START_TALK, 2190, 0x42, 12, 0x80000001u);
  Bytes second = MakeOrder(NPC_D_PVM_ORDER_QUERY_RECFILE, 2190, 0x42, 12, 0x80000002u);
  EXPECT_FALSE(saved.RefuseIfBusy(out, first.data(), first.size(), 7, 9));  // nothing waits
  ASSERT_TRUE(saved.Save(first.data(), first.size()));
  EXPECT_FALSE(saved.Save(second.data(), second.size()));  // never overwritten
  EXPECT_EQ(saved.OrderId(), NPC_D_PVM_ORDER_START_TALK);
  npc::Clock::Advance(NPC_C_PVM_DP_SavedOrder::kStaleMs - 1);
  // True means the new order has already been answered, with 7, and the caller must drop it.
  EXPECT_TRUE(saved.RefuseIfBusy(out, second.data(), second.size(), 7, 9));
  ASSERT_EQ(c.events.size(), 1u);
  EXPECT_EQ(GetLe32(c.events[0].second, 8), 0x80000002u);  // the new order, refused
  EXPECT_EQ(GetLe32(c.events[0].second, 16), 7u);
  npc::Clock::Advance(1);
  // The age is now exactly kStaleMs, which counts as stale. The result is false although an answer
  // went up, because that answer, 9, belongs to the old order and the new one may be saved.
  EXPECT_FALSE(saved.RefuseIfBusy(out, second.data(), second.size(), 7, 9));
  ASSERT_EQ(c.events.size(), 2u);
  EXPECT_EQ(GetLe32(c.events[1].second, 8), 0x80000001u);  // the waiting one, timed out
  EXPECT_EQ(GetLe32(c.events[1].second, 16), 9u);
  EXPECT_FALSE(saved.Pending());
  EXPECT_TRUE(saved.Save(second.data(), second.size()));
  npc::Clock::UseReal();
}

TEST(KitGate, NothingPassesBeforeTheFirstIFrame) {
  NPC_C_PVM_DP_IFrameGate gate;
  _NPC_S_MON_MEDIA_FRAME_HEAD audio, p, i, iAudio;
  audio.dwMediaType = 1;
  p.dwFrameType = 2;
  i.dwFrameType = 1;
  iAudio.dwMediaType = 1;
  iAudio.dwFrameType = 1;  // an audio head with a frame type is no I-frame
  EXPECT_FALSE(gate.Pass(audio));
  EXPECT_FALSE(gate.Pass(p));
  EXPECT_FALSE(gate.Pass(iAudio));
  // The I-frame opens the gate and passes itself; P-frames and audio then follow until Reset.
  EXPECT_TRUE(gate.Pass(i));
  EXPECT_TRUE(gate.Pass(p));
  EXPECT_TRUE(gate.Pass(audio));
  gate.Reset();
  EXPECT_FALSE(gate.Pass(p));
}

TEST(KitRecvBuffer, BoundedAppendAndConsume) {
  NPC_C_PVM_DP_RecvBuffer b(10);
  const uint8_t d[11] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  EXPECT_TRUE(b.Append(d, 6));
  EXPECT_FALSE(b.Append(d, 5));  // would pass the bound: nothing appended
  EXPECT_EQ(b.Size(), 6u);
  // 6 + 4 fills the bound of 10 exactly and is accepted; 6 + 5 was not.
  EXPECT_TRUE(b.Append(d, 4));
  b.Consume(3);
  EXPECT_EQ(b.Size(), 7u);
  EXPECT_EQ(b.Data()[0], 3);
  // The buffer holds 3 4 5 0 1 2 3, so the last two bytes are 2 and 3.
  b.KeepTail(2);
  EXPECT_EQ(b.Size(), 2u);
  EXPECT_EQ(b.Data()[0], 2);
  // Consuming more than is held empties the buffer instead of wrapping the size.
  b.Consume(100);
  EXPECT_EQ(b.Size(), 0u);
  EXPECT_FALSE(NPC_C_PVM_DP_RecvBuffer(4).Append(d, 11));
}

// A module that records what it is given.
class Recorder final : public NPC_I_PVM_DevProtocol {
 public:
  NPC_BOOL NPC_F_PVM_InitDevProtocolModule(NPC_INT, NPC_PVM_EventCallback, void*) override { return 1; }
  void NPC_F_PVM_UninitDevProtocolModule() override {}
  void NPC_F_PVM_InputNetData(const NPC_BYTE* m, NPC_INT n) override { net.emplace_back(m, m + n); }
  void NPC_F_PVM_InputUpOrderData(const NPC_BYTE*, NPC_INT) override {}
  void NPC_F_PVM_Timer() override { ++ticks; }
  std::vector<Bytes> net;
  int ticks = 0;
};

TEST(KitRepeatLog, ARunOfTheSameLineIsWrittenOnceAndItsRepeatsToldWithTheNext) {
  npc::Clock::UseManual();
  npc::test::LogCapture log;
  NPC_C_PVM_DP_RepeatLog rl;
  for (int i = 0; i < 1000; ++i) rl.Write("[HZDH] state error.", 2);
  // The first of the 1000 calls is written and the other 999 are only counted.
  EXPECT_EQ(rl.Held(), 999u);
  rl.Write("[HZDH] other.", 2);
  EXPECT_EQ(log.Count("[HZDH] state error."), 2);  // the line and its summary
  EXPECT_EQ(log.Count("[HZDH] state error. (repeated 999 times)"), 1);
  EXPECT_EQ(log.Count("[HZDH] other."), 1);
  // A run lasts 10 s: the same line after that is written again.
  npc::Clock::Advance(NPC_C_PVM_DP_RepeatLog::kRunMs - 1);
  rl.Write("[HZDH] other.", 2);
  EXPECT_EQ(log.Count("[HZDH] other."), 1);
  npc::Clock::Advance(1);
  rl.Write("[HZDH] other.", 2);
  EXPECT_EQ(log.Count("[HZDH] other. (repeated 1 times)"), 1);
  // The first line, the summary and the line written again all contain this text, hence 3.
  EXPECT_EQ(log.Count("[HZDH] other."), 3);
  EXPECT_EQ(rl.Held(), 0u);
  npc::Clock::UseReal();
}

TEST(KitFakeBus, CutsDeviceBytesByThePatternAndCarriesTheBacklog) {
  auto bus = DpFakeBus::Make<Recorder>(1234);
  auto& rec = static_cast<Recorder&>(bus->Module());
  bus->split = {1, 3};
  bus->backlog = 777;
  Bytes data(10);
  for (size_t k = 0; k < data.size(); ++k) data[k] = uint8_t(k);
  bus->DeviceBytes(5, 6, data);
  std::vector<size_t> sizes;
  Bytes joined;
  for (const Bytes& m : rec.net) {
    _NPC_S_PVM_NET_MSG_SEND_DATA d;
    ASSERT_TRUE(_NPC_S_PVM_NET_MSG_SEND_DATA::Decode(m.data(), m.size(), &d));
    EXPECT_EQ(d.dwAuxWord, 777u);
    sizes.push_back(d.dwDataLen);
    joined.insert(joined.end(), d.pData, d.pData + d.dwDataLen);
  }
  // The pattern repeats until the data ends: 1 + 3 + 1 + 3 + 1 is 9, so the last piece of 3 is cut
  // to the 1 byte left.
  EXPECT_EQ(sizes, (std::vector<size_t>{1, 3, 1, 3, 1, 1}));
  EXPECT_EQ(joined, data);
  rec.net.clear();
  bus->Redirect(5, 6);
  ASSERT_EQ(rec.net.size(), 1u);
  EXPECT_EQ(GetLe32(rec.net[0], 0), NPC_D_PVM_NET_MSG_NET_REDIRECT_DATA);
  bus->UseManualClock();
  uint64_t t0 = npc::Clock::NowMs();
  bus->Advance(120000);
  EXPECT_EQ(npc::Clock::NowMs() - t0, 120000u);
  // One Advance ticks the timer once however far it jumps, so a test that needs many ticks has to
  // advance in steps.
  EXPECT_EQ(rec.ticks, 1);
}

}  // namespace
