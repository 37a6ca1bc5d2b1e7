// Alarm arming, configuration, passwords, serial port, users, custom
// commands, ability, reboot and stop, firmware upgrade, and the alarms a
// device reports unasked.
//
// Each order becomes one request on the order connection with a
// transaction; the table below says which request, which version gate,
// which order fields go where, and what the answer carries back.
#include <algorithm>
#include <cstring>

#include "npc/bus/NPC_PVM_Msg.h"
#include "npc/protocols/zvsp/NPC_PVM_DP_ZVSP_Protocol.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"

using npc::RdLe32;
using npc::WrLe32;

namespace {

constexpr size_t kOrderHead = _NPC_S_PVM_ORDER_MSG_HEAD::kSize;  // 24
const char* kVendorWemb = "wemb";

enum Gate : uint8_t {
  kGateNone,
  kGateOld,   // refused by devices of version 0x0203 and lower
  kGateWemb,  // refused by "wemb" devices below 0x0208
};

enum Shape : uint8_t {
  kAnsResult,       // the mapped result only
  kAnsConfig,       // 0x0902: data from 32, answer data at 36
  kAnsDefConfig,    // 0x0904: data from 36, answer data at 40
  kAnsExport,       // 0x0906: data from 28, answer data at 32
  kAnsCustom,       // 0x0A01: data from 28, answer data at 36
  kAnsAbility,      // 0x0B01: data from 32, answer data at 36
  kAnsRights,       // 0x0933: rights and channel rights into the 324-byte order
  kAnsVerInfo,      // 0x0B21: 16 bytes into the 52-byte order
  kAnsUpgradeReq,   // 0x0B22: the upgrade id into the 40-byte order
  kAnsProgress,     // 0x0B23, 0x0B24: a word into the 36-byte order
  kAnsUpgradeData,  // 0x0B25: the copy's first 36 bytes
};

enum FieldKind : uint8_t { kNone, kU32, kText32, kBlock256 };

struct Field {
  FieldKind kind;
  uint16_t src;  // order offset
  uint16_t dst;  // request offset
};

struct DevCmdRow {
  NPC_DWORD order;
  NPC_WORD request;
  Gate gate;
  bool loginHandle;  // the login handle at 20
  size_t need;       // least order length for the fixed fields (1001 below it)
  // Variable data: the order's bytes from tailFrom to its end go to the
  // request at tailTo, their count at tailLenAt (0: not written). bodyMin is
  // the least order length (2002 below it).
  size_t tailFrom, tailTo, tailLenAt, bodyMin;
  Shape shape;
  Field fields[6];
};

// Configuration get and set have their own block rules (below) but share
// the rest of the row.
constexpr DevCmdRow kDevCmds[] = {
    {NPC_D_PVM_ORDER_START_GET_ALARM, NPC_D_PVM_DP_ZVSP_P5_GUARD, kGateNone, true, 28, 0, 0, 0, 0, kAnsResult, {}},
    {NPC_D_PVM_ORDER_STOP_GET_ALARM, NPC_D_PVM_DP_ZVSP_P5_UNGUARD, kGateNone, true, 28, 0, 0, 0, 0, kAnsResult, {}},
    {NPC_D_PVM_ORDER_GET_CONFIG, NPC_D_PVM_DP_ZVSP_P9_GET_CONFIG, kGateNone, true, 28, 0, 0, 0, 36, kAnsConfig, {}},
    {NPC_D_PVM_ORDER_SET_CONFIG, NPC_D_PVM_DP_ZVSP_P9_SET_CONFIG, kGateNone, true, 28, 0, 0, 0, 36, kAnsResult, {}},
    {NPC_D_PVM_ORDER_GET_DEF_CONFIG, NPC_D_PVM_DP_ZVSP_P9_GET_DEF_CONFIG, kGateOld, true, 36, 0, 0, 0, 0, kAnsDefConfig,
     {{kU32, 28, 24}, {kU32, 32, 28}}},
    {NPC_D_PVM_ORDER_IEC_IMP_CONFIG, NPC_D_PVM_DP_ZVSP_P9_IEC_IMP_CONFIG, kGateOld, true, 28, 32, 28, 0, 33, kAnsResult, {}},
    {NPC_D_PVM_ORDER_IEC_EXP_CONFIG, NPC_D_PVM_DP_ZVSP_P9_IEC_EXP_CONFIG, kGateOld, true, 28, 0, 0, 0, 0, kAnsExport, {}},
    {NPC_D_PVM_ORDER_MODIFY_DEV_PWD, NPC_D_PVM_DP_ZVSP_P9_MODIFY_USER_PWD, kGateNone, false, 124, 0, 0, 0, 0, kAnsResult,
     {{kText32, 28, 20}, {kText32, 60, 52}, {kText32, 92, 84}}},
    {NPC_D_PVM_ORDER_COM_OPEN, NPC_D_PVM_DP_ZVSP_P9_COM_OPEN, kGateOld, true, 52, 0, 0, 0, 0, kAnsResult,
     {{kU32, 28, 24}, {kU32, 32, 28}, {kU32, 36, 32}, {kU32, 40, 36}, {kU32, 44, 40}, {kU32, 48, 44}}},
    {NPC_D_PVM_ORDER_COM_CLOSE, NPC_D_PVM_DP_ZVSP_P9_COM_CLOSE, kGateOld, true, 36, 0, 0, 0, 0, kAnsResult,
     {{kU32, 28, 24}, {kU32, 32, 28}}},
    {NPC_D_PVM_ORDER_COM_SEND_DATA, NPC_D_PVM_DP_ZVSP_P9_COM_SEND_DATA, kGateOld, true, 36, 40, 36, 32, 41, kAnsResult,
     {{kU32, 28, 24}, {kU32, 32, 28}}},
    {NPC_D_PVM_ORDER_UNS_ADD_USER, NPC_D_PVM_DP_ZVSP_P9_UNS_ADD_USER, kGateOld, true, 356, 0, 0, 0, 0, kAnsResult,
     {{kText32, 28, 24}, {kText32, 60, 56}, {kU32, 92, 88}, {kU32, 96, 92}, {kBlock256, 100, 96}}},
    {NPC_D_PVM_ORDER_UNS_DEL_USER, NPC_D_PVM_DP_ZVSP_P9_UNS_DEL_USER, kGateOld, true, 60, 0, 0, 0, 0, kAnsResult,
     {{kText32, 28, 24}}},
    {NPC_D_PVM_ORDER_UNS_GET_USER_POP, NPC_D_PVM_DP_ZVSP_P9_UNS_GET_USER_POP, kGateOld, true, 60, 0, 0, 0, 0, kAnsRights,
     {{kText32, 28, 24}}},
    {NPC_D_PVM_ORDER_UNS_SET_USER_POP, NPC_D_PVM_DP_ZVSP_P9_UNS_SET_USER_POP, kGateOld, true, 324, 0, 0, 0, 0, kAnsResult,
     {{kText32, 28, 24}, {kU32, 60, 56}, {kU32, 64, 60}, {kBlock256, 68, 64}}},
    {NPC_D_PVM_ORDER_CUSTOM, NPC_D_PVM_DP_ZVSP_PA_CUSTOM, kGateWemb, false, 36, 36, 28, 24, 0, kAnsCustom,
     {{kU32, 28, 20}}},
    {NPC_D_PVM_ORDER_RMY_QUERY_ABILITY, NPC_D_PVM_DP_ZVSP_PB_RMY_QUERY_ABILITY, kGateOld, true, 32, 0, 0, 0, 0, kAnsAbility,
     {{kU32, 28, 24}}},
    {NPC_D_PVM_ORDER_RMY_REBOOT, NPC_D_PVM_DP_ZVSP_PB_RMY_REBOOT, kGateOld, true, 28, 0, 0, 0, 0, kAnsResult, {}},
    {NPC_D_PVM_ORDER_RMY_STOP, NPC_D_PVM_DP_ZVSP_PB_RMY_STOP, kGateOld, true, 28, 0, 0, 0, 0, kAnsResult, {}},
    {NPC_D_PVM_ORDER_DUP_QUERY_DEV_VER_INFO, NPC_D_PVM_DP_ZVSP_PB_DUP_QUERY_DEV_VER_INFO, kGateOld, true, 28, 0, 0, 0, 0,
     kAnsVerInfo, {}},
    // The order word at 28 goes out as its low and high u16 halves at 24 and
    // 26: the same four bytes.
    {NPC_D_PVM_ORDER_DUP_REQU_UPGRADE, NPC_D_PVM_DP_ZVSP_PB_DUP_REQU_UPGRADE, kGateOld, true, 36, 0, 0, 0, 0,
     kAnsUpgradeReq, {{kU32, 28, 24}, {kU32, 32, 28}}},
    {NPC_D_PVM_ORDER_DUP_QUERY_PROGRESS, NPC_D_PVM_DP_ZVSP_PB_DUP_QUERY_PROGRESS, kGateOld, false, 32, 0, 0, 0, 0,
     kAnsProgress, {{kU32, 28, 20}}},
    {NPC_D_PVM_ORDER_DUP_QUERY_TRANS_POS, NPC_D_PVM_DP_ZVSP_PB_DUP_QUERY_TRANS_POS, kGateOld, false, 32, 0, 0, 0, 0,
     kAnsProgress, {{kU32, 28, 20}}},
    {NPC_D_PVM_ORDER_DUP_UPGRADE_DATA, NPC_D_PVM_DP_ZVSP_PB_DUP_UPGRADE_DATA, kGateOld, false, 32, 36, 28, 24, 37,
     kAnsUpgradeData, {{kU32, 28, 20}}},
};

const DevCmdRow* RowOfOrder(NPC_DWORD order) {
  for (const DevCmdRow& r : kDevCmds)
    if (r.order == order) return &r;
  return nullptr;
}

const DevCmdRow* RowOfRequest(NPC_WORD request) {
  for (const DevCmdRow& r : kDevCmds)
    if (r.request == request) return &r;
  return nullptr;
}

// The answer head of a data answer: the first `keep` bytes of the held
// order, kind 1, the result, the body length; then the data length and the
// data.
std::vector<uint8_t> DataAnswer(const std::vector<uint8_t>& order, size_t keep, NPC_INT code,
                                const uint8_t* data, size_t n, size_t padTo = 0) {
  size_t dataLen = std::max(n, padTo);
  std::vector<uint8_t> out(keep + 4 + dataLen, 0);
  std::memcpy(out.data(), order.data(), keep);
  WrLe32(out.data() + 4, NPC_D_PVM_ORDER_MSG_TYPE_RESPONSE);
  WrLe32(out.data() + 16, uint32_t(code));
  WrLe32(out.data() + 20, NPC_DWORD(out.size() - kOrderHead));
  WrLe32(out.data() + keep, NPC_DWORD(dataLen));
  if (n > 0) std::memcpy(out.data() + keep + 4, data, n);
  return out;
}

}  // namespace

// ---------------------------------------------------------------- orders

void NPC_C_PVM_DP_ZVSP_Protocol::DoOrder_DevCmd(Bytes& order) {
  const NPC_DWORD id = RdLe32(order.data());
  const DevCmdRow* row = RowOfOrder(id);
  if (row == nullptr) {
    AnswerOrderNow(order, NPC_D_PVM_ERRORCODE_NOT_SUPPORT_OP);
    return;
  }
  const NPC_DWORD camConnId = RdLe32(order.data() + 24);
  Dev* dev = nullptr;
  Camera* cam = QueryCameraByConnId(camConnId, &dev);
  if (cam == nullptr) {
    npc::LogF(2, "ZVSP order %#x: camera %08x not found.", id, camConnId);
    AnswerOrderNow(order, NPC_D_PVM_ERRORCODE_CONN_CLOSED);
    return;
  }
  const bool getCfg = id == NPC_D_PVM_ORDER_GET_CONFIG;
  const bool setCfg = id == NPC_D_PVM_ORDER_SET_CONFIG;
  // Body checks.
  if (getCfg && order.size() <= 35) {
    AnswerOrderNow(order, NPC_D_PVM_ERRORCODE_PARAM_ERROR);
    return;
  }
  if (order.size() < row->bodyMin) {
    if (id == NPC_D_PVM_ORDER_COM_SEND_DATA)
      npc::LogF(2, "NPC_F_PVM_ZVSP_DoOrderData_ORDER_COM_SEND_DATA iExtDataLen <= 0.");
    else
      npc::LogF(2, "ZVSP order %#x length %zu: no data.", id, order.size());
    AnswerOrderNow(order, NPC_D_PVM_ERRORCODE_PARAM_ERROR);
    return;
  }
  if (order.size() < row->need) {
    npc::LogF(2, "ZVSP order %#x length %zu below %zu.", id, order.size(), row->need);
    AnswerOrderNow(order, NPC_D_PVM_ERRORCODE_SYSTEM_ERROR);
    return;
  }
  // Configuration: the type table, and type 21 answered here.
  NPC_E_PVM_ZVSP_CFG cfg = NPC_D_PVM_ZVSP_CFG_PASS;
  size_t blockLen = 0;
  NPC_DWORD cfgType = 0;
  if (getCfg || setCfg) {
    cfgType = RdLe32(order.data() + 28);
    cfg = NPC_F_PVM_ZVSP_CheckCfgOrder(setCfg, cfgType, order.size(), &blockLen);
    if (cfg == NPC_D_PVM_ZVSP_CFG_DEV_INFO) {
      AnswerDevInfo(*dev, order);
      return;
    }
    if (cfg == NPC_D_PVM_ZVSP_CFG_UNKNOWN) {
      npc::LogF(2, "NPC_F_PVM_ZVSP_DoOrderData_ORDER_GET_CONFIG config type %u not supported.", cfgType);
      AnswerOrderNow(order, NPC_D_PVM_ERRORCODE_NOT_SUPPORT_OP);
      return;
    }
    if (cfg == NPC_D_PVM_ZVSP_CFG_BAD_LEN) {
      npc::LogF(2, getCfg ? "NPC_F_PVM_ZVSP_DoOrderData_ORDER_GET_CONFIG iCfgBodyLen fail."
                          : "NPC_F_PVM_ZVSP_DoOrderData_ORDER_SET_CONFIG iCfgBodyLen fail.");
      AnswerOrderNow(order, NPC_D_PVM_ERRORCODE_SYSTEM_ERROR);
      return;
    }
  }
  if (QueryConnById(dev->dwOrderProTcpConnId) == nullptr) {
    npc::LogF(2, "ZVSP order %#x: the device has no order connection.", id);
    AnswerOrderNow(order, NPC_D_PVM_ERRORCODE_CONN_CLOSED);
    return;
  }
  if ((row->gate == kGateOld && dev->usProVersion <= 0x0203) ||
      (row->gate == kGateWemb && dev->sVendorClient1 == kVendorWemb && dev->usProVersion < 0x0208)) {
    if (row->gate == kGateWemb) npc::LogF(2, "[wemb]version < 2.8 not support.");
    npc::LogF(2, "ZVSP order %#x: the device (version %04x) does not support the function.", id,
              dev->usProVersion);
    AnswerOrderNow(order, NPC_D_PVM_ERRORCODE_NOT_SUPPORT_OP);
    return;
  }

  NPC_DWORD transId = 0;
  if (!CreateTrans(order.data(), order.size(), camConnId, &transId)) {
    npc::LogF(2, "ZVSP order %#x NPC_F_PVM_ZVSP_Trans_CreateTransDataOfLinkData fail.", id);
    AnswerOrderNow(order, setCfg ? NPC_D_PVM_ERRORCODE_CONN_CLOSED : NPC_D_PVM_ERRORCODE_SYSTEM_ERROR);
    return;
  }
  const uint8_t* o = order.data();
  NPC_PVM_ZVSP_BYTES req;
  if (getCfg || setCfg) {
    const size_t body = NPC_D_PVM_DP_ZVSP_CFG_BODY_OFFSET;
    size_t n = cfg == NPC_D_PVM_ZVSP_CFG_PASS ? order.size() - body : blockLen;
    req = NPC_F_PVM_ZVSP_NewRequest(row->request, transId, n);
    if (!req.empty()) {
      WrLe32(req.data() + 20, dev->dwLoginHandle);
      WrLe32(req.data() + 24, cfgType);
      uint8_t* blk = req.data() + 32;
      if (cfg == NPC_D_PVM_ZVSP_CFG_PASS || cfg == NPC_D_PVM_ZVSP_CFG_BLOCK) {
        if (n > 0) std::memcpy(blk, o + body, n);
      }
      if (cfg == NPC_D_PVM_ZVSP_CFG_BLOCK || cfg == NPC_D_PVM_ZVSP_CFG_EMPTY) {
        // The block starts with its channel; none, or a negative one, is the
        // camera's. (A get without a block has no word of its own to give.)
        NPC_INT ch = cfg == NPC_D_PVM_ZVSP_CFG_BLOCK ? NPC_INT(RdLe32(blk)) : -1;
        if (ch < 0) WrLe32(blk, NPC_DWORD(cam->iChNo));
      }
    }
  } else {
    size_t n = row->tailFrom != 0 ? order.size() - row->tailFrom : 0;
    req = NPC_F_PVM_ZVSP_NewRequest(row->request, transId, n);
    if (!req.empty()) {
      if (row->loginHandle) WrLe32(req.data() + 20, dev->dwLoginHandle);
      for (const Field& f : row->fields) {
        switch (f.kind) {
          case kU32: WrLe32(req.data() + f.dst, RdLe32(o + f.src)); break;
          case kText32: npc::WrFixedStr(req.data() + f.dst, 32, npc::RdFixedStr(o + f.src, 32)); break;
          case kBlock256: std::memcpy(req.data() + f.dst, o + f.src, 256); break;
          case kNone: break;
        }
      }
      if (row->tailLenAt != 0) WrLe32(req.data() + row->tailLenAt, NPC_DWORD(n));
      if (n > 0) std::memcpy(req.data() + row->tailTo, o + row->tailFrom, n);
    }
  }
  if (req.empty() || !NPC_F_PVM_ZVSP_PRO_SendProDataToDev(dev->dwOrderProTcpConnId, req)) {
    npc::LogF(2, "ZVSP order %#x NPC_F_PVM_ZVSP_PRO_SendProDataToDev fail.", id);
    if (Trans* t = QueryTrans(transId)) FreeTrans(*t);
    AnswerOrderNow(order, NPC_D_PVM_ERRORCODE_SYSTEM_ERROR);
  }
}

void NPC_C_PVM_DP_ZVSP_Protocol::AnswerDevInfo(Dev& dev, Bytes& order) {
  uint8_t block[NPC_D_PVM_DP_ZVSP_DEV_INFO_LEN] = {};
  // The login answer's texts at 312, 320, 356, 420 and 456, kept as the
  // device gave them (the text at 388 and 488 is not part of the block).
  npc::WrFixedStr(block + 0, 8, dev.aInfoText[0]);
  npc::WrFixedStr(block + 8, 36, dev.aInfoText[1]);
  npc::WrFixedStr(block + 44, 32, dev.aInfoText[2]);
  npc::WrFixedStr(block + 76, 36, dev.aInfoText[4]);
  npc::WrFixedStr(block + 112, 32, dev.aInfoText[5]);
  std::memcpy(block + 144, dev.aInfoBlock.data(), 16);
  for (size_t i = 0; i < 3; ++i) WrLe32(block + 160 + 4 * i, dev.aInfoWord[i]);
  WrLe32(block + 172, dev.byInfoByte);
  Bytes out = DataAnswer(order, 32, NPC_D_PVM_ERRORCODE_SUCCESS, block, sizeof(block));
  static_assert(32 + 4 + NPC_D_PVM_DP_ZVSP_DEV_INFO_LEN == NPC_D_PVM_DP_ZVSP_DEV_INFO_ANSWER_LEN);
  SendOrderEventData(out.data(), out.size());
}

// ---------------------------------------------------------------- answers

void NPC_C_PVM_DP_ZVSP_Protocol::DoPro_DevCmdAnswer(Dev& dev, const uint8_t* msg, size_t len,
                                                    const char* opName) {
  const NPC_DWORD transId = RdLe32(msg + 12);
  const DevCmdRow* row = RowOfRequest(npc::RdLe16(msg + 8));
  Trans* t = QueryTransOfDev(transId, dev.iDevPos);
  if (t == nullptr || row == nullptr) {
    npc::LogF(2, "NPC_F_PVM_ZVSP_DoTransAnswer %s NPC_F_PVM_ZVSP_Trans_QueryTransData fail "
                 "(answer late or not asked for), dropped.", opName);
    return;
  }
  const char* text = nullptr;
  const NPC_INT code = NPC_F_PVM_ZVSP_TransProErrorCode(msg[11], &text);
  npc::InfoF("ZVSP answer to %s: %d (%s)", opName, code, text);
  Bytes& order = t->vOrder;
  // The transaction must be one of the order this request serves.
  if (order.size() < kOrderHead + 4 || RdLe32(order.data()) != row->order) {
    npc::LogF(2, "NPC_F_PVM_ZVSP_DoTransAnswer %s transaction data error.", opName);
    if (order.size() >= kOrderHead) AnswerOrderNow(order, NPC_D_PVM_DP_ZVSP_ANSWER_BUILD_FAIL);
    FreeTrans(*t);
    return;
  }
  // A data answer that cannot be built answers the held copy with 112.
  auto data = [&](size_t need, size_t keep, size_t from, size_t padTo = 0) {
    if (order.size() < need || len < from) {
      npc::LogF(2, "NPC_F_PVM_ZVSP_DoTransAnswer %s answer could not be built.", opName);
      AnswerOrderNow(order, NPC_D_PVM_DP_ZVSP_ANSWER_BUILD_FAIL);
      return;
    }
    size_t n = len - from;
    if (padTo != 0) n = std::min(n, padTo);
    Bytes out = DataAnswer(order, keep, code, msg + from, n, padTo);
    SendOrderEventData(out.data(), out.size());
  };
  // An answer filled into the held copy of a fixed length; a copy of
  // another length is dropped without an answer.
  auto fixed = [&](size_t want) {
    if (order.size() == want) return true;
    npc::LogF(2, "NPC_F_PVM_ZVSP_DoTransAnswer %s transaction data error (length %zu).", opName,
              order.size());
    return false;
  };
  switch (row->shape) {
    case kAnsResult:
      AnswerOrderNow(order, code);
      break;
    case kAnsConfig:
      data(36, 32, 32, RdLe32(order.data() + 28) == 6 ? NPC_D_PVM_DP_ZVSP_CFG6_ANSWER_LEN : 0);
      break;
    case kAnsDefConfig:
      data(40, 36, 36);
      break;
    case kAnsExport:
      data(32, 28, 28);
      break;
    case kAnsCustom:
    case kAnsAbility: {
      size_t from = row->shape == kAnsCustom ? 28 : 32;
      if (order.size() <= 35 || len < from) {
        npc::LogF(2, "NPC_F_PVM_ZVSP_DoTransAnswer %s answer could not be built, not answered.", opName);
        break;
      }
      Bytes out = DataAnswer(order, 32, code, msg + from, len - from);
      SendOrderEventData(out.data(), out.size());
      break;
    }
    case kAnsRights: {
      if (!fixed(NPC_D_PVM_DP_ZVSP_USER_POP_ORDER_LEN)) break;
      if (code == 0) {
        NPC_DWORD count = std::min(RdLe32(msg + 60), NPC_D_PVM_DP_ZVSP_MAX_CH_RIGHTS);
        if (uint64_t(len) < 64 + uint64_t(count) * 4) {
          npc::LogF(2, "NPC_F_PVM_ZVSP_DoTransAnswer %s %u channel rights in %zu bytes.", opName, count, len);
          AnswerOrderNow(order, NPC_D_PVM_DP_ZVSP_ANSWER_BUILD_FAIL);
          break;
        }
        WrLe32(order.data() + 60, RdLe32(msg + 56));
        WrLe32(order.data() + 64, count);
        std::memcpy(order.data() + 68, msg + 64, size_t(count) * 4);
      }
      AnswerOrderNow(order, code);
      break;
    }
    case kAnsVerInfo:
      if (!fixed(52)) break;
      if (code == 0) std::memcpy(order.data() + 28, msg + 24, 16);  // 40 bytes read at least
      AnswerOrderNow(order, code);
      break;
    case kAnsUpgradeReq:
      if (!fixed(40)) break;
      if (code == 0) WrLe32(order.data() + 36, RdLe32(msg + 32));  // 36 bytes read at least
      AnswerOrderNow(order, code);
      break;
    case kAnsProgress:
      if (!fixed(36)) break;
      if (code == 0) WrLe32(order.data() + 32, RdLe32(msg + 24));  // 28 bytes read at least
      AnswerOrderNow(order, code);
      break;
    case kAnsUpgradeData: {
      if (order.size() <= 35) {
        npc::LogF(2, "NPC_F_PVM_ZVSP_DoTransAnswer %s transaction data error.", opName);
        break;
      }
      Bytes out(order.begin(), order.begin() + 36);
      WrLe32(out.data() + 4, NPC_D_PVM_ORDER_MSG_TYPE_RESPONSE);
      WrLe32(out.data() + 16, uint32_t(code));
      WrLe32(out.data() + 20, 12);
      WrLe32(out.data() + 32, 0);
      SendOrderEventData(out.data(), out.size());
      break;
    }
  }
  if (Trans* again = QueryTrans(transId)) FreeTrans(*again);
}

// ---------------------------------------------------------------- alarms

void NPC_C_PVM_DP_ZVSP_Protocol::DoPro_AlarmInfo(Dev& dev, const uint8_t* msg, size_t len) {
  // The catalogue's least lengths (44, 40, 72) cover every fixed field read
  // here; the texts end with the message.
  const NPC_WORD id = npc::RdLe16(msg + 8);
  _NPC_S_PVM_ORDER_ALARM_DATA a;
  a.dwVendorId = NPC_DWORD(iVendorId_);
  NPC_DWORD ch = 0;
  size_t tdOff = 0, textOff = 0;
  switch (id) {
    case NPC_D_PVM_DP_ZVSP_P5_UP_ALARM_INFO:
      ch = RdLe32(msg + 20);
      a.iAlarmType = NPC_INT(RdLe32(msg + 24));
      tdOff = 28;
      a.iAlarmValue = NPC_INT(RdLe32(msg + 40));
      textOff = 44;
      break;
    case NPC_D_PVM_DP_ZVSP_P5_SEND_ALARM_INFO:
      ch = RdLe32(msg + 20);
      tdOff = 24;
      a.iAlarmType = NPC_INT(RdLe32(msg + 36));
      textOff = 40;
      break;
    case NPC_D_PVM_DP_ZVSP_P5_EX_SEND_ALARM_INFO:
      a.sSource = npc::RdFixedStr(msg + 20, 31);
      ch = RdLe32(msg + 52);
      tdOff = 56;
      a.iAlarmType = NPC_INT(RdLe32(msg + 68));
      textOff = 72;
      break;
    default: return;
  }
  Camera* cam = nullptr;
  for (Camera& c : dev.aCamera) {
    if (c.bUsed && NPC_DWORD(c.iChNo) == ch) {
      cam = &c;
      break;
    }
  }
  if (cam == nullptr) {
    npc::InfoF("ZVSP alarm %04x for channel %u: no camera on it, dropped", id, ch);
    return;
  }
  a.dwCameraConnId = cam->dwCameraConnId;
  const uint8_t* td = msg + tdOff;
  a.tAlarmTime.usYear = npc::RdLe16(td);
  a.tAlarmTime.usMonth = npc::RdLe16(td + 2);
  a.tAlarmTime.ucDay = td[4];
  a.tAlarmTime.ucHour = td[5];
  a.tAlarmTime.ucMinute = td[6];
  a.tAlarmTime.ucSecond = td[7];
  a.tAlarmTime.iMinSecond = NPC_INT(RdLe32(td + 8));
  a.sAlarmText = npc::RdFixedStr(msg + textOff, std::min<size_t>(len - textOff, 511));
  npc::InfoF("ZVSP alarm %04x: camera %08x, type %d", id, cam->dwCameraConnId, a.iAlarmType);
  NPC_PVM_BYTES out = a.Encode();
  SendOrderEventData(out.data(), out.size());
}

void NPC_C_PVM_DP_ZVSP_Protocol::SetVendorEmptyPasswordRule(const std::string& address, NPC_WORD port,
                                                            bool on) {
  auto it = std::find_if(vEmptyPwRules_.begin(), vEmptyPwRules_.end(), [&](const EmptyPwRule& r) {
    return r.sAddress == address && r.usPort == port;
  });
  if (it != vEmptyPwRules_.end()) it->bOn = on;
  else vEmptyPwRules_.push_back({address, port, on});
  for (auto& d : vDev_)
    if (d && d->bUsed && d->sAddress == address && d->usPort == port) d->bVendorEmptyPwRule = on;
}
