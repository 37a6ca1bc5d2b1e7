# Device sessions to cloud devices: setup over the cloud link, hole
# punching, UDP and TCP relays (the message codecs apart, for the fuzzer).
list(APPEND NPC_BUS_SOURCES
  NPC_NXTP_DevSession.cpp
  NPC_NXTP_DevLink.cpp
  NPC_NXTP_UdpMedia.cpp
  NPC_NXTP_DevSessionMsg.cpp)
