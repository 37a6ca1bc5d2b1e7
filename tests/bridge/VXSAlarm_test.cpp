// The account, alarm and log categories and the net-port facade over a fake
// library table: what the bridge itself decides (counts kept to the record,
// failures never 0, early returns, the shown e-mail, the text mapping, the
// log queue text, the facade without and with a server).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bridge/DeviceNetPortClient.h"
#include "bridge/VXSAccountLibrary.h"
#include "bridge/VXSAlarm.h"
#include "bridge/VXSClient.h"
#include "bridge/VXSLibrary.h"
#include "bridge/VXSLog.h"
#include "bridge/VXSUser.h"

namespace {

// A test steers the fakes through these globals and reads back what reached them. g_lastError is
// the code FakeLastError hands out, g_notifyNum and g_actionNum are the counts ArmInfo claims, and
// g_calls counts the arm calls that got as far as the table, so an early return shows up as 0.
// SetUp clears g_lastError and g_calls but not the two counts, so a test that queries arm
// information sets those itself.
int g_lastError = 0;
int g_calls = 0;
NPC_INT g_notifyNum = 0;
NPC_INT g_actionNum = 0;

// The code is the return value and the text goes through the buffer, so a test can leave 0 here to
// play a library that fails without giving a reason.
NPC_INT FakeLastError(NPC_HANDLE, NPC_INT size, NPC_CHAR* text) {
  if (size > 0) std::snprintf(text, size_t(size), "fake error");
  return g_lastError;
}

// Fills every slot but reports the counts the test chose, which may be negative or larger than the
// arrays. The slots carry their index, so the last one kept can be recognised.
NPC_BOOL ArmInfo(NPC_HANDLE, const NPC_CHAR*, _NPC_S_MPI_MON_ARM_INFO* info) {
  ++g_calls;
  std::memset(info, 0, sizeof *info);
  info->iSetAlarmFlag = 1;
  std::strcpy(info->sAlarmTypes, "2");
  info->iNotifyNum = g_notifyNum;
  info->iActionNum = g_actionNum;
  for (int i = 0; i < NPC_D_MPI_MON_ARM_NOTIFY_MAX; ++i) {
    info->tNotify[i].iType = 1 + i % 2;
    std::snprintf(info->tNotify[i].sParam, sizeof info->tNotify[i].sParam, "n%d", i);
  }
  // The bridge reports this first value as the action's type: slot 5 becomes 105.
  for (int i = 0; i < NPC_D_MPI_MON_ARM_ACTION_MAX; ++i) info->tAction[i].iValues[0] = 100 + i;
  return 1;
}

// Fails without touching g_lastError, so the test decides which code the failure leaves.
NPC_BOOL Fails3(NPC_HANDLE, const NPC_CHAR*, NPC_INT) {
  ++g_calls;
  return 0;
}
NPC_BOOL Counts(NPC_HANDLE, const NPC_CHAR*, NPC_INT, const NPC_CHAR*) {
  ++g_calls;
  return 1;
}
NPC_BOOL CountsAction(NPC_HANDLE, const NPC_CHAR*, NPC_INT, NPC_INT, NPC_INT, NPC_INT, NPC_INT) {
  ++g_calls;
  return 1;
}
NPC_BOOL CountsArm(NPC_HANDLE, const NPC_CHAR*, const NPC_CHAR*) {
  ++g_calls;
  return 1;
}
// The wait doubles as the switch: 5 delivers a line and any other value plays an empty queue. That
// also proves printErrorLog passes its argument on as the wait.
NPC_BOOL LogData(NPC_INT size, NPC_INT* kind, NPC_CHAR* text, NPC_INT waitMs) {
  if (waitMs != 5) return 0;
  *kind = 2;
  std::snprintf(text, size_t(size), "12:00:00 日志 line");
  return 1;
}
NPC_BOOL QueryEmail(NPC_HANDLE, const NPC_CHAR*, NPC_CHAR* out) {
  std::memset(out, 'x', 64);  // unterminated: the bridge reads at most 63 bytes
  std::memcpy(out, "ab@", 3);
  return 1;
}

// The address of a static is a non-null handle that nobody owns, which is why FakeDestroy has
// nothing to free.
NPC_HANDLE FakeServer(const NPC_CHAR*, NPC_INT, const NPC_CHAR*, const NPC_CHAR*) {
  static int server;
  return &server;
}
void FakeDestroy(NPC_HANDLE) {}
NPC_BOOL FakeState(NPC_HANDLE, const NPC_CHAR* dev, NPC_INT* state) {
  if (std::strcmp(dev, "ZV1") != 0) return 0;
  *state = 4;
  return 1;
}

// Both tables are set through global setters, so TearDown puts the real ones back for whatever
// test runs next.
class VXSAlarmFake : public ::testing::Test {
 protected:
  void SetUp() override {
    g_lastError = 0;
    g_calls = 0;
    VXSLibrary l;
    l.getLastError = FakeLastError;
    l.getClientState = [](NPC_HANDLE c) -> NPC_INT { return c != nullptr ? 3 : 0; };
    VXSSetLibrary(l);
    // Entries not assigned here stay empty, and the kVXSNoClient checks depend on that.
    VXSAccountLibrary a;
    a.armQueryArmInfo = ArmInfo;
    a.armArmCtrl = Fails3;
    a.armSetNotifyParam = Counts;
    a.armCancelNotifyParam = Counts;
    a.armSetAlarmAction = CountsAction;
    a.armSetAlarm = CountsArm;
    a.getLogData = LogData;
    a.queryRegEmail = QueryEmail;
    VXSSetAccountLibrary(a);
    // Any non-null pointer will do, as the fakes do not look behind it. Setting it directly skips
    // connecting and logging in.
    client.setClient(reinterpret_cast<NPC_HANDLE>(&handle));
  }
  void TearDown() override {
    // Comes before the tables are restored, so a handle made by FakeServer is dropped while its
    // fake table is still installed.
    DeviceNetPortClient::deallocClient();
    VXSSetAccountLibrary(VXSAccountLibraryFromNpc());
    VXSSetLibrary(VXSLibraryFromNpc());
  }
  int handle = 0;
  VXSClient client;
};

TEST_F(VXSAlarmFake, ArmInformationCountsAreKeptToTheRecord) {
  struct Case {
    NPC_INT notify, action;
    size_t wantNotify, wantAction;
  };
  // The record holds 20 notify and 6 action entries: 25 and 9 are cut to 20 and 6, and -4 and -1
  // become 0. The reported counts must shrink with the arrays, or a caller looping by count would
  // run past them.
  for (const Case& k : {Case{3, 2, 3, 2}, Case{20, 6, 20, 6}, Case{25, 9, 20, 6},
                        Case{-4, -1, 0, 0}, Case{0x7fffffff, 7, 20, 6}}) {
    g_notifyNum = k.notify;
    g_actionNum = k.action;
    VXSDeviceAlarmItem item;
    ASSERT_EQ(VXSAlarm(client).armQueryArmInfo("D", item), 0);
    EXPECT_EQ(item.notifyArray.size(), k.wantNotify) << k.notify;
    EXPECT_EQ(size_t(item.iNotifyNum), k.wantNotify);
    EXPECT_EQ(item.actionArray.size(), k.wantAction) << k.action;
    EXPECT_EQ(size_t(item.iActionNum), k.wantAction);
    if (k.wantAction == 6) {
      EXPECT_EQ(item.actionArray[5].type, 105);
    }
    if (k.wantNotify == 20) {
      EXPECT_EQ(item.notifyArray[19].typeParam, "n19");
    }
  }
}

TEST_F(VXSAlarmFake, AFailureIsNeverReportedAsSuccess) {
  VXSAlarm alarm(client);
  g_lastError = 0;  // the library left no code
  // Passing on the library's 0 would read as success, so the bridge answers 1 instead.
  EXPECT_EQ(alarm.armCtrlAlarm("D", 1), 1);
  g_lastError = 124;
  EXPECT_EQ(alarm.armCtrlAlarm("D", 1), 124);
  EXPECT_EQ(g_calls, 2);
  // Calls this table lacks: 2, nothing called.
  EXPECT_EQ(alarm.armCancelAlarm("D"), kVXSNoClient);
  EXPECT_EQ(alarm.armDelArmLog("r"), kVXSNoClient);
  std::vector<VXSDeviceAlarmRecordItem> log;
  EXPECT_EQ(alarm.armQueryArmLog(nullptr, log), kVXSNoClient);
  EXPECT_EQ(VXSUser(client).modifyUserPwd("u", "a", "b"), kVXSNoClient);
}

TEST_F(VXSAlarmFake, EarlyReturnsSendNothing) {
  VXSAlarm alarm(client);
  EXPECT_EQ(alarm.armSetAlarm("D", nullptr), 0);
  EXPECT_EQ(alarm.armSetNotifyParam("D", 1, ""), 0);
  EXPECT_EQ(alarm.armCancelNotifyParam("D", 2, ""), 0);
  // An action of -1 means there is nothing to set, while 0 is a real value and is sent further
  // down.
  EXPECT_EQ(alarm.armSetAlarmAction("D", -1, 0, 0, 0, 0), 0);
  EXPECT_EQ(g_calls, 0);
  const std::string types = "1";
  EXPECT_EQ(alarm.armSetAlarm("D", &types), 0);
  EXPECT_EQ(alarm.armSetNotifyParam("D", 1, "t"), 0);
  EXPECT_EQ(alarm.armSetAlarmAction("D", 0, 0, 0, 0, 0), 0);
  EXPECT_EQ(g_calls, 3);
}

TEST(VXSUserMask, TheShownAddress) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The first character stays whole even when it takes several bytes, and three stars replace the
  // rest up to the @ whatever its length.
  for (const Case& k : {Case{"demo@example.com", "d***@example.com"}, Case{"a@b.c", "a***@b.c"},
                        Case{"@b.c", "***@b.c"}, Case{"noat", "n***"}, Case{"", ""},
                        Case{"张三@例子.中国", "张***@例子.中国"}})
    EXPECT_EQ(VXSUser::maskEmail(k.in), k.out) << k.in;
}

TEST(VXSAlarmText, TheFourMappedTexts) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The motion text must match in full, as one more character leaves it untranslated. Loss and
  // shade are found inside longer texts, and loss wins when both occur.
  for (const Case& k : {Case{"移动侦测报警开始", "Motion Detect Alarm Start"},
                        Case{"移动侦测报警开始了", "移动侦测报警开始了"},
                        Case{"探头报警", "Sensor Alarm"},
                        Case{"通道1视频丢失", "Video Loss Alarm"},
                        Case{"遮挡后丢失", "Video Loss Alarm"},
                        Case{"视频遮挡", "Video Shade Alarm"}, Case{"motion 1", "motion 1"},
                        Case{"", ""}})
    EXPECT_EQ(VXSAlarm::alarmInfoText(k.in), k.out) << k.in;
}

TEST_F(VXSAlarmFake, TheLogQueueAndTheMaskedQuery) {
  EXPECT_EQ(VXSLog(client).printErrorLog(5), "12:00:00 日志 line");
  EXPECT_EQ(VXSLog(client).printErrorLog(6), "") << "nothing came";
  EXPECT_FALSE(VXSLog(client).logsFromServer().has_value());
  g_lastError = 0;
  EXPECT_EQ(VXSLog(client).showLastErrorInfo(), 0);
  // The e-mail query connects first: this table has no server, so 2.
  std::string email = "kept";
  EXPECT_EQ(VXSUser(client).forgetEMailAtUser("u", email), kVXSNoClient);
  EXPECT_EQ(email, "kept");

  // Starts from a copy of the installed table, so the fake error and state calls stay in place
  // beside the two new entries.
  VXSLibrary l = VXSGetLibrary();
  l.createClient = [](const NPC_CHAR*, NPC_USHORT, NPC_INT) -> NPC_HANDLE {
    static int fake;
    return &fake;
  };
  l.connectServer = [](NPC_HANDLE, NPC_INT) -> NPC_BOOL { return 1; };
  VXSSetLibrary(l);
  ASSERT_EQ(VXSUser(client).forgetEMailAtUser("u", email), 0);
  // The masked address is appended to what the string held: "kept" and "ab@xxx..." give
  // "kepta***@xxx...". Searching backwards from position 0 makes this a prefix test.
  EXPECT_EQ(email.rfind("kepta***@xxx", 0), 0u) << email;
  EXPECT_LE(email.size(), std::string("kepta***@").size() + 61) << "bounded by the buffer";
}

TEST_F(VXSAlarmFake, TheNetPortFacade) {
  EXPECT_EQ(DeviceNetPortClient::version(), "2.4.4.1");
  EXPECT_EQ(DeviceNetPortClient::initClientWithServerInfo("127.0.0.1", 9000), 1);
  uint16_t port = 0;
  EXPECT_EQ(DeviceNetPortClient::addPort("ZV1", &port), 1);
  EXPECT_EQ(DeviceNetPortClient::clientStatus(), 0);
  EXPECT_EQ(DeviceNetPortClient::deviceStatusAtZVID("ZV1"), -1);
  EXPECT_FALSE(DeviceNetPortClient::addDeviceStatusAtZVID("ZV1"));

  VXSAccountLibrary a;
  a.dnpCreateServer = FakeServer;
  a.dnpDestroyServer = FakeDestroy;
  a.dnpDevStateGetDevState = FakeState;
  VXSSetAccountLibrary(a);
  // The earlier attempt without a server returned 1 and must not block this one.
  EXPECT_EQ(DeviceNetPortClient::initClientWithServerInfo("127.0.0.1", 9000), 2);
  EXPECT_EQ(DeviceNetPortClient::deviceStatusAtZVID("ZV1"), 4);
  EXPECT_EQ(DeviceNetPortClient::deviceStatusAtZVID("ZV2"), -1) << "never added";
  DeviceNetPortClient::deallocClient();
  // FakeState would still answer 4 for ZV1, so the -1 comes from the facade having let go of its
  // server.
  EXPECT_EQ(DeviceNetPortClient::deviceStatusAtZVID("ZV1"), -1);
}

}  // namespace
