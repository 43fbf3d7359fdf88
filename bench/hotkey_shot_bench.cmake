pelora_bench(hotkey_shot_bench DEPS pelora_tool_runtime pelora_platform_x11)
# The desktop helpers of the tests (XTest presses, the painted root window; header-only).
target_include_directories(hotkey_shot_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
pkg_check_modules(BENCH_X11 REQUIRED IMPORTED_TARGET x11 x11-xcb xcb xtst xrandr)
target_link_libraries(hotkey_shot_bench PRIVATE PkgConfig::BENCH_X11)
