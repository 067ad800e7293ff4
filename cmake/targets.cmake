# The kinds of target in this project. docs/development.md shows how they are used.
#
# Unless SOURCES names them, a target's sources are the .cpp files of its folder and of the
# subfolders in FOLDERS. Files ending in _windows.cpp or _windows_test.cpp belong to the Windows
# build only, those ending in _linux.cpp or _linux_test.cpp to the native builds only.

# Adds every folder at or below `top` that has a CMakeLists.txt.
function(kov_add_folders top)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS RELATIVE "${PROJECT_SOURCE_DIR}" "${top}/CMakeLists.txt")
  foreach(list IN LISTS lists)
    cmake_path(GET list PARENT_PATH folder)
    add_subdirectory("${folder}")
  endforeach()
endfunction()

macro(_kov_parse_arguments)
  cmake_parse_arguments(arg "OWN_MOUNTS" "LABEL" "LINKS;SOURCES;FOLDERS;CASES;DEPENDS;SEEDS" ${ARGN})
  if(NOT arg_SOURCES)
    list(TRANSFORM arg_FOLDERS APPEND "/*.cpp")
    file(GLOB arg_SOURCES CONFIGURE_DEPENDS *.cpp ${arg_FOLDERS})
  endif()
  if(WIN32)
    list(FILTER arg_SOURCES EXCLUDE REGEX "_linux(_test)?\\.cpp$")
  else()
    list(FILTER arg_SOURCES EXCLUDE REGEX "_windows(_test)?\\.cpp$")
  endif()
endmacro()

function(_kov_label target label)
  if(NOT TARGET label-${label})
    add_custom_target(label-${label})
    set_property(GLOBAL APPEND PROPERTY KOV_LIST_labels ${label})
  endif()
  add_dependencies(label-${label} ${target})
endfunction()

# kov_add_library(name [LINKS lower libraries...]): one component of the product.
function(kov_add_library name)
  _kov_parse_arguments(${ARGN})
  if(arg_SOURCES)
    add_library(${name} STATIC ${arg_SOURCES})
    set(scope PUBLIC)
  else()
    add_library(${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${name} ${scope}
    "${PROJECT_SOURCE_DIR}/include" "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${name} ${scope} ${arg_LINKS})
endfunction()

# kov_add_support_library(name [LINKS ...]): fakes and fixtures. They throw instead of using
# GoogleTest, so that fuzz targets and benchmarks can use them too.
function(kov_add_support_library name)
  kov_add_library(${name} ${ARGN})
  set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
  if(NOT name STREQUAL kov_test_support)
    set_property(TARGET ${name} APPEND PROPERTY LINK_LIBRARIES kov_test_support)
    set_property(TARGET ${name} APPEND PROPERTY INTERFACE_LINK_LIBRARIES kov_test_support)
  endif()
endfunction()

# kov_add_test(name LABEL label [LINKS ...] [DEPENDS targets to build first...] [OWN_MOUNTS]): a
# GoogleTest program. Natively each of its tests is a CTest test; under Wine the whole program is
# one. OWN_MOUNTS, for a test of the Windows build only, runs it in a mount namespace of its own
# (scripts/run-wine --own-mounts), where it may mount file systems.
function(kov_add_test name)
  _kov_parse_arguments(${ARGN})
  if(NOT arg_SOURCES OR KOV_LIBFUZZER)
    return()
  endif()
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_LINKS} kov_test_main)
  # Test bodies are large and do little work themselves; optimising them only slows the build.
  target_compile_options(${name} PRIVATE -O0)
  if(arg_DEPENDS)
    add_dependencies(${name} ${arg_DEPENDS})
  endif()
  _kov_label(${name} ${arg_LABEL})
  if(WIN32)
    target_compile_options(${name} PRIVATE -Wa,-mbig-obj)
    set(wine "${PROJECT_SOURCE_DIR}/scripts/run-wine")
    if(arg_OWN_MOUNTS)
      list(APPEND wine --own-mounts)
    endif()
    add_test(NAME ${name} COMMAND ${wine} $<TARGET_FILE:${name}> --gtest_brief=1)
    set_tests_properties(${name} PROPERTIES LABELS ${arg_LABEL} TIMEOUT 900
      ENVIRONMENT "KOV_WINE_PREFIX=${PROJECT_BINARY_DIR}/wine")
  else()
    if(arg_OWN_MOUNTS)
      message(FATAL_ERROR "${name}: OWN_MOUNTS is for tests of the Windows build")
    endif()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 NO_PRETTY_VALUES
      PROPERTIES LABELS ${arg_LABEL} TIMEOUT 600)
  endif()
endfunction()

# kov_add_fuzzer(name LABEL label [LINKS ...] [SEEDS targets...]): the fuzz target in
# name_fuzzer.cpp. Outside the fuzz preset it is a test that replays the inputs in
# fuzz/corpus/name/ and in the corpora of the SEEDS targets, whose inputs it takes as they are.
function(kov_add_fuzzer name)
  _kov_parse_arguments(${ARGN} SOURCES ${name}_fuzzer.cpp)
  add_executable(${name}_fuzzer ${arg_SOURCES})
  target_link_libraries(${name}_fuzzer PRIVATE ${arg_LINKS} kov_test_support)
  set_property(GLOBAL APPEND PROPERTY KOV_LIST_fuzzers ${name})
  set(corpora ${name} ${arg_SEEDS})
  list(JOIN corpora " " line)
  set_property(GLOBAL APPEND PROPERTY KOV_LIST_fuzz_corpora "${line}")
  list(TRANSFORM corpora PREPEND "${PROJECT_SOURCE_DIR}/fuzz/corpus/")
  if(KOV_LIBFUZZER)
    target_link_options(${name}_fuzzer PRIVATE -fsanitize=fuzzer)
  else()
    target_link_libraries(${name}_fuzzer PRIVATE kov_fuzz_replay)
    _kov_label(${name}_fuzzer ${arg_LABEL})
    add_test(NAME FuzzReplay.${name}
      COMMAND ${name}_fuzzer ${corpora})
    set_tests_properties(FuzzReplay.${name} PROPERTIES LABELS ${arg_LABEL} TIMEOUT 600)
  endif()
endfunction()

# kov_add_benchmark(name CASES names... [LINKS ...]): a program that runs the named cases.
function(kov_add_benchmark name)
  _kov_parse_arguments(${ARGN})
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_LINKS} kov_benchmark_harness)
  foreach(case IN LISTS arg_CASES)
    set_property(GLOBAL APPEND PROPERTY KOV_LIST_benchmarks "${case} ${name}")
  endforeach()
endfunction()

# Writes the lists that the scripts read: test labels, fuzz targets, the corpora of each fuzz target
# (its own first) and benchmark cases.
function(kov_write_target_lists)
  foreach(kind labels fuzzers fuzz_corpora benchmarks)
    get_property(lines GLOBAL PROPERTY KOV_LIST_${kind})
    list(JOIN lines "\n" text)
    file(WRITE "${PROJECT_BINARY_DIR}/${kind}.txt" "${text}\n")
  endforeach()
endfunction()
