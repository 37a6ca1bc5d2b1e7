// Messages between the bus and its device-protocol modules (network
// messages) and between the camera objects and the modules (order
// messages), with the bus's own notices and its device-state order.
//
// Every message is a byte buffer with little-endian fields at fixed
// offsets. Each record here has Encode (a complete message) and Decode
// (checks the length and the message type first; variable parts are views
// into the decoded buffer, valid as long as it is).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "npc/bus/NPC_MON_MediaFrameHead.h"
#include "npc/runtime/NPC_SYS_FuncShare.h"
#include "npc/runtime/NPC_TypeDefs.h"

using NPC_PVM_BYTES = std::vector<uint8_t>;

// ---- Network message head ------------------------------------------------

// Message type, head +0.
inline constexpr NPC_DWORD NPC_D_PVM_NET_MSG_NET_TCP_CONNECT = 1;
inline constexpr NPC_DWORD NPC_D_PVM_NET_MSG_NET_TCP_DISCONNECT = 2;
inline constexpr NPC_DWORD NPC_D_PVM_NET_MSG_NET_SEND_DATA = 3;
inline constexpr NPC_DWORD NPC_D_PVM_NET_MSG_NET_REDIRECT_DATA = 4;
inline constexpr NPC_DWORD NPC_D_PVM_NET_MSG_NET_REQU_CLEAR_CACHE = 5;
inline constexpr NPC_DWORD NPC_D_PVM_NET_MSG_NET_SWITCH_MEDIA_TRANS_MODE = 6;
inline constexpr NPC_DWORD NPC_D_PVM_NET_MSG_NET_OOB_RECV = 10;
inline constexpr NPC_DWORD NPC_D_PVM_NET_MSG_NET_RECV_MEDIA_FRAME = 12;

// Kind, head +4: requests, data and notices that need no answer; answers.
inline constexpr NPC_DWORD NPC_D_PVM_NET_MSG_TYPE_REQUEST = 0;
inline constexpr NPC_DWORD NPC_D_PVM_NET_MSG_TYPE_RESPONSE = 1;

// Results of a connect answer besides the module result codes below.
inline constexpr NPC_INT NPC_D_PVM_NET_RESULT_BUS_CANNOT_BEGIN = 8;

struct _NPC_S_PVM_NET_MSG_HEAD {
  NPC_DWORD dwMsgType = 0;  // NPC_D_PVM_NET_MSG_NET_*
  NPC_DWORD dwMsgKind = NPC_D_PVM_NET_MSG_TYPE_REQUEST;
  NPC_DWORD dwReserved = 0;
  NPC_INT iResult = 0;
  NPC_DWORD dwBodyLen = 0;  // bytes after the head

  static constexpr size_t kSize = 20;
  void Write(uint8_t* out) const;
  // False when fewer than 20 bytes are given.
  static bool Read(const uint8_t* msg, size_t len, _NPC_S_PVM_NET_MSG_HEAD* out);
  bool operator==(const _NPC_S_PVM_NET_MSG_HEAD&) const = default;
};

// ---- NET_TCP_CONNECT -----------------------------------------------------

// The options word of a link request. Each field has its accessor; nothing
// else reads or writes the word.
class NPC_C_PVM_ConnOptions {
 public:
  NPC_C_PVM_ConnOptions() = default;

  // Bits 0-2: media transport mode, 0-7.
  NPC_BYTE MediaTransMode() const { return NPC_BYTE(word_ & 0x7); }
  bool SetMediaTransMode(unsigned mode);
  // Bit 3: a flag passed to the device.
  bool DeviceFlag() const { return (word_ & 0x8) != 0; }
  void SetDeviceFlag(bool on);
  // Bits 4-7: index of the device's extra port (0 the main one), 0-15.
  NPC_BYTE ExtraPortIndex() const { return NPC_BYTE((word_ >> 4) & 0xF); }
  bool SetExtraPortIndex(unsigned index);
  // Bits 8-15: nonzero selects the alternative reliable-UDP setup.
  NPC_BYTE AltSetup() const { return NPC_BYTE(word_ >> 8); }
  void SetAltSetup(NPC_BYTE value);

  // The wire form, for the message codec.
  NPC_WORD ToWire() const { return word_; }
  static NPC_C_PVM_ConnOptions FromWire(NPC_WORD word);
  bool operator==(const NPC_C_PVM_ConnOptions&) const = default;

 private:
  NPC_WORD word_ = 0;
};

// Answer states (+200) and carrier details (+204).
inline constexpr NPC_DWORD NPC_D_PVM_NET_CONNECT_STATE_NONE = 0;  // treated as nothing
inline constexpr NPC_DWORD NPC_D_PVM_NET_CONNECT_STATE_SETTING_UP = 1;
inline constexpr NPC_DWORD NPC_D_PVM_NET_CONNECT_STATE_FINISHED = 2;
inline constexpr NPC_DWORD NPC_D_PVM_NET_CONNECT_DETAIL_NONE = 0;
inline constexpr NPC_DWORD NPC_D_PVM_NET_CONNECT_DETAIL_SESSION = 1;
inline constexpr NPC_DWORD NPC_D_PVM_NET_CONNECT_DETAIL_SESSION_PUBLIC = 2;
inline constexpr NPC_DWORD NPC_D_PVM_NET_CONNECT_DETAIL_DIRECT = 3;
// The address that asks for a LAN broadcast link (with a device id).
inline constexpr const char* NPC_D_PVM_NET_CONNECT_BROADCAST_ADDR = "255.255.255.255";

// A link request (module to bus, kind 0) and both of its answers (bus to
// module, kind 1): the same 212 bytes.
struct _NPC_S_PVM_NET_MSG_TCP_CONNECT {
  NPC_DWORD dwMsgKind = NPC_D_PVM_NET_MSG_TYPE_REQUEST;
  NPC_INT iResult = 0;
  std::string sDevId;    // +20 char[32]; empty for a link to an address
  std::string sAddress;  // +52 char[128]: host name or dotted IPv4
  NPC_WORD usPort = 0;   // +180
  NPC_WORD usPort2 = 0;  // +182, passed on to the device
  NPC_DWORD dwModuleConnId = 0;   // +184
  NPC_C_PVM_ConnOptions tOptions; // +188
  NPC_DWORD dwBusConnId = 0;      // +196 answer
  NPC_DWORD dwState = 0;          // +200 answer: NPC_D_PVM_NET_CONNECT_STATE_*
  NPC_DWORD dwDetail = 0;         // +204 answer: NPC_D_PVM_NET_CONNECT_DETAIL_*
  NPC_DWORD dwCloudFirst = 0;     // +208: 1 tries the cloud before a LAN address

  static constexpr size_t kSize = 212;
  static constexpr size_t kDevIdLen = 32;
  static constexpr size_t kAddressLen = 128;

  NPC_PVM_BYTES Encode() const;
  static bool Decode(const uint8_t* msg, size_t len, _NPC_S_PVM_NET_MSG_TCP_CONNECT* out);

  // How the bus chooses the carrier: the device id decides first.
  bool IsDirectTcp() const { return sDevId.empty(); }
  bool IsLanBroadcast() const {
    return !sDevId.empty() && sAddress == NPC_D_PVM_NET_CONNECT_BROADCAST_ADDR;
  }
  bool IsPeerToPeer() const { return !sDevId.empty() && !IsLanBroadcast(); }
};

// ---- Messages that name one link -----------------------------------------

// NET_TCP_DISCONNECT, NET_REDIRECT_DATA and NET_REQU_CLEAR_CACHE: 28 bytes.
struct _NPC_S_PVM_NET_MSG_CONN_IDS {
  NPC_DWORD dwMsgType = NPC_D_PVM_NET_MSG_NET_TCP_DISCONNECT;
  NPC_DWORD dwMsgKind = NPC_D_PVM_NET_MSG_TYPE_REQUEST;
  NPC_INT iResult = 0;
  NPC_DWORD dwModuleConnId = 0;  // +20
  NPC_DWORD dwBusConnId = 0;     // +24

  static constexpr size_t kSize = 28;
  NPC_PVM_BYTES Encode() const;
  // Accepts any of the three types; dwMsgType tells which.
  static bool Decode(const uint8_t* msg, size_t len, _NPC_S_PVM_NET_MSG_CONN_IDS* out);
};

// NET_SEND_DATA, 36 + n bytes, both ways.
struct _NPC_S_PVM_NET_MSG_SEND_DATA {
  NPC_DWORD dwMsgKind = NPC_D_PVM_NET_MSG_TYPE_REQUEST;
  NPC_INT iResult = 0;
  NPC_DWORD dwModuleConnId = 0;  // +20
  NPC_DWORD dwBusConnId = 0;     // +24
  NPC_DWORD dwAuxWord = 0;       // +32: 0 from a module; the peer's backlog on session links
  const uint8_t* pData = nullptr;  // +36, length at +28
  NPC_DWORD dwDataLen = 0;

  static constexpr size_t kFixedSize = 36;
  NPC_PVM_BYTES Encode() const;
  // False when the length at +28 exceeds the bytes given.
  static bool Decode(const uint8_t* msg, size_t len, _NPC_S_PVM_NET_MSG_SEND_DATA* out);
};

// NET_SWITCH_MEDIA_TRANS_MODE, 32 bytes.
struct _NPC_S_PVM_NET_MSG_SWITCH_MEDIA_TRANS_MODE {
  NPC_DWORD dwModuleConnId = 0;  // +20
  NPC_DWORD dwBusConnId = 0;     // +24
  NPC_INT iMediaTransMode = 0;   // +28

  static constexpr size_t kSize = 32;
  NPC_PVM_BYTES Encode() const;
  static bool Decode(const uint8_t* msg, size_t len, _NPC_S_PVM_NET_MSG_SWITCH_MEDIA_TRANS_MODE* out);
};

// NET_OOB_RECV, 32 + n bytes: an out-of-band datagram of a link, its first
// four bytes removed.
struct _NPC_S_PVM_NET_MSG_OOB_RECV {
  NPC_DWORD dwModuleConnId = 0;  // +20
  NPC_DWORD dwBusConnId = 0;     // +24
  const uint8_t* pData = nullptr;  // +32, length at +28
  NPC_DWORD dwDataLen = 0;

  static constexpr size_t kFixedSize = 32;
  NPC_PVM_BYTES Encode() const;
  static bool Decode(const uint8_t* msg, size_t len, _NPC_S_PVM_NET_MSG_OOB_RECV* out);
};

// NET_RECV_MEDIA_FRAME, 32 + n bytes: n = 60 + payload; only words 0-14 of
// the media frame head travel (word 15 is set from n on decoding).
struct _NPC_S_PVM_NET_MSG_RECV_MEDIA_FRAME {
  NPC_DWORD dwModuleConnId = 0;  // +20
  NPC_DWORD dwBusConnId = 0;     // +24
  _NPC_S_MON_MEDIA_FRAME_HEAD tFrameHead;  // +32, 60 bytes
  const uint8_t* pPayload = nullptr;       // +92
  NPC_DWORD dwPayloadLen = 0;

  static constexpr size_t kFixedSize = 32 + _NPC_S_MON_MEDIA_FRAME_HEAD::kShortSize;
  NPC_PVM_BYTES Encode() const;
  static bool Decode(const uint8_t* msg, size_t len, _NPC_S_PVM_NET_MSG_RECV_MEDIA_FRAME* out);
};

// ---- Order message head --------------------------------------------------

inline constexpr NPC_DWORD NPC_D_PVM_ORDER_MSG_TYPE_REQUEST = 0;  // also unasked events
inline constexpr NPC_DWORD NPC_D_PVM_ORDER_MSG_TYPE_RESPONSE = 1;
inline constexpr NPC_DWORD NPC_D_PVM_ORDER_MSG_TYPE_NOTICE = 2;
// Transaction ids with this bit set belong to a waiting caller.
inline constexpr NPC_DWORD NPC_D_PVM_ORDER_TRANS_ID_WAIT_FLAG = 0x80000000u;

struct _NPC_S_PVM_ORDER_MSG_HEAD {
  NPC_DWORD dwOrderId = 0;   // +0
  NPC_DWORD dwMsgKind = NPC_D_PVM_ORDER_MSG_TYPE_REQUEST;  // +4
  NPC_DWORD dwTransId = 0;   // +8: 0 none
  NPC_DWORD dwVendorId = 0;  // +12: routing key down, the sender's own id up
  NPC_INT iResult = 0;       // +16
  NPC_DWORD dwBodyLen = 0;   // +20: bytes after the head

  static constexpr size_t kSize = 24;
  void Write(uint8_t* out) const;
  static bool Read(const uint8_t* msg, size_t len, _NPC_S_PVM_ORDER_MSG_HEAD* out);
  bool operator==(const _NPC_S_PVM_ORDER_MSG_HEAD&) const = default;
};

// The camera connection id, the first body word of every camera order.
bool NPC_F_PVM_ORDER_GetCameraConnId(const uint8_t* msg, size_t len, NPC_DWORD* out);

// The usual answer to an order: the request's bytes with kind 1 and the
// result (an empty buffer when the request is shorter than its head).
NPC_PVM_BYTES NPC_F_PVM_ORDER_MakeResponse(const uint8_t* request, size_t len, NPC_INT result);

// ---- Order ids -----------------------------------------------------------

enum : NPC_DWORD {
  NPC_D_PVM_ORDER_SRV_QUERY_DEV_STATE = 0x101,  // served by the bus
  NPC_D_PVM_EVENT_SRV_DEV_STATE_NOTIFY = 0x151,  // bus notice
  NPC_D_PVM_EVENT_CONN_SRV_INFO_NOTIFY = 0x152,  // bus notice
  NPC_D_PVM_ORDER_CAMERA_CONNECT = 0x201,
  NPC_D_PVM_ORDER_CAMERA_DISCONNECT = 0x202,
  NPC_D_PVM_ORDER_CAMERA_SWITCH_TRANS_MODE = 0x203,
  NPC_D_PVM_ORDER_CAMERA_QUERY_CONN_MODE = 0x204,
  NPC_D_PVM_ORDER_OPEN_REALPLAY = 0x210,
  NPC_D_PVM_ORDER_CLOSE_REALPLAY = 0x211,
  NPC_D_PVM_ORDER_PTZ = 0x212,
  NPC_D_PVM_ORDER_FORCE_I_FRAME = 0x213,
  NPC_D_PVM_ORDER_SWITCH_CHANNEL = 0x214,
  NPC_D_PVM_ORDER_QUERY_CUR_CHSTREAMNO = 0x215,
  NPC_D_PVM_ORDER_GET_VIDEO_QUALITY_CAP = 0x216,
  NPC_D_PVM_ORDER_GET_VIDEO_QUALITY_LEVEL = 0x217,
  NPC_D_PVM_ORDER_SET_VIDEO_QUALITY_LEVEL = 0x218,
  NPC_D_PVM_ORDER_QUERY_RECFILE = 0x220,
  NPC_D_PVM_ORDER_NSP_QUERY_FILE = 0x221,
  NPC_D_PVM_ORDER_START_PLAY_RECFILE = 0x223,
  NPC_D_PVM_ORDER_STOP_PLAY_RECFILE = 0x224,
  NPC_D_PVM_ORDER_CTRL_PLAY_RECFILE = 0x225,
  NPC_D_PVM_ORDER_PLAYBACK_BY_TIMESECT = 0x226,
  NPC_D_PVM_ORDER_START_TALK = 0x230,
  NPC_D_PVM_ORDER_STOP_TALK = 0x231,
  NPC_D_PVM_ORDER_START_GET_ALARM = 0x240,
  NPC_D_PVM_ORDER_STOP_GET_ALARM = 0x241,
  NPC_D_PVM_ORDER_CTRL_MEDIA_STREAM = 0x250,
  NPC_D_PVM_ORDER_ONLY_I_FRAME = 0x251,
  NPC_D_PVM_ORDER_REC_DOWNLOAD_START = 0x260,
  NPC_D_PVM_ORDER_REC_DOWNLOAD_STOP = 0x261,
  NPC_D_PVM_ORDER_GET_CONFIG = 0x270,
  NPC_D_PVM_ORDER_SET_CONFIG = 0x271,
  NPC_D_PVM_ORDER_GET_DEF_CONFIG = 0x272,
  NPC_D_PVM_ORDER_IEC_IMP_CONFIG = 0x273,
  NPC_D_PVM_ORDER_IEC_EXP_CONFIG = 0x274,
  NPC_D_PVM_ORDER_MODIFY_DEV_PWD = 0x280,
  NPC_D_PVM_ORDER_COM_OPEN = 0x281,
  NPC_D_PVM_ORDER_COM_CLOSE = 0x282,
  NPC_D_PVM_ORDER_COM_SEND_DATA = 0x283,
  NPC_D_PVM_ORDER_UNS_ADD_USER = 0x285,
  NPC_D_PVM_ORDER_UNS_DEL_USER = 0x286,
  NPC_D_PVM_ORDER_UNS_GET_USER_POP = 0x287,
  NPC_D_PVM_ORDER_UNS_SET_USER_POP = 0x288,
  NPC_D_PVM_ORDER_CUSTOM = 0x290,
  NPC_D_PVM_ORDER_RMY_QUERY_ABILITY = 0x296,
  NPC_D_PVM_ORDER_RMY_REBOOT = 0x297,
  NPC_D_PVM_ORDER_RMY_STOP = 0x298,
  NPC_D_PVM_ORDER_DUP_QUERY_DEV_VER_INFO = 0x299,
  NPC_D_PVM_ORDER_DUP_REQU_UPGRADE = 0x29A,
  NPC_D_PVM_ORDER_DUP_QUERY_PROGRESS = 0x29B,
  NPC_D_PVM_ORDER_DUP_QUERY_TRANS_POS = 0x29C,
  NPC_D_PVM_ORDER_DUP_UPGRADE_DATA = 0x29D,
  NPC_D_PVM_ORDER_MEDIA_DATA = 0x2A0,         // media frames up, talk audio down
  NPC_D_PVM_ORDER_ALARM_DATA = 0x2A1,         // event up
  NPC_D_PVM_ORDER_NOTIFY_DISCONNECT = 0x2A2,  // event up
  NPC_D_PVM_ORDER_P2PPort_DATA = 0x2A3,       // event up; port data down
  NPC_D_PVM_EVENT_REC_DOWNLOAD_DATA = 0x301,  // event up
  NPC_D_PVM_EVENT_REC_DOWNLOAD_STATE = 0x302, // event up
  NPC_D_PVM_ORDER_NSP_QUERY_FILE_RANGE = 0x303,
};

// ---- Result codes of order answers ---------------------------------------

enum : NPC_INT {
  NPC_D_PVM_ERRORCODE_SUCCESS = 0,
  NPC_D_PVM_ERRORCODE_SYSTEM_ERROR = 1001,
  NPC_D_PVM_ERRORCODE_DEV_OFFLINE = 1002,
  NPC_D_PVM_ERRORCODE_CONNECT_FAIL = 1003,
  NPC_D_PVM_ERRORCODE_CONNECT_TIMEOUT = 1004,
  NPC_D_PVM_ERRORCODE_CONN_CLOSED = 1005,
  NPC_D_PVM_ERRORCODE_LOGIN_TIMEOUT = 1006,
  NPC_D_PVM_ERRORCODE_OPERATION_TIMEOUT = 1007,
  NPC_D_PVM_ERRORCODE_OTHER_FAIL = 1009,
  NPC_D_PVM_ERRORCODE_PACKET_FORMAT_ERROR = 2001,
  NPC_D_PVM_ERRORCODE_PARAM_ERROR = 2002,
  NPC_D_PVM_ERRORCODE_USER_NAME_ERROR = 2003,
  NPC_D_PVM_ERRORCODE_PASSWORD_ERROR = 2004,
  NPC_D_PVM_ERRORCODE_NO_PERMISSION = 2005,
  NPC_D_PVM_ERRORCODE_NOT_LOGIN = 2006,
  NPC_D_PVM_ERRORCODE_TALKING = 2007,
  NPC_D_PVM_ERRORCODE_QUERY_FILE_FAIL = 2008,
  NPC_D_PVM_ERRORCODE_RESOURCE_OCCUPIED = 2010,
  NPC_D_PVM_ERRORCODE_NO_IDLE_RESOURCE = 2013,
  NPC_D_PVM_ERRORCODE_RESOURCE_NOT_EXIST = 2014,
  NPC_D_PVM_ERRORCODE_RESOURCE_OPEN_FAIL = 2015,
  NPC_D_PVM_ERRORCODE_NOT_SUPPORT_OP = 2016,
  NPC_D_PVM_ERRORCODE_OPEN_STREAM_FAIL = 2018,
  NPC_D_PVM_ERRORCODE_SUB_STREAM_NOT_SUPPORT = 2019,
  NPC_D_PVM_ERRORCODE_PTZ_NOT_SUPPORT = 2020,
  NPC_D_PVM_ERRORCODE_TALK_NOT_SUPPORT = 2022,
  NPC_D_PVM_ERRORCODE_FILE_OP_FAIL = 2023,
  NPC_D_PVM_ERRORCODE_CH_NO_ERROR = 2026,
  NPC_D_PVM_ERRORCODE_SUB_STREAM_NO_ERROR = 2027,
  NPC_D_PVM_ERRORCODE_START_TALK_FAIL = 2028,
};

// ---- Unasked module events -----------------------------------------------

// The common front of the events: the order head's routing fields and the
// camera connection id at +24.
struct _NPC_S_PVM_ORDER_EVENT_FRONT {
  NPC_DWORD dwMsgKind = NPC_D_PVM_ORDER_MSG_TYPE_REQUEST;
  NPC_DWORD dwTransId = 0;
  NPC_DWORD dwVendorId = 0;
  NPC_INT iResult = 0;
  NPC_DWORD dwCameraConnId = 0;
};

// 0x2A0: +28 the 64-byte frame head, +92 the payload (message length - 92).
// Downward the same layout carries talk audio.
struct _NPC_S_PVM_ORDER_MEDIA_DATA : _NPC_S_PVM_ORDER_EVENT_FRONT {
  _NPC_S_MON_MEDIA_FRAME_HEAD tFrameHead;  // word 15 follows the payload length
  const uint8_t* pPayload = nullptr;
  NPC_DWORD dwPayloadLen = 0;

  static constexpr size_t kFixedSize = 92;
  NPC_PVM_BYTES Encode() const;
  // Needs the whole head (92 bytes); the payload length is the rest of the
  // message, whatever word 15 says.
  static bool Decode(const uint8_t* msg, size_t len, _NPC_S_PVM_ORDER_MEDIA_DATA* out);
};

// 0x2A1, 600 bytes.
struct _NPC_S_PVM_ORDER_ALARM_DATA : _NPC_S_PVM_ORDER_EVENT_FRONT {
  std::string sSource;         // +28 char[32]
  NPC_INT iAlarmType = 0;      // +60
  _NPC_S_TD_DATE_TIME tAlarmTime{};  // +64, 12 bytes
  NPC_INT iAlarmValue = 0;     // +76
  std::string sAlarmText;      // +80 char[512]
  NPC_DWORD dwWord1 = 0;       // +592
  NPC_DWORD dwWord2 = 0;       // +596

  static constexpr size_t kSize = 600;
  NPC_PVM_BYTES Encode() const;
  static bool Decode(const uint8_t* msg, size_t len, _NPC_S_PVM_ORDER_ALARM_DATA* out);
};

// 0x2A2, 96 bytes.
struct _NPC_S_PVM_ORDER_NOTIFY_DISCONNECT : _NPC_S_PVM_ORDER_EVENT_FRONT {
  NPC_INT iReasonCode = 0;   // +28
  std::string sReasonText;   // +32 char[64]

  static constexpr size_t kSize = 96;
  NPC_PVM_BYTES Encode() const;
  static bool Decode(const uint8_t* msg, size_t len, _NPC_S_PVM_ORDER_NOTIFY_DISCONNECT* out);
};

// 0x2A3: +28 a word, +32 the port data (message length - 32). Downward the
// word carries the data length.
struct _NPC_S_PVM_ORDER_P2PPORT_DATA : _NPC_S_PVM_ORDER_EVENT_FRONT {
  NPC_DWORD dwWord = 0;
  const uint8_t* pData = nullptr;
  NPC_DWORD dwDataLen = 0;

  static constexpr size_t kFixedSize = 32;
  NPC_PVM_BYTES Encode() const;
  static bool Decode(const uint8_t* msg, size_t len, _NPC_S_PVM_ORDER_P2PPORT_DATA* out);
};

// 0x301: +28 download value, +32 the 64-byte frame head, +96 the payload.
struct _NPC_S_PVM_ORDER_REC_DOWNLOAD_DATA : _NPC_S_PVM_ORDER_EVENT_FRONT {
  NPC_DWORD dwDownloadValue = 0;
  _NPC_S_MON_MEDIA_FRAME_HEAD tFrameHead;
  const uint8_t* pPayload = nullptr;
  NPC_DWORD dwPayloadLen = 0;

  static constexpr size_t kFixedSize = 96;
  NPC_PVM_BYTES Encode() const;
  static bool Decode(const uint8_t* msg, size_t len, _NPC_S_PVM_ORDER_REC_DOWNLOAD_DATA* out);
};

// 0x302, 40 bytes.
struct _NPC_S_PVM_ORDER_REC_DOWNLOAD_STATE : _NPC_S_PVM_ORDER_EVENT_FRONT {
  NPC_DWORD dwDownloadValue = 0;  // +28
  NPC_DWORD dwState1 = 0;         // +32
  NPC_DWORD dwState2 = 0;         // +36

  static constexpr size_t kSize = 40;
  NPC_PVM_BYTES Encode() const;
  static bool Decode(const uint8_t* msg, size_t len, _NPC_S_PVM_ORDER_REC_DOWNLOAD_STATE* out);
};

// ---- The bus's notices and its own order ---------------------------------

// 0x151, kind 2, 60 bytes: a device's online state.
struct _NPC_S_PVM_EVENT_SRV_DEV_STATE_NOTIFY {
  NPC_DWORD dwTransId = 0;
  NPC_DWORD dwVendorId = 0;
  std::string sDevId;  // +24 char[32], at most 31 characters
  NPC_INT iState = 0;  // +56: 1 online, 0 offline

  static constexpr size_t kSize = 60;
  NPC_PVM_BYTES Encode() const;
  static bool Decode(const uint8_t* msg, size_t len, _NPC_S_PVM_EVENT_SRV_DEV_STATE_NOTIFY* out);
};

// 0x152, kind 2, 100 bytes: the cloud servers the bus is signed in to.
struct _NPC_S_PVM_EVENT_CONN_SRV_INFO_NOTIFY {
  NPC_DWORD dwTransId = 0;
  NPC_DWORD dwVendorId = 0;
  std::string sUstServerAddr;   // +24 char[16]
  NPC_WORD usUstServerPort = 0; // +40
  NPC_WORD usAuthServerPort = 0;  // +42
  std::string sAuthServerAddr;  // +44 char[16]
  std::string sServerFlag;      // +60 char[32]
  NPC_INT iNatValue1 = 0;       // +92
  NPC_INT iNatValue2 = 0;       // +96

  static constexpr size_t kSize = 100;
  NPC_PVM_BYTES Encode() const;
  static bool Decode(const uint8_t* msg, size_t len, _NPC_S_PVM_EVENT_CONN_SRV_INFO_NOTIFY* out);
};

// 0x101 request and answer: +24 count n, +28 a word (0 in the request, the
// server's second word in the answer), +32 n records {char[32] id, u32 state}.
struct _NPC_S_PVM_ORDER_QUERY_DEV_STATE {
  struct Device {
    std::string sDevId;
    NPC_DWORD dwState = 0;
    bool operator==(const Device&) const = default;
  };
  NPC_DWORD dwMsgKind = NPC_D_PVM_ORDER_MSG_TYPE_REQUEST;
  NPC_DWORD dwTransId = 0;
  NPC_DWORD dwVendorId = 0;
  NPC_INT iResult = 0;
  NPC_INT iWord2 = 0;
  std::vector<Device> vDevices;

  static constexpr size_t kFixedSize = 32;
  static constexpr size_t kRecordSize = 36;
  static constexpr NPC_INT kMaxDevices = 10000;
  // Results of a refused request.
  static constexpr NPC_INT kResultBadCount = 1;
  static constexpr NPC_INT kResultNoMemory = 2;
  static constexpr NPC_INT kResultSendFail = 3;

  NPC_PVM_BYTES Encode() const;
  // False when the message is short or the count (+24) is negative or names
  // more records than the message holds. A count outside 1..10000 decodes;
  // the bus refuses it with kResultBadCount.
  static bool Decode(const uint8_t* msg, size_t len, _NPC_S_PVM_ORDER_QUERY_DEV_STATE* out);
};
