// The LAN search window, its two dialogs and the Device Manager's search
// page under the offscreen platform with a fake search: one polling loop per
// window however often "Search" is pressed, closing ends it and stops the
// search, the table's cells, the changes each button sends and the node
// item a found device is added as.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QTest>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "app/BusyIndicator.h"
#include "app/LanSearchPoller.h"
#include "app/LanSearchSource.h"
#include "app/SearchModifyPwdWindowController.h"
#include "app/SearchNameWindowController.h"
#include "app/SearchWindowController.h"
#include "app/ZVSearchDeviceViewController.h"
#include "bridge/VXSClient.h"
#include "platform/Alerts.h"
#include "platform/Dispatch.h"
#include "platform/Settings.h"
#include "tests/app/AppTestSupport.h"

using namespace vigil;
using npc::platform::ScriptedDialogRunner;

namespace {

// What the fake network has seen: sessions made, live, started, stopped,
// tables read, and every change and add in order.
struct FakeLan {
  // Held for every access from the fake session and the source's callbacks, which may run on pool
  // threads while the test reads. It is not recursive, so code already holding it must not call
  // get(), log() or note().
  std::mutex mu;
  int sessions = 0, alive = 0, starts = 0, stops = 0, polls = 0;
  // Non-zero makes a table read fail with this code; the caller's list is then left unwritten,
  // though the read still counts in polls.
  int pollResult = 0;
  std::vector<VXSDeviceSearchItem> table;
  std::vector<std::string> calls;
  std::vector<VXSDevNodeItem> added;
  std::vector<uint32_t> shownInTree;
  // Handed back by the fake add only after the add has been recorded, so failed adds appear in
  // calls and added as well.
  int addResult = 0;

  // Reads one counter under the lock. A name that matches none of the four above the last line
  // gives polls, which is how "polls" itself is answered.
  int get(const std::string& what) {
    std::lock_guard<std::mutex> lock(mu);
    if (what == "sessions") return sessions;
    if (what == "alive") return alive;
    if (what == "starts") return starts;
    if (what == "stops") return stops;
    return polls;
  }
  // Returns a copy, so a test can compare the whole list while a late call is still appending to
  // the original.
  std::vector<std::string> log() {
    std::lock_guard<std::mutex> lock(mu);
    return calls;
  }
  void note(const std::string& s) {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back(s);
  }
};

// Construction and destruction move alive, while sessions only grows; comparing the two tells a
// search that was freed from one that was never made. The shared pointer keeps the counters valid
// even for a session that outlives the fixture.
class FakeSession final : public LanSearchSession {
 public:
  explicit FakeSession(std::shared_ptr<FakeLan> lan) : _lan(std::move(lan)) {
    std::lock_guard<std::mutex> lock(_lan->mu);
    ++_lan->sessions;
    ++_lan->alive;
  }
  ~FakeSession() override {
    std::lock_guard<std::mutex> lock(_lan->mu);
    --_lan->alive;
  }
  int startSearchDevice() override {
    std::lock_guard<std::mutex> lock(_lan->mu);
    ++_lan->starts;
    return 0;
  }
  // Counted apart from the destructor, so a test can require both that a search was stopped and
  // that its session was let go.
  int stopSearchDevice() override {
    std::lock_guard<std::mutex> lock(_lan->mu);
    ++_lan->stops;
    return 0;
  }
  int getSearchDevTable(std::vector<VXSDeviceSearchItem>* out) override {
    std::lock_guard<std::mutex> lock(_lan->mu);
    ++_lan->polls;
    if (_lan->pollResult != 0) return _lan->pollResult;
    *out = _lan->table;
    return 0;
  }

 private:
  std::shared_ptr<FakeLan> _lan;
};

// Builds one found device. Without an adapter the table stays empty, which is the case where the
// address, mask and gateway cells must be blank. The adapter's strings are, from the third on,
// address, mask and gateway, as the cell checks below expect them.
VXSDeviceSearchItem Found(const std::string& name, const std::string& id, bool adapter) {
  VXSDeviceSearchItem d;
  d.dwVendorId = 1009;
  d.sDevName = name;
  d.sDevId = id;
  d.sDevModel = "NVR-" + name;
  d.sDevUserName = "admin";
  d.usChNum = 8;
  if (adapter) {
    d.tAdapterTable.push_back({"eth0", "00-1A-2B-00-00-01", "192.168.7.20", "255.255.255.0",
                               "192.168.7.1"});
    d.iAdapterNum = 1;
  }
  return d;
}

// Each test gets a fresh FakeLan behind the shared search source, so counters and logs start from
// zero. The source must be in place before a controller starts a search.
struct LanFixture : ::testing::Test {
  test::AppSandbox sandbox;
  std::shared_ptr<FakeLan> lan = std::make_shared<FakeLan>();

  void SetUp() override {
    // Short enough for a test to see several reads of the table; tests that depend on a slower
    // first read set their own interval.
    LanSearchPoller::setPollIntervalMs(40);
    // Row 0 has an adapter and row 1 has none; the tests rely on this order. No lock is needed, as
    // no session exists yet.
    lan->table = {Found("gate", "ZVGATE01", true), Found("yard", "ZVYARD02", false)};
    LanSearchSource s;
    // Each callback captures its own copy of the shared pointer, so the fake lives as long as the
    // installed source does, not just as long as the fixture.
    s.makeSearch = [l = lan] { return std::make_unique<FakeSession>(l); };
    s.modifyDevIpaddr = [l = lan](const VXSDeviceSearchItem& i, const std::string& ip) {
      l->note("ip " + i.sDevId + " " + ip);
      return 0;
    };
    // The call is noted before the answer is worked out, so a rename that fails still shows up in
    // the log.
    s.modifyDevName = [l = lan](const VXSDeviceSearchItem& i, const std::string& n) {
      l->note("name " + i.sDevId + " " + n);
      // The bridge's own answer for a device without an adapter (it sends nothing).
      return i.tAdapterTable.empty() ? VXSClient::shareClient().modifyDevName(&i, n) : 0;
    };
    // The brackets make empty passwords visible: two empty fields are logged as "[] []".
    s.modifyDevPassword = [l = lan](const VXSDeviceSearchItem& i, const std::string& o,
                                    const std::string& n) {
      l->note("pwd " + i.sDevId + " [" + o + "] [" + n + "]");
      return 0;
    };
    // Takes the lock itself instead of calling note(), so that the log entry, the stored node and
    // the result belong to one step.
    s.addDeviceNodeEx = [l = lan](const VXSDevNodeItem& n) {
      std::lock_guard<std::mutex> lock(l->mu);
      l->calls.push_back("add " + n.nodeName);
      l->added.push_back(n);
      return l->addResult;
    };
    s.manualUpdateAddDeviceUI = [l = lan](const VXSDevNodeRef& n) {
      std::lock_guard<std::mutex> lock(l->mu);
      l->calls.push_back("tree " + n->nodeName);
    };
    LanSearchSource::setShared(s);
  }
  void TearDown() override {
    // The order matters: pool jobs may still use the source, and what they post to the main thread
    // runs in processEvents. Only after both is the shared source emptied. The interval is static
    // too and would otherwise carry over into the next test.
    npc::platform::Dispatch::globalPool().waitIdle();
    QCoreApplication::processEvents();
    LanSearchSource::setShared({});
    LanSearchPoller::setPollIntervalMs(5000);
  }
  // Waits for the n-th alert of the test, counted from 1 over the whole test and not since the
  // last call. On a timeout it records a failure and returns an empty string instead of indexing
  // past the end.
  QString Alert(int n) {
    EXPECT_TRUE(test::WaitFor([&] { return sandbox.alerts->messages.size() >= n; }))
        << "alert " << n << " never came";
    return sandbox.alerts->messages.size() >= n ? sandbox.alerts->messages[n - 1] : QString();
  }
  // Installs the answer for dialogs opened from now on. It stays until the next Script() call, so
  // one script can serve several dialogs.
  void Script(ScriptedDialogRunner::Script s) {
    npc::platform::DialogRunner::setShared(std::make_shared<ScriptedDialogRunner>(std::move(s)));
  }
  std::vector<VXSDevNodeItem> Added() {
    std::lock_guard<std::mutex> lock(lan->mu);
    return lan->added;
  }
};

QString Cell(QTableView* t, int row, int column) {
  return t->model()->index(row, column).data().toString();
}

TEST_F(LanFixture, WindowPollsInOneLoopUntilItCloses) {
  auto* w = new SearchWindowController();
  w->setAttribute(Qt::WA_DeleteOnClose);
  QPointer<SearchWindowController> alive(w);
  QPushButton* search = w->button("searchButton");
  ASSERT_NE(search, nullptr);
  // Two clicks and a direct call ask for a search three times; the counts below must still show
  // one session, one start and one pending indicator.
  QTest::mouseClick(search, Qt::LeftButton);
  QTest::mouseClick(search, Qt::LeftButton);
  w->onSearch();
  ASSERT_TRUE(test::WaitFor([&] { return w->numberOfRowsInTableView() == 2; }));
  EXPECT_TRUE(w->isSearch());
  EXPECT_EQ(w->searchingIndicator()->pending(), 1);
  // Waiting for three reads proves the loop repeats, so the single session and start are checked
  // after it has gone round and not just after its first pass.
  ASSERT_TRUE(test::WaitFor([&] { return lan->get("polls") >= 3; }));
  EXPECT_EQ(lan->get("sessions"), 1);
  EXPECT_EQ(lan->get("starts"), 1);

  // The cells: the first adapter's address, gateway and mask, or nothing.
  struct Case {
    int row;
    const char* identifier;
    const char* value;
  };
  // The last two cases are the edges: an unknown column identifier, and row 2 when only rows 0 and
  // 1 exist. Both must give an empty string.
  const Case cases[] = {
      {0, "name", "gate"},          {0, "zvid", "ZVGATE01"},      {0, "devicemode", "NVR-gate"},
      {0, "channel", "8"},          {0, "ip", "192.168.7.20"},    {0, "netgate", "192.168.7.1"},
      {0, "netmask", "255.255.255.0"}, {1, "ip", ""},             {1, "netgate", ""},
      {1, "netmask", ""},           {0, "other", ""},             {2, "name", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(w->tableViewObjectValue(c.identifier, c.row).toStdString(), c.value)
        << c.row << " " << c.identifier;

  // A failing read keeps the list; a selected device stays selected.
  w->tableView()->selectRow(1);
  {
    std::lock_guard<std::mutex> lock(lan->mu);
    lan->pollResult = 9998;
  }
  // Taken after the failure code is set, so both reads waited for are failing ones: from 3, the
  // wait ends at 5.
  const int polls = lan->get("polls");
  ASSERT_TRUE(test::WaitFor([&] { return lan->get("polls") >= polls + 2; }));
  EXPECT_EQ(w->numberOfRowsInTableView(), 2);
  {
    std::lock_guard<std::mutex> lock(lan->mu);
    lan->pollResult = 0;
    // Moves "yard" from row 1 to row 0 while it is selected. A selection kept by row number would
    // now give "gate".
    std::swap(lan->table[0], lan->table[1]);
  }
  ASSERT_TRUE(test::WaitFor([&] { return w->tableViewObjectValue("name", 0) == "yard"; }));
  ASSERT_TRUE(w->currentSearchItem().has_value());
  EXPECT_EQ(w->currentSearchItem()->sDevName, "yard");

  // Editing a cell titles its column (the table's own rule).
  w->tableView()->model()->setData(w->tableView()->model()->index(0, 2), "Model");
  EXPECT_EQ(w->tableView()->model()->headerData(2, Qt::Horizontal).toString(), "Model");

  w->close();
  ASSERT_TRUE(test::WaitFor([&] { return lan->get("stops") == 1 && lan->get("alive") == 0; }))
      << "closing the window did not stop its search";
  // Deleting on close is only posted as a deferred delete, and no event loop is running here to
  // carry it out, so it is delivered by hand before the QPointer is checked.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(alive.isNull());
  EXPECT_EQ(lan->get("sessions"), 1);
}

TEST_F(LanFixture, WindowsAndThePaneEachHaveTheirOwnSearch) {
  // Every order of closing two windows and the pane: each search stops
  // once, when its owner goes, and no other.
  const int orders[][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
  for (const auto& order : orders) {
    LanSearchPoller::setPollIntervalMs(5000);  // the pane must still be searching
    auto a = std::make_unique<SearchWindowController>();
    auto b = std::make_unique<SearchWindowController>();
    auto p = std::make_unique<ZVSearchDeviceViewController>();
    // Stops so far, which equals starts so far because every earlier round ended with all three
    // searches stopped. In the second round base is 3, so the wait below needs 6 starts.
    const int base = lan->get("stops");
    a->onSearch();
    b->onSearch();
    p->onSearchDevice();
    ASSERT_TRUE(test::WaitFor([&] { return lan->get("alive") == 3 && lan->get("starts") >= base + 3; }));
    int closed = 0;
    for (int who : order) {
      if (who == 0) a.reset();
      if (who == 1) b.reset();
      if (who == 2) p.reset();
      ++closed;
      // Exact counts catch a search that stops too early as well as one that never stops: after
      // the second closing of the first round, stops must be 2 and alive 1.
      ASSERT_TRUE(test::WaitFor([&] {
        return lan->get("stops") == base + closed && lan->get("alive") == 3 - closed;
      })) << "closing " << who << " as number " << closed;
    }
  }
}

TEST_F(LanFixture, RenameAndPasswordDialogs) {
  SearchWindowController w;
  w.onSearch();
  ASSERT_TRUE(test::WaitFor([&] { return w.numberOfRowsInTableView() == 2; }));
  // Had this raised an alert, it would take the place of the "Modified" expected as Alert(1)
  // below.
  w.onModifyName();  // no row: no dialog
  QString oldShown;
  // Used for both renames, which is why the log ends up with "porch" for each device. The
  // reference cast throws if another kind of dialog is opened.
  Script([&](QDialog& d) {
    auto& n = dynamic_cast<SearchNameWindowController&>(d);
    oldShown = n.oldNameTextField()->text();
    n.nameTextField()->setText("porch");
    QTest::mouseClick(n.findChild<QPushButton*>("modifyButton"), Qt::LeftButton);
  });
  w.tableView()->selectRow(0);
  w.onModifyName();
  EXPECT_EQ(Alert(1), "Modified");
  EXPECT_EQ(oldShown, "gate");
  // A device without an adapter cannot be renamed: the bridge gives 9998.
  w.tableView()->selectRow(1);
  w.onModifyName();
  EXPECT_EQ(Alert(2), "Modification failed:9998");

  // The password: two different new ones say so and keep the dialog open.
  int resultAfterMismatch = -1;
  Script([&](QDialog& d) {
    auto& p = dynamic_cast<SearchModifyPwdWindowController&>(d);
    for (QLineEdit* f : {p.oldPwdTextField(), p.nowPwdTextField(), p.fixedPwdTextField()})
      EXPECT_EQ(f->echoMode(), QLineEdit::Password);
    p.oldPwdTextField()->setText("old");
    p.nowPwdTextField()->setText("new-1");
    p.fixedPwdTextField()->setText("new-2");
    p.onModify();
    // 0 is a QDialog's result before it is accepted, so the mismatch did not accept it; the
    // starting -1 would show that the script never ran.
    resultAfterMismatch = p.result();
    p.fixedPwdTextField()->setText("new-1");
    p.onModify();
  });
  w.tableView()->selectRow(0);
  w.onModifyPwd();
  EXPECT_EQ(resultAfterMismatch, 0);
  EXPECT_EQ(Alert(3), "The new password and its confirmation differ");
  EXPECT_EQ(Alert(4), "Modified");
  // Cancel sends nothing.
  Script([](QDialog& d) { QTest::mouseClick(d.findChild<QPushButton*>("cancelButton"), Qt::LeftButton); });
  w.onModifyPwd();
  w.onModifyName();
  // The spaces around the address must be gone when it is sent; the log below has it without them.
  // Row 0 is still selected, so the change goes to ZVGATE01.
  w.ipTextField()->setText(" 192.168.7.30 ");
  w.onModifyIP();
  // Two renames, one password and one address make four; a cancelled dialog that sent something
  // would add a fifth entry.
  ASSERT_TRUE(test::WaitFor([&] { return lan->log().size() == 4; }));
  EXPECT_EQ(lan->log(), (std::vector<std::string>{"name ZVGATE01 porch", "name ZVYARD02 porch",
                                                  "pwd ZVGATE01 [old] [new-1]",
                                                  "ip ZVGATE01 192.168.7.30"}));
}

TEST_F(LanFixture, AddedDevicesAreNodesOfTheSelectedDirectory) {
  SearchWindowController w;
  w.onSearch();
  ASSERT_TRUE(test::WaitFor([&] { return w.numberOfRowsInTableView() == 2; }));
  struct Case {
    int row;
    uint64_t parent;
    const char* address;
    int port;
  };
  // A device with an adapter is added by its address with port 5800; one without gets an empty
  // address and port 0. The parents 7 and 0 show that the directory is read anew at each add.
  const Case cases[] = {{0, 7, "192.168.7.20", 5800}, {1, 0, "", 0}};
  // Counts alerts and recorded adds together, as each add gives one of both; the failing add at
  // the end makes it 3.
  int n = 0;
  for (const Case& c : cases) {
    npc::platform::ZVServerInfo::setParentNodeId(c.parent);
    w.tableView()->selectRow(c.row);
    w.addToList();
    EXPECT_EQ(Alert(++n), "Added");
    ASSERT_EQ(Added().size(), static_cast<size_t>(n));
    const VXSDevNodeItem a = Added().back();
    EXPECT_EQ(a.nodeName, c.row == 0 ? "gate" : "yard");
    EXPECT_EQ(a.iVendorId, 1009);
    EXPECT_EQ(a.sDeviceId, c.row == 0 ? "ZVGATE01" : "ZVYARD02");
    EXPECT_EQ(a.sUserId, "admin");
    EXPECT_EQ(a.iChannel, 8);
    EXPECT_EQ(a.iConnMode, 0);
    EXPECT_EQ(a.nodeType, 1);
    EXPECT_EQ(a.sAddress, c.address);
    EXPECT_EQ(a.iPort, c.port);
    EXPECT_EQ(a.parentNodeId, c.parent);
  }
  lan->addResult = 23;
  w.addToList();
  EXPECT_EQ(Alert(++n), "Adding failed:23");
}

TEST_F(LanFixture, PaneSearchesOncePerClick) {
  // Leaves time for the second request, and later for the stop, to arrive before the first read.
  // Unlike the window, the pane ends its search after one read.
  LanSearchPoller::setPollIntervalMs(150);
  ZVSearchDeviceViewController p;
  EXPECT_EQ(p.heading()->text(), "Search Devices");
  EXPECT_EQ(p.saveButton()->text(), "Save");
  EXPECT_EQ(p.pwdTextField()->echoMode(), QLineEdit::Password);
  EXPECT_TRUE(p.searchResultView()->isHidden());
  QTest::mouseClick(p.searchButton(), Qt::LeftButton);
  p.onSearchDevice();  // already searching: nothing
  EXPECT_TRUE(p.searchButton()->isHidden());
  ASSERT_TRUE(test::WaitFor([&] { return !p.isSearch() && lan->get("stops") == 1; }));
  ASSERT_TRUE(test::WaitFor([&] { return !p.searchResultView()->isHidden(); }));
  EXPECT_EQ(lan->get("sessions"), 1);
  EXPECT_EQ(lan->get("polls"), 1);
  EXPECT_EQ(p.numberOfRowsInTableView(), 2);
  EXPECT_EQ(Cell(p.searchDeviceTableView(), 1, 2), "") << "no adapter, no address";

  // A search that finds nothing leaves the list as it was.
  {
    std::lock_guard<std::mutex> lock(lan->mu);
    lan->table.clear();
  }
  QTest::mouseClick(p.reSearch(), Qt::LeftButton);
  ASSERT_TRUE(test::WaitFor([&] { return lan->get("stops") == 2; }));
  // Once nothing is pending the empty result has been dealt with, so the row count that follows is
  // not read too early.
  ASSERT_TRUE(test::WaitFor([&] { return p.searchingIndicator()->pending() == 0; }));
  EXPECT_EQ(p.numberOfRowsInTableView(), 2);

  // Stopping before the first read: no result, the search stops.
  QTest::mouseClick(p.reSearch(), Qt::LeftButton);
  p.onStopSearchDevice();
  ASSERT_TRUE(test::WaitFor([&] { return lan->get("stops") == 3; }));
  // One read from each of the two finished searches; the stopped one added none.
  EXPECT_EQ(lan->get("polls"), 2);
  ASSERT_TRUE(test::WaitFor([&] { return p.searchingIndicator()->pending() == 0; }));
  EXPECT_FALSE(p.isSearch());
}

TEST_F(LanFixture, PaneSaveSendsTheThreeChangesThenAdds) {
  ZVSearchDeviceViewController p;
  p.onSearchDevice();
  ASSERT_TRUE(test::WaitFor([&] { return p.numberOfRowsInTableView() == 2; }));
  p.onModifyParams();  // nothing selected, both fields empty
  EXPECT_EQ(Alert(1), "IP Address Can Not Be Empty");
  // A device without an adapter shows its id in the address field.
  p.searchDeviceTableView()->selectRow(1);
  EXPECT_FALSE(p.configView()->isHidden());
  EXPECT_EQ(p.ipTextField()->text(), "ZVYARD02");
  EXPECT_EQ(p.nameTextField()->text(), "yard");
  p.searchDeviceTableView()->selectRow(0);
  EXPECT_EQ(p.ipTextField()->text(), "192.168.7.20");
  // With a valid address left in place, the empty name is what gets reported; above, with both
  // fields empty, the address came first.
  p.nameTextField()->clear();
  p.onModifyParams();
  EXPECT_EQ(Alert(2), "The Name Can Not Be Empty");

  npc::platform::ZVServerInfo::setParentNodeId(12);
  p.ipTextField()->setText("192.168.7.44");
  p.nameTextField()->setText("front gate");
  // An empty password does not hold up the save: it is sent as it is, and the log shows "[] []".
  p.pwdTextField()->clear();
  p.onModifyParams();
  EXPECT_EQ(Alert(3), "Add Success");
  ASSERT_TRUE(test::WaitFor([&] { return p.configView()->isHidden(); }));
  EXPECT_EQ(lan->log(), (std::vector<std::string>{"ip ZVGATE01 192.168.7.44",
                                                  "name ZVGATE01 front gate",
                                                  "pwd ZVGATE01 [] []", "add front gate",
                                                  "tree front gate"}));
  const VXSDevNodeItem a = Added().back();
  EXPECT_EQ(a.iConnMode, 0);
  EXPECT_EQ(a.parentNodeId, 12u);
  // The node carries the address and name typed into the form, not those the search found.
  EXPECT_EQ(a.sAddress, "192.168.7.44");
  EXPECT_EQ(a.iPort, 5800);

  // "Add Device": by the cloud id, with the failure's code.
  lan->addResult = 31;
  p.searchDeviceTableView()->selectRow(1);
  p.onAddSearchDevice();
  EXPECT_EQ(Alert(4), "Add Failed:31");
  EXPECT_EQ(Added().back().iConnMode, 2);
  EXPECT_EQ(Added().back().nodeName, "yard");
  // Five entries from the save plus "add yard"; a "tree yard" would make seven.
  EXPECT_EQ(lan->log().size(), 6u) << "a failed add is not put into the tree";
}

}  // namespace
