# Windows DLLs that a program may load when it first calls into them instead of at its start.
#
# A program that sets its property TERVANIX_LAZY_DLLS to ON links user32 and crypt32 through
# delay-import libraries: a program with no window that only sometimes checks a certificate then
# does not pay for them at every start (under Wine user32 alone takes some 50 ms to start). Every
# other program links them as usual. Libraries name the DLLs as ${tervanix_user32} and
# ${tervanix_crypt32} in their link interface; the choice is the linking program's.
#
# The delay-import libraries are made once per build tree from the toolchain's own import
# libraries, with every function those export.

function(tervanix_lazy_import_library dll out)
    set(lazy ${CMAKE_BINARY_DIR}/lazy-dlls/lib${dll}-lazy.a)
    set(${out} ${lazy} PARENT_SCOPE)
    if(EXISTS ${lazy})
        return()
    endif()
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=lib${dll}.a
                    OUTPUT_VARIABLE import OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT EXISTS "${import}")
        message(FATAL_ERROR "no import library lib${dll}.a for ${CMAKE_CXX_COMPILER}")
    endif()
    execute_process(COMMAND ${CMAKE_NM} ${import} OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "cannot list the functions of ${import}")
    endif()
    # An import library names each function's pointer "__imp_" and the function's symbol; 32-bit
    # symbols carry a leading underscore and, for stdcall, "@" and the size of the arguments.
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
        set(prefix "__imp_")
    else()
        set(prefix "__imp__")
    endif()
    string(REGEX MATCHALL " I ${prefix}[^\n]+" pointers "${symbols}")
    list(TRANSFORM pointers REPLACE " I ${prefix}" "")
    list(REMOVE_DUPLICATES pointers)
    if(NOT pointers)
        message(FATAL_ERROR "${import} names no functions")
    endif()
    string(TOUPPER ${dll} upper)
    list(JOIN pointers "\n" exports)
    set(definition ${CMAKE_BINARY_DIR}/lazy-dlls/${dll}.def)
    file(WRITE ${definition} "LIBRARY ${upper}.dll\nEXPORTS\n${exports}\n")
    # --kill-at: the DLL exports the 32-bit stdcall functions by their plain names.
    execute_process(COMMAND ${CMAKE_DLLTOOL} --kill-at --input-def ${definition} --dllname ${upper}.dll
                            --output-delaylib ${lazy}
                    RESULT_VARIABLE failed ERROR_VARIABLE problem)
    if(failed)
        file(REMOVE ${lazy})
        message(FATAL_ERROR "dlltool could not make the delay-import library of ${dll}: ${problem}")
    endif()
endfunction()

set(lazy "$<BOOL:$<TARGET_PROPERTY:TERVANIX_LAZY_DLLS>>")
foreach(dll user32 crypt32)
    tervanix_lazy_import_library(${dll} lazy_library)
    # The loader that resolves a delay-imported function at its first call comes with them.
    set(tervanix_${dll} "$<IF:${lazy},${lazy_library},${dll}>" "$<${lazy}:delayimp>")
endforeach()
unset(lazy)
