# Fleet mode: the coordinator against a real etcd the test starts (skipped
# without the etcd program).
if(TARGET ovra_fleet)
  ovra_add_test(NAME app_fleet_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/fleet_test.cpp
    LIBS ovra_app_core test_http TIMEOUT 240)
endif()
# Three instances of the real program on one etcd, with the platforms' fakes;
# in the process-test binary beside the other headless runs.
if(TARGET ovra_fleet AND _ovra_dedupe_ok)
  target_sources(app_process_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/e2e_fleet_test.cpp)
endif()
