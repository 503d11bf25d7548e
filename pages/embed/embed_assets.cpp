// Build tool: turns the files of the pages folder into the embedded table's source file.
//   embed_assets <output.cpp> <key>=<file> ...
// Each file becomes one Brotli stream: pages are compressed as text, a PNG picture (already
// compressed) is stored as uncompressed meta-blocks. The keys get a perfect hash (a seed for the
// shared key hash and a slot table), so the run-time lookup is one hash and one comparison.
#include <brotli/encode.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "norvel/pages/detail/key_hash.hpp"

namespace {

struct input {
  std::string key;
  std::filesystem::path file;
  std::string content_type;
  std::string bytes;
  std::vector<std::uint8_t> stream;
};

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  return bytes;
}

std::optional<std::string> content_type_for(const std::filesystem::path& file) {
  const auto ext = file.extension().string();
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".png") return "image/png";
  return std::nullopt;
}

// Writes bits least significant first, as Brotli streams are laid out.
class bit_writer {
 public:
  void put(std::uint32_t value, int count) {
    for (int i = 0; i < count; ++i) {
      if (used_ == 0) out_.push_back(0);
      out_.back() |= static_cast<std::uint8_t>(((value >> i) & 1u) << used_);
      used_ = (used_ + 1) % 8;
    }
  }
  void align() { used_ = 0; }
  void bytes(std::string_view data) {
    align();
    out_.insert(out_.end(), data.begin(), data.end());
  }
  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  std::vector<std::uint8_t> out_;
  int used_ = 0;
};

// A stream of uncompressed meta-blocks (RFC 7932 section 9.2), for data that does not compress.
std::vector<std::uint8_t> stored_stream(std::string_view data) {
  constexpr std::size_t max_block = std::size_t{1} << 24;
  bit_writer w;
  w.put(0, 1);  // WBITS: 16
  while (!data.empty()) {
    const auto len = std::min(data.size(), max_block);
    const auto field = static_cast<std::uint32_t>(len - 1);
    int nibbles = 4;
    while (nibbles < 6 && (field >> (4 * nibbles)) != 0) ++nibbles;
    w.put(0, 1);                // ISLAST
    w.put(nibbles - 4, 2);      // MNIBBLES
    w.put(field, 4 * nibbles);  // MLEN - 1
    w.put(1, 1);                // ISUNCOMPRESSED
    w.bytes(data.substr(0, len));
    data.remove_prefix(len);
  }
  w.put(1, 1);  // ISLAST
  w.put(1, 1);  // ISLASTEMPTY
  return w.take();
}

std::optional<std::vector<std::uint8_t>> compressed_text(std::string_view data) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(data.size()) + 64);
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, data.size(),
                             reinterpret_cast<const std::uint8_t*>(data.data()), &size, out.data())) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

// The smallest seed that puts every key into a slot of its own, with a slot count of the next
// power of two at or above the key count (doubled until a seed is found).
struct perfect_hash {
  std::uint32_t seed;
  std::vector<int> slots;
};

perfect_hash find_perfect_hash(const std::vector<input>& inputs) {
  std::size_t slot_count = 1;
  while (slot_count < inputs.size()) slot_count *= 2;
  for (;; slot_count *= 2) {
    for (std::uint32_t seed = 0; seed < 100000; ++seed) {
      std::vector<int> slots(slot_count, -1);
      bool ok = true;
      for (std::size_t i = 0; i < inputs.size() && ok; ++i) {
        auto& slot = slots[norvel::pages::detail::key_hash(inputs[i].key, seed) % slot_count];
        if (slot != -1) ok = false;
        else slot = static_cast<int>(i);
      }
      if (ok) return {seed, std::move(slots)};
    }
  }
}

std::string cpp_literal(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string source_for(const std::vector<input>& inputs, const perfect_hash& hash) {
  std::ostringstream o;
  o << "// Made by embed_assets at build time from the pages folder. Do not edit.\n"
       "#include <array>\n#include <cstdint>\n\n"
       "#include \"norvel/pages/detail/key_hash.hpp\"\n"
       "#include \"norvel/pages/detail/table.hpp\"\n\n"
       "namespace norvel::pages::detail {\nnamespace {\n\n";
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    o << "// " << inputs[i].key << ": " << inputs[i].bytes.size() << " bytes, stored as "
      << inputs[i].stream.size() << "\n";
    o << "constexpr std::uint8_t stream_" << i << "[] = {";
    for (std::size_t j = 0; j < inputs[i].stream.size(); ++j) {
      if (j % 20 == 0) o << "\n   ";
      o << ' ' << static_cast<unsigned>(inputs[i].stream[j]) << ',';
    }
    o << "\n};\n\n";
  }
  o << "constexpr std::array<stored_entry, " << inputs.size() << "> entries{{\n";
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    o << "    {" << cpp_literal(inputs[i].key) << ", " << cpp_literal(inputs[i].content_type) << ", stream_" << i
      << ", " << inputs[i].bytes.size() << "u},\n";
  }
  o << "}};\n\n";
  o << "constexpr std::uint32_t hash_seed = " << hash.seed << "u;\n";
  o << "constexpr std::array<int, " << hash.slots.size() << "> slots{{";
  for (std::size_t i = 0; i < hash.slots.size(); ++i) o << (i ? ", " : "") << hash.slots[i];
  o << "}};\n\n}  // namespace\n\n"
       "std::span<const stored_entry> stored_entries() noexcept { return entries; }\n\n"
       "std::optional<std::size_t> find_entry(std::string_view key) noexcept {\n"
       "  const int index = slots[key_hash(key, hash_seed) % slots.size()];\n"
       "  if (index < 0 || entries[static_cast<std::size_t>(index)].key != key) return std::nullopt;\n"
       "  return static_cast<std::size_t>(index);\n"
       "}\n\n"
       "}  // namespace norvel::pages::detail\n";
  return o.str();
}

bool write_atomically(const std::filesystem::path& path, const std::string& text) {
  auto temp = path;
  temp += ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) return false;
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  return !ec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: embed_assets <output.cpp> <key>=<file> ...\n";
    return 2;
  }
  std::vector<input> inputs;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto eq = arg.find('=');
    if (eq == std::string_view::npos || eq == 0 || arg[0] != '/') {
      std::cerr << "embed_assets: expected /<key>=<file>, got " << arg << "\n";
      return 2;
    }
    input in;
    in.key = std::string(arg.substr(0, eq));
    in.file = std::string(arg.substr(eq + 1));
    for (const auto& other : inputs) {
      if (other.key == in.key) {
        std::cerr << "embed_assets: key " << in.key << " given twice\n";
        return 2;
      }
    }
    const auto type = content_type_for(in.file);
    if (!type) {
      std::cerr << "embed_assets: no content type for " << in.file << "\n";
      return 1;
    }
    in.content_type = *type;
    auto bytes = read_file(in.file);
    if (!bytes) {
      std::cerr << "embed_assets: cannot read " << in.file << "\n";
      return 1;
    }
    in.bytes = std::move(*bytes);
    if (in.content_type == "image/png") {
      in.stream = stored_stream(in.bytes);
    } else {
      auto stream = compressed_text(in.bytes);
      if (!stream) {
        std::cerr << "embed_assets: cannot compress " << in.file << "\n";
        return 1;
      }
      in.stream = std::move(*stream);
    }
    inputs.push_back(std::move(in));
  }
  if (!write_atomically(argv[1], source_for(inputs, find_perfect_hash(inputs)))) {
    std::cerr << "embed_assets: cannot write " << argv[1] << "\n";
    return 1;
  }
  return 0;
}
