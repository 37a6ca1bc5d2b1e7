// Alerts from any thread reach the main thread; the message box shows the
// message as plain text under the title "Note"; dialogs run through a runner
// that tests script; the interface texts.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>

#include <atomic>
#include <memory>
#include <thread>

#include "platform/Alerts.h"
#include "platform/Texts.h"

using namespace npc::platform;

namespace {

// The AlertsTest cases install a shared replacement, either a recording sink or a scripted dialog
// runner, drive the alert code and check what the replacement saw. An alert from showAlert arrives
// through the event loop, so its case pumps events before reading the sink. showAlertOnlyMessage
// runs its dialog before it returns, so the captured values can be checked at once. The text
// lookup is tested without the fixture, and main creates the QApplication that the widgets and the
// event loop need.
struct Shown {
  QString title, message;
  bool warning = false;
  bool onMainThread = false;
};

class RecordingSink final : public AlertSink {
 public:
  void show(const QString& title, const QString& message, bool warning) override {
    shown.push_back({title, message, warning, QThread::currentThread() == qApp->thread()});
  }
  std::vector<Shown> shown;
};

// Pumps the calling thread's events until the condition holds or about ten seconds pass. The
// condition is evaluated once more at the end, so an event handled in the last round still counts.
bool WaitFor(const std::function<bool()>& cond) {
  QElapsedTimer t;
  t.start();
  while (!cond() && t.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return cond();
}

class AlertsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The shared objects outlive a single test, so they are reset here to keep one case's
    // replacement from receiving the next case's alerts.
    AlertSink::setShared(nullptr);
    DialogRunner::setShared(nullptr);
  }
};

TEST_F(AlertsTest, AnAlertFromAnotherThreadRunsLaterOnTheMainThread) {
  auto sink = std::make_shared<RecordingSink>();
  AlertSink::setShared(sink);
  std::thread t([] { showAlert(QStringLiteral("Device offline")); });
  t.join();
  // The posting thread has ended, but this thread has processed no events yet, so a properly
  // queued alert cannot have reached the sink.
  EXPECT_TRUE(sink->shown.empty()) << "the caller must not wait for the alert";
  ASSERT_TRUE(WaitFor([&] { return !sink->shown.empty(); }));
  EXPECT_EQ(sink->shown[0].title, QStringLiteral("Note"));
  EXPECT_EQ(sink->shown[0].message, QStringLiteral("Device offline"));
  EXPECT_TRUE(sink->shown[0].onMainThread);
  EXPECT_FALSE(sink->shown[0].warning);
}

TEST_F(AlertsTest, TheMessageBoxShowsOutsideTextAsPlainText) {
  const QString fromServer = QStringLiteral("<b>bold</b> <a href='x'>link</a>");
  QString title, main, informative;
  // Starts at a value the test rejects, so a script that stops before reading the label cannot
  // pass by accident.
  Qt::TextFormat format = Qt::RichText;
  QStringList buttons;
  auto runner = std::make_shared<ScriptedDialogRunner>([&](QDialog& d) {
    auto* box = dynamic_cast<QMessageBox*>(&d);
    ASSERT_NE(box, nullptr);
    title = box->windowTitle();
    main = box->text();
    informative = box->informativeText();
    // Qt gives the informative label this object name. Its format is read directly because
    // QMessageBox::textFormat() describes the main text.
    auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
    ASSERT_NE(label, nullptr);
    format = label->textFormat();
    for (QAbstractButton* b : box->buttons()) buttons << b->text();
    box->buttons().first()->click();
  });
  DialogRunner::setShared(runner);
  showAlertOnlyMessage(fromServer);
  EXPECT_EQ(runner->runs(), 1);
  EXPECT_EQ(title, QStringLiteral("Note"));
  EXPECT_EQ(main, QStringLiteral("Note"));
  EXPECT_EQ(informative, fromServer);
  EXPECT_EQ(format, Qt::PlainText);
  EXPECT_EQ(buttons, QStringList{QStringLiteral("OK")});
}

TEST_F(AlertsTest, AScriptedDialogGivesTheCodeItsScriptLeaves) {
  int step = 0;
  auto runner = std::make_shared<ScriptedDialogRunner>([&](QDialog& d) {
    // The first run sees step 0 and accepts, giving 1; the second sees step 1 and does nothing,
    // giving 0.
    if (step++ == 0) d.accept();
  });
  DialogRunner::setShared(runner);
  QDialog dialog;
  EXPECT_EQ(DialogRunner::shared().run(dialog), 1);
  EXPECT_EQ(DialogRunner::shared().run(dialog), 0);  // left alone: cancelled
}

TEST(Texts, KeysGiveTheirEnglishTexts) {
  struct Case {
    const char* key;
    const char* text;
  };
  const Case cases[] = {
      {"日志记录", "Logs"},       {"提示", "Note"},
      {"确定", "OK"},             {"删除", "Delete"},
      {"添加成功", "Added"},      {"修改成功", "Modified"},
      {"修改失败:%d", "Modification failed:%d"},
      {"Control Panel", "Control Panel"},  // an English key is its own text
      {"UserName", "User name"},
  };
  for (const Case& c : cases) EXPECT_EQ(text(c.key), QString::fromUtf8(c.text)) << c.key;
  EXPECT_TRUE(hasText(QStringLiteral("提示")));
  EXPECT_FALSE(hasText(QStringLiteral("No such key")));
  EXPECT_EQ(text(QStringLiteral("No such key")), QStringLiteral("No such key"));
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
