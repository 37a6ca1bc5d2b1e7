/*
 * Sends requests to the account server and turns failures into a last-error code with an English
 * or Chinese text. A request goes through one call function, which separates a call that did not
 * complete from one the server answered with a non-zero result; each kind has its own text table.
 * The reply buffer belongs to an answer object that releases it on destruction. The configuration
 * fetch shows the full path: call, check the reply, decode it aside, swap it in under the client's
 * lock, then parse. The message catalogue is a separate lookup that the calls do not consult.
 */
#include "npc/client/NPC_MPI_MON_ServerCall.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "npc/client/NPC_MPI_MON_Client.h"
#include "npc/client/NPC_VP_COM_Server.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"

namespace {

// Each row covers the ids from its first to its last, both included. Rows are not in strict id
// order (0x30117 stands before 0x30114), so a search must not assume sorting. Ranges must not
// overlap, because Find returns the first row that fits. Many rows have an empty name, so a reader
// must allow for that.
const _NPC_S_MPI_MON_MSG_CATALOGUE_ENTRY kCatalogue[] = {
    {0x1, 0x1, "GCOM_HEARTBEAT", "heartbeat", false},
    {0x30101, 0x30101, "", "register an account", false},
    {0x30102, 0x30102, "", "unregister an account", false},
    {0x30104, 0x30104, "", "log out", false},
    {0x30105, 0x30105, "", "update client information", false},
    {0x30106, 0x30106, "", "change the account password", false},
    {0x30107, 0x30108, "", "query the user's global and device popedoms", false},
    {0x30109, 0x3010A, "", "request an SMS code, register with the code", false},
    {0x3010C, 0x3010C, "MONA_GET_LOGIN_TOKEN", "login token", false},
    {0x3010D, 0x3010D, "MONA_LOGIN_EX", "login with token", false},
    {0x3010E, 0x3010E, "", "client configuration table", false},
    {0x3010F, 0x3010F, "", "newest version information", false},
    {0x30110, 0x30111, "", "forgotten password, allocate a user id", false},
    {0x30112, 0x30112, "", "register without activation", false},
    {0x30117, 0x30117, "", "register without activation (second version)", false},
    {0x30114, 0x30115, "", "registration e-mail query, reset e-mails", false},
    {0x3011F, 0x3011F, "", "reset e-mails", false},
    {0x30118, 0x30119, "", "get and set the bound login user", false},
    {0x3011A, 0x3011B, "", "get and set the device-adding limit", false},
    {0x3011C, 0x3011C, "", "does a user id exist", false},
    {0x3011D, 0x3011D, "MONA_QUERY_USER_AT_AUTHSRV", "which account server serves a user (TCP)", false},
    {0x30120, 0x30120, "", "which account server serves a user (UDP)", false},
    {0x30151, 0x30151, "", "set the charset", true},
    {0x30152, 0x30152, "", "alarm and announcement notice switch", true},
    {0x30154, 0x30154, "MONA_UDMK_GET_DEV_LIST_V1", "the user's device list", false},
    {0x30160, 0x30160, "MONA_UDMK_USER_LOGIN", "login", false},
    {0x30201, 0x30201, "MONA_ADD_NODE", "add a node (first generation)", false},
    {0x30202, 0x30202, "MONA_DEL_NODE", "delete a node (first generation)", false},
    {0x30203, 0x30203, "MONA_QUERY_NODE_INFO", "node information", false},
    {0x30204, 0x30204, "MONA_ADD_DEV", "add a device (first generation)", false},
    {0x30205, 0x30205, "MONA_DEL_DEV", "delete a device (first generation)", false},
    {0x30206, 0x30206, "MONA_MODIFY_CONN_PARAM", "change a device's connection parameters", false},
    {0x30207, 0x30207, "MONA_MODIFY_NODE_NAME", "rename a node", false},
    {0x30208, 0x30208, "MONA_QUERY_DEV_INFO", "device information", false},
    {0x30209, 0x30209, "MONA_QUERY_DEV_STATE", "device state", false},
    {0x3020B, 0x3020C, "", "set a PTZ name, list PTZ names", false},
    {0x3020D, 0x3020D, "MONA_QUERY_DEVID_BY_CONNPARAM", "device id by connection parameters", false},
    {0x3020E, 0x3020E, "", "device list", false},
    {0x30210, 0x30210, "", "vendor connection-parameter table", false},
    {0x30212, 0x30213, "", "set and remove a device's coordinates", false},
    {0x30214, 0x30217, "", "device sharing", false},
    {0x30218, 0x3022E, "", "alarms, alarm records, notices, push options", false},
    {0x3022F, 0x3022F, "", "activate the user's push", true},
    {0x30230, 0x30236, "MONA_MPR_ADD_DIR_NODE", "tree edits of the second generation", false},
    {0x30301, 0x30301, "MONA_GET_DEV_CONNECT_INFO", "a device's connection parameters", false},
    {0x30304, 0x30305, "", "demo list, system messages", false},
    {0x30401, 0x30401, "", "custom vendor table", false},
    {0x30402, 0x30402, "MONA_PUSH_ORDER", "push: order", false},
    {0x30403, 0x30403, "MONA_PUSH_PROMPT", "push: prompt", false},
    {0x30404, 0x30404, "MONA_PUSH_DEVN_UPDATE_NODE", "push: node update", false},
    {0x30405, 0x30405, "MONA_PUSH_DEVN_DEL_NODE", "push: node deleted", false},
    {0x30406, 0x30406, "MONA_PUSH_UPDATE_GPOP", "push: global popedom update", false},
    {0x3040C, 0x3040C, "MONA_PUSH_NKM_UPDATE_NODE", "push: node update with connection parameters", false},
    {0x30501, 0x30503, "", "user information, validity, change", false},
    {0x30510, 0x30513, "", "camera thumbnails", false},
    {0x3820F, 0x3820F, "MONA_QUERY_DEV_LIST_V3", "device list, older form", false},
    {0x38210, 0x38210, "MONA_QUERY_DEV_LIST_V4", "device list, older form", false},
    {0x38211, 0x38211, "", "node data", false},
    {0x38301, 0x38301, "MONA_QUERY_USER_NODE_LIST", "node list", false},
    {0x38302, 0x38302, "MONA_QUERY_USER_DEV_PARAM_LIST", "device-parameter list", false},
    {0x39001, 0x39001, "MONA_LSP_CONNECT_SERVER", "in-process order to start the direct account-server link", false},
    {0x3A10E, 0x3A10E, "", "custom configuration table", false},
    {0x140005, 0x140005, "", "account-server address query to the cloud server over UDP", false},
};

// Pairs a server result with the library's own code and the two texts. Each text must hold exactly
// one %s, because RequFailText passes only the operation name; a further conversion would read an
// argument that is not there.
const _NPC_S_MPI_MON_RESULT_TEXT kResults[] = {
    {1, 1, "%s failed because: System error.", "%s失败，原因：系统错误。"},
    {2, 10, "%s failed because: Network error.", "%s失败，原因：网络错误。"},
    {3, 101, "%s failed because: The user name is incorrect.", "%s失败，原因：用户名不正确。"},
    {4, 102, "%s failed because: Wrong password.", "%s失败，原因：密码错误。"},
    {5, 103, "%s failed because: User name or password error.", "%s失败，原因：用户名或密码错误。"},
    {6, 124, "%s failed because: User is not logged.", "%s失败，原因：用户未登录。"},
    {7, 3, "%s failed because: Access to the database fails.", "%s失败，原因：访问数据库失败。"},
    {9, 9, "%s failed because: Other errors.", "%s失败，原因：其它错误。"},
    {10, 112, "%s failed because: Device is offline.", "%s失败，原因：设备不在线。"},
    {11, 11, "%s failed because: redirection.", "%s失败，原因：重定向。"},
    {12, 13, "%s failed because: Error function ID message.", "%s失败，原因：消息功能号错误。"},
    {13, 12, "%s failed because: Request message parameter error.", "%s失败，原因：请求消息参数错误。"},
    {14, 14, "%s failed because: The message ID is obsolete, i.e. obsolete.", "%s失败，原因：消息号已过时。"},
    {15, 17, "%s failed because: User name format error.", "%s失败，原因：用户名格式错误。"},
    {30, 8, "%s failed because: No video files.", "%s失败，原因：没有录像文件。"},
    {31, 123, "%s failed because: Free streaming media server.", "%s失败，原因：没有空闲的流媒体服务器。"},
    {32, 117, "%s failed because: Users registered.", "%s失败，原因：用户已注册。"},
    {33, 113, "%s failed because: Account has been used by other client login.", "%s失败，原因：帐号已在其它客户端登录。"},
    {34, 114, "%s failed because: The user account validity period.", "%s失败，原因：用户帐号已过有效期。"},
    {35, 115, "%s failed because: The user account is not activated.", "%s失败，原因：用户帐号未激活。"},
    {36, 116, "%s failed because: The user account has arrears down.", "%s失败，原因：用户帐号已欠费停机。"},
    {37, 118, "%s failed because: Not allowed to register.", "%s失败，原因：不允许注册（不在许可列表中）。"},
    {38, 119, "%s failed because: Not allowed to register.", "%s失败，原因：不允许注册（在黑名单中）。"},
    {39, 120, "%s failed because: Verification code has expired.", "%s失败，原因：验证码已过期。"},
    {40, 121, "%s failed because: Verification code error.", "%s失败，原因：验证码错误。"},
    {41, 125, "%s failed because: Account length error.", "%s失败，原因：帐号长度错误。"},
    {42, 126, "%s failed because: Receive the authorized user ID does not exist.", "%s失败，原因：接收授权的用户ID不存在。"},
    {43, 127, "%s failed because: IP address disable login.", "%s失败，原因：该IP地址禁止登录。"},
    {45, 128, "%s failed because: The client ID does not allow to login.", "%s失败，原因：该客户端ID不允许登录。"},
    {46, 129, "%s failed because: The time period is not allowed to access the camera.", "%s失败，原因：该时间段不允许访问摄像机。"},
    {47, 130, "%s failed because: The VOD file does not exist.", "%s失败，原因：点播文件不存在。"},
    {48, 131, "%s failed because: Login denied.", "%s失败，原因：拒绝登录。"},
    {49, 132, "%s failed because: The query object does not exist.", "%s失败，原因：查询对象不存在。"},
    {50, 137, "%s failed because: Nodes in the device group can not operate.", "%s失败，原因：设备组内的节点不能操作。"},
};
// Adding or removing a row means changing this number too, or the build stops.
static_assert(sizeof(kResults) / sizeof(kResults[0]) == 34, "34 results besides the other-errors row");

struct CallFailText {
  NPC_INT code;
  const char* en;
  const char* zh;
};
// Texts for calls that did not complete, keyed by the negative return codes of the remote call.
// Each takes the operation name as %s and then the code as %d, in that order, as do the two
// other-error texts below.
const CallFailText kCallFail[] = {
    {-1, "%s call fail, [%d]System error.", "%s调用失败，[%d]系统错误。"},
    {-2, "%s call fail, [%d]No connect.", "%s调用失败，[%d]服务器未连接。"},
    {-3, "%s call fail, [%d]Create trans fail.", "%s调用失败，[%d]创建事务失败。"},
    {-4, "%s call fail, [%d]Send request fail.", "%s调用失败，[%d]发送请求失败。"},
    {-5, "%s call fail, [%d]Wait timeout.", "%s调用失败，[%d]等待应答超时。"},
    {-6, "%s call fail, [%d]Alloc memory fail.", "%s调用失败，[%d]分配内存失败。"},
};
const char* kCallFailOtherEn = "%s call fail, [%d]Other error.";
const char* kCallFailOtherZh = "%s调用失败，[%d]其它错误。";
// Used for a server result with no row in kResults. Unlike the table texts it also prints the
// number, with %ld, so the argument must be a long.
const char* kResultOtherEn = "%s failed because: Other errors: %ld.";
const char* kResultOtherZh = "%s失败，原因：系统错误：%ld。";

}  // namespace

// Gives the static table itself, valid for the whole run and not to be freed. count may be null.
const _NPC_S_MPI_MON_MSG_CATALOGUE_ENTRY* NPC_F_MPI_MON_MsgCatalogue(size_t* count) {
  if (count) *count = sizeof(kCatalogue) / sizeof(kCatalogue[0]);
  return kCatalogue;
}

// Searches from the top and returns the first row whose range holds the id. 0x30219 lies within
// 0x30218 to 0x3022E and finds the alarm row; 0x30103 falls between rows and gives null.
const _NPC_S_MPI_MON_MSG_CATALOGUE_ENTRY* NPC_F_MPI_MON_MsgCatalogue_Find(NPC_DWORD id) {
  for (const auto& e : kCatalogue)
    if (id >= e.dwFirstId && id <= e.dwLastId) return &e;
  return nullptr;
}

const _NPC_S_MPI_MON_RESULT_TEXT* NPC_F_MPI_MON_ResultTable(size_t* count) {
  if (count) *count = sizeof(kResults) / sizeof(kResults[0]);
  return kResults;
}

// Starts from the other-error text and replaces it when the code has a row. With lang 1 and
// "Login", -5 gives "Login call fail, [-5]Wait timeout." and -9 gives "Login call fail, [-9]Other
// error." Any non-zero lang selects English, and a null name prints as nothing.
std::string NPC_F_MPI_MON_CLT_PR_CallFailText(NPC_INT lang, const char* opName, NPC_INT code) {
  const char* fmt = lang ? kCallFailOtherEn : kCallFailOtherZh;
  for (const auto& e : kCallFail)
    if (e.code == code) fmt = lang ? e.en : e.zh;
  return npc::Format(fmt, opName ? opName : "", code);
}

void NPC_F_MPI_MON_CLT_PR_GetCallFailInfo(NPC_INT lang, const char* opName, NPC_INT code,
                                          char* out, size_t outSize) {
  if (!out || outSize == 0) return;
  std::string t = NPC_F_MPI_MON_CLT_PR_CallFailText(lang, opName, code);
  // Cuts the text to outSize - 1 bytes and terminates it. It goes through "%s" because the
  // operation name inside it could hold a percent sign.
  snprintf(out, outSize, "%s", t.c_str());
}

// Returns the library code for a server result and, when text is not null, writes the message.
// With lang 1 and "Login", result 11 gives code 11 and "Login failed because: redirection.";
// result 200 has no row, so it gives code 9 and "Login failed because: Other errors: 200."
NPC_INT NPC_F_MPI_MON_CLT_PR_RequFailText(NPC_INT lang, NPC_INT serverResult, const char* opName,
                                          std::string* text) {
  const char* name = opName ? opName : "";
  for (const auto& e : kResults) {
    if (e.iServerResult == serverResult) {
      if (text) *text = npc::Format(lang ? e.sEnglish : e.sChinese, name);
      return e.iLibCode;
    }
  }
  if (text) *text = npc::Format(lang ? kResultOtherEn : kResultOtherZh, name, long(serverResult));
  return 9;
}

void NPC_F_MPI_MON_CLT_PR_SetRequFailMsg(_NPC_S_MPI_MON_CLIENT_DATA* client, NPC_INT serverResult,
                                         const char* opName) {
  std::string text;
  // Without a client there is no language setting to read, so the text is English.
  NPC_INT lang = client ? client->iMsgLanguage.load() : 1;
  NPC_INT code = NPC_F_MPI_MON_CLT_PR_RequFailText(lang, serverResult, opName, &text);
  NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(code, text.c_str());
}

// ---------------------------------------------------------------- call pattern

NPC_C_MPI_MON_ServerAnswer::~NPC_C_MPI_MON_ServerAnswer() {
  // The buffer comes from the transaction layer, so it goes back through that layer's release
  // function and not through delete or free. Pointers into the reply end with this object.
  if (pBuf) NPC_F_VP_COM_TRANS_ReleaseDataBuf(pBuf);
}

// Tests for null only and records error 12 with the argument's name. With no client there is no
// language setting, so the text is in one fixed language.
bool NPC_F_MPI_MON_CLT_PR_CheckClient(const void* client, const char* argName) {
  if (client) return true;
  std::string t = npc::Format("参数错误：%s", argName ? argName : "in_hMonClient");
  NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(12, t.c_str());
  return false;
}

// Looks only at the login id kept in the client and sends nothing, so it does not show whether the
// server still holds the session. A null client is also reported as not logged in, error 124.
bool NPC_F_MPI_MON_CLT_PR_CheckLogin(_NPC_S_MPI_MON_CLIENT_DATA* client) {
  if (client && client->dwLoginId.load() != 0) return true;
  NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(124, "用户未登录。");
  return false;
}

// Sends one request and blocks until the answer or the time limit. True means that the call
// completed and the server's result was 0; on false the last error is already set, so callers just
// return. It checks the client but not the login, which is up to the caller.
bool NPC_F_MPI_MON_CLT_PR_CallServer(_NPC_S_MPI_MON_CLIENT_DATA* client, NPC_DWORD funcId,
                                     const NPC_BYTE* body, NPC_INT bodyLen, const char* opName,
                                     const char* successText, NPC_C_MPI_MON_ServerAnswer* answer,
                                     NPC_INT waitMs) {
  if (!NPC_F_MPI_MON_CLT_PR_CheckClient(client, "in_hMonClient")) return false;
  // Stands in when the caller wants no answer, so that a reply buffer is still received and
  // released on every way out.
  NPC_C_MPI_MON_ServerAnswer local;
  NPC_C_MPI_MON_ServerAnswer* ans = answer ? answer : &local;
  NPC_INT result = 0;
  // A zero or negative waitMs takes the client's own time limit.
  NPC_INT wait = waitMs > 0 ? waitMs : client->iWaitRespTimeoutMs.load();
  // ret tells whether the exchange itself worked, while result is what the server decided. The
  // buffer, its capacity and its length go straight into the answer object, which owns them from
  // here on.
  NPC_INT ret = NPC_F_VP_COM_TRANS_CallRemoteProcess(client->hServerRpc.load(), funcId, body,
                                                     bodyLen, &result, &ans->pBuf,
                                                     &ans->iCapacity, &ans->iLength, wait);
  // Must be tested before result, which still holds its initial 0 when the call brought no answer.
  // Every such failure is recorded as code 6; the exact cause, such as -5 for a timeout, appears
  // only in the text.
  if (ret != 0) {
    std::string t = NPC_F_MPI_MON_CLT_PR_CallFailText(client->iMsgLanguage.load(), opName, ret);
    NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(6, t.c_str());
    return false;
  }
  if (result != 0) {
    // Here the last-error code is the library code from kResults, not the raw server result.
    NPC_F_MPI_MON_CLT_PR_SetRequFailMsg(client, result, opName);
    return false;
  }
  if (successText) NPC_F_LOG_SR_ShowInfo(successText);
  return true;
}

// ---------------------------------------------------------------- configuration table

NPC_BOOL NPC_F_MPI_MON_PR_GetClientConfigTable(NPC_HANDLE handle) {
  auto* client = static_cast<_NPC_S_MPI_MON_CLIENT_DATA*>(handle);
  if (!NPC_F_MPI_MON_CLT_PR_CheckClient(client, "in_hMonClient")) return 0;
  NPC_BYTE body[4] = {0, 0, 0, 0};
  NPC_C_MPI_MON_ServerAnswer ans;
  const bool en = client->iMsgLanguage.load() != 0;
  // The null success text keeps this call from showing a prompt. On failure CallServer has already
  // set the last error, so only 0 is returned.
  if (!NPC_F_MPI_MON_CLT_PR_CallServer(client, NPC_D_MONA_GET_CLIENT_CONFIG, body, 4,
                                       en ? "Get the client configuration parameters"
                                          : "获取客户端配置参数",
                                       nullptr, &ans))
    return 0;
  // A missing buffer counts as length 0, so the test below also guards the read of the count
  // through a null pointer.
  const size_t len = ans.pBuf ? size_t(ans.iLength) : 0;
  if (len < 4) {
    NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(1, "NPC_F_MPI_MON_PR_GetClientConfigTable answer too short.");
    return 0;
  }
  const NPC_DWORD count = npc::RdLe32(ans.pBuf);
  // Dividing the length avoids a product that a huge count could overflow. With entry size S and a
  // reply of 4 + 2S + 1 bytes the quotient is 2: a count of 2 passes and the spare byte is
  // ignored, a count of 3 is refused. A count of 0 passes and leads to an empty table.
  if (count > (len - 4) / NPC_D_MPI_MON_CLIENT_CONFIG_ENTRY_SIZE) {
    NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(
        1, "NPC_F_MPI_MON_PR_GetClientConfigTable entry count exceeds the answer.");
    return 0;
  }
  std::vector<_NPC_S_MPI_MON_CLIENT_CONFIG_DATA> table;
  try {
    // The count comes from the reply, so a failed allocation is caught here and reported as error
    // 4 instead of leaving as an exception.
    table.resize(count);
  } catch (...) {
    NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(
        4, en ? "Obtain client configuration parameters failed because: Failed to allocate memory."
              : "获取客户端配置参数失败，原因：分配内存失败。");
    return 0;
  }
  // Entry i starts at 4 + i * entry size, just behind the count. The check above guarantees that
  // the last entry ends within the reply.
  for (NPC_DWORD i = 0; i < count; ++i)
    NPC_F_MPI_MON_ConfigEntry_Decode(ans.pBuf + 4 + i * NPC_D_MPI_MON_CLIENT_CONFIG_ENTRY_SIZE,
                                     &table[i]);
  {
    std::lock_guard<std::mutex> lk(client->clientLock);
    // The lock is held only for the swap, so other threads see either the whole old table or the
    // whole new one. The old entries move into the local table and are freed on return, after the
    // lock is released.
    client->configTable.swap(table);
  }
  // Runs once the new table is in place, because it receives only the client and no table. The
  // block above has ended by then, so clientLock is not held during the parsing.
  NPC_F_MPI_MON_PR_ParserConfig(client);
  return 1;
}
