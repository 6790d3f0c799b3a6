# Third-party libraries of the agent, from the distribution's packages. The Windows cross-build
# (cmake/mingw-w64-x86_64.cmake) gets the same targets from KIVET_WIN_DEPS, which
# scripts/test-windows fills: pkg-config files there, header-only libraries in its include/.
find_package(PkgConfig REQUIRED)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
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
  # No ICU: code pages go through MultiByteToWideChar/WideCharToMultiByte.
  set(KIVET_PLATFORM_LIBS ws2_32 mswsock iphlpapi bcrypt crypt32)
else()
  find_package(CLI11 CONFIG REQUIRED)
  find_package(nlohmann_json 3 REQUIRED)
  find_package(Boost 1.81 REQUIRED)
  find_package(ICU REQUIRED COMPONENTS uc i18n data)
  set(KIVET_PLATFORM_LIBS ICU::uc ICU::i18n ICU::data)
endif()
