pelora_bench(theme_bench DEPS pelora_kernel)
# The page half runs bench/theme_bench.js in headless Chromium against the program in bridge mode.
find_program(PELORA_THEME_BENCH_NODE NAMES node nodejs)
target_compile_definitions(theme_bench PRIVATE
  PELORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  PELORA_PROGRAM="${PROJECT_BINARY_DIR}/src/tolvane-pelora"
  PELORA_NODE="${PELORA_THEME_BENCH_NODE}")
