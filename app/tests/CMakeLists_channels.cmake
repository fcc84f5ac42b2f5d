# The channel side of the application shell: start-up auto-connect and the
# bridge's channel operations, over channel sets of their own.
if(TARGET ovra_channels)
  ovra_add_test(NAME app_channel_tests SOURCES autoconnect_test.cpp bridge_channels_test.cpp LIBS ovra_app_core)
endif()
