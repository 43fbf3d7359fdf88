pelora_bench(boot_bench DEPS pelora_kernel)
