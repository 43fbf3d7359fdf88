pelora_bench(plugin_startup_bench DEPS pelora_plugin)
target_compile_definitions(plugin_startup_bench PRIVATE TEST_PLUGIN_PATH="$<TARGET_FILE:test_plugin>")
add_dependencies(plugin_startup_bench test_plugin)
