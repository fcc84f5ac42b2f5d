# The headless program's orderly end on the three WebSocket channels at once;
# in the process-test binary, which owns the AppProcessTest fixture.
if(OVRA_BUILD_APP AND TARGET ovra_channel_wecom AND TARGET ovra_channel_dingtalk AND TARGET ovra_channel_feishu)
  target_sources(app_process_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/headless_close_test.cpp)
  target_link_libraries(app_process_tests PRIVATE fake_wecom fake_dingtalk fake_feishu fake_chat)
endif()
