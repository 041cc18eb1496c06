# What `cmake --install` lays down, and the packages other projects build against:
#   headers, the three libraries, servicemanager, binderctl, offlinealgo-service, offlinealgo;
#   a CMake config package `offlinealgo` with the imported targets offlinealgo::<name>;
#   pkg-config files; systemd user units for the registry (socket activated) and the service.
# Everything is relative to the prefix, so `cmake --install --prefix DIR` may move it anywhere.
include(CMakePackageConfigHelpers)

set(OFFLINEALGO_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/offlinealgo" CACHE STRING
    "Where the CMake config package goes, relative to the prefix")
set(OFFLINEALGO_SYSTEMD_USER_UNITDIR "" CACHE STRING
    "Where the systemd user units go, relative to the prefix or absolute (empty: where the user \
manager looks for the prefix used at install time)")

set(_offlinealgo_libraries binder_ndk android.hardware.common-V2-ndk ${OFFLINEALGO_LIB})
set(_offlinealgo_programs servicemanager)
foreach(program binderctl offlinealgo-service offlinealgo)
  if(TARGET ${program})
    list(APPEND _offlinealgo_programs ${program})
  endif()
endforeach()

# Installed programs and libraries find the libraries relative to themselves.
file(RELATIVE_PATH _offlinealgo_bin_to_lib
     "${CMAKE_INSTALL_FULL_BINDIR}" "${CMAKE_INSTALL_FULL_LIBDIR}")
set_target_properties(${_offlinealgo_programs} PROPERTIES
  INSTALL_RPATH "$ORIGIN/${_offlinealgo_bin_to_lib}")
set_target_properties(${_offlinealgo_libraries} PROPERTIES INSTALL_RPATH "$ORIGIN")

# Components, which cmake/Packaging.cmake groups into packages: `libraries`, `development`,
# one per program (the program, its man page, completion and units), `docs`, `python`.
install(TARGETS ${_offlinealgo_libraries}
  EXPORT offlinealgoTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT libraries
          NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
# Each program's imported target comes in a file of its own, installed with the program, so the
# package config of a tree holding only some of them (a package's) names only those.
foreach(program ${_offlinealgo_programs})
  install(TARGETS ${program} EXPORT offlinealgo-${program}-targets
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${program})
  install(EXPORT offlinealgo-${program}-targets
    NAMESPACE offlinealgo::
    FILE offlinealgo-${program}-targets.cmake
    DESTINATION ${OFFLINEALGO_INSTALL_CMAKEDIR} COMPONENT ${program})
endforeach()
install(DIRECTORY
    ${PROJECT_SOURCE_DIR}/include/
    ${PROJECT_SOURCE_DIR}/platform/include/
    ${PROJECT_SOURCE_DIR}/platform/common/include/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development
  FILES_MATCHING PATTERN "*.h")

install(EXPORT offlinealgoTargets
  NAMESPACE offlinealgo::
  DESTINATION ${OFFLINEALGO_INSTALL_CMAKEDIR} COMPONENT development)
configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/offlinealgoConfig.cmake.in
  ${PROJECT_BINARY_DIR}/offlinealgoConfig.cmake
  INSTALL_DESTINATION ${OFFLINEALGO_INSTALL_CMAKEDIR})
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/offlinealgoConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
    ${PROJECT_BINARY_DIR}/offlinealgoConfig.cmake
    ${PROJECT_BINARY_DIR}/offlinealgoConfigVersion.cmake
  DESTINATION ${OFFLINEALGO_INSTALL_CMAKEDIR} COMPONENT development)

# pkg-config: prefix found from the .pc file's own place, so the tree stays relocatable.
file(RELATIVE_PATH OFFLINEALGO_PC_TO_PREFIX
     "${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig" "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "/$" "" OFFLINEALGO_PC_TO_PREFIX "${OFFLINEALGO_PC_TO_PREFIX}")
foreach(pc binder_ndk android.hardware.common-V2-ndk vendor.vaurn.hardware.offlinealgo-V1-ndk)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/pkgconfig/${pc}.pc.in
                 ${PROJECT_BINARY_DIR}/pkgconfig/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${pc}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
endforeach()

# systemd user units name the programs by absolute path: they are written at install time,
# when the final prefix is known, and go where the user manager looks for that prefix: its own
# directory under /usr and /usr/local (lib/systemd/user), else the XDG data directory
# (share/systemd/user: ~/.local/share/systemd/user for a home prefix). file(INSTALL) adds
# DESTDIR itself.
install(FILES ${PROJECT_SOURCE_DIR}/README.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT docs)
# A directory of GNUInstallDirs may be given absolute (-DCMAKE_INSTALL_BINDIR=/opt/bin); a
# relative one is resolved against the prefix of the install, not of the configure.
foreach(_dir BINDIR DOCDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${_dir}}")
    set(_offlinealgo_unit_${_dir} "${CMAKE_INSTALL_${_dir}}")
  else()
    set(_offlinealgo_unit_${_dir} "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_${_dir}}")
  endif()
endforeach()
# Each program's units go with it (its install component).
set(_offlinealgo_units_servicemanager binder-servicemanager.socket binder-servicemanager.service)
set(_offlinealgo_units_offlinealgo-service offlinealgo-service.service)
foreach(_offlinealgo_unit_program servicemanager offlinealgo-service)
  if(NOT TARGET ${_offlinealgo_unit_program})
    continue()
  endif()
  set(_offlinealgo_units ${_offlinealgo_units_${_offlinealgo_unit_program}})
  install(CODE "
  set(bindir \"${_offlinealgo_unit_BINDIR}\")
  set(docdir \"${_offlinealgo_unit_DOCDIR}\")
  set(unitdir \"${OFFLINEALGO_SYSTEMD_USER_UNITDIR}\")
  if(unitdir STREQUAL \"\")
    if(CMAKE_INSTALL_PREFIX MATCHES \"^/usr(/local)?/?$\")
      set(unitdir lib/systemd/user)
    else()
      set(unitdir share/systemd/user)
    endif()
  endif()
  if(NOT IS_ABSOLUTE \"\${unitdir}\")
    set(unitdir \"\${CMAKE_INSTALL_PREFIX}/\${unitdir}\")
  endif()
  foreach(unit ${_offlinealgo_units})
    configure_file(\"${CMAKE_CURRENT_LIST_DIR}/systemd/\${unit}.in\"
                   \"${PROJECT_BINARY_DIR}/systemd/\${unit}\" @ONLY)
    file(INSTALL \"${PROJECT_BINARY_DIR}/systemd/\${unit}\" DESTINATION \"\${unitdir}\")
  endforeach()
" COMPONENT ${_offlinealgo_unit_program})
endforeach()

# bash completion, one file per installed program, where bash-completion looks under a prefix
# (for ~/.local that is $XDG_DATA_HOME's, loaded with no setup). The man pages come with
# cmake/Usage.cmake.
set(OFFLINEALGO_INSTALL_BASH_COMPLETIONDIR "${CMAKE_INSTALL_DATADIR}/bash-completion/completions"
    CACHE STRING "Where the bash completion files go, relative to the prefix")
foreach(program ${_offlinealgo_programs})
  install(FILES ${PROJECT_SOURCE_DIR}/tools/completion/${program}
    DESTINATION ${OFFLINEALGO_INSTALL_BASH_COMPLETIONDIR} COMPONENT ${program})
endforeach()
