pelora_bench(e2e_bench DEPS pelora_storage)
target_compile_definitions(e2e_bench PRIVATE
  PELORA_PROGRAM_PATH="$<TARGET_FILE:tolvane-pelora>"
  PELORA_E2E_BENCH_JS="${CMAKE_CURRENT_SOURCE_DIR}/e2e_bench.js")
add_dependencies(e2e_bench tolvane-pelora)
