// The client identity is a keyed hash of the machine id: stable, private,
// never the id itself.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <QMessageAuthenticationCode>

#include <cstdio>
#include <fstream>
#include <string>

#include "platform/Identity.h"

using npc::platform::PlatformIdentity;

TEST(PlatformIdentity, IsAKeyedHashNeverTheMachineId) {
  const std::string mid = "0123456789abcdef0123456789abcdef";
  const std::string id = PlatformIdentity::fromMachineId(mid);
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(id, mid);
  EXPECT_EQ(PlatformIdentity::fromMachineId(mid), id);  // stable
  EXPECT_NE(PlatformIdentity::fromMachineId("0123456789abcdef0123456789abcdee"), id);
  // Not the plain digest of the id either (anyone could compute that).
  const QByteArray plain =
      QCryptographicHash::hash(QByteArray::fromStdString(mid), QCryptographicHash::Sha256).toHex();
  EXPECT_NE(plain.left(32).toStdString(), id);
  EXPECT_EQ(PlatformIdentity::fromMachineId(""), "");
}

TEST(PlatformIdentity, ClientIdComesFromThisMachineOrTheOverride) {
  std::ifstream in("/etc/machine-id");
  std::string mid;
  std::getline(in, mid);
  if (!mid.empty()) {
    EXPECT_EQ(PlatformIdentity::clientId(), PlatformIdentity::fromMachineId(mid));
    EXPECT_EQ(PlatformIdentity::clientId().find(mid), std::string::npos);
  }
  PlatformIdentity::setOverride("fixed-test-id");
  EXPECT_EQ(PlatformIdentity::clientId(), "fixed-test-id");
  PlatformIdentity::setOverride("");
}
