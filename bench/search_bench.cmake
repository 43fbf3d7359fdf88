pelora_bench(search_bench DEPS pelora_app)
