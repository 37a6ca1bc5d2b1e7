// The account calls against the account-server simulator, which checks every
// request body at its offsets (length, texts ending in their fields, zero
// fields, enciphered fields that decipher) and logs what it read; one case
// per call. Then the local follow-ups, the edge cases and the HNP client.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "npc/client/NPC_MPI_MON_Account.h"
#include "npc/client/NPC_MPI_MON_Login.h"
#include "npc/client/NPC_VP_COM_Server.h"
#include "tests/client/ClientFixture.h"
#include "tests/support/PeerProcess.h"

using npc::test::ClientEnvFixture;
using npc::test::ControlLine;
using npc::test::PeerProcess;
using npc::test::Contains;
using npc::test::Matching;
using npc::test::StartsWith;
using npc::test::ScriptedBus;

namespace {

// Each test gets its own simulator process and a client already connected and logged in as tester,
// so changed passwords and removed users do not reach the next test. Port 0 of the process serves
// the account calls, port 1 takes the control commands.
class AccountBase : public ClientEnvFixture {
 protected:
  void SetUp() override {
    ClientEnvFixture::SetUp();
    // This switch takes no client, so it outlasts the test; TearDown turns it back on.
    NPC_F_MPI_MON_CLT_PR_SLPS_SetThreadEnabled(false);
    sim_ = std::make_unique<PeerProcess>("account_server/main.py",
                                         std::vector<std::string>{"--port", "0"});
    ASSERT_TRUE(sim_->started());
    ctl_ = std::make_unique<ControlLine>(sim_->port(1));
    ASSERT_EQ(ctl_->Cmd("adduser tester pw1234").rfind("OK", 0), 0u);
    ASSERT_EQ(ctl_->Cmd("adduser other pw5678").rfind("OK", 0), 0u);
    {
      // The bus gets the simulator's address before the client exists, and the block gives the
      // lock back before any client call runs.
      ScriptedBus& b = ScriptedBus::Get();
      std::lock_guard<std::mutex> lk(b.mu);
      b.authAddr = "127.0.0.1";
      b.authPort = NPC_USHORT(sim_->port(0));
    }
    c_ = Rec(NPC_F_MPI_MON_CLT_CreateClient("accounts.example", NPC_USHORT(sim_->port(0)), 0));
    ASSERT_NE(c_, nullptr);
    ASSERT_EQ(NPC_F_MPI_MON_CLT_ConnectServer(c_, 4000), 1);
    _NPC_S_MPI_MON_USER_LOGIN_PR_IN_PARAM in;
    in.iClientType = 7;
    std::strcpy(in.sClientOwner, "owner");
    std::strcpy(in.sClientLanguage, "en");
    std::strcpy(in.sClientCustomFlag, "std");
    std::strcpy(in.sClientToken, "push-token-1");
    std::strcpy(in.sClientVerNo, "3.1.0");
    _NPC_S_MPI_MON_USER_LOGIN_PR_OUT_PARAM out;
    // The login leaves tester in tConfig and its password in store_, and the tests of the saved
    // user build on both. The account other is not logged in here and serves as the one that is
    // not saved.
    ASSERT_EQ(NPC_F_MPI_MON_CLT_LoginEx(c_, "tester", "pw1234", "client-0001", &in, &out), 1);
  }
  // The client stops while the simulator still runs, and the control line closes before its
  // process ends. The finder is cleared because HnpClientCodes installs one that would outlast the
  // test.
  void TearDown() override {
    NPC_F_MPI_MON_HNP_SetFindServer(nullptr);
    NPC_F_MPI_MON_CLT_StopClient();
    ctl_.reset();
    sim_.reset();
    NPC_F_MPI_MON_CLT_PR_SLPS_SetThreadEnabled(true);
    ClientEnvFixture::TearDown();
  }
  // One echo request through the client's link, waited for in the
  // simulator's log: every request sent before it is in the log then.
  void Settle() {
    // The trailing space keeps a longer number, such as 0x100011, from matching.
    const std::string key = "REQ func=0x10001 ";
    // Counted before the echo goes out: with 2 echoes logged, the wait is for the third.
    const size_t want = sim_->CountPrinted(StartsWith(key)) + 1;
    NPC_BYTE ping[4] = {1, 2, 3, 4};
    NPC_INT result = 0, cap = 0, len = 0;
    NPC_BYTE* buf = nullptr;
    NPC_F_VP_COM_TRANS_CallRemoteProcess(c_->hServerRpc.load(), 0x10001, ping, 4, &result, &buf,
                                         &cap, &len, 5000);
    NPC_F_VP_COM_TRANS_ReleaseDataBuf(buf);
    sim_->WaitForCount(StartsWith(key), want);
  }
  // Settle comes first so that a count of 0 means the request was not sent, rather than not logged
  // yet. Its echo adds to 0x10001 only, so the counts of other functions stay true.
  int Sent(NPC_DWORD func) {
    Settle();
    char key[32];
    std::snprintf(key, sizeof key, "REQ func=0x%x ", unsigned(func));
    return int(sim_->CountPrinted(StartsWith(key)));
  }
  bool SimSaw(const std::string& prefix) { return sim_->WaitForLine(StartsWith(prefix)); }
  // Looks only at what is already printed, so it belongs after a SimSaw or Sent that has waited
  // for the request. The first BAD_INPUT line becomes the failure text, and the comma expression
  // then returns false.
  bool NoBadInput() {
    for (const auto& l : sim_->LinesPrinted())
      if (l.rfind("BAD_INPUT", 0) == 0) return ADD_FAILURE() << l, false;
    return true;
  }

  _NPC_S_MPI_MON_CLIENT_DATA* c_ = nullptr;
  std::unique_ptr<PeerProcess> sim_;
  std::unique_ptr<ControlLine> ctl_;
};

// ---- one case per call
struct CallCase {
  // Becomes the last part of the test's name, so it must be unique and hold only letters, digits
  // and underscores.
  const char* name;
  std::function<NPC_BOOL(NPC_HANDLE)> call;
  const char* logged;  // the simulator's line for the fields it read
};

// SetUp runs anew for every case, so Unregister and ModifyUserPwd can both start from other with
// pw5678.
class AccountCall : public AccountBase, public ::testing::WithParamInterface<CallCase> {};

TEST_P(AccountCall, BodyAtItsOffsets) {
  const CallCase& k = GetParam();
  std::string why;
  const NPC_BOOL ok = k.call(c_);
  if (!ok) LastCode(&why);
  EXPECT_EQ(ok, 1) << why;
  // EXPECT rather than ASSERT, so a refused call still shows whether its body reached the
  // simulator. The wait comes before NoBadInput, which does not wait itself.
  EXPECT_TRUE(SimSaw(k.logged)) << k.logged;
  EXPECT_TRUE(NoBadInput());
}

const char* const kFive[5] = {"t0", "t1", "t2", "t3", "t4"};
const char* const kFour[4] = {"u0", "u1", "u2", "u3"};

// The lambdas check what the answer filled in, and the logged prefix checks what the request
// carried. In Register, a_len=5 and b_len=6 are the lengths of "first" and "second"; the third
// text is not in the expected prefix.
const CallCase kCalls[] = {
    {"Register", [](NPC_HANDLE c) { return NPC_F_MPI_MON_CLT_Register(c, "first", "second", "third"); },
     "ACCT REGISTER_SECRETS a_len=5 b_len=6"},
    {"Unregister", [](NPC_HANDLE c) { return NPC_F_MPI_MON_CLT_Unregister(c, "other", "pw5678"); },
     "ACCT UNREGISTER password=ok"},
    {"RequestSendSecurityCode",
     [](NPC_HANDLE c) {
       // Starts at a value other than the expected 4321, so a call that leaves it unwritten fails.
       NPC_INT v = 0;
       const NPC_BOOL ok = NPC_F_MPI_MON_CLT_RequestSendSecurityCode(c, "13800001111", &v);
       EXPECT_EQ(v, 4321);
       return ok;
     },
     "ACCT SEND_SMS_CODE phone_digits=11"},
    {"RegisterBySecurityCode",
     [](NPC_HANDLE c) {
       // Both buffers go in as well as out. The empty user is sent as empty, as the expected user=
       // shows, and the answer then fills both.
       char user[32] = "", pwd[32] = "";
       const NPC_BOOL ok =
           NPC_F_MPI_MON_CLT_RegisterBySecurityCode(c, 55, "code-1", user, pwd, "note");
       EXPECT_STREQ(user, "issued-user");
       EXPECT_STREQ(pwd, "issued-pw");
       return ok;
     },
     "ACCT REGISTER_BY_CODE value=55 text=code-1 user= text2=note"},
    {"RequestAllocUserId",
     [](NPC_HANDLE c) {
       char user[32] = "";
       const NPC_BOOL ok = NPC_F_MPI_MON_CLT_RequestAllocUserId(c, "hint", user);
       EXPECT_STREQ(user, "alloc-0001");
       return ok;
     },
     "ACCT ALLOC_USER_ID text=hint"},
    {"RegisterAccountByNoActive",
     [](NPC_HANDLE c) {
       return NPC_F_MPI_MON_CLT_RegisterAccountByNoActive(c, "cid", 3, "newbie", "pw", "a@b.c",
                                                          "Name", "555");
     },
     "ACCT REGISTER_NO_ACTIVE client=cid value=3 user=newbie email=a@b.c name=Name"},
    {"RegisterAccountByNoActive_V2",
     [](NPC_HANDLE c) {
       return NPC_F_MPI_MON_CLT_RegisterAccountByNoActive_V2(c, "cid", 4, "newbie2", "pw", "a@b.c",
                                                             "Name", "555", "ID-42");
     },
     "ACCT REGISTER_NO_ACTIVE_V2 client=cid value=4 user=newbie2 email=a@b.c name=Name card=ID-42"},
    {"QueryRegEmail",
     [](NPC_HANDLE c) {
       char mail[64] = "";
       const NPC_BOOL ok = NPC_F_MPI_MON_CLT_QueryRegEmail(c, "tester", mail);
       EXPECT_STREQ(mail, "tester@example.com");
       return ok;
     },
     "ACCT QUERY_REG_EMAIL user=tester"},
    {"SendResetPasswordEmail",
     [](NPC_HANDLE c) { return NPC_F_MPI_MON_CLT_SendResetPasswordEmail(c, "tester"); },
     "ACCT SEND_RESET_EMAIL user=tester"},
    {"SetAndGetBindLoginUser",
     [](NPC_HANDLE c) {
       NPC_INT v = 0;
       // The query runs only after the setting worked. The expected line covers the setting alone,
       // and v covers the query.
       const NPC_BOOL ok = NPC_F_MPI_MON_CLT_SetBindLoginUser(c, 9) &&
                           NPC_F_MPI_MON_CLT_GetBindLoginUser(c, &v);
       EXPECT_EQ(v, 9);
       return ok;
     },
     "ACCT SET_BIND_LOGIN_USER value=9"},
    {"GetDevLimitAddPop",
     [](NPC_HANDLE c) {
       NPC_INT a = 0, b = 0, d = 0;
       const NPC_BOOL ok = NPC_F_MPI_MON_CLT_GetDevLimitAddPop(c, "lim", &a, &b, &d);
       // Folds three outputs into one number: 11, 22 and 33 give 110000 + 2200 + 33 = 112233, and
       // swapping any two changes it.
       EXPECT_EQ(a * 10000 + b * 100 + d, 112233);
       return ok;
     },
     "ACCT GET_DEV_LIMIT_ADD_POP text=lim"},
    {"SetDevLimitAddPop",
     [](NPC_HANDLE c) { return NPC_F_MPI_MON_CLT_SetDevLimitAddPop(c, "lim", -2); },
     "ACCT SET_DEV_LIMIT_ADD_POP text=lim value=-2"},
    {"UpdateClientInfo",
     [](NPC_HANDLE c) {
       // The expected line stops at login=, so the numbers and texts given here are checked only
       // through the simulator's own body check.
       return NPC_F_MPI_MON_CLT_UpdateClientInfo(c, 6, kFive, 7, 8, kFour, "last words");
     },
     "ACCT UPDATE_CLIENT_INFO login="},
    {"ModifyUserPwd",
     [](NPC_HANDLE c) { return NPC_F_MPI_MON_CLT_ModifyUserPwd(c, "other", "pw5678", "new-pw"); },
     "ACCT MODIFY_USER_PWD password=ok"},
    {"QueryUserGlobalPopedom",
     [](NPC_HANDLE c) {
       NPC_INT v = 0, n = 0;
       NPC_DWORD vals[128] = {};
       const NPC_BOOL ok = NPC_F_MPI_MON_CLT_QueryUserGlobalPopedom(c, "tester", &v, &n, vals);
       EXPECT_EQ(v, 77);
       EXPECT_EQ(n, 3);
       EXPECT_EQ(vals[2], 1002u);
       return ok;
     },
     "ACCT QUERY_USER_GLOBAL_POPEDOM user=tester"},
    {"QueryUserDevPopedom",
     [](NPC_HANDLE c) {
       NPC_INT n = 0;
       NPC_DWORD vals[128] = {};
       const NPC_BOOL ok = NPC_F_MPI_MON_CLT_QueryUserDevPopedom(c, "tester", "DEV9", &n, vals);
       EXPECT_EQ(n, 2);
       EXPECT_EQ(vals[1], 2001u);
       return ok;
     },
     "ACCT QUERY_USER_DEV_POPEDOM user=tester dev=DEV9"},
    {"ForgetPwd",
     [](NPC_HANDLE c) {
       char t[32] = "";
       const NPC_BOOL ok = NPC_F_MPI_MON_CLT_ForgetPwd(c, "tester", t);
       EXPECT_STREQ(t, "SMS");
       return ok;
     },
     "ACCT FORGET_PWD user=tester"},
    {"GetNewVerInfo",
     [](NPC_HANDLE c) {
       char t1[32], t2[128], t3[256], t4[384];
       NPC_INT n1 = 0, n2 = 0;
       const NPC_BOOL ok =
           NPC_F_MPI_MON_CLT_GetNewVerInfo(c, 2, "first", "second", t1, &n1, t2, &n2, t3, t4);
       EXPECT_STREQ(t1, "4.2.0");
       EXPECT_EQ(n1, 420);
       EXPECT_STREQ(t2, "https://example.com/v");
       EXPECT_EQ(n2, 1);
       // The simulator builds the notes from the first text and the last field from the second, so
       // swapped request texts show in the answer too.
       EXPECT_STREQ(t3, "notes for first");
       EXPECT_STREQ(t4, "md5:second");
       return ok;
     },
     "ACCT GET_NEW_VER_INFO value=2 second=second first=first"},
    {"QueryUserInfo",
     [](NPC_HANDLE c) {
       // The tests see 1 for a user found and 0 for no such user; -1 is neither, so the call has
       // to write it.
       NPC_INT found = -1;
       _NPC_S_MPI_MON_USER_INFO info;
       const NPC_BOOL ok = NPC_F_MPI_MON_CLT_QueryUserInfo(c, "tester", &found, &info);
       EXPECT_EQ(found, 1);
       EXPECT_STREQ(info.sUserId, "tester");
       EXPECT_STREQ(info.sUserName, "Name of tester");
       EXPECT_STREQ(info.sMobilePhone, "13800000000");
       EXPECT_EQ(info.tValidity.usYear, 2030);
       EXPECT_EQ(info.tValidity.ucSecond, 58);
       EXPECT_EQ(info.dwValue1, 5u);
       EXPECT_EQ(info.dwValue2, 9u);
       return ok;
     },
     "ACCT QUERY_USER_INFO user=tester"},
    {"SetUserValidity",
     [](NPC_HANDLE c) {
       // The members run year, month, day, hour, minute, second, then one left at 0. The simulator
       // prints them without leading zeros, giving 2031-1-2 3:4:5.
       _NPC_S_TD_DATE_TIME t{2031, 1, 2, 3, 4, 5, 0};
       return NPC_F_MPI_MON_CLT_SetUserValidity(c, "tester", &t);
     },
     "ACCT SET_USER_VALIDITY user=tester date=2031-1-2 3:4:5"},
    {"ModifyUserInfo",
     [](NPC_HANDLE c) {
       _NPC_S_TD_DATE_TIME t{2032, 6, 7, 8, 9, 10, 0};
       return NPC_F_MPI_MON_CLT_ModifyUserInfo(c, "tester", "Tess", "ID", "P-9", "139", "t@x.y",
                                               &t);
     },
     "ACCT MODIFY_USER_INFO user=tester name=Tess paper_type=ID paper_no=P-9 mobile=139 "
     "email=t@x.y date=2032-6-7 8:9:10"},
};

INSTANTIATE_TEST_SUITE_P(Calls, AccountCall, ::testing::ValuesIn(kCalls),
                         [](const ::testing::TestParamInfo<CallCase>& p) {
                           return std::string(p.param.name);
                         });

// ---- edge cases
class AccountTest : public AccountBase {};

// Three removals in turn: another user, the saved user with a wrong password, then the saved user
// with the right one. Only the last may touch tConfig and store_.
TEST_F(AccountTest, UnregisteringTheSavedUserClearsTheImage) {
  {
    // The lock covers just the read and ends with the block, before the next call that may change
    // tConfig.
    std::lock_guard<std::mutex> lk(c_->cfgLock);
    ASSERT_STREQ(c_->tConfig.sUserId, "tester");
  }
  std::string pwd;
  // Shows that the entry exists first; otherwise the EXPECT_FALSE at the end could pass without
  // anything being removed.
  ASSERT_TRUE(store_.Get("tester", &pwd));
  ASSERT_EQ(NPC_F_MPI_MON_CLT_Unregister(c_, "other", "pw5678"), 1);
  {
    std::lock_guard<std::mutex> lk(c_->cfgLock);
    EXPECT_STREQ(c_->tConfig.sUserId, "tester") << "another user leaves the image";
  }
  // A wrong password is the server's result; nothing local changes.
  EXPECT_EQ(NPC_F_MPI_MON_CLT_Unregister(c_, "tester", "wrong"), 0);
  EXPECT_NE(LastCode(), 0);
  ASSERT_EQ(NPC_F_MPI_MON_CLT_Unregister(c_, "tester", "pw1234"), 1);
  {
    std::lock_guard<std::mutex> lk(c_->cfgLock);
    EXPECT_EQ(c_->tConfig.sUserId[0], 0);
    EXPECT_EQ(c_->tConfig.sServerAddr[0], 0) << "the whole image is cleared";
  }
  EXPECT_FALSE(store_.Get("tester", &pwd));
}

TEST_F(AccountTest, APasswordChangeOfTheSavedUserUpdatesTheKeptPassword) {
  ASSERT_EQ(NPC_F_MPI_MON_CLT_ModifyUserPwd(c_, "tester", "pw1234", "fresh-pw"), 1);
  std::string pwd;
  ASSERT_TRUE(store_.Get("tester", &pwd));
  EXPECT_EQ(pwd, "fresh-pw");
  // Both fields deciphered to what was given: changing back works.
  ASSERT_EQ(NPC_F_MPI_MON_CLT_ModifyUserPwd(c_, "tester", "fresh-pw", "pw1234"), 1);
  // The password is pw1234 again by now, so fresh-pw is a wrong old password and the server
  // refuses it.
  EXPECT_EQ(NPC_F_MPI_MON_CLT_ModifyUserPwd(c_, "tester", "fresh-pw", "x"), 0);
  ASSERT_TRUE(store_.Get("tester", &pwd));
  EXPECT_EQ(pwd, "pw1234") << "a failed change keeps the saved password";
}

TEST_F(AccountTest, EncipheredFieldsTakeAtMost191Bytes) {
  const std::string p191(191, 'k'), p192(192, 'k');
  // Set over the control line, so the next call passes only if all 191 bytes reach the server and
  // match.
  ASSERT_EQ(ctl_->Cmd("setpassword other " + p191).rfind("OK", 0), 0u);
  EXPECT_EQ(NPC_F_MPI_MON_CLT_ModifyUserPwd(c_, "other", p191.c_str(), "short"), 1)
      << "191 bytes fill the field exactly";
  // Taken after the accepted change, which already counts, so an equal number later means the
  // refused change sent nothing.
  const int sent = Sent(0x30106);
  // The old password is now short, so only the length of the new one can cause the refusal.
  EXPECT_EQ(NPC_F_MPI_MON_CLT_ModifyUserPwd(c_, "other", "short", p192.c_str()), 0);
  EXPECT_EQ(LastCode(), 12);
  EXPECT_EQ(NPC_F_MPI_MON_CLT_Register(c_, p192.c_str(), "b", "c"), 0);
  EXPECT_EQ(Sent(0x30106), sent);
  EXPECT_EQ(Sent(0x30101), 0);
  EXPECT_TRUE(NoBadInput());
}

TEST_F(AccountTest, SecurityCodeRegistrationWithoutAPasswordInTheAnswer) {
  // An empty pwd asks for the issued password from the answer; the code text no-password makes the
  // simulator leave it out.
  char user[32] = "", pwd[32] = "";
  EXPECT_EQ(NPC_F_MPI_MON_CLT_RegisterBySecurityCode(c_, 1, "no-password", user, pwd, ""), 0);
  std::string text;
  EXPECT_EQ(LastCode(&text), 9);
  EXPECT_EQ(text, "Returns a null password.");
  // A password given is sent and not read back.
  char user2[32] = "given", pwd2[32] = "mine";
  // The same code text now succeeds: with a password already in the buffer, its absence from the
  // answer does not matter.
  EXPECT_EQ(NPC_F_MPI_MON_CLT_RegisterBySecurityCode(c_, 1, "no-password", user2, pwd2, ""), 1);
  EXPECT_STREQ(pwd2, "mine");
  EXPECT_TRUE(SimSaw("ACCT REGISTER_BY_CODE value=1 text=no-password user=given"));
}

TEST_F(AccountTest, AnswerBoundsAndEmptyAnswers) {
  NPC_INT v = 0, n = 0;
  // As many slots as the reader's limit of 128, so writing all 200 announced values would run past
  // the end.
  NPC_DWORD vals[128];
  ASSERT_EQ(NPC_F_MPI_MON_CLT_QueryUserGlobalPopedom(c_, "many", &v, &n, vals), 1);
  EXPECT_EQ(n, 128) << "an answer count of 200 is cut to 128";
  // The values count up from 1000, so the last one kept is 1000 + 127.
  EXPECT_EQ(vals[127], 1127u);
  ASSERT_EQ(NPC_F_MPI_MON_CLT_QueryUserDevPopedom(c_, "many", "D", &n, vals), 1);
  EXPECT_EQ(n, 128);
  char t[32] = "";
  ASSERT_EQ(NPC_F_MPI_MON_CLT_ForgetPwd(c_, "nobody", t), 1);
  EXPECT_STREQ(t, "OTHER");
  NPC_INT found = -1;
  _NPC_S_MPI_MON_USER_INFO info;
  // The call returns 1 although no user was found, so callers have to look at found as well.
  ASSERT_EQ(NPC_F_MPI_MON_CLT_QueryUserInfo(c_, "ghost", &found, &info), 1);
  EXPECT_EQ(found, 0) << "result 101: no such user";
  // A short answer is refused, not read past its end.
  ASSERT_EQ(ctl_->Cmd("answer 0x30114 0 00112233").rfind("OK", 0), 0u);
  char mail[64] = "";
  EXPECT_EQ(NPC_F_MPI_MON_CLT_QueryRegEmail(c_, "tester", mail), 0);
  EXPECT_EQ(LastCode(), 1);
  // A count beyond the body: the reader takes what the body holds.
  std::vector<uint8_t> pop(40 + 4 + 8, 0);
  // The list starts at 40 with 4 bytes of count, then values of 4 bytes each. The count says 100,
  // but only 8 bytes follow it, so 2 values are read.
  npc::WrLe32(pop.data() + 40, 100);
  EXPECT_TRUE(NPC_F_MPI_MON_CLT_PR_ReadPopedoms(pop.data(), pop.size(), 40, &n, vals));
  EXPECT_EQ(n, 2);
  // The count takes offsets 40 to 43 and so needs 44 bytes. With 43 it cannot be read, which is a
  // failure rather than an empty list.
  EXPECT_FALSE(NPC_F_MPI_MON_CLT_PR_ReadPopedoms(pop.data(), 43, 40, &n, vals));
}

// One call with one bad argument, and the parameter name that its error text must contain.
struct ArgCase {
  const char* what;
  std::function<NPC_BOOL(NPC_HANDLE)> call;
  const char* names;
};

TEST_F(AccountTest, ArgumentChecksSendNothing) {
  // Each length equals the width of the field it is meant for, which leaves no room for the ending
  // zero.
  const std::string s20(20, 'n'), s32(32, 'u'), s64(64, 'e'), s128(128, 'c'), s12(12, 'p');
  _NPC_S_TD_DATE_TIME t{};
  const ArgCase cases[] = {
      {"user name of 20", [&](NPC_HANDLE c) {
         return NPC_F_MPI_MON_CLT_RegisterAccountByNoActive(c, "cid", 0, "u", "pw", "e",
                                                            s20.c_str(), "555");
       }, "in_pUserName"},
      {"user id of 32", [&](NPC_HANDLE c) {
         return NPC_F_MPI_MON_CLT_RegisterAccountByNoActive(c, "cid", 0, s32.c_str(), "pw", "e",
                                                            nullptr, "555");
       }, "in_pUserId"},
      {"client id of 128", [&](NPC_HANDLE c) {
         return NPC_F_MPI_MON_CLT_RegisterAccountByNoActive(c, s128.c_str(), 0, "u", "pw", "e",
                                                            nullptr, "555");
       }, "in_pClientId"},
      {"e-mail of 64", [&](NPC_HANDLE c) {
         return NPC_F_MPI_MON_CLT_RegisterAccountByNoActive(c, "cid", 0, "u", "pw", s64.c_str(),
                                                            nullptr, "555");
       }, "in_pFindPwdEmail"},
      {"phone of 20", [&](NPC_HANDLE c) {
         return NPC_F_MPI_MON_CLT_RegisterAccountByNoActive(c, "cid", 0, "u", "pw", "e", nullptr,
                                                            s20.c_str());
       }, "in_pLinkTelno"},
      {"identity card of 32", [&](NPC_HANDLE c) {
         return NPC_F_MPI_MON_CLT_RegisterAccountByNoActive_V2(c, "cid", 0, "u", "pw", "e",
                                                               nullptr, "555", s32.c_str());
       }, "in_pIdentityCard"},
      {"paper type of 12", [&](NPC_HANDLE c) {
         return NPC_F_MPI_MON_CLT_ModifyUserInfo(c, "u", "n", s12.c_str(), "p", "m", "e", &t);
       }, "in_pPaperType"},
      {"missing e-mail", [&](NPC_HANDLE c) {
         return NPC_F_MPI_MON_CLT_ModifyUserInfo(c, "u", "n", "t", "p", "m", nullptr, &t);
       }, "in_pEmail"},
      {"null client", [&](NPC_HANDLE) { return NPC_F_MPI_MON_CLT_SendResetPasswordEmail(nullptr, "u"); },
       "in_hMonClient"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(k.call(c_), 0);
    std::string text;
    // Code 12 covers all of these bad arguments, so the parameter name in the text is what tells
    // the cases apart.
    EXPECT_EQ(LastCode(&text), 12);
    EXPECT_NE(text.find(k.names), std::string::npos) << text;
  }
  // Sent settles the link first, so zero shows that no refused call reached the simulator under
  // these numbers.
  for (NPC_DWORD func : {0x30112u, 0x30117u, 0x30503u, 0x30115u}) EXPECT_EQ(Sent(func), 0) << func;
  // Client information needs a login.
  const NPC_DWORD id = c_->dwLoginId.exchange(0);
  EXPECT_EQ(NPC_F_MPI_MON_CLT_UpdateClientInfo(c_, 0, kFive, 0, 0, kFour, ""), 0);
  EXPECT_EQ(LastCode(), 124);
  c_->dwLoginId = id;
}

// ---- the HNP client
NPC_USHORT g_simPort = 0;
// Stands in for the server lookup. It writes the loopback address and g_simPort and returns 0, or
// returns 101 for the user lost and leaves both outputs alone. A plain function cannot capture the
// port, hence the global, which the test sets before installing the finder.
NPC_INT FindSim(const NPC_CHAR*, NPC_USHORT, const NPC_CHAR* user, const NPC_CHAR*, NPC_CHAR* addr,
                NPC_USHORT* port) {
  if (user && std::strcmp(user, "lost") == 0) return 101;
  std::strcpy(addr, "127.0.0.1");
  *port = g_simPort;
  return 0;
}

// These calls return a code, with 0 for success, while the NPC_F_MPI_MON_CLT calls above return 1
// for success and leave the code to LastCode.
TEST_F(AccountTest, HnpClientCodes) {
  g_simPort = NPC_USHORT(sim_->port(0));
  NPC_F_MPI_MON_HNP_SetFindServer(FindSim);
  NPC_INT result = -1;
  // The finder's 101 comes back unchanged in result, beside the null handle.
  EXPECT_EQ(NPC_F_MPI_MON_HNP_CreateClient("cloud", 8300, "lost", 0, "", &result), nullptr);
  EXPECT_EQ(result, 101);
  NPC_HANDLE h = NPC_F_MPI_MON_HNP_CreateClient("cloud", 8300, "other", 0, "", &result);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(NPC_F_MPI_MON_HNP_ModifyUserPwd(h, "other", "pw5678", "hnp-pw"), 0);
  EXPECT_EQ(NPC_F_MPI_MON_HNP_ModifyUserPwd(h, "other", "wrong", "x"), 7) << "server result 4";
  EXPECT_EQ(NPC_F_MPI_MON_HNP_ModifyUserPwd(h, "nosuch", "a", "b"), 101) << "server result 3";
  // The code is 1 here, whereas the same length gives 12 through NPC_F_MPI_MON_CLT_ModifyUserPwd.
  EXPECT_EQ(NPC_F_MPI_MON_HNP_ModifyUserPwd(h, "other", std::string(192, 'z').c_str(), "b"), 1);
  char mail[64] = "";
  EXPECT_EQ(NPC_F_MPI_MON_HNP_QueryRegEmail(h, "other", mail), 0);
  EXPECT_STREQ(mail, "other@example.com");
  EXPECT_EQ(NPC_F_MPI_MON_HNP_QueryRegEmail(h, "", mail), 12);
  EXPECT_EQ(NPC_F_MPI_MON_HNP_SendResetPasswordEmail(h, "other", "hello"), 0);
  EXPECT_TRUE(SimSaw("ACCT HNP_RESET_EMAIL user=other text=hello"));
  EXPECT_EQ(NPC_F_MPI_MON_HNP_SendResetPasswordEmail(h, "other", ""), 12);
  EXPECT_EQ(NPC_F_MPI_MON_HNP_ModifyUserPwd(nullptr, "a", "b", "c"), 12);
  EXPECT_EQ(LastCode(), 12);
  NPC_F_MPI_MON_HNP_DestroyClient(h);
  // No account server to connect to: 10.
  g_simPort = 1;
  // The finder still succeeds, with port 1, so the failure comes from connecting and not from the
  // lookup.
  EXPECT_EQ(NPC_F_MPI_MON_HNP_CreateClient("cloud", 8300, "other", 0, "", &result), nullptr);
  EXPECT_EQ(result, 10);
  EXPECT_TRUE(NoBadInput());
}

}  // namespace

namespace {

// The version query of a client on local lists: its own connection to the
// account server the bus names.
class AccountLocalTest : public ClientEnvFixture {
 protected:
  // The simulator is a local of the test body, so unlike in AccountBase it has already ended when
  // the client stops.
  void TearDown() override {
    NPC_F_MPI_MON_CLT_StopClient();
    ClientEnvFixture::TearDown();
  }
};

// There is no ConnectServer and no login. The client is made with 1 as its last argument, and the
// query reaches the simulator through the bus's authAddr and authPort, not through the address
// given to CreateClient.
TEST_F(AccountLocalTest, VersionQueryOnLocalListsUsesItsOwnConnection) {
  PeerProcess sim("account_server/main.py", {});
  ASSERT_TRUE(sim.started());
  {
    ScriptedBus& b = ScriptedBus::Get();
    std::lock_guard<std::mutex> lk(b.mu);
    b.authAddr = "127.0.0.1";
    b.authPort = NPC_USHORT(sim.port(0));
  }
  auto* c = Rec(NPC_F_MPI_MON_CLT_CreateClient("127.0.0.1", 8300, 1));
  ASSERT_NE(c, nullptr);
  char t1[32], t2[128], t3[256], t4[384];
  NPC_INT n1 = 0, n2 = 0;
  ASSERT_EQ(NPC_F_MPI_MON_CLT_GetNewVerInfo(c, 1, "app", "plat", t1, &n1, t2, &n2, t3, t4), 1);
  EXPECT_STREQ(t1, "4.2.0");
  EXPECT_STREQ(t3, "notes for app");
  EXPECT_TRUE(sim.WaitForLine("ACCT GET_NEW_VER_INFO value=1 second=plat first=app", 5000));
  {
    ScriptedBus& b = ScriptedBus::Get();
    std::lock_guard<std::mutex> lk(b.mu);
    b.authAddr.clear();
  }
  // The simulator still runs, so code 6 comes from the missing address: the query asks the bus
  // again and does not reuse what the first one found.
  EXPECT_EQ(NPC_F_MPI_MON_CLT_GetNewVerInfo(c, 1, "app", "plat", t1, &n1, t2, &n2, t3, t4), 0);
  EXPECT_EQ(LastCode(), 6);
}

}  // namespace
