# A burst of messages on all four platforms, and SIGTERM during streamed
# answers, against the real headless program (ctest -R BurstTest); in the
# process-test binary, which depends on the built executable and owns the
# AppProcessTest fixture.
if(OVRA_FOUR_PLATFORMS)
  target_sources(app_process_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/burst_test.cpp)
endif()

# Run on demand: build-dir/app/tests/bench_burst [messages] [answer ms]
# (see channels/README.md).
if(OVRA_BUILD_BENCHMARKS AND OVRA_BUILD_APP AND TARGET ovra_channel_wechat AND TARGET ovra_channel_wecom
   AND TARGET ovra_channel_dingtalk AND TARGET ovra_channel_feishu)
  add_executable(bench_burst ${PROJECT_SOURCE_DIR}/app/bench/bench_burst.cpp)
  target_link_libraries(bench_burst PRIVATE ovra_options ovra_channels test_support fake_chat fake_ilink fake_wecom
    fake_dingtalk fake_feishu)
  add_dependencies(bench_burst ovra-client)
endif()
