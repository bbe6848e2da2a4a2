# A two-minute soak of the device link against phone-sim: unplugging, helper kills, agent faults,
# a page reconnect and steady input (tools/device-link-soak). 20 phones rather than 100, and wide
# limits, because the tests run it under the sanitizers on loaded machines; the full run (100
# phones, 60 minutes, the real limits) is the Release program's default.
if(TARGET device-link-soak)
  add_test(NAME device_link_soak
           COMMAND device-link-soak --phones 20 --minutes 2 --unplug-every 10 --fault-every 10
                   --helper-kill-every 80 --ws-reopen-every 100 --taps-per-second 10 --texts-per-second 3
                   --reannounce-limit 45 --tap-limit-ms 5000 --rss-limit-mib 256 --fd-limit 64 --task-limit 100
                   --baseline-minute 1 --start-limit 180)
  # The longest test: a high cost makes ctest start it first rather than last.
  # A small quarantine keeps the address sanitizer's held-back frees from reading as growth.
  set_tests_properties(device_link_soak PROPERTIES TIMEOUT 600 COST 10000
                       ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:quarantine_size_mb=16")
endif()
