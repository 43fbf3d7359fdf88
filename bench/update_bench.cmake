pelora_bench(update_bench DEPS pelora_app ZLIB::ZLIB)
target_compile_definitions(update_bench PRIVATE FAKE_MARKET_PATH="$<TARGET_FILE:fake_market>"
                                                UPDATE_DUMMY_PATH="$<TARGET_FILE:update_dummy>")
add_dependencies(update_bench fake_market update_dummy)
