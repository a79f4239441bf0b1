# nelvaro_add_library(<name> DIRS <dir>... [LINK <item>...])
# A static library made of every .cpp file in the given folders, not in their
# sub-folders (main.cpp excepted); the repository root is on the include path,
# so headers are included as "core/filterbank.h", "pipeline/analysis/processor.h"
# and so on.
function(nelvaro_add_library name)
  cmake_parse_arguments(A "" "" "DIRS;LINK" ${ARGN})
  set(srcs)
  foreach(d IN LISTS A_DIRS)
    file(GLOB s CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${d}/*.cpp)
    list(APPEND srcs ${s})
  endforeach()
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  if(NOT srcs)
    set(empty ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${empty} "// no sources yet\n")
    set(srcs ${empty})
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE -Wall -Wextra)
  target_link_libraries(${name} PUBLIC ${A_LINK})
endfunction()
