# The module's code apart from its entry point, as a library: the module links it, and so does
# the test program that embeds the interpreter (built also where no module is made).
include(${CMAKE_CURRENT_LIST_DIR}/../pyboundary/library.cmake)
file(GLOB pymodule_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
list(FILTER pymodule_sources EXCLUDE REGEX "/tesora_module\\.cpp$")
add_library(tesora_pymodule STATIC ${pymodule_sources})
target_link_libraries(tesora_pymodule PUBLIC tesora_pyboundary)
# Hidden like the module's own code, as pybind11 expects of everything it links.
set_target_properties(tesora_pymodule PROPERTIES CXX_VISIBILITY_PRESET hidden)
