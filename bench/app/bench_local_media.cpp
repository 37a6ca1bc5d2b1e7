// The record and snapshot windows over large folders, in this process under
// the offscreen platform:
//   - recordings: 10,000 MP4 names of the day in 1,000 nested folders (with
//     as many of other days and other extensions beside them); the time from
//     the search to the filled list, against `find` matching the same names
//     (whole process);
//   - snapshots: 5,000 JPEGs of 640x480 (ffmpeg) in one folder; the time
//     from opening the browser to its filled list, and to every thumbnail
//     (128 pixels, on the loader's worker threads), against ImageMagick's
//     `identify` reading the same files (whole process).
// Medians of several rounds; the last line is the thumbnails against
// identify (below 1: ours faster).
// Usage: local_media_bench [rounds, default 5] (ffmpeg, find, identify).
#include <sys/stat.h>

#include <QApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/LocalImageViewControllerEx.h"
#include "app/RecQueryViewController.h"
#include "app/ThumbnailLoader.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "platform/Settings.h"
#include "tests/media/MediaTestUtil.h"

using npc::test::media::Quote;
using npc::test::media::RunShell;
using Clock = std::chrono::steady_clock;
using namespace vigil;

namespace {

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double Shell(const std::string& cmd) {
  const auto t0 = Clock::now();
  if (RunShell(cmd) != 0) std::fprintf(stderr, "failed: %s\n", cmd.c_str());
  return Seconds(t0, Clock::now());
}

void Touch(const std::string& path) { std::ofstream(path) << "x"; }

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  NPC_F_LOG_SR_SetIfShowLog(NPC_FALSE);
  NPC_F_LOG_SR_SetIfWriteLogToFile(NPC_FALSE);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string base = std::filesystem::absolute("bench-scratch/local_media").string();
  std::filesystem::remove_all(base);
  const std::string rec = base + "/Record", img = base + "/Image";
  std::filesystem::create_directories(rec);
  std::filesystem::create_directories(img);
  auto settings = std::make_shared<npc::platform::SettingsStore>(QString::fromStdString(base + "/s.ini"));
  npc::platform::SettingsStore::setShared(settings);
  npc::platform::FilePathManager::saveVideoFolderPath(QString::fromStdString(rec));
  npc::platform::FilePathManager::saveImageFolderPath(QString::fromStdString(img));

  // 10 x 10 x 10 folders, 10 recordings of the day in each, and the same
  // number of other days' and other extensions'.
  int made = 0;
  for (int a = 0; a < 10; ++a)
    for (int b = 0; b < 10; ++b)
      for (int c = 0; c < 10; ++c) {
        const std::string d = rec + "/Dev" + std::to_string(a) + "/Cam" + std::to_string(b) + "/" +
                              std::to_string(c);
        std::filesystem::create_directories(d);
        for (int i = 0; i < 10; ++i, ++made) {
          char t[16];
          std::snprintf(t, sizeof t, "%02d%02d%02d", (made / 3600) % 24, (made / 60) % 60, made % 60);
          Touch(d + "/Front-Door-20240102-" + t + ".mp4");
          Touch(d + "/Front-Door-20240103-" + t + ".mp4");
          Touch(d + "/Front-Door-20240102-" + t + ".txt");
        }
      }
  // 5,000 JPEGs of one 640x480 picture.
  if (RunShell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=640x480 -frames:v 1 -q:v 3 " +
               Quote(base + "/one.jpeg")) != 0) {
    std::fprintf(stderr, "ffmpeg is needed\n");
    return 1;
  }
  for (int i = 0; i < 5000; ++i)
    std::filesystem::copy_file(base + "/one.jpeg", img + "/Cam-20240102-" + std::to_string(100000 + i) + ".jpeg");
  std::printf("made %d recordings of the day in 1000 folders (%d files in all) and 5000 JPEGs of 640x480\n",
              made, made * 3);

  std::vector<double> list, find, images, thumbs, identify;
  size_t listed = 0;
  for (int r = 0; r < rounds; ++r) {
    {
      RecQueryViewController q;
      q.startDatePicker()->setDate(QDate(2024, 1, 2));
      const auto t0 = Clock::now();
      q.searchBt()->click();
      list.push_back(Seconds(t0, Clock::now()));
      listed = q.localFiles().size();
    }
    find.push_back(Shell("find " + Quote(rec) + " -type f -name '*-20240102-*.mp4' > /dev/null"));
    {
      const auto t0 = Clock::now();
      LocalImageViewControllerEx v;
      images.push_back(Seconds(t0, Clock::now()));
      // Every thumbnail, as a browser scrolled over them all asks.
      ThumbnailLoader loader;
      size_t done = 0;
      loader.ready = [&done](const std::string&, int, const QImage&) { ++done; };
      const auto t1 = Clock::now();
      // The loader keeps at most kMaxPending requests, as a view scrolled page by page keeps
      // fewer: ask for more as thumbnails come.
      const std::vector<LocalFileItemRef>& all = v.images();
      size_t next = 0;
      while (done < all.size()) {
        while (next < all.size() && loader.pending() < ThumbnailLoader::kMaxPending / 2)
          loader.request(all[next++]->nativePath(), 128);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      }
      thumbs.push_back(Seconds(t1, Clock::now()) + images.back());
    }
    identify.push_back(Shell("identify -format '%w %h\\n' " + Quote(img) + "/*.jpeg > /dev/null"));
  }
  std::printf("recordings listed: %zu (want %d)\n", listed, made);
  std::printf("recordings of a day, search to filled list: %.1f ms; find: %.1f ms; ratio %.2f\n",
              Median(list) * 1e3, Median(find) * 1e3, Median(list) / Median(find));
  std::printf("snapshots, open to filled list: %.1f ms\n", Median(images) * 1e3);
  std::printf("snapshots, open to every thumbnail (%d threads): %.0f ms; identify: %.0f ms\n",
              ThumbnailLoader().thumbnailThreads(), Median(thumbs) * 1e3, Median(identify) * 1e3);
  std::printf("thumbnails of 5000 JPEGs against identify: %.2f\n", Median(thumbs) / Median(identify));
  std::filesystem::remove_all(base);
  return 0;
}
