/* Replays a fuzz target's corpus without libFuzzer: every file named on the
 * command line, or every file inside a folder named there, goes through the
 * target once.  Built with the ordinary compiler, so the test suite (and its
 * sanitizer build) runs every corpus the fuzzers have collected. */
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace
{

bool replay(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", file.c_str());
        return false;
    }
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(data.data(), data.size());
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    size_t count = 0;
    bool ok = true;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path arg = argv[i];
        if (!std::filesystem::is_directory(arg)) {
            ok &= replay(arg);
            ++count;
            continue;
        }
        for (const auto& e : std::filesystem::recursive_directory_iterator(arg))
            if (e.is_regular_file()) {
                ok &= replay(e.path());
                ++count;
            }
    }
    std::printf("%zu inputs replayed\n", count);
    /* An empty corpus proves nothing: say so rather than pass. */
    return ok && count > 0 ? 0 : 1;
}
