# One build option for the sanitizers, so that the same CMakeLists build with
# none, with AddressSanitizer and UndefinedBehaviorSanitizer, or with
# ThreadSanitizer (.ci/run builds all three):
#   -DKELVARO_SANITIZE=address,undefined   or   -DKELVARO_SANITIZE=thread
# Every target is built and linked with them; a report stops the program.
set(KELVARO_SANITIZE "" CACHE STRING "Sanitizers to build with, as -fsanitize= names them (address,undefined or thread); empty for none")
if(KELVARO_SANITIZE)
  if(KELVARO_SANITIZE MATCHES "thread" AND KELVARO_SANITIZE MATCHES "address")
    message(FATAL_ERROR "KELVARO_SANITIZE=${KELVARO_SANITIZE}: ThreadSanitizer and AddressSanitizer cannot share a build")
  endif()
  add_compile_options(-fsanitize=${KELVARO_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${KELVARO_SANITIZE})
  # The instrumentation misleads GCC's flow analysis into false "may be used
  # uninitialized" warnings (GCC's manual advises against -Werror with
  # sanitizers); the build without sanitizers keeps that warning.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-maybe-uninitialized)
    if(KELVARO_SANITIZE MATCHES "thread")
      # GCC says at every Asio handler that ThreadSanitizer does not model the
      # fence Asio puts around it; the scheduler's mutex, which it does see,
      # orders the handler after whoever queued it.
      add_compile_options(-Wno-tsan)
    endif()
  endif()
  if(KELVARO_SANITIZE MATCHES "undefined")
    # Undefined behaviour ends the run at once instead of a line in its output.
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
endif()
