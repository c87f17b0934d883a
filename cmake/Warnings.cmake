# The compiler's warnings on every target of Kelvaro's own (libraries, the
# program, tests, benchmarks), as errors by default so that none slips in.
# Headers of other projects come in through imported targets or SYSTEM include
# folders and stay quiet. A packager whose compiler knows newer warnings can
# turn the errors off with -DKELVARO_WERROR=OFF.
option(KELVARO_WERROR "Stop the build at any compiler warning in Kelvaro's own code" ON)
add_compile_options(-Wall -Wextra $<$<BOOL:${KELVARO_WERROR}>:-Werror>)
# A designated initializer that leaves members at their defaults is meant so;
# GCC 12 warns about it all the same.
add_compile_options(-Wno-missing-field-initializers)
