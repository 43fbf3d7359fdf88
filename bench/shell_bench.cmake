pelora_bench(shell_bench DEPS pelora_shell)
# The page half runs tests/shell/browser_page_test.js in headless Chromium against tools/bridge_probe.
find_program(PELORA_BENCH_NODE NAMES node nodejs)
target_compile_definitions(shell_bench PRIVATE
  PELORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  PELORA_BRIDGE_PROBE="${PROJECT_BINARY_DIR}/tools/bridge_probe"
  PELORA_NODE="${PELORA_BENCH_NODE}")
target_compile_definitions(shell_bench PRIVATE PELORA_PROGRAM="${PROJECT_BINARY_DIR}/src/tolvane-pelora")
