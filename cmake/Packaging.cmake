# Debian packages: `cpack -G DEB` in a build configured for the prefix /usr, so that the
# libraries go to the multiarch directory, the units where the user manager looks and the Python
# module where Debian's python3 finds it (.ci/package-check builds and checks them):
#
#   cmake -S . -B build/package -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
#         -DCMAKE_INSTALL_PREFIX=/usr -DOFFLINEALGO_BUILD_TESTS=OFF
#   cmake --build build/package && (cd build/package && cpack -G DEB)
#
# The install components (cmake/Install.cmake) are grouped into one package each:
#   libofflinealgo1       libraries     the three shared libraries
#   libofflinealgo-dev    development   headers, link names, CMake and pkg-config files
#   offlinealgo-tools     servicemanager, binderctl, offlinealgo, docs: the registry (with its
#                         socket-activated user units), the runtime's tool and the client
#   offlinealgo-service   offlinealgo-service: the reference service and its user unit
#   python3-offlinealgo   python: the Python module (when it is built)
# Dependencies on system libraries come from dpkg-shlibdeps; those between the packages are
# written here, on the exact version, since the libraries' private ABI is shared between them.
set(CPACK_PACKAGE_NAME offlinealgo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(OFFLINEALGO_PACKAGE_CONTACT "offlinealgo maintainers <offlinealgo@localhost>" CACHE STRING
    "Maintainer field of the Debian packages")
set(CPACK_PACKAGE_CONTACT "${OFFLINEALGO_PACKAGE_CONTACT}")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps reads every library a binary needs; ours are in another package, so it is
# shown them where the build made them (their own dependency is written below).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "")
foreach(_offlinealgo_library binder_ndk android.hardware.common-V2-ndk ${OFFLINEALGO_LIB})
  get_target_property(_offlinealgo_dir ${_offlinealgo_library} BINARY_DIR)
  list(APPEND CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${_offlinealgo_dir}")
endforeach()
list(REMOVE_DUPLICATES CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Small packages: debug information stays in the build tree.
set(CPACK_STRIP_FILES ON)
# Refuses to make packages from a build for another prefix (see cmake/PackagingCheck.cmake).
set(CPACK_OFFLINEALGO_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_LIST_DIR}/PackagingCheck.cmake")

set(_offlinealgo_deb_version "${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")
set(_offlinealgo_needs_libs "libofflinealgo1 (= ${_offlinealgo_deb_version})")

# Descriptions: a summary line, then the long text.
set(CPACK_DEBIAN_LIB_DESCRIPTION "IOfflineAlgo interface library and host binder runtime
The typed cross-process interface vendor.vaurn.hardware.offlinealgo-V1-ndk to offline image \
algorithm services, the binder runtime for Linux hosts it runs on (libbinder_ndk, over \
Unix-domain sockets) and the NativeHandle library.")
set(CPACK_DEBIAN_DEV_DESCRIPTION "IOfflineAlgo interface library and host binder runtime (development files)
Headers, link names, the CMake package offlinealgo and pkg-config files for building \
services and clients against the offlinealgo libraries.")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "binder service registry, binderctl and the offlinealgo client
servicemanager, the registry services register in (with socket-activated systemd user units), \
binderctl to look at registered services and the calls they serve, and offlinealgo, which runs \
an IOfflineAlgo service's algorithms on image files.")
set(CPACK_DEBIAN_SERVICE_DESCRIPTION "reference IOfflineAlgo image algorithm service
offlinealgo-service offers grayscale, box blur and multi-frame average over IOfflineAlgo, \
working on its clients' buffers in place; with its systemd user unit.")
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "Python client of IOfflineAlgo services
The module offlinealgo calls any IOfflineAlgo service with NumPy arrays, which travel to the \
service in sealed memfds without being copied; failures are exceptions that carry the command \
line's messages and exit codes.")

set(CPACK_DEBIAN_LIB_PACKAGE_NAME libofflinealgo1)
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
# A shlibs file (for packages built against these), on the exact version. It is written here
# rather than by CPack, which would also look for one in the Python module (a shared object
# without a soname). CPack adds the ldconfig calls a shared library package needs.
set(_offlinealgo_shlibs "")
foreach(_offlinealgo_library binder_ndk android.hardware.common-V2-ndk ${OFFLINEALGO_LIB})
  get_target_property(_offlinealgo_soversion ${_offlinealgo_library} SOVERSION)
  string(APPEND _offlinealgo_shlibs
    "lib${_offlinealgo_library} ${_offlinealgo_soversion} ${_offlinealgo_needs_libs}\n")
endforeach()
file(WRITE ${PROJECT_BINARY_DIR}/deb/libofflinealgo1/shlibs "${_offlinealgo_shlibs}")
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/deb/libofflinealgo1/shlibs)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libofflinealgo-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${_offlinealgo_needs_libs}")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME offlinealgo-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${_offlinealgo_needs_libs}")
set(CPACK_DEBIAN_TOOLS_PACKAGE_SUGGESTS "bash-completion")

set(CPACK_DEBIAN_SERVICE_PACKAGE_NAME offlinealgo-service)
set(CPACK_DEBIAN_SERVICE_PACKAGE_SECTION misc)
# It registers in the registry that offlinealgo-tools brings.
set(CPACK_DEBIAN_SERVICE_PACKAGE_DEPENDS
    "${_offlinealgo_needs_libs}, offlinealgo-tools (= ${_offlinealgo_deb_version})")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-offlinealgo)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)

# What there is to package: each component of cmake/Install.cmake is in one package, and
# nothing is installed outside one.
set(_offlinealgo_tools servicemanager docs)
foreach(program binderctl offlinealgo)
  if(TARGET ${program})
    list(APPEND _offlinealgo_tools ${program})
  endif()
endforeach()
set(_offlinealgo_components libraries development ${_offlinealgo_tools})
if(TARGET offlinealgo-service)
  list(APPEND _offlinealgo_components offlinealgo-service)
endif()
get_property(_offlinealgo_python GLOBAL PROPERTY OFFLINEALGO_PYTHON_VERSION)
if(_offlinealgo_python)
  list(APPEND _offlinealgo_components python)
  # Built for one interpreter's ABI (the module's file name says which): that minor version of
  # python3. NumPy's API is looked up when the module loads, so any python3-numpy does.
  string(REGEX REPLACE "^([0-9]+)\\.([0-9]+)$" "\\1" _major "${_offlinealgo_python}")
  string(REGEX REPLACE "^([0-9]+)\\.([0-9]+)$" "\\2" _minor "${_offlinealgo_python}")
  math(EXPR _next "${_minor} + 1")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "${_offlinealgo_needs_libs}, \
python3 (>= ${_major}.${_minor}~), python3 (<< ${_major}.${_next}), python3-numpy")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS "offlinealgo-service")
endif()
set(CPACK_COMPONENTS_ALL ${_offlinealgo_components})

include(CPack)

cpack_add_component_group(lib DISPLAY_NAME "libofflinealgo1" DESCRIPTION
  "The IOfflineAlgo interface library (vendor.vaurn.hardware.offlinealgo-V1-ndk), the host \
binder runtime libbinder_ndk and the NativeHandle library.")
cpack_add_component_group(dev DISPLAY_NAME "libofflinealgo-dev" DESCRIPTION
  "Headers, link names, the CMake package offlinealgo and pkg-config files for building \
against the offlinealgo libraries.")
cpack_add_component_group(tools DISPLAY_NAME "offlinealgo-tools" DESCRIPTION
  "The binder service registry servicemanager (with socket-activated systemd user units), \
binderctl to look at registered services and their calls, and the offlinealgo client for \
image files.")
cpack_add_component_group(service DISPLAY_NAME "offlinealgo-service" DESCRIPTION
  "The reference IOfflineAlgo service (grayscale, box blur, multi-frame average) with its \
systemd user unit.")
cpack_add_component(libraries GROUP lib)
cpack_add_component(development GROUP dev)
foreach(program ${_offlinealgo_tools})
  cpack_add_component(${program} GROUP tools)
endforeach()
if(TARGET offlinealgo-service)
  cpack_add_component(offlinealgo-service GROUP service)
endif()
if(_offlinealgo_python)
  cpack_add_component_group(python DISPLAY_NAME "python3-offlinealgo" DESCRIPTION
    "The Python module offlinealgo: calls any IOfflineAlgo service with NumPy arrays, which \
travel in sealed memfds without copies.")
  cpack_add_component(python GROUP python)
endif()

