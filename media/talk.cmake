# Talk capture (Qt Multimedia input or a PCM file), the desktop's sample
# codecs, JPEG snapshots (libjpeg-turbo), the stream speed meter and the free
# disk space.
find_package(Qt6 REQUIRED COMPONENTS Multimedia)
pkg_check_modules(NPC_TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
target_sources(npc_media PRIVATE
  TalkCodec.cpp KXAudioRecorder.cpp KXAudioPlayer.cpp VXImageSave.cpp WBNetworkSpeed.cpp)
target_link_libraries(npc_media PUBLIC npc_msgmodel Qt6::Multimedia PkgConfig::NPC_TURBOJPEG)
