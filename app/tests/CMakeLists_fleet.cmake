# Fleet mode: the coordinator against a real etcd the test starts (skipped
# without the etcd program).
if(TARGET ovra_fleet)
  ovra_add_test(NAME app_fleet_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/fleet_test.cpp
    LIBS ovra_app_core test_http TIMEOUT 240)
endif()
# Three instances of the real program on one etcd, with the platforms' fakes;
# in the process-test binary beside the other headless runs.
if(TARGET ovra_fleet AND OVRA_FOUR_PLATFORMS)
  target_sources(app_process_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/e2e_fleet_test.cpp)
endif()

# Run on demand: build-dir/app/tests/bench_fleet_takeover [ttl s] [bots]
# (see channels/fleet/README.md): three coordinators on a real etcd take over
# the bots of one that stops renewing.
if(OVRA_BUILD_BENCHMARKS AND OVRA_BUILD_TESTS)
  add_executable(bench_fleet_takeover ${PROJECT_SOURCE_DIR}/app/bench/bench_fleet_takeover.cpp)
  target_link_libraries(bench_fleet_takeover PRIVATE ovra_options ovra_app_core test_support)
endif()

# The README's fleet example as written: a three-member etcd and three
# instances from its blocks, read from the README itself.
if(TARGET ovra_fleet AND OVRA_FOUR_PLATFORMS)
  target_sources(app_process_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/e2e_fleet_example_test.cpp)
  set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/e2e_fleet_example_test.cpp APPEND PROPERTY
    COMPILE_DEFINITIONS "OVRA_README_PATH=\"${PROJECT_SOURCE_DIR}/README.md\"")
endif()
