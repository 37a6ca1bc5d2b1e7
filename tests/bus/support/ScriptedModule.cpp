/*
 * Plays a vendor module under test control: it records what the bus passes in and sends messages
 * back through the callback received at init. A process-wide registry holds the script for new
 * modules, the live instances, the counts and a journal of lifecycle events. Each module copies
 * the script when it is constructed, so the script must be set before the bus creates the module.
 * Incoming messages are stored first, then waiters are woken, then the script's hook runs.
 * Registry data and instance data have separate mutexes, and hooks and callbacks run with neither
 * held.
 */
#include "tests/bus/support/ScriptedModule.h"

#include <algorithm>
#include <chrono>

#include "npc/bus/NPC_PVM_Msg.h"

namespace npc::test {
namespace {

// State shared by all instances, guarded by its mutex. The live pointers are not owned;
// constructor and destructor keep them current.
struct Registry {
  std::mutex mutex;
  ScriptedModule::Script script;
  std::vector<ScriptedModule*> live;
  int created = 0;
  int destroyed = 0;
  std::vector<std::string> journal;
};


Registry& Reg() {
  static Registry r;
  return r;
}

// Takes the registry mutex, which is not recursive, so a caller must not already hold it. That is
// why the constructor and destructor write to the journal directly.
void Note(const std::string& event) {
  std::lock_guard<std::mutex> lock(Reg().mutex);
  Reg().journal.push_back(event);
}

}  // namespace

ScriptedModule::ScriptedModule() {
  Registry& r = Reg();
  std::lock_guard<std::mutex> lock(r.mutex);
  // A private copy: a later SetScript or ResetScript does not change this module.
  script_ = r.script;
  r.live.push_back(this);
  ++r.created;
  r.journal.push_back("create");
}

ScriptedModule::~ScriptedModule() {
  Registry& r = Reg();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.live.erase(std::remove(r.live.begin(), r.live.end(), this), r.live.end());
  ++r.destroyed;
  r.journal.push_back("destroy " + std::to_string(vendorId_));
}

void ScriptedModule::SetScript(Script script) {
  std::lock_guard<std::mutex> lock(Reg().mutex);
  Reg().script = std::move(script);
}

// The live list is left alone because modules may still exist. One that outlives the reset adds to
// the destroyed count without having been counted as created.
void ScriptedModule::ResetScript() {
  std::lock_guard<std::mutex> lock(Reg().mutex);
  Reg().script = Script{};
  Reg().created = Reg().destroyed = 0;
  Reg().journal.clear();
}

_NPC_S_PVM_VENDOR_MODULE_ENTRY ScriptedModule::Entry(NPC_DWORD vendorId, const char* tag) {
  return NPC_F_PVM_MakeVendorEntry<ScriptedModule>(vendorId, tag);
}

void ScriptedModule::Register(NPC_DWORD vendorId, const char* tag, NPC_INT position) {
  NPC_F_PVM_TEST_AddVendorModule(Entry(vendorId, tag), position);
}

// Returns a snapshot of the pointers; it does not keep the modules alive.
std::vector<ScriptedModule*> ScriptedModule::Live() {
  std::lock_guard<std::mutex> lock(Reg().mutex);
  return Reg().live;
}

int ScriptedModule::Created() {
  std::lock_guard<std::mutex> lock(Reg().mutex);
  return Reg().created;
}

std::vector<std::string> ScriptedModule::Journal() {
  std::lock_guard<std::mutex> lock(Reg().mutex);
  return Reg().journal;
}

int ScriptedModule::Destroyed() {
  std::lock_guard<std::mutex> lock(Reg().mutex);
  return Reg().destroyed;
}

NPC_BOOL ScriptedModule::NPC_F_PVM_InitDevProtocolModule(NPC_INT vendorId,
                                                         NPC_PVM_EventCallback callback,
                                                         void* user) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++initCalls_;
    vendorId_ = vendorId;
    callback_ = callback;
    user_ = user;
  }
  // Journalled after the instance lock is released, so the two mutexes are not nested here.
  Note("init " + std::to_string(vendorId));
  return script_.initResult;
}

// Only counts the call. The callback stays set, so Send can still use it afterwards.
void ScriptedModule::NPC_F_PVM_UninitDevProtocolModule() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++uninitCalls_;
  }
  Note("uninit " + std::to_string(VendorId()));
}

void ScriptedModule::NPC_F_PVM_InputNetData(const NPC_BYTE* msg, NPC_INT len) {
  // A negative length is treated as an empty message.
  Bytes copy(msg, msg + std::max(len, 0));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    net_.push_back(copy);
  }
  cv_.notify_all();
  // Runs on the caller's thread without the lock, so the hook may call Send or the getters, which
  // lock the same mutex.
  if (script_.onNet) script_.onNet(*this, copy);
}

void ScriptedModule::NPC_F_PVM_InputUpOrderData(const NPC_BYTE* msg, NPC_INT len) {
  Bytes copy(msg, msg + std::max(len, 0));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    orders_.push_back(copy);
  }
  cv_.notify_all();
  // An order hook replaces the automatic answer entirely; a script that sets one must answer by
  // itself.
  if (script_.onOrder) {
    script_.onOrder(*this, copy);
    return;
  }
  _NPC_S_PVM_ORDER_MSG_HEAD head;
  // Only readable requests are answered, with result 0; other kinds are just recorded.
  if (_NPC_S_PVM_ORDER_MSG_HEAD::Read(copy.data(), copy.size(), &head) &&
      head.dwMsgKind == NPC_D_PVM_ORDER_MSG_TYPE_REQUEST) {
    Answer(copy, 0);
  }
}

void ScriptedModule::NPC_F_PVM_Timer() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++timerCalls_;
}

// Copies the callback data under the lock and calls outside it, because the receiver may call back
// into this module before returning. Without a callback the message is dropped.
void ScriptedModule::Send(NPC_INT eventClass, const Bytes& msg) {
  NPC_PVM_EventCallback cb;
  void* user;
  NPC_INT vendor;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cb = callback_;
    user = user_;
    vendor = vendorId_;
  }
  if (cb) cb(user, eventClass, NPC_DWORD(vendor), msg.data(), NPC_INT(msg.size()));
}

void ScriptedModule::SendNet(const Bytes& msg) { Send(NPC_D_PVM_EVENT_CLASS_NET_MSG, msg); }

void ScriptedModule::SendOrder(const Bytes& msg) { Send(NPC_D_PVM_EVENT_CLASS_ORDER_MSG, msg); }

void ScriptedModule::Answer(const Bytes& order, NPC_INT result) {
  SendOrder(NPC_F_PVM_ORDER_MakeResponse(order.data(), order.size(), result));
}

NPC_INT ScriptedModule::VendorId() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return vendorId_;
}
void* ScriptedModule::User() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return user_;
}
int ScriptedModule::InitCalls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return initCalls_;
}
int ScriptedModule::UninitCalls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return uninitCalls_;
}
int ScriptedModule::TimerCalls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return timerCalls_;
}
// Returns a copy, so the caller can read it while more orders arrive.
std::vector<ScriptedModule::Bytes> ScriptedModule::Orders() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return orders_;
}
std::vector<ScriptedModule::Bytes> ScriptedModule::NetMessages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return net_;
}

// Counts all orders since construction, not new ones: with 2 already stored, waiting for 2 returns
// at once. On timeout the result is whether the count has been reached by then.
bool ScriptedModule::WaitOrders(size_t n, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return orders_.size() >= n; });
}

// Shares the condition variable with WaitOrders, so either kind of message wakes it and the
// predicate decides.
bool ScriptedModule::WaitNetMessages(size_t n, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return net_.size() >= n; });
}

}  // namespace npc::test
