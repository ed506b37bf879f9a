// Replays a fuzz target over committed inputs (seed corpus and the cases that once crashed), so
// the normal test run keeps every one of them passing, sanitizers included in that build.
#include <dirent.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
    // Everything is read first: a target may change the current directory.
    std::vector<std::vector<uint8_t>> inputs;
    for (int i = 1; i < argc; ++i) {
        DIR* d = opendir(argv[i]);
        if (d == nullptr) {
            std::fprintf(stderr, "cannot read %s\n", argv[i]);
            return 1;
        }
        std::vector<std::string> names;
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(std::string(argv[i]) + "/" + e->d_name);
        closedir(d);
        for (const std::string& name : names) {
            FILE* f = std::fopen(name.c_str(), "rb");
            if (f == nullptr) {
                std::fprintf(stderr, "cannot read %s\n", name.c_str());
                return 1;
            }
            std::vector<uint8_t> bytes;
            uint8_t buf[65536];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
                bytes.insert(bytes.end(), buf, buf + n);
            std::fclose(f);
            inputs.push_back(std::move(bytes));
        }
    }
    for (const std::vector<uint8_t>& bytes : inputs)
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    std::printf("replayed %zu inputs\n", inputs.size());
    return inputs.empty() ? 1 : 0;
}
