pelora_bench(preview_bench DEPS pelora_documents pelora_doc_fixtures)
target_compile_definitions(preview_bench PRIVATE
  PELORA_PROGRAM_PATH="$<TARGET_FILE:tolvane-pelora>"
  PELORA_PREVIEW_BENCH_JS="${CMAKE_CURRENT_SOURCE_DIR}/preview_bench.js")
add_dependencies(preview_bench tolvane-pelora)
