pelora_bench(log_filter_bench DEPS pelora_app)
