/*
 * Builds the settings page and ties its controls to the stored settings, with no common save step.
 * The constructor creates the boxes, connects the signals and then calls awakeFromNib, which fills
 * in the texts and loads the stored values. After that, a handler that changes a setting writes it
 * as soon as the user acts. The recording limit is shown twice, in a text field and in a stepper;
 * both go through onSetMaxRecordTime, which checks the range and keeps the two in step.
 */
#include "app/ZVSystemViewController.h"

#include <QDesktopServices>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

#include "app/SmallViews.h"
#include "platform/Alerts.h"
#include "platform/Settings.h"
#include "platform/Texts.h"

namespace vigil {

using npc::platform::ConfigParamTool;
using npc::platform::FilePathManager;
using npc::platform::text;
using npc::platform::ZVServerInfo;

namespace {
// The limits, in minutes, serve the stepper's range, the clamp on loading and the check of typed
// text. The alert in onSetMaxRecordTime spells them out as "1-60", so that text has to change with
// them.
constexpr int kMinMinutes = 1;
constexpr int kMaxMinutes = 60;
// The menu of a path control keeps this many items.
constexpr int kPathMenuItems = 3;

QLabel* Label(QWidget* parent) { return new FWLabel(parent); }
}  // namespace

ZVSystemViewController::ZVSystemViewController(QWidget* parent) : ZVBaseViewController(parent) {
  setObjectName(QStringLiteral("ZVSystemViewController"));
  // A child widget does not paint its palette's Window colour by default; this makes the grey set
  // below visible.
  setAutoFillBackground(true);
  QPalette bg = palette();
  bg.setColor(QPalette::Window, QColor(237, 237, 237));
  setPalette(bg);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(40, 30, 40, 30);
  outer->setSpacing(14);

  // Folders.
  pathManagerBox = new QGroupBox(this);
  auto* paths = new QGridLayout(pathManagerBox);
  paths->setHorizontalSpacing(10);
  // Takes the member pointers by reference, so one call creates the five widgets of a row and
  // stores them in the members. Both calls must come before the connections below, which use those
  // members.
  auto folderRow = [&](int row, QLabel*& label, QLineEdit*& field, QPushButton*& choose,
                       VXPathControl*& control, QPushButton*& open) {
    label = Label(pathManagerBox);
    field = new QLineEdit(pathManagerBox);
    // A path is changed through the folder panel or the path control, not by typing.
    field->setReadOnly(true);
    field->setMinimumWidth(320);
    choose = new QPushButton(pathManagerBox);
    control = new VXPathControl(pathManagerBox);
    open = new QPushButton(pathManagerBox);
    paths->addWidget(label, row, 0, Qt::AlignRight);
    paths->addWidget(field, row, 1);
    paths->addWidget(choose, row, 2);
    paths->addWidget(control, row, 3);
    paths->addWidget(open, row, 4);
  };
  folderRow(0, imageLabel, imageTextField, imageButton, imagePathControl, imageOpenButton);
  folderRow(1, videoLabel, recordTextField, videoButton, recordPathControl, recordOpenButton);
  paths->setColumnStretch(1, 1);
  outer->addWidget(pathManagerBox);

  // Automatic login.
  showTittleBox = new QGroupBox(this);
  auto* loginRow = new QHBoxLayout(showTittleBox);
  showTittleButton = new QCheckBox(showTittleBox);
  loginRow->addWidget(showTittleButton);
  loginRow->addStretch(1);
  outer->addWidget(showTittleBox);

  // Longest recording.
  recordSetBox = new QGroupBox(this);
  auto* recordRow = new QHBoxLayout(recordSetBox);
  recordMaxRecordLabel = Label(recordSetBox);
  maxRecordTextField = new QLineEdit(recordSetBox);
  maxRecordTextField->setFixedWidth(60);
  maxRecordTextField->setMaxLength(6);
  recordStepper = new QSpinBox(recordSetBox);
  recordStepper->setRange(kMinMinutes, kMaxMinutes);
  // Only the arrows of the stepper show: the field beside it holds the value.
  recordStepper->setFixedWidth(22);
  // The spin box gives no public access to its inner editor, so it is looked up among the
  // children.
  if (auto* edit = recordStepper->findChild<QLineEdit*>()) edit->setVisible(false);
  recordMinTextField = Label(recordSetBox);
  recordOKButton = new QPushButton(recordSetBox);
  min = Label(recordSetBox);
  min->hide();
  recordRow->addWidget(recordMaxRecordLabel);
  recordRow->addWidget(maxRecordTextField);
  recordRow->addWidget(recordStepper);
  recordRow->addWidget(recordMinTextField);
  recordRow->addSpacing(12);
  recordRow->addWidget(recordOKButton);
  recordRow->addStretch(1);
  outer->addWidget(recordSetBox);

  // Priority of remote playback.
  priorityBox = new QGroupBox(this);
  auto* priorityRow = new QHBoxLayout(priorityBox);
  priorityLabel = Label(priorityBox);
  priorityMatrix = new QButtonGroup(priorityBox);
  auto* realTime = new QRadioButton(priorityBox);
  auto* fluency = new QRadioButton(priorityBox);
  // The button ids are also the stored priority values, 0 for RealTime and 1 for Fluency.
  // Renumbering them would change the meaning of settings already saved.
  priorityMatrix->addButton(realTime, 0);
  priorityMatrix->addButton(fluency, 1);
  priorityRow->addWidget(priorityLabel);
  priorityRow->addSpacing(12);
  priorityRow->addWidget(realTime);
  priorityRow->addWidget(fluency);
  priorityRow->addStretch(1);
  outer->addWidget(priorityBox);

  // Live auto play.
  autoplayBox = new QGroupBox(this);
  auto* playRow = new QHBoxLayout(autoplayBox);
  autoplayButton = new QCheckBox(autoplayBox);
  playRow->addWidget(autoplayButton);
  playRow->addStretch(1);
  outer->addWidget(autoplayBox);
  outer->addStretch(1);

  imagePathControl->action = [this](const QString& p) { onChangeImagePath(p); };
  recordPathControl->action = [this](const QString& p) { onChangeRecordPath(p); };
  for (VXPathControl* c : {imagePathControl, recordPathControl}) {
    // The control is captured too, so that the shared hook can choose the window title for images
    // or recordings.
    c->willDisplayOpenPanel = [this, c](QFileDialog& panel) {
      pathControlWillDisplayOpenPanel(c, panel);
    };
    c->willPopUpMenu = [](QMenu& menu) { pathControlWillPopUpMenu(menu); };
  }
  connect(imageButton, &QPushButton::clicked, this, [this] { onChooseImagePath(); });
  connect(videoButton, &QPushButton::clicked, this, [this] { onChooseRecordPath(); });
  connect(imageOpenButton, &QPushButton::clicked, this, [this] { onFinderImagePath(); });
  connect(recordOpenButton, &QPushButton::clicked, this, [this] { onFinderRecordPath(); });
  // The check boxes use clicked, which setChecked does not emit, so loading a stored state in
  // awakeFromNib does not write it back.
  connect(showTittleButton, &QCheckBox::clicked, this, [this] { onShowTittle(); });
  connect(autoplayButton, &QCheckBox::clicked, this, [this] { onChangeAutoPlay(); });
  connect(recordOKButton, &QPushButton::clicked, this, [this] { onOKSetMaxRecordTime(); });
  // textEdited reports the user's typing but not setText, so the text written by the stepper's
  // handler below does not come back through here.
  connect(maxRecordTextField, &QLineEdit::textEdited, this, [this] { controlTextDidChange(); });
  connect(maxRecordTextField, &QLineEdit::returnPressed, this, [this] { onOKSetMaxRecordTime(); });
  // valueChanged is also emitted when code calls setValue, which is why the other places that set
  // the stepper block its signals first.
  connect(recordStepper, &QSpinBox::valueChanged, this, [this](int minutes) {
    // A step shows in the field and is stored like a typed value.
    maxRecordTextField->setText(QString::number(minutes));
    onSetMaxRecordTime();
  });
  connect(priorityMatrix, &QButtonGroup::idClicked, this, [this] { onSetPriorityType(); });
  // This comes last because it uses the widgets created above.
  awakeFromNib();
}

// A second call would put the stored values back over what the controls show, including a number
// in the field that onSetMaxRecordTime had refused.
void ZVSystemViewController::awakeFromNib() {
  min->setText(text("Min"));
  pathManagerBox->setTitle(text("Media path"));
  imageLabel->setText(text("Snap-shot"));
  videoLabel->setText(text("Record"));
  imageButton->setText(text("Choose"));
  videoButton->setText(text("Choose"));
  imageOpenButton->setText(text("Open"));
  recordOpenButton->setText(text("Open"));
  showTittleBox->setTitle(text("Auto Login"));
  showTittleButton->setText(text("Auto Login"));
  recordSetBox->setTitle(text("Record settings"));
  recordMinTextField->setText(text("Min"));
  recordOKButton->setText(text("OK"));
  recordMaxRecordLabel->setText(text("Max record time"));
  priorityLabel->setText(text("Priority type"));
  priorityBox->setTitle(text("Priority type"));
  priorityMatrix->button(0)->setText(text("RealTime"));
  priorityMatrix->button(1)->setText(text("Fluency"));
  autoplayBox->setTitle(text("Live auto play"));
  autoplayButton->setText(text("Auto play"));

  const QString image = FilePathManager::imageFolderPath();
  const QString video = FilePathManager::videoFolderPath();
  imageTextField->setText(image);
  recordTextField->setText(video);
  imagePathControl->setPath(image);
  recordPathControl->setPath(video);

  showTittleButton->setChecked(ZVServerInfo::isAutoPlay());

  // The setting is in seconds and the page shows whole minutes: 1800 gives 30, and 90 gives 1
  // because the division drops the rest.
  const int64_t minutes = ConfigParamTool::maxSecondRecord() / 60;
  maxRecordTextField->setText(QString::number(minutes));
  {
    // Unblocked, the stepper would store its clamped value on loading. With 7200 seconds stored,
    // the field shows 120 and the stepper stops at 60; its signal would then cut the setting to
    // 3600.
    const QSignalBlocker quiet(recordStepper);
    recordStepper->setValue(static_cast<int>(std::clamp<int64_t>(minutes, kMinMinutes, kMaxMinutes)));
  }

  // A stored value that matches no button gives null and leaves the selection as it is.
  if (QAbstractButton* b = priorityMatrix->button(static_cast<int>(ConfigParamTool::priority())))
    b->setChecked(true);
  autoplayButton->setChecked(ConfigParamTool::isAutoPlay());
}

void ZVSystemViewController::onChangeImagePath(const QString& path) {
  FilePathManager::saveImageFolderPath(path);
}

void ZVSystemViewController::onChangeRecordPath(const QString& path) {
  FilePathManager::saveVideoFolderPath(path);
}

void ZVSystemViewController::pathControlWillDisplayOpenPanel(VXPathControl* control,
                                                             QFileDialog& panel) {
  panel.setOption(QFileDialog::DontResolveSymlinks, false);
  panel.setLabelText(QFileDialog::Accept, text("Choose"));
  panel.setWindowTitle(control == imagePathControl ? text("Choose a directory of images")
                                                   : text("Choose a directory of record"));
}

void ZVSystemViewController::pathControlWillPopUpMenu(QMenu& menu) {
  // This is a separate list, so taking actions out of the menu does not shift the indices of the
  // loop.
  const QList<QAction*> items = menu.actions();
  for (qsizetype i = kPathMenuItems; i < items.size(); ++i) {
    menu.removeAction(items[i]);
    // removeAction only detaches the action, so it is deleted separately, once control is back in
    // the event loop.
    items[i]->deleteLater();
  }
}

// Serves both Choose buttons, which treat an empty result as no choice and then leave the field
// and the setting alone.
QString ZVSystemViewController::runOpenPanel(const QString& start) {
  return VXPathControl::runFolderPanel(window(), start, [](QFileDialog& panel) {
    panel.setLabelText(QFileDialog::Accept, text("Choose"));
  });
}

void ZVSystemViewController::onChooseImagePath() {
  const QString path = runOpenPanel(FilePathManager::imageFolderPath());
  if (path.isEmpty()) return;
  imageTextField->setText(path);
  FilePathManager::saveImageFolderPath(path);
}

void ZVSystemViewController::onChooseRecordPath() {
  const QString path = runOpenPanel(FilePathManager::videoFolderPath());
  if (path.isEmpty()) return;
  recordTextField->setText(path);
  FilePathManager::saveVideoFolderPath(path);
}

void ZVSystemViewController::onFinderImagePath() {
  // Opens the stored folder and not the field's text, so a folder saved through the path control
  // is followed too.
  QDesktopServices::openUrl(QUrl::fromLocalFile(FilePathManager::imageFolderPath()));
}

void ZVSystemViewController::onFinderRecordPath() {
  QDesktopServices::openUrl(QUrl::fromLocalFile(FilePathManager::videoFolderPath()));
}

void ZVSystemViewController::onShowTittle() {
  // This isAutoPlay belongs to ZVServerInfo and stands for the automatic login. The one of the
  // same name in ConfigParamTool is a separate setting, used by the live auto play box.
  ZVServerInfo::setIsAutoPlay(showTittleButton->isChecked());
}

void ZVSystemViewController::onChangeAutoPlay() {
  ConfigParamTool::setIsAutoPlay(autoplayButton->isChecked());
}

void ZVSystemViewController::onSetPriorityType() {
  const int id = priorityMatrix->checkedId();
  // checkedId is -1 when no button is checked, and that is not stored.
  if (id >= 0) ConfigParamTool::setPriority(id);
}

// Typing, Return, the OK button and the stepper's arrows all end here. A number outside the limits
// brings the alert and leaves the setting and the stepper as they were; 45 is stored as 2700
// seconds.
void ZVSystemViewController::onSetMaxRecordTime() {
  const int minutes = npc::platform::nsIntValue(maxRecordTextField->text());
  if (minutes < kMinMinutes || minutes > kMaxMinutes) {
    npc::platform::AlertSink::shared().show({}, QStringLiteral("1-60"), false);
    return;
  }
  {
    // The stepper follows a typed number, so the next arrow press after 45 gives 46. Its signal is
    // blocked because it would call this method again.
    const QSignalBlocker quiet(recordStepper);
    recordStepper->setValue(minutes);
  }
  ConfigParamTool::setMaxSecondRecord(int64_t{minutes} * 60);
}

void ZVSystemViewController::onOKSetMaxRecordTime() { onSetMaxRecordTime(); }

// Runs at each edit, so typing 45 into an empty field stores 4 minutes first and then 45.
void ZVSystemViewController::controlTextDidChange() { onSetMaxRecordTime(); }

}  // namespace vigil
