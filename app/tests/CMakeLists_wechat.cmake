# WeChat tests of the application shell: the bridge's QR-code operations, and
# the end-to-end case in the process-test binary, which already depends on the
# built executable and owns the AppProcessTest fixture.
if(TARGET ovra_channel_wechat AND TARGET app_channel_tests)
  target_sources(app_channel_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/bridge_wechat_test.cpp)
  target_link_libraries(app_channel_tests PRIVATE fake_ilink)
endif()
if(OVRA_BUILD_APP AND TARGET ovra_channel_wechat)
  target_sources(app_process_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/e2e_wechat_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/headless_test.cpp)
  target_link_libraries(app_process_tests PRIVATE fake_ilink fake_chat)
endif()
