# Install rules shared by the libraries: targets in one export set, public headers under
# <includedir>/vantro, one find_package(Vantro) config giving vantro::<export name>, and
# pkg-config files written at install time, so that `cmake --install --prefix` is honoured.
include(CMakePackageConfigHelpers)

set(VANTRO_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/vantro)
set(VANTRO_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Vantro)

# Programs find the libraries relative to themselves; no run path at all where the libraries
# go into a directory the dynamic linker searches anyway (a distribution's package).
set(_vantro_system_libdirs ${CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES}
    ${CMAKE_C_IMPLICIT_LINK_DIRECTORIES} ${CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES})
if("${CMAKE_INSTALL_FULL_LIBDIR}" IN_LIST _vantro_system_libdirs)
  set(VANTRO_LIBRARY_RPATH "")
  set(CMAKE_INSTALL_RPATH "")
else()
  file(RELATIVE_PATH _vantro_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  set(VANTRO_LIBRARY_RPATH "$ORIGIN")
  set(CMAKE_INSTALL_RPATH "$ORIGIN/${_vantro_bin_to_lib}")
endif()

# vantro_install_library(<target> [PKGCONFIG <name.pc.in>])
# The .pc.in may use @CMAKE_INSTALL_PREFIX@, @PC_LIBDIR@, @PC_INCLUDEDIR@ and @PROJECT_VERSION@.
function(vantro_install_library target)
  cmake_parse_arguments(ARG "" "PKGCONFIG" "" ${ARGN})
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "${VANTRO_LIBRARY_RPATH}")
  install(TARGETS ${target} EXPORT VantroTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    PUBLIC_HEADER DESTINATION ${VANTRO_INSTALL_INCLUDEDIR})

  if(ARG_PKGCONFIG)
    foreach(dir LIBDIR INCLUDEDIR)
      if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
        set(PC_${dir} "${CMAKE_INSTALL_${dir}}")
      else()
        set(PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
      endif()
    endforeach()
    get_filename_component(pc_name ${ARG_PKGCONFIG} NAME_WE)
    # Everything now but the prefix, which only the install step knows.
    set(CMAKE_INSTALL_PREFIX "@VANTRO_PC_PREFIX@")
    set(pc_template ${CMAKE_CURRENT_BINARY_DIR}/${pc_name}.pc.install)
    set(pc_file ${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/${pc_name}.pc)
    configure_file(${ARG_PKGCONFIG} ${pc_template} @ONLY)
    install(CODE "set(VANTRO_PC_TEMPLATE \"${pc_template}\")
      set(VANTRO_PC_FILE \"${pc_file}\")
      set(VANTRO_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
      set(VANTRO_PC_SYSTEM_LIBDIRS \"${_vantro_system_libdirs}\")
      include(\"${PROJECT_SOURCE_DIR}/cmake/VantroPkgConfigFile.cmake\")")
    install(FILES ${pc_file} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  endif()
endfunction()

# vantro_install_package(): the export set and its config; called once, after every library.
function(vantro_install_package)
  install(EXPORT VantroTargets NAMESPACE vantro:: DESTINATION ${VANTRO_INSTALL_CMAKEDIR})
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/VantroConfig.cmake.in
    ${PROJECT_BINARY_DIR}/VantroConfig.cmake INSTALL_DESTINATION ${VANTRO_INSTALL_CMAKEDIR})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/VantroConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/VantroConfig.cmake ${PROJECT_BINARY_DIR}/VantroConfigVersion.cmake
    DESTINATION ${VANTRO_INSTALL_CMAKEDIR})
endfunction()
