# Third-party libraries of the agent, from the distribution's packages. The Windows cross-build
# (cmake/mingw-w64-x86_64.cmake) gets the same targets from KIVET_WIN_DEPS, which
# scripts/test-windows fills: pkg-config files there, header-only libraries in its include/.
find_package(PkgConfig REQUIRED)
# toml++ header-only on every platform: one parser for one file at start needs no shared object.
pkg_check_modules(TOMLPP REQUIRED tomlplusplus)
add_library(kivet_tomlplusplus INTERFACE)
target_include_directories(kivet_tomlplusplus SYSTEM INTERFACE ${TOMLPP_INCLUDE_DIRS})
target_compile_definitions(kivet_tomlplusplus INTERFACE TOML_HEADER_ONLY=1)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)

if(WIN32)
  # That include/ holds links to just these libraries' headers: the host's /usr/include never
  # reaches mingw.
  foreach(target CLI11::CLI11 nlohmann_json::nlohmann_json Boost::headers)
    add_library(${target} INTERFACE IMPORTED)
    set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${KIVET_WIN_DEPS}/include)
  endforeach()
  # Windows 10 API level; winsock2.h before windows.h (Asio needs it); no min/max macros.
  add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
  set(KIVET_PLATFORM_LIBS ws2_32 mswsock iphlpapi bcrypt crypt32)
  set(KIVET_RE2 PkgConfig::RE2)
else()
  find_package(CLI11 CONFIG REQUIRED)
  find_package(nlohmann_json 3 REQUIRED)
  find_package(Boost 1.81 REQUIRED)
  # The agent idles for months: RE2 goes in statically, so it maps only the code it runs, not one
  # more shared C++ library with its relocations and symbol tables (and, with it gone, libstdc++
  # can go in statically too; see agent.cmake). Code pages need no library: glibc's iconv.
  find_library(KIVET_RE2_ARCHIVE NAMES libre2.a REQUIRED)
  add_library(kivet_re2 STATIC IMPORTED)
  set_target_properties(kivet_re2 PROPERTIES IMPORTED_LOCATION ${KIVET_RE2_ARCHIVE})
  target_link_libraries(kivet_re2 INTERFACE Threads::Threads)
  set(KIVET_RE2 kivet_re2)
  set(KIVET_PLATFORM_LIBS)
endif()
