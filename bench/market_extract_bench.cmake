pelora_bench(market_extract_bench DEPS pelora_market pelora_platform libzip::zip)
