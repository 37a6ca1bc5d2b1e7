# Fuzz target for the SZQH packet splitter, media record extractor, search
# answers and configuration editors; included by CMakeLists.txt of this
# folder (NPC_FUZZ builds only). The codec is compiled into the target.
add_executable(fuzz_szqh fuzz_szqh.cpp
  ${CMAKE_SOURCE_DIR}/npc/protocols/szqh/NPC_PVM_DP_SZQH_ProPacket.cpp
  ${CMAKE_SOURCE_DIR}/npc/bus/NPC_MON_MediaFrameHead.cpp)
target_compile_options(fuzz_szqh PRIVATE -fsanitize=fuzzer)
target_link_options(fuzz_szqh PRIVATE -fsanitize=fuzzer)
target_link_libraries(fuzz_szqh PRIVATE npc_fuzz_runtime)
