# How product code is built: for Windows with mingw-w64, or natively against sim/.
#
#   gt_library(name SOURCES ...)                 static library of product code
#   gt_program(name SOURCES ... LIBS ... WINLIBS ...)
#   gt_dll(name DEF file.def SOURCES ... LIBS ... WINLIBS ...)
#
# WINLIBS are Windows import libraries (setupapi, advapi32, ...); in the native
# build the whole platform is the sim library, so they are ignored there.

if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  set(GT_WINDOWS ON)
else()
  set(GT_WINDOWS OFF)
endif()

set(GT_WARNINGS -Wall -Wextra -Werror -Wformat -Wformat-security)

if(GT_WINDOWS)
  # Server 2003 is the oldest target of the common builds; a deliverable that
  # needs newer API resolves it at run time.
  set(GT_WINDOWS_DEFINES WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0502 WINVER=0x0502)
else()
  set(GT_SANITIZE "address;undefined" CACHE STRING "sanitizers of the native build (empty for none)")
  if(GT_SANITIZE)
    string(REPLACE ";" "," _san "${GT_SANITIZE}")
    add_compile_options(-fsanitize=${_san} -fno-omit-frame-pointer)
    if("undefined" IN_LIST GT_SANITIZE)
      add_compile_options(-fno-sanitize-recover=undefined)
    endif()
    add_link_options(-fsanitize=${_san})
  endif()
endif()

function(_gt_common target)
  target_compile_options(${target} PRIVATE ${GT_WARNINGS})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  if(GT_WINDOWS)
    target_compile_definitions(${target} PRIVATE ${GT_WINDOWS_DEFINES})
  else()
    target_link_libraries(${target} PUBLIC sim_win32)
  endif()
endfunction()

function(gt_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;WINLIBS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  _gt_common(${name})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_LIBS})
  if(GT_WINDOWS)
    target_link_libraries(${name} PUBLIC ${A_WINLIBS})
  endif()
endfunction()

function(gt_program name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;WINLIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  _gt_common(${name})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  if(GT_WINDOWS)
    target_link_libraries(${name} PRIVATE ${A_WINLIBS})
    # Each deliverable stands alone: no libstdc++/libgcc DLLs beside it.
    target_link_options(${name} PRIVATE -static)
  endif()
endfunction()

function(gt_dll name)
  cmake_parse_arguments(A "" "DEF" "SOURCES;LIBS;WINLIBS" ${ARGN})
  if(GT_WINDOWS)
    add_library(${name} SHARED ${A_SOURCES} ${A_DEF})
    set_target_properties(${name} PROPERTIES PREFIX "")
    target_link_libraries(${name} PRIVATE ${A_LIBS} ${A_WINLIBS})
    # --kill-at keeps the i686 exports undecorated, as the .def names them.
    target_link_options(${name} PRIVATE -static -Wl,--kill-at)
  else()
    add_library(${name} SHARED ${A_SOURCES})
    set_target_properties(${name} PROPERTIES PREFIX "")
    target_link_libraries(${name} PRIVATE ${A_LIBS})
  endif()
  _gt_common(${name})
endfunction()
