# Joins the script's parts into the one module the page loads: -DOUT=<file> -DPARTS=<list>.
set(text "")
foreach(part ${PARTS})
  file(READ "${part}" piece)
  string(APPEND text "${piece}\n")
endforeach()
file(WRITE "${OUT}.tmp" "${text}")
file(RENAME "${OUT}.tmp" "${OUT}")
# Beside it, so Node reads the joined file as the ES module it is (the program never serves this).
get_filename_component(dir "${OUT}" DIRECTORY)
file(WRITE "${dir}/package.json" "{\"type\":\"module\"}\n")
