/*
 * Calls optional entry points of two libraries and turns the fixed text buffers they fill into a
 * log line or a string; a null entry point gives 0, no action or an empty string.
 */
#include "bridge/VXSLog.h"

#include "bridge/VXSAccountLibrary.h"
#include "bridge/VXSClient.h"
#include "bridge/VXSLibrary.h"
#include "npc/runtime/NPC_LOG_Log.h"

int VXSLog::showLastErrorInfo() {
  const VXSLibrary& l = VXSGetLibrary();
  char text[512] = {};
  const int code = l.getLastError != nullptr ? l.getLastError(_c.client(), sizeof text, text) : 0;
  // Ends the text even if the library filled all 512 bytes.
  text[sizeof text - 1] = 0;
  npc::LogF(2, "Error(%4d):%s", code, npc::platform::fromFixed(text, sizeof text).c_str());
  return code;
}

void VXSLog::setDebug(bool flag) {
  const VXSAccountLibrary& l = VXSGetAccountLibrary();
  if (l.setDebugFlag != nullptr) l.setDebugFlag(_c.client(), flag ? 1 : 0);
}

std::string VXSLog::printErrorLog(int waitMs) {
  const VXSAccountLibrary& l = VXSGetAccountLibrary();
  if (l.getLogData == nullptr) return {};
  char text[1024] = {};
  NPC_INT kind = 0;
  // The record's kind is received but dropped; callers get the text alone.
  if (!l.getLogData(sizeof text, &kind, text, waitMs)) return {};
  return npc::platform::fromFixed(text, sizeof text);
}
