// The bridge's model items: what the library's records become for the
// application. Plain value types with public fields (texts UTF-8); the
// nodes of the device tree are shared (VXSDevNodeRef), and a node's
// children live in an array object of their own that keeps its identity
// while its contents change.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "npc/camera/NPC_MPI_MON_OrderBody.h"
#include "npc/client/NPC_MPI_MON_ClientRecords.h"
#include "npc/net/NPC_MPI_MON_SearchDev.h"
#include "npc/runtime/NPC_SYS_FuncShare.h"

// Connection parameters of a device or camera.
struct VXSDeviceConnItem {
  std::string sDeviceId;
  int32_t iConnMode = 0;  // 0 by address and port, 2 by cloud id (1, 3: stream server)
  int32_t iVendorId = 0;
  std::string sAddress;
  std::string sAdapterMac;
  int32_t iPort = 0;
  std::string sUserId;
  std::string sUserPwd;
  int32_t iChannel = 0;
  int32_t iStream = 1;
  bool bIfStream = false;
};

struct VXSDevNodeItem;
using VXSDevNodeRef = std::shared_ptr<VXSDevNodeItem>;
using VXSDevNodeArray = std::vector<VXSDevNodeRef>;
using VXSDevNodeArrayRef = std::shared_ptr<VXSDevNodeArray>;

// Node types.
enum : int32_t {
  kVXSNodeRoot = -1,
  kVXSNodeDirectory = 0,
  kVXSNodeDvr = 1,
  kVXSNodeCamera = 2,
  kVXSNodeIpc = 3,
};

// A node of the device tree: directory, DVR, a DVR's camera or IP camera.
struct VXSDevNodeItem : VXSDeviceConnItem {
  uint32_t nodeId = 0xFFFFFFFFu;
  uint32_t parentNodeId = 0xFFFFFFFFu;
  int32_t nodeType = 0;
  int8_t nodeKind = 0;
  std::string nodeName;
  std::string devId;
  bool ifPtz = false;
  bool ifVocTalk = false;
  bool ifLongLat = false;
  bool ifOnline = false;
  bool ifRecording = false;
  bool ifArming = false;
  int32_t longitude = 0;
  int32_t latitude = 0;
  std::vector<uint8_t> devPopTable;  // the node's rights values, one per byte
  int32_t promptId = 0;
  // Children: the cameras of a DVR, the nodes of a directory; null until the
  // tree loader gives the node an array (a node made from a record has one).
  VXSDevNodeArrayRef childNodes;

  // A node from the library's record: nodeId and parentNodeId from the
  // record, the connection fields as after construction (iStream 1), and a
  // new empty children array.
  static VXSDevNodeRef initWithNPCDevNode(const _NPC_S_MPI_MON_DEV_NODE& node);
  // A new node with the tree fields (names and rights copied; a new children
  // array holding the same child nodes); the connection fields stay as after
  // construction.
  VXSDevNodeRef copy() const;
  bool isDevice() const { return nodeType == 1 || nodeType == 2 || nodeType == 3; }
  bool isDvr() const { return nodeType == 1; }
  std::string nodeTypeString() const;
  // "<name>,类型:<DIR|DVR|CAMERA|IPC>"; the type part is empty for other types.
  std::string description() const;
};

// A record file stored on a device.
struct VXSRecFile {
  std::string fileName;
  uint32_t fileSize = 0;
  uint32_t fileType = 0;
  _NPC_S_TD_DATE_TIME startTime{};
  _NPC_S_TD_DATE_TIME endTime{};
  uint32_t recTimeLen = 0;
  uint32_t param1 = 0;  // 16 bits wide in the record
  uint32_t param2 = 0;
  std::string devId;  // set by the caller

  static VXSRecFile initWithNPCRecFile(const _NPC_S_MPI_MON_REC_FILE& file);
};

struct VXSDeviceSearchAdapterItem {
  std::string sAdapterName;
  std::string sAdapterMac;
  std::string sIpaddr;
  std::string sNetmask;
  std::string sGateway;
};

// One device found by the LAN search.
struct VXSDeviceSearchItem {
  uint32_t dwVendorId = 0;
  std::string sDevModel;
  std::string sZVDevModel;
  std::string sDevName;
  std::string sDevId;
  std::string sDevUserName;
  bool bIfSetPwd = false;
  std::string sCloudServerAddr;
  uint16_t usCloudServerPort = 0;
  uint16_t usChNum = 0;
  int32_t iDevIdType = 0;
  bool bIfAllowSetIpaddr = false;
  bool bIfEnableDhcp = false;
  int32_t iAdapterNum = 0;
  std::vector<VXSDeviceSearchAdapterItem> tAdapterTable;

  // From the search record; adapters for the first iAdapterNum entries, at
  // most the record's five.
  static VXSDeviceSearchItem fromSearchRecord(const _NPC_S_MPI_MON_SEARCH_DEV_DATA& rec);
};

struct VXSDeviceNotifyOrActioItem {
  int32_t type = 0;       // notify: 1 push, 2 SMS; action: the action type
  std::string typeParam;  // push token or phone number of a notify entry
};

// The alarm settings of one device.
class VXSDeviceAlarmItem {
 public:
  std::string sAlarmType;  // armed types, comma-separated codes 1 to 5
  bool bArmState = false;
  bool bNotifyState = false;
  bool bActionState = false;
  int32_t iNotifyNum = 0;
  int32_t iActionNum = 0;
  std::vector<VXSDeviceNotifyOrActioItem> notifyArray;
  std::vector<VXSDeviceNotifyOrActioItem> actionArray;

  void resetSmsArray() { _smsNotifyArray.clear(); }
  // The SMS entries of notifyArray, in order; the same array each call, rebuilt.
  const std::vector<VXSDeviceNotifyOrActioItem>& smsNotifyArray();

 private:
  std::vector<VXSDeviceNotifyOrActioItem> _smsNotifyArray;
};

// One entry of a device's alarm log.
class VXSDeviceAlarmRecordItem {
 public:
  std::string sAlarmRecordId;
  std::string sDevId;
  std::string sDevShowName;
  int32_t iAlarmState = 0;
  std::string sAlarmInfo;
  std::string sAlarmTime;
  std::string sAlarmType;
  int32_t alarmIndex = 0;  // running number in the result list, from 1

  int32_t iAlarmType() const { return _iAlarmType; }
  // Stores the type and its text ("" for an unknown type).
  void setIAlarmType(int32_t type);
  const _NPC_S_TD_DATE_TIME& tAlarmTime() const { return _tAlarmTime; }
  // Stores the time and its text "YYYY-MM-DD hh:mm:ss".
  void setTAlarmTime(const _NPC_S_TD_DATE_TIME& t);

 private:
  int32_t _iAlarmType = 0;
  _NPC_S_TD_DATE_TIME _tAlarmTime{};
};

struct VXSDeviceVendor {
  int32_t iVendorId = 0;
  std::string sVendorName;
};
