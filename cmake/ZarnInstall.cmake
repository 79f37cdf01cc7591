# Installation and packaging: what `cmake --install` puts where, the pkg-config file, the CMake
# package configuration (target zarn::zarn) and the Debian packages CPack builds.
#
# Components: "lib" (libzarn.so.N and its version link), "dev" (headers, the libzarn.so link,
# zarn.pc, the CMake package), "tools" (pd-combined-compile, zarn-pack, zarn-replay), "rules"
# (the default rule pack at the library's fixed paths, packs/CMakeLists.txt), "php" (zarn.so
# and its ini file; installed only when asked for, see php-ext/CMakeLists.txt).
# Tests, benchmarks, fuzzers and the static archive are never installed.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set_target_properties(zarn PROPERTIES
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR})

# The public headers need nothing but <stddef.h> and <stdint.h>, and the shared library carries
# its own dependencies on PCRE, Hyperscan and libcrypto: an installed consumer gets the include
# directory and the library, nothing of this build tree.
get_target_property(zarn_build_interface zarn INTERFACE_LINK_LIBRARIES)
set(zarn_wrapped_interface "")
foreach(item IN LISTS zarn_build_interface)
  list(APPEND zarn_wrapped_interface "$<BUILD_INTERFACE:${item}>")
endforeach()
set_target_properties(zarn PROPERTIES INTERFACE_LINK_LIBRARIES "${zarn_wrapped_interface}")
target_include_directories(zarn INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

install(TARGETS zarn EXPORT zarnTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib NAMELINK_COMPONENT dev)
install(FILES include/zarn.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
install(DIRECTORY include/zarn DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev
  FILES_MATCHING PATTERN "*.h")

# The tools. One that links the shared library finds it in the library directory of its own
# prefix, so a copy unpacked anywhere runs as it is; the others get no run path.
file(RELATIVE_PATH zarn_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
foreach(tool pd-combined-compile zarn-pack zarn-replay)
  if(TARGET ${tool})
    get_target_property(tool_links ${tool} LINK_LIBRARIES)
    if("zarn" IN_LIST tool_links)
      set_target_properties(${tool} PROPERTIES INSTALL_RPATH "$ORIGIN/${zarn_bin_to_lib}")
    endif()
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  endif()
endforeach()

# pkg-config: the prefix is found from the file's own place, so a staged copy works with
# PKG_CONFIG_PATH alone. Consumers link only libzarn; its dependencies matter only to static
# linking, which this package does not offer: Libs.private, so that no -dev package of them
# is needed to build against libzarn.
file(RELATIVE_PATH zarn_pc_to_prefix ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" zarn_pc_to_prefix "${zarn_pc_to_prefix}")
configure_file(packaging/zarn.pc.in ${PROJECT_BINARY_DIR}/zarn.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/zarn.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# CMake: find_package(zarn) gives the imported target zarn::zarn.
set(zarn_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/zarn)
install(EXPORT zarnTargets NAMESPACE zarn:: DESTINATION ${zarn_cmake_dir} COMPONENT dev)
configure_package_config_file(packaging/zarnConfig.cmake.in ${PROJECT_BINARY_DIR}/zarnConfig.cmake
  INSTALL_DESTINATION ${zarn_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zarnConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/zarnConfig.cmake ${PROJECT_BINARY_DIR}/zarnConfigVersion.cmake
  DESTINATION ${zarn_cmake_dir} COMPONENT dev)

# Debian packages: libzarn0 (the library), libzarn-dev (what a build against it needs) and
# zarn-tools (the filter compiler, the pack builder and the replay driver). Run-time
# dependencies come from dpkg-shlibdeps.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zarn)
set(CPACK_PACKAGE_VENDOR "zarn developers")
set(CPACK_PACKAGE_CONTACT "zarn developers <zarn@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# A Debian package always installs under /usr; configure with -DCMAKE_INSTALL_PREFIX=/usr to
# get the multiarch library directory as well.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL lib dev tools rules)
if(TARGET zarn_php)
  # The PHP extension in a package of its own: zarn.so (self-contained, it links the static
  # archive) and its ini file, enabled by phpenmod when installed.
  list(APPEND CPACK_COMPONENTS_ALL php)
  set(CPACK_DEBIAN_PHP_PACKAGE_NAME php8.2-zarn)
  set(CPACK_DEBIAN_PHP_PACKAGE_SECTION php)
  set(CPACK_DEBIAN_PHP_PACKAGE_DEPENDS "php8.2-common, phpapi-20220829")
  set(CPACK_DEBIAN_PHP_DESCRIPTION
    "zarn PHP protection module for PHP 8.2\nThe extension zarn.so, which judges every hooked function call and request start\nagainst the rule set, and its ini file in /etc/php/8.2/mods-available.")
  set(CPACK_DEBIAN_PHP_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/php/postinst ${PROJECT_SOURCE_DIR}/packaging/php/prerm
    ${PROJECT_SOURCE_DIR}/packaging/php/conffiles)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The tools' own dependency on libzarn0 is stated below; dpkg-shlibdeps is told where the
# freshly built library lies so that it does not look for it among the installed packages.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
set(CPACK_DEBIAN_LIB_PACKAGE_NAME libzarn${PROJECT_VERSION_MAJOR})
# A shlibs file, so that packages built against libzarn get their dependency on it from
# dpkg-shlibdeps, and the ldconfig trigger.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_LIB_DESCRIPTION
  "core library of a protection module for PHP web applications\nLoads precompiled rule sets and judges hooked PHP calls and request starts against them.")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libzarn-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libzarn${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEV_DESCRIPTION
  "core library of a protection module for PHP web applications (development files)\nHeaders, pkg-config file and CMake package of libzarn.")
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME zarn-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libzarn${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
  "tools of the zarn PHP protection module\npd-combined-compile (the exclusion filter compiler), zarn-pack (rule pack builder)\nand zarn-replay (trace replay driver).")
set(CPACK_DEBIAN_RULES_PACKAGE_NAME zarn-rules)
set(CPACK_DEBIAN_RULES_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_RULES_DESCRIPTION
  "default rule pack of the zarn PHP protection module\nThe rules file, its mmap dump, the pd database and the compiled exclusion list at\n/usr/share/zarn-php-opts/, used when nothing else is configured.")
include(CPack)
