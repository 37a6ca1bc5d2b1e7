# The module kit and the general fake bus (tests/protocols/DpFakeBus) that
# every module's tests may use.
add_library(npc_test_dp_fakebus STATIC ${CMAKE_CURRENT_LIST_DIR}/DpFakeBus.cpp)
target_include_directories(npc_test_dp_fakebus PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_options(npc_test_dp_fakebus PRIVATE ${NPC_WARNING_FLAGS})
target_link_libraries(npc_test_dp_fakebus PUBLIC npc_protocols_kit npc_msgmodel)

npc_add_test(protocols_kit LABEL protocols
  SOURCES NPC_PVM_DP_Kit_test.cpp
  DEPS npc_test_dp_fakebus)
