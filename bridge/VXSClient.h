// The application's one door to the monitor client: its settings, the
// library's client environment and file service, connect and login, the
// device tree as VXSDevNodeItem nodes kept up to date from the server's
// pushes, the tree edits at the server and the LAN device changes.
//
// Methods return 0 for success; a failure returns the library's last error
// code of the calling thread (lastErrorCode), 2 when there is no client or
// no server link, 9998 for the LAN changes, -1 for a missing item. A call
// whose library function this build lacks fails with 2 (9998 for LAN).
//
// Threads: every method that can wait on the network (connect, login, tree
// loads and edits, LAN changes) is meant for a background thread
// (runInBackground); the tree is edited under treeMutex() and announced with
// "kDeviceUpdateNotification" on the main queue. Readers on other threads
// hold lockTree() while they walk deviceList().
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/VXSLibrary.h"
#include "bridge/VXSModelItems.h"

// Fixed codes of the bridge.
inline constexpr int kVXSNoClient = 2;
inline constexpr int kVXSLanFailure = 9998;
inline constexpr int kVXSNoRegistration = 9999;
inline constexpr int kVXSMissingItem = -1;

class VXSClient {
 public:
  VXSClient();
  ~VXSClient();
  VXSClient(const VXSClient&) = delete;
  VXSClient& operator=(const VXSClient&) = delete;

  // The process's client (made on first use; safe from any thread).
  static VXSClient& shareClient();

  // ---- life
  // The library's client environment and the file service; -1 when the
  // environment cannot be set up. Installs the camera provider for players.
  int initClient();
  int unInitClient();
  void startServer();

  // ---- settings
  std::string address() const;
  void setAddress(const std::string& v);
  uint32_t port() const;
  void setPort(uint32_t v);
  int connectMode() const;
  void setConnectMode(int v);
  std::string user() const;
  void setUser(const std::string& v);
  std::string password() const;
  void setPassword(const std::string& v);
  int loginType() const;
  void setLoginType(int v);
  NPC_HANDLE client() const { return _client.load(); }
  void setClient(NPC_HANDLE c) { _client.store(c); }
  std::string deviceFlag() const;
  void setDeviceFlag(const std::string& v);
  std::string deviceMode() const;
  void setDeviceMode(const std::string& v);
  std::string customFlag() const;
  void setCustomFlag(const std::string& v);
  std::string language() const;
  void setLanguage(const std::string& v);

  // ---- connection and login
  int loginWithUser(const std::string& user, const std::string& password);
  // out: the 72-byte login result image, or null.
  int loginEx(NPC_BYTE* out);
  int connectServerWithAddress(const std::string& address, int port, int mode);
  int disconnectServer();
  int logout();
  int getClientState() const;
  int getClientDiscause() const;
  bool isLoginOK() const { return getClientState() == 3; }
  bool isConnected() const {
    const int s = getClientState();
    return s == 2 || s == 3;
  }
  int currentLoginMode() const { return connectMode(); }
  void getDevicePrompt();
  void releaseDevicePrompt();
  int getClientConfigTable() { return 0; }
  int releaseClientConfigTable() { return 0; }
  int updateClientInfo() { return 0; }

  // The calling thread's last error code of the library (0 when none);
  // logs "Error(%4d):<text>" for a non-zero code. text: the library's text.
  int lastErrorCode(std::string* text = nullptr) const;

  // Runs work on the global queue and hands its result to done on the main queue.
  static void runInBackground(std::function<int()> work, std::function<void(int)> done);

  // ---- device tree
  int fetchDeviceList();
  // The top-level nodes (null before the first fetch); the same array
  // object for the client's life.
  VXSDevNodeArrayRef deviceList() const;
  std::unique_lock<std::mutex> lockTree() const { return std::unique_lock<std::mutex>(_treeMutex); }
  // Fills dest with the nodes under parentNodeId, recursively.
  int devlistQuery(uint32_t parentNodeId, const VXSDevNodeArrayRef& dest);
  // Polls pushed messages every 0.2 s on a thread of its own; each record
  // is applied to the tree on the main queue.
  void startPushMessage();
  void stopPushMessage();
  bool pushRunning() const;
  // Takes at most one pushed message (waiting up to 5 ms) and applies it;
  // posts the notification when the tree may have changed. Main queue only.
  bool updateDeviceList();
  bool handlePushMessage();
  // Applies one push record; true when it may have changed the tree.
  bool applyPushMessage(const _NPC_S_MPI_MON_PUSH_MSG& msg);
  // Tree search (caller holds the tree lock).
  static VXSDevNodeRef currentPustNodeItem(const VXSDevNodeArray& array, const VXSDevNodeItem& item);
  static VXSDevNodeRef parentPustNodeItem(const VXSDevNodeArray& array, const VXSDevNodeItem& item,
                                          bool deleteNamesake);
  void ManualUpdateAddDeviceUI(const VXSDevNodeRef& item);
  void ManualUpdateDelDeviceUI(const VXSDevNodeRef& item);
  void ManualUpdatModifyeDeviceUI(const VXSDevNodeRef& item);

  // ---- tree edits at the server
  int addDeviceNodeEx(const VXSDevNodeItem& item) { return addDeviceNode(item); }
  int addDeviceNode(const VXSDevNodeItem& item);
  int deleteDeviceNode(const VXSDevNodeItem& item);
  int modifyServerDevOrNodeName(const VXSDevNodeItem& item, const std::string& newName);
  int modifyDeviceConnectParam(const VXSDevNodeItem& item, const VXSDevNodeItem& newItem);
  int queryDeviceNodeInfo(VXSDevNodeItem& item);
  int getDevConnParam(const char* connParam, int vendorId, VXSDevNodeItem& item);
  int queryDevNodeMnVendorInfo(std::vector<VXSDeviceVendor>& out, int vendorId);
  int queryDeviceState() { return lastErrorCode(); }
  int queryDeviceIdByConnectParam() { return lastErrorCode(); }
  int getDevicePromptList() { return lastErrorCode(); }
  int coordinateSetDevCoor(const VXSDevNodeItem&, int, int) { return lastErrorCode(); }
  int coordinateDelDevCoor(const VXSDevNodeItem&) { return lastErrorCode(); }

  // ---- LAN device changes (the device by vendor id, device id and adapter MAC)
  int modifyDevIpaddr(const VXSDeviceSearchItem* item, const std::string& newIpaddr);
  int modifyDevIpaddr(const VXSDeviceSearchItem* item, const std::string& oldIpaddr,
                      const VXSDeviceSearchAdapterItem& newAdapter);
  int modifyDevName(const VXSDeviceSearchItem* item, const std::string& newDevName);
  int modifyDevName(const VXSDeviceSearchItem* item, const VXSDeviceSearchAdapterItem& adapter);
  int modifyDevPassword(const VXSDeviceSearchItem* item, const std::string& oldPassword,
                        const std::string& newPassword);

 private:
  int failure(int fallback = 1) const;
  void postDeviceUpdate();
  void pushLoop();

  mutable std::mutex _mutex;  // the settings
  std::string _address;
  uint32_t _port = 0;
  int _connectMode = 0;
  std::string _user;
  std::string _password;
  int _loginType = 0;
  std::string _deviceFlag;
  std::string _deviceMode;
  std::string _customFlag;
  std::string _language;
  std::atomic<NPC_HANDLE> _client{nullptr};
  std::atomic<bool> _isUpdateFileData{false};

  mutable std::mutex _treeMutex;
  VXSDevNodeArrayRef _devListArray;

  std::mutex _promptMutex;
  void* _promptList = nullptr;
  NPC_INT _promptCount = 0;

  mutable std::mutex _pushMutex;
  std::condition_variable _pushCv;
  bool _pushStop = false;
  std::thread _pushThread;
  std::shared_ptr<std::atomic<bool>> _alive;  // false once the client goes
  std::shared_ptr<class VXSCameraProvider> _provider;  // the one initClient installed
};

// One LAN search, owned by the window that searches: its handle is its own,
// so closing one window never stops another's search.
class VXSLanSearch {
 public:
  VXSLanSearch() = default;
  ~VXSLanSearch() { stopSearchDevice(); }
  VXSLanSearch(const VXSLanSearch&) = delete;
  VXSLanSearch& operator=(const VXSLanSearch&) = delete;

  // Starts the search (refresh on, period 2 s); 0, or 9998 when it cannot start.
  int startSearchDevice();
  int stopSearchDevice();
  bool running() const { return _handle != nullptr; }
  // Replaces out by one item per device found so far, in table order; 9998
  // when the table cannot be read.
  int getSearchDevTable(std::vector<VXSDeviceSearchItem>* out);

 private:
  NPC_HANDLE _handle = nullptr;
};
