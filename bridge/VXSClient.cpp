/*
 * Drives the monitor client library through a table of functions: connection and login, the device
 * tree, tree edits at the server, and LAN devices. loginEx() connects first, which creates the
 * client handle that the later server calls pass on. fetchDeviceList() reads the whole tree;
 * pushed messages, polled on a thread and applied on the main queue, and manual edits then change
 * it under _treeMutex and post an update. Settings, prompt list, tree and push thread have
 * separate mutexes. Library entries may be null and are tested before use, and most failures come
 * back as the library's last error or a fixed code.
 */
#include "bridge/VXSClient.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "bridge/VXSCameraProvider.h"
#include "npc/bus/NPC_MPI_MON_VCP_ConnParam.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "platform/Dispatch.h"
#include "platform/NotificationCenter.h"
#include "platform/Text.h"
#include "platform/Version.h"

#ifndef VXS_CLIENT_TOKEN
// This and the next two values are defaults that a build may override; loginEx() writes them into
// the login parameters.
#define VXS_CLIENT_TOKEN "pelvorin"
#endif
#ifndef VXS_CLIENT_VERNO
#define VXS_CLIENT_VERNO "v2.4.12"
#endif
#ifndef VXS_CLIENT_TYPE
#define VXS_CLIENT_TYPE 7
#endif

using npc::LogF;
using npc::platform::copyUtf8;
using npc::platform::fromFixed;

namespace {

constexpr int kConnectTimeoutMs = 4000;
// The loop takes at most one message per period, so about five a second: a burst of 50 needs some
// ten seconds to arrive.
constexpr int kPushPeriodMs = 200;
constexpr int kPushWaitMs = 5;
// Counts characters, not bytes. 28 ASCII letters fit the 32-byte name field, while of a name with
// three UTF-8 bytes per character only 10 fit, so there the byte limit cuts first.
constexpr int kNodeNameChars = 28;
constexpr int kMaxTreeDepth = 64;
constexpr int kMaxChannels = 1024;
constexpr int kBadArgument = 12;
constexpr int kNoCodeFailure = 1;

// Login in-parameter image: where the bridge's fields go.
constexpr size_t kLoginInClientType = 0;
// Each offset plus the size that loginEx() gives its field must not pass the next offset: 396 + 32
// = 428 is where the custom flag starts, 428 + 32 = 460 where the token starts, and the token's
// 128 bytes end at 588, before 812.
constexpr size_t kLoginInDeviceMode = 36;
constexpr size_t kLoginInAppVersion = 100;
constexpr size_t kLoginInLanguage = 396;
constexpr size_t kLoginInCustomFlag = 428;
constexpr size_t kLoginInToken = 460;
constexpr size_t kLoginInVerNo = 812;

const VXSLibrary& Lib() { return VXSGetLibrary(); }

void Missing(const char* what) { LogF(2, "VXSClient: %s is not available in this build", what); }

// Reads the low byte first, one byte at a time, so neither the alignment of p nor the byte order
// of the machine matters: 01 02 00 00 gives 513.
NPC_DWORD Rd32(const NPC_BYTE* p) {
  return NPC_DWORD(p[0]) | NPC_DWORD(p[1]) << 8 | NPC_DWORD(p[2]) << 16 | NPC_DWORD(p[3]) << 24;
}

void Put32(NPC_BYTE* p, NPC_DWORD v) {
  p[0] = NPC_BYTE(v);
  p[1] = NPC_BYTE(v >> 8);
  p[2] = NPC_BYTE(v >> 16);
  p[3] = NPC_BYTE(v >> 24);
}

// A text field: the first maxChars characters, in cap bytes.
template <size_t N>
struct Field {
  char b[N];
  explicit Field(const std::string& s) { copyUtf8(b, N, s); }
  Field(const std::string& s, size_t maxChars) {
    copyUtf8(b, N, npc::platform::utf8PrefixChars(s, maxChars));
  }
};

// Goes through the main queue, so observers are called there even when the change was made on a
// background thread.
void PostDeviceUpdate() {
  npc::platform::Dispatch::main([] {
    npc::platform::NotificationCenter::defaultCenter().post(
        npc::platform::Notifications::kDeviceUpdate);
  });
}

// Makes cameras on whichever client handle is current at the call, so it needs no renewal after
// another login. The pointer does not own the client; ~VXSClient() takes the provider out of the
// process-wide slot.
class ClientCameraProvider final : public VXSCameraProvider {
 public:
  explicit ClientCameraProvider(VXSClient* c) : _c(c) {}
  NPC_I_MPI_MON_Camera* createCamera(const char* deviceId) override {
    if (Lib().createCamera == nullptr) {
      Missing("the camera factory");
      return nullptr;
    }
    return Lib().createCamera(_c->client(), deviceId);
  }
  void destroyCamera(NPC_I_MPI_MON_Camera* camera) override {
    if (camera != nullptr && Lib().destroyCamera != nullptr)
      Lib().destroyCamera(_c->client(), camera);
  }
  int lastErrorCode() override { return _c->lastErrorCode(); }

 private:
  VXSClient* _c;
};

}  // namespace

// Blocks on the main queue hold their own share of this flag, so they can still read it after the
// object is gone.
VXSClient::VXSClient() : _alive(std::make_shared<std::atomic<bool>>(true)) {}

VXSClient::~VXSClient() {
  // The push thread is joined first because it uses this object and can still queue blocks.
  // Clearing _alive after that makes the blocks still waiting on the main queue leave the object
  // alone.
  stopPushMessage();
  _alive->store(false);
  releaseDevicePrompt();
  // Withdrawn only while it is still the installed one; a provider that someone else set later
  // stays.
  if (_provider && VXSGetCameraProvider() == _provider) VXSSetCameraProvider(nullptr);
}

VXSClient& VXSClient::shareClient() {
  static VXSClient* client = new VXSClient();  // lives until the process ends
  return *client;
}

// ---------------------------------------------------------------- life

int VXSClient::initClient() {
  // Without the library's environment nothing else is set up and no camera provider is installed.
  if (Lib().initClientEnv == nullptr || !Lib().initClientEnv()) return -1;
  _isUpdateFileData = true;
  // The file service is optional: its absence or failure is logged and initClient() still gives 0.
  if (Lib().startFileService == nullptr)
    Missing("the file service");
  else if (!Lib().startFileService())
    LogF(2, "VXSClient: the file service did not start");
  _provider = std::make_shared<ClientCameraProvider>(this);
  VXSSetCameraProvider(_provider);
  return 0;
}

int VXSClient::unInitClient() {
  if (Lib().uninitClientEnv != nullptr) Lib().uninitClientEnv();
  return 0;
}

void VXSClient::startServer() {
  Field<128> addr(address());
  // The port setting is 32 bits wide and narrowed here, so it has to lie within 0 to 65535.
  if (Lib().startClient != nullptr) Lib().startClient(addr.b, static_cast<NPC_USHORT>(port()));
}

// ---------------------------------------------------------------- settings

#define VXS_SETTING(Type, get, set, field)             \
  Type VXSClient::get() const {                        \
    std::lock_guard<std::mutex> lock(_mutex);          \
    return field;                                      \
  }                                                    \
  void VXSClient::set(const Type& v) {                 \
    std::lock_guard<std::mutex> lock(_mutex);          \
    field = v;                                         \
  }
// Getters copy under the lock, so a caller gets a whole string even while another thread sets it.
// Two getters called in a row may still see settings from different moments.
VXS_SETTING(std::string, address, setAddress, _address)
VXS_SETTING(std::string, user, setUser, _user)
VXS_SETTING(std::string, password, setPassword, _password)
VXS_SETTING(std::string, deviceFlag, setDeviceFlag, _deviceFlag)
VXS_SETTING(std::string, deviceMode, setDeviceMode, _deviceMode)
VXS_SETTING(std::string, customFlag, setCustomFlag, _customFlag)
VXS_SETTING(std::string, language, setLanguage, _language)
#undef VXS_SETTING

uint32_t VXSClient::port() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _port;
}
void VXSClient::setPort(uint32_t v) {
  std::lock_guard<std::mutex> lock(_mutex);
  _port = v;
}
int VXSClient::connectMode() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _connectMode;
}
void VXSClient::setConnectMode(int v) {
  std::lock_guard<std::mutex> lock(_mutex);
  _connectMode = v;
}
int VXSClient::loginType() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _loginType;
}
void VXSClient::setLoginType(int v) {
  std::lock_guard<std::mutex> lock(_mutex);
  _loginType = v;
}

// ---------------------------------------------------------------- connection and login

int VXSClient::connectServerWithAddress(const std::string& addressText, int portNo, int mode) {
  // A failure before the new handle exists leaves the earlier client in place; a failure after
  // that leaves the client null.
  if (Lib().createClient == nullptr) {
    Missing("the client");
    return kVXSNoClient;
  }
  Field<128> addr(addressText);
  // Mode 1: the library's local device lists answer in place of a server.
  NPC_HANDLE c = Lib().createClient(addr.b, static_cast<NPC_USHORT>(portNo), mode == 1 ? 1 : 0);
  if (c == nullptr) return failure();
  // Set before the connect, because failure() asks for the last error with the current client.
  setClient(c);
  if (Lib().setMsgLanguage != nullptr) Lib().setMsgLanguage(c, 1);
  if (Lib().connectServer == nullptr) {
    Missing("the server connect");
    setClient(nullptr);
    return kVXSNoClient;
  }
  if (Lib().connectServer(c, kConnectTimeoutMs)) return 0;
  // Read before the handle is destroyed, since the library is asked for the error with that
  // handle.
  const int code = failure();
  if (Lib().destroyClient != nullptr) Lib().destroyClient(c);
  setClient(nullptr);
  return code;
}

int VXSClient::loginEx(NPC_BYTE* out) {
  // Every connect failure reads as kVXSNoClient here; the code that the connect itself gave is
  // dropped. On success a new handle is current.
  if (connectServerWithAddress(address(), static_cast<int>(port()), connectMode()) != 0)
    return kVXSNoClient;
  Field<32> u(user());
  Field<32> p(password());
  Field<128> id(deviceFlag());
  // Zeroed, so bytes that none of the fields below cover go out as 0.
  NPC_BYTE in[NPC_D_MPI_MON_LOGIN_IN_SIZE] = {};
  Put32(in + kLoginInClientType, VXS_CLIENT_TYPE);
  auto put = [&in](size_t at, size_t cap, const std::string& s) {
    copyUtf8(reinterpret_cast<char*>(in + at), cap, s);
  };
  put(kLoginInDeviceMode, 32, deviceMode());
  put(kLoginInAppVersion, 32, npc::platform::kAppVersion);
  put(kLoginInLanguage, 32, language());
  put(kLoginInCustomFlag, 32, customFlag());
  put(kLoginInToken, 128, VXS_CLIENT_TOKEN);
  put(kLoginInVerNo, 32, VXS_CLIENT_VERNO);
  // Takes the answer when the caller passed null. A caller's own buffer must hold
  // NPC_D_MPI_MON_LOGIN_OUT_SIZE bytes too.
  NPC_BYTE result[NPC_D_MPI_MON_LOGIN_OUT_SIZE] = {};
  NPC_HANDLE c = client();
  int code = 0;
  if (Lib().loginEx == nullptr) {
    Missing("the login");
    code = kVXSNoClient;
  } else if (Lib().loginEx(c, u.b, p.b, id.b, in, out != nullptr ? out : result)) {
    // Fetched right after the login, while its handle is current; a missing prompt list does not
    // make the login fail.
    getDevicePrompt();
  } else {
    code = failure();
  }
  // Clears the local copy of the password; the setting itself stays, so a later loginEx() can use
  // it again.
  std::memset(p.b, 0, sizeof p.b);
  // Leaves no client that is connected but not signed in as the current one.
  if (code != 0) setClient(nullptr);
  return code;
}

// The user and password stay in the settings even when the login fails. The login's answer is not
// handed out, only the code.
int VXSClient::loginWithUser(const std::string& u, const std::string& p) {
  setUser(u);
  setPassword(p);
  NPC_BYTE out[NPC_D_MPI_MON_LOGIN_OUT_SIZE] = {};
  return loginEx(out);
}

// Gives 0 with or without a client. The handle stays set, so logout() still has something to
// destroy.
int VXSClient::disconnectServer() {
  if (client() != nullptr && Lib().disconnectServer != nullptr) Lib().disconnectServer(client());
  return 0;
}

int VXSClient::logout() {
  NPC_HANDLE c = client();
  if (c == nullptr) return -1;
  try {
    // Goes first, because giving the list back needs the handle that is destroyed below.
    releaseDevicePrompt();
    if (Lib().logout != nullptr) Lib().logout(c);
    if (Lib().destroyClient != nullptr) Lib().destroyClient(c);
  } catch (const std::exception& e) {
    // The exception ends here, so the client is still set to null and the caller gets 0.
    LogF(2, "error:%s", e.what());
  }
  setClient(nullptr);
  return 0;
}

int VXSClient::getClientState() const {
  NPC_HANDLE c = client();
  if (Lib().getClientState != nullptr) return Lib().getClientState(c);
  // Without the library's entry the state follows from the handle alone: 3 with one, 0 without.
  // VXSAlarm tests for the same 3.
  return c != nullptr ? 3 : 0;
}

int VXSClient::getClientDiscause() const {
  return Lib().getClientDiscause != nullptr ? Lib().getClientDiscause(client()) : 0;
}

void VXSClient::getDevicePrompt() {
  std::lock_guard<std::mutex> lock(_promptMutex);
  // The old list is given back before a new one is asked for, so repeated calls do not pile lists
  // up. Calling releaseDevicePrompt() here instead would lock _promptMutex twice and hang.
  if (_promptList != nullptr && Lib().releaseDevPromptList != nullptr)
    Lib().releaseDevPromptList(client(), _promptList);
  _promptList = nullptr;
  _promptCount = 0;
  if (Lib().getDevPromptList != nullptr)
    Lib().getDevPromptList(client(), &_promptCount, &_promptList);
}

void VXSClient::releaseDevicePrompt() {
  std::lock_guard<std::mutex> lock(_promptMutex);
  if (_promptList != nullptr && Lib().releaseDevPromptList != nullptr)
    Lib().releaseDevPromptList(client(), _promptList);
  _promptList = nullptr;
  _promptCount = 0;
}

// Gives 0 both when there is no error and when the library has no error entry; callers that need a
// failure code go through failure(). The text, if wanted, is filled even for code 0.
int VXSClient::lastErrorCode(std::string* text) const {
  if (Lib().getLastError == nullptr) return 0;
  char buf[512] = {};
  const int code = Lib().getLastError(client(), sizeof buf, buf);
  // Ends the text even if the library filled all 512 bytes.
  buf[sizeof buf - 1] = 0;
  if (code != 0) LogF(2, "Error(%4d):%s", code, fromFixed(buf, sizeof buf).c_str());
  if (text != nullptr) *text = fromFixed(buf, sizeof buf);
  return code;
}

// Keeps a failed call from reading as success: with a last error of 0 and a fallback of 12 the
// result is 12.
int VXSClient::failure(int fallback) const {
  const int code = lastErrorCode();
  return code != 0 ? code : fallback;
}

// The result travels by value from the background queue to the main queue, where done runs.
// Neither block uses this object, so whatever the two functions capture must live until done has
// run. An empty work counts as result 0.
void VXSClient::runInBackground(std::function<int()> work, std::function<void(int)> done) {
  npc::platform::Dispatch::global([work = std::move(work), done = std::move(done)] {
    const int r = work ? work() : 0;
    npc::platform::Dispatch::main([done, r] {
      if (done) done(r);
    });
  });
}

// ---------------------------------------------------------------- device tree

namespace {

// Reads one level of the tree and calls itself for nodes of type 0 and 1. It fills an array the
// caller owns and takes no lock, so others can use the tree during the server queries. A result of
// -2 means that the query failed and its error has not been read yet.
int QueryLevel(NPC_HANDLE c, uint32_t parent, VXSDevNodeArray* out, int depth) {
  const VXSLibrary& l = Lib();
  if (l.devListQuery == nullptr || l.devListGetNextDevNode == nullptr) {
    Missing("the device list");
    return kVXSNoClient;
  }
  NPC_HANDLE list = l.devListQuery(c, parent);
  if (list == nullptr) return -2;  // the caller reads the last error
  if (l.devListMoveFirst != nullptr) l.devListMoveFirst(c, list);
  while (const VXSDevNode* n = l.devListGetNextDevNode(c, list)) {
    VXSDevNodeRef item = VXSDevNodeItem::initWithNPCDevNode(*n);
    // Item and type are taken from the record before the recursion opens another list on the same
    // client; n is not used after that.
    const uint32_t type = n->dwNodeType;
    if (type == 0 || type == 1) {
      // A node this deep is still listed but not opened. That also ends a circle such as 5 under 7
      // under 5, which the test for a node naming itself does not catch.
      if (depth >= kMaxTreeDepth) {
        LogF(2, "VXSClient: the device tree is deeper than %d levels at node %u", kMaxTreeDepth,
             item->nodeId);
      } else if (item->nodeId == parent) {
        LogF(2, "VXSClient: node %u names itself as its parent", item->nodeId);
      } else {
        // A directory without children gets an empty array and not null. applyPushMessage() needs
        // that array to add a node below it later.
        auto children = std::make_shared<VXSDevNodeArray>();
        // A level that cannot be read leaves this node without children, while its siblings are
        // still read, so one failing directory does not cost the rest of the tree.
        if (QueryLevel(c, item->nodeId, children.get(), depth + 1) == 0)
          item->childNodes = std::move(children);
      }
    }
    out->push_back(std::move(item));
  }
  if (l.devListRelease != nullptr) l.devListRelease(c, list);
  return 0;
}

}  // namespace

int VXSClient::fetchDeviceList() {
  VXSDevNodeArrayRef top;
  {
    std::lock_guard<std::mutex> lock(_treeMutex);
    // Created once and then refilled, so arrays handed out by deviceList() go on showing the
    // current tree.
    if (!_devListArray) _devListArray = std::make_shared<VXSDevNodeArray>();
    top = _devListArray;
  }
  // Called after the lock is released, as devlistQuery() takes _treeMutex itself.
  return devlistQuery(0, top);
}

VXSDevNodeArrayRef VXSClient::deviceList() const {
  std::lock_guard<std::mutex> lock(_treeMutex);
  // Shares the live array and does not copy it: later fetches and pushed changes alter what the
  // caller holds.
  return _devListArray;
}

int VXSClient::devlistQuery(uint32_t parentNodeId, const VXSDevNodeArrayRef& dest) {
  // The new tree is built aside and moved in at the end, so a failed query leaves the old one
  // whole.
  VXSDevNodeArray fresh;
  const int r = QueryLevel(client(), parentNodeId, &fresh, 0);
  // Read on the same thread that made the query, since the last error belongs to the calling
  // thread.
  if (r == -2) return failure();
  if (r != 0) return r;
  if (dest) {
    std::lock_guard<std::mutex> lock(_treeMutex);
    *dest = std::move(fresh);
  }
  PostDeviceUpdate();
  return 0;
}

void VXSClient::startPushMessage() {
  std::lock_guard<std::mutex> lock(_pushMutex);
  // A joinable thread means that the loop was started and not yet stopped, so a second start does
  // nothing.
  if (_pushThread.joinable()) return;
  // Reset before the thread exists; left over from an earlier stop, it would end the new loop at
  // its first wait.
  _pushStop = false;
  _pushThread = std::thread([this] { pushLoop(); });
}

void VXSClient::stopPushMessage() {
  std::thread t;
  {
    std::lock_guard<std::mutex> lock(_pushMutex);
    _pushStop = true;
    // Moved out so that the join can happen after the unlock: pushLoop() needs _pushMutex to leave
    // its wait, and joining under the lock would hang. A second stop finds no joinable thread and
    // does nothing.
    t = std::move(_pushThread);
  }
  _pushCv.notify_all();
  if (t.joinable()) t.join();
}

bool VXSClient::pushRunning() const {
  std::lock_guard<std::mutex> lock(_pushMutex);
  return _pushThread.joinable();
}

void VXSClient::pushLoop() {
  std::unique_lock<std::mutex> lk(_pushMutex);
  for (;;) {
    // Waits before each poll and ends early only for a stop. The lock is dropped for the poll
    // below, so a stop can set its flag while the library call runs.
    if (npc::Clock::WaitFor(lk, _pushCv, kPushPeriodMs, [this] { return _pushStop; })) break;
    lk.unlock();
    // Shared, because the message must live until the block on the main queue has read it.
    auto msg = std::make_shared<_NPC_S_MPI_MON_PUSH_MSG>();
    NPC_HANDLE c = client();
    const bool got = Lib().getPushMsg != nullptr && c != nullptr &&
                     Lib().getPushMsg(c, msg.get(), kPushWaitMs);
    if (got) {
      // The block gets its own share of the flag; reading it through this would fail in just the
      // case it is there for, when the object is already gone.
      std::shared_ptr<std::atomic<bool>> alive = _alive;
      npc::platform::Dispatch::main([this, alive, msg] {
        if (alive->load() && applyPushMessage(*msg)) PostDeviceUpdate();
      });
    }
    lk.lock();
  }
}

bool VXSClient::updateDeviceList() {
  const bool changed = handlePushMessage();
  if (changed) PostDeviceUpdate();
  return changed;
}

bool VXSClient::handlePushMessage() {
  _NPC_S_MPI_MON_PUSH_MSG msg;
  NPC_HANDLE c = client();
  // Takes at most one message. False covers a missing entry, no client and no message alike.
  if (Lib().getPushMsg == nullptr || c == nullptr || !Lib().getPushMsg(c, &msg, kPushWaitMs))
    return false;
  return applyPushMessage(msg);
}

namespace {

// Compares the shared pointers, so only this very object is removed and not another item with the
// same id or name.
bool RemoveObject(VXSDevNodeArray& a, const VXSDevNodeRef& n) {
  auto it = std::find(a.begin(), a.end(), n);
  if (it == a.end()) return false;
  a.erase(it);
  return true;
}

// Searches depth first, testing a node before its children, and gives the first match. It enters
// nodes of type 0 to 3 only, while FindParent() enters a node of any type that has children.
VXSDevNodeRef FindNode(const VXSDevNodeArray& array, uint32_t id, int depth) {
  for (const VXSDevNodeRef& n : array) {
    if (!n) continue;
    if (n->nodeId == id) return n;
    if (n->nodeType >= 0 && n->nodeType <= 3 && n->childNodes && depth < kMaxTreeDepth)
      if (VXSDevNodeRef f = FindNode(*n->childNodes, id, depth + 1)) return f;
  }
  return nullptr;
}

VXSDevNodeRef FindParent(const VXSDevNodeArray& array, uint32_t parentId, int depth) {
  for (const VXSDevNodeRef& n : array) {
    if (!n) continue;
    if (n->nodeId == parentId) return n;
    if (n->childNodes && depth < kMaxTreeDepth)
      if (VXSDevNodeRef f = FindParent(*n->childNodes, parentId, depth + 1)) return f;
  }
  return nullptr;
}

}  // namespace

VXSDevNodeRef VXSClient::currentPustNodeItem(const VXSDevNodeArray& array,
                                             const VXSDevNodeItem& item) {
  return FindNode(array, item.nodeId, 0);
}

VXSDevNodeRef VXSClient::parentPustNodeItem(const VXSDevNodeArray& array,
                                            const VXSDevNodeItem& item, bool deleteNamesake) {
  // Null when no node has that id. Callers then take the top-level array as the place of the item.
  VXSDevNodeRef parent = FindParent(array, item.parentNodeId, 0);
  if (parent && deleteNamesake && parent->childNodes) {
    VXSDevNodeArray& kids = *parent->childNodes;
    for (auto it = kids.begin(); it != kids.end(); ++it) {
      // Removes the first child with the same name, so that a node about to be added replaces it.
      // The erase ends the validity of the iterator, hence the break right after it.
      if (*it && (*it)->nodeName == item.nodeName) {
        LogF(3, "child.nodeId=%d  item.nodeID=%d", static_cast<int>((*it)->nodeId),
             static_cast<int>(item.nodeId));
        kids.erase(it);
        break;
      }
    }
  }
  return parent;
}

// The result tells whether observers should be notified, not whether the tree changed: other
// message types and the deletion of an unknown node give true as well. The notice is left to the
// callers, which post it once _treeMutex is free again.
bool VXSClient::applyPushMessage(const _NPC_S_MPI_MON_PUSH_MSG& msg) {
  const NPC_DWORD type = msg.Type();
  if (type != NPC_D_MPI_MON_PUSH_TYPE_NODE_UPDATE && type != NPC_D_MPI_MON_PUSH_TYPE_NODE_DELETE)
    return true;
  std::lock_guard<std::mutex> lock(_treeMutex);
  if (!_devListArray) _devListArray = std::make_shared<VXSDevNodeArray>();
  VXSDevNodeArray& top = *_devListArray;

  if (type == NPC_D_MPI_MON_PUSH_TYPE_NODE_DELETE) {
    VXSDevNodeItem probe;
    // In a delete message the word at offset 4 is the node id. In an update it is the kind of
    // change, and the encoded node follows at offset 8.
    probe.nodeId = Rd32(msg.bytes + 4);
    VXSDevNodeRef found = currentPustNodeItem(top, probe);
    if (found) {
      // Only the node itself goes: a sibling that shares its name stays.
      VXSDevNodeRef parent = parentPustNodeItem(top, *found, false);
      // A parent that does not list the node is not the end: the top level is tried next.
      if (!(parent && parent->childNodes && RemoveObject(*parent->childNodes, found)))
        RemoveObject(top, found);
    }
    return true;
  }

  const NPC_DWORD kind = Rd32(msg.bytes + 4);
  _NPC_S_MPI_MON_DEV_NODE node;
  NPC_F_MPI_MON_DevNode_Decode(msg.bytes + 8, &node);
  VXSDevNodeRef item = VXSDevNodeItem::initWithNPCDevNode(node);
  if (kind == 1) {
    // Kind 1 replaces a known node at its present position. It is looked for only in the list of
    // the parent that the new data names, so a node that now names another parent is not found
    // there and nothing changes.
    VXSDevNodeRef old = currentPustNodeItem(top, *item);
    VXSDevNodeRef parent = parentPustNodeItem(top, *item, false);
    if (!old) return false;
    // The message carries a single node, so the children already read are handed on to its
    // replacement.
    item->childNodes = old->childNodes;
    VXSDevNodeArray& a = (parent && parent->childNodes) ? *parent->childNodes : top;
    auto it = std::find(a.begin(), a.end(), old);
    if (it == a.end()) return false;
    *it = item;
    return true;
  }
  if (kind == 0) {
    // Kind 0 adds a node in place of a sibling with the same name: adding "Door" below node 7
    // first removes a "Door" already there. Without a parent that has a child array, the top level
    // is treated the same way.
    VXSDevNodeRef parent = parentPustNodeItem(top, *item, true);
    if (parent && parent->childNodes) {
      parent->childNodes->push_back(item);
    } else {
      auto it = std::find_if(top.begin(), top.end(), [&](const VXSDevNodeRef& n) {
        return n && n->nodeName == item->nodeName;
      });
      if (it != top.end()) top.erase(it);
      top.push_back(item);
    }
  }
  return true;
}

void VXSClient::ManualUpdateAddDeviceUI(const VXSDevNodeRef& item) {
  if (!item) return;
  {
    // The lock covers only the edit. It is free again before the notice, because an observer may
    // call deviceList() at once, which takes the same mutex.
    std::lock_guard<std::mutex> lock(_treeMutex);
    if (!_devListArray) _devListArray = std::make_shared<VXSDevNodeArray>();
    VXSDevNodeRef parent = parentPustNodeItem(*_devListArray, *item, false);
    VXSDevNodeArray& a = (parent && parent->childNodes) ? *parent->childNodes : *_devListArray;
    // Appended without a look for namesakes, unlike a pushed add. The tree shares the caller's
    // object and makes no copy.
    a.push_back(item);
  }
  PostDeviceUpdate();
}

void VXSClient::ManualUpdateDelDeviceUI(const VXSDevNodeRef& item) {
  if (!item) return;
  {
    std::lock_guard<std::mutex> lock(_treeMutex);
    if (_devListArray) {
      // The item object itself is removed; a namesake sibling stays.
      VXSDevNodeRef parent = parentPustNodeItem(*_devListArray, *item, false);
      if (!(parent && parent->childNodes && RemoveObject(*parent->childNodes, item)))
        RemoveObject(*_devListArray, item);
    }
  }
  PostDeviceUpdate();
}

// Only tells the observers; the tree itself is not edited here.
void VXSClient::ManualUpdatModifyeDeviceUI(const VXSDevNodeRef&) { PostDeviceUpdate(); }

// ---------------------------------------------------------------- tree edits at the server

int VXSClient::addDeviceNode(const VXSDevNodeItem& item) {
  // Sends one add request, chosen by node type and connection mode: type 0 is a directory, types 1
  // to 3 are devices, added in mode 2 through the cloud entries, in mode 0 directly and in mode 1
  // with a connection text. Other types and modes give 0 without a request. The local tree is not
  // changed.
  const VXSLibrary& l = Lib();
  NPC_HANDLE c = client();
  NPC_DWORD parentWord = item.parentNodeId;
  // The parent goes by address, and parent id 0 goes as null. The local copy keeps item out of the
  // library's reach.
  NPC_DWORD* parent = item.parentNodeId != 0 ? &parentWord : nullptr;
  Field<32> name(item.nodeName, kNodeNameChars);
  char connParam[1024] = {};
  VXSDevNode out{};

  if (item.nodeType == 0) {
    if (l.addDevNode == nullptr) {
      Missing("the directory add");
      return kVXSNoClient;
    }
    // One request, under the parent: a second, top-level catalog add made
    // every new directory show twice.
    return l.addDevNode(c, 0, parent, name.b, item.iConnMode, 0, connParam, &out) ? 0 : failure();
  }
  if (item.nodeType != 1 && item.nodeType != 2 && item.nodeType != 3) return 0;

  Field<32> devId(item.sDeviceId);
  Field<32> user(item.sUserId);
  Field<32> pwd(item.sUserPwd);
  const bool dvr = item.nodeType == 1;
  // The channel count sizes the buffer for the returned nodes, so the two modes that pass this
  // buffer accept only 0 to 1024 channels.
  if (dvr && (item.iChannel < 0 || item.iChannel > kMaxChannels) &&
      (item.iConnMode == 0 || item.iConnMode == 2)) {
    LogF(2, "VXSClient: a DVR of %d channels is refused", item.iChannel);
    return kBadArgument;
  }
  // One record more than there are channels: a DVR of 4 channels gets room for 5 nodes. Other
  // types return their node in out and need no buffer.
  const int bufSize = dvr ? (item.iChannel + 1) * static_cast<int>(NPC_D_MPI_MON_DEV_NODE_SIZE) : 0;
  std::vector<char> nodes(static_cast<size_t>(bufSize));
  NPC_INT count = 0;
  bool ok = false;
  switch (item.iConnMode) {
    case 2:
      // Only the entry for this node type has to exist; a build may offer one of the two.
      if (dvr ? l.addP2pCloudDev == nullptr : l.addP2pCloudCamera == nullptr) {
        Missing("the cloud device add");
        return kVXSNoClient;
      }
      ok = dvr ? l.addP2pCloudDev(c, parent, name.b, devId.b, user.b, pwd.b, item.iStream,
                                  item.iChannel, bufSize, nodes.data(), &count)
               : l.addP2pCloudCamera(c, parent, name.b, devId.b, user.b, pwd.b, item.iStream,
                                     item.iChannel, &out);
      break;
    case 0: {
      if (dvr ? l.addDirectDev == nullptr : l.addDirectCamera == nullptr) {
        Missing("the direct device add");
        return kVXSNoClient;
      }
      Field<128> addr(item.sAddress);
      ok = dvr ? l.addDirectDev(c, parent, item.iVendorId, name.b, addr.b, item.iPort, user.b,
                                pwd.b, item.iStream, item.iChannel, bufSize, nodes.data(), &count)
               : l.addDirectCamera(c, parent, item.iVendorId, name.b, addr.b, item.iPort, user.b,
                                   pwd.b, item.iStream, item.iChannel, &out);
      break;
    }
    case 1: {
      bool built = false;
      if (item.iVendorId == 1004) {
        // This vendor's device ids are numbers: "12345" is sent as 12345, and a text without
        // leading digits as 0.
        built = NPC_F_MPI_MON_VCP_OWSP_SetConnParam(connParam, std::atoi(item.sDeviceId.c_str()),
                                                    item.iChannel);
      } else if (item.iVendorId == 1008) {
        // The connection text takes users and passwords of up to 63 bytes, so these are fresh
        // copies and not the 32-byte fields above.
        Field<64> u64(item.sUserId);
        Field<64> p64(item.sUserPwd);
        built = NPC_F_MPI_MON_VCP_KOVP_SetConnParamEx(connParam, devId.b, u64.b, p64.b,
                                                      item.iChannel, item.iStream);
      } else {
        Field<128> addr(item.sAddress);
        Field<64> u64(item.sUserId);
        Field<64> p64(item.sUserPwd);
        built = NPC_F_MPI_MON_VCP_General_SetConnParamEx(
            connParam, item.iVendorId, addr.b, static_cast<NPC_USHORT>(item.iPort), u64.b, p64.b,
            item.iChannel, item.iStream);
      }
      // Building the text may fail without a last error from the library; kBadArgument then stands
      // for the failure.
      if (!built) return failure(kBadArgument);
      if (l.addDevNode == nullptr) {
        Missing("the node add");
        return kVXSNoClient;
      }
      // The node carries its own type, so the server adds the device with
      // its connection text and not a bare directory entry.
      ok = l.addDevNode(c, item.nodeType, parent, name.b, 1, 0, connParam, nullptr);
      break;
    }
    default:
      return 0;
  }
  return ok ? 0 : failure();
}

int VXSClient::deleteDeviceNode(const VXSDevNodeItem& item) {
  NPC_HANDLE c = client();
  if (c == nullptr) return kVXSNoClient;
  if (Lib().delDevNode == nullptr) {
    Missing("the node delete");
    return kVXSNoClient;
  }
  VXSDevNode node{};
  // Only id, type and device id are filled in; the rest of the record stays zero.
  node.dwNodeId = item.nodeId;
  node.dwNodeType = static_cast<NPC_DWORD>(item.nodeType);
  copyUtf8(node.sDevId, sizeof node.sDevId, item.devId);
  return Lib().delDevNode(c, &node) ? 0 : failure();
}

int VXSClient::modifyServerDevOrNodeName(const VXSDevNodeItem& item, const std::string& newName) {
  if (Lib().modifyNodeName == nullptr) {
    Missing("the node rename");
    return kVXSNoClient;
  }
  NPC_DWORD id = item.nodeId;
  // Cut by the 32-byte buffer alone, without the 28-character limit that addDeviceNode() applies.
  Field<32> name(newName);
  return Lib().modifyNodeName(client(), &id, name.b) ? 0 : failure();
}

int VXSClient::modifyDeviceConnectParam(const VXSDevNodeItem& item, const VXSDevNodeItem& n) {
  // Connection mode 1 and unknown modes give 0 without a request, so 0 alone does not prove that
  // the server changed something.
  if (n.iConnMode != 0 && n.iConnMode != 2) return 0;
  const VXSLibrary& l = Lib();
  NPC_HANDLE c = client();
  VXSDevNode node{};
  // Here item tells which node is meant, by id and device id, while n supplies the type and all
  // the new connection values.
  node.dwNodeId = item.nodeId;
  node.dwNodeType = static_cast<NPC_DWORD>(n.nodeType);
  copyUtf8(node.sDevId, sizeof node.sDevId, item.devId);
  Field<32> addr(n.sAddress);
  Field<32> devId(n.sDeviceId);
  Field<32> user(n.sUserId);
  Field<32> pwd(n.sUserPwd);
  const bool dvr = n.nodeType == 1;
  const NPC_INT given = n.bIfStream ? 1 : 0;
  bool ok = false;
  if (n.iConnMode == 2) {
    if (dvr ? l.modifyP2pCloudDev == nullptr : l.modifyP2pCloudCamera == nullptr) {
      Missing("the cloud device change");
      return kVXSNoClient;
    }
    ok = dvr ? l.modifyP2pCloudDev(c, &node, devId.b, user.b, pwd.b, given, n.iStream)
             : l.modifyP2pCloudCamera(c, &node, devId.b, user.b, pwd.b, n.iChannel, given,
                                      n.iStream);
  } else {
    if (dvr ? l.modifyDirectDev == nullptr : l.modifyDirectCamera == nullptr) {
      Missing("the direct device change");
      return kVXSNoClient;
    }
    ok = dvr ? l.modifyDirectDev(c, &node, n.iVendorId, addr.b, n.iPort, user.b, pwd.b, given,
                                 n.iStream)
             : l.modifyDirectCamera(c, &node, n.iVendorId, addr.b, n.iPort, user.b, pwd.b,
                                    n.iChannel, given, n.iStream);
  }
  return ok ? 0 : failure();
}

int VXSClient::queryDeviceNodeInfo(VXSDevNodeItem& item) {
  if (Lib().queryDevNodeInfo == nullptr) {
    Missing("the node information query");
    return kVXSNoClient;
  }
  VXSDevNode node{};
  // The query names the node by its device id alone.
  copyUtf8(node.sDevId, sizeof node.sDevId, item.devId);
  NPC_INT mode = 0;
  NPC_INT vendor = 0;
  char text[1024] = {};
  if (!Lib().queryDevNodeInfo(client(), &node, &mode, &vendor, text)) return failure();
  text[sizeof text - 1] = 0;
  item.iConnMode = mode;
  // Mode 1 texts have a form that depends on the vendor, so they are parsed separately; the other
  // modes share the general form read below.
  if (mode == 1) return getDevConnParam(text, vendor, item);
  // These start at zero, so a value that the parser leaves alone reaches the item as 0 or as an
  // empty text.
  NPC_INT v = 0;
  char devId[30] = {};
  char addr[128] = {};
  NPC_USHORT port = 0;
  char user[32] = {};
  char pwd[32] = {};
  NPC_INT ch = 0;
  NPC_INT stream = 0;
  NPC_F_MPI_MON_VCP_P2PGeneral_GetConnParam(text, &v, devId, sizeof devId, addr, sizeof addr,
                                            &port, user, sizeof user, pwd, sizeof pwd, &ch,
                                            &stream);
  item.iVendorId = v;
  item.sDeviceId = fromFixed(devId, sizeof devId);
  item.sAddress = fromFixed(addr, sizeof addr);
  item.iPort = port;
  item.sUserId = fromFixed(user, sizeof user);
  item.sUserPwd = fromFixed(pwd, sizeof pwd);
  item.iChannel = ch;
  item.iStream = stream;
  return 0;
}

// The counterpart to the three texts that addDeviceNode() builds in mode 1: vendors 1008 and 1004
// have their own forms, and the others share the general one. For those two the item is written
// only after the text was read.
int VXSClient::getDevConnParam(const char* connParam, int vendorId, VXSDevNodeItem& item) {
  const char* text = connParam != nullptr ? connParam : "";
  NPC_INT ch = 0;
  NPC_INT stream = 0;
  if (vendorId == 1008) {
    char devId[32] = {};
    char user[64] = {};
    char pwd[64] = {};
    if (!NPC_F_MPI_MON_VCP_KOVP_GetConnParamEx(text, devId, user, pwd, &ch, &stream))
      return failure(kBadArgument);
    item.iVendorId = 1008;
    item.sDeviceId = fromFixed(devId, sizeof devId);
    item.sUserId = fromFixed(user, sizeof user);
    item.sUserPwd = fromFixed(pwd, sizeof pwd);
    item.iChannel = ch;
    item.iStream = stream;
    return 0;
  }
  if (vendorId == 1004) {
    NPC_INT number = 0;
    if (!NPC_F_MPI_MON_VCP_OWSP_GetConnParam(text, &number, &ch)) return failure(kBadArgument);
    item.iVendorId = 1004;
    // Turned back from number to text, so leading zeros are lost: a device added as "0012" reads
    // back as "12". Address, user, password and stream are not in this text and stay as they were
    // in the item.
    item.sDeviceId = std::to_string(number);
    item.iChannel = ch;
    return 0;
  }
  // Starts with the vendor already known, which stands if the parser does not set another.
  NPC_INT v = vendorId;
  char addr[128] = {};
  NPC_USHORT port = 0;
  char user[64] = {};
  char pwd[64] = {};
  NPC_F_MPI_MON_VCP_General_GetConnParamEx(text, &v, addr, sizeof addr, &port, user, sizeof user,
                                           pwd, sizeof pwd, &ch, &stream);
  item.iVendorId = v;
  item.sAddress = fromFixed(addr, sizeof addr);
  item.iPort = port;
  item.sUserId = fromFixed(user, sizeof user);
  item.sUserPwd = fromFixed(pwd, sizeof pwd);
  item.iChannel = ch;
  item.iStream = stream;
  return 0;
}

int VXSClient::queryDevNodeMnVendorInfo(std::vector<VXSDeviceVendor>& out, int) {
  // Adds one fixed entry without asking the server. 1008 is the vendor number that the connection
  // texts above treat specially.
  out.push_back(VXSDeviceVendor{1008, "Vaxen设备上连协议"});
  return 0;
}

// ---------------------------------------------------------------- LAN device changes

int VXSClient::modifyDevIpaddr(const VXSDeviceSearchItem* item, const std::string& newIpaddr) {
  if (item == nullptr) return kVXSMissingItem;
  if (item->tAdapterTable.empty()) return kVXSLanFailure;
  // The first adapter supplies hardware address, current IP address, mask and gateway, so only the
  // IP address changes.
  const VXSDeviceSearchAdapterItem& a = item->tAdapterTable.front();
  if (Lib().modifyDevIpaddr == nullptr) {
    Missing("the LAN address change");
    return kVXSLanFailure;
  }
  Field<64> devId(item->sDevId), mac(a.sAdapterMac), cur(a.sIpaddr), next(newIpaddr),
      mask(a.sNetmask), gw(a.sGateway);
  return Lib().modifyDevIpaddr(static_cast<NPC_INT>(item->dwVendorId), devId.b, mac.b, cur.b,
                               next.b, mask.b, gw.b, 0)
             ? 0
             : kVXSLanFailure;
}

int VXSClient::modifyDevIpaddr(const VXSDeviceSearchItem* item, const std::string& oldIpaddr,
                               const VXSDeviceSearchAdapterItem& a) {
  if (item == nullptr) return kVXSMissingItem;
  if (Lib().modifyDevIpaddr == nullptr) {
    Missing("the LAN address change");
    return kVXSLanFailure;
  }
  // In this form the adapter argument holds the new values and the old address comes separately,
  // so mask and gateway can change as well. The item's own adapter table is not used and may be
  // empty.
  Field<64> devId(item->sDevId), mac(a.sAdapterMac), old(oldIpaddr), next(a.sIpaddr),
      mask(a.sNetmask), gw(a.sGateway);
  return Lib().modifyDevIpaddr(static_cast<NPC_INT>(item->dwVendorId), devId.b, mac.b, old.b,
                               next.b, mask.b, gw.b, 0)
             ? 0
             : kVXSLanFailure;
}

int VXSClient::modifyDevName(const VXSDeviceSearchItem* item, const std::string& newDevName) {
  if (item == nullptr) return kVXSMissingItem;
  if (item->tAdapterTable.empty()) return kVXSLanFailure;
  if (Lib().modifyDevName == nullptr) {
    Missing("the LAN rename");
    return kVXSLanFailure;
  }
  Field<64> devId(item->sDevId), mac(item->tAdapterTable.front().sAdapterMac), name(newDevName);
  // Here the last error is preferred and kVXSLanFailure is the fallback; the form below gives
  // kVXSLanFailure for every failed rename.
  return Lib().modifyDevName(static_cast<NPC_INT>(item->dwVendorId), devId.b, mac.b, name.b)
             ? 0
             : failure(kVXSLanFailure);
}

int VXSClient::modifyDevName(const VXSDeviceSearchItem* item, const VXSDeviceSearchAdapterItem& a) {
  if (item == nullptr) return kVXSMissingItem;
  if (Lib().modifyDevName == nullptr) {
    Missing("the LAN rename");
    return kVXSLanFailure;
  }
  // The new name is read from the item itself, so the caller sets sDevName before the call; the
  // adapter gives only the hardware address.
  Field<64> devId(item->sDevId), mac(a.sAdapterMac), name(item->sDevName);
  return Lib().modifyDevName(static_cast<NPC_INT>(item->dwVendorId), devId.b, mac.b, name.b)
             ? 0
             : kVXSLanFailure;
}

int VXSClient::modifyDevPassword(const VXSDeviceSearchItem* item, const std::string& oldPassword,
                                 const std::string& newPassword) {
  // Unlike the other LAN changes this one needs a signed-in client. It is tested first, so without
  // a login even a null item gives kVXSNoClient.
  if (client() == nullptr || !isLoginOK()) return kVXSNoClient;
  if (item == nullptr) return kVXSMissingItem;
  if (item->tAdapterTable.empty()) return kVXSLanFailure;
  if (Lib().modifyDevPwd == nullptr) {
    Missing("the LAN password change");
    return kVXSLanFailure;
  }
  Field<64> devId(item->sDevId), mac(item->tAdapterTable.front().sAdapterMac), old(oldPassword),
      next(newPassword);
  // An empty old password goes as null, not as an empty text. The result is kept so that both
  // copies can be cleared before the return.
  const bool ok = Lib().modifyDevPwd(static_cast<NPC_INT>(item->dwVendorId), devId.b, mac.b,
                                     oldPassword.empty() ? nullptr : old.b, next.b);
  std::memset(old.b, 0, sizeof old.b);
  std::memset(next.b, 0, sizeof next.b);
  return ok ? 0 : failure(kVXSLanFailure);
}

// ---------------------------------------------------------------- LAN search

int VXSLanSearch::startSearchDevice() {
  // A set handle means that a search is running; a second start keeps that one and gives 0.
  if (_handle != nullptr) return 0;
  if (Lib().startSearchDev == nullptr) {
    Missing("the LAN search");
    return kVXSLanFailure;
  }
  _handle = Lib().startSearchDev(1, 2);
  return _handle != nullptr ? 0 : kVXSLanFailure;
}

int VXSLanSearch::stopSearchDevice() {
  if (_handle != nullptr && Lib().stopSearchDev != nullptr) Lib().stopSearchDev(_handle);
  // Cleared even if the library has no stop entry, so the next start begins a new search.
  _handle = nullptr;
  return 0;
}

int VXSLanSearch::getSearchDevTable(std::vector<VXSDeviceSearchItem>* out) {
  if (out == nullptr) return kVXSLanFailure;
  // Emptied before the checks, so a failed call does not leave the results of an earlier one
  // behind.
  out->clear();
  if (_handle == nullptr || Lib().getSearchDevTable == nullptr) return kVXSLanFailure;
  NPC_INT count = 0;
  _NPC_S_MPI_MON_SEARCH_DEV_DATA* table = nullptr;
  if (!Lib().getSearchDevTable(_handle, &count, &table)) return kVXSLanFailure;
  // Checked before the loop reads the table. A count of 0 with a null table is a valid, empty
  // result; 3 with a null table is a failure.
  if (count < 0 || (count > 0 && table == nullptr)) {
    LogF(2, "VXSLanSearch: the search table gives %d records", count);
    return kVXSLanFailure;
  }
  for (NPC_INT i = 0; i < count; ++i) {
    LogF(3, "out_pSearchDevTable->bIfEnableDhcp:%d", table[i].bIfEnableDhcp);
    out->push_back(VXSDeviceSearchItem::fromSearchRecord(table[i]));
  }
  return 0;
}
