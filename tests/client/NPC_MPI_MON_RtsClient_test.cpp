// The RTS client: one call makes a connected local-list client, one call
// takes it and its environment down again.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "npc/bus/NPC_MPI_MON_VCP_ConnParam.h"
#include "npc/client/NPC_MPI_MON_Client.h"
#include "npc/client/NPC_MPI_MON_ClientPr.h"
#include "npc/client/NPC_MPI_MON_DevTree.h"
#include "npc/client/NPC_MPI_MON_RtsClient.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "tests/client/ClientFixture.h"

using npc::test::ClientEnvFixture;
using npc::test::ScriptedBus;

namespace {

class RtsClientTest : public ClientEnvFixture {};

TEST_F(RtsClientTest, MakesAConnectedLocalListClientAndTakesItDown) {
  // The second round shows that a destroyed client leaves nothing behind that stops a new one from
  // being made. The getter must return the client while it lives and null afterwards.
  for (int round = 0; round < 2; ++round) {
    NPC_HANDLE h = NPC_F_MPI_MON_RTS_CreateClient("127.0.0.1", 8300);
    ASSERT_NE(h, nullptr) << LastCode();
    EXPECT_EQ(NPC_F_MPI_MON_CLT_GetClient(), h);
    EXPECT_TRUE(Rec(h)->bLocalList.load());
    EXPECT_GE(Rec(h)->iConnState.load(), 2);  // connected (local lists: signed in at once)
    NPC_F_MPI_MON_RTS_DestroyClient(h);
    EXPECT_EQ(NPC_F_MPI_MON_CLT_GetClient(), nullptr);
  }
  NPC_HANDLE h = NPC_F_MPI_MON_RTS_CreateClientEx("127.0.0.1", 8300);
  ASSERT_NE(h, nullptr);
  NPC_F_MPI_MON_RTS_DestroyClient(h);
  NPC_F_MPI_MON_RTS_DestroyClient(nullptr);  // nothing left: harmless
}

// The general P2P connection text of a camera, read back.
struct Conn {
  // Channel and stream start at -1, so a parse that leaves them untouched cannot pass for channel
  // 0 or stream 0.
  NPC_INT vendor = 0, ch = -1, stream = -1;
  NPC_USHORT port = 0;
  char dev[64] = {}, ip[64] = {}, user[64] = {}, pwd[64] = {};
};
// A text that cannot be parsed is recorded as a failure together with the text itself. The test
// still goes on, with whatever fields were filled.
Conn Parse(const NPC_I_MPI_MON_Camera* cam) {
  Conn c;
  EXPECT_TRUE(NPC_F_MPI_MON_VCP_P2PGeneral_GetConnParam(cam->sConnParam, &c.vendor, c.dev,
                                                        sizeof c.dev, c.ip, sizeof c.ip, &c.port,
                                                        c.user, sizeof c.user, c.pwd,
                                                        sizeof c.pwd, &c.ch, &c.stream))
      << cam->sConnParam;
  return c;
}

TEST_F(RtsClientTest, CamerasByAddressAndByCloudId) {
  NPC_HANDLE h = NPC_F_MPI_MON_RTS_CreateClient("127.0.0.1", 8300);
  ASSERT_NE(h, nullptr);
  NPC_I_MPI_MON_Camera* a =
      NPC_F_MPI_MON_RTS_CreateCameraOfAddr(h, 2060, "192.168.1.10", 34567, "admin", "s3", 1, 0);
  ASSERT_NE(a, nullptr) << LastCode();
  EXPECT_EQ(a->iConnMode, 0);
  EXPECT_EQ(a->dwVendorId, 2060u);
  EXPECT_EQ(a->hClient, h);
  // Its identifier is port:channel:random.
  int port = 0, ch = 0;
  unsigned rnd = 0;
  char rest = 0;
  // The count must be 3, not 4. The closing %c would take any character after the last number, so
  // "34567:1:99x" would give 4 and fail.
  EXPECT_EQ(std::sscanf(a->sDevId, "%d:%d:%u%c", &port, &ch, &rnd, &rest), 3) << a->sDevId;
  EXPECT_EQ(port, 34567);
  EXPECT_EQ(ch, 1);
  Conn c = Parse(a);
  EXPECT_EQ(c.vendor, 2060);
  EXPECT_STREQ(c.dev, "");
  EXPECT_STREQ(c.ip, "192.168.1.10");
  EXPECT_EQ(c.port, 34567);
  EXPECT_STREQ(c.user, "admin");
  EXPECT_STREQ(c.pwd, "s3");
  EXPECT_EQ(c.ch, 1);
  EXPECT_EQ(c.stream, 0);
  // All arguments repeat those of the first camera, so the random part is the only thing that can
  // make the two identifiers differ.
  NPC_I_MPI_MON_Camera* a2 =
      NPC_F_MPI_MON_RTS_CreateCameraOfAddr(h, 2060, "192.168.1.10", 34567, "admin", "s3", 1, 0);
  ASSERT_NE(a2, nullptr);
  EXPECT_STRNE(a->sDevId, a2->sDevId) << "each camera draws its own identifier";
  EXPECT_EQ(NPC_F_MPI_MON_RTS_CreateCameraOfAddr(h, 2060, nullptr, 1, "u", "p", 0, 0), nullptr);
  EXPECT_EQ(LastCode(), 1);

  // By cloud id: the vendor is told by the id, the identifier is channel:random.
  struct {
    const char* id;
    NPC_DWORD vendor;
  } const ids[] = {{"xm0123456789", 2060}, {"ZV00112233", 1009}, {"0123456789abcdef", 2060}};
  // The ids show the choice of vendor: "xm" gives 2060, "ZV" gives 1009, and an id with neither
  // prefix gives 2060.
  for (const auto& t : ids) {
    NPC_I_MPI_MON_Camera* cl = NPC_F_MPI_MON_RTS_CreateCameraOfCloud(h, t.id, "admin", "pw", 2, 1);
    ASSERT_NE(cl, nullptr) << t.id;
    EXPECT_EQ(cl->iConnMode, 2);
    EXPECT_EQ(cl->dwVendorId, t.vendor) << t.id;
    EXPECT_EQ(std::sscanf(cl->sDevId, "%d:%u%c", &ch, &rnd, &rest), 2) << cl->sDevId;
    EXPECT_EQ(ch, 2);
    c = Parse(cl);
    EXPECT_STREQ(c.dev, t.id);
    EXPECT_STREQ(c.ip, "");
    EXPECT_EQ(c.port, 0);
    EXPECT_EQ(c.stream, 1);
    NPC_F_MPI_MON_RTS_DestroyCamera(nullptr, cl);
  }
  const std::string tooLong(32, 'z');
  // Null, empty and 32-character ids are refused with code 12. The long one is not shortened here,
  // unlike the device id that the connection-parameter call of the next test cuts to 31
  // characters.
  for (const char* bad : {static_cast<const char*>(nullptr), "", tooLong.c_str()}) {
    EXPECT_EQ(NPC_F_MPI_MON_RTS_CreateCameraOfCloud(h, bad, "u", "p", 0, 0), nullptr);
    EXPECT_EQ(LastCode(), 12);
  }
  EXPECT_EQ(NPC_F_MPI_MON_RTS_CreateCameraOfAddr(nullptr, 1009, "1.2.3.4", 1, "", "", 0, 0),
            nullptr);
  EXPECT_EQ(LastCode(), 12);
  EXPECT_EQ(NPC_F_MPI_MON_RTS_CreateCameraOfCloud(nullptr, "ZV1", "", "", 0, 0), nullptr);
  EXPECT_EQ(LastCode(), 12);
  // The cameras go before the client because each still holds its handle in hClient.
  NPC_F_MPI_MON_RTS_DestroyCamera(nullptr, a);
  NPC_F_MPI_MON_RTS_DestroyCamera(nullptr, a2);
  NPC_F_MPI_MON_RTS_DestroyCamera(nullptr, nullptr);
  NPC_F_MPI_MON_RTS_DestroyClient(h);
}

TEST_F(RtsClientTest, CamerasByStreamServerAndByConnectionParameters) {
  NPC_HANDLE h = NPC_F_MPI_MON_RTS_CreateClient("127.0.0.1", 8300);
  ASSERT_NE(h, nullptr);
  const char* text = "VendorId=1009,DevId=SRV-DEV";
  NPC_I_MPI_MON_Camera* st =
      NPC_F_MPI_MON_RTS_CreateCameraOfStream(h, "10.0.0.5", 9000, "10.0.0.6", 9001, text);
  ASSERT_NE(st, nullptr) << LastCode();
  EXPECT_EQ(st->iConnMode, 1);
  EXPECT_STREQ(st->sConnParam, text);
  // A missing server address is refused with code 1 even though the connection text is valid.
  EXPECT_EQ(NPC_F_MPI_MON_RTS_CreateCameraOfStream(h, nullptr, 9000, "", 0, text), nullptr);
  EXPECT_EQ(LastCode(), 1);

  // The client's vendor table maps 1009 to 1999.
  NPC_BYTE entry[NPC_D_MPI_MON_VENDOR_MAP_ENTRY_SIZE] = {};
  // An entry holds the vendor to look up at byte 0 and its replacement at byte 36, both
  // little-endian. The rest stays zero.
  npc::WrLe32(entry, 1009);
  npc::WrLe32(entry + 36, 1999);
  NPC_F_MPI_MON_CLT_PR_SetVendorMapList(Rec(h), entry, 1);
  // Mode 2 below needs the bus to be logged in. With state 1 that call would sit waiting for the
  // login, as the next test shows.
  ScriptedBus::Get().connState = 2;
  const std::string longId = "DEVICE-ID-OF-MORE-THAN-31-CHARACTERS";
  struct {
    NPC_INT mode;
    const char* srv;
    NPC_USHORT port;
  } const modes[] = {
      {0, nullptr, 0}, {1, "10.0.0.7", 9100}, {2, nullptr, 0}, {3, "10.0.0.7", 9100}};
  // Modes 1 and 3 name a server, modes 0 and 2 pass none. In each mode the vendor becomes 1999 and
  // the 36-character id keeps its first 31 characters, ending in "CHARA".
  for (const auto& m : modes) {
    NPC_I_MPI_MON_Camera* cam = NPC_F_MPI_MON_RTS_CreateCameraOfConnParam(
        h, m.mode, 1009, longId.c_str(), text, m.srv, m.port);
    ASSERT_NE(cam, nullptr) << m.mode << " " << LastCode();
    EXPECT_EQ(cam->iConnMode, m.mode);
    EXPECT_EQ(cam->dwVendorId, 1999u);
    EXPECT_EQ(std::string(cam->sDevId), longId.substr(0, 31));
    EXPECT_STREQ(cam->sConnParam, text);
    NPC_F_MPI_MON_RTS_DestroyCamera(nullptr, cam);
  }
  // Arguments that do not fit the mode.
  EXPECT_EQ(NPC_F_MPI_MON_RTS_CreateCameraOfConnParam(h, 4, 1009, "D", text, "1.2.3.4", 1),
            nullptr);
  EXPECT_EQ(LastCode(), 1);
  // The null server that modes 0 and 2 accept is an error for mode 1.
  EXPECT_EQ(NPC_F_MPI_MON_RTS_CreateCameraOfConnParam(h, 1, 1009, "D", text, nullptr, 0), nullptr);
  EXPECT_EQ(LastCode(), 1);
  EXPECT_EQ(NPC_F_MPI_MON_RTS_CreateCameraOfConnParam(nullptr, 2, 1009, "D", text, nullptr, 0),
            nullptr);
  EXPECT_EQ(LastCode(), 12);
  NPC_F_MPI_MON_RTS_DestroyCamera(nullptr, st);
  NPC_F_MPI_MON_RTS_DestroyClient(h);
}

// Cloud cameras that need the bus's login wait 20 s (library clock) for it.
TEST_F(RtsClientTest, CloudCamerasWaitTwentySecondsForTheLogin) {
  NPC_HANDLE h = NPC_F_MPI_MON_RTS_CreateClient("127.0.0.1", 8300);
  ASSERT_NE(h, nullptr);
  ScriptedBus::Get().connState = 1;
  // Both ways to make such a camera are tried: the configuration call, and the
  // connection-parameter call in mode 2.
  for (int which = 0; which < 2; ++which) {
    npc::Clock::UseManual();
    std::atomic<bool> done{false};
    NPC_I_MPI_MON_Camera* cam = nullptr;
    int code = 0;
    std::thread th([&] {
      // The name lets the main thread ask the clock whether this very thread is blocked in a wait.
      npc::Clock::SetWaiterName("rts-camera");
      cam = which == 0 ? NPC_F_MPI_MON_RTS_CreateCfgCameraOfCloud(h, "ZV00112233", "u", "p")
                       : NPC_F_MPI_MON_RTS_CreateCameraOfConnParam(h, 2, 1009, "ZV00112233",
                                                                   "VendorId=1009", nullptr, 0);
      code = LastCode();
      done = true;
    });
    // Manual time moves only when this thread advances it, so the start can be read after the
    // worker has been launched without missing any of the wait.
    const uint64_t start = npc::Clock::NowMs();
    // Time moves by 500 ms, and only once the worker is blocked on the clock. Forty steps make
    // 20000 ms, and the upper bound allows one step more. The second look at done avoids a step
    // after the call has already returned.
    while (!done)
      if (npc::Clock::AwaitBlocked("rts-camera", 200) && !done) npc::Clock::Advance(500);
    // The join makes the plain variables cam and code readable here, since the worker wrote them
    // without a lock.
    th.join();
    const uint64_t waited = npc::Clock::NowMs() - start;
    npc::Clock::UseReal();
    EXPECT_EQ(cam, nullptr);
    EXPECT_EQ(code, 2);
    EXPECT_GE(waited, 20000u);
    EXPECT_LE(waited, 20500u);
  }
  // Logged in: at once.
  ScriptedBus::Get().connState = 2;
  // The clock is real again and nobody advances it, so this call has to succeed without the long
  // wait.
  NPC_I_MPI_MON_Camera* cfg = NPC_F_MPI_MON_RTS_CreateCfgCameraOfCloud(h, "ZV00112233", "u", "p");
  ASSERT_NE(cfg, nullptr);
  EXPECT_EQ(cfg->iConnMode, 2);
  int ch = -1;
  unsigned rnd = 0;
  EXPECT_EQ(std::sscanf(cfg->sDevId, "%d:%u", &ch, &rnd), 2);
  EXPECT_EQ(ch, 0);
  Conn c = Parse(cfg);
  // The configuration call takes no channel or stream, and both come out as 0.
  EXPECT_EQ(c.ch, 0);
  EXPECT_EQ(c.stream, 0);
  EXPECT_STREQ(c.dev, "ZV00112233");
  NPC_F_MPI_MON_RTS_DestroyCamera(nullptr, cfg);
  NPC_F_MPI_MON_RTS_DestroyClient(h);
}

}  // namespace
