# Fuzz target for the connection-parameter text (built with -DNPC_FUZZ=ON and
# clang). The parser sources are compiled into the target itself, so they are
# instrumented whatever flags the libraries were built with.
if(NPC_FUZZ)
  add_executable(fuzz_conn_param
    fuzz_conn_param.cpp
    ${CMAKE_SOURCE_DIR}/npc/bus/NPC_VPI_CP_ConnectParam.cpp
    ${CMAKE_SOURCE_DIR}/npc/bus/NPC_MPI_MON_VCP_ConnParam.cpp)
  target_include_directories(fuzz_conn_param PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(fuzz_conn_param PRIVATE -g -O1 -fsanitize=fuzzer,address,undefined)
  target_link_options(fuzz_conn_param PRIVATE -fsanitize=fuzzer,address,undefined)
endif()
