# Install rules and the two ways other projects find the library: a CMake package
# (find_package(odq) -> odq::odq) and a pkg-config file (libodq.pc).
include(CMakePackageConfigHelpers)

set(ODQ_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/odq)

install(TARGETS odq EXPORT odqTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}        # libodq.so.0.1.0 and its two links
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT odqTargets NAMESPACE odq:: DESTINATION ${ODQ_CMAKE_DIR})

# The same config file serves the build tree (export() below) and the installed tree: it
# only looks next to itself.
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/odqConfig.cmake.in
    ${PROJECT_BINARY_DIR}/odqConfig.cmake
    INSTALL_DESTINATION ${ODQ_CMAKE_DIR})
# 0.y releases may break the ABI, so only the same major.minor is compatible until 1.0.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(ODQ_COMPATIBILITY SameMinorVersion)
else()
  set(ODQ_COMPATIBILITY SameMajorVersion)
endif()
write_basic_package_version_file(${PROJECT_BINARY_DIR}/odqConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY ${ODQ_COMPATIBILITY})
install(FILES ${PROJECT_BINARY_DIR}/odqConfig.cmake ${PROJECT_BINARY_DIR}/odqConfigVersion.cmake
        DESTINATION ${ODQ_CMAKE_DIR})

# Lets a project use this build tree without installing: -Dodq_DIR=<build dir>.
export(EXPORT odqTargets NAMESPACE odq:: FILE ${PROJECT_BINARY_DIR}/odqTargets.cmake)

# pkg-config paths relative to ${prefix}, unless GNUInstallDirs was given an absolute one.
function(odq_join_paths out base path)
  if(IS_ABSOLUTE "${path}")
    set(${out} "${path}" PARENT_SCOPE)
  else()
    set(${out} "${base}/${path}" PARENT_SCOPE)
  endif()
endfunction()
odq_join_paths(ODQ_PC_LIBDIR "\${exec_prefix}" "${CMAKE_INSTALL_LIBDIR}")
odq_join_paths(ODQ_PC_INCLUDEDIR "\${prefix}" "${CMAKE_INSTALL_INCLUDEDIR}")
# libodq.pc is written at install time, so that `cmake --install --prefix <dir>` puts <dir>
# in it rather than the prefix of the configure step. Bracket arguments keep the ${...} of
# the pkg-config variables as they are.
install(CODE "
  set(PROJECT_VERSION [[${PROJECT_VERSION}]])
  set(ODQ_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(ODQ_PC_LIBDIR [[${ODQ_PC_LIBDIR}]])
  set(ODQ_PC_INCLUDEDIR [[${ODQ_PC_INCLUDEDIR}]])
  configure_file([[${CMAKE_CURRENT_LIST_DIR}/libodq.pc.in]] [[${PROJECT_BINARY_DIR}/libodq.pc]] @ONLY)
")
install(FILES ${PROJECT_BINARY_DIR}/libodq.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
