pkg_check_modules(TOOL_MGMT_BENCH_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pelora_bench(tool_mgmt_bench DEPS pelora_tool_runtime PkgConfig::TOOL_MGMT_BENCH_HTTPLIB)
# The launch figures start the built tool program.
target_compile_definitions(tool_mgmt_bench PRIVATE TOOL_PROGRAM_PATH="$<TARGET_FILE:tolvane-pelora-tool>")
add_dependencies(tool_mgmt_bench tolvane-pelora-tool)
