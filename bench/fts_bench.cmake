pelora_bench(fts_bench DEPS pelora_storage)
