// Talk without an input device: a clear error from start, not a crash or a
// hang. Kept out of the ThreadSanitizer stage: the desktop's audio libraries
// (uninstrumented) lock with primitives it cannot see.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "media/KXAudioRecorder.h"

TEST(KXAudioRecorder, NoInputDeviceIsAClearErrorFromStart) {
  int argc = 1;
  char name[] = "Talk_test";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  if (HaveDefaultAudioInput()) GTEST_SKIP() << "this machine has an audio input";
  KXAudioRecorder rec;  // the desktop's default input
  EXPECT_EQ(rec.start(11), -1);
  EXPECT_FALSE(rec.isRunning());
}

