// The system settings tab with private settings: the longest recording shown
// in whole minutes and stored in seconds (an edit out of 1-60 alerts and
// stores nothing), the stepper, priority and auto play, "Auto Login" reaching
// the login window at the next start (the settings file read back as plain
// INI text), and the folders (the "Choose" panel, the path control's menu).
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QMap>
#include <QTest>
#include <QTextStream>

#include <memory>
#include <string>

#include "app/LoginWindowController.h"
#include "app/ZVSystemViewController.h"
#include "tests/app/AppTestSupport.h"

using namespace vigil;
using npc::platform::ConfigParamTool;
using npc::platform::FilePathManager;
using npc::platform::ZVServerInfo;
using vigil::test::AppSandbox;
using vigil::test::WaitFor;

namespace {

// The settings file as plain "key=value" lines, nothing of QSettings.
QMap<QString, QString> ReadIni(const QString& path) {
  QMap<QString, QString> out;
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly | QIODevice::Text)) return out;
  QTextStream in(&f);
  while (!in.atEnd()) {
    const QString line = in.readLine().trimmed();
    if (line.isEmpty() || line.startsWith(u'[') || line.startsWith(u';')) continue;
    const qsizetype eq = line.indexOf(u'=');
    if (eq > 0) out[line.left(eq).trimmed()] = line.mid(eq + 1).trimmed();
  }
  return out;
}

class SystemSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The media folders default under Downloads: keep them in the sandbox.
    FilePathManager::saveImageFolderPath(sandbox.dir.filePath(QStringLiteral("Image")));
    FilePathManager::saveVideoFolderPath(sandbox.dir.filePath(QStringLiteral("Record")));
  }
  ZVSystemViewController* open() {
    tab = std::make_unique<ZVSystemViewController>();
    tab->resize(1100, 640);
    tab->show();
    return tab.get();
  }
  // Types into the maximum recording field as a user does: cleared, then keys.
  void typeMinutes(const QString& keys) {
    QLineEdit* f = tab->maxRecordTextField;
    f->setFocus();
    f->selectAll();
    QTest::keyClick(f, Qt::Key_Backspace);
    QTest::keyClicks(f, keys);
  }
  AppSandbox sandbox;
  std::unique_ptr<ZVSystemViewController> tab;
};

TEST_F(SystemSettingsTest, TheStoredSecondsShowAsWholeMinutes) {
  struct Case {
    int64_t stored;  // -1: absent
    const char* shown;
    int stepper;
  };
  for (const Case& c : {Case{900, "15", 15}, Case{90, "1", 1}, Case{3600, "60", 60},
                        Case{119, "1", 1}, Case{-1, "15", 15}}) {
    SCOPED_TRACE(c.stored);
    if (c.stored < 0)
      sandbox.settings->remove(QStringLiteral("kMaxMinRecord"));
    else
      ConfigParamTool::setMaxSecondRecord(c.stored);
    open();
    EXPECT_EQ(tab->maxRecordTextField->text(), QString::fromUtf8(c.shown));
    EXPECT_EQ(tab->recordStepper->value(), c.stepper);
    // Reading changes nothing.
    EXPECT_EQ(sandbox.settings->contains(QStringLiteral("kMaxMinRecord")), c.stored >= 0);
  }
}

TEST_F(SystemSettingsTest, AnEditOutOfOneToSixtyAlertsAndStoresNothing) {
  ConfigParamTool::setMaxSecondRecord(900);
  open();
  // Clearing the field alerts at once (it reads as 0).
  typeMinutes(QString());
  ASSERT_EQ(sandbox.alerts->messages, QStringList{QStringLiteral("1-60")});
  EXPECT_TRUE(sandbox.alerts->titles.last().isEmpty());
  EXPECT_EQ(ConfigParamTool::maxSecondRecord(), 900);

  struct Case {
    const char* typed;
    int64_t stored;  // -1: refused
  };
  const Case cases[] = {{"0", -1}, {"61", -1}, {"-5", -1}, {"abc", -1}, {"1", 60},
                        {"60", 3600}, {"7x", 420}, {" 25", 1500}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    // Every key stores what the field holds by then ("6" of "61" does).
    typeMinutes(QString::fromUtf8(c.typed));
    ConfigParamTool::setMaxSecondRecord(900);
    sandbox.alerts->messages.clear();
    // The OK button runs the same check on what the field holds.
    QTest::mouseClick(tab->recordOKButton, Qt::LeftButton);
    if (c.stored < 0) {
      EXPECT_EQ(sandbox.alerts->messages, QStringList{QStringLiteral("1-60")});
      EXPECT_EQ(ConfigParamTool::maxSecondRecord(), 900);
    } else {
      EXPECT_TRUE(sandbox.alerts->messages.isEmpty());
      EXPECT_EQ(ConfigParamTool::maxSecondRecord(), c.stored);
      EXPECT_EQ(tab->recordStepper->value() * 60, c.stored);
      EXPECT_EQ(ReadIni(sandbox.settings->fileName()).value(QStringLiteral("kMaxMinRecord")),
                QString::number(c.stored));
    }
  }
}

TEST_F(SystemSettingsTest, TheStepperStepsTheFieldAndStoresIt) {
  ConfigParamTool::setMaxSecondRecord(59 * 60);
  open();
  tab->recordStepper->stepUp();
  EXPECT_EQ(tab->maxRecordTextField->text(), QStringLiteral("60"));
  EXPECT_EQ(ConfigParamTool::maxSecondRecord(), 3600);
  tab->recordStepper->stepUp();  // held at its top
  EXPECT_EQ(ConfigParamTool::maxSecondRecord(), 3600);
  tab->recordStepper->stepDown();
  EXPECT_EQ(tab->maxRecordTextField->text(), QStringLiteral("59"));
  EXPECT_EQ(ConfigParamTool::maxSecondRecord(), 59 * 60);
  EXPECT_TRUE(sandbox.alerts->messages.isEmpty());
}

TEST_F(SystemSettingsTest, PriorityAndAutoPlayAreStoredAtOnce) {
  open();
  EXPECT_TRUE(tab->priorityMatrix->button(0)->isChecked());
  EXPECT_EQ(tab->priorityMatrix->button(1)->text(), QStringLiteral("Fluency"));
  EXPECT_FALSE(tab->autoplayButton->isChecked());
  QTest::mouseClick(tab->priorityMatrix->button(1), Qt::LeftButton);
  QTest::mouseClick(tab->autoplayButton, Qt::LeftButton);
  const auto ini = ReadIni(sandbox.settings->fileName());
  EXPECT_EQ(ini.value(QStringLiteral("kPriorityType")), QStringLiteral("1"));
  EXPECT_EQ(ini.value(QStringLiteral("kAutoPlay")), QStringLiteral("true"));
  // The next time the tab is built it shows what was stored.
  open();
  EXPECT_TRUE(tab->priorityMatrix->button(1)->isChecked());
  EXPECT_TRUE(tab->autoplayButton->isChecked());
  EXPECT_FALSE(tab->showTittleButton->isChecked()) << "Auto play is not Auto Login";
}

TEST_F(SystemSettingsTest, AutoLoginTickedHereLogsInByItselfAtTheNextStart) {
  ZVServerInfo::setUser(QStringLiteral("demo"));
  ZVServerInfo::setIsSavePassword(true);
  ASSERT_TRUE(ZVServerInfo::setPassword(QStringLiteral("kept-secret-1")));
  open();
  EXPECT_EQ(tab->showTittleButton->text(), QStringLiteral("Auto Login"));
  ASSERT_FALSE(tab->showTittleButton->isChecked());
  QTest::mouseClick(tab->showTittleButton, Qt::LeftButton);
  tab.reset();

  const QString file = sandbox.settings->fileName();
  const auto ini = ReadIni(file);
  EXPECT_EQ(ini.value(QStringLiteral("serverautoplay")), QStringLiteral("true"));
  QFile raw(file);
  ASSERT_TRUE(raw.open(QIODevice::ReadOnly));
  EXPECT_FALSE(raw.readAll().contains("kept-secret-1")) << "a password in the settings file";

  // The next start: a fresh store over the same file.
  npc::platform::SettingsStore::setShared(std::make_shared<npc::platform::SettingsStore>(file));
  LoginWindowController login(*sandbox.client, {});
  login.show();
  login.windowDidLoad();
  EXPECT_TRUE(login.autoPlayButton->isChecked());
  ASSERT_TRUE(WaitFor([&] { return sandbox.client->called("login:demo/kept-secret-1"); }));
  ASSERT_TRUE(WaitFor([&] { return !login.isLogin(); }));
  npc::platform::SettingsStore::setShared(sandbox.settings);
}

TEST_F(SystemSettingsTest, ChooseUpdatesTheFieldAndTheStoreButNotThePathControl) {
  const QString chosen = sandbox.dir.filePath(QStringLiteral("elsewhere/shots"));
  ASSERT_TRUE(QDir().mkpath(chosen));
  QString title, prompt;
  bool dirsOnly = false;
  bool cancel = false;
  auto runner = std::make_shared<npc::platform::ScriptedDialogRunner>([&](QDialog& d) {
    auto* panel = dynamic_cast<QFileDialog*>(&d);
    ASSERT_NE(panel, nullptr);
    prompt = panel->labelText(QFileDialog::Accept);
    dirsOnly = panel->fileMode() == QFileDialog::Directory &&
               panel->testOption(QFileDialog::ShowDirsOnly) &&
               !panel->testOption(QFileDialog::ReadOnly);
    title = panel->windowTitle();
    if (cancel) return panel->reject();
    panel->setDirectory(chosen);
    panel->selectFile(chosen);
    static_cast<QDialog*>(panel)->accept();
  });
  npc::platform::DialogRunner::setShared(runner);
  open();
  const QString before = tab->imagePathControl->path();
  QTest::mouseClick(tab->imageButton, Qt::LeftButton);
  ASSERT_EQ(runner->runs(), 1);
  EXPECT_EQ(prompt, QStringLiteral("Choose"));
  EXPECT_TRUE(dirsOnly);
  EXPECT_EQ(QDir(tab->imageTextField->text()), QDir(chosen));
  EXPECT_EQ(QDir(FilePathManager::imageFolderPath()), QDir(chosen));
  EXPECT_EQ(tab->imagePathControl->path(), before);
  // A cancelled panel changes nothing.
  cancel = true;
  QTest::mouseClick(tab->videoButton, Qt::LeftButton);
  EXPECT_EQ(runner->runs(), 2);
  EXPECT_EQ(FilePathManager::videoFolderPath(), sandbox.dir.filePath(QStringLiteral("Record")));
  // Built again, the tab shows the stored folder in both.
  open();
  EXPECT_EQ(QDir(tab->imagePathControl->path()), QDir(chosen));

  // The path control's own panel has its title.
  cancel = true;
  tab->recordPathControl->chooseFolder();
  EXPECT_EQ(title, QStringLiteral("Choose a directory of record"));
  tab->imagePathControl->chooseFolder();
  EXPECT_EQ(title, QStringLiteral("Choose a directory of images"));
}

TEST_F(SystemSettingsTest, ThePathMenuKeepsThreeItemsAndAPickedFolderIsStored) {
  const QString deep = sandbox.dir.filePath(QStringLiteral("a/b/c"));
  ASSERT_TRUE(QDir().mkpath(deep));
  FilePathManager::saveVideoFolderPath(deep);
  open();
  VXPathControl* c = tab->recordPathControl;
  c->rebuildMenu();
  const QList<QAction*> items = c->pathMenu()->actions();
  ASSERT_EQ(items.size(), 3);
  EXPECT_EQ(items[0]->text(), QStringLiteral("Choose..."));
  EXPECT_EQ(items[1]->text(), QStringLiteral("c"));
  EXPECT_EQ(items[2]->text(), QStringLiteral("b"));
  items[2]->trigger();
  const QString parent = sandbox.dir.filePath(QStringLiteral("a/b"));
  EXPECT_EQ(FilePathManager::videoFolderPath(), parent);
  EXPECT_EQ(c->path(), parent);
  EXPECT_EQ(tab->recordTextField->text(), deep) << "the field stays until the tab is built again";

  // A short path's menu is left whole.
  QMenu menu;
  menu.addAction(QStringLiteral("one"));
  menu.addAction(QStringLiteral("two"));
  ZVSystemViewController::pathControlWillPopUpMenu(menu);
  EXPECT_EQ(menu.actions().size(), 2);
}

}  // namespace
