// A client environment with a scripted bus, files in memory and an in-memory
// credential store, for the monitor client's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "npc/client/NPC_MPI_MON_Client.h"
#include "npc/client/NPC_MPI_MON_ClientPr.h"
#include "npc/client/NPC_MPI_MON_CredStore.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "tests/client/ClientTestSupport.h"

namespace npc::test {

// Runs each client test in an initialised environment whose bus, files and credentials are all
// fakes. Set-up installs the fakes and then starts the environment, and tear-down goes the
// opposite way. The bus is one shared object and is reset per test, while the file and credential
// stores are new with each fixture.
class ClientEnvFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ScriptedBus::Get().Reset();
    NPC_F_MPI_MON_CLT_PR_SetBusOps(ScriptedBus::Ops());
    NPC_F_MPI_MON_CLT_SetFileOpPerformer(&files_);
    NPC_F_MPI_MON_CLT_SetCredentialStore(&store_);
    // The fakes must be in place first, so that start-up already works on them.
    ASSERT_EQ(NPC_F_MPI_MON_CLT_InitClientEnv(), 1);
  }
  void TearDown() override {
    // The environment stops while the fakes are still installed; their pointers are cleared before
    // the members die.
    NPC_F_MPI_MON_CLT_UninitClientEnv();
    NPC_F_MPI_MON_CLT_PR_SetBusOps(nullptr);
    NPC_F_MPI_MON_CLT_SetFileOpPerformer(nullptr);
    NPC_F_MPI_MON_CLT_SetCredentialStore(nullptr);
  }
  static _NPC_S_MPI_MON_CLIENT_DATA* Rec(NPC_HANDLE h) {
    return static_cast<_NPC_S_MPI_MON_CLIENT_DATA*>(h);
  }
  static std::vector<uint8_t> Image(const std::string& server, NPC_USHORT port,
                                    NPC_DWORD version = 258) {
    _NPC_S_MPI_MON_CLIENT_CONFIG_IMAGE img;
    // A longer name is cut to leave the field's last byte free.
    std::strncpy(img.sServerAddr, server.c_str(), sizeof(img.sServerAddr) - 1);
    img.usServerPort = port;
    std::strcpy(img.sUstServerAddr, "1.2.3.4");
    img.usUstServerPort = 8301;
    std::strcpy(img.sAuthServerAddr, "5.6.7.8");
    img.usAuthServerPort = 8302;
    std::strcpy(img.sServerFlag, "flagX");
    img.dwNatValue1 = 7;
    img.dwNatValue2 = 9;
    std::strcpy(img.sUserId, "alice");
    std::strcpy(img.sClientId, "mac-0001");
    std::vector<uint8_t> out(NPC_D_MPI_MON_CONFIG_IMAGE_SIZE);
    NPC_F_MPI_MON_ConfigImage_Encode(img, out.data());
    // Overwrites the first four bytes, so it must follow the encoding. The default 258 is stored
    // as 02 01 00 00.
    npc::WrLe32(out.data(), version);
    return out;
  }
  static int LastCode(std::string* text = nullptr) {
    // Zero-filled, so the text is empty if the call writes none.
    char buf[512] = {};
    int code = NPC_F_MPI_MON_CLT_GetLastErrorEx(sizeof buf, buf);
    if (text) *text = buf;
    return code;
  }

  MemFilePerformer files_;
  NPC_C_MPI_MON_MemCredentialStore store_;
};

}  // namespace npc::test
