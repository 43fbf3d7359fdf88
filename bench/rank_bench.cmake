pelora_bench(rank_bench DEPS pelora_search)
