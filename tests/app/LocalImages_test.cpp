// The snapshot window's logic under the offscreen platform: which files of
// the snapshot folder are shown, removing and moving items, opening only an
// activated regular file through the workspace seam, the folder read again
// after main-window resizes (at most once per 200 ms), and thumbnails decoded
// at their size on worker threads, checked against ImageMagick.
#include <gtest/gtest.h>

#include <QApplication>
#include <QIcon>
#include <QSignalSpy>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "app/ImageWindowController.h"
#include "app/LocalImageViewControllerEx.h"
#include "app/ThumbnailLoader.h"
#include "platform/NotificationCenter.h"
#include "platform/Settings.h"
#include "platform/Workspace.h"
#include "tests/app/AppTestSupport.h"
#include "tests/media/MediaTestUtil.h"
#include "tests/support/NeedTool.h"
#include "tests/support/TestPaths.h"

using namespace vigil;
using npc::test::media::Quote;
using npc::test::media::RunOutput;
using npc::test::media::RunShell;

namespace {

// Fixture whose tests fill a temporary snapshot folder first and only then build a window or
// controller, because the controller reads the folder as it is constructed. SetUp points the saved
// image and video folders into the sandbox and swaps the workspace's opener for one that records
// paths, so a test can tell what would have been opened without starting a program.
class LocalImages : public ::testing::Test {
 protected:
  void SetUp() override {
    NPC_NEED_TOOL(npc::test::HaveTool("ffmpeg"), "ffmpeg");
    folder = sandbox.dir.filePath("Image").toStdString();
    mkdir(folder.c_str(), 0700);
    npc::platform::FilePathManager::saveImageFolderPath(QString::fromStdString(folder));
    npc::platform::FilePathManager::saveVideoFolderPath(sandbox.dir.filePath("Record"));
    mkdir(sandbox.dir.filePath("Record").toUtf8().constData(), 0700);
    // Returning true makes openFile and openFolder report success whenever a path gets this far,
    // so a false result means the path was refused before the opener was called.
    npc::platform::Workspace::setOpener([this](const QUrl& u) {
      opened.push_back(u.toLocalFile().toStdString());
      return true;
    });
  }
  // The opener captured this fixture, so it has to go before the fixture does; a later call would
  // otherwise write to a destroyed vector.
  void TearDown() override { npc::platform::Workspace::setOpener({}); }

  // A picture made by ffmpeg (the format from the extension unless given).
  std::string Make(const std::string& name, const std::string& size = "160x120",
                   const std::string& format = "") {
    const std::string path = folder + "/" + name;
    // Naming the muxer and encoder lets a test put real picture data under a name such as
    // g.jpeg.txt, whose ending tells ffmpeg nothing. A failed run is recorded as a test failure,
    // yet the path is still returned.
    EXPECT_EQ(RunShell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=" + size +
                       " -frames:v 1 " + (format.empty() ? "" : "-f image2 -c:v " + format + " ") +
                       Quote(path)),
              0);
    return path;
  }

  std::vector<std::string> Titles(const LocalImageViewControllerEx& v) {
    std::vector<std::string> out;
    for (const LocalFileItemRef& i : v.images()) out.push_back(i->imageTitle().toStdString());
    return out;
  }

  test::AppSandbox sandbox;
  std::string folder;
  // Local paths in the order the opener received them; tests clear it between steps.
  std::vector<std::string> opened;
};

TEST_F(LocalImages, OnlyTheFoldersOwnJpegPngAndBmpFilesAreShown) {
  struct File {
    const char* name;
    const char* format;
    bool shown;
  };
  // Every entry holds a real picture, so only its name can keep it out. The endings are matched by
  // case, and c.jpg is left out although its data is of the same kind as b.jpeg's.
  const File files[] = {
      {"a.JPEG", "mjpeg", false}, {"b.jpeg", "mjpeg", true}, {"c.jpg", "mjpeg", false},
      {"d.png", "png", true},     {"e.bmp", "bmp", true},    {"f.PNG", "png", false},
      {"g.jpeg.txt", "mjpeg", false},
  };
  for (const File& f : files) Make(f.name, "64x48", f.format);
  mkdir((folder + "/sub").c_str(), 0700);
  Make("sub/h.jpeg", "64x48", "mjpeg");                     // not descended into
  // This folder and the link below carry accepted endings, so they show that the kind of entry is
  // checked as well as the name.
  mkdir((folder + "/folder.png").c_str(), 0700);             // a folder
  ASSERT_EQ(symlink((folder + "/b.jpeg").c_str(), (folder + "/link.jpeg").c_str()), 0);
  ImageWindowController window;
  EXPECT_EQ(window.windowTitle(), QStringLiteral("Review Images"));
  LocalImageViewControllerEx& v = *window.imageViewController();
  EXPECT_EQ(Titles(v), (std::vector<std::string>{"b.jpeg", "d.png", "e.bmp"}));
  EXPECT_EQ(v.imageBrowser()->model()->rowCount(), 3);
  EXPECT_EQ(v.localRECButton()->text(), QStringLiteral("Local record"));
  const LocalFileItemRef b = v.imageBrowserItemAtIndex(0);
  struct stat st {};
  ASSERT_EQ(stat((folder + "/b.jpeg").c_str(), &st), 0);
  EXPECT_EQ(b->fileSize(), st.st_size);
  EXPECT_EQ(b->imageRepresentation().toStdString(), folder + "/b.jpeg");
  // The length is that of the whole path, not of the title.
  EXPECT_EQ(b->fileNameLength(), static_cast<int>((folder + "/b.jpeg").size()));
}

TEST_F(LocalImages, MovesPutTheItemsAsOneBlockBeforeTheTarget) {
  for (const char* n : {"0.png", "1.png", "2.png", "3.png", "4.png"}) Make(n, "16x16");
  struct Move {
    std::set<int> moved;
    // An index into the list as it was before the move; 5, one past the last row, appends.
    int to;
    std::vector<std::string> order;
  };
  // The block lands at the target less the number of moved items below it. For {0, 2} to 2, one
  // moved item lies below 2, so the block goes in at 1 among the remaining 1, 3, 4, giving 1, 0,
  // 2, 3, 4. The set sorts its indexes, so {4, 0} moves as 0, 4.
  const Move moves[] = {
      {{0, 1}, 3, {"2", "0", "1", "3", "4"}}, {{3, 4}, 0, {"3", "4", "0", "1", "2"}},
      {{1}, 5, {"0", "2", "3", "4", "1"}},    {{0, 2}, 2, {"1", "0", "2", "3", "4"}},
      {{4, 0}, 2, {"1", "0", "4", "2", "3"}}, {{2}, 2, {"0", "1", "2", "3", "4"}},
  };
  for (const Move& m : moves) {
    // A new controller reads the folder again, so each case starts from 0 to 4 whatever the
    // previous one did.
    LocalImageViewControllerEx v;
    EXPECT_TRUE(v.imageBrowserMoveItemsAtIndexes(m.moved, m.to));
    std::vector<std::string> got;
    for (const std::string& t : Titles(v)) got.push_back(t.substr(0, 1));
    EXPECT_EQ(got, m.order) << "to " << m.to;
    EXPECT_EQ(v.imageBrowser()->model()->rowCount(), 5);
  }
}

TEST_F(LocalImages, RemovedItemsKeepTheirFilesAndComeBackOnceAfterResizes) {
  for (const char* n : {"a.png", "b.png", "c.png"}) Make(n, "16x16");
  LocalImageViewControllerEx v;
  ASSERT_EQ(v.folderReads(), 1);
  v.imageBrowser()->selectionModel()->select(v.imageBrowser()->model()->index(1, 0),
                                             QItemSelectionModel::Select);
  QTest::keyClick(v.imageBrowser(), Qt::Key_Delete);
  EXPECT_EQ(Titles(v), (std::vector<std::string>{"a.png", "c.png"}));
  // The file has to survive the removal, since the next folder read lists the item again from it.
  EXPECT_EQ(access((folder + "/b.png").c_str(), F_OK), 0);
  // A burst of resize notices reads the folder once, later; the item is back.
  npc::platform::NotificationCenter& c = npc::platform::NotificationCenter::defaultCenter();
  for (int i = 0; i < 20; ++i) c.post(npc::platform::Notifications::kWindowDidResize);
  // Still one read, because the notices only schedule it and no events have been processed since
  // the burst.
  EXPECT_EQ(v.folderReads(), 1);
  ASSERT_TRUE(test::WaitFor([&] { return v.folderReads() == 2; }));
  EXPECT_EQ(Titles(v), (std::vector<std::string>{"a.png", "b.png", "c.png"}));
  // One more notice gives one more read: the burst gave no second one.
  c.post(npc::platform::Notifications::kWindowDidResize);
  // Waiting for three or more lets an extra read end the wait too, and the exact check below then
  // reports it.
  ASSERT_TRUE(test::WaitFor([&] { return v.folderReads() >= 3; }));
  EXPECT_EQ(v.folderReads(), 3);
}

TEST_F(LocalImages, OnlyAnActivatedRegularFileIsOpenedAndOnlyTheFirstSelected) {
  const std::string a = Make("a.jpeg", "32x24", "mjpeg");
  const std::string b = Make("b.jpeg", "32x24", "mjpeg");
  LocalImageViewControllerEx v;
  QListView* list = v.imageBrowser();
  list->show();
  // Selecting opens nothing.
  list->selectionModel()->select(list->model()->index(1, 0), QItemSelectionModel::Select);
  list->selectionModel()->select(list->model()->index(0, 0), QItemSelectionModel::Select);
  // Row 1 was selected first and is now current as well, while NoUpdate leaves both rows selected.
  // Opening a.jpeg therefore proves that the lowest selected row wins, not the earliest chosen or
  // the current one.
  list->selectionModel()->setCurrentIndex(list->model()->index(1, 0), QItemSelectionModel::NoUpdate);
  EXPECT_TRUE(opened.empty());
  // Enter opens the first selected item only.
  QTest::keyClick(list, Qt::Key_Return);
  EXPECT_EQ(opened, std::vector<std::string>{a});
  // The workspace opens regular files and folders only, never through a link.
  opened.clear();
  ASSERT_EQ(symlink(b.c_str(), (folder + "/link.jpeg").c_str()), 0);
  mkdir((folder + "/dir.jpeg").c_str(), 0700);
  struct Case {
    std::string path;
    bool file;
    bool opens;
  };
  // The middle field picks openFile or openFolder. The link is refused by both, and a folder is
  // refused as a file even when named like a picture.
  const Case cases[] = {
      {b, true, true},
      {folder + "/link.jpeg", true, false},
      {folder + "/dir.jpeg", true, false},
      {folder + "/missing.jpeg", true, false},
      {folder, false, true},
      {folder + "/link.jpeg", false, false},
  };
  for (const Case& c : cases) {
    const bool r = c.file ? npc::platform::Workspace::openFile(c.path)
                          : npc::platform::Workspace::openFolder(c.path);
    EXPECT_EQ(r, c.opens) << c.path;
  }
  // Refused paths must not reach the opener at all, besides returning false.
  EXPECT_EQ(opened, (std::vector<std::string>{b, folder}));
  // The button shows the recording folder.
  opened.clear();
  v.localRECButton()->click();
  EXPECT_EQ(opened, std::vector<std::string>{sandbox.dir.filePath("Record").toStdString()});
}

TEST_F(LocalImages, ThumbnailsAreDecodedAtTheirSizeOffTheMainThread) {
  NPC_NEED_TOOL(npc::test::HaveTool("identify") && npc::test::HaveTool("convert"), "ImageMagick");
  const std::string big = Make("big.jpeg", "640x480", "mjpeg");
  // ImageMagick's view of the file and of the same picture at 128 pixels.
  EXPECT_EQ(RunOutput("identify -format '%w %h' " + Quote(big)), "640 480");
  // PPM is uncompressed, so the reference gains no second round of JPEG loss.
  const std::string ref = sandbox.dir.filePath("ref.ppm").toStdString();
  ASSERT_EQ(RunShell("convert " + Quote(big) + " -resize 128x128 " + Quote(ref)), 0);
  const QImage want(QString::fromStdString(ref));
  // The longer side becomes 128 and the other follows the aspect ratio: 480 * 128 / 640 = 96.
  ASSERT_EQ(want.size(), QSize(128, 96));

  const QImage got = ThumbnailLoader::readScaled(big, 128);
  ASSERT_EQ(got.size(), QSize(128, 96));
  // testsrc's colour areas agree away from their edges.
  int close = 0, n = 0;
  // The grid has 15 columns and 11 rows, 165 points, of which more than 132 must match. The slack
  // covers points near colour edges, where two scalers blend differently.
  for (int y = 4; y < 92; y += 8)
    for (int x = 4; x < 124; x += 8, ++n) {
      const QColor p = got.pixelColor(x, y), q = want.pixelColor(x, y);
      close += std::abs(p.red() - q.red()) < 40 && std::abs(p.green() - q.green()) < 40 &&
               std::abs(p.blue() - q.blue()) < 40;
    }
  EXPECT_GT(close, n * 8 / 10);
  // Smaller files are not blown up; links and non-files are not read.
  EXPECT_EQ(ThumbnailLoader::readScaled(big, 1024).size(), QSize(640, 480));
  ASSERT_EQ(symlink(big.c_str(), (folder + "/link.jpeg").c_str()), 0);
  EXPECT_TRUE(ThumbnailLoader::readScaled(folder + "/link.jpeg", 128).isNull());
  EXPECT_TRUE(ThumbnailLoader::readScaled(folder, 128).isNull());
  std::ofstream(folder + "/bad.jpeg") << "not a picture";
  EXPECT_TRUE(ThumbnailLoader::readScaled(folder + "/bad.jpeg", 128).isNull());

  // In the browser the placeholder comes first; the thumbnail follows.
  ImageWindowController window;
  LocalImageViewControllerEx& v = *window.imageViewController();
  QAbstractItemModel* m = v.imageBrowser()->model();
  // bad.jpeg is listed although it cannot be decoded, since listing doesn't look at the contents;
  // link.jpeg is not.
  ASSERT_EQ(m->rowCount(), 2);  // bad.jpeg, big.jpeg
  const int bigRow = 1;
  ASSERT_EQ(v.images()[bigRow]->imageTitle(), QStringLiteral("big.jpeg"));
  // Set before any icon is asked for, so that the thumbnail is decoded at the small size.
  v.zoomSlider()->setValue(0);  // the smallest icons: thumbnails of 64 pixels
  EXPECT_EQ(v.imageBrowser()->iconSize(), QSize(LocalImageViewControllerEx::kMinIcon,
                                                LocalImageViewControllerEx::kMinIcon));
  // Watching starts before the first request for the icon, so the notice of the finished thumbnail
  // can't be missed.
  QSignalSpy changed(m, &QAbstractItemModel::dataChanged);
  const QIcon first = m->data(m->index(bigRow, 0), Qt::DecorationRole).value<QIcon>();
  EXPECT_EQ(first.pixmap(QSize(64, 48)).toImage().pixelColor(0, 0), QColor(222, 222, 222));
  ASSERT_TRUE(test::WaitFor([&] { return changed.count() > 0; }));
  const QIcon thumb = m->data(m->index(bigRow, 0), Qt::DecorationRole).value<QIcon>();
  // 640x480 fitted into 64 pixels gives 64x48, and the icon carries that one size.
  EXPECT_EQ(thumb.availableSizes(), QList<QSize>{QSize(64, 48)});
}

}  // namespace
