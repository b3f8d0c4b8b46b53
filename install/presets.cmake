# Makes the preset database afresh: one `tavrel-presets init` per machine into a new file,
# then the installation's own limits on top, and replaces OUT only when every step went in.
# Inputs: PRESETS (the tool), OUT (the database), MACHINES (designations, comma-separated).
#
# The installation's limits, per zone (set-point numbers as in the database):
#   0 set-point        abs 0..400   limits 0..250  level 1   (the scale shows 0..250)
#   1 lower tolerance  abs -100..0  limits -50..0  level 3   (limits of the value as the panel
#                                                            shows it: a negative deviation)
# Set-points 2 to 5 keep the tool's defaults.
string(REPLACE "," ";" MACHINES "${MACHINES}")
set(part "${OUT}.new")
set(csv "${OUT}.limits.csv")
file(REMOVE "${part}" "${csv}")
set(rows "machine_type,var_name,offset_or_bitno,abs_min,abs_max,Min,Max,Pass\n")
foreach(bez IN LISTS MACHINES)
  execute_process(COMMAND "${PRESETS}" init "${part}" --machine "${bez}" --zones 24
                  RESULT_VARIABLE rc OUTPUT_QUIET)
  if(NOT rc EQUAL 0)
    file(REMOVE "${part}")
    message(FATAL_ERROR "tavrel-presets init failed for machine ${bez} (${rc})")
  endif()
  foreach(z RANGE 1 24)
    set(var "Ch1.${bez}_T_heizung<.m${bez}_heiz_s_${z}>")
    string(APPEND rows "${bez},${var},0,0,400,0,250,1\n")
    string(APPEND rows "${bez},${var},1,-100,0,-50,0,3\n")
  endforeach()
endforeach()
file(WRITE "${csv}" "${rows}")
execute_process(COMMAND "${PRESETS}" import "${part}" "${csv}" RESULT_VARIABLE rc OUTPUT_QUIET)
file(REMOVE "${csv}")
if(NOT rc EQUAL 0)
  file(REMOVE "${part}")
  message(FATAL_ERROR "tavrel-presets import of the installation's limits failed (${rc})")
endif()
file(RENAME "${part}" "${OUT}")
