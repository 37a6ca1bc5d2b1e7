# Fuzz targets for the stream-server camera's pushes and download records
# (the transport client is replaced inside the target) and for the alarm
# receiver's answers, framing and push mapping. The sources they reach are
# compiled into the targets, so they carry the instrumentation.
add_executable(fuzz_nspb_camera
  fuzz_nspb_camera.cpp
  ${CMAKE_SOURCE_DIR}/npc/camera/NPC_VPI_NSPB_Camera.cpp
  ${CMAKE_SOURCE_DIR}/npc/camera/NPC_MPI_MON_Camera.cpp
  ${CMAKE_SOURCE_DIR}/npc/camera/NPC_MPI_MON_OrderBody.cpp
  ${CMAKE_SOURCE_DIR}/npc/camera/NPC_VPI_TOOLS_AlarmList.cpp
  ${CMAKE_SOURCE_DIR}/npc/camera/NPC_VPI_NXTP_CameraResult.cpp
  ${CMAKE_SOURCE_DIR}/npc/bus/NPC_VPI_TOOLS_MediaFrameList.cpp
  ${CMAKE_SOURCE_DIR}/npc/bus/NPC_MON_MediaFrameHead.cpp)
target_include_directories(fuzz_nspb_camera PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(fuzz_nspb_camera PRIVATE -g -O1 -fsanitize=fuzzer,address,undefined)
target_link_options(fuzz_nspb_camera PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_libraries(fuzz_nspb_camera PRIVATE npc_fuzz_runtime)

add_executable(fuzz_alarm_recv
  fuzz_alarm_recv.cpp
  ${CMAKE_SOURCE_DIR}/npc/client/NPC_MPI_MON_AlarmRecv.cpp
  ${CMAKE_SOURCE_DIR}/npc/net/NPC_RB_UDP_PrWork.cpp)
target_include_directories(fuzz_alarm_recv PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(fuzz_alarm_recv PRIVATE -g -O1 -fsanitize=fuzzer,address,undefined)
target_link_options(fuzz_alarm_recv PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_libraries(fuzz_alarm_recv PRIVATE npc_fuzz_runtime)
