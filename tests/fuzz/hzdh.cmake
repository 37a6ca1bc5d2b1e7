# Fuzz target for the HZDH framing, the ZLAV parser and the module's
# dispatch; included by CMakeLists.txt of this folder (NPC_FUZZ builds
# only). The module, the kit, the stream parsers, the message model and the
# general fake bus of tests/protocols are compiled into the target.
get_target_property(_hzdh_sp_sources npc_streamparser SOURCES)
get_target_property(_hzdh_sp_dir npc_streamparser SOURCE_DIR)
list(TRANSFORM _hzdh_sp_sources PREPEND "${_hzdh_sp_dir}/")
add_executable(fuzz_hzdh fuzz_hzdh.cpp
  ${CMAKE_SOURCE_DIR}/tests/protocols/DpFakeBus.cpp
  ${CMAKE_SOURCE_DIR}/npc/protocols/kit/NPC_PVM_DP_Kit.cpp
  ${CMAKE_SOURCE_DIR}/npc/protocols/hzdh/NPC_PVM_DP_HZDH_ProMsg.cpp
  ${CMAKE_SOURCE_DIR}/npc/protocols/hzdh/NPC_PVM_DP_HZDH_StreamParser.cpp
  ${CMAKE_SOURCE_DIR}/npc/protocols/hzdh/NPC_PVM_DP_HZDH_Protocol.cpp
  ${CMAKE_SOURCE_DIR}/npc/protocols/hzdh/NPC_PVM_DP_HZDH_Record.cpp
  ${_hzdh_sp_sources}
  ${CMAKE_SOURCE_DIR}/npc/bus/NPC_PVM_Msg.cpp
  ${CMAKE_SOURCE_DIR}/npc/bus/NPC_MON_MediaFrameHead.cpp
  ${CMAKE_SOURCE_DIR}/npc/bus/NPC_VPI_TOOLS_MediaFrameList.cpp
  ${CMAKE_SOURCE_DIR}/npc/bus/NPC_PVM_AudioCodec.cpp
  ${CMAKE_SOURCE_DIR}/npc/bus/NPC_VPI_CP_ConnectParam.cpp
  ${CMAKE_SOURCE_DIR}/npc/bus/NPC_MPI_MON_VCP_ConnParam.cpp)
target_compile_options(fuzz_hzdh PRIVATE -fsanitize=fuzzer)
target_link_options(fuzz_hzdh PRIVATE -fsanitize=fuzzer)
target_link_libraries(fuzz_hzdh PRIVATE npc_fuzz_runtime)
