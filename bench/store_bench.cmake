pelora_bench(store_bench DEPS pelora_market pelora_plugin pelora_platform libzip::zip OpenSSL::Crypto)
target_compile_definitions(store_bench PRIVATE FAKE_MARKET_PATH="$<TARGET_FILE:fake_market>"
                                               TEST_PLUGIN_PATH="$<TARGET_FILE:test_plugin>")
add_dependencies(store_bench fake_market test_plugin)
