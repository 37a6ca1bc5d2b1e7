// The alarm settings calls against the account-server simulator: the
// request bytes of every call as one table, the answers the queries read
// (arm information cut to 20 notifications and 6 actions, records, accepters),
// a record answer whose length disagrees with its count, the call pattern's
// refusals, the push queue, the push activation and the rights checks.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "npc/client/NPC_MPI_MON_AlarmApi.h"
#include "npc/client/NPC_MPI_MON_Login.h"
#include "tests/client/ClientFixture.h"
#include "tests/support/PeerProcess.h"

using npc::test::ClientEnvFixture;
using npc::test::ControlLine;
using npc::test::PeerProcess;
using npc::test::Contains;
using npc::test::Matching;
using npc::test::StartsWith;

namespace {

// A request body as the table gives it, built by hand.
struct Bytes {
  // Zero-filled, so any byte a row does not set is expected as zero, unused field tails and gaps
  // included.
  explicit Bytes(size_t n) : b(n, 0) {}
  // Little-endian: 0xFFFFFFFE becomes fe ff ff ff. Returning the object lets a row chain its
  // fields. No setter checks the range, so the offset plus the width has to stay inside the body.
  Bytes& U32(size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[off + size_t(i)] = uint8_t(v >> (8 * i));
    return *this;
  }
  Bytes& Text(size_t off, const std::string& t) {
    std::memcpy(b.data() + off, t.data(), t.size());
    return *this;
  }
  // The year takes two bytes, low first, so 2026 becomes ea 07. Offset 3 is left at zero, and
  // hour, minute and second follow the day at 5 to 7. The alarm query row places its two times 12
  // bytes apart, at 44 and 56.
  Bytes& Time(size_t off, const _NPC_S_TD_DATE_TIME& t) {
    b[off] = uint8_t(t.usYear);
    b[off + 1] = uint8_t(t.usYear >> 8);
    b[off + 2] = uint8_t(t.usMonth);
    b[off + 4] = t.ucDay;
    b[off + 5] = t.ucHour;
    b[off + 6] = t.ucMinute;
    b[off + 7] = t.ucSecond;
    return *this;
  }
  std::string Hex() const {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (uint8_t v : b) s += d[v >> 4], s += d[v & 15];
    return s;
  }
  std::vector<uint8_t> b;
};

// Every test has its own simulator, started with --demo, and logs in as demo without adding an
// account first. The login id opens each request body that these tests expect, so it is read once
// after the login and kept in loginId_.
class AlarmApiTest : public ClientEnvFixture {
 protected:
  void SetUp() override {
    ClientEnvFixture::SetUp();
    NPC_F_MPI_MON_CLT_PR_SLPS_SetThreadEnabled(false);
    sim_ = std::make_unique<PeerProcess>("account_server/main.py",
                                         std::vector<std::string>{"--port", "0", "--demo"});
    ASSERT_TRUE(sim_->started());
    ctl_ = std::make_unique<ControlLine>(sim_->port(1));
    ASSERT_TRUE(ctl_->ok());
    c_ = Rec(NPC_F_MPI_MON_CLT_CreateClient("127.0.0.1", NPC_USHORT(sim_->port(0)), 0));
    ASSERT_NE(c_, nullptr);
    ASSERT_EQ(NPC_F_MPI_MON_CLT_ConnectServer(c_, 4000), 1);
    _NPC_S_MPI_MON_USER_LOGIN_PR_IN_PARAM in;
    in.iClientType = 7;
    std::strcpy(in.sClientLanguage, "en");
    std::strcpy(in.sClientCustomFlag, "std");
    // The calls on the push parameters take no token themselves; this one comes back in their
    // expected bodies at offset 4.
    std::strcpy(in.sClientToken, "tok-123");
    std::strcpy(in.sClientVerNo, "1");
    _NPC_S_MPI_MON_USER_LOGIN_PR_OUT_PARAM out;
    ASSERT_EQ(NPC_F_MPI_MON_CLT_LoginEx(c_, "demo", "demo1234", "alarm-test", &in, &out), 1);
    loginId_ = c_->dwLoginId.load();
    // Zero stands for no login, which SetAlarm refuses with 124 in CallPatternRefusals.
    ASSERT_NE(loginId_, 0u);
  }
  void TearDown() override {
    NPC_F_MPI_MON_CLT_StopClient();
    ctl_.reset();
    sim_.reset();
    NPC_F_MPI_MON_CLT_PR_SLPS_SetThreadEnabled(true);
    ClientEnvFixture::TearDown();
  }
  // The body hex of the latest request of func the simulator printed.
  static std::string Prefix(NPC_DWORD func) {
    char prefix[64];
    // The number is printed in lower case, so 0x3021A is searched as 0x3021a. The trailing space
    // keeps a longer number from matching.
    std::snprintf(prefix, sizeof prefix, "ALARM_REQ func=0x%x ", unsigned(func));
    return prefix;
  }
  // How many requests of func the simulator has logged so far.
  size_t Requests(NPC_DWORD func) { return sim_->CountPrinted(StartsWith(Prefix(func))); }
  // The bytes of the latest request of func, once more than `before` of them
  // are logged (the simulator's line may come after the answer).
  std::string LastRequest(NPC_DWORD func, size_t before = 0) {
    const auto lines = sim_->WaitForLines(StartsWith(Prefix(func)), before + 1);
    // A wait that runs out gives an empty text, which no expected body equals, so the caller's
    // comparison fails.
    if (lines.size() <= before) return "";
    return lines.back().substr(lines.back().find("hex=") + 4);
  }
  // U32 returns a reference to the temporary, so the move builds the returned object from it
  // before the temporary ends.
  Bytes Body(size_t n) { return std::move(Bytes(n).U32(0, loginId_)); }

  std::unique_ptr<PeerProcess> sim_;
  std::unique_ptr<ControlLine> ctl_;
  _NPC_S_MPI_MON_CLIENT_DATA* c_ = nullptr;
  NPC_DWORD loginId_ = 0;
};

// Each row pairs a function number with a call and the full body it must send. The offsets in the
// expected bodies are the layout under test: a device id at 4 with the next field at 36 has 32
// bytes.
TEST_F(AlarmApiTest, RequestBytesOfEveryCall) {
  const std::string dev = "DEV-42";
  // These 40 characters go into the 32 bytes at offsets 4 to 35: 31 are kept and the last byte
  // stays zero.
  const std::string t31(40, 'T');  // cut to its width minus one
  const _NPC_S_TD_DATE_TIME from{2026, 12, 1, 0, 0, 0, 0}, to{2026, 12, 26, 23, 59, 58, 0};
  NPC_INT v = 0, v2 = 0;
  char out[64] = {};
  NPC_HANDLE list = nullptr;
  // The lambdas capture by reference and share v, v2, out and list, so one row overwrites what
  // another left. Answers are therefore checked by separate calls after the loop.
  struct Row {
    NPC_DWORD func;
    std::function<NPC_BOOL()> call;
    Bytes want;
  } rows[] = {
      {0x30214, [&] { return NPC_F_MPI_MON_CLT_EMP_DevEmpower(c_, dev.c_str(), "A", "B"); },
       Body(420).Text(4, dev).Text(36, "A").Text(164, "B")},
      {0x30215, [&] { return NPC_F_MPI_MON_CLT_EMP_CancelDevEmpower(c_, dev.c_str(), "B"); },
       Body(292).Text(4, dev).Text(36, "B")},
      {0x30217, [&] { return NPC_F_MPI_MON_CLT_EMP_QueryDevEmpowerUserId(c_, dev.c_str(), out); },
       Body(68).Text(4, dev)},
      {0x30218, [&] { return NPC_F_MPI_MON_CLT_ARM_SetAlarm(c_, t31.c_str(), "1,2,3"); },
       Body(100).Text(4, t31.substr(0, 31)).Text(36, "1,2,3")},
      {0x30226, [&] { return NPC_F_MPI_MON_CLT_ARM_SetAlarmEx(c_, dev.c_str(), "7", "tk"); },
       Body(292).Text(4, dev).Text(36, "7").Text(100, "tk")},
      {0x30219, [&] { return NPC_F_MPI_MON_CLT_ARM_CancelAlarm(c_, dev.c_str()); },
       Body(100).Text(4, dev)},
      {0x3021A, [&] { return NPC_F_MPI_MON_CLT_ARM_SetNotifyParam(c_, dev.c_str(), 3, "mail"); },
       Body(168).Text(4, dev).U32(36, 3).Text(40, "mail")},
      {0x3021B, [&] { return NPC_F_MPI_MON_CLT_ARM_CancelNotifyParam(c_, dev.c_str(), 4, "sms"); },
       Body(168).Text(4, dev).U32(36, 4).Text(40, "sms")},
      {0x3021C,
       [&] { return NPC_F_MPI_MON_CLT_ARM_SetAlarmAction(c_, dev.c_str(), 1, 2, 3, 4, 5); },
       Body(56).Text(4, dev).U32(36, 1).U32(40, 2).U32(44, 3).U32(48, 4).U32(52, 5)},
      {0x3021D, [&] { return NPC_F_MPI_MON_CLT_ARM_CancelAlarmAction(c_, dev.c_str(), 6); },
       Body(40).Text(4, dev).U32(36, 6)},
      {0x3021F, [&] { return NPC_F_MPI_MON_CLT_ARM_ArmCtrl(c_, dev.c_str(), 2); },
       Body(40).Text(4, dev).U32(36, 2)},
      {0x30220,
       [&] {
         // Both times are given, so the body has 1 at 40 and the times at 44 and 56. The list is
         // released at once, and the row's result is only whether there was one.
         list = NPC_F_MPI_MON_CLT_ARM_AlarmRecord_Query(c_, dev.c_str(), 9, &from, &to);
         NPC_F_MPI_MON_CLT_ARM_AlarmRecord_ReleaseList(list);
         return NPC_BOOL(list != nullptr);
       },
       Body(72).Text(4, dev).U32(36, 9).U32(40, 1).Time(44, from).Time(56, to)},
      {0x30221, [&] { return NPC_F_MPI_MON_CLT_ARM_AlarmRecord_Delete(c_, "rec7"); },
       Body(36).Text(4, "rec7")},
      {0x30227, [&] { return NPC_F_MPI_MON_CLT_ARM_AlarmRecord_DeleteAll(c_, 1, dev.c_str()); },
       Body(40).U32(4, 1).Text(8, dev)},
      {0x30228, [&] { return NPC_F_MPI_MON_CLT_ARM_GetClientAlarmNotifyParam(c_, &v); }, Body(8)},
      {0x30229, [&] { return NPC_F_MPI_MON_CLT_ARM_SetClientAlarmNotifyParam(c_, -2); },
       Body(8).U32(4, 0xFFFFFFFEu)},
      {0x3022A, [&] { return NPC_F_MPI_MON_CLT_ARM_UpdateClientToken(c_, "newtok"); },
       Body(132).Text(4, "newtok")},
      {0x3022B, [&] { return NPC_F_MPI_MON_CLT_ARM_GetClientIfRecvPush(c_, &v); }, Body(8)},
      {0x3022C, [&] { return NPC_F_MPI_MON_CLT_ARM_SetClientIfRecvPush(c_, 1); },
       Body(8).U32(4, 1)},
      {0x3022D, [&] { return NPC_F_MPI_MON_CLT_ARM_GetClientPushParam(c_, &v, &v2); },
       Body(140).Text(4, "tok-123")},
      {0x3022E, [&] { return NPC_F_MPI_MON_CLT_ARM_SetClientPushParam(c_, 1, 2, 3, 4); },
       Body(148).Text(4, "tok-123").U32(132, 1).U32(136, 2).U32(140, 3).U32(144, 4)},
      {0x30222,
       [&] {
         list = NPC_F_MPI_MON_CLT_ARM_AlarmRecord_Village_Query(c_, nullptr, &to);
         NPC_F_MPI_MON_CLT_ARM_AlarmRecord_Village_ReleaseList(list);
         return NPC_BOOL(list != nullptr);
       },
       Body(36)},  // one time missing: no range, no times
      {0x30223,
       [&] { return NPC_F_MPI_MON_CLT_ARM_AlarmRecord_Village_SetAlarmResult(c_, "v0", "done"); },
       Body(100).Text(4, "v0").Text(36, "done")},
      {0x30224, [&] { return NPC_F_MPI_MON_CLT_ARM_GetNotifyLanguage(c_, 3, "tk", out); },
       Body(232).U32(4, 3).Text(8, "tk")},
      {0x30225, [&] { return NPC_F_MPI_MON_CLT_ARM_SetNotifyLanguage(c_, 3, "tk", "zh-CN"); },
       Body(232).U32(4, 3).Text(8, "tk").Text(136, "zh-CN")},
  };
  for (Row& r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << r.func);
    // Taken before the call, so that LastRequest waits for the new line and cannot return an older
    // one of the same function.
    const size_t before = Requests(r.func);
    EXPECT_EQ(r.call(), 1);
    // The texts cover the whole body, so a wrong length fails as well as a wrong byte.
    EXPECT_EQ(LastRequest(r.func, before), r.want.Hex());
  }
  // The table checked what was sent; these calls check what is read back from the simulator's
  // answers.
  EXPECT_EQ(NPC_F_MPI_MON_CLT_ARM_GetClientAlarmNotifyParam(c_, &v), 1);
  EXPECT_EQ(v, 5);
  EXPECT_EQ(NPC_F_MPI_MON_CLT_ARM_GetClientPushParam(c_, &v, &v2), 1);
  EXPECT_EQ(v, 11);
  EXPECT_EQ(v2, 22);
  EXPECT_EQ(NPC_F_MPI_MON_CLT_ARM_GetNotifyLanguage(c_, 0, "", out), 1);
  EXPECT_STREQ(out, "en-US");
  EXPECT_EQ(NPC_F_MPI_MON_CLT_EMP_QueryDevEmpowerUserId(c_, dev.c_str(), out), 1);
  EXPECT_STREQ(out, "owner");
  // Mode 0 leaves the device id out; mode 2 is refused without a call.
  const size_t deletes = Requests(0x30227);
  // Only the login id shows in the 40 bytes: mode 0 at offset 4 is zero, and the device id passed
  // in does not appear at 8.
  EXPECT_EQ(NPC_F_MPI_MON_CLT_ARM_AlarmRecord_DeleteAll(c_, 0, dev.c_str()), 1);
  EXPECT_EQ(LastRequest(0x30227, deletes), Body(40).Hex());
  EXPECT_EQ(NPC_F_MPI_MON_CLT_ARM_AlarmRecord_DeleteAll(c_, 2, dev.c_str()), 0);
  EXPECT_EQ(LastCode(), 12);
  EXPECT_EQ(NPC_F_MPI_MON_CLT_ARM_AlarmRecord_DeleteAll(c_, -1, dev.c_str()), 0);
  for (const auto& l : sim_->LinesPrinted()) EXPECT_EQ(l.find("BAD_INPUT"), std::string::npos) << l;
}

TEST_F(AlarmApiTest, AnswersTheQueriesRead) {
  _NPC_S_MPI_MON_ARM_INFO info;
  ASSERT_EQ(NPC_F_MPI_MON_CLT_ARM_QueryArmInfo(c_, "DEV", &info), 1);
  EXPECT_EQ(LastRequest(0x3021E), Body(2884).Text(4, "DEV").Hex());
  EXPECT_EQ(info.iSetAlarmFlag, 1);
  EXPECT_STREQ(info.sAlarmTypes, "1,2");
  EXPECT_EQ(info.iArmState, 1);
  EXPECT_EQ(info.iNotifyState, 2);
  EXPECT_EQ(info.iActionState, 3);
  EXPECT_EQ(info.iNotifyNum, 20) << "25 announced, 20 kept";
  EXPECT_EQ(info.tNotify[19].iType, 19);
  EXPECT_STREQ(info.tNotify[19].sParam, "p19");
  EXPECT_EQ(info.iActionNum, 6) << "9 announced, 6 kept";
  // The checked values fit 10 times the action's index plus the position: 5 x 10 + 0 = 50 and 5 x
  // 10 + 4 = 54.
  EXPECT_EQ(info.tAction[5].iValues[0], 50);
  EXPECT_EQ(info.tAction[5].iValues[4], 54);

  NPC_HANDLE list = NPC_F_MPI_MON_CLT_ARM_AlarmRecord_Query(c_, nullptr, 0, nullptr, nullptr);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(LastRequest(0x30220), Body(72).Hex()) << "no device, no range";
  // The village list below is read without such a call, so a new list already stands at its first
  // record.
  NPC_F_MPI_MON_CLT_ARM_AlarmRecord_MoveFirst(list);
  _NPC_S_MPI_MON_ALARM_RECORD* r = NPC_F_MPI_MON_CLT_ARM_AlarmRecord_GetNext(list);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->sRecordId, "rec0");
  EXPECT_STREQ(r->sDevName, "Camera 0");
  EXPECT_EQ(r->iAlarmType, 3);
  EXPECT_EQ(r->tAlarmTime.ucSecond, 30);
  EXPECT_STREQ(r->sAlarmInfo, "motion 0");
  r = NPC_F_MPI_MON_CLT_ARM_AlarmRecord_GetNext(list);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->iAlarmState, 1);
  EXPECT_EQ(NPC_F_MPI_MON_CLT_ARM_AlarmRecord_GetNext(list), nullptr);
  NPC_F_MPI_MON_CLT_ARM_AlarmRecord_ReleaseList(list);

  list = NPC_F_MPI_MON_CLT_ARM_AlarmRecord_Village_Query(c_, nullptr, nullptr);
  ASSERT_NE(list, nullptr);
  _NPC_S_MPI_MON_VILLAGE_ALARM_RECORD* vr = NPC_F_MPI_MON_CLT_ARM_AlarmRecord_Village_GetNext(list);
  ASSERT_NE(vr, nullptr);
  EXPECT_STREQ(vr->sText3, "c0");
  EXPECT_EQ(vr->iValue2, 8);
  EXPECT_STREQ(vr->sText9, "i");
  NPC_F_MPI_MON_CLT_ARM_AlarmRecord_Village_ReleaseList(list);

  _NPC_S_MPI_MON_ACCEPTER_USER* users = nullptr;
  NPC_INT n = 0;
  ASSERT_EQ(NPC_F_MPI_MON_CLT_EMP_QueryDevAccepterUserList(c_, "DEV", &users, &n), 1);
  ASSERT_EQ(n, 2);
  EXPECT_STREQ(users[1].sUserId, "carol");
  EXPECT_STREQ(users[1].sText, "family");
  // The array came from the library's query, so it goes back through the matching release call,
  // after the last read of users.
  NPC_F_MPI_MON_CLT_EMP_ReleaseDevAccepterUserList(users);
}

TEST_F(AlarmApiTest, LengthMismatchesFailWithTheirCode) {
  // 72 + 2 x 244 bytes that announce 3 entries.
  std::string entry(244 * 2, '\0');
  Bytes head(72);
  // The count sits at 68, in the last 4 bytes of the head. Three entries need 72 + 732 = 804
  // bytes, but the answer holds 72 + 488 = 560.
  head.U32(68, 3);
  std::string hex = head.Hex();
  for (char ch : entry) hex += ch == 0 ? "00" : "??";
  ASSERT_EQ(ctl_->Cmd("answer 0x30220 0 " + hex), "OK");
  // The whole answer is refused and not cut to the two entries that fit, unlike the arm
  // information, where surplus entries are dropped.
  EXPECT_EQ(NPC_F_MPI_MON_CLT_ARM_AlarmRecord_Query(c_, "DEV", 0, nullptr, nullptr), nullptr);
  std::string text;
  EXPECT_EQ(LastCode(&text), 1);
  EXPECT_EQ(text, "iRespDataLen error");
  // An accepter count the answer cannot hold: count 0 and a null array.
  Bytes acc(40 + 160);
  acc.U32(36, 1000);
  ASSERT_EQ(ctl_->Cmd("answer 0x30216 0 " + acc.Hex()), "OK");
  _NPC_S_MPI_MON_ACCEPTER_USER dummy{};
  // Starts on a real address, with n at 7, so the test can see both outputs being reset on
  // failure.
  _NPC_S_MPI_MON_ACCEPTER_USER* users = &dummy;
  NPC_INT n = 7;
  EXPECT_EQ(NPC_F_MPI_MON_CLT_EMP_QueryDevAccepterUserList(c_, "DEV", &users, &n), 0);
  EXPECT_EQ(users, nullptr);
  EXPECT_EQ(n, 0);
  // A short arm information answer.
  ASSERT_EQ(ctl_->Cmd("answer 0x3021E 0 " + Bytes(100).Hex()), "OK");
  _NPC_S_MPI_MON_ARM_INFO info;
  EXPECT_EQ(NPC_F_MPI_MON_CLT_ARM_QueryArmInfo(c_, "DEV", &info), 0);
  EXPECT_EQ(LastCode(), 1);
  // A server result goes through the result table.
  ASSERT_EQ(ctl_->Cmd("answer 0x30219 4 -"), "OK");
  // The simulator now answers with result 4 and a dash in place of the body hex. The test does not
  // fix the exact code, only that a failure is recorded.
  EXPECT_EQ(NPC_F_MPI_MON_CLT_ARM_CancelAlarm(c_, "DEV"), 0);
  EXPECT_NE(LastCode(), 0);
}

TEST_F(AlarmApiTest, CallPatternRefusals) {
  EXPECT_EQ(NPC_F_MPI_MON_CLT_ARM_CancelAlarm(nullptr, "DEV"), 0);
  EXPECT_EQ(LastCode(), 12);
  EXPECT_EQ(NPC_F_MPI_MON_CLT_ARM_AlarmRecord_Query(nullptr, "DEV", 0, nullptr, nullptr), nullptr);
  EXPECT_EQ(LastCode(), 12);
  // A valid client without a login gets 124, not the 12 of a null client. The id is put back below
  // so that teardown meets the client as it was.
  c_->dwLoginId = 0;
  EXPECT_EQ(NPC_F_MPI_MON_CLT_ARM_SetAlarm(c_, "DEV", "1"), 0);
  EXPECT_EQ(LastCode(), 124);
  c_->dwLoginId = loginId_;
}

TEST_F(AlarmApiTest, PushQueueAndActivation) {
  NPC_BYTE rec[NPC_D_MPI_MON_PUSH_MSG_SIZE] = {};
  // Anything queued since the login is taken out first, so that the message read later is the one
  // this test pushes.
  while (NPC_F_MPI_MON_CLT_GetPushMsg(c_, rec, 0)) {
  }
  EXPECT_EQ(NPC_F_MPI_MON_CLT_GetPushMsg(c_, rec, 0), 0) << "empty: at once";
  EXPECT_EQ(NPC_F_MPI_MON_CLT_GetPushMsg(nullptr, rec, 0), 0);
  EXPECT_EQ(LastCode(), 12);
  std::string reply = ctl_->Cmd("push prompt {}");
  ASSERT_EQ(reply.rfind("OK 1 ", 0), 0u) << reply;
  // The message arrives on its own time, so this read may wait, where the earlier ones with 0
  // returned at once.
  ASSERT_EQ(NPC_F_MPI_MON_CLT_GetPushMsg(c_, rec, 5000), 1);
  // Set by hand so that the activation has something to clear; its two values must then be found
  // in the client.
  c_->bPushActivated = 1;
  EXPECT_EQ(NPC_F_MPI_MON_CLT_ARM_ActivateUserPush(c_, 3, 4), 1);
  EXPECT_EQ(c_->bPushActivated.load(), 0);
  EXPECT_EQ(c_->dwPushActValue1, 3u);
  EXPECT_EQ(c_->dwPushActValue2, 4u);
  EXPECT_EQ(NPC_F_MPI_MON_CLT_ARM_ActivateUserPush(nullptr, 1, 2), 0);
}

TEST_F(AlarmApiTest, RightsCaseTable) {
  // Replaces the whole login answer under clientLock, so nothing of the previous row stays. Each
  // right is a single byte, and iPopedomNum says how many of them count.
  auto setLogin = [&](NPC_DWORD all, std::vector<NPC_BYTE> table) {
    std::lock_guard<std::mutex> lk(c_->clientLock);
    c_->tLoginOut = {};
    c_->tLoginOut.dwAllPopedom = all;
    // An empty vector may hand out a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (!table.empty()) std::memcpy(c_->tLoginOut.ucPopedom, table.data(), table.size());
    c_->tLoginOut.iPopedomNum = NPC_INT(table.size());
  };
  auto node = [](std::vector<NPC_BYTE> table) {
    _NPC_S_MPI_MON_DEV_NODE n;
    if (!table.empty()) std::memcpy(n.ucPopedom, table.data(), table.size());
    n.iPopedomNum = NPC_INT(table.size());
    return n;
  };
  struct Row {
    NPC_DWORD all;
    // An entry above 100 in the node's table takes a right away: 103 removes 3, even when the
    // login has all rights.
    std::vector<NPC_BYTE> login, dev;
    NPC_INT right;
    // The global check looks at the login alone, the device check at the node as well: with login
    // {3} and node {7}, right 7 is 0 globally and 1 for the device.
    NPC_BOOL global, devPop;
  } rows[] = {
      {1, {}, {}, 3, 1, 1},
      {1, {}, {103}, 3, 1, 0},      // the node disables right 3 even with all rights
      {1, {}, {}, 101, 0, 0},       // above 100: never
      {0, {3, 5}, {}, 5, 1, 1},     // from the login's table
      {0, {3}, {7}, 7, 0, 1},       // from the node's table only
      {0, {3}, {7, 104}, 4, 0, 0},  // nowhere granted
      {0, {}, {}, 0, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.right);
    setLogin(r.all, r.login);
    _NPC_S_MPI_MON_DEV_NODE n = node(r.dev);
    EXPECT_EQ(NPC_F_MPI_MON_CLT_CheckGlobalPop(c_, r.right), r.global);
    EXPECT_EQ(NPC_F_MPI_MON_CLT_CheckDevPop(c_, &n, r.right), r.devPop);
  }
}

}  // namespace
