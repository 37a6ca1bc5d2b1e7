# Fuzz targets for XM framing and dispatch, and the XM media frame parser;
# included by CMakeLists.txt of this folder (NPC_FUZZ builds only). The
# module and the message model it uses are compiled into the targets.
set(_npc_hzxm_sources
  ${CMAKE_SOURCE_DIR}/npc/protocols/hzxm/NPC_PVM_DP_HZXM_ProPacket.cpp
  ${CMAKE_SOURCE_DIR}/npc/protocols/hzxm/NPC_PVM_DP_HZXM_StreamParser.cpp
  ${CMAKE_SOURCE_DIR}/npc/protocols/hzxm/NPC_PVM_DP_HZXM_CfgRecord.cpp
  ${CMAKE_SOURCE_DIR}/npc/bus/NPC_MON_MediaFrameHead.cpp)
add_executable(fuzz_hzxm fuzz_hzxm.cpp ${_npc_hzxm_sources}
  ${CMAKE_SOURCE_DIR}/npc/protocols/hzxm/NPC_PVM_DP_HZXM_Protocol.cpp
  ${CMAKE_SOURCE_DIR}/npc/protocols/hzxm/NPC_PVM_DP_HZXM_DevCmd.cpp
  ${CMAKE_SOURCE_DIR}/npc/protocols/hzxm/NPC_PVM_DP_HZXM_Record.cpp
  ${CMAKE_SOURCE_DIR}/npc/protocols/hzxm/NPC_PVM_DP_HZXM_Config.cpp
  ${CMAKE_SOURCE_DIR}/npc/bus/NPC_PVM_Msg.cpp
  ${CMAKE_SOURCE_DIR}/npc/bus/NPC_PVM_AudioCodec.cpp
  ${CMAKE_SOURCE_DIR}/npc/bus/NPC_VPI_CP_ConnectParam.cpp
  ${CMAKE_SOURCE_DIR}/npc/bus/NPC_MPI_MON_VCP_ConnParam.cpp)
add_executable(fuzz_hzxm_media fuzz_hzxm_media.cpp ${_npc_hzxm_sources})
foreach(_t fuzz_hzxm fuzz_hzxm_media)
  target_compile_options(${_t} PRIVATE -fsanitize=fuzzer)
  target_link_options(${_t} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${_t} PRIVATE npc_fuzz_runtime)
endforeach()
