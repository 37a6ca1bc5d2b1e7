# Reliable stream over UDP, NAT-type check, server selection and network check.
npc_add_test(test_rudp LABEL net SOURCES test_rudp.cpp DEPS npc_net GTest::gtest_main)
npc_add_test(test_nat_check LABEL net SOURCES test_nat_check.cpp DEPS npc_net GTest::gtest_main)
# Real sockets in a private namespace; the lossy transfer's size comes from
# NPC_RUDP_TRANSFER_MB (1 MB in CI; the full profile is 100, run with
# NPC_RUDP_TRANSFER_MB=100 ctest -L long).
npc_add_test(NPC_RB_UDP_PrWork_udp_test SERIAL LABEL net
             SOURCES NPC_RB_UDP_PrWork_udp_test.cpp RudpTestEnd.cpp
             DEPS npc_net GTest::gtest_main NETNS TIMEOUT 6000 EXTRA_LABELS long)
npc_add_test(test_net_check LABEL net SOURCES test_net_check.cpp RudpTestEnd.cpp
             DEPS npc_net GTest::gtest_main NETNS TIMEOUT 300 EXTRA_LABELS tsan)
