function(ombrix_warnings target)
    if(MSVC)
        target_compile_options(${target} PRIVATE /W4)
    else()
        target_compile_options(${target} PRIVATE -Wall -Wextra)
    endif()
endfunction()

# Under Wine (the cross build's tests) a program that crashed ends through Wine's debugger with
# an exit code of 0, and Qt Test's report does not reach the console there: a test of this folder
# fails when Wine says that it crashed.
function(ombrix_wine_counts_failures)
    if(CMAKE_CROSSCOMPILING_EMULATOR)
        get_property(names DIRECTORY PROPERTY TESTS)
        if(names)
            set_tests_properties(${names} PROPERTIES FAIL_REGULAR_EXPRESSION
                                 "wine: Unhandled|Unhandled exception")
        endif()
    endif()
endfunction()
