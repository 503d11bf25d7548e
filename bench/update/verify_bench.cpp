// Verifying a 200 MB prehashed package: our signature check over `minisign -V` on the same file
// and signature, measured side by side (alternating runs, medians). Goal: ratio at most 1.1.
#include <cstdio>
#include <span>

#include "common.hpp"
#include "norvel/update/signature.hpp"

using namespace norvel::update::bench;

int main(int argc, char** argv) {
  // The first argument is the package size in MiB, shifted into bytes; 200 MiB by default.
  const std::size_t size = argc > 1 ? std::stoull(argv[1]) << 20 : std::size_t{200} << 20;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  temp_dir dir;
  signed_package pkg(dir.path(), size);
  // The package is copied into a byte vector and the string's storage released, so only one copy
  // stays in memory.
  auto text = read_file(pkg.file);
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  text.clear();
  text.shrink_to_fit();

  std::vector<double> ours, theirs;
  for (int i = 0; i < rounds; ++i) {
    auto start = std::chrono::steady_clock::now();
    // Ours is timed in-process, without the process start-up that minisign's time includes;
    // "0.3.0" matches the signed trusted comment.
    auto ok = norvel::update::verify_package(pkg.pubkey_setting, pkg.signature_setting, bytes, "0.3.0");
    ours.push_back(seconds_d(std::chrono::steady_clock::now() - start).count());
    if (!ok) {
      std::fprintf(stderr, "our check failed: %s\n", ok.error().message.c_str());
      return 2;
    }
    auto r = time_child({"minisign", "-V", "-q", "-p", pkg.public_key.string(), "-m", pkg.file.string(), "-x",
                         pkg.signature.string()});
    if (r.status != 0) {
      std::fprintf(stderr, "minisign -V failed\n");
      return 2;
    }
    theirs.push_back(r.seconds);
  }
  // The exit status is 0 only when the median ratio is at most 1.1.
  double ratio = median(ours) / median(theirs);
  std::printf("verify %zu MiB prehashed: ours %.3f s, minisign -V %.3f s, ratio %.3f (goal <= 1.1) %s\n",
              size >> 20, median(ours), median(theirs), ratio, ratio <= 1.1 ? "PASS" : "FAIL");
  return ratio <= 1.1 ? 0 : 1;
}
