# `fuzz_quillon_corpus --probe FILE` on files shorter than a volume seed's
# session prefix (empty, one and two bytes): each must be refused by name,
# without reading past the file's bytes.
#   cmake -DPROBE=<fuzz_quillon_corpus> -DDIR=<scratch directory> -P CheckProbeShort.cmake
file(REMOVE_RECURSE "${DIR}")
file(MAKE_DIRECTORY "${DIR}")
foreach(_bytes IN ITEMS "" "x" "xy")
  string(LENGTH "${_bytes}" _size)
  set(_seed "${DIR}/short-${_size}")
  file(WRITE "${_seed}" "${_bytes}")
  execute_process(COMMAND "${PROBE}" --probe "${_seed}" RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  if(_rc EQUAL 0 OR NOT _err MATCHES "short-${_size}: ${_size} bytes, shorter than")
    message(FATAL_ERROR "--probe of a ${_size}-byte file: exit ${_rc}, output '${_out}', errors '${_err}'")
  endif()
endforeach()
file(REMOVE_RECURSE "${DIR}")
