pelora_bench(log_bench DEPS pelora_foundation)
