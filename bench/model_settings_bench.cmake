pelora_bench(model_settings_bench DEPS pelora_app)
# The connection probes run against tools/fake_provider.
target_compile_definitions(model_settings_bench PRIVATE FAKE_PROVIDER_PATH="$<TARGET_FILE:fake_provider>")
add_dependencies(model_settings_bench fake_provider)
