// The settings: defaults and clamps of every key, the integer reading of
// texts, the kept password's move into the credential store, media folders,
// the e-mail check.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/Settings.h"
#include "platform/Version.h"

using namespace npc::platform;
namespace fs = std::filesystem;

// The settings classes reach their values through one shared store and one shared credential
// store. Each test therefore installs a fresh pair, with the ini file in its own folder and the
// credentials in memory, and starts without values from the test before.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("settings_test_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
    setenv("HOME", (root_ / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ini_ = QString::fromStdString((root_ / "settings.ini").string());
    SettingsStore::setShared(std::make_shared<SettingsStore>(ini_));
    creds_ = std::make_shared<MemoryCredentialStore>();
    SettingsStore::setCredentials(creds_);
  }
  void TearDown() override {
    // Both shared objects are released before the folder goes, so no store for a deleted file is
    // left to the next test.
    SettingsStore::setShared(nullptr);
    SettingsStore::setCredentials(nullptr);
    fs::remove_all(root_);
  }
  // Returns the raw text of the ini file, to check what really lies on disk and not what the store
  // would answer. The sync comes first because changed values may still be in memory only. A file
  // that doesn't exist gives an empty string.
  std::string IniText() {
    SettingsStore::shared().sync();
    std::ifstream in(ini_.toStdString());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path root_;
  QString ini_;
  std::shared_ptr<MemoryCredentialStore> creds_;
};

// The reading skips leading blanks, takes one sign and then digits up to the first other
// character, so "0x10" stops at the x and gives 0. A sign must stand directly before its digits:
// "- 5" is 0. Numbers beyond the range of int end at its limits, and a text without a number is 0,
// the same as a real zero.
TEST(NsIntValue, ReadsTheLeadingNumber) {
  const struct {
    const char* text;
    int want;
  } cases[] = {{"8300", 8300},  {" 8300x", 8300}, {"abc", 0},     {"", 0},
               {"-3", -3},      {"+7", 7},        {"  -0012", -12}, {"12 34", 12},
               {"99999999999", 2147483647},       {"-99999999999", -2147483647 - 1},
               {"0x10", 0},     {"\t5", 5},       {"- 5", 0}};
  for (const auto& c : cases) EXPECT_EQ(nsIntValue(QString::fromUtf8(c.text)), c.want) << c.text;
}

TEST_F(SettingsTest, AnEmptyStoreGivesTheDefaults) {
  // Compared with the configured address and not with a literal, so the default may change in one
  // place.
  EXPECT_EQ(ZVServerInfo::serverAddress(), DRFWConfig::serverAddress());
  EXPECT_EQ(ZVServerInfo::serverPort(), QStringLiteral("8300"));
  EXPECT_EQ(nsIntValue(ZVServerInfo::serverPort()), 8300);
  EXPECT_EQ(ZVServerInfo::user(), QString());
  EXPECT_EQ(ZVServerInfo::password(), QString());
  EXPECT_FALSE(ZVServerInfo::isAutoPlay());
  EXPECT_FALSE(ZVServerInfo::isSavePassword());
  EXPECT_EQ(ZVServerInfo::ptzSpeed(), 10);
  EXPECT_EQ(ZVServerInfo::parentNodeId(), 0u);
  EXPECT_FALSE(ConfigParamTool::isAutoPlay());
  EXPECT_EQ(ConfigParamTool::maxSecondRecord(), 900);
  EXPECT_EQ(ConfigParamTool::priority(), 0);
  EXPECT_EQ(ConfigParamTool::appName(), QString::fromUtf8(kAppName));
  EXPECT_FALSE(fs::exists(ini_.toStdString()));  // reading writes nothing
}

// A speed out of range is replaced by the default, not moved to the nearest limit: 0 gives 10, not
// 1. Both ends of the range, 1 and 10, are kept.
TEST_F(SettingsTest, PtzSpeedOutsideOneToTenReadsAsTen) {
  const struct {
    const char* stored;
    int want;
  } cases[] = {{"0", 10}, {"11", 10}, {"-3", 10}, {"7", 7}, {"1", 1}, {"10", 10}, {"abc", 10}};
  for (const auto& c : cases) {
    // Written straight under its key, past any setter, so it is the getter that has to deal with a
    // bad stored value.
    SettingsStore::shared().set(QStringLiteral("serverptzspeed"), QString::fromUtf8(c.stored));
    EXPECT_EQ(ZVServerInfo::ptzSpeed(), c.want) << c.stored;
  }
}

TEST_F(SettingsTest, APortOfLettersReachesTheClientAsZero) {
  // The port is kept as the text that was typed, and turns into a number only where it is used. So
  // the setter accepts letters, and the reader has to expect port 0.
  ZVServerInfo::setServerPort(QStringLiteral("abc"));
  EXPECT_EQ(nsIntValue(ZVServerInfo::serverPort()), 0);
  ZVServerInfo::setServerPort(QStringLiteral(" 8301x"));
  EXPECT_EQ(nsIntValue(ZVServerInfo::serverPort()), 8301);
}

TEST_F(SettingsTest, ValuesSurviveAReopenUnderTheirKeys) {
  ZVServerInfo::setServerAddress(QStringLiteral("127.0.0.2"));
  ZVServerInfo::setUser(QStringLiteral("demo"));
  ZVServerInfo::setIsAutoPlay(true);
  ZVServerInfo::setIsSavePassword(true);
  ZVServerInfo::setParentNodeId(4096);
  // The values differ from the defaults, here 1200 against 900. A value that got lost would
  // otherwise come back as its default and go unnoticed.
  ConfigParamTool::setMaxSecondRecord(1200);
  ConfigParamTool::setPriority(1);
  ConfigParamTool::setIsAutoPlay(true);
  const std::string text = IniText();
  // The key names are spelled out because they are the file format: settings stored under an old
  // name would not be found after a rename.
  for (const char* key : {"serveraddress", "serveruser", "serverautoplay", "serversaved",
                          "parentNodeId", "kMaxMinRecord", "kPriorityType", "kAutoPlay"}) {
    EXPECT_NE(text.find(key), std::string::npos) << key;
  }
  // A second store on the same file replaces the first, so the getters below can answer only from
  // what was written to disk.
  SettingsStore::setShared(std::make_shared<SettingsStore>(ini_));
  EXPECT_EQ(ZVServerInfo::serverAddress(), QStringLiteral("127.0.0.2"));
  EXPECT_EQ(ZVServerInfo::user(), QStringLiteral("demo"));
  EXPECT_TRUE(ZVServerInfo::isAutoPlay());
  EXPECT_TRUE(ZVServerInfo::isSavePassword());
  EXPECT_EQ(ZVServerInfo::parentNodeId(), 4096u);
  EXPECT_EQ(ConfigParamTool::maxSecondRecord(), 1200);
  EXPECT_EQ(ConfigParamTool::priority(), 1);
  EXPECT_TRUE(ConfigParamTool::isAutoPlay());
}

TEST_F(SettingsTest, ThePasswordLivesInTheCredentialStoreOnly) {
  ZVServerInfo::setUser(QStringLiteral("demo"));
  ASSERT_TRUE(ZVServerInfo::setPassword(QStringLiteral("s3cret-pw")));
  EXPECT_EQ(ZVServerInfo::password(), QStringLiteral("s3cret-pw"));
  EXPECT_EQ(IniText().find("s3cret-pw"), std::string::npos);
  // One entry, so the password is really held by the credential store and not just missing from
  // the ini file.
  EXPECT_EQ(creds_->size(), 1u);
  ASSERT_TRUE(ZVServerInfo::setPassword(QString()));  // an empty one removes it
  EXPECT_EQ(creds_->size(), 0u);
  EXPECT_EQ(ZVServerInfo::password(), QString());
  creds_->setAvailable(false);
  EXPECT_FALSE(ZVServerInfo::setPassword(QStringLiteral("x")));  // no keyring: not kept
}

TEST_F(SettingsTest, AnOldPlainPasswordMovesIntoTheCredentialStoreOnce) {
  SettingsStore::shared().set(QStringLiteral("serverpassword"), QStringLiteral("legacy-pw"));
  // This first read does the move: it returns the old text, puts it into the credential store and
  // deletes the key from the settings. The checks after it look at each of these effects.
  EXPECT_EQ(ZVServerInfo::password(), QStringLiteral("legacy-pw"));
  EXPECT_EQ(IniText().find("legacy-pw"), std::string::npos);
  EXPECT_FALSE(SettingsStore::shared().contains(QStringLiteral("serverpassword")));
  EXPECT_EQ(ZVServerInfo::password(), QStringLiteral("legacy-pw"));  // now from the store
  // With no keyring the old text still leaves the file, and is not kept.
  SettingsStore::shared().set(QStringLiteral("serverpassword"), QStringLiteral("legacy-2"));
  // The password moved above is taken out first, while the store still works. The empty result
  // below then shows that the second old text was not kept, with no earlier entry in play.
  creds_->remove("kept-login-password");
  creds_->setAvailable(false);
  EXPECT_EQ(ZVServerInfo::password(), QString());
  EXPECT_EQ(IniText().find("legacy-2"), std::string::npos);
}

TEST_F(SettingsTest, MediaFoldersDefaultUnderDownloadsOrAsChosen) {
  const QString img = FilePathManager::imageFolderPath();
  EXPECT_EQ(img.toStdString(), (root_ / "home" / "Downloads" / kAppName / "Image").string());
  EXPECT_TRUE(fs::is_directory(img.toStdString()));
  EXPECT_EQ(FilePathManager::imageFolderPath(), img);
  // A default stays out of the settings, so only a folder that was really chosen is stored and the
  // default can still follow the Downloads folder.
  EXPECT_FALSE(SettingsStore::shared().contains(QStringLiteral("kImagePath")));  // not written back
  // The folder doesn't exist, yet the stored choice comes back unchanged and is not swapped for
  // the default.
  FilePathManager::saveVideoFolderPath(QStringLiteral("/nonexistent/rec"));
  EXPECT_EQ(FilePathManager::videoFolderPath(), QStringLiteral("/nonexistent/rec"));  // as stored
}

// The part after the last dot needs two to four letters: "cn" and "info" pass, "c" and "abcde"
// don't. The whole text has to match, so a blank at either end is refused and not trimmed away.
TEST(Email, TheCheckOfTheAccountWindows) {
  const struct {
    const char* text;
    bool ok;
  } cases[] = {{"first.last@example.com", true}, {"a@b.cn", true},     {"a_b%+-@x-y.info", true},
               {"user@hostcom", false},           {"user@host.c", false}, {"user@host.abcde", false},
               {"us er@host.com", false},         {" user@host.com", false}, {"user@host.com ", false},
               {"@host.com", false},              {"", false}};
  for (const auto& c : cases) EXPECT_EQ(isValidEmail(QString::fromUtf8(c.text)), c.ok) << c.text;
}
