# Compiles a file holding one #include with the include path that a target's own sources get,
# and checks that the header is reachable, or that it is not because the compiler cannot find
# it (any other error would prove nothing).
#   cmake -DCOMPILER=… -DDIRS=<dir>|<dir>… -DHEADER=… -DEXPECT=reachable|unreachable
#         -DPROBE=<file to write> -P include_rule.cmake
string(REPLACE "|" ";" dirs "${DIRS}")
set(flags)
foreach(dir IN LISTS dirs)
  list(APPEND flags "-I${dir}")
endforeach()
file(WRITE "${PROBE}" "#include \"${HEADER}\"\n")
execute_process(
  COMMAND "${COMPILER}" -std=c++20 -fsyntax-only ${flags} "${PROBE}"
  RESULT_VARIABLE result
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
string(FIND "${output}" "${HEADER}: No such file or directory" not_found)
if(EXPECT STREQUAL "reachable")
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${HEADER} should compile here, but:\n${output}")
  endif()
elseif(result EQUAL 0)
  message(FATAL_ERROR "${HEADER} is reachable here, and must not be")
elseif(not_found EQUAL -1)
  message(FATAL_ERROR "${HEADER} failed for another reason than not being found:\n${output}")
endif()
