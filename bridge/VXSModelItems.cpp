/*
 * Converts the library's fixed-layout records into the application's value types, field by field:
 * character arrays become strings, flag bytes become bools, and counts are bounded before they
 * index an array. The results own their data, so the source record may be reused afterwards. Two
 * setters of the alarm record item keep a raw value and its display text in step.
 */
#include "bridge/VXSModelItems.h"

#include <algorithm>
#include <cstdio>

#include "platform/Text.h"

using npc::platform::fromFixed;

VXSDevNodeRef VXSDevNodeItem::initWithNPCDevNode(const _NPC_S_MPI_MON_DEV_NODE& node) {
  auto item = std::make_shared<VXSDevNodeItem>();
  item->nodeId = node.dwNodeId;
  item->parentNodeId = node.dwParentNodeId;
  item->nodeType = static_cast<int32_t>(node.dwNodeType);
  item->nodeKind = static_cast<int8_t>(node.ucNodeKind);
  item->iVendorId = node.usVendorId;
  item->nodeName = fromFixed(node.sNodeName, sizeof node.sNodeName);
  item->devId = fromFixed(node.sDevId, sizeof node.sDevId);
  item->ifPtz = node.ucIfPtz != 0;
  item->ifVocTalk = node.ucIfVocTalk != 0;
  item->ifLongLat = node.ucIfLongLat != 0;
  item->ifRecording = node.ucRecording != 0;
  item->ifArming = node.ucArming != 0;
  item->ifOnline = node.ucOnline != 0;
  item->longitude = node.iLongitude;
  item->latitude = node.iLatitude;
  // The record's count is not trusted: above the maximum it is cut to the array's size, and zero
  // or a negative count leaves the table empty instead of forming a bad range.
  const int n = std::min<int>(node.iPopedomNum, NPC_D_MPI_MON_POPEDOM_MAX);
  if (n > 0) item->devPopTable.assign(node.ucPopedom, node.ucPopedom + n);
  item->promptId = static_cast<int32_t>(node.dwPromptId);
  item->childNodes = std::make_shared<VXSDevNodeArray>();
  return item;
}

VXSDevNodeRef VXSDevNodeItem::copy() const {
  auto c = std::make_shared<VXSDevNodeItem>();
  c->nodeId = nodeId;
  c->parentNodeId = parentNodeId;
  c->nodeType = nodeType;
  c->nodeKind = nodeKind;
  c->nodeName = nodeName;
  c->devId = devId;
  c->ifPtz = ifPtz;
  c->ifVocTalk = ifVocTalk;
  c->ifLongLat = ifLongLat;
  c->ifOnline = ifOnline;
  c->ifRecording = ifRecording;
  c->ifArming = ifArming;
  c->longitude = longitude;
  c->latitude = latitude;
  c->devPopTable = devPopTable;
  c->promptId = promptId;
  // Only the list is duplicated: adding or removing entries in one node's list leaves the other's
  // alone, while a change to a child shows through both. A null list stays null.
  if (childNodes) c->childNodes = std::make_shared<VXSDevNodeArray>(*childNodes);
  return c;
}

std::string VXSDevNodeItem::nodeTypeString() const {
  switch (nodeType) {
    case 0: return "目录";
    case 1: return "DVR";
    case 2: return "摄像机";
    case 3: return "IPC";
    default: return "未知类型";
  }
}

std::string VXSDevNodeItem::description() const {
  const char* t = "";
  switch (nodeType) {
    case 0: t = "DIR"; break;
    case 1: t = "DVR"; break;
    case 2: t = "CAMERA"; break;
    case 3: t = "IPC"; break;
    default: break;
  }
  return nodeName + ",类型:" + t;
}

VXSRecFile VXSRecFile::initWithNPCRecFile(const _NPC_S_MPI_MON_REC_FILE& file) {
  VXSRecFile r;
  r.fileName = fromFixed(file.sFileName, sizeof file.sFileName);
  r.fileSize = file.dwFileSize;
  r.fileType = file.dwFileType;
  r.startTime = file.tStartTime;
  r.endTime = file.tEndTime;
  r.recTimeLen = file.dwRecLenSec;
  // The numbering shifts by one here: param1 holds the record's parameter 2, param2 its parameter
  // 3.
  r.param1 = file.usFileParam2;
  r.param2 = file.dwFileParam3;
  return r;
}

VXSDeviceSearchItem VXSDeviceSearchItem::fromSearchRecord(
    const _NPC_S_MPI_MON_SEARCH_DEV_DATA& rec) {
  VXSDeviceSearchItem s;
  s.dwVendorId = rec.dwVendorId;
  s.sDevModel = fromFixed(rec.sDevModel, sizeof rec.sDevModel);
  s.sZVDevModel = fromFixed(rec.sZVDevModel, sizeof rec.sZVDevModel);
  s.sDevName = fromFixed(rec.sDevName, sizeof rec.sDevName);
  s.sDevId = fromFixed(rec.sDevId, sizeof rec.sDevId);
  s.sDevUserName = fromFixed(rec.sDevUserName, sizeof rec.sDevUserName);
  // Only the low byte decides, here and in the two flags below: 0x101 reads as true, 0x100 as
  // false.
  s.bIfSetPwd = (rec.bIfSetPwd & 0xFF) != 0;
  s.sCloudServerAddr = fromFixed(rec.sCloudServerAddr, sizeof rec.sCloudServerAddr);
  s.usCloudServerPort = rec.usCloudServerPort;
  s.usChNum = rec.usChNum;
  s.iDevIdType = rec.iDevIdType;
  s.bIfAllowSetIpaddr = (rec.bIfAllowSetIpaddr & 0xFF) != 0;
  s.bIfEnableDhcp = (rec.bIfEnableDhcp & 0xFF) != 0;
  s.iAdapterNum = rec.iAdapterNum;
  // iAdapterNum above keeps the reported number, so it can differ from the table's size: a record
  // reporting 7 yields 7 there but five entries. Loop over tAdapterTable by its own size.
  const int n = std::clamp<int>(rec.iAdapterNum, 0, NPC_D_MPI_MON_SEARCH_MAX_ADAPTER);
  for (int i = 0; i < n; ++i) {
    const _NPC_S_MPI_MON_SEARCH_ADAPTER& a = rec.adapters[i];
    VXSDeviceSearchAdapterItem ai;
    ai.sAdapterName = fromFixed(a.sAdapterName, sizeof a.sAdapterName);
    ai.sAdapterMac = fromFixed(a.sAdapterMac, sizeof a.sAdapterMac);
    ai.sIpaddr = fromFixed(a.sIpaddr, sizeof a.sIpaddr);
    ai.sNetmask = fromFixed(a.sNetmask, sizeof a.sNetmask);
    ai.sGateway = fromFixed(a.sGateway, sizeof a.sGateway);
    s.tAdapterTable.push_back(std::move(ai));
  }
  return s;
}

// The reference points at a member, so the next call or resetSmsArray() changes what an earlier
// caller still holds. Later edits to notifyArray show only after another call.
const std::vector<VXSDeviceNotifyOrActioItem>& VXSDeviceAlarmItem::smsNotifyArray() {
  _smsNotifyArray.clear();
  for (const VXSDeviceNotifyOrActioItem& e : notifyArray)
    if (e.type == 2) _smsNotifyArray.push_back(e);
  return _smsNotifyArray;
}

void VXSDeviceAlarmRecordItem::setIAlarmType(int32_t type) {
  _iAlarmType = type;
  switch (type) {
    case 1: sAlarmType = "设备故障报警"; break;
    case 2: sAlarmType = "移动侦测报警"; break;
    case 3: sAlarmType = "视频遮挡报警"; break;
    case 4: sAlarmType = "视频丢失报警"; break;
    case 5: sAlarmType = "探头报警"; break;
    // Clearing keeps a reused item from showing the text of its previous type.
    default: sAlarmType.clear(); break;
  }
}

void VXSDeviceAlarmRecordItem::setTAlarmTime(const _NPC_S_TD_DATE_TIME& t) {
  _tAlarmTime = t;
  char buf[64];
  // The widths pad with zeros, so year 2024, month 3, day 5 at 7:08:09 gives "2024-03-05
  // 07:08:09", and such texts sort by time. Field values are not checked: an all-zero time gives
  // "0000-00-00 00:00:00".
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.usYear, t.usMonth, t.ucDay,
                t.ucHour, t.ucMinute, t.ucSecond);
  sAlarmTime = buf;
}
