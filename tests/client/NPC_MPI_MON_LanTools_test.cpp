// LAN device changes against the device simulator on the test LAN of
// tests/net/lannet.sh: this binary runs in the client namespace, the
// simulated ZVSP, XM and GZJK devices in <lan>-d, a forging host in <lan>-a.
// Started by hand or by CTest it first re-runs itself through
// tests/net/lannet-run.
//
// Changes that succeed run on the real clock (the device answers at once);
// the time-out cases run on the manual clock, moved only while the change's
// thread is blocked on it and only once nothing more is expected from the
// device.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "npc/client/NPC_MPI_MON_LanTools.h"
#include "npc/client/NPC_MPI_MON_RtsClient.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "npc/runtime/NPC_TOOLS_Md5.h"
#include "tests/client/ClientFixture.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/ReExec.h"
#include "tests/support/TestPaths.h"

using npc::test::PeerProcess;
using npc::test::Contains;
using npc::test::Joined;
using npc::test::Matching;
using npc::test::StartsWith;

namespace {

// Each test starts a simulated device in another network namespace, makes a change through the
// client's LAN calls and compares both the result and the lines the simulator prints. Those lines
// can trail the network traffic, so helpers wait for a line, or send a last datagram and read up
// to its report, before a test concludes that something was not sent. Time-outs run through a
// helper that moves a manual clock while the change's thread is blocked. The program needs the
// test LAN's environment variable and starts itself again inside that LAN if it is not set.
const char* kZvId = "ZVLAN001";
const char* kZvMac = "00-1A-2B-00-00-01";
const char* kXmId = "XMLAN002";
const char* kXmMac = "00-12-31-AA-BB-CC";
const char* kJkId = "JKLAN003";

// An empty result means that the program is not inside the test LAN, which main uses to decide
// whether to start again. Otherwise the value is the prefix of the namespace names, to which a
// role such as -d or -a is added.
std::string Lan() {
  const char* v = std::getenv("NPC_LANNET");
  return v ? v : "";
}

// The namespace option goes in front of the caller's arguments, so a test gives only what concerns
// the device. A failed start is recorded but does not end the test, and the pointer returned is
// not null even then.
std::unique_ptr<PeerProcess> StartSim(std::vector<std::string> args, const char* role = "-d") {
  args.insert(args.begin(), {"--netns", Lan() + role});
  auto p = std::make_unique<PeerProcess>("lan_device.py", args);
  EXPECT_TRUE(p->started()) << "lan_device.py did not start";
  return p;
}

// A simulated device with that id answering its links as proto does.
std::unique_ptr<PeerProcess> Device(const char* id, const char* proto,
                                    std::vector<std::string> more = {}) {
  // The test's own options come after the common ones. The process object owns the simulator, so
  // the test must hold it for as long as the device is to answer.
  std::vector<std::string> a = {"--device", std::string("ver=3,id=") + id, "--vdc",
                                "--vdc-proto", proto};
  a.insert(a.end(), more.begin(), more.end());
  return StartSim(a);
}

// The lines printed so far that contain text.
int Count(PeerProcess& p, const std::string& text) { return int(p.CountPrinted(Contains(text))); }

// Count() once the line has been seen.
int Seen(PeerProcess& p, const std::string& text) { return int(p.CountPrinted(Contains(text), 1)); }

// The first line that starts with start, waited for: the simulator's output
// may trail its answers.
std::string Line(PeerProcess& p, const std::string& start) {
  const auto lines = p.WaitForLines(StartsWith(start), 1);
  return lines.empty() ? "" : lines.front();
}

// The lines through the device's report of its link's close: what the link
// carried before it is among them.
std::vector<std::string> ThroughClose(PeerProcess& p) {
  return p.LinesThrough(StartsWith("VDCDISCONNECT"));
}

// The lines through the device's report of a datagram the test sends now
// from a socket of its own to the device's UDP port: what reached that port
// before it is among them. The report starts with report, then names the
// test socket's address and port.
std::vector<std::string> ThroughProbe(PeerProcess& p, int port, const uint8_t* m, size_t n,
                                      const std::string& report) {
  // Binding to port 0 lets the system choose a free port, and getsockname tells which one. The
  // number has to be known before the probe is sent, because the simulator's report is recognised
  // by it.
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in own{};
  own.sin_family = AF_INET;
  socklen_t l = sizeof own;
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&own), &l) != 0) {
    if (s >= 0) close(s);
    // An empty list stands for a probe that could not be sent. Callers assert that the list is not
    // empty first; otherwise a count of 0 for an unwanted line would pass without having shown
    // anything.
    return {};
  }
  sockaddr_in dev{};
  dev.sin_family = AF_INET;
  dev.sin_port = htons(NPC_USHORT(port));
  inet_pton(AF_INET, "10.251.0.2", &dev.sin_addr);
  const bool sent =
      sendto(s, m, n, 0, reinterpret_cast<sockaddr*>(&dev), sizeof dev) == ssize_t(n);
  const std::string from = std::to_string(ntohs(own.sin_port));
  close(s);
  if (!sent) return {};
  return p.LinesThrough([report, from](const std::string& line) {
    // The code under test sends searches of the same kind, so the start of the line is not enough.
    // The source port, the second word after the report's start, tells the probe's line from
    // those, and stopping at an earlier search would miss lines that come after it.
    if (line.rfind(report, 0) != 0) return false;
    std::istringstream words(line.substr(report.size()));
    std::string addr, srcPort;
    words >> addr >> srcPort;
    return srcPort == from;
  });
}

// The probe as an XM search (message 1530, no body) to UDP 34569.
std::vector<std::string> ThroughXmProbe(PeerProcess& p) {
  uint8_t m[20] = {0xFF, 1};  // flag, version
  // The message number goes in low byte first: 1530 is 0x05FA, so byte 14 is 0xFA and byte 15 is
  // 0x05. The other bytes stay zero, which includes the length of the absent body.
  m[14] = 1530 & 0xFF;
  m[15] = 1530 >> 8;
  return ThroughProbe(p, 34569, m, sizeof m, "XMSEARCH ");
}

// The probe as a first-family search (type 10, 28 bytes) to UDP 28450, the
// port of the LAN requests and the links.
std::vector<std::string> ThroughSearchProbe(PeerProcess& p) {
  uint8_t m[28] = {0xFF, 0x07, 0xAC, 0x1F, 28, 0, 10};  // magic, length, type
  m[26] = 3;  // the request's closing word
  return ThroughProbe(p, 28450, m, sizeof m, "SEARCH ");
}

// The hash text is 8 characters long, and the ninth byte keeps the closing zero. Expected lines
// are built with the product's own function, so they check which password is sent and where, not
// the hash itself.
std::string Hash(const char* pwd) {
  char h[9] = {};
  NPC_TOOLS_MD5_MD5Encrypt(h, pwd);
  return h;
}

// The destructor puts the real clock back on each way out of the scope. A manual clock left on
// would block the next test in its first timed wait, with nobody moving the time.
struct ManualClockScope {
  ManualClockScope() { npc::Clock::UseManual(); }
  ~ManualClockScope() { npc::Clock::UseReal(); }
};

// Runs fn on its own thread under the manual clock. Once ready() holds
// (what the device had to see has been seen), the clock moves by stepMs
// each time the thread is blocked on it, until fn returns. Gives fn's result
// and the clock time that passed after ready().
struct Timed {
  NPC_BOOL result = 0;
  uint64_t elapsedMs = 0;
};
Timed RunOnManualClock(const std::function<NPC_BOOL()>& fn, const std::function<bool()>& ready,
                       uint64_t stepMs = 500) {
  // Declared before the thread, so it is destroyed last: the real clock returns only after the
  // join, when the change no longer waits on the manual one.
  ManualClockScope clock;
  std::atomic<bool> done{false};
  Timed t;
  std::thread th([&] {
    npc::Clock::SetWaiterName("lan-change");
    // The name lets the loop below wait for this thread alone. Other threads may be blocked on the
    // clock too, and moving it for them would use up the change's time while it is still working.
    t.result = fn();
    done = true;
  });
  // This limit is real time, as the manual clock stands still here. If the device never reports
  // what is expected, the loop goes on to move the clock all the same, so the change can time out
  // instead of hanging the test.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!ready() && !done && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Time is counted only from here, after the device has seen the request, and the clock has not
  // been moved before this point. The start-up of the link therefore adds nothing to the measured
  // wait.
  const uint64_t start = npc::Clock::NowMs();
  while (!done) {
    // The short limit of 200 ms brings the loop back to look at done when the function has
    // returned and will not block again. Testing done once more before the step avoids adding time
    // after the end. The measured time can still pass the real limit by up to about one step, so
    // the tests compare it with a range.
    if (npc::Clock::AwaitBlocked("lan-change", 200) && !done) npc::Clock::Advance(stepMs);
  }
  th.join();
  t.elapsedMs = npc::Clock::NowMs() - start;
  return t;
}

class LanTools : public ::testing::Test {};

// ---------------------------------------------------------------- LAN connection

TEST_F(LanTools, LinkCarriesDataBothWaysAndKeepsOnlyTheUserName) {
  auto sim = Device(kZvId, "echo", {"--vdc-user", "operator", "--vdc-pwd", "s3cret",
                                    "--vdc-close-after", "2"});
  char a[64], b[64];
  _NPC_S_MPI_MON_DNCW_CONN* c = NPC_F_MPI_MON_DNCW_ConnectDev(kZvId, a, b);
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(a, "operator");
  EXPECT_STREQ(b, "s3cret");  // handed to the caller ...
  EXPECT_EQ(std::string(c->sPeerIpaddr), "10.251.0.2");
  // ... and nowhere in the connection.
  EXPECT_EQ(memmem(c, sizeof *c, "s3cret", 6), nullptr);
  NPC_BYTE* buf = nullptr;
  NPC_INT cap = 0, len = 0, moved = 0;
  ASSERT_TRUE(NPC_F_MPI_MON_DNCW_SendData(c, reinterpret_cast<const NPC_BYTE*>("hello"), 5));
  ASSERT_TRUE(NPC_F_MPI_MON_DNCW_RecvData(c, &buf, &cap, &len, &moved, 5000));
  // The last output tells whether the device has closed the link, apart from whether data came. It
  // must be 0 here, as the close is due only after the second data message.
  EXPECT_EQ(moved, 0);
  ASSERT_EQ(len, 5);
  EXPECT_STREQ(reinterpret_cast<char*>(buf), "hello");
  // Five bytes of data need at least six of room, since the receive adds a closing zero beyond the
  // reported length. The text comparison above depends on that zero.
  EXPECT_GE(cap, 6);
  // The second data message makes the device close the link.
  ASSERT_TRUE(NPC_F_MPI_MON_DNCW_SendData(c, reinterpret_cast<const NPC_BYTE*>("x"), 1));
  bool closed = false;
  // The echo of "x" may come before the close, so one receive is not enough. Three tries leave
  // room for it without waiting forever if the link stays open.
  for (int i = 0; i < 3 && !closed; ++i)
    if (NPC_F_MPI_MON_DNCW_RecvData(c, &buf, &cap, &len, &moved, 5000) && moved) closed = true;
  EXPECT_TRUE(closed);
  // A link closed by the device still has to be given back here. The receive buffer is separate:
  // it was allocated by the receive calls and is freed by the caller.
  NPC_F_MPI_MON_DNCW_DisconnectDev(c);
  std::free(buf);
  EXPECT_TRUE(sim->WaitForLine("VDCDISCONNECT " + std::string(kZvId), 5000));
}

TEST_F(LanTools, ExchangeNumbersAreNotRepeated) {
  auto sim = Device(kZvId, "echo");
  char a[64], b[64];
  for (int i = 0; i < 3; ++i) {
    _NPC_S_MPI_MON_DNCW_CONN* c = NPC_F_MPI_MON_DNCW_ConnectDev(kZvId, a, b);
    ASSERT_NE(c, nullptr);
    NPC_F_MPI_MON_DNCW_DisconnectDev(c);
  }
  // The simulator's lines trail the disconnects: wait for the three.
  std::vector<std::string> sessions;
  // The text from "session=" on is compared, so other parts of the line cannot make two connects
  // look different. An old number used again could let a late datagram of one link pass for part
  // of the next.
  for (const std::string& l : sim->WaitForLines(StartsWith("VDCCONNECT"), 3))
    sessions.push_back(l.substr(l.find("session=")));
  ASSERT_EQ(sessions.size(), 3u);
  EXPECT_NE(sessions[0], sessions[1]);
  EXPECT_NE(sessions[1], sessions[2]);
}

TEST_F(LanTools, ConnectToAnAbsentDeviceGivesUpAfter300Seconds) {
  auto sim = Device(kZvId, "echo");
  // Steps of 10 s cover the 300 s in about 30 moves. The allowed range is one step to either side,
  // 290 to 310 s, because the wait can end anywhere within a step. The clock starts only once the
  // simulator has printed the request for the unknown id.
  Timed t = RunOnManualClock(
      [] {
        char a[64], b[64];
        auto* c = NPC_F_MPI_MON_DNCW_ConnectDev("NOSUCHID", a, b);
        if (c) NPC_F_MPI_MON_DNCW_DisconnectDev(c);
        return NPC_BOOL(c != nullptr);
      },
      [&] { return Count(*sim, "VDCCONNECT NOSUCHID") > 0; }, 10000);
  EXPECT_FALSE(t.result);
  EXPECT_GE(t.elapsedMs, 290000u);
  EXPECT_LE(t.elapsedMs, 310000u);
}

TEST_F(LanTools, RefusedLinkFailsAtOnce) {
  auto sim = Device(kZvId, "zvsp", {"--vdc-result", "3"});
  EXPECT_FALSE(NPC_F_MPI_MON_CLT_ModifyDevPwd(1009, kZvId, kZvMac, "a", "b"));
  // That no password message was sent can be shown only when the output is complete. The search
  // goes out after the call has failed, so its report comes after whatever the failed change sent
  // to that port.
  const std::vector<std::string> lines = ThroughSearchProbe(*sim);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(Matching(lines, StartsWith("ZVSPPWD")).size(), 0u) << Joined(lines);
}

// ---------------------------------------------------------------- ZVSP

TEST_F(LanTools, ZvspAddressChange) {
  auto sim = Device(kZvId, "zvsp");
  EXPECT_TRUE(NPC_F_MPI_MON_CLT_ModifyDevIpaddr(1009, kZvId, kZvMac, "10.251.0.2", "10.251.0.50",
                                                "255.255.255.0", "10.251.0.254", 0));
  // The whole line is compared, so a swapped address, mask or gateway shows as well as a missing
  // one. The MAC keeps the dashes it was given, unlike in the XM request.
  EXPECT_EQ(Line(*sim, "ZVSPADDR"),
            "ZVSPADDR if=eth0 mac=00-1A-2B-00-00-01 value=0 ip=10.251.0.50 mask=255.255.255.0 "
            "gw=10.251.0.254 trans=0");
  EXPECT_TRUE(sim->WaitForLine("VDCDISCONNECT", 5000));
}

TEST_F(LanTools, ZvspPasswordChangeUsesTheLinkUserName) {
  auto sim = Device(kZvId, "zvsp", {"--vdc-user", "operator"});
  // A null old password is sent as an empty text, as "old=" shows. The user name is not an
  // argument of the call: it comes from what the device hands over when the link is made, here
  // operator.
  EXPECT_TRUE(NPC_F_MPI_MON_CLT_ModifyDevPwd(1009, kZvId, kZvMac, nullptr, "newpw"));
  EXPECT_EQ(Line(*sim, "ZVSPPWD"), "ZVSPPWD user=operator old= new=newpw trans=0");
}

TEST_F(LanTools, ZvspNegativeAnswerFails) {
  auto sim = Device(kZvId, "zvsp", {"--zvsp-result", "4"});
  EXPECT_FALSE(NPC_F_MPI_MON_CLT_ModifyDevPwd(1009, kZvId, kZvMac, "old", "new"));
  const std::vector<std::string> lines = ThroughClose(*sim);
  ASSERT_FALSE(lines.empty());
  // The one password line shows that the failure came from the device's answer 4, not from a link
  // that never worked, and that the request was not sent again after the refusal.
  EXPECT_EQ(Matching(lines, StartsWith("ZVSPPWD")).size(), 1u) << Joined(lines);
}

TEST_F(LanTools, ZvspTooLongGatewayFailsBeforeAnythingIsSent) {
  auto sim = Device(kZvId, "zvsp");
  EXPECT_FALSE(NPC_F_MPI_MON_CLT_ModifyDevIpaddr(1009, kZvId, kZvMac, "", "10.251.0.50",
                                                 "255.255.255.0", "100.100.100.1000", 0));
  // A valid change comes after it: its link is the only one up to its end.
  EXPECT_TRUE(NPC_F_MPI_MON_CLT_ModifyDevIpaddr(1009, kZvId, kZvMac, "10.251.0.2", "10.251.0.50",
                                                "255.255.255.0", "10.251.0.254", 0));
  const std::vector<std::string> lines = sim->LinesThrough(StartsWith("ZVSPADDR"));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(Matching(lines, StartsWith("VDCCONNECT")).size(), 1u) << Joined(lines);
}

TEST_F(LanTools, ZvspRequestInsteadOfAnswerAndSilenceWaitNineSeconds) {
  for (const char* opt : {"--zvsp-flags", "--zvsp-mute"}) {
    SCOPED_TRACE(opt);
    std::vector<std::string> more = {opt};
    // Only the flags option takes a value; with 0 the device sends back a message marked as a
    // request. Such a message must not be taken for the answer, so the wait runs as long as with a
    // silent device.
    if (std::string(opt) == "--zvsp-flags") more.push_back("0");
    auto sim = Device(kZvId, "zvsp", more);
    Timed t = RunOnManualClock(
        [] { return NPC_F_MPI_MON_CLT_ModifyDevPwd(1009, kZvId, kZvMac, "old", "new"); },
        [&] { return Count(*sim, "ZVSPPWD") > 0; });
    EXPECT_FALSE(t.result);
    // Nine seconds in steps of 500 ms end close to 9000. The range would catch a wait that stops
    // at the first wrong message, as well as one that starts again after it.
    EXPECT_GE(t.elapsedMs, 8500u);
    EXPECT_LE(t.elapsedMs, 10000u);
  }
}

TEST_F(LanTools, ForgedAnswersFromAnotherHostAreRefused) {
  // The device answers 300 ms late; the forger answers every data message it
  // sees at once with a failure and a link close.
  auto sim = Device(kZvId, "zvsp", {"--vdc-delay", "300"});
  auto forger = StartSim({"--vdc-forge", "--port", "28450"}, "-a");
  // The forged failure arrives about 300 ms before the real answer, so taking the first message to
  // come would make this call fail. Success shows that the message was dropped and that the wait
  // and the link both went on.
  EXPECT_TRUE(NPC_F_MPI_MON_CLT_ModifyDevPwd(1009, kZvId, kZvMac, "old", "new"));
  // This proves that the forger took part. Without it the test would pass just as well if the
  // forger had never seen a message.
  EXPECT_EQ(Seen(*forger, "VDCFORGED"), 1);
  const std::vector<std::string> lines = ThroughClose(*sim);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(Matching(lines, StartsWith("ZVSPPWD")).size(), 1u) << Joined(lines);
}

// ---------------------------------------------------------------- XM

TEST_F(LanTools, XmAddressFormOfDottedAddresses) {
  EXPECT_EQ(NPC_F_MPI_MON_DEVMN_HZXM_AddrText("198.51.100.7"), "0x076433C6");
  EXPECT_EQ(NPC_F_MPI_MON_DEVMN_HZXM_AddrText("255.255.255.0"), "0x00FFFFFF");
  EXPECT_EQ(NPC_F_MPI_MON_DEVMN_HZXM_AddrText("not an address"), "");
  EXPECT_EQ(NPC_F_MPI_MON_DEVMN_HZXM_AddrText(nullptr), "");
}

TEST_F(LanTools, XmAddressChangeOverUdp34569) {
  auto sim = StartSim({"--xm-udp"});
  EXPECT_TRUE(NPC_F_MPI_MON_CLT_ModifyDevIpaddr(2060, kXmId, kXmMac, "", "198.51.100.7",
                                                "255.255.255.0", "198.51.100.1", 1));
  // The MAC is sent in lower case with colons although it was given in upper case with dashes. The
  // host name and transfer settings are not arguments of the call, so they have to come from the
  // device's search answer, and the request returns them with the new addresses.
  EXPECT_EQ(Line(*sim, "XMSETADDR"),
            "XMSETADDR HostIP=0x076433C6 Submask=0x00FFFFFF GateWay=0x016433C6 "
            "MAC=00:12:31:aa:bb:cc HostName=XMCAM TransferPlan=Quality UseHSDownLoad=False "
            "keys=15");
}

TEST_F(LanTools, XmAddressChangeFailsOnANegativeAnswerOrAnotherMac) {
  {
    auto sim = StartSim({"--xm-udp", "--xm-ret", "103"});
    EXPECT_FALSE(NPC_F_MPI_MON_CLT_ModifyDevIpaddr(2060, kXmId, kXmMac, "", "198.51.100.7",
                                                   "255.255.255.0", "198.51.100.1", 0));
    const std::vector<std::string> lines = ThroughXmProbe(*sim);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(Matching(lines, StartsWith("XMSETADDR")).size(), 1u) << Joined(lines);
  }
  // This MAC differs from the requested one in its last digit only, cd instead of cc. Comparing
  // just the maker's part, or a shortened text, would accept it and change the wrong device.
  auto sim = StartSim({"--xm-udp", "--xm-mac", "00:12:31:aa:bb:cd"});
  Timed t = RunOnManualClock(
      [] {
        return NPC_F_MPI_MON_CLT_ModifyDevIpaddr(2060, kXmId, kXmMac, "", "198.51.100.7",
                                                 "255.255.255.0", "198.51.100.1", 0);
      },
      [&] { return Count(*sim, "XMSEARCH") > 0; });
  EXPECT_FALSE(t.result);
  const std::vector<std::string> lines = ThroughXmProbe(*sim);
  ASSERT_FALSE(lines.empty());
  // The search is expected and the address change is not. Returning failure alone would not be
  // enough, as the other device could already have been given the new address.
  EXPECT_EQ(Matching(lines, StartsWith("XMSETADDR")).size(), 0u) << Joined(lines);
}

TEST_F(LanTools, XmSearchAnswerMissingAKeyNeverMatches) {
  // Each of the three keys is left out in turn. Values such as the transfer plan are sent back in
  // the change request, so a device that did not report them must not be written to.
  for (const char* key : {"TransferPlan", "UseHSDownLoad", "HostIP"}) {
    SCOPED_TRACE(key);
    auto sim = StartSim({"--xm-udp", "--xm-omit", key});
    Timed t = RunOnManualClock(
        [] {
          return NPC_F_MPI_MON_CLT_ModifyDevIpaddr(2060, kXmId, kXmMac, "", "198.51.100.7",
                                                   "255.255.255.0", "198.51.100.1", 0);
        },
        [&] { return Count(*sim, "XMSEARCH") > 0; });
    EXPECT_FALSE(t.result);
    // The search gives up after about 3 s, much sooner than the 9 s wait for an answer over a
    // link. The device does answer here, so this also shows that an incomplete answer does not end
    // the search early.
    EXPECT_GE(t.elapsedMs, 2500u);
    EXPECT_LE(t.elapsedMs, 4000u);
    const std::vector<std::string> lines = ThroughXmProbe(*sim);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(Matching(lines, StartsWith("XMSETADDR")).size(), 0u) << Joined(lines);
  }
}

TEST_F(LanTools, XmAddressWithoutDeviceIdStillMatches) {
  // DeviceID is not among the keys an answer must have, unlike those in the test before. The
  // device is recognised without it, and the change goes through.
  auto sim = StartSim({"--xm-udp", "--xm-omit", "DeviceID"});
  EXPECT_TRUE(NPC_F_MPI_MON_CLT_ModifyDevIpaddr(2060, kXmId, kXmMac, "", "198.51.100.7",
                                                "255.255.255.0", "198.51.100.1", 0));
}

TEST_F(LanTools, XmDhcpChangeWritesTheWholeTableThenTheLanRequest) {
  auto sim = Device(kXmId, "xm", {"--xm-keepalive", "--xm-dhcp", "eth0:0,wlan0:1"});
  EXPECT_TRUE(NPC_F_MPI_MON_CLT_EnableDevDhcp(2060, kXmId, kXmMac, "eth0", 1));
  // No password is passed to a DHCP change, so the login uses the one received with the link. The
  // user is admin and the password is sent as its hash.
  EXPECT_EQ(Line(*sim, "XMLOGIN"), "XMLOGIN user=admin pwd=" + Hash("linkpw"));
  // The session number from the login has to be used in later messages: 0x0000ABCD in the text and
  // 43981 in the header are the same value.
  EXPECT_EQ(Line(*sim, "XMKEEPALIVE"), "XMKEEPALIVE ret=100 sid=0x0000ABCD session=43981");
  // Only eth0 was to change, but the request carries wlan0 as well with its old value. The device
  // takes the table as a whole, so sending one row could lose the setting of the other adapter.
  EXPECT_EQ(Line(*sim, "XMSETDHCP"),
            "XMSETDHCP [{\"Enable\":true,\"Interface\":\"eth0\"},"
            "{\"Enable\":true,\"Interface\":\"wlan0\"}]");
  EXPECT_TRUE(sim->WaitForLine("TRANS type=13", 6000));
  EXPECT_NE(Line(*sim, "TRANS type=13").find("adapter=eth0 enable=1"), std::string::npos);
}

TEST_F(LanTools, XmDhcpChangeWithNothingToChangeSucceedsWithoutWriting) {
  // There are two ways to have nothing to do: eth9 is not in the table, and wlan0 is already on.
  // Both count as success. The inner function is called directly, since the full change also sends
  // a LAN request, which this device leaves unanswered.
  for (const char* name : {"eth9", "wlan0"}) {
    SCOPED_TRACE(name);
    auto sim = Device(kXmId, "xm", {"--xm-dhcp", "eth0:0,wlan0:1", "--mute-trans"});
    EXPECT_TRUE(NPC_F_MPI_MON_DEVMN_HZXM_ModifyDevDhcp(kXmId, kXmMac, name, 1));
    const std::vector<std::string> lines = ThroughClose(*sim);
    ASSERT_FALSE(lines.empty());
    // One read and no write: the table was fetched and compared, and the success does not come
    // from skipping the device altogether.
    EXPECT_EQ(Matching(lines, StartsWith("XMGETCFG")).size(), 1u) << Joined(lines);
    EXPECT_EQ(Matching(lines, StartsWith("XMSETDHCP")).size(), 0u) << Joined(lines);
  }
}

TEST_F(LanTools, XmDhcpWriteWithoutAnswerCountsAsDoneAndANegativeOneFails) {
  {
    // The device takes the write, message 1040, but never answers it. The change waits about 3 s
    // and then reports success, so a missing answer is treated differently from the negative one
    // in the second half.
    auto sim = Device(kXmId, "xm", {"--xm-mute", "1040"});
    Timed t = RunOnManualClock(
        [] { return NPC_F_MPI_MON_DEVMN_HZXM_ModifyDevDhcp(kXmId, kXmMac, "eth0", 1); },
        [&] { return Count(*sim, "XMSETDHCP") > 0; });
    EXPECT_TRUE(t.result);
    EXPECT_GE(t.elapsedMs, 2500u);
  }
  auto sim = Device(kXmId, "xm", {"--xm-ret", "107"});
  EXPECT_FALSE(NPC_F_MPI_MON_CLT_EnableDevDhcp(2060, kXmId, kXmMac, "eth0", 1));
  // A LAN request sent after the failure reaches the device after any
  // request 13 would have: none is among the lines up to it.
  EXPECT_TRUE(NPC_F_MPI_MON_CLT_ModifyDevName(1009, kXmId, kXmMac, "After"));
  const std::vector<std::string> lines = sim->LinesThrough(StartsWith("TRANS type=15"));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(Matching(lines, StartsWith("TRANS type=13")).size(), 0u) << Joined(lines);
}

TEST_F(LanTools, XmLoginRefusedFails) {
  auto sim = Device(kXmId, "xm", {"--xm-login-ret", "203"});
  EXPECT_FALSE(NPC_F_MPI_MON_CLT_ModifyDevPwd(2060, kXmId, kXmMac, "old", "new"));
  const std::vector<std::string> lines = ThroughSearchProbe(*sim);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(Matching(lines, StartsWith("XMPWD")).size(), 0u) << Joined(lines);
  // A refused login ends the whole change: neither the password message over the link nor the LAN
  // request that normally follows it may be sent.
  EXPECT_EQ(Matching(lines, StartsWith("TRANS")).size(), 0u) << Joined(lines);
}

TEST_F(LanTools, XmPasswordChangeThenLanRequest14Decides) {
  {
    auto sim = Device(kXmId, "xm", {"--vdc-user", "root"});
    EXPECT_TRUE(NPC_F_MPI_MON_CLT_ModifyDevPwd(2060, kXmId, kXmMac, "old", "new"));
    // Here the login uses the old password passed to the call, not the one that came with the
    // link. The user name is still the link's, here root.
    EXPECT_EQ(Line(*sim, "XMLOGIN"), "XMLOGIN user=root pwd=" + Hash("old"));
    EXPECT_EQ(Line(*sim, "XMPWD"),
              "XMPWD user=root old=" + Hash("old") + " new=" + Hash("new") + " type=MD5");
    // The LAN request carries both passwords as plain text, while the link messages above carry
    // hashes. The two steps therefore need the original texts, not one shared prepared form.
    EXPECT_NE(Line(*sim, "TRANS type=14").find("oldpwd=old newpwd=new"), std::string::npos);
  }
  // No answer to 1488: done after about 3 s; then request 14 fails.
  auto sim = Device(kXmId, "xm", {"--xm-mute", "1488", "--trans-result", "14=5"});
  Timed t = RunOnManualClock(
      [] { return NPC_F_MPI_MON_DEVMN_HZXM_ModifyDevPwd(kXmId, kXmMac, nullptr, "new"); },
      [&] { return Count(*sim, "XMPWD") > 0; });
  EXPECT_TRUE(t.result);
  EXPECT_GE(t.elapsedMs, 2500u);
  // The timed run is over and the real clock is back, so this request gets its negative answer
  // from the simulator without any clock being moved by hand.
  EXPECT_FALSE(NPC_F_MPI_MON_DEVMN_Common_ModifyDevPwd(2060, kXmId, kXmMac, nullptr, "new"));
}

// ---------------------------------------------------------------- GZJK

TEST_F(LanTools, GzjkPasswordChange) {
  auto sim = Device(kJkId, "gzjk", {"--vdc-user", "admin"});
  EXPECT_TRUE(NPC_F_MPI_MON_CLT_ModifyDevPwd(2160, kJkId, "", "oldpw", "newpw"));
  // The first 36 characters end just after "len", so the address is compared and the length itself
  // is not. A changed body length does not break the test.
  EXPECT_EQ(Line(*sim, "GZJKHTTP").substr(0, 36), "GZJKHTTP host=192.168.1.100:8080 len");
  EXPECT_NE(Line(*sim, "GZJKHTTP").find("nul=0"), std::string::npos);
  EXPECT_EQ(Line(*sim, "GZJKPWD"), "GZJKPWD http=1 user=admin old=oldpw new=newpw");
}

TEST_F(LanTools, GzjkNegativeAnswerFails) {
  auto sim = Device(kJkId, "gzjk", {"--gzjk-result", "2"});
  EXPECT_FALSE(NPC_F_MPI_MON_CLT_ModifyDevPwd(2160, kJkId, "", "oldpw", "newpw"));
  const std::vector<std::string> lines = ThroughClose(*sim);
  ASSERT_FALSE(lines.empty());
  // Exactly one password line means that the request arrived and was answered with 2, and that it
  // was not repeated.
  EXPECT_EQ(Matching(lines, StartsWith("GZJKPWD")).size(), 1u) << Joined(lines);
}

TEST_F(LanTools, GzjkFourteenCharacterPasswordIsRefused) {
  auto sim = Device(kJkId, "gzjk");
  EXPECT_FALSE(NPC_F_MPI_MON_CLT_ModifyDevPwd(2160, kJkId, "", "oldpw", "abcdefghijklmn"));
  // Thirteen characters are the most that fit; the change made with them is
  // the first to reach the device.
  EXPECT_TRUE(NPC_F_MPI_MON_CLT_ModifyDevPwd(2160, kJkId, "", "oldpw", "abcdefghijklm"));
  const std::vector<std::string> lines = sim->LinesThrough(StartsWith("GZJKPWD"));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "GZJKPWD http=1 user=admin old=oldpw new=abcdefghijklm");
  // Both attempts get as far as the HTTP step, so there are two such lines, but only the second
  // sends a password message. The length is therefore checked after that step, and a password that
  // is too long is refused, not cut to 13 characters.
  EXPECT_EQ(Matching(lines, StartsWith("GZJKHTTP")).size(), 2u) << Joined(lines);
}

TEST_F(LanTools, GzjkSilenceFailsAfterNineSeconds) {
  auto sim = Device(kJkId, "gzjk", {"--gzjk-mute"});
  Timed t = RunOnManualClock(
      [] { return NPC_F_MPI_MON_CLT_ModifyDevPwd(2160, kJkId, "", "a", "b"); },
      [&] { return Count(*sim, "GZJKHTTP") > 0; });
  const std::vector<std::string> lines = ThroughClose(*sim);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(Matching(lines, StartsWith("GZJKPWD")).size(), 1u) << Joined(lines);
  EXPECT_FALSE(t.result);
  EXPECT_GE(t.elapsedMs, 8500u);
}

// ---------------------------------------------------------------- dispatch and LAN requests

TEST_F(LanTools, VendorsWithoutAManagerSendNothing) {
  auto sim = Device(kJkId, "gzjk", {"--xm-udp"});
  // Vendor 2160 can change a password but neither an address nor DHCP through these calls, 1009
  // has no DHCP change, and 4242 is not known at all. Each must fail without opening a link.
  EXPECT_FALSE(NPC_F_MPI_MON_CLT_ModifyDevIpaddr(2160, kJkId, "", "", "10.251.0.9",
                                                 "255.255.255.0", "10.251.0.1", 0));
  EXPECT_FALSE(NPC_F_MPI_MON_CLT_ModifyDevIpaddr(4242, kJkId, "", "", "10.251.0.9",
                                                 "255.255.255.0", "10.251.0.1", 0));
  EXPECT_FALSE(NPC_F_MPI_MON_CLT_EnableDevDhcp(1009, kJkId, "", "eth0", 1));
  EXPECT_FALSE(NPC_F_MPI_MON_CLT_EnableDevDhcp(2160, kJkId, "", "eth0", 1));
  EXPECT_FALSE(NPC_F_MPI_MON_CLT_ModifyDevPwd(4242, kJkId, "", "a", "b"));
  // A change the device does see comes after them: the lines up to its end
  // are complete, and they are all its own.
  EXPECT_TRUE(NPC_F_MPI_MON_CLT_ModifyDevPwd(2160, kJkId, "", "oldpw", "newpw"));
  const std::vector<std::string> lines = sim->LinesThrough(StartsWith("GZJKPWD"));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(Matching(lines, StartsWith("VDCCONNECT")).size(), 1u) << Joined(lines);
  EXPECT_EQ(Matching(lines, StartsWith("GZJKHTTP")).size(), 1u) << Joined(lines);
  for (const std::string& l : lines)
    EXPECT_TRUE(l.rfind("VDCCONNECT", 0) == 0 || l.rfind("VDCDATA", 0) == 0 ||
                l.rfind("GZJK", 0) == 0) << l;
  // The GZJK functions themselves return success for these two changes, while the same changes for
  // vendor 2160 failed above. The refusal therefore comes from the choice by vendor, and routing
  // 2160 to these functions would turn it into a success.
  EXPECT_TRUE(NPC_F_MPI_MON_DEVMN_GZJK_ModifyDevIpaddr(kJkId, "", "", "1.2.3.4", "", ""));
  EXPECT_TRUE(NPC_F_MPI_MON_DEVMN_GZJK_ModifyDevDhcp(kJkId, "", "eth0", 1));
}

TEST_F(LanTools, NameIdAndOtherLanRequests) {
  auto sim = StartSim({"--device", std::string("ver=3,id=") + kZvId, "--trans-result", "16=5"});
  EXPECT_TRUE(NPC_F_MPI_MON_CLT_ModifyDevName(1009, kZvId, kZvMac, "Porch"));
  EXPECT_NE(Line(*sim, "TRANS type=15").find("mac=00-1A-2B-00-00-01 name=Porch"),
            std::string::npos);
  // Unlike the other changes, this one returns the device's result code and not just true or
  // false: the simulator is set to answer request 16 with 5, and 5 comes back. Callers must not
  // read a nonzero value as success.
  EXPECT_EQ(NPC_F_MPI_MON_CLT_ModifyDevId(kZvMac, "ZVNEW009"), 5);
  EXPECT_NE(Line(*sim, "TRANS type=16").find("devid=ZVNEW009"), std::string::npos);
  EXPECT_TRUE(NPC_F_MPI_MON_CLT_ModifyDevRegSrvAddr(kZvId, "reg.example.invalid", 8600));
  EXPECT_NE(Line(*sim, "TRANS type=8").find("port=8600"), std::string::npos);
  EXPECT_TRUE(NPC_F_MPI_MON_DEVMN_Common_ModifyDevIpaddr(1009, kZvId, kZvMac, "10.251.0.2",
                                                         "10.251.0.60", "255.255.255.0",
                                                         "10.251.0.1"));
  EXPECT_NE(Line(*sim, "TRANS type=12").find("new=10.251.0.60"), std::string::npos);
}

TEST_F(LanTools, DevIdChangeWithoutAnswerGives9) {
  auto sim = StartSim({"--device", std::string("ver=3,id=") + kZvId, "--mute-trans"});
  // The value 9 stands for no answer and shares the return value with the codes a device sends.
  // The single request line shows that the device received it and that it was not sent again.
  EXPECT_EQ(NPC_F_MPI_MON_CLT_ModifyDevId(kZvMac, "ZVNEW009"), 9);
  const std::vector<std::string> lines = ThroughSearchProbe(*sim);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(Matching(lines, StartsWith("TRANS type=16")).size(), 1u) << Joined(lines);
}

TEST_F(LanTools, SearchHandleFindsDevicesAndNullHandlesFail) {
  auto sim = StartSim({"--device", std::string("ver=3,name=Cam,mac=") + kZvMac + ",id=" + kZvId});
  NPC_HANDLE h = NPC_F_MPI_MON_CLT_StartSearchDev(1, 2);
  ASSERT_NE(h, nullptr);
  NPC_INT count = 0;
  _NPC_S_MPI_MON_SEARCH_DEV_DATA* recs = nullptr;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  // The search fills its table in the background, so the first reads may well find it empty. An
  // empty table is a successful read with count 0, and only a failed call ends the loop early.
  while (count == 0 && std::chrono::steady_clock::now() < end) {
    ASSERT_TRUE(NPC_F_MPI_MON_CLT_GetSearchDevTable(h, &count, &recs));
    if (count == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(count, 1);
  EXPECT_STREQ(recs[0].sDevId, kZvId);
  // The new name is set in the search's own table. The table is fetched again before the check, so
  // the test does not rely on the earlier pointer still showing the current records.
  EXPECT_TRUE(NPC_F_MPI_MON_CLT_ModifySearchDevName(h, kZvId, "Renamed"));
  ASSERT_TRUE(NPC_F_MPI_MON_CLT_GetSearchDevTable(h, &count, &recs));
  EXPECT_STREQ(recs[0].sDevName, "Renamed");
  char line[8];
  // Before tracing is switched on there is no line to fetch, and the call must say so at once
  // instead of waiting.
  EXPECT_FALSE(NPC_F_MPI_MON_CLT_GetDevLogInfo(h, line, sizeof line));
  // A traced line comes cut to the buffer.
  ASSERT_TRUE(NPC_F_MPI_MON_CLT_TraceDevLogInfo(h, kZvMac, 1));
  bool got = false;
  const auto end2 = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  while (!got && std::chrono::steady_clock::now() < end2) {
    got = NPC_F_MPI_MON_CLT_GetDevLogInfo(h, line, sizeof line);
    if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(got);
  // The buffer of 8 bytes gives 7 characters and a closing zero. A longer line is cut and still
  // delivered, so a small buffer does not hold back the log.
  EXPECT_EQ(std::strlen(line), 7u);
  EXPECT_EQ(std::string(line).substr(0, 3), "100");
  NPC_F_MPI_MON_CLT_StopSearchDev(h);

  // Each call must bear a null handle, since a search that failed to start returns one. The
  // reading calls report failure, and the stop has nothing to do.
  EXPECT_FALSE(NPC_F_MPI_MON_CLT_GetSearchDevTable(nullptr, &count, &recs));
  EXPECT_FALSE(NPC_F_MPI_MON_CLT_RequRefresh(nullptr));
  EXPECT_FALSE(NPC_F_MPI_MON_CLT_GetDevLogInfo(nullptr, line, sizeof line));
  NPC_F_MPI_MON_CLT_StopSearchDev(nullptr);
}

// The client's variant needs a client whose bus has its server flag.
class LanToolsClient : public npc::test::ClientEnvFixture {};

TEST_F(LanToolsClient, SearchOfAClientNeedsItsServerFlag) {
  auto sim = StartSim({"--device", std::string("ver=3,name=Cam,mac=") + kZvMac + ",id=" + kZvId});
  std::string text;
  EXPECT_EQ(NPC_F_MPI_MON_CLT_StartSearchDevEx(nullptr, 1, 2), nullptr);
  // The error is stored apart from the null result: code 12 with the name of the parameter at
  // fault. The start with a client that has no flag also returns null, so the code helps to tell
  // what went wrong.
  EXPECT_EQ(LastCode(&text), 12);
  EXPECT_NE(text.find("in_hMonClient"), std::string::npos) << text;
  NPC_HANDLE client = NPC_F_MPI_MON_RTS_CreateClient("127.0.0.1", 8300);
  ASSERT_NE(client, nullptr);
  // No cloud login yet: no server flag.
  EXPECT_EQ(NPC_F_MPI_MON_CLT_StartSearchDevEx(client, 1, 2), nullptr);
  {
    npc::test::ScriptedBus& bus = npc::test::ScriptedBus::Get();
    // The lock is held only inside this block. The search started next may read the flag from the
    // bus itself and would wait forever if the test still held the mutex.
    std::lock_guard<std::mutex> lk(bus.mu);
    bus.serverFlag = "sim-flag";
  }
  NPC_HANDLE h = NPC_F_MPI_MON_CLT_StartSearchDevEx(client, 1, 2);
  ASSERT_NE(h, nullptr);
  NPC_INT count = 0;
  _NPC_S_MPI_MON_SEARCH_DEV_DATA* recs = nullptr;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  while (count == 0 && std::chrono::steady_clock::now() < end) {
    ASSERT_TRUE(NPC_F_MPI_MON_CLT_GetSearchDevTable(h, &count, &recs));
    if (count == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(count, 1);
  EXPECT_STREQ(recs[0].sDevId, kZvId);
  // The search was started from the client, so it is stopped before the client is destroyed.
  NPC_F_MPI_MON_CLT_StopSearchDev(h);
  NPC_F_MPI_MON_RTS_DestroyClient(client);
}

}  // namespace

int main(int argc, char** argv) {
  // Outside the test LAN: run again inside a fresh one.
  if (Lan().empty())
    return npc::test::ReExecThrough(npc::test::SourceDir() + "/tests/net/lannet-run", argc, argv);
  // Log output is switched off for the file and the screen before any test runs. This is done only
  // in the inner run, since the outer one has already returned with the inner one's result.
  NPC_F_LOG_SR_SetIfWriteLogToFile(0);
  NPC_F_LOG_SR_SetIfShowLog(0);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
