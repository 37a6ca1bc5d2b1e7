/*
 * Sends account requests to the server through the function table of the account library. Each
 * request copies its strings into fixed-size fields, passes them on with the client held by _c,
 * and turns the library's true or false into 0 or an error code. The requests usable before a
 * login call connect() first, while the password change uses the client as it stands. Functions in
 * the table may be null, so each is tested before it is called.
 */
#include "bridge/VXSUser.h"

#include "bridge/VXSAccountLibrary.h"
#include "bridge/VXSClient.h"
#include "npc/runtime/NPC_LOG_Log.h"

namespace {
constexpr int kClientType = 7;  // as at login

const VXSAccountLibrary& Lib() { return VXSGetAccountLibrary(); }

// Returns the same code as a failed connection, so only the log tells the two cases apart.
int Missing(const char* what) {
  npc::LogF(2, "VXSUser: %s is not available in this build", what);
  return kVXSNoClient;
}

// A missing key and an empty value look the same to the caller.
std::string Value(const VXSRegisterDictionary& d, const char* key) {
  auto it = d.find(key);
  return it != d.end() ? it->second : std::string();
}

// Leading bytes of one UTF-8 character at the start of s.
size_t FirstCharLen(const std::string& s) {
  if (s.empty()) return 0;
  // Starts at 1 so the lead byte counts whatever it is, then adds continuation bytes (10xxxxxx).
  // For "é", bytes C3 A9, the result is 2, so the mask never cuts a character in half.
  size_t n = 1;
  while (n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) ++n;
  return n;
}
}  // namespace

// Three stars are added whatever the length of the local part, so the result does not reveal it.
// An empty local part is kept: "@example.com" becomes "***@example.com".
std::string VXSUser::maskEmail(const std::string& email) {
  if (email.empty()) return email;
  const size_t at = email.find('@');
  const std::string local = at == std::string::npos ? email : email.substr(0, at);
  std::string out = local.substr(0, FirstCharLen(local)) + "***";
  if (at != std::string::npos) out += email.substr(at);
  return out;
}

bool VXSUser::connect() {
  if (_c.connectServerWithAddress(_c.address(), static_cast<int>(_c.port()), _c.connectMode()) !=
      0)
    return false;
  return _c.client() != nullptr;
}

int VXSUser::modifyUserPwd(const std::string& user, const std::string& oldPwd,
                           const std::string& newPwd) {
  if (Lib().modifyUserPwd == nullptr) return Missing("the password change");
  VXSTextField<32> u(user), o(oldPwd), n(newPwd);
  if (Lib().modifyUserPwd(_c.client(), u.b, o.b, n.b)) return 0;
  // Must run on the thread that made the failed call, with no other library call in between, as
  // the last error is kept per thread.
  return VXSFailureCode(_c);
}

int VXSUser::forgetEMailAtUser(const std::string& user, std::string& outEmail) {
  if (!connect()) return kVXSNoClient;
  if (Lib().queryRegEmail == nullptr) return Missing("the e-mail query");
  VXSTextField<32> u(user);
  char email[64] = {};
  if (!Lib().queryRegEmail(_c.client(), u.b, email)) return VXSFailureCode(_c);
  // Reached only after a successful query, so a failure leaves outEmail as it was.
  outEmail += maskEmail(npc::platform::fromFixed(email, sizeof email));
  return 0;
}

int VXSUser::forgetPasswordToEMailAtUser(const std::string& user) {
  if (!connect()) return kVXSNoClient;
  if (Lib().sendResetPasswordEmail == nullptr) return Missing("the reset mail");
  VXSTextField<32> u(user);
  if (Lib().sendResetPasswordEmail(_c.client(), u.b)) return 0;
  return VXSFailureCode(_c);
}

int VXSUser::registerAtDictionary(const VXSRegisterDictionary* dict) {
  if (!connect()) return kVXSNoClient;
  if (dict == nullptr) return kVXSNoRegistration;
  VXSTextField<100> clientId(Value(*dict, "ClientID"));
  VXSTextField<32> user(Value(*dict, "UserID"));
  VXSTextField<64> name(Value(*dict, "UserName"));
  VXSTextField<32> pwd(Value(*dict, "Password"));
  VXSTextField<64> email(Value(*dict, "Email"));
  VXSTextField<64> phone(Value(*dict, "PhoneNumber"));
  const std::string card = Value(*dict, "IdentityCar");
  bool ok = false;
  // An absent or empty "IdentityCar" selects the plain call, any other value the V2 call with the
  // extra field. Each branch tests only the function it uses.
  if (card.empty()) {
    if (Lib().registerAccountByNoActive == nullptr) return Missing("the registration");
    ok = Lib().registerAccountByNoActive(_c.client(), clientId.b, kClientType, user.b, pwd.b,
                                         email.b, name.b, phone.b);
  } else {
    if (Lib().registerAccountByNoActiveV2 == nullptr) return Missing("the registration");
    VXSTextField<32> id(card);
    ok = Lib().registerAccountByNoActiveV2(_c.client(), clientId.b, kClientType, user.b, pwd.b,
                                           email.b, name.b, phone.b, id.b);
  }
  return ok ? 0 : VXSFailureCode(_c);
}
