// Compressing a list of image files into one folder.
#include "python/operations.h"

namespace wup {

std::string fileStem(const std::string& path) {
  const size_t sep = path.find_last_of("/\\");
  const std::string name = sep == std::string::npos ? path : path.substr(sep + 1);
  // Searched in the name alone, so a dot in a folder does not count: "a.b/cat" gives "cat",
  // "a.b/cat.tar.png" gives "cat.tar".
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

std::string batchOutputPath(const std::string& outputDir, const std::string& input) {
  std::string out = outputDir;
  // An empty outputDir gets no '/', which would turn a relative output path into one at the root.
  if (!out.empty() && out.back() != '/' && out.back() != '\\') out += '/';
  return out + fileStem(input) + ".wup";
}

std::vector<std::pair<std::string, bool>> batchCompress(const std::vector<std::string>& files,
                                                        const std::string& outputDir,
                                                        int32_t quality) {
  std::vector<std::pair<std::string, bool>> results;
  results.reserve(files.size());
  for (const std::string& input : files) {
    // A false result is recorded and the loop goes on. An exception leaves the function, and the
    // results gathered so far are lost, though streams already written stay.
    const bool ok = compress(input, batchOutputPath(outputDir, input), quality);
    results.emplace_back(fileStem(input), ok);
  }
  return results;
}

}  // namespace wup
