# The stream-server camera: its own transport client to the stream server.
list(APPEND NPC_CAMERA_SOURCES NPC_VPI_NSPB_Camera.cpp)
list(APPEND NPC_CAMERA_DEPS npc_net)
