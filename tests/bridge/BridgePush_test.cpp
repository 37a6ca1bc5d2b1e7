// The bridge's push poll through the real library against the account-server
// simulator: a node the server pushes as deleted leaves the client's tree,
// a node it pushes as added joins it, and each change is announced with
// "kDeviceUpdateNotification" on the main queue.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "bridge/VXSClient.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "platform/NotificationCenter.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TestPaths.h"

using npc::test::PeerProcess;

namespace {

// One control command to the simulator; its one-line reply.
std::string Control(int port, const std::string& command) {
  // Each command gets its own connection, closed on every path out. Failures come back as text
  // that does not start with "OK", so the caller's prefix check catches them and prints the
  // reason.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return "connect failed";
  }
  const std::string line = command + "\n";
  if (write(fd, line.data(), line.size()) != ssize_t(line.size())) {
    close(fd);
    return "write failed";
  }
  // Reads byte by byte up to the newline, which is dropped. End of stream or a read error also
  // ends the loop, and what has arrived so far is returned.
  std::string reply;
  char ch = 0;
  while (read(fd, &ch, 1) == 1 && ch != '\n') reply += ch;
  close(fd);
  return reply;
}

// The condition is tested before the time, so one that already holds returns true at once, even
// with ms at 0.
bool WaitFor(const std::function<bool()>& cond, int ms) {
  QElapsedTimer t;
  t.start();
  while (!cond()) {
    if (t.elapsed() > ms) return false;
    // Notifications arrive through the main queue, so the wait has to run the event loop. A plain
    // sleep here would leave the update count at 0 until the time ran out.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// The node of that name anywhere in the tree (0xFFFFFFFF when none).
uint32_t FindNode(const VXSDevNodeArray& nodes, const std::string& name) {
  // Depth first: a node's own name is compared before its children, and the first match wins. A
  // subtree without the name returns 0xFFFFFFFF, which sends the search on to the next sibling.
  for (const VXSDevNodeRef& n : nodes) {
    if (n->nodeName == name) return n->nodeId;
    if (n->childNodes) {
      const uint32_t id = FindNode(*n->childNodes, name);
      if (id != 0xFFFFFFFFu) return id;
    }
  }
  return 0xFFFFFFFFu;
}

uint32_t NodeNamed(VXSClient& c, const std::string& name) {
  const VXSDevNodeArrayRef top = c.deviceList();
  // The lock is held until the return value has been computed, so the push poll cannot change the
  // tree during the recursion. A null list counts as "not found".
  auto lock = c.lockTree();
  return top ? FindNode(*top, name) : 0xFFFFFFFFu;
}

}  // namespace

TEST(BridgePush, PushedChangesReachTheTreeAndAreAnnounced) {
  NPC_F_LOG_SR_SetIfWriteLogToFile(NPC_FALSE);
  const std::string data = npc::test::MakeScratchDir("bridge_push");
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  PeerProcess server("account_server/main.py", {"--demo", "--ctl-port", "0"});
  ASSERT_TRUE(server.started());
  ASSERT_GT(server.port(1), 0);
  int updates = 0;
  npc::platform::NotificationCenter& nc = npc::platform::NotificationCenter::defaultCenter();
  // The callback refers to updates, so the token is declared after it and is destroyed before it.
  npc::platform::ObserverToken token(
      nc, nc.addObserver(npc::platform::Notifications::kDeviceUpdate,
                         [&](const npc::platform::Notification&) { ++updates; }));
  VXSClient& c = VXSClient::shareClient();
  ASSERT_EQ(c.initClient(), 0);
  c.setAddress("127.0.0.1");
  c.setPort(static_cast<uint32_t>(server.port()));
  c.setLanguage("English");
  c.setCustomFlag("macclient");
  c.setDeviceFlag("bridge-push-test");
  c.startServer();
  ASSERT_EQ(c.loginWithUser("demo", "demo1234"), 0);
  ASSERT_EQ(c.fetchDeviceList(), 0);
  // Both ids are read before the first push: the delete command names the door by its id, and the
  // add command needs the shop's id as the new node's parent.
  const uint32_t door = NodeNamed(c, "Door IPC");
  const uint32_t shop = NodeNamed(c, "Shop");
  ASSERT_NE(door, 0xFFFFFFFFu);
  c.startPushMessage();

  const std::string del = Control(server.port(1), "push del {\"node\": " + std::to_string(door) + "}");
  // rfind with position 0 matches only at the start, so this asks whether the reply begins with
  // "OK".
  ASSERT_EQ(del.rfind("OK", 0), 0u) << del;
  // The tree and the announcement are waited for separately, since the changed tree can be visible
  // before the main queue has delivered the notification.
  EXPECT_TRUE(WaitFor([&] { return NodeNamed(c, "Door IPC") == 0xFFFFFFFFu; }, 10000));
  EXPECT_TRUE(WaitFor([&] { return updates >= 1; }, 5000));

  const std::string add = Control(server.port(1), "push devn {\"kind\": 0, \"node\": 777001, \"parent\": " +
                                                      std::to_string(shop) + ", \"type\": 3, \"name\": \"Back IPC\"}");
  ASSERT_EQ(add.rfind("OK", 0), 0u) << add;
  // Comparing with the pushed id shows that the name belongs to the node just added, not merely
  // that some node carries it.
  EXPECT_TRUE(WaitFor([&] { return NodeNamed(c, "Back IPC") == 777001u; }, 10000));
  EXPECT_TRUE(WaitFor([&] { return updates >= 2; }, 5000));
  c.stopPushMessage();
  c.unInitClient();
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QCoreApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
