# Shared build helpers: warnings, sanitizers, library and test declarations.

# snprintf into fixed fields cuts on purpose, so its truncation warning is off.
set(NPC_WARNING_FLAGS -Wall -Wextra -Wno-unused-parameter -Wno-format-truncation)
if(NPC_WERROR)
  list(APPEND NPC_WARNING_FLAGS -Werror)
endif()

set(NPC_SANITIZER_FLAGS "")
if(NPC_ASAN_UBSAN AND NPC_TSAN)
  message(FATAL_ERROR "NPC_ASAN_UBSAN and NPC_TSAN cannot be combined")
endif()
if(NPC_ASAN_UBSAN)
  set(NPC_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined
      -fno-omit-frame-pointer)
elseif(NPC_TSAN)
  set(NPC_SANITIZER_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
endif()
if(NPC_SANITIZER_FLAGS)
  add_compile_options(${NPC_SANITIZER_FLAGS})
  add_link_options(${NPC_SANITIZER_FLAGS})
endif()

find_package(Threads REQUIRED)

# The folder layout names every library; the source root is the include root,
# so headers are included as "npc/runtime/NPC_SYS_Thread.h".
function(npc_add_existing_subdirs)
  foreach(dir IN LISTS ARGN)
    if(EXISTS "${CMAKE_SOURCE_DIR}/${dir}/CMakeLists.txt")
      add_subdirectory("${CMAKE_SOURCE_DIR}/${dir}" "${CMAKE_BINARY_DIR}/${dir}")
    endif()
  endforeach()
endfunction()

# npc_add_library(<target> SOURCES ... [DEPS ...])
function(npc_add_library target)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${target} STATIC ${A_SOURCES})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(${target} PRIVATE ${NPC_WARNING_FLAGS})
  target_link_libraries(${target} PUBLIC ${A_DEPS} Threads::Threads)
endfunction()

# npc_add_test(<name> LABEL <label> SOURCES ... [DEPS ...] [NETNS] [SERIAL] [TIMEOUT s]
#              [EXTRA_LABELS ...])
# A test file is named <Subject>_test.cpp after the unit it tests (the source
# file's name: NPC_SYS_Clock_test.cpp), with an aspect when a unit has more
# than one (NPC_RB_UDP_PrWork_udp_test.cpp); <name> is the file's stem.
# NETNS runs the binary through tests/netns-run: a private network namespace
# with only loopback up, so nothing it sends reaches the host network.
# SERIAL runs the test alone (CTest RUN_SERIAL), for tests that measure real
# time intervals or capture packets and would be disturbed by a loaded machine.
# PARTS p1 p2 ... splits a long parameterised test into tests <name>_<p>,
# each running the cases whose name ends in /<p>, so that they run side by side.
function(npc_add_test name)
  cmake_parse_arguments(A "NETNS;SERIAL" "LABEL;TIMEOUT" "SOURCES;DEPS;EXTRA_LABELS;PARTS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${NPC_WARNING_FLAGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} npc_test_support GTest::gtest_main GTest::gtest GTest::gmock
                        Threads::Threads)
  set(runner)
  if(A_NETNS)
    set(runner ${CMAKE_SOURCE_DIR}/tests/netns-run)
  endif()
  set(tests)
  if(A_PARTS)
    foreach(part IN LISTS A_PARTS)
      add_test(NAME ${name}_${part} COMMAND ${runner} $<TARGET_FILE:${name}> --gtest_filter=*/${part})
      # A part that names no case fails rather than passing with none run.
      set_tests_properties(${name}_${part} PROPERTIES FAIL_REGULAR_EXPRESSION "PASSED  \\] 0 tests")
      list(APPEND tests ${name}_${part})
    endforeach()
  else()
    add_test(NAME ${name} COMMAND ${runner} $<TARGET_FILE:${name}>)
    set(tests ${name})
  endif()
  set(labels ${A_LABEL} ${A_EXTRA_LABELS})
  if(A_NETNS)
    list(APPEND labels netns)
  endif()
  set_tests_properties(${tests} PROPERTIES LABELS "${labels}")
  # Python peers leave no byte-code caches in the source tree.
  foreach(t IN LISTS tests)
    set_property(TEST ${t} APPEND PROPERTY ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
  endforeach()
  if(A_SERIAL)
    set_tests_properties(${tests} PROPERTIES RUN_SERIAL TRUE)
  endif()
  if(A_TIMEOUT)
    set_tests_properties(${tests} PROPERTIES TIMEOUT ${A_TIMEOUT})
  else()
    set_tests_properties(${tests} PROPERTIES TIMEOUT 300)
  endif()
endfunction()

# npc_add_bench(<name> SOURCES ... [DEPS ...])
function(npc_add_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${NPC_WARNING_FLAGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark Threads::Threads)
endfunction()

# Includes every *.cmake list file of the current folder, in name order, so
# that modules of one library can each keep their own list of sources/tests.
macro(npc_include_part_lists)
  file(GLOB _npc_parts CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cmake")
  list(SORT _npc_parts)
  foreach(_npc_part IN LISTS _npc_parts)
    include(${_npc_part})
  endforeach()
endmacro()
