# ORVEX_FUZZ: the libFuzzer targets of tests/fuzz, built with clang in a build directory of
# their own. Every library is instrumented for coverage and built with AddressSanitizer and
# UndefinedBehaviorSanitizer; only the fuzzers link the fuzzing engine. scripts/fuzz.sh
# configures such a build, builds the target `fuzzers` (and so only the libraries they use)
# and runs them.
if(ORVEX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ORVEX_FUZZ needs clang and libFuzzer: configure with "
                        "-DCMAKE_CXX_COMPILER=clang++-14")
  endif()
  if(ORVEX_SANITIZE)
    message(FATAL_ERROR "ORVEX_FUZZ brings its own sanitizers: leave ORVEX_SANITIZE off")
  endif()
  add_compile_options(-O1 -fsanitize=fuzzer-no-link,address,undefined
                      -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
