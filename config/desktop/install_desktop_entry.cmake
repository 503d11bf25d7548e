# Runs at install time: writes the desktop entry with the installed executable as its command.
# Set before it runs: NORVEL_DESKTOP_TEMPLATE, NORVEL_EXECUTABLE (relative to the prefix),
# NORVEL_IDENTIFIER, NORVEL_DESCRIPTION.

# The Exec key's quoting rules: a path holding a reserved character is written in double quotes
# with ", `, $ and \ escaped by a backslash; every backslash is then doubled again as the string
# value of a desktop entry, and a per cent sign is doubled as a field code escape.
set(NORVEL_EXEC "${CMAKE_INSTALL_PREFIX}/${NORVEL_EXECUTABLE}")
if(NORVEL_EXEC MATCHES "[] \t\n\"'\\><~|&;$*?#()`[]")
  string(REPLACE "\\" "\\\\" NORVEL_EXEC "${NORVEL_EXEC}")
  string(REPLACE "\"" "\\\"" NORVEL_EXEC "${NORVEL_EXEC}")
  string(REPLACE "`" "\\`" NORVEL_EXEC "${NORVEL_EXEC}")
  string(REPLACE "$" "\\$" NORVEL_EXEC "${NORVEL_EXEC}")
  set(NORVEL_EXEC "\"${NORVEL_EXEC}\"")
endif()
string(REPLACE "\\" "\\\\" NORVEL_EXEC "${NORVEL_EXEC}")
string(REPLACE "%" "%%" NORVEL_EXEC "${NORVEL_EXEC}")

set(entry "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/share/applications/${NORVEL_IDENTIFIER}.desktop")
message(STATUS "Installing: ${entry}")
configure_file("${NORVEL_DESKTOP_TEMPLATE}" "${entry}" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${entry}")
