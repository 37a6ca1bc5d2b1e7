// The "System Configuration" tab: the folders of snapshots and recordings,
// "Auto Login", the longest recording (1 to 60 minutes, kept in seconds), the
// priority of remote playback and "Auto play". Every change is stored at
// once; the tab reads the settings afresh each time it is built.
#pragma once

#include <QButtonGroup>
#include <QCheckBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>

#include "app/VXPathControl.h"
#include "app/ViewControllers.h"

namespace vigil {

class ZVSystemViewController : public ZVBaseViewController {
 public:
  explicit ZVSystemViewController(QWidget* parent = nullptr);

  void awakeFromNib();
  // Path controls.
  void onChangeImagePath(const QString& path);
  void onChangeRecordPath(const QString& path);
  void pathControlWillDisplayOpenPanel(VXPathControl* control, QFileDialog& panel);
  static void pathControlWillPopUpMenu(QMenu& menu);
  // "Choose" buttons.
  void onChooseImagePath();
  void onChooseRecordPath();
  // Open the folder in the file manager.
  void onFinderImagePath();
  void onFinderRecordPath();
  void onShowTittle();
  void onSetMaxRecordTime();
  void onOKSetMaxRecordTime();
  void controlTextDidChange();
  void onSetPriorityType();
  void onChangeAutoPlay();

  QGroupBox* pathManagerBox = nullptr;
  QLabel* imageLabel = nullptr;
  QLabel* videoLabel = nullptr;
  QLineEdit* imageTextField = nullptr;
  QLineEdit* recordTextField = nullptr;
  QPushButton* imageButton = nullptr;
  QPushButton* videoButton = nullptr;
  QGroupBox* showTittleBox = nullptr;
  QCheckBox* showTittleButton = nullptr;
  QGroupBox* recordSetBox = nullptr;
  QLineEdit* maxRecordTextField = nullptr;
  QSpinBox* recordStepper = nullptr;
  QLabel* recordMinTextField = nullptr;
  QPushButton* recordOKButton = nullptr;
  QLabel* recordMaxRecordLabel = nullptr;
  QGroupBox* priorityBox = nullptr;
  QButtonGroup* priorityMatrix = nullptr;
  QLabel* priorityLabel = nullptr;
  QLabel* min = nullptr;
  VXPathControl* imagePathControl = nullptr;
  VXPathControl* recordPathControl = nullptr;
  QGroupBox* autoplayBox = nullptr;
  QCheckBox* autoplayButton = nullptr;
  QPushButton* imageOpenButton = nullptr;
  QPushButton* recordOpenButton = nullptr;

 private:
  // An open panel for one directory; empty when cancelled.
  QString runOpenPanel(const QString& start);
};

}  // namespace vigil
