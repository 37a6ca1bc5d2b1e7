// The alarm calls of the client bridge: arming and disarming devices at the
// account server, where alarm notices go (push or SMS) and what a device
// does on an alarm, the notice language, the arm information of a device
// and the alarm log (read into VXSDeviceAlarmRecordItem entries, and deleted).
//
// Results: 0 for success; the library's last error code of the calling
// thread when its call fails (never 0 for a failure); 2 when this build
// lacks the call. Device ids are 32-byte texts, push tokens 128 bytes.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "bridge/VXSModelItems.h"
#include "npc/runtime/NPC_SYS_FuncShare.h"
#include "npc/runtime/NPC_TypeDefs.h"

class VXSClient;

// The localized text of a key of the application's strings table; the
// default gives the key itself. Set once at start-up.
using VXSLocalizer = std::function<std::string(const std::string& key)>;
void VXSSetLocalizer(VXSLocalizer localizer);
std::string VXSLocalizedString(const std::string& key);

class VXSAlarm {
 public:
  explicit VXSAlarm(VXSClient& client) : _c(client) {}

  // Does nothing: the arm calls go to the library with whatever client there is.
  void loginClient() {}

  int armQueryNotifyLanguage(int32_t type, const std::string& token, std::string& outLanguage);
  int armSetNotifyLanguage(int32_t type, const std::string& token, const std::string& language);
  // types null: 0 without a request; token null: without a push token.
  int armSetAlarm(const std::string& devId, const std::string* types, const std::string* token);
  int armSetAlarm(const std::string& devId, const std::string* types) {
    return armSetAlarm(devId, types, nullptr);
  }
  int armCancelAlarm(const std::string& devId);
  // type: 1 push, 2 SMS; param: the token or phone number (empty: 0, no request).
  int armSetNotifyParam(const std::string& devId, int32_t type, const std::string& param);
  int armCancelNotifyParam(const std::string& devId, int32_t type, const std::string& param);
  // type -1: 0 without a request.
  int armSetAlarmAction(const std::string& devId, int32_t type, int32_t stopType,
                        int32_t phoneSpaceTime, int32_t totalTime, int32_t ptzCruiseId);
  int armCancelAlarmAction(const std::string& devId, int32_t type);
  // mode 0: all records of the user; 1: those of devId.
  int armDelAllArmLog(const std::string& devId, int32_t delMode);
  int armDelArmLog(const std::string& recordId);

  // The library's record list (null on failure); a time is passed only when
  // its year is not 0. The caller releases the list through the library.
  NPC_HANDLE armQueryAlarmRecord(const std::string* devId, int32_t type,
                                 const _NPC_S_TD_DATE_TIME& start,
                                 const _NPC_S_TD_DATE_TIME& end);
  // Appends the log entries to out, numbering them on from out's size
  // (alarmIndex = position + 1); devId null: every device of the user.
  int armQueryArmLog(const std::string* devId, int32_t type, const _NPC_S_TD_DATE_TIME& start,
                     const _NPC_S_TD_DATE_TIME& end,
                     std::vector<VXSDeviceAlarmRecordItem>& out);
  int armQueryArmLog(const std::string* devId, std::vector<VXSDeviceAlarmRecordItem>& out);

  // On success *setAlarm = the device's arm flag.
  int armQueryArmInfo(const std::string& devId, int32_t* setAlarm);
  // Appends the notify and action entries (at most 20 and 6) to the item.
  int armQueryArmInfo(const std::string& devId, VXSDeviceAlarmItem& item);
  // The library's own result: 0, or its failure code.
  int armCtrlAlarm(const std::string& devId, int32_t ctrlCode);

  // The shown text of an alarm entry's information text (localized for the
  // four texts the server sends in Chinese; others unchanged).
  static std::string alarmInfoText(const std::string& info);

 private:
  void loginIfNoClient();
  VXSClient& _c;
};
