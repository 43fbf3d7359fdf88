pelora_bench(plugin_rpc_bench DEPS pelora_plugin)
target_compile_definitions(plugin_rpc_bench PRIVATE TEST_PLUGIN_PATH="$<TARGET_FILE:test_plugin>")
add_dependencies(plugin_rpc_bench test_plugin)
