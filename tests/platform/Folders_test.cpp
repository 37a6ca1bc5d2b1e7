// Standard folders follow the XDG variables and are created once.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/Folders.h"
#include "platform/Version.h"
#include "tests/support/TestPaths.h"

using namespace npc::platform;
namespace fs = std::filesystem;

// Each test works in a tree of its own under the temp directory, named by process id so that
// parallel runs don't meet. The folder code is steered there through the environment, so a test
// must set up its files before it asks for a folder.
class FoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("folders_test_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    // Only home is made here. The data and config folders stay absent, so a test that finds the
    // data folder knows that the call created it.
    fs::create_directories(root_ / "home");
    setenv("HOME", (root_ / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(FoldersTest, DataFolderIsUnderXdgDataHomeAndPrivate) {
  const std::string d = Folders::dataFolder();
  EXPECT_EQ(d, (root_ / "data" / kAppName).string());
  struct stat st {};
  ASSERT_EQ(::stat(d.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask drops the file type bits of st_mode and leaves the nine permission bits: 0700 is full
  // access for the owner and none for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(Folders::dataFolder(), d);
}

TEST_F(FoldersTest, MediaFoldersAreMadeUnderDownloads) {
  // xdg-user-dirs names Downloads in the user's config.
  fs::create_directories(root_ / "config");
  // The stream is a temporary, closed at the end of the statement, so the text is on disk before
  // the first lookup reads it.
  std::ofstream(root_ / "config" / "user-dirs.dirs")
      << "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
  const std::string img = Folders::mediaFolder("Image");
  const std::string rec = Folders::mediaFolder("Record");
  EXPECT_EQ(img, (root_ / "home" / "Fetched" / kAppName / "Image").string());
  EXPECT_EQ(rec, (root_ / "home" / "Fetched" / kAppName / "Record").string());
  EXPECT_TRUE(fs::is_directory(img));
  EXPECT_TRUE(fs::is_directory(rec));
  EXPECT_EQ(Folders::mediaFolder("Image"), img);  // the same path, made once
}

TEST_F(FoldersTest, AFolderThatCannotBeMadeIsStillNamed) {
  // A file where the application folder should be.
  fs::create_directories(root_ / "home" / "Downloads");
  // A regular file in the place of a parent makes creation fail for every user, root included,
  // which a permission bit would not.
  std::ofstream(root_ / "home" / "Downloads" / kAppName) << "x";
  const std::string img = Folders::mediaFolder("Image");
  EXPECT_EQ(img, (root_ / "home" / "Downloads" / kAppName / "Image").string());
  EXPECT_FALSE(fs::is_directory(img));
  EXPECT_FALSE(Folders::makePath(img));
}
