pelora_bench(kv_bench DEPS pelora_storage)
