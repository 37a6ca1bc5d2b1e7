# Reliable stream over UDP, NAT-type check, server selection and network check.
npc_add_test(test_rudp LABEL net SOURCES test_rudp.cpp DEPS npc_net GTest::gtest_main)
