# Writes IN to OUT with CR LF line ends (the ini format of the panel's world), through a
# temporary file so that an interrupted build leaves no half file.
file(READ "${IN}" content)
string(REPLACE "\r\n" "\n" content "${content}")
string(REPLACE "\n" "\r\n" content "${content}")
file(WRITE "${OUT}.part" "${content}")
file(RENAME "${OUT}.part" "${OUT}")
