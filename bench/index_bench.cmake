pelora_bench(index_bench DEPS pelora_indexing)
