# LAN device search. The binary runs itself inside a private test LAN
# (tests/net/lannet-run: namespaces joined by a bridge) with the Python
# device simulator tests/peers/lan_device.py.
npc_add_test(NPC_MPI_MON_SearchDev_test SERIAL LABEL net
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/NPC_MPI_MON_SearchDev_test.cpp
             DEPS npc_net
             EXTRA_LABELS netns tsan
             TIMEOUT 180)
