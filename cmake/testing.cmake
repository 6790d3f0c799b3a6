# kivet_unit_tests(target): registers a GoogleTest binary's cases with the label "unit",
# which the sanitizer builds run. End-to-end suites use kivet_e2e_tests (label "e2e").
function(kivet_unit_tests target)
  kivet_unit_target(${target})
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS unit)
endfunction()
# SERIAL: the suite's tests run alone (they measure the whole host, which the other suites load
# with thousands of processes and streams).
function(kivet_e2e_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "SERIAL" "" "")
  set(serial FALSE)
  if(arg_SERIAL)
    set(serial TRUE)
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS e2e RUN_SERIAL ${serial})
endfunction()

# Collects the binaries behind the "unit" label into the target unit_suites, which the
# sanitizer builds build instead of everything.
function(kivet_unit_target target)
  set_property(GLOBAL APPEND PROPERTY KIVET_UNIT_TARGETS ${target})
endfunction()
