// The Device Manager tab and its forms with a fake bridge: the device form's
// checks and the vendor an added IP device gets, the dialog's channel
// numbering and protocol list, the directory and configuration pages, the
// rename and directory-name windows, and the tab's pages.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeView>

#include <atomic>
#include <mutex>

#include "app/DevInfoWindowController.h"
#include "app/DevNameWindowController.h"
#include "app/DeviceViewController.h"
#include "app/DirNameWindowController.h"
#include "app/ZV2AlertSetViewController.h"
#include "app/ZVAlertInfoViewController.h"
#include "app/ZVDeviceConfigViewController.h"
#include "app/ZVDeviceViewController.h"
#include "app/ZVDirectoryViewController.h"
#include "app/ZVManagerViewController.h"
#include "app/SmallViews.h"
#include "platform/NotificationCenter.h"
#include "tests/app/AppTestSupport.h"

using namespace vigil;

// gtest finds this by the namespace of the argument, so it has to stand beside QString in the
// global namespace and not in the unnamed one below. It makes failed comparisons show the text in
// quotes.
void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

// Upper limit for the waits on work that the forms and windows hand to the pool.
constexpr int kLong = 20000;

// The child array is created empty and is never null here, so callers can append to it directly.
// The connection fields keep their defaults until a test or the fake query sets them.
VXSDevNodeRef Node(int type, uint32_t id, const std::string& name, const std::string& devId) {
  auto n = std::make_shared<VXSDevNodeItem>();
  n->nodeType = type;
  n->nodeId = id;
  n->nodeName = name;
  n->devId = devId;
  n->childNodes = std::make_shared<VXSDevNodeArray>();
  return n;
}

// A fake bridge: a small tree, and every edit recorded.
struct FakeBridge {
  // Guards the vectors, because the windows may make their calls from pool threads while the test
  // reads the records. The result codes and the error counter are atomic and can be used without
  // it.
  std::mutex mu;
  std::vector<VXSDevNodeRef> tree;
  std::vector<VXSDevNodeItem> added;
  std::vector<std::pair<uint32_t, std::string>> names;   // at the server
  std::vector<std::pair<uint32_t, std::string>> renamed;  // in the cache
  std::vector<uint32_t> deleted, uncached;
  // Pairs of the node as it was and the node as edited, in the order modifyDeviceConnectParam
  // receives them.
  std::vector<std::pair<VXSDevNodeItem, VXSDevNodeItem>> modified;
  // What the fake add and rename calls return: 0 is success, and a test sets another value to have
  // them refused. The call is recorded in both cases.
  std::atomic<int> addResult{0}, nameResult{0};
  std::atomic<int> lastErrors{0};

  // The tests use the ids as plain numbers: Shop is 1, Front DVR 2, its four channels 3 to 6 (3 +
  // ch for ch from 0 to 3) and Door IPC 9. Front DVR is the first child of Shop, which the test
  // that removes it relies on.
  FakeBridge() {
    auto shop = Node(0, 1, "Shop", "");
    auto dvr = Node(1, 2, "Front DVR", "DVR1");
    for (uint32_t ch = 0; ch < 4; ++ch) dvr->childNodes->push_back(Node(2, 3 + ch, "Ch", "DVR1-" + std::to_string(ch)));
    shop->childNodes->push_back(dvr);
    shop->childNodes->push_back(Node(3, 9, "Door IPC", "IPC1"));
    tree = {shop};
  }
  // Several of the functions capture this, so the shared source must not outlive the bridge; the
  // fixture's TearDown replaces it in time.
  void install() {
    DeviceTreeSource s = DeviceTreeSource::bridge();  // the real windows, fake calls
    s.read = [this] {
      std::lock_guard<std::mutex> lock(mu);
      std::vector<VXSDevNodeRef> out;
      // Just the outer list is copied. The nodes are shared with the reader, so a change to a node
      // or its children is not confined to the fake.
      for (const auto& n : tree) out.push_back(n);
      return out;
    };
    s.loginMode = [] { return 0; };
    s.addDeviceNodeEx = [this](const VXSDevNodeItem& n) {
      std::lock_guard<std::mutex> lock(mu);
      // The node is recorded but not put into tree, so a reload does not show what was added.
      added.push_back(n);
      return addResult.load();
    };
    // Reports success and leaves tree alone; the effect of a delete is seen in uncached instead.
    s.deleteDeviceNode = [](const VXSDevNodeItem&) { return 0; };
    s.armQueryArmLog = [](std::vector<VXSDeviceAlarmRecordItem>&) { return 0; };
    // Answers with fixed values that no node in tree carries, so finding them in a form proves
    // that the form was filled from the query. A DVR gets 4, its channel count; another node gets
    // 0, a channel number counted from zero.
    s.queryDeviceNodeInfo = [](VXSDevNodeItem& n) {
      n.iConnMode = 0;
      n.iVendorId = 2170;
      n.sAddress = "10.0.0.9";
      n.iPort = 6000;
      n.sUserId = "admin";
      n.iChannel = n.nodeType == kVXSNodeDvr ? 4 : 0;
      n.iStream = 1;
      return 0;
    };
    s.modifyDeviceConnectParam = [this](const VXSDevNodeItem& a, const VXSDevNodeItem& b) {
      std::lock_guard<std::mutex> lock(mu);
      modified.emplace_back(a, b);
      return 0;
    };
    s.modifyName = [this](const VXSDevNodeItem& n, const std::string& name) {
      std::lock_guard<std::mutex> lock(mu);
      // A refused rename is listed here too, as the name is stored before the result is returned.
      // The renamed list shows whether the cached node was changed as well.
      names.emplace_back(n.nodeId, name);
      return nameResult.load();
    };
    s.showLastErrorInfo = [this] { ++lastErrors; };
    s.renamed = [this](uint32_t id, const std::string& name) {
      std::lock_guard<std::mutex> lock(mu);
      renamed.emplace_back(id, name);
    };
    s.deleted = [this](uint32_t id) {
      std::lock_guard<std::mutex> lock(mu);
      uncached.push_back(id);
    };
    DeviceTreeSource::setShared(s);
  }
  // Takes the lock itself. The mutex is not recursive, so this must not be called by code that
  // already holds mu.
  size_t addedCount() {
    std::lock_guard<std::mutex> lock(mu);
    return added.size();
  }
};

// Puts the fake bridge and a silent alarm source behind the program's own windows. The alerts
// collected by the sandbox are the main signal that an action has finished.
struct DeviceManagerTest : ::testing::Test {
  test::AppSandbox sandbox;
  FakeBridge bridge;
  void SetUp() override {
    bridge.install();
    AlarmSource alarms;
    // Reports success without filling the item, so pages that ask for alarm settings get an answer
    // without a real device.
    alarms.armQueryArmInfo = [](const std::string&, VXSDeviceAlarmItem&) { return 0; };
    AlarmSource::setShared(alarms);
  }
  // Pool jobs can still call into bridge and queued results can still reach widgets, so both are
  // finished before the sources are replaced. The members are destroyed after this returns.
  void TearDown() override {
    npc::platform::Dispatch::globalPool().waitIdle();
    QCoreApplication::processEvents();
    DeviceTreeSource::setShared({});
    AlarmSource::setShared({});
  }
  // Returns the list itself and not a copy, so a test can clear it between cases.
  QStringList& alerts() { return sandbox.alerts->messages; }
  // Waits for at least n messages, counted since the list was last cleared. A test therefore asks
  // for a running total and then reads the newest message by its index.
  bool alertCount(int n) { return test::WaitFor([&] { return alerts().size() >= n; }, kLong); }
};

// ---- the form on the tab

struct FormCase {
  const char* label;
  // 0 is a device reached by address and port, 2 a cloud device reached by its id.
  int connMode;
  const char *name, *address, *port, *user, *channel;
  const char* alert;  // null: added
};

// The first row leaves every field empty and still expects the name's alert, so the name is
// checked first. The rows after it fill what was checked before and leave one field wrong: address
// or cloud id, port, user, then channel.
TEST_F(DeviceManagerTest, FormChecksItsFieldsInOrder) {
  // Some rows hold edge cases. A cloud id of one blank counts as empty, and so do a port or a
  // channel of 0. The port " 5800x" is accepted and stored as 5800: the leading blank is skipped
  // and reading stops at the letter.
  const FormCase cases[] = {
      {"no name", 0, "", "", "", "", "", "The Device Name Can Not Be Empty"},
      {"no address", 0, "Cam", "", "5800", "admin", "4", "The IP Can Not Be Empty"},
      {"no cloud id", 2, "Cam", " ", "", "admin", "4", "The ZVID Can Not Be Empty"},
      {"no port", 0, "Cam", "10.0.0.2", "", "admin", "4", "The Port Can Not Be Empty"},
      {"port 0", 0, "Cam", "10.0.0.2", "0", "admin", "4", "The Port Can Not Be Empty"},
      {"no user", 0, "Cam", "10.0.0.2", "5800", "", "4", "The UserName Can Not Be Empty"},
      {"no channel", 0, "Cam", "10.0.0.2", "5800", "admin", "", "The Channel Can Not Be Empty"},
      {"channel 0", 0, "Cam", "10.0.0.2", "5800", "admin", "0", "The Channel Can Not Be Empty"},
      {"cloud needs no port", 2, "Cam", "ZV0001", "", "admin", "4", nullptr},
      {"by address", 0, "Cam", "10.0.0.2", " 5800x", "admin", "8", nullptr},
  };
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Cleared for each row, so that entry 0 is the alert of this row and not one left by the row
    // before.
    alerts().clear();
    const size_t before = bridge.addedCount();
    ZVDeviceViewController form(QRect(0, 0, 700, 560));
    // The template sets the connect mode, and updateViews then shows or hides the port to match
    // it. The texts are set afterwards, because updateViews fills the fields from the item.
    form.setItem(ZVManagerViewController::newDeviceTemplate(c.connMode));
    form.updateViews();
    EXPECT_EQ(form.portField()->isHidden(), c.connMode == 2);
    form.nameField()->setText(QString::fromUtf8(c.name));
    form.ipOrZVIDField()->setText(QString::fromUtf8(c.address));
    form.portField()->setText(QString::fromUtf8(c.port));
    form.userField()->setText(QString::fromUtf8(c.user));
    form.channelField()->setText(QString::fromUtf8(c.channel));
    form.saveButton()->click();
    // Refused and accepted rows both end in one alert, so the same wait serves both; an accepted
    // add may finish on another thread.
    ASSERT_TRUE(alertCount(1));
    if (c.alert != nullptr) {
      EXPECT_EQ(alerts().value(0), QString::fromUtf8(c.alert));
      // A row that fails a check must not reach the bridge at all.
      EXPECT_EQ(bridge.addedCount(), before);
      continue;
    }
    EXPECT_EQ(alerts().value(0), QStringLiteral("Add Success"));
    ASSERT_EQ(bridge.addedCount(), before + 1);
    // Taken after addedCount, which locks the same mutex, and released at the end of this pass of
    // the loop.
    std::lock_guard<std::mutex> lock(bridge.mu);
    const VXSDevNodeItem& a = bridge.added.back();
    EXPECT_EQ(a.nodeType, kVXSNodeDvr);
    EXPECT_EQ(a.iConnMode, c.connMode);
    // The form stands alone here, with no tree selection behind it, so the parent stays at the
    // template's 0, the root.
    EXPECT_EQ(a.parentNodeId, 0u);
    EXPECT_TRUE(a.bIfStream);
    if (c.connMode == 0) {
      EXPECT_EQ(a.iPort, 5800);
      EXPECT_EQ(a.sAddress, "10.0.0.2");
      EXPECT_EQ(a.iChannel, 8);
    } else {
      EXPECT_EQ(a.sDeviceId, "ZV0001");
    }
  }
}

TEST_F(DeviceManagerTest, AnAddedIpDeviceSpeaksTheVendorOfItsPort) {
  // The rows sit at the edges: 34561 and 34569 both give 2060 while 34570 falls back to 1009, and
  // 37771 and 37779 give 2020 while 37780 falls back. In " 8300x" the number is read as leniently
  // as in the form test before.
  const std::pair<const char*, int32_t> cases[] = {
      {"34561", 2060}, {"34569", 2060}, {"37771", 2020}, {"37779", 2020},
      {"5800", 1009},  {"34570", 1009}, {"37780", 1009}, {" 8300x", 1009},
  };
  // One form serves all rows, so a new template has to replace what the previous row typed. User
  // and channel are left as the template gives them.
  ZVDeviceViewController form(QRect(0, 0, 700, 560));
  for (const auto& [port, vendor] : cases) {
    SCOPED_TRACE(port);
    form.setItem(ZVManagerViewController::newDeviceTemplate(0));
    form.updateViews();
    form.nameField()->setText(QStringLiteral("Cam"));
    form.ipOrZVIDField()->setText(QStringLiteral("10.0.0.2"));
    form.portField()->setText(QString::fromUtf8(port));
    const size_t before = bridge.addedCount();
    form.onOK();
    ASSERT_TRUE(alertCount(1));
    EXPECT_EQ(alerts().value(0), QStringLiteral("Add Success"));
    // Without this the next alertCount(1) would be satisfied at once by the old message, before
    // the new add had finished.
    alerts().clear();
    ASSERT_EQ(bridge.addedCount(), before + 1);
    std::lock_guard<std::mutex> lock(bridge.mu);
    EXPECT_EQ(bridge.added.back().iVendorId, vendor);
  }
  // A refused add keeps the form and writes the library's error out.
  bridge.addResult = 12;
  alerts().clear();
  // The bridge now answers 12, which matters here just for not being 0. The fields themselves are
  // valid, so the add passes the form's checks and is turned down by the bridge.
  form.setItem(ZVManagerViewController::newDeviceTemplate(0));
  form.updateViews();
  form.nameField()->setText(QStringLiteral("Cam"));
  form.ipOrZVIDField()->setText(QStringLiteral("10.0.0.2"));
  form.onOK();
  ASSERT_TRUE(alertCount(1));
  EXPECT_EQ(alerts().value(0), QStringLiteral("Add Failed"));
  // The counter is not reset during the test, so 1 also shows that the successful adds above did
  // not ask for the error.
  EXPECT_EQ(bridge.lastErrors.load(), 1);
  EXPECT_EQ(form.nameField()->text(), QStringLiteral("Cam"));
}

// ---- the dialog

DevInfoWindowController* Modify(const VXSDevNodeRef& item) {
  // The caller owns the returned window and wraps it in a unique_ptr. windowDidLoad fills the
  // fields from the item, so it has to run before they are read.
  auto* w = new DevInfoWindowController(item);
  w->windowDidLoad();
  return w;
}

// Opens the dialog on an item, changes nothing, presses OK and expects the same values back. This
// guards the conversions between item and fields, where a channel could shift by one or a vendor
// could be lost.
TEST_F(DeviceManagerTest, DialogKeepsTheChannelAndTheVendorThroughAModify) {
  struct Case {
    int type;
    int channel;
    const char* shown;
  };
  // A camera stores a channel number counted from zero and shows it counted from one: 0 appears as
  // 1 and 15 as 16. A DVR stores a channel count, so 4 appears as 4.
  const Case cases[] = {{kVXSNodeCamera, 0, "1"}, {kVXSNodeCamera, 15, "16"}, {kVXSNodeDvr, 4, "4"}};
  std::vector<int32_t> vendors;
  for (const ProtocolRow& r : ProtocolList()) vendors.push_back(r.vendorId);
  // The protocol list cannot show this vendor, so it survives just if the dialog keeps the item's
  // value instead of reading it back from the list.
  vendors.push_back(4242);  // a vendor outside the list
  for (const Case& c : cases) {
    for (int32_t vendor : vendors) {
      for (int mode : {0, 2}) {
        SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.channel) + " vendor " +
                     std::to_string(vendor) + " mode " + std::to_string(mode));
        auto item = Node(c.type, 40, "Lens", "D40");
        item->iChannel = c.channel;
        item->iVendorId = vendor;
        item->iConnMode = mode;
        item->sAddress = "10.1.1.1";
        item->iPort = 6000;
        item->sDeviceId = "ZV40";
        item->sUserId = "admin";
        item->iStream = 0;
        std::unique_ptr<DevInfoWindowController> w(Modify(item));
        // The address page and the cloud page have separate channel fields; the connect mode
        // decides which one is filled and read.
        QLineEdit* channel = mode == 2 ? w->p2pChannelTextField() : w->deviceChannelTextField();
        EXPECT_EQ(channel->text(), QString::fromUtf8(c.shown));
        EXPECT_EQ(w->connTypeValue(), mode == 2);
        // A modify cannot change the protocol, so the list is locked; it is open for an add.
        EXPECT_FALSE(w->protocolComboBox()->isEnabled());
        w->onOK();
        EXPECT_EQ(w->result(), 1);
        const VXSDevNodeRef out = w->outputItem();
        EXPECT_EQ(out->iChannel, c.channel);
        EXPECT_EQ(out->iVendorId, vendor);
        EXPECT_EQ(out->nodeType, c.type);
        EXPECT_EQ(out->iConnMode, mode);
        EXPECT_EQ(out->iStream, 0);
        // The device id has no field in the dialog and has to be carried over from the item.
        EXPECT_EQ(out->devId, "D40");
        EXPECT_EQ(mode == 2 ? out->sDeviceId : out->sAddress, mode == 2 ? "ZV40" : "10.1.1.1");
      }
    }
  }
  // Vendor 2170 shows as its protocol.
  auto qihan = Node(kVXSNodeIpc, 41, "Q", "Q1");
  qihan->iVendorId = 2170;
  std::unique_ptr<DevInfoWindowController> w(Modify(qihan));
  EXPECT_EQ(w->protocolComboBox()->currentText(), QStringLiteral("qihan"));
  // Index -1 is a list with nothing chosen, and it maps to vendor 0 instead of reading outside the
  // list.
  EXPECT_EQ(DevInfoWindowController::vendorIdForIndex(-1), 0);
  EXPECT_EQ(DevInfoWindowController::vendorIdForIndex(5), 2170);
}

// Adds a cloud camera step by step, with one thing missing at a time, and then opens a search
// result to test the channel limit.
TEST_F(DeviceManagerTest, DialogChecksThePageOfItsConnectModeAndAnAddNamesItsProtocol) {
  DevInfoWindowController w;
  w.windowDidLoad();
  EXPECT_EQ(w.windowTitle(), QStringLiteral("Add Camera"));
  // An add starts with no protocol chosen, which is what the second alert below depends on.
  EXPECT_EQ(w.protocolComboBox()->currentIndex(), -1);
  EXPECT_EQ(w.protocolComboBox()->count(), static_cast<int>(ProtocolList().size()));
  w.devNameTextField()->setText(QStringLiteral("Gate"));
  w.cloudButton()->click();
  EXPECT_TRUE(w.connTypeValue());
  w.p2pzvidTextField()->setText(QStringLiteral("ZV77"));
  w.p2pUserTextFiled()->clear();
  w.p2pChannelTextField()->setText(QStringLiteral("2"));
  w.onOK();
  ASSERT_TRUE(alertCount(1));
  // User and protocol are both missing at this point, and the user is reported first.
  EXPECT_EQ(alerts().value(0), QStringLiteral("The UserName Can Not Be Empty"));
  w.p2pUserTextFiled()->setText(QStringLiteral("admin"));
  w.onOK();
  ASSERT_TRUE(alertCount(2));
  EXPECT_EQ(alerts().value(1), QStringLiteral("Please Choose the Protocol"));
  // A refused OK must not accept the dialog; the same window is corrected and used again below.
  EXPECT_NE(w.result(), 1);
  w.protocolComboBox()->setCurrentIndex(4);
  w.lensButton()->click();
  w.onOK();
  EXPECT_EQ(w.result(), 1);
  const VXSDevNodeRef out = w.outputItem();
  // Row 4 of the protocol list, chosen above, stands for vendor 1009.
  EXPECT_EQ(out->iVendorId, 1009);
  EXPECT_EQ(out->iConnMode, 2);
  EXPECT_EQ(out->sDeviceId, "ZV77");
  EXPECT_EQ(out->nodeType, kVXSNodeCamera);
  // The 2 typed as the channel is stored as 1, because the lens button makes the node a camera and
  // cameras count from zero.
  EXPECT_EQ(out->iChannel, 1);
  // A LAN search result knows its channel count.
  auto found = Node(kVXSNodeDvr, 0xFFFFFFFFu, "Found", "");
  found->iChannel = 4;
  found->sUserId = "admin";
  found->sAddress = "10.0.0.5";
  DevInfoWindowController lan(found);
  // An item passed to the constructor would otherwise be treated as a modify. The flag is set
  // before windowDidLoad so that the dialog loads as an add, with the protocol list open.
  lan.setIsAddAction(true);
  lan.windowDidLoad();
  EXPECT_TRUE(lan.protocolComboBox()->isEnabled());
  // One more than the 4 channels the search reported, so it is the smallest number that must be
  // refused.
  lan.deviceChannelTextField()->setText(QStringLiteral("5"));
  lan.onOK();
  ASSERT_TRUE(alertCount(3));
  EXPECT_EQ(alerts().value(2), QStringLiteral("The Channel Number Can Not Be Greater Than The Channels of Device"));
}

// ---- the windows

TEST_F(DeviceManagerTest, RenameWindowStaysOpenWhenRefusedAndClosesOnSuccess) {
  // The window works on a detached copy of the node with id 9, so no tree is needed; the results
  // are read from the bridge's two lists of names.
  DevNameWindowController w(Node(3, 9, "Door IPC", "IPC1"));
  w.show();
  EXPECT_EQ(w.nameTextField()->text(), QStringLiteral("Door IPC"));
  bridge.nameResult = 5;
  w.nameTextField()->setText(QStringLiteral("Back door"));
  w.modifyButton()->click();
  ASSERT_TRUE(test::WaitFor([&] {
    std::lock_guard<std::mutex> lock(bridge.mu);
    return bridge.names.size() == 1;
  }, kLong));
  // The bridge records the call before the window has dealt with the answer. Checking the window
  // without this second wait could pass before it had any chance to close.
  ASSERT_TRUE(test::WaitFor([&] { return !w.busy(); }, kLong));
  EXPECT_TRUE(w.isVisible());
  EXPECT_TRUE(alerts().isEmpty());
  EXPECT_EQ(w.nameTextField()->text(), QStringLiteral("Back door"));
  bridge.nameResult = 0;
  w.modifyButton()->click();
  ASSERT_TRUE(test::WaitFor([&] { return !w.isVisible(); }, kLong));
  EXPECT_EQ(w.result(), 1);
  EXPECT_EQ(sandbox.alerts->titles.value(0), QString::fromUtf8("提示"));
  std::lock_guard<std::mutex> lock(bridge.mu);
  // Two attempts were made, but the cache was changed just for the one the server accepted.
  ASSERT_EQ(bridge.renamed.size(), 1u);
  EXPECT_EQ(bridge.renamed[0], std::make_pair(9u, std::string("Back door")));
}

// Each action opens a modal window, so a script that plays the user is installed before the action
// is called. The script runs inside that call and casts the dialog, which also proves that the
// right window was opened.
TEST_F(DeviceManagerTest, TreeActionsOpenTheFormsAndWindows) {
  DeviceViewController tree;
  // "Add Directory" under Shop through the directory-name window; an empty name adds nothing.
  ASSERT_TRUE(tree.selectNode(1));
  npc::platform::DialogRunner::setShared(std::make_shared<npc::platform::ScriptedDialogRunner>([](QDialog& d) {
    auto* w = dynamic_cast<DirNameWindowController*>(&d);
    ASSERT_NE(w, nullptr);
    // The name is still empty here, so the window must not accept. The single entry in
    // bridge.added, checked afterwards, confirms that nothing was sent.
    w->onAddDir();
    EXPECT_NE(w->result(), 1);
    w->nameTextField()->setText(QStringLiteral("Yard"));
    w->onAddDir();
  }));
  tree.onAddDirectory();
  ASSERT_TRUE(alertCount(1));
  EXPECT_EQ(alerts().value(0), QStringLiteral("Add Directory Success"));
  {
    // Locked in a block of its own. Held any longer, the mutex would block the fake calls made by
    // the next action.
    std::lock_guard<std::mutex> lock(bridge.mu);
    ASSERT_EQ(bridge.added.size(), 1u);
    EXPECT_EQ(bridge.added[0].nodeName, "Yard");
    EXPECT_EQ(bridge.added[0].parentNodeId, 1u);
    EXPECT_EQ(bridge.added[0].nodeType, kVXSNodeDirectory);
  }
  // Connection parameters of the IPC: the dialog opens filled from the query.
  ASSERT_TRUE(tree.selectNode(9));
  npc::platform::DialogRunner::setShared(std::make_shared<npc::platform::ScriptedDialogRunner>([](QDialog& d) {
    auto* w = dynamic_cast<DevInfoWindowController*>(&d);
    ASSERT_NE(w, nullptr);
    // This address comes from the fake query and is not in the tree's node, so the dialog was
    // filled after the query answered.
    EXPECT_EQ(w->deviceIPTextField()->text(), QStringLiteral("10.0.0.9"));
    EXPECT_EQ(w->protocolComboBox()->currentText(), QStringLiteral("qihan"));
    w->devicePortTextField()->setText(QStringLiteral("6001"));
    w->onOK();
  }));
  tree.onModifyConnectParam();
  ASSERT_TRUE(alertCount(2));
  EXPECT_EQ(alerts().value(1), QStringLiteral("Modify Success"));
  {
    std::lock_guard<std::mutex> lock(bridge.mu);
    ASSERT_EQ(bridge.modified.size(), 1u);
    EXPECT_EQ(bridge.modified[0].first.nodeId, 9u);
    // The port is the one field the script changed; the vendor beside it must come through as the
    // query gave it.
    EXPECT_EQ(bridge.modified[0].second.iPort, 6001);
    EXPECT_EQ(bridge.modified[0].second.iVendorId, 2170);
  }
  // Rename through the rename window.
  npc::platform::DialogRunner::setShared(std::make_shared<npc::platform::ScriptedDialogRunner>([](QDialog& d) {
    auto* w = dynamic_cast<DevNameWindowController*>(&d);
    ASSERT_NE(w, nullptr);
    w->nameTextField()->setText(QStringLiteral("Porch"));
    w->onModifyName();
    // The rename finishes in the background. The script waits for it so that the window is still
    // there when the result arrives.
    test::WaitFor([&] { return !w->busy(); }, kLong);
  }));
  tree.onModifyName();
  // Declared after tree, so it is released before the tree is destroyed.
  std::lock_guard<std::mutex> lock(bridge.mu);
  ASSERT_EQ(bridge.names.size(), 1u);
  EXPECT_EQ(bridge.names[0], std::make_pair(9u, std::string("Porch")));
}

// ---- the tab and its pages

TEST_F(DeviceManagerTest, TabShowsOnePageAtATimeAndFreshTemplates) {
  ZVManagerViewController tab;
  tab.resize(1100, 700);
  tab.show();
  // This tree is the one for managing devices, not the live view's, and its actions differ
  // accordingly.
  EXPECT_FALSE(tab.viewController()->bLiveDevice());
  EXPECT_EQ(tab.actionArray().size(), 6u);
  EXPECT_EQ(tab.actionArray().back().action, QString::fromUtf8("删除"));
  EXPECT_EQ(tab.addIPButton()->text(), QStringLiteral("Add IP Device"));
  // "Add IP Device" twice: the same form, from a fresh template each time.
  tab.addIPButton()->click();
  ZVDeviceViewController* form = tab.deviceViewController();
  ASSERT_NE(form, nullptr);
  EXPECT_EQ(tab.shownPage(), form);
  EXPECT_EQ(form->ipOrZVIDLabel()->text(), QStringLiteral("IP Address"));
  // Three values that differ from the template. Opening the form again must bring back 5800, 4 and
  // admin, which shows that the typed values were dropped.
  form->portField()->setText(QStringLiteral("9000"));
  form->channelField()->setText(QStringLiteral("16"));
  form->userField()->setText(QStringLiteral("guest"));
  tab.addP2PButton()->click();
  EXPECT_TRUE(form->portField()->isHidden());
  EXPECT_EQ(form->ipOrZVIDLabel()->text(), QStringLiteral("ZVID"));
  tab.addIPButton()->click();
  // The same object is shown again, so pointers to the form stay valid as long as the tab does.
  EXPECT_EQ(tab.deviceViewController(), form);
  EXPECT_EQ(form->portField()->text(), QStringLiteral("5800"));
  EXPECT_EQ(form->channelField()->text(), QStringLiteral("4"));
  EXPECT_EQ(form->userField()->text(), QStringLiteral("admin"));
  EXPECT_FALSE(form->portField()->isHidden());
  // A reload of the tree (a push) keeps the page and what is typed in it.
  form->nameField()->setText(QStringLiteral("Half typed"));
  npc::platform::NotificationCenter::defaultCenter().post(npc::platform::Notifications::kDeviceUpdate);
  // The top row has one child, Shop. Shop itself has two, so a count of 1 means the row above it,
  // with the tree filled in.
  ASSERT_TRUE(test::WaitFor([&] {
    return tab.viewController()->model()->rowCount(tab.viewController()->model()->index(0, 0, {})) == 1 &&
           !tab.viewController()->outlineView()->isHidden();
  }, kLong));
  QCoreApplication::processEvents();
  EXPECT_EQ(tab.shownPage(), form);
  EXPECT_EQ(form->nameField()->text(), QStringLiteral("Half typed"));
  // A channel node opens the configuration page; a directory empties the right side.
  ASSERT_TRUE(tab.viewController()->selectNode(3));
  // Node 3 is the first channel of Front DVR, so a channel opens this page as a device does.
  ASSERT_NE(tab.deviceCfgViewController(), nullptr);
  EXPECT_EQ(tab.shownPage(), tab.deviceCfgViewController());
  // The selected device gone at a reload: the right side empties.
  {
    // The reload calls read, which takes the same lock, so the block releases it before the
    // notification is posted.
    std::lock_guard<std::mutex> lock(bridge.mu);
    bridge.tree[0]->childNodes->erase(bridge.tree[0]->childNodes->begin());  // Front DVR
  }
  // Used in the failure text below, where it tells a notification that never arrived from one that
  // had no effect. It is declared before the observer, so it outlives the lambda that refers to
  // it.
  int reloads = 0;
  npc::platform::ObserverToken seen(
      npc::platform::NotificationCenter::defaultCenter(),
      npc::platform::NotificationCenter::defaultCenter().addObserver(
          npc::platform::Notifications::kDeviceUpdate, [&](const npc::platform::Notification&) { ++reloads; }));
  npc::platform::NotificationCenter::defaultCenter().post(npc::platform::Notifications::kDeviceUpdate);
  // The selected channel went away together with its DVR, so after the reload there is no node
  // left for the page to describe.
  ASSERT_TRUE(test::WaitFor([&] { return tab.shownPage() == nullptr; }, kLong)) << reloads;
  EXPECT_EQ(tab.viewController()->currentItem(), nullptr);
  ASSERT_TRUE(tab.viewController()->selectNode(9));
  EXPECT_EQ(tab.shownPage(), tab.deviceCfgViewController());
  ASSERT_TRUE(tab.viewController()->selectNode(1));
  EXPECT_EQ(tab.shownPage(), nullptr);
  // The directory page: under a device it refuses; under a directory it adds there.
  ASSERT_TRUE(tab.viewController()->selectNode(9));
  tab.addDirButton()->click();
  ZVDirectoryViewController* dir = tab.directoryViewController();
  ASSERT_NE(dir, nullptr);
  dir->nameTextField()->setText(QStringLiteral("Garage"));
  dir->okButton()->click();
  ASSERT_TRUE(alertCount(1));
  // Node 9 is a camera and cannot hold a directory, so the add is refused before it reaches the
  // bridge.
  EXPECT_EQ(alerts().value(0), QStringLiteral("Please Choose a Directory"));
  ASSERT_TRUE(tab.viewController()->selectNode(1));
  tab.addDirButton()->click();
  EXPECT_EQ(dir->nameTextField()->text(), QStringLiteral("Garage"));  // kept
  dir->okButton()->click();
  ASSERT_TRUE(alertCount(2));
  EXPECT_EQ(alerts().value(1), QStringLiteral("Add Success"));
  std::lock_guard<std::mutex> lock(bridge.mu);
  // One entry after two clicks: the refused attempt sent nothing, and the second went under Shop,
  // selected in between.
  ASSERT_EQ(bridge.added.size(), 1u);
  EXPECT_EQ(bridge.added[0].parentNodeId, 1u);
  EXPECT_EQ(bridge.added[0].nodeName, "Garage");
}

// Walks through the entries of one IP camera in order. Later steps use the results of earlier
// ones: the delete question must show the name given by the rename, and the alerts are counted
// across the whole test.
TEST_F(DeviceManagerTest, ConfigurationPageEntries) {
  ZVManagerViewController tab;
  tab.resize(1100, 700);
  tab.show();
  ASSERT_TRUE(tab.viewController()->selectNode(9));
  ZVDeviceConfigViewController* cfg = tab.deviceCfgViewController();
  ASSERT_NE(cfg, nullptr);
  EXPECT_EQ(cfg->entry(10)->text(), QStringLiteral("Modify Connect Param"));
  // Connection parameters: the form in modify mode, filled from the query; the change goes out.
  cfg->entry(10)->click();
  ZVDeviceViewController* form = nullptr;
  // The page appears after the connection values have been fetched, so it is polled, unlike the
  // rename page further down.
  ASSERT_TRUE(test::WaitFor([&] {
    form = dynamic_cast<ZVDeviceViewController*>(cfg->shownPage());
    return form != nullptr;
  }, kLong));
  EXPECT_EQ(cfg->selectImageView()->property("image").toString(), QStringLiteral("d9.png"));
  // The name is locked in this form; it has an entry of its own.
  EXPECT_FALSE(form->nameField()->isEnabled());
  EXPECT_EQ(form->ipOrZVIDField()->text(), QStringLiteral("10.0.0.9"));
  EXPECT_TRUE(form->cameraLensButton()->isChecked());
  // The query gave channel 0, counted from zero, which the form shows as 1. On saving it has to go
  // back to 0, as the last check of this block expects.
  EXPECT_EQ(form->channelField()->text(), QStringLiteral("1"));
  form->portField()->setText(QStringLiteral("6002"));
  form->subStreamButton()->click();
  form->saveButton()->click();
  ASSERT_TRUE(alertCount(1));
  EXPECT_EQ(alerts().value(0), QStringLiteral("Modify Success"));
  {
    std::lock_guard<std::mutex> lock(bridge.mu);
    ASSERT_EQ(bridge.modified.size(), 1u);
    const VXSDevNodeItem& n = bridge.modified[0].second;
    EXPECT_EQ(n.iPort, 6002);
    EXPECT_EQ(n.iVendorId, 2170);  // kept
    // The query reported stream 1, so the 0 here comes from the sub stream button.
    EXPECT_EQ(n.iStream, 0);
    EXPECT_TRUE(n.bIfStream);
    EXPECT_EQ(n.nodeType, kVXSNodeIpc);  // an IP camera stays one
    EXPECT_EQ(n.iChannel, 0);
  }
  // Rename: the page shows the name; success renames the cached node.
  cfg->entry(11)->click();
  // The rename page is there as soon as the entry is clicked, since the name is already known from
  // the selected node.
  auto* rename = dynamic_cast<ZVDirectoryViewController*>(cfg->shownPage());
  ASSERT_NE(rename, nullptr);
  EXPECT_EQ(rename->okButton()->text(), QStringLiteral("Modify The Name"));
  EXPECT_EQ(rename->nameTextField()->text(), QStringLiteral("Door IPC"));
  rename->nameTextField()->setText(QStringLiteral("Side IPC"));
  rename->okButton()->click();
  ASSERT_TRUE(alertCount(2));
  EXPECT_EQ(alerts().value(1), QStringLiteral("Modify Success"));
  {
    std::lock_guard<std::mutex> lock(bridge.mu);
    // The successful rename is passed on to the cache once, with the id of the node and its new
    // name.
    ASSERT_EQ(bridge.renamed.size(), 1u);
    EXPECT_EQ(bridge.renamed[0], std::make_pair(9u, std::string("Side IPC")));
  }
  // Alarm settings: made once and kept.
  cfg->entry(12)->click();
  auto* alarm = dynamic_cast<ZV2AlertSetViewController*>(cfg->shownPage());
  ASSERT_NE(alarm, nullptr);
  cfg->entry(13)->click();
  // The alarm list is awaited instead of read at once, because its page may follow a query. The
  // fake log query succeeds with no records.
  ASSERT_TRUE(test::WaitFor([&] { return dynamic_cast<ZVAlertInfoViewController*>(cfg->shownPage()) != nullptr; }, kLong));
  cfg->entry(12)->click();
  // Compares pointers: a new page of the same class would not pass.
  EXPECT_EQ(cfg->shownPage(), alarm);
  // Delete asks and names the device; "Delete" removes it from the cache too.
  npc::platform::DialogRunner::setShared(std::make_shared<npc::platform::ScriptedDialogRunner>([](QDialog& d) {
    auto* box = dynamic_cast<QMessageBox*>(&d);
    ASSERT_NE(box, nullptr);
    // The fake server never changes its own tree, so the new name in the question comes from the
    // node as the program renamed it.
    EXPECT_EQ(box->informativeText(), QStringLiteral("Device:Side IPC,Are You Sure Delete the Node"));
    for (QAbstractButton* b : box->buttons())
      if (b->text() == QLatin1String("Delete")) b->click();
  }));
  cfg->entry(14)->click();
  ASSERT_TRUE(alertCount(3));
  EXPECT_EQ(alerts().value(2), QStringLiteral("Delete Success"));
  // Waited for separately, because the alert alone does not show that the cached node has been
  // removed. The list must hold id 9 and nothing else.
  ASSERT_TRUE(test::WaitFor([&] {
    std::lock_guard<std::mutex> lock(bridge.mu);
    return bridge.uncached == std::vector<uint32_t>{9};
  }, kLong));
  // Nothing selected: the entries say what to choose.
  tab.viewController()->outlineView()->clearSelection();
  // The handlers are called directly, and in this order, as the two alerts below are told apart by
  // position. Both must cope with having no node.
  cfg->onDeleteNode();
  cfg->onModifyParams();
  ASSERT_TRUE(alertCount(5));
  EXPECT_EQ(alerts().value(3), QStringLiteral("Please First Choose One Directory or Device"));
  EXPECT_EQ(alerts().value(4), QStringLiteral("Please choose the device(except the channel of DVR)"));
}

}  // namespace
