// XM configuration items: the parsers that turn a device's item read answer
// (1043) or system-information answer (1021) into parsed items, the fixed
// configuration records carried in the data of the camera's configuration
// orders, the tables between the devices' texts and the record codes, and
// the routines that change the device's own JSON object for a write (only
// the keys a record covers change; every other key survives).
//
// Record layouts are little-endian with explicit offsets; a text[n] field
// is NUL-terminated within its n bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "npc/runtime/NPC_SYS_FuncShare.h"
#include "npc/runtime/NPC_TypeDefs.h"

// ---- function ids of the configuration orders ----------------------------------

inline constexpr NPC_INT NPC_D_PVM_CFG_FUNCID_NETWORK_COMMON = 2;
inline constexpr NPC_INT NPC_D_PVM_CFG_FUNCID_NETWORK_WIFI = 3;
inline constexpr NPC_INT NPC_D_PVM_CFG_FUNCID_WIFI_AP_LIST = 4;
inline constexpr NPC_INT NPC_D_PVM_CFG_FUNCID_DEV_CODEC = 5;
inline constexpr NPC_INT NPC_D_PVM_CFG_FUNCID_DEV_ALARM_MOTION_DETECT = 6;
inline constexpr NPC_INT NPC_D_PVM_CFG_FUNCID_DEV_ALARM_PROBE = 7;
inline constexpr NPC_INT NPC_D_PVM_CFG_FUNCID_DEV_ALARM_EMAIL = 10;
inline constexpr NPC_INT NPC_D_PVM_CFG_FUNCID_DEV_SYS_TIME = 20;
inline constexpr NPC_INT NPC_D_PVM_CFG_FUNCID_DEV_INFO = 21;
inline constexpr NPC_INT NPC_D_PVM_CFG_FUNCID_CH_NAME = 22;
inline constexpr NPC_INT NPC_D_PVM_CFG_FUNCID_CAMERA_PARAM = 40;
inline constexpr NPC_INT NPC_D_PVM_CFG_FUNCID_STORAGE_INFO = 60;
inline constexpr NPC_INT NPC_D_PVM_CFG_FUNCID_DISK_FORMAT = 61;
inline constexpr NPC_INT NPC_D_PVM_CFG_FUNCID_DEV_AVENC_VIDEOWIDGET = 71;

// ---- item kinds ---------------------------------------------------------------------

inline constexpr NPC_INT NPC_D_HZXM_CFG_KIND_NETCOMMON = 101;
inline constexpr NPC_INT NPC_D_HZXM_CFG_KIND_NETDHCP = 102;
inline constexpr NPC_INT NPC_D_HZXM_CFG_KIND_WIFI = 103;
inline constexpr NPC_INT NPC_D_HZXM_CFG_KIND_WIFIAP = 104;
inline constexpr NPC_INT NPC_D_HZXM_CFG_KIND_STORAGE = 105;
inline constexpr NPC_INT NPC_D_HZXM_CFG_KIND_ENCODE = 106;
inline constexpr NPC_INT NPC_D_HZXM_CFG_KIND_EMAIL = 107;
inline constexpr NPC_INT NPC_D_HZXM_CFG_KIND_MOTION = 201;
inline constexpr NPC_INT NPC_D_HZXM_CFG_KIND_BLIND = 202;
inline constexpr NPC_INT NPC_D_HZXM_CFG_KIND_LOSS = 203;
inline constexpr NPC_INT NPC_D_HZXM_CFG_KIND_PROBE = 204;
inline constexpr NPC_INT NPC_D_HZXM_CFG_KIND_CAMERA_PARAM = 301;
inline constexpr NPC_INT NPC_D_HZXM_CFG_KIND_VIDEO_WIDGET = 302;

// The kind of an item name (0: not served). sysInfo: a 1021 answer.
NPC_INT NPC_F_PVM_DP_HZXM_PPR_CfgItemKind(bool sysInfo, const char* name);

// ---- time sections -------------------------------------------------------------------

struct _NPC_S_PVM_DP_HZXM_TIME_SECT {
  NPC_INT iEnable = 0;
  _NPC_S_TD_TIME tStart{};
  _NPC_S_TD_TIME tEnd{};
  static constexpr size_t kSize = 12;
  void Write(uint8_t* out) const;
  static _NPC_S_PVM_DP_HZXM_TIME_SECT Read(const uint8_t* in);
};

// "1 00:00:00-24:00:00": false when the text is null, 255 characters or
// longer, or shorter than "e hh:mm:ss".
bool NPC_F_PVM_DP_HZXM_PPR_ParseTimeSect(const char* text, _NPC_S_PVM_DP_HZXM_TIME_SECT* out);
std::string NPC_F_PVM_DP_HZXM_PPR_TimeSectText(const _NPC_S_PVM_DP_HZXM_TIME_SECT& s);

// ---- tables --------------------------------------------------------------------------------

// 0 when the text is not in the table.
NPC_INT NPC_F_PVM_DP_HZXM_CodecCode(const std::string& text);         // 10 H.264, 11 MPEG4, 12 MJPG
NPC_INT NPC_F_PVM_DP_HZXM_ResolutionCode(const std::string& text);    // 3 D1 .. 13 UXGA
NPC_INT NPC_F_PVM_DP_HZXM_BitRateCtrlCode(const std::string& text);   // 1 CBR, 2 VBR, 3 MBR

// ---- parsed items -------------------------------------------------------------------------

struct _NPC_S_PVM_DP_HZXM_PRO_BODY_CFG_NETWORK_COMMON {
  std::string sDeviceID, sGateWay, sHostIP, sHostName, sMAC, sMonMode, sSubmask, sTransferPlan;
  NPC_INT iHttpPort = 0, iMaxBps = 0, iSSLPort = 0, iTCPMaxConn = 0, iTCPPort = 0, iUDPPort = 0;
  bool bUseHSDownLoad = false;
};

inline constexpr NPC_INT NPC_D_HZXM_MAX_DHCP = 4;
struct _NPC_S_PVM_DP_HZXM_PRO_BODY_CFG_NETWORK_NETDHCP {
  NPC_INT iNum = 0;
  struct Entry {
    std::string sInterface;
    bool bEnable = false;
  };
  std::array<Entry, NPC_D_HZXM_MAX_DHCP> aEntry{};
};

struct _NPC_S_PVM_DP_HZXM_PRO_BODY_CFG_NETWORK_WIFI {
  bool bEnable = false;
  std::string sSSID, sKeys, sAuth, sEncrypType, sNetType;
  NPC_INT iChannel = 0, iKeyType = 0;
  std::string sHostIP, sSubmask, sGateWay;  // dotted
};

struct _NPC_S_PVM_DP_HZXM_PRO_BODY_CFG_WIFIAP_INFO {
  std::string sAuth, sEncrypType, sNetType, sRSSI, sSSID;
  NPC_INT iChannel = 0;
};
inline constexpr NPC_INT NPC_D_HZXM_MAX_WIFIAP = 32;

struct _NPC_S_PVM_DP_HZXM_PRO_BODY_CFG_PARTITION {
  NPC_INT iLogicSerialNo = 0;
  NPC_DWORD dwTotalSpace = 0, dwRemainSpace = 0;
};
inline constexpr NPC_INT NPC_D_HZXM_MAX_PARTITION = 16;

struct _NPC_S_PVM_DP_HZXM_PRO_BODY_CFG_ENCODE_INFO {
  bool bVideoEnable = false, bAudioEnable = false;
  std::string sCompression, sResolution, sBitRateControl;
  NPC_INT iBitRate = 0, iFPS = 0, iGOP = 0, iQuality = 0;
};
inline constexpr NPC_INT NPC_D_HZXM_MAX_CHANNEL = 64;

using NPC_HZXM_TIME_TABLE = std::array<std::array<_NPC_S_PVM_DP_HZXM_TIME_SECT, 6>, 7>;

struct _NPC_S_PVM_DP_HZXM_PRO_BODY_CFG_MOTION {
  NPC_INT iChannel = 0;
  bool bEnable = false;
  NPC_INT iLevel = 0;
  std::array<NPC_DWORD, 32> aRegion{};
  std::array<std::string, 32> aRegionText{};
  bool bSnapEnable = false, bRecordEnable = false, bMailEnable = false;
  NPC_INT iRecordLatch = 0;
  bool bAlarmOutEnable = false;
  NPC_INT iAlarmOutLatch = 0;
  bool bBeepEnable = false;
  NPC_HZXM_TIME_TABLE aSect{};
};

struct _NPC_S_PVM_DP_HZXM_PRO_BODY_CFG_BLIND {
  NPC_INT iChannel = 0;
  bool bEnable = false, bAlarmOutEnable = false, bBeepEnable = false, bRecordEnable = false;
  NPC_INT iAlarmOutLatch = 0;
};

struct _NPC_S_PVM_DP_HZXM_PRO_BODY_CFG_PROBE {
  NPC_INT iChannel = 0;
  bool bEnable = false;
  NPC_INT iSensorType = 0;  // 0 "NC", 1 "NO"
  bool bSnapEnable = false, bRecordEnable = false;
  NPC_INT iRecordLatch = 0;
  bool bAlarmOutEnable = false;
  NPC_INT iAlarmOutLatch = 0;
  bool bBeepEnable = false;
  NPC_HZXM_TIME_TABLE aSect{};
};

struct _NPC_S_PVM_DP_HZXM_PRO_BODY_CFG_EMAIL {
  std::string sServer, sUserName, sPassword;
  bool bAnonymity = false;
  NPC_INT iPort = 0;
  std::string sReceiver, sSendAddr, sTitle;
  std::array<_NPC_S_PVM_DP_HZXM_TIME_SECT, 2> aSchedule{};
  bool bUseSSL = false, bEnable = false;
};

struct _NPC_S_PVM_DP_HZXM_WIDGET_ATTR {
  std::string sBackColor, sFrontColor;
  bool bEncodeBlend = false, bPreviewBlend = false;
  std::array<NPC_INT, 4> aRelativePos{};
  static constexpr size_t kSize = 88;
  void Write(uint8_t* out) const;
  static _NPC_S_PVM_DP_HZXM_WIDGET_ATTR Read(const uint8_t* in);
};
struct _NPC_S_PVM_DP_HZXM_WIDGET_CHANNEL {
  std::string sName, sSerialNo;
  _NPC_S_PVM_DP_HZXM_WIDGET_ATTR tChannelTitle;
  std::array<_NPC_S_PVM_DP_HZXM_WIDGET_ATTR, 8> aCovers{};
  NPC_INT iCoversNum = 0;
  _NPC_S_PVM_DP_HZXM_WIDGET_ATTR tTimeTitle;
  static constexpr size_t kSize = 1140;
  void Write(uint8_t* out) const;
  static _NPC_S_PVM_DP_HZXM_WIDGET_CHANNEL Read(const uint8_t* in);
};
static_assert(_NPC_S_PVM_DP_HZXM_WIDGET_ATTR::kSize == 32 + 4 + 32 + 4 + 16);
static_assert(_NPC_S_PVM_DP_HZXM_WIDGET_CHANNEL::kSize == 128 + 128 + 88 + 8 * 88 + 4 + 88);

// One parsed answer: its "Ret", kind, name and the item of that kind.
struct _NPC_S_PVM_DP_HZXM_CFG_ITEM {
  NPC_INT iRet = 0;
  NPC_INT iKind = 0;
  std::string sName;
  _NPC_S_PVM_DP_HZXM_PRO_BODY_CFG_NETWORK_COMMON tNetCommon;
  _NPC_S_PVM_DP_HZXM_PRO_BODY_CFG_NETWORK_NETDHCP tDhcp;
  _NPC_S_PVM_DP_HZXM_PRO_BODY_CFG_NETWORK_WIFI tWifi;
  std::vector<_NPC_S_PVM_DP_HZXM_PRO_BODY_CFG_WIFIAP_INFO> vWifiAp;
  std::vector<_NPC_S_PVM_DP_HZXM_PRO_BODY_CFG_PARTITION> vPartition;
  // Main and extra stream per channel.
  std::vector<std::array<_NPC_S_PVM_DP_HZXM_PRO_BODY_CFG_ENCODE_INFO, 2>> vEncode;
  _NPC_S_PVM_DP_HZXM_PRO_BODY_CFG_MOTION tMotion;
  _NPC_S_PVM_DP_HZXM_PRO_BODY_CFG_BLIND tBlind;
  _NPC_S_PVM_DP_HZXM_PRO_BODY_CFG_PROBE tProbe;
  _NPC_S_PVM_DP_HZXM_PRO_BODY_CFG_EMAIL tEmail;
  NPC_INT iCameraChannel = 0, iPictureFlip = 0;
  std::vector<_NPC_S_PVM_DP_HZXM_WIDGET_CHANNEL> vWidget;
};

// Parses a 1043 (sysInfo false) or 1021 answer text; false (logged) when
// the answer must be dropped. A "Ret" other than 100 reads only "Ret".
bool NPC_F_PVM_DP_HZXM_PPR_ParserCfgAnswer(const char* jsonText, bool sysInfo, _NPC_S_PVM_DP_HZXM_CFG_ITEM* out);
// The same on an open document.
bool NPC_F_PVM_DP_HZXM_PPR_ParserCfgAnswerDoc(NPC_HANDLE doc, bool sysInfo, _NPC_S_PVM_DP_HZXM_CFG_ITEM* out);

// ---- configuration records of the orders -------------------------------------------------

inline constexpr size_t NPC_D_HZXM_CFG_NETCOMMON_LEN = 116;
inline constexpr size_t NPC_D_HZXM_CFG_WIFI_LEN = 276;
inline constexpr size_t NPC_D_HZXM_CFG_WIFIAP_ENTRY_LEN = 104;
inline constexpr size_t NPC_D_HZXM_CFG_CODEC_LEN = 268;
inline constexpr size_t NPC_D_HZXM_CFG_MOTION_LEN = 1724;
inline constexpr size_t NPC_D_HZXM_CFG_PROBE_LEN = 564;
inline constexpr size_t NPC_D_HZXM_CFG_EMAIL_LEN = 808;
inline constexpr size_t NPC_D_HZXM_CFG_DEVINFO_LEN = 176;
inline constexpr size_t NPC_D_HZXM_CFG_CHNAME_LEN = 4100;
inline constexpr size_t NPC_D_HZXM_CFG_CAMERA_PARAM_LEN = 8;
inline constexpr size_t NPC_D_HZXM_CFG_STORAGE_LEN = 196;
inline constexpr size_t NPC_D_HZXM_CFG_VIDEOWIDGET_LEN = 72964;
static_assert(NPC_D_HZXM_CFG_MOTION_LEN == 700 + 32 * 32);
static_assert(NPC_D_HZXM_CFG_PROBE_LEN == 4 * 15 + 7 * 6 * 12);
static_assert(NPC_D_HZXM_CFG_EMAIL_LEN == 3 * 128 + 8 + 3 * 128 + 24 + 8);
static_assert(NPC_D_HZXM_CFG_CHNAME_LEN == 4 + 64 * 64);
static_assert(NPC_D_HZXM_CFG_STORAGE_LEN == 4 + 16 * 12);
static_assert(NPC_D_HZXM_CFG_VIDEOWIDGET_LEN == 4 + 64 * _NPC_S_PVM_DP_HZXM_WIDGET_CHANNEL::kSize);
static_assert(NPC_D_HZXM_CFG_WIFI_LEN == 260 + 16);
static_assert(NPC_D_HZXM_CFG_WIFIAP_ENTRY_LEN == 3 * 32 + 8);
static_assert(NPC_D_HZXM_CFG_CODEC_LEN >= 60 + 9 * 4);

// Motion detection (function 6).
struct _NPC_S_PVM_IMD_CFG_DEV_ALARM_MOTION_DETECT {
  NPC_INT iChannel = 0, iEnable = 0;
  // level, region, snapshot, record, alarm output, beep, time sections
  std::array<NPC_INT, 7> aChange{};
  NPC_INT iLevel = 0;
  std::array<NPC_DWORD, 32> aRegion{};
  NPC_INT iSnapEnable = 0, iRecordEnable = 0, iRecordLatch = 0, iAlarmOutEnable = 0, iAlarmOutLatch = 0,
          iBeepEnable = 0;
  NPC_HZXM_TIME_TABLE aSect{};
  NPC_INT iMailEnable = 0;
  std::array<std::string, 32> aRegionText{};
  static constexpr size_t kSize = NPC_D_HZXM_CFG_MOTION_LEN;
  void Write(uint8_t* out) const;
  static _NPC_S_PVM_IMD_CFG_DEV_ALARM_MOTION_DETECT Read(const uint8_t* in);
};

// Alarm input (function 7).
struct _NPC_S_PVM_IMD_CFG_DEV_ALARM_PROBE {
  NPC_INT iChannel = 0, iEnable = 0;
  // sensor type, snapshot, record, alarm output, beep, time sections
  std::array<NPC_INT, 6> aChange{};
  NPC_INT iSensorType = 0, iSnapEnable = 0, iRecordEnable = 0, iRecordLatch = 0, iAlarmOutEnable = 0,
          iAlarmOutLatch = 0, iBeepEnable = 0;
  NPC_HZXM_TIME_TABLE aSect{};
  static constexpr size_t kSize = NPC_D_HZXM_CFG_PROBE_LEN;
  void Write(uint8_t* out) const;
  static _NPC_S_PVM_IMD_CFG_DEV_ALARM_PROBE Read(const uint8_t* in);
};

// E-mail (function 10).
struct _NPC_S_PVM_IMD_CFG_DEV_NETWORK_EMAIL {
  std::string sServer, sUserName, sPassword;
  NPC_INT iAnonymity = 0, iPort = 0;
  std::string sReceiver, sSendAddr, sTitle;
  std::array<_NPC_S_PVM_DP_HZXM_TIME_SECT, 2> aSchedule{};
  NPC_INT iUseSSL = 0, iEnable = 0;
  static constexpr size_t kSize = NPC_D_HZXM_CFG_EMAIL_LEN;
  void Write(uint8_t* out) const;
  static _NPC_S_PVM_IMD_CFG_DEV_NETWORK_EMAIL Read(const uint8_t* in);
};

// Camera parameters (function 40).
struct _NPC_S_PVM_IMD_CFG_CAMERA_PARAM {
  NPC_INT iChannel = 0, iPictureFlip = 0;
  static constexpr size_t kSize = NPC_D_HZXM_CFG_CAMERA_PARAM_LEN;
  void Write(uint8_t* out) const;
  static _NPC_S_PVM_IMD_CFG_CAMERA_PARAM Read(const uint8_t* in);
};

// Video widget table (function 71).
struct _NPC_S_PVM_IMD_CFG_DEV_VIDEO_WIDGET_TABLE {
  NPC_INT iNum = 0;
  std::vector<_NPC_S_PVM_DP_HZXM_WIDGET_CHANNEL> vChannel;  // 64 in the record
  static constexpr size_t kSize = NPC_D_HZXM_CFG_VIDEOWIDGET_LEN;
  void Write(uint8_t* out) const;
  static _NPC_S_PVM_IMD_CFG_DEV_VIDEO_WIDGET_TABLE Read(const uint8_t* in);
};

// Wi-Fi (function 3) record fields, offsets from the start of the data.
inline constexpr size_t NPC_D_HZXM_CFG_WIFI_ENABLE = 64;
inline constexpr size_t NPC_D_HZXM_CFG_WIFI_SSID = 68;     // text[32]
inline constexpr size_t NPC_D_HZXM_CFG_WIFI_KEY = 100;     // text[32]
inline constexpr size_t NPC_D_HZXM_CFG_WIFI_AUTH = 148;    // text[32]
inline constexpr size_t NPC_D_HZXM_CFG_WIFI_ENCRYP = 180;  // text[32]
inline constexpr size_t NPC_D_HZXM_CFG_WIFI_CHANNEL = 212;
inline constexpr size_t NPC_D_HZXM_CFG_WIFI_SETNET = 220;
inline constexpr size_t NPC_D_HZXM_CFG_WIFI_DHCP = 224;
inline constexpr size_t NPC_D_HZXM_CFG_WIFI_IP = 228;      // text[16]
inline constexpr size_t NPC_D_HZXM_CFG_WIFI_MASK = 244;    // text[16]
inline constexpr size_t NPC_D_HZXM_CFG_WIFI_GATEWAY = 260; // text[16]

// The record fillers of the read answers: data is the record (its length
// given by the constants above). The codec filler returns the order's
// result (0, 130, 131, 132, 133) and fills up to the first unknown value.
void NPC_F_PVM_DP_HZXM_FillNetCommon(const _NPC_S_PVM_DP_HZXM_PRO_BODY_CFG_NETWORK_COMMON& item,
                                     const _NPC_S_PVM_DP_HZXM_PRO_BODY_CFG_NETWORK_NETDHCP* dhcp, uint8_t* data);
void NPC_F_PVM_DP_HZXM_FillWifi(const _NPC_S_PVM_DP_HZXM_PRO_BODY_CFG_NETWORK_WIFI& item,
                                const _NPC_S_PVM_DP_HZXM_PRO_BODY_CFG_NETWORK_NETDHCP* dhcp, uint8_t* data);
// 4 + 104 x n bytes.
std::vector<uint8_t> NPC_F_PVM_DP_HZXM_FillWifiAp(const std::vector<_NPC_S_PVM_DP_HZXM_PRO_BODY_CFG_WIFIAP_INFO>& aps);
NPC_INT NPC_F_PVM_DP_HZXM_FillCodec(const _NPC_S_PVM_DP_HZXM_CFG_ITEM& item, uint8_t* data);
void NPC_F_PVM_DP_HZXM_FillStorage(const std::vector<_NPC_S_PVM_DP_HZXM_PRO_BODY_CFG_PARTITION>& parts,
                                   uint8_t* data);
_NPC_S_PVM_IMD_CFG_DEV_ALARM_MOTION_DETECT NPC_F_PVM_DP_HZXM_MotionRecord(
    const _NPC_S_PVM_DP_HZXM_PRO_BODY_CFG_MOTION& item);
_NPC_S_PVM_IMD_CFG_DEV_ALARM_PROBE NPC_F_PVM_DP_HZXM_ProbeRecord(const _NPC_S_PVM_DP_HZXM_PRO_BODY_CFG_PROBE& item);
_NPC_S_PVM_IMD_CFG_DEV_NETWORK_EMAIL NPC_F_PVM_DP_HZXM_EmailRecord(const _NPC_S_PVM_DP_HZXM_PRO_BODY_CFG_EMAIL& item);
// kind "DVR", "DVS", "IPC" from the login's device type 1-3, else "NON".
void NPC_F_PVM_DP_HZXM_FillDevInfo(NPC_INT devType, NPC_INT channelNum, uint8_t* data);

// ---- changing the device's object for a write -----------------------------------------------

// Each takes the read answer's JSON text and gives the text of the item
// write (with "Ret" removed); false (logged with the key) when a node
// could not be changed. Strings go in through the document's writer and
// are escaped there.
bool NPC_F_PVM_DP_HZXM_PR_ModifyJsonMsg_MOTION_DETECT(const char* json,
                                                      const _NPC_S_PVM_IMD_CFG_DEV_ALARM_MOTION_DETECT& rec,
                                                      std::string* out);
bool NPC_F_PVM_DP_HZXM_PR_ModifyJsonMsg_PROBE(const char* json, const _NPC_S_PVM_IMD_CFG_DEV_ALARM_PROBE& rec,
                                              std::string* out);
bool NPC_F_PVM_DP_HZXM_PR_ModifyJsonMsg_CAMERA_PARAM(const char* json, const _NPC_S_PVM_IMD_CFG_CAMERA_PARAM& rec,
                                                     std::string* out);
bool NPC_F_PVM_DP_HZXM_PR_ModifyJsonMsg_DEV_EMAIL(const char* json, const _NPC_S_PVM_IMD_CFG_DEV_NETWORK_EMAIL& rec,
                                                  std::string* out);
bool NPC_F_PVM_DP_HZXM_PR_ModifyJsonMsg_DEV_VideoWidget(const char* json,
                                                        const _NPC_S_PVM_IMD_CFG_DEV_VIDEO_WIDGET_TABLE& rec,
                                                        std::string* out);
