# Reliable stream over UDP, NAT-type check, server selection and network check.
list(APPEND NPC_NET_SOURCES
  NPC_RB_UDP_PrWork.cpp
  NPC_NET_NC_NatCheck.cpp
  NPC_NET_STP_McServer.cpp)
