pelora_bench(ai_public_bench DEPS pelora_plugin_services_rpc pelora_documents)
# Cloud OCR runs against tools/fake_provider.
target_compile_definitions(ai_public_bench PRIVATE FAKE_PROVIDER_PATH="$<TARGET_FILE:fake_provider>")
add_dependencies(ai_public_bench fake_provider)
