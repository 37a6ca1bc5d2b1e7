// The log calls of the client bridge (besides VXSClient::lastErrorCode):
// the library's last error record and its log queue; and the PTZ name
// placeholders, which do nothing.
#pragma once

#include <optional>
#include <string>

class VXSClient;

class VXSLog {
 public:
  explicit VXSLog(VXSClient& client) : _c(client) {}

  // Logs "Error(%4d):<text>" with the calling thread's last error, also
  // when the code is 0; returns the code.
  int showLastErrorInfo();
  void setDebug(bool flag);
  // The text of the next record of the library's log queue, waiting up to
  // waitMs (30 s by default); empty when none came.
  std::string printErrorLog(int waitMs = 30000);
  // None: the server keeps no logs for the client.
  std::optional<std::string> logsFromServer() { return std::nullopt; }

 private:
  VXSClient& _c;
};

class VXSPTZ {
 public:
  int setPtzName() { return 0; }
  int ptzNameListQuery() { return 0; }
  int ptzNameListRelease() { return 0; }
  int ptzNameListMoveFirst() { return 0; }
  int ptzNameListGetNextDevNode() { return 0; }
};
