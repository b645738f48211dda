# Install rules shared by the libraries: targets, public headers, a find_package
# config (giving vantro::<export name>) and optionally a pkg-config file.
include(CMakePackageConfigHelpers)

# vantro_install_library(<target> [PKGCONFIG <name.pc.in>])
function(vantro_install_library target)
  cmake_parse_arguments(ARG "" "PKGCONFIG" "" ${ARGN})
  set(cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/${target})
  install(TARGETS ${target} EXPORT ${target}-targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(EXPORT ${target}-targets NAMESPACE vantro:: DESTINATION ${cmake_dir})

  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${target}-config.cmake
    "include(\"\${CMAKE_CURRENT_LIST_DIR}/${target}-targets.cmake\")\n")
  write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/${target}-config-version.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${target}-config.cmake
    ${CMAKE_CURRENT_BINARY_DIR}/${target}-config-version.cmake
    DESTINATION ${cmake_dir})

  if(ARG_PKGCONFIG)
    foreach(dir LIBDIR INCLUDEDIR)
      if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
        set(PC_${dir} "${CMAKE_INSTALL_${dir}}")
      else()
        set(PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
      endif()
    endforeach()
    get_filename_component(pc_name ${ARG_PKGCONFIG} NAME_WE)
    configure_file(${ARG_PKGCONFIG} ${CMAKE_CURRENT_BINARY_DIR}/${pc_name}.pc @ONLY)
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${pc_name}.pc
      DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  endif()
endfunction()
