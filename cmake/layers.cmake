# The agent's layers, lib -> share -> client -> cmd, each one target.
#
# A layer sees only its own folder and the layers below it: each target's include root is a
# folder of the build tree holding one link, named like the layer, to the layer's sources, and
# the roots travel to the layers above through PUBLIC links. An include against the direction
# ("client/..." from share/) finds no such file and fails the build.
#
# Optimisation is a property of the target: the agent idles for months and every code page it
# has run stays resident, so Release code is built for size; the files bytes of tunnels pass
# through are listed as SPEED files of their layer and built for speed, in an object library of
# their own whose objects go into the layer. Moving code between the two kinds of file is a visible
# change of these lists, never a silent one.

# kivet_layer_root(<target> <folder>): gives target the include root of the layer in folder.
function(kivet_layer_root target folder)
  string(REPLACE "/" "_" name ${folder})
  set(root ${CMAKE_BINARY_DIR}/layers/${name})
  get_filename_component(parent ${root}/${folder} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  if(NOT EXISTS ${root}/${folder})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${folder} ${root}/${folder} SYMBOLIC)
  endif()
  target_include_directories(${target} PUBLIC ${root})
endfunction()

# Size in Release for the agent's own targets; speed for the SPEED files and the SSH and crypto
# libraries. Nothing edits the global flag strings: these come after them on the command line.
set(KIVET_SIZE_FLAGS $<$<CONFIG:Release>:-Os>)
set(KIVET_SPEED_FLAGS $<$<CONFIG:Release>:-O3>)
if(WIN32)
  # The Windows build keeps the toolchain's defaults.
  set(KIVET_SIZE_FLAGS)
  set(KIVET_SPEED_FLAGS)
endif()

# Sources of the current platform from lists given as COMMON/POSIX/WINDOWS keywords.
macro(kivet_platform_sources out prefix)
  set(${out} ${${prefix}_COMMON})
  if(WIN32)
    list(APPEND ${out} ${${prefix}_WINDOWS})
  else()
    list(APPEND ${out} ${${prefix}_POSIX})
  endif()
endmacro()

# kivet_layer(<target> FOLDER <folder> SOURCES ... [POSIX ...] [WINDOWS ...] [SPEED ...]
#             [TESTS ...] [POSIX_TESTS ...] [WINDOWS_TESTS ...] LINK <public dependencies>)
# Sources are relative to the calling CMakeLists.txt; the platform lists are picked here and
# nowhere else. Test sources are collected for the kivet_tests binary.
function(kivet_layer target)
  cmake_parse_arguments(L "" "FOLDER" "SOURCES;POSIX;WINDOWS;SPEED;TESTS;POSIX_TESTS;WINDOWS_TESTS;LINK" ${ARGN})
  set(src_COMMON ${L_SOURCES})
  set(src_POSIX ${L_POSIX})
  set(src_WINDOWS ${L_WINDOWS})
  kivet_platform_sources(sources src)
  add_library(${target} STATIC ${sources})
  kivet_layer_root(${target} ${L_FOLDER})
  target_link_libraries(${target} PUBLIC ${L_LINK})
  target_compile_options(${target} PRIVATE ${KIVET_SIZE_FLAGS})
  kivet_unity(${target})
  if(L_SPEED)
    add_library(${target}_speed OBJECT ${L_SPEED})
    kivet_layer_root(${target}_speed ${L_FOLDER})
    target_link_libraries(${target}_speed PUBLIC ${L_LINK})
    target_compile_options(${target}_speed PRIVATE ${KIVET_SPEED_FLAGS})
    target_sources(${target} PRIVATE $<TARGET_OBJECTS:${target}_speed>)
  endif()

  set(tests_COMMON ${L_TESTS})
  set(tests_POSIX ${L_POSIX_TESTS})
  set(tests_WINDOWS ${L_WINDOWS_TESTS})
  kivet_platform_sources(tests tests)
  list(TRANSFORM tests PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  set_property(GLOBAL APPEND PROPERTY KIVET_AGENT_TESTS ${tests})
endfunction()
