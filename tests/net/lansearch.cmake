# LAN device search. The binary runs itself inside a private test LAN
# (tests/net/lannet-run: namespaces joined by a bridge) with the Python
# device simulator tests/peers/lan_device.py.
npc_add_test(test_lansearch LABEL net
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_lansearch.cpp
             DEPS npc_net
             EXTRA_LABELS netns tsan
             TIMEOUT 180)
