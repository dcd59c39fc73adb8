# Writes OUTPUT, a C++ source that defines quennick::assets::FS holding the bytes of every file in
# FILES (separated by "|") under its own name. Run at build time:
#   cmake -DOUTPUT=<file.cpp> -DFILES=<a.png|b.png> -P embed.cmake
cmake_minimum_required(VERSION 3.25)

string(REPLACE "|" ";" files "${FILES}")
set(arrays "")
set(entries "")
set(index 0)
foreach(path IN LISTS files)
  get_filename_component(name "${path}" NAME)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  if(size EQUAL 0)
    message(FATAL_ERROR "embed.cmake: ${path} is empty")
  endif()
  # Sixteen bytes a line: "0xab,0xcd,...".
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REPEAT "0x..," 16 line)
  string(REGEX REPLACE "(${line})" "\\1\n" bytes "${bytes}")
  string(APPEND arrays "alignas(16) const std::uint8_t file${index}[${size}] = {\n${bytes}\n};\n\n")
  string(APPEND entries "        {\"${name}\", std::span<const std::uint8_t>(file${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()

file(WRITE "${OUTPUT}.tmp" "// Generated at build time from the files of assets/ by src/assets/embed.cmake.
#include <cstdint>
#include <span>

#include \"assets/asset_set.h\"

namespace quennick::assets {
namespace {

${arrays}}  // namespace

const AssetSet FS{
    {
${entries}    },
};

}  // namespace quennick::assets
")
# Replace the output only when it changed, so an unchanged picture set compiles nothing again.
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
