// A stream-server device of the signed-in tree, end to end: the factory asks
// the account server for its connection parameters, builds the stream-server
// camera with the stream server the answer names (the account-server
// simulator names 127.0.0.1:9000, so the test runs in a namespace of its
// own), and the camera connects and plays there.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "npc/camera/NPC_MPI_MON_CameraFactory.h"
#include "npc/client/NPC_MPI_MON_ClientCamera.h"
#include "npc/client/NPC_MPI_MON_Login.h"
#include "tests/client/ClientFixture.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TestPaths.h"

using npc::test::ClientEnvFixture;
using npc::test::ControlLine;
using npc::test::PeerProcess;

namespace {

class ClientServerCameraTest : public ClientEnvFixture {
 protected:
  void SetUp() override {
    ClientEnvFixture::SetUp();
    NPC_F_MPI_MON_CLT_PR_SLPS_SetThreadEnabled(false);
  }
  void TearDown() override {
    NPC_F_MPI_MON_CLT_StopClient();
    NPC_F_MPI_MON_CLT_PR_SLPS_SetThreadEnabled(true);
    ClientEnvFixture::TearDown();
  }
};

TEST_F(ClientServerCameraTest, ModeThreeDeviceConnectsToItsStreamServer) {
  ASSERT_TRUE(npc::test::InPrivateNetns());
  PeerProcess stream("stream_server.py", {"--port", "9000", "--no-media", "--cam-id", "31"});
  ASSERT_TRUE(stream.started());
  ASSERT_EQ(stream.port(), 9000);
  PeerProcess sim("account_server/main.py", {"--port", "0", "--demo"});
  ASSERT_TRUE(sim.started());
  ControlLine ctl(sim.port(1));
  ASSERT_TRUE(ctl.ok());
  std::string reply = ctl.Cmd("adddev demo 1 3 1009 3 SRVCAM7 - Cloud stream");
  ASSERT_EQ(reply.rfind("OK ", 0), 0u) << reply;
  auto* c = Rec(NPC_F_MPI_MON_CLT_CreateClient("127.0.0.1", NPC_USHORT(sim.port(0)), 0));
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(NPC_F_MPI_MON_CLT_ConnectServer(c, 4000), 1);
  _NPC_S_MPI_MON_USER_LOGIN_PR_IN_PARAM in;
  in.iClientType = 7;
  std::strcpy(in.sClientLanguage, "en");
  std::strcpy(in.sClientCustomFlag, "std");
  std::strcpy(in.sClientToken, "t");
  std::strcpy(in.sClientVerNo, "1");
  _NPC_S_MPI_MON_USER_LOGIN_PR_OUT_PARAM out;
  ASSERT_EQ(NPC_F_MPI_MON_CLT_LoginEx(c, "demo", "demo1234", "srv-cam", &in, &out), 1);

  NPC_I_MPI_MON_Camera* cam = NPC_F_MPI_MON_CreateCamera(c, "SRVCAM7");
  ASSERT_NE(cam, nullptr);
  EXPECT_EQ(cam->iConnMode, 3);
  NPC_INT mode = 0;
  EXPECT_EQ(cam->NPC_F_MPI_MON_Camera_GetDevConnectMode(&mode), 0);
  EXPECT_EQ(mode, 4) << "the stream-server back-end";
  ASSERT_EQ(cam->NPC_F_MPI_MON_Camera_Connect(6000), 0);
  EXPECT_TRUE(stream.WaitForLine("CONNECT dev=SRVCAM7 vendor=1009", 3000));
  EXPECT_EQ(cam->NPC_F_MPI_MON_Camera_Play(0, 1), 0);
  EXPECT_TRUE(stream.WaitForLine("PLAY stream=0 sel=1", 3000));
  EXPECT_EQ(cam->NPC_F_MPI_MON_Camera_Stop(), 0);
  NPC_F_MPI_MON_DestroyCamera(c, cam);
  EXPECT_TRUE(stream.WaitForLine("CLOSED", 3000));
}

}  // namespace
