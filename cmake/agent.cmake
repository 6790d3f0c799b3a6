# The agent's layers above lib, each listing its own sources; then the binary and the unit tests.
add_subdirectory(${CMAKE_SOURCE_DIR}/share ${CMAKE_BINARY_DIR}/share)
add_subdirectory(${CMAKE_SOURCE_DIR}/client ${CMAKE_BINARY_DIR}/client)
add_subdirectory(${CMAKE_SOURCE_DIR}/cmd ${CMAKE_BINARY_DIR}/cmd)

add_executable(kivet ${CMAKE_SOURCE_DIR}/cmd/kivet/main.cpp)
target_link_libraries(kivet PRIVATE kivet_cmd)
target_compile_options(kivet PRIVATE ${KIVET_SIZE_FLAGS})
if(NOT WIN32 AND NOT KIVET_SANITIZE AND NOT KIVET_FUZZ)
  # No shared C++ library is left (dependencies.cmake), so the C++ runtime goes in as well: the
  # agent then maps only the parts of it that it uses. The sanitizers bring their own runtime.
  target_link_options(kivet PRIVATE -static-libstdc++ -static-libgcc)
  # Loading libm runs its IFUNC resolvers and keeps about 300 kB of it resident, for the four
  # functions the agent did without (client/backoff.cpp, share/units.cpp): it is linked only if
  # something needs it again.
  target_link_options(kivet PRIVATE -Wl,--as-needed)
endif()
# The kernel maps up to 64 KiB of cached pages around each page touched, so the code and read-only
# data the agent reads from start to idle, spread over the whole file, kept nearly all of it
# resident. lld lays out the functions of cmake/kivet.order at the start of .text and the data
# sections of cmake/kivet-rodata.ld before the rest of .rodata (both from
# scripts/update-code-order, which reads the link map); what is gone is skipped. lld 16 rather
# than Debian 12's lld 14: glibc 2.36 refuses DT_RELR without the GLIBC_ABI_DT_RELR version,
# which lld adds from 15 on.
option(KIVET_CODE_ORDER "link the Release agent with lld along cmake/kivet.order and kivet-rodata.ld" ON)
if(KIVET_CODE_ORDER AND CMAKE_BUILD_TYPE STREQUAL "Release" AND CMAKE_SYSTEM_NAME STREQUAL "Linux"
   AND NOT KIVET_SANITIZE AND NOT KIVET_FUZZ)
  # The package's own name on the search path; gcc's -fuse-ld=lld then finds the ld.lld beside
  # the real file.
  find_program(KIVET_LLD ld.lld-16)
  if(NOT KIVET_LLD)
    message(FATAL_ERROR "no ld.lld-16 on the search path: run scripts/deps, or configure with -DKIVET_CODE_ORDER=OFF")
  endif()
  get_filename_component(lld_real ${KIVET_LLD} REALPATH)
  get_filename_component(lld_dir ${lld_real} DIRECTORY)
  set(code_order ${CMAKE_SOURCE_DIR}/cmake/kivet.order)
  set(rodata_order ${CMAKE_SOURCE_DIR}/cmake/kivet-rodata.ld)
  target_link_options(kivet PRIVATE -B${lld_dir}/ -fuse-ld=lld
    LINKER:--symbol-ordering-file=${code_order} LINKER:--no-warn-symbol-ordering
    LINKER:-T,${rodata_order} LINKER:-Map=$<TARGET_FILE:kivet>.map)
  set_property(TARGET kivet APPEND PROPERTY LINK_DEPENDS ${code_order} ${rodata_order})
endif()

get_property(agent_tests GLOBAL PROPERTY KIVET_AGENT_TESTS)
if(KIVET_TESTS AND agent_tests)
  add_executable(kivet_tests ${agent_tests})
  kivet_layer_root(kivet_tests tests)
  target_link_libraries(kivet_tests PRIVATE kivet_cmd GTest::gmock GTest::gtest_main)
  target_compile_definitions(kivet_tests PRIVATE
    KIVET_BINARY="$<TARGET_FILE:kivet>" KIVET_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  add_dependencies(kivet_tests kivet)
  kivet_unity(kivet_tests)
  kivet_unit_tests(kivet_tests)
endif()
