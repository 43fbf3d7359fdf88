pelora_bench(heat_nav_bench DEPS pelora_search)
