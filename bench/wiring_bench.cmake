pelora_bench(wiring_bench DEPS pelora_kernel)
target_compile_definitions(wiring_bench PRIVATE TEST_PLUGIN_PATH="$<TARGET_FILE:test_plugin>")
add_dependencies(wiring_bench test_plugin)
