// The alarm settings and the alarm log under the offscreen platform with a
// fake account server: what each button sends and shows, how the view
// follows the tree's selection (and drops what belongs to a device the user
// has left), and the cells of the log.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QTableView>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/BusyIndicator.h"
#include "app/DataSourceTableModel.h"
#include "app/DeviceViewController.h"
#include "app/ZV2AlertSetViewController.h"
#include "app/ZVAlertInfoViewController.h"
#include "platform/Dispatch.h"
#include "tests/app/AppTestSupport.h"

using namespace vigil;

namespace {

// The server's side: arm information per device, a result per call kind,
// every call in order ("set D1 1,2,5", "notify+ D1 2 13800000000", ...), and
// queries that can be held until released.
struct FakeAlarmServer {
  // Guards the fields below, because the view's queries run on pool threads while the test's
  // thread reads the log.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;
  std::map<std::string, VXSDeviceAlarmItem> info;
  // Most keys are a bare kind such as "set" or "notify-", but a query is looked up with its
  // device, as in "query D2", so one device can fail while others answer.
  std::map<std::string, int> result;  // by call kind; absent: 0
  std::map<std::string, bool> hold;   // device id -> its queries wait
  int queriesWaiting = 0;

  // The call is logged even when its result is an error, so a test can check both what was sent
  // and how the view took the refusal.
  int record(const std::string& kind, const std::string& line) {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back(line);
    const auto it = result.find(kind);
    return it == result.end() ? 0 : it->second;
  }
  std::vector<std::string> log() {
    std::lock_guard<std::mutex> lock(mu);
    return calls;
  }
  // Queries for different devices wait on the same condition variable. All are woken, and each
  // checks its own device's flag again.
  void release(const std::string& dev) {
    std::lock_guard<std::mutex> lock(mu);
    hold[dev] = false;
    cv.notify_all();
  }

  AlarmSource source() {
    // The functions capture this, so the server must outlive their use. TearDown drains the pool
    // and removes the source before the fixture's members go.
    AlarmSource s;
    s.armQueryArmInfo = [this](const std::string& d, VXSDeviceAlarmItem& item) {
      std::unique_lock<std::mutex> lock(mu);
      // Logged before the wait, so a test can see that a query has arrived while its answer is
      // still held back.
      calls.push_back("query " + d);
      ++queriesWaiting;
      // Waiting lets go of mu, so other calls and a second query can get in meanwhile. A device
      // without an entry in hold gets false and does not wait.
      cv.wait(lock, [&] { return !hold[d]; });
      --queriesWaiting;
      // Read after the wait, so the outcome is the one set at the time of release. An error leaves
      // item as it was, and so does a device without an info entry, though that one returns 0.
      const auto r = result.find("query " + d);
      if (r != result.end() && r->second != 0) return r->second;
      const auto it = info.find(d);
      if (it != info.end()) item = it->second;
      return 0;
    };
    s.armSetAlarm = [this](const std::string& d, const std::string& t) {
      return record("set", "set " + d + " " + t);
    };
    s.armSetAlarmWithToken = [this](const std::string& d, const std::string& t,
                                    const std::string& token) {
      // Has its own kind although its line also starts with "set", so a failure configured for
      // "set" does not affect starting push.
      return record("settoken", "set " + d + " " + t + " token=" + token);
    };
    s.armCancelAlarm = [this](const std::string& d) { return record("cancel", "cancel " + d); };
    // In these lines kind 1 is a push target and kind 2 a phone number for SMS.
    s.armSetNotifyParam = [this](const std::string& d, int kind, const std::string& p) {
      return record("notify+", "notify+ " + d + " " + std::to_string(kind) + " " + p);
    };
    s.armCancelNotifyParam = [this](const std::string& d, int kind, const std::string& p) {
      return record("notify-", "notify- " + d + " " + std::to_string(kind) + " " + p);
    };
    return s;
  }
};

// The tests use type 3 for devices and type 0 for a directory. armed is the tree's own knowledge
// of the device and is independent of what the server answers to a query.
VXSDevNodeRef Node(int type, uint32_t id, const std::string& name, const std::string& dev,
                   bool armed = false) {
  auto n = std::make_shared<VXSDevNodeItem>();
  n->nodeType = type;
  n->nodeId = id;
  n->nodeName = name;
  n->devId = dev;
  n->ifOnline = true;
  n->ifArming = armed;
  n->childNodes = std::make_shared<VXSDevNodeArray>();
  return n;
}

// iNotifyNum is taken from the finished array, so the count and the entries always agree.
VXSDeviceAlarmItem Info(const std::string& types, std::vector<std::pair<int, std::string>> notify) {
  VXSDeviceAlarmItem a;
  a.sAlarmType = types;
  for (auto& [kind, param] : notify) a.notifyArray.push_back({kind, param});
  a.iNotifyNum = static_cast<int32_t>(a.notifyArray.size());
  return a;
}

struct AlarmFixture : ::testing::Test {
  test::AppSandbox sandbox;
  FakeAlarmServer server;
  std::unique_ptr<DeviceViewController> tree;
  std::unique_ptr<ZV2AlertSetViewController> view;

  void SetUp() override {
    // Three different cases: D1 has SMS numbers but no push entry, D2 has one of each with the
    // push entry belonging to another client, and D3 has nothing set, though its node below is
    // marked as armed.
    server.info["D1"] = Info("1,2,5", {{2, "13800000001"}, {2, "13800000002"}});
    server.info["D2"] = Info("3", {{1, "other-client"}, {2, "13900000009"}});
    server.info["D3"] = Info("", {});
    // Both sources are in place before the tree and the view are built, so neither can start on
    // anything but the fakes.
    AlarmSource::setShared(server.source());
    DeviceTreeSource src;
    src.read = [] {
      return std::vector<VXSDevNodeRef>{Node(3, 1, "door", "D1"), Node(3, 2, "yard", "D2"),
                                        Node(3, 3, "hall", "D3", true), Node(0, 4, "floor", "")};
    };
    src.loginMode = [] { return 0; };
    DeviceTreeSource::setShared(src);
    tree = std::make_unique<DeviceViewController>();
    view = std::make_unique<ZV2AlertSetViewController>(tree.get());
  }
  void TearDown() override {
    // A test that stops early may leave a query held. Without this release, waitIdle below would
    // wait for it for ever.
    for (const char* d : {"D1", "D2", "D3"}) server.release(d);
    // The view was given a pointer to the tree, so it goes first.
    view.reset();
    tree.reset();
    // Running queries still use server. They finish, and their posted results are handled, before
    // the sources are taken away.
    npc::platform::Dispatch::globalPool().waitIdle();
    QCoreApplication::processEvents();
    AlarmSource::setShared({});
    DeviceTreeSource::setShared({});
  }

  // Selects a node and waits until its settings are on show.
  void Select(uint32_t nodeId, const std::string& dev) {
    // Marks the end of the log so far, so that the query of this selection can be told from
    // earlier ones.
    const size_t before = server.log().size();
    ASSERT_TRUE(tree->selectNode(nodeId));
    // An empty dev is for a node that sends no query; there is nothing to wait for.
    if (dev.empty()) return;
    ASSERT_TRUE(test::WaitFor([&] { return Calls(before).size() >= 1; }));
    ASSERT_EQ(Calls(before).front(), "query " + dev);
    // The query being logged does not mean that its answer is on show. That holds once nothing is
    // pending any more.
    ASSERT_TRUE(test::WaitFor([&] { return view->busyIndicator()->pending() == 0; }));
  }
  std::vector<std::string> Calls(size_t from = 0) {
    auto all = server.log();
    return {all.begin() + static_cast<long>(std::min(from, all.size())), all.end()};
  }
  // Waits until n alerts have been shown; the last one's text.
  QString Alert(int n) {
    // n counts from 1 over the whole test. Should more alerts have come by then, the text is still
    // that of alert n.
    EXPECT_TRUE(test::WaitFor([&] { return sandbox.alerts->messages.size() >= n; }))
        << "alert " << n << " never came";
    return sandbox.alerts->messages.size() >= n ? sandbox.alerts->messages[n - 1] : QString();
  }
  // Unticks everything first, so exactly the given codes are ticked, whatever the device's own
  // settings had put there.
  void Tick(std::initializer_list<int> codes) {
    for (int c = 1; c <= 5; ++c) view->typeButton(c)->setChecked(false);
    for (int c : codes) view->typeButton(c)->setChecked(true);
  }
  QString Cell(int row, int column) {
    return view->smsPhoneTableView()->model()->index(row, column).data().toString();
  }
};

TEST_F(AlarmFixture, SelectionShowsTheDevicesSettings) {
  Select(1, "D1");
  for (int c = 1; c <= 5; ++c)
    EXPECT_EQ(view->typeButton(c)->isChecked(), c == 1 || c == 2 || c == 5) << c;
  EXPECT_EQ(view->pushSelectedColumn(), 1) << "no push entry: Stop";
  ASSERT_EQ(view->numberOfRowsInTableView(), 2);
  EXPECT_EQ(Cell(0, 0), "1");
  EXPECT_EQ(Cell(1, 0), "2");
  EXPECT_EQ(Cell(1, 1), "13800000002");
  EXPECT_EQ(view->tableViewObjectValue("something else", 0), "");
  EXPECT_EQ(view->smsPhoneTableView()->model()->headerData(1, Qt::Horizontal).toString(),
            "phone number");

  Select(2, "D2");
  for (int c = 1; c <= 5; ++c) EXPECT_EQ(view->typeButton(c)->isChecked(), c == 3) << c;
  // The entry names another client, so the view chooses Start for a push entry of any client, not
  // just its own.
  EXPECT_EQ(view->pushSelectedColumn(), 0) << "a push entry: Start";
  ASSERT_EQ(view->numberOfRowsInTableView(), 1) << "only the SMS entries are rows";
  EXPECT_EQ(Cell(0, 1), "13900000009");

  // A directory is not a device: nothing is asked, the settings stay.
  const size_t before = server.log().size();
  // before was taken ahead of this selection, so a query sent for the directory would show up in
  // the list compared below.
  ASSERT_TRUE(tree->selectNode(4));
  Select(1, "D1");
  EXPECT_EQ(Calls(before), (std::vector<std::string>{"query D1"}));
}

TEST_F(AlarmFixture, AnotherDeviceClearsTheControlsAndALateAnswerIsDropped) {
  Select(1, "D1");
  // Set before the selections, so neither query can be answered early and both stay under the
  // test's control.
  server.hold["D2"] = true;
  server.hold["D3"] = true;
  // selectNode is called directly because Select would wait for an answer that is being held.
  ASSERT_TRUE(tree->selectNode(2));
  // Before D2's answer: nothing of D1 is on show.
  EXPECT_FALSE(view->alarmItem().has_value());
  for (int c = 1; c <= 5; ++c) EXPECT_FALSE(view->typeButton(c)->isChecked()) << c;
  // Neither Start nor Stop is chosen while the device's state is unknown.
  EXPECT_EQ(view->pushSelectedColumn(), -1);
  EXPECT_EQ(view->numberOfRowsInTableView(), 0);
  // The user moves on to D3 while D2's answer is still on the way.
  ASSERT_TRUE(tree->selectNode(3));
  // Both queries have to be waiting at the same time, which takes at least two pool threads. The
  // counter is changed by those threads, so it is read under the lock.
  ASSERT_TRUE(test::WaitFor([&] {
    std::lock_guard<std::mutex> lock(server.mu);
    return server.queriesWaiting == 2;
  }));
  server.release("D2");
  // The count of pending queries falls from 2 to 1 once the view has dealt with D2's answer.
  // Checking sooner would prove nothing, as the answer might not have arrived yet.
  ASSERT_TRUE(test::WaitFor([&] { return view->busyIndicator()->pending() == 1; }));
  // D2's answer came and was not shown.
  EXPECT_FALSE(view->alarmItem().has_value());
  // Type 3 is the one type D2 has, so a tick here would mean that its late answer was shown.
  EXPECT_FALSE(view->typeButton(3)->isChecked());
  server.release("D3");
  ASSERT_TRUE(test::WaitFor([&] { return view->alarmItem().has_value(); }));
  EXPECT_EQ(view->pushSelectedColumn(), 1);

  // A failed query leaves the view empty, not showing the previous device.
  server.result["query D2"] = 7;
  Select(2, "D2");
  EXPECT_FALSE(view->alarmItem().has_value());
  EXPECT_EQ(view->numberOfRowsInTableView(), 0);
  for (int c = 1; c <= 5; ++c) EXPECT_FALSE(view->typeButton(c)->isChecked()) << c;
}

TEST_F(AlarmFixture, ArmingSendsTheTickedTypesInCodeOrder) {
  Select(2, "D2");
  // Ticked as 5, 1, 2 but sent as "1,2,5". D2's own type 3 is unticked by Tick and must not
  // appear.
  Tick({5, 1, 2});
  size_t before = server.log().size();
  view->onSetAlarm();
  EXPECT_EQ(Alert(1), "Modify Success");
  EXPECT_EQ(Calls(before), (std::vector<std::string>{"set D2 1,2,5"}));

  server.result["set"] = 12;
  view->onSetAlarm();
  EXPECT_EQ(Alert(2), "Modify Failed");

  Tick({});
  view->onSetAlarm();
  EXPECT_EQ(Alert(3), "at least choose one alarm type");

  // An armed device must be disarmed first; nothing is sent.
  Select(3, "D3");
  // A type is ticked, so the refusal can come only from the device being armed and not from an
  // empty choice.
  Tick({1});
  before = server.log().size();
  view->onSetAlarm();
  EXPECT_EQ(Alert(4), "Please first Lift The Defence");
  // Lifting the arming goes to the server and then clears the ticks. The list compared below spans
  // both actions, so a request from the refused attempt would show there.
  view->onCancelAlarm();
  EXPECT_EQ(Alert(5), "Modify Success");
  EXPECT_EQ(Calls(before), (std::vector<std::string>{"cancel D3"})) << "no arming was sent";
  for (int c = 1; c <= 5; ++c) EXPECT_FALSE(view->typeButton(c)->isChecked()) << c;
}

TEST_F(AlarmFixture, PushStartsWithThisClientsIdentityAndStops) {
  Select(1, "D1");
  Tick({1, 2, 5});
  view->selectPushColumn(0);
  size_t before = server.log().size();
  view->onModifyPush();
  EXPECT_EQ(Alert(1), "Change Successful!");
  // Stopping push sends no types. It removes the kind 1 entry that carries this client's identity.
  view->selectPushColumn(1);
  view->onModifyPush();
  EXPECT_EQ(Alert(2), "Change Successful!");
  EXPECT_EQ(Calls(before), (std::vector<std::string>{"set D1 1,2,5 token=test-client-id",
                                                     "notify- D1 1 test-client-id"}));
}

TEST_F(AlarmFixture, PushResultsAndRefusals) {
  server.result["notify-"] = 3;
  Select(1, "D1");
  const size_t before = server.log().size();
  // With nothing ticked, Start is refused before a request is made, while Stop still goes out
  // because it needs no types. That is why the log holds a single call.
  Tick({});
  view->selectPushColumn(0);
  view->onModifyPush();
  EXPECT_EQ(Alert(1), "at least choose one alarm type!");
  view->selectPushColumn(1);
  view->onModifyPush();
  EXPECT_EQ(Alert(2), "Change Failed!");
  EXPECT_EQ(Calls(before), (std::vector<std::string>{"notify- D1 1 test-client-id"}));
}

TEST_F(AlarmFixture, PhoneNumbersOfElevenCharactersAreAdded) {
  Select(1, "D1");
  struct Case {
    QString phone;
    bool sent;
  };
  // The rule is a length of exactly 11 characters, not digits or bytes: the Chinese text has 11
  // characters but takes 33 bytes in UTF-8, and in the last case the plus sign counts as one of
  // the 11.
  const Case cases[] = {
      {"1380000000", false},                    // 10
      {"138000000012", false},                  // 12
      {"", false},                              //
      {"13800000003", true},                    // 11 digits
      {QString::fromUtf8("一二三四五六七八九十壹"), true},  // 11 characters of any kind
      {"+8613800000", true},
  };
  // Alerts add up over the cases, so the running number picks the one that belongs to the current
  // case.
  int alerts = 0;
  for (const Case& c : cases) {
    const size_t before = server.log().size();
    view->phoneTextField()->setText(c.phone);
    view->onAddPhone();
    const QString shown = Alert(++alerts);
    if (!c.sent) {
      EXPECT_EQ(shown, "the phone number is illegal") << c.phone.toStdString();
      EXPECT_TRUE(Calls(before).empty()) << c.phone.toStdString();
      continue;
    }
    EXPECT_EQ(shown, "Add Phone Number Success!") << c.phone.toStdString();
    EXPECT_EQ(Calls(before), (std::vector<std::string>{"notify+ D1 2 " + c.phone.toStdString()}));
    EXPECT_TRUE(view->phoneTextField()->text().isEmpty());
  }
  // Not shown until the settings are read again.
  EXPECT_EQ(view->numberOfRowsInTableView(), 2);
  // A refused number stays in the field, so the user can try again without retyping it; after a
  // success the field is emptied.
  server.result["notify+"] = 5;
  view->phoneTextField()->setText("13800000004");
  view->onAddPhone();
  EXPECT_EQ(Alert(++alerts), "Add Phone Number Failed!");
  EXPECT_EQ(view->phoneTextField()->text(), "13800000004");
}

TEST_F(AlarmFixture, DeletingSendsTheEntrysNumberAndRemovesTheRowAtOnce) {
  Select(1, "D1");
  // This must show no alert either: if it did, Alert(1) below would return that text instead of
  // the result of the real delete.
  view->onDelPhone();  // no row selected: nothing
  // Picks the second row, so sending the first entry's number by mistake would be noticed.
  view->smsPhoneTableView()->selectRow(1);
  size_t before = server.log().size();
  view->onDelPhone();
  EXPECT_EQ(Alert(1), "Delete Phone Number Success");
  EXPECT_EQ(Calls(before), (std::vector<std::string>{"notify- D1 2 13800000002"}));
  ASSERT_EQ(view->numberOfRowsInTableView(), 1);
  EXPECT_EQ(Cell(0, 1), "13800000001");

  server.result["notify-"] = 4;
  view->smsPhoneTableView()->selectRow(0);
  view->onDelPhone();
  EXPECT_EQ(Alert(2), "Delete Phone Number Failed");
  EXPECT_EQ(view->numberOfRowsInTableView(), 1) << "a refused delete keeps the row";
}

TEST(AlarmLog, CellsOfEachColumn) {
  std::vector<VXSDeviceAlarmRecordItem> infos(2);
  infos[0].sDevId = "D1";
  // The markup must come back from the model unchanged, as plain characters of the name.
  infos[0].sDevShowName = "<b>door</b>";
  infos[0].setIAlarmType(2);
  infos[0].sAlarmInfo = "motion on channel 1";
  infos[0].setTAlarmTime({2026, 3, 7, 9, 5, 1, 0});
  infos[1].sDevId = "D2";
  // 9 lies outside the known types 1 to 5, so its cell stays empty. The name and information of
  // this entry are left unset and give empty cells too.
  infos[1].setIAlarmType(9);
  // A year below 1000 shows the padding: 999 becomes "0999", just as month 3 becomes "03" in the
  // first entry.
  infos[1].setTAlarmTime({999, 12, 31, 23, 59, 59, 0});
  ZVAlertInfoViewController v(infos);
  QAbstractItemModel* m = v.alertTable()->model();
  ASSERT_EQ(m->rowCount(), 2);
  ASSERT_EQ(m->columnCount(), 6);
  const char* headers[] = {"Index", "Device ID", "Device Name", "Alarm Type", "Alarm Information",
                           "Triggering Time"};
  for (int c = 0; c < 6; ++c)
    EXPECT_EQ(m->headerData(c, Qt::Horizontal).toString(), headers[c]) << c;
  const std::vector<std::vector<QString>> rows = {
      {"1", "D1", "<b>door</b>", "Motion Detection Alarm", "motion on channel 1",
       "2026-03-07 09:05:01"},
      {"2", "D2", "", "", "", "0999-12-31 23:59:59"},
  };
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 6; ++c)
      EXPECT_EQ(m->index(r, c).data().toString(), rows[r][c]) << r << "," << c;
  EXPECT_EQ(v.tableViewObjectValue("no such column", 0), "");
  // Two entries make rows 0 and 1, so row 2 is the first one past the end.
  EXPECT_EQ(v.tableViewObjectValue("index", 2), "") << "a row without an entry";
  // 0 and 6 are the neighbours of the valid range: they must give an empty text, and 1 to 5 must
  // not.
  for (int code = 0; code <= 6; ++code)
    EXPECT_EQ(ZVAlertInfoViewController::descripAlarmType(code).isEmpty(), code < 1 || code > 5);
}

}  // namespace
