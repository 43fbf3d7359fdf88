pelora_bench(hook_bench DEPS pelora_plugin)
