// The XM module's device configuration: the camera's configuration orders
// (0x270 read, 0x271 write) queued per device and served one at a time,
// because an XM answer names only the kind of item it carries. A write is a
// read-modify-write of the device's whole JSON object. Configuration answers
// carry Wi-Fi keys and mail passwords: they are logged by id and length only.
#include <algorithm>
#include <cstring>

#include "npc/bus/NPC_PVM_Msg.h"
#include "npc/protocols/hzxm/NPC_PVM_DP_HZXM_Protocol.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "npc/runtime/NPC_SYS_FuncShare.h"

using npc::RdLe32;
using npc::WrLe32;

namespace {

// Byte offsets used below: 0 order id, 4 message type, 16 result, 20 body length, 24 camera
// connection id, 28 function id, 32 data length, 36 first data byte. An order shorter than this is
// refused before it is queued, so a queued or served order has these words.
constexpr size_t kCfgData = 36;  // order head, camera id, function id, length word
// Result sent up when an order could not be started, and also when the device gave no usable
// answer in time.
constexpr NPC_INT kStartFail = 112;

uint64_t Now() { return npc::Clock::NowMs(); }

// The device addresses per-channel items by name: "Detect.MotionDetect" with channel 2 becomes
// "Detect.MotionDetect.[2]".
std::string ItemName(const char* base, NPC_INT ch) { return std::string(base) + ".[" + std::to_string(ch) + "]"; }

// The record length a function's data must have (0: any).
size_t RecordLen(NPC_INT funcId) {
  // These three records begin with a channel number. A read takes the channel from its data if the
  // length matches exactly; a write of another length is refused.
  switch (funcId) {
    case NPC_D_PVM_CFG_FUNCID_DEV_ALARM_MOTION_DETECT: return NPC_D_HZXM_CFG_MOTION_LEN;
    case NPC_D_PVM_CFG_FUNCID_DEV_ALARM_PROBE: return NPC_D_HZXM_CFG_PROBE_LEN;
    case NPC_D_PVM_CFG_FUNCID_CAMERA_PARAM: return NPC_D_HZXM_CFG_CAMERA_PARAM_LEN;
    default: return 0;
  }
}

// Turns the kind found in a parsed answer into the function that reads or writes it. This is how
// an answer is matched to the current order. 0 means that no function owns the kind, as with the
// DHCP table, which is an aid to other functions.
NPC_INT FuncOfKind(NPC_INT kind) {
  switch (kind) {
    case NPC_D_HZXM_CFG_KIND_NETCOMMON: return NPC_D_PVM_CFG_FUNCID_NETWORK_COMMON;
    case NPC_D_HZXM_CFG_KIND_WIFI: return NPC_D_PVM_CFG_FUNCID_NETWORK_WIFI;
    case NPC_D_HZXM_CFG_KIND_ENCODE: return NPC_D_PVM_CFG_FUNCID_DEV_CODEC;
    case NPC_D_HZXM_CFG_KIND_EMAIL: return NPC_D_PVM_CFG_FUNCID_DEV_ALARM_EMAIL;
    case NPC_D_HZXM_CFG_KIND_MOTION: return NPC_D_PVM_CFG_FUNCID_DEV_ALARM_MOTION_DETECT;
    case NPC_D_HZXM_CFG_KIND_PROBE: return NPC_D_PVM_CFG_FUNCID_DEV_ALARM_PROBE;
    case NPC_D_HZXM_CFG_KIND_CAMERA_PARAM: return NPC_D_PVM_CFG_FUNCID_CAMERA_PARAM;
    case NPC_D_HZXM_CFG_KIND_VIDEO_WIDGET: return NPC_D_PVM_CFG_FUNCID_DEV_AVENC_VIDEOWIDGET;
    default: return 0;
  }
}

// Text that cannot be converted gives the all-zero address, so the JSON built from it still holds
// an address in the device's form.
std::string XmAddr(const std::string& dotted) {
  char xm[16] = {};
  if (!NPC_F_PVM_DP_HZXM_PPR_TransCommIpaddrStrToXmIpaddrStr(dotted.c_str(), xm)) return "0x00000000";
  return xm;
}

}  // namespace

// Function id of the order being served, or 0 when none is. Handlers can therefore call it before
// they know whether an order is current.
NPC_INT NPC_C_PVM_DP_HZXM_Protocol::CfgFuncId(const Dev& dev) const {
  return dev.vCfgRequData.size() >= kCfgData ? NPC_INT(RdLe32(dev.vCfgRequData.data() + 28)) : 0;
}

// Counts the bytes that really arrived behind the fixed part; the order's own length word at
// offset 32 is not consulted. With 40 bytes in the order the result is 4.
size_t NPC_C_PVM_DP_HZXM_Protocol::CfgDataLen(const Dev& dev) const {
  return dev.vCfgRequData.size() >= kCfgData ? dev.vCfgRequData.size() - kCfgData : 0;
}

// ---------------------------------------------------------------- orders

void NPC_C_PVM_DP_HZXM_Protocol::DoOrder_CONFIG(Bytes& order, bool set) {
  const char* routine = set ? "NPC_F_PVM_HZXM_DoOrderData_ORDER_SET_CONFIG" : "NPC_F_PVM_HZXM_DoOrderData_ORDER_GET_CONFIG";
  // The camera id, function id and data offsets are read further on without another size test, so
  // a short order has to stop here.
  if (order.size() < kCfgData) {
    npc::LogF(2, "%s order length %zu error.", routine, order.size());
    AnswerOrderNow(order, 1);
    return;
  }
  npc::InfoF("XM order %s: camera %08x, function %u, %zu bytes of data", set ? "set config" : "get config",
             RdLe32(order.data() + 24), RdLe32(order.data() + 28), order.size() - kCfgData);
  Dev* dev = nullptr;
  if (QueryCameraByConnId(RdLe32(order.data() + 24), &dev) == nullptr || dev == nullptr) {
    npc::LogF(2, "%s NPC_F_PVM_HZXM_QueryCameraDataByCameraConnId fail.", routine);
    AnswerOrderNow(order, 1);
    return;
  }
  // The order being served has already left the list and does not count against the limit. A full
  // queue is answered with 2 at once, where a malformed order or unknown camera gets 1.
  if (dev->lCfgRequList.size() >= NPC_D_PVM_DP_HZXM_MAX_CFG_REQU) {
    npc::LogF(2, "%s NPC_F_TOOLS_LIST_AddData fail.", routine);
    AnswerOrderNow(order, 2);
    return;
  }
  // The queue keeps a copy, because the order may be served long after this call has returned.
  dev->lCfgRequList.push_back(order);
  // Starts the order now if the device is idle; otherwise it stays queued until an answer or the
  // timer calls this again.
  NPC_F_PVM_HZXM_CFG_DoCfgRequList(*dev);
}

// The one place where queued orders start. A non-empty vCfgRequData marks an order in progress,
// and iCfgDrainAnswers counts write answers still due from an order already answered. Either one
// holds the queue, since a late answer could otherwise be taken for the next order's. Calls made
// while the device is busy do nothing.
void NPC_C_PVM_DP_HZXM_Protocol::NPC_F_PVM_HZXM_CFG_DoCfgRequList(Dev& dev) {
  // Each pass starts the next order; orders answered at once let the loop go on.
  while (dev.vCfgRequData.empty() && dev.iCfgDrainAnswers == 0 && !dev.lCfgRequList.empty()) {
    dev.vCfgRequData = std::move(dev.lCfgRequList.front());
    dev.lCfgRequList.pop_front();
    // State 0 stands for a read or an idle device, 1 for a write waiting for the device's present
    // values, 2 for a write waiting for its confirmation. The start functions raise it once their
    // request has gone out.
    dev.iCfgRequState = 0;
    dev.iCfgRequModifyCfgFuncId = 0;
    dev.tCfgRequStateTime = Now();
    const bool set = RdLe32(dev.vCfgRequData.data()) == NPC_D_PVM_ORDER_SET_CONFIG;
    const NPC_INT funcId = CfgFuncId(dev);
    const bool started = set ? CfgStartWrite(dev, funcId) : CfgStartRead(dev, funcId);
    // A failed start is answered here, which empties vCfgRequData and lets the loop take the next
    // order. The test for an order still held keeps one that was already answered from being
    // answered twice.
    if (!started && !dev.vCfgRequData.empty()) CfgAnswer(dev, kStartFail);
  }
}

// Sends a request that names one item. The same JSON form serves configuration reads and system
// information queries, which differ in the message id. The text is built in vWork_, so the next
// request overwrites it.
bool NPC_C_PVM_DP_HZXM_Protocol::SendItemRead(Dev& dev, NPC_WORD id, const std::string& name, const char* routine) {
  return SendOrderRequest(dev, id,
                          NPC_F_PVM_DP_HZXM_PGT_Generate_C3_CONFIG_GET(vWork_.data(), vWork_.size(), name.c_str(),
                                                                       dev.sSessionId.c_str()),
                          routine);
}

// Sends the request or requests for a read and returns true once they are out, or once the order
// has been answered on the spot. False leaves the order in place for the caller to answer with
// 112. The state stays 0: read answers are matched by item kind or function id.
bool NPC_C_PVM_DP_HZXM_Protocol::CfgStartRead(Dev& dev, NPC_INT funcId) {
  constexpr const char* kR = "NPC_F_PVM_HZXM_CFG_DoCfgRequList";
  constexpr NPC_WORD kGet = NPC_D_PVM_DP_HZXM_C3_CONFIG_GET;
  auto itemRead = [&](const std::string& name) {
    if (SendItemRead(dev, kGet, name, kR)) return true;
    npc::LogF(2, "NPC_F_PVM_HZXM_CFG_DoCfgRequList NPC_F_PVM_HZXM_PRO_SendXmProData_C3_CONFIG_GET fail.");
    return false;
  };
  switch (funcId) {
    case NPC_D_PVM_CFG_FUNCID_NETWORK_COMMON:
      // The order of the two reads matters. The DHCP answer is only stored; the NetCommon answer
      // finishes the order and merges the stored table into the record. If the first request
      // fails, the second is not sent.
      return itemRead("NetWork.NetDHCP") && itemRead("NetWork.NetCommon");
    case NPC_D_PVM_CFG_FUNCID_NETWORK_WIFI:
      npc::InfoF("XM configuration: reading the DHCP table");
      if (!itemRead("NetWork.NetDHCP")) {
        npc::LogF(2, "NPC_F_PVM_HZXM_CFG_DoCfgRequList reading DHCP fail.");
        return false;
      }
      // Comes after the DHCP read for the same reason: the Wi-Fi answer completes the order and
      // uses the table stored by then.
      return itemRead("NetWork.Wifi");
    case NPC_D_PVM_CFG_FUNCID_WIFI_AP_LIST:
    case NPC_D_PVM_CFG_FUNCID_STORAGE_INFO:
      // These two go out as system information queries, so their answers arrive in DoSysInfoResp
      // and not with the configuration items.
      if (SendItemRead(dev, NPC_D_PVM_DP_HZXM_C2_SYSINFO_REQ,
                       funcId == NPC_D_PVM_CFG_FUNCID_WIFI_AP_LIST ? "WifiAP" : "StorageInfo", kR))
        return true;
      npc::LogF(2, "NPC_F_PVM_HZXM_CFG_DoCfgRequList NPC_F_PVM_HZXM_PRO_SendXmProData_C2_SYSINFO_REQ fail.");
      return false;
    case NPC_D_PVM_CFG_FUNCID_DEV_CODEC:
      // The codec answer is filled into a copy of the caller's record, so that record has to be
      // there in full before the device is asked.
      if (CfgDataLen(dev) != NPC_D_HZXM_CFG_CODEC_LEN) {
        npc::LogF(2, "NPC_F_PVM_HZXM_CFG_DoCfgRequList NPC_D_PVM_CFG_FUNCID_DEV_CODEC config body len error.");
        return false;
      }
      return itemRead("Simplify.Encode");
    case NPC_D_PVM_CFG_FUNCID_DEV_ALARM_EMAIL: return itemRead("NetWork.NetEmail");
    case NPC_D_PVM_CFG_FUNCID_DEV_AVENC_VIDEOWIDGET: return itemRead("AVEnc.VideoWidget");
    case NPC_D_PVM_CFG_FUNCID_DEV_ALARM_MOTION_DETECT:
    case NPC_D_PVM_CFG_FUNCID_DEV_ALARM_PROBE:
    case NPC_D_PVM_CFG_FUNCID_CAMERA_PARAM: {
      Camera* cam = QueryCameraByConnId(RdLe32(dev.vCfgRequData.data() + 24));
      if (cam == nullptr) {
        npc::LogF(2, funcId == NPC_D_PVM_CFG_FUNCID_DEV_ALARM_MOTION_DETECT
                         ? "NPC_F_PVM_HZXM_CFG_DoCfgRequList get config motion detect get camera fail."
                     : funcId == NPC_D_PVM_CFG_FUNCID_DEV_ALARM_PROBE
                         ? "NPC_F_PVM_HZXM_CFG_DoCfgRequList get config probe detect get camera fail."
                         : "NPC_F_PVM_HZXM_CFG_DoCfgRequList get config camera param get camera fail.");
        return false;
      }
      // The camera's own channel is the default; a full record in the order may name another. With
      // iChNo 2, a record starting with 0 reads channel 0, while one starting with -1, or data of
      // another length, reads channel 2.
      NPC_INT ch = cam->iChNo;
      if (CfgDataLen(dev) == RecordLen(funcId)) {
        NPC_INT given = NPC_INT(RdLe32(dev.vCfgRequData.data() + kCfgData));
        if (given >= 0) ch = given;
      }
      const char* base = funcId == NPC_D_PVM_CFG_FUNCID_DEV_ALARM_MOTION_DETECT ? "Detect.MotionDetect"
                         : funcId == NPC_D_PVM_CFG_FUNCID_DEV_ALARM_PROBE       ? "Alarm.LocalAlarm"
                                                                                : "Camera.Param";
      return itemRead(ItemName(base, ch));
    }
    case NPC_D_PVM_CFG_FUNCID_DEV_SYS_TIME:
      if (SendOrderRequest(dev, NPC_D_PVM_DP_HZXM_C18_TIMEQUERY_REQ,
                           NPC_F_PVM_DP_HZXM_PGT_Generate_C18_TIMEQUERY_REQ(vWork_.data(), vWork_.size(),
                                                                            dev.sSessionId.c_str()),
                           kR))
        return true;
      npc::LogF(2, "NPC_F_PVM_HZXM_CFG_DoCfgRequList NPC_F_PVM_HZXM_PRO_SendXmProData_C18_TIMEQUERY_REQ fail.");
      return false;
    case NPC_D_PVM_CFG_FUNCID_DEV_INFO: {
      if (CfgDataLen(dev) != 0) {
        // Refused rather than left unanswered: the caller would wait for nothing.
        npc::LogF(2, "NPC_F_PVM_DP_HZXM_PR_SendCfgRespMsg_DEV_INFO in_iRequDataLen error.");
        return false;
      }
      // Built from what is already known of the device, with no request. CfgAnswerData clears the
      // current order, so true must be returned and the queue loop goes straight on to the next
      // one.
      uint8_t info[NPC_D_HZXM_CFG_DEVINFO_LEN];
      NPC_F_PVM_DP_HZXM_FillDevInfo(dev.iDevType, dev.iChannelNum, info);
      CfgAnswerData(dev, 0, info, sizeof(info));
      return true;
    }
    case NPC_D_PVM_CFG_FUNCID_CH_NAME:
      if (SendOrderRequest(dev, NPC_D_PVM_DP_HZXM_C3_CONFIG_CHANNELTILE_GET,
                           NPC_F_PVM_DP_HZXM_PGT_Generate_C3_CONFIG_CHANNELTILE_GET(vWork_.data(), vWork_.size(),
                                                                                    dev.sSessionId.c_str()),
                           kR))
        return true;
      npc::LogF(2, "NPC_F_PVM_HZXM_CFG_DoCfgRequList NPC_F_PVM_HZXM_PRO_SendXmProData_C3_CONFIG_CHANNELTILE_GET fail.");
      return false;
    default:
      npc::LogF(2, "NPC_F_PVM_HZXM_CFG_DoCfgRequList i_iCfgFuncId error.");
      return false;
  }
}

// Checks a write's data and sends its first request. Wi-Fi, e-mail, video widget, motion, probe,
// camera parameter and title writes read from the device first and enter state 1; time and disk
// writes go out directly and enter state 2. The lengths checked here are what later steps rely on
// when they read the held order at fixed offsets.
bool NPC_C_PVM_DP_HZXM_Protocol::CfgStartWrite(Dev& dev, NPC_INT funcId) {
  // A request's time is taken before it goes out: whoever sees the request
  // (the device, a test about to move the clock) finds its start set.
  const uint64_t sentAt = Now();
  constexpr const char* kR = "NPC_F_PVM_HZXM_CFG_DoCfgRequList";
  // Points into the held order, so it is valid only as long as vCfgRequData is not cleared or
  // replaced. It may be read only after the length test of its case.
  const uint8_t* data = dev.vCfgRequData.data() + kCfgData;
  const size_t len = CfgDataLen(dev);
  // Looked up again because the order may have waited in the queue since DoOrder_CONFIG found its
  // camera. The time, title and disk cases do not use the result.
  Camera* cam = QueryCameraByConnId(RdLe32(dev.vCfgRequData.data() + 24));
  auto lenError = [&](const char* what) {
    npc::LogF(2, "NPC_F_PVM_HZXM_CFG_DoCfgRequList %s config body len error.", what);
    return false;
  };
  auto startFlow = [&](NPC_INT ch) {
    if (NPC_F_PVM_HZXM_PR_StartModifyCfgFlow(dev, funcId, ch)) return true;
    npc::LogF(2, "NPC_F_PVM_HZXM_CFG_DoCfgRequList set config start flow fail.");
    return false;
  };
  switch (funcId) {
    case NPC_D_PVM_CFG_FUNCID_NETWORK_WIFI:
    case NPC_D_PVM_CFG_FUNCID_DEV_ALARM_EMAIL:
    case NPC_D_PVM_CFG_FUNCID_DEV_AVENC_VIDEOWIDGET: {
      if (cam == nullptr) {
        npc::LogF(2, "NPC_F_PVM_HZXM_CFG_DoCfgRequList set config motion detect get camera fail.");
        return false;
      }
      // The record is read whole when the answer comes: it must be there.
      const size_t need = funcId == NPC_D_PVM_CFG_FUNCID_NETWORK_WIFI       ? NPC_D_HZXM_CFG_WIFI_LEN
                          : funcId == NPC_D_PVM_CFG_FUNCID_DEV_ALARM_EMAIL ? NPC_D_HZXM_CFG_EMAIL_LEN
                                                                           : NPC_D_HZXM_CFG_VIDEOWIDGET_LEN;
      // Longer data is accepted here, unlike the per-channel records below, which must match their
      // length exactly.
      if (len < need) return lenError(funcId == NPC_D_PVM_CFG_FUNCID_NETWORK_WIFI ? "NPC_D_PVM_CFG_FUNCID_NETWORK_WIFI"
                                      : funcId == NPC_D_PVM_CFG_FUNCID_DEV_ALARM_EMAIL
                                          ? "NPC_D_PVM_CFG_FUNCID_DEV_ALARM_EMAIL"
                                          : "NPC_D_PVM_CFG_FUNCID_DEV_AVENC_VIDEOWIDGET");
      // These items exist once per device; the flow ignores the channel for them.
      return startFlow(0);
    }
    case NPC_D_PVM_CFG_FUNCID_DEV_ALARM_MOTION_DETECT:
    case NPC_D_PVM_CFG_FUNCID_DEV_ALARM_PROBE:
    case NPC_D_PVM_CFG_FUNCID_CAMERA_PARAM: {
      if (cam == nullptr) {
        npc::LogF(2, "NPC_F_PVM_HZXM_CFG_DoCfgRequList set config detect get camera fail.");
        return false;
      }
      if (len != RecordLen(funcId))
        return lenError(funcId == NPC_D_PVM_CFG_FUNCID_DEV_ALARM_MOTION_DETECT ? "NPC_D_PVM_CFG_FUNCID_DEV_ALARM_MOTION_DETECT"
                        : funcId == NPC_D_PVM_CFG_FUNCID_DEV_ALARM_PROBE         ? "NPC_D_PVM_CFG_FUNCID_DEV_ALARM_PROBE"
                                                                                 : "NPC_D_PVM_CFG_FUNCID_CAMERA_PARAM");
      // The record's first word selects the channel, and a negative value means the camera's own.
      // With iChNo 3, a record starting with -1 changes item ".[3]".
      NPC_INT ch = NPC_INT(RdLe32(data));
      if (ch < 0) ch = cam->iChNo;
      return startFlow(ch);
    }
    case NPC_D_PVM_CFG_FUNCID_DEV_SYS_TIME: {
      if (len < sizeof(_NPC_S_TD_DATE_TIME)) return lenError("NPC_D_PVM_CFG_FUNCID_DEV_SYS_TIME");
      // The record is taken apart field by field: two 16-bit little-endian words for year and
      // month, then single bytes for day, hour, minute and second at offsets 4 to 7. The device is
      // sent the time as text.
      _NPC_S_TD_DATE_TIME t{};
      t.usYear = npc::RdLe16(data);
      t.usMonth = npc::RdLe16(data + 2);
      t.ucDay = data[4];
      t.ucHour = data[5];
      t.ucMinute = data[6];
      t.ucSecond = data[7];
      char text[24] = {};
      NPC_F_SYS_TdTime_To_TimeStr(&t, text);
      if (!SendOrderRequest(dev, NPC_D_PVM_DP_HZXM_C18_SYSMANAGER_REQ,
                            NPC_F_PVM_DP_HZXM_PGT_Generate_C18_SYSMANAGER_REQ(vWork_.data(), vWork_.size(), text,
                                                                              dev.sSessionId.c_str()),
                            kR)) {
        npc::LogF(2, "NPC_F_PVM_HZXM_CFG_DoCfgRequList NPC_F_PVM_HZXM_PRO_SendModifyCfgRequ_DEV_SYS_TIME fail.");
        return false;
      }
      // State and function are set only after a successful send, so a failed one leaves the order
      // in state 0 to be refused. There is nothing to read back first, hence state 2 at once.
      dev.iCfgRequModifyCfgFuncId = funcId;
      dev.iCfgRequState = 2;
      dev.tCfgRequStateTime = sentAt;
      return true;
    }
    case NPC_D_PVM_CFG_FUNCID_CH_NAME:
      if (len < NPC_D_HZXM_CFG_CHNAME_LEN) return lenError("NPC_D_PVM_CFG_FUNCID_CH_NAME");
      // The titles are read first because the device's answer tells how many it has; the write
      // then sends that many.
      if (!SendOrderRequest(dev, NPC_D_PVM_DP_HZXM_C3_CONFIG_CHANNELTILE_GET,
                            NPC_F_PVM_DP_HZXM_PGT_Generate_C3_CONFIG_CHANNELTILE_GET(vWork_.data(), vWork_.size(),
                                                                                     dev.sSessionId.c_str()),
                            kR))
        return false;
      dev.iCfgRequModifyCfgFuncId = funcId;
      dev.iCfgRequState = 1;
      dev.tCfgRequStateTime = sentAt;
      return true;
    case NPC_D_PVM_CFG_FUNCID_DISK_FORMAT:
      // The first data word goes into the request unchanged, so four bytes are the least that will
      // do. As with the time, no read comes first and the state goes directly to 2.
      if (len < 4) return lenError("NPC_D_PVM_CFG_FUNCID_DISK_FORMAT");
      if (!SendOrderRequest(dev, NPC_D_PVM_DP_HZXM_C19_DSIKMANAGER_REQ,
                            NPC_F_PVM_DP_HZXM_PGT_Generate_C19_DSIKMANAGER_REQ(
                                vWork_.data(), vWork_.size(), NPC_INT(RdLe32(data)), dev.sSessionId.c_str()),
                            kR)) {
        npc::LogF(2, "NPC_F_PVM_HZXM_CFG_DoCfgRequList NPC_F_PVM_HZXM_PRO_SendXmProData_C19_DSIKMANAGER_REQ_Format fail.");
        return false;
      }
      dev.iCfgRequModifyCfgFuncId = funcId;
      dev.iCfgRequState = 2;
      dev.tCfgRequStateTime = sentAt;
      return true;
    default:
      npc::LogF(2, "NPC_F_PVM_HZXM_CFG_DoCfgRequList i_iCfgFuncId error.");
      return false;
  }
}

// Sends the read half of a read-modify-write; NPC_F_PVM_HZXM_PR_DoGetCfgResp_SetFunc goes on when
// the answer arrives. The channel matters for motion, probe and camera parameters only. False
// means that the flow was not entered and the state is unchanged.
bool NPC_C_PVM_DP_HZXM_Protocol::NPC_F_PVM_HZXM_PR_StartModifyCfgFlow(Dev& dev, NPC_INT funcId, NPC_INT ch) {
  // A request's time is taken before it goes out: whoever sees the request
  // (the device, a test about to move the clock) finds its start set.
  const uint64_t sentAt = Now();
  constexpr const char* kR = "NPC_F_PVM_HZXM_PR_StartModifyCfgFlow";
  constexpr NPC_WORD kGet = NPC_D_PVM_DP_HZXM_C3_CONFIG_GET;
  bool sent = false;
  switch (funcId) {
    case NPC_D_PVM_CFG_FUNCID_NETWORK_WIFI:
      // The Wi-Fi answer starts the write, and that write may change the DHCP table. The table has
      // to be asked for first so that it is normally stored by then.
      sent = SendItemRead(dev, kGet, "NetWork.NetDHCP", kR) && SendItemRead(dev, kGet, "NetWork.Wifi", kR);
      break;
    case NPC_D_PVM_CFG_FUNCID_DEV_ALARM_MOTION_DETECT:
      sent = SendItemRead(dev, kGet, ItemName("Detect.MotionDetect", ch), kR);
      break;
    case NPC_D_PVM_CFG_FUNCID_DEV_ALARM_PROBE:
      sent = SendItemRead(dev, kGet, ItemName("Alarm.LocalAlarm", ch), kR);
      break;
    case NPC_D_PVM_CFG_FUNCID_CAMERA_PARAM:
      sent = SendItemRead(dev, kGet, ItemName("Camera.Param", ch), kR);
      break;
    case NPC_D_PVM_CFG_FUNCID_DEV_ALARM_EMAIL:
      sent = SendItemRead(dev, kGet, "NetWork.NetEmail", kR);
      break;
    case NPC_D_PVM_CFG_FUNCID_DEV_AVENC_VIDEOWIDGET:
      sent = SendItemRead(dev, kGet, "AVEnc.VideoWidget", kR);
      break;
    default:
      npc::LogF(2, "NPC_F_PVM_HZXM_PR_StartModifyCfgFlow in_iCfgFuncId error.");
      return false;
  }
  if (!sent) {
    npc::LogF(2, "NPC_F_PVM_HZXM_PR_StartModifyCfgFlow NPC_F_PVM_HZXM_PRO_SendXmProData_C3_CONFIG_GET fail.");
    return false;
  }
  // The answer handler compares this id with the order's function and wants state 1, so both must
  // be set before an answer can be used.
  dev.iCfgRequModifyCfgFuncId = funcId;
  dev.iCfgRequState = 1;
  dev.tCfgRequStateTime = sentAt;
  return true;
}

// ---------------------------------------------------------------- answers up

void NPC_C_PVM_DP_HZXM_Protocol::CfgFinish(Dev& dev) {
  // An empty vCfgRequData is the mark of an idle device, so this line is what frees the place for
  // the next order.
  dev.vCfgRequData.clear();
  dev.sCfgWriteName.clear();
  dev.iCfgRequState = 0;
  dev.iCfgRequModifyCfgFuncId = 0;
  dev.tCfgRequStateTime = Now();
}

// Ends the current order with a bare result code.
void NPC_C_PVM_DP_HZXM_Protocol::CfgAnswer(Dev& dev, NPC_INT result) {
  Bytes order;
  // The order is taken out before CfgFinish clears the buffer, since the answer is made from it.
  // By the time the answer goes up, the device already counts as idle.
  order.swap(dev.vCfgRequData);
  CfgFinish(dev);
  AnswerOrderNow(order, result);
}

// Ends the current order with a result and a data record. Needs a current order, as the first 36
// bytes of the answer are copied from it.
void NPC_C_PVM_DP_HZXM_Protocol::CfgAnswerData(Dev& dev, NPC_INT result, const uint8_t* data, size_t len) {
  Bytes a(kCfgData + len, 0);
  // Copying the order's fixed part keeps its id, camera and function; the words that differ in an
  // answer are patched below. For the 12-byte time record the answer has 48 bytes and the word at
  // offset 32 holds 12.
  std::memcpy(a.data(), dev.vCfgRequData.data(), kCfgData);
  if (len > 0) std::memcpy(a.data() + kCfgData, data, len);
  WrLe32(a.data() + 4, NPC_D_PVM_ORDER_MSG_TYPE_RESPONSE);
  WrLe32(a.data() + 16, uint32_t(result));
  WrLe32(a.data() + 20, uint32_t(a.size() - _NPC_S_PVM_ORDER_MSG_HEAD::kSize));
  WrLe32(a.data() + 32, uint32_t(len));
  // Must come after the copies above, because it clears the order they read from.
  CfgFinish(dev);
  SendOrderEventData(a.data(), a.size());
}

// The way a write started by a read is answered. It does nothing unless the current order is a
// write, so a stray call cannot finish a read.
void NPC_C_PVM_DP_HZXM_Protocol::NPC_F_PVM_HZXM_PR_SendSetCfgRespResultToUp(Dev& dev, NPC_INT result) {
  if (dev.vCfgRequData.empty()) {
    npc::LogF(2, "NPC_F_PVM_HZXM_PR_SendSetCfgRespResultToUp pCfgRequDataBuf fail.");
    return;
  }
  if (RdLe32(dev.vCfgRequData.data()) != NPC_D_PVM_ORDER_SET_CONFIG) {
    npc::LogF(2, "NPC_F_PVM_HZXM_PR_SendSetCfgRespResultToUp iMsgId fail.");
    return;
  }
  CfgAnswer(dev, result);
}

// Two separate waits are watched here: the one for late item-write answers and the one for the
// order being served. Both use the same limit.
void NPC_C_PVM_DP_HZXM_Protocol::DoCfgTimer(Dev& dev, uint64_t now) {
  // Without this limit, a device that never confirms a Wi-Fi write would hold its queue for good.
  if (dev.iCfgDrainAnswers > 0 && now - dev.tCfgDrainTime >= NPC_D_PVM_DP_HZXM_CFG_TIMEOUT_MS) {
    npc::LogF(2, "XM device %s:%u: %d item-write answers never came, no longer awaited.", dev.sAddress.c_str(),
              unsigned(dev.usPort), dev.iCfgDrainAnswers);
    dev.iCfgDrainAnswers = 0;
  }
  // The time counts from the last step, not from the start of the order: sending the write after
  // the read, or the access-point scan, sets it anew. Answers dropped elsewhere as unreadable or
  // foreign leave the order waiting, and it ends here.
  if (!dev.vCfgRequData.empty() && now - dev.tCfgRequStateTime >= NPC_D_PVM_DP_HZXM_CFG_TIMEOUT_MS) {
    npc::LogF(2, "XM device %s:%u: configuration function %d got no usable answer in time (state %d).",
              dev.sAddress.c_str(), unsigned(dev.usPort), CfgFuncId(dev), dev.iCfgRequState);
    CfgAnswer(dev, kStartFail);
  }
  // Clearing either wait may have freed the queue, and no further device answer may come to set it
  // going.
  NPC_F_PVM_HZXM_CFG_DoCfgRequList(dev);
}

// ---------------------------------------------------------------- device answers

bool NPC_C_PVM_DP_HZXM_Protocol::CfgParsedItem(bool sysInfo, _NPC_S_PVM_DP_HZXM_CFG_ITEM* item) {
  // Both answer layouts end their fixed part with a four-byte text length, and the JSON text
  // follows directly. They differ only in the size of that part.
  const size_t fixed = sysInfo ? NPC_D_HZXM_REC_SYSINFO_FIXED : NPC_D_HZXM_REC_CONFIG_FIXED;
  const size_t at = NPC_D_PVM_DP_HZXM_HEAD_LEN + fixed;
  const NPC_INT n = NPC_F_PVM_DP_HZXM_RecInt(vRecord_, fixed - 4);
  // The order of the tests matters: a negative length would become huge as size_t, and the
  // subtraction would wrap if the record were shorter than the text's offset. With 100 bytes
  // behind the offset, a length of 100 passes and 101 fails.
  if (n < 0 || vRecord_.size() < at || vRecord_.size() - at < size_t(n)) return false;
  // The parser takes a C string, and the copy gives the text the terminator that the record need
  // not have.
  std::string text(reinterpret_cast<const char*>(vRecord_.data() + at), size_t(n));
  return NPC_F_PVM_DP_HZXM_PPR_ParserCfgAnswer(text.c_str(), sysInfo, item);
}

// DoConfigAnswer leaves by many returns, so the queue is moved on here, once, whichever way it
// went.
void NPC_C_PVM_DP_HZXM_Protocol::DoProData_ConfigAnswer(Dev& dev, NPC_WORD id) {
  npc::InfoF("XM configuration answer %u, %zu bytes", unsigned(id), vRecord_.size());
  DoConfigAnswer(dev, id);
  // An order finished by this answer lets the next one start at once.
  NPC_F_PVM_HZXM_CFG_DoCfgRequList(dev);
}

void NPC_C_PVM_DP_HZXM_Protocol::DoConfigAnswer(Dev& dev, NPC_WORD id) {
  // A request's time is taken before it goes out: whoever sees the request
  // (the device, a test about to move the clock) finds its start set.
  const uint64_t sentAt = Now();
  const bool current = !dev.vCfgRequData.empty();
  const bool set = current && RdLe32(dev.vCfgRequData.data()) == NPC_D_PVM_ORDER_SET_CONFIG;
  const NPC_INT funcId = CfgFuncId(dev);
  // Ret as placed in the time and disk answers. Title answers keep theirs at another offset, which
  // is read in their own case.
  const NPC_INT ret = NPC_F_PVM_DP_HZXM_RecInt(vRecord_, NPC_D_HZXM_REC_SIDRET_RET);
  // These answers may belong to several functions. Their handlers check for themselves whether the
  // item fits the current order, so they leave before the one-function test below.
  switch (id) {
    case NPC_D_PVM_DP_HZXM_C3_CONFIG_GET_RSP:
      NPC_F_PVM_HZXM_PR_DoGetCfgRespMsg(dev);
      return;
    case NPC_D_PVM_DP_HZXM_C3_CONFIG_SET_RSP:
    case NPC_D_PVM_DP_HZXM_C3_CONFIG_CHANNELTILE_SET_RSP:
      NPC_F_PVM_HZXM_PR_DoSetCfgRespMsg(dev);
      return;
    case NPC_D_PVM_DP_HZXM_C2_SYSINFO_RSP:
      DoSysInfoResp(dev);
      return;
    default: break;
  }
  // Time, disk and titles: each belongs to one function only.
  const NPC_INT want = id == NPC_D_PVM_DP_HZXM_C3_CONFIG_CHANNELTILE_GET_RSP ? NPC_D_PVM_CFG_FUNCID_CH_NAME
                       : id == NPC_D_PVM_DP_HZXM_C19_DSIKMANAGER_RSP       ? NPC_D_PVM_CFG_FUNCID_DISK_FORMAT
                                                                           : NPC_D_PVM_CFG_FUNCID_DEV_SYS_TIME;
  // An answer counts only if its function is being served and its direction fits: a time query
  // belongs to a read, the time and disk confirmations to a write. The title list is not tied to a
  // direction, because both reading and writing titles ask for it.
  if (!current || funcId != want ||
      (id == NPC_D_PVM_DP_HZXM_C18_TIMEQUERY_RSP && set) || (id == NPC_D_PVM_DP_HZXM_C18_SYSMANAGER_RSP && !set) ||
      (id == NPC_D_PVM_DP_HZXM_C19_DSIKMANAGER_RSP && !set)) {
    npc::LogF(2, "XM device %s:%u: answer %u belongs to no current configuration order, dropped.",
              dev.sAddress.c_str(), unsigned(dev.usPort), unsigned(id));
    return;
  }
  switch (id) {
    case NPC_D_PVM_DP_HZXM_C18_SYSMANAGER_RSP:
    case NPC_D_PVM_DP_HZXM_C19_DSIKMANAGER_RSP:
      // A refusal by the device is reported as 110, which sets it apart from 112 for a request
      // that never started or timed out.
      CfgAnswer(dev, ret == NPC_D_PVM_DP_HZXM_RET_OK ? 0 : 110);
      return;
    case NPC_D_PVM_DP_HZXM_C18_TIMEQUERY_RSP: {
      if (ret != NPC_D_PVM_DP_HZXM_RET_OK) {
        CfgAnswer(dev, 220);
        return;
      }
      uint8_t t[12] = {};
      const size_t at = NPC_D_PVM_DP_HZXM_HEAD_LEN + NPC_D_HZXM_REC_TIME_VALUE;
      if (vRecord_.size() >= at + sizeof(t)) std::memcpy(t, vRecord_.data() + at, sizeof(t));
      CfgAnswerData(dev, 0, t, sizeof(t));
      return;
    }
    case NPC_D_PVM_DP_HZXM_C3_CONFIG_CHANNELTILE_GET_RSP: {
      const NPC_INT titlesRet = NPC_F_PVM_DP_HZXM_RecInt(vRecord_, NPC_D_HZXM_REC_NAMESID_RET);
      // The clamp bounds both loops below, whatever count the record holds; a negative one becomes
      // 0.
      const NPC_INT count = std::clamp(NPC_F_PVM_DP_HZXM_RecInt(vRecord_, NPC_D_HZXM_REC_TITLES_COUNT), 0,
                                       NPC_INT(NPC_D_HZXM_MAX_TITLES));
      if (!set) {
        if (titlesRet != NPC_D_PVM_DP_HZXM_RET_OK) {
          CfgAnswer(dev, 220);
          return;
        }
        uint8_t rec[NPC_D_HZXM_CFG_CHNAME_LEN] = {};
        // The first word of the caller's data is handed back at the head of the record, ahead of
        // the titles.
        if (CfgDataLen(dev) >= 4) std::memcpy(rec, dev.vCfgRequData.data() + kCfgData, 4);
        for (NPC_INT i = 0; i < count; ++i) {
          // Titles lie in slots of 64 bytes behind that first word: title 2 starts at 4 + 128 =
          // 132. At most 63 bytes are copied, so the zeroed slot keeps its terminator. Slots past
          // the count stay blank.
          std::string t = NPC_F_PVM_DP_HZXM_RecText(vRecord_, NPC_D_HZXM_REC_TITLES_LIST + 64 * size_t(i), 64);
          std::memcpy(rec + 4 + 64 * size_t(i), t.data(), std::min<size_t>(t.size(), 63));
        }
        CfgAnswerData(dev, 0, rec, sizeof(rec));
        return;
      }
      // Once the titles have been sent the state is 2, and a repeated list answer must not send
      // them a second time.
      if (dev.iCfgRequState != 1) {
        npc::LogF(2, "NPC_F_PVM_HZXM_PR_DoChannelTitleResp iCfgRequState error.");
        return;
      }
      if (titlesRet != NPC_D_PVM_DP_HZXM_RET_OK) {
        // Title writes tell their two failures apart: 300 if the device refused the list, 301 if
        // the write could not be sent.
        CfgAnswer(dev, 300);
        return;
      }
      // As many titles as the device has, taken from the order's record.
      std::vector<std::string> titles;
      const uint8_t* rec = dev.vCfgRequData.data() + kCfgData;
      // CfgStartWrite has made sure that the record is there in full. If the device reports 4
      // titles, the first 4 slots are sent and the others ignored.
      for (NPC_INT i = 0; i < count; ++i) titles.push_back(npc::RdFixedStr(rec + 4 + 64 * size_t(i), 64));
      if (!SendOrderRequest(dev, NPC_D_PVM_DP_HZXM_C3_CONFIG_CHANNELTILE_SET,
                            NPC_F_PVM_DP_HZXM_PGT_Generate_C3_CONFIG_CHANNELTILE_SET(vWork_.data(), vWork_.size(),
                                                                                     titles, dev.sSessionId.c_str()),
                            "NPC_F_PVM_HZXM_PR_DoChannelTitleResp")) {
        CfgAnswer(dev, 301);
        return;
      }
      // From here on, only the confirmation of the titles write can finish the order; the clock
      // starts again for it.
      dev.iCfgRequState = 2;
      dev.tCfgRequStateTime = sentAt;
      return;
    }
    default: return;
  }
}

// Receives an answer to an item read, whichever order asked for it, keeps a DHCP table for later
// and passes the item on according to whether the current order reads or writes.
void NPC_C_PVM_DP_HZXM_Protocol::NPC_F_PVM_HZXM_PR_DoGetCfgRespMsg(Dev& dev) {
  _NPC_S_PVM_DP_HZXM_CFG_ITEM item;
  // An unreadable answer does not end the order. A usable one may still come, and failing that the
  // timer answers.
  if (!CfgParsedItem(false, &item)) {
    npc::LogF(2, "NPC_F_PVM_HZXM_PR_DoGetCfgRespMsg answer not readable, dropped.");
    return;
  }
  // Both flows that read the DHCP table use it later.
  if (item.iRet == NPC_D_PVM_DP_HZXM_RET_OK && item.iKind == NPC_D_HZXM_CFG_KIND_NETDHCP) {
    dev.tNetDhcp = item.tDhcp;
    dev.bIfGetNetDhcp = true;
  }
  if (dev.vCfgRequData.empty()) {
    dev.iCfgRequState = 0;
    return;
  }
  const NPC_DWORD orderId = RdLe32(dev.vCfgRequData.data());
  if (orderId == NPC_D_PVM_ORDER_GET_CONFIG)
    NPC_F_PVM_HZXM_PR_DoGetCfgResp_GetFunc(dev, item);
  else if (orderId == NPC_D_PVM_ORDER_SET_CONFIG)
    NPC_F_PVM_HZXM_PR_DoGetCfgResp_SetFunc(dev, item);
  else
    npc::LogF(2, "NPC_F_PVM_HZXM_PR_DoGetCfgRespMsg iMsgId error.");
}

// Completes a read: the item is converted to the caller's record and sent up. Items that do not
// belong to the function are dropped and the order goes on waiting.
void NPC_C_PVM_DP_HZXM_Protocol::NPC_F_PVM_HZXM_PR_DoGetCfgResp_GetFunc(Dev& dev, const _NPC_S_PVM_DP_HZXM_CFG_ITEM& item) {
  const NPC_INT funcId = CfgFuncId(dev);
  // Tested before the kind, so a refusal ends the read whichever of its items was refused.
  if (item.iRet != NPC_D_PVM_DP_HZXM_RET_OK) {
    npc::InfoF("XM configuration read of function %d failed: Ret %d", funcId, item.iRet);
    CfgAnswer(dev, 1);
    return;
  }
  if (item.iKind == NPC_D_HZXM_CFG_KIND_NETDHCP) {
    npc::LogF(2, "DHCP table read.");
    return;  // the item read that follows answers
  }
  if (item.iKind == NPC_D_HZXM_CFG_KIND_BLIND || item.iKind == NPC_D_HZXM_CFG_KIND_LOSS) {
    npc::LogF(2, "NPC_F_PVM_HZXM_PR_DoGetCfgResp_GetFunc iCfgType error.");
    return;
  }
  const NPC_INT owner = FuncOfKind(item.iKind);
  if (owner == 0) return;
  // For example, a late e-mail item that arrives while a codec read is being served: its owner is
  // the e-mail function, so it is dropped and the codec read keeps waiting.
  if (owner != funcId) {
    npc::LogF(2, "NPC_F_PVM_HZXM_PR_DoGetCfgResp_GetFunc item of kind %d is not for function %d.", item.iKind, funcId);
    return;
  }
  npc::InfoF("XM configuration read of function %d succeeded", funcId);
  const uint8_t* orderData = dev.vCfgRequData.data() + kCfgData;
  const size_t orderLen = CfgDataLen(dev);
  // Starts the answer from the caller's own data, so whatever the fill function leaves alone goes
  // back as it was sent. If the order has 4 bytes and the record needs more, the first 4 are the
  // caller's and the rest zero; surplus data is cut off.
  auto fromOrder = [&](size_t n) {
    Bytes d(n, 0);
    std::memcpy(d.data(), orderData, std::min(n, orderLen));
    return d;
  };
  switch (item.iKind) {
    case NPC_D_HZXM_CFG_KIND_NETCOMMON: {
      Bytes d = fromOrder(NPC_D_HZXM_CFG_NETCOMMON_LEN);
      // A null table tells the fill function that no DHCP table has been read from this device so
      // far.
      NPC_F_PVM_DP_HZXM_FillNetCommon(item.tNetCommon, dev.bIfGetNetDhcp ? &dev.tNetDhcp : nullptr, d.data());
      CfgAnswerData(dev, 0, d.data(), d.size());
      return;
    }
    case NPC_D_HZXM_CFG_KIND_WIFI: {
      Bytes d = fromOrder(NPC_D_HZXM_CFG_WIFI_LEN);
      NPC_F_PVM_DP_HZXM_FillWifi(item.tWifi, dev.bIfGetNetDhcp ? &dev.tNetDhcp : nullptr, d.data());
      CfgAnswerData(dev, 0, d.data(), d.size());
      return;
    }
    case NPC_D_HZXM_CFG_KIND_ENCODE: {
      if (orderLen != NPC_D_HZXM_CFG_CODEC_LEN) {
        npc::LogF(2, "NPC_F_PVM_HZXM_PR_DoGetCfgRspGetFunc_DEV_CODEC pCfgRequDataBuf or iCfgRequDataLen error.");
        return;
      }
      Bytes d = fromOrder(NPC_D_HZXM_CFG_CODEC_LEN);
      // The result of the fill goes up together with the record, so this read can carry a code
      // other than 0 and still have data.
      NPC_INT result = NPC_F_PVM_DP_HZXM_FillCodec(item, d.data());
      CfgAnswerData(dev, result, d.data(), d.size());
      return;
    }
    case NPC_D_HZXM_CFG_KIND_EMAIL: {
      // From here on, the records start from zeros and not from the caller's data: they are
      // written from the device's item alone.
      Bytes d(NPC_D_HZXM_CFG_EMAIL_LEN, 0);
      NPC_F_PVM_DP_HZXM_EmailRecord(item.tEmail).Write(d.data());
      CfgAnswerData(dev, 0, d.data(), d.size());
      return;
    }
    case NPC_D_HZXM_CFG_KIND_MOTION: {
      Bytes d(NPC_D_HZXM_CFG_MOTION_LEN, 0);
      NPC_F_PVM_DP_HZXM_MotionRecord(item.tMotion).Write(d.data());
      CfgAnswerData(dev, 0, d.data(), d.size());
      return;
    }
    case NPC_D_HZXM_CFG_KIND_PROBE: {
      Bytes d(NPC_D_HZXM_CFG_PROBE_LEN, 0);
      NPC_F_PVM_DP_HZXM_ProbeRecord(item.tProbe).Write(d.data());
      CfgAnswerData(dev, 0, d.data(), d.size());
      return;
    }
    case NPC_D_HZXM_CFG_KIND_CAMERA_PARAM: {
      Bytes d(NPC_D_HZXM_CFG_CAMERA_PARAM_LEN, 0);
      _NPC_S_PVM_IMD_CFG_CAMERA_PARAM{item.iCameraChannel, item.iPictureFlip}.Write(d.data());
      CfgAnswerData(dev, 0, d.data(), d.size());
      return;
    }
    case NPC_D_HZXM_CFG_KIND_VIDEO_WIDGET: {
      _NPC_S_PVM_IMD_CFG_DEV_VIDEO_WIDGET_TABLE t;
      // The count is taken from the list itself, so the two agree in the record that is written.
      t.iNum = NPC_INT(item.vWidget.size());
      t.vChannel = item.vWidget;
      Bytes d(NPC_D_HZXM_CFG_VIDEOWIDGET_LEN, 0);
      t.Write(d.data());
      CfgAnswerData(dev, 0, d.data(), d.size());
      return;
    }
    default: return;
  }
}

// Middle step of a read-modify-write: takes the device's present item, puts the order's values
// into it and sends it back. Wi-Fi takes its own path, as it may need a scan first and may write
// two items.
void NPC_C_PVM_DP_HZXM_Protocol::NPC_F_PVM_HZXM_PR_DoGetCfgResp_SetFunc(Dev& dev, const _NPC_S_PVM_DP_HZXM_CFG_ITEM& item) {
  // A request's time is taken before it goes out: whoever sees the request
  // (the device, a test about to move the clock) finds its start set.
  const uint64_t sentAt = Now();
  const NPC_INT funcId = CfgFuncId(dev);
  // State 1 is the only one in which a read answer may start the write. A repeated answer after
  // the write has gone out finds state 2 and is dropped instead of writing again.
  if (dev.iCfgRequState != 1 || dev.iCfgRequModifyCfgFuncId != funcId) {
    npc::LogF(2, "NPC_F_PVM_HZXM_PR_DoGetCfgResp_SetFunc iCfgRequState error.");
    return;
  }
  if (item.iRet != NPC_D_PVM_DP_HZXM_RET_OK) {
    npc::InfoF("XM configuration read for the write of function %d failed: Ret %d", funcId, item.iRet);
    NPC_F_PVM_HZXM_PR_SendSetCfgRespResultToUp(dev, 1);
    return;
  }
  if (FuncOfKind(item.iKind) != funcId) return;  // the DHCP answer first, or another item
  const uint8_t* data = dev.vCfgRequData.data() + kCfgData;
  if (funcId == NPC_D_PVM_CFG_FUNCID_NETWORK_WIFI) {
    // Kept on the device because the write may have to wait for the scan; the new object is then
    // built on these values.
    dev.tNetWifi = item.tWifi;
    const bool enable = RdLe32(data + NPC_D_HZXM_CFG_WIFI_ENABLE) != 0;
    const std::string ssid = npc::RdFixedStr(data + NPC_D_HZXM_CFG_WIFI_SSID, 32);
    // A scan is needed only to join a different network, whose authentication and encryption are
    // not yet known. If the device is on "home", an order for "home" or one that turns Wi-Fi off
    // is written at once; one for "office" scans first.
    if (!enable || ssid == item.tWifi.sSSID) {
      NPC_F_PVM_DP_HZXM_PR_SetWifiQueryResp(dev, nullptr);
      return;
    }
    if (!SendItemRead(dev, NPC_D_PVM_DP_HZXM_C2_SYSINFO_REQ, "WifiAP", "NPC_F_PVM_HZXM_PR_DoGetCfgResp_SetFunc")) {
      npc::LogF(2, "NPC_F_PVM_HZXM_PR_DoGetCfgResp_SetFunc NPC_F_PVM_HZXM_PRO_SendXmProData_C2_SYSINFO_REQ fail.");
      NPC_F_PVM_HZXM_PR_SendSetCfgRespResultToUp(dev, 11);
      return;
    }
    // The state stays 1, which is what DoSysInfoResp requires of a scan answer. Only the clock
    // starts again, to give the scan its full time.
    dev.tCfgRequStateTime = sentAt;
    return;
  }
  npc::InfoF("XM configuration: changing the parameters of function %d", funcId);
  // The answer's text, as the device sent it.
  const size_t fixed = NPC_D_HZXM_REC_CONFIG_FIXED;
  const NPC_INT n = NPC_F_PVM_DP_HZXM_RecInt(vRecord_, fixed - 4);
  const size_t at = NPC_D_PVM_DP_HZXM_HEAD_LEN + fixed;
  // Stricter than CfgParsedItem, which lets a zero length through to the parser: here there has to
  // be text to change. The changes are made to the device's raw text, not to the parsed item.
  if (n <= 0 || vRecord_.size() < at || vRecord_.size() - at < size_t(n)) {
    npc::LogF(2, "NPC_F_PVM_HZXM_PR_DoGetCfgResp_SetFunc JSON text length error.");
    NPC_F_PVM_HZXM_PR_SendSetCfgRespResultToUp(dev, 2);
    return;
  }
  const std::string json(reinterpret_cast<const char*>(vRecord_.data() + at), size_t(n));
  std::string out;
  bool ok = false;
  // Each Read takes a record from the held order at fixed offsets, covered by the length test in
  // CfgStartWrite.
  switch (funcId) {
    case NPC_D_PVM_CFG_FUNCID_DEV_ALARM_MOTION_DETECT:
      ok = NPC_F_PVM_DP_HZXM_PR_ModifyJsonMsg_MOTION_DETECT(
          json.c_str(), _NPC_S_PVM_IMD_CFG_DEV_ALARM_MOTION_DETECT::Read(data), &out);
      break;
    case NPC_D_PVM_CFG_FUNCID_DEV_ALARM_PROBE:
      ok = NPC_F_PVM_DP_HZXM_PR_ModifyJsonMsg_PROBE(json.c_str(), _NPC_S_PVM_IMD_CFG_DEV_ALARM_PROBE::Read(data), &out);
      break;
    case NPC_D_PVM_CFG_FUNCID_CAMERA_PARAM:
      ok = NPC_F_PVM_DP_HZXM_PR_ModifyJsonMsg_CAMERA_PARAM(json.c_str(), _NPC_S_PVM_IMD_CFG_CAMERA_PARAM::Read(data),
                                                           &out);
      break;
    case NPC_D_PVM_CFG_FUNCID_DEV_ALARM_EMAIL:
      ok = NPC_F_PVM_DP_HZXM_PR_ModifyJsonMsg_DEV_EMAIL(json.c_str(), _NPC_S_PVM_IMD_CFG_DEV_NETWORK_EMAIL::Read(data),
                                                        &out);
      break;
    case NPC_D_PVM_CFG_FUNCID_DEV_AVENC_VIDEOWIDGET:
      ok = NPC_F_PVM_DP_HZXM_PR_ModifyJsonMsg_DEV_VideoWidget(
          json.c_str(), _NPC_S_PVM_IMD_CFG_DEV_VIDEO_WIDGET_TABLE::Read(data), &out);
      break;
    default:
      npc::LogF(2, "NPC_F_PVM_HZXM_PR_DoGetCfgResp_SetFunc iCfgRequModifyCfgFuncId error.");
      return;
  }
  if (!ok) {
    npc::LogF(2, "NPC_F_PVM_HZXM_PR_DoGetCfgResp_SetFunc changing the JSON of function %d failed.", funcId);
    NPC_F_PVM_HZXM_PR_SendSetCfgRespResultToUp(dev, 2);
    return;
  }
  if (!SendOrderRequest(dev, NPC_D_PVM_DP_HZXM_C3_CONFIG_SET, out.c_str(), "NPC_F_PVM_HZXM_PR_DoGetCfgResp_SetFunc")) {
    npc::LogF(2, "NPC_F_PVM_HZXM_PR_DoGetCfgResp_SetFunc write request not sent.");
    NPC_F_PVM_HZXM_PR_SendSetCfgRespResultToUp(dev, 2);
    return;
  }
  npc::InfoF("XM configuration: write request of function %d sent, %zu bytes", funcId, out.size());
  // Remembered so that a confirmation naming a different item can be told from the one for this
  // write.
  dev.sCfgWriteName = item.sName;
  dev.iCfgRequState = 2;
  dev.tCfgRequStateTime = sentAt;
}

// Sorts confirmations of writes: serial-port ones are ignored, late Wi-Fi ones are counted off,
// and one that fits the current write in type, state and name ends the order.
void NPC_C_PVM_DP_HZXM_Protocol::NPC_F_PVM_HZXM_PR_DoSetCfgRespMsg(Dev& dev) {
  const NPC_INT ret = NPC_F_PVM_DP_HZXM_RecInt(vRecord_, NPC_D_HZXM_REC_SIDNAME_RET);
  // The message id stands at offset 14 of the head. Confirmations of title writes have another
  // layout, so no item name is read from them.
  const bool itemAnswer = npc::RdLe16(vRecord_.data() + 14) == NPC_D_PVM_DP_HZXM_C3_CONFIG_SET_RSP;
  const std::string name = itemAnswer ? NPC_F_PVM_DP_HZXM_RecText(vRecord_, NPC_D_HZXM_REC_SIDNAME_NAME, 32) : "";
  // The serial-port setting is written with the same message; its answer
  // belongs to no configuration order.
  if (name.rfind("Uart.", 0) == 0) return;
  if (dev.vCfgRequData.empty()) {
    // No order is current but answers are due: this one belongs to a Wi-Fi write already answered.
    // It is counted off whatever its Ret. After a DHCP and a Wi-Fi write the count goes from 2 to
    // 1 to 0, and then the queue may move.
    if (dev.iCfgDrainAnswers > 0) {
      --dev.iCfgDrainAnswers;
      npc::InfoF("XM configuration: late item-write answer (Ret %d) taken; %d still due", ret, dev.iCfgDrainAnswers);
      if (dev.iCfgDrainAnswers == 0) NPC_F_PVM_HZXM_CFG_DoCfgRequList(dev);
      return;
    }
    npc::InfoF("NPC_F_PVM_HZXM_PR_DoSetCfgRespMsg pCfgRequDataBuf error.");
    return;
  }
  if (RdLe32(dev.vCfgRequData.data()) != NPC_D_PVM_ORDER_SET_CONFIG) {
    npc::InfoF("NPC_F_PVM_HZXM_PR_DoSetCfgRespMsg iMsgId error.");
    return;
  }
  // In state 1 nothing has been written for this order yet, so a confirmation cannot be its own.
  if (dev.iCfgRequState != 2) {
    npc::InfoF("NPC_F_PVM_HZXM_PR_DoSetCfgRespMsg iCfgRequState error.");
    return;
  }
  // A 1047 answers only the titles write, a 1041 only the item writes.
  const bool titles = CfgFuncId(dev) == NPC_D_PVM_CFG_FUNCID_CH_NAME;
  const bool titlesAnswer = npc::RdLe16(vRecord_.data() + 14) == NPC_D_PVM_DP_HZXM_C3_CONFIG_CHANNELTILE_SET_RSP;
  if (titles != titlesAnswer) {
    npc::InfoF("NPC_F_PVM_HZXM_PR_DoSetCfgRespMsg answer of another write, dropped.");
    return;
  }
  // A named answer for another item is not this write's.
  if (!titles && !name.empty() && name != dev.sCfgWriteName) {
    npc::InfoF("NPC_F_PVM_HZXM_PR_DoSetCfgRespMsg answer for another item, dropped.");
    return;
  }
  // The two layouts keep Ret at different offsets, so it is chosen by the type of the answer.
  const NPC_INT r = titlesAnswer ? NPC_F_PVM_DP_HZXM_RecInt(vRecord_, NPC_D_HZXM_REC_NAMESID_RET) : ret;
  if (r == NPC_D_PVM_DP_HZXM_RET_OK)
    npc::InfoF("XM configuration write of function %d succeeded", CfgFuncId(dev));
  else
    npc::InfoF("XM configuration write of function %d failed: Ret %d", CfgFuncId(dev), r);
  NPC_F_PVM_HZXM_PR_SendSetCfgRespResultToUp(dev, r == NPC_D_PVM_DP_HZXM_RET_OK ? 0 : 1);
}

// Handles the system information answers. They serve the access-point list and storage reads, and
// also the scan in the middle of a Wi-Fi write.
void NPC_C_PVM_DP_HZXM_Protocol::DoSysInfoResp(Dev& dev) {
  _NPC_S_PVM_DP_HZXM_CFG_ITEM item;
  if (!CfgParsedItem(true, &item)) {
    npc::LogF(2, "NPC_F_PVM_HZXM_DoSysInfoResp answer not readable, dropped.");
    return;
  }
  if (dev.vCfgRequData.empty()) {
    npc::LogF(2, "NPC_F_PVM_HZXM_DoSysInfoResp no current configuration order, dropped.");
    return;
  }
  const bool set = RdLe32(dev.vCfgRequData.data()) == NPC_D_PVM_ORDER_SET_CONFIG;
  const NPC_INT funcId = CfgFuncId(dev);
  if (set) {
    // The access-point scan of a Wi-Fi write.
    if (funcId != NPC_D_PVM_CFG_FUNCID_NETWORK_WIFI || dev.iCfgRequState != 1 ||
        (item.iRet == NPC_D_PVM_DP_HZXM_RET_OK && item.iKind != NPC_D_HZXM_CFG_KIND_WIFIAP))
      return;
    // A scan that the device refused also gets here, whatever its kind. Without a matching access
    // point, the write goes on with the authentication, encryption and network type that the
    // device had.
    const std::string ssid = npc::RdFixedStr(dev.vCfgRequData.data() + kCfgData + NPC_D_HZXM_CFG_WIFI_SSID, 32);
    const _NPC_S_PVM_DP_HZXM_PRO_BODY_CFG_WIFIAP_INFO* found = nullptr;
    // The first entry with the wanted name wins, and no more than 64 are looked at. The pointer
    // refers into the local item, so it must not outlive this call.
    for (size_t i = 0; i < item.vWifiAp.size() && i < 64 && found == nullptr; ++i)
      if (item.vWifiAp[i].sSSID == ssid) found = &item.vWifiAp[i];
    NPC_F_PVM_DP_HZXM_PR_SetWifiQueryResp(dev, found);
    return;
  }
  if (funcId == NPC_D_PVM_CFG_FUNCID_WIFI_AP_LIST || funcId == NPC_D_PVM_CFG_FUNCID_STORAGE_INFO) {
    if (item.iRet != NPC_D_PVM_DP_HZXM_RET_OK) {
      CfgAnswer(dev, 1);
      return;
    }
    // Function and kind must agree. An answer of the other kind sends nothing, and the order waits
    // on for its own or for the timer.
    if (funcId == NPC_D_PVM_CFG_FUNCID_WIFI_AP_LIST && item.iKind == NPC_D_HZXM_CFG_KIND_WIFIAP) {
      Bytes d = NPC_F_PVM_DP_HZXM_FillWifiAp(item.vWifiAp);
      CfgAnswerData(dev, 0, d.data(), d.size());
    } else if (funcId == NPC_D_PVM_CFG_FUNCID_STORAGE_INFO && item.iKind == NPC_D_HZXM_CFG_KIND_STORAGE) {
      uint8_t d[NPC_D_HZXM_CFG_STORAGE_LEN] = {};
      NPC_F_PVM_DP_HZXM_FillStorage(item.vPartition, d);
      CfgAnswerData(dev, 0, d, sizeof(d));
    }
  }
}

// Writes the stored DHCP table back as a whole, so the caller changes dev.tNetDhcp first. The
// result tells whether a confirmation is to be expected.
bool NPC_C_PVM_DP_HZXM_Protocol::NPC_F_PVM_DP_HZXM_PR_SendCfgDhcpRequMsg(Dev& dev) {
  std::string text = "{ \"Name\" : \"NetWork.NetDHCP\", \"NetWork.NetDHCP\" : [ ";
  for (NPC_INT i = 0; i < NPC_D_HZXM_MAX_DHCP; ++i) {
    // The array is sent at its full size. Slots past iNum go out disabled and with an empty
    // interface name, and their stored contents are not used.
    const bool have = i < dev.tNetDhcp.iNum;
    const auto& e = dev.tNetDhcp.aEntry[size_t(i)];
    if (i) text += ", ";
    text += std::string("{ \"Enable\" : ") + (have && e.bEnable ? "true" : "false") + ", \"Interface\" : \"" +
            NPC_F_PVM_DP_HZXM_PGT_EscapeJson(have ? e.sInterface.c_str() : "") + "\" }";
  }
  text += " ], \"SessionID\" : \"" + NPC_F_PVM_DP_HZXM_PGT_EscapeJson(dev.sSessionId.c_str()) + "\" }";
  const bool sent = SendOrderRequest(dev, NPC_D_PVM_DP_HZXM_C3_CONFIG_SET, text.c_str(),
                                     "NPC_F_PVM_DP_HZXM_PR_SendCfgDhcpRequMsg");
  npc::InfoF("XM configuration: DHCP write request %s", sent ? "sent" : "not sent");
  return sent;
}

// Last step of a Wi-Fi write, reached directly or after the scan. It lays the order's values over
// the device's stored settings, writes the DHCP table if that must change, then writes the Wi-Fi
// object and answers the order. A null access point means that no scan was made or no name
// matched.
void NPC_C_PVM_DP_HZXM_Protocol::NPC_F_PVM_DP_HZXM_PR_SetWifiQueryResp(
    Dev& dev, const _NPC_S_PVM_DP_HZXM_PRO_BODY_CFG_WIFIAP_INFO* ap) {
  if (dev.vCfgRequData.size() < kCfgData + NPC_D_HZXM_CFG_WIFI_LEN) return;
  const uint8_t* data = dev.vCfgRequData.data() + kCfgData;
  // Works on a copy. When Wi-Fi is being turned off, network name, key and the values below stay
  // as the device reported them and only Enable changes.
  _NPC_S_PVM_DP_HZXM_PRO_BODY_CFG_NETWORK_WIFI w = dev.tNetWifi;
  w.bEnable = RdLe32(data + NPC_D_HZXM_CFG_WIFI_ENABLE) != 0;
  if (w.bEnable) {
    w.sSSID = npc::RdFixedStr(data + NPC_D_HZXM_CFG_WIFI_SSID, 32);
    w.sKeys = npc::RdFixedStr(data + NPC_D_HZXM_CFG_WIFI_KEY, 32);
    if (ap != nullptr) {
      // The scan tells how the new network is secured; the stored values describe the old one. The
      // channel is set to 0, not taken from the scan.
      w.sAuth = ap->sAuth;
      w.sEncrypType = ap->sEncrypType;
      w.sNetType = ap->sNetType;
      w.iChannel = 0;
    }
  }
  // Counts the requests really sent, as each one brings a confirmation that must be awaited before
  // the next order.
  NPC_INT writes = 0;
  // Without this flag, the DHCP table is left alone and the address, mask and gateway go back as
  // they were read.
  if (RdLe32(data + NPC_D_HZXM_CFG_WIFI_SETNET) != 0) {
    npc::InfoF("pSetCfgDevWifi->bIfSetNetParam yes.");
    if (dev.bIfGetNetDhcp) {
      npc::InfoF("pSetCfgDevWifi->bIfGetNetDhcp yes.");
      const bool want = RdLe32(data + NPC_D_HZXM_CFG_WIFI_DHCP) != 0;
      for (NPC_INT i = 0; i < dev.tNetDhcp.iNum && i < NPC_D_HZXM_MAX_DHCP; ++i) {
        auto& e = dev.tNetDhcp.aEntry[size_t(i)];
        if (e.sInterface != "eth2") continue;
        // The table is written only if the setting differs: if DHCP is already on and the order
        // wants it on, one write goes out instead of two. The stored entry has to change before
        // the call, since the request text is made from the stored table.
        if (e.bEnable != want) {
          e.bEnable = want;
          if (NPC_F_PVM_DP_HZXM_PR_SendCfgDhcpRequMsg(dev)) ++writes;
        }
        break;
      }
    } else {
      npc::InfoF("pSetCfgDevWifi->bIfGetNetDhcp no.");
    }
    w.sHostIP = npc::RdFixedStr(data + NPC_D_HZXM_CFG_WIFI_IP, 16);
    w.sSubmask = npc::RdFixedStr(data + NPC_D_HZXM_CFG_WIFI_MASK, 16);
    w.sGateWay = npc::RdFixedStr(data + NPC_D_HZXM_CFG_WIFI_GATEWAY, 16);
  } else {
    npc::InfoF("pSetCfgDevWifi->bIfSetNetParam no.");
  }
  using E = std::string;
  // Network names and keys are free text, and a quote or backslash in one would otherwise break
  // the JSON.
  auto esc = [](const std::string& s) { return NPC_F_PVM_DP_HZXM_PGT_EscapeJson(s.c_str()); };
  const E text = "{ \"Name\" : \"NetWork.Wifi\", \"NetWork.Wifi\" : { \"Auth\" : \"" + esc(w.sAuth) +
                 "\", \"Channel\" : " + std::to_string(w.iChannel) + ", \"Enable\" : " + (w.bEnable ? "true" : "false") +
                 ", \"EncrypType\" : \"" + esc(w.sEncrypType) + "\", \"GateWay\" : \"" + XmAddr(w.sGateWay) +
                 "\", \"HostIP\" : \"" + XmAddr(w.sHostIP) + "\", \"KeyType\" : 1, \"Keys\" : \"" + esc(w.sKeys) +
                 "\", \"NetType\" : \"" + esc(w.sNetType) + "\", \"SSID\" : \"" + esc(w.sSSID) +
                 "\", \"Submask\" : \"" + XmAddr(w.sSubmask) + "\" }, \"SessionID\" : \"" + esc(dev.sSessionId) +
                 "\" }";
  const uint64_t sentAt = Now();  // before the request goes out
  const bool sent = SendOrderRequest(dev, NPC_D_PVM_DP_HZXM_C3_CONFIG_SET, text.c_str(),
                                     "NPC_F_PVM_DP_HZXM_PR_SetWifiQueryResp");
  npc::InfoF("XM configuration: Wi-Fi write request %s", sent ? "sent" : "not sent");
  if (sent) ++writes;
  // The order is answered now; its item-write answers are still to come
  // and are taken before the next order starts.
  dev.iCfgDrainAnswers = writes;
  // Starts the wait that DoCfgTimer limits; the order's own clock no longer applies once it has
  // been answered.
  dev.tCfgDrainTime = sentAt;
  // 0 means that the Wi-Fi request went out, not that the device accepted it; the Ret of its
  // confirmation is only logged. 22 means that it could not be sent, though a DHCP write sent
  // before it is still awaited.
  NPC_F_PVM_HZXM_PR_SendSetCfgRespResultToUp(dev, sent ? 0 : 22);
}
