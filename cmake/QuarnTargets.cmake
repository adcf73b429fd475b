# Compiler settings shared by every target of our own, and helpers that create libraries, programs and tests.

add_library(quarn_options INTERFACE)
target_compile_options(quarn_options INTERFACE -Wall -Wextra -Werror)
# At -O2/-O3 g++ 12 reports false problems inside the standard library's own inlined code: a string copy
# whose bound it misreads (-Wstringop-overflow) and a pointer to a local that it believes escapes through a
# tree swap (-Wdangling-pointer). Neither concerns our code; they are silenced for that compiler's optimised
# builds only, so newer compilers still report them.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(quarn_options INTERFACE
        $<$<NOT:$<CONFIG:Debug>>:-Wno-stringop-overflow -Wno-dangling-pointer>)
endif()
# In a unity batch every source but the batch file counts as an included file, so g++ would report each
# class of a source that holds a member of a type from the source's anonymous namespace.
if(QUARN_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(quarn_options INTERFACE -Wno-subobject-linkage)
endif()
target_compile_definitions(quarn_options INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_NO_TS_EXECUTORS)
if(QUARN_SANITIZE)
    # Line tables (-g1) are all the sanitizers' reports need; full debug information of every coroutine
    # and template doubles the assembler's work in this build.
    target_compile_options(quarn_options INTERFACE
        -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g1)
    target_link_options(quarn_options INTERFACE -fsanitize=address,undefined)
    # The sanitizers' static data is a hundred megabytes of pointers per test program; as a position-
    # independent executable every one is a relocation applied at each start, and each test case is its own
    # process. Linked at a fixed address, a program starts in half the time.
    target_link_options(quarn_options INTERFACE -no-pie)
endif()
# mold links the test programs several times faster than the default linker; g++ 12 and clang know it by name.
find_program(QUARN_MOLD mold)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12.1)
    set(quarn_compiler_knows_mold ON)
elseif(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    set(quarn_compiler_knows_mold ON)
endif()
if(QUARN_MOLD AND quarn_compiler_knows_mold)
    target_link_options(quarn_options INTERFACE -fuse-ld=mold)
endif()

# quarn_library(<name> SOURCES <files...> DEPS <targets...>)
# A static library of our own code with the include root at src/; the global property QUARN_LIBRARIES lists
# them all.
function(quarn_library name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE quarn_options)
    set_property(GLOBAL APPEND PROPERTY QUARN_LIBRARIES ${name})
endfunction()

# quarn_program(<name> SOURCES <files...> DEPS <targets...>)
# The fuzz build leaves the programs out of its default target: it compiles their libraries alone.
function(quarn_program name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
    if(QUARN_FUZZ)
        add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
    else()
        add_executable(${name} ${ARG_SOURCES})
    endif()
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} quarn_options)
endfunction()

# quarn_test(<name> SOURCES <files...> DEPS <targets...>)
# One GoogleTest program; every test case becomes its own CTest test.
function(quarn_test name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} quarn_test_support GTest::gtest GTest::gmock
        GTest::gtest_main quarn_options)
    target_precompile_headers(${name} REUSE_FROM quarn_test_support)
    # Test sources share most of what they instantiate (GoogleTest and GoogleMock, the fixtures, Asio's
    # coroutines), so a batch of 32 of them costs little more than one of 16.
    set_target_properties(${name} PROPERTIES UNITY_BUILD_BATCH_SIZE 32)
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
