# Installation: the shared library with its soname links, the public header,
# a pkg-config file and a CMake package giving logsvandrel::logsvandrel.
#
# Only the shared library is installed; the internal archive exists for the
# test and fuzz programs of this tree.  libcurl and the thread library are
# private dependencies of the shared object, so consumers need them only
# when linking statically (hence Requires.private in the .pc file) and the
# package configuration does not look for them.
include(CMakePackageConfigHelpers)

set(QEV_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/logsvandrel)

# The export set names the target without its namespace; consumers see
# logsvandrel::logsvandrel, like the alias used inside this tree.
set_target_properties(logsvandrel PROPERTIES EXPORT_NAME logsvandrel)

install(TARGETS logsvandrel
  EXPORT logsvandrelTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)

install(EXPORT logsvandrelTargets
  NAMESPACE logsvandrel::
  DESTINATION ${QEV_CMAKE_DIR}
  COMPONENT development)

configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/logsvandrelConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/logsvandrelConfig.cmake
  INSTALL_DESTINATION ${QEV_CMAKE_DIR})
write_basic_package_version_file(
  ${CMAKE_CURRENT_BINARY_DIR}/logsvandrelConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/logsvandrelConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/logsvandrelConfigVersion.cmake
  DESTINATION ${QEV_CMAKE_DIR}
  COMPONENT development)

# pkg-config wants paths relative to ${prefix} where it can have them, so that
# the file stays right when the whole prefix is moved.  The prefix itself is
# the one in force when installing (cmake --install --prefix overrides the
# configured one), so the file is configured in two passes: the names known
# now, then the prefix at install time.
foreach(_qev_dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${_qev_dir}}")
    set(QEV_PC_${_qev_dir} "${CMAKE_INSTALL_${_qev_dir}}")
  else()
    set(QEV_PC_${_qev_dir} "\${prefix}/${CMAKE_INSTALL_${_qev_dir}}")
  endif()
endforeach()
set(QEV_PC_PREFIX "@QEV_PC_PREFIX@")
configure_file(${CMAKE_CURRENT_LIST_DIR}/logsvandrel.pc.in ${CMAKE_CURRENT_BINARY_DIR}/logsvandrel.pc.stage @ONLY)
install(CODE "
  set(QEV_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${CMAKE_CURRENT_BINARY_DIR}/logsvandrel.pc.stage\"
                 \"${CMAKE_CURRENT_BINARY_DIR}/logsvandrel.pc\" @ONLY)
  " COMPONENT development)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/logsvandrel.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT development)
