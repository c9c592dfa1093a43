# The Python boundary both modules link, and so do the test programs that embed the interpreter
# (built also where no module is made). Included by whichever needs it first.
if(NOT TARGET tesora_pyboundary)
  file(GLOB pyboundary_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
  add_library(tesora_pyboundary STATIC ${pyboundary_sources})
  target_link_libraries(tesora_pyboundary PUBLIC tesora_core pybind11::pybind11)
  # Hidden like the modules' own code, as pybind11 expects of everything it links; each module
  # then holds its own gate and registry.
  set_target_properties(tesora_pyboundary PROPERTIES CXX_VISIBILITY_PRESET hidden)
endif()
