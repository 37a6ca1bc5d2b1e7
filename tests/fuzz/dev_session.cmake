# Fuzz target for the device-session messages: setup and relay answers on
# the cloud link, test datagrams, the relay stream, the links' device-link
# packets and UDP media, and the session timer
# (built with -DNPC_FUZZ=ON and clang). The session sources are compiled
# into the target, instrumented; the rest of the bus comes from its library.
if(NPC_FUZZ)
  add_executable(fuzz_dev_session
    fuzz_dev_session.cpp
    ${CMAKE_SOURCE_DIR}/npc/bus/NPC_NXTP_DevSession.cpp
    ${CMAKE_SOURCE_DIR}/npc/bus/NPC_NXTP_DevSessionMsg.cpp
    ${CMAKE_SOURCE_DIR}/npc/bus/NPC_NXTP_DevLink.cpp
    ${CMAKE_SOURCE_DIR}/npc/bus/NPC_NXTP_UdpMedia.cpp)
  target_include_directories(fuzz_dev_session PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(fuzz_dev_session PRIVATE -g -O1 -fsanitize=fuzzer,address,undefined)
  target_link_options(fuzz_dev_session PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(fuzz_dev_session PRIVATE npc_bus)
endif()
