// Downloading and verifying a 200 MB package from a loopback HTTPS server: our client (a child
// process running download()) over the curl program fetching the same file, alternating runs,
// medians. Goals: time ratio at most 1.2; peak memory of our process at most 1.2 x the package
// size + 30 MiB (the package is never copied whole). NORVEL_BENCH_TRACE=1 prints the client's
// times to the first and last byte and to the verified package.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cstdio>
#include <thread>

#include <httplib.h>

#include "common.hpp"
#include "norvel/update/client.hpp"

using namespace norvel::update::bench;
namespace up = norvel::update;

namespace {

// Serves `file` at /package.bin until killed; writes the port to `port_file` once listening.
int serve(const std::string& cert, const std::string& key, const std::string& file, const std::string& port_file) {
  int fd = ::open(file.c_str(), O_RDONLY);
  struct stat st{};
  if (fd < 0 || ::fstat(fd, &st) != 0) return 2;
  auto size = static_cast<std::size_t>(st.st_size);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) return 2;
  const char* data = static_cast<const char*>(map);
  httplib::SSLServer server(cert.c_str(), key.c_str());
  server.Get("/package.bin", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(size, "application/octet-stream", [&](size_t offset, size_t length, httplib::DataSink& sink) {
      return sink.write(data + offset, std::min<std::size_t>(length, 1 << 20));
    });
  });
  int port = server.bind_to_any_port("127.0.0.1");
  {
    std::ofstream out(port_file + ".part");
    out << port;
  }
  fs::rename(port_file + ".part", port_file);
  server.listen_after_bind();
  return 0;
}

// One download with the update client; exit status 0 when the package arrived and verified.
int client(const std::string& url, const std::string& ca, const std::string& pubkey_file, const std::string& sig_file,
           bool touch) {
  up::update_info u;
  u.current_version = "0.2.0";
  u.version = "0.3.0";
  u.download_url = *norvel::url::parse(url);
  u.signature = read_file(sig_file);
  u.settings.pubkey = read_file(pubkey_file);
  u.settings.ca_file = ca;
  using clk = std::chrono::steady_clock;
  auto t0 = clk::now();
  clk::time_point first{}, last{};
  auto bytes = up::download(
      u,
      [&](std::uint64_t, std::optional<std::uint64_t>) {
        last = clk::now();
        if (first == clk::time_point{}) first = last;
      },
      std::stop_token{});
  if (std::getenv("NORVEL_BENCH_TRACE")) {
    auto ms = [&](clk::time_point t) { return std::chrono::duration<double, std::milli>(t - t0).count(); };
    std::fprintf(stderr, "first byte %.0f ms, last byte %.0f ms, verified %.0f ms\n", ms(first), ms(last), ms(clk::now()));
  }
  if (!bytes) {
    std::fprintf(stderr, "download failed: %s\n", bytes.error().message.c_str());
    return 1;
  }
  if (!touch) return 0;
  // The package's pages live in a memory file; reading every page maps them into this process,
  // so that its peak resident memory counts the whole package (as it will when it is installed).
  volatile std::uint8_t sink = 0;
  for (std::size_t i = 0; i < bytes->size(); i += 4096) sink = sink ^ bytes->data()[i];
  if (std::getenv("NORVEL_BENCH_TRACE")) {
    std::fprintf(stderr, "  pages touched %.0f ms\n", std::chrono::duration<double, std::milli>(clk::now() - t0).count());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--serve") return serve(argv[2], argv[3], argv[4], argv[5]);
  if (argc == 7 && std::string(argv[1]) == "--client") {
    return client(argv[2], argv[3], argv[4], argv[5], std::string(argv[6]) == "touch");
  }

  const std::size_t size = argc > 1 ? std::stoull(argv[1]) << 20 : std::size_t{200} << 20;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::string self = fs::canonical("/proc/self/exe").string();
  temp_dir dir;
  const auto d = dir.path().string();
  signed_package pkg(dir.path(), size);
  {
    std::ofstream(dir.path() / "pubkey.txt") << pkg.pubkey_setting;
    std::ofstream(dir.path() / "sig.txt") << pkg.signature_setting;
  }
  run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=bench CA' "
      "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign -keyout '" + d +
      "/ca.key' -out '" + d + "/ca.pem' 2>/dev/null");
  {
    std::ofstream(dir.path() / "server.ext") << "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n";
  }
  run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=127.0.0.1' -keyout '" + d +
      "/server.key' -out '" + d + "/server.csr' 2>/dev/null");
  run("openssl x509 -req -days 2 -in '" + d + "/server.csr' -CA '" + d + "/ca.pem' -CAkey '" + d +
      "/ca.key' -CAcreateserial -extfile '" + d + "/server.ext' -out '" + d + "/server.pem' 2>/dev/null");

  const std::string port_file = d + "/port";
  pid_t server = ::fork();
  if (server == 0) {
    ::execl(self.c_str(), self.c_str(), "--serve", (d + "/server.pem").c_str(), (d + "/server.key").c_str(),
            pkg.file.c_str(), port_file.c_str(), nullptr);
    ::_exit(127);
  }
  for (int i = 0; i < 500 && !fs::exists(port_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string url = "https://127.0.0.1:" + read_file(port_file) + "/package.bin";

  // curl saves the file (as fetching it means; its pages are new memory like ours), and for
  // reference also discards it (-o /dev/null touches no new memory at all).
  std::vector<double> ours, curl_file, curl_null;
  long peak_kib = 0;
  int failures = 0;
  const std::string saved = d + "/fetched.bin";
  for (int i = 0; i < rounds; ++i) {
    auto f = time_child({"curl", "-s", "-S", "-f", "-o", saved, "--cacert", d + "/ca.pem", url});
    fs::remove(saved);
    auto o = time_child({self, "--client", url, d + "/ca.pem", d + "/pubkey.txt", d + "/sig.txt", "time"});
    auto n = time_child({"curl", "-s", "-S", "-f", "-o", "/dev/null", "--cacert", d + "/ca.pem", url});
    if (f.status != 0 || o.status != 0 || n.status != 0) ++failures;
    curl_file.push_back(f.seconds);
    curl_null.push_back(n.seconds);
    ours.push_back(o.seconds);
  }
  // Memory is measured apart: a run that afterwards reads every page of the package, so that the
  // memory file's pages are mapped and counted in the peak resident size.
  for (int i = 0; i < 2; ++i) {
    auto m = time_child({self, "--client", url, d + "/ca.pem", d + "/pubkey.txt", d + "/sig.txt", "touch"});
    if (m.status != 0) ++failures;
    peak_kib = std::max(peak_kib, m.max_rss_kib);
  }
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  if (failures) {
    std::fprintf(stderr, "%d runs failed\n", failures);
    return 2;
  }
  const double ratio = median(ours) / median(curl_file);
  const double ratio_null = median(ours) / median(curl_null);
  const double peak_mib = static_cast<double>(peak_kib) / 1024.0;
  const double limit_mib = 1.2 * static_cast<double>(size >> 20) + 30.0;
  const bool ok = ratio <= 1.2 && peak_mib <= limit_mib;
  std::printf("download+verify %zu MiB over loopback HTTPS (%d rounds, medians): ours %.3f s, curl -o file %.3f s, "
              "ratio %.3f (goal <= 1.2); [reference: curl -o /dev/null %.3f s, ratio %.3f]; peak memory %.1f MiB "
              "(goal <= %.1f MiB) %s\n",
              size >> 20, rounds, median(ours), median(curl_file), ratio, median(curl_null), ratio_null, peak_mib,
              limit_mib, ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
