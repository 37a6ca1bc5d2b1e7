// The cloud extras against the account-server simulator: the custom tables
// and the vendor mapping they feed, system messages (a 200-character title
// kept as 127), demonstration devices, thumbnails (the address flag rule),
// the login rule, and the two time helpers in fixed time zones.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "npc/client/NPC_MPI_MON_CloudExtras.h"
#include "npc/client/NPC_MPI_MON_DevTree.h"
#include "npc/client/NPC_MPI_MON_Login.h"
#include "npc/runtime/NPC_TOOLS_Queue.h"
#include "tests/client/ClientFixture.h"
#include "tests/support/PeerProcess.h"

using npc::test::ClientEnvFixture;
using npc::test::ControlLine;
using npc::test::PeerProcess;
using npc::test::Contains;
using npc::test::Matching;
using npc::test::StartsWith;

namespace {

// Runs the cloud calls on a real client that talks to a simulated account server. SetUp starts the
// simulator, opens a control line on its second port and connects c_ to its first. Tests use the
// simulator's demo answers, or replace the answer to one request through the control line, then
// check returned lists, LastCode() and the lines the simulator prints. The time helpers at the end
// need no client, so they stand outside the fixture and change only the process's TZ.
class CloudExtrasTest : public ClientEnvFixture {
 protected:
  void SetUp() override {
    ClientEnvFixture::SetUp();
    // This switch takes no client, so it outlives the test unless TearDown turns it back on.
    NPC_F_MPI_MON_CLT_PR_SLPS_SetThreadEnabled(false);
    // Port 0 is passed and the real ports are read back with port(0) and port(1), so the test
    // depends on no fixed number.
    sim_ = std::make_unique<PeerProcess>("account_server/main.py",
                                         std::vector<std::string>{"--port", "0", "--demo"});
    ASSERT_TRUE(sim_->started());
    ctl_ = std::make_unique<ControlLine>(sim_->port(1));
    ASSERT_TRUE(ctl_->ok());
    c_ = Rec(NPC_F_MPI_MON_CLT_CreateClient("127.0.0.1", NPC_USHORT(sim_->port(0)), 0));
    ASSERT_NE(c_, nullptr);
    ASSERT_EQ(NPC_F_MPI_MON_CLT_ConnectServer(c_, 4000), 1);
  }
  // Kept out of SetUp because one test needs the refusal before a login. A failed ASSERT returns
  // only from this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as well.
  void SignIn() {
    _NPC_S_MPI_MON_USER_LOGIN_PR_IN_PARAM in;
    in.iClientType = 7;
    std::strcpy(in.sClientLanguage, "en");
    std::strcpy(in.sClientCustomFlag, "std");
    std::strcpy(in.sClientToken, "t");
    std::strcpy(in.sClientVerNo, "1");
    _NPC_S_MPI_MON_USER_LOGIN_PR_OUT_PARAM out;
    ASSERT_EQ(NPC_F_MPI_MON_CLT_LoginEx(c_, "demo", "demo1234", "extras-test", &in, &out), 1);
  }
  void TearDown() override {
    // The client stops while its server still runs; the control line then goes before the process
    // it is connected to.
    NPC_F_MPI_MON_CLT_StopClient();
    ctl_.reset();
    sim_.reset();
    NPC_F_MPI_MON_CLT_PR_SLPS_SetThreadEnabled(true);
    ClientEnvFixture::TearDown();
  }
  // The mapping rewrites the id in place. An id it does not change comes back as it was passed.
  NPC_DWORD Mapped(NPC_DWORD v) {
    NPC_F_MPI_MON_CLT_PR_TransVendorId(c_, &v);
    return v;
  }
  std::unique_ptr<PeerProcess> sim_;
  std::unique_ptr<ControlLine> ctl_;
  _NPC_S_MPI_MON_CLIENT_DATA* c_ = nullptr;
};

TEST_F(CloudExtrasTest, CustomTablesAndTheVendorMapping) {
  // Allowed before a login.
  NPC_HANDLE cfg = NPC_F_MPI_MON_CLT_GetCustomConfigTable(c_, 5, "brand", "std");
  ASSERT_NE(cfg, nullptr);
  NPC_BYTE* e = NPC_F_TOOLS_LIST_QueryNextNode(cfg);
  ASSERT_NE(e, nullptr);
  // A node is a raw record with its first text at byte 0 and its second at byte 64.
  EXPECT_STREQ(reinterpret_cast<char*>(e), "Brand");
  EXPECT_STREQ(reinterpret_cast<char*>(e + 64), "Vigil");
  EXPECT_EQ(NPC_F_TOOLS_LIST_QueryNodeNum(cfg), 2);
  NPC_F_TOOLS_LIST_ReleaseList(cfg);
  // The hex is the start of the request: 05000000 is the argument 5 in little-endian order, and
  // 627261 is "bra", the beginning of "brand".
  EXPECT_TRUE(sim_->WaitForLine("EXTRA_REQ func=0x3a10e len=296 hex=05000000627261", 3000));

  // Fetching this table also loads the client's vendor mapping. The mapping does not depend on the
  // returned list, which is released before Mapped() is called.
  NPC_HANDLE ven = NPC_F_MPI_MON_CLT_GetCustomVendorTable(c_, 0, "", "");
  ASSERT_NE(ven, nullptr);
  EXPECT_EQ(NPC_F_TOOLS_LIST_QueryNodeNum(ven), 2);
  NPC_F_TOOLS_LIST_ReleaseList(ven);
  EXPECT_EQ(Mapped(2060), 1009u);
  EXPECT_EQ(Mapped(3000), 3000u) << "a mapped id of 0 changes nothing";
  // Count 0: an empty mapping, so nothing is mapped any more.
  ASSERT_EQ(ctl_->Cmd("answer 0x30401 0 " + std::string(296 * 2, '0')), "OK");
  // A new fetch replaces the old mapping instead of adding to it, so 2060 maps to itself again. An
  // empty table is still a list with 0 nodes, not a null.
  ven = NPC_F_MPI_MON_CLT_GetCustomVendorTable(c_, 0, "", "");
  ASSERT_NE(ven, nullptr);
  EXPECT_EQ(NPC_F_TOOLS_LIST_QueryNodeNum(ven), 0);
  NPC_F_TOOLS_LIST_ReleaseList(ven);
  EXPECT_EQ(Mapped(2060), 2060u);
  // A count the answer cannot hold fails, and the list is not returned.
  std::string hex(296 * 2, '0');
  // The count is the last 4 of the 296 bytes. Two hex digits stand for a byte, so byte 292 starts
  // at digit 584, and ff000000 reads as 255 entries.
  hex.replace(292 * 2, 8, "ff000000");
  ASSERT_EQ(ctl_->Cmd("answer 0x3a10e 0 " + hex), "OK");
  EXPECT_EQ(NPC_F_MPI_MON_CLT_GetCustomConfigTable(c_, 0, "", ""), nullptr);
  // Both failures return null, and only the code tells them apart: 1 for the bad answer, 12 for
  // the null client.
  EXPECT_EQ(LastCode(), 1);
  EXPECT_EQ(NPC_F_MPI_MON_CLT_GetCustomConfigTable(nullptr, 0, "", ""), nullptr);
  EXPECT_EQ(LastCode(), 12);
}

TEST_F(CloudExtrasTest, SystemMessagesAndDemoDevices) {
  NPC_INT n = -1;
  NPC_HANDLE list = NPC_F_MPI_MON_CLT_SysMsgList_QuerySysMsgList(c_, "all", &n);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(n, 1);
  NPC_BYTE rec[1204];
  NPC_F_MPI_MON_CLT_SysMsgList_MoveFirstMsg(list);
  ASSERT_EQ(NPC_F_MPI_MON_CLT_SysMsgList_GetNextMsg(list, rec), 1);
  EXPECT_STREQ(reinterpret_cast<char*>(rec), "m1");
  EXPECT_STREQ(reinterpret_cast<char*>(rec + 32), "2026-12-26 10:00:00");
  // The title field runs from byte 52 to the content at 180, which is 128 bytes: 127 characters
  // and the ending NUL.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rec + 52)), std::string(127, 'T'));
  EXPECT_STREQ(reinterpret_cast<char*>(rec + 180), "content one");
  EXPECT_EQ(NPC_F_MPI_MON_CLT_SysMsgList_GetNextMsg(list, rec), 0);
  NPC_F_MPI_MON_CLT_SysMsgList_ReleaseSysMsgList(list);

  char outText[16] = {};
  NPC_USHORT outValue = 0;
  // Besides the list, this query hands back a text and a number from the answer.
  list = NPC_F_MPI_MON_CLT_DemoList_QueryVideodemoList(c_, "x", 9, outText, &outValue, &n);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(n, 1);
  EXPECT_STREQ(outText, "demo");
  EXPECT_EQ(outValue, 77);
  NPC_BYTE dev[680];
  ASSERT_EQ(NPC_F_MPI_MON_CLT_DemoList_GetNextDev(list, dev), 1);
  EXPECT_STREQ(reinterpret_cast<char*>(dev + 128), "d2");
  EXPECT_STREQ(reinterpret_cast<char*>(dev + 256), "d3");
  // A plain copy of the answer's order would put 11 at byte 288 and fail both checks.
  EXPECT_EQ(npc::RdLe32(dev + 288), 22u) << "the two numbers change places";
  EXPECT_EQ(npc::RdLe32(dev + 292), 11u);
  EXPECT_STREQ(reinterpret_cast<char*>(dev + 552), "d5");
  NPC_F_MPI_MON_CLT_DemoList_ReleaseList(list);
}

TEST_F(CloudExtrasTest, ThumbnailsNeedALoginAndFollowTheAddressFlag) {
  char url[128] = "x";
  NPC_INT state = 0;
  EXPECT_EQ(NPC_F_MPI_MON_CLT_THUMB_QueryCameraThumbUrl(c_, "cam9", url, &state), 0);
  EXPECT_EQ(LastCode(), 124);
  ASSERT_NO_FATAL_FAILURE(SignIn());
  ASSERT_EQ(NPC_F_MPI_MON_CLT_THUMB_QueryCameraThumbUrl(c_, "cam9", url, &state), 1);
  EXPECT_STREQ(url, "http://thumb/cam9.jpg");
  EXPECT_EQ(state, 3);
  ASSERT_EQ(NPC_F_MPI_MON_CLT_THUMB_RequUpCameraThumbUrl(c_, "flag1cam", url, &state), 1);
  // url still holds the address from the call before, so an empty string proves that the call
  // cleared it.
  EXPECT_STREQ(url, "") << "flag 1: no address, still a success";
  NPC_HANDLE list = NPC_F_MPI_MON_CLT_THUMB_QueryUserAllCameraThumbUrl(c_, "demo");
  ASSERT_NE(list, nullptr);
  char cam[32];
  NPC_F_MPI_MON_CLT_THUMB_MoveFirst(list);
  ASSERT_EQ(NPC_F_MPI_MON_CLT_THUMB_GetNext(list, cam, url, &state), 1);
  // The first record is stepped over unchecked; the checks below are on the second, and a third
  // read returns 0 for the end.
  ASSERT_EQ(NPC_F_MPI_MON_CLT_THUMB_GetNext(list, cam, url, &state), 1);
  EXPECT_STREQ(cam, "cam2");
  EXPECT_STREQ(url, "http://t/2");
  EXPECT_EQ(state, 2);
  EXPECT_EQ(NPC_F_MPI_MON_CLT_THUMB_GetNext(list, cam, url, &state), 0);
  NPC_F_MPI_MON_CLT_THUMB_ReleaseList(list);
  NPC_F_MPI_MON_CLT_THUMB_ReleaseList(nullptr);
  EXPECT_EQ(NPC_F_MPI_MON_CLT_THUMB_GetNext(nullptr, cam, url, &state), 0);
  EXPECT_EQ(NPC_F_MPI_MON_CLT_THUMB_SetCameraThumbUrlIfEnable(c_, "cam1", 1), 1);
  EXPECT_TRUE(sim_->WaitForLine("EXTRA_REQ func=0x30513 len=40", 3000));
  // This stays last so that it covers what the simulator printed for all the requests above.
  for (const auto& l : sim_->LinesPrinted()) EXPECT_EQ(l.find("BAD_INPUT"), std::string::npos) << l;
}

// Fixed time zones: the process's TZ is set for the test and put back.
class TimeZone {
 public:
  // The old value is copied before setenv, which may invalidate the pointer getenv returned. tzset
  // makes the C library take up the new zone.
  explicit TimeZone(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // A TZ that was not set is removed again, since an empty TZ is not the same as none.
  ~TimeZone() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST(CloudTimeHelpers, Str2TimetLimitInFixedZones) {
  {
    // In a POSIX TZ string the offset is what is added to local time to reach UTC, so -8 lies east
    // of it.
    TimeZone tz("CST-8");  // UTC+8: the last second of 32 bits is 11:14:07
    EXPECT_EQ(NPC_F_MPI_MON_SNH_Str2Timet("2038-01-19 11:14:07"), time_t(0x7FFFFFFF));
    EXPECT_EQ(NPC_F_MPI_MON_SNH_Str2Timet("2038-01-19 11:14:08"), time_t(-1));
    char buf[32] = {};
    NPC_F_MPI_MON_SNH_Timet2Str(0, buf);
    EXPECT_STREQ(buf, "1970-01-01 08:00:00");
    // Second 0 is a valid result, distinct from the -1 that reports a failure.
    EXPECT_EQ(NPC_F_MPI_MON_SNH_Str2Timet(buf), time_t(0));
  }
  {
    // A block of its own, so the first zone has been put back before this one is set. The limit
    // falls 8 hours earlier in local text, at 03:14:07.
    TimeZone tz("UTC0");
    EXPECT_EQ(NPC_F_MPI_MON_SNH_Str2Timet("2038-01-19 03:14:07"), time_t(0x7FFFFFFF));
    // Past 0x7FFFFFFF although the text is earlier than 11:14:07.
    EXPECT_EQ(NPC_F_MPI_MON_SNH_Str2Timet("2038-01-19 03:14:08"), time_t(-1));
    char buf[32] = {};
    NPC_F_MPI_MON_SNH_Timet2Str(1798761600, buf);
    EXPECT_STREQ(buf, "2027-01-01 00:00:00");
    EXPECT_EQ(NPC_F_MPI_MON_SNH_Str2Timet("2027-01-01 00:00:00"), time_t(1798761600));
  }
}

}  // namespace
