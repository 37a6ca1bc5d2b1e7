// Module of Jiake devices (vendor id 2160).
//
// One TCP link per device record carries the HTTP preamble, the login
// (opcode 0) and user verification (opcode 2), then requests, replies and,
// once a camera plays, the JK_V video and audio messages. Cameras of other
// channels of the same device share the device record and its link; the
// link is the device's and lives until the device record goes, so deleting
// one camera never closes it under the others. A camera with the same
// channel and stream as one already there gets a device record (and a link)
// of its own. A password change runs on a fresh device record with a link
// of its own that sends the long preamble.
//
// Order answers carry the module's own small codes: 1 refused or not
// found, 2 no resources or no link, 3 connect failed or request not sent,
// 4 no answer within 120 s or the link of a pending order closed, 5 command
// link closed, 6/7/8 the 60-s time-outs of the login steps, 10 the login or
// password-change request not sent, 11 video or audio start refused, 21/22
// password change refused, 23/24 talk start refused, 100 a configuration or
// list reply that cannot be matched. Everything runs on the bus worker, one
// call at a time; the module holds no lock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "npc/bus/NPC_PVM_DevProtocol.h"
#include "npc/protocols/gzjk/NPC_PVM_DP_GZJK_ProPacket.h"
#include "npc/protocols/kit/NPC_PVM_DP_Kit.h"

// Link types.
inline constexpr NPC_INT NPC_D_PVM_DP_GZJK_LOGIN_CONN_TYPE_ORDER = 1;
inline constexpr NPC_INT NPC_D_PVM_DP_GZJK_LOGIN_CONN_TYPE_SECOND = 2;  // recognised, never made
inline constexpr NPC_INT NPC_D_PVM_DP_GZJK_LOGIN_CONN_TYPE_MEDIA = 3;
inline constexpr NPC_INT NPC_D_PVM_DP_GZJK_LOGIN_CONN_TYPE_MODIFY_PWD = 4;

// Device login states.
inline constexpr NPC_INT NPC_D_PVM_DP_GZJK_DEV_LOGIN_STATE_IDLE = 0;
inline constexpr NPC_INT NPC_D_PVM_DP_GZJK_DEV_LOGIN_STATE_CONNECTING = 1;
inline constexpr NPC_INT NPC_D_PVM_DP_GZJK_DEV_LOGIN_STATE_HEAD_SENT = 2;
inline constexpr NPC_INT NPC_D_PVM_DP_GZJK_DEV_LOGIN_STATE_WAIT_LOGIN_RESP = 3;
inline constexpr NPC_INT NPC_D_PVM_DP_GZJK_DEV_LOGIN_STATE_WAIT_VERIFY_RESP = 4;
inline constexpr NPC_INT NPC_D_PVM_DP_GZJK_DEV_LOGIN_STATE_LOGIN_OK = 5;

// Camera play flow.
inline constexpr NPC_INT NPC_D_PVM_DP_GZJK_REALPLAY_FLOW_STATE_IDLE = 0;
inline constexpr NPC_INT NPC_D_PVM_DP_GZJK_REALPLAY_FLOW_STATE_WAIT_PLAY_RESP = 3;
inline constexpr NPC_INT NPC_D_PVM_DP_GZJK_REALPLAY_FLOW_STATE_REALPLAYING = 4;

struct _NPC_S_PVM_DP_GZJK_LOGIC_TCP_CONN_DATA {
  NPC_DWORD dwBusConnId = 0;
  NPC_INT iLogicConnType = 0;
  NPC_DWORD dwDevId = 0;  // id of the device record
  npc::gzjk::Bytes tRecv;
  std::vector<uint8_t> pTalkRecvDataBuf;  // 51,200 bytes
  size_t iTalkRecvDataLen = 0;
};

struct _NPC_S_PVM_DP_GZJK_CAMERA_DATA {
  NPC_INT iChannel = 0;
  NPC_INT iStreamNo = 0;
  NPC_DWORD dwCameraConnId = 0;
  NPC_INT iConnectState = 0;  // 0 idle, 1 waiting for its connect answer, 2 connected
  NPC_INT iRealplayFlowState = 0;
  uint64_t ulStateTime = 0;
  uint64_t ulMediaTime = 0;
  npc::dp::NPC_C_PVM_DP_SavedOrder tOrder;
  NPC_DWORD dwMediaConnId = 0;
  NPC_INT iLastMove = 0;
  NPC_INT aLevels[3] = {0, 0, 0};  // video parameters 1, 2 and 4
  npc::gzjk::Bytes tFrame;
  bool bIFramePassed = false;
  NPC_INT iFrameRate = 0;
  NPC_INT iGroupFrames = 0, iAvgFrameBytes = 0;
  NPC_INT iFramesSinceI = 0;
  uint64_t ulBytesSinceI = 0;
  bool bAudioOn = false, bTalkOn = false, bCacheClearSent = false, bAudioGain = false;
};

struct _NPC_S_PVM_DP_GZJK_DEV_DATA {
  std::string sDevId, sAddress, sUser, sPassword;
  NPC_WORD usPort = 0;
  NPC_INT iVideoFormat = 0;  // 1 MJPG, 2 MPG4, 0 other
  NPC_DWORD dwOrderProTcpConnId = 0;
  NPC_DWORD dwSecondConnId = 0;  // never set
  NPC_DWORD dwModifyPwdConnId = 0;
  NPC_INT iDevLoginState = 0;
  uint64_t ulStateTime = 0;
  uint64_t ulKeepAliveTime = 0;
  std::array<std::unique_ptr<_NPC_S_PVM_DP_GZJK_CAMERA_DATA>, 32> aCameras;
};

class NPC_C_PVM_DP_GZJK_Protocol final : public NPC_I_PVM_DevProtocol {
 public:
  NPC_C_PVM_DP_GZJK_Protocol() = default;
  ~NPC_C_PVM_DP_GZJK_Protocol();

  NPC_BOOL NPC_F_PVM_InitDevProtocolModule(NPC_INT vendorId, NPC_PVM_EventCallback callback,
                                           void* user) override;
  void NPC_F_PVM_UninitDevProtocolModule() override;
  void NPC_F_PVM_InputNetData(const NPC_BYTE* msg, NPC_INT len) override;
  void NPC_F_PVM_InputUpOrderData(const NPC_BYTE* msg, NPC_INT len) override;
  void NPC_F_PVM_Timer() override;

  // For tests: records in use.
  size_t DeviceCount() const { return const_cast<Devs&>(devs_).Used(); }
  size_t ConnCount() const { return const_cast<Conns&>(conns_).Used(); }

 private:
  using Devs = npc::dp::SlotTable<_NPC_S_PVM_DP_GZJK_DEV_DATA, 256>;
  using Conns = npc::dp::SlotTable<_NPC_S_PVM_DP_GZJK_LOGIC_TCP_CONN_DATA, 256>;
  using Dev = Devs::Slot;
  using Conn = Conns::Slot;
  using Camera = _NPC_S_PVM_DP_GZJK_CAMERA_DATA;
  using Bytes = npc::gzjk::Bytes;

  // Records.
  Dev* NPC_F_PVM_GZJK_CreateDevData(const std::string& devId, const std::string& addr, NPC_WORD port,
                                    const std::string& user, const std::string& pwd);
  void NPC_F_PVM_GZJK_DeleteDevData(NPC_DWORD devId);
  Dev* NPC_F_PVM_GZJK_QueryDevDataByDevParam(const std::string& devId, const std::string& addr, NPC_WORD port,
                                             const std::string& user, const std::string& pwd);
  Dev* NPC_F_PVM_GZJK_QueryDevDataByLogicTcpConnData(Conn& c);
  Camera* NPC_F_PVM_GZJK_CreateCameraData(Dev& d, NPC_INT ch, NPC_INT stream);
  void NPC_F_PVM_GZJK_DeleteCameraData(Dev& d, size_t slot);
  Camera* NPC_F_PVM_GZJK_QueryCameraDataByCameraConnId(NPC_DWORD camId, Dev** dev);
  Camera* NPC_F_PVM_GZJK_QueryCameraDataByChNoStreamNo(Dev& d, NPC_INT ch, NPC_INT stream);
  Conn* NPC_F_PVM_GZJK_LogicConn_CreateLogicTcpConnData(NPC_INT type, NPC_DWORD devId);
  void NPC_F_PVM_GZJK_LogicConn_DeleteLogicTcpConnData(NPC_DWORD connId, bool tellBus = true);
  Conn* NPC_F_PVM_GZJK_LogicConn_QueryLogicTcpConnDataByProConnId(NPC_DWORD connId) { return conns_.Find(connId); }

  // Senders.
  bool NPC_F_PVM_GZJK_SendProDataToUp(NPC_DWORD connId, const uint8_t* data, size_t len);
  bool SendMsg(NPC_DWORD connId, NPC_BOOL built, const Bytes& m);
  void NPC_F_PVM_GZJK_SendDevAllCameraConnRespMsg(Dev& d, NPC_INT result);
  void NPC_F_PVM_GZJK_SendDevAllCameraDisconnectNotify(Dev& d, NPC_INT code, const char* text);
  void NPC_F_PVM_GZJK_SendMediaDataToUp(Camera& cam, const _NPC_S_MON_MEDIA_FRAME_HEAD& head,
                                        const uint8_t* payload, size_t len);
  void NPC_F_PVM_GZJK_SendTalkMediaDataToDev(Conn& c);

  // Flows.
  bool NPC_F_PVM_GZJK_StartDevLoginFlow(Dev& d, NPC_INT type);
  void NPC_F_PVM_GZJK_StopCameraRealplayFlow(Dev& d, Camera& cam);
  void NPC_F_PVM_GZJK_DoCameraBufData_MODIFY_DEV_PWD(Dev& d);
  void NPC_F_PVM_GZJK_DoDevTimer(Dev& d, uint64_t now);
  void NPC_F_PVM_GZJK_DoCameraTimer(Dev& d, uint64_t now);
  void NPC_F_PVM_GZJK_SendDevBeartMsg(Dev& d);
  bool CommandLinkValid(const Dev& d);
  void UpdateLinkType(Dev& d);

  // Net messages.
  void NPC_F_PVM_GZJK_DoNetData_NET_TCP_CONNECT(const uint8_t* msg, size_t len);
  void NPC_F_PVM_GZJK_DoNetData_NET_TCP_DISCONNECT(const uint8_t* msg, size_t len);
  void NPC_F_PVM_GZJK_DoNetData_NET_SEND_DATA(const uint8_t* msg, size_t len);
  void NPC_F_PVM_GZJK_DoNetData_NET_REDIRECT_DATA(const uint8_t* msg, size_t len);
  void NPC_F_PVM_GZJK_DoSingleProPacket(NPC_DWORD connId, const Bytes& p);

  // Replies.
  void NPC_F_PVM_GZJK_DoDhProData_LOGIN_RESPONSE(Conn& c, Dev& d, const Bytes& p);
  void NPC_F_PVM_GZJK_DoDhProData_VERIFY_RESPONSE(Conn& c, Dev& d, const Bytes& p);
  void NPC_F_PVM_GZJK_DoDhProData_VIDEO_START_RESPONSE(Conn& c, Dev& d, const Bytes& p);
  void NPC_F_PVM_GZJK_DoDhProData_AUDIO_START_RESPONSE(Conn& c, Dev& d, const Bytes& p);
  void NPC_F_PVM_GZJK_DoDhProData_START_TALK_RESPONSE(Conn& c, Dev& d, const Bytes& p);
  void NPC_F_PVM_GZJK_DoDhProData_GET_CAMERA_PARAM_RESPONSE(Conn& c, Dev& d, const Bytes& p);
  void NPC_F_PVM_GZJK_DoDhProData_MODIFY_DEV_PWD_RESPONSE(Conn& c, Dev& d, const Bytes& p);
  void NPC_F_PVM_GZJK_DoDhProData_GET_WIFIAP_LIST_RESPONSE(Conn& c, Dev& d, const Bytes& p);
  void NPC_F_PVM_GZJK_DoDhProData_SET_WIFI_RESPONSE(Conn& c, Dev& d, const Bytes& p);
  void NPC_F_PVM_GZJK_DoDhProData_QUERY_RECFILE_RESPONSE(Conn& c, Dev& d, const Bytes& p);
  void NPC_F_PVM_GZJK_DoDhProData_MEDIA_VIDEO_DATA(Conn& c, Dev& d, const Bytes& p);
  void NPC_F_PVM_GZJK_DoDhProData_MEDIA_AUDIO_TALK_DATA(Conn& c, Dev& d, const Bytes& p);
  void VideoToCamera(Dev& d, Camera& cam, const Bytes& p);

  // Orders.
  void NPC_F_PVM_GZJK_DoOrderData_ORDER_CAMERA_CONNECT(const uint8_t* msg, size_t len);
  void NPC_F_PVM_GZJK_DoOrderData_ORDER_CAMERA_DISCONNECT(const uint8_t* msg, size_t len, NPC_DWORD camId);
  void NPC_F_PVM_GZJK_DoOrderData_ORDER_OPEN_REALPLAY(const uint8_t* msg, size_t len, NPC_DWORD camId);
  void NPC_F_PVM_GZJK_DoOrderData_ORDER_CLOSE_REALPLAY(const uint8_t* msg, size_t len, NPC_DWORD camId);
  void NPC_F_PVM_GZJK_DoOrderData_ORDER_PTZ(const uint8_t* msg, size_t len, NPC_DWORD camId);
  void NPC_F_PVM_GZJK_DoOrderData_ORDER_QUERY_RECFILE(const uint8_t* msg, size_t len, NPC_DWORD camId);
  void NPC_F_PVM_GZJK_DoOrderData_ORDER_START_TALK(const uint8_t* msg, size_t len, NPC_DWORD camId);
  void NPC_F_PVM_GZJK_DoOrderData_ORDER_STOP_TALK(const uint8_t* msg, size_t len, NPC_DWORD camId);
  void NPC_F_PVM_GZJK_DoOrderData_ORDER_CTRL_MEDIA_STREAM(const uint8_t* msg, size_t len, NPC_DWORD camId);
  void NPC_F_PVM_GZJK_DoOrderData_ORDER_GET_CONFIG(const uint8_t* msg, size_t len, NPC_DWORD camId);
  void NPC_F_PVM_GZJK_DoOrderData_ORDER_SET_CONFIG(const uint8_t* msg, size_t len, NPC_DWORD camId);
  void NPC_F_PVM_GZJK_DoOrderData_ORDER_MODIFY_DEV_PWD(const uint8_t* msg, size_t len, NPC_DWORD camId);
  void NPC_F_PVM_GZJK_DoOrderData_ORDER_MEDIA_DATA(const uint8_t* msg, size_t len, NPC_DWORD camId);

  void Log(const char* text, int level = 2) const;

  npc::dp::NPC_C_PVM_DP_Sender out_;
  Devs devs_;
  Conns conns_;
  Bytes packet_;  // parser output
  std::vector<uint8_t> decode_;  // audio decode buffer, 10,240 bytes
};
