// Whether a live pane shows a clip: its picture as the video surface drew it,
// against ffmpeg's picture of the clip scaled to the pane.
#pragma once

#include <QApplication>
#include <QImage>

#include <string>

#include "media/OpenDisplay.h"
#include "tests/app/ScreenTestSupport.h"
#include "tests/media/MediaTestUtil.h"

namespace vigil::test {

// The pane's middle (away from the overlays) matches the reference frame
// (YUYV 4:2:2, w x h); on a mismatch why says so and the grab is kept in dir.
inline bool PaneShowsClip(OpenDisplay* pane, const std::string& dir, const uint8_t* yuyv, int w, int h,
                          const std::string& label, std::string* why) {
  pane->update();
  QApplication::processEvents();
  const QImage shot = pane->grabFramebuffer().convertToFormat(QImage::Format_RGB32);
  const int pw = shot.width(), ph = shot.height();
  if (pw < 40 || ph < 60) {
    *why = label + " is " + std::to_string(pw) + "x" + std::to_string(ph);
    return false;
  }
  const npc::test::media::Bytes expect = npc::test::media::PaneRgbReference(dir, yuyv, w, h, pw, ph);
  const double share = MatchShare(shot, expect, QRect(4, 24, pw - 8, ph - 48), pw, 24);
  if (share < 0.85) {
    *why = label + " matches " + std::to_string(share);
    shot.save(QString::fromStdString(dir + "/" + label + "_last.png"));
    return false;
  }
  return true;
}

}  // namespace vigil::test
