# The DingTalk end-to-end case, in the process-test binary, which already
# depends on the built executable and owns the AppProcessTest fixture.
if(OVRA_BUILD_APP AND TARGET ovra_channel_dingtalk)
  target_sources(app_process_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/e2e_dingtalk_test.cpp)
  target_link_libraries(app_process_tests PRIVATE fake_dingtalk fake_chat test_http)
endif()
