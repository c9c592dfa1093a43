find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(Boost REQUIRED COMPONENTS system thread filesystem regex date_time)
find_package(fmt REQUIRED)
pkg_search_module(BSON REQUIRED IMPORTED_TARGET libbson-1.0 bson2)
pkg_check_modules(LZMA REQUIRED IMPORTED_TARGET liblzma)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)
pkg_check_modules(DEFLATE REQUIRED IMPORTED_TARGET libdeflate)
pkg_check_modules(LOG4CXX REQUIRED IMPORTED_TARGET liblog4cxx)

add_library(tesora_deps INTERFACE)
add_library(tesora::deps ALIAS tesora_deps)
target_link_libraries(tesora_deps INTERFACE
  PkgConfig::BSON PkgConfig::LZMA PkgConfig::BROTLI PkgConfig::DEFLATE PkgConfig::LOG4CXX
  ZLIB::ZLIB OpenSSL::SSL OpenSSL::Crypto fmt::fmt
  Boost::system Boost::thread Boost::filesystem Boost::regex Boost::date_time
  Threads::Threads ${CMAKE_DL_LIBS})
target_compile_definitions(tesora_deps INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_BIND_GLOBAL_PLACEHOLDERS)

if(TESORA_TESTS)
  find_package(GTest REQUIRED)
endif()
if(TESORA_BENCH)
  find_package(benchmark QUIET)
  if(NOT benchmark_FOUND)
    message(STATUS "Google Benchmark not found: benchmarks are not built")
  endif()
endif()
if(TESORA_PYTHON)
  find_package(Python 3 REQUIRED COMPONENTS Interpreter Development.Module)
  find_package(pybind11 CONFIG REQUIRED)
endif()
