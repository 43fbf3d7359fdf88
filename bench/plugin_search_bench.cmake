pelora_bench(plugin_search_bench DEPS pelora_plugin)
target_compile_definitions(plugin_search_bench PRIVATE TEST_PLUGIN_PATH="$<TARGET_FILE:test_plugin>")
add_dependencies(plugin_search_bench test_plugin)
