# Stream parser throughput against memchr and ffmpeg (a plain program that
# prints its numbers); it uses the test helpers, so it needs the tests built.
if(TARGET npc_media_test_util)
  npc_add_bench(bench_streamparser SOURCES media/bench_streamparser.cpp
                DEPS npc_streamparser npc_media_test_util)
  target_compile_definitions(bench_streamparser PRIVATE NPC_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endif()
