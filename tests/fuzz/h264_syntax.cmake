# Fuzz target for the recorder's H.264 syntax readers and the MP4 recorder;
# included by CMakeLists.txt of this folder (NPC_FUZZ builds only). The
# three sources are compiled into the target.
add_executable(fuzz_h264_syntax fuzz_h264_syntax.cpp
  ${CMAKE_SOURCE_DIR}/media/H264Syntax.cpp
  ${CMAKE_SOURCE_DIR}/media/MP4Chunk.cpp
  ${CMAKE_SOURCE_DIR}/media/MP4Maker.cpp)
target_compile_options(fuzz_h264_syntax PRIVATE -fsanitize=fuzzer)
target_link_options(fuzz_h264_syntax PRIVATE -fsanitize=fuzzer)
target_link_libraries(fuzz_h264_syntax PRIVATE npc_fuzz_runtime)
