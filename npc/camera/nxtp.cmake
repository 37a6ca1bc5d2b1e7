# The P2P-bus camera. It calls the bus's transaction layer through a table
# that tests replace; a tree without the bus core gets an empty table.
list(APPEND NPC_CAMERA_SOURCES
  NPC_VPI_NXTP_Camera.cpp
  NPC_VPI_NXTP_CameraOps.cpp
  NPC_VPI_NXTP_CameraResult.cpp
  NPC_MPI_MON_CameraFactory.cpp)
if(EXISTS "${CMAKE_SOURCE_DIR}/npc/bus/NPC_NXTP_SynServer.h")
  list(APPEND NPC_CAMERA_SOURCES NPC_VPI_NXTP_SynApi.cpp)
else()
  list(APPEND NPC_CAMERA_SOURCES NPC_VPI_NXTP_SynApiNone.cpp)
endif()
