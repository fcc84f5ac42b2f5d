# Fleet mode: the coordinator against a real etcd the test starts (skipped
# without the etcd program).
if(TARGET ovra_fleet)
  ovra_add_test(NAME app_fleet_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/fleet_test.cpp
    LIBS ovra_app_core test_http TIMEOUT 240)
endif()
