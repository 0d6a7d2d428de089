/*
 * Finds a compiled-in inspector page file by binary search over UIFiles(), which must stay sorted
 * by path; unknown paths give null.
 */
#include "internal/inspector/ui_files.h"

#include <algorithm>

namespace ironwharf::inspector {

const EmbeddedFile* FindUIFile(std::string_view path) {
  auto files = UIFiles();
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  if (it == files.end() || it->path != path) return nullptr;
  return &*it;
}

}  // namespace ironwharf::inspector
