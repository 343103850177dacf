# PLC_Quelvarinto: the soft-PLC library for hosts that link it.
#   PLC_Quelvarinto::PLC_Quelvarinto  the library, with PLC_Quelvarinto.h
#   PLC_Quelvarinto_VARIABLES_CSV     the variable listing beside it

####### Expanded from @PACKAGE_INIT@ by configure_package_config_file() #######
####### Any changes to this file will be overwritten by the next CMake run ####
####### The input file was PLC_QuelvarintoConfig.cmake.in                            ########

get_filename_component(PACKAGE_PREFIX_DIR "${CMAKE_CURRENT_LIST_DIR}/../../../../../../usr/local" ABSOLUTE)

macro(set_and_check _var _file)
  set(${_var} "${_file}")
  if(NOT EXISTS "${_file}")
    message(FATAL_ERROR "File or directory ${_file} referenced by variable ${_var} does not exist !")
  endif()
endmacro()

macro(check_required_components _NAME)
  foreach(comp ${${_NAME}_FIND_COMPONENTS})
    if(NOT ${_NAME}_${comp}_FOUND)
      if(${_NAME}_FIND_REQUIRED_${comp})
        set(${_NAME}_FOUND FALSE)
      endif()
    endif()
  endforeach()
endmacro()

####################################################################################

if(NOT TARGET PLC_Quelvarinto::PLC_Quelvarinto)
  add_library(PLC_Quelvarinto::PLC_Quelvarinto SHARED IMPORTED)
  set_target_properties(PLC_Quelvarinto::PLC_Quelvarinto PROPERTIES
    IMPORTED_LOCATION "/work/wt/f/lib/PLC_Quelvarinto.so"
    IMPORTED_IMPLIB "/work/wt/f/lib/PLC_Quelvarinto.so"
    INTERFACE_INCLUDE_DIRECTORIES "${PACKAGE_PREFIX_DIR}/include")
endif()
set(PLC_Quelvarinto_VARIABLES_CSV "/work/wt/f/lib/PLC_Quelvarinto.variables.csv")

check_required_components(PLC_Quelvarinto)
