/*
 * Turns the bridge's alarm calls into calls through the account library's function table. Text
 * arguments are copied into fixed buffers, the needed entry is checked for null, and the outcome
 * is folded into 0 or a failure code. The log query walks a library list from its first record
 * until null, builds one item for each record and then releases the list. The object holds only a
 * reference to the client and reads its handle anew for each request; the localizer is shared by
 * the whole process under its own mutex.
 */
#include "bridge/VXSAlarm.h"

#include <algorithm>
#include <mutex>

#include "bridge/VXSAccountLibrary.h"
#include "bridge/VXSClient.h"
#include "npc/runtime/NPC_LOG_Log.h"

namespace {

const VXSAccountLibrary& Lib() { return VXSGetAccountLibrary(); }

// Logs the gap and gives the code for it, so that a caller can leave in one return statement.
int Missing(const char* what) {
  npc::LogF(2, "VXSAlarm: %s is not available in this build", what);
  return kVXSNoClient;
}

std::mutex g_localizerMutex;
// Built on first use, so a call made from another file's static initializer still finds it
// constructed. Callers hold g_localizerMutex while they touch the reference.
VXSLocalizer& Localizer() {
  static VXSLocalizer localizer;
  return localizer;
}

std::string Text(const char* field, size_t cap) { return npc::platform::fromFixed(field, cap); }

}  // namespace

void VXSSetLocalizer(VXSLocalizer localizer) {
  std::lock_guard<std::mutex> lock(g_localizerMutex);
  Localizer() = std::move(localizer);
}

std::string VXSLocalizedString(const std::string& key) {
  VXSLocalizer l;
  {
    std::lock_guard<std::mutex> lock(g_localizerMutex);
    // Copied under the lock and called after it is released: a localizer that itself calls
    // VXSLocalizedString() or VXSSetLocalizer() would otherwise deadlock on this mutex.
    l = Localizer();
  }
  if (!l) return key;
  std::string text = l(key);
  // An empty translation counts as none, so a gap in the strings table shows the key and not a
  // blank text.
  return text.empty() ? key : text;
}

// The first two texts must match as a whole, the last two words may stand anywhere in the text. A
// text with both words reads as video loss, since that test comes first.
std::string VXSAlarm::alarmInfoText(const std::string& info) {
  std::string text = info;
  if (text == "移动侦测报警开始")
    text = VXSLocalizedString("Motion Detect Alarm Start");
  else if (text == "探头报警")
    text = VXSLocalizedString("Sensor Alarm");
  if (text.find("丢失") != std::string::npos)
    text = VXSLocalizedString("Video Loss Alarm");
  else if (text.find("遮挡") != std::string::npos)
    text = VXSLocalizedString("Video Shade Alarm");
  return text;
}

// loginClient() is empty, so in every state the request goes on with the current handle, even a
// null one.
void VXSAlarm::loginIfNoClient() {
  if (_c.getClientState() != 3) loginClient();
}

int VXSAlarm::armQueryNotifyLanguage(int32_t type, const std::string& token,
                                     std::string& outLanguage) {
  loginIfNoClient();
  if (Lib().armGetNotifyLanguage == nullptr) return Missing("the notice language");
  VXSTextField<128> t(token);
  char language[32] = {};
  if (!Lib().armGetNotifyLanguage(_c.client(), type, t.b, language)) return VXSFailureCode(_c);
  // Written only after success; a failed query leaves the caller's value as it was.
  outLanguage = Text(language, sizeof language);
  return 0;
}

int VXSAlarm::armSetNotifyLanguage(int32_t type, const std::string& token,
                                   const std::string& language) {
  loginIfNoClient();
  if (Lib().armSetNotifyLanguage == nullptr) return Missing("the notice language");
  VXSTextField<128> t(token);
  VXSTextField<32> l(language);
  return Lib().armSetNotifyLanguage(_c.client(), type, t.b, l.b) ? 0 : VXSFailureCode(_c);
}

// A token selects the extended entry and a null token the plain one, and only the selected entry
// has to exist. Null and empty differ: an empty token still goes through armSetAlarmEx, and an
// empty type list is still sent.
int VXSAlarm::armSetAlarm(const std::string& devId, const std::string* types,
                          const std::string* token) {
  loginIfNoClient();
  if (types == nullptr) return 0;
  VXSTextField<32> d(devId);
  VXSTextField<64> ty(*types);
  bool ok = false;
  if (token != nullptr) {
    if (Lib().armSetAlarmEx == nullptr) return Missing("arming");
    VXSTextField<128> t(*token);
    ok = Lib().armSetAlarmEx(_c.client(), d.b, ty.b, t.b);
  } else {
    if (Lib().armSetAlarm == nullptr) return Missing("arming");
    ok = Lib().armSetAlarm(_c.client(), d.b, ty.b);
  }
  return ok ? 0 : VXSFailureCode(_c);
}

int VXSAlarm::armCancelAlarm(const std::string& devId) {
  loginIfNoClient();
  if (Lib().armCancelAlarm == nullptr) return Missing("disarming");
  VXSTextField<32> d(devId);
  return Lib().armCancelAlarm(_c.client(), d.b) ? 0 : VXSFailureCode(_c);
}

int VXSAlarm::armSetNotifyParam(const std::string& devId, int32_t type,
                                const std::string& param) {
  // Tested before the entry, so an empty parameter gives 0 even in a build that lacks the call.
  if (param.empty()) return 0;
  if (Lib().armSetNotifyParam == nullptr) return Missing("the notify target");
  VXSTextField<32> d(devId);
  VXSTextField<128> p(param);
  return Lib().armSetNotifyParam(_c.client(), d.b, type, p.b) ? 0 : VXSFailureCode(_c);
}

int VXSAlarm::armCancelNotifyParam(const std::string& devId, int32_t type,
                                   const std::string& param) {
  if (param.empty()) return 0;
  if (Lib().armCancelNotifyParam == nullptr) return Missing("the notify target");
  VXSTextField<32> d(devId);
  VXSTextField<128> p(param);
  return Lib().armCancelNotifyParam(_c.client(), d.b, type, p.b) ? 0 : VXSFailureCode(_c);
}

int VXSAlarm::armSetAlarmAction(const std::string& devId, int32_t type, int32_t stopType,
                                int32_t phoneSpaceTime, int32_t totalTime, int32_t ptzCruiseId) {
  // As with an empty notify parameter, -1 gives 0 whether or not the entry exists.
  if (type == -1) return 0;
  if (Lib().armSetAlarmAction == nullptr) return Missing("the alarm action");
  VXSTextField<32> d(devId);
  return Lib().armSetAlarmAction(_c.client(), d.b, type, stopType, phoneSpaceTime, totalTime,
                                 ptzCruiseId)
             ? 0
             : VXSFailureCode(_c);
}

int VXSAlarm::armCancelAlarmAction(const std::string& devId, int32_t type) {
  if (Lib().armCancelAlarmAction == nullptr) return Missing("the alarm action");
  VXSTextField<32> d(devId);
  return Lib().armCancelAlarmAction(_c.client(), d.b, type) ? 0 : VXSFailureCode(_c);
}

int VXSAlarm::armDelAllArmLog(const std::string& devId, int32_t delMode) {
  if (Lib().alarmRecordDeleteAll == nullptr) return Missing("the log deletion");
  VXSTextField<32> d(devId);
  return Lib().alarmRecordDeleteAll(_c.client(), delMode, d.b) ? 0 : VXSFailureCode(_c);
}

int VXSAlarm::armDelArmLog(const std::string& recordId) {
  if (Lib().alarmRecordDelete == nullptr) return Missing("the log deletion");
  VXSTextField<32> r(recordId);
  return Lib().alarmRecordDelete(_c.client(), r.b) ? 0 : VXSFailureCode(_c);
}

// Null stands for a missing entry as well as for a failed query; armQueryArmLog() tells them apart
// by looking at the entry again.
NPC_HANDLE VXSAlarm::armQueryAlarmRecord(const std::string* devId, int32_t type,
                                         const _NPC_S_TD_DATE_TIME& start,
                                         const _NPC_S_TD_DATE_TIME& end) {
  if (Lib().alarmRecordQuery == nullptr) {
    Missing("the alarm log");
    return nullptr;
  }
  VXSTextField<32> d(devId != nullptr ? *devId : std::string());
  // A null device is passed on as null, because the empty text in d would be a different argument.
  // Each time is judged by its year alone and on its own, so a query can give a start without an
  // end.
  return Lib().alarmRecordQuery(_c.client(), devId != nullptr ? d.b : nullptr, type,
                                start.usYear != 0 ? &start : nullptr,
                                end.usYear != 0 ? &end : nullptr);
}

int VXSAlarm::armQueryArmLog(const std::string* devId, int32_t type,
                             const _NPC_S_TD_DATE_TIME& start, const _NPC_S_TD_DATE_TIME& end,
                             std::vector<VXSDeviceAlarmRecordItem>& out) {
  NPC_HANDLE list = armQueryAlarmRecord(devId, type, start, end);
  if (list == nullptr) {
    if (Lib().alarmRecordQuery == nullptr) return kVXSNoClient;
    return VXSFailureCode(_c);
  }
  // The list exists by now, so it is given back where the build can do that before the call fails.
  if (Lib().alarmRecordGetNext == nullptr || Lib().alarmRecordReleaseList == nullptr) {
    if (Lib().alarmRecordReleaseList != nullptr) Lib().alarmRecordReleaseList(list);
    return Missing("the alarm log");
  }
  if (Lib().alarmRecordMoveFirst != nullptr) Lib().alarmRecordMoveFirst(list);
  while (const _NPC_S_MPI_MON_ALARM_RECORD* e = Lib().alarmRecordGetNext(list)) {
    VXSDeviceAlarmRecordItem item;
    // The texts are copied into the item, so nothing in out points into the list once it is
    // released.
    item.sAlarmRecordId = Text(e->sRecordId, sizeof e->sRecordId);
    item.sDevId = Text(e->sDevId, sizeof e->sDevId);
    item.sDevShowName = Text(e->sDevName, sizeof e->sDevName);
    item.setIAlarmType(e->iAlarmType);
    item.iAlarmState = e->iAlarmState;
    item.setTAlarmTime(e->tAlarmTime);
    item.sAlarmInfo = alarmInfoText(Text(e->sAlarmInfo, sizeof e->sAlarmInfo));
    // Taken before the push: with 5 entries already in out the first new one gets 6, so a second
    // query into the same vector goes on numbering.
    item.alarmIndex = static_cast<int32_t>(out.size()) + 1;
    out.push_back(std::move(item));
  }
  Lib().alarmRecordReleaseList(list);
  return 0;
}

int VXSAlarm::armQueryArmLog(const std::string* devId,
                             std::vector<VXSDeviceAlarmRecordItem>& out) {
  // Both years are 0, so the library gets null for the start and for the end.
  const _NPC_S_TD_DATE_TIME none{};
  return armQueryArmLog(devId, 0, none, none, out);
}

// Reads only the arm flag. setAlarm may be null; the result then just tells whether the query
// worked.
int VXSAlarm::armQueryArmInfo(const std::string& devId, int32_t* setAlarm) {
  if (Lib().armQueryArmInfo == nullptr) return Missing("the arm information");
  VXSTextField<32> d(devId);
  _NPC_S_MPI_MON_ARM_INFO info{};
  if (!Lib().armQueryArmInfo(_c.client(), d.b, &info)) return VXSFailureCode(_c);
  if (setAlarm != nullptr) *setAlarm = info.iSetAlarmFlag;
  return 0;
}

// The counts in the item are overwritten while the arrays are appended to. After two calls that
// find 3 notify entries each, iNotifyNum is 3 and notifyArray holds 6, so pass a fresh item when
// the two must agree.
int VXSAlarm::armQueryArmInfo(const std::string& devId, VXSDeviceAlarmItem& item) {
  loginIfNoClient();
  if (Lib().armQueryArmInfo == nullptr) return Missing("the arm information");
  VXSTextField<32> d(devId);
  _NPC_S_MPI_MON_ARM_INFO info{};
  if (!Lib().armQueryArmInfo(_c.client(), d.b, &info)) return VXSFailureCode(_c);
  item.sAlarmType = Text(info.sAlarmTypes, sizeof info.sAlarmTypes);
  item.bArmState = info.iArmState != 0;
  item.bNotifyState = info.iNotifyState != 0;
  item.bActionState = info.iActionState != 0;
  // The record holds at most 20 notify and 6 action entries, whatever its
  // counts say.
  const int notifyNum = std::clamp<int>(info.iNotifyNum, 0, NPC_D_MPI_MON_ARM_NOTIFY_MAX);
  // An action count of 9 becomes 6 and one of -1 becomes 0, so the loops below stay inside the
  // record's fixed arrays.
  const int actionNum = std::clamp<int>(info.iActionNum, 0, NPC_D_MPI_MON_ARM_ACTION_MAX);
  if (notifyNum != info.iNotifyNum || actionNum != info.iActionNum)
    npc::LogF(2, "VXSAlarm: arm information of %s counts %d notify and %d action entries; %d and %d kept",
              d.b, static_cast<int>(info.iNotifyNum), static_cast<int>(info.iActionNum),
              notifyNum, actionNum);
  item.iNotifyNum = notifyNum;
  for (int i = 0; i < notifyNum; ++i) {
    VXSDeviceNotifyOrActioItem n;
    n.type = info.tNotify[i].iType;
    n.typeParam = Text(info.tNotify[i].sParam, sizeof info.tNotify[i].sParam);
    item.notifyArray.push_back(std::move(n));
  }
  item.iActionNum = actionNum;
  for (int i = 0; i < actionNum; ++i) {
    VXSDeviceNotifyOrActioItem a;
    // Only the first value of an action entry is kept, and typeParam is not filled for actions.
    a.type = info.tAction[i].iValues[0];
    item.actionArray.push_back(std::move(a));
  }
  return 0;
}

int VXSAlarm::armCtrlAlarm(const std::string& devId, int32_t ctrlCode) {
  if (Lib().armArmCtrl == nullptr) return Missing("the arm control");
  VXSTextField<32> d(devId);
  return Lib().armArmCtrl(_c.client(), d.b, ctrlCode) ? 0 : VXSFailureCode(_c);
}
