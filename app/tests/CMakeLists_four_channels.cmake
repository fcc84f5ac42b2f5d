# All four channels at once in the real executable, driven through the bridge
# by a page of the test (ctest -R FourChannels). It lives in the process-test
# binary, which already depends on the built executable and owns the
# AppProcessTest fixture.
if(OVRA_FOUR_PLATFORMS)
  target_sources(app_process_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/e2e_four_channels_test.cpp)
  target_link_libraries(app_process_tests PRIVATE test_http)
endif()
