// The account calls of the client bridge: the password change of the
// signed-in user, and the calls of the account windows that work before a
// login (the registered e-mail query, the reset-password mail and the
// registration of a new account), which connect to the server first.
//
// Results: 0 for success; the library's last error code of the calling
// thread when its call fails; 2 when the server connection cannot be made
// (no request is sent then); 9999 for a missing registration dictionary.
#pragma once

#include <map>
#include <string>

class VXSClient;

// The registration dictionary: "ClientID", "UserID", "UserName",
// "Password", "Email", "PhoneNumber" and, optionally, "IdentityCar".
using VXSRegisterDictionary = std::map<std::string, std::string>;

class VXSUser {
 public:
  explicit VXSUser(VXSClient& client) : _c(client) {}

  int modifyUserPwd(const std::string& user, const std::string& oldPwd,
                    const std::string& newPwd);
  // Appends the registered address, masked ("a***@example.com"), to outEmail.
  int forgetEMailAtUser(const std::string& user, std::string& outEmail);
  int forgetPasswordToEMailAtUser(const std::string& user);
  // dict null: 9999.
  int registerAtDictionary(const VXSRegisterDictionary* dict);

  // The shown form of a registered address: the first character of the
  // local part, "***", then "@" and the domain; without an "@" the first
  // character and "***"; empty stays empty.
  static std::string maskEmail(const std::string& email);

 private:
  // Connects with the client's address, port and mode; false when that
  // fails or leaves no client.
  bool connect();
  VXSClient& _c;
};
