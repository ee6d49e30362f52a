# _getch, run in a small program on a pseudo-terminal and on pipes, since its
# ways out include signals that end the process.
add_executable(getch_probe getch_probe.cpp)
target_link_libraries(getch_probe PRIVATE sync_demos_warnings sync_platform)

add_executable(console_tests getch_test.cpp)
target_link_libraries(console_tests PRIVATE sync_demos_warnings test_support test_main)
target_compile_definitions(console_tests PRIVATE GETCH_PROBE="$<TARGET_FILE:getch_probe>")
add_dependencies(console_tests getch_probe)
add_suite_test(CASES_OF console_tests PROPERTIES TIMEOUT 120)
