# Fuzz target for the bus's reliable-link framing, the CINP dispatch of the
# cloud link and the plain datagrams of the main UDP port (built with
# -DNPC_FUZZ=ON and clang). The cloud login's source is compiled into the
# target, instrumented; the rest of the bus comes from its library.
if(NPC_FUZZ)
  add_executable(fuzz_cloud_link
    fuzz_cloud_link.cpp
    ${CMAKE_SOURCE_DIR}/npc/bus/NPC_NXTP_CloudLogin.cpp)
  target_include_directories(fuzz_cloud_link PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(fuzz_cloud_link PRIVATE -g -O1 -fsanitize=fuzzer,address,undefined)
  target_link_options(fuzz_cloud_link PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(fuzz_cloud_link PRIVATE npc_bus)
endif()
