pkg_check_modules(WIRING_BENCH_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pelora_bench(wiring_bench DEPS pelora_kernel PkgConfig::WIRING_BENCH_HTTPLIB OpenSSL::Crypto libzip::zip)
target_compile_definitions(wiring_bench PRIVATE TEST_PLUGIN_PATH="$<TARGET_FILE:test_plugin>")
add_dependencies(wiring_bench test_plugin)
