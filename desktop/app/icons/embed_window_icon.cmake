# Writes OUTPUT, a C++ source that holds the window icon ICON (a PNG path)
# as a byte array behind window_icon_png() of lib/window_icon.h.
#   cmake -DOUTPUT=… -DICON=… -P embed_window_icon.cmake
file(READ ${ICON} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n    " bytes "${bytes}")
set(body "// Generated from desktop/app/icons by embed_window_icon.cmake.\n#include \"lib/window_icon.h\"\n\nnamespace lumidock::shell {\nnamespace {\n")
string(APPEND body "const std::uint8_t icon[] = {\n    ${bytes}\n};\n}  // namespace\n\n")
string(APPEND body "std::span<const std::uint8_t> window_icon_png() { return icon; }\n\n}  // namespace lumidock::shell\n")
file(WRITE ${OUTPUT}.tmp "${body}")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
