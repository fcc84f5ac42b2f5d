# Long, slow and rate-limited answers through the real headless program with
# a bot on all four platforms, against fakes that enforce the platforms'
# limits (ctest -R LimitsTest); in the process-test binary, which depends on
# the built executable and owns the AppProcessTest fixture.
if(OVRA_FOUR_PLATFORMS)
  target_sources(app_process_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/e2e_limits_test.cpp)
  target_link_libraries(app_process_tests PRIVATE ovra_chat)
endif()
