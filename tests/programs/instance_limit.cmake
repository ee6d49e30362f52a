# Copies of the two instance-limit programs meet through their named object,
# so the tests of each program hold a lock on its name and never run beside
# one another; the two programs' tests may run side by side.
add_executable(instance_limit_tests instance_limit_test.cpp)
# It takes the holder numbers of a semaphore's file as the layer lays them out.
target_link_libraries(instance_limit_tests PRIVATE sync_demos_warnings test_support
                                                   sync_platform_internal test_main)
add_dependencies(instance_limit_tests mutex_instance_demo semaphore_instance_demo)
foreach(variant IN ITEMS Mutex Semaphore)
  add_suite_test(CASES_OF instance_limit_tests FILTER "*/${variant}*"
                 PROPERTIES RESOURCE_LOCK MyApp${variant} TIMEOUT 300)
endforeach()
