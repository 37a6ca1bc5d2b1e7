# Message model: module interface, network and order messages, vendor table
# interface, media frame head and list, connection-parameter texts, audio
# codecs. Its own library npc_msgmodel, below both the bus and the modules.
npc_add_library(npc_msgmodel
  SOURCES
    NPC_PVM_Msg.cpp
    NPC_MON_MediaFrameHead.cpp
    NPC_PVM_UnsupportedProtocol.cpp
    NPC_VPI_TOOLS_MediaFrameList.cpp
    NPC_VPI_CP_ConnectParam.cpp
    NPC_MPI_MON_VCP_ConnParam.cpp
    NPC_PVM_AudioCodec.cpp
  DEPS npc_runtime)
