pelora_bench(notify_bench DEPS pelora_kernel)
