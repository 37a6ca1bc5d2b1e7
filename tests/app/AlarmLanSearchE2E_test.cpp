// The alarm settings, the alarm log and the LAN search windows end to end,
// under an X server of the test's own: the real client signs in to the
// account-server simulator (which keeps each device's alarm settings and
// checks every field of their requests), and the LAN device simulator plays a
// device on the test LAN of tests/net/lannet.sh (this program in the client
// namespace, the device in <lan>-d). Screenshots of the X screen land in
// <build>/test-scratch/alarm_lan_e2e/.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QSplitter>
#include <QTableView>
#include <QTest>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/BusyIndicator.h"
#include "app/DeviceViewController.h"
#include "app/LanSearchPoller.h"
#include "app/SearchModifyPwdWindowController.h"
#include "app/SearchNameWindowController.h"
#include "app/SearchWindowController.h"
#include "app/ZV2AlertSetViewController.h"
#include "app/ZVAlertInfoViewController.h"
#include "app/ZVSearchDeviceViewController.h"
#include "bridge/VXSAlarm.h"
#include "bridge/VXSClient.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "platform/Alerts.h"
#include "platform/Dispatch.h"
#include "platform/Identity.h"
#include "platform/Settings.h"
#include "tests/app/AppTestSupport.h"
#include "tests/app/ScreenTestSupport.h"
#include "tests/app/XvfbAppMain.h"
#include "tests/support/NeedTool.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/ReExec.h"
#include "tests/support/TestPaths.h"

using npc::platform::ScriptedDialogRunner;
using npc::test::PeerProcess;
using namespace vigil;

namespace {

// The longest any one wait may take before the test fails. It has to stay well above the 9 s bound
// that the search window test puts on its first result, or that wait would give up before the
// bound is checked.
constexpr int kWaitMs = 20000;
// Empty until RunOnOwnXServer fills it through the pointer that main passes, so read it from
// fixtures and tests, not from static initialisers.
std::string g_scratch;  // screenshots and the program's files

// An empty result means the program is not inside the test LAN, and main decides on that.
// Otherwise the value is the stem of a namespace name: with NPC_LANNET=lan7, BringUp starts the
// device in lan7-d.
std::string Lan() {
  const char* v = std::getenv("NPC_LANNET");
  return v ? v : "";
}

// The peer's lines so far that hold text (the peer has answered what they
// belong to, so they have been printed).
int CountLines(PeerProcess& p, const std::string& text) {
  return int(p.CountPrinted(npc::test::Contains(text)));
}

using test::FindNodeNamed;

// The two peers, the settings store and the signed-in client are shared by the tests of this suite
// and started by the first SetUp, so what one test changes on the server or the device is still
// there for the next. The alert sink is new for each test, so Alert(1) is the first alert of the
// running test.
class AlarmLanSearchE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    NPC_NEED_TOOL(npc::test::HaveTool("import"), "ImageMagick's import");
    // ready is set only once BringUp has run through. After a failed start the next test tries
    // again instead of running against half-started peers.
    if (!ready) {
      BringUp();
      // A failed ASSERT inside BringUp returns from BringUp alone, so SetUp has to look for it
      // before going on.
      if (HasFatalFailure()) return;
      ready = true;
    }
    // Needed for each test, not just after BringUp, because TearDown takes the shared store away.
    npc::platform::SettingsStore::setShared(settings);
    alerts = std::make_shared<test::RecordingAlertSink>();
    npc::platform::AlertSink::setShared(alerts);
  }
  void TearDown() override {
    // lan is still null when the account server failed to start, hence the second condition.
    if (HasFailure() && lan)  // what the device saw, searches aside
      for (const std::string& l : lan->LinesPrinted())
        if (l.rfind("SEARCH", 0) != 0 && l.rfind("ECHO", 0) != 0)
          std::fprintf(stderr, "lan: %s\n", l.c_str());
    // Workers finish first, then the events they posted are handled, and only then do the shared
    // sinks go. In another order a late result could look for a sink that has been removed.
    npc::platform::Dispatch::globalPool().waitIdle();
    QApplication::processEvents();
    npc::platform::DialogRunner::setShared(nullptr);
    npc::platform::AlertSink::setShared(nullptr);
    npc::platform::SettingsStore::setShared(nullptr);
    // The interval is static and two tests shorten it. The search window test counts on the 5 s
    // value, whatever ran before it.
    LanSearchPoller::setPollIntervalMs(5000);
  }
  void BringUp() {
    settings = std::make_shared<npc::platform::SettingsStore>(
        QString::fromStdString(g_scratch + "/settings.ini"));
    npc::platform::SettingsStore::setShared(settings);
    account = std::make_unique<PeerProcess>(
        "account_server/main.py", std::vector<std::string>{"--demo", "--alarm-state"});
    ASSERT_TRUE(account->started());
    // The adjacent literals after --device join into one argument. Its fields are what the search
    // window test reads back from the table, so change both together.
    lan = std::make_unique<PeerProcess>(
        "lan_device.py",
        std::vector<std::string>{"--netns", Lan() + "-d", "--device",
                                 "ver=3,name=Gate,id=ZVGATE01,model=NVR8,ch=8,"
                                 "mac=00-1A-2B-00-00-01,gw=10.251.0.254",
                                 // a ZVSP device behind the LAN link takes the address and
                                 // password changes
                                 "--vdc", "--vdc-proto", "zvsp"});
    ASSERT_TRUE(lan->started());
    // The same client id is the push token that the alarm settings test expects in the server's
    // output.
    test::SignInDemo(account->port(), npc::platform::PlatformIdentity::clientId());
  }
  // Stops both child processes while the program is still fully running, rather than leaving them
  // to the destruction of static objects after main.
  static void TearDownTestSuite() {
    lan.reset();
    account.reset();
    settings.reset();
  }

  // Waits until n alerts have been shown; the n-th one's text.
  QString Alert(int n) {
    // n counts from 1, so alert n is messages[n - 1]. On a timeout the result is an empty string,
    // which fails the caller's comparison without reading past the end of the list.
    EXPECT_TRUE(test::WaitFor([&] { return alerts->messages.size() >= n; }, kWaitMs))
        << "alert " << n << " never came";
    return alerts->messages.size() >= n ? alerts->messages[n - 1] : QString();
  }
  // What the X server shows, as the user sees it.
  void Screenshot(const std::string& name) {
    // Two stages: the loop lets Qt handle pending paint events, and the pause then gives the X
    // server time to draw them before the root window is captured.
    for (int i = 0; i < 10; ++i) QApplication::processEvents(QEventLoop::AllEvents, 30);
    QTest::qWait(300);
    const std::string file = g_scratch + "/" + name;
    EXPECT_EQ(std::system(("import -window root '" + file + "'").c_str()), 0) << name;
  }
  // Call this before the action that opens the dialog. The script stays installed for later
  // dialogs until the next call replaces it or TearDown removes it.
  void Script(ScriptedDialogRunner::Script s) {
    npc::platform::DialogRunner::setShared(std::make_shared<ScriptedDialogRunner>(std::move(s)));
  }

  std::shared_ptr<test::RecordingAlertSink> alerts;
  static inline bool ready = false;
  static inline std::shared_ptr<npc::platform::SettingsStore> settings;
  static inline std::unique_ptr<PeerProcess> account, lan;
};

TEST_F(AlarmLanSearchE2E, AlarmSettingsReachTheServerAndComeBack) {
  // The window owns the splitter, which owns the tree and the view, so all of them are gone before
  // TearDown waits for the pool.
  QWidget window;
  window.setWindowTitle(QStringLiteral("Alarm Settings"));
  auto* split = new QSplitter(&window);
  auto* tree = new DeviceViewController(split);
  auto* view = new ZV2AlertSetViewController(tree, split);
  auto* layout = new QHBoxLayout(&window);
  layout->addWidget(split);
  split->setSizes({260, 640});
  window.resize(900, 560);
  window.move(10, 10);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  const VXSDevNodeRef ipc = FindNodeNamed(tree->model()->devices(), "Door IPC");
  const VXSDevNodeRef dvr = FindNodeNamed(tree->model()->devices(), "Front DVR");
  ASSERT_TRUE(ipc && dvr);
  const std::string dev = ipc->devId;
  auto settled = [&] { return test::WaitFor([&] { return view->busyIndicator()->pending() == 0; }, kWaitMs); };

  ASSERT_TRUE(tree->selectNode(ipc->nodeId));
  // Seeing the request first proves that the selection sent a query. An idle busy indicator alone
  // would also be seen if nothing had been sent.
  ASSERT_TRUE(account->WaitForLine("ALARM_REQ func=0x3021e", kWaitMs));
  ASSERT_TRUE(settled());
  ASSERT_TRUE(view->alarmItem().has_value());
  // Column 0 is Start and column 1 is Stop. The device has no push entry yet, so Stop is chosen.
  EXPECT_EQ(view->pushSelectedColumn(), 1);
  EXPECT_EQ(view->numberOfRowsInTableView(), 0);

  for (int c : {1, 2, 5}) view->typeButton(c)->setChecked(true);
  QTest::mouseClick(view->findChild<QPushButton*>("setAlarmButton"), Qt::LeftButton);
  EXPECT_EQ(Alert(1), "Modify Success");
  EXPECT_TRUE(account->WaitForLine("ALARM SET dev=" + dev + " types=1,2,5", kWaitMs));

  // Starting push sends the ticked types again together with this client's token, so the types
  // expected below are the 1,2,5 armed before.
  view->selectPushColumn(0);
  QTest::mouseClick(view->findChild<QPushButton*>("modifyPushButton"), Qt::LeftButton);
  EXPECT_EQ(Alert(2), "Change Successful!");
  const std::string token = npc::platform::PlatformIdentity::clientId();
  // With an empty token the text expected next would end in "token=" and match a request carrying
  // any token.
  ASSERT_FALSE(token.empty());
  EXPECT_TRUE(account->WaitForLine("ALARM SET dev=" + dev + " types=1,2,5 token=" + token, kWaitMs));

  QTest::keyClicks(view->phoneTextField(), "13800000007");
  QTest::mouseClick(view->findChild<QPushButton*>("addPhoneButton"), Qt::LeftButton);
  EXPECT_EQ(Alert(3), "Add Phone Number Success!");
  EXPECT_TRUE(account->WaitForLine("ALARM NOTIFY_ADD dev=" + dev + " kind=2 param=13800000007", kWaitMs));

  // Another device, then back: the settings are read again from the server.
  ASSERT_TRUE(tree->selectNode(dvr->nodeId));
  ASSERT_TRUE(settled());
  // Shows that the controls really changed to the other device, so the checks after going back
  // cannot pass on ticks left over from before.
  EXPECT_FALSE(view->typeButton(1)->isChecked());
  ASSERT_TRUE(tree->selectNode(ipc->nodeId));
  ASSERT_TRUE(settled());
  ASSERT_TRUE(view->alarmItem().has_value());
  for (int c = 1; c <= 5; ++c)
    EXPECT_EQ(view->typeButton(c)->isChecked(), c == 1 || c == 2 || c == 5) << c;
  EXPECT_EQ(view->pushSelectedColumn(), 0) << "the push target is there now";
  // Adding a number does not put it in the table by itself. This row comes from the server's
  // answer to the second query.
  ASSERT_EQ(view->numberOfRowsInTableView(), 1);
  EXPECT_EQ(view->smsPhoneTableView()->model()->index(0, 1).data().toString(), "13800000007");
  Screenshot("alarm_settings.png");

  // Deleting works on the selected row. On success the view drops the row itself, without asking
  // the server again, so the table is empty straight after the alert.
  view->smsPhoneTableView()->selectRow(0);
  QTest::mouseClick(view->findChild<QPushButton*>("delPhoneButton"), Qt::LeftButton);
  EXPECT_EQ(Alert(4), "Delete Phone Number Success");
  EXPECT_TRUE(account->WaitForLine("ALARM NOTIFY_DEL dev=" + dev + " kind=2 param=13800000007", kWaitMs));
  EXPECT_EQ(view->numberOfRowsInTableView(), 0);

  QTest::mouseClick(view->findChild<QPushButton*>("cancelAlarmButton"), Qt::LeftButton);
  EXPECT_EQ(Alert(5), "Modify Success");
  EXPECT_TRUE(account->WaitForLine("ALARM CANCEL dev=" + dev, kWaitMs));
  // The count covers the server's whole output, including requests made by tests that ran earlier
  // in this process.
  EXPECT_EQ(CountLines(*account, "BAD_INPUT"), 0) << "a request failed the server's checks";
}

TEST_F(AlarmLanSearchE2E, TheAlarmLogListsTheServersEntries) {
  std::vector<VXSDeviceAlarmRecordItem> entries;
  // This call returns with the entries filled in, and 0 means success. The window below is given
  // the finished list.
  ASSERT_EQ(VXSAlarm(VXSClient::shareClient()).armQueryArmLog(nullptr, entries), 0);
  ASSERT_EQ(entries.size(), 2u);
  ZVAlertInfoViewController log(entries);
  log.setWindowTitle(QStringLiteral("Alarm Log"));
  log.resize(900, 300);
  log.move(10, 10);
  log.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&log));
  QAbstractItemModel* m = log.alertTable()->model();
  ASSERT_EQ(m->rowCount(), 2);
  // The cells of the second entry. The first column is a running number from 1, so model row 1
  // shows "2".
  const char* row1[] = {"2", "DEV1", "Camera 1", "Video Loss Alarm", "motion 1", "2026-12-26 08:01:30"};
  for (int c = 0; c < 6; ++c) EXPECT_EQ(m->index(1, c).data().toString(), row1[c]) << c;
  Screenshot("alarm_log.png");
}

TEST_F(AlarmLanSearchE2E, SearchWindowListsTheDeviceAndItsChangesReachIt) {
  // Must come from the heap: with WA_DeleteOnClose, Qt deletes the window itself after close().
  auto* w = new SearchWindowController();
  w->setAttribute(Qt::WA_DeleteOnClose);
  w->move(10, 10);
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
  QTest::mouseClick(w->button("searchButton"), Qt::LeftButton);
  QElapsedTimer t;
  t.start();
  // The first poll is 5 s after the click.
  ASSERT_TRUE(test::WaitFor([&] { return w->numberOfRowsInTableView() >= 1; }, kWaitMs));
  // The bound is the 5 s poll plus 4 s of slack. That is less than the 10 s of a second poll, so a
  // device missed by the first one fails here.
  EXPECT_LT(t.elapsed(), 5000 + 4000) << "not within one poll";
  EXPECT_EQ(w->tableViewObjectValue("name", 0), "Gate");
  EXPECT_EQ(w->tableViewObjectValue("zvid", 0), "ZVGATE01");
  EXPECT_EQ(w->tableViewObjectValue("devicemode", 0), "NVR8");
  EXPECT_EQ(w->tableViewObjectValue("channel", 0), "8");
  EXPECT_EQ(w->tableViewObjectValue("ip", 0), "10.251.0.2");
  EXPECT_EQ(w->tableViewObjectValue("netmask", 0), "255.255.255.0");
  EXPECT_EQ(w->tableViewObjectValue("netgate", 0), "10.251.0.254");
  w->tableView()->selectRow(0);
  Screenshot("search_window.png");

  // Only the address is edited. The mask and gateway in the expected line are the device's own
  // values from the row, sent along with it.
  w->ipTextField()->setText("10.251.0.77");
  w->onModifyIP();
  EXPECT_TRUE(lan->WaitForLine("ZVSPADDR if=eth0 mac=00-1A-2B-00-00-01 value=0 ip=10.251.0.77 "
                                "mask=255.255.255.0 gw=10.251.0.254",
                                kWaitMs));

  // The script runs while onModifyName has its dialog open. Casting to a reference throws
  // std::bad_cast if another kind of dialog appears, so a wrong dialog cannot pass unnoticed.
  Script([](QDialog& d) {
    auto& n = dynamic_cast<SearchNameWindowController&>(d);
    EXPECT_EQ(n.oldNameTextField()->text(), "Gate");
    n.nameTextField()->setText("Porch");
    n.onModify();
  });
  w->onModifyName();
  EXPECT_EQ(Alert(1), "Modified");
  EXPECT_TRUE(lan->WaitForLine("devid=ZVGATE01 mac=00-1A-2B-00-00-01 name=Porch", kWaitMs));

  Script([](QDialog& d) {
    auto& p = dynamic_cast<SearchModifyPwdWindowController&>(d);
    p.oldPwdTextField()->setText("old-pw");
    p.nowPwdTextField()->setText("new-pw-7");
    p.fixedPwdTextField()->setText("new-pw-7");
    p.onModify();
  });
  w->onModifyPwd();
  EXPECT_EQ(Alert(2), "Modified");
  EXPECT_TRUE(lan->WaitForLine("ZVSPPWD user=admin old=old-pw new=new-pw-7", kWaitMs));

  QPointer<SearchWindowController> alive(w);
  w->close();
  // close() merely schedules the deletion. Sending the deferred delete events here carries it out
  // at once, and the QPointer turns null when the window is destroyed.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(alive.isNull());
}

TEST_F(AlarmLanSearchE2E, PaneSaveChangesTheDeviceAndAddsIt) {
  LanSearchPoller::setPollIntervalMs(1000);
  ZVSearchDeviceViewController pane;
  pane.setWindowTitle(QStringLiteral("Search Devices"));
  pane.resize(820, 560);
  pane.move(10, 10);
  pane.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&pane));
  QTest::mouseClick(pane.searchButton(), Qt::LeftButton);
  ASSERT_TRUE(test::WaitFor([&] { return !pane.searchResultView()->isHidden(); }, kWaitMs));
  ASSERT_EQ(pane.numberOfRowsInTableView(), 1);
  pane.searchDeviceTableView()->selectRow(0);
  ASSERT_FALSE(pane.configView()->isHidden());
  Screenshot("search_pane.png");
  pane.ipTextField()->setText("10.251.0.78");
  pane.nameTextField()->setText("Yard gate");
  pane.pwdTextField()->clear();
  QTest::mouseClick(pane.saveButton(), Qt::LeftButton);
  // One click on save changes the address, the name and the password on the device and adds it to
  // the account, yet the first alert already reports the final result.
  EXPECT_EQ(Alert(1), "Add Success");
  EXPECT_TRUE(lan->WaitForLine("ip=10.251.0.78", kWaitMs));
  EXPECT_TRUE(lan->WaitForLine("name=Yard gate", kWaitMs));
  // The space after "new=" matters: it makes the text match an empty new password and no other.
  EXPECT_TRUE(lan->WaitForLine("ZVSPPWD user=admin old= new= ", kWaitMs))
      << "an empty password is sent too";
  VXSClient& c = VXSClient::shareClient();
  ASSERT_EQ(c.fetchDeviceList(), 0);
  VXSDevNodeRef added;
  {
    const VXSDevNodeArrayRef list = c.deviceList();  // takes the tree lock itself
    ASSERT_TRUE(list);
    // Taken after deviceList() has returned, because that call locks the tree as well. The lock
    // covers the walk through the nodes and ends with the block, while added keeps its node alive
    // beyond it.
    auto lock = c.lockTree();
    added = FindNodeNamed(*list, "Yard gate");
  }
  ASSERT_TRUE(added) << "the server's tree has no new device";
}

TEST_F(AlarmLanSearchE2E, TwoWindowsAndThePaneCloseInEveryOrder) {
  LanSearchPoller::setPollIntervalMs(400);
  // All six orders of three objects: 0 is window a, 1 is window b and 2 is the pane.
  const int orders[][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
  for (const auto& order : orders) {
    auto a = std::make_unique<SearchWindowController>();
    auto b = std::make_unique<SearchWindowController>();
    auto p = std::make_unique<ZVSearchDeviceViewController>();
    a->show();
    b->show();
    a->onSearch();
    b->onSearch();
    p->onSearchDevice();
    // All three must have found the device before the first is closed, so each close happens in
    // the middle of running searches.
    ASSERT_TRUE(test::WaitFor([&] {
      return a->numberOfRowsInTableView() == 1 && b->numberOfRowsInTableView() == 1 &&
             p->numberOfRowsInTableView() == 1;
    }, kWaitMs));
    for (int who : order) {
      if (who == 0) a.reset();
      if (who == 1) b.reset();
      if (who == 2) p.reset();
      // The others still read their tables.
      for (SearchWindowController* w : {a.get(), b.get()}) {
        if (w == nullptr) continue;
        // Any further line from the device will do, since it shows that something still talks to
        // it after the close. The wait asks for one more than the number printed so far.
        const size_t before = lan->LinesPrinted().size();
        EXPECT_TRUE(lan->WaitForCount([](const std::string&) { return true; }, before + 1));
        EXPECT_TRUE(w->isSearch());
      }
    }
    // Work left by the closed windows ends here, so it cannot run into the next order's searches.
    npc::platform::Dispatch::globalPool().waitIdle();
  }
}

}  // namespace

// The LAN check comes first because the run inside the LAN starts main again. There NPC_LANNET is
// set, so the program goes on to the X server instead of starting itself once more.
int main(int argc, char** argv) {
  // Outside the test LAN: run again inside a fresh one.
  if (Lan().empty())
    return npc::test::ReExecThrough(npc::test::SourceDir() + "/tests/net/lannet-run", argc, argv);
  return vigil::test::RunOnOwnXServer(argc, argv, "alarm_lan_e2e", &g_scratch);
}
