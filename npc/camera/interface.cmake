# Camera interface with what both back-ends share, order bodies and
# records, alarm and P2P-port lists.
list(APPEND NPC_CAMERA_SOURCES
  NPC_MPI_MON_Camera.cpp
  NPC_MPI_MON_OrderBody.cpp
  NPC_VPI_TOOLS_AlarmList.cpp)
