# The real headless program behind a company proxy and with a private CA
# (ctest -R 'ThroughEachProxy|ProxiedNetwork|PrivateCaProcess'); in the
# process-test binary, which depends on the built executable.
if(OVRA_FOUR_PLATFORMS)
  target_sources(app_process_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/proxied_network_test.cpp)
  target_link_libraries(app_process_tests PRIVATE test_proxy test_tls)
endif()

# The window behind the environment's proxy (ctest -R ProxiedWindow).
if(OVRA_BUILD_APP)
  target_sources(app_process_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/proxied_window_test.cpp)
  target_link_libraries(app_process_tests PRIVATE test_proxy test_http)
endif()
