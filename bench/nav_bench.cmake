pelora_bench(nav_bench DEPS pelora_tool_runtime)
# The classification figure runs against tools/fake_provider.
target_compile_definitions(nav_bench PRIVATE FAKE_PROVIDER_PATH="$<TARGET_FILE:fake_provider>")
add_dependencies(nav_bench fake_provider)
