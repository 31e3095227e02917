# Read by ctest, from the test files quenda_add_test writes: the private home of one test.
#
# Every test runs with a home of its own, so that nothing it starts writes into the user's
# (GTK's recent files, the sound server's cookie and runtime link, Mesa's shader cache, the
# program's own data, logs and caches): HOME, the XDG base folders inside it where their
# defaults lie, and a runtime folder beside it, all under one root per test. A root is named
# by a digest of the test's name, short because the runtime folder holds sockets, whose paths
# have at most 107 bytes. The test program makes the folders as it starts and removes the root
# as it ends (quenda-testing's private_home.cpp), since ctest has no step of its own before
# and after a test.
#
# quenda_test_environment(<test> <homes> <out>): <out> is the ENVIRONMENT_MODIFICATION list of
# <test>, whose root lies in <homes>, or in $QUENDA_TEST_HOMES when that is set (the quality
# check that no test writes outside its home runs tests with their roots elsewhere).
function(quenda_test_environment test homes out)
  if(DEFINED ENV{QUENDA_TEST_HOMES})
    set(homes "$ENV{QUENDA_TEST_HOMES}")
  endif()
  string(MD5 digest "${test}")
  string(SUBSTRING "${digest}" 0 12 digest)
  set(root "${homes}/${digest}")
  set(home "${root}/home")
  set(${out}
    "QUENDA_TEST_HOME=set:${root}"
    "HOME=set:${home}"
    "XDG_CONFIG_HOME=set:${home}/.config"
    "XDG_DATA_HOME=set:${home}/.local/share"
    "XDG_CACHE_HOME=set:${home}/.cache"
    "XDG_STATE_HOME=set:${home}/.local/state"
    "XDG_RUNTIME_DIR=set:${root}/run"
    # The BLAS library the media libraries load (through a speech filter no test uses) starts a
    # thread for every processor in each process, spinning at its start: on a large machine
    # that was a tenth of the whole-program tests' time.
    "OPENBLAS_NUM_THREADS=set:1"
    PARENT_SCOPE)
endfunction()
