# Fails unless README holds EXAMPLE's whole text as one ```cpp block, so the
# example the README shows is the one the build compiles and the tests run.
file(READ "${README}" readme)
file(READ "${EXAMPLE}" example)
string(FIND "${readme}" "```cpp\n${example}```\n" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${README} does not quote ${EXAMPLE} verbatim in a ```cpp block")
endif()
