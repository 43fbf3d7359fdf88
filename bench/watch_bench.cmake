pelora_bench(watch_bench DEPS pelora_indexing)
