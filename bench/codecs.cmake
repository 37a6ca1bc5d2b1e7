# Runtime codecs: JSON parse/write of an XM configuration answer, MD5 against OpenSSL.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
npc_add_bench(bench_runtime_codecs SOURCES runtime/bench_codecs.cpp
              DEPS npc_runtime OpenSSL::Crypto)
target_compile_definitions(bench_runtime_codecs PRIVATE
  NPC_BENCH_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/runtime")
