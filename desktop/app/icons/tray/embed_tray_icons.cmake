# Writes OUTPUT, a C++ source that holds the tray images given in ICONS
# (PNG paths separated by "|") as byte arrays, keyed by file name without ".png".
#   cmake -DOUTPUT=… -DICONS=… -P embed_tray_icons.cmake
string(REPLACE "|" ";" ICONS "${ICONS}")
set(body "// Generated from desktop/app/icons/tray by embed_tray_icons.cmake.\n#include \"lib/tray_icons.h\"\n\nnamespace lumidock::shell {\nnamespace {\n")
set(table "")
set(index 0)
foreach(icon ${ICONS})
  get_filename_component(name ${icon} NAME_WE)
  file(READ ${icon} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){16})" "\\1\n    " bytes "${bytes}")
  string(APPEND body "const std::uint8_t icon_${index}[] = {\n    ${bytes}\n};\n")
  string(APPEND table "    {\"${name}\", std::span<const std::uint8_t>(icon_${index})},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND body "}  // namespace\n\nconst std::vector<EmbeddedTrayIcon>& embedded_tray_icons() {\n    static const std::vector<EmbeddedTrayIcon> icons{\n${table}    };\n    return icons;\n}\n\n}  // namespace lumidock::shell\n")
file(WRITE ${OUTPUT}.tmp "${body}")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
