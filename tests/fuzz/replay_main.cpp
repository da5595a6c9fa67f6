// Replays a fuzz corpus: every regular file under the given directories (and the crashes/
// folder beside a corpus, where earlier findings are kept) goes through the fuzz entry point
// once. A crash or sanitizer report fails the run.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::size_t files = 0;
  for (int i = 1; i < argc; ++i) {
    std::vector<fs::path> dirs{argv[i]};
    fs::path crashes = fs::path(argv[i]).parent_path() / "crashes";
    if (fs::is_directory(crashes)) dirs.push_back(crashes);
    for (const auto& dir : dirs) {
      if (!fs::is_directory(dir)) {
        std::fprintf(stderr, "no corpus directory %s\n", dir.c_str());
        return 1;
      }
      for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path(), std::ios::binary);
        std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
        LLVMFuzzerTestOneInput(data.data(), data.size());
        ++files;
      }
    }
  }
  std::printf("replayed %zu inputs\n", files);
  return files == 0 ? 1 : 0;
}
