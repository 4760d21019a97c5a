// Runs a fuzz target without libFuzzer: every file of the seed folder given as the argument, then
// a fixed series of pseudo-random inputs and mutations of the seeds (the same series every run).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
    std::vector<std::vector<std::uint8_t>> seeds;
    if (argc > 1 && std::filesystem::is_directory(argv[1])) {
        for (const auto& entry : std::filesystem::directory_iterator(argv[1])) {
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    }
    for (const auto& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());

    std::mt19937_64 rng(20261215);
    std::vector<std::uint8_t> buf;
    for (int i = 0; i < 20000; ++i) {
        if (!seeds.empty() && i % 2 == 0) {
            buf = seeds[rng() % seeds.size()];
            int edits = 1 + static_cast<int>(rng() % 8);
            for (int e = 0; e < edits && !buf.empty(); ++e) {
                std::size_t at = rng() % buf.size();
                switch (rng() % 4) {
                    case 0: buf[at] = static_cast<std::uint8_t>(rng()); break;
                    case 1: buf.erase(buf.begin() + static_cast<std::ptrdiff_t>(at)); break;
                    case 2: buf.insert(buf.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng())); break;
                    case 3: buf.resize(at); break;
                }
            }
        } else {
            buf.resize(rng() % 512);
            for (auto& b : buf) b = static_cast<std::uint8_t>(rng());
        }
        LLVMFuzzerTestOneInput(buf.data(), buf.size());
    }
    std::printf("replayed %zu seeds and 20000 generated inputs\n", seeds.size());
    return 0;
}
