# Fuzz target for the monitor client's push dispatch and compound list
# parsers (built with -DNPC_FUZZ=ON and clang). The client's sources it
# reaches are compiled into the target.
if(NPC_FUZZ)
  add_executable(fuzz_client_push
    fuzz_client_push.cpp
    ${CMAKE_SOURCE_DIR}/npc/client/NPC_MPI_MON_ClientPush.cpp
    ${CMAKE_SOURCE_DIR}/npc/client/NPC_MPI_MON_ClientLists.cpp
    ${CMAKE_SOURCE_DIR}/npc/client/NPC_MPI_MON_ClientRecords.cpp
    ${CMAKE_SOURCE_DIR}/npc/bus/NPC_VPI_CP_ConnectParam.cpp
    ${CMAKE_SOURCE_DIR}/npc/bus/NPC_MPI_MON_VCP_ConnParam.cpp)
  target_include_directories(fuzz_client_push PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(fuzz_client_push PRIVATE -g -O1 -fsanitize=fuzzer,address,undefined)
  target_link_options(fuzz_client_push PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(fuzz_client_push PRIVATE npc_fuzz_runtime)
endif()
