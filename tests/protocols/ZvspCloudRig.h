// A ZVSP camera behind the cloud of the NAT test network
// (tests/net/natnet-run): the cloud and relay simulators in the servers'
// namespace, the device agent registering the camera's id from behind the
// cone NAT, and the real bus in the client's namespace logged in at the
// cloud. Over the TCP and the UDP relay the relay simulator is the device's
// link end and carries every link to the camera simulator; over the punched
// path the agent is.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "npc/bus/NPC_NXTP_SynServer.h"
#include "tests/support/PeerProcess.h"

namespace npc::test {

constexpr const char* kCloudServerIp = "10.252.0.2";

// The NAT test network's name; empty outside it.
inline std::string NatNet() {
  const char* v = std::getenv("NPC_NATNET");
  return v ? v : "";
}

// How the device session to the camera goes.
enum class CloudPath { kTcpRelay, kPunched, kUdpRelay };

inline const char* CloudPathName(CloudPath p) {
  return p == CloudPath::kTcpRelay ? "TcpRelay" : p == CloudPath::kPunched ? "Punched" : "UdpRelay";
}

class ZvspCloudRig {
 public:
  ~ZvspCloudRig() { StopBus(); }

  // camAddr: the camera simulator (ADDR:PORT in the servers' namespace) that
  // the device's link end takes each link to; devId: the camera's cloud id;
  // agentExtra: more options of the device agent. Use under
  // ASSERT_NO_FATAL_FAILURE.
  void Start(CloudPath path, const std::string& camAddr, const std::string& devId,
             const std::vector<std::string>& agentExtra = {}) {
    path_ = path;
    const std::string net = NatNet();
    ASSERT_FALSE(net.empty());
    const std::string ip = kCloudServerIp;
    relay = std::make_unique<PeerProcess>(
        "relay_server.py", std::vector<std::string>{"--netns", net + "-s", "--host", ip, "--bridge", camAddr});
    ASSERT_TRUE(relay->started());
    std::vector<std::string> s = {"--netns", net + "-s", "--host", ip, "--auth", ip + ":8300",
                                  "--relay", ip + ":" + std::to_string(relay->port(0)),
                                  "--udp-relay", ip + ":" + std::to_string(relay->port(1))};
    if (path == CloudPath::kTcpRelay) {
      for (const std::string& a : {std::string("--relay-direct"), devId, std::string("--dev-mode"), devId + "=3"})
        s.push_back(a);
    } else {
      // Punching has all the time it needs; the UDP relay is asked for by the bus.
      s.push_back("--punch");
      s.push_back("30");
    }
    server = std::make_unique<PeerProcess>("p2p_server/main.py", s);
    ASSERT_TRUE(server->started());
    std::vector<std::string> a = {"--server", ip + ":" + std::to_string(server->port(0)), "--id", devId,
                                  "--netns", net + "-d1"};
    if (path == CloudPath::kPunched) {
      a.push_back("--bridge");
      a.push_back(camAddr);
    }
    a.insert(a.end(), agentExtra.begin(), agentExtra.end());
    agent = std::make_unique<PeerProcess>("p2p_device.py", a);
    ASSERT_TRUE(agent->started());
    ASSERT_TRUE(server->WaitForLine("DEVICE " + devId, 10000));

    const NPC_USHORT sp = NPC_USHORT(server->port(0));
    syn = NPC_F_NXTP_SYN_CreateProtocolBusServer(0, kCloudServerIp, sp, kCloudServerIp, sp, "old-flag", 3, 4,
                                                 "user-1", 7, "client-1", 0, 0, nullptr, nullptr);
    ASSERT_NE(syn, nullptr);
    if (path == CloudPath::kUdpRelay) {
      ASSERT_EQ(NPC_F_NXTP_SYN_SetUdpTransConn(syn, 1), 1);
    }
    for (int i = 0; i < 2000 && NPC_F_NXTP_SYN_QueryServerConnState(syn) != 2; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(NPC_F_NXTP_SYN_QueryServerConnState(syn), 2);
  }
  void StopBus() {
    if (syn) NPC_F_NXTP_SYN_DestroyProtocolBusServer(syn);
    syn = nullptr;
  }
  // The device's end of the links: the agent on the punched path, else the relay.
  PeerProcess& LinkEnd() { return path_ == CloudPath::kPunched ? *agent : *relay; }

  NPC_HANDLE syn = nullptr;
  std::unique_ptr<PeerProcess> relay, server, agent;

 private:
  CloudPath path_ = CloudPath::kTcpRelay;
};

}  // namespace npc::test
