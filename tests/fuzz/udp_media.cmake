# Fuzz target for the reassembly of UDP media datagrams (built with
# -DNPC_FUZZ=ON and clang); every source it tests is compiled in.
if(NPC_FUZZ)
  add_executable(fuzz_udp_media
    fuzz_udp_media.cpp
    ${CMAKE_SOURCE_DIR}/npc/bus/NPC_NXTP_UdpMedia.cpp
    ${CMAKE_SOURCE_DIR}/npc/bus/NPC_MON_MediaFrameHead.cpp)
  target_include_directories(fuzz_udp_media PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(fuzz_udp_media PRIVATE -g -O1 -fsanitize=fuzzer,address,undefined)
  target_link_options(fuzz_udp_media PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(fuzz_udp_media PRIVATE npc_fuzz_runtime)
endif()
