# pw_package(NAME SOURCES ... [DEPS ...] [PRIVATE_DEPS ...] [TESTS ...] [INTEGRATION_TESTS ...])
#
# One folder is one static library named like its package. DEPS are what its public
# headers expose (our own packages, header-only libraries); PRIVATE_DEPS are the C
# libraries it wraps, which never leak into a public header. TESTS need no server and
# carry the ctest label "unit"; INTEGRATION_TESTS talk to the services that
# scripts/test starts and carry the label "integration". A package without SOURCES is
# header-only: an INTERFACE library, so it can have no PRIVATE_DEPS.
function(pw_package name)
  cmake_parse_arguments(PW "" "" "SOURCES;DEPS;PRIVATE_DEPS;TESTS;INTEGRATION_TESTS" ${ARGN})
  if(PW_SOURCES)
    add_library(${name} STATIC ${PW_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${PW_DEPS} PRIVATE ${PW_PRIVATE_DEPS} pw_warnings)
  else()
    if(PW_PRIVATE_DEPS)
      message(FATAL_ERROR "pw_package(${name}): a header-only package has no PRIVATE_DEPS")
    endif()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${PW_DEPS})
  endif()
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set_property(GLOBAL APPEND PROPERTY PW_PACKAGE_LIST "${name}=${folder}")
  if(PW_TESTS)
    pw_test(${name}_test LABEL unit SOURCES ${PW_TESTS} DEPS ${name} ${PW_PRIVATE_DEPS})
  endif()
  if(PW_INTEGRATION_TESTS)
    pw_test(${name}_integration_test LABEL integration SOURCES ${PW_INTEGRATION_TESTS}
            DEPS ${name} ${PW_PRIVATE_DEPS} testing_env)
  endif()
endfunction()

# pw_write_package_graph(FILE) - call once, after every package has been added.
#
# Writes one line per package: its folder, its name, then "public:" and "private:" with the
# targets it links, as the build really has them (extra target_link_libraries calls included).
# The include-layer test reads it, so it checks the graph CMake builds, not a copy of it.
function(pw_write_package_graph file)
  get_property(packages GLOBAL PROPERTY PW_PACKAGE_LIST)
  set(lines)
  foreach(entry IN LISTS packages)
    string(REPLACE "=" ";" entry "${entry}")
    list(GET entry 0 name)
    list(GET entry 1 folder)
    get_target_property(type ${name} TYPE)
    get_target_property(interface ${name} INTERFACE_LINK_LIBRARIES)
    if(NOT interface)
      set(interface)
    endif()
    if(type STREQUAL "INTERFACE_LIBRARY")
      set(all ${interface})
    else()
      get_target_property(all ${name} LINK_LIBRARIES)
      if(NOT all)
        set(all)
      endif()
    endif()
    # A static library's private dependencies reappear in its interface as $<LINK_ONLY:...>.
    set(public)
    foreach(dep IN LISTS interface)
      if(NOT dep MATCHES "^\\$<LINK_ONLY:")
        list(APPEND public ${dep})
      endif()
    endforeach()
    set(private ${all})
    if(public)
      list(REMOVE_ITEM private ${public})
    endif()
    list(REMOVE_ITEM private pw_warnings)
    list(JOIN public " " public)
    list(JOIN private " " private)
    string(APPEND lines "${folder} ${name} public: ${public} private: ${private}\n")
  endforeach()
  file(WRITE ${file} "${lines}")
endfunction()

# pw_test(NAME LABEL label SOURCES ... DEPS ... [PROPERTIES name value ...])
#
# PROPERTIES go to every test of the executable, e.g. PROCESSORS (how many of ctest's -j slots
# one of its tests takes) and COST (ctest starts the costliest first when it has no timings of
# an earlier run, as in a fresh clone).
function(pw_test name)
  cmake_parse_arguments(PW "" "LABEL" "SOURCES;DEPS;PROPERTIES" ${ARGN})
  add_executable(${name} ${PW_SOURCES})
  target_link_libraries(${name} PRIVATE ${PW_DEPS} GTest::gmock GTest::gtest_main pw_warnings)
  gtest_discover_tests(${name} PROPERTIES LABELS ${PW_LABEL} ${PW_PROPERTIES} DISCOVERY_TIMEOUT 60)
endfunction()

# pw_tsan_interpose() - call once, after every package has been added.
#
# In a ThreadSanitizer build (-DPW_SANITIZE=thread) every executable gets testing/tsan_thrd.cpp
# linked in and exported, so that librdkafka's C11 threads and locks go through pthread functions
# that TSan intercepts. Other builds are left alone.
function(pw_tsan_interpose)
  if(NOT PW_SANITIZE STREQUAL "thread")
    return()
  endif()
  add_library(pw_tsan_thrd OBJECT ${PROJECT_SOURCE_DIR}/testing/tsan_thrd.cpp)
  target_link_libraries(pw_tsan_thrd PRIVATE pw_warnings Threads::Threads)
  _pw_executables(executables ${PROJECT_SOURCE_DIR})
  foreach(exe IN LISTS executables)
    # The property, not target_link_libraries, so the keyword style of the target's own
    # target_link_libraries calls does not matter.
    set_property(TARGET ${exe} APPEND PROPERTY LINK_LIBRARIES pw_tsan_thrd)
    target_link_options(${exe} PRIVATE
                        "LINKER:--dynamic-list=${PROJECT_SOURCE_DIR}/testing/tsan_thrd.syms")
  endforeach()
endfunction()

# Every executable target defined in `dir` and below it.
function(_pw_executables out dir)
  set(found)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      list(APPEND found ${target})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _pw_executables(sub_found ${sub})
    list(APPEND found ${sub_found})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()
