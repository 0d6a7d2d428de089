// The files of the inspector page (the ui folder), compiled into the program.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace ironwharf::inspector {

struct EmbeddedFile {
  std::string_view path;  // below the folder, with forward slashes: "index.html", "fonts/a.woff2"
  const unsigned char* bytes;
  size_t size;

  std::string_view data() const { return {reinterpret_cast<const char*>(bytes), size}; }
};

// Every file of the folder, sorted by path.
std::span<const EmbeddedFile> UIFiles();
// The file at that path below the folder, or null.
const EmbeddedFile* FindUIFile(std::string_view path);

}  // namespace ironwharf::inspector
