// The bus core and the transaction layer with the scripted module beside
// the placeholders: start and teardown, routing of orders and events,
// wait slots, camera records and the getters and setters.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "npc/bus/NPC_NXTP_McServer.h"
#include "npc/bus/NPC_NXTP_SynServer.h"
#include "npc/bus/NPC_PVM_Msg.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "tests/bus/support/BusTestKit.h"
#include "tests/bus/support/ScriptedModule.h"
#include "tests/support/ClockWatchdog.h"

namespace npc::test {
namespace {

constexpr NPC_DWORD kVendor = 3001;
// Vendor 0 gets a module of its own so that a test calling with vendor 0 can tell an order served
// by the bus from one routed to a module.
constexpr NPC_DWORD kVendorZero = 0;

// Records what the layer passes to its client callback. The mutex is needed because the callback
// runs on a bus thread while the test thread reads the count.
struct ClientLog {
  std::mutex mu;
  std::vector<std::vector<uint8_t>> msgs;
  static void Cb(void* user, const NPC_BYTE* msg, NPC_INT len) {
    auto* self = static_cast<ClientLog*>(user);
    std::lock_guard<std::mutex> lk(self->mu);
    self->msgs.emplace_back(msg, msg + len);
  }
  size_t Size() {
    std::lock_guard<std::mutex> lk(mu);
    return msgs.size();
  }
};

// The first argument 0 leaves the choice of the local UDP port to the bus. An empty srvName starts
// it without a cloud server, so no network check runs and the login counts as over.
// SettersAndGetters reads "flag-text" back, so the two must change together.
NPC_HANDLE CreateSyn(ClientLog* client, const char* srvName = "") {
  return NPC_F_NXTP_SYN_CreateProtocolBusServer(0, srvName, 8300, "", 0, "flag-text", 1, 2, "user",
                                                7, "client", 0, 0, ClientLog::Cb, client);
}

// Reaches through the transaction layer's handle to the bus state below it. The pointer is good
// only until the handle is destroyed, so fetch it again after each start.
_NPC_S_NXTP_MCSERVER_DATA* BusOf(NPC_HANDLE syn) {
  return static_cast<_NPC_S_NXTP_MCSERVER_DATA*>(static_cast<_NPC_S_NXTP_SYN_MODULE_DATA*>(syn)->hBus);
}

// The camera id goes little-endian into the first four bytes and the rest is 0xAB filler, so the
// default body has 12 bytes. Tests compare these bytes with the answer to see that the right body
// came back.
std::vector<uint8_t> CameraBody(NPC_DWORD cameraId, size_t extra = 8) {
  std::vector<uint8_t> b(4 + extra, 0xAB);
  WrLe32(b.data(), cameraId);
  return b;
}

// An unasked event of the test module for a camera.
std::vector<uint8_t> Event(NPC_DWORD orderId, NPC_DWORD cameraId, size_t total) {
  // The message is a 24-byte head followed by the body, whose first field is the camera id. A
  // total of 32 therefore gives a body length of 8, and total must be at least 28 or the last
  // write runs past the vector.
  std::vector<uint8_t> m(total, 0);
  _NPC_S_PVM_ORDER_MSG_HEAD h;
  h.dwOrderId = orderId;
  h.dwVendorId = kVendor;
  h.dwBodyLen = NPC_DWORD(total - 24);
  h.Write(m.data());
  WrLe32(m.data() + 24, cameraId);
  return m;
}

class BusCore : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears the script and counters of the previous test before the two modules are registered.
    // The registrations must be in place before Start, which looks both modules up.
    ScriptedModule::ResetScript();
    NPC_F_PVM_TEST_ResetVendorModules();
    ScriptedModule::Register(kVendor, "TEST");
    ScriptedModule::Register(kVendorZero, "ZERO");
  }
  void TearDown() override {
    Clock::UseReal();  // waits on a stopped clock would never end
    // The bus goes down before the registrations and the script are reset, because its modules and
    // worker may use them until the destroy call returns.
    if (syn_) NPC_F_NXTP_SYN_DestroyProtocolBusServer(syn_);
    syn_ = nullptr;
    NPC_F_PVM_TEST_ResetVendorModules();
    ScriptedModule::ResetScript();
  }
  // An ASSERT here leaves only this helper, not the test that called it. Callers therefore wrap it
  // in ASSERT_NO_FATAL_FAILURE, which ends the test before it uses a null handle or module.
  void Start(const char* srvName = "") {
    syn_ = CreateSyn(&client_, srvName);
    ASSERT_NE(syn_, nullptr);
    module_ = ModuleOf(kVendor);
    zero_ = ModuleOf(kVendorZero);
    ASSERT_NE(module_, nullptr);
    ASSERT_NE(zero_, nullptr);
  }
  // Sends one order and blocks for its answer. The tests see 0 for an answered call, 251 when
  // waitMs runs out and -3 when no wait slot is free; the module's own result comes back
  // separately in *result.
  NPC_INT Call(NPC_DWORD orderId, NPC_DWORD vendor, const std::vector<uint8_t>& body,
               NPC_INT* result, std::vector<uint8_t>* answer, NPC_INT waitMs = 3000) {
    NPC_BYTE* buf = nullptr;
    NPC_INT cap = 0, len = 0;
    NPC_INT ret = NPC_F_NXTP_SYN_CallRemoteProcess(syn_, orderId, vendor, body.data(),
                                                   NPC_INT(body.size()), result, &buf, &cap, &len,
                                                   waitMs);
    // The answer is copied out first because the layer's buffer is handed back on the next line,
    // whether or not the call succeeded.
    if (answer && buf) answer->assign(buf, buf + len);
    NPC_F_NXTP_SYN_ReleaseDataBuf(buf);
    return ret;
  }

  // The module keeps every order it gets, unanswered.
  static void HoldOrders(std::mutex* mu, std::vector<ScriptedModule::Bytes>* held) {
    // The script keeps the two raw pointers and uses them from the bus's thread, so the mutex and
    // the vector must outlive every order that can still arrive.
    ScriptedModule::Script s;
    s.onOrder = [mu, held](ScriptedModule&, const ScriptedModule::Bytes& o) {
      std::lock_guard<std::mutex> lk(*mu);
      held->push_back(o);
    };
    ScriptedModule::SetScript(s);
  }
  void Stop() {
    // A manual clock left on would keep the teardown waiting for time that no longer moves.
    // Clearing syn_ afterwards keeps TearDown from destroying the same handle twice.
    Clock::UseReal();
    if (syn_) NPC_F_NXTP_SYN_DestroyProtocolBusServer(syn_);
    syn_ = nullptr;
  }
  // Stops the bus before the callbacks' objects of a test go away.
  struct StopAtExit {
    // Declare it after the objects the callbacks use: locals are destroyed in reverse order, so
    // the bus then stops first. This also holds when an ASSERT returns from the middle of a test.
    explicit StopAtExit(BusCore* t) : t_(t) {}
    ~StopAtExit() { t_->Stop(); }
    BusCore* t_;
  };

  ClientLog client_;
  NPC_HANDLE syn_ = nullptr;
  // Both are borrowed from the running bus, which destroys its modules on teardown; they dangle
  // after Stop until the next Start sets them again.
  ScriptedModule* module_ = nullptr;
  ScriptedModule* zero_ = nullptr;
};

TEST_F(BusCore, StartAndTeardownLeaveNoDescriptorAndCreateEveryModuleOnce) {
  int fdsBefore = CountFds();
  // The second round shows that a full start works after a teardown in the same process.
  // ResetScript sets the counters back, so each round expects 2 again, one module for each
  // registered vendor.
  for (int round = 0; round < 2; ++round) {
    ScriptedModule::ResetScript();
    ASSERT_NO_FATAL_FAILURE(Start());
    _NPC_S_NXTP_MCSERVER_DATA* bus = BusOf(syn_);
    // An automatically chosen port lies in a window of 10000 ports, from 20032 to 20032 + 9999 =
    // 30031.
    EXPECT_GE(bus->usLocalUdpPort, 20032);
    EXPECT_LE(bus->usLocalUdpPort, 30031);
    // Several timer calls prove that the worker is really running, so the teardown below stops a
    // live bus and not one that has barely started.
    EXPECT_TRUE(WaitUntil([&] { return module_->TimerCalls() > 3; }, 2000));
    EXPECT_GT(module_->InitCalls(), 0);
    NPC_F_NXTP_SYN_DestroyProtocolBusServer(syn_);
    syn_ = nullptr;
    EXPECT_EQ(ScriptedModule::Created(), 2);
    EXPECT_EQ(ScriptedModule::Destroyed(), 2);
    EXPECT_TRUE(ScriptedModule::Live().empty());
  }
  EXPECT_EQ(CountFds(), fdsBefore);
}

TEST_F(BusCore, FixedLocalPortIsUsed) {
  // A first argument other than 0 is used as the local port itself. Storing the handle in syn_
  // leaves its destruction to TearDown, even if a check fails.
  syn_ = NPC_F_NXTP_SYN_CreateProtocolBusServer(24567, "", 0, "", 0, "", 0, 0, "", 0, "", 0, 0,
                                                nullptr, nullptr);
  ASSERT_NE(syn_, nullptr);
  EXPECT_EQ(BusOf(syn_)->usLocalUdpPort, 24567);
}

TEST_F(BusCore, OrderReachesSlot3AndItsAnswerComesBackOnTheWorker) {
  std::atomic<std::thread::id> moduleThread{};
  ScriptedModule::Script s;
  s.onOrder = [&](ScriptedModule& m, const ScriptedModule::Bytes& order) {
    moduleThread = std::this_thread::get_id();
    // The response repeats the 12-byte request body after the 24-byte head, 36 bytes in all. The
    // extra byte makes it 37, so the body length at offset 20 must be rewritten to 13 to agree
    // with the real size.
    ScriptedModule::Bytes answer = NPC_F_PVM_ORDER_MakeResponse(order.data(), order.size(), 17);
    answer.push_back(0x5A);  // an answer body longer than the request's
    WrLe32(answer.data() + 20, NPC_DWORD(answer.size() - 24));
    m.SendOrder(answer);
  };
  ScriptedModule::SetScript(s);
  ASSERT_NO_FATAL_FAILURE(Start());
  NPC_INT result = -1;
  std::vector<uint8_t> answer;
  std::vector<uint8_t> body = CameraBody(0x1234);
  ASSERT_EQ(Call(NPC_D_PVM_ORDER_OPEN_REALPLAY, kVendor, body, &result, &answer), 0);
  EXPECT_EQ(result, 17);
  ASSERT_EQ(answer.size(), body.size() + 1);
  EXPECT_TRUE(std::equal(body.begin(), body.end(), answer.begin()));
  // The order was handled on another thread than the one blocked in Call, which is why
  // moduleThread has to be atomic.
  EXPECT_NE(moduleThread.load(), std::this_thread::get_id());
  ASSERT_EQ(module_->Orders().size(), 1u);
  _NPC_S_PVM_ORDER_MSG_HEAD h;
  ASSERT_TRUE(_NPC_S_PVM_ORDER_MSG_HEAD::Read(module_->Orders()[0].data(), 24, &h));
  EXPECT_EQ(h.dwOrderId, NPC_D_PVM_ORDER_OPEN_REALPLAY);
  EXPECT_EQ(h.dwVendorId, kVendor);
  // Bit 31 marks the id of a call that waits for its answer. Sends without a wait have it clear,
  // as NoWaitIdsHaveBit31ClearAndTheirAnswersReachNobody checks.
  EXPECT_NE(h.dwTransId & 0x80000000u, 0u);
  EXPECT_TRUE(zero_->Orders().empty());
}

TEST_F(BusCore, UpCallbackRunsOnTheWorker) {
  struct Up {
    std::atomic<std::thread::id> thread{};
    std::atomic<int> n{0};
    static void Cb(void* u, const NPC_BYTE*, NPC_INT) {
      auto* self = static_cast<Up*>(u);
      self->thread = std::this_thread::get_id();
      ++self->n;
    }
  } up;
  std::atomic<std::thread::id> moduleThread{};
  ScriptedModule::Script s;
  s.onOrder = [&](ScriptedModule& m, const ScriptedModule::Bytes& order) {
    moduleThread = std::this_thread::get_id();
    m.Answer(order, 0);
  };
  ScriptedModule::SetScript(s);
  // This test uses the bus directly, without the transaction layer, so the module's answer goes
  // straight to Up::Cb and is not matched to a wait slot.
  NPC_HANDLE bus = NPC_F_NXTP_CreateProtocolBusServer(0, "", 0, "", 0, "", 0, 0, "", 0, "", 0, 0,
                                                      Up::Cb, &up, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  std::vector<uint8_t> order = Event(NPC_D_PVM_ORDER_PTZ, 1, 32);
  WrLe32(order.data() + 12, kVendor);
  ASSERT_EQ(NPC_F_NXTP_SendMsgData(bus, order.data(), NPC_INT(order.size()), 100), 1);
  ASSERT_TRUE(WaitUntil([&] { return up.n.load() == 1; }, 2000));
  // The answer is delivered on the same thread that ran the module's order handler, so an upward
  // callback that blocks also holds up the module work on that thread.
  EXPECT_EQ(up.thread.load(), moduleThread.load());
  EXPECT_NE(up.thread.load(), std::this_thread::get_id());
  // The handle is local and unknown to TearDown, so it is destroyed here, while up and
  // moduleThread, which the callbacks write to, still exist.
  NPC_F_NXTP_DestroyProtocolBusServer(bus);
}

TEST_F(BusCore, UnknownVendorIsLoggedAndDropped) {
  LogCapture log;
  ASSERT_NO_FATAL_FAILURE(Start());
  NPC_INT result = 0;
  // No module is registered for vendor 2107. The order is dropped with a log line and no error
  // answer, so the caller only learns of it when its 300 ms run out and it gets 251.
  EXPECT_EQ(Call(NPC_D_PVM_ORDER_PTZ, 2107, CameraBody(1), &result, nullptr, 300), 251);
  EXPECT_TRUE(log.Has("NPC_F_NXTP_MC_SendOrderDataToProtocol NPC_F_NXTP_MC_QueryVendorDataByVendorId fail."));
  EXPECT_TRUE(module_->Orders().empty());
}

TEST_F(BusCore, Order0x101IsServedByTheBusAndNeverReachesAModule) {
  ASSERT_NO_FATAL_FAILURE(Start());
  struct Case {
    NPC_INT count;
    // Counts of 0, -3 and 10001 are refused with result 1. The valid count 2 gets 3, since this
    // bus has no cloud link to ask.
    NPC_INT expected;
  } cases[] = {{0, 1}, {-3, 1}, {10001, 1}, {2, 3}};
  for (const Case& c : cases) {
    // Each record takes 36 bytes after an 8-byte start, so count 2 gives 80 bytes. The refused
    // counts send just the 8 bytes, which means the count field has to be judged before any record
    // is read.
    std::vector<uint8_t> body(8 + size_t(c.count > 0 && c.count < 100 ? c.count : 0) * 36, 0);
    WrLe32(body.data(), NPC_DWORD(c.count));
    NPC_INT result = -1;
    std::vector<uint8_t> answer;
    ASSERT_EQ(Call(NPC_D_PVM_ORDER_SRV_QUERY_DEV_STATE, 0, body, &result, &answer), 0) << c.count;
    EXPECT_EQ(result, c.expected) << c.count;
    EXPECT_EQ(answer, body);
  }
  EXPECT_TRUE(zero_->Orders().empty());
  EXPECT_TRUE(module_->Orders().empty());
  // Without a cloud link the device states cannot be learned.
  std::vector<uint8_t> recs(36, 0);
  std::memcpy(recs.data(), "dev1", 4);
  // The value 99 is a marker: a query that fails must leave the caller's output as it was.
  NPC_DWORD second = 99;
  EXPECT_EQ(NPC_F_NXTP_SYN_QueryDevState(syn_, recs.data(), 1, &second, 2000), 0);
  EXPECT_EQ(second, 99u);
  EXPECT_EQ(NPC_F_NXTP_SYN_QueryDevState(syn_, recs.data(), 0, &second, 2000), 0);
}

TEST_F(BusCore, ShortOrderAndShortModuleMessagesAreDroppedWithALine) {
  LogCapture log;
  ASSERT_NO_FATAL_FAILURE(Start());
  uint8_t shortOrder[10] = {1, 2, 3};
  // The return value 1 says only that the order was accepted for sending. Its length is judged
  // later, so the drop can be seen only in the log, and the test has to wait for the line.
  ASSERT_EQ(NPC_F_NXTP_SYN_SendNoTransRequData(syn_, shortOrder, sizeof shortOrder), 1);
  EXPECT_TRUE(log.WaitFor("shorter than its head", 2000));
  module_->SendNet({1, 0, 0, 0, 0});  // a network head needs 20 bytes
  EXPECT_TRUE(log.WaitFor("network message of 5 bytes is too short", 2000));
  module_->SendOrder({0xA0, 0x02, 0, 0});  // an upward order needs 24 bytes
  EXPECT_TRUE(log.WaitFor("NPC_F_NXTP_SYN_EventDataCallback message of 4 bytes", 2000));
  EXPECT_EQ(client_.Size(), 0u);
}

TEST_F(BusCore, NetworkMessagesOfOtherTypesAreIgnored) {
  LogCapture log;
  ASSERT_NO_FATAL_FAILURE(Start());
  for (NPC_DWORD type : {4u, 7u, 8u, 9u, 11u, 13u, 0xFFFFFFFFu}) {
    // The message is well formed, a 20-byte head and a 20-byte body, so its type is the only
    // reason to ignore it.
    std::vector<uint8_t> m(40, 0);
    _NPC_S_PVM_NET_MSG_HEAD h;
    h.dwMsgType = type;
    h.dwBodyLen = 20;
    h.Write(m.data());
    module_->SendNet(m);
  }
  // A link request too short for its body is logged and gets no answer.
  auto shortConnect = ConnectRequest("127.0.0.1", 1, 1);
  shortConnect.resize(100);
  module_->SendNet(shortConnect);
  EXPECT_TRUE(log.WaitFor("NET_TCP_CONNECT message of 100 bytes is malformed", 2000));
  EXPECT_TRUE(module_->NetMessages().empty());
}

TEST_F(BusCore, SettersAndGetters) {
  ASSERT_NO_FATAL_FAILURE(Start());
  _NPC_S_NXTP_MCSERVER_DATA* bus = BusOf(syn_);
  EXPECT_EQ(NPC_F_NXTP_SYN_SetIdleDevP2pConnTimeout(syn_, 3), 1);
  // The call reports success although 3 is below the minimum; the value is raised to 10 seconds. A
  // value above the minimum, such as 45, is stored unchanged.
  EXPECT_EQ(bus->iIdleDevP2pTimeoutSec.load(), 10);
  NPC_F_NXTP_SYN_SetIdleDevP2pConnTimeout(syn_, 45);
  EXPECT_EQ(bus->iIdleDevP2pTimeoutSec.load(), 45);
  // The index is the internal login state and the entry is what callers are told: states 3 and 5
  // read as 1, state 7 as 2, and the others as 0.
  const NPC_INT mapped[8] = {0, 0, 0, 1, 0, 1, 0, 2};
  for (NPC_INT s = 0; s < 8; ++s) {
    bus->iLoginState = s;
    EXPECT_EQ(NPC_F_NXTP_SYN_QueryServerConnState(syn_), mapped[s]) << s;
  }
  // The state was written directly into the bus, so it is put back before the getters below run
  // against it.
  bus->iLoginState = 0;
  NPC_CHAR flag[34] = {};
  EXPECT_EQ(NPC_F_NXTP_SYN_GetServerFlag(syn_, flag), 1);
  EXPECT_STREQ(flag, "flag-text");
  NPC_CHAR ip[16] = {};
  NPC_USHORT port = 0;
  NPC_BYTE storage[644];
  // With no server name given at the start there is no address to report, and all three address
  // getters return 0.
  EXPECT_EQ(NPC_F_NXTP_SYN_GetServerIpaddr(syn_, ip), 0);
  EXPECT_EQ(NPC_F_NXTP_SYN_GetAuthSrvAddr(syn_, ip, &port), 0);
  EXPECT_EQ(NPC_F_NXTP_SYN_GetStorageSrvAddr(syn_, storage), 0);
  EXPECT_EQ(NPC_F_NXTP_SYN_SetConnectSpecServer(syn_, 1), 1);
  EXPECT_EQ(bus->bConnectSpecServer.load(), 1);
  EXPECT_EQ(NPC_F_NXTP_SYN_SetUdpTransConn(syn_, 1), 1);
  EXPECT_EQ(bus->bUdpTransConn.load(), 1);
  NPC_UINT64 before = bus->nicStateTimeSec.load();
  EXPECT_EQ(NPC_F_NXTP_SYN_SetNicState(syn_, 1), 1);  // unchanged: no new time
  EXPECT_EQ(bus->nicStateTimeSec.load(), before);
  // The manual clock stands still between the setter and the check, so the stored time can be
  // compared exactly. The 5 s step makes it differ from the earlier stamp.
  Clock::UseManual();
  Clock::Advance(5000);
  NPC_F_NXTP_SYN_SetNicState(syn_, 0);
  EXPECT_EQ(bus->iNicState.load(), 0);
  EXPECT_EQ(bus->nicStateTimeSec.load(), Clock::NowSec());
  EXPECT_EQ(NPC_F_NXTP_SYN_SetUserClientInfo(syn_, "other-user", 9, "other-client"), 1);
  // New user data is not only stored: it also raises the flag that asks for another registration.
  EXPECT_EQ(bus->bReRegisterRequest.load(), 1);
  EXPECT_EQ(bus->dwClientType.load(), 9u);
  // Null handles.
  EXPECT_EQ(NPC_F_NXTP_SYN_QueryServerConnState(nullptr), 0);
  EXPECT_EQ(NPC_F_NXTP_SYN_GetServerFlag(nullptr, flag), 0);
  EXPECT_EQ(NPC_F_NXTP_SYN_CallRemoteProcess(nullptr, 1, 1, nullptr, 0, nullptr, nullptr, nullptr,
                                             nullptr, 10),
            -1);
  EXPECT_EQ(NPC_F_NXTP_SendMsgData(nullptr, storage, 1, 0), 0);
}

TEST_F(BusCore, LoginIsOverAtOnceWithoutACloudServer) {
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(BusOf(syn_)->hNetCheck, nullptr);
  EXPECT_EQ(NPC_F_NXTP_SYN_CheckIfLoginServerOver(syn_), 1);
  // The wait is counted in whole polls of 100 ms. 99 / 100 gives none, so the call returns 0
  // although the login is already over, while 1000 leaves room to see it.
  EXPECT_EQ(NPC_F_NXTP_SYN_WaitLoginServerState(syn_, 99), 0);
  EXPECT_EQ(NPC_F_NXTP_SYN_WaitLoginServerState(syn_, 1000), 1);
}

TEST_F(BusCore, WaitLoginServerStatePollsAtMostWaitOver100Times) {
  ASSERT_NO_FATAL_FAILURE(Start("127.0.0.1"));  // nothing answers there: the check runs on
  EXPECT_NE(BusOf(syn_)->hNetCheck, nullptr);  // a cloud server: its network check runs
  EXPECT_EQ(NPC_F_NXTP_SYN_CheckIfLoginServerOver(syn_), 0);
  // On the manual clock: the number of 100 ms sleeps of one call, each
  // ended by a step once the caller is blocked in it.
  Clock::UseManual();
  // Runs the wait on its own thread and returns how many 100 ms steps it took to finish. The
  // caller's thread must be the one that blocks, because this thread has to move the clock.
  auto polls = [&](NPC_INT waitMs, NPC_BOOL* result) {
    std::atomic<bool> done{false};
    std::thread caller([&] {
      // The name lets the loop below tell this thread's sleep from those of the bus's own threads
      // on the same clock.
      Clock::SetWaiterName("login-wait");
      *result = NPC_F_NXTP_SYN_WaitLoginServerState(syn_, waitMs);
      done = true;
    });
    int steps = 0;
    // Time moves only once the caller is seen blocked, so a step is not spent before its sleep has
    // begun. The limit of 50 steps keeps a wait that never ends from looping here for good.
    while (steps < 50 &&
           WaitUntil([&] { return done || Clock::BlockedWaiters("login-wait") > 0; }, 10000) &&
           !done) {
      Clock::Advance(100);
      ++steps;
    }
    caller.join();
    return steps;
  };
  NPC_BOOL r = 1;
  EXPECT_EQ(polls(1000, &r), 10);  // ten polls 100 ms apart, not an eleventh
  EXPECT_EQ(r, 0);
  // Set to 1 again so that the 0 checked below must have come from the call and not from the
  // previous run.
  r = 1;
  EXPECT_EQ(polls(99, &r), 0);  // no poll at all
  EXPECT_EQ(r, 0);
}

TEST_F(BusCore, SecondCallbackAndCameraTimersRunOncePerSecond) {
  struct Timer {
    std::atomic<int> n{0};
    std::atomic<NPC_DWORD> id{0};
    static void Cb(void* u, NPC_DWORD cam) {
      auto* self = static_cast<Timer*>(u);
      self->id = cam;
      ++self->n;
    }
  } timer;
  ASSERT_NO_FATAL_FAILURE(Start());
  StopAtExit stop(this);
  ASSERT_TRUE(WaitUntil([&] { return module_->TimerCalls() > 0; }, 2000));
  Clock::UseManual();
  NPC_DWORD cam = NPC_F_NXTP_SYN_CreateCameraData(syn_, nullptr, nullptr, nullptr, nullptr,
                                                  Timer::Cb, &timer, nullptr, nullptr, nullptr,
                                                  nullptr);
  ASSERT_NE(cam, 0u);
  // Each step moves the clock while the worker is blocked in its wait, and
  // is over once the worker has made its pass and is blocked again.
  ASSERT_TRUE(Clock::AwaitBlocked("bus-worker"));
  Clock::Advance(1000);
  ASSERT_TRUE(Clock::AwaitBlocked("bus-worker"));
  // How many calls the first second brings depends on where the clock stood when the camera was
  // created, so the count so far is taken as the base and only differences are checked.
  int n = timer.n.load();
  ASSERT_GE(n, 1);
  for (int i = 0; i < 3; ++i) {
    Clock::Advance(1000);
    ASSERT_TRUE(Clock::AwaitBlocked("bus-worker"));
    EXPECT_EQ(timer.n.load(), n + i + 1) << "second " << i;  // one call per second
  }
  // Passes within the clock's second make no call; its next whole second does.
  uint64_t left = 1000 - Clock::NowMs() % 1000;
  while (left > 1) {
    uint64_t step = std::min<uint64_t>(100, left - 1);
    Clock::Advance(step);
    ASSERT_TRUE(Clock::AwaitBlocked("bus-worker"));
    left -= step;
  }
  EXPECT_EQ(timer.n.load(), n + 3);
  Clock::Advance(100);  // into the next second, and to the end of the worker's wait
  ASSERT_TRUE(Clock::AwaitBlocked("bus-worker"));
  EXPECT_EQ(timer.n.load(), n + 4);
  EXPECT_EQ(timer.id.load(), cam);
}

// ---- transactions

TEST_F(BusCore, Slots512AreHeldAndThe513thCallGetsMinus3) {
  std::mutex mu;
  std::vector<ScriptedModule::Bytes> held;
  HoldOrders(&mu, &held);
  ASSERT_NO_FATAL_FAILURE(Start());
  StopAtExit stop(this);
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < NPC_D_NXTP_SYN_MAX_TRANS_NUM; ++i) {
    callers.emplace_back([&, i] {
      NPC_INT result = -1;
      std::vector<uint8_t> answer;
      // Each caller sends its own index as camera id and counts itself only if that index comes
      // back, so answers given to the wrong slot would lower ok.
      if (Call(NPC_D_PVM_ORDER_PTZ, kVendor, CameraBody(NPC_DWORD(i)), &result, &answer, 20000) ==
              0 &&
          result == 0 && RdLe32(answer.data()) == NPC_DWORD(i))
        ++ok;
    });
  }
  // Once the module holds all 512 orders, all 512 callers are waiting and each occupies a slot.
  // Only then can the next call be expected to find none.
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lk(mu);
    return held.size() == size_t(NPC_D_NXTP_SYN_MAX_TRANS_NUM);
  }, 20000));
  NPC_INT result = 0;
  {
    // At once: the clock stands still, so a call that waited for a slot
    // would not end by its 5 s time-out (the watchdog ends it and fails).
    Clock::UseManual();
    npc::test::ClockWatchdog watchdog;
    EXPECT_EQ(Call(NPC_D_PVM_ORDER_PTZ, kVendor, CameraBody(999), &result, nullptr, 5000), -3);
    Clock::UseReal();
  }
  std::set<NPC_DWORD> ids;
  {
    std::lock_guard<std::mutex> lk(mu);
    for (const auto& o : held) {
      NPC_DWORD id = RdLe32(o.data() + 8);
      EXPECT_NE(id & 0x80000000u, 0u);
      // Equal ids collapse in the set, so a size of 512 below proves that no two waiting calls
      // shared a transaction id.
      ids.insert(id);
      module_->Answer(o, 0);
    }
  }
  EXPECT_EQ(ids.size(), size_t(NPC_D_NXTP_SYN_MAX_TRANS_NUM));
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), NPC_D_NXTP_SYN_MAX_TRANS_NUM);
  // The slots are free again.
  ScriptedModule::Bytes none;
  // An order for the unregistered vendor 2107 gets no answer. A result of 251 therefore means that
  // the call got a slot and waited out its 10 ms; with the table still full it would be -3.
  EXPECT_EQ(Call(NPC_D_PVM_ORDER_PTZ, 2107, CameraBody(1), &result, nullptr, 10), 251);
}

TEST_F(BusCore, LateAnswerGivesTimeoutAndTheNoFindLine) {
  LogCapture log;
  std::mutex mu;
  std::vector<ScriptedModule::Bytes> held;
  HoldOrders(&mu, &held);
  ASSERT_NO_FATAL_FAILURE(Start());
  NPC_INT result = 0;
  EXPECT_EQ(Call(NPC_D_PVM_ORDER_PTZ, kVendor, CameraBody(5), &result, nullptr, 200), 251);
  ScriptedModule::Bytes order;
  {
    std::lock_guard<std::mutex> lk(mu);
    ASSERT_EQ(held.size(), 1u);
    order = held[0];
  }
  // The caller has given up by now and its slot is released, so this answer finds no matching
  // transaction. It must be logged and dropped, not handed to the client callback as an event.
  module_->Answer(order, 0);
  char line[160];
  std::snprintf(line, sizeof line,
                "NPC_F_NXTP_SYN_TRANS_PR_DoRecvTrans no find, iMsgId: 0x0212, dwTransId: 0x%8.8X, "
                "iResult: 0.",
                RdLe32(order.data() + 8));
  EXPECT_TRUE(log.WaitFor(line, 2000)) << line;
  EXPECT_EQ(client_.Size(), 0u);
}

TEST_F(BusCore, NoWaitIdsHaveBit31ClearAndTheirAnswersReachNobody) {
  LogCapture log;
  ASSERT_NO_FATAL_FAILURE(Start());
  for (int i = 0; i < 50; ++i) {
    NPC_DWORD id = 0;
    std::vector<uint8_t> body = CameraBody(3);
    ASSERT_EQ(NPC_F_NXTP_SYN_SendRequData(syn_, NPC_D_PVM_ORDER_PTZ, kVendor, body.data(),
                                          NPC_INT(body.size()), &id, 100),
              1);
    EXPECT_EQ(id & 0x80000000u, 0u);
    EXPECT_NE(id, 0u);
  }
  // No script is set, and the module's default handling answers each order. Nobody waits for these
  // answers, so each of the 50 sends must end in one "no find" line.
  EXPECT_TRUE(WaitUntil([&] { return log.Count("DoRecvTrans no find") == 50; }, 3000));
  EXPECT_EQ(client_.Size(), 0u);
}

// ---- camera records and upward dispatch

struct CameraSink {
  std::mutex mu;
  std::vector<std::string> events;
  std::vector<uint8_t> lastRecord;
  void Add(const std::string& e) {
    std::lock_guard<std::mutex> lk(mu);
    events.push_back(e);
  }
  size_t Size() {
    std::lock_guard<std::mutex> lk(mu);
    return events.size();
  }
  std::vector<std::string> All() {
    std::lock_guard<std::mutex> lk(mu);
    return events;
  }
  static void Media(void* u, NPC_DWORD id, NPC_INT kind, NPC_DWORD value, const NPC_BYTE* head,
                    const NPC_BYTE* payload, NPC_INT n) {
    // The fields are id, kind, value, the first 32-bit word of head, the payload length and the
    // first payload byte. An empty payload prints 0 and is not read.
    static_cast<CameraSink*>(u)->Add("media " + std::to_string(id) + " " + std::to_string(kind) +
                                     " " + std::to_string(value) + " " +
                                     std::to_string(RdLe32(head)) + " " + std::to_string(n) + " " +
                                     std::to_string(n > 0 ? payload[0] : 0));
  }
  static void Alarm(void* u, NPC_DWORD id, const NPC_BYTE* rec, NPC_INT n) {
    auto* self = static_cast<CameraSink*>(u);
    {
      // The lock must end with this block, since Add takes the same non-recursive mutex. Storing
      // the record before Add also means that a test which sees the event can already read its
      // record.
      std::lock_guard<std::mutex> lk(self->mu);
      self->lastRecord.assign(rec, rec + n);
    }
    self->Add("alarm " + std::to_string(id) + " " + std::to_string(n));
  }
  static void State(void* u, NPC_DWORD id, NPC_INT kind, NPC_DWORD a, NPC_DWORD b,
                    const NPC_CHAR* text) {
    static_cast<CameraSink*>(u)->Add("state " + std::to_string(id) + " " + std::to_string(kind) +
                                     " " + std::to_string(a) + " " + std::to_string(b) + " " +
                                     (text ? text : "(null)"));
  }
  static void Port(void* u, NPC_DWORD id, const NPC_BYTE* d, NPC_INT n) {
    static_cast<CameraSink*>(u)->Add("port " + std::to_string(id) + " " + std::to_string(n) + " " +
                                     std::to_string(n > 0 ? d[0] : 0));
  }
};

// One sink serves the media, alarm, state and port callbacks, so their calls land in one common
// sequence. The timer callback stays null, or its calls would mix with the events.
NPC_DWORD NewCamera(NPC_HANDLE syn, CameraSink* sink) {
  return NPC_F_NXTP_SYN_CreateCameraData(syn, CameraSink::Media, sink, CameraSink::Alarm, sink,
                                         nullptr, nullptr, CameraSink::State, sink,
                                         CameraSink::Port, sink);
}

TEST_F(BusCore, EventsAreDispatchedByOrderIdToTheCamerasCallbacks) {
  ASSERT_NO_FATAL_FAILURE(Start());
  CameraSink sink;
  StopAtExit stop(this);
  NPC_DWORD cam = NewCamera(syn_, &sink);
  ASSERT_NE(cam, 0u);
  std::string id = std::to_string(cam);

  // The fixed part is 92 bytes, so 3 bytes of payload remain. The callback's head begins at offset
  // 28, which is why the 1 written there shows up in the expected line, followed by length 3 and
  // 0x77 = 119.
  auto media = Event(NPC_D_PVM_ORDER_MEDIA_DATA, cam, 92 + 3);
  WrLe32(media.data() + 28, 1);  // frame kind: audio
  media[92] = 0x77;
  module_->SendOrder(media);

  // The 600-byte event becomes a 96-byte record led by the camera id. Event offsets 60, 64, 76 and
  // 80 move to record offsets 4, 8, 20 and 24, and 592 and 596 move to 88 and 92.
  auto alarm = Event(NPC_D_PVM_ORDER_ALARM_DATA, cam, 600);
  WrLe32(alarm.data() + 60, 4);
  const uint8_t when[12] = {0xDE, 0x07, 3, 0, 9, 10, 11, 12, 0, 0, 0, 0};
  std::memcpy(alarm.data() + 64, when, 12);
  WrLe32(alarm.data() + 76, 0xFFFFFFFF);
  std::memset(alarm.data() + 80, 'x', 100);  // longer than the record's 63
  WrLe32(alarm.data() + 592, 0x01020304);
  WrLe32(alarm.data() + 596, 0x05060708);
  module_->SendOrder(alarm);

  auto lost = Event(NPC_D_PVM_ORDER_NOTIFY_DISCONNECT, cam, 96);
  WrLe32(lost.data() + 28, 1005);
  std::memcpy(lost.data() + 32, "peer closed", 11);
  module_->SendOrder(lost);

  auto port = Event(NPC_D_PVM_ORDER_P2PPort_DATA, cam, 32 + 2);
  port[32] = 9;
  module_->SendOrder(port);

  auto dl = Event(NPC_D_PVM_EVENT_REC_DOWNLOAD_DATA, cam, 96 + 1);
  WrLe32(dl.data() + 28, 42);
  dl[96] = 0x33;
  module_->SendOrder(dl);

  // One download state message makes two state calls, kind 2 with the word at offset 32 and kind 3
  // with the one at 36. That is why six camera events give seven lines.
  auto dls = Event(NPC_D_PVM_EVENT_REC_DOWNLOAD_STATE, cam, 40);
  WrLe32(dls.data() + 28, 42);
  WrLe32(dls.data() + 32, 7);
  WrLe32(dls.data() + 36, 8);
  module_->SendOrder(dls);

  // This event belongs to no camera and goes to the client callback instead, which accounts for
  // the one message expected in client_.
  auto other = Event(NPC_D_PVM_EVENT_SRV_DEV_STATE_NOTIFY, 0, 60);
  module_->SendOrder(other);

  ASSERT_TRUE(WaitUntil([&] { return sink.Size() == 7 && client_.Size() == 1; }, 3000));
  std::vector<std::string> want = {
      "media " + id + " 0 0 1 3 119",
      "alarm " + id + " 96",
      "state " + id + " 0 0 1005 peer closed",
      "port " + id + " 2 9",
      "media " + id + " 2 42 0 1 51",
      "state " + id + " 2 42 7 (null)",
      "state " + id + " 3 42 8 (null)",
  };
  EXPECT_EQ(sink.All(), want);
  std::vector<uint8_t> rec;
  {
    std::lock_guard<std::mutex> lk(sink.mu);
    rec = sink.lastRecord;
  }
  ASSERT_EQ(rec.size(), 96u);
  EXPECT_EQ(RdLe32(rec.data()), cam);
  EXPECT_EQ(RdLe32(rec.data() + 4), 4u);
  EXPECT_EQ(0, std::memcmp(rec.data() + 8, when, 12));
  EXPECT_EQ(RdLe32(rec.data() + 20), 0xFFFFFFFFu);
  // The record's text field has 64 bytes. The 100 characters sent are cut to 63 so that a
  // terminating zero still fits.
  EXPECT_EQ(RdFixedStr(rec.data() + 24, 64), std::string(63, 'x'));
  EXPECT_EQ(RdLe32(rec.data() + 88), 0x01020304u);
  EXPECT_EQ(RdLe32(rec.data() + 92), 0x05060708u);
  // The low 16 bits of a camera id are its index in the camera table.
  EXPECT_EQ(static_cast<_NPC_S_NXTP_SYN_MODULE_DATA*>(syn_)->cameras[cam & 0xFFFF]->iState, 3);
}

TEST_F(BusCore, EventsForADeletedCameraAreDropped) {
  LogCapture log;
  ASSERT_NO_FATAL_FAILURE(Start());
  CameraSink first, second;
  StopAtExit stop(this);
  NPC_DWORD old = NewCamera(syn_, &first);
  NPC_F_NXTP_SYN_DeleteCameraData(syn_, old);
  NPC_DWORD fresh = NewCamera(syn_, &second);
  ASSERT_EQ(fresh & 0xFFFF, old & 0xFFFF);  // the same slot ...
  ASSERT_NE(fresh, old);                     // ... under another id
  module_->SendOrder(Event(NPC_D_PVM_ORDER_MEDIA_DATA, old, 100));
  module_->SendOrder(Event(NPC_D_PVM_ORDER_P2PPort_DATA, old, 40));
  module_->SendOrder(Event(NPC_D_PVM_ORDER_MEDIA_DATA, 0x7FFF0003, 100));  // slot past 512
  // The event for the living camera is sent last. Events are handled in the order sent, so once it
  // arrives the stale ones have been dealt with and first can be checked.
  module_->SendOrder(Event(NPC_D_PVM_ORDER_MEDIA_DATA, fresh, 100));
  ASSERT_TRUE(WaitUntil([&] { return second.Size() == 1; }, 2000));
  EXPECT_TRUE(log.WaitFor("ORDER_P2PPort_DATA pCameraData NULL.", 1000));
  EXPECT_EQ(first.Size(), 0u);
  // Deleting an unknown or stale id changes nothing.
  NPC_F_NXTP_SYN_DeleteCameraData(syn_, old);
  // This id names slot 65535, far outside the table of 512, and must be turned away before the
  // table is indexed.
  NPC_F_NXTP_SYN_DeleteCameraData(syn_, 0xFFFF);
  module_->SendOrder(Event(NPC_D_PVM_ORDER_MEDIA_DATA, fresh, 100));
  ASSERT_TRUE(WaitUntil([&] { return second.Size() == 2; }, 2000));
}

TEST_F(BusCore, ShortEventsAreDroppedWithALine) {
  LogCapture log;
  ASSERT_NO_FATAL_FAILURE(Start());
  CameraSink sink;
  StopAtExit stop(this);
  NPC_DWORD cam = NewCamera(syn_, &sink);
  module_->SendOrder(Event(NPC_D_PVM_ORDER_MEDIA_DATA, cam, 91));
  module_->SendOrder(Event(NPC_D_PVM_ORDER_ALARM_DATA, cam, 599));
  module_->SendOrder(Event(NPC_D_PVM_ORDER_NOTIFY_DISCONNECT, cam, 60));
  module_->SendOrder(Event(NPC_D_PVM_EVENT_REC_DOWNLOAD_STATE, cam, 36));
  // This line belongs to the last event sent, so after the wait the lines of the earlier ones are
  // already there and can be checked without waiting.
  EXPECT_TRUE(log.WaitFor("EVENT_REC_DOWNLOAD_STATE message of 36 bytes, need 40.", 2000));
  EXPECT_TRUE(log.Has("ORDER_MEDIA_DATA message of 91 bytes, need 92."));
  EXPECT_TRUE(log.Has("ORDER_ALARM_DATA message of 599 bytes, need 600."));
  EXPECT_EQ(sink.Size(), 0u);
}

TEST_F(BusCore, CameraTableHolds512) {
  ASSERT_NO_FATAL_FAILURE(Start());
  CameraSink sink;
  StopAtExit stop(this);
  std::vector<NPC_DWORD> ids;
  for (int i = 0; i < NPC_D_NXTP_SYN_MAX_CAMERA_NUM; ++i) {
    NPC_DWORD id = NewCamera(syn_, &sink);
    ASSERT_NE(id, 0u);
    ids.push_back(id);
  }
  EXPECT_EQ(NewCamera(syn_, &sink), 0u);
  NPC_F_NXTP_SYN_DeleteCameraData(syn_, ids[100]);
  // The table filled up in order, so ids[100] had slot 100. Its deletion leaves that as the only
  // free slot, and the next camera must take it.
  EXPECT_EQ(NewCamera(syn_, &sink) & 0xFFFF, 100u);
}

#ifdef NDEBUG
// Built only when NDEBUG is defined. Creating a camera from inside a camera's timer callback must
// return 0 and write a log line, and the bus must still stop normally afterwards.
TEST_F(BusCore, ReenteringTheLayerFromACallbackIsRefused) {
  LogCapture log;
  struct Ctx {
    NPC_HANDLE syn;
    std::atomic<int> created{-1};
    static void Timer(void* u, NPC_DWORD) {
      auto* self = static_cast<Ctx*>(u);
      // The value -1 means not tried yet. The timer fires again every second, so this check limits
      // the attempt to the first call and keeps its result for the test.
      if (self->created.load() == -1)
        self->created = int(NPC_F_NXTP_SYN_CreateCameraData(self->syn, nullptr, nullptr, nullptr,
                                                            nullptr, nullptr, nullptr, nullptr,
                                                            nullptr, nullptr, nullptr));
    }
  };
  ASSERT_NO_FATAL_FAILURE(Start());
  Ctx ctx;
  ctx.syn = syn_;
  StopAtExit stop(this);
  ASSERT_NE(NPC_F_NXTP_SYN_CreateCameraData(syn_, nullptr, nullptr, nullptr, nullptr, Ctx::Timer,
                                            &ctx, nullptr, nullptr, nullptr, nullptr),
            0u);
  ASSERT_TRUE(WaitUntil([&] { return ctx.created.load() != -1; }, 3000));
  EXPECT_EQ(ctx.created.load(), 0);
  EXPECT_TRUE(log.Has("NPC_F_NXTP_SYN_CreateCameraData called from a callback"));
}
#endif

}  // namespace
}  // namespace npc::test
