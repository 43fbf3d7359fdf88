pelora_bench(tool_history_bench DEPS pelora_tool_runtime pelora_plugin_services_data pelora_plugin pelora_search pelora_platform_gtk)
# The sync figure runs against the tests' in-memory data service; the copy figure needs GTK.
target_include_directories(tool_history_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
pkg_check_modules(BENCH_GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
target_link_libraries(tool_history_bench PRIVATE PkgConfig::BENCH_GTK)
