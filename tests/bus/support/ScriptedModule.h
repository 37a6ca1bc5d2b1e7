// A scripted device-protocol module for tests of the bus and its users.
//
// Register it in the vendor table before the bus starts; the bus creates it
// with its default constructor like any module. Every call the bus makes is
// recorded (under a lock, so a test thread may wait for it), and the test
// decides through the script how slot 0 answers and what the module does
// with an order or a network message. The default script accepts slot 0,
// answers every order request with result 0 and ignores network messages.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "npc/bus/NPC_PVM_DevProtocol.h"
#include "npc/bus/NPC_PVM_VendorTable.h"

namespace npc::test {

class ScriptedModule final : public NPC_I_PVM_DevProtocol {
 public:
  using Bytes = std::vector<uint8_t>;
  struct Script {
    NPC_BOOL initResult = NPC_TRUE;
    // Runs on the caller's thread (the bus worker) for each order / net message.
    std::function<void(ScriptedModule&, const Bytes&)> onOrder;
    std::function<void(ScriptedModule&, const Bytes&)> onNet;
  };

  ScriptedModule();
  ~ScriptedModule();

  // The script every module created from now on uses.
  static void SetScript(Script script);
  static void ResetScript();
  // Adds a table entry for this class under vendorId (position as
  // NPC_F_PVM_TEST_AddVendorModule).
  static void Register(NPC_DWORD vendorId, const char* tag = "TEST", NPC_INT position = -1);
  static _NPC_S_PVM_VENDOR_MODULE_ENTRY Entry(NPC_DWORD vendorId, const char* tag = "TEST");
  // Modules alive now, in creation order.
  static std::vector<ScriptedModule*> Live();
  static int Created();    // objects made since ResetScript
  static int Destroyed();  // objects destroyed since ResetScript
  // Life events of all objects since ResetScript: "create", "init <vendor>",
  // "uninit <vendor>", "destroy <vendor>".
  static std::vector<std::string> Journal();

  NPC_BOOL NPC_F_PVM_InitDevProtocolModule(NPC_INT vendorId, NPC_PVM_EventCallback callback,
                                           void* user) override;
  void NPC_F_PVM_UninitDevProtocolModule() override;
  void NPC_F_PVM_InputNetData(const NPC_BYTE* msg, NPC_INT len) override;
  void NPC_F_PVM_InputUpOrderData(const NPC_BYTE* msg, NPC_INT len) override;
  void NPC_F_PVM_Timer() override;

  // Sends through the bus callback given to slot 0.
  void SendNet(const Bytes& msg);
  void SendOrder(const Bytes& msg);
  // Answers an order with its own bytes, kind 1 and the result.
  void Answer(const Bytes& order, NPC_INT result);

  NPC_INT VendorId() const;
  void* User() const;
  int InitCalls() const;
  int UninitCalls() const;
  int TimerCalls() const;
  std::vector<Bytes> Orders() const;
  std::vector<Bytes> NetMessages() const;
  // Wait until at least n orders / net messages arrived; false on time-out.
  bool WaitOrders(size_t n, int timeoutMs) const;
  bool WaitNetMessages(size_t n, int timeoutMs) const;

 private:
  void Send(NPC_INT eventClass, const Bytes& msg);

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  Script script_;
  NPC_INT vendorId_ = 0;
  NPC_PVM_EventCallback callback_ = nullptr;
  void* user_ = nullptr;
  int initCalls_ = 0;
  int uninitCalls_ = 0;
  int timerCalls_ = 0;
  std::vector<Bytes> orders_;
  std::vector<Bytes> net_;
};

}  // namespace npc::test
