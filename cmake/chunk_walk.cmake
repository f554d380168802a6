# The tool's chunk walk (cli/chunk_walk.cpp) as a static library of the given name. It has no
# fault path of its own, so the tool, the tests and the fuzz targets all link it; further
# arguments are compile options (the fuzz targets pass their instrumentation).
include_guard(GLOBAL)

function(odq_add_chunk_walk name)
  add_library(${name} STATIC ${PROJECT_SOURCE_DIR}/cli/chunk_walk.cpp)
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/cli)
  target_link_libraries(${name} PUBLIC PkgConfig::LZMA)
  target_compile_options(${name} PRIVATE ${ODQ_WARNINGS} ${ARGN})
endfunction()
