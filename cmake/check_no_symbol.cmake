# Fails when the program FILE refers to the symbol SYMBOL, by its symbol
# table as NM lists it. A program whose table NM cannot list (stripped, or
# not an object file NM reads) fails too, so the check never passes blind.
#   cmake -DNM=<nm> -DFILE=<program> -DSYMBOL=<name> -P check_no_symbol.cmake
foreach(var NM FILE SYMBOL)
  if(NOT ${var})
    message(FATAL_ERROR "check_no_symbol: ${var} is not set")
  endif()
endforeach()
execute_process(COMMAND "${NM}" "${FILE}" RESULT_VARIABLE status OUTPUT_VARIABLE table ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} could not list ${FILE}: ${errors}")
endif()
# Every statically linked program defines main; a table without it is no
# table to judge by.
if(NOT table MATCHES "[ \n]T main\n")
  message(FATAL_ERROR "the symbol table of ${FILE} lists no main: cannot check for ${SYMBOL}")
endif()
string(REGEX MATCHALL "[^\n]*${SYMBOL}[^\n]*" found "${table}")
if(found)
  string(REPLACE ";" "\n  " found "${found}")
  message(FATAL_ERROR "${FILE} refers to ${SYMBOL}:\n  ${found}")
endif()
message(STATUS "${FILE}: no ${SYMBOL}")
