// The client's camera factory against the account-server simulator: which
// devices are made from the list and which are asked of the server, the
// failures, and a camera made from the signed-in tree that plays live
// video from the ZVSP device simulator through the real protocol bus.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "npc/bus/NPC_MPI_MON_VCP_ConnParam.h"
#include "npc/bus/NPC_PVM_VendorTable.h"
#include "npc/camera/NPC_MPI_MON_CameraFactory.h"
#include "npc/client/NPC_MPI_MON_ClientCamera.h"
#include "npc/client/NPC_MPI_MON_DevTree.h"
#include "npc/client/NPC_MPI_MON_Login.h"
#include "tests/client/ClientFixture.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TestPaths.h"

using npc::test::ClientEnvFixture;
using npc::test::ControlLine;
using npc::test::PeerProcess;
using npc::test::Contains;
using npc::test::Matching;
using npc::test::StartsWith;

namespace {

// Builds the connection text with the library's own encoder, for the loopback address and the user
// admin. The mode-0 entries below pass an empty device id and a real port; the mode-2 entries pass
// the device id and port 0.
std::string Conn(NPC_INT vendor, const char* devId, int port, const char* pwd = "pw") {
  char text[1024] = {};
  NPC_F_MPI_MON_VCP_P2PGeneral_SetConnParam(text, vendor, devId, "127.0.0.1", NPC_USHORT(port),
                                            "admin", pwd, 0, 0);
  return text;
}

// Holds the account-server simulator and the control line that edits its device list. The helpers
// have an order: StartSim first, since AddDev and SignIn use what it creates, then AddDev, and
// SignIn last, so that the devices are on the server when the client logs in.
class ClientCameraTest : public ClientEnvFixture {
 protected:
  void SetUp() override {
    ClientEnvFixture::SetUp();
    // The switch takes no client handle, so it would outlast this test's client; TearDown turns it
    // on again for later tests.
    NPC_F_MPI_MON_CLT_PR_SLPS_SetThreadEnabled(false);
  }
  void TearDown() override {
    // The client stops while its server still runs, and the control line closes before the process
    // it talks to ends.
    NPC_F_MPI_MON_CLT_StopClient();
    ctl_.reset();
    sim_.reset();
    NPC_F_MPI_MON_CLT_PR_SLPS_SetThreadEnabled(true);
    ClientEnvFixture::TearDown();
  }
  // Port 0 lets the system choose. The simulator reports two ports: port(0) serves the client in
  // SignIn, port(1) the control line. A failed ASSERT leaves this helper but not the test, so
  // callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void StartSim() {
    sim_ = std::make_unique<PeerProcess>("account_server/main.py",
                                         std::vector<std::string>{"--port", "0", "--demo"});
    ASSERT_TRUE(sim_->started());
    ctl_ = std::make_unique<ControlLine>(sim_->port(1));
    ASSERT_TRUE(ctl_->ok());
  }
  // The command is split by spaces, so id and conn must be single non-empty words; a device
  // without connection text passes "-". The name goes last and may hold spaces, as "Lobby camera"
  // does.
  void AddDev(int type, int vendor, int mode, const std::string& id, const std::string& conn,
              const std::string& name) {
    std::string reply = ctl_->Cmd("adddev demo 1 " + std::to_string(type) + " " +
                                  std::to_string(vendor) + " " + std::to_string(mode) + " " + id +
                                  " " + conn + " " + name);
    ASSERT_EQ(reply.rfind("OK ", 0), 0u) << reply;
  }
  // Uses EXPECT because gtest's ASSERT macros need a function returning void. After a failed step
  // the helper goes on and still returns the client, with the test marked as failed.
  _NPC_S_MPI_MON_CLIENT_DATA* SignIn() {
    auto* c = Rec(NPC_F_MPI_MON_CLT_CreateClient("127.0.0.1", NPC_USHORT(sim_->port(0)), 0));
    EXPECT_NE(c, nullptr);
    EXPECT_EQ(NPC_F_MPI_MON_CLT_ConnectServer(c, 4000), 1);
    _NPC_S_MPI_MON_USER_LOGIN_PR_IN_PARAM in;
    in.iClientType = 7;
    std::strcpy(in.sClientLanguage, "en");
    std::strcpy(in.sClientCustomFlag, "std");
    std::strcpy(in.sClientToken, "t");
    std::strcpy(in.sClientVerNo, "1");
    _NPC_S_MPI_MON_USER_LOGIN_PR_OUT_PARAM out;
    EXPECT_EQ(NPC_F_MPI_MON_CLT_LoginEx(c, "demo", "demo1234", "cam-test", &in, &out), 1);
    return c;
  }
  // The simulator prints a query before it answers it: once the answer is
  // in, so is the line.
  int Count(const std::string& prefix) { return int(sim_->CountPrinted(StartsWith(prefix))); }
  std::unique_ptr<PeerProcess> sim_;
  std::unique_ptr<ControlLine> ctl_;
};

}  // namespace

TEST_F(ClientCameraTest, ListModesAreMadeLocallyOthersAskTheServer) {
  ASSERT_NO_FATAL_FAILURE(StartSim());
  // 31 characters is the longest id the camera keeps. The last case appends nine more, and the
  // resulting 40-character id must still find this device.
  const std::string id31(31, 'L');
  ASSERT_NO_FATAL_FAILURE(AddDev(3, 1009, 0, "DIRECT1", Conn(1009, "", 9000), "Direct"));
  ASSERT_NO_FATAL_FAILURE(AddDev(3, 2190, 2, "CLOUD1", Conn(2190, "zn01234567", 0), "Cloud"));
  ASSERT_NO_FATAL_FAILURE(AddDev(3, 1009, 3, "SRV3", "-", "Stream-server"));
  ASSERT_NO_FATAL_FAILURE(AddDev(3, 1009, 2, id31, Conn(1009, id31.c_str(), 0), "Long"));
  auto* c = SignIn();
  struct Case {
    std::string id;
    bool made;
    int queries;  // CONNECT_INFO requests it causes
    NPC_INT connMode;
    NPC_DWORD vendor;
  } cases[] = {
      {"DIRECT1", true, 0, 0, 1009},
      {"CLOUD1", true, 0, 2, 2190},
      {"SRV3", true, 1, 3, 1009},  // queried: a stream-server mode needs its servers
      {"NOPE", false, 1, 0, 0},  // unknown to the list and to the server
      {id31 + "123456789", true, 0, 2, 1009},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.id);
    // The simulator's output adds up over the whole test, so each case compares the count before
    // and after its own call.
    const int before = Count("CONNECT_INFO");
    NPC_I_MPI_MON_Camera* cam = NPC_F_MPI_MON_CreateCamera(c, k.id.c_str());
    // The wait also checks which id was asked for, cut to 31 characters.
    if (k.queries) {
      EXPECT_TRUE(sim_->WaitForLine("CONNECT_INFO dev=" + k.id.substr(0, 31), 3000));
    }
    EXPECT_EQ(Count("CONNECT_INFO") - before, k.queries);
    if (!k.made) {
      EXPECT_EQ(cam, nullptr);
      // Code 2 means that neither the list nor the server knew the device; the null client further
      // down gives code 1 instead.
      EXPECT_EQ(LastCode(), 2);
      continue;
    }
    ASSERT_NE(cam, nullptr);
    EXPECT_EQ(cam->iConnMode, k.connMode);
    EXPECT_EQ(cam->dwVendorId, k.vendor);
    EXPECT_EQ(std::string(cam->sDevId), k.id.substr(0, 31));
    EXPECT_EQ(cam->hClient, c);
    NPC_F_MPI_MON_DestroyCamera(c, cam);
  }
  EXPECT_EQ(NPC_F_MPI_MON_CreateCamera(nullptr, "DIRECT1"), nullptr);
  EXPECT_EQ(LastCode(), 1);
  // The list's mode-0 device is made while the client is offline too.
  NPC_F_MPI_MON_CLT_DisconnectServer(c);
  NPC_I_MPI_MON_Camera* cam = NPC_F_MPI_MON_CreateCamera(c, "DIRECT1");
  ASSERT_NE(cam, nullptr);
  NPC_F_MPI_MON_DestroyCamera(c, cam);
  // A configuration camera names the device with ":0" and leaves the base empty.
  cam = NPC_F_MPI_MON_CreateCfgCamera(c, 1009, "CFGDEV", "admin", "pw");
  ASSERT_NE(cam, nullptr);
  // The caller passes no mode; the factory sets mode 2 by itself.
  EXPECT_EQ(cam->iConnMode, 2);
  EXPECT_STREQ(cam->sDevId, "");
  EXPECT_STREQ(cam->sConnParam, "");
  NPC_F_MPI_MON_DestroyCamera(c, cam);
  EXPECT_STREQ(NPC_F_MPI_MON_CLT_VERSION(), "2.7.4");
}

TEST_F(ClientCameraTest, ACameraFromTheTreePlaysLiveVideo) {
  // The real bus: the camera reaches the device through it.
  NPC_F_MPI_MON_CLT_PR_SetBusOps(nullptr);
  std::string dir = npc::test::MakeScratchDir("client_camera_live");
  std::string clip = dir + "/clip.h264";
  int st = -1;
  // Two seconds at 25 pictures a second give a clip of 50 pictures. The device is started with 45
  // frames and the loop below needs 40, which leaves a margin of five. Without B-frames the
  // pictures are stored in display order.
  npc::test::RunCapture("ffmpeg -loglevel error -y -f lavfi -i testsrc=size=176x144:rate=25 -t 2 "
                        "-c:v libx264 -g 25 -bf 0 -pix_fmt yuv420p -f h264 " + clip + " 2>&1",
                        &st);
  ASSERT_EQ(st, 0) << "ffmpeg with libx264 is installed by scripts/setup";
  PeerProcess dev("zvsp_device.py", {"--password", "123456", "--video", clip, "--width", "176",
                                     "--height", "144", "--fps", "50", "--frames", "45"});
  ASSERT_TRUE(dev.started());
  ASSERT_NO_FATAL_FAILURE(StartSim());
  ASSERT_NO_FATAL_FAILURE(AddDev(3, int(NPC_D_PVM_VENDOR_ID_ZVSP), 0, "ZVSP-LOBBY",
                                 Conn(NPC_INT(NPC_D_PVM_VENDOR_ID_ZVSP), "", dev.port(), "123456"),
                                 "Lobby camera"));
  auto* c = SignIn();
  // The vendor client texts are the device login of the connect order.
  ASSERT_EQ(NPC_F_MPI_MON_CLT_SetVendorClientFlag(c, "admin", "123456"), 1);
  // Walk the tree to the camera.
  std::vector<_NPC_S_MPI_MON_DEV_NODE> shop;
  ASSERT_EQ(NPC_F_MPI_MON_CLT_PR_DevList_GetDevList(c, 1, &shop), 1);
  // Points into shop, so the vector must stay unchanged until the camera is made.
  const _NPC_S_MPI_MON_DEV_NODE* lobby = nullptr;
  for (const auto& n : shop)
    if (std::string(n.sNodeName) == "Lobby camera") lobby = &n;
  ASSERT_NE(lobby, nullptr);
  NPC_I_MPI_MON_Camera* cam = NPC_F_MPI_MON_CreateCamera(c, lobby->sDevId);
  ASSERT_NE(cam, nullptr) << LastCode();
  // A mode-0 device is built from its list entry, without a question to the server.
  EXPECT_EQ(Count("CONNECT_INFO"), 0);
  ASSERT_EQ(cam->NPC_F_MPI_MON_Camera_Connect(10000), 0);
  ASSERT_EQ(cam->NPC_F_MPI_MON_Camera_Play(0, 1), 0);
  int frames = 0;
  // The steady clock keeps the limit true when the system time is changed. A null frame means that
  // nothing is ready yet, so the loop sleeps 5 ms and tries again until 40 frames or 20 seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (frames < 40 && std::chrono::steady_clock::now() < deadline) {
    _NPC_S_MPI_MON_MEDIA_FRAME* f = cam->NPC_F_MPI_MON_Camera_GetMediaFrame(1);
    if (!f) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    EXPECT_EQ(f->tHead.dwWidth, 176u);
    EXPECT_EQ(f->tHead.dwHeight, 144u);
    ++frames;
    // Every frame received goes back to the camera it came from, before the next one is fetched.
    cam->NPC_F_MPI_MON_Camera_ReleaseFrameData(f);
  }
  // The loop stops at exactly 40, so a smaller number means the time ran out.
  EXPECT_EQ(frames, 40);
  cam->NPC_F_MPI_MON_Camera_Disconnect();
  NPC_F_MPI_MON_DestroyCamera(c, cam);
}
