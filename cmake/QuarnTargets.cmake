# Compiler settings shared by every target of our own, and helpers that create libraries, programs and tests.

add_library(quarn_options INTERFACE)
target_compile_options(quarn_options INTERFACE -Wall -Wextra -Werror)
# At -O2/-O3 g++ 12 reports two false problems inside the standard library's own code (a string copy bound
# and a map swap); they stay visible as warnings but do not fail the optimised build.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(quarn_options INTERFACE -Wno-error=stringop-overflow -Wno-error=dangling-pointer)
endif()
target_compile_definitions(quarn_options INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_NO_TS_EXECUTORS)
if(QUARN_SANITIZE)
    target_compile_options(quarn_options INTERFACE
        -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    target_link_options(quarn_options INTERFACE -fsanitize=address,undefined)
endif()

# quarn_library(<name> SOURCES <files...> DEPS <targets...>)
# A static library of our own code with the include root at src/.
function(quarn_library name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE quarn_options)
endfunction()

# quarn_program(<name> SOURCES <files...> DEPS <targets...>)
function(quarn_program name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} quarn_options)
endfunction()

# quarn_test(<name> SOURCES <files...> DEPS <targets...>)
# One GoogleTest program; every test case becomes its own CTest test.
function(quarn_test name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} quarn_test_support GTest::gtest GTest::gmock
        GTest::gtest_main quarn_options)
    gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
        PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1")
endfunction()

# quarn_sources(<variable> <folder>...)
# Every .cpp under the folders (recursively), so that adding a source file needs no edit of a list.
function(quarn_sources variable)
    set(found)
    foreach(folder ${ARGN})
        file(GLOB_RECURSE files CONFIGURE_DEPENDS "${folder}/*.cpp")
        list(APPEND found ${files})
    endforeach()
    list(SORT found)
    set(${variable} ${found} PARENT_SCOPE)
endfunction()
