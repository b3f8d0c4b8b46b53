# Makes the preset database afresh: one `tavrel-presets init` per machine into a new file,
# which replaces OUT only when every machine went in.
# Inputs: PRESETS (the tool), OUT (the database), MACHINES (designations, comma-separated).
string(REPLACE "," ";" MACHINES "${MACHINES}")
set(part "${OUT}.new")
file(REMOVE "${part}")
foreach(bez IN LISTS MACHINES)
  execute_process(COMMAND "${PRESETS}" init "${part}" --machine "${bez}" --zones 24
                  RESULT_VARIABLE rc OUTPUT_QUIET)
  if(NOT rc EQUAL 0)
    file(REMOVE "${part}")
    message(FATAL_ERROR "tavrel-presets init failed for machine ${bez} (${rc})")
  endif()
endforeach()
file(RENAME "${part}" "${OUT}")
