pelora_bench(tool_history_bench DEPS pelora_tool_runtime)
# The sync figure runs against the tests' in-memory data service.
target_include_directories(tool_history_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
