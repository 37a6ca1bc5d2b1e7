// The audio player without an output device: a clear error from play, not a
// crash. Kept out of the ThreadSanitizer stage: the desktop's audio libraries
// (uninstrumented) lock with primitives it cannot see.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "media/KXAudioPlayer.h"

TEST(KXAudioPlayer, NoOutputDeviceIsAClearErrorFromPlay) {
  int argc = 1;
  char name[] = "AudioPlayerDevice_test";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  if (HaveDefaultAudioOutput()) GTEST_SKIP() << "this machine has an audio output";
  KXAudioPlayer player;  // the desktop's default output
  EXPECT_EQ(player.play(), -1);
  EXPECT_FALSE(player.isRunning());
}

TEST(KXAudioPlayer, WithoutAnApplicationThereIsNoOutput) {
  EXPECT_FALSE(HaveDefaultAudioOutput());
  KXAudioPlayer player;
  EXPECT_EQ(player.play(), -1);
}
