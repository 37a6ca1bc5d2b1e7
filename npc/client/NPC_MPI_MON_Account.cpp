/*
 * Carries out account requests by packing arguments into zero-filled bodies at fixed byte offsets,
 * sending them under an order id and reading the answers at fixed offsets once their length is
 * checked. One family works on a client handle, returns 1 or 0 and leaves failure reasons in the
 * last-error record. The HNP family at the end first looks up an account server, keeps its own
 * transport to it and returns a code, with 0 for success. Both encipher passwords before these
 * enter a body. Unregistering or changing a password also updates the locally saved user when it
 * is the same one.
 */
#include "npc/client/NPC_MPI_MON_Account.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "npc/client/NPC_MPI_MON_AuthQuery.h"
#include "npc/client/NPC_MPI_MON_Client.h"
#include "npc/client/NPC_MPI_MON_ClientPr.h"
#include "npc/client/NPC_MPI_MON_CredStore.h"
#include "npc/client/NPC_MPI_MON_PwdEnc.h"
#include "npc/client/NPC_MPI_MON_ServerCall.h"
#include "npc/client/NPC_VP_COM_Server.h"
#include "npc/net/NPC_SMP_COM_TRANS_PrWork.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"

namespace {

using Client = _NPC_S_MPI_MON_CLIENT_DATA;

Client* C(NPC_HANDLE h) { return static_cast<Client*>(h); }
const char* T(const Client* c, const char* en, const char* zh) {
  return NPC_F_MPI_MON_CLT_PR_Text(c, en, zh);
}
// Reads at most cap bytes and counts null as 0. Callers probe one byte past a field's width, so an
// overlong text is noticed without walking through it: Len(s, 33) >= 32 refuses 32 bytes or more,
// which leaves room for a terminator in a 32-byte field.
size_t Len(const char* s, size_t cap = 4096) { return s ? strnlen(s, cap) : 0; }

// Cuts s to cap - 1 bytes and terminates it: with cap 32, a 40-byte text leaves 31 bytes and a
// zero. A null out is skipped, so callers can pass optional outputs straight through. cap has to
// be the true size of the caller's buffer.
void CopyOut(char* out, size_t cap, const std::string& s) {
  if (!out || cap == 0) return;
  const size_t n = s.size() < cap - 1 ? s.size() : cap - 1;
  if (n) std::memcpy(out, s.data(), n);
  out[n] = 0;
}

// Gives false so that a check fits in one statement; where the function returns a number, callers
// write "ParamError(...), 0" and the comma operator makes the return value 0.
bool ParamError(const char* name) {
  std::string t = npc::Format("参数错误：%s", name);
  NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(12, t.c_str());
  return false;
}

// A request image of fixed size. It starts as zeros, so a field left unwritten goes out as zeros.
// Offsets are not checked here: off plus width must stay within the size given to the constructor.
// The destructor overwrites the bytes because they may hold personal data; resizing b could leave
// an old copy behind that this would not reach.
struct Body {
  std::vector<NPC_BYTE> b;
  explicit Body(size_t n) : b(n, 0) {}
  ~Body() {
    if (!b.empty()) std::memset(b.data(), 0, b.size());
  }
  // Reads no more than width bytes of s, so a longer text is cut to the field; null gives an empty
  // field.
  void Text(size_t off, size_t width, const char* s) {
    npc::WrFixedStr(b.data() + off, width, s ? std::string_view(s, Len(s, width)) : "");
  }
  void I32(size_t off, NPC_INT v) { npc::WrLe32(b.data() + off, NPC_DWORD(v)); }
  const NPC_BYTE* data() const { return b.data(); }
  NPC_INT size() const { return NPC_INT(b.size()); }
};

enum class Enc { kOk, kTooLong, kFailed };

// The enciphered form of clear into the 256-byte field at off.
Enc Encipher(Body* body, size_t off, const char* clear) {
  // A null text is enciphered as an empty one, so the field still carries an enciphered value
  // instead of plain zeros.
  if (!clear) clear = "";
  // The probe reads one byte past the limit: a text of exactly the limit passes, one byte more is
  // refused before anything is enciphered.
  if (Len(clear, NPC_D_MPI_MON_ENC_MAX_CLEAR + 1) > size_t(NPC_D_MPI_MON_ENC_MAX_CLEAR))
    return Enc::kTooLong;
  char out[NPC_D_MPI_MON_ENC_FIELD + 8] = {};
  if (!NPC_F_MPI_MON_PWDENC_PwdEncrypt(clear, out)) return Enc::kFailed;
  const size_t n = Len(out, sizeof out);
  // A result that fills the whole field is accepted, and the field then has no terminator.
  // Anything longer would run into the next field of the body. A shorter one is followed by the
  // zeros the body started with.
  if (n > size_t(NPC_D_MPI_MON_ENC_FIELD)) return Enc::kTooLong;
  std::memcpy(body->b.data() + off, out, n);
  // The working copy is cleared once the body holds the value.
  std::memset(out, 0, sizeof out);
  return Enc::kOk;
}

// Enciphers a field of an account call; a failure records its code (12 too
// long, 6 failed with failText) and gives false.
bool EncField(Body* body, size_t off, const char* clear, const char* failText) {
  switch (Encipher(body, off, clear)) {
    case Enc::kOk:
      return true;
    case Enc::kTooLong:
      NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(
          12, "Password too long: at most 191 bytes fit the enciphered field.");
      return false;
    case Enc::kFailed:
      break;
  }
  NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(6, failText);
  return false;
}

bool Call(Client* c, NPC_DWORD id, const Body& b, const char* op, const char* success,
          NPC_C_MPI_MON_ServerAnswer* ans = nullptr) {
  return NPC_F_MPI_MON_CLT_PR_CallServer(c, id, b.data(), b.size(), op, success, ans);
}

// Without a buffer the length counts as 0, whatever iLength says. ShortAnswer builds on this, so
// passing its check with a need above 0 also proves that pBuf is not null.
size_t AnsLen(const NPC_C_MPI_MON_ServerAnswer& a) { return a.pBuf ? size_t(a.iLength) : 0; }

// True means the answer is too short and the error is already recorded, so the caller just
// returns. It has to run before the first read, because TextAt and the integer reads don't check
// the length themselves. need is the end of the last field the caller reads at a fixed place.
bool ShortAnswer(const char* fn, const NPC_C_MPI_MON_ServerAnswer& a, size_t need) {
  if (AnsLen(a) >= need) return false;
  NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(
      1, npc::Format("%s answer of %d bytes is shorter than %d.", fn, int(AnsLen(a)), int(need))
             .c_str());
  return true;
}

std::string TextAt(const NPC_C_MPI_MON_ServerAnswer& a, size_t off, size_t width) {
  return npc::RdFixedStr(a.pBuf + off, width);
}

// Takes cfgLock itself, so it must not be called with that lock held. An empty saved id matches
// nobody, not even an empty userId.
bool IsSavedUser(Client* c, const char* userId) {
  std::lock_guard<std::mutex> lk(c->cfgLock);
  return userId && c->tConfig.sUserId[0] &&
         std::strncmp(c->tConfig.sUserId, userId, sizeof(c->tConfig.sUserId)) == 0;
}

}  // namespace

// ================================================================ local follow-ups

// Clears the whole configuration image (and the saved password) and writes it.
static NPC_BOOL NPC_F_MPI_MON_CLT_PR_UnregUserWriteFile(Client* c) {
  std::string user;
  {
    // The id is copied before the image is reset, because the credential store needs it afterwards
    // to find the entry. The lock covers just these two steps and is released before the store and
    // the file are touched. A missing store is no failure here; the result is that of the file
    // write.
    std::lock_guard<std::mutex> lk(c->cfgLock);
    user = c->tConfig.sUserId;
    c->tConfig = _NPC_S_MPI_MON_CLIENT_CONFIG_IMAGE{};
  }
  if (auto* store = NPC_F_MPI_MON_CLT_GetCredentialStore(); store && !user.empty())
    store->Remove(user);
  return NPC_F_MPI_MON_CLT_PR_WriteConfigFile(c);
}

// The new password becomes the saved one; the image is written.
static NPC_BOOL NPC_F_MPI_MON_CLT_PR_ModifyLocalUserPwd(Client* c, const char* userId,
                                                        const char* newPwd) {
  auto* store = NPC_F_MPI_MON_CLT_GetCredentialStore();
  // Here a missing store is a failure, since there is nowhere to keep the new password, and the
  // image is then not written. A null password is saved as empty, which matches what Encipher
  // sends for null.
  if (!store || !store->Put(userId, newPwd ? newPwd : "")) return 0;
  return NPC_F_MPI_MON_CLT_PR_WriteConfigFile(c);
}

// ================================================================ account calls

NPC_BOOL NPC_F_MPI_MON_CLT_Register(NPC_HANDLE h, const NPC_CHAR* text1, const NPC_CHAR* text2,
                                    const NPC_CHAR* text3) {
  Client* c = C(h);
  if (!NPC_F_MPI_MON_CLT_PR_CheckClient(c, "in_hMonClient")) return 0;
  // Two enciphered fields of 256 bytes and one plain field of 128 make 640. If the first field
  // fails, the second is not tried, so the recorded error belongs to the first failure.
  Body b(640);
  if (!EncField(&b, 0, text1, "Password encryption failure.") ||
      !EncField(&b, 256, text2, "Password encryption failure."))
    return 0;
  b.Text(512, 128, text3);
  return Call(c, 0x30101, b, T(c, "Register account", "注册帐号"), "Register account success!");
}

NPC_BOOL NPC_F_MPI_MON_CLT_Unregister(NPC_HANDLE h, const NPC_CHAR* userId,
                                      const NPC_CHAR* password) {
  Client* c = C(h);
  if (!NPC_F_MPI_MON_CLT_PR_CheckClient(c, "in_hMonClient")) return 0;
  Body b(288);
  b.Text(0, 32, userId);
  if (!EncField(&b, 32, password, "Password encryption failure.")) return 0;
  if (!Call(c, 0x30102, b, T(c, "Unregister account", "注销帐号"), "Logoff account success!"))
    return 0;
  // The server has already accepted the removal, so a failed local clean-up is logged and the call
  // still gives 1. The saved configuration is cleared when it belongs to this user and the client
  // does not run on local lists; removing another account leaves it alone.
  if (!c->bLocalList.load() && IsSavedUser(c, userId) && !NPC_F_MPI_MON_CLT_PR_UnregUserWriteFile(c))
    NPC_F_LOG_SR_ShowInfo("清除本地用户配置失败。");
  return 1;
}

NPC_BOOL NPC_F_MPI_MON_CLT_RequestSendSecurityCode(NPC_HANDLE h, const NPC_CHAR* phone,
                                                   NPC_INT* value) {
  Client* c = C(h);
  if (!NPC_F_MPI_MON_CLT_PR_CheckClient(c, "in_hMonClient")) return 0;
  Body b(260);
  if (!EncField(&b, 0, phone, "Mobile phone number encryption failure.")) return 0;
  NPC_C_MPI_MON_ServerAnswer a;
  if (!Call(c, 0x30109, b,
            T(c, "The request send SMS verification code", "请求发送短信验证码"),
            "The request send SMS verification code success!", &a))
    return 0;
  // The value is the last four bytes of the answer, behind the 256-byte field: 256 + 4 = 260.
  if (ShortAnswer("NPC_F_MPI_MON_CLT_RequestSendSecurityCode", a, 260)) return 0;
  if (value) *value = NPC_INT(npc::RdLe32(a.pBuf + 256));
  return 1;
}

NPC_BOOL NPC_F_MPI_MON_CLT_RegisterBySecurityCode(NPC_HANDLE h, NPC_INT value,
                                                  const NPC_CHAR* text, NPC_CHAR* ioUserId,
                                                  NPC_CHAR* ioPassword, const NPC_CHAR* text2) {
  Client* c = C(h);
  if (!NPC_F_MPI_MON_CLT_PR_CheckClient(c, "in_hMonClient")) return 0;
  // Both buffers work in two directions: a non-empty one is sent, an empty one leaves its field
  // zero and is filled from the answer. The flags are taken up front because the user buffer may
  // be written before the password is dealt with. Each buffer must have room for 32 bytes.
  const bool haveUser = ioUserId && ioUserId[0];
  const bool havePwd = ioPassword && ioPassword[0];
  Body b(452);
  b.I32(0, value);
  b.Text(4, 32, text);
  if (haveUser) b.Text(36, 32, ioUserId);
  if (havePwd && !EncField(&b, 68, ioPassword, "Password encryption failure.")) return 0;
  b.Text(324, 128, text2);
  NPC_C_MPI_MON_ServerAnswer a;
  if (!Call(c, 0x3010A, b, T(c, "Register account by verification code", "通过验证码注册帐号"),
            "Register account by verification code success!", &a))
    return 0;
  // 68 + 256 = 324 is the end of the enciphered password, the last field read. The request goes on
  // to 452 with text2, which is not looked for in the answer.
  if (ShortAnswer("NPC_F_MPI_MON_CLT_RegisterBySecurityCode", a, 324)) return 0;
  if (!haveUser && ioUserId) CopyOut(ioUserId, 32, TextAt(a, 36, 32));
  // A password supplied by the caller is left as it is, and the answer's password field is not
  // looked at.
  if (havePwd) return 1;
  std::string enc = TextAt(a, 68, 256);
  if (enc.empty()) {
    NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(9, "Returns a null password.");
    return 0;
  }
  char clear[NPC_D_MPI_MON_ENC_FIELD + 8] = {};
  // The clear password has to fit the 32-byte output with its terminator: 31 bytes pass, 32 are
  // refused. Cutting it would hand the caller a password that differs from the one received.
  const bool ok = NPC_F_MPI_MON_PWDENC_PwdDecryption(enc.c_str(), clear) && Len(clear, 33) < 32;
  // Both the enciphered text and the clear buffer are overwritten once used; each later way out
  // clears the clear buffer too.
  std::fill(enc.begin(), enc.end(), '\0');
  if (!ok || !ioPassword) {
    std::memset(clear, 0, sizeof clear);
    NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(9, "Password decryption failure.");
    return 0;
  }
  CopyOut(ioPassword, 32, clear);
  std::memset(clear, 0, sizeof clear);
  return 1;
}

NPC_BOOL NPC_F_MPI_MON_CLT_RequestAllocUserId(NPC_HANDLE h, const NPC_CHAR* text,
                                              NPC_CHAR* outUserId) {
  Client* c = C(h);
  if (!NPC_F_MPI_MON_CLT_PR_CheckClient(c, "in_hMonClient")) return 0;
  Body b(160);
  b.Text(0, 128, text);
  NPC_C_MPI_MON_ServerAnswer a;
  if (!Call(c, 0x30111, b, T(c, "The user ID request distribution", "请求分配用户ID"),
            "The user ID request distribution success!", &a))
    return 0;
  // The id lies behind the 128-byte text field: 128 + 32 = 160.
  if (ShortAnswer("NPC_F_MPI_MON_CLT_RequestAllocUserId", a, 160)) return 0;
  CopyOut(outUserId, 32, TextAt(a, 128, 32));
  return 1;
}

namespace {
// Shared by both registration calls. The second form requires an identity card and sends 684 bytes
// instead of 524; of the 160 extra bytes the card fills the first 32 and the rest stay zero. Texts
// that are too long are refused, not cut, so a user id may have at most 31 bytes. userName is the
// one checked text that may be null, and its field is then empty.
NPC_BOOL RegisterNoActive(Client* c, bool v2, const char* clientId, NPC_INT value,
                          const char* userId, const char* pwd, const char* email,
                          const char* userName, const char* phone, const char* card) {
  if (!NPC_F_MPI_MON_CLT_PR_CheckClient(c, "in_hMonClient")) return 0;
  if (!userId || Len(userId, 33) >= 32) return ParamError("in_pUserId"), 0;
  if (!clientId || Len(clientId, 129) >= 128) return ParamError("in_pClientId"), 0;
  if (!email || Len(email, 65) >= 64) return ParamError("in_pFindPwdEmail"), 0;
  if (userName && Len(userName, 21) >= 20) return ParamError("in_pUserName"), 0;
  if (!phone || Len(phone, 21) >= 20) return ParamError("in_pLinkTelno"), 0;
  if (v2 && (!card || Len(card, 33) >= 32)) return ParamError("in_pIdentityCard"), 0;
  Body b(v2 ? 684 : 524);
  b.Text(0, 128, clientId);
  b.I32(128, value);
  b.Text(132, 32, userId);
  if (!EncField(&b, 164, pwd, v2 ? "Registered account(V2) failure." : "Registered account failure."))
    return 0;
  b.Text(420, 64, email);
  b.Text(484, 20, userName);
  b.Text(504, 20, phone);
  if (v2) b.Text(524, 32, card);
  // Transport failures name the request, server results the registration.
  NPC_INT result = 0;
  NPC_C_MPI_MON_ServerAnswer a;
  const NPC_INT ret = NPC_F_VP_COM_TRANS_CallRemoteProcess(
      c->hServerRpc.load(), v2 ? 0x30117 : 0x30112, b.data(), b.size(), &result, &a.pBuf,
      &a.iCapacity, &a.iLength, c->iWaitRespTimeoutMs.load());
  // ret tells whether the exchange itself worked and is tested first; result is the server's
  // verdict and counts only after that. The first kind of failure is recorded as code 6, the
  // second goes through SetRequFailMsg.
  if (ret != 0) {
    std::string t = NPC_F_MPI_MON_CLT_PR_CallFailText(
        c->iMsgLanguage.load(),
        v2 ? T(c, "The user ID request distribution(V2)", "请求分配用户ID(V2)")
           : T(c, "The user ID request distribution", "请求分配用户ID"),
        ret);
    NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(6, t.c_str());
    return 0;
  }
  if (result != 0) {
    NPC_F_MPI_MON_CLT_PR_SetRequFailMsg(
        c, result, v2 ? T(c, "Registered account(V2)", "注册帐号(V2)")
                      : T(c, "Registered account", "注册帐号"));
    return 0;
  }
  NPC_F_LOG_SR_ShowInfo(v2 ? "Registered account(V2) success!" : "Registered account success!");
  return 1;
}
}  // namespace

NPC_BOOL NPC_F_MPI_MON_CLT_RegisterAccountByNoActive(NPC_HANDLE h, const NPC_CHAR* clientId,
                                                     NPC_INT value, const NPC_CHAR* userId,
                                                     const NPC_CHAR* password,
                                                     const NPC_CHAR* email,
                                                     const NPC_CHAR* userName,
                                                     const NPC_CHAR* phone) {
  return RegisterNoActive(C(h), false, clientId, value, userId, password, email, userName, phone,
                          nullptr);
}

NPC_BOOL NPC_F_MPI_MON_CLT_RegisterAccountByNoActive_V2(
    NPC_HANDLE h, const NPC_CHAR* clientId, NPC_INT value, const NPC_CHAR* userId,
    const NPC_CHAR* password, const NPC_CHAR* email, const NPC_CHAR* userName,
    const NPC_CHAR* phone, const NPC_CHAR* identityCard) {
  return RegisterNoActive(C(h), true, clientId, value, userId, password, email, userName, phone,
                          identityCard);
}

NPC_BOOL NPC_F_MPI_MON_CLT_QueryRegEmail(NPC_HANDLE h, const NPC_CHAR* userId, NPC_CHAR* outEmail) {
  Client* c = C(h);
  if (!NPC_F_MPI_MON_CLT_PR_CheckClient(c, "in_hMonClient")) return 0;
  Body b(96);
  b.Text(0, 32, userId);
  NPC_C_MPI_MON_ServerAnswer a;
  if (!Call(c, 0x30114, b,
            T(c, "The query registration account email", "查询注册帐号邮箱"),
            "The query registration account email success!", &a))
    return 0;
  // The email starts behind the 32-byte user id and takes 64 bytes, 96 in all.
  if (ShortAnswer("NPC_F_MPI_MON_CLT_QueryRegEmail", a, 96)) return 0;
  CopyOut(outEmail, 64, TextAt(a, 32, 64));
  return 1;
}

NPC_BOOL NPC_F_MPI_MON_CLT_SendResetPasswordEmail(NPC_HANDLE h, const NPC_CHAR* userId) {
  Client* c = C(h);
  if (!NPC_F_MPI_MON_CLT_PR_CheckClient(c, "in_hMonClient")) return 0;
  Body b(32);
  b.Text(0, 32, userId);
  return Call(c, 0x30115, b, T(c, "Send the password reset email", "发送密码重置邮件"),
              "Send the password reset email success!");
}

NPC_BOOL NPC_F_MPI_MON_CLT_GetBindLoginUser(NPC_HANDLE h, NPC_INT* value) {
  Client* c = C(h);
  if (!NPC_F_MPI_MON_CLT_PR_CheckClient(c, "in_hMonClient")) return 0;
  Body b(4);
  NPC_C_MPI_MON_ServerAnswer a;
  if (!Call(c, 0x30118, b, T(c, "Bind on acquire user login", "获取绑定登录用户"),
            "Bind on acquire user login success!", &a))
    return 0;
  if (ShortAnswer("NPC_F_MPI_MON_CLT_GetBindLoginUser", a, 4)) return 0;
  if (value) *value = NPC_INT(npc::RdLe32(a.pBuf));
  return 1;
}

NPC_BOOL NPC_F_MPI_MON_CLT_SetBindLoginUser(NPC_HANDLE h, NPC_INT value) {
  Client* c = C(h);
  if (!NPC_F_MPI_MON_CLT_PR_CheckClient(c, "in_hMonClient")) return 0;
  Body b(4);
  b.I32(0, value);
  return Call(c, 0x30119, b, T(c, "Bind the logged in user", "绑定登录用户"),
              "Bind the logged in user success!");
}

NPC_BOOL NPC_F_MPI_MON_CLT_GetDevLimitAddPop(NPC_HANDLE h, const NPC_CHAR* text, NPC_INT* v1,
                                             NPC_INT* v2, NPC_INT* v3) {
  Client* c = C(h);
  if (!NPC_F_MPI_MON_CLT_PR_CheckClient(c, "in_hMonClient")) return 0;
  Body b(44);
  b.Text(0, 32, text);
  NPC_C_MPI_MON_ServerAnswer a;
  if (!Call(c, 0x3011A, b, T(c, "Get dev add limit pop", "获取设备添加限制权限"),
            "Get dev add limit pop success!", &a))
    return 0;
  // Three four-byte values follow the 32-byte text, so 32 + 3 * 4 = 44 bytes are needed. Each
  // output may be null.
  if (ShortAnswer("NPC_F_MPI_MON_CLT_GetDevLimitAddPop", a, 44)) return 0;
  if (v1) *v1 = NPC_INT(npc::RdLe32(a.pBuf + 32));
  if (v2) *v2 = NPC_INT(npc::RdLe32(a.pBuf + 36));
  if (v3) *v3 = NPC_INT(npc::RdLe32(a.pBuf + 40));
  return 1;
}

NPC_BOOL NPC_F_MPI_MON_CLT_SetDevLimitAddPop(NPC_HANDLE h, const NPC_CHAR* text, NPC_INT value) {
  Client* c = C(h);
  if (!NPC_F_MPI_MON_CLT_PR_CheckClient(c, "in_hMonClient")) return 0;
  Body b(36);
  b.Text(0, 32, text);
  b.I32(32, value);
  return Call(c, 0x3011B, b, T(c, "Set dev add limit pop", "设置设备添加限制权限"),
              "Set dev add limit pop success!");
}

NPC_BOOL NPC_F_MPI_MON_CLT_UpdateClientInfo(NPC_HANDLE h, NPC_INT value,
                                            const NPC_CHAR* const texts5[5], NPC_INT n1,
                                            NPC_INT n2, const NPC_CHAR* const texts4[4],
                                            const NPC_CHAR* last) {
  Client* c = C(h);
  if (!NPC_F_MPI_MON_CLT_PR_CheckClient(c, "in_hMonClient")) return 0;
  // The login id goes into the first field, so the client has to be logged in before the body is
  // built.
  if (!NPC_F_MPI_MON_CLT_PR_CheckLogin(c)) return 0;
  Body b(976);
  b.I32(0, NPC_INT(c->dwLoginId.load()));
  {
    // The client id is shared text guarded by clientLock. It is copied into the body under the
    // lock, which is released before the server call, so other threads don't wait on the network.
    std::lock_guard<std::mutex> lk(c->clientLock);
    b.Text(4, 128, c->sClientId);
  }
  b.I32(132, value);
  // Five slots of 32 bytes: the last starts at 136 + 4 * 32 = 264 and ends at 296, where n1
  // begins. A null array, or a null entry in it, leaves empty slots.
  for (int i = 0; i < 5; ++i) b.Text(136 + 32 * size_t(i), 32, texts5 ? texts5[i] : nullptr);
  b.I32(296, n1);
  b.I32(300, n2);
  for (int i = 0; i < 4; ++i) b.Text(304 + 32 * size_t(i), 32, texts4 ? texts4[i] : nullptr);
  // The four slots before it end at 304 + 4 * 32 = 432. This field ends at 944, and the remaining
  // 32 bytes of the 976 stay zero.
  b.Text(432, 512, last);
  return Call(c, 0x30105, b, T(c, "Update client info", "更新客户端信息"),
              "Update client info success!");
}

NPC_BOOL NPC_F_MPI_MON_CLT_ModifyUserPwd(NPC_HANDLE h, const NPC_CHAR* userId,
                                         const NPC_CHAR* oldPwd, const NPC_CHAR* newPwd) {
  Client* c = C(h);
  if (!NPC_F_MPI_MON_CLT_PR_CheckClient(c, "in_hMonClient")) return 0;
  // The user id takes 32 bytes, then come the old and the new password in 256 bytes each: 32 + 256
  // + 256 = 544.
  Body b(544);
  b.Text(0, 32, userId);
  if (!EncField(&b, 32, oldPwd, "Password encryption failure.") ||
      !EncField(&b, 288, newPwd, "Password encryption failure."))
    return 0;
  if (!Call(c, 0x30106, b, T(c, "Modify user pwd", "修改用户密码"), "Modify pwd success!"))
    return 0;
  // By now the server has the new password, so the saved copy is replaced if it belongs to the
  // same user. Failing to save it is logged and doesn't turn the result into 0, because the change
  // itself went through.
  if (!c->bLocalList.load() && IsSavedUser(c, userId) &&
      !NPC_F_MPI_MON_CLT_PR_ModifyLocalUserPwd(c, userId, newPwd))
    NPC_F_LOG_SR_ShowInfo("修改本地保存的密码失败。");
  return 1;
}

NPC_BOOL NPC_F_MPI_MON_CLT_QueryUserGlobalPopedom(NPC_HANDLE h, const NPC_CHAR* userId,
                                                  NPC_INT* value, NPC_INT* count,
                                                  NPC_DWORD* values) {
  Client* c = C(h);
  if (!NPC_F_MPI_MON_CLT_PR_CheckClient(c, "in_hMonClient")) return 0;
  Body b(556);
  // The user id starts at 4 in this request; the four bytes before it stay zero.
  b.Text(4, 32, userId);
  NPC_C_MPI_MON_ServerAnswer a;
  if (!Call(c, 0x30107, b, T(c, "Query user global popedom", "查询用户全局权限"),
            "Query user global popedom success!", &a))
    return 0;
  // 44 bytes cover the value at 36 and the four bytes at 40, where ReadPopedoms is told to start.
  // The true answer length goes along with them, since the list may vary in size.
  if (ShortAnswer("NPC_F_MPI_MON_CLT_QueryUserGlobalPopedom", a, 44)) return 0;
  if (value) *value = NPC_INT(npc::RdLe32(a.pBuf + 36));
  NPC_F_MPI_MON_CLT_PR_ReadPopedoms(a.pBuf, AnsLen(a), 40, count, values);
  return 1;
}

NPC_BOOL NPC_F_MPI_MON_CLT_QueryUserDevPopedom(NPC_HANDLE h, const NPC_CHAR* userId,
                                               const NPC_CHAR* devId, NPC_INT* count,
                                               NPC_DWORD* values) {
  Client* c = C(h);
  if (!NPC_F_MPI_MON_CLT_PR_CheckClient(c, "in_hMonClient")) return 0;
  Body b(584);
  b.Text(4, 32, userId);
  b.Text(36, 32, devId);
  NPC_C_MPI_MON_ServerAnswer a;
  if (!Call(c, 0x30108, b, T(c, "Query user dev popedom", "查询用户设备权限"),
            "Query user dev popedom success!", &a))
    return 0;
  // Two ids of 32 bytes from offset 4 end at 68, so 72 covers them and the first four bytes of the
  // list part.
  if (ShortAnswer("NPC_F_MPI_MON_CLT_QueryUserDevPopedom", a, 72)) return 0;
  NPC_F_MPI_MON_CLT_PR_ReadPopedoms(a.pBuf, AnsLen(a), 68, count, values);
  return 1;
}

NPC_BOOL NPC_F_MPI_MON_CLT_ForgetPwd(NPC_HANDLE h, const NPC_CHAR* userId, NPC_CHAR* outText) {
  Client* c = C(h);
  if (!NPC_F_MPI_MON_CLT_PR_CheckClient(c, "in_hMonClient")) return 0;
  Body b(64);
  b.Text(0, 32, userId);
  NPC_C_MPI_MON_ServerAnswer a;
  if (!Call(c, 0x30110, b, T(c, "Forget password", "忘记密码"),
            "Forget password and send msg success!", &a))
    return 0;
  // An answer without data counts as success and is reported as the fixed text "OTHER". This test
  // must stand before ShortAnswer, which would refuse 0 bytes as an error.
  if (AnsLen(a) == 0) {
    CopyOut(outText, 32, "OTHER");
    return 1;
  }
  if (ShortAnswer("NPC_F_MPI_MON_CLT_ForgetPwd", a, 64)) return 0;
  CopyOut(outText, 32, TextAt(a, 32, 32));
  return 1;
}

namespace {
// The version query over a transport client of its own to the account
// server the bus names (on local lists).
bool SingleConnCall(Client* c, const Body& b, NPC_C_MPI_MON_ServerAnswer* a) {
  char ip[16] = {};
  NPC_USHORT port = 0;
  const auto* bus = NPC_F_MPI_MON_CLT_PR_GetBusOps();
  // Each link is tested before it is used: the bus handle, its table of calls, the one entry
  // needed, the lookup's own result and a non-empty address.
  if (!c->hBus || !bus || !bus->GetAuthSrvAddr || !bus->GetAuthSrvAddr(c->hBus, ip, &port) ||
      !ip[0]) {
    NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(6, "调用失败：没有帐号服务器地址。");
    return false;
  }
  ip[15] = 0;
  // From here on the transport has to be stopped again, so the steps below note failure in ok and
  // run on to StopClient instead of returning early.
  NPC_HANDLE t = NPC_F_SMP_COM_TRANS_StartClient(ip, port, nullptr, nullptr, 0);
  if (!t) {
    NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(6, "调用失败：连接帐号服务器失败。");
    return false;
  }
  NPC_INT result = 0;
  NPC_BYTE* buf = nullptr;
  NPC_INT cap = 0, len = 0;
  const NPC_INT ret = NPC_F_SMP_COM_TRANS_CallRemoteProcess(t, 0x3010F, b.data(), b.size(),
                                                            &result, &buf, &cap, &len, 20000);
  bool ok = ret == 0 && result == 0;
  // The data is copied because buf goes back to the transport through its own release call, while
  // the caller still needs the answer after this function ends. A success without data leaves the
  // answer empty, and the caller's length check then refuses it. Running out of memory counts as a
  // failed call.
  if (ok && buf && len > 0) {
    a->pBuf = static_cast<NPC_BYTE*>(malloc(size_t(len)));
    if (a->pBuf) {
      std::memcpy(a->pBuf, buf, size_t(len));
      a->iCapacity = a->iLength = len;
    } else {
      ok = false;
    }
  }
  if (buf) NPC_F_SMP_COM_TRANS_ReleaseDataBuf(buf);
  NPC_F_SMP_COM_TRANS_StopClient(t);
  if (!ok) NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(6, "调用失败。");
  return ok;
}
}  // namespace

NPC_BOOL NPC_F_MPI_MON_CLT_GetNewVerInfo(NPC_HANDLE h, NPC_INT value, const NPC_CHAR* text1,
                                         const NPC_CHAR* text2, NPC_CHAR* outText1,
                                         NPC_INT* outN1, NPC_CHAR* outText2, NPC_INT* outN2,
                                         NPC_CHAR* outText3, NPC_CHAR* outText4) {
  Client* c = C(h);
  if (!NPC_F_MPI_MON_CLT_PR_CheckClient(c, "in_hMonClient")) return 0;
  Body b(844);
  b.I32(0, value);
  b.Text(4, 32, text2);
  // The two texts are not laid out in parameter order: text2 is at 4 and text1 at 716.
  b.Text(716, 32, text1);
  NPC_C_MPI_MON_ServerAnswer a;
  bool ok;
  // On local lists the request goes over a short-lived connection of its own; otherwise it uses
  // the client's server connection. Both paths fill the same answer object, so the reading below
  // is shared.
  if (c->bLocalList.load()) {
    ok = SingleConnCall(c, b, &a);
  } else {
    ok = Call(c, 0x3010F, b, T(c, "The latest version information", "最新版本信息"),
              "The latest version information success!", &a);
  }
  if (!ok) return 0;
  // The fields read run from 36 without a gap: 32 bytes of text, a number at 68, 128 bytes at 72,
  // a number at 200, 256 bytes at 204 and 384 bytes at 460, which ends at 844.
  if (ShortAnswer("NPC_F_MPI_MON_CLT_GetNewVerInfo", a, 844)) return 0;
  CopyOut(outText1, 32, TextAt(a, 36, 32));
  if (outN1) *outN1 = NPC_INT(npc::RdLe32(a.pBuf + 68));
  CopyOut(outText2, 128, TextAt(a, 72, 128));
  if (outN2) *outN2 = NPC_INT(npc::RdLe32(a.pBuf + 200));
  CopyOut(outText3, 256, TextAt(a, 204, 256));
  CopyOut(outText4, 384, TextAt(a, 460, 384));
  return 1;
}

namespace {
// Writes 12 bytes: year and month as two little-endian bytes each, four single bytes from day to
// second, then iMinSecond in four. A null date leaves them zero. Both users place it last in the
// body: 32 + 12 = 44 and 204 + 12 = 216.
void PutDate(Body* b, size_t off, const _NPC_S_TD_DATE_TIME* t) {
  if (!t) return;
  NPC_BYTE* p = b->b.data() + off;
  npc::WrLe16(p, t->usYear);
  npc::WrLe16(p + 2, t->usMonth);
  p[4] = t->ucDay;
  p[5] = t->ucHour;
  p[6] = t->ucMinute;
  p[7] = t->ucSecond;
  npc::WrLe32(p + 8, NPC_DWORD(t->iMinSecond));
}}  // namespace

NPC_BOOL NPC_F_MPI_MON_CLT_QueryUserInfo(NPC_HANDLE h, const NPC_CHAR* userId, NPC_INT* found,
                                         _NPC_S_MPI_MON_USER_INFO* out) {
  Client* c = C(h);
  if (!c) {
    npc::LogF(2, "NPC_F_MPI_MON_CLT_QueryUserInfo in_hMonClient error.");
    return 0;
  }
  Body b(228);
  b.Text(0, 32, userId);
  NPC_INT result = 0;
  NPC_C_MPI_MON_ServerAnswer a;
  const NPC_INT ret = NPC_F_VP_COM_TRANS_CallRemoteProcess(
      c->hServerRpc.load(), 0x30501, b.data(), b.size(), &result, &a.pBuf, &a.iCapacity,
      &a.iLength, c->iWaitRespTimeoutMs.load());
  const char* op = T(c, "Query user information", "查询用户信息");
  if (ret != 0) {
    std::string t = NPC_F_MPI_MON_CLT_PR_CallFailText(c->iMsgLanguage.load(), op, ret);
    NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(6, t.c_str());
    return 0;
  }
  // Tested ahead of the general failure check, because 101 is an answer here and not an error: the
  // call succeeds with found set to 0 and leaves out untouched. This needs the raw result, which
  // is why the transport is called directly and not through Call, which yields just true or false.
  if (result == 101) {
    if (found) *found = 0;
    return 1;
  }
  if (result != 0) {
    NPC_F_MPI_MON_CLT_PR_SetRequFailMsg(c, result, op);
    return 0;
  }
  if (ShortAnswer("NPC_F_MPI_MON_CLT_QueryUserInfo", a, 228)) return 0;
  if (out) {
    // The id is taken from the request, cut to 31 bytes, before the answer is read into the same
    // structure.
    CopyOut(out->sUserId, 32, userId ? std::string(userId, Len(userId, 32)) : "");
    NPC_F_MPI_MON_CLT_PR_ReadUserInfo(a.pBuf, AnsLen(a), out);
  }
  if (found) *found = 1;
  NPC_F_LOG_SR_ShowInfo("Query user information success!");
  return 1;
}

NPC_BOOL NPC_F_MPI_MON_CLT_SetUserValidity(NPC_HANDLE h, const NPC_CHAR* userId,
                                           const _NPC_S_TD_DATE_TIME* validity) {
  Client* c = C(h);
  if (!c) {
    npc::LogF(2, "NPC_F_MPI_MON_CLT_SetUserValidity in_hMonClient error.");
    return 0;
  }
  Body b(44);
  b.Text(0, 32, userId);
  PutDate(&b, 32, validity);
  return Call(c, 0x30502, b, T(c, "The validity of the user settings", "设置用户有效期"),
              "The validity of the user settings success!");
}

NPC_BOOL NPC_F_MPI_MON_CLT_ModifyUserInfo(NPC_HANDLE h, const NPC_CHAR* userId,
                                          const NPC_CHAR* userName, const NPC_CHAR* paperType,
                                          const NPC_CHAR* paperNo, const NPC_CHAR* mobilePhone,
                                          const NPC_CHAR* email,
                                          const _NPC_S_TD_DATE_TIME* validity) {
  Client* c = C(h);
  if (!c) {
    npc::LogF(2, "NPC_F_MPI_MON_CLT_ModifyUserInfo in_hMonClient error.");
    return 0;
  }
  // All six texts are required, and each must be shorter than its field, so that it fits with a
  // terminator: paperType has 12 bytes and may hold 11. The first bad one is named in the error
  // and nothing is sent.
  if (!userId || Len(userId, 33) >= 32) return ParamError("in_pUserId"), 0;
  if (!userName || Len(userName, 33) >= 32) return ParamError("in_pUserName"), 0;
  if (!paperType || Len(paperType, 13) >= 12) return ParamError("in_pPaperType"), 0;
  if (!paperNo || Len(paperNo, 33) >= 32) return ParamError("in_pPaperNo"), 0;
  if (!mobilePhone || Len(mobilePhone, 33) >= 32) return ParamError("in_pMobilePhone"), 0;
  if (!email || Len(email, 65) >= 64) return ParamError("in_pEmail"), 0;
  Body b(216);
  b.Text(0, 32, userId);
  b.Text(32, 32, userName);
  b.Text(64, 12, paperType);
  b.Text(76, 32, paperNo);
  b.Text(108, 32, mobilePhone);
  b.Text(140, 64, email);
  PutDate(&b, 204, validity);
  return Call(c, 0x30503, b, T(c, "Modify user info", "修改用户信息"), "Modify user info success!");
}

// ================================================================ HNP client

namespace {
// The state behind an HNP handle. The transport is connected to sAuthAddr and usAuthPort, which
// the lookup returned, not to the server address the caller gave. The structure owns hTrans, which
// has to be stopped before the structure is freed.
struct HnpClient {
  NPC_HANDLE hTrans = nullptr;
  NPC_CHAR sServerAddr[128] = {};
  NPC_USHORT usServerPort = 0;
  NPC_CHAR sAuthAddr[16] = {};
  NPC_USHORT usAuthPort = 0;
};
// One lookup hook for the whole process; null selects the built-in query. It is atomic because it
// can be replaced while another thread creates a client.
std::atomic<NPC_MPI_MON_HNP_FIND_SERVER> g_find{nullptr};

// Returns 0 for success, 6 when the exchange failed, 101 for server result 3 and 7 for any other
// server result. A success doesn't promise data: the answer stays empty if the server sent none or
// the copy could not be allocated, so a caller that reads it must check its length first.
NPC_INT HnpCall(HnpClient* hc, NPC_DWORD id, const Body& b, NPC_C_MPI_MON_ServerAnswer* a) {
  NPC_INT result = 0;
  NPC_BYTE* buf = nullptr;
  NPC_INT cap = 0, len = 0;
  const NPC_INT ret = NPC_F_SMP_COM_TRANS_CallRemoteProcess(hc->hTrans, id, b.data(), b.size(),
                                                            &result, &buf, &cap, &len, 20000);
  if (ret != 0) {
    // A buffer may be set even when the call failed, so it is released on this path as well.
    if (buf) NPC_F_SMP_COM_TRANS_ReleaseDataBuf(buf);
    npc::LogF(2, "HNP call 0x%x transport failure %d.", id, ret);
    return 6;
  }
  if (a && buf && len > 0) {
    a->pBuf = static_cast<NPC_BYTE*>(malloc(size_t(len)));
    if (a->pBuf) {
      std::memcpy(a->pBuf, buf, size_t(len));
      a->iCapacity = a->iLength = len;
    }
  }
  if (buf) NPC_F_SMP_COM_TRANS_ReleaseDataBuf(buf);
  if (result == 0) return 0;
  npc::LogF(2, "HNP call 0x%x server result %d.", id, result);
  return result == 3 ? 101 : 7;
}
}  // namespace

void NPC_F_MPI_MON_HNP_SetFindServer(NPC_MPI_MON_HNP_FIND_SERVER find) { g_find = find; }

NPC_HANDLE NPC_F_MPI_MON_HNP_CreateClient(const NPC_CHAR* serverAddr, NPC_USHORT port,
                                          const NPC_CHAR* userId, NPC_INT, const NPC_CHAR* text,
                                          NPC_INT* result) {
  NPC_INT dummy = 0;
  NPC_INT* res = result ? result : &dummy;
  char addr[16] = {};
  NPC_USHORT authPort = 0;
  // Loaded once, so that the test and the call below use the same pointer even if the hook changes
  // in between.
  NPC_MPI_MON_HNP_FIND_SERVER find = g_find.load();
  const NPC_INT r = find ? find(serverAddr, port, userId, text, addr, &authPort)
                         : NPC_F_MPI_MON_PR_QUAS_QueryUserAtAuthServer(serverAddr, port, userId,
                                                                       text, addr, &authPort);
  // The lookup's code is handed on unchanged. The codes set further down come from this function:
  // 1 when memory runs out and 10 when the transport can't be started.
  if (r != 0) {
    *res = r;
    return nullptr;
  }
  // The address was written by the lookup; ending it here keeps the later string reads inside the
  // 16 bytes.
  addr[15] = 0;
  // Until release() the pointer owns the structure, so a failed start frees it on return. After
  // that it belongs to the caller, who ends it with DestroyClient.
  std::unique_ptr<HnpClient> hc(new (std::nothrow) HnpClient);
  if (!hc) {
    *res = 1;
    return nullptr;
  }
  CopyOut(hc->sServerAddr, 128, serverAddr ? std::string(serverAddr, Len(serverAddr, 127)) : "");
  hc->usServerPort = port;
  CopyOut(hc->sAuthAddr, 16, addr);
  hc->usAuthPort = authPort;
  hc->hTrans = NPC_F_SMP_COM_TRANS_StartClient(hc->sAuthAddr, hc->usAuthPort, nullptr, nullptr, 0);
  if (!hc->hTrans) {
    npc::LogF(2, "NPC_F_MPI_MON_HNP_CreateClient NPC_F_SMP_COM_TRANS_StartClient fail.");
    *res = 10;
    return nullptr;
  }
  *res = 0;
  return hc.release();
}

void NPC_F_MPI_MON_HNP_DestroyClient(NPC_HANDLE handle) {
  auto* hc = static_cast<HnpClient*>(handle);
  if (!hc) return;
  if (hc->hTrans) NPC_F_SMP_COM_TRANS_StopClient(hc->hTrans);
  delete hc;
}

namespace {
// A null handle also sets the last-error record. The other argument checks of the HNP calls just
// return 12 and leave that record as it was.
HnpClient* HnpHandle(NPC_HANDLE handle) {
  auto* hc = static_cast<HnpClient*>(handle);
  if (!hc) NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(12, "参数错误：in_hHnpClient");
  return hc;
}
}  // namespace

NPC_INT NPC_F_MPI_MON_HNP_ModifyUserPwd(NPC_HANDLE handle, const NPC_CHAR* userId,
                                        const NPC_CHAR* oldPwd, const NPC_CHAR* newPwd) {
  HnpClient* hc = HnpHandle(handle);
  if (!hc) return 12;
  if (!userId || !oldPwd || !newPwd) return 12;
  Body b(544);
  b.Text(0, 32, userId);
  // Uses Encipher directly, so a text that is too long and a failed encipherment both come back as
  // 1, with no last-error text. Layout and order id are those of the client-handle version.
  if (Encipher(&b, 32, oldPwd) != Enc::kOk || Encipher(&b, 288, newPwd) != Enc::kOk) return 1;
  return HnpCall(hc, 0x30106, b, nullptr);
}

NPC_INT NPC_F_MPI_MON_HNP_QueryRegEmail(NPC_HANDLE handle, const NPC_CHAR* userId,
                                        NPC_CHAR* outEmail) {
  HnpClient* hc = HnpHandle(handle);
  if (!hc) return 12;
  if (!userId || !userId[0]) return 12;
  Body b(96);
  b.Text(0, 32, userId);
  NPC_C_MPI_MON_ServerAnswer a;
  const NPC_INT r = HnpCall(hc, 0x30114, b, &a);
  if (r != 0) return r;
  // A short answer is reported as 7, the same code as a refusal by the server; the log line tells
  // them apart.
  if (AnsLen(a) < 96) {
    npc::LogF(2, "NPC_F_MPI_MON_HNP_QueryRegEmail answer of %d bytes is too short.",
              int(AnsLen(a)));
    return 7;
  }
  CopyOut(outEmail, 64, TextAt(a, 32, 64));
  return 0;
}

NPC_INT NPC_F_MPI_MON_HNP_SendResetPasswordEmail(NPC_HANDLE handle, const NPC_CHAR* userId,
                                                 const NPC_CHAR* text) {
  HnpClient* hc = HnpHandle(handle);
  if (!hc) return 12;
  if (!userId || !userId[0] || !text || !text[0]) return 12;
  // Differs from the client-handle version: the body has a second 32-byte field for text, which
  // must not be empty, and the request goes out under another order id.
  Body b(64);
  b.Text(0, 32, userId);
  b.Text(32, 32, text);
  return HnpCall(hc, 0x3011F, b, nullptr);
}
