// The bridge's account, alarm and log calls through the real library against
// the account-server simulator: the calls before a login (registration,
// e-mail query, reset mail), the alarm calls refused before the login, then
// signed in: arming, notify targets, actions, arm information, the alarm log
// (a fixed answer with Chinese texts, read twice into one array) and the
// password change.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bridge/VXSAlarm.h"
#include "bridge/VXSClient.h"
#include "bridge/VXSLog.h"
#include "bridge/VXSUser.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TestPaths.h"

using npc::test::PeerProcess;

namespace {

// Drives VXSUser, VXSAlarm and VXSLog over the one shared VXSClient and checks both ends: the code
// or data returned, and the line the simulator printed for the request. Helpers build the expected
// bytes and compare them as hex text, and Control talks to the simulator's second port to plant
// answers and faults. The tests share one server process and one client, so their order matters: A
// needs a client that is not signed in, B signs in, and C works on B's session. kWaitMs bounds
// each wait for a simulator line.
constexpr int kWaitMs = 10000;

// Sends one command line to the simulator on the loopback address and returns its one-line reply
// without the newline. Failures come back as text rather than as a test failure, so a caller's
// comparison with "OK" fails and shows the reason.
std::string Control(int port, const std::string& command) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return "connect failed";
  }
  const std::string line = command + "\n";
  // A short write counts as a failure too, since half a command would leave the simulator waiting
  // for its newline.
  if (write(fd, line.data(), line.size()) != ssize_t(line.size())) {
    close(fd);
    return "write failed";
  }
  std::string reply;
  char ch = 0;
  while (read(fd, &ch, 1) == 1 && ch != '\n') reply += ch;
  close(fd);
  return reply;
}

// Two lower-case digits per byte, the form in which the simulator's request lines are searched.
// The loop variable is unsigned because a negative char would be widened and print as ffffff..,
// which does not fit the two digits kept in b.
std::string Hex(const std::string& bytes) {
  std::string out;
  char b[3];
  for (unsigned char ch : bytes) {
    std::snprintf(b, sizeof b, "%02x", ch);
    out += b;
  }
  return out;
}

// A zero-padded field of the server's byte tables.
std::string Fixed(const std::string& text, size_t size) {
  // At most size - 1 bytes of the text are kept, so the field always ends in a zero byte. The size
  // counts bytes, not characters: a Chinese character takes three in UTF-8.
  std::string out = text.substr(0, size - 1);
  out.resize(size, '\0');
  return out;
}

// Lowest byte first, whatever the host's own order: 300 is 0x12C and gives 2C 01 00 00.
std::string Le32(uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[size_t(i)] = char((v >> (8 * i)) & 0xFF);
  return out;
}

// The server's 244-byte alarm record entry.
std::string Entry(const std::string& id, const std::string& dev, const std::string& name,
                  uint32_t type, uint32_t state, uint8_t minute, const std::string& info) {
  // The time takes 12 bytes: year and month as 16-bit values with the low byte first, then day,
  // hour, minute and second in one byte each, then four zero bytes. 2026 is 0x07EA, so it starts
  // EA 07; with minute 1 the whole reads 2026-12-26 09:01:05.
  std::string time;
  time += char(2026 & 0xFF);
  time += char(2026 >> 8);
  time += char(12);
  time += char(0);
  time += char(26);
  time += char(9);
  time += char(minute);
  time += char(5);
  time += Le32(0);
  // The parts add up to 3 * 32 + 4 + 4 + 12 + 128 = 244 bytes. A change to one width shifts all
  // the fields behind it.
  return Fixed(id, 32) + Fixed(dev, 32) + Fixed(name, 32) + Le32(type) + Le32(state) + time +
         Fixed(info, 128);
}

// The simulator's lines that contain every one of the parts.
int CountLines(PeerProcess& server, const std::vector<std::string>& parts) {
  // The parts may stand anywhere in the line and in any order, and a line counts once however
  // often a part occurs in it. Only lines printed so far are seen, so callers wait for the
  // request's line before they count.
  int n = 0;
  for (const std::string& line : server.Lines()) {
    bool all = true;
    for (const std::string& p : parts) all = all && line.find(p) != std::string::npos;
    n += all ? 1 : 0;
  }
  return n;
}

// Starts the simulator and sets up the shared client once for the whole suite, not once per test.
// The server pointer is static for that reason, and the login and the planted answers last from
// one test into the next.
class BridgeAccountAlarm : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    NPC_F_LOG_SR_SetIfWriteLogToFile(NPC_FALSE);
    const std::string data = npc::test::MakeScratchDir("bridge_account_alarm");
    // Set before initClient, so that the scratch folder is already in place when the library
    // starts.
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    server = new PeerProcess("account_server/main.py", {"--demo"});
    ASSERT_TRUE(server->started());
    VXSClient& c = VXSClient::shareClient();
    ASSERT_EQ(c.initClient(), 0);
    c.setAddress("127.0.0.1");
    // The port is taken from the running simulator, so the server has to be started before the
    // client is configured.
    c.setPort(static_cast<uint32_t>(server->port()));
    c.setLanguage("English");
    c.setCustomFlag("macclient");
    c.setDeviceFlag("bridge-account-test");
    c.startServer();
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  static PeerProcess* server;
};
PeerProcess* BridgeAccountAlarm::server = nullptr;

// The tests run in order: the calls before the login first.
TEST_F(BridgeAccountAlarm, A_CallsBeforeTheLogin) {
  VXSClient& c = VXSClient::shareClient();
  // Both wrappers are made while the client still has no library handle, and the same alarm object
  // is used again further down once there is one. It must therefore ask the client at each call
  // and not keep what it saw here.
  VXSUser user(c);
  VXSAlarm alarm(c);

  // No client yet: the library refuses the null client, the bridge reports it.
  ASSERT_EQ(c.client(), nullptr);
  const std::string types = "1,2";
  EXPECT_NE(alarm.armSetAlarm("SIMX", &types), 0);

  std::string email;
  ASSERT_EQ(user.forgetEMailAtUser("demo", email), 0);
  // The same call is made twice with one string: the result is added to what the string holds, so
  // a caller who wants just the address has to pass an empty one.
  ASSERT_EQ(user.forgetEMailAtUser("demo", email), 0);
  EXPECT_EQ(email, "d***@example.comd***@example.com") << "appended, and masked";
  EXPECT_TRUE(server->WaitForLine("ACCT QUERY_REG_EMAIL user=demo", kWaitMs));
  for (const std::string& line : server->Lines())
    EXPECT_EQ(line.find("demo@example.com"), std::string::npos) << line;

  ASSERT_EQ(user.forgetPasswordToEMailAtUser("demo"), 0);
  EXPECT_TRUE(server->WaitForLine("ACCT SEND_RESET_EMAIL user=demo", kWaitMs));

  EXPECT_EQ(user.registerAtDictionary(nullptr), kVXSNoRegistration);
  // There is no "IdentityCar" entry here, which selects the plain registration request; the entry
  // added further down selects the V2 request.
  VXSRegisterDictionary reg{{"ClientID", "mac-0001"}, {"UserID", "newbie"},
                            {"UserName", "New"}, {"Password", "s3cret-pw"},
                            {"Email", "newbie@example.org"}, {"PhoneNumber", "555"}};
  ASSERT_EQ(user.registerAtDictionary(&reg), 0);
  EXPECT_TRUE(server->WaitForLine("ACCT REGISTER_NO_ACTIVE client=mac-0001 value=7 user=newbie "
                                  "email=newbie@example.org name=New",
                                  kWaitMs));
  // The name is taken now: the server refuses it ("Users registered").
  EXPECT_EQ(user.registerAtDictionary(&reg), 117);
  EXPECT_TRUE(server->WaitForLine("ACCT REGISTER_REFUSED user=newbie reason=exists", kWaitMs));
  // What is no address, or no password, the server refuses loudly (13, the
  // library's parameter error) and keeps no account for.
  struct Refused {
    const char* email;
    const char* password;
    const char* line;
  };
  for (const Refused& r : {Refused{"not-an-address", "s3cret-pw", "is not an address"},
                           Refused{"x@example.org", "", "empty password"}}) {
    // Works on a copy, so the good registration data stays intact for the V2 registration after
    // the loop.
    VXSRegisterDictionary bad = reg;
    bad["UserID"] = "refused";
    bad["Email"] = r.email;
    bad["Password"] = r.password;
    EXPECT_EQ(user.registerAtDictionary(&bad), 12) << r.line;
    EXPECT_TRUE(server->WaitForLine(r.line, kWaitMs)) << r.line;
  }
  // Counted after both refusals have been seen in the output, so a registration made in spite of
  // them would show up here.
  EXPECT_EQ(CountLines(*server, {"ACCT REGISTERED user=refused"}), 0);
  reg["UserID"] = "newbie2";
  reg["IdentityCar"] = "ID-42";
  ASSERT_EQ(user.registerAtDictionary(&reg), 0);
  EXPECT_TRUE(server->WaitForLine("ACCT REGISTER_NO_ACTIVE_V2", kWaitMs));
  EXPECT_TRUE(server->WaitForLine("card=ID-42", kWaitMs));
  for (const std::string& line : server->Lines())
    EXPECT_EQ(line.find("s3cret-pw"), std::string::npos) << "a password reached the log: " << line;

  // Connected but not signed in: the alarm calls fail with the library's
  // not-signed-in code and send nothing.
  ASSERT_NE(c.client(), nullptr);
  EXPECT_EQ(alarm.armSetAlarm("SIMX", &types), 124);
  VXSDeviceAlarmItem item;
  EXPECT_EQ(alarm.armQueryArmInfo("SIMX", item), 124);
  EXPECT_EQ(alarm.armCtrlAlarm("SIMX", 1), 124) << "the library's result, not 0";
  std::vector<VXSDeviceAlarmRecordItem> log;
  EXPECT_EQ(alarm.armQueryArmLog(nullptr, log), 124);
  EXPECT_TRUE(log.empty());
  // Covers all four alarm calls above at once, as every alarm request prints a line with this
  // word.
  EXPECT_EQ(CountLines(*server, {"ALARM_REQ"}), 0);
  VXSLog l(c);
  EXPECT_EQ(l.showLastErrorInfo(), 124);

  // The server is gone for a moment: no client results, 2, nothing sent.
  VXSClient probe;
  probe.setAddress("127.0.0.1");
  probe.setPort(1);
  VXSUser lonely(probe);
  // Starts empty and must stay empty: a call that fails adds nothing to the string.
  std::string none;
  EXPECT_EQ(lonely.forgetEMailAtUser("demo", none), kVXSNoClient);
  EXPECT_TRUE(none.empty());
}

TEST_F(BridgeAccountAlarm, B_ArmNotifyActionsAndInfo) {
  VXSClient& c = VXSClient::shareClient();
  // This login also serves the next test, which checks the client state instead of signing in
  // again.
  ASSERT_EQ(c.loginWithUser("demo", "demo1234"), 0);
  VXSAlarm alarm(c);
  const std::string dev = "SIM000001";

  const std::string types = "1,2,5";
  ASSERT_EQ(alarm.armSetAlarm(dev, &types), 0);
  EXPECT_TRUE(server->WaitForLine("ALARM_REQ func=0x30218", kWaitMs));
  // Finding the line by its function number alone would not prove the content. The hex part pins
  // the layout: the device id in 32 bytes, then the type list in 64, both padded with zeros.
  EXPECT_EQ(CountLines(*server, {"func=0x30218", Hex(Fixed(dev, 32) + Fixed(types, 64))}), 1);
  const std::string token = "tok-abc";
  // With a token the same method sends a different request, 0x30226 in place of 0x30218, in which
  // the 128-byte token follows the type list.
  ASSERT_EQ(alarm.armSetAlarm(dev, &types, &token), 0);
  EXPECT_TRUE(server->WaitForLine("ALARM_REQ func=0x30226", kWaitMs));
  EXPECT_EQ(CountLines(*server, {"func=0x30226", Hex(Fixed(types, 64) + Fixed(token, 128))}), 1);
  EXPECT_EQ(alarm.armSetAlarm(dev, nullptr), 0) << "no type list: nothing to arm";
  ASSERT_EQ(alarm.armCancelAlarm(dev), 0);
  EXPECT_TRUE(server->WaitForLine("ALARM_REQ func=0x30219", kWaitMs));

  ASSERT_EQ(alarm.armSetNotifyParam(dev, 2, "13800000000"), 0);
  EXPECT_TRUE(server->WaitForLine("ALARM_REQ func=0x3021a", kWaitMs));
  // The number is given without padding, so only its own bytes are compared and whatever follows
  // them in the request is left open.
  EXPECT_EQ(CountLines(*server, {"func=0x3021a", Hex(Fixed(dev, 32) + Le32(2) + "13800000000")}), 1);
  ASSERT_EQ(alarm.armCancelNotifyParam(dev, 1, "push-token"), 0);
  EXPECT_TRUE(server->WaitForLine("ALARM_REQ func=0x3021b", kWaitMs));
  EXPECT_EQ(alarm.armSetNotifyParam(dev, 1, ""), 0);
  EXPECT_EQ(alarm.armCancelNotifyParam(dev, 1, ""), 0);

  ASSERT_EQ(alarm.armSetAlarmAction(dev, 3, 1, 60, 300, 7), 0);
  EXPECT_TRUE(server->WaitForLine("ALARM_REQ func=0x3021c", kWaitMs));
  // The five numbers follow the device id in the order of the arguments, four bytes each: 60
  // appears as 3c000000 and 300 as 2c010000.
  EXPECT_EQ(CountLines(*server, {"func=0x3021c", Hex(Fixed(dev, 32) + Le32(3) + Le32(1) +
                                                     Le32(60) + Le32(300) + Le32(7))}),
            1);
  EXPECT_EQ(alarm.armSetAlarmAction(dev, -1, 1, 60, 300, 7), 0);
  ASSERT_EQ(alarm.armCancelAlarmAction(dev, 3), 0);
  EXPECT_TRUE(server->WaitForLine("ALARM_REQ func=0x3021d", kWaitMs));
  // Both counts are taken after a later request, 0x3021d, has been seen. A request sent by the
  // calls that should stay silent would be in the output by now and raise the count to 2.
  EXPECT_EQ(CountLines(*server, {"ALARM_REQ func=0x3021c"}), 1) << "action type -1 sends nothing";
  EXPECT_EQ(CountLines(*server, {"ALARM_REQ func=0x3021a"}), 1) << "an empty parameter sends nothing";

  int32_t flag = 0;
  // This overload gives the arm flag alone; the one taking an item fills in the types, the states
  // and both lists.
  ASSERT_EQ(alarm.armQueryArmInfo(dev, &flag), 0);
  EXPECT_EQ(flag, 1);
  VXSDeviceAlarmItem item;
  ASSERT_EQ(alarm.armQueryArmInfo(dev, item), 0);
  EXPECT_EQ(item.sAlarmType, "1,2");
  EXPECT_TRUE(item.bArmState);
  EXPECT_TRUE(item.bNotifyState);
  EXPECT_TRUE(item.bActionState);
  // The list is held at 20 entries, and the number is lowered with it so that it matches the
  // array: the last index is 19. The action list is held at 6 in the same way.
  EXPECT_EQ(item.iNotifyNum, 20) << "the server counted 25";
  ASSERT_EQ(item.notifyArray.size(), 20u);
  EXPECT_EQ(item.notifyArray[19].type, 19);
  EXPECT_EQ(item.notifyArray[19].typeParam, "p19");
  EXPECT_EQ(item.iActionNum, 6) << "the server counted 9";
  ASSERT_EQ(item.actionArray.size(), 6u);
  EXPECT_EQ(item.actionArray[5].type, 50);

  ASSERT_EQ(alarm.armCtrlAlarm(dev, 1), 0);
  EXPECT_TRUE(server->WaitForLine("ALARM_REQ func=0x3021f", kWaitMs));
  EXPECT_EQ(Control(server->port(1), "fault result 0x3021F 101"), "OK");
  // Server result 101 reaches the caller as the library's code 9.
  EXPECT_EQ(alarm.armCtrlAlarm(dev, 0), 9) << "a refused control is reported";
  // The planted fault stays until it is cleared, so without this step later control calls would be
  // refused as well.
  EXPECT_EQ(Control(server->port(1), "clearfaults"), "OK");

  std::string language;
  ASSERT_EQ(alarm.armQueryNotifyLanguage(1, token, language), 0);
  EXPECT_EQ(language, "en-US");
  ASSERT_EQ(alarm.armSetNotifyLanguage(1, token, "zh-CN"), 0);
  EXPECT_TRUE(server->WaitForLine("ALARM_REQ func=0x30225", kWaitMs));
}

TEST_F(BridgeAccountAlarm, C_TheAlarmLogWithChineseTextsAndRunningIndex) {
  VXSClient& c = VXSClient::shareClient();
  // Relies on the login made by the test before; run alone, this test stops here.
  ASSERT_EQ(c.getClientState(), 3);
  VXSAlarm alarm(c);
  // All devices, all types, no dates: a null device id and zero times (the
  // simulator's own two entries).
  std::vector<VXSDeviceAlarmRecordItem> plain;
  ASSERT_EQ(alarm.armQueryArmLog(nullptr, plain), 0);
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[1].sAlarmInfo, "motion 1");
  EXPECT_EQ(plain[1].alarmIndex, 2);
  // The request is 72 bytes long, and the search asks for 64 zero bytes in a row, which shows that
  // the null device id and the zero times went out as zeros.
  EXPECT_EQ(CountLines(*server, {"ALARM_REQ func=0x30220 len=72 hex=",
                                  Hex(std::string(64, '\0'))}),
            1);

  const std::string entries =
      Entry("r1", "SIM000001", "前门", 2, 1, 1, "移动侦测报警开始") +
      Entry("r2", "SIM000001", "前门", 5, 0, 2, "探头报警") +
      Entry("r3", "SIM000002", "后院", 4, 1, 3, "视频丢失和遮挡") +
      Entry("r4", "SIM000002", "后院", 3, 1, 4, "视频遮挡") +
      Entry("r5", "SIM000002", "后院", 1, 0, 5, "硬盘故障");
  // The answer opens with 68 zero bytes and the entry count, 72 bytes in all, and the entries
  // follow. The count has to match the number of Entry calls above.
  const std::string body = std::string(68, '\0') + Le32(5) + entries;
  ASSERT_EQ(Control(server->port(1), "answer 0x30220 0 " + Hex(body)), "OK");

  std::vector<VXSDeviceAlarmRecordItem> log;
  ASSERT_EQ(alarm.armQueryArmLog(nullptr, log), 0);
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[0].sAlarmRecordId, "r1");
  EXPECT_EQ(log[0].sDevId, "SIM000001");
  EXPECT_EQ(log[0].sDevShowName, "前门");
  EXPECT_EQ(log[0].iAlarmType(), 2);
  EXPECT_EQ(log[0].iAlarmState, 1);
  EXPECT_EQ(log[0].sAlarmTime, "2026-12-26 09:01:05");
  EXPECT_EQ(log[0].sAlarmInfo, "Motion Detect Alarm Start");
  EXPECT_EQ(log[1].sAlarmInfo, "Sensor Alarm");
  EXPECT_EQ(log[2].sAlarmInfo, "Video Loss Alarm") << "loss wins over shade";
  EXPECT_EQ(log[3].sAlarmInfo, "Video Shade Alarm");
  EXPECT_EQ(log[4].sAlarmInfo, "硬盘故障") << "other texts stay as sent";
  // The index starts at 1, one more than the position in the array.
  for (size_t i = 0; i < log.size(); ++i) EXPECT_EQ(log[i].alarmIndex, int32_t(i + 1));
  // A second query into the same array numbers on.
  VXSSetLocalizer([](const std::string& key) {
    return key == "Sensor Alarm" ? std::string("探头报警（本地）") : std::string();
  });
  const std::string dev = "SIM000002";
  _NPC_S_TD_DATE_TIME from{};
  from.usYear = 2026;
  from.usMonth = 12;
  from.ucDay = 1;
  const _NPC_S_TD_DATE_TIME to{};
  // The planted answer is still in force and takes no notice of the device, type or date asked
  // for, so the same five entries come back and the array grows from 5 to 10.
  ASSERT_EQ(alarm.armQueryArmLog(&dev, 4, from, to, log), 0);
  // The localizer is global to the bridge, so it is taken out again before anything else can pick
  // up its texts.
  VXSSetLocalizer(nullptr);
  ASSERT_EQ(log.size(), 10u);
  for (size_t i = 0; i < log.size(); ++i) EXPECT_EQ(log[i].alarmIndex, int32_t(i + 1));
  // Index 6 is the second entry of the second query, r2 again; its first copy at index 1 was
  // stored before the localizer was set.
  EXPECT_EQ(log[6].sAlarmInfo, "探头报警（本地）");
  EXPECT_EQ(log[5].sAlarmInfo, "Motion Detect Alarm Start") << "an empty translation keeps the key";

  // A failed query reports the library's code and leaves the array alone.
  ASSERT_EQ(Control(server->port(1), "answer 0x30220 101 -"), "OK");
  EXPECT_EQ(alarm.armQueryArmLog(nullptr, log), 9);
  EXPECT_EQ(log.size(), 10u);

  ASSERT_EQ(alarm.armDelArmLog("r1"), 0);
  EXPECT_TRUE(server->WaitForLine("ALARM_REQ func=0x30221", kWaitMs));
  ASSERT_EQ(alarm.armDelAllArmLog(dev, 1), 0);
  EXPECT_TRUE(server->WaitForLine("ALARM_REQ func=0x30227", kWaitMs));
  EXPECT_NE(alarm.armDelAllArmLog(dev, 5), 0) << "an unknown mode fails";
}

TEST_F(BridgeAccountAlarm, D_PasswordChange) {
  VXSClient& c = VXSClient::shareClient();
  VXSUser user(c);
  // The server's wrong-password result 4 is the library's code 102.
  EXPECT_EQ(user.modifyUserPwd("demo", "wrong-old", "newpass99"), 102);
  EXPECT_TRUE(server->WaitForLine("ACCT MODIFY_USER_PWD user=demo", kWaitMs));
  EXPECT_TRUE(server->WaitForLine("password=wrong", kWaitMs));
  ASSERT_EQ(user.modifyUserPwd("demo", "demo1234", "newpass99"), 0);
  EXPECT_TRUE(server->WaitForLine("password=ok", kWaitMs));
  // Changes the password back, so the account ends as it began and the old password is shown to
  // have been replaced by the new one in between.
  ASSERT_EQ(user.modifyUserPwd("demo", "newpass99", "demo1234"), 0);
  // The output is searched from the start of the suite, so the password used by the login in the
  // second test is covered as well.
  for (const std::string& line : server->Lines()) {
    EXPECT_EQ(line.find("newpass99"), std::string::npos) << line;
    EXPECT_EQ(line.find("demo1234"), std::string::npos) << line;
  }
}

}  // namespace

// GoogleTest takes its own flags out of argc and argv first, so the Qt application sees only what
// is left. The application object lives on until all tests have run.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QCoreApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
