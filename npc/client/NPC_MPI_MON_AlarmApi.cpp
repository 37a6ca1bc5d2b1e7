/*
 * Sends the monitor client's alarm requests to the server (device sharing, arming, alarm records,
 * push options) and answers a few questions from the client's own state. A server call runs one
 * path: check client and login, fill a zeroed fixed-size request from offset 4, let Call put the
 * login id at offset 0 and send it, then test the answer's length before reading fields at fixed
 * offsets. Record queries turn the answer into a list that the caller walks and releases. The
 * functions at the end send nothing: they read the push queue, post activation values, or look up
 * rights in the stored login result.
 */
#include "npc/client/NPC_MPI_MON_AlarmApi.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "npc/camera/NPC_MPI_MON_OrderBody.h"
#include "npc/client/NPC_MPI_MON_ClientPr.h"
#include "npc/client/NPC_MPI_MON_Login.h"
#include "npc/client/NPC_MPI_MON_ServerCall.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_TOOLS_Queue.h"

namespace {

using Client = _NPC_S_MPI_MON_CLIENT_DATA;

// Each entry length is the sum of its fields as the map functions read them: three texts of 32,
// two i32, a time of 12 and a text of 128 make 96 + 8 + 12 + 128 = 244.
inline constexpr size_t kAlarmEntryLen = 244;
// The first 244 bytes are split like an alarm entry; the texts after them add 64 + 32 + 32 + 20 +
// 68 = 216, which gives 460.
inline constexpr size_t kVillageEntryLen = 460;
// A user id of 32 bytes and a text of 128.
inline constexpr size_t kAccepterEntryLen = 160;
// Passed only by the device alarm record query; the other calls leave the wait at Call's default
// of 0.
inline constexpr NPC_INT kAlarmRecordWaitMs = 30000;

// The name of an operation in both languages; Call picks one for the client and builds the success
// message from it. Only pointers are kept, so the texts must outlive the object, as the literals
// below do.
struct OpName {
  const char* en;
  const char* zh;
};

// A request body: the login id at +0, the rest zero until written.
struct Request {
  // bytes must stay declared before w: members are initialized in declaration order, and the
  // writer takes the address of the finished buffer. A copied Request would have a writer still
  // pointing into the first one's buffer, so requests are passed by reference.
  explicit Request(size_t n) : bytes(n, 0), w(bytes.data(), bytes.size()) {}
  std::vector<NPC_BYTE> bytes;
  npc::ByteWriter w;
};

// Lets a caller pass null for a text argument: the field then goes out as an empty text.
const char* S(const NPC_CHAR* text) { return text ? text : ""; }

// The checks of every call: a client and a login.
Client* Checked(NPC_HANDLE h) {
  // The client check comes first because the login check already works on the client. Callers must
  // stop on null.
  auto* c = static_cast<Client*>(h);
  if (!NPC_F_MPI_MON_CLT_PR_CheckClient(c, "in_hMonClient")) return nullptr;
  if (!NPC_F_MPI_MON_CLT_PR_CheckLogin(c)) return nullptr;
  return c;
}

// One call of the pattern; the login id goes in at +0.
bool Call(Client* c, NPC_DWORD funcId, Request& req, const OpName& op,
          NPC_C_MPI_MON_ServerAnswer* answer = nullptr, NPC_INT waitMs = 0) {
  // The builders write 0 at +0 just to move the writer on to +4; the real login id is loaded here,
  // right before sending, and overwrites it. The request must therefore be at least 4 bytes long.
  npc::WrLe32(req.bytes.data(), c->dwLoginId.load());
  const char* name = NPC_F_MPI_MON_CLT_PR_Text(c, op.en, op.zh);
  std::string success = npc::Format(NPC_F_MPI_MON_CLT_PR_Text(c, "%s success!", "%s成功！"), name);
  return NPC_F_MPI_MON_CLT_PR_CallServer(c, funcId, req.bytes.data(), NPC_INT(req.bytes.size()),
                                         name, success.c_str(), answer, waitMs);
}

// Request with the device id at +4 and nothing else.
NPC_BOOL DevOnly(NPC_HANDLE h, NPC_DWORD funcId, size_t len, const NPC_CHAR* devId,
                 const OpName& op) {
  // For requests whose remaining bytes are all zero: with len 100, the id fills 4 to 35 and 36 to
  // 99 stay zero. len must be at least 36. The id need not be a device's; deleting an alarm record
  // sends the record id in the same place.
  Client* c = Checked(h);
  if (!c) return 0;
  Request r(len);
  r.w.Le32(0);
  r.w.FixedStr(S(devId), 32);
  return Call(c, funcId, r, op) ? 1 : 0;
}

// A call whose only argument is one i32 at +4.
NPC_BOOL SetValue(NPC_HANDLE h, NPC_DWORD funcId, NPC_INT value, const OpName& op) {
  // The value is sent as its 32 bits unchanged, so a negative one keeps its two's complement form.
  Client* c = Checked(h);
  if (!c) return 0;
  Request r(8);
  r.w.Le32(0);
  r.w.Le32(NPC_DWORD(value));
  return Call(c, funcId, r, op) ? 1 : 0;
}

// A call answering one i32 at +4.
NPC_BOOL GetValue(NPC_HANDLE h, NPC_DWORD funcId, NPC_INT* value, const OpName& op) {
  // The request is 8 zero bytes with only the login id filled in by Call. On failure *value is
  // left as it was; a null value still makes the call and reports whether it succeeded.
  Client* c = Checked(h);
  if (!c) return 0;
  Request r(8);
  NPC_C_MPI_MON_ServerAnswer ans;
  if (!Call(c, funcId, r, op, &ans)) return 0;
  // The value takes bytes 4 to 7, so 8 bytes are the least that can be read. The length is signed,
  // so a negative one fails here too.
  if (ans.iLength < 8) {
    NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(1, "iRespDataLen error");
    return 0;
  }
  if (value) *value = NPC_INT(npc::RdLe32(ans.pBuf + 4));
  return 1;
}

// Shared by the readers below when an answer's length does not fit its layout; they return failure
// right after it.
void LengthError() { NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(1, "iRespDataLen error"); }

// Takes both sizes because the field in the answer and the array in the struct are sized
// separately: the read is bounded by fieldSize, the write by outSize.
void CopyText(NPC_CHAR* out, size_t outSize, const NPC_BYTE* field, size_t fieldSize) {
  npc::WrFixedStr(reinterpret_cast<NPC_BYTE*>(out), outSize, npc::RdFixedStr(field, fieldSize));
}

// The client token of the login input.
std::string ClientToken(Client* c) {
  // The login input is kept in encoded form, so it is decoded into a local under clientLock. The
  // token is returned as a string of its own, which lets the lock go before the server call that
  // uses it.
  std::lock_guard<std::mutex> lk(c->clientLock);
  _NPC_S_MPI_MON_USER_LOGIN_PR_IN_PARAM in;
  NPC_F_MPI_MON_LoginIn_Decode(c->ucLoginIn, &in);
  return npc::RdFixedStr(reinterpret_cast<const NPC_BYTE*>(in.sClientToken), sizeof in.sClientToken);
}

void WriteRange(npc::ByteWriter& w, const _NPC_S_TD_DATE_TIME* start,
                const _NPC_S_TD_DATE_TIME* end) {
  // Both ends are needed for a range; with only one given, the request says "no range" just as
  // with none. Either way 28 bytes are written (flag 4, times 2 x 12), so the offset that follows
  // is the same: 40 + 28 = 68 in the device query, 4 + 28 = 32 in the village query.
  bool range = start && end;
  w.Le32(range ? 1 : 0);
  if (range) {
    NPC_F_MPI_MON_OB_WriteTime(w, *start);
    NPC_F_MPI_MON_OB_WriteTime(w, *end);
  } else {
    w.Zeros(24);
  }
}

// Count at countOff, entries from fixedLen; the answer must be exactly
// fixedLen + count x entryLen bytes. Each entry is mapped and appended.
template <class Rec, class Map>
NPC_HANDLE RecordList(const NPC_C_MPI_MON_ServerAnswer& ans, size_t countOff, size_t fixedLen,
                      size_t entryLen, Map map, Client* c, const OpName& op) {
  // The result is null only on failure; an answer with no entries gives an empty list. The caller
  // owns the list and must give it to the matching ReleaseList function.
  NPC_HANDLE list = NPC_F_TOOLS_LIST_CreateList();
  if (!list) {
    NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(1, "NPC_F_TOOLS_LIST_CreateList fail");
    return nullptr;
  }
  size_t len = ans.iLength > 0 ? size_t(ans.iLength) : 0;
  // The count is read only once the fixed part is known to be there. It is held in 64 bits so that
  // count x entryLen cannot wrap and match a short answer by chance.
  uint64_t count = len >= fixedLen ? npc::RdLe32(ans.pBuf + countOff) : 0;
  // An exact match is required, so cut answers and surplus bytes both fail. Two alarm records, for
  // example, need 72 + 2 x 244 = 560 bytes.
  if (len < fixedLen || uint64_t(len) != fixedLen + count * entryLen) {
    LengthError();
    NPC_F_TOOLS_LIST_ReleaseList(list);
    return nullptr;
  }
  for (uint64_t i = 0; i < count; ++i) {
    Rec r{};
    map(ans.pBuf + fixedLen + i * entryLen, &r);
    // A failed append gives up the whole list, so a caller never takes part of the records for all
    // of them.
    if (!NPC_F_TOOLS_LIST_AddData(list, &r, NPC_INT(sizeof r))) {
      NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(1, "NPC_F_TOOLS_LIST_AddData fail");
      NPC_F_TOOLS_LIST_ReleaseList(list);
      return nullptr;
    }
  }
  // Appending is over; the position goes back to the first record so that the caller can start
  // with GetNext without calling MoveFirst.
  NPC_F_TOOLS_LIST_MoveFirst(list);
  (void)c;
  (void)op;
  return list;
}

// Operation names for the messages, English first and Chinese second. Both record queries share
// kRecordQuery, so their messages read the same.
const OpName kEmpower{"Equipment authorization", "设备授权"};
const OpName kCancelEmpower{"Lifting equipment authorization", "解除设备授权"};
const OpName kAccepters{"Query device receives an authorized user list", "查询设备接收授权用户列表"};
const OpName kEmpowerUser{"Query device authorization", "查询设备授权"};
const OpName kSetAlarm{"Deployment", "布防"};
const OpName kSetAlarmEx{"Deployment2", "布防2"};
const OpName kCancelAlarm{"Disarm", "撤防"};
const OpName kSetNotify{"Setting deployment notification parameters", "设置布防通知参数"};
const OpName kCancelNotify{"Cancel the deployment notification parameters", "取消布防通知参数"};
const OpName kSetAction{"Set the alarm", "设置报警联动"};
const OpName kCancelAction{"Cancel alarm linkage", "取消报警联动"};
const OpName kArmInfo{"Query deployment information table", "查询布防信息表"};
const OpName kArmCtrl{"Protection control", "布防控制"};
const OpName kRecordQuery{"Query alarm record", "查询报警记录"};
const OpName kRecordDelete{"Delete alarm record", "删除报警记录"};
const OpName kRecordDeleteAll{"Delete all alarm record", "删除所有报警记录"};
const OpName kGetNotifyParam{"Get client alarm notify param", "获取客户端报警通知参数"};
const OpName kSetNotifyParam{"Set client alarm notify param", "设置客户端报警通知参数"};
const OpName kUpdateToken{"Update client token", "更新客户端令牌"};
const OpName kGetRecvPush{"Get the client to receive push", "获取客户端是否接收推送"};
const OpName kSetRecvPush{"Sets the client to receive push", "设置客户端是否接收推送"};
const OpName kGetPushParam{"Get client push param", "获取客户端推送参数"};
const OpName kSetPushParam{"Set client push param", "设置客户端推送参数"};
const OpName kSetAlarmResult{"Set alarm result", "设置报警结果"};
const OpName kGetLanguage{"Get notify language", "获取通知语言"};
const OpName kSetLanguage{"Set notify language", "设置通知语言"};

}  // namespace

// ---------------------------------------------------------------- sharing

NPC_BOOL NPC_F_MPI_MON_CLT_EMP_DevEmpower(NPC_HANDLE h, const NPC_CHAR* devId,
                                          const NPC_CHAR* textA, const NPC_CHAR* textB) {
  // The fields fill the request exactly: 4 + 32 + 128 + 256 = 420.
  Client* c = Checked(h);
  if (!c) return 0;
  Request r(420);
  r.w.Le32(0);
  r.w.FixedStr(S(devId), 32);
  r.w.FixedStr(S(textA), 128);
  r.w.FixedStr(S(textB), 256);
  return Call(c, 0x30214, r, kEmpower) ? 1 : 0;
}

NPC_BOOL NPC_F_MPI_MON_CLT_EMP_CancelDevEmpower(NPC_HANDLE h, const NPC_CHAR* devId,
                                                const NPC_CHAR* textB) {
  // The same layout as the authorization request without its 128-byte text, so textB follows the
  // device id directly at +36 and the length is 292.
  Client* c = Checked(h);
  if (!c) return 0;
  Request r(292);
  r.w.Le32(0);
  r.w.FixedStr(S(devId), 32);
  r.w.FixedStr(S(textB), 256);
  return Call(c, 0x30215, r, kCancelEmpower) ? 1 : 0;
}

NPC_BOOL NPC_F_MPI_MON_CLT_EMP_QueryDevAccepterUserList(NPC_HANDLE h, const NPC_CHAR* devId,
                                                        _NPC_S_MPI_MON_ACCEPTER_USER** array,
                                                        NPC_INT* count) {
  // Both outputs are cleared before any check, so after a failure the caller holds null and 0 and
  // may pass the pointer to the release function.
  if (array) *array = nullptr;
  if (count) *count = 0;
  Client* c = Checked(h);
  if (!c) return 0;
  Request r(40);
  r.w.Le32(0);
  r.w.FixedStr(S(devId), 32);
  NPC_C_MPI_MON_ServerAnswer ans;
  if (!Call(c, 0x30216, r, kAccepters, &ans)) return 0;
  // A negative length counts as 0, which the test below then refuses as too short.
  size_t len = ans.iLength > 0 ? size_t(ans.iLength) : 0;
  // The count sits at +36, after the login id and the device id, and the entries start at +40.
  uint64_t n = len >= 40 ? npc::RdLe32(ans.pBuf + 36) : 0;
  // The count must fit the answer (the server's count is not trusted).
  if (len < 40 || n > (len - 40) / kAccepterEntryLen || n > 0x7FFFFFFF) {
    LengthError();
    return 0;
  }
  _NPC_S_MPI_MON_ACCEPTER_USER* out = nullptr;
  // With no users the call still succeeds and the array stays null, so the caller must go by the
  // return value and the count, not by the pointer.
  if (n > 0) {
    // Allocated with calloc to match the std::free in the release function; both have to change
    // together.
    out = static_cast<_NPC_S_MPI_MON_ACCEPTER_USER*>(std::calloc(size_t(n), sizeof *out));
    if (!out) {
      NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(
          1, NPC_F_MPI_MON_CLT_PR_Text(
                 c, "Query device receives the authorized user list failed, reason: memory "
                    "allocation failure.",
                 "查询设备接收授权用户列表失败，原因：内存分配失败。"));
      return 0;
    }
    for (uint64_t i = 0; i < n; ++i) {
      // Entries follow each other without gaps: the third one (i = 2) starts at 40 + 2 x 160 =
      // 360.
      const NPC_BYTE* e = ans.pBuf + 40 + i * kAccepterEntryLen;
      CopyText(out[i].sUserId, sizeof out[i].sUserId, e, 32);
      CopyText(out[i].sText, sizeof out[i].sText, e + 32, 128);
    }
  }
  // The array passes to the caller, who releases it with ReleaseDevAccepterUserList. A caller who
  // wants only the count passes null, and the array is freed here.
  if (array)
    *array = out;
  else
    std::free(out);
  if (count) *count = NPC_INT(n);
  return 1;
}

void NPC_F_MPI_MON_CLT_EMP_ReleaseDevAccepterUserList(_NPC_S_MPI_MON_ACCEPTER_USER* array) {
  // Null is allowed, since std::free ignores it; that covers the empty list and a failed query.
  std::free(array);
}

NPC_BOOL NPC_F_MPI_MON_CLT_EMP_QueryDevEmpowerUserId(NPC_HANDLE h, const NPC_CHAR* devId,
                                                     NPC_CHAR* userId) {
  Client* c = Checked(h);
  if (!c) return 0;
  // The request is as long as the expected answer: the user id's 32 bytes at +36 go out zero and
  // come back filled in.
  Request r(68);
  r.w.Le32(0);
  r.w.FixedStr(S(devId), 32);
  NPC_C_MPI_MON_ServerAnswer ans;
  if (!Call(c, 0x30217, r, kEmpowerUser, &ans)) return 0;
  if (ans.iLength < 68) {
    LengthError();
    return 0;
  }
  if (userId) CopyText(userId, 32, ans.pBuf + 36, 32);
  return 1;
}

// ---------------------------------------------------------------- arming

NPC_BOOL NPC_F_MPI_MON_CLT_ARM_SetAlarm(NPC_HANDLE h, const NPC_CHAR* devId,
                                        const NPC_CHAR* alarmTypes) {
  Client* c = Checked(h);
  if (!c) return 0;
  // The alarm types go out as one text of 64 bytes, not as a list of numbers.
  Request r(100);
  r.w.Le32(0);
  r.w.FixedStr(S(devId), 32);
  r.w.FixedStr(S(alarmTypes), 64);
  return Call(c, 0x30218, r, kSetAlarm) ? 1 : 0;
}

NPC_BOOL NPC_F_MPI_MON_CLT_ARM_SetAlarmEx(NPC_HANDLE h, const NPC_CHAR* devId,
                                          const NPC_CHAR* alarmTypes, const NPC_CHAR* token) {
  Client* c = Checked(h);
  if (!c) return 0;
  // The fields end at 4 + 32 + 64 + 128 = 228; the last 64 bytes of the request go out zero.
  Request r(292);
  r.w.Le32(0);
  r.w.FixedStr(S(devId), 32);
  r.w.FixedStr(S(alarmTypes), 64);
  r.w.FixedStr(S(token), 128);
  return Call(c, 0x30226, r, kSetAlarmEx) ? 1 : 0;
}

NPC_BOOL NPC_F_MPI_MON_CLT_ARM_CancelAlarm(NPC_HANDLE h, const NPC_CHAR* devId) {
  // Uses the length of the SetAlarm request, with the 64 bytes of alarm types left zero.
  return DevOnly(h, 0x30219, 100, devId, kCancelAlarm);
}

namespace {
// Setting and cancelling a notification share this 168-byte layout and differ only in function id
// and operation name. Cancelling therefore sends the type and the parameter as well.
NPC_BOOL NotifyParam(NPC_HANDLE h, NPC_DWORD funcId, const NPC_CHAR* devId, NPC_INT type,
                     const NPC_CHAR* param, const OpName& op) {
  Client* c = Checked(h);
  if (!c) return 0;
  Request r(168);
  r.w.Le32(0);
  r.w.FixedStr(S(devId), 32);
  r.w.Le32(NPC_DWORD(type));
  r.w.FixedStr(S(param), 128);
  return Call(c, funcId, r, op) ? 1 : 0;
}
}  // namespace

NPC_BOOL NPC_F_MPI_MON_CLT_ARM_SetNotifyParam(NPC_HANDLE h, const NPC_CHAR* devId, NPC_INT type,
                                              const NPC_CHAR* param) {
  return NotifyParam(h, 0x3021A, devId, type, param, kSetNotify);
}

NPC_BOOL NPC_F_MPI_MON_CLT_ARM_CancelNotifyParam(NPC_HANDLE h, const NPC_CHAR* devId, NPC_INT type,
                                                 const NPC_CHAR* param) {
  return NotifyParam(h, 0x3021B, devId, type, param, kCancelNotify);
}

NPC_BOOL NPC_F_MPI_MON_CLT_ARM_SetAlarmAction(NPC_HANDLE h, const NPC_CHAR* devId, NPC_INT type,
                                              NPC_INT stopType, NPC_INT phoneSpaceTime,
                                              NPC_INT totalTime, NPC_INT ptzCruiseId) {
  Client* c = Checked(h);
  if (!c) return 0;
  Request r(56);
  r.w.Le32(0);
  r.w.FixedStr(S(devId), 32);
  // The order of the list is the order on the wire, from +36 to +55; QueryArmInfo reads its action
  // entries back as five values of the same size.
  for (NPC_INT v : {type, stopType, phoneSpaceTime, totalTime, ptzCruiseId}) r.w.Le32(NPC_DWORD(v));
  return Call(c, 0x3021C, r, kSetAction) ? 1 : 0;
}

NPC_BOOL NPC_F_MPI_MON_CLT_ARM_CancelAlarmAction(NPC_HANDLE h, const NPC_CHAR* devId,
                                                 NPC_INT type) {
  Client* c = Checked(h);
  if (!c) return 0;
  Request r(40);
  r.w.Le32(0);
  r.w.FixedStr(S(devId), 32);
  r.w.Le32(NPC_DWORD(type));
  return Call(c, 0x3021D, r, kCancelAction) ? 1 : 0;
}

NPC_BOOL NPC_F_MPI_MON_CLT_ARM_QueryArmInfo(NPC_HANDLE h, const NPC_CHAR* devId,
                                            _NPC_S_MPI_MON_ARM_INFO* info) {
  Client* c = Checked(h);
  if (!c) return 0;
  // The request has the full length of the answer, with only the login id and device id filled in.
  Request r(NPC_D_MPI_MON_ARM_INFO_BODY_LEN);
  r.w.Le32(0);
  r.w.FixedStr(S(devId), 32);
  NPC_C_MPI_MON_ServerAnswer ans;
  if (!Call(c, 0x3021E, r, kArmInfo, &ans)) return 0;
  // Every field lies inside the fixed 2884 bytes.
  if (ans.iLength < NPC_INT(NPC_D_MPI_MON_ARM_INFO_BODY_LEN)) {
    LengthError();
    return 0;
  }
  // A null info still makes the call, so it can serve to test whether the query succeeds.
  if (!info) return 1;
  const NPC_BYTE* a = ans.pBuf;
  *info = _NPC_S_MPI_MON_ARM_INFO{};
  // From here on the struct is filled at fixed offsets. It was reset first, so entries beyond the
  // reported counts hold their defaults and nothing from an earlier query.
  info->iSetAlarmFlag = NPC_INT(npc::RdLe32(a + 36));
  CopyText(info->sAlarmTypes, sizeof info->sAlarmTypes, a + 40, 64);
  info->iArmState = NPC_INT(npc::RdLe32(a + 104));
  info->iNotifyState = NPC_INT(npc::RdLe32(a + 108));
  info->iActionState = NPC_INT(npc::RdLe32(a + 112));
  NPC_DWORD notify = npc::RdLe32(a + 116);
  // The count is compared unsigned, so a value with the top bit set is cut to the maximum and does
  // not turn negative. The cut keeps both the reads from the answer and the writes to tNotify in
  // bounds.
  info->iNotifyNum = NPC_INT(notify < NPC_DWORD(NPC_D_MPI_MON_ARM_NOTIFY_MAX) ? notify
                                                                             : NPC_D_MPI_MON_ARM_NOTIFY_MAX);
  for (NPC_INT i = 0; i < info->iNotifyNum; ++i) {
    // Each entry is a type of 4 bytes and a parameter of 128. There is room for (2760 - 120) / 132
    // = 20 entries before the action count at +2760.
    const NPC_BYTE* e = a + 120 + size_t(i) * 132;
    info->tNotify[i].iType = NPC_INT(npc::RdLe32(e));
    CopyText(info->tNotify[i].sParam, sizeof info->tNotify[i].sParam, e + 4, 128);
  }
  // The action count always sits at +2760, however many notify entries are in use. Its entries are
  // five i32 each, and the space up to 2884 holds (2884 - 2764) / 20 = 6 of them.
  NPC_DWORD actions = npc::RdLe32(a + 2760);
  info->iActionNum = NPC_INT(actions < NPC_DWORD(NPC_D_MPI_MON_ARM_ACTION_MAX) ? actions
                                                                              : NPC_D_MPI_MON_ARM_ACTION_MAX);
  for (NPC_INT i = 0; i < info->iActionNum; ++i)
    for (int k = 0; k < 5; ++k)
      info->tAction[i].iValues[k] = NPC_INT(npc::RdLe32(a + 2764 + size_t(i) * 20 + size_t(k) * 4));
  return 1;
}

NPC_BOOL NPC_F_MPI_MON_CLT_ARM_ArmCtrl(NPC_HANDLE h, const NPC_CHAR* devId, NPC_INT code) {
  Client* c = Checked(h);
  if (!c) return 0;
  Request r(40);
  r.w.Le32(0);
  r.w.FixedStr(S(devId), 32);
  r.w.Le32(NPC_DWORD(code));
  return Call(c, 0x3021F, r, kArmCtrl) ? 1 : 0;
}

// ---------------------------------------------------------------- alarm records

NPC_HANDLE NPC_F_MPI_MON_CLT_ARM_AlarmRecord_Query(NPC_HANDLE h, const NPC_CHAR* devId,
                                                   NPC_INT alarmType,
                                                   const _NPC_S_TD_DATE_TIME* start,
                                                   const _NPC_S_TD_DATE_TIME* end) {
  Client* c = Checked(h);
  if (!c) return nullptr;
  // The fields written end at +68; the last 4 bytes are the place where the answer carries its
  // record count.
  Request r(72);
  r.w.Le32(0);
  r.w.FixedStr(S(devId), 32);
  r.w.Le32(NPC_DWORD(alarmType));
  WriteRange(r.w, start, end);
  NPC_C_MPI_MON_ServerAnswer ans;
  if (!Call(c, 0x30220, r, kRecordQuery, &ans, kAlarmRecordWaitMs)) return nullptr;
  // Count at +68, entries from +72. The map's offsets must add up to kAlarmEntryLen, because the
  // length check relies on it.
  return RecordList<_NPC_S_MPI_MON_ALARM_RECORD>(
      ans, 68, 72, kAlarmEntryLen,
      [](const NPC_BYTE* e, _NPC_S_MPI_MON_ALARM_RECORD* out) {
        CopyText(out->sRecordId, sizeof out->sRecordId, e, 32);
        CopyText(out->sDevId, sizeof out->sDevId, e + 32, 32);
        CopyText(out->sDevName, sizeof out->sDevName, e + 64, 32);
        out->iAlarmType = NPC_INT(npc::RdLe32(e + 96));
        out->iAlarmState = NPC_INT(npc::RdLe32(e + 100));
        out->tAlarmTime = NPC_F_MPI_MON_OB_ReadTime(e + 104);
        CopyText(out->sAlarmInfo, sizeof out->sAlarmInfo, e + 116, 128);
      },
      c, kRecordQuery);
}

void NPC_F_MPI_MON_CLT_ARM_AlarmRecord_ReleaseList(NPC_HANDLE list) {
  NPC_F_TOOLS_LIST_ReleaseList(list);
}

void NPC_F_MPI_MON_CLT_ARM_AlarmRecord_MoveFirst(NPC_HANDLE list) {
  NPC_F_TOOLS_LIST_MoveFirst(list);
}

_NPC_S_MPI_MON_ALARM_RECORD* NPC_F_MPI_MON_CLT_ARM_AlarmRecord_GetNext(NPC_HANDLE list) {
  // The cast fits only lists made by AlarmRecord_Query. The village query stores a different
  // record type, so its lists need the Village functions.
  return reinterpret_cast<_NPC_S_MPI_MON_ALARM_RECORD*>(NPC_F_TOOLS_LIST_QueryNextNode(list));
}

NPC_BOOL NPC_F_MPI_MON_CLT_ARM_AlarmRecord_Delete(NPC_HANDLE h, const NPC_CHAR* recordId) {
  // The record id takes the place of the device id at +4, and the request ends right after it.
  return DevOnly(h, 0x30221, 36, recordId, kRecordDelete);
}

NPC_BOOL NPC_F_MPI_MON_CLT_ARM_AlarmRecord_DeleteAll(NPC_HANDLE h, NPC_INT mode,
                                                     const NPC_CHAR* devId) {
  Client* c = Checked(h);
  if (!c) return 0;
  // The cast makes a negative mode a large number, so one comparison leaves just 0 and 1. Other
  // values are refused with code 12 before anything is sent.
  if (NPC_UINT(mode) >= 2) {
    NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(12, "删除模式值不正确。");
    return 0;
  }
  Request r(40);
  r.w.Le32(0);
  r.w.Le32(NPC_DWORD(mode));
  // Only mode 1 names a device; in mode 0 devId is ignored and its 32 bytes stay zero.
  if (mode == 1) r.w.FixedStr(S(devId), 32);
  return Call(c, 0x30227, r, kRecordDeleteAll) ? 1 : 0;
}

NPC_HANDLE NPC_F_MPI_MON_CLT_ARM_AlarmRecord_Village_Query(NPC_HANDLE h,
                                                           const _NPC_S_TD_DATE_TIME* start,
                                                           const _NPC_S_TD_DATE_TIME* end) {
  Client* c = Checked(h);
  if (!c) return nullptr;
  // Has no device id or alarm type, so the time range starts at +4 and the place for the count is
  // at +32.
  Request r(36);
  r.w.Le32(0);
  WriteRange(r.w, start, end);
  NPC_C_MPI_MON_ServerAnswer ans;
  if (!Call(c, 0x30222, r, kRecordQuery, &ans)) return nullptr;
  // Works like the device query, with the count at +32 and entries from +36; one record makes an
  // answer of 36 + 460 = 496 bytes.
  return RecordList<_NPC_S_MPI_MON_VILLAGE_ALARM_RECORD>(
      ans, 32, 36, kVillageEntryLen,
      [](const NPC_BYTE* e, _NPC_S_MPI_MON_VILLAGE_ALARM_RECORD* out) {
        CopyText(out->sText1, sizeof out->sText1, e, 32);
        CopyText(out->sText2, sizeof out->sText2, e + 32, 32);
        CopyText(out->sText3, sizeof out->sText3, e + 64, 32);
        out->iValue1 = NPC_INT(npc::RdLe32(e + 96));
        out->iValue2 = NPC_INT(npc::RdLe32(e + 100));
        out->tTime = NPC_F_MPI_MON_OB_ReadTime(e + 104);
        CopyText(out->sText4, sizeof out->sText4, e + 116, 128);
        CopyText(out->sText5, sizeof out->sText5, e + 244, 64);
        CopyText(out->sText6, sizeof out->sText6, e + 308, 32);
        CopyText(out->sText7, sizeof out->sText7, e + 340, 32);
        CopyText(out->sText8, sizeof out->sText8, e + 372, 20);
        CopyText(out->sText9, sizeof out->sText9, e + 392, 68);
      },
      c, kRecordQuery);
}

void NPC_F_MPI_MON_CLT_ARM_AlarmRecord_Village_ReleaseList(NPC_HANDLE list) {
  NPC_F_TOOLS_LIST_ReleaseList(list);
}

void NPC_F_MPI_MON_CLT_ARM_AlarmRecord_Village_MoveFirst(NPC_HANDLE list) {
  NPC_F_TOOLS_LIST_MoveFirst(list);
}

_NPC_S_MPI_MON_VILLAGE_ALARM_RECORD* NPC_F_MPI_MON_CLT_ARM_AlarmRecord_Village_GetNext(
    NPC_HANDLE list) {
  // For lists of the village query only, since the cast assumes their record type.
  return reinterpret_cast<_NPC_S_MPI_MON_VILLAGE_ALARM_RECORD*>(
      NPC_F_TOOLS_LIST_QueryNextNode(list));
}

NPC_BOOL NPC_F_MPI_MON_CLT_ARM_AlarmRecord_Village_SetAlarmResult(NPC_HANDLE h,
                                                                  const NPC_CHAR* recordId,
                                                                  const NPC_CHAR* result) {
  Client* c = Checked(h);
  if (!c) return 0;
  Request r(100);
  r.w.Le32(0);
  r.w.FixedStr(S(recordId), 32);
  r.w.FixedStr(S(result), 64);
  return Call(c, 0x30223, r, kSetAlarmResult) ? 1 : 0;
}

// ---------------------------------------------------------------- push options

NPC_BOOL NPC_F_MPI_MON_CLT_ARM_GetClientAlarmNotifyParam(NPC_HANDLE h, NPC_INT* value) {
  return GetValue(h, 0x30228, value, kGetNotifyParam);
}

NPC_BOOL NPC_F_MPI_MON_CLT_ARM_SetClientAlarmNotifyParam(NPC_HANDLE h, NPC_INT value) {
  return SetValue(h, 0x30229, value, kSetNotifyParam);
}

NPC_BOOL NPC_F_MPI_MON_CLT_ARM_UpdateClientToken(NPC_HANDLE h, const NPC_CHAR* token) {
  Client* c = Checked(h);
  if (!c) return 0;
  // Sends the caller's token and leaves the stored login input as it is. The push parameter calls
  // below take theirs from that login input, so they do not pick up a token given here.
  Request r(132);
  r.w.Le32(0);
  r.w.FixedStr(S(token), 128);
  return Call(c, 0x3022A, r, kUpdateToken) ? 1 : 0;
}

NPC_BOOL NPC_F_MPI_MON_CLT_ARM_GetClientIfRecvPush(NPC_HANDLE h, NPC_INT* flag) {
  return GetValue(h, 0x3022B, flag, kGetRecvPush);
}

NPC_BOOL NPC_F_MPI_MON_CLT_ARM_SetClientIfRecvPush(NPC_HANDLE h, NPC_INT flag) {
  return SetValue(h, 0x3022C, flag, kSetRecvPush);
}

NPC_BOOL NPC_F_MPI_MON_CLT_ARM_GetClientPushParam(NPC_HANDLE h, NPC_INT* value1,
                                                  NPC_INT* value2) {
  Client* c = Checked(h);
  if (!c) return 0;
  Request r(140);
  r.w.Le32(0);
  // The token picks the entry on the server and fills 4 to 131; the two values come back behind it
  // at +132 and +136, hence the length of 140.
  r.w.FixedStr(ClientToken(c), 128);
  NPC_C_MPI_MON_ServerAnswer ans;
  if (!Call(c, 0x3022D, r, kGetPushParam, &ans)) return 0;
  if (ans.iLength < 140) {
    LengthError();
    return 0;
  }
  if (value1) *value1 = NPC_INT(npc::RdLe32(ans.pBuf + 132));
  if (value2) *value2 = NPC_INT(npc::RdLe32(ans.pBuf + 136));
  return 1;
}

NPC_BOOL NPC_F_MPI_MON_CLT_ARM_SetClientPushParam(NPC_HANDLE h, NPC_INT v1, NPC_INT v2,
                                                  NPC_INT v3, NPC_INT v4) {
  Client* c = Checked(h);
  if (!c) return 0;
  Request r(148);
  r.w.Le32(0);
  r.w.FixedStr(ClientToken(c), 128);
  // The four values follow the token from +132, which makes 4 + 128 + 16 = 148 bytes.
  for (NPC_INT v : {v1, v2, v3, v4}) r.w.Le32(NPC_DWORD(v));
  return Call(c, 0x3022E, r, kSetPushParam) ? 1 : 0;
}

NPC_BOOL NPC_F_MPI_MON_CLT_ARM_GetNotifyLanguage(NPC_HANDLE h, NPC_INT value,
                                                 const NPC_CHAR* token, NPC_CHAR* language) {
  Client* c = Checked(h);
  if (!c) return 0;
  Request r(232);
  r.w.Le32(0);
  r.w.Le32(NPC_DWORD(value));
  r.w.FixedStr(S(token), 128);
  NPC_C_MPI_MON_ServerAnswer ans;
  if (!Call(c, 0x30224, r, kGetLanguage, &ans)) return 0;
  // The answer needs to reach only the end of the language, 136 + 32 = 168, and may be shorter
  // than the 232-byte request. The caller's buffer must hold 32 bytes.
  if (ans.iLength < 168) {
    LengthError();
    return 0;
  }
  if (language) CopyText(language, 32, ans.pBuf + 136, 32);
  return 1;
}

NPC_BOOL NPC_F_MPI_MON_CLT_ARM_SetNotifyLanguage(NPC_HANDLE h, NPC_INT value,
                                                 const NPC_CHAR* token, const NPC_CHAR* language) {
  Client* c = Checked(h);
  if (!c) return 0;
  Request r(232);
  r.w.Le32(0);
  r.w.Le32(NPC_DWORD(value));
  r.w.FixedStr(S(token), 128);
  // The language lands at +136, where GetNotifyLanguage reads it; the 64 bytes after it go out
  // zero.
  r.w.FixedStr(S(language), 32);
  return Call(c, 0x30225, r, kSetLanguage) ? 1 : 0;
}

// ---------------------------------------------------------------- without a call

NPC_BOOL NPC_F_MPI_MON_CLT_GetPushMsg(NPC_HANDLE h, NPC_BYTE* buffer, NPC_INT waitMs) {
  // Only the client is checked, not the login, because the message comes from the client's own
  // queue.
  auto* c = static_cast<Client*>(h);
  if (!NPC_F_MPI_MON_CLT_PR_CheckClient(c, "in_hMonClient")) return 0;
  if (!buffer) return 0;
  // Tells the queue how much room there is, so the caller's buffer must hold
  // NPC_D_MPI_MON_PUSH_MSG_SIZE bytes whatever the size of the message.
  NPC_INT len = NPC_INT(NPC_D_MPI_MON_PUSH_MSG_SIZE);
  return NPC_F_TOOLS_QUEUE_GetData(c->hPushQueue, buffer, &len, waitMs) ? 1 : 0;
}

NPC_BOOL NPC_F_MPI_MON_CLT_ARM_ActivateUserPush(NPC_HANDLE h, NPC_DWORD value1, NPC_DWORD value2) {
  auto* c = static_cast<Client*>(h);
  if (!NPC_F_MPI_MON_CLT_PR_CheckClient(c, "in_hMonClient")) return 0;
  // Success means only that the values were posted for the monitor. Both must be stored before the
  // flag is cleared, or the monitor could pick up an old pair.
  c->dwPushActValue1 = value1;
  c->dwPushActValue2 = value2;
  // The monitor reads the values only after it saw the flag clear.
  c->bPushActivated.store(0);
  return 1;
}

namespace {
bool TableHolds(const NPC_BYTE* table, NPC_INT count, NPC_INT right) {
  // The count is cut to the table's size before the loop. A zero or negative count finds nothing.
  if (count > NPC_D_MPI_MON_POPEDOM_MAX) count = NPC_D_MPI_MON_POPEDOM_MAX;
  for (NPC_INT i = 0; i < count; ++i)
    if (table[i] == right) return true;
  return false;
}
}  // namespace

NPC_BOOL NPC_F_MPI_MON_CLT_CheckGlobalPop(NPC_HANDLE h, NPC_INT right) {
  auto* c = static_cast<Client*>(h);
  // Rights above 100 are refused before the "all rights" flag is looked at, so even a login with
  // all rights does not get them. A null client means no right, and no error is set.
  if (!c || right > 100) return 0;
  // The login result is shared state; the flag, the count and the table are read under one lock so
  // that they belong together.
  std::lock_guard<std::mutex> lk(c->clientLock);
  if (c->tLoginOut.dwAllPopedom) return 1;
  return TableHolds(c->tLoginOut.ucPopedom, c->tLoginOut.iPopedomNum, right) ? 1 : 0;
}

NPC_BOOL NPC_F_MPI_MON_CLT_CheckDevPop(NPC_HANDLE h, const _NPC_S_MPI_MON_DEV_NODE* node,
                                       NPC_INT right) {
  auto* c = static_cast<Client*>(h);
  if (!c || right > 100) return 0;
  // This comes first on purpose: a right disabled for the device is refused even when the login
  // holds all rights or has it globally.
  if (node && NPC_F_MPI_MON_CLT_PR_CheckDevDisablePop(*node, right)) return 0;
  {
    // Global rights apply to every device, so a hit here ends the search. The lock covers only the
    // login result and is released before the node's table is read.
    std::lock_guard<std::mutex> lk(c->clientLock);
    if (c->tLoginOut.dwAllPopedom) return 1;
    if (TableHolds(c->tLoginOut.ucPopedom, c->tLoginOut.iPopedomNum, right)) return 1;
  }
  // Last resort is the device's own table. Without a node only the global rights count, and the
  // answer here is no.
  return node && TableHolds(node->ucPopedom, node->iPopedomNum, right) ? 1 : 0;
}
