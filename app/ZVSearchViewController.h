// The search form of the remote playback screen: a device tree to pick a
// camera channel in, the start and end of the span (today 00:00:00 to
// 23:59:59 at first), the record type and the Search button, with a busy
// indicator while the search runs.
#pragma once

#include <QComboBox>
#include <QDateTimeEdit>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>

#include <array>
#include <cstdint>

#include "npc/runtime/NPC_SYS_FuncShare.h"
#include "platform/NotificationCenter.h"

namespace vigil {

class DeviceViewController;

class ZVSearchViewController : public QWidget {
 public:
  struct RecordType {
    uint32_t value;
    const char* title;
  };
  static constexpr std::array<RecordType, 5> kRecordTypes{{
      {255, "All Record"},
      {1, "Normal Record"},
      {2, "Alert Record"},
      {4, "Manual Record"},
      {8, "I/O Alarm Record"},
  }};

  explicit ZVSearchViewController(QWidget* parent = nullptr);
  ~ZVSearchViewController() override;

  void onSearch();
  void startSearchVideos();
  npc::platform::UserInfo paramDictionary() const;
  uint32_t fileType() const;
  void endSearchVideos(const npc::platform::Notification& note);
  void searchFailed(const npc::platform::Notification& note);

  DeviceViewController* deviceViewController() const { return _deviceViewController; }
  QDateTimeEdit* startDatePicker() const { return _startDatePicker; }
  QDateTimeEdit* endDatePicker() const { return _endDatePicker; }
  QComboBox* fileTypeComboBox() const { return _fileTypeComboBox; }
  QProgressBar* searchProcess() const { return _searchProcess; }
  QPushButton* searchButton() const { return _searchBt; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QWidget* _deviceView = nullptr;
  DeviceViewController* _deviceViewController = nullptr;
  QLabel* _fileType = nullptr;
  QLabel* _beginTime = nullptr;
  QLabel* _endTime = nullptr;
  QDateTimeEdit* _startDatePicker = nullptr;
  QDateTimeEdit* _endDatePicker = nullptr;
  QComboBox* _fileTypeComboBox = nullptr;
  QProgressBar* _searchProcess = nullptr;
  QPushButton* _searchBt = nullptr;
  npc::platform::ObserverToken _finishToken, _failToken;
};

// The date-time value of a moment, local time (minsecond 0).
_NPC_S_TD_DATE_TIME DateTimeValue(const QDateTime& t);

}  // namespace vigil
