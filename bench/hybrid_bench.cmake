pelora_bench(hybrid_bench DEPS pelora_search)
