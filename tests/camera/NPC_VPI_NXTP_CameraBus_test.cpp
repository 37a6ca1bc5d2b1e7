// The P2P-bus camera through the real bus and its transaction layer, with a
// scripted module as the device side: connect, live frames into the frame
// list, alarms, downloads, the disconnect notice, disconnect.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "npc/bus/NPC_NXTP_SynServer.h"
#include "npc/bus/NPC_PVM_Msg.h"
#include "npc/camera/NPC_VPI_NXTP_Camera.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "tests/bus/support/BusTestKit.h"
#include "tests/bus/support/ScriptedModule.h"
#include "tests/camera/support/FakeSynLayer.h"
#include "tests/support/ClockSteps.h"

namespace npc::test {
namespace {

constexpr NPC_DWORD kVendor = 3001;
using Bytes = std::vector<uint8_t>;

// Builds a zero-filled message of total bytes whose first 24 bytes are the header, so total must
// be at least 24. The body length is derived from it: a 97-byte media message gets dwBodyLen 73.
// Callers write their fields at offsets from the start of the message, so the body begins at 24.
Bytes Event(NPC_DWORD orderId, NPC_DWORD kind, size_t total) {
  Bytes m(total, 0);
  _NPC_S_PVM_ORDER_MSG_HEAD h;
  h.dwOrderId = orderId;
  h.dwMsgKind = kind;
  h.dwVendorId = kVendor;
  h.dwBodyLen = NPC_DWORD(total - 24);
  h.Write(m.data());
  return m;
}

// Polls every 5 ms of real time, so 5000 allows 1000 sleeps. The condition is tried once more
// after the last sleep, so a change during that sleep still counts.
bool WaitFor(const std::function<bool()>& cond, int ms) {
  for (int i = 0; i < ms / 5; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

class CameraBus : public ::testing::Test {
 protected:
  // The vendor module is registered and its script set before the bus is created, so the device
  // side is ready for the first order.
  void SetUp() override {
    NPC_F_LOG_SR_SetIfWriteLogToFile(NPC_FALSE);
    ScriptedModule::ResetScript();
    NPC_F_PVM_TEST_ResetVendorModules();
    ScriptedModule::Register(kVendor, "TEST");
    ScriptedModule::Script s;
    s.onOrder = [this](ScriptedModule& m, const Bytes& order) { OnOrder(m, order); };
    ScriptedModule::SetScript(s);
    syn_ = NPC_F_NXTP_SYN_CreateProtocolBusServer(0, "", 0, "", 0, "", 0, 0, "", 0, "", 0, 0,
                                                  nullptr, nullptr);
    ASSERT_NE(syn_, nullptr);
  }
  void TearDown() override {
    // The bus goes before the script is reset, because the script's handler captures this fixture.
    // The null check matters since GoogleTest runs TearDown even after a fatal failure in SetUp.
    if (syn_) NPC_F_NXTP_SYN_DestroyProtocolBusServer(syn_);
    NPC_F_PVM_TEST_ResetVendorModules();
    ScriptedModule::ResetScript();
  }

  // The device side: answers every order; a play order is followed by
  // kFrames video frames, a download start by data and state events.
  void OnOrder(ScriptedModule& m, const Bytes& order) {
    _NPC_S_PVM_ORDER_MSG_HEAD h;
    // The camera id takes bytes 24 to 27, right after the header, so an order below 28 bytes has
    // none and is dropped unanswered.
    if (!_NPC_S_PVM_ORDER_MSG_HEAD::Read(order.data(), order.size(), &h) || order.size() < 28)
      return;
    NPC_DWORD cam = RdLe32(order.data() + 24);
    if (h.dwOrderId == NPC_D_PVM_ORDER_REC_DOWNLOAD_START) {
      Bytes a = order;
      // The answer is the order itself with the download id 55 written at body offset 160, byte
      // 184 of the message. StartDown must later hand out this same id.
      WrLe32(a.data() + 24 + 160, 55);
      _NPC_S_PVM_ORDER_MSG_HEAD r = h;
      // Kind 1 turns the copy into an answer; the other header fields stay as they came in the
      // order.
      r.dwMsgKind = 1;
      r.Write(a.data());
      m.SendOrder(a);
      return;
    }
    // The answer goes out ahead of the frames, so the play call is answered before media arrives.
    m.Answer(order, 0);
    if (h.dwOrderId == NPC_D_PVM_ORDER_OPEN_REALPLAY) {
      for (int i = 0; i < kFrames; ++i) {
        // 97 bytes in all: 24 of header, 4 of camera id, 64 of frame head and 5 of payload, which
        // therefore starts at 92.
        Bytes f = Event(NPC_D_PVM_ORDER_MEDIA_DATA, 0, 92 + 5);
        WrLe32(f.data() + 24, cam);
        Bytes head = FrameHead(0, i == 0 ? 1 : 2, 1280, 720);
        std::memcpy(f.data() + 28, head.data(), 64);
        // The last payload byte carries the frame's index, so the test notices a lost or reordered
        // frame.
        f[92 + 4] = NPC_BYTE(i);
        m.SendOrder(f);
      }
    }
  }

  static constexpr int kFrames = 25;
  NPC_HANDLE syn_ = nullptr;
};

TEST_F(CameraBus, ConnectPlayFramesEventsDisconnect) {
  NPC_C_VPI_NXTP_Camera cam(syn_, "DEV-1", kVendor, "admin", "pw", "VendorId=3001,DevIp=10.0.0.9",
                            1, 3000, 10);
  ASSERT_EQ(cam.NPC_F_MPI_MON_Camera_Connect(6000), 0);
  ASSERT_EQ(cam.NPC_F_MPI_MON_Camera_Play(0, 0), 0);
  // Waits until all 25 frames are in the list before taking one, so a null frame in the loop below
  // is a real failure and not a matter of timing.
  ASSERT_TRUE(WaitFor([&] { return cam.NPC_F_MPI_MON_Camera_GetResidualFrameNum(1) == kFrames; },
                      5000));
  for (int i = 0; i < kFrames; ++i) {
    _NPC_S_MPI_MON_MEDIA_FRAME* f = cam.NPC_F_MPI_MON_Camera_GetMediaFrame(1);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->tHead.dwWidth, 1280u);
    EXPECT_EQ(f->tHead.dwFrameType, i == 0 ? 1u : 2u);
    ASSERT_EQ(f->iMediaDataLen, 5);
    EXPECT_EQ(f->pMediaData[4], i);
    cam.NPC_F_MPI_MON_Camera_ReleaseFrameData(f);
  }

  // An alarm, re-packed by the layer, reaches the alarm list with the
  // camera's own device identifier.
  ScriptedModule* m = ModuleOf(kVendor);
  ASSERT_NE(m, nullptr);
  // The id the camera was given is read from the first order the module recorded. Events sent by
  // hand below need it at offset 24 to reach this camera.
  NPC_DWORD camId = RdLe32(m->Orders().front().data() + 24);
  Bytes alarm = Event(NPC_D_PVM_ORDER_ALARM_DATA, 0, 600);
  WrLe32(alarm.data() + 24, camId);
  WrLe32(alarm.data() + 60, 2);
  // The six letters need no terminator of their own, as the rest of the 600 bytes is zero.
  std::memcpy(alarm.data() + 80, "motion", 6);
  m->SendOrder(alarm);
  _NPC_S_MPI_MON_ALARM_DATA* a = cam.NPC_F_MPI_MON_Camera_GetAlarmInfo(5000);
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a->tHead.sDevId, "DEV-1");
  EXPECT_EQ(a->tHead.dwAlarmType, 2u);
  EXPECT_STREQ(a->pAlarmText, "motion");
  cam.NPC_F_MPI_MON_Camera_ReleaseAlarmBuf(a);

  // A download: the answer's id, then its data and state.
  NPC_DWORD down = 0;
  // Success is 1 here, while connect and play return 0.
  ASSERT_EQ(cam.NPC_F_MPI_MON_Camera_RecFile_StartDown("f.h264", 0, nullptr, nullptr, &down), 1);
  EXPECT_EQ(down, 55u);
  // The payload follows 96 bytes of header and fields, with the download id at 28, so three bytes
  // of data make a 99-byte message.
  Bytes d = Event(NPC_D_PVM_EVENT_REC_DOWNLOAD_DATA, 2, 96 + 3);
  WrLe32(d.data() + 24, camId);
  WrLe32(d.data() + 28, 55);
  std::memcpy(d.data() + 96, "abc", 3);
  m->SendOrder(d);
  Bytes st = Event(NPC_D_PVM_EVENT_REC_DOWNLOAD_STATE, 2, 40);
  WrLe32(st.data() + 24, camId);
  WrLe32(st.data() + 28, 55);
  // Offset 32 holds the state and 36 the percentage; the queries below must return these as 1 and
  // 40.
  WrLe32(st.data() + 32, 1);
  WrLe32(st.data() + 36, 40);
  m->SendOrder(st);
  _NPC_S_MPI_MON_MEDIA_FRAME* df = cam.NPC_F_MPI_MON_Camera_RecFile_GetDownFrameData(55, 5000);
  ASSERT_NE(df, nullptr);
  EXPECT_EQ(df->iMediaDataLen, 3);
  cam.NPC_F_MPI_MON_Camera_ReleaseFrameData(df);
  // The state event is a separate message that may arrive after the data frame, so the percentage
  // is polled. Once it reads 40 the state can be checked directly.
  EXPECT_TRUE(WaitFor([&] { return cam.NPC_F_MPI_MON_Camera_RecFile_GetDownPercent(55) == 40; },
                      5000));
  EXPECT_EQ(cam.NPC_F_MPI_MON_Camera_RecFile_QueryDownState(55), 1);
  cam.NPC_F_MPI_MON_Camera_RecFile_StopDown(55);

  // The device connection closes: state 3, cause 7.
  Bytes bye = Event(NPC_D_PVM_ORDER_NOTIFY_DISCONNECT, 0, 96);
  WrLe32(bye.data() + 24, camId);
  // The device's reason 1005 must come out of the camera as cause 7.
  WrLe32(bye.data() + 28, 1005);
  m->SendOrder(bye);
  ASSERT_TRUE(WaitFor([&] { return cam.NPC_F_MPI_MON_Camera_GetState() == 3; }, 5000));
  EXPECT_EQ(cam.NPC_F_MPI_MON_Camera_GetDisconnectCause(), 7);
  // Disconnecting after the device has already gone still takes the state from 3 to 0 and still
  // sends a disconnect order, the last one the module records.
  cam.NPC_F_MPI_MON_Camera_Disconnect();
  EXPECT_EQ(cam.NPC_F_MPI_MON_Camera_GetState(), 0);
  size_t n = m->Orders().size();
  ASSERT_GE(n, 1u);
  EXPECT_EQ(RdLe32(m->Orders().back().data()), NPC_DWORD(NPC_D_PVM_ORDER_CAMERA_DISCONNECT));
}

TEST_F(CameraBus, AnOrderNobodyAnswersTimesOut) {
  ScriptedModule::Script s;
  s.onOrder = [](ScriptedModule&, const Bytes&) {};  // the device stays silent
  ScriptedModule::SetScript(s);
  // The bus from SetUp is replaced so that the whole test runs on a bus created under the silent
  // script.
  NPC_F_NXTP_SYN_DestroyProtocolBusServer(syn_);
  syn_ = NPC_F_NXTP_SYN_CreateProtocolBusServer(0, "", 0, "", 0, "", 0, 0, "", 0, "", 0, 0,
                                                nullptr, nullptr);
  ASSERT_NE(syn_, nullptr);
  // The 30 s connect wait and the disconnect's 32 s on the manual clock, in
  // one-second steps, each once the caller and the bus worker wait.
  Clock::UseManual();
  NPC_C_VPI_NXTP_Camera cam(syn_, "DEV-1", kVendor, "", "", "VendorId=3001", 1, 1000, 10);
  // -1 stands for a call that has not returned yet; both the stepping below and the fallback after
  // it test for it.
  std::atomic<NPC_INT> result{-1};
  std::thread caller([&] {
    // The name must match the one given to StepClockUntil, which holds each step until this thread
    // is waiting.
    Clock::SetWaiterName("cam-connect");
    result = cam.NPC_F_MPI_MON_Camera_Connect(0);
  });
  const int64_t waited = StepClockUntil([&] { return result.load() != -1; }, 1000, 120000,
                                        {"cam-connect", "bus-worker"});
  if (result == -1) Clock::Advance(1000000000);  // ends the caller's wait: the test fails below
  caller.join();
  EXPECT_EQ(result, 6);
  // With waits of 30 s and 32 s the call must take between 62000 and 64000 ms of manual time; the
  // upper margin is two clock steps.
  EXPECT_GE(waited, NPC_D_VPI_NXTP_CONNECT_WAIT_MS + NPC_D_VPI_NXTP_DISCONNECT_WAIT_MS);
  EXPECT_LE(waited, NPC_D_VPI_NXTP_CONNECT_WAIT_MS + NPC_D_VPI_NXTP_DISCONNECT_WAIT_MS + 2000);
  // The clean-up's disconnect order is not answered either and has the
  // last word.
  char text[128];
  EXPECT_EQ(cam.NPC_F_MPI_MON_Camera_GetLastError(sizeof text, text), 6);
  EXPECT_STREQ(text, "Disconnect camera call fail, [251]Other error.");
  EXPECT_EQ(cam.NPC_F_MPI_MON_Camera_GetState(), 0);
  // The clock is shared by the whole process, so real time is restored for later tests. The checks
  // made under the manual clock are EXPECTs, which do not return early and skip this line.
  Clock::UseReal();
}

}  // namespace
}  // namespace npc::test
