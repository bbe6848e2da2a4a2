// Build-time generator of an embedded asset table: every file under a folder, brotli-compressed
// one by one, becomes an entry of a sorted table compiled into the program.
//
//   embed_assets <dir> <out-prefix> <qualified-function> <depfile> [quality]
//
// Writes <out-prefix>.cpp (the table and the function that returns it), <out-prefix>.S (the
// compressed bytes, pulled in with .incbin from <out-prefix>_blobs/, which the assembler finds
// through -I) and a depfile naming every file and folder read, so that a changed, added or
// removed file regenerates the table. The output depends only on the folder's content: files are
// walked in bytewise path order and no time stamps or absolute paths are written.
//
// A missing folder gives an empty table (the depfile then names its nearest existing parent, so
// that creating the folder regenerates the table).

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace fs = std::filesystem;

namespace {

struct Entry {
  std::string key;  // "/assets/index.js"
  fs::path file;
  std::string compressed;
  std::string script_hash;  // for ".js" keys
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes only when the content changed, so that an unchanged table is not rebuilt.
void write_file(const fs::path& p, const std::string& content) {
  std::error_code ec;
  if (fs::exists(p, ec)) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    if (s.str() == content) return;
  }
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

std::string brotli(const std::string& raw, int quality) {
  std::string out(BrotliEncoderMaxCompressedSize(raw.size()) + 16, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                             reinterpret_cast<const std::uint8_t*>(raw.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    throw std::runtime_error("brotli compression failed");
  out.resize(size);
  return out;
}

// "'sha256-<base64>'" of the script with every CR LF turned into LF.
std::string script_hash(const std::string& raw) {
  std::string text;
  text.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    text.push_back(raw[i]);
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char b64[64] = {};
  int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

std::string hex_digest(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  std::string out;
  char buf[3];
  for (unsigned char b : digest) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

std::string c_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F && c != '?') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

std::string depfile_path(const fs::path& p) {
  std::string out;
  for (char c : p.string()) {
    if (c == ' ' || c == '#' || c == '\\') out += '\\';
    if (c == '$') out += '$';
    out += c;
  }
  return out;
}

std::string symbol_stem(const std::string& qualified) {
  std::string out = "vantrel_embedded_";
  for (char c : qualified) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return out;
}

}  // namespace

int main(int argc, char** argv) try {
  if (argc < 5 || argc > 6) {
    std::cerr << "usage: embed_assets <dir> <out-prefix> <qualified-function> <depfile> "
                 "[quality]\n";
    return 2;
  }
  const fs::path dir = argv[1];
  const fs::path prefix = argv[2];
  const std::string function = argv[3];
  const fs::path depfile = argv[4];
  const int quality = argc == 6 ? std::stoi(argv[5]) : BROTLI_MAX_QUALITY;

  const fs::path cpp_out = prefix.string() + ".cpp";
  const fs::path asm_out = prefix.string() + ".S";
  const fs::path blobs = prefix.string() + "_blobs";

  std::vector<Entry> entries;
  std::vector<fs::path> read_dirs;
  if (fs::is_directory(dir)) {
    read_dirs.push_back(dir);
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
         ++it) {
      if (it->is_directory()) {
        read_dirs.push_back(it->path());
      } else if (it->is_regular_file()) {
        Entry e;
        e.key = "/" + fs::relative(it->path(), dir).generic_string();
        e.file = it->path();
        entries.push_back(std::move(e));
      }
    }
  } else {
    fs::path parent = fs::absolute(dir).parent_path();
    while (!parent.empty() && !fs::is_directory(parent) && parent != parent.root_path())
      parent = parent.parent_path();
    read_dirs.push_back(parent);
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.key < b.key; });
  std::sort(read_dirs.begin(), read_dirs.end());

  const std::string stem = symbol_stem(function);
  std::ostringstream s;
  s << "/* Generated by embed_assets: compressed files of the page, pulled in by .incbin. */\n"
    << "\t.section .rodata\n";
  std::vector<std::string> hashes;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    Entry& e = entries[i];
    const std::string raw = read_file(e.file);
    e.compressed = brotli(raw, quality);
    if (e.key.ends_with(".js")) hashes.push_back(script_hash(raw));
    const std::string blob = "a" + std::to_string(i) + ".br";
    write_file(blobs / blob, e.compressed);
    const std::string sym = stem + "_" + std::to_string(i);
    // The digest changes this file whenever a blob changes: the assembler's dependency list does
    // not follow .incbin.
    s << "/* " << blob << " " << hex_digest(e.compressed) << " */\n";
    s << "\t.global " << sym << "\n\t.type " << sym << ", @object\n\t.balign 16\n"
      << sym << ":\n\t.incbin \"" << blob << "\"\n\t.size " << sym << ", .-" << sym << "\n";
  }
  s << "\t.section .note.GNU-stack,\"\",@progbits\n";
  write_file(asm_out, s.str());
  fs::create_directories(blobs);

  auto sep = function.rfind("::");
  const std::string ns = sep == std::string::npos ? "" : function.substr(0, sep);
  const std::string name = sep == std::string::npos ? function : function.substr(sep + 2);

  std::ostringstream c;
  c << "// Generated by embed_assets: the asset table of " << c_string(dir.filename().string())
    << ". Do not edit.\n#include \"context/embedded_asset.hpp\"\n\n";
  if (!entries.empty()) {
    c << "extern \"C\" {\n";
    for (std::size_t i = 0; i < entries.size(); ++i)
      c << "extern const unsigned char " << stem << "_" << i << "[];\n";
    c << "}\n\n";
  }
  c << "namespace {\n\nusing vantrel_iphone_lib::context::EmbeddedAsset;\n"
    << "using vantrel_iphone_lib::context::EmbeddedAssetSet;\n\n";
  if (!entries.empty()) {
    c << "constexpr EmbeddedAsset kAssets[] = {\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const Entry& e = entries[i];
      c << "    {" << c_string(e.key) << ", " << e.key.size() << ", " << stem << "_" << i << ", "
        << e.compressed.size() << "},\n";
    }
    c << "};\n";
  }
  if (!hashes.empty()) {
    c << "constexpr const char* kScriptHashes[] = {\n";
    for (const auto& h : hashes) c << "    " << c_string(h) << ",\n";
    c << "};\n";
  }
  c << "const EmbeddedAssetSet kSet{" << (entries.empty() ? "nullptr" : "kAssets") << ", "
    << entries.size() << ", " << (hashes.empty() ? "nullptr" : "kScriptHashes") << ", "
    << hashes.size() << "};\n\n}  // namespace\n\n";
  if (!ns.empty()) c << "namespace " << ns << " {\n";
  c << "const EmbeddedAssetSet& " << name << "() { return kSet; }\n";
  if (!ns.empty()) c << "}  // namespace " << ns << "\n";
  write_file(cpp_out, c.str());

  std::ostringstream d;
  d << depfile_path(fs::absolute(cpp_out)) << ":";
  for (const auto& e : entries) d << " \\\n  " << depfile_path(fs::absolute(e.file));
  for (const auto& p : read_dirs) d << " \\\n  " << depfile_path(fs::absolute(p));
  d << "\n";
  write_file(depfile, d.str());
  return 0;
} catch (const std::exception& e) {
  std::cerr << "embed_assets: " << e.what() << "\n";
  return 1;
}
