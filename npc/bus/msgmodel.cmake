# Message model: module interface, network and order messages, vendor table,
# media frame head and list, connection-parameter texts, audio codecs.
list(APPEND NPC_BUS_SOURCES
  NPC_PVM_Msg.cpp
  NPC_MON_MediaFrameHead.cpp
  NPC_PVM_UnsupportedProtocol.cpp
  NPC_PVM_VendorTable.cpp
  NPC_VPI_TOOLS_MediaFrameList.cpp
  NPC_VPI_CP_ConnectParam.cpp
  NPC_MPI_MON_VCP_ConnParam.cpp
  NPC_PVM_AudioCodec.cpp)
