# Fuzz target for the local-list file readers (built with -DNPC_FUZZ=ON and
# clang). The client's sources it reaches are compiled into the target.
if(NPC_FUZZ)
  add_executable(fuzz_local_list
    fuzz_local_list.cpp
    ${CMAKE_SOURCE_DIR}/npc/client/NPC_MPI_MON_LocalListFile.cpp
    ${CMAKE_SOURCE_DIR}/npc/client/NPC_MPI_MON_LocalList.cpp
    ${CMAKE_SOURCE_DIR}/npc/client/NPC_MPI_MON_LocalFileOp.cpp
    ${CMAKE_SOURCE_DIR}/npc/client/NPC_MPI_MON_CredStore.cpp
    ${CMAKE_SOURCE_DIR}/npc/bus/NPC_VPI_CP_ConnectParam.cpp
    ${CMAKE_SOURCE_DIR}/npc/bus/NPC_MPI_MON_VCP_ConnParam.cpp)
  target_include_directories(fuzz_local_list PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(fuzz_local_list PRIVATE -g -O1 -fsanitize=fuzzer,address,undefined)
  target_link_options(fuzz_local_list PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(fuzz_local_list PRIVATE npc_fuzz_runtime)
endif()
